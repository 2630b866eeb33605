// The launcher's application delegate: folders and secrets, the generated configuration files,
// the four service processes, the status display and the menus.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "launcher/platform/app_delegate.h"
#include "launcher/platform/application.h"
#include "launcher/platform/bundle.h"
#include "launcher/platform/child_process.h"
#include "launcher/platform/instance_lock.h"
#include "launcher/platform/menu.h"
#include "launcher/platform/secure_random.h"
#include "launcher/platform/user_folders.h"

namespace amb {

// Values that tests replace; the defaults are the launcher's own.
struct ServicesSettings {
  std::string opensslPath = "/usr/bin/openssl";
  // The ports the services listen on, all on 127.0.0.1; each must be free before a start.
  std::vector<int> servicePorts = {8081, 8082, 8765, 8787};
  // Told on the main thread what each readiness step of a start did: "opened", "not running"
  // (the web server or php-fpm had ended), "alerted", "answered late" (after the alert), or
  // "outdated" (a step of an earlier start).
  std::function<void(const std::string&)> readinessStepRan;
  std::string readinessHost = "127.0.0.1";
  int readinessPort = 8081;
  std::string readinessTarget = "/api.php?action=bootstrap";
  std::chrono::milliseconds requestTimeout{1500};
  int readinessTries = 60;
  std::chrono::milliseconds readinessPause{500};
  // How often the web application is asked again after the readiness steps gave up on it, so that
  // the status turns to Running once it answers.
  std::chrono::milliseconds readinessRecheckInterval{5000};
  int stopWaitSteps = 30;
  std::chrono::milliseconds stopWaitStep{100};
  std::chrono::milliseconds statusInterval{2000};
  // Every log of the suite is moved to "<name>.bak" (replacing the older copy) once it is larger
  // than this; the launcher looks at their sizes at every start and this often while it runs (a
  // flood of requests grows a log by several megabytes a second).
  off_t maximumLogBytes = 5 * 1024 * 1024;
  std::chrono::milliseconds logCheckInterval{500};
  // How often the processes the tool server started are looked up while it runs (they end with
  // it, also those that left its environment's marker behind), and the adopted children that
  // have ended are released.
  std::chrono::milliseconds toolServerWatchInterval{250};
};

class Services : public AppDelegate, public std::enable_shared_from_this<Services> {
 public:
  Services(Application& app, Bundle bundle, UserFolders folders, RandomSource random = secureRandomBytes,
           ServicesSettings settings = {});
  ~Services() override;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Application delegate.
  void applicationDidFinishLaunching() override;
  std::shared_ptr<Menu> applicationDockMenu() override;
  bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
  void applicationShouldTerminate() override;

  // Status display and menu actions.
  void updateStatus();
  void openBrowser();
  void openAgentConfig();
  void openRAGConfig();
  void openData();
  void openLogs();
  void openPassword();
  void quit();
  void startSelected();
  void stopSelected();
  void restartSelected();

  // Folder locations, each fixed at first use.
  const std::string& contents();
  const std::string& helpers();
  const std::string& resources();
  const std::string& webroot();
  const std::string& data();
  const std::string& cache();
  const std::string& logs();
  const std::string& home();

  // Folders and secrets.
  void checkPaths();
  // Makes the folder tree; each folder of it ends up private to the user (mode 0700), and one
  // that belongs to another account or that others can write is refused.
  void prepareDirectories();
  // Makes the folder when it is missing, then makes it private or refuses it as above; a folder
  // on the way that another account can change, or a link of another account, is refused first.
  void makePrivateFolder(const std::string& folder);
  void checkWayTo(const std::string& folder);
  void writeOnce(const std::string& file, const std::string& text, unsigned perms);
  void writeAlways(const std::string& file, const std::string& text);
  std::string readSecret(const std::string& name);
  std::string randomSecret();

