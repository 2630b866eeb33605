// Refusals of one kind (connections answered 503, sessions refused at a cap) reported as a count,
// at most one line a second: a storm of them adds a bounded amount to the log, whatever its size.
// The first refusal after a quiet second is reported at once, the ones after it when a second has
// passed since that report (at the next refusal, or at a Flush).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class TRefusalCount {
 public:
  using TReport = std::function<void(const std::string&)>;

  // what: the refused thing, in the singular ("connection"); reply: how it was answered ("503").
  // report is called with "refused 3 connections with 503: <why of the last one>".
  TRefusalCount(std::string what, std::string reply, TReport report);
  TRefusalCount(const TRefusalCount&) = delete;
  TRefusalCount& operator=(const TRefusalCount&) = delete;

  // Counts one refusal; reports what is counted when the last report is a second old.
  void Add(const std::string& why);
  // Reports what is counted and not yet reported: once the last report is a second old, or now
  // (force). For a caller that comes by regularly (once a second) and at the end.
  void Flush(bool force);
  // Whether refusals wait to be reported.
  bool Pending() const;

 private:
  void ReportLocked(bool force);

  const std::string what_;
  const std::string reply_;
  const TReport report_;
  // Guards the fields below. Reports are made under it, so that their counts add up in order;
  // the report may take only locks that are innermost (a logger's).
  mutable std::mutex mutex_;
  uint64_t count_ = 0;
  std::string why_;
  uint64_t reportedMs_ = 0;  // when the last report was made; 0 before the first
};
