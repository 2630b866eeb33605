// The application object: owns the event loop and hands the user's requests to its delegate.
#pragma once

#include <memory>

#include "launcher/platform/app_delegate.h"
#include "launcher/platform/front_end.h"
#include "launcher/platform/main_loop.h"
#include "launcher/platform/menu.h"
#include "launcher/platform/workspace.h"

namespace amb {

class Application {
 public:
  Application(MainLoop& loop, FrontEnd& frontEnd, Workspace& workspace)
      : loop_(loop), frontEnd_(frontEnd), workspace_(workspace) {}

  void setDelegate(std::weak_ptr<AppDelegate> delegate) { delegate_ = std::move(delegate); }
  MainLoop& loop() { return loop_; }
  FrontEnd& frontEnd() { return frontEnd_; }
  Workspace& workspace() { return workspace_; }

  std::shared_ptr<StatusItem> createStatusItem();
  const std::shared_ptr<StatusItem>& statusItem() const { return statusItem_; }
  void statusItemChanged();
  void setMainMenu(std::shared_ptr<Menu> menu) { mainMenu_ = std::move(menu); }
  const std::shared_ptr<Menu>& mainMenu() const { return mainMenu_; }

  std::shared_ptr<Menu> dockMenu();
  void reopen();
  // Asks the delegate, then ends the event loop; the process then ends with the status.
  void terminate(int exitStatus = 0);
  int exitStatus() const { return exitStatus_; }

  // Shows the front end, tells the delegate that launching finished, and runs the loop until
  // terminate(). SIGINT, SIGTERM and SIGHUP ask for termination.
  void run();

 private:
  MainLoop& loop_;
  FrontEnd& frontEnd_;
  Workspace& workspace_;
  std::weak_ptr<AppDelegate> delegate_;
  std::shared_ptr<StatusItem> statusItem_;
  std::shared_ptr<Menu> mainMenu_;
  bool terminating_ = false;
  bool endedBySignal_ = false;
  int exitStatus_ = 0;
};

}  // namespace amb
