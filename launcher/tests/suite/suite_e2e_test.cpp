// The whole suite through the launcher: real nginx, php-fpm, brastel and helvane, started headless
// as an unprivileged user, on the suite's fixed ports. Runs alone (the ports are fixed).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testsupport/net.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"

namespace ambtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

SpawnOptions argsOf(std::vector<std::string> args) {
  SpawnOptions options;
  options.args = std::move(args);
  return options;
}

const int kPorts[] = {8081, 8082, 9002, 8765, 8787};
const char kUser[] = "ambrevo";

bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool allPortsFree() {
  for (int p : kPorts)
    if (!portFree(p)) return false;
  return true;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string sha256(const TempDir& dir, const std::string& text) {
  std::string file = dir.write("hash-input", text);
  RunResult r = ambtest::run("/usr/bin/sha256sum", argsOf({file}));
  fs::remove(file);
  return r.out.substr(0, 64);
}

bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line[close + 2] == 'Z';
}

// A copy of the built bundle and a home folder that the launcher's user can use.
class LauncherSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* helper : {"brastel", "helvane", "nginx", "php-fpm"}) {
      if (!fs::exists(std::string(AMBREVO_BUNDLE) + "/Contents/Helpers/" + helper))
        GTEST_SKIP() << "the bundle has no " << helper << " (nginx-light and php-fpm come from scripts/setup)";
    }
    ASSERT_TRUE(allPortsFree()) << "one of the ports 8081, 8082, 9002, 8765 and 8787 is in use";
    ::chmod(dir.path().c_str(), 0755);
    bundle = dir.path() + "/Ambrevo.app";
    fs::copy(AMBREVO_BUNDLE, bundle, fs::copy_options::recursive);
    for (auto& e : fs::recursive_directory_iterator(bundle))
      fs::permissions(e.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                      fs::perm_options::add);
    for (auto& e : fs::recursive_directory_iterator(bundle))
      if (e.is_directory()) ::chmod(e.path().c_str(), 0755);
    home = dir.path() + "/home";
    fs::create_directory(home);
    if (::geteuid() == 0) {
      struct passwd* pw = ::getpwnam(kUser);
      ASSERT_NE(pw, nullptr) << "user " << kUser << " is missing: run scripts/setup";
      ASSERT_EQ(::chown(home.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    data = home + "/.local/share/Ambrevo";
    logs = home + "/.local/state/Ambrevo";
    run = home + "/.cache/Ambrevo/run";
  }

  // A launcher still running when the test ends (a failed assertion) is asked to quit, so that
  // its services, each in a process group of its own, do not keep the fixed ports for the next test.
  void TearDown() override {
    for (auto& launcher : launched) {
      if (!launcher->running()) continue;
      launcher->signal(SIGTERM);
      launcher->wait(10s);
    }
  }

  // The launcher is owned by the fixture, which stops it in TearDown.
  Process* launch(bool headless) {
    std::string exe = bundle + "/Contents/MacOS/Ambrevo";
    SpawnOptions options;
    options.pipe_stdin = true;
    options.env_unset = {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};
    options.env_set = {{"HOME", home}};
    std::vector<std::string> args = {exe};
    if (headless) args.push_back("--headless");
    if (::geteuid() == 0) {
      options.args = {"-u", kUser, "--", "env", "HOME=" + home};
      options.args.insert(options.args.end(), args.begin(), args.end());
      launched.push_back(std::make_unique<Process>("/usr/sbin/runuser", options));
      return launched.back().get();
    }
    options.args.assign(args.begin() + 1, args.end());
    launched.push_back(std::make_unique<Process>(exe, options));
    return launched.back().get();
  }

  std::string config(const std::string& name) const { return data + "/config/" + name; }

  TempDir dir;
  std::string bundle, home, data, logs, run;
  std::vector<std::unique_ptr<Process>> launched;
};

TEST_F(LauncherSuite, HeadlessLauncherRunsTheWholeSuite) {
  auto launcher = launch(true);
  ASSERT_TRUE(launcher->wait_for_stdout("OPEN\thttp://127.0.0.1:8081/\n", 60s))
      << launcher->stdout_text() << launcher->stderr_text();
  ASSERT_TRUE(launcher->wait_for_stdout("STATUS\tAMB \u25cf\tRunning \u00b7 localhost:8081\n", 10s))
      << launcher->stdout_text();

  // Folders and files are private to the user.
  for (const std::string& folder : {data, data + "/config", data + "/uploads", data + "/rag/indexes", logs,
                                   home + "/.cache/Ambrevo", run, run + "/nginx/uwsgi_temp", run + "/php/sessions"})
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  for (const char* file : {"initial-admin-password.txt", "mcp-token.txt", "helvane.json", "brastel.conf",
                           "php-fpm.conf", "nginx.conf", "openssl-localhost.cnf"})
    EXPECT_EQ(fs::status(config(file)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << file;
  const std::string token = trim(read_file(config("mcp-token.txt")));
  const std::string password = trim(read_file(config("initial-admin-password.txt")));

  // The placeholder web application through nginx and php-fpm, over HTTP and HTTPS.
  HttpReply boot = http_request(8081, "GET", "/api.php?action=bootstrap");
  EXPECT_EQ(boot.status, 200) << boot.raw;
  EXPECT_NE(boot.body.find("\"data_dir\":\"" + data + "\""), std::string::npos) << boot.body;
  EXPECT_NE(boot.body.find("\"mcp_token_sha256\":\"" + sha256(dir, token) + "\""), std::string::npos) << boot.body;
  EXPECT_NE(boot.body.find("\"admin_password_sha256\":\"" + sha256(dir, password) + "\""), std::string::npos);
  EXPECT_NE(boot.body.find("\"path\":\"/usr/bin:/bin:/usr/sbin:/sbin\""), std::string::npos);
  EXPECT_EQ(boot.body.find(token), std::string::npos);
  EXPECT_EQ(boot.body.find(password), std::string::npos);
  RunResult tls = ambtest::run("/usr/bin/curl", argsOf({"-sk", "-o", "/dev/null", "-w", "%{http_code}",
                                                             "https://127.0.0.1:8082/api.php?action=bootstrap"}));
  EXPECT_EQ(tls.out, "200") << tls.err;

  dir.write("home/.local/share/Ambrevo/uploads/a.txt", "uploaded\n");
  ::chmod((data + "/uploads/a.txt").c_str(), 0644);
  struct Case {
    const char* target;
    int status;
  };
  for (const Case& c : {Case{"/", 200}, Case{"/x.sqlite", 403}, Case{"/.env", 403}, Case{"/uploads/a.php", 403},
                        Case{"/uploads/a.txt", 200}, Case{"/api.php?action=other", 404}}) {
    EXPECT_EQ(http_request(8081, "GET", c.target).status, c.status) << c.target;
  }
  EXPECT_EQ(http_request(8081, "GET", "/uploads/a.txt").body, "uploaded\n");

  // The tool server wants the token; the daemon keeps its database in the data folder.
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}})";
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"},
                                                                 {"Accept", "application/json, text/event-stream"}};
  auto withToken = json;
  withToken.push_back({"Authorization", "Bearer " + token});
  EXPECT_EQ(http_request(8765, "POST", "/mcp", init, withToken).status, 200);
  EXPECT_EQ(http_request(8765, "POST", "/mcp", init, json).status, 401);
  EXPECT_EQ(http_request(8765, "GET", "/health").status, 200);
  EXPECT_EQ(http_request(8787, "GET", "/health").status, 200);
  EXPECT_TRUE(fs::exists(data + "/rag/brastel.sqlite3"));

  // nginx ended from outside: the display turns to Degraded on the next refresh.
  pid_t nginx = std::stoi(read_file(run + "/nginx.pid"));
  pid_t php = std::stoi(read_file(run + "/php/php-fpm.pid"));
  ASSERT_EQ(::kill(nginx, SIGKILL), 0);
  EXPECT_TRUE(launcher->wait_for_stdout("STATUS\tAMB\tDegraded \u00b7 check logs\n", 5s)) << launcher->stdout_text();

  // Quit stops everything within the wait and frees the ports.
  auto began = std::chrono::steady_clock::now();
  launcher->write_stdin("q\n");
  ASSERT_TRUE(launcher->wait(10s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  EXPECT_EQ(launcher->exit_code(), 0);
  EXPECT_TRUE(waitUntil([&] { return processGone(php); }, 2s));
  EXPECT_TRUE(waitUntil(allPortsFree, 3s));
  launcher->join_output();
  const std::string shown = launcher->stdout_text();
  EXPECT_EQ(shown.find("ALERT"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("OPEN"), shown.rfind("OPEN")) << "the browser was opened more than once: " << shown;
  EXPECT_NE(shown.find("STATUS\tAMB\tStopped\n", shown.find("Degraded")), std::string::npos) << shown;

  // A second start keeps the secrets and the tool server's file, completes the daemon's file
  // once, and appends to the logs.
  std::map<std::string, std::string> kept;
  for (const char* file : {"initial-admin-password.txt", "mcp-token.txt", "helvane.json"})
    kept[file] = read_file(config(file));
  const std::string firstConf = read_file(config("brastel.conf"));
  const std::string toolLog = read_file(logs + "/helvane-stdout.log");
  ASSERT_FALSE(toolLog.empty());
  auto again = launch(true);
  ASSERT_TRUE(again->wait_for_stdout("OPEN\thttp://127.0.0.1:8081/\n", 60s)) << again->stdout_text();
  for (auto& [file, content] : kept) EXPECT_EQ(read_file(config(file)), content) << file;
  EXPECT_EQ(read_file(config("brastel.conf.before-full-config.bak")), firstConf);
  EXPECT_NE(read_file(config("brastel.conf")).find("\nhybrid_rrf_k=60\n"), std::string::npos);
  EXPECT_TRUE(waitUntil([&] { return read_file(logs + "/helvane-stdout.log").size() > toolLog.size(); }, 5s));
  EXPECT_EQ(read_file(logs + "/helvane-stdout.log").compare(0, toolLog.size(), toolLog), 0);
  EXPECT_EQ(http_request(8787, "GET", "/health").status, 200);
  // SIGTERM quits in order as well.
  again->signal(SIGTERM);
  ASSERT_TRUE(again->wait(10s).has_value());
  again->join_output();
  EXPECT_NE(again->stdout_text().find("STATUS\tAMB\tStopped\n", again->stdout_text().find("OPEN")),
            std::string::npos)
      << again->stdout_text();
  EXPECT_TRUE(waitUntil(allPortsFree, 3s));
}

std::string capture(const std::string& session) {
  return ambtest::run("/usr/bin/tmux", argsOf({"capture-pane", "-p", "-t", session})).out;
}

TEST_F(LauncherSuite, InteractiveFrontEndInTmux) {
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  const std::string session = "ambrevo-e2e-" + std::to_string(::getpid());
  std::string command = "env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME HOME='" + home + "' '" + bundle +
                        "/Contents/MacOS/Ambrevo'";
  if (::geteuid() == 0) command = std::string("runuser -u ") + kUser + " -- " + command;
  RunResult started = ambtest::run(
      "/usr/bin/tmux", argsOf({"new-session", "-d", "-s", session, "-x", "120", "-y", "40", command}));
  ASSERT_EQ(started.exit_code, 0) << started.err;
  struct Cleanup {
    std::string session;
    ~Cleanup() { ambtest::run("/usr/bin/tmux", argsOf({"kill-session", "-t", session})); }
  } cleanup{session};

  EXPECT_TRUE(waitUntil([&] { return capture(session).find("[AMB \u25cf] Running \u00b7 localhost:8081") !=
                                     std::string::npos; },
                        60s))
      << capture(session);
  ambtest::run("/usr/bin/tmux", argsOf({"send-keys", "-t", session, "menu", "Enter"}));
  EXPECT_TRUE(waitUntil([&] { return capture(session).find("Show Initial Password File") != std::string::npos; }, 5s))
      << capture(session);
  ambtest::run("/usr/bin/tmux", argsOf({"send-keys", "-t", session, "q", "Enter"}));
  EXPECT_TRUE(waitUntil(
      [&] { return ambtest::run("/usr/bin/tmux", argsOf({"has-session", "-t", session})).exit_code != 0; }, 10s));
  EXPECT_TRUE(waitUntil(allPortsFree, 3s));
}

}  // namespace
}  // namespace ambtest
