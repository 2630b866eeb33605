// Records the store writes and reads back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brastel {

struct DocumentRecord {
  std::string id;
  std::string owner;
  std::string name;
  std::string source;
  std::string content_hash;
  std::string metadata_json;
};

// One chunk to be written.
struct PersistChunk {
  int32_t ordinal = 0;
  std::string text;
  int32_t page = 0;
  std::string section;
  std::vector<float> embedding;
  std::string embedding_model;
};

// One chunk read back with its document's fields.
struct StoredChunk {
  int64_t id = 0;
  std::string document_id;
  std::string owner;
  int32_t ordinal = 0;
  std::string text;
  std::string source;
  std::string name;
  int32_t page = 0;
  std::string section;
  std::vector<float> embedding;
};

}  // namespace brastel
