// One launcher per user, and the services an earlier launcher of the user left running.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "launcher/platform/file_system.h"
#include "launcher/platform/process_table.h"
#include "launcher/services.h"

namespace amb {

namespace {

struct ServiceKind {
  const char* name;
  const char* executable;
  int firstSignal;
};
// In the order and with the first signals of a normal stop.
const ServiceKind kServices[] = {
    {"nginx", "nginx", SIGQUIT}, {"php", "php-fpm", SIGQUIT}, {"mcp", "helvane", SIGTERM}, {"brastel", "brastel", SIGTERM}};

// The process runs the helper: as its executable, or as the script an interpreter runs.
bool runsHelper(const ProcessInfo& process, const std::string& helper) {
  if (process.executable == helper) return true;
  for (size_t i = 0; i < process.arguments.size() && i < 2; ++i)
    if (process.arguments[i] == helper) return true;
  return false;
}

// A service recorded by an earlier launcher and what of it still runs.
struct Leftover {
  pid_t group = -1;
  unsigned long long startTime = 0;
  bool leaderIsOurs = false;  // the recorded process itself still runs: its whole group is the service's
  std::vector<std::pair<pid_t, unsigned long long>> members;  // otherwise: its remaining processes
};

bool stillThere(pid_t pid, unsigned long long startTime) {
  auto info = ProcessTable::read(pid);
  return info && !info->zombie && info->startTime == startTime;
}

bool gone(const Leftover& l) {
  if (l.leaderIsOurs) return ProcessTable::groupMembers(l.group).empty();
  for (const auto& [pid, start] : l.members)
    if (stillThere(pid, start)) return false;
  return true;
}

}  // namespace

std::string Services::processFile(const std::string& name) { return cache() + "/run/service-" + name + ".pid"; }

bool Services::acquireInstanceLock() {
  if (lock_.held()) return true;
  checkPaths();
  // The lock's folders are checked as the rest of the tree is at a start: in a folder that others
  // can change, another account could hold the lock and keep every launcher of the user out.
  for (const std::string& folder : {cache(), cache() + "/run"}) makePrivateFolder(folder);
  return lock_.acquire(cache() + "/run/ambrevo.lock");
}

void Services::stopLeftovers() {
  const uid_t me = ::getuid();
  std::vector<Leftover> found;
  for (const ServiceKind& kind : kServices) {
    const std::string file = processFile(kind.name);
    if (!fsys::exists(file)) continue;
    Leftover l;
    long long pid = 0;
    std::string text;
    try {
      text = fsys::readFile(file);
    } catch (const std::exception&) {
    }
    if (std::sscanf(text.c_str(), "%lld %llu", &pid, &l.startTime) == 2 && pid > 1 && l.startTime > 0) {
      l.group = static_cast<pid_t>(pid);
      const std::string helper = helpers() + "/" + kind.executable;
      auto isOurs = [&](const ProcessInfo& p) { return p.realUser == me && runsHelper(p, helper); };
      auto leader = ProcessTable::read(l.group);
      if (leader && !leader->zombie) {
        // Still the recorded process (not a new one that got its id), and still ours: its group,
        // which it leads, is the service.
        l.leaderIsOurs = leader->startTime == l.startTime && leader->processGroup == l.group && isOurs(*leader);
        if (l.leaderIsOurs) ::kill(l.group, kind.firstSignal);
      } else {
        // The main process has ended; workers of it may still hold the ports.
        for (const ProcessInfo& m : ProcessTable::groupMembers(l.group))
          if (isOurs(m)) l.members.emplace_back(m.pid, m.startTime);
      }
      if (l.leaderIsOurs || !l.members.empty()) found.push_back(l);
    }
    fsys::removeQuietly(file);
  }
  if (found.empty()) return;

  auto allGone = [&] {
    for (const auto& l : found)
      if (!gone(l)) return false;
    return true;
  };
  for (int i = 0; i < settings_.stopWaitSteps && !allGone(); ++i) std::this_thread::sleep_for(settings_.stopWaitStep);
  for (const auto& l : found) {
    if (l.leaderIsOurs) {
      // The group stays named by the leader's id while any member lives; once it is empty the
      // id may be taken again, so only a group that still has members is killed.
      auto leader = ProcessTable::read(l.group);
      bool reused = leader && !leader->zombie && leader->startTime != l.startTime;
      if (!reused && !ProcessTable::groupMembers(l.group).empty()) ::kill(-l.group, SIGKILL);
    } else {
      for (const auto& [pid, start] : l.members)
        if (stillThere(pid, start)) ::kill(pid, SIGKILL);
    }
  }
  // The ports are free once the killed processes are gone.
  for (int i = 0; i < 100 && !allGone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace amb
