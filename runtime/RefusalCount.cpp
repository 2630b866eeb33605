#include "runtime/RefusalCount.h"

#include <utility>

#include "runtime/Tick.h"

TRefusalCount::TRefusalCount(std::string what, std::string reply, TReport report)
    : what_(std::move(what)), reply_(std::move(reply)), report_(std::move(report)) {}

void TRefusalCount::Add(const std::string& why) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++count_;
  why_ = why;
  ReportLocked(false);
}

void TRefusalCount::Flush(bool force) {
  std::lock_guard<std::mutex> guard(mutex_);
  ReportLocked(force);
}

bool TRefusalCount::Pending() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return count_ > 0;
}

void TRefusalCount::ReportLocked(bool force) {
  if (count_ == 0) return;
  const uint64_t now = TickMs();
  if (!force && reportedMs_ != 0 && now - reportedMs_ < 1000) return;
  if (report_) {
    report_("refused " + std::to_string(count_) + " " + what_ + (count_ == 1 ? "" : "s") + " with " + reply_ + ": " +
            why_);
  }
  count_ = 0;
  reportedMs_ = now;
}
