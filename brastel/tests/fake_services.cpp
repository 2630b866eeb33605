/*
 * Serves an in-process fake of the llama-server embedding and rerank endpoints on a loopback port,
 * with switches that make it misbehave. The constructor starts an acceptor thread, which starts
 * one thread per connection. serve() reads a single request. It may hold the request (hang marker,
 * gate or meeting) or stream a broken reply. Otherwise it dispatches on the path suffix to
 * embeddings() or rerank(), writes one response and closes the connection. All settings and
 * counters sit under mutex_, and gate_cv_ wakes both test threads waiting on counters and held
 * connections. The destructor sets stop_, opens the gate and joins every thread.
 */
#include "brastel/tests/fake_services.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <map>
#include <optional>

#include "testsupport/net.h"

namespace brastel_test {

namespace json = brastel::json;

namespace {

// Only ASCII letters and digits form words, with A-Z lowercased; every other byte, including any
// byte of 0x80 or above, ends a word. The appended space flushes the last word, so "Hello,
// World2!" gives "hello" and "world2".
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : text + " ") {
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
      word += ch;
    } else if (b >= 'A' && b <= 'Z') {
      word += static_cast<char>(b - 'A' + 'a');
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

uint64_t fnv1a(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char ch : text) {
    h ^= static_cast<unsigned char>(ch);
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string lower_name(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

FakeServices::FakeServices() {
  listen_fd_ = ambtest::listen_loopback(port_, 64);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The gate is opened and stop_ set under the lock before notifying, so every waiter in serve and
// embeddings finds its predicate true. The acceptor is joined first, so no new connection thread
// can be added after connections_ is swapped out.
FakeServices::~FakeServices() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_closed_ = false;
    stop_ = true;
  }
  gate_cv_.notify_all();
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
}

// Each word that is not ignored adds 1 to a slot chosen by hashing, among the first kDimensions-1
// slots. The last slot is always 0.25, so the vector is never zero, even for empty text. The
// ignored set is copied under the lock because embeddings() calls this while other threads may
// change it.
std::vector<float> FakeServices::embed_text(const std::string& text) const {
  std::set<std::string> ignored;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ignored = ignored_;
  }
  std::vector<float> v(kDimensions, 0.0f);
  for (const auto& word : words_of(text)) {
    if (ignored.count(word)) continue;
    v[fnv1a(word) % (kDimensions - 1)] += 1.0f;
  }
  v[kDimensions - 1] = 0.25f;
  return v;
}

void FakeServices::set_embedding_status(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  embedding_status_ = status;
  embedding_error_body_ = std::move(body);
}
void FakeServices::set_embed_fault(EmbedFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  embed_fault_ = fault;
}
void FakeServices::set_ignored_words(std::set<std::string> words) {
  std::lock_guard<std::mutex> lock(mutex_);
  ignored_ = std::move(words);
}
void FakeServices::set_rerank_status(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  rerank_status_ = status;
  rerank_error_body_ = std::move(body);
}
void FakeServices::set_rerank_fault(RerankFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  rerank_fault_ = fault;
}
void FakeServices::set_chunked(bool chunked, size_t chunk_bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  chunked_ = chunked;
  // The clamp to at least 1 keeps the chunking loop in serve advancing.
  chunk_bytes_ = std::max<size_t>(chunk_bytes, 1);
}

void FakeServices::set_extra_dimensions(size_t extra) {
  std::lock_guard<std::mutex> lock(mutex_);
  extra_dimensions_ = extra;
}

// Arms a meeting for the next n responses: each one stops before its last byte until n of them
// have arrived. Resetting at_meeting_ lets it be armed again.
void FakeServices::meet_before_last_byte(size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  meeting_size_ = n;
  at_meeting_ = 0;
}

void FakeServices::set_embedding_delay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The delay is capped at 20 seconds; the wait in embeddings also ends early on stop_.
  embedding_delay_ = std::min<std::chrono::milliseconds>(delay, std::chrono::seconds(20));
}

void FakeServices::close_gate(std::string marker) {
  std::lock_guard<std::mutex> lock(mutex_);
  gate_closed_ = true;
  gate_marker_ = std::move(marker);
}

void FakeServices::open_gate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_closed_ = false;
  }
  gate_cv_.notify_all();
}