  // Configuration files.
  std::string ensureAgentConfig();
  // The log file the tool server keeps itself; empty when its configuration turns the file off
  // (an empty "file" in "logging").
  std::string toolServerLogFile();
  // How long the tool server may take to end after SIGTERM, by the grace periods its configuration
  // gives its jobs and terminals: the launcher waits that long before it kills the tool server.
  std::chrono::milliseconds toolServerStopTime();
  void ensureRAGConfig();
  void prepareConfigs();
  std::string serverLocations(const std::string& root, const std::string& uploads);
  // The Unix socket on which php-fpm takes nginx's requests.
  std::string phpSocket();
  // The logs that php-fpm and nginx open themselves, named in their configuration files, each with
  // the service that opens it.
  std::map<std::string, std::string> serverLogs();
  // Moves every log of the suite that has grown past the maximum to "<name>.bak": those that
  // nginx and php-fpm open themselves are renamed and the service told to open its log anew; those
  // the launcher opened for a service's output (which the service holds open) are copied, then
  // emptied in place.
  void boundLogs();
  bool ensureTLS();
  // Whether the certificate is valid for 30 more days and made for the key (needs openssl).
  bool certificateIsCurrent(const std::string& crt, const std::string& key);
  // Why a pair cannot stay in use, for the log; empty when it can (as certificateIsCurrent).
  std::string whyNotCurrent(const std::string& crt, const std::string& key);
  // Whether nginx could load the pair: both readable, the certificate made for the key.
  bool pairIsUsable(const std::string& crt, const std::string& key);
  // What went wrong with the certificate at the last ensureTLS(), for an alert; empty when nothing.
  const std::string& tlsProblem() const { return tlsProblem_; }
  void runCommand(const std::string& path, const std::vector<std::string>& args);

  // Services.
  void stopAll();
  void start(const std::string& name, const std::string& executable, const std::vector<std::string>& args,
             const std::string& cwd, const std::string& logName);
  // The services a previous launcher of this user left running (it crashed or was killed),
  // found through the process-id files in the run folder and stopped, whichever bundle folder
  // they were started from; only processes that are still the ones recorded, of this user and
  // running a program of the service's name, are signalled. Returns the recorded processes that
  // still run (not recognised as such, or not stopped); their records are kept.
  std::vector<pid_t> stopLeftovers();
  // Kills every process of this user that a job of the tool server with process id `server`
  // started (they carry its marker in their environment), of those started from `startedFrom` on
  // and, unless it is 0, before `startedBefore` (both in clock ticks after boot).
  void endToolServerJobs(pid_t server, unsigned long long startedFrom, unsigned long long startedBefore);
  // Adds the processes now below the running tool server to those it started.
  void recordToolServerProcesses();
  // Ends what the tool server started, however it left: the processes that carry its marker and
  // those found below it while it ran, with everything they started since.
  void endToolServerProcesses();
  // The file in the run folder recording the process of a started service.
  std::string processFile(const std::string& name);

  void showError(const std::string& message);

  // State, readable for the front end and tests.
  bool started() const { return started_; }
  bool launching() const { return launching_; }
  const std::map<std::string, std::unique_ptr<ChildProcess>>& processes() const { return processes_; }
  const std::shared_ptr<MenuItem>& statusLine() const { return statusLine_; }
  // The value by which the readiness probe knows the web server of this start (it is sent in
  // the header "X-Ambrevo-Start" of every answer); new for every configuration written.
  const std::string& readinessMark() const { return readinessMark_; }
  const std::shared_ptr<MenuItem>& startItem() const { return startItem_; }
  const std::shared_ptr<MenuItem>& stopItem() const { return stopItem_; }

