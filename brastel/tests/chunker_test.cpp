#include "brastel/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace brastel {
namespace {

std::vector<ChunkInput> split(const std::string& text, uint64_t target = 1800, uint64_t max = 2800,
                              uint64_t overlap = 200) {
  return Chunker(ChunkerConfig{target, max, overlap}).split(text);
}

std::vector<std::string> texts(const std::vector<ChunkInput>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.text);
  return out;
}

// A paragraph of exactly n bytes that is never a heading (many words, ends in a sentence stop).
std::string sentence(size_t n, char fill = 'w') {
  std::string s;
  while (s.size() + 1 < n) s += (s.size() % 6 == 5) ? ' ' : fill;
  while (!s.empty() && s.back() == ' ') s.back() = fill;
  s += '.';
  return s;
}

bool valid_utf8_boundaries(const std::string& s) {
  if (s.empty()) return true;
  const auto first = static_cast<unsigned char>(s.front());
  if (first >= 0x80 && first <= 0xBF) return false;
  // The last character must be complete: count back over continuation bytes.
  size_t i = s.size();
  size_t cont = 0;
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i, ++cont;
  if (i == 0) return false;
  const auto lead = static_cast<unsigned char>(s[i - 1]);
  const size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  return need == cont;
}

TEST(Chunker, PagesAndSectionsWorkedExample) {
  const auto chunks = split("Intro.\n=== Page 1 / 2 ===\nShort Title\n\nBody text one.\n=== Page 2 / 2 ===\n"
                            "More body text here.");
  ASSERT_EQ(chunks.size(), 3u);
  const std::vector<std::tuple<std::string, int, std::string>> expected = {
      {"Intro.", 0, ""}, {"Body text one.", 1, "Short Title"}, {"More body text here.", 2, ""}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i].ordinal, static_cast<int32_t>(i));
    EXPECT_EQ(chunks[i].text, std::get<0>(expected[i]));
    EXPECT_EQ(chunks[i].page, std::get<1>(expected[i]));
    EXPECT_EQ(chunks[i].section, std::get<2>(expected[i]));
  }
}

TEST(Chunker, ConsecutiveHeadingsFormOneLabel) {
  const auto chunks = split("# Guide\n\n## Install\n\nRun the installer.");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, "Run the installer.");
  EXPECT_EQ(chunks[0].section, "# Guide\n## Install");
  // The same headings at the end of a page block are the text of a chunk of their own.
  const auto trailing = split("Some body text.\n\n# Guide\n\n## Install");
  EXPECT_EQ(texts(trailing), (std::vector<std::string>{"Some body text.", "# Guide\n\n## Install"}));
  ASSERT_EQ(trailing.size(), 2u);
  EXPECT_EQ(trailing[1].section, "# Guide\n## Install");
}

// A heading of exactly n bytes (n >= 2): words of at most 15 bytes starting with `tag`, no stop.
std::string heading(size_t n, char tag) {
  std::string h(1, tag);
  while (h.size() < n) h += (h.size() % 16 == 15 && h.size() + 1 < n) ? ' ' : 'h';
  return h;
}

