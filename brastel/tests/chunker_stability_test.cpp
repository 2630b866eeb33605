// Ordinary documents, whose every line reaches a chunk's text or its section label, must chunk
// exactly as they always have: stored databases and earlier search results depend on the same
// texts, labels, pages and ordinals. Each case's expected value was captured from the chunker
// before headings without a body were made into text; it is a digest of every field of every chunk.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "brastel/chunker.h"

namespace brastel {
namespace {

// Prose from a small fixed generator, so that the documents are the same everywhere.
class Prose {
 public:
  explicit Prose(std::uint32_t seed) : state_(seed) {}

  std::string word() {
    static const char* const kWords[] = {
        "budget",  "plumber", "river",  "garden", "meeting", "kitchen", "report", "window",  "station",
        "letter",  "engine",  "market", "season", "bridge",  "candle",  "forest", "harbour", "library",
        "café",    "naïve",   "Zürich", "señor",  "über",    "déjà",    "and",    "the",     "of",
        "to",      "with",    "under",  "after",  "before",  "quickly", "slowly", "rarely",  "often"};
    return kWords[next() % (sizeof kWords / sizeof kWords[0])];
  }

  // A sentence of `words` words, capitalised by a marker word and ending in a full stop; every
  // seventh sentence has a comma, and some end in a question or an exclamation.
  std::string sentence(std::size_t words) {
    std::string s = "The";
    for (std::size_t i = 1; i < words; ++i) {
      s += (i == 3 && next() % 7 == 0) ? ", " : " ";
      s += word();
    }
    const std::uint32_t end = next() % 10;
    s += end == 0 ? "?" : end == 1 ? "!" : ".";
    return s;
  }

  std::string paragraph(std::size_t sentences) {
    std::string p;
    for (std::size_t i = 0; i < sentences; ++i) {
      if (i) p += (next() % 4 == 0) ? "\n" : " ";
      p += sentence(6 + next() % 12);
    }
    return p;
  }

  std::uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }

 private:
  std::uint32_t state_;
};

// An article: a title, then sections of a heading and several paragraphs each; optional page
// markers go between paragraphs, never between a heading and its body.
std::string article(std::uint32_t seed, std::size_t sections, std::size_t paragraphs_per_section,
                    std::size_t sentences_per_paragraph, bool page_markers, const char* line_end) {
  Prose prose(seed);
  std::string text = "# Annual report";
  std::size_t page = 1;
  auto blank = [&] { text += std::string(line_end) + line_end; };
  for (std::size_t s = 0; s < sections; ++s) {
    blank();
    text += (s % 3 == 2 ? std::to_string(s) + ".1." : "Section " + std::to_string(s + 1) + " " + prose.word());
    for (std::size_t p = 0; p < paragraphs_per_section; ++p) {
      blank();
      std::string paragraph = prose.paragraph(1 + (prose.next() % sentences_per_paragraph));
      for (char c : paragraph) {
        if (c == '\n') {
          text += line_end;
        } else {
          text += c;
        }
      }
      if (page_markers && p == 1) {
        ++page;
        text += std::string(line_end) + "=== Page " + std::to_string(page) + " / 99 ===";
      }
    }
  }
  return text;
}

std::string long_paragraph(std::uint32_t seed, std::size_t bytes) {
  Prose prose(seed);
  std::string p;
  while (p.size() < bytes) p += (p.empty() ? "" : " ") + prose.sentence(5 + prose.next() % 20);
  return p;
}

std::uint64_t fnv1a(std::uint64_t hash, const std::string& bytes) {
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Every field of every chunk, in order.
std::uint64_t digest(const std::vector<ChunkInput>& chunks) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const ChunkInput& c : chunks) {
    hash = fnv1a(hash, std::to_string(c.ordinal) + '\x1f' + std::to_string(c.page) + '\x1f' + c.section + '\x1f' +
                           c.text + '\x1e');
  }
  return hash;
}