void FakeServices::hang(std::string marker) {
  std::lock_guard<std::mutex> lock(mutex_);
  hang_marker_ = std::move(marker);
}

void FakeServices::stream(std::string marker, StreamFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_marker_ = std::move(marker);
  stream_fault_ = fault;
}

bool FakeServices::wait_held(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns false if fewer than n requests are held when the timeout expires.
  return gate_cv_.wait_for(lock, timeout, [&] { return held_ >= n; });
}

bool FakeServices::wait_streamed(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return gate_cv_.wait_for(lock, timeout, [&] { return streams_begun_ >= n; });
}

size_t FakeServices::embedding_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return embedding_requests_;
}
std::vector<json::Value> FakeServices::rerank_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rerank_requests_;
}
std::vector<std::string> FakeServices::authorizations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return authorizations_;
}

void FakeServices::accept_loop() {
  while (!stop_) {
    // A 20 ms accept timeout lets the loop notice stop_ soon after the destructor sets it.
    const int fd = ambtest::accept_within(listen_fd_, std::chrono::milliseconds(20));
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeServices::serve(int fd) {
  std::string data;
  char buffer[16384];
  size_t header_end = std::string::npos;
  size_t content_length = 0;
  std::map<std::string, std::string> headers;
  std::string request_line;
  // Read the request; give up after about ten seconds of silence.
  for (int idle = 0; idle < 500 && !stop_;) {
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        size_t pos = data.find("\r\n");
        request_line = data.substr(0, pos);
        // Each header line between the request line and the blank line is split at its first
        // colon. Its name is lowercased and its leading spaces dropped, and a repeated name keeps
        // the last value.
        while (pos < header_end) {
          const size_t next = data.find("\r\n", pos + 2);
          const std::string line = data.substr(pos + 2, next - pos - 2);
          const size_t colon = line.find(':');
          if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            headers[lower_name(line.substr(0, colon))] = value;
          }
          pos = next;
        }
        if (headers.count("content-length")) content_length = std::strtoull(headers["content-length"].c_str(), nullptr, 10);
      }
    }
    // The request is complete once the body holds content_length bytes; without a Content-Length
    // header the body is taken as empty.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
    pollfd c{fd, POLLIN, 0};
    if (::poll(&c, 1, 20) <= 0) {
      ++idle;
      continue;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  // A request that is cut short or silent gets no reply; the connection is just closed.
  if (header_end == std::string::npos || data.size() < header_end + 4 + content_length) {
    ::close(fd);
    return;
  }
  const std::string body = data.substr(header_end + 4, content_length);
  // The path is the text between the first and last spaces, so "POST /api/v1/embeddings HTTP/1.1"
  // yields "/api/v1/embeddings".
  const std::string path = request_line.substr(request_line.find(' ') + 1,
                                               request_line.rfind(' ') - request_line.find(' ') - 1);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // An authorization is recorded for every complete request, held ones included, and is empty
    // when the header is absent.
    authorizations_.push_back(headers.count("authorization") ? headers["authorization"] : "");
    // A request whose body contains the hang marker gets no reply. It stays held until the
    // destructor sets stop_, and the connection is then closed.
    if (!hang_marker_.empty() && body.find(hang_marker_) != std::string::npos) {
      ++held_;
      gate_cv_.notify_all();
      gate_cv_.wait(lock, [&] { return stop_.load(); });
      --held_;
      lock.unlock();
      ::close(fd);
      return;
    }
  }
  std::optional<StreamFault> streaming;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stream_marker_.empty() && body.find(stream_marker_) != std::string::npos) streaming = stream_fault_;
  }
  if (streaming) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    // trickle declares 1,000,000 bytes and sends one space every 200 ms. huge_length declares 1
    // GiB and sends 64 KiB bursts. Any other fault declares no length at all.
    if (*streaming == StreamFault::trickle) head += "Content-Length: 1000000\r\n";
    if (*streaming == StreamFault::huge_length) head += "Content-Length: 1073741824\r\n";
    head += "\r\n";
    ambtest::send_all(fd, head);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++held_;
      ++streams_begun_;
    }
    gate_cv_.notify_all();
    const std::string blanks(*streaming == StreamFault::trickle ? 1 : 65536, ' ');
    while (!stop_) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      // The send does not block, and MSG_NOSIGNAL avoids SIGPIPE. EAGAIN is retried, while any
      // other failure, such as the daemon closing the socket, ends the stream.
      if (::send(fd, blanks.data(), blanks.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0 && errno != EAGAIN) break;
      if (*streaming == StreamFault::trickle) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --held_;
    }
    ::close(fd);
    return;
  }
  // A path matching neither suffix gets 404; a body that fails to parse or lacks a needed field
  // gets 400. Matching by suffix lets a base path such as /api come before the endpoint.
  Reply reply{404, R"({"error":"not found"})"};
  try {
    const json::Value request = json::parse(body);
    if (path.size() >= 14 && path.compare(path.size() - 14, 14, "/v1/embeddings") == 0) {
      reply = embeddings(request);
    } else if (path.size() >= 10 && path.compare(path.size() - 10, 10, "/v1/rerank") == 0) {
      reply = rerank(request);
    }
  } catch (const std::exception& e) {
    reply = Reply{400, std::string(R"({"error":"bad request"})")};
  }
  bool chunked;
  size_t chunk_bytes;
  size_t meeting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    chunked = chunked_;
    chunk_bytes = chunk_bytes_;
    // This response joins the meeting only while fewer than meeting_size_ responses have reached
    // it.
    meeting = at_meeting_ < meeting_size_ ? meeting_size_ : 0;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n";
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (size_t i = 0; i < reply.body.size(); i += chunk_bytes) {
      const std::string part = reply.body.substr(i, chunk_bytes);
      char size[32];
      std::snprintf(size, sizeof size, "%zx", part.size());
      out += std::string(size) + "\r\n" + part + "\r\n";
    }
    out += "0\r\n\r\n";
  } else {
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
  }
  if (meeting != 0) {
    // All but the last byte is sent, then the thread waits up to 20 seconds for the other
    // participants. For example, with n=2 the first response keeps one byte back until the second
    // arrives, and then both finish.
    ambtest::send_all(fd, out.substr(0, out.size() - 1));
    std::unique_lock<std::mutex> lock(mutex_);
    ++at_meeting_;
    gate_cv_.notify_all();
    gate_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return at_meeting_ >= meeting || stop_; });
    lock.unlock();
    out.erase(0, out.size() - 1);
  }
  ambtest::send_all(fd, out);
  ::close(fd);
}

