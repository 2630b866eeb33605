// The interactive front end: the status item as a line on the terminal whenever it changes,
// menus listed on request, alerts as a boxed message that waits for "OK" (the next line typed). It
// opens URLs, folders and files through the desktop and prints where they are when there is no
// desktop to show them; a file to edit then opens in the user's terminal editor, which has the
// terminal to itself until it ends: what the launcher shows meanwhile is shown after it. The event
// loop runs all the while. The end of its input (the terminal closed) quits the application.
#pragma once

#include <signal.h>

#include <deque>
#include <functional>
#include <memory>

#include "launcher/platform/child_process.h"
#include "launcher/platform/command_front_end.h"
#include "launcher/platform/workspace.h"

namespace amb {

class TerminalFrontEnd : public CommandFrontEnd, public Workspace {
 public:
  TerminalFrontEnd(int inputFd, int outputFd, Workspace& desktop);
  void attach(Application& app) override;
  void statusItemChanged(const StatusItem& item) override;
  void showAlert(const std::string& messageText, const std::string& informativeText) override;
  bool alertsShowOnStandardError() const override { return sharesStandardError_; }
  void showDetail(const std::string& text) override;
  void editFile(const std::string& path, std::function<void(const std::string&)> ended) override;
  void applicationWillTerminate() override;
  void finish(bool waitForAlerts) override;
  bool editing() const { return editor_ != nullptr; }
  bool openURL(const std::string& url) override;
  bool openFile(const std::string& path) override;
  bool openFileToEdit(const std::string& path) override { return desktop_.openFile(path); }

 protected:
  void showMenu(const std::string& name, const Menu& menu) override;
  void showMessage(const std::string& text) override;
  void inputEnded() override;
  bool answersPrompt(const std::string& line) override;

 private:
  // Writes to the terminal: held while the editor runs, and below an alert that waits, with its
  // prompt repeated.
  void show(const std::string& text);
  void checkEditor();
  // Gives the terminal back after the editor has ended: keyboard signals, the input, and what was
  // held meanwhile.
  void editorEnded();

  Workspace& desktop_;
  bool sharesStandardError_ = false;
  std::string shown_;
  // Alert boxes waiting for "OK"; the first is on the screen.
  std::deque<std::string> alerts_;
  std::unique_ptr<ChildProcess> editor_;
  std::string editorName_;
  std::function<void(const std::string&)> editorDone_;
  int editorTimer_ = -1;
  std::string held_;
  // The dispositions of SIGINT and SIGQUIT while the editor runs, which ignores them meanwhile.
  struct sigaction savedInterrupt_ {};
  struct sigaction savedQuit_ {};
};

}  // namespace amb
