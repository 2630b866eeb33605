/*
 * Lays out a temporary launcher bundle and home folder for tests, writes shell-script helpers that
 * record how they were started and which signals reached them, and creates Services on first use
 * against a fake front end and workspace. A TinyHttpServer thread answers the readiness probe on a
 * loopback port, adding the mark from the newest nginx.conf so the launcher can tell the answer
 * comes from its own web server. settle() runs the main loop until each started helper has written
 * its current pid to its ready file. Free helpers run a program and capture its output, and format
 * or check hex text and file modes.
 */
#include "launcher/tests/launcher_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fcntl.h>

#include <fstream>

#include "launcher/platform/child_process.h"
#include "launcher/platform/launcher_error.h"
#include "launcher/platform/user_folders.h"
#include "testsupport/net.h"
#include "testsupport/wait.h"

namespace ambtest {

void FakeFrontEnd::editFile(const std::string& path, std::function<void(const std::string&)> ended) {
  edited.push_back(path);
  // The callback runs at once, before editFile returns, with whatever editFailure holds at that
  // moment.
  ended(editFailure);
}

void FakeFrontEnd::statusItemChanged(const amb::StatusItem& item) {
  // Joins the title with the first menu item's title, or with nothing when there is no menu or it
  // is empty; for example, "Ambrevo" with first item "Running" gives "Ambrevo | Running".
  std::string line = item.title + " | " + (item.menu && !item.menu->items.empty() ? item.menu->items[0]->title : "");
  // Only consecutive repeats are dropped, so a status that comes back after a different one is
  // recorded again.
  if (statuses.empty() || statuses.back() != line) statuses.push_back(line);
}

TinyHttpServer::TinyHttpServer(int status) : status_(status) {
  fd_ = ambtest::listen_loopback(port_, 16);
  thread_ = std::thread([this] {
    while (!stop_) {
      // The 20 ms timeout lets the loop notice stop_ between connections, so the destructor's join
      // ends quickly; a negative result means no connection arrived.
      const int c = ambtest::accept_within(fd_, std::chrono::milliseconds(20));
      if (c < 0) continue;
      // The request is read once and ignored: the answer depends only on the status and the mark.
      char buf[2048];
      ::recv(c, buf, sizeof buf, 0);
      // Read once, so the status sent and the status recorded in answered_ agree even if setStatus
      // runs meanwhile.
      const int status = status_.load();
      std::string mark;
      {
        // mark_ is guarded by mu_ because setMark may replace it from the test thread while a
        // request is answered.
        std::lock_guard<std::mutex> lock(mu_);
        if (mark_) mark = mark_();
      }
      std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n";
      // An empty mark leaves the header out, as a foreign server would.
      if (!mark.empty()) reply += "X-Ambrevo-Start: " + mark + "\r\n";
      reply += "Connection: close\r\n\r\n";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
      {
        std::lock_guard<std::mutex> lock(mu_);
        answered_.push_back(status);
      }
      // Counted last, after answered_ is updated, so a test that sees requests() rise also finds
      // the status in answeredWith().
      requests_++;
    }
  });
}

void TinyHttpServer::setMark(std::function<std::string()> mark) {
  std::lock_guard<std::mutex> lock(mu_);
  mark_ = std::move(mark);
}

int TinyHttpServer::answeredWith(int status) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (int s : answered_) n += s == status;
  return n;
}

