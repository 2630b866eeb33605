#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <signal.h>

#include "launcher/platform/headless_front_end.h"
#include "launcher/platform/terminal_front_end.h"
#include "launcher/tests/launcher_fixture.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace ambtest {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
    ::fcntl(read, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(read);
    if (write >= 0) ::close(write);
  }
  std::string drain() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(read, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int read, write;
};

void addFourHelpersTo(LauncherFixture& f) {
  f.addFakeHelper("brastel", "brastel");
  f.addFakeHelper("helvane", "mcp");
  f.addFakeHelper("php-fpm", "php");
  f.addFakeHelper("nginx", "nginx");
}

// Runs the loop until the front end has written `needle` (5 s at most); returns all it wrote meanwhile.
std::string outputUntil(LauncherFixture& f, Pipe& out, const std::string& needle) {
  std::string written;
  f.loop.runUntil(
      [&] {
        written += out.drain();
        return written.find(needle) != std::string::npos;
      },
      30s);
  return written;
}

TEST(LauncherFrontEnd, HeadlessCommandsPickMenuItems) {
  LauncherFixture f;
  f.addFakeHelper("php-fpm", "php");
  f.addFakeHelper("nginx", "nginx");
  f.settings.readinessTries = 500;
  f.settings.readinessPause = std::chrono::milliseconds(10);
  Pipe in, out;
  amb::HeadlessFrontEnd fe(in.read, out.write);
  amb::Application app(f.loop, fe, fe);
  auto services = f.servicesFor(app);
  fe.attach(app);
  services->applicationDidFinishLaunching();
  EXPECT_EQ(out.drain(), "STATUS\tAMB\tStopped\n");

  struct Case {
    const char* command;
    std::string output;
  };
  const Case cases[] = {
      {"t", "INFO\tStop Services (disabled)\n"},
      {"  Open AMBREVO ", "OPEN\thttp://127.0.0.1:8081/\n"},
      {"o", "OPEN\thttp://127.0.0.1:8081/\n"},
      {"open", "OPEN\thttp://127.0.0.1:8081/\n"},
      {"reopen", "OPEN\thttp://127.0.0.1:8081/\n"},
      {"Show Data Folder", "OPEN\t" + f.data() + "\n"},
      {"bogus", "INFO\tUnknown command: bogus (type help)\n"},
      {"7", "INFO\tNo item 7 in the last list (type menu, app or dock)\n"},
      {"dock",
       "MENU\tdock\t1\tOpen Ambrevo\t\tenabled\nMENU\tdock\t2\tStart Services\t\tenabled\n"
       "MENU\tdock\t3\tStop Services\t\tdisabled\nMENU\tdock\t4\tRestart Services\t\tenabled\n"
       "MENU\tdock\t5\tOpen Agent Config\t\tenabled\nMENU\tdock\t6\tOpen RAG Config\t\tenabled\n"
       "MENU\tdock\t7\tShow Data Folder\t\tenabled\nMENU\tdock\t8\tShow Logs\t\tenabled\n"
       "MENU\tdock\t9\tQuit Ambrevo\t\tenabled\n"},
      {"8", "OPEN\t" + f.logs() + "\n"},
      {"3", "INFO\tStop Services (disabled)\n"},
  };
  for (const auto& c : cases) {
    fe.handleCommand(c.command);
    EXPECT_EQ(out.drain(), c.output) << c.command;
  }
  fe.handleCommand("menu");
  std::string menu = out.drain();
  EXPECT_NE(menu.find("MENU\tmenu\t1\tStopped\t\tdisabled\n"), std::string::npos) << menu;
  EXPECT_NE(menu.find("MENU\tmenu\t10\tShow Initial Password File\t\tenabled\n"), std::string::npos) << menu;
  fe.handleCommand("app");
  std::string appMenu = out.drain();
  EXPECT_NE(appMenu.find("MENU\tapp\t9\tQuit Ambrevo\tq\tenabled\n"), std::string::npos) << appMenu;

  // Typed on standard input: the automatic start and a start command run; the display follows.
  ASSERT_GT(::write(in.write, "s\n", 2), 0);
  // The readiness probe's success opens the browser once; wait for it so that it cannot land
  // among the lines checked below.
  const std::string status = outputUntil(f, out, "OPEN\thttp://127.0.0.1:8081/\n");
  ASSERT_NE(status.find("OPEN\thttp://127.0.0.1:8081/\n"), std::string::npos) << status;
  EXPECT_NE(status.find("STATUS\tAMB\tStarting\u2026\n"), std::string::npos) << status;
  EXPECT_NE(status.find("STATUS\tAMB \u25cf\tRunning \u00b7 localhost:8081\n"), std::string::npos) << status;

  testing::internal::CaptureStderr();
  services->showError("Something failed");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Ambrevo: Something failed\n");
  EXPECT_EQ(out.drain(), "ALERT\tSomething failed\n");

  // A number picks from the dock menu as it is now: "Stop Services" was disabled when listed.
  fe.handleCommand("3");
  ASSERT_FALSE(services->started());
  EXPECT_EQ(out.drain(), "STATUS\tAMB\tStopped\n");
  // "restart" (and its key "r") restarts; the web server answers only after the second, whose
  // start alone opens a page.
  f.web.setStatus(503);
  fe.handleCommand("restart");
  ASSERT_TRUE(services->started()) << out.drain();
  ASSERT_TRUE(f.settle(*services));
  fe.handleCommand("r");
  ASSERT_TRUE(services->started());
  ASSERT_TRUE(f.settle(*services));
  f.web.setStatus(200);
  const std::string restarted = outputUntil(f, out, "OPEN");
  ASSERT_NE(restarted.find("OPEN"), std::string::npos) << restarted;
  EXPECT_EQ(restarted.find("OPEN"), restarted.rfind("OPEN")) << restarted;

  // The end of input leaves a headless launcher running; "q" on the way in quits it.
  ::close(in.write);
  in.write = -1;
  f.loop.runFor(100ms);  // the loop sees the end of input on its next turn
  EXPECT_FALSE(f.loop.quitting());
  fe.handleCommand("q");
  EXPECT_TRUE(f.loop.quitting());
  EXPECT_FALSE(services->started());
  EXPECT_NE(out.drain().find("STATUS\tAMB\tStopped\n"), std::string::npos);
}

