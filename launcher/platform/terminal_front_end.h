// The interactive front end: the status item as a line on the terminal whenever it changes,
// menus listed on request, alerts as a boxed message that waits for "OK".
#pragma once

#include "launcher/platform/command_front_end.h"

namespace amb {

class TerminalFrontEnd : public CommandFrontEnd {
 public:
  TerminalFrontEnd(int inputFd, int outputFd) : CommandFrontEnd(inputFd, outputFd) {}
  void attach(Application& app) override;
  void statusItemChanged(const StatusItem& item) override;
  void showAlert(const std::string& messageText, const std::string& informativeText) override;

 protected:
  void showMenu(const std::string& name, const Menu& menu) override;
  void showMessage(const std::string& text) override;

 private:
  std::string shown_;
};

}  // namespace amb
