// Outside servers that accept a request and never answer, answer without end, or whose name the
// name server never resolves: the daemon gives up after its deadline or at its size cap, answers as
// for an unreachable server, writes of other documents go through meanwhile, and many such replies
// at once hold a bounded amount of memory that is given back afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "brastel/tests/daemon_process.h"
#include "brastel/tests/e2e_helpers.h"
#include "brastel/tests/fake_services.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"
#include "testsupport/wait.h"

using namespace std::chrono_literals;

namespace brastel_test {
namespace {

std::string settings(const FakeServices& fake) {
  return fake_services_settings(fake) + "\nservice_read_timeout_seconds=1\nservice_connect_timeout_seconds=1";
}

TEST(BrastelDeadlines, HungEmbeddingCallEndsAtItsDeadline) {
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, settings(fake));
  ASSERT_EQ(daemon.post("/v1/documents", doc("kept", "A kept document about rivers.")).status, 201);
  fake.hang("HUNG");

  // The hung ingest waits without holding up the write and the deletion of other documents, and
  // ends at its deadline.
  auto hung = std::async(std::launch::async, [&] { return daemon.post("/v1/documents", doc("hung", "HUNG text.")); });
  ASSERT_TRUE(fake.wait_held(1, 20s));
  auto next = std::async(std::launch::async, [&] { return daemon.post("/v1/documents", doc("next", "Next text.")); });
  auto deletion = std::async(std::launch::async, [&] { return daemon.del("/v1/documents/kept"); });

  const auto failed = hung.get();
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "{\"detail\":\"llama-server sent no response bytes for 1 s\",\"error\":\"request_error\"}");
  EXPECT_EQ(next.get().status, 201);
  EXPECT_EQ(deletion.get().status, 200);

  // On the worker, a hung call fails its job and the next job runs.
  const auto job = [&](const std::string& id) { return body_of(daemon.get("/v1/jobs/" + id).body); };
  const std::string hung_job =
      body_of(daemon.post("/v1/documents", doc("hung", "HUNG again.", true)).body).at("job_id").as_string();
  const std::string next_job =
      body_of(daemon.post("/v1/documents", doc("later", "Later text.", true)).body).at("job_id").as_string();
  ASSERT_TRUE(ambtest::WaitUntil([&] { return job(next_job).at("status").as_string() == "ready"; }, 30s));
  const auto failed_job = job(hung_job);
  EXPECT_EQ(failed_job.at("status").as_string(), "failed");
  EXPECT_EQ(failed_job.at("error").as_string(), "llama-server sent no response bytes for 1 s");

  const auto status = body_of(daemon.get("/v1/status").body);
  EXPECT_EQ(status.at("documents").as_number(), 2);  // next and later
  EXPECT_EQ(status.at("active_jobs").as_number(), 0);
}

TEST(BrastelDeadlines, HungRerankerFailsThePreciseSearchOnly) {
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, settings(fake));
  ASSERT_EQ(daemon.post("/v1/documents", doc("slow", "Rivers carry SLOWRANK sediment to the sea.")).status, 201);
  fake.hang("SLOWRANK");  // only the rerank request carries the stored text

  const auto precise = daemon.post("/v1/search", R"({"query":"rivers","retrieval_mode":"precise"})");
  EXPECT_EQ(precise.status, 502);
  EXPECT_EQ(body_of(precise.body).at("detail").as_string(),
            "precise reranker failed: reranker sent no response bytes for 1 s");
  EXPECT_EQ(daemon.post("/v1/search", R"({"query":"rivers","retrieval_mode":"hybrid"})").status, 200);
  EXPECT_EQ(daemon.get("/health").status, 200);
}

TEST(BrastelDeadlines, RepliesThatNeverFinishEndAtTheDeadlineOrTheSizeCap) {
  // The cap of a batch of 32 vectors (the default batch).
  const std::string too_large = "llama-server response larger than 33554432 bytes";
  // The silence deadline is far off: only the whole call's deadline and the size cap can help. A
  // reply that trickles meets a short deadline; the others meet one long enough that only the cap
  // can end them, however slowly a loaded machine moves their bytes.
  const struct {
    StreamFault fault;
    int total_seconds;
    std::string detail;
  } cases[] = {
      {StreamFault::trickle, 2, "llama-server did not finish its response within 2 s"},
      {StreamFault::huge_length, 120, too_large},
      {StreamFault::endless, 120, too_large},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    // A fake of its own, so that no stream of an earlier case still counts as held.
    FakeServices fake;
    ambtest::TempDir dir;
    Daemon daemon(dir, settings(fake) + "\nservice_read_timeout_seconds=30\nservice_total_timeout_seconds=" +
                           std::to_string(c.total_seconds));
    ASSERT_EQ(daemon.post("/v1/documents", doc("kept", "A kept document about rivers.")).status, 201);
    const std::string marker = "STREAM" + std::to_string(n++);
    fake.stream(marker, c.fault);
    const auto start = std::chrono::steady_clock::now();
    auto stuck = std::async(std::launch::async, [&] {
      return daemon.post("/v1/documents", doc("stuck", marker + " text."));
    });
    // The stream has begun; a reply that declares more than the cap is refused at its head, so
    // the stream may already be over.
    ASSERT_TRUE(fake.wait_streamed(1, 20s));
    // Another document: stored while the stuck ingest still waits (or has just failed).
    auto next = std::async(std::launch::async, [&] {
      return daemon.post("/v1/documents", doc("next", "Next text."));
    });
    const auto failed = stuck.get();
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(body_of(failed.body).at("detail").as_string(), c.detail);
    EXPECT_EQ(next.get().status, 201);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

    const auto search = daemon.post("/v1/search", "{\"query\":\"" + marker + "\"}");
    EXPECT_EQ(search.status, 502);
    EXPECT_EQ(body_of(search.body).at("detail").as_string(), c.detail);
    const auto status = body_of(daemon.get("/v1/status").body);
    EXPECT_EQ(status.at("documents").as_number(), 2);  // kept and next
    // A 1 GiB reply and an endless one were cut off at the cap, not held whole.
    EXPECT_LT(ambtest::peak_memory_bytes(daemon.process().pid()), std::size_t{256} << 20);
  }
}