FakeServices::Reply FakeServices::embeddings(const json::Value& request) {
  std::vector<std::string> inputs;
  for (const auto& item : request.at("input").as_array()) inputs.push_back(item.as_string());
  EmbedFault fault;
  size_t extra;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ++embedding_requests_;
    auto held = [&] {
      if (!gate_closed_) return false;
      if (gate_marker_.empty()) return true;
      return std::any_of(inputs.begin(), inputs.end(),
                         [&](const std::string& s) { return s.find(gate_marker_) != std::string::npos; });
    };
    // The hold is re-checked on every wake-up, so open_gate, a new close_gate marker or stop_ can
    // release it. held_ lets wait_held see it.
    if (held()) {
      ++held_;
      gate_cv_.notify_all();
      gate_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !held() || stop_; });
      --held_;
    }
    if (embedding_delay_.count() > 0) gate_cv_.wait_for(lock, embedding_delay_, [&] { return stop_.load(); });
    // A configured status replaces the whole reply, after the request has been counted and any
    // gate or delay has passed.
    if (embedding_status_ != 0) return Reply{embedding_status_, embedding_error_body_};
    fault = embed_fault_;
    extra = extra_dimensions_;
  }
  json::Array data;
  const size_t n = inputs.size();
  for (size_t i = 0; i < n; ++i) {
    json::Value item;
    item["object"] = "embedding";
    item["index"] = i;
    json::Array values;
    // embed_text locks mutex_ itself, so it must be called only after the scope above has released
    // the lock.
    auto v = embed_text(inputs[i]);
    const bool last = i + 1 == n;
    // mixed_dimensions halves only the last of two or more vectors. half_dimension halves every
    // vector. empty_embedding, duplicate_index (index 0) and out_of_range (index n) change only
    // the last item.
    if (last && n > 1 && fault == EmbedFault::mixed_dimensions) v.resize(kDimensions / 2);
    if (fault == EmbedFault::half_dimension) {
      v.resize(kDimensions / 2);
      v.back() += 0.25f;  // never a zero vector
    }
    if (last && fault == EmbedFault::empty_embedding) v.clear();
    if (last && fault == EmbedFault::duplicate_index) item["index"] = 0;
    if (last && fault == EmbedFault::out_of_range) item["index"] = n;
    for (float x : v) values.emplace_back(x);
    // Extra components are appended after any fault has been applied, so they also lengthen
    // half-size or emptied vectors.
    for (size_t k = 0; k < extra; ++k) values.emplace_back(0.012345678901234567);
    item["embedding"] = std::move(values);
    data.push_back(std::move(item));
  }
  // wrong_count drops the last item, and reversed_order flips the list so the client has to sort
  // by index.
  if (fault == EmbedFault::wrong_count && !data.empty()) data.pop_back();
  if (fault == EmbedFault::reversed_order) std::reverse(data.begin(), data.end());
  json::Value reply;
  reply["object"] = "list";
  reply["model"] = request.string_or("model", "");
  reply["data"] = std::move(data);
  return Reply{200, json::dump(reply)};
}

