#include "helvane/process/ProcessTree.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "runtime/ChildProcess.h"
#include "runtime/Tick.h"

namespace {

// Guards gSnapshot and gReading (a read of /proc is under way); not held during that read. A leaf
// lock. gSnapshotDone is signalled whenever a read ends.
std::mutex gSnapshotLock;
std::condition_variable gSnapshotDone;
std::shared_ptr<const TProcessSnapshot> gSnapshot;
bool gReading = false;

std::shared_ptr<const TProcessSnapshot> ReadSnapshot(uint64_t tick) {
  auto s = std::make_shared<TProcessSnapshot>();
  s->tick = tick;
  s->self = ::getpid();
  s->entries = ReadProcessTable();
  pid_t selfGroup = 0;
  pid_t selfSession = 0;
  for (size_t i = 0; i < s->entries.size(); ++i) {
    const TProcessEntry& e = s->entries[i];
    s->byPid[e.pid] = i;
    s->childrenOf[e.ppid].push_back(i);
    s->groupsInUse.insert(e.pgid);
    s->groupsInUse.insert(e.sid);
    if (e.pid == s->self) {
      selfGroup = e.pgid;
      selfSession = e.sid;
    }
  }
  for (size_t i = 0; i < s->entries.size(); ++i) {
    const TProcessEntry& e = s->entries[i];
    if (e.ppid != s->self) continue;
    s->adopted.push_back(i);
    // This server's own group and session hold every job started without a session of its own:
    // they tie nothing to a tree.
    for (const pid_t g : {e.pgid, e.sid}) {
      if (g != selfGroup && g != selfSession) s->adoptedInGroup[g].push_back(i);
    }
  }
  return s;
}

}  // namespace

uint64_t TProcessTree::Since(uint64_t maxAgeMs) {
  const uint64_t now = TickMs();
  return now > maxAgeMs ? now - maxAgeMs : 0;
}

// One read at a time, and every caller takes the first read that began late enough for it. A read
// takes longer than the age callers accept when hundreds of jobs stop at once; a caller waiting for
// the lock must then not lose it, read after read, to callers that came later and start reads of
// their own: each read's end wakes every caller, and those it serves return at once.
std::shared_ptr<const TProcessSnapshot> ProcessSnapshotSince(uint64_t minTick) {
  std::unique_lock<std::mutex> lock(gSnapshotLock);
  for (;;) {
    if (gSnapshot && gSnapshot->tick >= minTick) return gSnapshot;
    if (!gReading) break;
    gSnapshotDone.wait(lock);
  }
  gReading = true;
  const uint64_t tick = TickMs();
  lock.unlock();
  std::shared_ptr<const TProcessSnapshot> snapshot;
  try {
    snapshot = ReadSnapshot(tick);
  } catch (...) {
    lock.lock();
    gReading = false;
    gSnapshotDone.notify_all();
    throw;
  }
  lock.lock();
  gSnapshot = snapshot;
  gReading = false;
  gSnapshotDone.notify_all();
  return snapshot;
}

TProcessTree::TProcessTree(pid_t root, std::string marker) : root_(root), marker_(std::move(marker)) {}

bool TProcessTree::CarriesMarker(const TProcessEntry& e) {
  if (marker_.empty() || e.Zombie()) return false;
  const auto it = unmarked_.find(e.pid);
  if (it != unmarked_.end() && it->second == e.startTime) return false;
  switch (MatchProcessEnvironment(e.pid, marker_)) {
    case TEnvironmentMatch::kHolds:
      return true;
    case TEnvironmentMatch::kNotYet:
      // In the midst of an exec (a trap's "setsid cmd &" execs twice just as the job's shell
      // exits): neither the job's nor remembered as not being it.
      undecided_ = true;
      return false;
    case TEnvironmentMatch::kLacks:
      break;
  }
  unmarked_[e.pid] = e.startTime;
  return false;
}

