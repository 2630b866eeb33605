// Ambrevo: lays out its folders, secrets and configuration files, starts the retrieval daemon, the
// tool server, php-fpm and nginx, shows their state and stops them on quit.
//
//   Ambrevo              interactive: the status on the terminal, menu items as typed commands
//   Ambrevo --headless   for scripts: STATUS/ALERT/OPEN lines, the same commands on standard input
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "launcher/platform/application.h"
#include "launcher/platform/bundle.h"
#include "launcher/platform/child_process.h"
#include "launcher/platform/headless_front_end.h"
#include "launcher/platform/main_loop.h"
#include "launcher/platform/terminal_front_end.h"
#include "launcher/platform/user_folders.h"
#include "launcher/platform/workspace.h"
#include "launcher/services/services.h"

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) {
      headless = true;
    } else {
      std::fprintf(stderr, "Usage: %s [--headless]\n", argv[0]);
      return 2;
    }
  }
  if (::geteuid() == 0) {
    // php-fpm refuses to run a pool as root, and nginx workers would lose access to the
    // user's private folders.
    std::fprintf(stderr, "Ambrevo: refusing to run as root; run it as an unprivileged user.\n");
    return 1;
  }

  // What the services start and leave behind (a job's "setsid cmd &" once the tool server has
  // ended) comes to the launcher rather than to init: it stays within reach and is released here.
  amb::ChildProcess::becomeSubreaper();

  amb::MainLoop loop;
  amb::XdgWorkspace xdg;
  std::unique_ptr<amb::CommandFrontEnd> frontEnd;
  amb::Workspace* workspace = &xdg;
  if (headless) {
    auto h = std::make_unique<amb::HeadlessFrontEnd>(STDIN_FILENO, STDOUT_FILENO);
    workspace = h.get();
    frontEnd = std::move(h);
  } else {
    auto t = std::make_unique<amb::TerminalFrontEnd>(STDIN_FILENO, STDOUT_FILENO, xdg);
    workspace = t.get();
    frontEnd = std::move(t);
  }
  amb::Application app(loop, *frontEnd, *workspace);
  auto services = std::make_shared<amb::Services>(app, amb::Bundle::main(), amb::UserFolders::fromEnvironment());
  app.setDelegate(services);
  app.run();
  // Background readiness probes may still be running; the services are stopped, so end here.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(app.exitStatus());
}