// The terminal going away (end of input, or input that can no longer be read) quits in order.
TEST(LauncherFrontEnd, TerminalQuitsInOrderAtTheEndOfItsInput) {
  LauncherFixture f;
  f.addFakeHelper("php-fpm", "php");
  f.addFakeHelper("nginx", "nginx");
  Pipe in, out;
  FakeWorkspace desktop;
  amb::TerminalFrontEnd fe(in.read, out.write, desktop);
  amb::Application app(f.loop, fe, fe);
  auto services = f.servicesFor(app);
  fe.attach(app);
  services->applicationDidFinishLaunching();
  ASSERT_TRUE(f.loop.runUntil([&] { return services->started(); }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return f.helperReady("php") && f.helperReady("nginx"); }));
  ::close(in.write);
  in.write = -1;
  ASSERT_TRUE(f.loop.runUntil([&] { return f.loop.quitting(); }, 30s));
  EXPECT_FALSE(services->started());
  EXPECT_TRUE(services->processes().empty());
  EXPECT_EQ(read_file(f.record("nginx.sig")), "QUIT\n");
  EXPECT_EQ(read_file(f.record("php.sig")), "QUIT\n");
  EXPECT_EQ(app.exitStatus(), 0);
}

// On the launcher's own terminal an alert shows once, in its box: the log line that also goes to
// standard error would repeat it there.
TEST(LauncherFrontEnd, AlertOnTheTerminalIsNotRepeatedByTheLogLine) {
  int master = -1, terminal = -1;
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  const int savedError = ::dup(2);
  ASSERT_GE(savedError, 0);
  ::fflush(stderr);
  ::dup2(terminal, 2);
  {
    LauncherFixture f;
    amb::TerminalFrontEnd fe(terminal, terminal, f.workspace);
    amb::Application app(f.loop, fe, fe);
    auto services = std::make_shared<amb::Services>(app, amb::Bundle(f.bundle),
                                                    amb::UserFolders::fromVariables({{"HOME", f.home}}),
                                                    amb::secureRandomBytes, f.settings);
    EXPECT_TRUE(fe.alertsShowOnStandardError());
    ASSERT_EQ(::write(master, "\n", 1), 1);  // "OK", typed ahead
    services->showError("Port 8081 is in use by another program.");
  }
  ::fflush(stderr);
  ::dup2(savedError, 2);
  ::close(savedError);
  std::string shown;
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
  ::close(master);
  ::close(terminal);
  size_t count = 0;
  for (size_t at = 0; (at = shown.find("Port 8081 is in use", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 1u) << shown;
  EXPECT_NE(shown.find("[ OK ]"), std::string::npos) << shown;
}

// Without a desktop to show them, the terminal says where things are.
TEST(LauncherFrontEnd, TerminalNamesWhatTheDesktopCouldNotOpen) {
  amb::MainLoop loop;
  Pipe in, out;
  FakeWorkspace desktop;
  amb::TerminalFrontEnd fe(in.read, out.write, desktop);
  desktop.result = true;
  EXPECT_TRUE(fe.openURL("http://127.0.0.1:8081/"));
  EXPECT_EQ(out.drain(), "");
  desktop.result = false;
  EXPECT_FALSE(fe.openURL("http://127.0.0.1:8081/"));
  EXPECT_FALSE(fe.openFile("/home/u/.local/state/Ambrevo"));
  EXPECT_EQ(out.drain(),
            "No browser could be opened here; the address is http://127.0.0.1:8081/\n"
            "It could not be shown here; it is at /home/u/.local/state/Ambrevo\n");
  EXPECT_EQ(desktop.opened, (std::vector<std::string>{"http://127.0.0.1:8081/", "http://127.0.0.1:8081/",
                                                      "/home/u/.local/state/Ambrevo"}));
}

// Sets a variable for the life of the object, and puts back what it was.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    const char* saved = std::getenv(name);
    if (saved) saved_ = saved;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// The editor of $VISUAL or $EDITOR (which may hold arguments) gets the path as one argument, on
// the front end's own terminal; how it ended is told once it has.
TEST(LauncherFrontEnd, TerminalEditsAFileInTheUsersEditor) {
  TempDir dir;
  const std::string editor = dir.write("edit", "#!/bin/sh\n"
                                              "for a in \"$@\"; do echo \"arg $a\"; done > \"$(dirname \"$0\")/edited\"\n"
                                              "read line; echo \"read $line\" >> \"$(dirname \"$0\")/edited\"\n"
                                              "echo shown-on-the-terminal\n"
                                              "exit \"$EXIT\"\n");
  ::chmod(editor.c_str(), 0755);
  const std::string file = dir.write("a dir/it's $HOME \"x\".json", "{}\n");
  amb::MainLoop loop;
  Pipe in, out;
  FakeWorkspace desktop;
  amb::TerminalFrontEnd fe(in.read, out.write, desktop);
  amb::Application app(loop, fe, fe);
  fe.attach(app);
  ScopedVariable visual("VISUAL", "");
  ScopedVariable editorVariable("EDITOR", "'" + editor + "' --wait");
  ::fcntl(in.read, F_SETFL, 0);  // the editor reads the terminal as it is
  struct Case {
    const char* exit;
    std::string failure;
  };
  for (const Case& c : {Case{"0", ""}, Case{"3", "Command failed: '" + editor + "' --wait (exit 3)"}}) {
    SCOPED_TRACE(c.exit);
    ScopedVariable exitStatus("EXIT", c.exit);
    ASSERT_GT(::write(in.write, "typed\n", 6), 0);
    std::optional<std::string> ended;
    fe.editFile(file, [&](const std::string& failure) { ended = failure; });
    EXPECT_TRUE(fe.editing());
    ASSERT_TRUE(loop.runUntil([&] { return ended.has_value(); }, 10s));
    EXPECT_EQ(*ended, c.failure);
    EXPECT_FALSE(fe.editing());
    EXPECT_EQ(read_file(dir.path() + "/edited"), "arg --wait\narg " + file + "\nread typed\n");
    EXPECT_NE(out.drain().find("shown-on-the-terminal\n"), std::string::npos);
  }
}

// A stop signal to the launcher while the editor runs ends the editor (given through $VISUAL,
// which the shell replaces itself with), so that the launcher can stop the services at once.
TEST(LauncherFrontEnd, AStopSignalEndsTheEditor) {
  TempDir dir;
  const std::string editor = dir.write("edit", "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 60\n");
  ::chmod(editor.c_str(), 0755);
  const std::string file = dir.write("config.json", "{}\n");
  amb::MainLoop loop;
  Pipe in, out;
  FakeWorkspace desktop;
  amb::TerminalFrontEnd fe(in.read, out.write, desktop);
  amb::Application app(loop, fe, fe);
  fe.attach(app);
  loop.setSignalHandler([&](int) { app.terminate(); });
  ScopedVariable visual("VISUAL", editor);
  bool ended = false;
  fe.editFile(file, [&](const std::string&) { ended = true; });
  ASSERT_TRUE(loop.runUntil([&] { return std::filesystem::exists(dir.path() + "/pid"); }, 10s));
  const auto began = std::chrono::steady_clock::now();
  amb::MainLoop::deliverSignal(SIGTERM);
  ASSERT_TRUE(loop.runUntil([&] { return loop.quitting(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
  EXPECT_TRUE(process_gone(std::stoi(read_file(dir.path() + "/pid"))));
  EXPECT_FALSE(fe.editing());
  EXPECT_FALSE(ended);
  EXPECT_NE(out.drain().find("The editor was ended: Ambrevo is stopping."), std::string::npos);
}

// Without a desktop, opening a configuration file goes straight to the editor: nothing says it
// could not be shown first.
TEST(LauncherFrontEnd, TerminalOpensAConfigurationInTheEditorAlone) {
  LauncherFixture f;
  Pipe in, out;
  FakeWorkspace desktop;
  desktop.result = false;
  amb::TerminalFrontEnd fe(in.read, out.write, desktop);
  amb::Application app(f.loop, fe, fe);
  fe.attach(app);
  out.drain();
  auto services = f.servicesFor(app);
  ScopedVariable visual("VISUAL", "true");
  services->openAgentConfig();
  ASSERT_TRUE(f.loop.runUntil([&] { return !fe.editing(); }, 10s));
  const std::string file = f.config("helvane.json");
  EXPECT_EQ(desktop.opened, std::vector<std::string>{file});
  EXPECT_EQ(out.drain(), "Editing " + file + " with true; the commands are back when the editor ends.\n");
}

// The launcher keeps watch while the editor has the terminal and while an alert waits for its OK:
// a service that ends meanwhile is noticed (and reaped) at once. What it shows while the editor
// runs follows the editor; below a waiting alert the prompt is repeated, and the next line typed
// is the alert's OK, not a command.
TEST(LauncherFrontEnd, TheLoopGoesOnWhileTheEditorRunsAndWhileAnAlertWaits) {
  LauncherFixture f;
  addFourHelpersTo(f);
  f.settings.statusInterval = 100ms;
  Pipe in, out;
  FakeWorkspace desktop;
  desktop.result = false;
  amb::TerminalFrontEnd fe(in.read, out.write, desktop);
  amb::Application app(f.loop, fe, fe);
  fe.attach(app);
  auto services = f.servicesFor(app);
  services->applicationDidFinishLaunching();
  ASSERT_TRUE(f.loop.runUntil([&] { return services->started(); }, 30s));
  ASSERT_TRUE(f.settle(*services));
  ASSERT_NE(outputUntil(f, out, "Running").find("Running"), std::string::npos);

  // The editor waits for a file that the test makes.
  const std::string editor =
      f.dir.write("edit", "#!/bin/sh\nhead -n 1 >/dev/null\n"
                          "while [ ! -e \"$(dirname \"$0\")/close\" ]; do sleep 0.05; done\n");
  ::chmod(editor.c_str(), 0755);
  ::fcntl(in.read, F_SETFL, 0);  // the editor reads the terminal as it is
  ScopedVariable visual("VISUAL", editor);
  ASSERT_GT(::write(in.write, "Open Agent Config\n", 18), 0);
  ASSERT_TRUE(f.loop.runUntil([&] { return fe.editing(); }, 10s));
  out.drain();
  const pid_t daemon = services->processes().at("brastel")->pid();
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  EXPECT_TRUE(f.loop.runUntil([&] { return services->statusLine()->title.rfind("Degraded", 0) == 0; }, 10s))
      << services->statusLine()->title;
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(daemon))) << "not reaped";
  // Typed while the editor runs: for the editor, not a command of the launcher.
  ASSERT_GT(::write(in.write, "menu\n", 5), 0);
  f.loop.runFor(300ms);
  EXPECT_EQ(out.drain(), "");
  f.dir.write("close", "");
  const std::string after = outputUntil(f, out, "brastel stopped");
  EXPECT_NE(after.find("[AMB] Degraded \u00b7 brastel stopped (killed by signal 9)"), std::string::npos) << after;
  EXPECT_EQ(after.find("Status menu"), std::string::npos) << after;

  // An alert waits; the tool server ends meanwhile.
  testing::internal::CaptureStderr();
  services->showError("Something to read");
  testing::internal::GetCapturedStderr();
  EXPECT_NE(out.drain().find("Press Enter for OK: "), std::string::npos);
  ASSERT_EQ(::kill(services->processes().at("mcp")->pid(), SIGKILL), 0);
  const std::string below = outputUntil(f, out, "helvane stopped");
  EXPECT_NE(below.find("\n[AMB] Degraded \u00b7 brastel stopped (killed by signal 9), helvane stopped (killed by "
                       "signal 9) \u2014 r restarts them\nPress Enter for OK: "),
            std::string::npos)
      << below;
  // The OK, then a command.
  ASSERT_GT(::write(in.write, "\nmenu\n", 6), 0);
  const std::string menu = outputUntil(f, out, "Status menu");
  EXPECT_NE(menu.find("Status menu"), std::string::npos) << menu;
  app.terminate();
}

TEST(LauncherFrontEnd, TerminalAlertIsABoxThatWaitsForOk) {
  amb::MainLoop loop;
  Pipe in, out;
  FakeWorkspace ws;
  amb::TerminalFrontEnd fe(in.read, out.write, ws);
  amb::Application app(loop, fe, ws);
  fe.attach(app);
  out.drain();
  ASSERT_GT(::write(in.write, "\nmenu\n", 6), 0);
  fe.showAlert("Ambrevo", "Missing helper: /x/Contents/Helpers/php-fpm");
  std::string shown = out.drain();
  EXPECT_NE(shown.find("| ! Ambrevo"), std::string::npos) << shown;
  EXPECT_NE(shown.find("| Missing helper: /x/Contents/Helpers/php-fpm"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[ OK ]"), std::string::npos) << shown;
  // The line after the dismissal is still there for the command reader.
  std::string after;
  ASSERT_TRUE(loop.runUntil(
      [&] {
        after += out.drain();
        return !after.empty();
      },
      30s));
  EXPECT_EQ(after, "\nStatus menu:\n");

  amb::StatusItem item{"AMB \u25cf", std::make_shared<amb::Menu>()};
  item.menu->add(amb::MenuItem::make("Running \u00b7 localhost:8081", nullptr, ""));
  fe.statusItemChanged(item);
  fe.statusItemChanged(item);
  EXPECT_EQ(out.drain(), "[AMB \u25cf] Running \u00b7 localhost:8081\n");
}

TEST(LauncherFrontEnd, TerminalAlertBoxHoldsLongPathsAndLineBreaks) {
  const std::string longPath = "/home/someone/" + std::string(70, 'd') + "/Contents/Helpers/php-fpm";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> shownWhole;  // each on a line of the box
  };
  const Case cases[] = {
      {"a path wider than the box", "Missing helper: " + longPath, {"Missing helper:", longPath}},
      {"line breaks in the text",
       "Unsupported newline in path: /home/a\rb\nc",
       {"Unsupported newline in path: /home/a b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    amb::MainLoop loop;
    Pipe in, out;
    FakeWorkspace ws;
    amb::TerminalFrontEnd fe(in.read, out.write, ws);
    ASSERT_GT(::write(in.write, "\n", 1), 0);
    fe.showAlert("Ambrevo", c.text);
    const std::string shown = out.drain();
    EXPECT_EQ(shown.find('\r'), std::string::npos) << shown;
    std::vector<std::string> rows;
    for (size_t start = 0, end; (end = shown.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string row = shown.substr(start, end - start);
      if (!row.empty() && (row[0] == '|' || row[0] == '+')) rows.push_back(row);
    }
    ASSERT_GE(rows.size(), 4u) << shown;
    for (const auto& row : rows) EXPECT_EQ(row.size(), rows[0].size()) << "ragged box:\n" << shown;
    for (const auto& whole : c.shownWhole) {
      bool found = false;
      for (const auto& row : rows) found = found || row.rfind("| " + whole + " ", 0) == 0;
      EXPECT_TRUE(found) << whole << " not on a line of its own in\n" << shown;
    }
  }
}

}  // namespace
}  // namespace ambtest