const std::vector<TProcessEntry>& TProcessTree::Walk(const std::shared_ptr<const TProcessSnapshot>& snapshot) {
  if (snapshot == walked_) return found_;
  const TProcessSnapshot& s = *snapshot;
  undecided_ = false;
  // Groups and sessions are tied to the tree only while some process still uses them: an id that
  // nobody uses any more may be handed to an unrelated process.
  std::set<pid_t> groups;
  for (const pid_t g : groups_) {
    if (s.groupsInUse.count(g) > 0) groups.insert(g);
  }
  groups.insert(root_);

  std::set<pid_t> members = {root_};
  std::deque<pid_t> pending = {root_};
  std::set<pid_t> groupsVisited;
  auto add = [&](const TProcessEntry& e) {
    if (e.pid == s.self || !members.insert(e.pid).second) return;
    pending.push_back(e.pid);
  };
  auto visitGroup = [&](pid_t g) {
    if (!groupsVisited.insert(g).second) return;
    groups.insert(g);
    const auto it = s.adoptedInGroup.find(g);
    if (it == s.adoptedInGroup.end()) return;
    for (const size_t i : it->second) {
      if (!TChildProcess::IsOwnChild(s.entries[i].pid)) add(s.entries[i]);
    }
  };
  for (const auto& [pid, startTime] : known_) {
    const auto it = s.byPid.find(pid);
    if (it != s.byPid.end() && s.entries[it->second].startTime == startTime) add(s.entries[it->second]);
  }
  for (const pid_t g : std::set<pid_t>(groups)) visitGroup(g);
  // Processes of the job that left its tree and its groups, adopted here when their parent ended.
  for (const size_t i : s.adopted) {
    const TProcessEntry& e = s.entries[i];
    if (members.count(e.pid) == 0 && !TChildProcess::IsOwnChild(e.pid) && CarriesMarker(e)) add(e);
  }
  while (!pending.empty()) {
    const pid_t pid = pending.front();
    pending.pop_front();
    const auto self = s.byPid.find(pid);
    if (self != s.byPid.end() && pid != root_) {
      const TProcessEntry& e = s.entries[self->second];
      visitGroup(e.pgid);
      visitGroup(e.sid);
    }
    const auto kids = s.childrenOf.find(pid);
    if (kids == s.childrenOf.end()) continue;
    for (const size_t i : kids->second) add(s.entries[i]);
  }

  known_.clear();
  found_.clear();
  for (const pid_t pid : members) {
    if (pid == root_) continue;
    const auto it = s.byPid.find(pid);
    if (it == s.byPid.end()) continue;
    known_[pid] = s.entries[it->second].startTime;
    found_.push_back(s.entries[it->second]);
  }
  groups_.swap(groups);
  walked_ = snapshot;
  return found_;
}

void TProcessTree::Refresh(uint64_t minTick) { Walk(ProcessSnapshotSince(minTick)); }

size_t TProcessTree::Signal(int sig, uint64_t minTick, int rounds) {
  std::set<pid_t> signalled;
  for (int round = 0; round < rounds; ++round) {
    const std::vector<TProcessEntry> found = Walk(ProcessSnapshotSince(minTick));
    // A process the walk could not yet tell is looked at again in the next round.
    bool any = undecided_;
    for (const TProcessEntry& e : found) {
      if (e.Zombie() || signalled.count(e.pid) > 0) continue;
      // Checked again right before the signal: the id must still name the process the walk found.
      TProcessEntry now;
      if (!ReadProcessEntry(e.pid, now) || now.startTime != e.startTime || now.Zombie()) continue;
      if (::kill(e.pid, sig) == 0) {
        signalled.insert(e.pid);
        any = true;
      }
    }
    if (!any) break;
    minTick = TickMs() + 1;  // a snapshot read after these signals
  }
  return signalled.size();
}

bool TProcessTree::AnyAlive(uint64_t minTick) {
  for (const TProcessEntry& e : Walk(ProcessSnapshotSince(minTick))) {
    if (!e.Zombie()) return true;
  }
  return undecided_;
}
