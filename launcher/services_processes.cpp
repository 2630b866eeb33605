// Starting, stopping and probing the four services.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "launcher/platform/file_system.h"
#include "launcher/platform/http_probe.h"
#include "launcher/platform/launcher_error.h"
#include "launcher/services.h"

namespace amb {

namespace {

// Same order as kServices in the leftover stop: nginx first.
const char* const kStopOrder[] = {"nginx", "php", "mcp", "brastel"};
const char kNotResponding[] = "Ambrevo did not respond on port 8081. Check the logs.";
const char kBrowserURL[] = "http://127.0.0.1:8081/";

}  // namespace

// Ignored while a start is running or done. Optional helpers (brastel, helvane) start only if
// present; php-fpm and nginx are required, and start throws code 5 without them. Any failure stops
// what already started and shows the error. On success, a detached thread probes readiness holding
// only a weak_ptr, so it never keeps Services alive.
void Services::startSelected() {
  if (started_ || launching_) return;
  launching_ = true;
  updateStatus();
  try {
    prepareDirectories();
    prepareConfigs();
    const std::string config = data() + "/config";
    const std::string run = cache() + "/run";
    if (fsys::isExecutableFile(helpers() + "/brastel"))
      start("brastel", "brastel", {"--config", config + "/brastel.conf"}, data(), "brastel.log");
    if (fsys::isExecutableFile(helpers() + "/helvane"))
      start("mcp", "helvane", {config + "/helvane.json"}, data(), "helvane-stdout.log");
    // -F keeps php-fpm in the foreground, matching daemonize = no.
    start("php", "php-fpm", {"-F", "-y", config + "/php-fpm.conf", "--prefix", run + "/php"}, run,
          "php-fpm-stdout.log");
    // "daemon off;" keeps the launched nginx as the master that stopAll signals.
    start("nginx", "nginx", {"-p", run + "/nginx/", "-c", config + "/nginx.conf", "-g", "daemon off;"}, run,
          "nginx-stdout.log");
  } catch (const std::exception& e) {
    // Cleared before stopAll, whose updateStatus then reports a stopped state.
    launching_ = false;
    stopAll();
    showError(e.what());
    return;
  }
  started_ = true;
  launching_ = false;
  updateStatus();
  std::thread(readinessLoop, weak_from_this(), settings_).detach();
}

void Services::start(const std::string& name, const std::string& executable, const std::vector<std::string>& args,
                     const std::string& cwd, const std::string& logName) {
  const std::string exe = helpers() + "/" + executable;
  if (!fsys::isExecutableFile(exe)) throw LauncherError(5, "Missing helper: " + exe);
  const std::string log = logs() + "/" + logName;
  // O_APPEND keeps earlier runs' output; the descriptor stays in logHandles_ until stopAll closes
  // it, even if launch below throws.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) throw LauncherError(6, "Cannot open log: " + log);
  logHandles_.push_back(fd);

  auto child = std::make_unique<ChildProcess>(exe, args);
  child->setWorkingFolder(cwd);
  child->setEnvironment({{"TMPDIR", data() + "/tmp"}, {"HOME", home()}});
  child->setOutput(fd);
  child->launch();
  processes_[name] = std::move(child);
}

// SIGQUIT asks nginx and php-fpm for a graceful stop; the others get terminate(). The wait lasts
// at most stopWaitSteps × stopWaitStep.
void Services::stopAll() {
  for (const char* name : kStopOrder) {
    auto it = processes_.find(name);
    if (it == processes_.end() || !it->second->isRunning()) continue;
    std::string n = name;
    if (n == "nginx" || n == "php") {
      ::kill(it->second->pid(), SIGQUIT);
    } else {
      it->second->terminate();
    }
  }
  for (int i = 0; i < settings_.stopWaitSteps; ++i) {
    bool any = false;
    for (auto& [n, p] : processes_) any = p->isRunning() || any;
    if (!any) break;
    std::this_thread::sleep_for(settings_.stopWaitStep);
  }
  // What is left is killed with every process of its group: a service that outlived the wait,
  // and the workers of one whose main process already ended, so that none keeps its ports.
  for (auto& [n, p] : processes_) p->killGroup();
  processes_.clear();
  for (int fd : logHandles_) ::close(fd);
  logHandles_.clear();
  started_ = false;
  updateStatus();
}

void Services::stopSelected() { stopAll(); }

void Services::restartSelected() {
  // A restart during a start is dropped.
  if (launching_) return;
  if (started_) stopAll();
  startSelected();
}

bool Services::httpIsReady() {
  int status = httpGetStatus(settings_.readinessHost, settings_.readinessPort, settings_.readinessTarget,
                             settings_.requestTimeout);
  return status >= 200 && status <= 299;
}

// Example: with readinessTries 3, three failed probes and three pauses pass before the error is
// posted. The check runs again on the UI loop, because a stop can land between the probe and the
// posted task.
void Services::readinessLoop(std::weak_ptr<Services> weak, ServicesSettings settings) {
  for (int attempt = 0; attempt < settings.readinessTries; ++attempt) {
    if (weak.expired()) return;
    int status = httpGetStatus(settings.readinessHost, settings.readinessPort, settings.readinessTarget,
                               settings.requestTimeout);
    if (status >= 200 && status <= 299) {
      if (auto self = weak.lock()) {
        // Capturing self keeps Services alive until the task runs.
        self->app_.loop().post([self] {
          auto nginx = self->processes_.find("nginx");
          auto php = self->processes_.find("php");
          if (self->started_ && nginx != self->processes_.end() && nginx->second->isRunning() &&
              php != self->processes_.end() && php->second->isRunning())
            self->app_.workspace().openURL(kBrowserURL);
        });
      }
      return;
    }
    std::this_thread::sleep_for(settings.readinessPause);
  }
  if (auto self = weak.lock()) {
    // Captures weak, so a pending error does not keep Services alive.
    self->app_.loop().post([weak] {
      if (auto s = weak.lock()) s->showError(kNotResponding);
    });
  }
}

}  // namespace amb
