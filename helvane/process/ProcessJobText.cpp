/*
 * Builds the stateless texts of a job: its quoted command line, its environment with the variables
 * that keep programs from waiting for a user, and its prefixed console-mirror lines.
 * PrefixedMirrorLines keeps a partial line in the caller's `pending`, one per stream, and needs a
 * final call with `flush` set to emit it.
 */
#include "helvane/process/ProcessJobText.h"

#include <iterator>
#include <utility>

namespace {

constexpr size_t kMirrorLongLine = 16383;

}  // namespace

std::string QuoteProcessArgument(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Only double quotes are escaped: a"b becomes "a\"b".
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::vector<std::string> ProcessJobEnvironment(const std::vector<std::string>& base) {
  static const std::pair<const char*, const char*> kOverrides[] = {
      {"CI", "1"},
      {"TERM", "dumb"},
      {"PAGER", "cat"},
      {"GIT_PAGER", "cat"},
      {"SYSTEMD_PAGER", "cat"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GCM_INTERACTIVE", "Never"},
      {"DEBIAN_FRONTEND", "noninteractive"},
      {"APT_LISTCHANGES_FRONTEND", "none"},
      {"SSH_ASKPASS_REQUIRE", "never"},
  };
  std::vector<std::string> env;
  env.reserve(base.size() + std::size(kOverrides));
  for (const std::string& entry : base) {
    // An entry without '=' makes find return npos, so the whole entry is taken as its name.
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& o : kOverrides) replaced = replaced || name == o.first;
    if (!replaced) env.push_back(entry);
  }
  // Base entries of these names were dropped above, so each override appears once, after the base
  // entries.
  for (const auto& o : kOverrides) env.push_back(std::string(o.first) + "=" + o.second);
  return env;
}

std::string PrefixedMirrorLines(std::string& pending, const std::string& chunk, const std::string& jobId,
                                const std::string& stream, bool flush) {
  const std::string head = "[" + jobId + " " + stream + "] ";
  pending += chunk;
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t t = pending.find_first_of("\r\n", pos);
    if (t == std::string::npos) break;
    size_t len = 1;
    if (pending[t] == '\r') {
      if (t + 1 == pending.size()) {
        if (!flush) break;  // may be the first half of CR LF
      } else if (pending[t + 1] == '\n') {
        // CR LF counts as one line end; a lone CR or LF also ends a line.
        len = 2;
      }
    }
    out += head;
    out.append(pending, pos, t - pos);
    out += '\n';
    pos = t + len;
  }
  // Only complete lines are removed; the unfinished tail stays for the next chunk.
  pending.erase(0, pos);
  if (!pending.empty() && (flush || pending.size() > kMirrorLongLine)) {
    out += head + pending + "\n";
    pending.clear();
  }
  return out;
}
