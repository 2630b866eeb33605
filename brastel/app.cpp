#include "brastel/app.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <shared_mutex>
#include <stdexcept>

#include "brastel/app_reply.h"
#include "brastel/flat_index.h"
#include "brastel/http_error.h"
#include "brastel/json/utf8.h"

namespace brastel {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path segment; "+" and malformed escapes stay as they are.
std::string url_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool has_prefix(const std::string& text, const std::string& prefix) {
  return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The largest reply taken from an outside server: a fixed share for everything but vectors (a
// reranking reply, a score per candidate, takes a small part of it), and for an embedding reply a
// share per vector of a batch that holds 8192 dimensions at 64 bytes a number, some three times
// what a float takes in JSON.
constexpr std::uint64_t kServiceReplyBaseBytes = std::uint64_t{16} << 20;
constexpr std::uint64_t kServiceReplyVectorBytes = std::uint64_t{512} << 10;

// What the replies of the outside servers may hold at once, all calls together: enough for a few
// of the largest replies, and never less than twice the largest, so that a reply alone always
// fits with its buffer's spare room.
constexpr std::uint64_t kReplyBudgetBytes = std::uint64_t{128} << 20;

// The limits of the outside-service clients. Settings beyond the longest wait the client can
// make (about 24 days) wait that long instead of overflowing.
http::ClientLimits service_limits(const Config& config, std::uint64_t vectors_per_reply,
                                  std::shared_ptr<http::ReplyBudget> budget) {
  static constexpr std::uint64_t kLongestSeconds = std::numeric_limits<int>::max() / 1000;
  const auto span = [](std::uint64_t seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, kLongestSeconds)) * 1000);
  };
  const std::uint64_t most_vectors =
      (std::numeric_limits<std::uint64_t>::max() - kServiceReplyBaseBytes) / kServiceReplyVectorBytes;
  return http::ClientLimits{
      span(config.service_connect_timeout_seconds), span(config.service_read_timeout_seconds),
      span(config.service_total_timeout_seconds),
      kServiceReplyBaseBytes + std::min(vectors_per_reply, most_vectors) * kServiceReplyVectorBytes,
      std::move(budget)};
}

std::shared_ptr<http::ReplyBudget> reply_budget(const Config& config) {
  const std::uint64_t largest = service_limits(config, config.embedding_batch, nullptr).max_response_bytes;
  const std::uint64_t limit =
      largest > std::numeric_limits<std::uint64_t>::max() / 2 ? largest : std::max(kReplyBudgetBytes, 2 * largest);
  return std::make_shared<http::ReplyBudget>(limit);
}

}  // namespace

json::Value parse_request_object(const std::string& body) {
  json::Value value;
  try {
    value = json::parse_request_body(body);
  } catch (const std::exception& e) {
    throw HttpError(e.what(), 400);
  }
  if (!value.is_object()) throw HttpError("Body must be a JSON object", 400);
  return value;
}

http::Response json_response(std::int32_t status, const json::Value& body) {
  http::Response response;
  response.status = status;
  response.body = json::dump(body);
  return response;
}

http::Response error_response(std::int32_t status, const std::string& code, const std::string& detail) {
  json::Value body;
  body["error"] = code;
  // Details carry text from outside (an outside server's reply, SQLite's or the system's
  // messages, file paths), which need not be UTF-8.
  body["detail"] = json::valid_utf8(detail);
  return json_response(status, body);
}

HttpError dimension_mismatch(std::uint64_t returned, std::uint64_t indexed) {
  return HttpError("llama-server returned embeddings of dimension " + std::to_string(returned) +
                       ", but the index holds embeddings of dimension " + std::to_string(indexed),
                   502);
}

HttpError service_failure(const std::exception& error, const std::string& prefix) {
  const bool busy = dynamic_cast<const http::ReplyBudgetExceeded*>(&error) != nullptr;
  return HttpError(prefix + error.what(), busy ? 503 : 502);
}

App::App(Config settings, http::Transport embedding_transport, http::Transport reranker_transport)
    : config(std::move(settings)),
      store(config.db_path),
      chunker(ChunkerConfig{config.chunk_chars, config.chunk_max_chars, config.chunk_overlap}),
      reply_memory(reply_budget(config)),
      embedder(config.llama_url, config.embedding_model, config.llama_api_key, std::move(embedding_transport),
               service_limits(config, config.embedding_batch, reply_memory)),
      index(std::make_unique<FlatIndex>()) {
  if (config.port < 1 || config.port > 65535) throw std::runtime_error("Invalid listen port");
  if (config.embedding_batch == 0) throw std::runtime_error("embedding_batch must be > 0");
  if (config.default_top_k == 0 || config.default_top_k > config.max_top_k) {
    throw std::runtime_error("Invalid top_k configuration");
  }
  if (config.hybrid_dense_k == 0 || config.hybrid_bm25_k == 0 || config.hybrid_rrf_k == 0) {
    throw std::runtime_error("Invalid hybrid retrieval configuration");
  }
  // A deadline of 0 would fail every call to the outside servers.
  if (config.service_connect_timeout_seconds == 0 || config.service_read_timeout_seconds == 0 ||
      config.service_total_timeout_seconds == 0) {
    throw std::runtime_error("Invalid service timeout configuration");
  }
  if (config.reranker_enabled) {
    reranker = std::make_unique<RerankerClient>(config.reranker_url, config.reranker_model, config.reranker_api_key,
                                                std::move(reranker_transport), config.reranker_max_bytes,
                                                service_limits(config, 0, reply_memory));
  }
  rebuild_index();
  worker = std::thread([this] { worker_loop(); });
}

