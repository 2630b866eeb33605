// One writer per document at a time, while writers of other documents go ahead: an ingest holds its
// document's lock from before it calls the embedding server until its chunks are stored, so that
// a later write of the same document cannot be overtaken by an earlier one that embeds slowly,
// while deletes and ingests of other documents need not wait for that call.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace brastel {

class DocumentLocks {
 public:
  // Holds the lock of one document until destroyed.
  class Guard {
   public:
    Guard(DocumentLocks& locks, std::string document_id);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    DocumentLocks& locks_;
    std::string document_id_;
  };

 private:
  // A leaf lock, held only to look at and change held_ (the waits release it).
  std::mutex mutex_;
  std::condition_variable released_;  // notified whenever a document's lock is released
  std::set<std::string> held_;        // ids whose lock is held; guarded by mutex_
};

}  // namespace brastel
