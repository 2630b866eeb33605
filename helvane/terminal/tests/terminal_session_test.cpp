// Terminal session on a scripted backend: raw buffer numbering, reads and their waits, observation,
// writes, the single closer, reader failures, and transcript failures that must not hurt the session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>

#include "helvane/terminal/TerminalError.h"
#include "helvane/terminal/TerminalSession.h"
#include "helvane/terminal/TerminalTranscript.h"
#include "helvane/terminal/tests/terminal_fakes.h"
#include "runtime/Tick.h"
#include "testsupport/wait.h"

namespace helvane {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  explicit Fixture(uint32_t capacity = 65536, uint32_t scrollback = 100, uint16_t columns = 20, uint16_t rows = 5) {
    auto backend = std::make_unique<TFakeBackend>(script);
    backend->Start("prog", {}, "/", columns, rows);
    auto transcript =
        std::make_unique<TTerminalTranscript>(&sink, "s1", "REQ-00000001", true, true, true, true, "prefixed");
    session = std::make_unique<TTerminalSession>("s1", std::move(backend), std::move(transcript), columns, rows,
                                                 capacity, scrollback);
  }
  // Waits until the session has received `end` output bytes.
  void WaitForOutput(uint64_t end) {
    ASSERT_TRUE(ambtest::WaitUntil([&] { return session->Snapshot().OutputEndSeq >= end; }))
        << "output did not arrive";
  }
  // Waits until the session is closed and its reader has finished.
  void WaitClosed() { ASSERT_TRUE(ambtest::WaitUntil([&] { return session->CanPrune(); })); }
  TFakeBackend::Script script;
  TFakeSink sink;
  std::unique_ptr<TTerminalSession> session;
};

TEST(TerminalSession, RawBufferDropsFromTheFrontAndReportsMissedOutput) {
  Fixture f(4096);
  f.script.Emit(std::string(10000, 'x'));
  f.WaitForOutput(10000);
  auto info = f.session->Snapshot();
  EXPECT_EQ(info.BufferStartSeq, 5904u);
  EXPECT_EQ(info.OutputEndSeq, 10000u);
  EXPECT_TRUE(info.OutputDropped);
  auto r = f.session->Read(0, 0, 1000);
  EXPECT_TRUE(r.MissedOutput);
  EXPECT_EQ(r.FromSeq, 5904u);
  EXPECT_EQ(r.NextSeq, 6904u);
  EXPECT_EQ(r.Output.size(), 1000u);
  EXPECT_TRUE(r.MoreAvailable);
  EXPECT_EQ(r.Info.ReadCursorSeq, 6904u);
  auto next = f.session->ReadNext(0, 0);
  EXPECT_EQ(next.FromSeq, 6904u);
  EXPECT_EQ(next.NextSeq, 10000u);
  EXPECT_FALSE(next.MoreAvailable);
}

TEST(TerminalSession, ReadsBeyondTheEndAndWaits) {
  Fixture f;
  f.script.Emit("hello");
  f.WaitForOutput(5);
  // Beyond the end: starts at the end, returns at once even with a long wait.
  uint64_t t0 = TickMs();
  auto beyond = f.session->Read(99, 5000, 0);
  EXPECT_EQ(beyond.FromSeq, 5u);
  EXPECT_EQ(beyond.Output, "");
  EXPECT_LT(TickMs() - t0, 1000u);
  // Output waiting: returned at once whatever the wait.
  auto waiting = f.session->Read(0, 5000, 0);
  EXPECT_EQ(waiting.Output, "hello");
  // Idle: waits the full time and says so.
  t0 = TickMs();
  auto idle = f.session->ReadNext(150, 0);
  EXPECT_GE(TickMs() - t0, 150u);
  EXPECT_TRUE(idle.WaitTimedOut);
  EXPECT_EQ(idle.Output, "");
  auto noWait = f.session->ReadNext(0, 0);
  EXPECT_FALSE(noWait.WaitTimedOut);
  // A waiting read sees new output as it arrives (output that comes just before the read starts
  // is returned at once all the same).
  std::atomic<bool> reading{false};
  TTerminalReadResult woken;
  std::thread reader([&] {
    reading = true;
    woken = f.session->ReadNext(5000, 0);
  });
  EXPECT_TRUE(ambtest::WaitUntil([&] { return reading.load(); }));
  f.script.Emit("more");
  reader.join();
  EXPECT_EQ(woken.Output, "more");
  EXPECT_FALSE(woken.WaitTimedOut);
}

