// The application object driven directly through its router, with in-process fake transports
// for the embedding and reranking servers and a real SQLite file.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "brastel/app.h"
#include "brastel/json/json.h"
#include "brastel/json/utf8.h"
#include "brastel/store.h"
#include "testsupport/tempdir.h"
#include "testsupport/wait.h"

namespace json = brastel::json;
namespace http = brastel::http;
using namespace std::chrono_literals;

namespace {

// Splits text into lower-case words of ASCII letters and digits only. Every other byte, including
// punctuation and each byte of a multi-byte UTF-8 character, ends the current word. For example
// "Cats, purr2!" gives {"cats", "purr2"}. Both fakes use it, so the embedder and the reranker
// agree on what a word is.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // The appended space is a separator, so a word running to the end of the text is still flushed
  // into the result.
  for (char c : text + " ") {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      // Setting bit 0x20 turns 'A'..'Z' into 'a'..'z' and leaves digits unchanged, because
      // '0'..'9' (0x30..0x39) already have that bit set.
      word.push_back(static_cast<char>(c | 0x20));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// A deterministic embedder: one constant component plus hashed word counts. The word "zebra" is
// ignored so that only the full-text search can find it.
class FakeEmbedder {
 public:
  // Guards gated, fail_status and batch_sizes as the transport reads them; the condition variable
  // below waits on it.
  std::mutex mutex;
  std::condition_variable cv;
  bool gated = false;              // batch requests (more than one text) wait while set, at most 20 s
  int fail_status = 0;             // reply with this status when not 0
  std::vector<int> batch_sizes;    // texts per request
  // Counts requests currently parked at the gate. Tests poll it to know that a batch is being held
  // before they check job states.
  std::atomic<int> waiting{0};
  // Atomic so a test can change it while the App's worker is embedding; vectors built afterwards
  // get the new length.
  std::atomic<std::size_t> dimension{16};  // components of every vector

  // The returned callable keeps a pointer to this object, so the embedder must outlive every App
  // built with it; the fixture declares it before app for that reason.
  http::Transport transport() {
    return [this](const http::Url&, const std::string& path, const std::string& body, const http::HeaderList&) {
      EXPECT_EQ(path, "/v1/embeddings");
      const json::Value request = json::parse(body);
      const json::Array& input = request.at("input").as_array();
      {
        std::unique_lock<std::mutex> lock(mutex);
        // The batch size is recorded before the gate is checked, so a request that is held or
        // failed is still counted.
        batch_sizes.push_back(static_cast<int>(input.size()));
        // Only requests with more than one text are held. A query embedding is a single text, so
        // searches keep working while an ingest's batches wait.
        if (gated && input.size() > 1) {
          ++waiting;
          // Bounded, so that a test failing with the gate closed still ends.
          cv.wait_for(lock, std::chrono::seconds(20), [this] { return !gated; });
          --waiting;
        }
        // The failure status is checked after the gate. A held request that is released while
        // fail_status is set therefore still fails.
        if (fail_status != 0) return http::ClientResponse{fail_status, {}, "embedder down"};
      }
      json::Value reply;
      json::Value& data = reply["data"];
      data = json::Array{};
      for (std::size_t i = 0; i < input.size(); ++i) {
        // Component 0 is always 1, so no vector is all zeros; a text made only of "zebra" gives
        // (1, 0, …, 0). Each other word adds 1 to one of the remaining dimension − 1 buckets,
        // which is 15 buckets at the default 16.
        std::vector<double> v(dimension, 0.0);
        v[0] = 1.0;
        for (const std::string& w : words_of(input[i].as_string())) {
          if (w == "zebra") continue;
          // Different words may land in the same bucket, so unrelated texts can share components.
          v[1 + std::hash<std::string>{}(w) % (v.size() - 1)] += 1.0;
        }
        json::Value item;
        // Each item carries its position in the request so the client can pair vectors with texts.
        item["index"] = static_cast<double>(i);
        item["embedding"] = json::Array(v.begin(), v.end());
        data.push_back(std::move(item));
      }
      return http::ClientResponse{200, {}, json::dump(reply)};
    };
  }
  // Clears the flag under the mutex before notifying, so every parked request's wait predicate
  // sees false and all of them resume.
  void open_gate() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      gated = false;
    }
    cv.notify_all();
  }
};

// Scores each document by how many query words it contains.
class FakeReranker {
 public:
  // Atomic because requests come from the App's threads while the test thread sets and reads these
  // values.
  std::atomic<int> fail_status{0};
  std::atomic<int> calls{0};
  http::Transport transport() {
    return [this](const http::Url&, const std::string& path, const std::string& body, const http::HeaderList&) {
      EXPECT_EQ(path, "/v1/rerank");
      ++calls;
      // Fails before the body is parsed, but calls is already incremented, so failed calls are
      // counted too.
      if (fail_status != 0) return http::ClientResponse{fail_status, {}, "reranker broke"};
      const json::Value request = json::parse(body);
      // The score counts matching (document word, query word) pairs, so repeated words add up.
      // "engines roar during launch" against kRockets matches each query word once, giving 4.
      const std::vector<std::string> query = words_of(request.at("query").as_string());
      json::Value reply;
      json::Value& results = reply["results"];
      results = json::Array{};
      const json::Array& docs = request.at("documents").as_array();
      for (std::size_t i = 0; i < docs.size(); ++i) {
        double score = 0;
        for (const std::string& w : words_of(docs[i].as_string())) {
          for (const std::string& q : query) score += (w == q) ? 1.0 : 0.0;
        }
        json::Value item;
        item["index"] = static_cast<double>(i);
        item["relevance_score"] = score;
        results.push_back(std::move(item));
      }
      return http::ClientResponse{200, {}, json::dump(reply)};
    };
  }
};

// Members are destroyed in reverse order, so app goes before the fakes whose transports it holds
// and before the temporary directory that holds its database.
class AppTest : public ::testing::Test {
 protected:
  // Small chunk sizes and an embedding batch of 2 make each short constant below one chunk and
  // multi-paragraph texts several chunks. The URLs only have to pass the startup checks, since the
  // fake transports receive them and ignore them.
  brastel::Config base_config() {
    brastel::Config config;
    config.db_path = dir.file("db.sqlite3");
    config.llama_url = "http://127.0.0.1:9";
    config.chunk_chars = 128;
    config.chunk_max_chars = 200;
    config.chunk_overlap = 20;
    config.embedding_batch = 2;
    config.reranker_enabled = true;
    config.reranker_url = "http://127.0.0.1:9";
    config.reranker_model = "rerank";
    return config;
  }
  void start(const brastel::Config& config) {
    app = std::make_unique<brastel::App>(config, embedder.transport(), reranker.transport());
  }
  // Requests carry no headers; the App is driven through handle() with no socket.
  http::Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    http::Request request;
    request.method = method;
    request.target = target;
    request.body = body;
    return app->handle(request);
  }
  // A status mismatch is recorded, but the body is still parsed and returned, so the caller sees
  // the reply in the failure message.
  json::Value call_json(const std::string& method, const std::string& target, const std::string& body = "",
                        int expected_status = 200) {
    const http::Response r = call(method, target, body);
    EXPECT_EQ(r.status, expected_status) << method << " " << target << " " << body << " -> " << r.body;
    return json::parse(r.body);
  }
  json::Value search(const std::string& body) { return call_json("POST", "/v1/search", body); }
  std::vector<std::string> hit_documents(const json::Value& reply) {
    std::vector<std::string> ids;
    for (const json::Value& hit : reply.at("hits").as_array()) ids.push_back(hit.at("document_id").as_string());
    return ids;
  }
  // Polls every 5 ms for up to 20 s. On timeout it records a failure and still returns the last
  // job state it read.
  json::Value wait_for_job(const std::string& id, const std::string& status) {
    json::Value job;
    const bool reached = ambtest::WaitUntil(
        [&] {
          job = call_json("GET", "/v1/jobs/" + id);
          return job.at("status").as_string() == status;
        },
        20s, 5ms);
    if (!reached) ADD_FAILURE() << "job " << id << " never reached " << status << ": " << json::dump(job);
    return job;
  }

  ambtest::TempDir dir;
  FakeEmbedder embedder;
  FakeReranker reranker;
  std::unique_ptr<brastel::App> app;
};

