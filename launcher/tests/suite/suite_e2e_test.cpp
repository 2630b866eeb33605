// The whole suite through the launcher: real nginx, php-fpm, brastel and helvane, started headless
// as an unprivileged user, on the suite's fixed ports. Runs alone (the ports are fixed).
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <atomic>
#include <cstdlib>
#include <set>
#include <sstream>

#include "launcher/platform/file_system.h"
#include "launcher/platform/port_check.h"
#include "launcher/services/services.h"
#include "testsupport/net.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"
#include "testsupport/wait.h"

namespace ambtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

SpawnOptions argsOf(std::vector<std::string> args) {
  SpawnOptions options;
  options.args = std::move(args);
  return options;
}

const int kPorts[] = {8081, 8082, 8765, 8787};
const char kUser[] = "ambrevo";

bool allPortsFree() {
  for (int p : kPorts)
    if (!amb::loopbackPortIsFree(p)) return false;
  return true;
}

// Variable names of a process's environment (readable by its own user and by root).
std::set<std::string> environmentOf(pid_t pid) {
  std::set<std::string> names;
  const std::string env = read_file("/proc/" + std::to_string(pid) + "/environ");
  for (size_t start = 0; start < env.size();) {
    size_t end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    std::string entry = env.substr(start, end - start);
    names.insert(entry.substr(0, entry.find('=')));
    start = end + 1;
  }
  return names;
}

pid_t recordedPid(const std::string& file) { return std::stoi(read_file(file)); }

// A program that is not Ambrevo, listening on a port and answering every request with 200.
class Stranger {
 public:
  explicit Stranger(int port) {
    fd_ = listen_loopback_on(port);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = accept_within(fd_, 20ms);
        if (c < 0) continue;
        char buf[2048];
        ::recv(c, buf, sizeof buf, 0);
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Stranger() { close(); }
  void close() {
    if (stop_.exchange(true)) return;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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

const char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}})";

// The headers of an MCP request, with the bearer token when one is given.
std::vector<std::pair<std::string, std::string>> mcpHeaders(const std::string& token = "") {
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"},
                                                              {"Accept", "application/json, text/event-stream"}};
  if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
  return headers;
}

// The TCP ports on which a process or one of its children listens (IPv4 and IPv6).
std::set<int> tcpListenersOf(pid_t parent) {
  std::vector<pid_t> pids = children_of(parent);
  pids.push_back(parent);
  std::set<std::string> sockets;  // inodes
  for (pid_t pid : pids) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code linkError;
      const std::string target = fs::read_symlink(fd.path(), linkError);
      if (target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
    }
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_file(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && sockets.count(inode))
        ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// A command in a terminal of its own: a detached tmux session (on a server of its own), ended with
// this object.
class TmuxSession {
 public:
  TmuxSession(const std::string& name, const std::vector<std::string>& command) : name_(name) {
    std::string line;
    for (const auto& a : command) line += "'" + a + "' ";
    started_ = tmux({"new-session", "-d", "-s", name_, "-x", "120", "-y", "40", line});
  }
  ~TmuxSession() { tmux({"kill-server"}); }
  const RunResult& started() const { return started_; }
  std::string screen() const { return tmux({"capture-pane", "-p", "-t", name_}).out; }
  // The screen with the lines that were too long for it joined again.
  std::string joinedScreen() const { return tmux({"capture-pane", "-p", "-J", "-t", name_}).out; }
  void keys(const std::string& text) const { tmux({"send-keys", "-t", name_, text, "Enter"}); }
  // The process the terminal runs.
  pid_t panePid() const { return std::stoi(tmux({"display-message", "-p", "-t", name_, "#{pane_pid}"}).out); }
  // The terminal goes away, as when its window is closed.
  void close() const { tmux({"kill-session", "-t", name_}); }

 private:
  RunResult tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-L", name_});
    return ambtest::run("/usr/bin/tmux", argsOf(args));
  }
  std::string name_;
  RunResult started_;
};

// A copy of the built bundle and a home folder that the launcher's user can use.
class LauncherSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* helper : {"brastel", "helvane", "nginx", "php-fpm"}) {
      if (fs::exists(std::string(AMBREVO_BUNDLE) + "/Contents/Helpers/" + helper)) continue;
      // In CI a skipped suite test would be a green run that tested nothing.
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true")
        FAIL() << "the bundle has no " << helper << " (nginx-light and php-fpm come from scripts/setup)";
      GTEST_SKIP() << "the bundle has no " << helper << " (nginx-light and php-fpm come from scripts/setup)";
    }
    ASSERT_TRUE(allPortsFree()) << "one of the ports 8081, 8082, 8765 and 8787 is in use";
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

  // The command that runs the launcher as its user, as scripts/run does: as root, setpriv
  // replaces itself with the launcher (no parent in between), with a fresh environment. The
  // launcher also gets a variable of its own that must not reach the services.
  std::vector<std::string> commandLine(bool headless, const std::vector<std::string>& variables = {}) const {
    std::vector<std::string> args;
    if (::geteuid() == 0)
      args = {"/usr/bin/setpriv", std::string("--reuid=") + kUser, std::string("--regid=") + kUser, "--init-groups",
              "--reset-env"};
    args.insert(args.end(), {"/usr/bin/env", "-u", "XDG_DATA_HOME", "-u", "XDG_CACHE_HOME", "-u", "XDG_STATE_HOME",
                             "HOME=" + home, "AMB_E2E_FROM_THE_SHELL=not for the services"});
    args.insert(args.end(), variables.begin(), variables.end());
    args.push_back(bundle + "/Contents/MacOS/Ambrevo");
    if (headless) args.push_back("--headless");
    return args;
  }

  // The launcher is owned by the fixture, which stops it in TearDown.
  Process* launch(bool headless, const std::vector<std::string>& variables = {}) {
    std::vector<std::string> args = commandLine(headless, variables);
    SpawnOptions options;
    options.pipe_stdin = true;
    options.args.assign(args.begin() + 1, args.end());
    launched.push_back(std::make_unique<Process>(args[0], options));
    return launched.back().get();
  }

  // Quits the launcher as "q" does and expects it to end at once with status 0, its ports free.
  static void quit(Process* launcher) {
    launcher->write_stdin("q\n");
    ASSERT_TRUE(launcher->wait(10s).has_value());
    EXPECT_EQ(launcher->exit_code(), 0) << launcher->stderr_text();
    EXPECT_TRUE(WaitUntil(allPortsFree, 3s));
  }

  // Secrets chosen by the user, with "$" and "${...}" that php-fpm must not expand.
  void writeSecrets(const std::string& token, const std::string& password) {
    for (const std::string& d : {home + "/.local", home + "/.local/share", data, data + "/config"}) {
      fs::create_directories(d);
      ::chmod(d.c_str(), 0700);
    }
    dir.write("home/.local/share/Ambrevo/config/mcp-token.txt", token + "\n");
    dir.write("home/.local/share/Ambrevo/config/initial-admin-password.txt", password + "\n");
    for (const char* f : {"mcp-token.txt", "initial-admin-password.txt"}) ::chmod(config(f).c_str(), 0600);
    ownByUser(home + "/.local");
  }

  std::string config(const std::string& name) const { return data + "/config/" + name; }

  // Hands what the test made below `top` (and `top` itself) to the launcher's user.
  void ownByUser(const std::string& top) {
    if (::geteuid() != 0) return;
    struct passwd* pw = ::getpwnam(kUser);
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::lchown(top.c_str(), pw->pw_uid, pw->pw_gid), 0);
    if (!fs::is_directory(fs::symlink_status(top))) return;
    for (auto& e : fs::recursive_directory_iterator(top))
      ASSERT_EQ(::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  }

  // Runs a program as the named account (through setpriv, when the test runs as root), or as the
  // test's own user when `account` is empty.
  static RunResult runAs(const std::string& account, const std::vector<std::string>& command) {
    if (account.empty()) {
      return ambtest::run(command[0], argsOf(std::vector<std::string>(command.begin() + 1, command.end())));
    }
    struct passwd* pw = ::getpwnam(account.c_str());
    if (pw == nullptr) return RunResult{-1, "", "no account " + account};
    std::vector<std::string> args = {"--reuid=" + std::to_string(pw->pw_uid), "--regid=" + std::to_string(pw->pw_gid),
                                     "--clear-groups", "--reset-env"};
    args.insert(args.end(), command.begin(), command.end());
    return ambtest::run("/usr/bin/setpriv", argsOf(args));
  }

  TempDir dir;
  std::string bundle, home, data, logs, run;
  std::vector<std::unique_ptr<Process>> launched;
};