TEST(TerminalSession, ReadWindowKeepsCharactersWhole) {
  Fixture f;
  f.script.Emit("a\xC3\xA9z");
  f.WaitForOutput(4);
  auto first = f.session->ReadNext(0, 2);
  EXPECT_EQ(first.Output, "a");
  auto second = f.session->ReadNext(0, 2);
  EXPECT_EQ(second.Output, "\xC3\xA9");
  auto third = f.session->ReadNext(0, 2);
  EXPECT_EQ(third.Output, "z");
  // A window shorter than the character at its start returns that whole character.
  f.script.Emit("\xE4\xB8\xAD\xF0\x9F\x98\x80\xC3\xA9");
  f.WaitForOutput(13);
  for (const char* expected : {"\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xC3\xA9"}) {
    auto r = f.session->ReadNext(0, 1);
    EXPECT_EQ(r.Output, expected);
    EXPECT_EQ(r.NextSeq - r.FromSeq, r.Output.size());
  }
  EXPECT_EQ(f.session->Snapshot().ReadCursorSeq, 13u);
}

TEST(TerminalSession, ObserveReturnsScreenThenNothingNew) {
  Fixture f;
  f.script.Emit("$ ls\r\nfile\r\n$ ");
  f.WaitForOutput(14);
  auto o = f.session->Observe(2000, 0, 6144);
  EXPECT_TRUE(o.Changed);
  EXPECT_EQ(o.Text, "$ ls\nfile\n$");
  EXPECT_EQ(o.RawBytesProcessed, 14u);
  EXPECT_FALSE(o.WaitTimedOut);
  auto again = f.session->Observe(100, 0, 6144);
  EXPECT_FALSE(again.Changed);
  EXPECT_EQ(again.Text, "");
  EXPECT_TRUE(again.WaitTimedOut);
  // With a quiet period, an observation waits until output has stopped for that long.
  f.script.Emit("x");
  uint64_t t0 = TickMs();
  auto quiet = f.session->Observe(3000, 200, 6144);
  EXPECT_TRUE(quiet.Quiet);
  EXPECT_GE(TickMs() - t0, 150u);
  EXPECT_EQ(quiet.Text, "$ ls\nfile\n$ x");
}

TEST(TerminalSession, ProgramEndDeliversEverythingAndClosesOnce) {
  Fixture f;
  f.script.Emit("bye\r\n");
  f.script.End(3);
  f.WaitClosed();
  auto info = f.session->Snapshot();
  EXPECT_FALSE(info.Running);
  EXPECT_TRUE(info.Closed);
  EXPECT_EQ(info.ExitCode, 3);
  EXPECT_EQ(info.OutputEndSeq, 5u);
  EXPECT_EQ(f.script.CloseCalls.load(), 1);
  try {
    f.session->Write("x", false);
    FAIL();
  } catch (const ETerminalError& e) {
    EXPECT_STREQ(e.what(), "Terminal session is closing or closed");
  }
  // A closed session stays readable; closing again is harmless.
  EXPECT_EQ(f.session->Read(0, 0, 0).Output, "bye\r\n");
  f.session->Close();
  EXPECT_EQ(f.script.CloseCalls.load(), 1);
}

