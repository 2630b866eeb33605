#include "gateway/GatewayReplayBudget.h"

#include <vector>

namespace ostrakel {

void TGatewayReplayBudget::Keep(const void* owner, std::shared_ptr<const std::string> text) {
  if (!text || text->size() > Budget_) return;  // it would only push out everything else
  std::vector<std::shared_ptr<const std::string>> dropped;
  {
    std::lock_guard<std::mutex> guard(Lock_);
    Bytes_ += text->size();
    Kept_.push_back({owner, std::move(text)});
    while (!Kept_.empty() && Bytes_ > Budget_) {
      Bytes_ -= Kept_.front().Text->size();
      dropped.push_back(std::move(Kept_.front().Text));
      Kept_.pop_front();
    }
  }
}

void TGatewayReplayBudget::Release(const void* owner) {
  std::vector<std::shared_ptr<const std::string>> dropped;
  {
    std::lock_guard<std::mutex> guard(Lock_);
    std::deque<TKept> others;
    for (TKept& kept : Kept_) {
      if (kept.Owner == owner) {
        Bytes_ -= kept.Text->size();
        dropped.push_back(std::move(kept.Text));
      } else {
        others.push_back(std::move(kept));
      }
    }
    Kept_.swap(others);
  }
}

size_t TGatewayReplayBudget::Bytes() {
  std::lock_guard<std::mutex> guard(Lock_);
  return Bytes_;
}

}  // namespace ostrakel