TEST_F(LauncherSuite, HeadlessLauncherRunsTheWholeSuite) {
  const std::string chosenToken = "abcdefghijklmnop${HOME}q";
  const std::string chosenPassword = "pa$$w${HOME}rd";
  writeSecrets(chosenToken, chosenPassword);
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
  ASSERT_EQ(token, chosenToken);
  ASSERT_EQ(password, chosenPassword);

  // The services see only what they need of the launcher's environment; their logs are private;
  // what the agent's programs print stays out of the tool server's standard output.
  // (nginx and php-fpm write their process titles over the memory the system shows as their
  // environment, so only the two services of the suite can be read this way.)
  for (const char* name : {"brastel", "mcp"}) {
    const pid_t pid = recordedPid(run + "/service-" + std::string(name) + ".pid");
    std::set<std::string> env = environmentOf(pid);
    EXPECT_EQ(env.count("AMB_E2E_FROM_THE_SHELL"), 0u) << name;
    EXPECT_EQ(env.count("HOME"), 1u) << name;
    for (const auto& variable : env)
      EXPECT_TRUE((std::set<std::string>{"PATH", "LANG", "TERM", "HOME", "TMPDIR"}.count(variable)))
          << name << " got " << variable;
  }
  // Every log, those nginx and php-fpm open themselves included.
  std::set<std::string> logFiles;
  for (const auto& entry : fs::directory_iterator(logs)) {
    logFiles.insert(entry.path().filename());
    EXPECT_EQ(entry.symlink_status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << entry.path();
  }
  for (const char* log : {"brastel.log", "helvane-stdout.log", "php-fpm-stdout.log", "nginx-stdout.log",
                          "php-fpm.log", "nginx-error.log", "nginx-access.log"})
    EXPECT_EQ(logFiles.count(log), 1u) << log;
  const std::string agentConfig = read_file(config("helvane.json"));
  for (const char* mirror : {"mirror_output_to_console", "mirror_input_to_console"})
    EXPECT_NE(agentConfig.find(std::string("\"") + mirror + "\": false"), std::string::npos) << agentConfig;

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
  // The tool server logs every request, from any account, to its own file, which it rotates; the
  // launcher keeps no copy that would grow without bound.
  const std::string toolLogBefore = read_file(logs + "/helvane-stdout.log");
  const size_t ownLogBefore = read_file(logs + "/helvane.log").size();
  EXPECT_EQ(http_request(8765, "POST", "/mcp", init, withToken).status, 200);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(http_request(8765, "POST", "/mcp", init, json).status, 401);
  EXPECT_TRUE(WaitUntil([&] { return read_file(logs + "/helvane.log").size() > ownLogBefore; }, 5s));
  EXPECT_EQ(read_file(logs + "/helvane-stdout.log"), toolLogBefore);
  // An agent's command runs; what it prints reaches the agent, not the tool server's log.
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"shell_exec",)"
      R"("arguments":{"command":"echo agent-output-$((6*7))-marker"}}})";
  HttpReply ran = http_request(8765, "POST", "/mcp", call, withToken);
  EXPECT_EQ(ran.status, 200) << ran.raw;
  EXPECT_NE(ran.body.find("agent-output-42-marker"), std::string::npos) << ran.body;
  EXPECT_EQ(http_request(8765, "GET", "/health").status, 200);
  EXPECT_EQ(http_request(8787, "GET", "/health").status, 200);
  EXPECT_TRUE(fs::exists(data + "/rag/brastel.sqlite3"));

  // nginx ended from outside: the display turns to Degraded on the next refresh.
  pid_t nginx = std::stoi(read_file(run + "/nginx.pid"));
  pid_t php = std::stoi(read_file(run + "/php/php-fpm.pid"));
  ASSERT_EQ(::kill(nginx, SIGKILL), 0);
  EXPECT_TRUE(launcher->wait_for_stdout(
      "STATUS\tAMB\tDegraded \u00b7 nginx stopped (killed by signal 9) \u2014 r restarts it\n", 5s))
      << launcher->stdout_text();

  // Quit stops everything within the wait and frees the ports.
  auto began = std::chrono::steady_clock::now();
  launcher->write_stdin("q\n");
  ASSERT_TRUE(launcher->wait(10s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  EXPECT_EQ(launcher->exit_code(), 0);
  EXPECT_TRUE(WaitUntil([&] { return process_gone(php); }, 2s));
  EXPECT_TRUE(WaitUntil(allPortsFree, 3s));
  launcher->join_output();
  const std::string shown = launcher->stdout_text();
  EXPECT_EQ(read_file(logs + "/helvane-stdout.log").find("agent-output-42-marker"), std::string::npos);
  EXPECT_EQ(shown.find("ALERT"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("OPEN"), shown.rfind("OPEN")) << "the browser was opened more than once: " << shown;
  EXPECT_NE(shown.find("STATUS\tAMB\tStopped\n", shown.find("Degraded")), std::string::npos) << shown;

  // A second start keeps the secrets and the tool server's file, completes the daemon's file
  // once, and appends to the logs.
  std::map<std::string, std::string> kept;
  for (const char* file : {"initial-admin-password.txt", "mcp-token.txt", "helvane.json"})
    kept[file] = read_file(config(file));
  const std::string firstConf = read_file(config("brastel.conf"));
  const std::string daemonLog = read_file(logs + "/brastel.log");
  ASSERT_FALSE(daemonLog.empty());
  auto again = launch(true);
  ASSERT_TRUE(again->wait_for_stdout("OPEN\thttp://127.0.0.1:8081/\n", 60s)) << again->stdout_text();
  for (auto& [file, content] : kept) EXPECT_EQ(read_file(config(file)), content) << file;
  EXPECT_EQ(read_file(config("brastel.conf.before-full-config.bak")), firstConf);
  EXPECT_NE(read_file(config("brastel.conf")).find("\nhybrid_rrf_k=60\n"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return read_file(logs + "/brastel.log").size() > daemonLog.size(); }, 5s));
  EXPECT_EQ(read_file(logs + "/brastel.log").compare(0, daemonLog.size(), daemonLog), 0);
  EXPECT_EQ(http_request(8787, "GET", "/health").status, 200);
  // SIGTERM quits in order as well.
  again->signal(SIGTERM);
  ASSERT_TRUE(again->wait(10s).has_value());
  again->join_output();
  EXPECT_NE(again->stdout_text().find("STATUS\tAMB\tStopped\n", again->stdout_text().find("OPEN")),
            std::string::npos)
      << again->stdout_text();
  EXPECT_TRUE(WaitUntil(allPortsFree, 3s));
}

// Secrets chosen by the user reach the web application byte for byte, whatever php-fpm's
// configuration syntax makes of "$", quotes, backslashes, ";" and "=" at any place.
TEST_F(LauncherSuite, SecretsReachTheWebApplicationExactly) {
  struct Case {
    std::string token, password;
  };
  const Case cases[] = {
      {"$tok0123456789abcdef", "$ecretPass1"},
      {"${HOME}0123456789abcdef", "$HOME"},
      {"\"quoted\" 'single' \\back\\slash\\", "\\\"; a=b ;c"},
      {"=;leading-punctuation-0123456789", "p\u00e4ssw\u00f6rd \u20ac \u043a\u043b\u044e\u0447 $"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token + " / " + c.password);
    writeSecrets(c.token, c.password);
    fs::remove(config("helvane.json"));
    auto launcher = launch(true);
    ASSERT_TRUE(launcher->wait_for_stdout("OPEN\thttp://127.0.0.1:8081/\n", 60s))
        << launcher->stdout_text() << launcher->stderr_text();
    HttpReply boot = http_request(8081, "GET", "/api.php?action=bootstrap");
    EXPECT_EQ(boot.status, 200) << boot.raw;
    EXPECT_NE(boot.body.find("\"mcp_token_sha256\":\"" + sha256(dir, c.token) + "\""), std::string::npos)
        << boot.body;
    EXPECT_NE(boot.body.find("\"admin_password_sha256\":\"" + sha256(dir, c.password) + "\""), std::string::npos)
        << boot.body;
    // The tool server takes the same token.
    EXPECT_EQ(http_request(8765, "POST", "/mcp", kInitialize, mcpHeaders(c.token)).status, 200);
    quit(launcher);
  }
}

// The processes whose command line is exactly `args`.
std::vector<pid_t> processesRunning(const std::vector<std::string>& args) {
  std::string wanted;
  for (const auto& a : args) wanted += a + '\0';
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while the table is read.
    std::ifstream in("/proc/" + name + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline == wanted) found.push_back(std::stoi(name));
  }
  return found;
}

// The process is gone for good: reaped, not even a zombie any more.
bool reaped(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// What the tool server started ends with it, however it detached: a job's process, one that
// dropped the job's marker, one that made itself non-dumpable (its environment cannot be read), and
// what a terminal session started with nohup or setsid. Each after the tool server was killed and
// the launcher noticed it, or was told at once to restart, to stop or to quit. After a killed
// launcher, the next start ends what carries the marker.
TEST_F(LauncherSuite, WhatTheToolServerStartedEndsWithIt) {
  auto launcher = launch(true);
  const std::string running = "STATUS\tAMB \u25cf\tRunning \u00b7 localhost:8081\n";
  ASSERT_TRUE(launcher->wait_for_stdout(running, 60s)) << launcher->stdout_text() << launcher->stderr_text();
  const std::string token = trim(read_file(config("mcp-token.txt")));
  auto call = [&](const std::string& tool, const std::string& arguments) {
    const std::string body = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" + tool +
                             R"(","arguments":)" + arguments + "}}";
    HttpReply reply = http_request(8765, "POST", "/mcp", body, mcpHeaders(token));
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.raw.find("\"isError\":true"), std::string::npos) << reply.raw;
  };
  // Every process a round started, killed when the test ends (also after a failed assertion).
  struct Started {
    std::vector<pid_t> pids;
    ~Started() {
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
    }
  } started;
  std::vector<pid_t>& all = started.pids;
  // Starts one round of processes (their arguments end in `round` and a digit) and returns them.
  auto startAll = [&](const std::string& round) {
    const std::string unreadable = home + "/unreadable-sleep-" + round;
    call("shell_start", R"({"command":"env -u HELVANE_JOB setsid sleep )" + round + "2 & cp /bin/sleep '" + unreadable +
                            "' && chmod 111 '" + unreadable + "' && setsid '" + unreadable + "' " + round +
                            R"(3 & exec sleep )" + round + R"(1"})");
    call("terminal_open", R"({"executable":"/bin/sh","arguments":["-c","nohup sleep )" + round +
                              R"(4 >/dev/null 2>&1 & setsid sleep )" + round + R"(5 & exec sleep )" + round +
                              R"(6"]})");
    const std::map<std::string, std::vector<std::string>> wanted = {
        {"a job's process", {"sleep", round + "1"}},
        {"a job's process without the marker", {"sleep", round + "2"}},
        {"a job's non-dumpable process", {unreadable, round + "3"}},
        {"a terminal's nohup process", {"sleep", round + "4"}},
        {"a terminal's setsid process", {"sleep", round + "5"}}};
    std::map<std::string, pid_t> pids;
    for (const auto& [what, args] : wanted) {
      std::vector<pid_t> found;
      EXPECT_TRUE(WaitUntil([&] { return !(found = processesRunning(args)).empty(); }, 10s)) << what;
      pids[what] = found.empty() ? -1 : found[0];
      if (!found.empty()) all.push_back(found[0]);
    }
    // Its environment cannot be read by its own account.
    const pid_t hidden = pids["a job's non-dumpable process"];
    if (::geteuid() == 0 && hidden > 0) {
      EXPECT_NE(runAs(kUser, {"/bin/cat", "/proc/" + std::to_string(hidden) + "/environ"}).exit_code, 0);
    }
    // The launcher looks below the tool server four times a second.
    std::this_thread::sleep_for(1s);
    return pids;
  };
  auto expectGone = [](const std::map<std::string, pid_t>& pids, const std::string& after) {
    for (const auto& [what, pid] : pids)
      EXPECT_TRUE(pid > 0 && WaitUntil([&] { return process_gone(pid); }, 5s)) << what << " outlived " << after;
  };
  auto killToolServer = [&] {
    const size_t before = launcher->stdout_text().size();
    EXPECT_EQ(::kill(recordedPid(run + "/service-mcp.pid"), SIGKILL), 0);
    return before;
  };
  auto runningAgain = [&](size_t before) {
    return WaitUntil([&] { return launcher->stdout_text().find(running, before) != std::string::npos; }, 60s);
  };

  // Killed; the launcher notices it on its own. The other services go on.
  auto pids = startAll("771");
  size_t before = killToolServer();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return launcher->stdout_text().find("helvane stopped (killed by signal 9)", before) != std::string::npos;
      },
      10s));
  expectGone(pids, "the tool server");
  EXPECT_EQ(http_request(8081, "GET", "/api.php?action=bootstrap").status, 200);
  launcher->write_stdin("r\n");
  ASSERT_TRUE(runningAgain(before)) << launcher->stdout_text().substr(before);

  // Killed, and restarted at once.
  pids = startAll("772");
  before = killToolServer();
  launcher->write_stdin("r\n");
  ASSERT_TRUE(runningAgain(before)) << launcher->stdout_text().substr(before);
  expectGone(pids, "a restart");

  // Killed, and stopped at once.
  pids = startAll("773");
  before = killToolServer();
  launcher->write_stdin("t\n");
  EXPECT_TRUE(WaitUntil(
      [&] { return launcher->stdout_text().find("STATUS\tAMB\tStopped\n", before) != std::string::npos; }, 20s));
  expectGone(pids, "a stop");
  before = launcher->stdout_text().size();
  launcher->write_stdin("s\n");
  ASSERT_TRUE(runningAgain(before)) << launcher->stdout_text().substr(before);

  // Killed, and the suite quits at once.
  pids = startAll("774");
  killToolServer();
  quit(launcher);
  expectGone(pids, "the suite");

  // The launcher and its tool server both killed: the next start ends what carries the marker,
  // those of the terminal too.
  launcher = launch(true);
  ASSERT_TRUE(launcher->wait_for_stdout(running, 60s)) << launcher->stdout_text() << launcher->stderr_text();
  pids = startAll("775");
  ASSERT_EQ(::kill(launcher->pid(), SIGKILL), 0);
  ASSERT_TRUE(launcher->wait(5s).has_value());
  EXPECT_EQ(::kill(recordedPid(run + "/service-mcp.pid"), SIGKILL), 0);
  launcher = launch(true);
  ASSERT_TRUE(launcher->wait_for_stdout(running, 60s)) << launcher->stdout_text() << launcher->stderr_text();
  for (const char* marked : {"a job's process", "a terminal's nohup process", "a terminal's setsid process"})
    expectGone({{marked, pids[marked]}}, "a killed launcher");
  quit(launcher);
}

