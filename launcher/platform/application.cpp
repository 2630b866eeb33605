/*
 * Runs the application: run installs the signal handlers and drives the loop until terminate,
 * which acts only once. The other calls go to the front end, or to the delegate if it still
 * exists.
 */
#include "launcher/platform/application.h"

#include <signal.h>

namespace amb {

namespace {

// The handler only hands the signal to the loop; the handler set in run does the actual
// termination.
void onSignal(int sig) { MainLoop::deliverSignal(sig); }

}  // namespace

std::shared_ptr<StatusItem> Application::createStatusItem() {
  statusItem_ = std::make_shared<StatusItem>();
  return statusItem_;
}

void Application::statusItemChanged() {
  if (statusItem_) frontEnd_.statusItemChanged(*statusItem_);
}

std::shared_ptr<Menu> Application::dockMenu() {
  if (auto d = delegate_.lock()) return d->applicationDockMenu();
  return std::make_shared<Menu>();
}

void Application::reopen() {
  if (auto d = delegate_.lock()) d->applicationShouldHandleReopen(false);
}

void Application::terminate(int exitStatus) {
  // Later calls, such as a signal after a quit, are ignored, so the delegate is asked only once.
  if (terminating_) return;
  terminating_ = true;
  exitStatus_ = exitStatus;
  frontEnd_.applicationWillTerminate();
  if (auto d = delegate_.lock()) d->applicationShouldTerminate();
  loop_.quit();
}

void Application::run() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  loop_.setSignalHandler([this](int) {
    endedBySignal_ = true;
    terminate();
  });

  frontEnd_.attach(*this);
  if (auto d = delegate_.lock()) d->applicationDidFinishLaunching();
  loop_.run();
  // The front end learns whether the loop ended normally or by signal.
  frontEnd_.finish(!endedBySignal_);
}

}  // namespace amb
