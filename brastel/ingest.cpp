#include <algorithm>
#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <stdexcept>

#include "brastel/app.h"
#include "brastel/app_reply.h"
#include "brastel/free_memory.h"
#include "brastel/http_error.h"
#include "brastel/json/utf8.h"

namespace brastel {

namespace {

// 64-bit FNV-1a of the bytes, as 16 lower-case hexadecimal digits.
std::string content_hash(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(hash));
  return buffer;
}

// What a queued task is charged against max_queued_bytes: the bytes of its text and other strings,
// and a fixed share for its job record and queue entry so that many tiny documents are bounded
// as well as a few large ones.
constexpr std::uint64_t kQueuedTaskOverhead = 1024;

// A queue that held this much at some moment leaves enough free memory behind to hand back.
constexpr std::uint64_t kQueueBurstBytes = std::uint64_t{1} << 20;

std::uint64_t queued_size(const App::IngestTask& task) {
  const DocumentRecord& d = task.document;
  return kQueuedTaskOverhead + task.job_id.size() + task.text.size() + d.id.size() + d.owner.size() + d.name.size() +
         d.source.size() + d.content_hash.size() + d.metadata_json.size();
}

std::string to_hex(std::uint64_t value) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
  return buffer;
}

}  // namespace

http::Response App::ingest(const http::Request& request) {
  // The body is parsed once; parse_ingest on a request would give the same task.
  json::Value body = parse_request_object(request.body);
  const json::Value* async = body.find("async");
  if (async != nullptr && async->is_bool() && async->as_bool()) {
    std::string job_id = new_job_id();
    IngestTask task = parse_ingest_body(std::move(body), job_id);
    const std::string document_id = task.document.id;
    const std::uint64_t size = queued_size(task);
    {
      std::lock_guard<std::mutex> lock(job_mutex);
      // Documents wait here in memory while the worker is busy; a slow embedding server must not
      // let them grow without limit. queued_bytes never exceeds the limit, so this cannot wrap.
      if (size > config.max_queued_bytes - queued_bytes) {
        if (size > config.max_queued_bytes) {
          throw HttpError("Document too large for the ingest queue (" + std::to_string(size) +
                              " bytes, max_queued_bytes " + std::to_string(config.max_queued_bytes) +
                              "); ingest it without async",
                          503);
        }
        throw HttpError("Ingest queue is full (" + std::to_string(queued_bytes) + " of " +
                            std::to_string(config.max_queued_bytes) + " bytes queued); retry later",
                        503);
      }
      jobs[job_id] = Job{job_id, document_id, "queued", 0, 0, 0, ""};
      ingest_queue.push_back(std::move(task));
      queued_bytes += size;
      queued_peak_bytes = std::max(queued_peak_bytes, queued_bytes);
    }
    job_cv.notify_one();
    json::Value reply;
    reply["accepted"] = true;
    reply["job_id"] = job_id;
    reply["document_id"] = document_id;
    reply["status"] = "queued";
    reply["embedding_model"] = json::valid_utf8(config.embedding_model);
    return json_response(202, reply);
  }
  const IngestTask task = parse_ingest_body(std::move(body), "");
  const std::uint64_t chunks = process_ingest(task.document, task.text, [](const std::string&, std::uint64_t, std::uint64_t) {});
  json::Value reply;
  reply["ok"] = true;
  reply["document_id"] = task.document.id;
  reply["chunks"] = chunks;
  reply["embedding_model"] = json::valid_utf8(config.embedding_model);
  reply["content_hash"] = task.document.content_hash;
  return json_response(201, reply);
}

App::IngestTask App::parse_ingest(const http::Request& request, std::string job_id) {
  return parse_ingest_body(parse_request_object(request.body), std::move(job_id));
}

App::IngestTask App::parse_ingest_body(json::Value body, std::string job_id) {
  IngestTask task;
  task.job_id = std::move(job_id);
  const std::string id = body.string_or("id", "");
  // The text is moved out of the parsed body rather than copied: it may be most of the request.
  std::string text;
  if (json::Value* member = body.find("text"); member != nullptr && member->is_string()) {
    text = std::move(member->as_string());
  }
  if (id.empty()) throw HttpError("id is required", 422);
  if (text.empty()) throw HttpError("text is required", 422);
  DocumentRecord& document = task.document;
  document.id = id;
  document.owner = body.string_or("owner", "");
  document.name = body.string_or("name", id);
  document.source = body.string_or("source", document.name);
  document.content_hash = content_hash(text);
  const json::Value* metadata = body.find("metadata");
  if (metadata != nullptr) {
    if (!metadata->is_object()) throw HttpError("metadata must be an object", 422);
    document.metadata_json = json::dump(*metadata);
  } else {
    document.metadata_json = "{}";
  }
  task.text = std::move(text);
  return task;
}