// The web application answers with an error: the status never says Running, says so once the
// readiness steps have given up (with the alert), and turns to Running once it answers.
TEST_F(LauncherSuite, TheStatusSaysWhenTheWebApplicationDoesNotAnswer) {
  const std::string original = read_file(bundle + "/Contents/Resources/www/api.php");
  dir.write("Ambrevo.app/Contents/Resources/www/api.php", "<?php\nhttp_response_code(500);\necho \"failing\\n\";\n");
  auto launcher = launch(true);
  const std::string notAnswering = "STATUS\tAMB\tDegraded \u00b7 web application not answering\n";
  // 60 tries half a second apart.
  ASSERT_TRUE(launcher->wait_for_stdout(notAnswering, 120s)) << launcher->stdout_text() << launcher->stderr_text();
  EXPECT_TRUE(launcher->wait_for_stdout("ALERT\tAmbrevo did not respond on port 8081. Check the logs.\n", 5s));
  const std::string shown = launcher->stdout_text();
  EXPECT_EQ(shown.find("Running"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("OPEN"), std::string::npos) << shown;
  EXPECT_EQ(http_request(8081, "GET", "/api.php?action=bootstrap").status, 500);

  dir.write("Ambrevo.app/Contents/Resources/www/api.php", original);
  EXPECT_TRUE(launcher->wait_for_stdout("STATUS\tAMB \u25cf\tRunning \u00b7 localhost:8081\n", 30s))
      << launcher->stdout_text();
  // The application menu shows what its items do now, as the other menus do.
  launcher->write_stdin("app\n");
  EXPECT_TRUE(launcher->wait_for_stdout("MENU\tapp\t2\tStart Services\ts\tdisabled\n", 5s)) << launcher->stdout_text();
  EXPECT_TRUE(launcher->wait_for_stdout("MENU\tapp\t3\tStop Services\tt\tenabled\n", 5s)) << launcher->stdout_text();
  quit(launcher);
}

// While the editor of "Open Agent Config" has the terminal, and while an alert waits for Enter,
// the launcher keeps watch: a killed service is noticed (and reaped) and the logs stay bounded
// under a flood of requests. What it shows meanwhile follows the editor, or the alert's prompt.
TEST_F(LauncherSuite, TheLauncherKeepsWatchWhileTheEditorIsOpenAndWhileAnAlertWaits) {
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  const std::string editor = dir.write("editor",
                                       "#!/bin/sh\n"
                                       "echo $$ > \"$HOME/editor.pid\"\n"
                                       "[ -e \"$HOME/editor-fails\" ] && exit 1\n"
                                       "while [ ! -e \"$HOME/editor-close\" ]; do sleep 0.1; done\n");
  ::chmod(editor.c_str(), 0755);
  TmuxSession terminal("ambrevo-watch-" + std::to_string(::getpid()), commandLine(false, {"VISUAL=" + editor}));
  ASSERT_EQ(terminal.started().exit_code, 0) << terminal.started().err;
  ASSERT_TRUE(WaitUntil(
      [&] { return terminal.screen().find("[AMB \u25cf] Running \u00b7 localhost:8081") != std::string::npos; }, 60s))
      << terminal.screen();
  const std::string access = logs + "/nginx-access.log";
  // About 6.5 MB into the access log, more than its bound of 5 MB.
  // Just set aside, the log is made anew by nginx a moment later.
  auto sizeOf = [](const std::string& file) {
    std::error_code missing;
    const auto size = fs::file_size(file, missing);
    return missing ? 0 : size;
  };
  auto flood = [&] {
    const std::string target = "/.env?" + std::string(1900, 'x');
    for (int i = 0; i < 3300; ++i)
      if (http_request(8081, "GET", target).status != 403) return false;
    return true;
  };

  terminal.keys("Open Agent Config");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(home + "/editor.pid"); }, 10s)) << terminal.screen();
  const pid_t openEditor = std::stoi(read_file(home + "/editor.pid"));
  const pid_t daemon = recordedPid(run + "/service-brastel.pid");
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  EXPECT_TRUE(WaitUntil([&] { return reaped(daemon); }, 10s)) << "the ended daemon was not noticed";
  ASSERT_TRUE(flood());
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(access + ".bak"); }, 10s)) << "the access log was not set aside";
  EXPECT_LT(sizeOf(access), 5u * 1024 * 1024);
  EXPECT_FALSE(process_gone(openEditor)) << "the editor ended before the checks";
  EXPECT_EQ(terminal.screen().find("Degraded"), std::string::npos) << "shown over the editor:\n" << terminal.screen();
  dir.write("home/editor-close", "");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return terminal.screen().find("[AMB] Degraded \u00b7 brastel stopped (killed by signal 9)") != std::string::npos;
      },
      10s))
      << terminal.screen();

  // The editor fails: its alert waits for Enter.
  dir.write("home/editor-fails", "");
  fs::remove(home + "/editor.pid");
  terminal.keys("Open Agent Config");
  ASSERT_TRUE(WaitUntil([&] { return terminal.screen().find("Press Enter for OK") != std::string::npos; }, 10s))
      << terminal.screen();
  EXPECT_NE(terminal.screen().find("Cannot open helvane.json: Command failed:"), std::string::npos)
      << terminal.screen();
  const pid_t toolServer = recordedPid(run + "/service-mcp.pid");
  ASSERT_EQ(::kill(toolServer, SIGKILL), 0);
  EXPECT_TRUE(WaitUntil([&] { return reaped(toolServer); }, 10s)) << "the ended tool server was not noticed";
  EXPECT_TRUE(WaitUntil(
      [&] { return terminal.screen().find("helvane stopped (killed by signal 9)") != std::string::npos; }, 10s))
      << terminal.screen();
  const ino_t earlier = [&] {
    struct stat st {};
    ::stat((access + ".bak").c_str(), &st);
    return st.st_ino;
  }();
  ASSERT_TRUE(flood());
  EXPECT_TRUE(WaitUntil(
      [&] {
        struct stat st {};
        return ::stat((access + ".bak").c_str(), &st) == 0 && st.st_ino != earlier;
      },
      10s))
      << "the access log was not set aside again";
  EXPECT_LT(sizeOf(access), 5u * 1024 * 1024);
  // Enter is the alert's OK; then "q" quits.
  const pid_t launcher = terminal.panePid();
  terminal.keys("");
  terminal.keys("q");
  EXPECT_TRUE(WaitUntil([&] { return process_gone(launcher); }, 15s)) << terminal.screen();
  EXPECT_TRUE(WaitUntil(allPortsFree, 10s));
}