 private:
  std::string configFile(const std::string& name) { return data() + "/config/" + name; }
  const std::string& cached(std::optional<std::string>& slot, const std::function<std::string()>& compute);
  void openEditableConfig(const std::string& name);
  bool allRunning();
  // Reaps a service found ended (and ends what is left of its process group), and records how it
  // ended for the status line and the log.
  void noticeEndedServices();
  // Releases the adopted children that ended, records what the tool server started and, once it
  // has ended, notices it at once.
  void watchToolServer();
  static std::string displayName(const std::string& name);
  // Takes the per-user lock in the run folder; false when another launcher holds it.
  bool acquireInstanceLock();
  // Takes the lock in the data folder (made by then), which the services of one launcher share;
  // false when another launcher holds it.
  bool acquireDataLock();
  void checkServerPaths();
  // `earlier`: processes of an earlier start that still run, named when a port is in use.
  void checkPortsFree(const std::vector<pid_t>& earlier);
  void prepareLogs();
  // Opens a log for appending (and reading, for its copy), created private; a link in its place is
  // refused.
  static int openLog(const std::string& path);
  // Moves a log larger than the maximum to "<name>.bak", replacing the older copy.
  void setAsideIfTooLarge(const std::string& log);
  static void readinessLoop(std::weak_ptr<Services> weak, ServicesSettings settings,
                            std::shared_ptr<const std::atomic<unsigned>> current, unsigned number, std::string mark);
  void readinessSucceeded(unsigned number);
  void readinessFailed(unsigned number);
  // The web application of this start answered after the readiness steps had given up on it.
  void readinessAnsweredLate(unsigned number);
  // One readiness request: a 2xx answer from this start's web server (it carries `mark`).
  static bool answersForThisStart(const ServicesSettings& settings, const std::string& mark);
  void reportReadinessStep(const std::string& outcome);

  Application& app_;
  Bundle bundle_;
  UserFolders folders_;
  RandomSource random_;
  ServicesSettings settings_;

  std::shared_ptr<StatusItem> statusItem_;
  std::shared_ptr<MenuItem> statusLine_;
  std::shared_ptr<MenuItem> startItem_;
  std::shared_ptr<MenuItem> stopItem_;
  std::shared_ptr<MenuItem> restartItem_;
  // The application menu's items whose enabled state changes with the services' state.
  std::shared_ptr<MenuItem> appStartItem_, appStopItem_, appRestartItem_;
  std::map<std::string, std::unique_ptr<ChildProcess>> processes_;
  // When each started service began, in clock ticks after boot.
  std::map<std::string, unsigned long long> startTimes_;
  // Every process of the user found below the running tool server (by id, with its start time):
  // they end with it, wherever they went since (the launcher adopts them when their parent ends)
  // and whatever they did to their environment.
  std::map<pid_t, unsigned long long> toolServerProcesses_;
  // A log opened for a service's output; the service holds the same open file.
  struct OutputLog {
    std::string path;
    int fd;
  };
  std::vector<OutputLog> logHandles_;
  bool started_ = false;
  bool launching_ = false;
  // Whether the readiness steps of this start have ended: until then the status says "Starting…".
  bool checked_ = false;
  // Whether this start's web application has answered: "Running" only then.
  bool answered_ = false;
  // Services of this start that have ended, by name: how each ended ("brastel stopped (killed by
  // signal 9)").
  std::map<std::string, std::string> endings_;
  // Set by ensureTLS() when no new certificate could be made: the alert shown once the services
  // have started, and a note that the status line keeps while they run.
  std::string tlsProblem_;
  std::string tlsNote_;
  InstanceLock lock_;
  InstanceLock dataLock_;
  // Counts starts and stops: a readiness step that carries another number belongs to a start
  // that has been stopped or replaced since, and does nothing.
  std::shared_ptr<std::atomic<unsigned>> startNumber_ = std::make_shared<std::atomic<unsigned>>(0);
  std::string readinessMark_;
  // The token and the password that php-fpm's configuration names, by variable, for its environment.
  std::map<std::string, std::string> phpSecrets_;
  std::string shownState_;

  std::optional<std::string> contents_, helpers_, resources_, webroot_, data_, cache_, logs_, home_;
};

}  // namespace amb
