// Memory the async ingest queue holds while the embedding server answers nothing, side by side:
// an unbounded queue (max_queued_bytes at its largest, how the queue behaved before it had a
// bound) against the default bound of 64 MiB. Documents of 0.9 MB are posted as async ingests
// through the application's router; the first is taken by the worker and waits for its
// embeddings, the rest queue. Each measurement runs in a forked child; the figure is how far the
// resident size rose from just before the first post to just after the last one.
//
// Usage: brastel_queue_memory_bench [documents...]   (default: 40 200)
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "bench/brastel_bench_support.h"
#include "brastel/app.h"
#include "brastel/json/json.h"
#include "testsupport/tempdir.h"

namespace {

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// An embedding server that holds every request until released, then fails it.
class SilentEmbedder {
 public:
  brastel::http::Transport transport() {
    return [this](const brastel::http::Url&, const std::string&, const std::string&, const brastel::http::HeaderList&) {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return released_; });
      return brastel::http::ClientResponse{503, {}, "released"};
    };
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

struct Outcome {
  double rise_mb = 0;
  int accepted = 0;
  int refused = 0;
};

Outcome fill_queue(std::uint64_t max_queued_bytes, int documents, const std::string& text) {
  ambtest::TempDir dir;
  brastel::Config config;
  config.db_path = dir.file("db.sqlite3");
  config.llama_url = "http://127.0.0.1:9";
  config.max_queued_bytes = max_queued_bytes;
  SilentEmbedder embedder;
  Outcome outcome;
  {
    brastel::App app(config, embedder.transport(), {});
    const long before = rss_kib();
    for (int i = 0; i < documents; ++i) {
      brastel::json::Value body;
      body["id"] = "doc" + std::to_string(i);
      body["text"] = text;
      body["async"] = true;
      const int status = brastel_bench::call(app, "POST", "/v1/documents", brastel::json::dump(body)).status;
      if (status == 202) ++outcome.accepted;
      else ++outcome.refused;
    }
    outcome.rise_mb = static_cast<double>(rss_kib() - before) * 1024 / 1e6;
    embedder.release();
  }
  return outcome;
}

// Runs the measurement in a child so that one run's freed memory cannot hide the next one's.
Outcome in_child(std::uint64_t max_queued_bytes, int documents, const std::string& text) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Outcome o = fill_queue(max_queued_bytes, documents, text);
    (void)!::write(fds[1], &o, sizeof o);
    ::_exit(0);
  }
  ::close(fds[1]);
  Outcome o;
  if (::read(fds[0], &o, sizeof o) != static_cast<ssize_t>(sizeof o)) o = {};
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {40, 200};
  std::string text;
  while (text.size() < 900000) text += "Rivers carry water from the hills down to the sea and shape the land. ";

  std::printf("resident memory rise with async ingests of 0.9 MB queued behind a silent embedding server\n");
  std::printf("%10s  %-22s %10s %9s %8s\n", "documents", "queue", "rise (MB)", "accepted", "refused");
  for (int documents : counts) {
    const struct {
      const char* name;
      std::uint64_t bound;
    } queues[] = {{"unbounded", std::numeric_limits<std::uint64_t>::max()},
                  {"64 MiB bound (default)", brastel::Config{}.max_queued_bytes}};
    for (const auto& queue : queues) {
      const Outcome o = in_child(queue.bound, documents, text);
      std::printf("%10d  %-22s %10.1f %9d %8d\n", documents, queue.name, o.rise_mb, o.accepted, o.refused);
    }
  }
  return 0;
}
