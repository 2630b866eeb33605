// What the application object asks of its delegate.
#pragma once

#include <memory>

#include "launcher/platform/menu.h"

namespace amb {

class AppDelegate {
 public:
  virtual ~AppDelegate() = default;
  virtual void applicationDidFinishLaunching() = 0;
  virtual std::shared_ptr<Menu> applicationDockMenu() = 0;
  virtual bool applicationShouldHandleReopen(bool hasVisibleWindows) = 0;
  // Called once when the application is asked to terminate; it then terminates at once.
  virtual void applicationShouldTerminate() = 0;
};

}  // namespace amb