TEST(Chunker, SectionLabelKeepsTheNearestWholeHeadingsWithinItsLimit) {
  struct Case {
    std::vector<std::string> headings;
    std::vector<size_t> kept;  // indices of the headings the label keeps, in order
  };
  const std::string two_lines = heading(70, 't') + "\n" + heading(70, 'u');
  const std::vector<Case> cases = {
      // Exactly the limit (128 + 3 × 127 + 3 separators = 512 bytes) stays whole.
      {{heading(128, 'a'), heading(127, 'b'), heading(127, 'c'), heading(127, 'd')}, {0, 1, 2, 3}},
      // One byte more drops the oldest heading, and only it.
      {{heading(129, 'a'), heading(127, 'b'), heading(127, 'c'), heading(127, 'd')}, {1, 2, 3}},
      // A two-line heading is kept or dropped as a whole.
      {{heading(160, 'a'), two_lines, heading(150, 'b'), heading(100, 'c')}, {1, 2, 3}},
      {{two_lines, heading(160, 'a'), heading(160, 'b'), heading(100, 'c')}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const auto& h : c.headings) text += h + "\n\n";
    std::string expected;
    for (size_t i : c.kept) expected += (expected.empty() ? "" : "\n") + c.headings[i];
    // The headings left out of the label come first, as text under that label.
    std::string left_out;
    for (size_t i = 0; i < c.kept.front(); ++i) left_out += (left_out.empty() ? "" : "\n\n") + c.headings[i];
    const auto chunks = split(text + "Body text.");
    ASSERT_EQ(chunks.size(), left_out.empty() ? 1u : 2u);
    if (!left_out.empty()) {
      EXPECT_EQ(chunks[0].text, left_out);
      EXPECT_EQ(chunks[0].section, expected);
    }
    EXPECT_EQ(chunks.back().text, "Body text.");
    EXPECT_EQ(chunks.back().section, expected);
  }

  // A long run (2,000 headings) ahead of a long body: every chunk's label is the last headings,
  // whole, within the limit, and the label prefixes each chunk as a heading would.
  std::string text;
  std::vector<std::string> run;
  for (int i = 0; i < 2000; ++i) {
    run.push_back("Topic " + std::to_string(10000 + i));
    text += run.back() + "\n\n";
  }
  for (int i = 0; i < 20; ++i) text += sentence(400) + "\n\n";
  const auto chunks = split(text);
  ASSERT_GT(chunks.size(), 2u);
  std::string label = run.back();
  for (size_t i = run.size() - 1; i-- > 0 && label.size() + 1 + run[i].size() <= kMaxSectionLabelBytes;) {
    label = run[i] + "\n" + label;
  }
  // The headings the label leaves out come first, as text without the label in front, in order;
  // the body's chunks start with the label as a heading would.
  std::string left_out;
  for (const auto& h : run) {
    if (label.rfind(h, 0) == 0) break;
    left_out += (left_out.empty() ? "" : "\n\n") + h;
  }
  std::string left_out_chunks;
  for (const auto& c : chunks) {
    EXPECT_EQ(c.section, label);
    EXPECT_LE(c.text.size(), 2800u);
    if (c.text.find('.') == std::string::npos) {
      left_out_chunks += (left_out_chunks.empty() ? "" : "\n\n") + c.text;
    } else {
      EXPECT_EQ(c.text.rfind(label + "\n\n", 0), 0u);
    }
  }
  EXPECT_EQ(left_out_chunks, left_out);
}

TEST(Chunker, HeadingsThatNoBodyFollowsAreText) {
  struct Expected {
    std::string text;
    int32_t page;
    std::string section;
  };
  struct Case {
    std::string text;
    std::vector<Expected> chunks;
  };
  const std::vector<Case> cases = {
      {"The meeting covers the budget.\n\nCall the plumber tomorrow",
       {{"The meeting covers the budget.", 0, ""}, {"Call the plumber tomorrow", 0, "Call the plumber tomorrow"}}},
      {"Thank you for the report. It reads well.\n\nRegards",
       {{"Thank you for the report. It reads well.", 0, ""}, {"Regards", 0, "Regards"}}},
      {"Pick up the kids", {{"Pick up the kids", 0, "Pick up the kids"}}},
      {"Thanks, Bob", {{"Thanks, Bob", 0, "Thanks, Bob"}}},
      {"Meeting at noon", {{"Meeting at noon", 0, "Meeting at noon"}}},
      {"Hello world", {{"Hello world", 0, "Hello world"}}},
      {"# Title\n\n## Part two\n\nIntroduction",
       {{"# Title\n\n## Part two\n\nIntroduction", 0, "# Title\n## Part two\nIntroduction"}}},
      // A two-line heading stays one paragraph of the text.
      {"Shopping list\nfor Friday", {{"Shopping list\nfor Friday", 0, "Shopping list\nfor Friday"}}},
      // Headings at the end of a page block do not carry over to the next one.
      {"First page text.\n\nTo do later\n=== Page 2 / 2 ===\nSecond page text.",
       {{"First page text.", 0, ""}, {"To do later", 0, "To do later"}, {"Second page text.", 2, ""}}},
      {"=== Page 1 / 1 ===\nOnly a title", {{"Only a title", 1, "Only a title"}}},
  };
  for (const Case& c : cases) {
    const auto chunks = split(c.text);
    ASSERT_EQ(chunks.size(), c.chunks.size()) << c.text;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].ordinal, static_cast<int32_t>(i)) << c.text;
      EXPECT_EQ(chunks[i].text, c.chunks[i].text) << c.text;
      EXPECT_EQ(chunks[i].page, c.chunks[i].page) << c.text;
      EXPECT_EQ(chunks[i].section, c.chunks[i].section) << c.text;
    }
  }
}

