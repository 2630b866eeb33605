// The daemon's application object: owns the settings, the store, the chunker, the outside-service
// clients, the vector index and the ingest jobs, and routes every HTTP request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brastel/chunker.h"
#include "brastel/config.h"
#include "brastel/document_locks.h"
#include "brastel/embedding_client.h"
#include "brastel/http/client.h"
#include "brastel/http/request.h"
#include "brastel/http/response.h"
#include "brastel/json/json.h"
#include "brastel/reranker_client.h"
#include "brastel/retrieval.h"
#include "brastel/rw_lock.h"
#include "brastel/store.h"
#include "brastel/store_records.h"
#include "brastel/vector_index.h"

namespace brastel {

class App {
 public:
  // One background ingest job, kept for the life of the process.
  struct Job {
    std::string id;
    std::string document_id;
    std::string status;  // queued, chunking, embedding, storing, ready, failed
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t chunks = 0;
    std::string error;
  };

  // One ingest waiting for (or being run by) the worker; job_id is empty for a synchronous one.
  struct IngestTask {
    std::string job_id;
    DocumentRecord document;
    std::string text;
  };

  using Progress = std::function<void(const std::string& stage, std::uint64_t done, std::uint64_t total)>;

  // Either transport may be empty; the clients then send through http::post_json.
  App(Config config, http::Transport embedding_transport, http::Transport reranker_transport);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The router; never lets a standard exception escape.
  http::Response handle(const http::Request& request);

  http::Response health();
  http::Response status();
  http::Response job_status(const std::string& id);
  http::Response remove_document(const std::string& id);
  http::Response ingest(const http::Request& request);
  http::Response search(const http::Request& request);

  // Reloads the whole vector index of the configured model from the store (start-up).
  void rebuild_index();

  IngestTask parse_ingest(const http::Request& request, std::string job_id);
  std::uint64_t process_ingest(const DocumentRecord& document, const std::string& text, const Progress& progress);
  std::string new_job_id();
  void update_job(const std::string& id, const std::string& status, std::uint64_t done, std::uint64_t total,
                  std::uint64_t chunks, const std::string& error);

 private:
  IngestTask parse_ingest_body(json::Value body, std::string job_id);

  // A search request, checked: the query, the mode, how many hits it asks for and its filter.
  struct SearchRequest {
    std::string query;
    RetrievalMode mode = RetrievalMode::dense;
    std::uint64_t limit = 0;
    SearchFilter filter;
  };
  // The hits of a search, best first, each with its chunk as loaded from the store.
  struct SearchResult {
    std::vector<SearchHit> hits;
    std::vector<StoredChunk> chunks;  // chunks[i] is the stored chunk of hits[i]
  };
  SearchRequest parse_search(const http::Request& request) const;
  SearchResult retrieve(const SearchRequest& request);
  http::Response search_reply(const SearchRequest& request, const SearchResult& result) const;
  bool precise_available() const { return config.reranker_enabled && reranker != nullptr; }
  void worker_loop();
  // Keeps the record of a job that has just become ready or failed among the newest
  // max_finished_jobs finished ones, dropping the oldest beyond them.
  void retire_job(const std::string& id);
  // After a write of one document: loads that document's stored chunks of the configured model
  // and makes them its whole content in the index, in place, under the short exclusive lock.
  // Caller holds write_mutex.
  void update_index(const std::string& document_id);

  // Marks the span from a store change to the end of the index update that follows it, so a
  // search that misses a chunk can tell a concurrent write (the chunk went away: not a result)
  // from a broken store. Caller holds write_mutex.
  class StoreChange {
   public:
    explicit StoreChange(App& app) : app_(app) { ++app_.changes_started; }
    ~StoreChange() { ++app_.changes_finished; }
    StoreChange(const StoreChange&) = delete;
    StoreChange& operator=(const StoreChange&) = delete;

   private:
    App& app_;
  };

  Config config;
  Store store;
  Chunker chunker;
  // Shared by both clients: what their replies may hold at once.
  std::shared_ptr<http::ReplyBudget> reply_memory;
  EmbeddingClient embedder;
  std::unique_ptr<RerankerClient> reranker;
  std::unique_ptr<IVectorIndex> index;  // guarded by index_mutex
  // Shared for a search's vector lookup and status; exclusive only around installing or updating
  // the index content. Taken inside write_mutex, never together with job_mutex; the store's own
  // lock is never held while it is taken.
  mutable RwLock index_mutex;
  // Writers of one document one at a time: an ingest holds its document's lock from before its
  // embedding calls to the end of its index update, a delete around its write. Outermost: taken
  // before write_mutex, one document's at a time; searches never take it.
  DocumentLocks document_locks;
  // One store change (store write and index update) at a time; never held across a call to an
  // outside server, so a slow embedding server holds up only writers of the same document. Taken
  // inside a document lock; searches never take it.
  std::mutex write_mutex;
  // Guards jobs, ingest_queue, queued_bytes and finished_jobs. Held only for short bookkeeping,
  // never across chunking, an embedding call or a store operation; the worker's progress updates
  // take it inside a document lock or write_mutex; never held together with index_mutex.
  std::mutex job_mutex;
  // Waited on with job_mutex by the worker; notified when a task is queued and when `stopping` is
  // set (under job_mutex, so a worker that has just found the queue empty cannot miss it).
  std::condition_variable job_cv;
  std::map<std::string, Job> jobs;  // guarded by job_mutex
  std::deque<IngestTask> ingest_queue;  // guarded by job_mutex
  // What the tasks in ingest_queue are charged against max_queued_bytes (see queued_size in
  // ingest.cpp); guarded by job_mutex.
  std::uint64_t queued_bytes = 0;
  // The most queued_bytes reached since the queue was last empty; guarded by job_mutex.
  std::uint64_t queued_peak_bytes = 0;
  // Ids of the finished jobs still in `jobs`, oldest first; guarded by job_mutex.
  std::deque<std::string> finished_jobs;
  std::thread worker;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> job_counter{0};
  // Store changes begun and finished (see StoreChange); equal when no change is under way.
  std::atomic<std::uint64_t> changes_started{0};
  std::atomic<std::uint64_t> changes_finished{0};
};

}  // namespace brastel
