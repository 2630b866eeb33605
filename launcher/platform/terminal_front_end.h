// The interactive front end: the status item as a line on the terminal whenever it changes,
// menus listed on request, alerts as a boxed message that waits for "OK". It opens URLs, folders
// and files through the desktop and prints where they are when there is no desktop to show them;
// a file to edit then opens in the user's terminal editor. The end of its input (the terminal
// closed) quits the application.
#pragma once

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
  void editFile(const std::string& path) override;
  bool openURL(const std::string& url) override;
  bool openFile(const std::string& path) override;
  bool openFileToEdit(const std::string& path) override { return desktop_.openFile(path); }

 protected:
  void showMenu(const std::string& name, const Menu& menu) override;
  void showMessage(const std::string& text) override;
  void inputEnded() override;

 private:
  Workspace& desktop_;
  bool sharesStandardError_ = false;
  std::string shown_;
};

}  // namespace amb
