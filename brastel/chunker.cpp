#include "brastel/chunker.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string_view>

namespace brastel {

namespace {

struct PageBlock {
  int32_t page = 0;
  std::string text;
};

struct Section {
  std::string heading;
  std::vector<std::string> paragraphs;
  // The paragraphs are headings that reach no chunk otherwise. They are text under the label, but
  // the label is not repeated in front of them: they cost what the same lines as paragraphs would.
  bool headings_as_text = false;
};

bool is_space(unsigned char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r'; }
bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }
bool is_continuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }
unsigned char at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

std::string trim(std::string_view s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && is_space(at(s, begin))) ++begin;
  while (end > begin && is_space(at(s, end - 1))) --end;
  return std::string(s.substr(begin, end - begin));
}

void trim_in_place(std::string& s) {
  size_t end = s.size();
  while (end > 0 && is_space(at(s, end - 1))) --end;
  s.erase(end);
  size_t begin = 0;
  while (begin < s.size() && is_space(at(s, begin))) ++begin;
  s.erase(0, begin);
}

size_t count_words(std::string_view s) {
  size_t words = 0;
  bool in_word = false;
  for (char ch : s) {
    const bool space = is_space(static_cast<unsigned char>(ch));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// The page number of a marker line such as "=== Page 3 / 12 ===", or 0 when the line is text.
int32_t page_marker(std::string_view line) {
  static constexpr std::string_view kPrefix = "=== Page ";
  if (line.substr(0, kPrefix.size()) != kPrefix) return 0;
  const size_t slash = line.find('/', kPrefix.size());
  if (slash == std::string_view::npos || slash < kPrefix.size() + 1) return 0;
  if (line.find(" ===") == std::string_view::npos) return 0;
  size_t i = kPrefix.size();
  while (i < slash && is_space(at(line, i))) ++i;
  bool negative = false;
  if (i < slash && (line[i] == '+' || line[i] == '-')) {
    negative = line[i] == '-';
    ++i;
  }
  if (i >= slash || !is_digit(at(line, i))) return 0;
  long long value = 0;
  for (; i < slash && is_digit(at(line, i)); ++i) {
    value = value * 10 + (line[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) return 0;  // does not fit
  }
  if (negative) value = -value;
  if (value > INT_MAX || value <= 0) return 0;
  return static_cast<int32_t>(value);
}

// Calls `visit` with every line (the text between line feeds, the last one possibly empty).
template <typename Visit>
void for_each_line(const std::string& text, Visit visit) {
  size_t start = 0;
  for (;;) {
    const size_t lf = text.find('\n', start);
    visit(std::string_view(text.data() + start, (lf == std::string::npos ? text.size() : lf) - start));
    if (lf == std::string::npos) return;
    start = lf + 1;
  }
}

// Takes the text by value: without any marker it becomes the one block as it is, uncopied.
std::vector<PageBlock> split_pages(std::string text) {
  std::vector<PageBlock> blocks;
  bool any_marker = false;
  for_each_line(text, [&](std::string_view line) { any_marker = any_marker || page_marker(line) > 0; });
  if (!any_marker) {
    blocks.push_back(PageBlock{0, std::move(text)});
    return blocks;
  }
  PageBlock current;
  for_each_line(text, [&](std::string_view line) {
    const int32_t page = page_marker(line);
    if (page > 0) {
      if (!current.text.empty()) blocks.push_back(std::move(current));
      current = PageBlock{page, {}};
    } else {
      if (!current.text.empty()) current.text += '\n';
      current.text.append(line);
    }
  });
  if (!current.text.empty()) blocks.push_back(std::move(current));
  return blocks;
}

std::vector<std::string> split_paragraphs(const std::string& text) {
  std::vector<std::string> paragraphs;
  auto keep = [&](size_t begin, size_t end) {
    std::string p = trim(std::string_view(text).substr(begin, end - begin));
    if (!p.empty()) paragraphs.push_back(std::move(p));
  };
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\n') {
      ++i;
      continue;
    }
    size_t j = i;
    int line_feeds = 0;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n')) {
      if (text[j] == '\n') ++line_feeds;
      ++j;
    }
    if (line_feeds >= 2) {
      keep(start, i);
      start = j;
      i = j;
    } else {
      ++i;
    }
  }
  keep(start, text.size());
  return paragraphs;
}

bool looks_like_heading(const std::string& p) {
  if (p.empty() || p.size() > 160) return false;
  if (std::count(p.begin(), p.end(), '\n') > 1) return false;
  const size_t words = count_words(p);
  if (words < 1 || words > 14) return false;
  if (p[0] == '#') return true;
  const char last = p.back();
  if (last == '!' || last == '?') return false;
  if (last == '.' && p.size() > 1) {
    for (size_t i = 0; i + 1 < p.size(); ++i) {
      const unsigned char b = at(p, i);
      if (!is_digit(b) && b != '-' && b != '.' && !is_space(b)) return false;
    }
  }
  const auto commas = std::count(p.begin(), p.end(), ',');
  return words < 8 || commas < 2;
}