// Another program on the web port is never taken for Ambrevo: the start is refused with the port
// named, nothing is started, and a start once the port is free runs as usual.
TEST_F(LauncherSuite, AProgramOnAServicePortIsNotTakenForAmbrevo) {
  Stranger stranger(8081);
  ASSERT_TRUE(stranger.listening());
  auto launcher = launch(true);
  ASSERT_TRUE(launcher->wait_for_stdout("ALERT\tPort 8081 is in use by another program.", 30s))
      << launcher->stdout_text() << launcher->stderr_text();
  ASSERT_TRUE(launcher->wait_for_stdout("STATUS\tAMB\tStopped\n", 5s));
  for (int port : {8082, 8765, 8787}) EXPECT_TRUE(amb::loopbackPortIsFree(port)) << port;
  EXPECT_FALSE(fs::exists(run + "/service-nginx.pid"));

  stranger.close();
  launcher->write_stdin("s\n");
  ASSERT_TRUE(launcher->wait_for_stdout("OPEN\thttp://127.0.0.1:8081/\n", 60s)) << launcher->stdout_text();
  launcher->write_stdin("q\n");
  ASSERT_TRUE(launcher->wait(10s).has_value());
  EXPECT_EQ(launcher->exit_code(), 0);
  EXPECT_TRUE(WaitUntil(allPortsFree, 3s));
}

// One launcher per user; the services of a launcher that was killed are stopped by the next one,
// here a launcher of a copy of the bundle in another folder.
TEST_F(LauncherSuite, OneLauncherPerUserAndAKilledOnesServicesAreStopped) {
  auto first = launch(true);
  ASSERT_TRUE(first->wait_for_stdout("OPEN\thttp://127.0.0.1:8081/\n", 60s))
      << first->stdout_text() << first->stderr_text();

  auto second = launch(true);
  ASSERT_TRUE(second->wait(10s).has_value()) << second->stdout_text();
  EXPECT_EQ(second->exit_code(), 1);
  second->join_output();
  EXPECT_NE(second->stdout_text().find("ALERT\tAmbrevo is already running\n"), std::string::npos)
      << second->stdout_text();
  EXPECT_EQ(second->stdout_text().find("OPEN"), std::string::npos) << second->stdout_text();
  EXPECT_EQ(http_request(8081, "GET", "/api.php?action=bootstrap").status, 200);
  EXPECT_EQ(first->stdout_text().find("Degraded"), std::string::npos) << first->stdout_text();

  std::map<std::string, pid_t> left;
  for (const char* name : {"brastel", "mcp", "php", "nginx"})
    left[name] = recordedPid(run + "/service-" + std::string(name) + ".pid");
  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  ASSERT_TRUE(first->wait(5s).has_value());
  for (auto& [name, pid] : left) EXPECT_FALSE(process_gone(pid)) << name << " ended with its launcher";

  const std::string copy = dir.path() + "/elsewhere/Ambrevo.app";
  fs::create_directories(dir.path() + "/elsewhere");
  ::chmod((dir.path() + "/elsewhere").c_str(), 0755);
  fs::copy(bundle, copy, fs::copy_options::recursive);
  bundle = copy;
  auto third = launch(true);
  ASSERT_TRUE(third->wait_for_stdout("OPEN\thttp://127.0.0.1:8081/\n", 60s))
      << third->stdout_text() << third->stderr_text();
  for (auto& [name, pid] : left) EXPECT_TRUE(process_gone(pid)) << name << " of the killed launcher still runs";
  EXPECT_EQ(http_request(8787, "GET", "/health").status, 200);
  EXPECT_EQ(http_request(8765, "GET", "/health").status, 200);
  third->write_stdin("q\n");
  ASSERT_TRUE(third->wait(10s).has_value());
  EXPECT_TRUE(WaitUntil(allPortsFree, 3s));
  third->join_output();
  EXPECT_EQ(third->stdout_text().find("ALERT"), std::string::npos) << third->stdout_text();
}

