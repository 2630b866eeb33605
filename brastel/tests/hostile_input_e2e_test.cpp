// The real daemon under input meant to hurt it: documents whose labels would multiply their size,
// bodies that cost far more than their bytes, and clients that send slowly or not at all.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brastel/json/json.h"
#include "brastel/tests/daemon_process.h"
#include "brastel/tests/e2e_helpers.h"
#include "brastel/tests/fake_services.h"
#include "testsupport/net.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"
#include "testsupport/wait.h"

using namespace std::chrono_literals;

namespace brastel_test {
namespace {

namespace json = brastel::json;

std::uintmax_t stored_bytes(const ambtest::TempDir& dir) {
  std::uintmax_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(dir.file(std::string("brastel.sqlite3") + suffix), ec);
    if (!ec) total += size;
  }
  return total;
}

TEST(BrastelHostileInput, HeadingRunDocumentStoresWithinASmallMultipleOfItsSize) {
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, "llama_url=" + fake.url() + "\nembedding_model=fake-embed\n");

  // 4,000 one-line headings (every line a label of its own) ahead of 200 KB of prose: before the
  // label was bounded, each of the ~110 chunks stored all 48 KB of headings.
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "Topic " + std::to_string(100000 + i) + "\n\n";
  const std::string sentence = "The quick brown fox jumps over the lazy dog near the river bank. ";
  while (text.size() < 250000) {
    for (int i = 0; i < 12; ++i) text += sentence;
    text += "\n\n";
  }
  json::Value body;
  body["id"] = "headings";
  body["text"] = text;
  const std::string request = json::dump(body);
  const auto reply = daemon.post("/v1/documents", request);
  ASSERT_EQ(reply.status, 201) << reply.body;

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("brastel.sqlite3").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*), sum(length(section)), max(length(section)) FROM chunks", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  const auto chunks = sqlite3_column_int64(stmt, 0);
  const auto label_bytes = sqlite3_column_int64(stmt, 1);
  const auto longest = sqlite3_column_int64(stmt, 2);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_GT(chunks, 100);
  EXPECT_LE(longest, 512);
  EXPECT_LE(label_bytes, chunks * 512);
  // Text, full-text index and labels together: a small multiple of the request, not a product.
  // The headings the label leaves out are stored as text too, each number a term of the full-text
  // index, which takes the whole from about 3.2 to about 4.1 times the request.
  EXPECT_LT(stored_bytes(dir), 5 * request.size()) << stored_bytes(dir) << " bytes for " << request.size();

  // A search answers labels of the same bounded size.
  const auto hits = daemon.post("/v1/search", "{\"query\":\"quick brown fox\",\"top_k\":64}");
  ASSERT_EQ(hits.status, 200);
  EXPECT_LT(hits.body.size(), 64u * (2800 + 512 + 400));
}

