// A front end driven by typed commands, one per line: an item's title or key equivalent, "open"
// and "restart" (key "r"), "menu", "app" or "dock" to list a menu, a number to pick from the menu
// last listed (as that menu is now), "reopen" and "help".
#pragma once

#include <memory>
#include <string>

#include "launcher/platform/front_end.h"
#include "launcher/platform/menu.h"

namespace amb {

class CommandFrontEnd : public FrontEnd {
 public:
  CommandFrontEnd(int inputFd, int outputFd) : inputFd_(inputFd), outputFd_(outputFd) {}
  void attach(Application& app) override;
  // Runs one typed command (also used by tests).
  void handleCommand(const std::string& line);

 protected:
  virtual void showMenu(const std::string& name, const Menu& menu) = 0;
  virtual void showMessage(const std::string& text) = 0;
  // Standard input has ended, or can no longer be read.
  virtual void inputEnded() {}
  void write(const std::string& text);
  int inputFd() const { return inputFd_; }
  int outputFd() const { return outputFd_; }
  // Blocks until a whole line has been typed; false at end of input or when a signal arrived.
  bool readLine(std::string& line);
  // A typed line that answers what the front end asked (an alert's "OK") rather than being a
  // command; true when it was taken as that answer.
  virtual bool answersPrompt(const std::string& line) {
    (void)line;
    return false;
  }
  // The input is left unread while another program reads the terminal, then read again; lines
  // typed before the pause are run when it ends.
  void pauseInput();
  void resumeInput();
  bool inputClosed() const { return inputClosed_; }

  Application* app_ = nullptr;

 private:
  void onReadable();
  void processBuffered();
  bool takeLine(std::string& line);
  void pick(const std::shared_ptr<MenuItem>& item);
  std::shared_ptr<MenuItem> findItem(const std::string& command) const;
  std::shared_ptr<Menu> menuNamed(const std::string& name) const;
  void endInput();

  int inputFd_;
  int outputFd_;
  std::string buffer_;
  bool inputClosed_ = false;
  std::string lastListed_;  // "menu", "app" or "dock"; empty before the first list
  bool paused_ = false;
};

}  // namespace amb