// One start opens one page, and a stopped start says nothing more. The first start's web
// application cannot answer (its script is set aside), so that start's readiness probe is still
// trying when the services are stopped; after a restart that succeeds, the probe of the stopped
// start neither opens a page nor alerts when its tries would have run out.
TEST_F(LauncherSuite, AStoppedStartSaysNothingMore) {
  const std::string api = bundle + "/Contents/Resources/www/api.php";
  fs::rename(api, api + ".aside");
  auto launcher = launch(true);
  const auto firstStart = std::chrono::steady_clock::now();
  // The probe has reached this start's web server, which answered without the application: the
  // services run, and the status still says that they are starting.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return fs::exists(logs + "/nginx-access.log") &&
               read_file(logs + "/nginx-access.log").find("GET /api.php?action=bootstrap") != std::string::npos;
      },
      60s))
      << launcher->stdout_text() << launcher->stderr_text();
  EXPECT_EQ(launcher->stdout_text(), "STATUS\tAMB\tStopped\nSTATUS\tAMB\tStarting\u2026\n");
  launcher->write_stdin("t\n");
  const size_t afterRunning = launcher->stdout_text().size();
  ASSERT_TRUE(WaitUntil(
      [&] { return launcher->stdout_text().find("STATUS\tAMB\tStopped\n", afterRunning) != std::string::npos; }, 10s))
      << launcher->stdout_text();

  fs::rename(api + ".aside", api);
  launcher->write_stdin("s\n");
  ASSERT_TRUE(launcher->wait_for_stdout("OPEN\thttp://127.0.0.1:8081/\n", 60s)) << launcher->stdout_text();
  // Wait past the moment the first start's probe would have run out of tries (each try pauses
  // and gets a quick refusal or answer here), with a margin.
  const amb::ServicesSettings defaults;
  const auto firstProbeOver = firstStart + defaults.readinessTries * defaults.readinessPause + 5s;
  EXPECT_FALSE(launcher->wait_for_stdout(
      "did not respond on port 8081",
      std::chrono::duration_cast<std::chrono::milliseconds>(firstProbeOver - std::chrono::steady_clock::now())))
      << launcher->stdout_text();

  launcher->write_stdin("q\n");
  ASSERT_TRUE(launcher->wait(10s).has_value());
  EXPECT_EQ(launcher->exit_code(), 0);
  EXPECT_TRUE(WaitUntil(allPortsFree, 3s));
  launcher->join_output();
  const std::string shown = launcher->stdout_text();
  EXPECT_EQ(shown.find("ALERT"), std::string::npos) << shown;
  ASSERT_NE(shown.find("OPEN"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("OPEN"), shown.rfind("OPEN")) << "the browser was opened more than once: " << shown;
}

// nginx has no escape for "$" in its paths: such a data folder is refused before anything starts.
TEST_F(LauncherSuite, ADataFolderHoldingADollarIsRefused) {
  const std::string dollar = home + "/da$ta";
  auto launcher = launch(true, {"XDG_DATA_HOME=" + dollar});
  ASSERT_TRUE(launcher->wait_for_stdout("ALERT\tUnsupported \"$\" in path: " + dollar + "/Ambrevo", 30s))
      << launcher->stdout_text() << launcher->stderr_text();
  EXPECT_FALSE(fs::exists(dollar));
  EXPECT_TRUE(allPortsFree());
  launcher->write_stdin("q\n");
  ASSERT_TRUE(launcher->wait(10s).has_value());
  EXPECT_EQ(launcher->exit_code(), 0);
}

// The interactive front end in a real terminal; closing the terminal stops the suite.
TEST_F(LauncherSuite, InteractiveFrontEndInTmux) {
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  // A pair whose key is protected by a passphrase: nobody is asked for it on the terminal, and the
  // log there says why a new pair is made.
  const std::string certs = data + "/certs";
  fs::create_directories(certs);
  RunResult made = ambtest::run(
      "/usr/bin/openssl", argsOf({"req", "-new", "-x509", "-newkey", "rsa:2048", "-passout", "pass:secret", "-subj",
                                  "/CN=localhost", "-days", "825", "-keyout", certs + "/localhost.key", "-out",
                                  certs + "/localhost.crt"}));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  for (const std::string& d : {home + "/.local", home + "/.local/share", data, certs}) ::chmod(d.c_str(), 0700);
  ::chmod((certs + "/localhost.key").c_str(), 0600);
  ownByUser(home + "/.local");
  TmuxSession terminal("ambrevo-e2e-" + std::to_string(::getpid()), commandLine(false));
  ASSERT_EQ(terminal.started().exit_code, 0) << terminal.started().err;
  auto screen = [&] { return terminal.screen(); };

  ASSERT_TRUE(WaitUntil([&] { return screen().find("[AMB \u25cf] Running \u00b7 localhost:8081") != std::string::npos; },
                        60s))
      << screen();
  EXPECT_EQ(screen().find("pass phrase"), std::string::npos) << screen();
  EXPECT_NE(terminal.joinedScreen().find("Ambrevo: making a new TLS certificate for " + certs +
                                         "/localhost.crt: the old one cannot stay in use, as its key is protected by a "
                                         "passphrase"),
            std::string::npos)
      << terminal.joinedScreen();
  EXPECT_EQ(read_file(certs + "/localhost.key").find("ENCRYPTED"), std::string::npos);
  RunResult tls = ambtest::run("/usr/bin/curl", argsOf({"-sk", "-o", "/dev/null", "-w", "%{http_code}",
                                                        "https://127.0.0.1:8082/api.php?action=bootstrap"}));
  EXPECT_EQ(tls.out, "200") << tls.err;
  // No desktop here: the page's address is printed instead.
  EXPECT_TRUE(WaitUntil(
      [&] { return screen().find("the address is http://127.0.0.1:8081/") != std::string::npos; }, 10s))
      << screen();
  terminal.keys("menu");
  EXPECT_TRUE(WaitUntil([&] { return screen().find("Show Initial Password File") != std::string::npos; }, 5s))
      << screen();
  terminal.keys("help");
  EXPECT_TRUE(WaitUntil([&] { return screen().find("r restart") != std::string::npos; }, 5s)) << screen();

  std::map<std::string, pid_t> services;
  for (const char* name : {"brastel", "mcp", "php", "nginx"})
    services[name] = recordedPid(run + "/service-" + std::string(name) + ".pid");
  // setpriv and env replaced themselves with the launcher: the pane's process is the launcher.
  services["launcher"] = terminal.panePid();
  ASSERT_EQ(read_file("/proc/" + std::to_string(services["launcher"]) + "/comm"), "Ambrevo\n");
  // The terminal goes away: the launcher quits in order and the services end with it.
  terminal.close();
  for (auto& [name, pid] : services) EXPECT_TRUE(WaitUntil([&] { return process_gone(pid); }, 10s)) << name;
  EXPECT_TRUE(WaitUntil(allPortsFree, 3s));
  EXPECT_FALSE(fs::exists(run + "/service-nginx.pid"));
}

// SIGTERM to the launcher while "Open Agent Config" has an editor open on its terminal: the editor
// ends and every service stops at once, as on every other screen.
TEST_F(LauncherSuite, SigtermWithAnEditorOpenStopsTheSuite) {
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  const std::string editor = dir.write("editor", "#!/bin/sh\necho $$ > \"$HOME/editor.pid\"\nexec sleep 120\n");
  ::chmod(editor.c_str(), 0755);
  TmuxSession terminal("ambrevo-editor-" + std::to_string(::getpid()), commandLine(false, {"VISUAL=" + editor}));
  ASSERT_EQ(terminal.started().exit_code, 0) << terminal.started().err;
  ASSERT_TRUE(WaitUntil(
      [&] { return terminal.screen().find("[AMB \u25cf] Running \u00b7 localhost:8081") != std::string::npos; }, 60s))
      << terminal.screen();
  std::map<std::string, pid_t> processes;
  for (const char* name : {"brastel", "mcp", "php", "nginx"})
    processes[name] = recordedPid(run + "/service-" + std::string(name) + ".pid");
  const pid_t launcher = terminal.panePid();
  terminal.keys("Open Agent Config");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(home + "/editor.pid"); }, 10s)) << terminal.screen();
  processes["editor"] = std::stoi(read_file(home + "/editor.pid"));
  processes["launcher"] = launcher;
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(launcher, SIGTERM), 0);
  for (auto& [name, pid] : processes) EXPECT_TRUE(WaitUntil([&] { return process_gone(pid); }, 10s)) << name;
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s);
  EXPECT_TRUE(WaitUntil(allPortsFree, 3s));
  EXPECT_FALSE(fs::exists(run + "/service-nginx.pid"));
}