// Takes the paragraphs by value and moves each one into its section.
//
// No line may be lost: a heading reaches the chunks either in the label of the body that follows
// it or, where no body follows it or the label's limit pushed it out, as text. Such headings become
// the paragraphs of a section of their own under the label of their run, packed like body text.
std::vector<Section> make_sections(std::vector<std::string> paragraphs) {
  std::vector<Section> sections;
  Section current;
  // Where each heading of the current label starts (a heading may itself hold one line feed).
  std::vector<size_t> heading_starts;
  // Headings of the current label's run that the limit pushed out of it, oldest first.
  std::vector<std::string> pushed_out;
  // Moves the first `count` headings of the label into `out`, in order.
  auto take_headings = [&](size_t count, std::vector<std::string>& out) {
    for (size_t i = 0; i < count; ++i) {
      const size_t begin = heading_starts[i];
      const size_t end = i + 1 < heading_starts.size() ? heading_starts[i + 1] - 1 : current.heading.size();
      out.push_back(current.heading.substr(begin, end - begin));
    }
  };
  auto close = [&] {
    if (current.paragraphs.empty()) {
      // No body follows the label: all its headings are the section's text.
      if (!current.heading.empty()) {
        take_headings(heading_starts.size(), pushed_out);
        current.paragraphs = std::move(pushed_out);
        current.headings_as_text = true;
        sections.push_back(std::move(current));
      }
    } else {
      if (!pushed_out.empty()) sections.push_back(Section{current.heading, std::move(pushed_out), true});
      sections.push_back(std::move(current));
    }
    current = Section{};
    heading_starts.clear();
    pushed_out.clear();
  };
  auto start_label = [&](const std::string& p) {
    current.heading = p;
    heading_starts.assign(1, 0);
  };
  for (auto& p : paragraphs) {
    if (!looks_like_heading(p)) {
      current.paragraphs.push_back(std::move(p));
    } else if (current.paragraphs.empty() && !current.heading.empty()) {
      // Drop the oldest headings, whole, until the new one fits (a heading is at most 160 bytes).
      size_t first = 0;
      while (first < heading_starts.size() &&
             current.heading.size() - heading_starts[first] + 1 + p.size() > kMaxSectionLabelBytes) {
        ++first;
      }
      take_headings(first, pushed_out);
      if (first == heading_starts.size()) {
        start_label(p);
        continue;
      }
      if (first > 0) {
        const size_t cut = heading_starts[first];
        current.heading.erase(0, cut);
        heading_starts.erase(heading_starts.begin(), heading_starts.begin() + static_cast<std::ptrdiff_t>(first));
        for (size_t& start : heading_starts) start -= cut;
      }
      heading_starts.push_back(current.heading.size() + 1);
      current.heading += "\n" + p;
    } else if (current.paragraphs.empty()) {
      start_label(p);
    } else {
      close();
      start_label(p);
    }
  }
  close();
  return sections;
}

std::vector<std::string> split_large_text(const std::string& text, uint64_t target, uint64_t max, uint64_t overlap) {
  std::vector<std::string> pieces;
  const std::string_view s(text);
  const uint64_t n = s.size();
  auto add = [&](uint64_t begin, uint64_t end) {
    std::string piece = trim(s.substr(begin, end - begin));
    if (!piece.empty()) pieces.push_back(std::move(piece));
  };
  auto is_end_mark = [](unsigned char b) { return b == '!' || b == '.' || b == ':' || b == ';' || b == '?'; };
  uint64_t cursor = 0;
  while (cursor < n) {
    if (n - cursor <= max) {
      add(cursor, n);
      break;
    }
    const uint64_t hard = std::min(cursor + max, n);
    const uint64_t preferred = std::min(cursor + target, n);
    uint64_t cut = 0;
    if (cursor + target >= n) {
      cut = n;
    } else {
      const uint64_t lower = cursor + (2 * (preferred - cursor)) / 3;
      bool found = false;
      for (uint64_t i = preferred; i > lower && !found; --i) {
        const unsigned char before = at(s, i - 1);
        if ((is_end_mark(before) && i < n && is_space(at(s, i))) || before == '\n') {
          cut = i;
          found = true;
        }
      }
      for (uint64_t j = preferred; j < hard && !found; ++j) {
        if (is_space(at(s, j))) {
          cut = j + 1;
          found = true;
        }
      }
      for (uint64_t i = preferred; i > cursor && !found; --i) {
        if (is_space(at(s, i - 1))) {
          cut = i;
          found = true;
        }
      }
      if (!found) cut = preferred;
    }
    while (cut < n && cut > 0 && is_continuation(at(s, cut))) --cut;
    const uint64_t end = cut > cursor ? cut : hard;
    add(cursor, end);
    if (end >= n) break;

    uint64_t next = end;
    if (overlap != 0 && end > overlap) {
      uint64_t p = end - overlap;
      while (p > 0 && is_continuation(at(s, p))) --p;
      while (p < end && !is_space(at(s, p))) ++p;
      while (p < end && is_space(at(s, p))) ++p;
      next = p < end ? p : end;
    }
    cursor = next > cursor ? next : end;
  }
  return pieces;
}