// Each of these paragraphs is under chunk_chars, and each is stored as a single chunk, as the
// status counts below show.
const std::string kCats =
    "Cats sleep most of the day in warm places. They purr when they are content and calm.";
const std::string kRockets =
    "Rockets burn fuel to climb into orbit. Engines roar loudly during every launch sequence.";
// The only constant with the word the fake embedder ignores, so only full-text search can match
// "zebra".
const std::string kZebra = "A zebra stood quietly near the river bank. Nobody noticed the animal at all.";

// Splices the extra members in before the closing brace of the dumped object. For example,
// doc("a", "t", "\"async\":true") gives {"id":"a","text":"t","async":true}. extra must be a member
// list without braces.
std::string doc(const std::string& id, const std::string& text, const std::string& extra = "") {
  json::Value body;
  body["id"] = id;
  body["text"] = text;
  std::string out = json::dump(body);
  if (!extra.empty()) out = out.substr(0, out.size() - 1) + "," + extra + "}";
  return out;
}

TEST_F(AppTest, RoutesAndErrorBodies) {
  start(base_config());
  // The query string is dropped before routing, so "/health?x=1" still reaches the health route.
  EXPECT_EQ(call("GET", "/health?x=1").body, "{\"ok\":true,\"service\":\"brastel\",\"version\":\"0.3.1\"}");
  // Method and path must match exactly. Lower-case methods, HEAD, trailing slashes, an empty id
  // segment and a different case in the path all fall through to this reply.
  const std::string unknown = "{\"detail\":\"Unknown endpoint\",\"error\":\"not_found\"}";
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/health/"}, {"POST", "/health"}, {"get", "/health"}, {"DELETE", "/v1/documents/"},
           {"GET", "/v1/jobs/"}, {"DELETE", "/v1/documents"}, {"GET", "/v1/search"}, {"HEAD", "/health"},
           {"GET", "/V1/status"}, {"GET", "/v1/status/"}, {"PUT", "/v1/documents/a"}}) {
    const http::Response r = call(method, target);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(r.body, unknown) << method << " " << target;
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  }
  // "%5F" decodes to '_', so the jobs route matches and the reply is "Job not found" rather than
  // "Unknown endpoint".
  EXPECT_EQ(call("GET", "/v1/jobs/job%5Fx").body, "{\"detail\":\"Job not found\",\"error\":\"not_found\"}");
  EXPECT_EQ(call("DELETE", "/v1/documents/nothing?x").body,
            "{\"detail\":\"Document not found\",\"error\":\"not_found\"}");
  // A body that is not valid JSON answers 400 with the parser's byte offset in the detail.
  const http::Response bad = call("POST", "/v1/documents", "[");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"detail\":\"JSON parse error at byte 1: Unexpected end of input\",\"error\":\"request_error\"}");
}

TEST_F(AppTest, StatusOnEmptyDatabase) {
  brastel::Config config = base_config();
  config.reranker_enabled = false;
  start(config);
  // Keys come out sorted. The dimension is 0 while nothing is indexed, and with the reranker off
  // "precise" is missing from both the modes and the capabilities.
  EXPECT_EQ(call("GET", "/v1/status").body,
            "{\"active_jobs\":0,\"dimension\":0,\"documents\":0,\"embedding_model\":\"embed\",\"index\":\"flat-exact\","
            "\"indexed_chunks\":0,\"llama_url\":\"http://127.0.0.1:9\",\"ok\":true,\"precise_available\":false,"
            "\"queued_jobs\":0,\"reranker_enabled\":false,\"retrieval_capabilities\":{\"dense\":true,\"hybrid\":true,"
            "\"precise\":false},\"retrieval_modes\":\"dense,hybrid\",\"stored_chunks_for_model\":0}");
}

