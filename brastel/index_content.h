// The in-memory layout of the flat vector index.
//
// Vectors live in one arena, in blocks of kLanes entries interleaved by component:
// the component c of entry (block * kLanes + lane) is at arena[(block * dim + c) * kLanes + lane].
// A search then scores kLanes entries at once, each lane summing its own entry in component order,
// which gives exactly the scores of a plain per-entry float loop. The last block is zero-padded.
// Chunk ids and ordinals are parallel arrays; document ids and owners are interned so a filter
// becomes one integer test per entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brastel {

struct IndexContent {
  static constexpr size_t kLanes = 8;

  size_t count = 0;      // number of entries
  size_t dimension = 0;  // 0 when empty
  std::vector<float> arena;
  std::vector<int64_t> chunk_ids;
  std::vector<int32_t> ordinals;
  std::vector<uint32_t> document_of;  // entry -> index into document_ids
  std::vector<std::string> document_ids;
  std::vector<uint32_t> owner_of;     // document -> index into owners
  std::vector<std::string> owners;

  size_t blocks() const { return (count + kLanes - 1) / kLanes; }
};

}  // namespace brastel
