#include "brastel/http/refusal_log.h"

#include <gtest/gtest.h>

#include <string>

namespace brastel::http {
namespace {

using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(RefusalLog, WritesTheFirstRefusalsOfEachAccountAndMinuteAndCountsTheRest) {
  RefusalLog log;
  const auto t0 = RefusalLog::Clock::time_point{} + 1000h;
  const auto full = [](const std::string& account) {
    return [account] { return "full " + account + "\n"; };
  };
  std::string out;
  // A flood from one account within a minute, and a few from another.
  for (int i = 0; i < 10000; ++i) out += log.refused("uid 7", full("uid 7"), t0 + i * 1ms);
  for (int i = 0; i < 2; ++i) out += log.refused("uid 8", full("uid 8"), t0 + 5s);
  EXPECT_EQ(out, "full uid 7\nfull uid 7\nfull uid 7\nfull uid 8\nfull uid 8\n");
  EXPECT_EQ(log.ended(t0 + 59s), "");

  // The next refusal after the minute writes the count of the minute before it, then starts anew.
  out = log.refused("uid 7", full("uid 7"), t0 + 61s);
  EXPECT_EQ(out,
            "brastel: refused 9997 more connections of uid 7 within 60 s (only the first 3 of each account and "
            "minute are written in full)\nfull uid 7\n");
  for (int i = 0; i < 3; ++i) out = log.refused("uid 7", full("uid 7"), t0 + 62s);
  EXPECT_EQ(out, "");

  // A minute that ends in silence is written by the next look, and only once; an account with
  // nothing held back has nothing to write.
  out = log.ended(t0 + 125s);
  EXPECT_EQ(out,
            "brastel: refused 1 more connection of uid 7 within 60 s (only the first 3 of each account and minute "
            "are written in full)\n");
  EXPECT_EQ(log.ended(t0 + 200s), "");
  // A forgotten account starts with full lines again.
  EXPECT_EQ(log.refused("uid 7", full("uid 7"), t0 + 300s), "full uid 7\n");
}

TEST(RefusalLog, AFloodAddsABoundedAmountPerAccountAndMinute) {
  RefusalLog log;
  const auto t0 = RefusalLog::Clock::time_point{} + 1000h;
  std::string out;
  // An hour of a refusal every 10 ms from two accounts.
  for (int ms = 0; ms < 3600 * 1000; ms += 10) {
    for (const char* account : {"uid 7", "an unknown account"}) {
      out += log.refused(account, [] { return std::string(181, 'x') + "\n"; }, t0 + std::chrono::milliseconds(ms));
    }
  }
  out += log.ended(t0 + 2h);
  EXPECT_EQ(count_of(out, std::string(181, 'x')), 2u * 60 * 3);
  EXPECT_EQ(count_of(out, "brastel: refused 5997 more connections of "), 2u * 60);
  EXPECT_LT(out.size(), 2u * 60 * (3 * 182 + 140));
}

}  // namespace
}  // namespace brastel::http
