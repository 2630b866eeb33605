// Searches while documents are replaced and deleted back to back, against the real daemon: a hit
// whose chunk a concurrent write took away is no result, never a failed search.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brastel/tests/daemon_process.h"
#include "brastel/tests/e2e_helpers.h"
#include "brastel/tests/fake_services.h"
#include "testsupport/tempdir.h"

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

}  // namespace
}  // namespace brastel_test