// Another account on the machine gets nothing of the suite. Left from before the start: a data
// folder made by hand under umask 022, a tool-server file whose empty token would turn its
// authentication off, and a certificate that expired in 2020.
TEST_F(LauncherSuite, OtherAccountsGetNothingOfTheSuite) {
  for (const std::string& folder : {data + "/rag", data + "/config", data + "/certs"}) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
  }
  ::chmod(data.c_str(), 0755);
  dir.write("home/.local/share/Ambrevo/config/helvane.json",
            R"({"authentication": {"bearer_token": ""}, "filesystem": {"workspace_root": ")" + data +
                R"(/workspaces"}, "logging": {"file": ")" + logs + R"(/helvane.log"}})");
  ::chmod(config("helvane.json").c_str(), 0600);
  const std::string crt = data + "/certs/localhost.crt";
  RunResult expired = ambtest::run(MAKE_EXPIRED_CERTIFICATE, argsOf({crt, data + "/certs/localhost.key"}));
  ASSERT_EQ(expired.exit_code, 0) << expired.out << expired.err;
  const std::string oldCertificate = read_file(crt);
  ownByUser(home + "/.local");
  const std::string probe = dir.path() + "/fastcgi_probe";
  fs::copy_file(FASTCGI_PROBE, probe);
  ::chmod(probe.c_str(), 0755);
  const bool root = ::geteuid() == 0;
  const std::string suiteUser = root ? kUser : "";

  auto launcher = launch(true);
  ASSERT_TRUE(launcher->wait_for_stdout("OPEN\thttp://127.0.0.1:8081/\n", 60s))
      << launcher->stdout_text() << launcher->stderr_text();

  // The folders are private now, and so is the database made in them.
  for (const std::string& folder : {data, data + "/rag", data + "/config", data + "/certs"})
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  const std::string database = data + "/rag/brastel.sqlite3";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(database); }, 10s));
  if (root) {
    RunResult read = runAs("nobody", {"/bin/cat", database});
    EXPECT_NE(read.exit_code, 0) << "another account read the database";
  }

  // The tool server and the web application share the token of mcp-token.txt: a request
  // without it is refused.
  const std::string token = trim(read_file(config("mcp-token.txt")));
  EXPECT_NE(read_file(config("helvane.json")).find("\"bearer_token\": \"" + token + "\""), std::string::npos)
      << read_file(config("helvane.json"));
  EXPECT_EQ(http_request(8765, "POST", "/mcp", kInitialize, mcpHeaders()).status, 401);
  EXPECT_EQ(http_request(8765, "POST", "/mcp", kInitialize, mcpHeaders(token)).status, 200);
  HttpReply boot = http_request(8081, "GET", "/api.php?action=bootstrap");
  EXPECT_EQ(boot.status, 200) << boot.raw;
  EXPECT_NE(boot.body.find("\"mcp_token_sha256\":\"" + sha256(dir, token) + "\""), std::string::npos) << boot.body;

  // https presents a new certificate for localhost that a client can check.
  EXPECT_NE(read_file(crt), oldCertificate);
  RunResult tls = ambtest::run(
      "/usr/bin/curl", argsOf({"-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", crt, "--resolve",
                               "localhost:8082:127.0.0.1", "https://localhost:8082/api.php?action=bootstrap"}));
  EXPECT_EQ(tls.out, "200") << tls.err;

  // php-fpm takes requests only on its socket, which only the suite's user (nginx's workers run
  // as it) may use; another account reaches it neither there nor on a port.
  const std::string socket = run + "/php/php-fpm.sock";
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const pid_t php = std::stoi(read_file(run + "/php/php-fpm.pid"));
  EXPECT_EQ(tcpListenersOf(php), std::set<int>{});
  const std::string script = bundle + "/Contents/Resources/www/api.php";
  RunResult own = runAs(suiteUser, {probe, "unix:" + socket, script, "action=bootstrap"});
  EXPECT_EQ(own.exit_code, 0) << own.out << own.err;
  EXPECT_NE(own.out.find("\"mcp_token_sha256\":\"" + sha256(dir, token) + "\""), std::string::npos) << own.out;
  if (root) {
    RunResult other = runAs("nobody", {probe, "unix:" + socket, script, "action=bootstrap"});
    EXPECT_EQ(other.exit_code, 2) << other.out << other.err;
    EXPECT_EQ(other.out, "cannot connect: Permission denied\n");
    // The port php-fpm used to listen on: whatever may answer there now, it is not php-fpm.
    RunResult port = runAs("nobody", {probe, "tcp:9002", script, "action=bootstrap"});
    EXPECT_EQ(port.out.find("sha256"), std::string::npos) << port.out;
  }

  launcher->write_stdin("q\n");
  ASSERT_TRUE(launcher->wait(10s).has_value());
  EXPECT_TRUE(WaitUntil(allPortsFree, 3s));
  launcher->join_output();
  EXPECT_EQ(launcher->stdout_text().find("ALERT"), std::string::npos) << launcher->stdout_text();
}

// A log folder that belongs to another account, or that others can write, is refused with its
// name, and so is a log that is a link (nginx would append its lines to the file it names); once
// the user has put things right, the start goes ahead.
TEST_F(LauncherSuite, ForeignFoldersAndLinkedLogsAreRefused) {
  const std::string foreign =
      " belongs to another account. Ambrevo keeps its files only in folders of its own user: move that folder "
      "aside, then start again.";
  const std::string writable =
      " can be changed by other accounts (mode 0777). Check what it holds and make it private (chmod 700), then "
      "start again.";
  fs::create_directories(logs);
  const std::string victim = dir.write("home/victim.txt", "the user's own file\n");
  ::chmod(victim.c_str(), 0600);
  ownByUser(home + "/.local");
  ownByUser(victim);
  // Only root can give the folder to another account.
  struct passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
  if (nobody != nullptr) {
    ASSERT_EQ(::chown(logs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ::chmod(logs.c_str(), 0755);
  } else {
    ::chmod(logs.c_str(), 0777);
  }
  auto launcher = launch(true);
  auto alerted = [&](const std::string& message) {
    return launcher->wait_for_stdout("ALERT\t" + message + "\n", 30s);
  };
  EXPECT_TRUE(alerted("The folder " + logs + (nobody != nullptr ? foreign : writable)))
      << launcher->stdout_text() << launcher->stderr_text();
  if (nobody != nullptr) {
    ownByUser(logs);
    ::chmod(logs.c_str(), 0777);
    launcher->write_stdin("s\n");
    EXPECT_TRUE(alerted("The folder " + logs + writable)) << launcher->stdout_text() << launcher->stderr_text();
  }

  ::chmod(logs.c_str(), 0700);
  fs::create_symlink(victim, logs + "/nginx-access.log");
  ownByUser(logs);
  launcher->write_stdin("s\n");
  EXPECT_TRUE(alerted("Cannot open log: " + logs + "/nginx-access.log (it is a symbolic link)"))
      << launcher->stdout_text();
  EXPECT_TRUE(allPortsFree());

  fs::remove(logs + "/nginx-access.log");
  launcher->write_stdin("s\n");
  ASSERT_TRUE(launcher->wait_for_stdout("OPEN\thttp://127.0.0.1:8081/\n", 60s)) << launcher->stdout_text();
  EXPECT_EQ(http_request(8081, "GET", "/").status, 200);
  launcher->write_stdin("q\n");
  ASSERT_TRUE(launcher->wait(10s).has_value());
  EXPECT_TRUE(WaitUntil(allPortsFree, 3s));
  EXPECT_EQ(read_file(victim), "the user's own file\n");
  EXPECT_FALSE(fs::is_symlink(logs + "/nginx-access.log"));
}

// A home folder that its group can write is the user's when the group is the user's own, with no
// other account in it (each user's private group, by default): the suite starts from it. One whose
// group holds another account could be changed by that account and is refused with its name.
TEST_F(LauncherSuite, AHomeOfTheUsersOwnGroupIsTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "the home folder's group is changed as root";
  struct passwd* pw = ::getpwnam(kUser);
  ASSERT_NE(pw, nullptr);
  ASSERT_TRUE(amb::fsys::groupIsPrivateTo(pw->pw_gid, pw->pw_uid))
      << "the group of " << kUser << " holds other accounts (scripts/setup makes it the user's own)";
  for (const mode_t mode : {mode_t(0770), mode_t(02775)}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(home.c_str(), mode), 0);
    auto launcher = launch(true);
    ASSERT_TRUE(launcher->wait_for_stdout("STATUS\tAMB \u25cf\tRunning \u00b7 localhost:8081\n", 60s))
        << launcher->stdout_text() << launcher->stderr_text();
    EXPECT_EQ(launcher->stdout_text().find("ALERT"), std::string::npos) << launcher->stdout_text();
    quit(launcher);
  }

  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chown(home.c_str(), static_cast<uid_t>(-1), nobody->pw_gid), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0770), 0);
  auto launcher = launch(true);
  EXPECT_TRUE(launcher->wait_for_stdout("ALERT\tThe folder " + home + " on the way to " + home + "/.cache/Ambrevo" +
                                            " can be changed by other accounts (mode 0770). Ambrevo keeps its files "
                                            "only below folders that no other account can change: choose another "
                                            "place for them, then start again.\n",
                                        30s))
      << launcher->stdout_text() << launcher->stderr_text();
  // Without its run folder the launcher cannot run at all: it ends, having started nothing.
  ASSERT_TRUE(launcher->wait(10s).has_value());
  EXPECT_EQ(launcher->exit_code(), 1);
  EXPECT_TRUE(allPortsFree());
}

