// Session runner on scripted backends: ids, limits, pruning, failed opens, lookups and logging.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "helvane/terminal/TerminalError.h"
#include "helvane/terminal/TerminalRunner.h"
#include "helvane/terminal/tests/terminal_fakes.h"
#include "runtime/Tick.h"
#include "testsupport/wait.h"

namespace helvane {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  explicit Fixture(int32_t maximumSessions = 4, uint32_t maximumOutput = 65536)
      : runner(&sink, maximumSessions, maximumOutput, 100, 100, true, false, false, false, "prefixed",
               [this] {
                 if (beforeStart) beforeStart();
                 std::lock_guard<std::mutex> l(scriptsLock);
                 if (!factoryFailure.empty()) throw ETerminalError(factoryFailure);
                 scripts.emplace_back();
                 scripts.back().StartFailure = startFailure;
                 return std::make_unique<TFakeBackend>(scripts.back());
               }) {}
  TTerminalSessionInfo Open(const std::string& id, const std::string& request = "REQ-00000001") {
    return runner.Open("prog", nullptr, "/work", id, request, 80, 24);
  }
  std::string ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  TFakeSink sink;
  std::mutex scriptsLock;                   // opens may run side by side
  std::list<TFakeBackend::Script> scripts;  // stable addresses
  std::string startFailure, factoryFailure;
  std::function<void()> beforeStart;        // run by every open as its program is about to start
  TTerminalRunner runner;
};

TEST(TerminalRunner, LimitsAreAtLeastTheirMinimum) {
  Fixture f(0, 1000);
  EXPECT_EQ(f.runner.MaximumSessions(), 1);
  EXPECT_EQ(f.runner.MaximumOutputBytes(), 4096u);
}

TEST(TerminalRunner, FullTablePrunesOnlyFinishedSessions) {
  Fixture f(1);
  f.Open("first");
  EXPECT_EQ(f.ErrorOf([&] { f.Open("second"); }), "Maximum number of interactive terminal sessions reached");
  f.scripts.front().End(0);
  ASSERT_TRUE(ambtest::WaitUntil([&] { return !f.runner.Status("first").Running; }));
  // The ended session stays listed until room is needed; it can be pruned once its reader is done.
  EXPECT_EQ(f.runner.ListSessions().size(), 1u);
  ASSERT_TRUE(ambtest::WaitUntil([&] { return f.ErrorOf([&] { f.Open("second"); }).empty(); }));
  auto list = f.runner.ListSessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].SessionId, "second");
  EXPECT_EQ(f.ErrorOf([&] { f.runner.Status("first"); }), "Unknown terminal session_id: first");
  EXPECT_EQ(f.scripts.front().Destroyed.load(), 1);
}

