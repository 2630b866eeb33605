// Sends one FastCGI request, as a web server would, and prints the application's output:
//
//   launcher_fastcgi_probe unix:/path/to/socket SCRIPT QUERY
//   launcher_fastcgi_probe tcp:PORT SCRIPT QUERY      (on 127.0.0.1)
//
// Exit status 0 when the request was answered, 2 when no connection could be made (the reason is
// printed), 1 for any other failure. The suite's test runs it as other accounts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// FastCGI record types used here, with the protocol's numbers: the probe sends begin, params and
// stdin records, and reads stdout, stderr and end records.
enum : unsigned char { kBeginRequest = 1, kEndRequest = 3, kParams = 4, kStdin = 5, kStdout = 6, kStderr = 7 };

// Builds one record: an 8-byte header (version 1, type, request id 1 in two bytes, content length
// in two big-endian bytes, no padding, a reserved byte), then the content. For example, 300 bytes
// of content give the length bytes 0x01 and 0x2c.
std::string record(unsigned char type, const std::string& content) {
  std::string r;
  r += static_cast<char>(1);  // version
  r += static_cast<char>(type);
  r += static_cast<char>(0);  // request id 1
  r += static_cast<char>(1);
  r += static_cast<char>((content.size() >> 8) & 0xff);
  r += static_cast<char>(content.size() & 0xff);
  r += static_cast<char>(0);  // no padding
  r += static_cast<char>(0);
  return r + content;
}

// Name-value length encoding: a length under 128 takes one byte, and a longer one takes four
// big-endian bytes with the top bit set. For example, 200 becomes 0x80 0x00 0x00 0xC8.
void appendLength(std::string& out, size_t n) {
  if (n < 128) {
    out += static_cast<char>(n);
    return;
  }
  out += static_cast<char>(((n >> 24) & 0x7f) | 0x80);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
}

// Repeats send until every byte is out and retries when a signal interrupts it. MSG_NOSIGNAL makes
// a closed peer return an error instead of raising SIGPIPE, which would end the probe before it
// could report.
bool sendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Returns false on end of stream or on an error, so a peer that closes partway through a record
// ends main's read loop.
bool readExactly(int fd, std::string& out, size_t n) {
  out.resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Returns a connected socket, or -1 with errno set; main prints that errno as the reason and exits
// with 2.
int connectTo(const std::string& target) {
  if (target.rfind("unix:", 0) == 0) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = target.substr(5);
    // The path and its terminating NUL must fit in sun_path.
    if (path.size() >= sizeof addr.sun_path) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
  }
  if (target.rfind("tcp:", 0) == 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(4))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
  }
  // Neither prefix matches, so the target is rejected with EINVAL.
  errno = EINVAL;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s unix:PATH|tcp:PORT SCRIPT QUERY\n", argv[0]);
    return 1;
  }
  const std::string script = argv[2], query = argv[3];
  const int fd = connectTo(argv[1]);
  if (fd < 0) {
    std::printf("cannot connect: %s\n", std::strerror(errno));
    return 2;
  }
  const std::vector<std::pair<std::string, std::string>> params = {
      {"GATEWAY_INTERFACE", "CGI/1.1"}, {"SERVER_PROTOCOL", "HTTP/1.1"}, {"REQUEST_METHOD", "GET"},
      {"SCRIPT_FILENAME", script},      {"SCRIPT_NAME", "/probe.php"},  {"QUERY_STRING", query},
      {"REQUEST_URI", "/probe.php?" + query}};
  std::string encoded;
  // Each pair is written as the name length, the value length, then the name and value bytes.
  for (const auto& [name, value] : params) {
    appendLength(encoded, name.size());
    appendLength(encoded, value.size());
    encoded += name + value;
  }
  const std::string begin = {0, 1, 0, 0, 0, 0, 0, 0};  // the responder role, connection closed after
  // The empty params record ends the parameter stream, and the empty stdin record ends the
  // (absent) request body; the application needs both before it answers.
  if (!sendAll(fd, record(kBeginRequest, begin) + record(kParams, encoded) + record(kParams, "") +
                       record(kStdin, ""))) {
    std::printf("cannot send: %s\n", std::strerror(errno));
    return 1;
  }
  std::string output;
  for (;;) {
    std::string header, content;
    // Reads one record at a time: the header first, then the content together with its padding, so
    // that the next header starts at the right byte.
    if (!readExactly(fd, header, 8)) break;
    const size_t length = (static_cast<unsigned char>(header[4]) << 8) | static_cast<unsigned char>(header[5]);
    const size_t padding = static_cast<unsigned char>(header[6]);
    if (!readExactly(fd, content, length + padding)) break;
    const unsigned char type = static_cast<unsigned char>(header[1]);
    // Stdout is gathered and printed only once the end-request record arrives, so an interrupted
    // answer prints nothing of it; stderr is passed on at once.
    if (type == kStdout) output += content.substr(0, length);
    if (type == kStderr) std::fprintf(stderr, "%s", content.substr(0, length).c_str());
    if (type == kEndRequest) {
      std::fwrite(output.data(), 1, output.size(), stdout);
      return 0;
    }
  }
  // The stream ended before an end-request record.
  std::printf("no complete answer\n");
  return 1;
}