// A cache folder in the shared temporary folder: one that another account made for everyone
// (0777), and, in a sticky folder, another account's link where the launcher's folder would be
// (to a folder of its own, where it could listen on php-fpm's socket path). Each is refused with an
// alert that names it; nothing starts and nothing is made there.
TEST_F(LauncherSuite, AnotherAccountsCacheFolderOrLinkIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's folders are made as root";
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string advice =
      ". Ambrevo keeps its files only below folders that no other account can change: choose another place for "
      "them, then start again.";
  const std::string shared = dir.path() + "/shared";
  const std::string theirs = dir.path() + "/theirs";
  for (const std::string& folder : {shared, theirs}) {
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
    ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  struct Case {
    std::string what, cache, alert;
  };
  const std::string sticky = dir.path() + "/sticky";
  fs::create_directory(sticky);
  ::chmod(sticky.c_str(), 01777);
  fs::create_directory_symlink(theirs, sticky + "/Ambrevo");
  ASSERT_EQ(::lchown((sticky + "/Ambrevo").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const Case cases[] = {
      {"a 0777 folder of another account", shared,
       "The folder " + shared + " on the way to " + shared + "/Ambrevo belongs to another account" + advice},
      {"another account's link in a sticky folder", sticky,
       "The link " + sticky + "/Ambrevo on the way to " + sticky +
           "/Ambrevo belongs to another account and is not followed" + advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto launcher = launch(true, {"XDG_CACHE_HOME=" + c.cache});
    EXPECT_TRUE(launcher->wait_for_stdout("ALERT\t" + c.alert + "\n", 30s))
        << launcher->stdout_text() << launcher->stderr_text();
    ASSERT_TRUE(launcher->wait(10s).has_value());
    EXPECT_EQ(launcher->exit_code(), 1);
    EXPECT_TRUE(allPortsFree());
    EXPECT_FALSE(fs::exists(shared + "/Ambrevo"));
    EXPECT_FALSE(fs::exists(theirs + "/run"));
  }
}

// A bearer token in helvane.json with a line break would add a line of its own to php-fpm.conf
// (a PHP file prepended to every page, say) and replace the good token in mcp-token.txt: the start
// is refused with an alert naming the file, and neither file is written.
TEST_F(LauncherSuite, ATokenWithALineBreakAddsNoConfiguration) {
  writeSecrets("0123456789abcdef0123456789abcdef", "a password");
  const std::string agentConfig =
      R"({"authentication": {"bearer_token": "0123456789abcdef\"\nphp_admin_value[auto_prepend_file] = \"/tmp/x.php"}})";
  dir.write("home/.local/share/Ambrevo/config/helvane.json", agentConfig);
  ::chmod(config("helvane.json").c_str(), 0600);
  ownByUser(home + "/.local");
  auto launcher = launch(true);
  EXPECT_TRUE(launcher->wait_for_stdout("ALERT\tInvalid MCP token in " + config("helvane.json") +
                                            ": it holds a control character (a line break, say)\n",
                                        30s))
      << launcher->stdout_text() << launcher->stderr_text();
  EXPECT_TRUE(launcher->wait_for_stdout("STATUS\tAMB\tStopped\n", 5s)) << launcher->stdout_text();
  EXPECT_EQ(read_file(config("mcp-token.txt")), "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(read_file(config("helvane.json")), agentConfig);
  EXPECT_FALSE(fs::exists(config("php-fpm.conf")));
  EXPECT_TRUE(allPortsFree());
  launcher->write_stdin("q\n");
  ASSERT_TRUE(launcher->wait(10s).has_value());
  EXPECT_EQ(launcher->exit_code(), 0);
}

// The tool server's log is never opened through a link: one that a process of the user (an
// agent's command) puts in its place while the suite runs gets none of the lines that requests
// from any account cause, and one found there at a start is named in an alert.
TEST_F(LauncherSuite, TheToolServersLogIsNeverOpenedThroughALink) {
  const std::string victim = dir.write("home/notes.txt", "the user's own file\n");
  ::chmod(victim.c_str(), 0600);
  ownByUser(victim);
  auto launcher = launch(true);
  ASSERT_TRUE(launcher->wait_for_stdout("OPEN\thttp://127.0.0.1:8081/\n", 60s))
      << launcher->stdout_text() << launcher->stderr_text();
  const std::string log = logs + "/helvane.log";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(log); }, 10s));
  fs::remove(log);
  fs::create_symlink(victim, log);
  ownByUser(log);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(http_request(8765, "POST", "/mcp", kInitialize, mcpHeaders()).status, 401);
  EXPECT_EQ(http_request(8765, "GET", "/health").status, 200);
  EXPECT_EQ(read_file(victim), "the user's own file\n");
  EXPECT_TRUE(fs::is_symlink(log));

  launcher->write_stdin("r\n");
  EXPECT_TRUE(launcher->wait_for_stdout("ALERT\tCannot open log: " + log + " (it is a symbolic link)\n", 30s))
      << launcher->stdout_text();
  EXPECT_TRUE(WaitUntil(allPortsFree, 5s));
  launcher->write_stdin("q\n");
  ASSERT_TRUE(launcher->wait(10s).has_value());
  EXPECT_EQ(read_file(victim), "the user's own file\n");
}

// Port 8081 is open to every account, and every request adds to nginx's logs: requests with long
// targets for a denied file grow both the access log and the error log past their maximum (5 MiB);
// within a few of the launcher's checks each is moved to ".bak" and nginx writes a new one,
// private, so neither log nor its older copy grows without bound.
TEST_F(LauncherSuite, NginxsLogsStayBoundedUnderManyRequests) {
  auto launcher = launch(true);
  ASSERT_TRUE(launcher->wait_for_stdout("OPEN\thttp://127.0.0.1:8081/\n", 60s))
      << launcher->stdout_text() << launcher->stderr_text();
  const std::uintmax_t maximum = 5 * 1024 * 1024;
  // nginx cuts an error line at about 2 KB: targets of that length fill both logs alike.
  const std::string target = "/.env?" + std::string(1900, 'x');
  const std::string access = logs + "/nginx-access.log", error = logs + "/nginx-error.log";
  // About 6.5 MB into each log, in rounds that leave the launcher time to rotate between them.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 1100; ++i) ASSERT_EQ(http_request(8081, "GET", target).status, 403);
    for (const std::string& log : {access, error}) EXPECT_LT(fs::file_size(log), 2 * maximum) << log;
  }
  for (const std::string& log : {access, error}) {
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(log + ".bak"); }, 10s)) << log;
    EXPECT_GT(fs::file_size(log + ".bak"), maximum) << log;
    EXPECT_LT(fs::file_size(log + ".bak"), 2 * maximum) << log;
    EXPECT_LT(fs::file_size(log), maximum) << log;
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << log;
  }
  // nginx writes into the new access log (once it has opened it: on a loaded machine a request may
  // still reach the older copy).
  EXPECT_TRUE(WaitUntil(
      [&] {
        http_request(8081, "GET", "/after-the-rotation");
        return read_file(access).find("GET /after-the-rotation") != std::string::npos;
      },
      15s))
      << fs::file_size(access) << " " << fs::file_size(access + ".bak") << "\n"
      << read_file(logs + "/nginx-error.log").substr(0, 2000);
  launcher->write_stdin("q\n");
  ASSERT_TRUE(launcher->wait(10s).has_value());
  EXPECT_EQ(launcher->exit_code(), 0);
}