void pack(const std::vector<std::string>& pieces, const std::string& prefix, uint64_t target, uint64_t max,
          std::vector<std::string>& out) {
  if (pieces.empty()) return;
  const uint64_t p_len = prefix.size();
  auto emit = [&](const std::string& body) {
    std::string trimmed = trim(body);
    if (!trimmed.empty()) out.push_back(prefix + trimmed);
  };
  std::string body = pieces[0];
  for (size_t i = 1; i < pieces.size(); ++i) {
    const uint64_t c = body.size();
    const uint64_t joined = c + 2 + pieces[i].size() + p_len;
    if (joined <= target || (c + p_len < target / 2 && joined <= max)) {
      body += "\n\n";
      body += pieces[i];
    } else {
      emit(body);
      body = pieces[i];
    }
  }
  emit(body);
}

// Takes the section by value: its paragraphs move into the pieces, and an oversize paragraph is
// released once cut, so a large text is not held several times over.
std::vector<std::string> split_section(Section section, const ChunkerConfig& config) {
  const uint64_t target = config.chunk_chars;
  const uint64_t max = config.chunk_max_chars;
  const uint64_t overlap = config.chunk_overlap;
  // The paragraphs joined with blank lines, built only where it is used whole.
  uint64_t joined_size = 0;
  for (size_t i = 0; i < section.paragraphs.size(); ++i) joined_size += (i ? 2 : 0) + section.paragraphs[i].size();
  auto join = [&] {
    std::string joined;
    joined.reserve(joined_size);
    for (size_t i = 0; i < section.paragraphs.size(); ++i) {
      if (i) joined += "\n\n";
      joined += section.paragraphs[i];
    }
    return joined;
  };
  if (joined_size == 0) return {};
  if (joined_size <= max) return {join()};

  std::vector<std::string> pieces;
  std::vector<std::string> out;
  if (!section.heading.empty() && !section.headings_as_text) {
    const std::string prefix = section.heading + "\n\n";
    const uint64_t p_len = prefix.size();
    if (p_len >= max) return split_large_text(join(), target, max, overlap);
    const uint64_t max_body = max - p_len;
    uint64_t body_target = std::min(target, max) - std::min(target / 2, p_len);
    if (body_target < 64) body_target = 64;
    uint64_t body_overlap = std::min(overlap, body_target - 1);
    body_target = std::min(body_target, max_body);
    body_overlap = std::min(body_overlap, max_body / 2);
    for (auto& p : section.paragraphs) {
      if (p.size() > max_body) {
        for (auto& piece : split_large_text(p, body_target, max_body, body_overlap)) pieces.push_back(std::move(piece));
        p = std::string();
      } else {
        pieces.push_back(std::move(p));
      }
    }
    pack(pieces, prefix, target, max, out);
  } else {
    for (auto& p : section.paragraphs) {
      if (p.size() > max) {
        for (auto& piece : split_large_text(p, target, max, overlap)) pieces.push_back(std::move(piece));
        p = std::string();
      } else {
        pieces.push_back(std::move(p));
      }
    }
    pack(pieces, std::string(), target, max, out);
  }
  return out;
}

}  // namespace

std::vector<ChunkInput> Chunker::split(const std::string& text) const {
  if (!(config_.chunk_chars >= 128 && config_.chunk_max_chars >= config_.chunk_chars &&
        config_.chunk_overlap < config_.chunk_chars)) {
    throw std::runtime_error("Invalid chunker configuration");
  }
  std::string normalised;
  normalised.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalised += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalised += text[i];
    }
  }

  // Each stage hands its text on and lets go of it, so the document is held about twice at most.
  std::vector<ChunkInput> result;
  std::vector<PageBlock> blocks = split_pages(std::move(normalised));
  for (auto& block : blocks) {
    std::vector<Section> sections = make_sections(split_paragraphs(block.text));
    block.text = std::string();
    for (auto& section : sections) {
      const std::string label = trim(section.heading);
      for (auto& chunk_text : split_section(std::move(section), config_)) {
        trim_in_place(chunk_text);
        if (chunk_text.empty()) continue;
        result.push_back(ChunkInput{static_cast<int32_t>(result.size()), std::move(chunk_text), block.page, label});
      }
    }
  }
  return result;
}

}  // namespace brastel
