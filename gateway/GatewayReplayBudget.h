// The messages that sessions keep after a long poll has delivered them, so that a client that
// lost a poll reply may ask for them again (Last-Event-ID): one byte budget over all sessions,
// the oldest delivered going first when it is passed.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace ostrakel {

class TGatewayReplayBudget {
 public:
  explicit TGatewayReplayBudget(size_t bytes) : Budget_(bytes) {}
  TGatewayReplayBudget(const TGatewayReplayBudget&) = delete;
  TGatewayReplayBudget& operator=(const TGatewayReplayBudget&) = delete;

  // Keeps a delivered message for its owner (a session's child), which holds it only weakly from
  // now; while the budget is passed the oldest kept messages of any owner are let go (their
  // owners find them gone). A message larger than the whole budget is not kept.
  void Keep(const void* owner, std::shared_ptr<const std::string> text);
  // Lets go of everything kept for the owner (its session ends).
  void Release(const void* owner);
  // The bytes kept now.
  size_t Bytes();

 private:
  struct TKept {
    const void* Owner;
    std::shared_ptr<const std::string> Text;
  };

  const size_t Budget_;
  // Guards Kept_ and Bytes_. The innermost lock: taken under a session child's QueueLock_, and
  // nothing is taken under it (the texts let go are freed after it is released).
  std::mutex Lock_;
  std::deque<TKept> Kept_;  // in the order delivered, oldest first
  size_t Bytes_ = 0;
};

}  // namespace ostrakel