// Documents with runs of headings everywhere: at the end, before a page marker, longer than the
// label limit ahead of a body, and alone. Every non-blank line must be found in a chunk's text or
// label, and no chunk may pass the hard limit.
TEST(Chunker, EveryLineLandsInAChunk) {
  std::uint32_t state = 7;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int document = 0; document < 40; ++document) {
    std::vector<std::string> lines;
    std::string text;
    const int blocks = 1 + static_cast<int>(next() % 4);
    for (int b = 0; b < blocks; ++b) {
      if (b > 0 || next() % 2) text += "=== Page " + std::to_string(b + 1) + " / 9 ===\n";
      const int parts = 1 + static_cast<int>(next() % 6);
      for (int p = 0; p < parts; ++p) {
        const bool run = next() % 2;
        const int count = run ? 1 + static_cast<int>(next() % 3 == 0 ? 60 : 4) : 1 + static_cast<int>(next() % 3);
        for (int i = 0; i < count; ++i) {
          std::string line = run ? "Heading " + std::to_string(document) + "-" + std::to_string(lines.size())
                                 : "Body line " + std::to_string(lines.size()) + " says " +
                                       std::string(next() % 300, 'x') + " something.";
          lines.push_back(line);
          text += line + "\n\n";
        }
      }
    }
    for (const ChunkerConfig& config : {ChunkerConfig{1800, 2800, 200}, ChunkerConfig{128, 200, 20}}) {
      const auto chunks = Chunker(config).split(text);
      for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].ordinal, static_cast<int32_t>(i));
        EXPECT_LE(chunks[i].text.size(), config.chunk_max_chars);
      }
      // A heading is never cut, so it must be a whole line of some chunk's text or label: "Heading
      // 3-1" inside "Heading 3-12" does not count.
      std::set<std::string> whole_lines;
      for (const auto& c : chunks) {
        for (const std::string* s : {&c.text, &c.section}) {
          for (size_t start = 0; start <= s->size();) {
            const size_t end = std::min(s->find('\n', start), s->size());
            whole_lines.insert(s->substr(start, end - start));
            start = end + 1;
          }
        }
      }
      for (const std::string& line : lines) {
        const size_t says = line.find(" says");
        bool found = false;
        if (says == std::string::npos) {
          found = whole_lines.count(line) != 0;
        } else {
          // A body line may be cut into pieces; its first words are enough to find it.
          const std::string probe = line.substr(0, says + 5);
          for (const auto& c : chunks) {
            found = found || c.text.find(probe) != std::string::npos || c.section.find(probe) != std::string::npos;
          }
        }
        EXPECT_TRUE(found) << "document " << document << " target " << config.chunk_chars << ": " << line;
      }
    }
  }
}

// A run of headings that no body follows costs no more than the same lines as paragraphs: as many
// chunks, each within the limit, and a label within its own.
TEST(Chunker, HeadingRunCostsNoMoreThanTheSameParagraphs) {
  std::string headings;
  std::string paragraphs;
  for (int i = 0; i < 2000; ++i) {
    const std::string line = "Topic " + std::to_string(10000 + i);
    headings += line + "\n\n";
    paragraphs += line + ".\n\n";  // the stop makes it a paragraph
  }
  for (const ChunkerConfig& config : {ChunkerConfig{1800, 2800, 200}, ChunkerConfig{128, 200, 20}}) {
    const auto as_headings = Chunker(config).split(headings);
    const auto as_paragraphs = Chunker(config).split(paragraphs);
    ASSERT_GT(as_headings.size(), 1u);
    EXPECT_LE(as_headings.size(), as_paragraphs.size());
    size_t heading_bytes = 0, paragraph_bytes = 0;
    for (const auto& c : as_headings) {
      heading_bytes += c.text.size();
      EXPECT_LE(c.text.size(), config.chunk_max_chars);
      EXPECT_LE(c.section.size(), kMaxSectionLabelBytes);
      EXPECT_EQ(c.section, as_headings.front().section);
    }
    for (const auto& c : as_paragraphs) paragraph_bytes += c.text.size();
    EXPECT_LE(heading_bytes, paragraph_bytes);
  }
}

