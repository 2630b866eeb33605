#include "gateway/GatewaySession.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <regex>
#include <set>

#include "gateway/tests/GatewayTestSupport.h"
#include "runtime/Tick.h"
#include "testsupport/tempdir.h"

namespace ostrakel {
namespace {

using namespace ostrakel::test;

class GatewaySessionTest : public testing::Test {
 protected:
  GatewaySessionTest() : Logger_(gllDebug, Dir_.file("gw.log")) {}
  std::string Log() { return ambtest::read_file(Dir_.file("gw.log")); }
  ambtest::TempDir Dir_;
  TGatewayLogger Logger_;
};

TEST(GatewaySessionIds, AreRandomLowerCaseGuidTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = TGatewaySessionManager::GenerateSessionId();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(GatewaySessionTest, CreateAcquireIgnoringCaseRetireAndFreeOnLastRelease) {
  TGatewayConfig config = FakeChildConfig();
  TGatewaySessionManager manager(config, Logger_);
  TGatewaySessionPtr session = manager.CreateSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->RefCount(), 1);
  EXPECT_EQ(manager.SessionCount(), 1);
  EXPECT_NE(Log().find("Session " + session->Id() + " created (1 active)"), std::string::npos);
  pid_t pid = session->Child().Pid();

  std::string upper = session->Id();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  TGatewaySessionPtr again = manager.AcquireSession("  " + upper + " ");
  ASSERT_EQ(again, session);
  EXPECT_EQ(manager.AcquireSession("  "), nullptr);
  EXPECT_EQ(manager.AcquireSession("nope"), nullptr);

  EXPECT_TRUE(manager.RetireSession(session->Id(), "client DELETE"));
  EXPECT_FALSE(manager.RetireSession(session->Id(), "again"));
  EXPECT_NE(Log().find("Session " + session->Id() + " retired: client DELETE"), std::string::npos);
  EXPECT_EQ(manager.AcquireSession(session->Id()), nullptr);
  // Still held twice: the child keeps running until the last release.
  manager.ReleaseSession(again);
  EXPECT_FALSE(process_gone(pid));
  EXPECT_TRUE(session->IsRunning());
  manager.ReleaseSession(session);  // the last hold: the child is stopped on a thread of its own
  EXPECT_TRUE(WaitUntil([&] { return process_gone(pid); }, std::chrono::seconds(20)));
  EXPECT_EQ(manager.SessionCount(), 0);
}

// Whoever gives back the last hold of a retired session does not wait for its child to stop: a
// request's reply is not held by a child that takes its grace time.
TEST_F(GatewaySessionTest, TheLastReleaseOfARetiredSessionDoesNotWaitForItsChild) {
  TGatewayConfig config = FakeChildConfig({"--ignore-term"});
  TGatewaySessionManager manager(config, Logger_);
  TGatewaySessionPtr session = manager.CreateSession();
  std::string response, error;
  // Answered only once the child has set SIGTERM aside.
  ASSERT_TRUE(session->SendRequest(Request("1", "echo"), "1", 120000, response, error)) << error;
  const pid_t pid = session->Child().Pid();
  manager.RetireSession(session->Id(), "client DELETE");
  manager.ReleaseSession(std::move(session));
  EXPECT_FALSE(process_gone(pid));  // in its grace time, which the release did not wait for
  EXPECT_TRUE(WaitUntil([&] { return process_gone(pid); }, std::chrono::seconds(20)));
}

TEST_F(GatewaySessionTest, FailedStartLeavesNoSession) {
  TGatewayConfig config;
  config.Executable = "/no/such/program";
  TGatewaySessionManager manager(config, Logger_);
  EXPECT_THROW(manager.CreateSession(), EStdioMcpProcess);
  EXPECT_EQ(manager.SessionCount(), 0);
  EXPECT_EQ(Log().find("created"), std::string::npos);
}

TEST_F(GatewaySessionTest, ExpiryRulesAndTheCleanupThread) {
  TGatewayConfig config = FakeChildConfig();
  config.SessionTimeout = 300;
  TGatewaySessionManager manager(config, Logger_);
  TGatewaySessionPtr held = manager.CreateSession();
  TGatewaySessionPtr idle = manager.CreateSession();
  pid_t idlePid = idle->Child().Pid();
  manager.ReleaseSession(idle);

  uint64_t later = TickMs() + 10000;
  EXPECT_FALSE(held->IsExpired(later, 300));  // a request holds it
  EXPECT_TRUE(idle->IsExpired(later, 300));
  EXPECT_FALSE(idle->IsExpired(later, 0));   // 0 turns expiry off
  EXPECT_FALSE(idle->IsExpired(1, 300));  // a clock reading before the last activity

  std::string idleId = idle->Id();
  idle.reset();
  ASSERT_TRUE(WaitUntil([&] { return manager.SessionCount() == 1; }, std::chrono::seconds(5)));
  EXPECT_TRUE(WaitUntil([&] { return process_gone(idlePid); }, std::chrono::seconds(5)));
  EXPECT_NE(Log().find("Session " + idleId + " retired: idle timeout"), std::string::npos);
  EXPECT_TRUE(held->IsRunning());
  manager.ReleaseSession(held);
}

TEST_F(GatewaySessionTest, LiveSessionsAreCappedBeforeAnyChildStarts) {
  TGatewayConfig config = FakeChildConfig();
  TGatewayLimits limits;
  limits.Sessions = 2;
  TGatewaySessionManager manager(config, Logger_, limits);
  TGatewaySessionPtr first = manager.CreateSession();
  TGatewaySessionPtr second = manager.CreateSession();
  auto started = [&] {
    const std::string log = Log();
    size_t n = 0;
    for (size_t p = log.find("child started"); p != std::string::npos; p = log.find("child started", p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(started(), 2u);
  try {
    manager.CreateSession();
    ADD_FAILURE() << "a third session was created";
  } catch (const EGatewaySessionLimit& e) {
    EXPECT_STREQ(e.what(), "Zu viele aktive Sessions (höchstens 2)");
  }
  EXPECT_EQ(started(), 2u);
  EXPECT_EQ(manager.SessionCount(), 2);
  // A retired session makes room once its child has been stopped (on a thread of its own).
  manager.RetireSession(first->Id(), "client DELETE");
  manager.ReleaseSession(first);
  TGatewaySessionPtr third;
  ASSERT_TRUE(WaitUntil([&] {
    try {
      third = manager.CreateSession();
    } catch (const EGatewaySessionLimit&) {
    }
    return third != nullptr;
  }, std::chrono::seconds(20)));
  EXPECT_EQ(started(), 3u);
  manager.ReleaseSession(second);
  manager.ReleaseSession(third);
}

TEST_F(GatewaySessionTest, ExpiredSessionsAreStoppedSideBySideAndCountUntilTheirChildIsGone) {
  // Children that ignore SIGTERM each take the whole grace time; one after the other, twelve would
  // take eighteen seconds, and their sessions must hold their places under the cap meanwhile.
  TGatewayConfig config = FakeChildConfig({"--ignore-term"});
  config.SessionTimeout = 300;
  TGatewayLimits limits;
  limits.Sessions = 12;
  TGatewaySessionManager manager(config, Logger_, limits);
  std::vector<TGatewaySessionPtr> held;
  std::vector<pid_t> pids;
  for (int i = 0; i < limits.Sessions; ++i) {
    held.push_back(manager.CreateSession());
    std::string response, error;
    // Answered only once the child has set SIGTERM aside.
    ASSERT_TRUE(held.back()->SendRequest(Request("1", "echo"), "1", 10000, response, error)) << error;
    pids.push_back(held.back()->Child().Pid());
  }
  EXPECT_THROW(manager.CreateSession(), EGatewaySessionLimit);
  // Released together, they expire in the same cleanup round.
  for (auto& session : held) manager.ReleaseSession(std::move(session));
  ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), "retired: idle timeout") == pids.size(); }));
  const auto retired = std::chrono::steady_clock::now();
  EXPECT_EQ(manager.SessionCount(), 0);
  // Retired, but their children are in their grace time: still no room. Room may appear only once a
  // child is gone, which a stalled machine can reach before this check; then the new session goes
  // the same way as the others.
  try {
    TGatewaySessionPtr early = manager.CreateSession();
    EXPECT_TRUE(std::any_of(pids.begin(), pids.end(), [](pid_t pid) { return process_gone(pid); }))
        << "a session was created while every retired child still ran";
    manager.RetireSession(early->Id(), "test");
    manager.ReleaseSession(early);
  } catch (const EGatewaySessionLimit&) {
  }
  EXPECT_LE(children_of(::getpid()).size(), pids.size());
  // Gone and reaped (no zombie left) within a few close times, not twelve of them (18 s): the bound
  // leaves room for a sanitizer build on a loaded machine.
  EXPECT_TRUE(WaitUntil([&] { return children_of(::getpid()).empty(); }, std::chrono::seconds(30)));
  const auto took = std::chrono::steady_clock::now() - retired;
  EXPECT_LT(took, std::chrono::seconds(12)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  TGatewaySessionPtr next = manager.CreateSession();
  ASSERT_TRUE(next);
  manager.ReleaseSession(next);
}

TEST_F(GatewaySessionTest, RetiringFailsTheWaitingCallsSoTheChildStopsAtOnce) {
  TGatewayConfig config = FakeChildConfig();
  config.RequestTimeout = 120000;
  TGatewaySessionManager manager(config, Logger_);
  TGatewaySessionPtr session = manager.CreateSession();
  const pid_t pid = session->Child().Pid();
  TGatewaySessionPtr caller = manager.AcquireSession(session->Id());
  auto waiting = std::async(std::launch::async, [&] {
    std::string response, error;
    caller->SendRequest(Request("1", "sleep", R"({"ms":120000})"), "1", 120000, response, error);
    manager.ReleaseSession(caller);
    return error;
  });
  // Written to the child: the call is registered, so retiring fails it whether or not it waits yet.
  ASSERT_TRUE(WaitUntil([&] { return Log().find("HTTP -> child") != std::string::npos; }));
  manager.RetireSession(session->Id(), "client DELETE");
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "MCP-Session wird geschlossen");
  manager.ReleaseSession(session);  // the last hold: the child is stopped now
  EXPECT_TRUE(WaitUntil([&] { return process_gone(pid); }, std::chrono::seconds(20)));
}

TEST_F(GatewaySessionTest, ShutdownClosesEverySessionEvenHeldOnes) {
  TGatewayConfig config = FakeChildConfig();
  config.SessionTimeout = 0;
  pid_t pid;
  TGatewaySessionPtr held;
  {
    TGatewaySessionManager manager(config, Logger_);
    held = manager.CreateSession();
    pid = held->Child().Pid();
  }
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(held->IsRunning());
}

}  // namespace
}  // namespace ostrakel