TEST_F(AppTest, StartupChecksInOrder) {
  struct Case {
    std::function<void(brastel::Config&)> change;
    std::string message;
  };
  // Each case breaks one setting and expects its own message. The llama_url case also breaks the
  // port, yet expects the llama_url message, so that check runs before the port check.
  const Case cases[] = {
      {[](brastel::Config& c) { c.port = 0; }, "Invalid listen port"},
      {[](brastel::Config& c) { c.port = 65536; }, "Invalid listen port"},
      {[](brastel::Config& c) { c.embedding_batch = 0; }, "embedding_batch must be > 0"},
      {[](brastel::Config& c) { c.default_top_k = 65; }, "Invalid top_k configuration"},
      {[](brastel::Config& c) { c.default_top_k = 0; }, "Invalid top_k configuration"},
      {[](brastel::Config& c) { c.hybrid_rrf_k = 0; }, "Invalid hybrid retrieval configuration"},
      {[](brastel::Config& c) { c.hybrid_dense_k = 0; }, "Invalid hybrid retrieval configuration"},
      {[](brastel::Config& c) { c.hybrid_bm25_k = 0; }, "Invalid hybrid retrieval configuration"},
      {[](brastel::Config& c) { c.service_connect_timeout_seconds = 0; }, "Invalid service timeout configuration"},
      {[](brastel::Config& c) { c.service_read_timeout_seconds = 0; }, "Invalid service timeout configuration"},
      {[](brastel::Config& c) { c.service_total_timeout_seconds = 0; }, "Invalid service timeout configuration"},
      {[](brastel::Config& c) { c.reranker_url = ""; }, "reranker_url must not be empty when reranker is enabled"},
      {[](brastel::Config& c) { c.reranker_model = ""; }, "reranker_model must not be empty when reranker is enabled"},
      {[](brastel::Config& c) { c.llama_url = ""; c.port = 0; },
       "llama_url must be configured (for example http://192.168.1.50:8080)"},
      {[](brastel::Config& c) { c.llama_url = "https://x"; }, "Only http:// llama URLs are supported in brastel v0"},
      {[](brastel::Config& c) { c.embedding_model = ""; }, "embedding_model must not be empty"},
  };
  for (const Case& c : cases) {
    brastel::Config config = base_config();
    c.change(config);
    try {
      // Empty transports are enough, because each of these configurations throws from the
      // constructor.
      brastel::App app(config, {}, {});
      ADD_FAILURE() << "started: " << c.message;
    } catch (const std::exception& e) {
      // Only the message is compared; the exception type is not checked.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The database is created before the settings are checked.
  struct stat st;
  EXPECT_EQ(::stat(base_config().db_path.c_str(), &st), 0);
  // A disabled reranker needs no URL.
  brastel::Config config = base_config();
  config.reranker_enabled = false;
  config.reranker_url = "";
  // A disabled reranker needs no URL, so this configuration constructs without throwing.
  EXPECT_NO_THROW({ brastel::App probe(config, {}, {}); });
}

TEST_F(AppTest, IngestValidation) {
  start(base_config());
  // A body that is not an object, or not valid JSON, answers 400. A missing or wrongly typed field
  // answers 422. Both carry the "request_error" code. Whitespace-only text passes validation but
  // yields no chunks.
  const std::pair<std::string, std::pair<int, std::string>> cases[] = {
      {"1", {400, "Body must be a JSON object"}},
      {"{\"id\":\"a\" ", {400, "JSON parse error at byte 10: Expected ','"}},
      {"{}", {422, "id is required"}},
      {"{\"id\":5,\"text\":\"t\"}", {422, "id is required"}},
      {"{\"id\":\"\",\"text\":\"t\"}", {422, "id is required"}},
      {"{\"id\":\"a\"}", {422, "text is required"}},
      {"{\"id\":\"a\",\"text\":\"x\",\"metadata\":[]}", {422, "metadata must be an object"}},
      {"{\"id\":\"a\",\"text\":\"x\",\"metadata\":null}", {422, "metadata must be an object"}},
      {"{\"id\":\"a\",\"text\":\"x\",\"async\":true,\"metadata\":1}", {422, "metadata must be an object"}},
      {"{\"id\":\"a\",\"text\":\" \\n\\n\\t \"}", {422, "Document produced no chunks"}},
  };
  for (const auto& [body, expected] : cases) {
    const http::Response r = call("POST", "/v1/documents", body);
    EXPECT_EQ(r.status, expected.first) << body;
    EXPECT_EQ(json::parse(r.body).at("detail").as_string(), expected.second) << body;
    EXPECT_EQ(json::parse(r.body).at("error").as_string(), "request_error") << body;
  }
  EXPECT_EQ(call_json("GET", "/v1/status").at("documents").as_number(), 0);
  // The rejected asynchronous request above still used up a job number.
  const std::string job = call_json("POST", "/v1/documents", doc("a", kCats, "\"async\":true"), 202).at("job_id").as_string();
  // rfind('_') takes the last segment of the id, which is the job counter.
  EXPECT_EQ(job.substr(job.rfind('_')), "_2") << job;
}

// Every row of a query against the daemon's database file, columns joined with "|".
std::vector<std::string> db_rows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) row += "|";
        // The text pointer is taken before the byte count, so the length matches the converted
        // text and embedded bytes are kept.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        if (text) row.append(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      }
      rows.push_back(row);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

TEST_F(AppTest, IngestStoresTheDocumentRecord) {
  const brastel::Config config = base_config();
  start(config);
  // Without owner, name or source, the row gets an empty owner, the id as its name, and the name
  // as its source.
  call_json("POST", "/v1/documents", doc("a", kCats), 201);
  call_json("POST", "/v1/documents",
            doc("b", kCats, "\"owner\":\"o\",\"name\":\"N\",\"metadata\":{\"z\":1,\"a\":[true,null,\"x\"],\"f\":0.1}"),
            201);
  // Members of the wrong type count as absent.
  call_json("POST", "/v1/documents", doc("c", kCats, "\"owner\":5,\"name\":\"N\",\"source\":\"S\""), 201);
  call_json("POST", "/v1/documents", doc("d", kCats, "\"name\":[],\"source\":null"), 201);
  // All four documents have the same text and so the same content hash. The pipes are the column
  // separators on either side of it.
  const std::string hash = "|a20293a465e7014a|";
  // Metadata is stored with sorted keys and 0.1 written with 17 significant digits. Document c
  // keeps name "N" and source "S" but loses the numeric owner.
  EXPECT_EQ(db_rows(config.db_path,
                    "SELECT id, owner, name, source, content_hash, metadata_json FROM documents ORDER BY id;"),
            (std::vector<std::string>{"a||a|a" + hash + "{}",
                                      "b|o|N|N" + hash + "{\"a\":[true,null,\"x\"],\"f\":0.10000000000000001,\"z\":1}",
                                      "c||N|S" + hash + "{}", "d||d|d" + hash + "{}"}));
}

TEST_F(AppTest, EmbeddingBatchesAndProgress) {
  // Calls process_ingest directly, bypassing the HTTP layer and the job queue.
  start(base_config());  // embedding_batch 2, chunks of at most 200 bytes
  std::string text;
  // Five paragraphs of about 83 bytes each, separated by blank lines; the expected count shows
  // each one becomes its own chunk.
  for (int i = 0; i < 5; ++i) {
    if (i) text += "\n\n";
    text += "Paragraph " + std::to_string(i) + " talks at some length about one thing, so that it fills most of a chunk.";
  }
  // The fields are id, owner, name, source, content hash and metadata JSON, in declaration order.
  brastel::DocumentRecord record{"p", "", "p", "p", "0", "{}"};
  std::vector<std::string> progress;
  const std::uint64_t stored =
      app->process_ingest(record, text, [&](const std::string& stage, std::uint64_t done, std::uint64_t total) {
        progress.push_back(stage + " " + std::to_string(done) + "/" + std::to_string(total));
      });
  EXPECT_EQ(stored, 5u);
  // Five chunks in batches of at most embedding_batch = 2 give three requests: 2, 2 and 1.
  EXPECT_EQ(embedder.batch_sizes, (std::vector<int>{2, 2, 1}));
  // Progress is reported once before the first batch and again after each batch, with done
  // counting chunks. Storing reports the final total.
  EXPECT_EQ(progress, (std::vector<std::string>{"chunking 0/0", "embedding 0/5", "embedding 2/5", "embedding 4/5",
                                                "embedding 5/5", "storing 5/5"}));
  EXPECT_EQ(call_json("GET", "/v1/status").at("indexed_chunks").as_number(), 5);
}

TEST_F(AppTest, SyncIngestSearchAndDelete) {
  start(base_config());
  // "async" is honoured only as a boolean. The string "yes" leaves the ingest synchronous, hence
  // 201 and the result in the reply.
  const json::Value stored = call_json("POST", "/v1/documents", doc("cats", kCats, "\"owner\":\"ann\",\"async\":\"yes\""), 201);
  EXPECT_EQ(json::dump(stored),
            "{\"chunks\":1,\"content_hash\":\"a20293a465e7014a\",\"document_id\":\"cats\",\"embedding_model\":\"embed\","
            "\"ok\":true}");
  call_json("POST", "/v1/documents", doc("rockets", kRockets, "\"owner\":\"bob\",\"name\":\"R\""), 201);
  call_json("POST", "/v1/documents", doc("zebra", kZebra, "\"owner\":\"bob\""), 201);

  json::Value status = call_json("GET", "/v1/status");
  EXPECT_EQ(status.at("documents").as_number(), 3);
  EXPECT_EQ(status.at("indexed_chunks").as_number(), 3);
  EXPECT_EQ(status.at("stored_chunks_for_model").as_number(), 3);
  EXPECT_EQ(status.at("dimension").as_number(), 16);
  EXPECT_EQ(status.at("retrieval_modes").as_string(), "dense,hybrid,precise");

  // Without retrieval_mode the search is dense.
  json::Value reply = search("{\"query\":\"cats purr when content\",\"top_k\":1}");
  EXPECT_EQ(reply.at("retrieval_mode").as_string(), "dense");
  EXPECT_EQ(reply.at("retriever").as_string(), "dense-flat-exact");
  EXPECT_EQ(reply.at("count").as_number(), 1);
  const json::Value& hit = reply.at("hits").as_array()[0];
  EXPECT_EQ(hit.at("document_id").as_string(), "cats");
  EXPECT_TRUE(hit.at("chunk_id").is_string());
  EXPECT_EQ(hit.at("text").as_string(), kCats);
  EXPECT_EQ(hit.at("name").as_string(), "cats");
  EXPECT_EQ(hit.at("source").as_string(), "cats");
  EXPECT_EQ(hit.at("page").as_number(), 0);
  EXPECT_EQ(hit.at("section").as_string(), "");
  EXPECT_EQ(hit.at("ordinal").as_number(), 0);

  // Source defaults to the name.
  reply = search("{\"query\":\"rockets\",\"documents\":[\"rockets\"]}");
  ASSERT_EQ(reply.at("count").as_number(), 1);
  EXPECT_EQ(reply.at("hits").as_array()[0].at("source").as_string(), "R");

  // Filters.
  for (const std::string& id : hit_documents(search("{\"query\":\"cats purr\",\"owner\":\"bob\",\"top_k\":10}"))) {
    EXPECT_NE(id, "cats");
  }
  EXPECT_EQ(search("{\"query\":\"cats\",\"owner\":\"nobody\"}").at("count").as_number(), 0);
  // An empty documents array adds no restriction, so all three documents can match.
  EXPECT_EQ(search("{\"query\":\"cats\",\"documents\":[]}").at("count").as_number(), 3);

  // Hybrid finds the word the embedder ignores through the full-text index.
  reply = search("{\"query\":\"zebra\",\"retrieval_mode\":\"hybrid\",\"top_k\":1}");
  EXPECT_EQ(reply.at("retriever").as_string(), "hybrid-dense-bm25-rrf");
  EXPECT_EQ(hit_documents(reply), std::vector<std::string>{"zebra"});
  // Restricted to ann's documents, hybrid still returns the dense hit on cats even though its text
  // has no "zebra".
  reply = search("{\"query\":\"zebra\",\"retrieval_mode\":\"hybrid\",\"owner\":\"ann\"}");
  EXPECT_EQ(hit_documents(reply), std::vector<std::string>{"cats"});

  // Precise reranks by word overlap.
  reply = search("{\"query\":\"engines roar during launch\",\"retrieval_mode\":\"precise\",\"top_k\":2}");
  EXPECT_EQ(reply.at("retriever").as_string(), "precise-dense-bm25-rerank");
  ASSERT_EQ(reply.at("count").as_number(), 2);
  EXPECT_EQ(reply.at("hits").as_array()[0].at("document_id").as_string(), "rockets");
  // The precise score is the reranker's relevance score: four query words each found once in
  // kRockets.
  EXPECT_EQ(reply.at("hits").as_array()[0].at("score").as_number(), 4);

  // Delete: 200, then 404; gone from every mode.
  EXPECT_EQ(call("DELETE", "/v1/documents/zebra").body, "{\"document_id\":\"zebra\",\"ok\":true}");
  EXPECT_EQ(call("DELETE", "/v1/documents/zebra").status, 404);
  for (const char* mode : {"dense", "hybrid", "precise"}) {
    reply = search(std::string("{\"query\":\"zebra river\",\"top_k\":10,\"retrieval_mode\":\"") + mode + "\"}");
    for (const std::string& id : hit_documents(reply)) EXPECT_NE(id, "zebra") << mode;
  }
  status = call_json("GET", "/v1/status");
  EXPECT_EQ(status.at("documents").as_number(), 2);
  EXPECT_EQ(status.at("indexed_chunks").as_number(), 2);
}

TEST_F(AppTest, PathSegmentsArePercentDecoded) {
  start(base_config());
  // Ids are stored exactly as given in the JSON body.
  for (const std::string id : {"a/b", "a%2", "a+b", "x%zz"}) call_json("POST", "/v1/documents", doc(id, kCats), 201);
  // "%2F" decodes to '/'. A malformed escape such as "%2" or "%zz" is kept literally, and '+' is
  // not turned into a space.
  EXPECT_EQ(call("DELETE", "/v1/documents/a%2Fb").status, 200);
  EXPECT_EQ(call("DELETE", "/v1/documents/a%2Fb").status, 404);
  EXPECT_EQ(call("DELETE", "/v1/documents/a%2").status, 200);
  EXPECT_EQ(call("DELETE", "/v1/documents/a+b").status, 200);
  EXPECT_EQ(call("DELETE", "/v1/documents/x%zz").status, 200);
  EXPECT_EQ(call_json("GET", "/v1/status").at("documents").as_number(), 0);
}

TEST_F(AppTest, SearchValidation) {
  brastel::Config config = base_config();
  config.reranker_enabled = false;
  start(config);
  // Precise with the reranker off answers 503 before top_k is checked. top_k appears to be
  // truncated toward zero (0.9 is refused as 0, while 1.9 elsewhere gives 1). Values at 2^31 or
  // far beyond are refused too.
  const std::pair<std::string, std::pair<int, std::string>> cases[] = {
      {"[]", {400, "Body must be a JSON object"}},
      {"{\"query\":", {400, "JSON parse error at byte 9: Unexpected end of input"}},
      {"{}", {422, "query is required"}},
      {"{\"query\":\"\"}", {422, "query is required"}},
      {"{\"query\":5}", {422, "query is required"}},
      {"{\"query\":\"q\",\"retrieval_mode\":1}", {400, "retrieval_mode must be a string"}},
      {"{\"query\":\"q\",\"retrieval_mode\":\"Dense\"}", {400, "retrieval_mode must be one of: dense, hybrid, precise"}},
      {"{\"query\":\"q\",\"retrieval_mode\":\"precise\",\"top_k\":0}",
       {503, "precise retrieval requested but reranker is disabled"}},
      {"{\"query\":\"q\",\"top_k\":0}", {422, "top_k must be > 0"}},
      {"{\"query\":\"q\",\"top_k\":-3}", {422, "top_k must be > 0"}},
      {"{\"query\":\"q\",\"top_k\":0.9}", {422, "top_k must be > 0"}},
      {"{\"query\":\"q\",\"top_k\":2147483648}", {422, "top_k must be > 0"}},
      {"{\"query\":\"q\",\"top_k\":1e300}", {422, "top_k must be > 0"}},
      {"{\"query\":\"q\",\"documents\":null}", {422, "documents must be an array"}},
      {"{\"query\":\"q\",\"documents\":\"a\"}", {422, "documents must be an array"}},
      {"{\"query\":\"q\",\"documents\":[\"a\",1]}", {422, "documents entries must be strings"}},
  };
  for (const auto& [body, expected] : cases) {
    const http::Response r = call("POST", "/v1/search", body);
    EXPECT_EQ(r.status, expected.first) << body;
    EXPECT_EQ(json::parse(r.body).at("detail").as_string(), expected.second) << body;
  }
  // Precise is refused before the query is embedded.
  EXPECT_TRUE(embedder.batch_sizes.empty());

  // Empty index: dense answers nothing, hybrid still finds full-text hits.
  json::Value reply = search("{\"query\":\"anything\"}");
  EXPECT_EQ(json::dump(reply),
            "{\"count\":0,\"embedding_model\":\"embed\",\"hits\":[],\"query\":\"anything\",\"retrieval_mode\":\"dense\","
            "\"retriever\":\"dense-flat-exact\"}");
}

TEST_F(AppTest, QueryLengthIsBoundedInBytes) {
  brastel::Config config = base_config();
  config.max_query_bytes = 100;
  start(config);
  call_json("POST", "/v1/documents", doc("cats", kCats), 201);
  const std::size_t embedded = embedder.batch_sizes.size();
  auto query_of = [](const std::string& query, const char* mode) {
    json::Value body;
    body["query"] = query;
    body["retrieval_mode"] = mode;
    return json::dump(body);
  };
  // 10 bytes of words plus 90 x's is exactly the 100-byte limit, so it is accepted. One more byte
  // is refused.
  const std::string at_limit = "cats purr " + std::string(90, 'x');
  // The limit counts bytes, not characters: 34 characters of 3 bytes each is 102 bytes.
  std::string euros;  // 34 characters of three bytes: 102 bytes
  for (int i = 0; i < 34; ++i) euros += "\xE2\x82\xAC";
  for (const char* mode : {"dense", "hybrid", "precise"}) {
    EXPECT_EQ(search(query_of(at_limit, mode)).at("query").as_string(), at_limit) << mode;
    const int reranked = reranker.calls;
    const std::size_t embedded_before = embedder.batch_sizes.size();
    for (const std::string& over : {at_limit + "y", euros}) {
      const json::Value refused = call_json("POST", "/v1/search", query_of(over, mode), 422);
      EXPECT_EQ(refused.at("detail").as_string(), "query must be at most 100 bytes") << mode;
    }
    // Refused before the query goes to either outside service.
    EXPECT_EQ(embedder.batch_sizes.size(), embedded_before) << mode;
    EXPECT_EQ(reranker.calls, reranked) << mode;
  }
  // Each mode embedded only its accepted query once, three in all, and none of the refused ones.
  EXPECT_EQ(embedder.batch_sizes.size(), embedded + 3);

  // 0 lifts the bound.
  app.reset();
  config.max_query_bytes = 0;
  start(config);
  // 5 + 200000 bytes, accepted because a limit of 0 disables the check.
  const std::string long_query = "cats " + std::string(200000, 'q');
  EXPECT_EQ(search(query_of(long_query, "hybrid")).at("query").as_string(), long_query);
}

TEST_F(AppTest, TopKLimits) {
  brastel::Config config = base_config();
  config.max_top_k = 3;
  config.default_top_k = 2;
  start(config);
  for (int i = 0; i < 5; ++i) {
    // The appended number makes each of the five texts different.
    call_json("POST", "/v1/documents", doc("d" + std::to_string(i), kCats + " Number " + std::to_string(i) + "."), 201);
  }
  // An absent top_k, or one given as a string, falls back to default_top_k = 2.
  EXPECT_EQ(search("{\"query\":\"cats\"}").at("count").as_number(), 2);
  EXPECT_EQ(search("{\"query\":\"cats\",\"top_k\":\"5\"}").at("count").as_number(), 2);
  EXPECT_EQ(search("{\"query\":\"cats\",\"top_k\":1.9}").at("count").as_number(), 1);
  // A larger top_k is clamped to max_top_k = 3 in dense and hybrid alike.
  EXPECT_EQ(search("{\"query\":\"cats\",\"top_k\":1000}").at("count").as_number(), 3);
  EXPECT_EQ(search("{\"query\":\"cats\",\"top_k\":1000,\"retrieval_mode\":\"hybrid\"}").at("count").as_number(), 3);
}

TEST_F(AppTest, OutsideFailures) {
  start(base_config());
  call_json("POST", "/v1/documents", doc("cats", kCats), 201);
  embedder.fail_status = 503;
  // An embedding failure answers 502, naming the endpoint and passing on the server's status and
  // body.
  json::Value reply = call_json("POST", "/v1/documents", doc("rockets", kRockets), 502);
  EXPECT_EQ(reply.at("detail").as_string(), "llama-server /v1/embeddings returned HTTP 503: embedder down");
  reply = call_json("POST", "/v1/search", "{\"query\":\"cats\"}", 502);
  EXPECT_EQ(reply.at("detail").as_string(), "llama-server /v1/embeddings returned HTTP 503: embedder down");

  const std::string job = call_json("POST", "/v1/documents", doc("rockets", kRockets, "\"async\":true"), 202)
                              .at("job_id").as_string();
  // An asynchronous ingest with the same failure ends as a failed job with zero counts and the
  // same message. The store keeps only the earlier cats document.
  const json::Value failed = wait_for_job(job, "failed");
  EXPECT_EQ(json::dump(failed), "{\"chunks\":0,\"document_id\":\"rockets\",\"done\":0,\"error\":\"llama-server "
                                "/v1/embeddings returned HTTP 503: embedder down\",\"job_id\":\"" + job +
                                    "\",\"percent\":0,\"status\":\"failed\",\"total\":0}");
  embedder.fail_status = 0;
  json::Value status = call_json("GET", "/v1/status");
  EXPECT_EQ(status.at("documents").as_number(), 1);
  EXPECT_EQ(status.at("indexed_chunks").as_number(), 1);
  EXPECT_EQ(status.at("active_jobs").as_number(), 0);

  reranker.fail_status = 500;
  reply = call_json("POST", "/v1/search", "{\"query\":\"cats\",\"retrieval_mode\":\"precise\"}", 502);
  // The reranker's error is wrapped in a "precise reranker failed: " prefix.
  EXPECT_EQ(reply.at("detail").as_string(), "precise reranker failed: reranker /v1/rerank returned HTTP 500: reranker broke");
}

TEST_F(AppTest, VectorsOfAnotherDimensionAreRefusedBeforeTheyAreStored) {
  // The embedding server starts answering with shorter vectors under the same model name.
  start(base_config());
  call_json("POST", "/v1/documents", doc("cats", kCats), 201);
  // Later embeddings come back with 8 components while the index holds 16. Both the synchronous
  // and the asynchronous ingest are refused with the message below.
  embedder.dimension = 8;
  const std::string mismatch =
      "llama-server returned embeddings of dimension 8, but the index holds embeddings of dimension 16";
  json::Value reply = call_json("POST", "/v1/documents", doc("rockets", kRockets), 502);
  EXPECT_EQ(reply.at("detail").as_string(), mismatch);
  const std::string job = call_json("POST", "/v1/documents", doc("zebra", kZebra, "\"async\":true"), 202)
                              .at("job_id").as_string();
  EXPECT_EQ(wait_for_job(job, "failed").at("error").as_string(), mismatch);
  json::Value status = call_json("GET", "/v1/status");
  EXPECT_EQ(status.at("documents").as_number(), 1);
  EXPECT_EQ(status.at("stored_chunks_for_model").as_number(), 1);

  // Nothing of them was stored, so the daemon starts again; and a document that is the whole
  // index may move it to the new dimension.
  app.reset();
  start(base_config());
  call_json("POST", "/v1/documents", doc("cats", kCats), 201);
  status = call_json("GET", "/v1/status");
  EXPECT_EQ(status.at("dimension").as_number(), 8);
  EXPECT_EQ(hit_documents(search("{\"query\":\"purr\"}")), std::vector<std::string>{"cats"});
  app.reset();
  start(base_config());
  EXPECT_EQ(call_json("GET", "/v1/status").at("indexed_chunks").as_number(), 1);
}

TEST_F(AppTest, JobsRunInOrderWhileSearchesGoOn) {
  start(base_config());
  call_json("POST", "/v1/documents", doc("cats", kCats), 201);
  {
    std::lock_guard<std::mutex> lock(embedder.mutex);
    // Holding the gate leaves the first job stuck on its first batch, with done at 0.
    embedder.gated = true;  // holds batch requests; one-text query embeddings still pass
  }
  const std::string long_text = kRockets + "\n\n" + kZebra + "\n\n" + kCats;
  const std::string job1 =
      call_json("POST", "/v1/documents", doc("first", long_text, "\"async\":true"), 202).at("job_id").as_string();
  const std::string job2 =
      call_json("POST", "/v1/documents", doc("second", long_text, "\"async\":true"), 202).at("job_id").as_string();
  // The synchronous ingest before them took no job number, so the two asynchronous ingests get
  // counters 1 and 2.
  EXPECT_EQ(job1.substr(job1.rfind('_')), "_1") << job1;
  EXPECT_EQ(job2.substr(job2.rfind('_')), "_2") << job2;

  json::Value j1 = wait_for_job(job1, "embedding");
  EXPECT_EQ(j1.at("done").as_number(), 0);
  EXPECT_GT(j1.at("total").as_number(), 1);
  EXPECT_EQ(j1.at("percent").as_number(), 0);
  EXPECT_FALSE(j1.as_object().count("error"));
  // Waits until the batch request is actually parked, so the states checked next are stable.
  ASSERT_TRUE(ambtest::WaitUntil([&] { return embedder.waiting > 0; }, 20s, 1ms));
  // The second job is still queued while the first one waits, so it has not started yet.
  EXPECT_EQ(call_json("GET", "/v1/jobs/" + job2).at("status").as_string(), "queued");
  json::Value status = call_json("GET", "/v1/status");
  // active_jobs counts the running job and the queued one; queued_jobs counts only the latter.
  EXPECT_EQ(status.at("active_jobs").as_number(), 2);
  EXPECT_EQ(status.at("queued_jobs").as_number(), 1);

  // Searches are answered while the ingest waits for its embeddings.
  EXPECT_EQ(hit_documents(search("{\"query\":\"cats\"}")), std::vector<std::string>{"cats"});
  // A delete of another document does not wait for the ingest; one of the same document does.
  std::atomic<bool> deleted{false};
  // Deletes the document being ingested on another thread, because that delete blocks until the
  // ingest completes. It is expected to succeed afterwards, once "first" has been stored.
  std::thread deleter([&] {
    EXPECT_EQ(call("DELETE", "/v1/documents/first").status, 200);
    deleted = true;
  });
  // Deleting another document returns at once while the ingest is held.
  EXPECT_EQ(call("DELETE", "/v1/documents/cats").status, 200);
  // The pause only gives a wrongly unblocked delete time to finish; it cannot prove that the
  // delete is waiting.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(deleted);

  embedder.open_gate();
  deleter.join();
  j1 = wait_for_job(job1, "ready");
  const json::Value j2 = wait_for_job(job2, "ready");
  EXPECT_EQ(j1.at("percent").as_number(), 100);
  EXPECT_EQ(j1.at("chunks").as_number(), j1.at("total").as_number());
  EXPECT_EQ(j1.at("done").as_number(), j1.at("total").as_number());
  EXPECT_EQ(j2.at("chunks").as_number(), j1.at("chunks").as_number());
  status = call_json("GET", "/v1/status");
  EXPECT_EQ(status.at("active_jobs").as_number(), 0);
  // cats and first were deleted, leaving only second.
  EXPECT_EQ(status.at("documents").as_number(), 1);  // second: first was deleted once stored
  // Batches of embedding_batch texts: the job's chunks went out two at a time, the last maybe one.
  for (std::size_t i = 0; i < embedder.batch_sizes.size(); ++i) EXPECT_LE(embedder.batch_sizes[i], 2);
}

// Sentences adding up to about `bytes` bytes.
std::string text_of(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "Rivers carry water from the hills to the sea. ";
  return text;
}

TEST_F(AppTest, AsyncQueueIsBoundedInBytesAndOldFinishedJobsAreDropped) {
  brastel::Config config = base_config();
  config.max_queued_bytes = 5000;
  config.max_finished_jobs = 2;
  start(config);
  {
    std::lock_guard<std::mutex> lock(embedder.mutex);
    embedder.gated = true;
  }
  const auto async_post = [&](const std::string& id, const std::string& text) {
    return call("POST", "/v1/documents", doc(id, text, "\"async\":true"));
  };
  const auto job_id = [](const http::Response& r) { return json::parse(r.body).at("job_id").as_string(); };
  const auto detail = [](const http::Response& r) { return json::parse(r.body).at("detail").as_string(); };

  // The running job has left the queue: what it holds is not counted.
  const http::Response running = async_post("running", kRockets + "\n\n" + kZebra + "\n\n" + kCats);
  ASSERT_EQ(running.status, 202);
  // The running job is held at the gate and has left the queue, leaving only the later posts in
  // the queue.
  ASSERT_TRUE(ambtest::WaitUntil([&] { return embedder.waiting == 1; }));

  // The queue is counted in bytes, not documents: a second large text does not fit, a small one does.
  const http::Response large = async_post("large", text_of(2000));
  ASSERT_EQ(large.status, 202);
  const http::Response full = async_post("full", text_of(2000));
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(detail(full).rfind("Ingest queue is full (", 0), 0u) << full.body;
  EXPECT_NE(detail(full).find(" of 5000 bytes queued); retry later"), std::string::npos) << full.body;
  const http::Response small = async_post("small", "Small text.");
  EXPECT_EQ(small.status, 202) << small.body;
  // At 5014 bytes this text alone exceeds max_queued_bytes, so the refusal is the "too large"
  // message rather than "full".
  const http::Response huge = async_post("huge", text_of(5000));
  EXPECT_EQ(huge.status, 503);
  EXPECT_EQ(detail(huge).rfind("Document too large for the ingest queue (", 0), 0u) << huge.body;
  EXPECT_NE(detail(huge).find("max_queued_bytes 5000); ingest it without async"), std::string::npos) << huge.body;
  json::Value status = call_json("GET", "/v1/status");
  // large and small are queued. Together with the running job, three are active.
  EXPECT_EQ(status.at("queued_jobs").as_number(), 2);
  EXPECT_EQ(status.at("active_jobs").as_number(), 3);

  // Once the worker has taken the tasks, the queue has room again.
  embedder.open_gate();
  // Once small is ready, the jobs ahead of it have been taken off the queue, and the same amount
  // of text fits again.
  wait_for_job(job_id(small), "ready");
  const http::Response later = async_post("later", text_of(2000));
  ASSERT_EQ(later.status, 202) << later.body;
  wait_for_job(job_id(later), "ready");

  // Only the two newest finished jobs are kept.
  for (const http::Response* dropped : {&running, &large}) {
    EXPECT_EQ(call("GET", "/v1/jobs/" + job_id(*dropped)).body,
              "{\"detail\":\"Job not found\",\"error\":\"not_found\"}");
  }
  EXPECT_EQ(call_json("GET", "/v1/jobs/" + job_id(small)).at("status").as_string(), "ready");
  EXPECT_EQ(call_json("GET", "/v1/jobs/" + job_id(later)).at("status").as_string(), "ready");
  status = call_json("GET", "/v1/status");
  // All four accepted ingests were stored: running, large, small and later.
  EXPECT_EQ(status.at("documents").as_number(), 4);
  EXPECT_EQ(status.at("active_jobs").as_number(), 0);
  EXPECT_EQ(status.at("queued_jobs").as_number(), 0);
}

TEST_F(AppTest, ReingestReplacesChunksAndSurvivesRestart) {
  start(base_config());
  // Three paragraphs give more than one chunk. Re-ingesting the same id with one paragraph
  // replaces them all with a single chunk.
  call_json("POST", "/v1/documents", doc("d", kCats + "\n\n" + kRockets + "\n\n" + kZebra), 201);
  const double first = call_json("GET", "/v1/status").at("indexed_chunks").as_number();
  EXPECT_GT(first, 1);
  call_json("POST", "/v1/documents", doc("d", kRockets), 201);
  EXPECT_EQ(call_json("GET", "/v1/status").at("indexed_chunks").as_number(), 1);
  const std::string before = call("POST", "/v1/search", "{\"query\":\"rockets\",\"retrieval_mode\":\"hybrid\"}").body;
  app.reset();
  start(base_config());
  const json::Value status = call_json("GET", "/v1/status");
  EXPECT_EQ(status.at("documents").as_number(), 1);
  EXPECT_EQ(status.at("indexed_chunks").as_number(), 1);
  // The search reply is identical byte for byte after a restart, chunk ids included.
  EXPECT_EQ(call("POST", "/v1/search", "{\"query\":\"rockets\",\"retrieval_mode\":\"hybrid\"}").body, before);
}

// After random ingests (owners changing too) and deletes, the index the running daemon updated in
// place answers every dense search exactly as one loaded whole at a fresh start on the same file.
// Documents are made of a few fixed paragraphs, so many chunks share a vector and scores tie.
TEST_F(AppTest, IndexUpdatedAfterWritesAnswersLikeAFreshStart) {
  const std::vector<std::string> paragraphs = {
      "Cats sleep in the warm sun all day long and purr softly when the house is quiet and calm at noon.",
      "Dogs run along the river bank chasing sticks while their owners walk slowly behind them in the rain.",
      "The sun rises over the hills and the river shines while cats and dogs wake up to a bright morning.",
      "Rockets climb into orbit on loud engines, leaving the hills and the river far below in the dark.",
  };
  const brastel::Config config = base_config();
  start(config);
  // A fixed seed makes the 40 steps the same on every run.
  std::mt19937 rng(11);
  auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> owners = {"", "x", "y"};
  for (int step = 0; step < 40; ++step) {
    // Ids d0..d7. Roughly one step in four deletes, which may hit an id that does not exist;
    // call() does not check the status.
    const std::string id = "d" + std::to_string(pick(8));
    if (pick(4) == 0) {
      call("DELETE", "/v1/documents/" + id);
    } else {
      std::string text;
      // One to five paragraphs drawn with repetition, each followed by a blank line.
      for (size_t p = 0, n = 1 + pick(5); p < n; ++p) text += paragraphs[pick(paragraphs.size())] + "\n\n";
      // The owner is drawn from three values, the empty one included, so re-ingesting an id can
      // change its owner.
      call_json("POST", "/v1/documents", doc(id, text, "\"owner\":\"" + owners[pick(3)] + "\""), 201);
    }
    // A second App opened on the same file while the first still runs; it loads the whole index
    // from the store.
    brastel::App fresh(config, embedder.transport(), reranker.transport());
    for (const char* query : {"cats sun", "river dogs rain", "rockets"}) {
      for (const std::string& restriction : {std::string(""), std::string(",\"owner\":\"x\""),
                                             ",\"documents\":[\"d1\",\"d2\",\"" + id + "\"]"}) {
        // Each step compares 3 queries × 3 restrictions × 2 top_k values = 18 searches, plus the
        // status below.
        for (const char* top_k : {"3", "64"}) {
          http::Request request;
          request.method = "POST";
          request.target = "/v1/search";
          request.body = std::string("{\"query\":\"") + query + "\",\"top_k\":" + top_k + restriction + "}";
          const http::Response updated = app->handle(request);
          ASSERT_EQ(updated.status, 200) << updated.body;
          ASSERT_EQ(updated.body, fresh.handle(request).body) << "step " << step << " " << request.body;
        }
      }
    }
    // The members of the request are initialised in declaration order: method, target, an empty
    // third member, and the body.
    ASSERT_EQ(call("GET", "/v1/status").body, fresh.handle(http::Request{"GET", "/v1/status", {}, ""}).body);
  }
}

// Chunks embedded with another model stay out of the vector index, but full-text search still reaches them.
TEST_F(AppTest, ChunksOfAnotherModelAreFoundByFullTextOnly) {
  start(base_config());
  // This chunk is stored under model "embed"; the restarted App uses "other".
  call_json("POST", "/v1/documents", doc("cats", kCats), 201);
  app.reset();
  brastel::Config config = base_config();
  config.embedding_model = "other";
  start(config);
  const json::Value status = call_json("GET", "/v1/status");
  // Nothing stored under "other", so the vector index is empty and its dimension is 0.
  EXPECT_EQ(status.at("indexed_chunks").as_number(), 0);
  EXPECT_EQ(status.at("stored_chunks_for_model").as_number(), 0);
  EXPECT_EQ(status.at("dimension").as_number(), 0);

  EXPECT_EQ(search("{\"query\":\"cats purr\"}").at("count").as_number(), 0);
  // Hybrid and precise reach the old chunk through full-text search, and the reply names the App's
  // current model.
  for (const std::string mode : {"hybrid", "precise"}) {
    const json::Value reply = search("{\"query\":\"cats purr\",\"retrieval_mode\":\"" + mode + "\"}");
    EXPECT_EQ(hit_documents(reply), std::vector<std::string>{"cats"}) << mode;
    EXPECT_EQ(reply.at("embedding_model").as_string(), "other") << mode;
  }
}

// Members of a lenient type fall back to their defaults instead of failing the search.
TEST_F(AppTest, SearchDefaultsForAbsentOrOddMembers) {
  start(base_config());
  call_json("POST", "/v1/documents", doc("cats", kCats, "\"owner\":\"ann\""), 201);
  struct Case {
    std::string body;
    std::string mode;
    double count;
  };
  // An empty retrieval_mode, a non-string or empty owner, and a null top_k all fall back to their
  // defaults. Duplicate ids in documents still give one hit.
  const std::vector<Case> cases = {
      {"{\"query\":\"cats\",\"retrieval_mode\":\"\"}", "dense", 1},
      {"{\"query\":\"cats\",\"owner\":5}", "dense", 1},
      {"{\"query\":\"cats\",\"owner\":\"\"}", "dense", 1},
      {"{\"query\":\"cats\",\"owner\":\"bob\"}", "dense", 0},
      {"{\"query\":\"cats\",\"top_k\":null}", "dense", 1},
      {"{\"query\":\"cats\",\"documents\":[\"cats\",\"cats\"]}", "dense", 1},
      {"{\"query\":\" \",\"retrieval_mode\":\"hybrid\"}", "hybrid", 1},  // not trimmed: a dense hit remains
  };
  for (const auto& c : cases) {
    const json::Value reply = search(c.body);
    EXPECT_EQ(reply.at("retrieval_mode").as_string(), c.mode) << c.body;
    EXPECT_EQ(reply.at("count").as_number(), c.count) << c.body;
  }
  // The query is echoed without trimming.
  EXPECT_EQ(search("{\"query\":\" \"}").at("query").as_string(), " ");
}

// Failures that are not request errors answer 500 "internal_error" with their own message. A chunk that the
// index still holds but whose row is gone, with no write under way, is a broken store and is reported so.
TEST_F(AppTest, StoreFailuresAnswerInternalError) {
  start(base_config());
  call_json("POST", "/v1/documents", doc("cats", kCats), 201);
  call_json("POST", "/v1/documents", doc("rockets", kRockets), 201);
  // Opens a second connection behind the App's back while its in-memory index still holds every
  // chunk.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("db.sqlite3").c_str(), &db), SQLITE_OK);
  // The rockets embedding becomes a 10-byte zero blob, too short for 16 floats of 4 bytes (64
  // bytes). The cats chunk rows are deleted outright.
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE chunks SET embedding=zeroblob(10) WHERE document_id='rockets';"
                         "DELETE FROM chunks WHERE document_id='cats';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  const std::string cats = "\"query\":\"cats purr when content\",\"top_k\":1";
  // The index still returns the deleted cats chunk. Dense and hybrid report the store's
  // missing-chunk message as a 500 "internal_error".
  for (const char* mode : {"dense", "hybrid"}) {
    const http::Response r = call("POST", "/v1/search", "{" + cats + ",\"retrieval_mode\":\"" + mode + "\"}");
    EXPECT_EQ(r.status, 500) << mode;
    EXPECT_EQ(r.body, "{\"detail\":\"Chunk disappeared from database\",\"error\":\"internal_error\"}") << mode;
  }
  // Precise wraps the same failure in the reranker prefix and answers 502 with "request_error".
  http::Response r = call("POST", "/v1/search", "{" + cats + ",\"retrieval_mode\":\"precise\"}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body,
            "{\"detail\":\"precise reranker failed: Chunk disappeared from database\",\"error\":\"request_error\"}");

  // The top hit is now the rockets chunk, and reading its embedding reports the corrupt blob.
  r = call("POST", "/v1/search", "{\"query\":\"rockets burn fuel\",\"top_k\":1}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"detail\":\"Corrupt embedding BLOB in brastel database\",\"error\":\"internal_error\"}");

  // Updating the index after a delete reads no other document's rows, so the corrupt ones do not
  // stand in its way.
  r = call("DELETE", "/v1/documents/cats");
  EXPECT_EQ(r.status, 200) << r.body;
  const json::Value status = call_json("GET", "/v1/status");
  EXPECT_EQ(status.at("documents").as_number(), 1);
  EXPECT_EQ(status.at("indexed_chunks").as_number(), 1);
}

TEST_F(AppTest, FullTextFailureAnswers500WithItsCause) {
  start(base_config());
  call_json("POST", "/v1/documents", doc("cats", kCats), 201);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("db.sqlite3").c_str(), &db), SQLITE_OK);
  // Removing the full-text table makes every BM25 query fail.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE chunks_fts;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  for (const std::string mode : {"hybrid", "precise"}) {
    const http::Response r =
        call("POST", "/v1/search", "{\"query\":\"cats\",\"retrieval_mode\":\"" + mode + "\"}");
    // The reply is 500 with the "request_error" code, and its detail starts with "BM25 search
    // failed: " followed by SQLite's message, which names the missing table.
    EXPECT_EQ(r.status, 500) << mode;
    const json::Value body = json::parse(r.body);
    EXPECT_EQ(body.at("error").as_string(), "request_error") << mode;
    EXPECT_EQ(body.at("detail").as_string().rfind("BM25 search failed: ", 0), 0u) << r.body;
    EXPECT_NE(body.at("detail").as_string().find("chunks_fts"), std::string::npos) << r.body;
  }
  EXPECT_EQ(search("{\"query\":\"cats\"}").at("count").as_number(), 1);  // dense does not touch it
}