std::string describe(const std::vector<ChunkInput>& chunks) {
  std::ostringstream out;
  for (const ChunkInput& c : chunks) {
    out << "  #" << c.ordinal << " page " << c.page << " section [" << c.section << "] " << c.text.size()
        << " bytes: [" << c.text.substr(0, 60) << "...]\n";
  }
  return out.str();
}

TEST(ChunkerStability, OrdinaryDocumentsChunkAsBefore) {
  struct Case {
    const char* name;
    std::string text;
    ChunkerConfig config;
    std::size_t chunks;
    std::uint64_t digest;
  };
  const ChunkerConfig defaults{1800, 2800, 200};
  const ChunkerConfig small{128, 200, 20};
  const std::vector<Case> cases = {
      {"short note", "Cats sleep most of the day. They purr when content.", defaults, 1u, 0xaf268d2ffd446039ull},
      {"markdown guide",
       "# Guide\n\n## Install\n\nRun the installer. It takes a minute.\n\n## Use\n\nOpen the app, then press "
       "start.\n\nSee the answers to common questions for more.",
       defaults, 2u, 0xbb1f924445ec71c5ull},
      {"page markers",
       "Intro.\n=== Page 1 / 2 ===\nShort Title\n\nBody text one.\n=== Page 2 / 2 ===\nMore body text here.",
       defaults, 3u, 0x3a5a1ebc06f6dd17ull},
      {"article", article(1, 8, 6, 6, false, "\n"), defaults, 8u, 0xc403807e1ecf1c00ull},
      {"article, small chunks", article(1, 8, 6, 6, false, "\n"), small, 116u, 0xe1ead88401bd89c6ull},
      {"article, CR LF and pages", article(2, 6, 5, 5, true, "\r\n"), ChunkerConfig{300, 500, 50}, 22u, 0xba109e3acc8bfc89ull},
      {"long sections", article(3, 3, 14, 9, false, "\n"), defaults, 10u, 0xb6df801350391272ull},
      {"one long paragraph", long_paragraph(4, 9000), defaults, 6u, 0x2f0a3f4fcc0b3a25ull},
      {"one long paragraph, small chunks", long_paragraph(4, 3000), ChunkerConfig{128, 200, 30}, 32u, 0x352cf932c309fbd4ull},
      {"long paragraph under a heading", "Introduction\n\n" + long_paragraph(5, 7000), defaults, 4u, 0xa71a3c41b250b6e6ull},
      {"numbered headings", "1.\n\nThe first point is made here.\n\n2.1.\n\nDetails follow here.\n\n2.2.\n\n" +
                                long_paragraph(6, 400), small, 6u, 0xd0315814b9f4bd52ull},
      {"heading run within the label limit",
       std::string(100, 'A') + "\n\n" + std::string(150, 'B') + "\n\n" + "Chapter two\n\n" + long_paragraph(7, 5000),
       defaults, 3u, 0xded8b0bc9cdcba0dull},
      // A label longer than the largest chunk: the section's text is cut without it.
      {"label longer than a chunk",
       "First heading of fifty bytes, more or less wordy\n\nSecond heading of fifty bytes, more or less wordy\n\n"
       "Third heading of fifty bytes, more or less wordy\n\n" +
           long_paragraph(8, 900),
       ChunkerConfig{128, 128, 0}, 8u, 0xb996001f48892e38ull},
      {"lines without blank lines", "Dear team.\nThe plan is ready.\nPlease read it before Friday.\nThanks.",
       defaults, 1u, 0x15e22bcd6a2520f0ull},
  };
  for (const Case& c : cases) {
    const std::vector<ChunkInput> chunks = Chunker(c.config).split(c.text);
    EXPECT_EQ(chunks.size(), c.chunks) << c.name << "\n" << describe(chunks);
    EXPECT_EQ(digest(chunks), c.digest) << c.name << "\n" << describe(chunks);
  }
}

}  // namespace
}  // namespace brastel