TEST(TerminalRunner, ConcurrentOpensMakeRoomFromClosedSessions) {
  // Every open that gets a slot waits at the start of its program until all that can get one
  // have: the opens overlap for certain, as an agent's parallel calls do.
  const struct {
    int32_t maximum, running, closed, opens, expected;
  } cases[] = {
      {16, 0, 16, 8, 8},  // room is made from closed sessions for every one
      {4, 2, 2, 5, 2},    // only as many as closed sessions can make room for
      {4, 1, 0, 6, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "maximum " << c.maximum << ", running " << c.running << ", closed "
                                    << c.closed << ", opens " << c.opens);
    Fixture f(c.maximum);
    for (int i = 0; i < c.closed; ++i) {
      f.Open("closed" + std::to_string(i));
      f.runner.Close("closed" + std::to_string(i));
    }
    for (int i = 0; i < c.running; ++i) f.Open("running" + std::to_string(i));
    std::mutex lock;
    std::condition_variable cv;
    int starting = 0;
    f.beforeStart = [&] {
      std::unique_lock<std::mutex> l(lock);
      ++starting;
      cv.notify_all();
      cv.wait_for(l, 10s, [&] { return starting >= c.expected; });
    };
    std::atomic<int> opened{0};
    std::vector<std::string> refusals(static_cast<size_t>(c.opens));
    std::vector<std::thread> threads;
    for (int i = 0; i < c.opens; ++i) {
      threads.emplace_back([&, i] {
        std::string error = f.ErrorOf([&] { f.Open("new" + std::to_string(i)); });
        if (error.empty()) {
          opened++;
        } else {
          refusals[static_cast<size_t>(i)] = error;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(opened.load(), c.expected);
    for (const auto& refusal : refusals) {
      if (!refusal.empty()) {
        EXPECT_EQ(refusal, "Maximum number of interactive terminal sessions reached");
      }
    }
    // The running sessions stay; closed ones went only as far as room was needed.
    auto list = f.runner.ListSessions();
    EXPECT_EQ(static_cast<int>(list.size()), std::min(c.maximum, c.running + c.closed + c.expected));
    int running = 0;
    for (const auto& info : list) running += info.SessionId.rfind("running", 0) == 0 ? 1 : 0;
    EXPECT_EQ(running, c.running);
  }
}

TEST(TerminalRunner, IdsAreNormalisedAndUnique) {
  Fixture f;
  EXPECT_EQ(f.Open("  build ").SessionId, "build");
  EXPECT_EQ(f.ErrorOf([&] { f.Open("Build"); }), "A terminal session already uses session_id Build");
  EXPECT_EQ(f.Open("", "REQ-00000003").SessionId, "REQ-00000003-term");
  EXPECT_EQ(f.ErrorOf([&] { f.Open("   ", "REQ-00000003"); }),
            "A terminal session already uses session_id REQ-00000003-term");
  EXPECT_EQ(f.ErrorOf([&] { f.Open("a/b"); }), "session_id contains an invalid character");
  EXPECT_EQ(f.ErrorOf([&] { f.Open("a b"); }), "session_id contains an invalid character");
  EXPECT_EQ(f.ErrorOf([&] { f.Open(std::string(129, 'x')); }), "session_id must not exceed 128 characters");
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "\xC3\xA9";  // 100 characters in 200 bytes
  EXPECT_EQ(f.ErrorOf([&] { f.Open(accented); }), "session_id contains an invalid character");
  // A character beyond U+FFFF counts twice, as in UTF-16: 64 of them fit, 65 do not.
  std::string faces;
  for (int i = 0; i < 64; ++i) faces += "\xF0\x9F\x98\x80";
  EXPECT_EQ(f.ErrorOf([&] { f.Open(faces); }), "session_id contains an invalid character");
  EXPECT_EQ(f.ErrorOf([&] { f.Open(faces + "\xF0\x9F\x98\x80"); }), "session_id must not exceed 128 characters");
  EXPECT_EQ(f.Open(std::string(128, 'y')).SessionId, std::string(128, 'y'));
  std::string generated = TTerminalRunner::NormalizeSessionId("", " ");
  EXPECT_EQ(generated.size(), 21u);
  EXPECT_EQ(generated.substr(0, 5), "term-");
  // Lookups trim and ignore case; errors quote the id as passed.
  EXPECT_EQ(f.runner.Status(" BUILD ").SessionId, "build");
  EXPECT_EQ(f.ErrorOf([&] { f.runner.Status(" nope "); }), "Unknown terminal session_id:  nope ");
  std::lock_guard<std::mutex> l(f.sink.Lock);
  ASSERT_FALSE(f.sink.Lines.empty());
  EXPECT_EQ(f.sink.Lines[0], "REQ-00000001 terminal build opened PID 4242: prog");
}

TEST(TerminalRunner, FailedOpensLeaveTheTableUnchanged) {
  Fixture f;
  TJson mixed = TJson::array({"-c", 5});
  EXPECT_EQ(f.ErrorOf([&] { f.runner.Open("prog", &mixed, "/", "x", "REQ-1", 80, 24); }),
            "terminal_open arguments must contain only strings");
  f.startFailure = "Could not start prog: No such file or directory";
  EXPECT_EQ(f.ErrorOf([&] { f.Open("y"); }), "Could not start prog: No such file or directory");
  EXPECT_EQ(f.scripts.back().Destroyed.load(), 1);
  EXPECT_EQ(f.scripts.back().CloseCalls.load(), 0);
  f.startFailure.clear();
  f.factoryFailure = "Interactive PTY terminals are currently supported only on Windows and Linux";
  EXPECT_EQ(f.ErrorOf([&] { f.Open("z"); }), f.factoryFailure);
  f.factoryFailure.clear();
  EXPECT_NE(f.ErrorOf([&] { f.runner.Open("prog", nullptr, "/", "big", "REQ-1", 32767, 32767); }).find("exceeds"),
            std::string::npos);
  EXPECT_TRUE(f.runner.ListSessions().empty());
  // A log failure after the program started does not undo the open.
  f.sink.Fail = true;
  EXPECT_EQ(f.Open("logged").SessionId, "logged");
  EXPECT_EQ(f.runner.ListSessions().size(), 1u);
}

TEST(TerminalRunner, CloseKeepsTheSessionListedAndReadable) {
  Fixture f;
  f.Open("s");
  f.scripts.back().Emit("data");
  ASSERT_TRUE(ambtest::WaitUntil([&] { return f.runner.Status("s").OutputEndSeq >= 4; }));
  auto first = f.runner.Close("s");
  EXPECT_TRUE(first.Closed);
  auto second = f.runner.Close("S");
  EXPECT_TRUE(second.Closed);
  EXPECT_EQ(second.ExitCode, first.ExitCode);
  EXPECT_EQ(f.scripts.back().CloseCalls.load(), 1);
  EXPECT_EQ(f.runner.ListSessions().size(), 1u);
  EXPECT_EQ(f.runner.Read("s", 0, 0, 0).Output, "data");
}

TEST(TerminalRunner, SessionClosedDuringAWaitingReadSurvivesUntilTheReadEnds) {
  Fixture f(1);
  f.Open("s");
  // Whether the close lands while the read waits or just before it starts, the read returns at
  // once, and the session outlives the pruning for as long as the read holds it.
  std::atomic<bool> reading{false};
  std::thread reader([&] {
    uint64_t t0 = TickMs();
    reading = true;
    auto r = f.runner.ReadNext("s", 10000, 0);
    EXPECT_TRUE(r.Info.Closed);
    EXPECT_LT(TickMs() - t0, 5000u);
  });
  EXPECT_TRUE(ambtest::WaitUntil([&] { return reading.load(); }));
  f.runner.Close("s");
  // Pruned by the next open while the read may still hold it.
  f.Open("t");
  reader.join();
  EXPECT_EQ(f.runner.ListSessions().size(), 1u);
}

TEST(TerminalRunner, CloseAllClosesTheSessionsSideBySide) {
  // Each backend's close stands for a program that ignores the hang-up: it returns only once every
  // session's close has begun, which never happens when they are closed one after another.
  constexpr int kSessions = 3;
  std::mutex lock;
  std::condition_variable cv;
  int begun = 0;
  std::atomic<int> overlapped{0};
  Fixture f(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    f.Open("s" + std::to_string(i));
    f.scripts.back().OnClose = [&] {
      std::unique_lock<std::mutex> l(lock);
      ++begun;
      cv.notify_all();
      if (cv.wait_for(l, 3s, [&] { return begun == kSessions; })) overlapped++;
    };
  }
  f.runner.CloseAll();
  EXPECT_EQ(overlapped.load(), kSessions);
  for (const auto& info : f.runner.ListSessions()) EXPECT_TRUE(info.Closed) << info.SessionId;
  for (auto& script : f.scripts) EXPECT_EQ(script.CloseCalls.load(), 1);
}

}  // namespace
}  // namespace helvane
