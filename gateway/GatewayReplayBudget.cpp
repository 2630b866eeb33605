/*
 * Keeps delivered message texts in a doubly linked list threaded through the entries, oldest
 * first, and charges each text's size plus a fixed overhead against one shared byte budget. Keep
 * appends at the newest end and evicts from the oldest end; Drop and UnlinkLocked remove a single
 * entry in constant time.
 */
#include "gateway/GatewayReplayBudget.h"

#include <vector>

namespace ostrakel {

void TGatewayReplayBudget::Keep(TEntry& entry, std::shared_ptr<const std::string> text) {
  if (!text || CostOf(*text) > Budget_) return;  // it would only push out everything else
  // Declared before the guard, so evicted texts are destroyed after the lock is released.
  std::vector<std::shared_ptr<const std::string>> dropped;  // freed after the lock
  std::lock_guard<std::mutex> guard(Lock_);
  // Re-keeping an entry unlinks its old text first, so its cost is never counted twice.
  if (entry.Text_) {
    UnlinkLocked(entry);
    dropped.push_back(std::move(entry.Text_));
  }
  entry.Text_ = std::move(text);
  entry.Cost_ = CostOf(*entry.Text_);
  entry.Older_ = Newest_;
  entry.Newer_ = nullptr;
  if (Newest_ != nullptr) {
    Newest_->Newer_ = &entry;
  } else {
    Oldest_ = &entry;
  }
  Newest_ = &entry;
  Bytes_ += entry.Cost_;
  // This stops before reaching the new entry, because its cost alone fits within the budget.
  while (Bytes_ > Budget_) {
    TEntry& oldest = *Oldest_;
    UnlinkLocked(oldest);
    dropped.push_back(std::move(oldest.Text_));
  }
}

std::shared_ptr<const std::string> TGatewayReplayBudget::Text(const TEntry& entry) {
  std::lock_guard<std::mutex> guard(Lock_);
  return entry.Text_;
}

void TGatewayReplayBudget::Drop(TEntry& entry) {
  std::shared_ptr<const std::string> text;  // freed after the lock
  std::lock_guard<std::mutex> guard(Lock_);
  if (!entry.Text_) return;
  UnlinkLocked(entry);
  text = std::move(entry.Text_);
}

size_t TGatewayReplayBudget::Bytes() {
  std::lock_guard<std::mutex> guard(Lock_);
  return Bytes_;
}

void TGatewayReplayBudget::UnlinkLocked(TEntry& entry) {
  if (entry.Older_ != nullptr) {
    entry.Older_->Newer_ = entry.Newer_;
  } else {
    Oldest_ = entry.Newer_;
  }
  if (entry.Newer_ != nullptr) {
    entry.Newer_->Older_ = entry.Older_;
  } else {
    Newest_ = entry.Older_;
  }
  entry.Older_ = entry.Newer_ = nullptr;
  Bytes_ -= entry.Cost_;
  // Zeroing the cost means a later unlink cannot subtract it a second time.
  entry.Cost_ = 0;
}

}  // namespace ostrakel
