// The user interface of the application object: shows the status item and alerts, and takes the
// user's picks from the menus.
#pragma once

#include <string>

#include "launcher/platform/menu.h"

namespace amb {

class Application;

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // Called once when the application starts running its loop.
  virtual void attach(Application& app) = 0;
  // The status item's title or its menu's first line may have changed.
  virtual void statusItemChanged(const StatusItem& item) = 0;
  // A modal warning alert with one "OK" button; returns when it has been dismissed.
  virtual void showAlert(const std::string& messageText, const std::string& informativeText) = 0;
  // Whether an alert already appears on the terminal that standard error writes to (so a log
  // line of the same message there would only repeat it).
  virtual bool alertsShowOnStandardError() const { return false; }
  // A line of further detail below the status, such as where the logs are.
  virtual void showDetail(const std::string& text) = 0;
  // Lets the user edit a text file when no application on the desktop could open it; returns
  // when the editing has ended and throws when it could not be done.
  virtual void editFile(const std::string& path) = 0;
};

}  // namespace amb
