// Searches while documents are replaced and deleted back to back, against the real daemon: a hit
// whose chunk a concurrent write took away is no result, never a failed search.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brastel/tests/daemon_process.h"
#include "brastel/tests/e2e_helpers.h"
#include "brastel/tests/fake_services.h"
#include "testsupport/tempdir.h"

using namespace std::chrono_literals;

namespace brastel_test {
namespace {

namespace json = brastel::json;

// Several chunks sharing the words the searches ask for; `round` changes the text so every
// re-ingest gives new chunks.
std::string document(const std::string& id, int round) {
  std::string text;
  for (int p = 0; p < 4; ++p) {
    text += "The harbour lighthouse keeps ships safe near the rocks, round " + std::to_string(round) + " part " +
            std::to_string(p) + " of " + id + ", while the keeper writes notes about the weather and tides.\n\n";
  }
  json::Value body;
  body["id"] = id;
  body["owner"] = "crew";
  body["text"] = text;
  return json::dump(body);
}

TEST(BrastelWrites, SearchesNeverFailWhileDocumentsAreReplacedAndDeleted) {
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, "llama_url=" + fake.url() +
                         "\nembedding_model=m\nchunk_chars=128\nchunk_max_chars=200\nchunk_overlap=20"
                         "\nreranker_enabled=true\nreranker_url=" + fake.url() + "\nreranker_model=r");
  const std::vector<std::string> ids = {"a", "b", "c", "d"};
  for (const std::string& id : ids) ASSERT_EQ(daemon.post("/v1/documents", document(id, 0)).status, 201);

  std::atomic<bool> writing{true};
  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<int> searches{0};
  std::atomic<int> hits{0};
  std::vector<std::thread> searchers;
  for (const char* mode : {"dense", "hybrid", "precise"}) {
    searchers.emplace_back([&, mode] {
      const std::string body = std::string("{\"query\":\"harbour lighthouse keeper weather\",\"top_k\":8,") +
                               "\"retrieval_mode\":\"" + mode + "\"}";
      while (writing) {
        const auto reply = daemon.post("/v1/search", body);
        ++searches;
        if (reply.status != 200) {
          std::lock_guard<std::mutex> lock(mutex);
          failures.push_back(std::string(mode) + " " + std::to_string(reply.status) + " " + reply.body);
          continue;
        }
        hits += static_cast<int>(body_of(reply.body).at("count").as_number());
      }
    });
  }
  // Replace every document in turn and delete one now and then, so the index keeps changing under
  // the searches: a bounded number of writes, after which the searchers stop too.
  for (int round = 1; round <= 60; ++round) {
    const std::string& id = ids[static_cast<size_t>(round) % ids.size()];
    if (round % 5 == 0) {
      EXPECT_EQ(daemon.del("/v1/documents/" + id).status, 200);
    } else {
      EXPECT_EQ(daemon.post("/v1/documents", document(id, round)).status, 201);
    }
  }
  writing = false;
  for (auto& t : searchers) t.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << searches.load() << " searches failed, first: "
                                << (failures.empty() ? "" : failures.front());
  EXPECT_GT(searches.load(), 30);
  EXPECT_GT(hits.load(), 0);
}

TEST(BrastelWrites, AWriterWaitsOnlyForWritersOfTheSameDocument) {
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, "llama_url=" + fake.url() + "\nembedding_model=m");
  for (const char* id : {"kept", "other"}) {
    ASSERT_EQ(daemon.post("/v1/documents", doc(id, "Rivers carry sediment to the sea.")).status, 201);
  }
  // Three ingests wait on the embedding server (held at most 20 s by the fake).
  fake.close_gate("SLOW");
  std::vector<std::future<ambtest::HttpReply>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::async(std::launch::async, [&daemon, i] {
      return daemon.post("/v1/documents", doc("slow" + std::to_string(i), "SLOW text number " + std::to_string(i) + "."));
    }));
  }
  ASSERT_TRUE(fake.wait_held(3, 20s));

  // Writes of other documents go ahead meanwhile.
  auto deletion = std::async(std::launch::async, [&] { return daemon.del("/v1/documents/kept"); });
  ASSERT_EQ(deletion.wait_for(10s), std::future_status::ready) << "the delete waited for the embedding calls";
  EXPECT_EQ(deletion.get().status, 200);
  auto ingest = std::async(std::launch::async, [&] {
    return daemon.post("/v1/documents", doc("fresh", "Clouds drift over the hills."));
  });
  ASSERT_EQ(ingest.wait_for(10s), std::future_status::ready) << "the ingest waited for the embedding calls";
  EXPECT_EQ(ingest.get().status, 201);
  // A write of a document being ingested waits for that ingest, and comes after it.
  auto same = std::async(std::launch::async, [&] { return daemon.del("/v1/documents/slow0"); });
  EXPECT_EQ(same.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(fake.wait_held(3, 0s));  // the ingests are still held

  fake.open_gate();
  for (auto& reply : slow) EXPECT_EQ(reply.get().status, 201);
  EXPECT_EQ(same.get().status, 200);
  const auto status = body_of(daemon.get("/v1/status").body);
  EXPECT_EQ(status.at("documents").as_number(), 4);  // other, fresh, slow1, slow2
  EXPECT_EQ(status.at("indexed_chunks").as_number(), 4);
}

}  // namespace
}  // namespace brastel_test
