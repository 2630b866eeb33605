#include "brastel/http/reply_budget.h"

#include <algorithm>
#include <utility>

#include "brastel/free_memory.h"

namespace brastel::http {

namespace {

// A reply this large leaves memory the allocator would otherwise keep after it is freed: its
// buffers come from the allocator's arenas once its threshold for mapping blocks of their own has
// grown, and a burst of them from many threads' arenas.
constexpr std::uint64_t kLargeReply = std::uint64_t{1} << 20;

}  // namespace

ReplyBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::move(other.budget_)),
      held_(std::exchange(other.held_, 0)),
      largest_(std::exchange(other.largest_, 0)) {}

ReplyBudget::Lease& ReplyBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    end();
    budget_ = std::move(other.budget_);
    held_ = std::exchange(other.held_, 0);
    largest_ = std::exchange(other.largest_, 0);
  }
  return *this;
}

ReplyBudget::Lease::~Lease() { end(); }

bool ReplyBudget::Lease::resize(std::uint64_t bytes) {
  if (budget_ != nullptr && bytes > held_) {
    const std::uint64_t more = bytes - held_;
    std::uint64_t used = budget_->used_.load();
    do {
      if (more > budget_->limit_ - std::min(used, budget_->limit_)) return false;
    } while (!budget_->used_.compare_exchange_weak(used, used + more));
  } else if (budget_ != nullptr) {
    budget_->used_ -= held_ - bytes;
  }
  held_ = bytes;
  largest_ = std::max(largest_, bytes);
  return true;
}

void ReplyBudget::Lease::end() {
  if (budget_ == nullptr) return;
  const std::uint64_t left = budget_->used_ -= held_;
  held_ = 0;
  // Once at the end of a burst, not after each of its replies: the trim walks every arena.
  if (largest_ >= kLargeReply && left < kLargeReply) release_free_memory();
  largest_ = 0;
  budget_.reset();
}

}  // namespace brastel::http
