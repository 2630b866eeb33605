// The front end for scripts and tests: machine-readable lines, one per event, fields separated
// by tabs: "STATUS <title> <status line>", "ALERT <message>", "OPEN <url or path>",
// "MENU <menu> <number> <title> <key> enabled|disabled" and "INFO <text>". Alerts do not wait,
// and opening a URL, folder or file is reported instead of performed.
#pragma once

#include "launcher/platform/command_front_end.h"
#include "launcher/platform/workspace.h"

namespace amb {

class HeadlessFrontEnd : public CommandFrontEnd, public Workspace {
 public:
  HeadlessFrontEnd(int inputFd, int outputFd) : CommandFrontEnd(inputFd, outputFd) {}
  void statusItemChanged(const StatusItem& item) override;
  void showAlert(const std::string& messageText, const std::string& informativeText) override;
  void showDetail(const std::string&) override {}
  void editFile(const std::string& path, std::function<void(const std::string&)> ended) override {
    openFile(path);
    ended("");
  }
  bool openURL(const std::string& url) override;
  bool openFile(const std::string& path) override;

 protected:
  void showMenu(const std::string& name, const Menu& menu) override;
  void showMessage(const std::string& text) override;

 private:
  std::string shown_;
};

}  // namespace amb