TEST(BrastelHostileInput, IllFormedUtf8IsRefusedBeforeAnythingIsStoredOrSent) {
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, "llama_url=" + fake.url() + "\nembedding_model=fake-embed\n"
                     "reranker_enabled=true\nreranker_url=" + fake.url() + "\nreranker_model=rr\n");
  const std::string text = "\"text\":\"Whales sing to each other across the ocean.\"";
  struct Case {
    std::string target;
    std::string body;
  };
  // One ill-formed string in each place a request carries text: a lone 0xFF, a cut-short
  // character, an encoded surrogate and an overlong form.
  const std::vector<Case> cases = {
      {"/v1/documents", "{\"id\":\"x\xFF\"," + text + "}"},
      {"/v1/documents", "{\"id\":\"x\"," + std::string("\"text\":\"Whales sing \xE2\x82.\"") + "}"},
      {"/v1/documents", "{\"id\":\"x\"," + text + ",\"owner\":\"\xED\xA0\x80\"}"},
      {"/v1/documents", "{\"id\":\"x\"," + text + ",\"name\":\"\xC0\xAF\"}"},
      {"/v1/documents", "{\"id\":\"x\"," + text + ",\"source\":\"s\xFF\"}"},
      {"/v1/documents", "{\"id\":\"x\"," + text + ",\"metadata\":{\"tag\":\"\xFF\"}}"},
      {"/v1/documents", "{\"id\":\"x\"," + text + ",\"metadata\":{\"t\xFF\":1}}"},
      {"/v1/documents", "{\"id\":\"x\xFF\"," + text + ",\"async\":true}"},
      {"/v1/search", "{\"query\":\"whales \xFF\"}"},
      {"/v1/search", "{\"query\":\"whales\",\"retrieval_mode\":\"hybrid\",\"owner\":\"\xF5\x80\x80\x80\"}"},
      {"/v1/search", "{\"query\":\"whales\",\"retrieval_mode\":\"precise\",\"documents\":[\"a\",\"\xC3\"]}"},
      {"/v1/search", "{\"query\":\"whales\",\"retrieval_mode\":\"dense\xFF\"}"},
  };
  for (const Case& c : cases) {
    const auto reply = daemon.post(c.target, c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    const json::Value error = json::parse(reply.body);
    EXPECT_EQ(error.at("error").as_string(), "request_error");
    const std::string detail = error.at("detail").as_string();
    EXPECT_EQ(detail.rfind("JSON parse error at byte ", 0), 0u) << detail;
    EXPECT_NE(detail.find(": Invalid UTF-8 in string"), std::string::npos) << detail;
  }
  // Nothing was stored, queued or sent on to either outside service.
  const json::Value status = json::parse(daemon.get("/v1/status").body);
  EXPECT_EQ(status.at("documents").as_number(), 0);
  EXPECT_EQ(status.at("stored_chunks_for_model").as_number(), 0);
  EXPECT_EQ(status.at("active_jobs").as_number(), 0);
  EXPECT_EQ(fake.embedding_requests(), 0u);
  EXPECT_TRUE(fake.rerank_requests().empty());

  // Well-formed text in every one of those places is taken, and every reply is well-formed.
  const std::string good = "{\"id\":\"caf\xC3\xA9\",\"text\":\"Whales sing to each other across the ocean "
                           "\xF0\x9F\x90\x8B.\",\"owner\":\"\xC3\xB8\",\"name\":\"n\xC3\xA9\",\"source\":\"s\","
                           "\"metadata\":{\"t\xC3\xA9\":\"\xE2\x82\xAC\"}}";
  ASSERT_EQ(daemon.post("/v1/documents", good).status, 201);
  const auto found = daemon.post("/v1/search", "{\"query\":\"whales \xF0\x9F\x90\x8B\",\"retrieval_mode\":\"hybrid\","
                                               "\"owner\":\"\xC3\xB8\",\"documents\":[\"caf\xC3\xA9\"]}");
  ASSERT_EQ(found.status, 200) << found.body;
  const json::Value hits = json::parse(found.body);
  ASSERT_EQ(hits.at("count").as_number(), 1);
  EXPECT_EQ(hits.at("hits").as_array()[0].at("document_id").as_string(), "caf\xC3\xA9");
}

TEST(BrastelHostileInput, AQueryLongerThanTheBoundIsRefusedBeforeItCostsAnything) {
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, "llama_url=" + fake.url() + "\nembedding_model=fake-embed\nmax_query_bytes=40000\n");
  ASSERT_EQ(daemon.post("/v1/documents", "{\"id\":\"whales\",\"text\":\"Whales sing to each other across the "
                                         "ocean.\"}").status, 201);
  // Distinct words, each a term of its own for the full-text search: about 2 MB of them would hold
  // a core for many seconds.
  auto query_of = [](std::size_t bytes) {
    std::string query = "whales";
    for (int n = 0; query.size() < bytes; ++n) query += " w" + std::to_string(n);
    query.resize(bytes);
    json::Value body;
    body["query"] = query;
    body["retrieval_mode"] = "hybrid";
    return json::dump(body);
  };
  const std::size_t embedded = fake.embedding_requests();
  for (std::size_t bytes : {std::size_t{40001}, std::size_t{2} << 20}) {
    const auto reply = daemon.post("/v1/search", query_of(bytes));
    EXPECT_EQ(reply.status, 422) << bytes;
    EXPECT_EQ(json::parse(reply.body).at("detail").as_string(), "query must be at most 40000 bytes");
  }
  EXPECT_EQ(fake.embedding_requests(), embedded);
  // Up to the bound a query is searched as ever.
  const auto reply = daemon.post("/v1/search", query_of(40000));
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
  const json::Value hits = json::parse(reply.body);
  ASSERT_EQ(hits.at("count").as_number(), 1);
  EXPECT_EQ(hits.at("hits").as_array()[0].at("document_id").as_string(), "whales");
}

