// Background jobs while the embedding server holds their requests: states and queue order are
// visible, searches still answer, and a deletion waits for the ingest in progress.
#include <gtest/gtest.h>

#include <future>
#include <string>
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

namespace json = brastel::json;

json::Value job(Daemon& daemon, const std::string& id) {
  const auto reply = daemon.get("/v1/jobs/" + id);
  EXPECT_EQ(reply.status, 200) << reply.body;
  return body_of(reply.body);
}

int64_t smallest_chunk_id(Daemon& daemon, const std::string& document) {
  const auto reply = daemon.post("/v1/search", "{\"query\":\"gated text\",\"top_k\":64,\"documents\":[\"" + document + "\"]}");
  const auto parsed = body_of(reply.body);
  int64_t smallest = INT64_MAX;
  for (const auto& hit : parsed.at("hits").as_array()) {
    smallest = std::min<int64_t>(smallest, std::stoll(hit.at("chunk_id").as_string()));
  }
  return smallest;
}

TEST(BrastelJobs, GatedEmbedderShowsStatesAndKeepsSearching) {
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, "llama_url=" + fake.url() + "\nembedding_model=m\nembedding_batch=2");
  ASSERT_EQ(daemon.post("/v1/documents", doc("existing", "An existing document about rivers.", false)).status, 201);

  fake.close_gate("GATED");
  const auto first = body_of(daemon.post("/v1/documents", doc("first", "GATED text of the first job.", true)).body);
  const auto second = body_of(daemon.post("/v1/documents", doc("second", "GATED text of the second job.", true)).body);
  const std::string first_id = first.at("job_id").as_string();
  const std::string second_id = second.at("job_id").as_string();
  ASSERT_TRUE(fake.wait_held(1, 20s));

  // The first job waits for its embeddings, the second one is queued behind it.
  ASSERT_TRUE(ambtest::WaitUntil([&] { return job(daemon, first_id).at("status").as_string() == "embedding"; }, 20s));
  auto state = job(daemon, first_id);
  EXPECT_EQ(state.at("done").as_number(), 0);
  EXPECT_EQ(state.at("total").as_number(), 1);
  EXPECT_EQ(state.at("percent").as_number(), 0);
  EXPECT_EQ(job(daemon, second_id).at("status").as_string(), "queued");
  const auto status = body_of(daemon.get("/v1/status").body);
  EXPECT_EQ(status.at("active_jobs").as_number(), 2);
  EXPECT_EQ(status.at("queued_jobs").as_number(), 1);

  // Searches do not wait for the ingest.
  const auto search = daemon.post("/v1/search", "{\"query\":\"rivers\",\"retrieval_mode\":\"hybrid\"}");
  EXPECT_EQ(search.status, 200);
  EXPECT_EQ(body_of(search.body).at("count").as_number(), 1);

  // Nor does a deletion of another document (one of the job's document would, see writes_e2e_test).
  EXPECT_EQ(daemon.del("/v1/documents/existing").status, 200);
  EXPECT_EQ(job(daemon, first_id).at("status").as_string(), "embedding");

  fake.open_gate();
  ASSERT_TRUE(ambtest::WaitUntil([&] { return job(daemon, second_id).at("status").as_string() == "ready"; }, 20s));
  EXPECT_EQ(job(daemon, first_id).at("status").as_string(), "ready");
  EXPECT_EQ(job(daemon, first_id).at("percent").as_number(), 100);
  // First in, first out: the first job's chunks were stored first.
  EXPECT_LT(smallest_chunk_id(daemon, "first"), smallest_chunk_id(daemon, "second"));
  const auto after = body_of(daemon.get("/v1/status").body);
  EXPECT_EQ(after.at("active_jobs").as_number(), 0);
  EXPECT_EQ(after.at("documents").as_number(), 2);
}