TEST(TerminalSession, ProgramEndClosesEvenWhileALeftOverWriterKeepsWriting) {
  // A process the program left behind keeps the terminal full after the program ended: the reader
  // delivers what a finished program can have left buffered, then closes (which ends the writer)
  // instead of reading forever.
  Fixture f(4096);
  {
    std::lock_guard<std::mutex> l(f.script.Lock);
    f.script.Flood = std::string(8192, 'y');
  }
  f.WaitForOutput(100000);
  f.script.End(5);
  f.WaitClosed();
  {
    // Stops the flood, so a reader that did not stop on its own still lets the test end.
    std::lock_guard<std::mutex> l(f.script.Lock);
    f.script.Flood.clear();
  }
  auto info = f.session->Snapshot();
  EXPECT_FALSE(info.Running);
  EXPECT_TRUE(info.Closed);
  EXPECT_EQ(info.ExitCode, 5);
  EXPECT_EQ(f.script.CloseCalls.load(), 1);
}

TEST(TerminalSession, KillClosesExactlyOnce) {
  Fixture f;
  f.session->Signal(tsKill);
  auto info = f.session->Snapshot();
  EXPECT_TRUE(info.Closed);
  EXPECT_FALSE(info.Running);
  EXPECT_FALSE(info.Closing);
  EXPECT_EQ(info.ExitCode, 137);
  EXPECT_EQ(f.script.CloseCalls.load(), 1);
  EXPECT_EQ(f.script.Signals, std::vector<TTerminalSignal>{tsKill});
  EXPECT_THROW(f.session->Signal(tsInterrupt), ETerminalError);
  f.session.reset();
  EXPECT_EQ(f.script.CloseCalls.load(), 1);
  EXPECT_EQ(f.script.Destroyed.load(), 1);
}

TEST(TerminalSession, ReaderFailureEndsSessionWithError) {
  Fixture f;
  {
    std::lock_guard<std::mutex> l(f.script.Lock);
    f.script.ReadFailure = "Could not read from the terminal: boom";
    f.script.CloseFailure = "close failed too";
  }
  f.WaitClosed();
  auto info = f.session->Snapshot();
  EXPECT_EQ(info.Error, "Could not read from the terminal: boom");
  EXPECT_EQ(info.ExitCode, 137);  // the backend's close learned the status
  EXPECT_FALSE(info.Running);
  EXPECT_EQ(f.script.CloseCalls.load(), 1);
}

TEST(TerminalSession, PartialWriteReportsAndRecordsOnlyWhatWasSent) {
  Fixture f;
  f.script.WriteLimit = 3;
  EXPECT_EQ(f.session->Write("abcdef", false), 3);
  EXPECT_EQ(f.script.Written, "abc");
  std::lock_guard<std::mutex> l(f.sink.Lock);
  ASSERT_EQ(f.sink.File.size(), 1u);
  EXPECT_EQ(f.sink.File[0], "REQ-00000001 terminal s1 IN: abc");
}

TEST(TerminalSession, KeysFollowApplicationCursorMode) {
  Fixture f;
  auto plain = f.session->WriteKey("up", false, false, false);
  EXPECT_EQ(plain.Encoding.Bytes, "\x1b[A");
  f.script.Emit("\x1b[?1h");
  ASSERT_TRUE(ambtest::WaitUntil([&] { return f.session->Snapshot().ApplicationCursorKeys; }));
  auto app = f.session->WriteKey("up", false, false, false);
  EXPECT_TRUE(app.ApplicationCursorKeys);
  EXPECT_EQ(app.BytesWritten, 3);
  EXPECT_EQ(f.script.Written, "\x1b[A\x1bOA");
  EXPECT_THROW(f.session->WriteKey("ctrl", false, false, false), ETerminalError);
  EXPECT_EQ(f.script.Written.size(), 6u);
}

