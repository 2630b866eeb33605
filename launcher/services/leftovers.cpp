// One launcher per user, and the services an earlier launcher of the user left running.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "launcher/platform/file_system.h"
#include "launcher/platform/process_table.h"
#include "launcher/services/services.h"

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

// The process runs a program of the service's name, from whatever folder: as its executable, or as
// the script an interpreter runs. A copy of the bundle elsewhere runs the same services, and a
// bundle replaced since (the executable shows as deleted) still ran them.
bool runsProgramNamed(const ProcessInfo& process, const std::string& name) {
  auto lastPart = [](const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  };
  if (!process.executable.empty() && lastPart(process.executable) == name) return true;
  for (size_t i = 0; i < process.arguments.size() && i < 2; ++i)
    if (lastPart(process.arguments[i]) == name) return true;
  return false;
}

// A service recorded by an earlier launcher and what of it still runs.
struct Leftover {
  std::string file;  // its record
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

bool Services::acquireDataLock() {
  // The run folder follows XDG_CACHE_HOME, the data folder XDG_DATA_HOME: two launchers with
  // different cache folders would otherwise both run services on one database and one set of logs.
  if (dataLock_.held()) return true;
  return dataLock_.acquire(data() + "/ambrevo.lock");
}

std::vector<pid_t> Services::stopLeftovers() {
  const uid_t me = ::getuid();
  std::vector<Leftover> found;
  std::vector<pid_t> notStopped;
  std::pair<pid_t, unsigned long long> toolServer{-1, 0};
  // The jobs of the recorded tool server, once it has ended: those started while it ran (a process
  // that has its id now started later, and so did its own jobs). The ended server itself may still
  // be there as a zombie that nobody released yet: then every later process is its job's.
  auto endToolServersJobs = [&] {
    if (toolServer.first <= 0) return;
    auto now = ProcessTable::read(toolServer.first);
    const bool same = now && now->startTime == toolServer.second;
    if (same && !now->zombie) return;
    endToolServerJobs(toolServer.first, toolServer.second, now && !same ? now->startTime : 0);
  };
  for (const ServiceKind& kind : kServices) {
    const std::string file = processFile(kind.name);
    if (!fsys::exists(file)) continue;
    Leftover l;
    l.file = file;
    long long pid = 0;
    std::string text;
    try {
      text = fsys::readFile(file);
    } catch (const std::exception&) {
    }
    if (std::sscanf(text.c_str(), "%lld %llu", &pid, &l.startTime) == 2 && pid > 1 && l.startTime > 0) {
      l.group = static_cast<pid_t>(pid);
      if (std::string(kind.name) == "mcp") toolServer = {l.group, l.startTime};
      auto isOurs = [&](const ProcessInfo& p) { return p.realUser == me && runsProgramNamed(p, kind.executable); };
      auto leader = ProcessTable::read(l.group);
      if (leader && !leader->zombie) {
        if (leader->startTime == l.startTime) {
          // Still the recorded process (not a new one that got its id). When it is still ours and
          // leads its group, the group is the service; otherwise it is left alone, and so is its
          // record, which the user is shown should it keep a port.
          l.leaderIsOurs = leader->processGroup == l.group && isOurs(*leader);
          if (!l.leaderIsOurs) {
            notStopped.push_back(l.group);
            continue;
          }
          ::kill(l.group, kind.firstSignal);
        }
      } else {
        // The main process has ended; workers of it may still hold the ports.
        for (const ProcessInfo& m : ProcessTable::groupMembers(l.group))
          if (isOurs(m)) l.members.emplace_back(m.pid, m.startTime);
      }
      if (l.leaderIsOurs || !l.members.empty()) {
        found.push_back(l);
        continue;
      }
    }
    // Nothing of the recorded service runs any more.
    fsys::removeQuietly(file);
  }
  if (found.empty()) {
    endToolServersJobs();
    return notStopped;
  }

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
  // The ports are free once the killed processes are gone; a loaded machine may take a while.
  for (int i = 0; i < 500 && !allGone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  endToolServersJobs();
  // A record goes only with its service: one that could not be stopped is kept for the next start.
  for (const auto& l : found) {
    if (gone(l)) {
      fsys::removeQuietly(l.file);
    } else if (l.leaderIsOurs) {
      for (const ProcessInfo& m : ProcessTable::groupMembers(l.group)) notStopped.push_back(m.pid);
    } else {
      for (const auto& [pid, start] : l.members)
        if (stillThere(pid, start)) notStopped.push_back(pid);
    }
  }
  return notStopped;
}

}  // namespace amb
