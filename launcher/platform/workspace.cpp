#include "launcher/platform/workspace.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "launcher/platform/child_process.h"

namespace amb {

bool XdgWorkspace::open(const std::string& target) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!(x11 && *x11) && !(wayland && *wayland)) return false;
  auto child = std::make_shared<ChildProcess>("/usr/bin/xdg-open", std::vector<std::string>{target});
  try {
    child->launch();
  } catch (const std::exception&) {
    return false;
  }
  // xdg-open usually returns at once; a helper that keeps running (a browser started in the
  // foreground) counts as accepted and is reaped in the background.
  for (int i = 0; i < 100; ++i) {
    if (!child->isRunning()) return child->waitForExit() == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  std::thread([child] { child->waitForExit(); }).detach();
  return true;
}

}  // namespace amb