TEST(TerminalSession, LogFailuresNeitherEndTheSessionNorFailWrites) {
  Fixture f;
  f.sink.Fail = true;
  f.script.Emit("output while the log is broken");
  f.WaitForOutput(30);
  EXPECT_EQ(f.session->Write("secret\r", true), 7);
  EXPECT_EQ(f.session->WriteKey("enter", false, false, false).BytesWritten, 1);
  auto info = f.session->Snapshot();
  EXPECT_TRUE(info.Running);
  EXPECT_FALSE(info.Closed);
  EXPECT_EQ(info.Error, "");
}

TEST(TerminalSession, ResizeUpdatesScreenOnlyAfterBackendAccepted) {
  Fixture f;
  f.session->Resize(40, 10);
  auto info = f.session->Snapshot();
  EXPECT_EQ(info.Columns, 40);
  EXPECT_EQ(info.Rows, 10);
  EXPECT_THROW(f.session->Resize(32767, 32767), ETerminalError);
  EXPECT_EQ(f.session->Snapshot().Columns, 40);
  EXPECT_EQ(f.script.Resizes.size(), 1u);
}

TEST(TerminalSession, ReadsQueueButReadAndObserveOverlap) {
  Fixture f;
  uint64_t t0 = TickMs();
  std::thread other([&] { f.session->ReadNext(300, 0); });
  f.session->ReadNext(300, 0);
  other.join();
  EXPECT_GE(TickMs() - t0, 590u);  // the second read waited for the first
  t0 = TickMs();
  std::thread observer([&] { f.session->Observe(300, 0, 1000); });
  f.session->ReadNext(300, 0);
  observer.join();
  EXPECT_LT(TickMs() - t0, 590u);
}

TEST(TerminalSession, AWriteWaitingBehindACloseIsRefused) {
  // The first write blocks (a program that does not read its input); a second write queues behind
  // it, then a close. Once the close is asked for, the queued write must neither type into the
  // program nor hold the close up for another write time-out.
  std::mutex lock;
  std::condition_variable cv;
  bool blocked = false, release = false;
  Fixture f;
  f.script.OnWrite = [&](const std::string& data) {
    if (data != "first") return;
    std::unique_lock<std::mutex> l(lock);
    blocked = true;
    cv.notify_all();
    cv.wait_for(l, 5s, [&] { return release; });
  };
  std::thread first([&] { f.session->Write("first", false); });
  {
    std::unique_lock<std::mutex> l(lock);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return blocked; }));
  }
  std::string secondError = "(written)";
  std::atomic<bool> secondStarted{false};
  std::thread second([&] {
    secondStarted = true;
    try {
      f.session->Write("second", false);
    } catch (const ETerminalError& e) {
      secondError = e.what();
    }
  });
  // The second write queues for the first (should it only get there after the close has been
  // asked for, it is refused all the same).
  EXPECT_TRUE(ambtest::WaitUntil([&] { return secondStarted.load(); }));
  std::thread closer([&] { f.session->Close(); });
  // The first write may finish only once the close has been asked for and waits too.
  EXPECT_TRUE(ambtest::WaitUntil([&] { return f.session->CloseRequested(); }));
  {
    std::lock_guard<std::mutex> l(lock);
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  closer.join();
  EXPECT_EQ(secondError, "Terminal session is closing or closed");
  EXPECT_EQ(f.script.Written, "first");
  EXPECT_TRUE(f.session->Snapshot().Closed);
}

TEST(TerminalSession, CloseWakesAWaitingRead) {
  Fixture f;
  // Whether the close lands while the read waits or just before it starts, the read returns at once.
  std::atomic<bool> reading{false};
  std::thread closer([&] {
    EXPECT_TRUE(ambtest::WaitUntil([&] { return reading.load(); }));
    f.session->Close();
  });
  uint64_t t0 = TickMs();
  reading = true;
  auto r = f.session->ReadNext(10000, 0);
  closer.join();
  EXPECT_LT(TickMs() - t0, 5000u);
  EXPECT_TRUE(r.Info.Closed);
  EXPECT_FALSE(r.WaitTimedOut);
}

}  // namespace
}  // namespace helvane
