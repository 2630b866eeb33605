// The application delegate: status item, menus, status display and the menu actions.
#include <unistd.h>

#include "launcher/platform/file_system.h"
#include "launcher/platform/launcher_error.h"
#include "launcher/platform/system_log.h"
#include "launcher/services/services.h"

namespace amb {

namespace {

const char kBrowserURL[] = "http://127.0.0.1:8081/";

}  // namespace

Services::Services(Application& app, Bundle bundle, UserFolders folders, RandomSource random,
                   ServicesSettings settings)
    : app_(app),
      bundle_(std::move(bundle)),
      folders_(std::move(folders)),
      random_(std::move(random)),
      settings_(std::move(settings)) {}

Services::~Services() {
  for (const auto& log : logHandles_) ::close(log.fd);
}

void Services::applicationDidFinishLaunching() {
  // One launcher per user: a second one would take the first one's page for its own and could
  // not stop the first one's services.
  try {
    if (!acquireInstanceLock()) {
      showError("Ambrevo is already running");
      app_.terminate(1);
      return;
    }
  } catch (const std::exception& e) {
    showError(e.what());
    app_.terminate(1);
    return;
  }

  statusItem_ = app_.createStatusItem();
  statusItem_->title = "AMB";

  auto menu = std::make_shared<Menu>();
  statusLine_ = MenuItem::make("Stopped", nullptr, "");
  statusLine_->enabled = false;
  menu->add(statusLine_);
  menu->add(MenuItem::makeSeparator());
  menu->add(MenuItem::make("Open Ambrevo", [this] { openBrowser(); }, "o"));
  startItem_ = MenuItem::make("Start Services", [this] { startSelected(); }, "s");
  menu->add(startItem_);
  stopItem_ = MenuItem::make("Stop Services", [this] { stopSelected(); }, "t");
  menu->add(stopItem_);
  restartItem_ = MenuItem::make("Restart Services", [this] { restartSelected(); }, "");
  menu->add(restartItem_);
  menu->add(MenuItem::makeSeparator());
  menu->add(MenuItem::make("Open Agent Config", [this] { openAgentConfig(); }, ""));
  menu->add(MenuItem::make("Open RAG Config", [this] { openRAGConfig(); }, ""));
  menu->add(MenuItem::makeSeparator());
  menu->add(MenuItem::make("Show Data Folder", [this] { openData(); }, ""));
  menu->add(MenuItem::make("Show Logs", [this] { openLogs(); }, ""));
  menu->add(MenuItem::make("Show Initial Password File", [this] { openPassword(); }, ""));
  menu->add(MenuItem::makeSeparator());
  menu->add(MenuItem::make("Quit Ambrevo", [this] { quit(); }, "q"));
  statusItem_->menu = menu;

  struct Row {
    const char* title;
    void (Services::*action)();
    const char* key;
  };
  const Row rows[] = {
      {"Open Ambrevo", &Services::openBrowser, "o"},         {"Start Services", &Services::startSelected, "s"},
      {"Stop Services", &Services::stopSelected, "t"},       {"Restart Services", &Services::restartSelected, ""},
      {"Open Agent Config", &Services::openAgentConfig, ""}, {"Open RAG Config", &Services::openRAGConfig, ""},
      {"Show Data Folder", &Services::openData, ""},         {"Show Logs", &Services::openLogs, ""},
      {"Quit Ambrevo", &Services::quit, "q"},
  };
  auto appMenu = std::make_shared<Menu>();
  for (size_t i = 0; i < std::size(rows); ++i) {
    if (i == 1 || i == 4 || i == 6 || i == 8) appMenu->add(MenuItem::makeSeparator());
    auto action = rows[i].action;
    auto item = MenuItem::make(rows[i].title, [this, action] { (this->*action)(); }, rows[i].key);
    if (action == &Services::startSelected) appStartItem_ = item;
    if (action == &Services::stopSelected) appStopItem_ = item;
    if (action == &Services::restartSelected) appRestartItem_ = item;
    appMenu->add(item);
  }
  auto mainMenu = std::make_shared<Menu>();
  auto top = MenuItem::make("", nullptr, "");
  top->submenu = appMenu;
  mainMenu->add(top);
  app_.setMainMenu(mainMenu);

  updateStatus();

  std::weak_ptr<Services> weak = weak_from_this();
  app_.loop().addTimer(settings_.statusInterval, [weak] {
    if (auto self = weak.lock()) self->updateStatus();
  });
  app_.loop().addTimer(settings_.logCheckInterval, [weak] {
    if (auto self = weak.lock()) self->boundLogs();
  });
  app_.loop().addTimer(settings_.toolServerWatchInterval, [weak] {
    if (auto self = weak.lock()) self->watchToolServer();
  });
  auto self = shared_from_this();
  app_.loop().post([self] { self->startSelected(); });
}

bool Services::allRunning() {
  if (!started_ || processes_.empty()) return false;
  for (auto& [name, process] : processes_)
    if (!process->isRunning()) return false;
  return true;
}

void Services::noticeEndedServices() {
  if (!started_) return;
  for (auto& [name, process] : processes_) {
    if (process->isRunning() || endings_.count(name)) continue;
    // Reaped at once, with whatever is left of its process group: an orphaned worker would keep
    // the service's ports, and a restart could not start it again. The tool server's jobs, which
    // run in sessions of their own, end with it: nothing would stop them later. (Until it is
    // reaped, the server's id names no other process, so its jobs are told by it.)
    if (name == "mcp") endToolServerProcesses();
    process->killGroup();
    endings_[name] = displayName(name) + " stopped (" + process->howItEnded() + ")";
    systemLog("Ambrevo: " + endings_[name], false);
  }
}

std::string Services::displayName(const std::string& name) {
  if (name == "mcp") return "helvane";
  if (name == "php") return "php-fpm";
  return name;
}

void Services::updateStatus() {
  noticeEndedServices();
  if (!statusLine_) return;
  const bool alive = allRunning();
  // Running once this start's web application has answered; until the readiness steps have given
  // up on it, Starting.
  const bool running = alive && answered_;
  if (launching_ || (alive && !checked_)) {
    statusLine_->title = "Starting\u2026";
  } else if (running) {
    statusLine_->title = "Running \u00b7 localhost:8081" + (tlsNote_.empty() ? "" : " \u00b7 " + tlsNote_);
  } else if (started_ && !endings_.empty()) {
    // Which service ended, and how.
    std::string ended;
    for (const auto& [name, ending] : endings_) ended += (ended.empty() ? "" : ", ") + ending;
    statusLine_->title = "Degraded \u00b7 " + ended + " \u2014 r restarts " + (endings_.size() > 1 ? "them" : "it");
  } else if (alive) {
    statusLine_->title = "Degraded \u00b7 web application not answering";
  } else if (started_) {
    statusLine_->title = "Degraded \u00b7 check logs";
  } else {
    statusLine_->title = "Stopped";
  }
  // Every menu shows what its items would do now, as the Dock menu does.
  for (const auto& item : {startItem_, appStartItem_})
    if (item) item->enabled = !started_ && !launching_;
  for (const auto& item : {stopItem_, appStopItem_})
    if (item) item->enabled = started_;
  for (const auto& item : {restartItem_, appRestartItem_})
    if (item) item->enabled = !launching_;
  if (statusItem_) statusItem_->title = running ? "AMB \u25cf" : "AMB";
  app_.statusItemChanged();
  // Say where to look, once each time the display turns to Degraded.
  if (statusLine_->title != shownState_) {
    shownState_ = statusLine_->title;
    if (!launching_ && !running && started_) {
      try {
        app_.frontEnd().showDetail("Logs: " + logs());
      } catch (const std::exception&) {
      }
    }
  }
}

std::shared_ptr<Menu> Services::applicationDockMenu() {
  auto menu = std::make_shared<Menu>();
  auto add = [&](const char* title, void (Services::*action)(), bool enabled) {
    auto item = MenuItem::make(title, [this, action] { (this->*action)(); }, "");
    item->enabled = enabled;
    menu->add(item);
  };
  add("Open Ambrevo", &Services::openBrowser, true);
  menu->add(MenuItem::makeSeparator());
  add("Start Services", &Services::startSelected, !started_ && !launching_);
  add("Stop Services", &Services::stopSelected, started_);
  add("Restart Services", &Services::restartSelected, !launching_);
  menu->add(MenuItem::makeSeparator());
  add("Open Agent Config", &Services::openAgentConfig, true);
  add("Open RAG Config", &Services::openRAGConfig, true);
  menu->add(MenuItem::makeSeparator());
  add("Show Data Folder", &Services::openData, true);
  add("Show Logs", &Services::openLogs, true);
  menu->add(MenuItem::makeSeparator());
  add("Quit Ambrevo", &Services::quit, true);
  return menu;
}

bool Services::applicationShouldHandleReopen(bool) {
  app_.workspace().openURL(kBrowserURL);
  return true;
}

void Services::applicationShouldTerminate() { stopAll(); }

void Services::openBrowser() { app_.workspace().openURL(kBrowserURL); }

void Services::openData() {
  try {
    app_.workspace().openFile(data());
  } catch (const std::exception&) {
    // No data folder can be named (no home folder): nothing to open.
  }
}

void Services::openLogs() {
  try {
    app_.workspace().openFile(logs());
  } catch (const std::exception&) {
  }
}

void Services::openPassword() {
  try {
    app_.workspace().openFile(configFile("initial-admin-password.txt"));
  } catch (const std::exception&) {
  }
}

void Services::openAgentConfig() { openEditableConfig("helvane.json"); }
void Services::openRAGConfig() { openEditableConfig("brastel.conf"); }

void Services::openEditableConfig(const std::string& name) {
  std::string file;
  auto fail = [this, name](const std::string& file, const std::string& problem) {
    std::string message = "Cannot open " + name + ": " + problem;
    // Where the file is, so that it can be opened some other way.
    if (!file.empty() && message.find(file) == std::string::npos) message += " (the file is " + file + ")";
    showError(message);
  };
  try {
    file = configFile(name);
    if (!fsys::exists(file)) {
      prepareDirectories();
      if (name == "helvane.json") ensureAgentConfig();
      if (name == "brastel.conf") ensureRAGConfig();
    }
    if (!fsys::exists(file)) throw LauncherError(7, "Config file not found: " + file);
    if (app_.workspace().openFileToEdit(file)) return;
    // The editor runs while the loop goes on watching the services; its end is told later.
    std::weak_ptr<Services> weak = weak_from_this();
    app_.frontEnd().editFile(file, [weak, fail, file](const std::string& failure) {
      if (failure.empty()) return;
      if (auto self = weak.lock()) fail(file, failure);
    });
  } catch (const std::exception& e) {
    fail(file, e.what());
  }
}

void Services::quit() { app_.terminate(); }

}  // namespace amb
