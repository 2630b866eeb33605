#include "helvane/ProcessTree.h"

#include <signal.h>
#include <unistd.h>

#include <unordered_map>

#include "runtime/ChildProcess.h"

namespace {

constexpr int kSignalRounds = 5;

}  // namespace

TProcessTree::TProcessTree(pid_t root) : root_(root) {}

std::vector<TProcessEntry> TProcessTree::Walk(const std::vector<TProcessEntry>& table, pid_t self) {
  pid_t selfGroup = 0;
  pid_t selfSession = 0;
  for (const TProcessEntry& e : table) {
    if (e.pid == self) {
      selfGroup = e.pgid;
      selfSession = e.sid;
    }
  }
  // Groups and sessions are tied to the tree only while some process still uses them: an id that
  // nobody uses any more may be handed to an unrelated process.
  std::set<pid_t> inUse;
  for (const TProcessEntry& e : table) {
    inUse.insert(e.pgid);
    inUse.insert(e.sid);
  }
  std::set<pid_t> groups;
  for (const pid_t g : groups_) {
    if (inUse.count(g) > 0) groups.insert(g);
  }
  groups.insert(root_);
  auto noteGroups = [&](const TProcessEntry& e) {
    // This server's own group and session hold every job started without a session of its own.
    if (e.pgid != selfGroup && e.pgid != selfSession) groups.insert(e.pgid);
    if (e.sid != selfGroup && e.sid != selfSession) groups.insert(e.sid);
  };

  std::set<pid_t> members = {root_};
  for (const TProcessEntry& e : table) {
    const auto k = known_.find(e.pid);
    if (k != known_.end() && k->second == e.startTime) {
      members.insert(e.pid);
      noteGroups(e);
    }
  }
  std::vector<TProcessEntry> found;
  for (bool grew = true; grew;) {
    grew = false;
    for (const TProcessEntry& e : table) {
      if (e.pid == self || e.pid == root_ || members.count(e.pid) > 0) continue;
      const bool childOfMember = members.count(e.ppid) > 0;
      const bool adoptedFromTree = e.ppid == self && !TChildProcess::IsOwnChild(e.pid) &&
                                   (groups.count(e.pgid) > 0 || groups.count(e.sid) > 0);
      if (!childOfMember && !adoptedFromTree) continue;
      members.insert(e.pid);
      noteGroups(e);
      grew = true;
    }
  }
  known_.clear();
  for (const TProcessEntry& e : table) {
    if (e.pid != root_ && members.count(e.pid) > 0) {
      known_[e.pid] = e.startTime;
      found.push_back(e);
    }
  }
  groups_.swap(groups);
  return found;
}

void TProcessTree::Refresh() { Walk(ReadProcessTable(), ::getpid()); }

size_t TProcessTree::Signal(int sig) {
  std::set<pid_t> signalled;
  for (int round = 0; round < kSignalRounds; ++round) {
    bool any = false;
    for (const TProcessEntry& e : Walk(ReadProcessTable(), ::getpid())) {
      if (e.Zombie() || signalled.count(e.pid) > 0) continue;
      // Checked again right before the signal: the id must still name the process the walk found.
      TProcessEntry now;
      if (!ReadProcessEntry(e.pid, now) || now.startTime != e.startTime) continue;
      if (::kill(e.pid, sig) == 0) {
        signalled.insert(e.pid);
        any = true;
      }
    }
    if (!any) break;
  }
  return signalled.size();
}

bool TProcessTree::AnyAlive() {
  for (const TProcessEntry& e : Walk(ReadProcessTable(), ::getpid())) {
    if (!e.Zombie()) return true;
  }
  return false;
}