TEST(Chunker, LongSectionRepeatsItsHeadingWithinTheLimit) {
  std::string text = "Introduction\n\n";
  for (int i = 0; i < 12; ++i) text += sentence(400) + "\n\n";
  const auto chunks = split(text);
  ASSERT_GT(chunks.size(), 1u);
  for (const auto& c : chunks) {
    EXPECT_EQ(c.text.rfind("Introduction\n\n", 0), 0u);
    EXPECT_LE(c.text.size(), 2800u);
    EXPECT_EQ(c.section, "Introduction");
  }
  // One paragraph longer than max_body (2786) is cut with the body limits and still fits.
  const auto big = split("Introduction\n\n" + sentence(5000));
  ASSERT_GT(big.size(), 1u);
  for (const auto& c : big) {
    EXPECT_EQ(c.text.rfind("Introduction\n\n", 0), 0u);
    EXPECT_LE(c.text.size(), 2800u);
  }
  // The body target is 1786: the first cut is the first whitespace at or after it.
  EXPECT_GE(big[0].text.size(), 14u + 1786u);
  EXPECT_LE(big[0].text.size(), 14u + 1786u + 6u);
}

TEST(Chunker, PacksSmallPiecesUpToTheLimits) {
  // 40 + 2 + 130 exceeds the target, but 40 is below half of it and 172 fits max.
  const std::string a = sentence(40, 'a'), b = sentence(130, 'b'), c = sentence(100, 'c');
  EXPECT_EQ(texts(split(a + "\n\n" + b + "\n\n" + c, 128, 200, 0)),
            (std::vector<std::string>{a + "\n\n" + b, c}));
  // Exactly max bytes stays one chunk; one byte more is packed.
  const std::string x = sentence(99, 'x'), y = sentence(99, 'y');
  EXPECT_EQ(split(x + "\n\n" + y, 128, 200, 0).size(), 1u);
  EXPECT_EQ(split(x + "\n\n" + y + "z", 128, 200, 0).size(), 2u);
}

TEST(Chunker, LargeTextCutsAtSentenceEndsThenWhitespace) {
  // Sentence end at index 100 (inside 85..127): the first piece ends just after it.
  std::string text = std::string(100, 'a') + ". " + sentence(300, 'b');
  text[40] = ' ';
  auto chunks = split(text, 128, 200, 0);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text, text.substr(0, 101));
  // Sentence end too early (index 60): the first whitespace at 128 or later ends the piece.
  std::string early = std::string(60, 'a') + ". " + std::string(80, 'b') + " " + std::string(300, 'c') + ".";
  chunks = split(early, 128, 200, 0);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text, early.substr(0, 142));
}

TEST(Chunker, NeverCutsInsideACharacterAndOverlapsWholeWords) {
  // No whitespace at all: cut at the preferred end, moved back to a character boundary, no overlap.
  std::string dense;
  while (dense.size() < 1000) dense += "\xC3\xA9\xE2\x82\xAC";  // é€
  const auto pieces = split(dense + ".", 128, 200, 50);
  ASSERT_GT(pieces.size(), 1u);
  std::string joined;
  for (const auto& p : pieces) {
    EXPECT_TRUE(valid_utf8_boundaries(p.text));
    EXPECT_LE(p.text.size(), 200u);
    joined += p.text;
  }
  EXPECT_EQ(joined, dense + ".");

  // With words: consecutive pieces share a run of whole words shorter than the overlap.
  std::string words;
  for (int i = 0; words.size() < 900; ++i) words += "word" + std::to_string(i) + " ";
  words += "end.";
  const auto overlapped = split(words, 128, 200, 40);
  ASSERT_GT(overlapped.size(), 2u);
  for (size_t i = 1; i < overlapped.size(); ++i) {
    const std::string& prev = overlapped[i - 1].text;
    const std::string& next = overlapped[i].text;
    const size_t start = words.find(next);
    const size_t prev_start = words.find(prev);
    ASSERT_NE(start, std::string::npos);
    const size_t shared = prev_start + prev.size() > start ? prev_start + prev.size() - start : 0;
    EXPECT_GT(shared, 0u);
    EXPECT_LT(shared, 40u);
    EXPECT_EQ(words[start - 1], ' ');  // starts at a word start
  }
}