TEST(BrastelHostileInput, ValueDenseBodiesStayWithinAFewTimesTheirSizeUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitized daemon reserves terabytes of shadow address space at start and cannot run under
  // an address-space limit at all.
  GTEST_SKIP() << "not meaningful under sanitizers";
#endif
  FakeServices fake;
  ambtest::TempDir dir;
  // The daemon runs with its address space limited to what it needs idle (threads and allocator
  // arenas, about 160 MiB) plus eight times the largest body sent: a body that cost thirty times
  // its size could not be parsed and would be answered with an allocation failure, or not at all.
  constexpr size_t kBody = 16 << 20;
  constexpr size_t kLimitKiB = (256 << 10) + 8 * (kBody >> 10);
  const int port = ambtest::free_port();
  const std::string conf = dir.write("brastel.conf", "listen=127.0.0.1\nport=" + std::to_string(port) + "\ndb_path=" +
                                                        dir.file("brastel.sqlite3") + "\nllama_url=" + fake.url() +
                                                        "\nembedding_model=fake-embed\n");
  ambtest::SpawnOptions options;
  options.args = {"-c", "ulimit -v " + std::to_string(kLimitKiB) + " && exec \"$0\" \"$@\"", BRASTEL_BIN, "--config",
                  conf};
  options.env_set = {{"MALLOC_ARENA_MAX", "2"}};
  ambtest::Process daemon("/bin/sh", options);
  ASSERT_TRUE(ambtest::wait_for_port(port, 20s)) << daemon.stderr_text();

  std::string zeros = "[0";
  while (zeros.size() + 3 <= kBody) zeros += ",0";
  zeros += "]";
  std::string strings = "{\"query\":\"x\",\"documents\":[\"d\"";
  while (strings.size() + 6 <= kBody) strings += ",\"d\"";
  strings += "]}";
  for (const std::string* body : {&zeros, &strings}) {
    const auto reply = ambtest::http_request(port, "POST", "/v1/search", *body, {}, 60s);
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find("Too many values for the body size"), std::string::npos) << reply.body.substr(0, 200);
  }
  // A document of about the same size is still taken: its text costs about its own length.
  std::string text;
  const std::string paragraph = "Rivers carry water from the hills down to the sea and shape the land. ";
  while (text.size() + 2 * paragraph.size() + 2 < kBody) text += paragraph + paragraph + "\n\n";
  json::Value document;
  document["id"] = "rivers";
  document["text"] = text;
  const auto stored = ambtest::http_request(port, "POST", "/v1/documents", json::dump(document), {}, 120s);
  EXPECT_EQ(stored.status, 201) << stored.body.substr(0, 200);
  EXPECT_EQ(ambtest::http_request(port, "GET", "/health").status, 200);
  EXPECT_TRUE(daemon.running());
}

