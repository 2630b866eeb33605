// Starting, stopping and probing the four services.
#include <signal.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "launcher/platform/file_system.h"
#include "launcher/platform/http_probe.h"
#include "launcher/platform/launcher_error.h"
#include "launcher/platform/port_check.h"
#include "launcher/platform/process_table.h"
#include "launcher/services/services.h"

namespace amb {

namespace {

const char* const kStopOrder[] = {"nginx", "php", "mcp", "brastel"};
const char kNotResponding[] = "Ambrevo did not respond on port 8081. Check the logs.";
const char kBrowserURL[] = "http://127.0.0.1:8081/";
const char kMarkHeader[] = "x-ambrevo-start";
// The variable that the tool server sets in the environment of every process of its jobs, to
// "<server's process id>.<job number>".
const char kToolServerJobMarker[] = "HELVANE_JOB";

}  // namespace

void Services::startSelected() {
  if (started_ || launching_) return;
  launching_ = true;
  checked_ = false;
  answered_ = false;
  endings_.clear();
  updateStatus();
  const unsigned number = ++*startNumber_;
  bool anotherLauncher = false;
  try {
    checkServerPaths();
    prepareDirectories();
    if (!acquireInstanceLock()) throw LauncherError(9, "Ambrevo is already running");
    if (!acquireDataLock()) {
      anotherLauncher = true;
      throw LauncherError(9, "Ambrevo is already running (another launcher uses the data folder " + data() + ")");
    }
    checkPortsFree(stopLeftovers());
    prepareConfigs();
    prepareLogs();
    const std::string config = data() + "/config";
    const std::string run = cache() + "/run";
    if (fsys::isExecutableFile(helpers() + "/brastel"))
      start("brastel", "brastel", {"--config", config + "/brastel.conf"}, data(), "brastel.log");
    toolServerProcesses_.clear();
    if (fsys::isExecutableFile(helpers() + "/helvane"))
      start("mcp", "helvane", {config + "/helvane.json"}, data(), "helvane-stdout.log");
    start("php", "php-fpm", {"-F", "-y", config + "/php-fpm.conf", "--prefix", run + "/php"}, run,
          "php-fpm-stdout.log");
    start("nginx", "nginx", {"-p", run + "/nginx/", "-c", config + "/nginx.conf", "-g", "daemon off;"}, run,
          "nginx-stdout.log");
  } catch (const std::exception& e) {
    launching_ = false;
    stopAll();
    showError(e.what());
    // As when the run folder's lock is held: this launcher has nothing to do beside the other.
    if (anotherLauncher) app_.terminate(1);
    return;
  }
  started_ = true;
  launching_ = false;
  updateStatus();
  std::thread(readinessLoop, weak_from_this(), settings_, startNumber_, number, readinessMark_).detach();
  // The services run (plain http at least): then the alert, which may wait for the user.
  if (!tlsProblem_.empty()) showError(tlsProblem_);
}

void Services::checkServerPaths() {
  // nginx expands variables in some of its paths (the logs') and has no escape for "$" there.
  for (const std::string* path : {&data(), &cache(), &logs(), &resources()}) {
    if (path->find('$') != std::string::npos)
      throw LauncherError(2, "Unsupported \"$\" in path: " + *path +
                                 " (the web server cannot use it; choose a folder without \"$\")");
  }
  // A Unix socket's path has a fixed room in the address that names it.
  if (phpSocket().size() >= sizeof(sockaddr_un::sun_path))
    throw LauncherError(2, "Path too long for php-fpm's socket: " + phpSocket() + " (at most " +
                               std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                               " bytes; choose a shorter cache folder)");
}

void Services::checkPortsFree(const std::vector<pid_t>& earlier) {
  // A program already on one of the ports would answer in place of the service, or keep the
  // service from starting while the display says it runs.
  for (int port : settings_.servicePorts) {
    if (loopbackPortIsFree(port)) continue;
    if (!earlier.empty()) {
      auto joined = [&](const char* separator) {
        std::string ids;
        for (pid_t pid : earlier) ids += (ids.empty() ? "" : separator) + std::to_string(pid);
        return ids;
      };
      throw LauncherError(9, "Port " + std::to_string(port) +
                                 " is in use. Processes of an earlier start of Ambrevo still run and cannot be "
                                 "stopped by this launcher (process ids " +
                                 joined(", ") + "): check them (\"ps -o pid,user,args -p " + joined(",") +
                                 "\") and end them, then choose Start Services.");
    }
    std::string all;
    for (size_t i = 0; i < settings_.servicePorts.size(); ++i) {
      if (i > 0) all += i + 1 == settings_.servicePorts.size() ? " and " : ", ";
      all += std::to_string(settings_.servicePorts[i]);
    }
    throw LauncherError(9, "Port " + std::to_string(port) + " is in use by another program. Ambrevo needs the ports " +
                               all + " on 127.0.0.1: quit the program that uses port " + std::to_string(port) +
                               " (\"ss -ltnp\" shows which one), then choose Start Services.");
  }
}

void Services::start(const std::string& name, const std::string& executable, const std::vector<std::string>& args,
                     const std::string& cwd, const std::string& logName) {
  const std::string exe = helpers() + "/" + executable;
  if (!fsys::isExecutableFile(exe)) throw LauncherError(5, "Missing helper: " + exe);
  const std::string log = logs() + "/" + logName;
  setAsideIfTooLarge(log);
  const int fd = openLog(log);
  logHandles_.push_back({log, fd});

  // Only what the services need: nothing of the environment the launcher was started from
  // reaches the agent's tools by accident.
  std::map<std::string, std::string> env;
  for (const char* variable : {"PATH", "LANG", "TERM"}) {
    if (const char* value = std::getenv(variable)) env[variable] = value;
  }
  // The daemon's one setting from the environment, for the daemon alone.
  if (const char* key = std::getenv("BRASTEL_LLAMA_API_KEY"); key && name == "brastel")
    env["BRASTEL_LLAMA_API_KEY"] = key;
  // The web application's secrets, which php-fpm's configuration names, for php-fpm alone.
  if (name == "php") env.insert(phpSecrets_.begin(), phpSecrets_.end());
  env["TMPDIR"] = data() + "/tmp";
  env["HOME"] = home();

  auto child = std::make_unique<ChildProcess>(exe, args);
  child->setWorkingFolder(cwd);
  child->setInheritEnvironment(false);
  child->setEnvironment(env);
  child->setOutput(fd);
  // The tool server writes every line of its log to standard output as well as to its log file,
  // which it rotates itself. Kept, the copy would grow without bound, by a line for every request
  // any local account sends. Its standard error, which carries only its start-up failure and
  // rate-limited warnings about the log file, still reaches the launcher's log.
  if (name == "mcp" && !toolServerLogFile().empty()) child->setDiscardStandardOutput(true);
  child->launch();
  const pid_t pid = child->pid();
  processes_[name] = std::move(child);

  // Recorded so that a later launcher can stop the service should this one end without doing so.
  auto info = ProcessTable::read(pid);
  startTimes_[name] = info ? info->startTime : 0;
  fsys::writeFileAtomically(processFile(name),
                            std::to_string(pid) + " " + std::to_string(info ? info->startTime : 0) + "\n");
}

void Services::stopAll() {
  ++*startNumber_;
  // What the tool server started a moment ago is known too, should it not end it itself.
  recordToolServerProcesses();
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
  // Each service has the usual time to end; the tool server the time its own stop takes as its
  // configuration sets it, when that is longer.
  const auto began = std::chrono::steady_clock::now();
  const auto usual = settings_.stopWaitStep * settings_.stopWaitSteps;
  const auto toolServer =
      processes_.count("mcp") ? std::max<std::chrono::milliseconds>(usual, toolServerStopTime()) : usual;
  for (;;) {
    bool waiting = false;
    const auto waited = std::chrono::steady_clock::now() - began;
    for (auto& [n, p] : processes_) waiting = waiting || (p->isRunning() && waited < (n == "mcp" ? toolServer : usual));
    if (!waiting) break;
    std::this_thread::sleep_for(settings_.stopWaitStep);
  }
  // What is left is killed with every process of its group: a service that outlived the wait,
  // and the workers of one whose main process already ended, so that none keeps its ports; and
  // the tool server's jobs that outlived it.
  for (auto& [n, p] : processes_) {
    if (n == "mcp") endToolServerProcesses();
    p->killGroup();
    fsys::removeQuietly(processFile(n));
  }
  processes_.clear();
  startTimes_.clear();
  toolServerProcesses_.clear();
  for (const auto& log : logHandles_) ::close(log.fd);
  logHandles_.clear();
  started_ = false;
  endings_.clear();
  updateStatus();
}

void Services::endToolServerJobs(pid_t server, unsigned long long startedFrom, unsigned long long startedBefore) {
  // Every process of a job carries the marker of the server that started it, also one that left
  // the job's session and process group, and one whose parent has ended.
  const std::string marker = std::string(kToolServerJobMarker) + "=" + std::to_string(server) + ".";
  auto remaining = [&] {
    std::vector<ProcessInfo> jobs;
    for (const ProcessInfo& p : ProcessTable::withEnvironmentEntry(::getuid(), marker))
      if (p.startTime >= startedFrom && (startedBefore == 0 || p.startTime < startedBefore)) jobs.push_back(p);
    return jobs;
  };
  std::vector<ProcessInfo> jobs = remaining();
  if (jobs.empty()) return;
  for (const ProcessInfo& p : jobs) ::kill(p.pid, SIGKILL);
  for (int i = 0; i < 300 && !remaining().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Services::watchToolServer() {
  ChildProcess::reapAdoptedChildren();
  auto server = processes_.find("mcp");
  if (!started_ || server == processes_.end() || endings_.count("mcp")) return;
  if (server->second->isRunning()) {
    recordToolServerProcesses();
  } else {
    // Ended: what it started is ended now, before any of it goes further.
    updateStatus();
  }
}

void Services::recordToolServerProcesses() {
  auto server = processes_.find("mcp");
  if (server == processes_.end() || !server->second->isRunning()) return;
  const uid_t me = ::getuid();
  // Those of an earlier look that have ended since are forgotten: their ids may pass on.
  for (auto it = toolServerProcesses_.begin(); it != toolServerProcesses_.end();) {
    auto now = ProcessTable::read(it->first);
    it = now && !now->zombie && now->startTime == it->second ? std::next(it) : toolServerProcesses_.erase(it);
  }
  for (const ProcessInfo& p : ProcessTable::descendants(server->second->pid()))
    if (p.realUser == me) toolServerProcesses_[p.pid] = p.startTime;
}

void Services::endToolServerProcesses() {
  auto server = processes_.find("mcp");
  if (server == processes_.end()) return;
  endToolServerJobs(server->second->pid(), startTimes_["mcp"], 0);
  // Those found below it while it ran, and all they started since. Each is stopped first (and its
  // children looked for once it has stopped, so that none is started meanwhile), then all are
  // killed.
  const uid_t me = ::getuid();
  std::map<pid_t, unsigned long long> doomed;
  std::vector<std::pair<pid_t, unsigned long long>> unchecked(toolServerProcesses_.begin(),
                                                              toolServerProcesses_.end());
  // A process takes a moment to stop after the signal; one stuck in the kernel is not waited for long.
  auto stoppedOrGone = [](pid_t pid, unsigned long long startTime) {
    auto now = ProcessTable::read(pid);
    return !now || now->zombie || now->stopped || now->startTime != startTime;
  };
  int waits = 0;
  while (!unchecked.empty()) {
    const auto [pid, startTime] = unchecked.back();
    unchecked.pop_back();
    if (doomed.count(pid) || !ProcessTable::signalIfSame(pid, startTime, SIGSTOP)) continue;
    doomed[pid] = startTime;
    while (waits < 500 && !stoppedOrGone(pid, startTime)) {
      ++waits;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const ProcessInfo& p : ProcessTable::descendants(pid))
      if (p.realUser == me && !doomed.count(p.pid)) unchecked.emplace_back(p.pid, p.startTime);
  }
  toolServerProcesses_.clear();
  if (doomed.empty()) return;
  for (const auto& [pid, startTime] : doomed) ProcessTable::signalIfSame(pid, startTime, SIGKILL);
  auto remaining = [&] {
    for (const auto& [pid, startTime] : doomed) {
      auto now = ProcessTable::read(pid);
      if (now && !now->zombie && now->startTime == startTime) return true;
    }
    return false;
  };
  for (int i = 0; i < 300 && remaining(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ChildProcess::reapAdoptedChildren();
}

void Services::stopSelected() { stopAll(); }

void Services::restartSelected() {
  if (launching_) return;
  if (started_) stopAll();
  startSelected();
}

void Services::readinessLoop(std::weak_ptr<Services> weak, ServicesSettings settings,
                             std::shared_ptr<const std::atomic<unsigned>> current, unsigned number, std::string mark) {
  for (int attempt = 0; attempt < settings.readinessTries; ++attempt) {
    if (weak.expired()) return;
    if (current->load() != number) break;  // stopped or started again: this start is over
    if (answersForThisStart(settings, mark)) {
      // The posted step holds no strong reference: a launcher that is gone by then stays gone.
      if (auto self = weak.lock()) {
        self->app_.loop().post([weak, number] {
          if (auto s = weak.lock()) s->readinessSucceeded(number);
        });
      }
      return;
    }
    std::this_thread::sleep_for(settings.readinessPause);
  }
  if (auto self = weak.lock()) {
    self->app_.loop().post([weak, number] {
      if (auto s = weak.lock()) s->readinessFailed(number);
    });
  } else {
    return;
  }
  // The user has been told; the status says that the web application does not answer until it
  // does, which is asked now and then for as long as this start lasts.
  for (;;) {
    std::this_thread::sleep_for(settings.readinessRecheckInterval);
    if (weak.expired() || current->load() != number) return;
    if (answersForThisStart(settings, mark)) {
      if (auto self = weak.lock()) {
        self->app_.loop().post([weak, number] {
          if (auto s = weak.lock()) s->readinessAnsweredLate(number);
        });
      }
      return;
    }
  }
}

bool Services::answersForThisStart(const ServicesSettings& settings, const std::string& mark) {
  HttpAnswer answer =
      httpGet(settings.readinessHost, settings.readinessPort, settings.readinessTarget, settings.requestTimeout);
  // Only this start's web server knows the mark; another program on the port does not.
  auto header = answer.headers.find(kMarkHeader);
  return answer.status >= 200 && answer.status <= 299 && header != answer.headers.end() && header->second == mark;
}

void Services::readinessAnsweredLate(unsigned number) {
  if (number != startNumber_->load()) return reportReadinessStep("outdated");
  answered_ = true;
  updateStatus();
  reportReadinessStep("answered late");
}

void Services::readinessSucceeded(unsigned number) {
  if (number != startNumber_->load()) return reportReadinessStep("outdated");
  checked_ = true;
  answered_ = true;
  updateStatus();
  auto nginx = processes_.find("nginx");
  auto php = processes_.find("php");
  if (!started_ || nginx == processes_.end() || !nginx->second->isRunning() || php == processes_.end() ||
      !php->second->isRunning())
    return reportReadinessStep("not running");
  app_.workspace().openURL(kBrowserURL);
  reportReadinessStep("opened");
}

void Services::readinessFailed(unsigned number) {
  if (number != startNumber_->load()) return reportReadinessStep("outdated");
  checked_ = true;
  updateStatus();
  showError(kNotResponding);
  reportReadinessStep("alerted");
}

void Services::reportReadinessStep(const std::string& outcome) {
  if (settings_.readinessStepRan) settings_.readinessStepRan(outcome);
}

}  // namespace amb
