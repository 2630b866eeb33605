// The user interface of the application object: shows the status item and alerts, and takes the
// user's picks from the menus.
#pragma once

#include <functional>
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
  // A warning alert with one "OK" button. It stays up until the user dismisses it while the event
  // loop goes on (the services are watched meanwhile); alerts shown in the meantime follow it in turn.
  virtual void showAlert(const std::string& messageText, const std::string& informativeText) = 0;
  // Whether an alert already appears on the terminal that standard error writes to (so a log
  // line of the same message there would only repeat it).
  virtual bool alertsShowOnStandardError() const { return false; }
  // A line of further detail below the status, such as where the logs are.
  virtual void showDetail(const std::string& text) = 0;
  // Lets the user edit a text file when no application on the desktop could open it. Throws when
  // the editing cannot begin; otherwise it goes on while the event loop runs, and `ended` is called
  // on the loop's thread once it has ended: with an empty text, or with what went wrong.
  virtual void editFile(const std::string& path, std::function<void(const std::string& failure)> ended) = 0;
  // The application is about to stop its services and end: what the front end runs (an editor)
  // ends first.
  virtual void applicationWillTerminate() {}
  // The event loop has ended. Unless a signal or the end of the input ended the application, an
  // alert still up waits here for its "OK", so that it is read before the process ends.
  virtual void finish(bool waitForAlerts) { (void)waitForAlerts; }
};

}  // namespace amb
