// Stand-ins for the two outside services the daemon calls, for end-to-end tests: a deterministic
// embedding server (POST /v1/embeddings) and a word-overlap reranker (POST /v1/rerank), served
// together on 127.0.0.1 on a free port, with switches for the failures a real server can show.
// Nothing here waits longer than 20 s or the fake's own life, so a fake can never hang a test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brastel/json/json.h"

namespace brastel_test {

enum class EmbedFault {
  none,
  wrong_count,       // one vector fewer than inputs
  duplicate_index,   // the last element repeats index 0
  out_of_range,      // the last element's index equals the input count
  reversed_order,    // correct indices, listed last to first (still a valid reply)
  mixed_dimensions,  // the last vector of a request with two or more inputs is shorter
  empty_embedding,   // the last vector is []
  half_dimension,    // every vector has kDimensions / 2 components
};

// Replies that start well and never end (see FakeServices::stream).
enum class StreamFault {
  trickle,      // a declared Content-Length of 1 MB, then one blank every 200 ms
  huge_length,  // a declared Content-Length of 1 GiB, then blanks as fast as they are taken
  endless,      // no Content-Length, then blanks as fast as they are taken
};

enum class RerankFault { none, out_of_range, duplicate_index };

class FakeServices {
 public:
  static constexpr size_t kDimensions = 16;

  FakeServices();
  ~FakeServices();
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The embedding this fake gives a text: word counts hashed into kDimensions - 1 components plus
  // one constant component (never a zero vector), not normalised. Texts sharing words score high.
  std::vector<float> embed_text(const std::string& text) const;

  // Switches; all may be flipped while the daemon is running.
  void set_embedding_status(int status, std::string body = "busy");  // 0: answer normally
  void set_embed_fault(EmbedFault fault);
  void set_ignored_words(std::set<std::string> words);  // left out of every embedding
  void set_rerank_status(int status, std::string body = "rerank down");
  void set_rerank_fault(RerankFault fault);
  void set_chunked(bool chunked, size_t chunk_bytes = 7);  // replies in chunked transfer coding
  // Every embedding gets `extra` more components of 17 significant digits, as from a large model.
  void set_extra_dimensions(size_t extra);
  // The first n replies (to either service) are sent but their last byte, which follows once all
  // n got that far (or 20 s passed): n replies are then read by their client at the same time.
  void meet_before_last_byte(size_t n);
  // Every embedding request is answered only after this long, as by a busy local model (at most 20 s).
  void set_embedding_delay(std::chrono::milliseconds delay);

  // While closed, every embedding request whose inputs contain `marker` ("" = every request)
  // waits until the gate opens (or 20 s pass). Other requests pass.
  void close_gate(std::string marker = "");
  void open_gate();
  // From now on, every request (to either service) whose body contains `marker` is read and never
  // answered: it is held until the fake is destroyed, then closed.
  void hang(std::string marker);
  // From now on, every request (to either service) whose body contains `marker` is answered with a
  // 200 head and then a body that does not end, until the client closes or the fake is destroyed.
  void stream(std::string marker, StreamFault fault);
  // Waits until at least n requests are held at the gate, hung or being streamed.
  bool wait_held(size_t n, std::chrono::milliseconds timeout);
  // Waits until at least n streams have begun in all, ended ones included: a client may refuse a
  // stream as soon as its head arrives, and a stream that short is held too briefly to be seen.
  bool wait_streamed(size_t n, std::chrono::milliseconds timeout);

  // What was received.
  size_t embedding_requests() const;
  std::vector<brastel::json::Value> rerank_requests() const;
  std::vector<std::string> authorizations() const;  // Authorization header of every request, "" when absent

 private:
  struct Reply {
    int status;
    std::string body;
  };
  void accept_loop();
  void serve(int fd);
  Reply embeddings(const brastel::json::Value& request);
  Reply rerank(const brastel::json::Value& request);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::condition_variable gate_cv_;
  std::vector<std::thread> connections_;
  int embedding_status_ = 0;
  std::string embedding_error_body_;
  EmbedFault embed_fault_ = EmbedFault::none;
  std::set<std::string> ignored_;
  int rerank_status_ = 0;
  std::string rerank_error_body_;
  RerankFault rerank_fault_ = RerankFault::none;
  bool chunked_ = false;
  size_t chunk_bytes_ = 7;
  size_t extra_dimensions_ = 0;
  size_t meeting_size_ = 0;
  size_t at_meeting_ = 0;
  std::chrono::milliseconds embedding_delay_{0};
  bool gate_closed_ = false;
  std::string gate_marker_;
  std::string hang_marker_;
  std::string stream_marker_;
  StreamFault stream_fault_ = StreamFault::trickle;
  size_t held_ = 0;
  size_t streams_begun_ = 0;
  size_t embedding_requests_ = 0;
  std::vector<brastel::json::Value> rerank_requests_;
  std::vector<std::string> authorizations_;
};

}  // namespace brastel_test