std::uint64_t App::process_ingest(const DocumentRecord& document, const std::string& text, const Progress& progress) {
  // Only writers of this document wait for its embedding calls; the store and the index are
  // changed under write_mutex afterwards.
  const DocumentLocks::Guard document_lock(document_locks, document.id);
  progress("chunking", 0, 0);
  std::vector<ChunkInput> chunks = chunker.split(text);
  if (chunks.empty()) throw HttpError("Document produced no chunks", 422);
  const std::uint64_t n = chunks.size();
  progress("embedding", 0, n);

  std::vector<PersistChunk> persist;
  persist.reserve(chunks.size());
  for (std::uint64_t start = 0, end = 0; start < n; start = end) {
    end = start + std::min(config.embedding_batch, n - start);
    std::vector<std::string> texts;
    texts.reserve(end - start);
    for (std::uint64_t i = start; i < end; ++i) texts.push_back(chunks[i].text);
    std::vector<std::vector<float>> vectors;
    try {
      vectors = embedder.embed(texts);
    } catch (const std::exception& e) {
      throw service_failure(e);
    }
    if (vectors.size() != texts.size()) throw HttpError("Embedding server returned unexpected vector count", 502);
    for (std::uint64_t i = start; i < end; ++i) {
      PersistChunk chunk;
      chunk.ordinal = chunks[i].ordinal;
      chunk.text = std::move(chunks[i].text);
      chunk.page = chunks[i].page;
      chunk.section = std::move(chunks[i].section);
      chunk.embedding = std::move(vectors[i - start]);
      chunk.embedding_model = config.embedding_model;
      persist.push_back(std::move(chunk));
    }
    progress("embedding", end, n);
  }
  // Vectors that would mix dimensions in the index are refused before they are stored: once
  // committed, they would make every later index load fail, the daemon's start included. Replacing
  // every entry of the index (the document is all it holds) may change the dimension. Either way
  // the embedding server answered wrongly, so it is that server's failure (502).
  const std::size_t dimension = persist.front().embedding.size();
  for (const PersistChunk& chunk : persist) {
    // Batches of one document in different dimensions.
    if (chunk.embedding.size() != dimension) throw HttpError("llama-server returned mixed embedding dimensions", 502);
  }
  std::lock_guard<std::mutex> write_lock(write_mutex);
  {
    // Under write_mutex: other documents' writes may have changed the index while this one embedded.
    std::shared_lock<RwLock> lock(index_mutex);
    if (index->dimension() != 0 && index->dimension() != dimension && index->count_outside(document.id) > 0) {
      throw dimension_mismatch(dimension, index->dimension());
    }
  }
  progress("storing", n, n);
  {
    StoreChange change(*this);
    store.replace_document(document, persist);
    update_index(document.id);
  }
  return persist.size();
}

std::string App::new_job_id() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  const std::uint64_t sequence = ++job_counter;
  return "job_" + to_hex(static_cast<std::uint64_t>(millis)) + "_" + to_hex(sequence);
}

void App::update_job(const std::string& id, const std::string& status, std::uint64_t done, std::uint64_t total,
                     std::uint64_t chunks, const std::string& error) {
  std::lock_guard<std::mutex> lock(job_mutex);
  const auto it = jobs.find(id);
  if (it == jobs.end()) return;
  Job& job = it->second;
  job.status = status;
  job.done = done;
  job.total = total;
  if (chunks != 0) job.chunks = chunks;
  job.error = json::valid_utf8(error);  // reported in job replies
}

void App::worker_loop() {
  while (true) {
    if (stopping) return;
    {
      IngestTask task;
      {
        std::unique_lock<std::mutex> lock(job_mutex);
        job_cv.wait(lock, [this] { return stopping || !ingest_queue.empty(); });
        if (stopping) return;
        task = std::move(ingest_queue.front());
        ingest_queue.pop_front();
        queued_bytes -= queued_size(task);
      }
      const std::string& id = task.job_id;
      try {
        const std::uint64_t c = process_ingest(
            task.document, task.text,
            [this, &id](const std::string& stage, std::uint64_t done, std::uint64_t total) {
              update_job(id, stage, done, total, 0, "");
            });
        update_job(id, "ready", c, c, c, "");
      } catch (const std::exception& e) {
        update_job(id, "failed", 0, 0, 0, e.what());
      } catch (...) {
        update_job(id, "failed", 0, 0, 0, "Unknown error");
      }
      retire_job(id);
    }
    // The texts of a burst of queued documents were read by many connection threads, so their
    // memory sits free in those threads' pools once the queue has drained; it is handed back to
    // the system then, once per burst, as after a burst of large replies.
    bool drained = false;
    {
      std::lock_guard<std::mutex> lock(job_mutex);
      if (ingest_queue.empty()) {
        drained = queued_peak_bytes >= kQueueBurstBytes;
        queued_peak_bytes = 0;
      }
    }
    if (drained) release_free_memory();
  }
}

void App::retire_job(const std::string& id) {
  std::lock_guard<std::mutex> lock(job_mutex);
  finished_jobs.push_back(id);
  while (finished_jobs.size() > config.max_finished_jobs) {
    jobs.erase(finished_jobs.front());
    finished_jobs.pop_front();
  }
}

}  // namespace brastel
