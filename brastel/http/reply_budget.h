// The memory that the replies of the outside servers may hold at once, all calls together. Each
// call is capped on its own, but many calls at once (searches against a server that answers
// without end, say) would each hold up to their cap; with a budget, a call whose reply would take
// the budget past its limit fails at once instead (and the caller answers 503), and the memory of
// a burst of large replies is handed back to the system once the burst is over.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace brastel::http {

// A call that found the budget spent; the message says so.
class ReplyBudgetExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ReplyBudget {
 public:
  explicit ReplyBudget(std::uint64_t limit) : limit_(limit) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  std::uint64_t limit() const { return limit_; }
  std::uint64_t used() const { return used_.load(); }

  // One call's share of a budget, given back when the lease ends. Without a budget every size is
  // granted. Once a lease that held a large reply ends and no other large reply is held, the
  // memory the allocator keeps free is handed back to the system.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(std::shared_ptr<ReplyBudget> budget) : budget_(std::move(budget)) {}
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    // Makes the share `bytes`: a smaller one always; a larger one only when the budget has room,
    // else false with the share unchanged.
    bool resize(std::uint64_t bytes);
    std::uint64_t held() const { return held_; }

   private:
    void end();

    std::shared_ptr<ReplyBudget> budget_;
    std::uint64_t held_ = 0;
    std::uint64_t largest_ = 0;
  };

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace brastel::http
