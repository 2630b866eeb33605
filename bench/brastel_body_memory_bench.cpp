// Peak memory a request body costs while it is parsed, side by side: the unbounded parse (how
// bodies were parsed before, and how the outside servers' replies still are) against the request
// body parse with its budget; and the chunker on one large text. Each measurement runs in a forked
// child, whose peak resident size is reset after the body is built, so the figure is the parse's own.
//
// Usage: brastel_body_memory_bench [MiB]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "brastel/chunker.h"
#include "brastel/json/json.h"

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Runs `work` in a child and returns how far its peak resident size rose above where it stood
// when `work` started, in bytes; the outcome ("ok" or the error) is written to `outcome`.
double peak_rise(const std::function<std::string()>& work, std::string& outcome) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const long before = status_kib("VmRSS");
    std::string result = work();
    const long rise = (status_kib("VmHWM") - before) * 1024;
    const std::string report = std::to_string(rise) + " " + result.substr(0, 70);
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  const size_t space = report.find(' ');
  outcome = space == std::string::npos ? "?" : report.substr(space + 1);
  return std::strtod(report.c_str(), nullptr);
}

std::string repeated(const std::string& open, const std::string& item, const std::string& close, size_t bytes) {
  std::string text = open + item;
  text.reserve(bytes);
  while (text.size() + 1 + item.size() + close.size() <= bytes) text += "," + item;
  return text + close;
}

std::string parse_with(const std::string& body, bool budget) {
  try {
    const brastel::json::Value value = budget ? brastel::json::parse_request_body(body) : brastel::json::parse(body);
    return value.is_array() ? "ok (" + std::to_string(value.as_array().size()) + " values)" : "ok";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
  const size_t bytes = mib << 20;
  struct Shape {
    const char* name;
    std::string body;
  };
  std::string members = "{";
  for (size_t i = 0; members.size() < bytes; ++i) members += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  members += "}";
  const std::vector<Shape> shapes = {
      {"array of zeros", repeated("[", "0", "]", bytes)},
      {"array of empty strings", repeated("[", "\"\"", "]", bytes)},
      {"array of empty objects", repeated("[", "{}", "]", bytes)},
      {"object of numbered keys", members},
      {"array of 10-byte numbers", repeated("[", "0.12345678", "]", bytes)},
      {"array of 60-byte strings", repeated("[", "\"" + std::string(60, 'w') + "\"", "]", bytes)},
      {"one long text", "{\"id\":\"a\",\"text\":\"" + std::string(bytes - 20, 'x') + "\"}"},
  };
  std::printf("peak memory while parsing, as a multiple of the body size (%zu MiB bodies)\n", mib);
  std::printf("%-26s %12s %12s   %s\n", "body", "unbounded", "request", "request-body outcome");
  for (const Shape& shape : shapes) {
    std::string unbounded_outcome, request_outcome;
    const double unbounded = peak_rise([&] { return parse_with(shape.body, false); }, unbounded_outcome);
    const double request = peak_rise([&] { return parse_with(shape.body, true); }, request_outcome);
    const double size = static_cast<double>(shape.body.size());
    std::printf("%-26s %11.1fx %11.1fx   %s\n", shape.name, unbounded / size, request / size, request_outcome.c_str());
  }

  // The chunker on one large text of short paragraphs (default settings).
  std::string text;
  const std::string paragraph = "Rivers carry water from the hills down to the sea and shape the land. ";
  while (text.size() < bytes) text += paragraph + paragraph + "\n\n";
  std::string outcome;
  const double chunking = peak_rise(
      [&] {
        return std::to_string(brastel::Chunker(brastel::ChunkerConfig{}).split(text).size()) + " chunks";
      },
      outcome);
  std::printf("%-26s %12s %11.1fx   %s\n", "chunking one large text", "", chunking / static_cast<double>(text.size()),
              outcome.c_str());
  return 0;
}