// A service killed from outside is named in the status with how it ended, and Restart brings the
// whole suite back: also after the nginx master is killed, whose orphaned worker still holds port
// 8081 until the stop has ended it.
TEST_F(LauncherSuite, AKilledServiceIsNamedAndRestartBringsTheSuiteBack) {
  auto launcher = launch(true);
  const std::string running = "STATUS\tAMB \u25cf\tRunning \u00b7 localhost:8081\n";
  ASSERT_TRUE(launcher->wait_for_stdout(running, 60s)) << launcher->stdout_text() << launcher->stderr_text();
  struct Kill {
    const char* name;     // as the status names it
    std::string pidFile;  // the process killed
  };
  const Kill kills[] = {{"nginx", run + "/nginx.pid"}, {"brastel", run + "/service-brastel.pid"},
                        {"nginx", run + "/nginx.pid"}, {"nginx", run + "/nginx.pid"}};
  for (const Kill& k : kills) {
    SCOPED_TRACE(k.name);
    const size_t before = launcher->stdout_text().size();
    const pid_t pid = recordedPid(k.pidFile);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const std::string degraded = std::string("STATUS\tAMB\tDegraded \u00b7 ") + k.name +
                                 " stopped (killed by signal 9) \u2014 r restarts it\n";
    ASSERT_TRUE(WaitUntil([&] { return launcher->stdout_text().find(degraded, before) != std::string::npos; }, 10s))
        << launcher->stdout_text().substr(before);
    launcher->write_stdin("r\n");
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string shown = launcher->stdout_text();
          return shown.find(running, before) != std::string::npos || shown.find("ALERT", before) != std::string::npos;
        },
        60s))
        << launcher->stdout_text().substr(before);
    EXPECT_EQ(launcher->stdout_text().find("ALERT", before), std::string::npos) << launcher->stdout_text().substr(before);
    EXPECT_EQ(http_request(8081, "GET", "/api.php?action=bootstrap").status, 200);
    EXPECT_EQ(http_request(8787, "GET", "/health").status, 200);
  }
  quit(launcher);
}

// One launcher per data folder: a second launcher of the user with another cache folder (another
// run folder, another lock there) finds the data folder in use, says so and ends; the first one's
// services go on serving.
TEST_F(LauncherSuite, ASecondLauncherWithAnotherCacheFolderDoesNotStart) {
  auto first = launch(true);
  ASSERT_TRUE(first->wait_for_stdout("STATUS\tAMB \u25cf\tRunning \u00b7 localhost:8081\n", 60s))
      << first->stdout_text() << first->stderr_text();
  const pid_t nginx = recordedPid(run + "/service-nginx.pid");
  auto second = launch(true, {"XDG_CACHE_HOME=" + home + "/.other-cache"});
  EXPECT_TRUE(second->wait_for_stdout(
      "ALERT\tAmbrevo is already running (another launcher uses the data folder " + data + ")\n", 30s))
      << second->stdout_text() << second->stderr_text();
  ASSERT_TRUE(second->wait(10s).has_value());
  EXPECT_EQ(second->exit_code(), 1);
  second->join_output();
  EXPECT_EQ(second->stdout_text().find("OPEN"), std::string::npos) << second->stdout_text();
  EXPECT_FALSE(fs::exists(home + "/.other-cache/Ambrevo/run/service-nginx.pid"));
  EXPECT_EQ(recordedPid(run + "/service-nginx.pid"), nginx);
  EXPECT_EQ(http_request(8081, "GET", "/api.php?action=bootstrap").status, 200);
  quit(first);
}

// A certificate that must be renewed while its folder has no room for a new pair (a tiny file
// system mounted on it, full to its last page and without a free inode, seen only by the launcher
// and its services). A corrupt one cannot be
// used: nginx runs without its https server, so http stays up, and the alert and the status say
// that https is off. An expired but readable one stays in use for https, and the alert and the
// status say that it was not renewed.
TEST_F(LauncherSuite, AFailedRenewalKeepsHttpUpAndSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "the small file system is mounted as root";
  struct passwd* pw = ::getpwnam(kUser);
  ASSERT_NE(pw, nullptr);
  const std::string certs = data + "/certs";
  const std::string staged = dir.path() + "/staged";
  fs::create_directories(staged);
  RunResult expired = ambtest::run(MAKE_EXPIRED_CERTIFICATE, argsOf({staged + "/expired.crt", staged + "/expired.key"}));
  ASSERT_EQ(expired.exit_code, 0) << expired.out << expired.err;
  dir.write("staged/corrupt.crt", "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n");
  fs::copy_file(staged + "/expired.key", staged + "/corrupt.key");
  struct Case {
    const char* pair;
    std::string alertStart, alertEnd, status;
    bool https;
  };
  const Case cases[] = {
      {"corrupt", "ALERT\tTLS initialization failed: ",
       " (and the old certificate cannot be used); https on port 8082 is off, http://127.0.0.1:8081 still answers. "
       "Make room on the disk, then restart the services.\n",
       "STATUS\tAMB \u25cf\tRunning \u00b7 localhost:8081 \u00b7 https off\n", false},
      {"expired", "ALERT\tTLS certificate renewal failed: ",
       "; the old certificate stays in use for https on port 8082, although it has expired or expires within 30 "
       "days. Make room on the disk, then restart the services.\n",
       "STATUS\tAMB \u25cf\tRunning \u00b7 localhost:8081 \u00b7 certificate not renewed\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair);
    fs::create_directories(certs);
    ::chmod(certs.c_str(), 0700);
    ownByUser(home + "/.local");
    // In a mount namespace of its own: a full 64 KiB file system on the certificate folder,
    // holding the pair, where not even an empty file can be made; then the launcher as its user.
    const std::string ids = std::to_string(pw->pw_uid) + ":" + std::to_string(pw->pw_gid);
    std::vector<std::string> args = {
        "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
        "set -e; mount -t tmpfs -o size=64k,nr_inodes=64,mode=0700,uid=" + std::to_string(pw->pw_uid) +
            ",gid=" + std::to_string(pw->pw_gid) + " tmpfs \"$0\"; cp \"$1.crt\" \"$0/localhost.crt\"; "
            "cp \"$1.key\" \"$0/localhost.key\"; chown " + ids + " \"$0\"/localhost.*; chmod 600 \"$0\"/localhost.*; "
            "dd if=/dev/zero of=\"$0/filler\" bs=1k 2>/dev/null || true; i=0; "
            "while true 2>/dev/null > \"$0/empty$i\"; do i=$((i + 1)); done; shift; exec \"$@\"",
        certs, staged + "/" + c.pair};
    for (const std::string& a : commandLine(true)) args.push_back(a);
    SpawnOptions options;
    options.pipe_stdin = true;
    options.args = args;
    launched.push_back(std::make_unique<Process>("/usr/bin/unshare", options));
    Process* launcher = launched.back().get();
    ASSERT_TRUE(launcher->wait_for_stdout(c.status, 60s)) << launcher->stdout_text() << launcher->stderr_text();
    const std::string shown = launcher->stdout_text();
    const size_t alert = shown.find(c.alertStart);
    ASSERT_NE(alert, std::string::npos) << shown;
    EXPECT_NE(shown.find(c.alertEnd, alert), std::string::npos) << shown;
    EXPECT_EQ(http_request(8081, "GET", "/api.php?action=bootstrap").status, 200);
    RunResult tls = ambtest::run("/usr/bin/curl", argsOf({"-sk", "-o", "/dev/null", "-w", "%{http_code}",
                                                          "https://127.0.0.1:8082/api.php?action=bootstrap"}));
    EXPECT_EQ(tls.out, c.https ? "200" : "000") << tls.err;
    quit(launcher);
  }
}

// A program of another account on [::1]:8081 is found as one on 127.0.0.1 is: a browser that
// resolves "localhost" to ::1 first would reach it.
TEST_F(LauncherSuite, AProgramOnTheIpv6LoopbackIsNotTakenForAmbrevo) {
  const int stranger = listen_loopback6_on(8081);
  if (stranger < 0) GTEST_SKIP() << "no IPv6 loopback here";
  auto launcher = launch(true);
  EXPECT_TRUE(launcher->wait_for_stdout("ALERT\tPort 8081 is in use by another program.", 30s))
      << launcher->stdout_text() << launcher->stderr_text();
  EXPECT_TRUE(launcher->wait_for_stdout("STATUS\tAMB\tStopped\n", 5s));
  EXPECT_FALSE(fs::exists(run + "/service-nginx.pid"));
  ::close(stranger);
  quit(launcher);
}

}  // namespace
}  // namespace ambtest