// Job ids are "job_", the wall-clock milliseconds and the process-wide counter, both in lower-case hex.
TEST_F(AppTest, JobIdsCarryMillisecondsAndCounterInHex) {
  start(base_config());
  const auto millis = [] {
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  };
  // The time bounds are taken around all sixteen posts, so every stamp must fall inside them.
  const unsigned long long before = millis();
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    ids.push_back(call_json("POST", "/v1/documents", doc("d" + std::to_string(i), kCats, "\"async\":true"), 202)
                      .at("job_id")
                      .as_string());
  }
  const unsigned long long after = millis();
  for (const std::string& id : ids) {
    ASSERT_EQ(id.rfind("job_", 0), 0u) << id;
    // The stamp is the part between "job_" and the last '_'.
    const std::string stamp = id.substr(4, id.rfind('_') - 4);
    EXPECT_EQ(stamp.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // Hex is written without leading zeros.
    EXPECT_NE(stamp[0], '0') << id;
    const unsigned long long value = std::stoull(stamp, nullptr, 16);
    EXPECT_GE(value, before) << id;
    EXPECT_LE(value, after) << id;
  }
  // The counter is 1 for the first job here, so the tenth job is 10 = "a" and the sixteenth is 16
  // = "10".
  EXPECT_EQ(ids[9].substr(ids[9].rfind('_')), "_a");
  EXPECT_EQ(ids[15].substr(ids[15].rfind('_')), "_10");
  // Every job finishes before the fixture destroys the App.
  for (const std::string& id : ids) wait_for_job(id, "ready");
}

