// tools/call round trips through ostrakel to a minimal stdio child, beside the same child spoken to
// directly over its pipes (the floor). Needs ostrakel and gateway_fake_child built in the same tree:
//   cmake --build build/release --target ostrakel gateway_fake_child benchmarks
//   build/release/bench/gateway_roundtrip_bench
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ChildProcess.h"
#include "testsupport/net.h"

namespace {

// Goes two levels up from the running executable: build/release/bench/gateway_roundtrip_bench
// gives build/release, where both gateway binaries are looked for.
std::string BuildDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string();
}
std::string OstrakelBin() { return BuildDir() + "/gateway/ostrakel"; }
std::string ChildBin() { return BuildDir() + "/gateway/gateway_fake_child"; }

// Has no trailing newline. BM_DirectPipes adds the newline the stdio child reads by, and
// BM_ThroughGateway posts the text as the HTTP body.
const std::string kCall = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"name":"echo","arguments":{"message":"hi"}}})";

// One keep-alive HTTP/1.1 connection to the gateway.
class TConnection {
 public:
  explicit TConnection(int port) {
    fd_ = ambtest::connect_tcp(port);
    // TGateway's start loop relies on this throw to tell that a gateway is not listening yet.
    if (fd_ < 0) throw std::runtime_error("connect");
    // Nagle is turned off so that each small request goes out at once instead of waiting on an
    // ACK, which would add delay to every measured round trip.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TConnection() { ::close(fd_); }

  // Sends a POST and returns the reply's headers and body.
  std::string Post(const std::string& body, const std::string& session) {
    std::string req = "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nAccept: application/json\r\n";
    if (!session.empty()) req += "MCP-Session-Id: " + session + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // write may send less than it was given, so the loop sends the rest; a return of 0 or an error
    // counts as a broken connection.
    for (size_t done = 0; done < req.size();) {
      ssize_t n = ::write(fd_, req.data() + done, req.size() - done);
      if (n <= 0) throw std::runtime_error("write");
      done += static_cast<size_t>(n);
    }
    // Bytes past an earlier reply may already be in buffer_, so the header end is searched for
    // there before reading more.
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) Fill();
    std::string head = buffer_.substr(0, end + 4);
    // Only these two spellings are found. A reply with neither counts as having an empty body. The
    // value starts 16 characters past the match, the length of "Content-Length: ".
    size_t pos = head.find("Content-Length: ");
    if (pos == std::string::npos) pos = head.find("content-length: ");
    size_t length = pos == std::string::npos ? 0 : std::stoul(head.substr(pos + 16));
    while (buffer_.size() < end + 4 + length) Fill();
    // Exactly one reply is removed from the buffer, so any bytes after it stay for the next Post.
    std::string reply = buffer_.substr(0, end + 4 + length);
    buffer_.erase(0, end + 4 + length);
    return reply;
  }

 private:
  void Fill() {
    char chunk[16384];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    // A closed or failed socket throws, so Post does not wait forever on a connection the gateway
    // dropped.
    if (n <= 0) throw std::runtime_error("read");
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  int fd_;
  std::string buffer_;
};

// Matches the name with its exact case, followed by ": ", and takes the value up to the next CRLF.
// Returns "" when the header is absent.
std::string HeaderValue(const std::string& reply, const std::string& name) {
  size_t pos = reply.find(name + ": ");
  if (pos == std::string::npos) return "";
  size_t start = pos + name.size() + 2;
  return reply.substr(start, reply.find("\r\n", start) - start);
}

// The gateway process shared by all gateway benchmarks.
struct TGateway {
  TChildProcess Process;
  int Port = 0;
  // Starts ostrakel with the fake child, then probes the port up to 200 times, 20 ms apart (about
  // 4 s), until a connection succeeds.
  TGateway() {
    Port = ambtest::free_port();
    TChildSpec spec;
    spec.program = OstrakelBin();
    spec.args = {"--exec", ChildBin(), "--port", std::to_string(Port), "--logLevel", "none"};
    spec.stdinMode = csNull;
    spec.stdoutMode = csNull;
    spec.stderrMode = csInherit;
    Process.Start(spec);
    for (int i = 0; i < 200; ++i) {
      try {
        TConnection probe(Port);
        return;
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    throw std::runtime_error("gateway did not start");
  }
};

// A function-local static starts the gateway once, on first use by any benchmark thread, and keeps
// it running for the rest of the run.
TGateway& Gateway() {
  static TGateway gateway;
  return gateway;
}

// Sorts in place and takes the upper middle element as the median: 4 samples give index 2.
// calls_per_s reports the sample count as a rate over the benchmark's time.
void ReportLatency(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

void BM_DirectPipes(benchmark::State& state) {
  TChildProcess child;
  TChildSpec spec;
  spec.program = ChildBin();
  spec.stderrMode = csInherit;
  child.Start(spec);
  const std::string line = kCall + "\n";
  std::string buffer;
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    child.WriteStdin(line.data(), line.size());
    size_t lf;
    // The child answers each request with one line, so the first newline ends this call's reply.
    while ((lf = buffer.find('\n')) == std::string::npos) {
      char chunk[8192];
      ssize_t n = ::read(child.StdoutFd(), chunk, sizeof chunk);
      if (n <= 0) {
        state.SkipWithError("child ended");
        return;
      }
      buffer.append(chunk, static_cast<size_t>(n));
    }
    // Bytes after the newline stay in the buffer for the next iteration.
    buffer.erase(0, lf + 1);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ReportLatency(state, micros);
}
BENCHMARK(BM_DirectPipes)->UseRealTime();

// Each benchmark thread has its own session and connection.
void BM_ThroughGateway(benchmark::State& state) {
  // Each thread opens its own connection and session. The session id comes from initialize's reply
  // and is sent with every later call.
  TConnection connection(Gateway().Port);
  std::string init = connection.Post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})", "");
  std::string session = HeaderValue(init, "MCP-Session-Id");
  if (session.empty()) {
    state.SkipWithError("no session");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string reply = connection.Post(kCall, session);
    // Only a 200 status line counts. On the first failure the loop stops, and the calls timed
    // before it are still reported.
    if (reply.compare(0, 12, "HTTP/1.1 200") != 0) {
      state.SkipWithError("call failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ReportLatency(state, micros);
}
BENCHMARK(BM_ThroughGateway)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

// SIGPIPE is ignored so that writing to a connection the gateway closed makes write fail and
// throw, instead of killing the process.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
