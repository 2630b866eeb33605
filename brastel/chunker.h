// Splits one document's text into chunks: page markers, headings and sections, packing paragraphs
// near a target size without passing a hard limit, and cutting oversize paragraphs at sentence or
// word boundaries with a small overlap. Every line of text (page markers aside) ends up in some
// chunk's text or in its section label. All sizes are UTF-8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brastel {

struct ChunkerConfig {
  uint64_t chunk_chars = 1800;      // target chunk size
  uint64_t chunk_max_chars = 2800;  // hard upper bound
  uint64_t chunk_overlap = 200;     // bytes consecutive pieces of one oversize text may share
};

// Longest section label kept. Consecutive headings join into one label that every chunk of the
// section stores, so an unbounded run of headings would cost its length once per chunk; past this
// size the oldest headings leave the label, whole, and the ones nearest the text stay. Those that
// leave it are stored as text, in chunks of their own under the label.
inline constexpr size_t kMaxSectionLabelBytes = 512;

struct ChunkInput {
  int32_t ordinal = 0;
  std::string text;
  int32_t page = 0;
  std::string section;
};

class Chunker {
 public:
  explicit Chunker(ChunkerConfig config) : config_(config) {}

  // Throws "Invalid chunker configuration" unless chunk_chars >= 128,
  // chunk_max_chars >= chunk_chars and chunk_overlap < chunk_chars.
  std::vector<ChunkInput> split(const std::string& text) const;

  const ChunkerConfig& config() const { return config_; }

 private:
  ChunkerConfig config_;
};

}  // namespace brastel