TEST_F(AppTest, StoredTextThatIsNotUtf8IsRepliedAsUtf8) {
  // A database written before strings were checked may hold bytes that are no UTF-8.
  {
    // The Store is scoped so its connection is closed before the App opens the same file.
    brastel::Store store(base_config().db_path);
    // The fields are id, owner, name, source, content hash and metadata JSON; the id, name and
    // source each end in a byte that is not valid UTF-8.
    brastel::DocumentRecord document{"bad\xFF", "", "name\xFE", "src\xC3", "0", "{}"};
    brastel::PersistChunk chunk;
    // Ends with a truncated three-byte sequence. The reply shows it as two U+FFFD, one for each
    // byte.
    chunk.text = "Cats purr \xE2\x82";
    chunk.section = "\x80";
    // 16 components under model "embed" match the fake embedder's default dimension and the App's
    // model, so the chunk enters the dense index.
    chunk.embedding = std::vector<float>(16, 1.0f);
    chunk.embedding_model = "embed";
    store.replace_document(document, {chunk});
  }
  start(base_config());
  const std::string fffd = "\xEF\xBF\xBD";
  for (const std::string mode : {"dense", "hybrid"}) {
    const http::Response r =
        call("POST", "/v1/search", "{\"query\":\"cats purr\",\"retrieval_mode\":\"" + mode + "\"}");
    EXPECT_EQ(r.status, 200) << mode << " " << r.body;
    ASSERT_EQ(json::valid_utf8(r.body), r.body) << mode;
    const json::Value reply = json::parse(r.body);
    const json::Value& hit = reply.at("hits").as_array().at(0);
    EXPECT_EQ(hit.at("document_id").as_string(), "bad" + fffd);
    EXPECT_EQ(hit.at("text").as_string(), "Cats purr " + fffd + fffd);
    EXPECT_EQ(hit.at("name").as_string(), "name" + fffd);
    EXPECT_EQ(hit.at("source").as_string(), "src" + fffd);
    EXPECT_EQ(hit.at("section").as_string(), fffd);
  }
  // "%FF" decodes to the raw byte, which matches the stored id. The reply shows the id with U+FFFD
  // in its place.
  const http::Response removed = call("DELETE", "/v1/documents/bad%FF");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "{\"document_id\":\"bad" + fffd + "\",\"ok\":true}");
}

}  // namespace
