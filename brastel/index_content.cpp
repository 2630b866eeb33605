/*
 * Keeps the flat index's slots in blocks and segments and interns document ids and owners with
 * reference counts. add takes a slot and tags it with a document slot from acquire_document, which
 * in turn takes an owner slot; remove releases them in reverse and trims trailing free slots and
 * their segments. dimension must be set before the first add, because every block's size depends
 * on it.
 */
#include "brastel/index_content.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace brastel {

uint32_t IndexContent::acquire_owner(std::string_view owner) {
  const auto found = owner_slots_.find(std::string(owner));
  if (found != owner_slots_.end()) {
    ++owner_refs[found->second];
    return found->second;
  }
  uint32_t slot;
  if (!free_owners_.empty()) {
    slot = free_owners_.back();
    free_owners_.pop_back();
    owners[slot] = std::string(owner);
    owner_refs[slot] = 1;
  } else {
    slot = static_cast<uint32_t>(owners.size());
    owners.emplace_back(owner);
    owner_refs.push_back(1);
  }
  owner_slots_.emplace(std::string(owner), slot);
  return slot;
}

void IndexContent::release_owner(uint32_t slot) {
  // owner_refs counts document slots, not entries; when the last one goes, the owner is forgotten
  // and its slot queued for reuse.
  if (--owner_refs[slot] != 0) return;
  owner_slots_.erase(owners[slot]);
  owners[slot].clear();
  free_owners_.push_back(slot);
}

uint32_t IndexContent::acquire_document(std::string_view document_id, std::string_view owner) {
  // operator[] creates an empty list for a new id, and that list is filled below.
  auto& slots = document_slots_[std::string(document_id)];
  // One slot per (id, owner): a filter tests each entry's own owner, so entries of one document id
  // that disagree on the owner must not share a slot.
  for (const uint32_t slot : slots) {
    if (owners[owner_of[slot]] == owner) {
      ++document_refs[slot];
      return slot;
    }
  }
  // The owner is acquired only for a new document slot, so each document slot holds exactly one
  // owner reference.
  const uint32_t owner_slot = acquire_owner(owner);
  uint32_t slot;
  if (!free_documents_.empty()) {
    slot = free_documents_.back();
    free_documents_.pop_back();
    document_ids[slot] = std::string(document_id);
    owner_of[slot] = owner_slot;
    document_refs[slot] = 1;
  } else {
    slot = static_cast<uint32_t>(document_ids.size());
    document_ids.emplace_back(document_id);
    owner_of.push_back(owner_slot);
    document_refs.push_back(1);
  }
  slots.push_back(slot);
  return slot;
}

void IndexContent::release_document(uint32_t slot) {
  if (--document_refs[slot] != 0) return;
  const auto found = document_slots_.find(document_ids[slot]);
  if (found != document_slots_.end()) {
    auto& slots = found->second;
    slots.erase(std::remove(slots.begin(), slots.end(), slot), slots.end());
    if (slots.empty()) document_slots_.erase(found);
  }
  release_owner(owner_of[slot]);
  document_ids[slot].clear();
  free_documents_.push_back(slot);
}

const std::vector<uint32_t>* IndexContent::slots_of(const std::string& document_id) const {
  const auto found = document_slots_.find(document_id);
  return found == document_slots_.end() ? nullptr : &found->second;
}

size_t IndexContent::add(int64_t chunk_id, std::string_view document_id, std::string_view owner, int32_t ordinal,
                         const float* vector) {
  const uint32_t document = acquire_document(document_id, owner);
  size_t slot;
  if (!free_slots.empty()) {
    // A reused slot lies in a block that already exists, so no allocation or zeroing is needed;
    // the copy below overwrites every component.
    slot = *free_slots.begin();
    free_slots.erase(free_slots.begin());
    chunk_ids[slot] = chunk_id;
    ordinals[slot] = ordinal;
    document_of[slot] = document;
  } else {
    slot = count;
    if (slot % kLanes == 0) {
      const size_t block = slot / kLanes;
      // A segment holds 128 blocks of 8 slots, 1024 slots in all: slot 1024 starts block 128,
      // which needs segment 1 when only segment 0 exists.
      if (block / kBlocksPerSegment == segments.size()) {
        // Not zero-filled: each block is cleared when it comes into use, so untouched pages stay so.
        segments.emplace_back(new float[kBlocksPerSegment * dimension * kLanes]);
      }
      // Lanes no entry has filled yet must hold finite values: they are scored (and ignored).
      std::memset(block_data(block), 0, dimension * kLanes * sizeof(float));
    }
    chunk_ids.push_back(chunk_id);
    ordinals.push_back(ordinal);
    document_of.push_back(document);
    count = slot + 1;
  }
  // Slot 13 is lane 5 of block 1, so its component 2 goes to block_data(1)[2 * 8 + 5], index 21.
  float* base = block_data(slot / kLanes) + slot % kLanes;
  for (size_t c = 0; c < dimension; ++c) base[c * kLanes] = vector[c];
  return slot;
}

void IndexContent::remove(size_t slot) {
  release_document(document_of[slot]);
  document_of[slot] = kFreeSlot;
  free_slots.insert(slot);
  // With count 10 and free {3, 8}, removing 9 pops 9, then 8, and leaves count 8 with {3} free.
  while (count > 0 && !free_slots.empty() && *free_slots.rbegin() == count - 1) {
    free_slots.erase(std::prev(free_slots.end()));
    --count;
  }
  chunk_ids.resize(count);
  ordinals.resize(count);
  document_of.resize(count);
  // Frees the segments the remaining blocks no longer need; at count 0 all of them go.
  segments.resize((blocks() + kBlocksPerSegment - 1) / kBlocksPerSegment);
}

void IndexContent::clear() { *this = IndexContent(); }

}  // namespace brastel
