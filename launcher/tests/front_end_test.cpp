#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "launcher/platform/headless_front_end.h"
#include "launcher/platform/terminal_front_end.h"
#include "launcher/tests/launcher_fixture.h"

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
    ::close(write);
  }
  std::string drain() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(read, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int read, write;
};

TEST(LauncherFrontEnd, HeadlessCommandsPickMenuItems) {
  LauncherFixture f;
  for (const char* helper : {"php-fpm", "nginx"}) f.addFakeHelper(helper, helper);
  Pipe in, out;
  amb::HeadlessFrontEnd fe(in.read, out.write);
  amb::Application app(f.loop, fe, fe);
  auto services = std::make_shared<amb::Services>(app, amb::Bundle(f.bundle),
                                                  amb::UserFolders::fromVariables({{"HOME", f.home}}),
                                                  amb::secureRandomBytes, f.settings);
  app.setDelegate(services);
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
  std::string status;
  ASSERT_TRUE(f.loop.runUntil(
      [&] {
        status += out.drain();
        return status.find("OPEN\thttp://127.0.0.1:8081/\n") != std::string::npos;
      },
      5s))
      << status;
  EXPECT_NE(status.find("STATUS\tAMB\tStarting\u2026\n"), std::string::npos) << status;
  EXPECT_NE(status.find("STATUS\tAMB \u25cf\tRunning \u00b7 localhost:8081\n"), std::string::npos) << status;

  services->showError("Something failed");
  EXPECT_EQ(out.drain(), "ALERT\tSomething failed\n");

  ASSERT_GT(::write(in.write, "q\n", 2), 0);
  f.loop.runUntil([&] { return f.loop.quitting(); }, 5s);
  EXPECT_TRUE(f.loop.quitting());
  EXPECT_FALSE(services->started());
  EXPECT_EQ(out.drain(), "STATUS\tAMB\tStopped\n");
}

TEST(LauncherFrontEnd, TerminalAlertIsABoxThatWaitsForOk) {
  amb::MainLoop loop;
  Pipe in, out;
  amb::TerminalFrontEnd fe(in.read, out.write);
  FakeWorkspace ws;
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
  loop.runFor(50ms);
  EXPECT_EQ(out.drain(), "Status menu:\n");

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
    amb::TerminalFrontEnd fe(in.read, out.write);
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