App::~App() {
  {
    // Set under the lock so a worker that just found the queue empty cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(job_mutex);
    stopping = true;
  }
  job_cv.notify_all();
  if (worker.joinable()) worker.join();
}

void App::rebuild_index() {
  IndexContent content = store.load_index_content(config.embedding_model);
  IndexContent previous;
  {
    std::unique_lock<RwLock> lock(index_mutex);
    previous = index->install(std::move(content));
  }
  // The old content is freed here, after searches may run again.
}

void App::update_index(const std::string& document_id) {
  std::vector<IndexEntry> entries = store.load_document_index(config.embedding_model, document_id);
  std::unique_lock<RwLock> lock(index_mutex);
  index->update_document(document_id, std::move(entries));
}

http::Response App::handle(const http::Request& request) {
  try {
    const std::size_t query = request.target.find('?');
    const std::string path = request.target.substr(0, query);
    const std::string& method = request.method;
    if (method == "GET" && path == "/health") return health();
    if (method == "GET" && path == "/v1/status") return status();
    if (method == "POST" && path == "/v1/documents") return ingest(request);
    if (method == "POST" && path == "/v1/search") return search(request);
    static const std::string kJobs = "/v1/jobs/";
    static const std::string kDocuments = "/v1/documents/";
    if (method == "GET" && has_prefix(path, kJobs)) return job_status(url_decode(path.substr(kJobs.size())));
    if (method == "DELETE" && has_prefix(path, kDocuments)) {
      return remove_document(url_decode(path.substr(kDocuments.size())));
    }
    return error_response(404, "not_found", "Unknown endpoint");
  } catch (const HttpError& e) {
    return error_response(e.status, "request_error", e.what());
  } catch (const std::exception& e) {
    return error_response(500, "internal_error", e.what());
  } catch (...) {
    return error_response(500, "internal_error", "Unknown error");
  }
}

http::Response App::health() {
  json::Value body;
  body["ok"] = true;
  body["service"] = "brastel";
  body["version"] = "0.3.1";
  return json_response(200, body);
}

http::Response App::status() {
  const bool precise = precise_available();
  json::Value body;
  body["ok"] = true;
  // Settings are bytes from the configuration file; a reply must stay UTF-8 whatever they hold.
  body["embedding_model"] = json::valid_utf8(config.embedding_model);
  body["llama_url"] = json::valid_utf8(config.llama_url);
  body["retrieval_modes"] = precise ? "dense,hybrid,precise" : "dense,hybrid";
  json::Value capabilities;
  capabilities["dense"] = true;
  capabilities["hybrid"] = true;
  capabilities["precise"] = precise;
  body["retrieval_capabilities"] = std::move(capabilities);
  body["reranker_enabled"] = config.reranker_enabled;
  body["precise_available"] = precise;
  body["documents"] = store.document_count();
  body["stored_chunks_for_model"] = store.chunk_count(config.embedding_model);
  body["index"] = "flat-exact";
  {
    std::shared_lock<RwLock> lock(index_mutex);
    body["indexed_chunks"] = index->size();
    body["dimension"] = index->dimension();
  }
  std::uint64_t active = 0;
  std::uint64_t queued = 0;
  {
    std::lock_guard<std::mutex> lock(job_mutex);
    for (const auto& [id, job] : jobs) {
      if (job.status != "ready" && job.status != "failed") ++active;
    }
    queued = ingest_queue.size();
  }
  body["active_jobs"] = active;
  body["queued_jobs"] = queued;
  return json_response(200, body);
}

http::Response App::job_status(const std::string& id) {
  Job job;
  {
    std::lock_guard<std::mutex> lock(job_mutex);
    const auto it = jobs.find(id);
    if (it == jobs.end()) return error_response(404, "not_found", "Job not found");
    job = it->second;
  }
  json::Value body;
  body["job_id"] = job.id;
  body["document_id"] = job.document_id;
  body["status"] = job.status;
  body["done"] = job.done;
  body["total"] = job.total;
  body["chunks"] = job.chunks;
  double percent = 0;
  if (job.status == "ready") {
    percent = 100;
  } else if (job.total != 0) {
    percent = static_cast<double>(job.done) * 100.0 / static_cast<double>(job.total);
  }
  body["percent"] = percent;
  if (!job.error.empty()) body["error"] = job.error;
  return json_response(200, body);
}

http::Response App::remove_document(const std::string& id) {
  if (id.empty()) throw HttpError("document id is required", 422);
  const DocumentLocks::Guard document_lock(document_locks, id);
  std::lock_guard<std::mutex> lock(write_mutex);
  {
    StoreChange change(*this);
    if (!store.delete_document(id)) return error_response(404, "not_found", "Document not found");
    update_index(id);
  }
  json::Value body;
  body["document_id"] = json::valid_utf8(id);  // percent-decoded from the path: any bytes
  body["ok"] = true;
  return json_response(200, body);
}

}  // namespace brastel
