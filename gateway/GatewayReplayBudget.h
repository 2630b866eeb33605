// The messages that sessions keep after a long poll has delivered them, so that a client that
// lost a poll reply may ask for them again (Last-Event-ID): one byte budget over all sessions,
// the oldest delivered going first when it is passed. A message counts against the budget only
// while its session's queue holds it: once it leaves the queue no replay can reach it, and it is
// let go at once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace ostrakel {

class TGatewayReplayBudget {
 public:
  // What a kept message costs beside its text: the header of the text's allocation and the block
  // that shares it.
  static constexpr size_t kMessageOverhead = 96;

  // One delivered message of a session's queue, as the budget knows it. It lives in the queue's
  // entry (whose address does not change), and its text is kept until the budget lets it go or
  // the session drops it; the session must drop it before the entry goes.
  class TEntry {
   public:
    TEntry() = default;
    TEntry(const TEntry&) = delete;
    TEntry& operator=(const TEntry&) = delete;

   private:
    friend class TGatewayReplayBudget;
    std::shared_ptr<const std::string> Text_;
    TEntry* Older_ = nullptr;
    TEntry* Newer_ = nullptr;
    size_t Cost_ = 0;
  };

  explicit TGatewayReplayBudget(size_t bytes) : Budget_(bytes) {}
  TGatewayReplayBudget(const TGatewayReplayBudget&) = delete;
  TGatewayReplayBudget& operator=(const TGatewayReplayBudget&) = delete;

  static size_t CostOf(const std::string& text) { return text.size() + kMessageOverhead; }

  // Keeps a delivered message in its entry; while the budget is passed the oldest kept messages
  // of any session are let go (their sessions find them gone). A message that costs more than
  // the whole budget is not kept.
  void Keep(TEntry& entry, std::shared_ptr<const std::string> text);
  // The entry's text while it is kept; null once let go.
  std::shared_ptr<const std::string> Text(const TEntry& entry);
  // Lets go of the entry's text: its message leaves its session's queue.
  void Drop(TEntry& entry);
  // What the kept messages cost now, in bytes.
  size_t Bytes();

 private:
  void UnlinkLocked(TEntry& entry);

  const size_t Budget_;
  // Guards every entry's fields, the list and Bytes_. The innermost lock: taken under a session
  // child's QueueLock_, and nothing is taken under it. Every operation is O(1) for the entry
  // concerned (Keep also for each message it pushes out), so that no session's end or flood
  // holds the others' deliveries.
  std::mutex Lock_;
  // The kept entries in the order delivered, linked through the entries themselves.
  TEntry* Oldest_ = nullptr;
  TEntry* Newest_ = nullptr;
  size_t Bytes_ = 0;
};

}  // namespace ostrakel
