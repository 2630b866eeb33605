#include "brastel/json/utf8.h"

#include <algorithm>

namespace brastel::json {

std::string valid_utf8(std::string_view text, std::size_t max_bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const std::size_t limit = std::min(max_bytes, text.size());
  std::string out;
  out.reserve(limit);
  std::size_t i = 0;
  while (i < limit) {
    // Runs of ASCII are copied in one go.
    std::size_t run = i;
    while (run < limit && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= limit) break;
    // Judged on the whole text, so a character the limit cuts is left out rather than replaced.
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      out.append(kReplacement);
      ++i;
    } else if (length > limit - i) {
      break;
    } else {
      out.append(text.data() + i, length);
      i += length;
    }
  }
  return out;
}

}  // namespace brastel::json