TEST(BrastelHostileInput, TricklingClientsAreCutWhileOthersAreServed) {
  FakeServices fake;
  ambtest::TempDir dir;
  Daemon daemon(dir, "llama_url=" + fake.url() + "\nembedding_model=fake-embed\n");

  // 300 clients send their request head a byte at a time and never finish it.
  const std::string head = "GET /health HTTP/1.1\r\nX-Slow: " + std::string(200, 's');
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    const int fd = ambtest::connect_tcp(daemon.port());
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  std::vector<std::string> replies(slow.size());
  size_t answered = 0;
  int served = 0;
  // Bounded: the daemon gives a head 10 s; 40 rounds of about half a second each is ample.
  for (int round = 0; round < 40 && answered < slow.size(); ++round) {
    for (size_t i = 0; i < slow.size(); ++i) {
      if (slow[i] < 0) continue;
      ::send(slow[i], &head[static_cast<size_t>(round) % head.size()], 1, MSG_NOSIGNAL);
      pollfd p{slow[i], POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        replies[i] = ambtest::recv_until_close(slow[i], 5s);
        ::close(slow[i]);
        slow[i] = -1;
        ++answered;
      }
    }
    // Meanwhile an ordinary client is answered as usual.
    const auto health = ambtest::http_request(daemon.port(), "GET", "/health", "", {}, 5s);
    EXPECT_EQ(health.status, 200);
    served += health.status == 200;
    std::this_thread::sleep_for(400ms);
  }
  for (int fd : slow) {
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(answered, slow.size());
  EXPECT_GT(served, 10);
  const std::string detail = "Timed out while reading headers";
  for (const auto& reply : replies) {
    EXPECT_EQ(ambtest::parse_http_reply(reply).body, "{\"error\":\"bad_request\",\"detail\":\"" + detail + "\"}");
  }
}

TEST(BrastelHostileInput, TricklersBeyondTheCapOfALowDescriptorLimitLeaveRoomForSearches) {
  FakeServices fake;
  ambtest::TempDir dir;
  // 100 descriptors give room for (100 - 64) / 2 = 18 client connections.
  constexpr int kDescriptors = 100;
  constexpr std::size_t kTricklers = 45;
  const int port = ambtest::free_port();
  const std::string conf = dir.write("brastel.conf", "listen=127.0.0.1\nport=" + std::to_string(port) + "\ndb_path=" +
                                                        dir.file("brastel.sqlite3") + "\nllama_url=" + fake.url() +
                                                        "\nembedding_model=fake-embed\n");
  ambtest::SpawnOptions options;
  options.args = {"-c", "ulimit -n " + std::to_string(kDescriptors) + " && exec \"$0\" \"$@\"", BRASTEL_BIN,
                  "--config", conf};
  ambtest::Process daemon("/bin/sh", options);
  ASSERT_TRUE(ambtest::wait_for_port(port, 20s)) << daemon.stderr_text();
  json::Value document;
  document["id"] = "whales";
  document["text"] = "Whales are large marine mammals that sing to each other across the ocean.";
  ASSERT_EQ(ambtest::http_request(port, "POST", "/v1/documents", json::dump(document)).status, 201);

  // The tricklers send a head a byte every 50 ms and never finish it; one that is closed comes
  // back at once, so the daemon stays at its cap with more waiting. Bounded to 30 s.
  std::atomic<bool> stop{false};
  std::atomic<int> closed{0};
  std::thread tricklers([&] {
    const std::string head = "GET /health HTTP/1.1\r\nX-Slow: " + std::string(1000, 's');
    std::vector<int> fds(kTricklers, -1);
    for (std::size_t step = 0; step < 600 && !stop; ++step) {
      for (int& fd : fds) {
        if (fd < 0) fd = ambtest::connect_tcp(port);
        if (fd < 0) continue;
        ::send(fd, &head[step % head.size()], 1, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          ::close(fd);
          fd = -1;
          ++closed;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  });
  ambtest::WaitUntil([&] { return closed > 0; }, 5s);
  json::Value query;
  query["query"] = "whales singing in the ocean";
  query["retrieval_mode"] = "dense";
  for (int round = 0; round < 5; ++round) {
    // Bounded waits: a client left in the listen queue would wait for a trickler's 10 s deadline.
    const auto health = ambtest::http_request(port, "GET", "/health", "", {}, 5s);
    EXPECT_EQ(health.status, 200) << round;
    const auto search = ambtest::http_request(port, "POST", "/v1/search", json::dump(query), {}, 5s);
    EXPECT_EQ(search.status, 200) << round << " " << search.body;
    if (search.status == 200) {
      const auto hits = json::parse(search.body).at("hits").as_array();
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].at("document_id").as_string(), "whales");
    }
  }
  stop = true;
  tricklers.join();
  EXPECT_GT(closed, 0) << "the daemon never reached its cap";
  EXPECT_TRUE(daemon.running());
}

}  // namespace
}  // namespace brastel_test