TEST(BrastelJobs, QueueFilledBehindASlowEmbedderAnswers503) {
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, "llama_url=" + fake.url() + "\nembedding_model=m\nmax_queued_bytes=200000\nmax_finished_jobs=3");
  fake.close_gate("GATED");
  const auto running =
      body_of(daemon.post("/v1/documents", doc("running", "GATED text of the running job.", true)).body);
  ASSERT_TRUE(fake.wait_held(1, 20s));

  // 50 KB documents queue until the next one would pass 200,000 bytes.
  std::string text;
  while (text.size() < 50000) text += "Rivers carry water from the hills to the sea. ";
  std::vector<std::string> accepted;
  ambtest::HttpReply refused;
  for (int i = 0; i < 10; ++i) {
    const auto reply = daemon.post("/v1/documents", doc("queued" + std::to_string(i), text, true));
    if (reply.status != 202) {
      refused = reply;
      break;
    }
    accepted.push_back(body_of(reply.body).at("job_id").as_string());
  }
  EXPECT_EQ(accepted.size(), 3u);
  ASSERT_EQ(refused.status, 503);
  const std::string detail = body_of(refused.body).at("detail").as_string();
  EXPECT_EQ(detail.rfind("Ingest queue is full (", 0), 0u) << detail;
  EXPECT_NE(detail.find(" of 200000 bytes queued); retry later"), std::string::npos) << detail;
  EXPECT_EQ(body_of(daemon.get("/v1/status").body).at("queued_jobs").as_number(), 3);
  EXPECT_EQ(daemon.get("/health").status, 200);

  fake.open_gate();
  ASSERT_TRUE(
      ambtest::WaitUntil([&] { return job(daemon, accepted.back()).at("status").as_string() == "ready"; }, 30s));
  // The queue takes documents again, and only the newest three finished jobs are kept.
  const auto again = daemon.post("/v1/documents", doc("again", text, true));
  ASSERT_EQ(again.status, 202) << again.body;
  const std::string again_id = body_of(again.body).at("job_id").as_string();
  ASSERT_TRUE(ambtest::WaitUntil([&] { return job(daemon, again_id).at("status").as_string() == "ready"; }, 30s));
  EXPECT_EQ(daemon.get("/v1/jobs/" + running.at("job_id").as_string()).status, 404);
  EXPECT_EQ(daemon.get("/v1/jobs/" + accepted[0]).status, 404);
  EXPECT_EQ(job(daemon, accepted[1]).at("status").as_string(), "ready");
  EXPECT_EQ(body_of(daemon.get("/v1/status").body).at("documents").as_number(), 5);
}

// Documents queued from many connections at once, toward max_queued_bytes, leave their memory
// free in the C library's pools once the worker is done with them; it goes back to the system when
// the queue has drained.
TEST(BrastelJobs, MemoryOfADrainedQueueGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident sizes of a sanitized daemon say nothing about its own memory";
#endif
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, "llama_url=" + fake.url() + "\nembedding_model=m\nmax_queued_bytes=67108864");
  ASSERT_EQ(daemon.post("/v1/documents", doc("kept", "A kept document about rivers.")).status, 201);
  const pid_t pid = daemon.process().pid();
  const std::size_t before = ambtest::resident_memory_bytes(pid);

  fake.close_gate("GATED");
  ASSERT_EQ(daemon.post("/v1/documents", doc("running", "GATED text of the running job.", true)).status, 202);
  ASSERT_TRUE(fake.wait_held(1, 20s));
  // Some 60 MB of documents under 256 KiB each, from 8 clients at once.
  std::string text;
  while (text.size() < 200000) text += "Rivers carry water from the hills to the sea. ";
  std::vector<std::future<int>> clients;
  for (int c = 0; c < 8; ++c) {
    clients.push_back(std::async(std::launch::async, [&daemon, &text, c] {
      int accepted = 0;
      for (int i = 0; i < 37; ++i) {
        const std::string id = "q" + std::to_string(c) + "_" + std::to_string(i);
        const auto reply = daemon.post("/v1/documents", doc(id, text, true));
        if (reply.status == 202) ++accepted;
      }
      return accepted;
    }));
  }
  int accepted = 0;
  for (auto& client : clients) accepted += client.get();
  EXPECT_GT(accepted, 250);
  const std::size_t full = ambtest::resident_memory_bytes(pid);
  EXPECT_GT(full, before + (std::size_t{40} << 20)) << "the queued texts are held";

  // The worker takes the queue quickly: every job fails at the embedding server.
  fake.set_embedding_status(503);
  fake.open_gate();
  ASSERT_TRUE(ambtest::WaitUntil(
      [&] {
        const auto status = body_of(daemon.get("/v1/status").body);
        return status.at("queued_jobs").as_number() == 0 && status.at("active_jobs").as_number() == 0;
      },
      60s));
  std::size_t now = 0;
  EXPECT_TRUE(ambtest::WaitUntil(
      [&] {
        now = ambtest::resident_memory_bytes(pid);
        return now < before + (std::size_t{24} << 20);
      },
      20s))
      << "resident " << (now >> 20) << " MiB, " << (before >> 20) << " MiB before, " << (full >> 20)
      << " MiB with the queue full";
}

}  // namespace
}  // namespace brastel_test