TEST(Chunker, HeadingRule) {
  struct Case {
    std::string paragraph;
    bool heading;
  };
  const std::vector<Case> cases = {
      {"Overview", true},
      {"Note:", true},
      {"Figure 3", true},
      {"2.1.", true},
      {"line one\nline two", true},
      {"one, two three four five six seven", true},        // 7 words
      {"# One, two, three, four, five, six, seven, eight.", true},
      {"This is a sentence.", false},
      {"Really?", false},
      {"Wow!", false},
      {"one, two, three four five six seven eight", false},  // 8 words, 2 commas
      {"a\nb\nc", false},                                    // two line feeds
      {"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15", false},
      {std::string(161, 'h'), false},
      // Limits, each at the last value that still passes and just past it.
      {std::string(160, 'h'), true},
      {"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14", true},
      {"# w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14", false},  // "#" does not lift the word limit
      {"one, two three four five six seven eight", true},           // 8 words, 1 comma
      {"one, two, three four five six seven", true},                // 7 words, 2 commas
      {"# Really?", true},
      {"Version 2.", false},
      {".", true},
  };
  for (const auto& c : cases) {
    const auto chunks = split(c.paragraph + "\n\nBody text.");
    if (c.heading) {
      ASSERT_EQ(chunks.size(), 1u) << c.paragraph;
      EXPECT_EQ(chunks[0].section, c.paragraph);
      EXPECT_EQ(chunks[0].text, "Body text.");
    } else {
      EXPECT_EQ(texts(chunks), (std::vector<std::string>{c.paragraph + "\n\nBody text."})) << c.paragraph;
    }
  }
}

TEST(Chunker, TextEdgeCases) {
  struct Case {
    std::string text;
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \n\n\t\r\n  ", {}},
      {"Hello world.", {"Hello world."}},
      {"First para.\r\n\r\nSecond para.", {"First para.\n\nSecond para."}},
      {"A line.\rNext line.", {"A line.\nNext line."}},
      {"One.\n \t\nTwo.", {"One.\n\nTwo."}},
      {"One.\n\v\nTwo.", {"One.\n\v\nTwo."}},  // a vertical tab makes the line not blank
      {"Text.\n=== Page / 3 ===\nAfter.", {"Text.\n=== Page / 3 ===\nAfter."}},
      {"Text.\n=== Page 3 ===\nAfter.", {"Text.\n=== Page 3 ===\nAfter."}},
      {"Text.\n=== Page 3 / 4\nAfter.", {"Text.\n=== Page 3 / 4\nAfter."}},
      {"Text.\n=== Page 0 / 4 ===\nAfter.", {"Text.\n=== Page 0 / 4 ===\nAfter."}},
      {"Text.\n=== Page -1 / 4 ===\nAfter.", {"Text.\n=== Page -1 / 4 ===\nAfter."}},
      {"Text.\n=== Page x / 4 ===\nAfter.", {"Text.\n=== Page x / 4 ===\nAfter."}},
      {"Text.\n=== Page 99999999999 / 4 ===\nAfter.", {"Text.\n=== Page 99999999999 / 4 ===\nAfter."}},
  };
  for (const auto& c : cases) {
    const auto chunks = split(c.text);
    EXPECT_EQ(texts(chunks), c.chunks) << c.text;
    for (const auto& ch : chunks) {
      EXPECT_EQ(ch.page, 0);
      EXPECT_EQ(ch.section, "");
    }
  }
}

TEST(Chunker, PageMarkers) {
  auto chunks = split("=== Page 3/4 ===\nFirst page text.\n=== Page 7 / 9 ===\n=== Page 7 / 9 ===\nMore.\n"
                      "=== Page 8 / 9 ===");
  ASSERT_EQ(chunks.size(), 2u);  // no page-0 block, no empty block for a trailing marker
  EXPECT_EQ(chunks[0].page, 3);
  EXPECT_EQ(chunks[0].text, "First page text.");
  EXPECT_EQ(chunks[1].page, 7);
  EXPECT_EQ(chunks[1].ordinal, 1);
  // Two markers with the same number give two blocks.
  chunks = split("=== Page 2 / 9 ===\nOne.\n=== Page 2 / 9 ===\nTwo.");
  EXPECT_EQ(texts(chunks), (std::vector<std::string>{"One.", "Two."}));
}

TEST(Chunker, ConfigurationIsCheckedOnEverySplit) {
  struct Case {
    ChunkerConfig config;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{127, 2800, 0}, false}, {{128, 128, 127}, true}, {{300, 300, 300}, false},
      {{300, 299, 0}, false},  {{1800, 2800, 200}, true},
  };
  for (const auto& c : cases) {
    const Chunker chunker(c.config);
    if (c.ok) {
      EXPECT_EQ(chunker.split("Some text.").size(), 1u);
    } else {
      try {
        chunker.split("");
        ADD_FAILURE() << c.config.chunk_chars;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid chunker configuration");
      }
    }
  }
}

}  // namespace
}  // namespace brastel