TinyHttpServer::~TinyHttpServer() {
  // stop_ must be set before join, or the accept loop never ends; the socket is closed only after
  // the thread has finished with it.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

// The settings shrink every wait so tests run fast: status every 50 ms, a single readiness try
// against the fixture's own web server, and stop waits of up to 150 × 20 ms = 3 s.
LauncherFixture::LauncherFixture() {
  bundle = dir.path() + "/Ambrevo.app";
  helpers = bundle + "/Contents/Helpers";
  resources = bundle + "/Contents/Resources";
  home = dir.path() + "/home";
  std::filesystem::create_directories(helpers);
  std::filesystem::create_directories(resources + "/www");
  std::filesystem::create_directories(resources + "/nginx");
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(dir.path() + "/record");
  writeTemplate(
      "# Embeddings: configure your llama.cpp/OpenAI-compatible endpoint and model.\n"
      "llama_url=http://127.0.0.1:9\n"
      "listen=127.0.0.1\n"
      "db_path=__AMB_RAG_DB_PATH__\n");
  // The mark is read from nginx.conf anew for each request, so it follows each rewrite of the
  // config.
  web.setMark([this] { return currentMark(); });
  settings.opensslPath = dir.path() + "/no-openssl";
  settings.servicePorts = {};  // the fixed ports belong to the suite's end-to-end test
  settings.statusInterval = std::chrono::milliseconds(50);
  settings.readinessPort = web.port();
  settings.readinessTries = 1;
  settings.readinessPause = std::chrono::milliseconds(1);
  settings.stopWaitStep = std::chrono::milliseconds(20);
  settings.stopWaitSteps = 150;
}

LauncherFixture::~LauncherFixture() {
  // Stops the helpers before the members they depend on are destroyed.
  if (services_) services_->stopAll();
  services_.reset();
  // Readiness probes run on detached threads with short settings; let them end.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void LauncherFixture::writeTemplate(const std::string& text) {
  dir.write("Ambrevo.app/Contents/Resources/config/brastel.conf.template", text);
}

void LauncherFixture::writeInfo(const std::string& json) { dir.write("Ambrevo.app/Contents/Info.json", json); }

// The stand-in sets up its signal handling first, then records its start, prints its output line
// and, last, reports that it is ready: once "<record>.ready" exists, a signal finds its handler.
void LauncherFixture::addFakeHelper(const std::string& executable, const std::string& recordName, bool ignoreSignals) {
  std::string rec = dir.path() + "/record/" + recordName;
  std::string script = "#!/bin/sh\n";
  if (ignoreSignals) {
    // A service that ignores its first signal, with a worker in its process group that does too.
    script +=
        "trap '' TERM QUIT\n"
        "sh -c 'trap \"\" TERM QUIT; while :; do sleep 0.05; done' &\n"
        "echo $! > '" + rec + ".worker'\n";
  } else {
    // Each signal is appended to "<record>.sig"; QUIT and TERM end the script with status 0, while
    // USR1 is only recorded.
    script += "trap 'echo QUIT >> \"" + rec + ".sig\"; exit 0' QUIT\n"
              "trap 'echo TERM >> \"" + rec + ".sig\"; exit 0' TERM\n"
              "trap 'echo USR1 >> \"" + rec + ".sig\"' USR1\n";
  }
  // Each start appends one block: the arguments, working folder, TMPDIR, HOME, what stdin points
  // to, and the sorted names of all environment variables.
  script +=
      "{ echo \"start\"; for a in \"$@\"; do echo \"arg $a\"; done; echo \"cwd $(pwd)\";\n"
      "  echo \"TMPDIR $TMPDIR\"; echo \"HOME $HOME\"; echo \"stdin $(readlink /proc/$$/fd/0)\";\n"
      "  echo \"env $(env | cut -d= -f1 | sort | tr '\\n' ' ')\"; } >> '" + rec + ".txt'\n"
      "echo \"output of " + recordName + "\"\n"
      "echo $$ >> '" + rec + ".ready'\n";
  // Keeps the helper alive until a signal ends it; the short sleep lets a trap run soon after its
  // signal arrives.
  script += "while :; do sleep 0.05; done\n";
  std::string path = dir.write("Ambrevo.app/Contents/Helpers/" + executable, script);
  ::chmod(path.c_str(), 0755);
}

bool LauncherFixture::helperReady(const std::string& recordName) const {
  return std::filesystem::exists(record(recordName + ".ready"));
}

bool LauncherFixture::settle() { return services_ && settle(*services_); }

// Waits at most 30 seconds; if no helper has been started, the check passes at once.
bool LauncherFixture::settle(amb::Services& started) {
  return loop.runUntil(
      [&] {
        for (auto& [name, p] : started.processes()) {
          // A ready file names every start of the helper; the newest one must be this process.
          if (!helperReady(name)) return false;
          // The leading line feed lets even the first pid match as a whole line; for example,
          // ready "101\n205\n" becomes "\n101\n205\n", which holds "\n205\n" for pid 205 but not
          // "\n10\n" for pid 10.
          std::string ready = "\n" + read_file(record(name + ".ready"));
          if (ready.find("\n" + std::to_string(p->pid()) + "\n") == std::string::npos) return false;
        }
        return true;
      },
      std::chrono::seconds(30));
}

std::string LauncherFixture::currentMark() const {
  std::ifstream in(config("nginx.conf"));
  const std::string prefix = "  add_header X-Ambrevo-Start \"";
  for (std::string line; std::getline(in, line);) {
    // Removes the prefix and the final two characters of the line; for the line `  add_header
    // X-Ambrevo-Start "abc";` this gives abc. A missing file or a file without that line gives an
    // empty mark.
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size(), line.size() - prefix.size() - 2);
  }
  return "";
}

amb::Services& LauncherFixture::services() {
  if (!services_) {
    // Uses the test's variables when any are set, otherwise only HOME pointing at the fixture's
    // home.
    services_ = std::make_shared<amb::Services>(app, amb::Bundle(bundle), amb::UserFolders::fromVariables(variables.empty() ? std::map<std::string, std::string>{{"HOME", home}} : variables),
                                                random, settings);
    app.setDelegate(services_);
  }
  return *services_;
}

// A new Services each call; it is not kept in services_, so the destructor does not stop it.
std::shared_ptr<amb::Services> LauncherFixture::servicesFor(amb::Application& other) {
  auto made = std::make_shared<amb::Services>(other, amb::Bundle(bundle),
                                              amb::UserFolders::fromVariables({{"HOME", home}}), random, settings);
  other.setDelegate(made);
  return made;
}

Ran runProgram(const std::string& program, const std::vector<std::string>& args) {
  TempDir scratch;
  const std::string file = scratch.path() + "/output";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Ran ran;
  amb::ChildProcess child(program, args);
  child.setOutput(fd);
  // If launch throws, its message opens the output and the status stays -1; whatever the child
  // wrote is appended after it.
  try {
    child.launch();
    ran.status = child.waitForExit();
  } catch (const std::exception& e) {
    ran.output = e.what();
  }
  ::close(fd);
  ran.output += read_file(file);
  return ran;
}

// The high half of each byte comes first, in lower case; for example, bytes 0x01 0xAB give "01ab".
std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool isHexSecret(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Returns 0 when stat fails; otherwise returns the permission bits together with the setuid,
// setgid and sticky bits, such as 0600.
unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace ambtest