TEST(BrastelDeadlines, ManyEndlessRepliesAtOnceHoldBoundedMemoryAndGiveItBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident sizes of a sanitized daemon say nothing about its own memory";
#endif
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, settings(fake) + "\nservice_read_timeout_seconds=30\nservice_total_timeout_seconds=120");
  ASSERT_EQ(daemon.post("/v1/documents", doc("kept", "A kept document about rivers.")).status, 201);
  const pid_t pid = daemon.process().pid();
  const std::size_t before = ambtest::resident_memory_bytes(pid);

  // 32 searches at once whose embedding replies have no length and no end: each may take 32 MiB
  // before its cap ends it, about 1.5 GiB in all without a bound on all of them together.
  fake.stream("ENDLESS", StreamFault::endless);
  std::vector<std::future<ambtest::HttpReply>> searches;
  for (int i = 0; i < 32; ++i) {
    searches.push_back(std::async(std::launch::async, [&daemon, i] {
      return daemon.post("/v1/search", "{\"query\":\"ENDLESS " + std::to_string(i) + "\"}");
    }));
  }
  for (auto& search : searches) {
    const auto reply = search.get();
    const std::string detail = body_of(reply.body).at("detail").as_string();
    if (reply.status == 503) {
      EXPECT_EQ(detail.rfind("llama-server reply not read: replies being read already hold the ", 0), 0u) << detail;
    } else {
      EXPECT_EQ(reply.status, 502);
      EXPECT_EQ(detail, "llama-server response larger than 33554432 bytes");
    }
  }
  const std::size_t peak = ambtest::peak_memory_bytes(pid);
  EXPECT_LT(peak, before + (std::size_t{512} << 20)) << "peak " << (peak >> 20) << " MiB";
  // And the memory goes back to the system once they are over.
  std::size_t now = 0;
  EXPECT_TRUE(ambtest::WaitUntil(
      [&] {
        now = ambtest::resident_memory_bytes(pid);
        return now < before + (std::size_t{96} << 20);
      },
      20s))
      << "resident " << (now >> 20) << " MiB, " << (before >> 20) << " MiB before";
  EXPECT_EQ(daemon.post("/v1/search", R"({"query":"rivers"})").status, 200);
}

// A name server that takes every question and never answers, seen only by this test and the
// daemon it starts: a private mount namespace in which /etc/resolv.conf names 127.0.0.77.
class SilentNameServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mount namespace is this thread's, and the daemon started from it shares it.
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(0x7F00004D);  // 127.0.0.77
    if (::bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      GTEST_SKIP() << "cannot take port 53 on 127.0.0.77: " << std::strerror(errno);
    }
    const std::string conf = dir_.write("resolv.conf", "nameserver 127.0.0.77\noptions timeout:30 attempts:2\n");
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "cannot put a resolver file in place: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2("/etc/resolv.conf", MNT_DETACH);
    if (udp_ >= 0) ::close(udp_);
  }

  ambtest::TempDir dir_;
  int udp_ = -1;
  bool mounted_ = false;
};

TEST_F(SilentNameServer, TheLookupCountsTowardTheConnectDeadline) {
  Daemon daemon(dir_, "llama_url=http://embed.brastel-test:8080\nembedding_model=m\n"
                      "service_connect_timeout_seconds=1\nservice_total_timeout_seconds=5");
  const std::string detail = "Could not resolve llama-server host within 1 s";
  for (const auto& [target, body] : {std::pair<std::string, std::string>{"/v1/search", R"({"query":"rivers"})"},
                                     {"/v1/documents", doc("new", "Clouds drift over the hills.")}}) {
    SCOPED_TRACE(target);
    const auto start = std::chrono::steady_clock::now();
    const auto reply = daemon.post(target, body);
    // The resolver alone would wait 30 s for each of its two attempts.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(body_of(reply.body).at("detail").as_string(), detail);
  }
  EXPECT_EQ(body_of(daemon.get("/v1/status").body).at("documents").as_number(), 0);
}

}  // namespace
}  // namespace brastel_test
