// The in-memory layout of the flat vector index.
//
// Vectors live in blocks of kLanes entries interleaved by component: the component c of the entry
// in slot (block * kLanes + lane) is at block_data(block)[c * kLanes + lane]. A search then scores
// kLanes entries at once, each lane summing its own entry in component order, which gives exactly
// the scores of a plain per-entry float loop, whatever lane an entry sits in.
//
// Blocks are held in fixed-size segments, so the index grows and shrinks a segment at a time and
// never copies (or first-touches) the whole arena for one change. Memory is touched only as blocks
// come into use; a block is zeroed when its first slot is taken.
//
// Slots are updated in place: a removed entry leaves a free slot (document_of == kFreeSlot) that a
// later entry takes, and free slots at the end are given back. A search therefore sees the entries
// in no particular order; it orders ties by chunk id, so the result does not depend on the layout.
// Chunk ids and ordinals are parallel arrays; document ids and owners are interned with reference
// counts so a filter becomes one integer test per entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brastel {

struct IndexContent {
  static constexpr size_t kLanes = 8;
  static constexpr size_t kBlocksPerSegment = 128;
  static constexpr uint32_t kFreeSlot = UINT32_MAX;

  IndexContent() = default;
  IndexContent(IndexContent&&) noexcept = default;
  IndexContent& operator=(IndexContent&&) noexcept = default;

  size_t count = 0;      // slots below the end, free ones included
  size_t dimension = 0;  // 0 when no slot is in use
  std::vector<std::unique_ptr<float[]>> segments;
  std::vector<int64_t> chunk_ids;
  std::vector<int32_t> ordinals;
  std::vector<uint32_t> document_of;  // slot -> index into document_ids, or kFreeSlot
  std::set<size_t> free_slots;        // free slots below count, lowest reused first

  std::vector<std::string> document_ids;  // empty text for a slot no entry uses
  std::vector<uint32_t> owner_of;         // document -> index into owners
  std::vector<uint32_t> document_refs;    // entries per document slot
  std::vector<std::string> owners;
  std::vector<uint32_t> owner_refs;       // document slots per owner

  size_t blocks() const { return (count + kLanes - 1) / kLanes; }
  size_t live() const { return count - free_slots.size(); }
  const float* block_data(size_t block) const {
    return segments[block / kBlocksPerSegment].get() + (block % kBlocksPerSegment) * dimension * kLanes;
  }
  float* block_data(size_t block) {
    return segments[block / kBlocksPerSegment].get() + (block % kBlocksPerSegment) * dimension * kLanes;
  }

  // Takes a slot (the lowest free one, else a new one at the end) for an entry of the document,
  // writes the already normalised vector of `dimension` floats into it and returns the slot.
  // The caller has set `dimension` and checked the vector's length against it.
  size_t add(int64_t chunk_id, std::string_view document_id, std::string_view owner, int32_t ordinal,
             const float* vector);
  // Frees the slot; its document (and owner) slot goes when no entry uses it any more. Trailing
  // free slots are given back, and segments no block needs any more with them.
  void remove(size_t slot);
  // The document slots holding entries of this document id (one per owner it was stored with).
  const std::vector<uint32_t>* slots_of(const std::string& document_id) const;
  // Drops everything; dimension becomes 0.
  void clear();

 private:
  uint32_t acquire_document(std::string_view document_id, std::string_view owner);
  void release_document(uint32_t slot);
  uint32_t acquire_owner(std::string_view owner);
  void release_owner(uint32_t slot);

  std::unordered_map<std::string, std::vector<uint32_t>> document_slots_;  // document id -> slots
  std::unordered_map<std::string, uint32_t> owner_slots_;
  std::vector<uint32_t> free_documents_;
  std::vector<uint32_t> free_owners_;
};

}  // namespace brastel