FakeServices::Reply FakeServices::rerank(const json::Value& request) {
  RerankFault fault;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The request is recorded before the status check, so failed calls show up in rerank_requests
    // too.
    rerank_requests_.push_back(request);
    if (rerank_status_ != 0) return Reply{rerank_status_, rerank_error_body_};
    fault = rerank_fault_;
  }
  const auto query_words = words_of(request.at("query").as_string());
  const std::set<std::string> query(query_words.begin(), query_words.end());
  const auto& documents = request.at("documents").as_array();
  std::vector<std::pair<double, size_t>> scored;
  for (size_t i = 0; i < documents.size(); ++i) {
    size_t overlap = 0;
    const auto words = words_of(documents[i].as_string());
    for (const auto& w : std::set<std::string>(words.begin(), words.end())) overlap += query.count(w);
    // The score is the number of distinct shared words divided by the number of distinct query
    // words plus 1. For example, query "river stones" against "River moss" scores 1/3. The plus
    // one keeps scores below 1 and avoids dividing by zero on an empty query.
    scored.emplace_back(static_cast<double>(overlap) / static_cast<double>(query.size() + 1), i);
  }
  // A stable sort keeps tied documents in their input order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // top_n is truncated toward zero and cuts the ranked list to that length.
  const auto top_n = static_cast<size_t>(request.at("top_n").as_number());
  if (scored.size() > top_n) scored.resize(top_n);
  json::Array results;
  for (size_t i = 0; i < scored.size(); ++i) {
    json::Value item;
    item["index"] = scored[i].second;
    item["relevance_score"] = scored[i].first;
    const bool last = i + 1 == scored.size();
    // The faults change only the last result: out_of_range points one past the documents, and
    // duplicate_index repeats the first result's index.
    if (last && fault == RerankFault::out_of_range) item["index"] = documents.size();
    if (last && fault == RerankFault::duplicate_index) item["index"] = scored[0].second;
    results.push_back(std::move(item));
  }
  json::Value reply;
  reply["model"] = request.string_or("model", "");
  reply["results"] = std::move(results);
  return Reply{200, json::dump(reply)};
}

}  // namespace brastel_test
