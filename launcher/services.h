// The launcher's application delegate: folders and secrets, the generated configuration files,
// the four service processes, the status display and the menus.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/platform/app_delegate.h"
#include "launcher/platform/application.h"
#include "launcher/platform/bundle.h"
#include "launcher/platform/child_process.h"
#include "launcher/platform/menu.h"
#include "launcher/platform/secure_random.h"
#include "launcher/platform/user_folders.h"

namespace amb {

// Values that tests replace; the defaults are the launcher's own.
struct ServicesSettings {
  // Services uses these unless the constructor is given other settings.
  std::string opensslPath = "/usr/bin/openssl";
  // Tried when the workspace cannot open a configuration file.
  std::string textEditorPath = "/usr/bin/editor";
  // The readiness host and port are the address of the page that the menu's "Open Ambrevo" shows
  // in the browser.
  std::string readinessHost = "127.0.0.1";
  int readinessPort = 8081;
  std::string readinessTarget = "/api.php?action=bootstrap";
  std::chrono::milliseconds requestTimeout{1500};
  // The defaults give 60 tries with 500 ms pauses, 30 seconds of pauses in all.
  int readinessTries = 60;
  std::chrono::milliseconds readinessPause{500};
  // With the defaults, 30 steps of 100 ms, 3 seconds in all.
  int stopWaitSteps = 30;
  std::chrono::milliseconds stopWaitStep{100};
  // Period of the loop timer that calls updateStatus through a weak pointer, so the status is
  // refreshed every 2 seconds by default.
  std::chrono::milliseconds statusInterval{2000};
};

// Must be owned by a shared_ptr before launching ends, since shared_from_this and weak_from_this
// are called then; timers and the editor's callback hold weak pointers and do nothing once it is
// gone.
class Services : public AppDelegate, public std::enable_shared_from_this<Services> {
 public:
  Services(Application& app, Bundle bundle, UserFolders folders, RandomSource random = secureRandomBytes,
           ServicesSettings settings = {});
  ~Services() override;
  // Copies are refused because the menu actions capture this.
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Application delegate.
  void applicationDidFinishLaunching() override;
  // Built anew on each call, so its items are enabled for the state at that moment.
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
  void prepareDirectories();
  void writeOnce(const std::string& file, const std::string& text, unsigned perms);
  void writeAlways(const std::string& file, const std::string& text);
  std::string readSecret(const std::string& name);
  std::string randomSecret();

  // Configuration files.
  std::string ensureAgentConfig();
  void ensureRAGConfig();
  void prepareConfigs();
  std::string serverLocations(const std::string& root, const std::string& uploads);
  bool ensureTLS();
  void runCommand(const std::string& path, const std::vector<std::string>& args);

  // Services.
  void stopAll();
  void start(const std::string& name, const std::string& executable, const std::vector<std::string>& args,
             const std::string& cwd, const std::string& logName);
  bool httpIsReady();

  void showError(const std::string& message);

  // State, readable for the front end and tests.
  bool started() const { return started_; }
  bool launching() const { return launching_; }
  const std::map<std::string, std::unique_ptr<ChildProcess>>& processes() const { return processes_; }
  const std::shared_ptr<MenuItem>& statusLine() const { return statusLine_; }
  const std::shared_ptr<MenuItem>& startItem() const { return startItem_; }
  const std::shared_ptr<MenuItem>& stopItem() const { return stopItem_; }

 private:
  // With a data folder of "/home/u/.local/share/Ambrevo", "helvane.json" gives
  // "/home/u/.local/share/Ambrevo/config/helvane.json"; it throws when no home folder is known, as
  // data() does.
  std::string configFile(const std::string& name) { return data() + "/config/" + name; }
  // Runs compute only while the slot is empty; the reference points into the member slot, so it
  // stays valid as long as this object.
  const std::string& cached(std::optional<std::string>& slot, const std::function<std::string()>& compute);
  void openEditableConfig(const std::string& name);
  bool allRunning();
  // Static, with a weak pointer and its own copy of the settings, so it keeps no Services alive
  // and reaches one only by locking the pointer.
  static void readinessLoop(std::weak_ptr<Services> weak, ServicesSettings settings);
  std::shared_ptr<Menu> buildMenu(bool withStatusLine);

  Application& app_;
  Bundle bundle_;
  UserFolders folders_;
  RandomSource random_;
  ServicesSettings settings_;

  std::shared_ptr<StatusItem> statusItem_;
  std::shared_ptr<MenuItem> statusLine_;
  std::shared_ptr<MenuItem> startItem_;
  std::shared_ptr<MenuItem> stopItem_;
  // Keyed by service name, such as "mcp" or "php"; allRunning is false while the map is empty.
  std::map<std::string, std::unique_ptr<ChildProcess>> processes_;
  std::vector<int> logHandles_;
  bool started_ = false;
  bool launching_ = false;
  bool timer_ = false;

  // The slots that cached fills, one for each folder getter.
  std::optional<std::string> contents_, helpers_, resources_, webroot_, data_, cache_, logs_, home_;
};

}  // namespace amb
