/*
 * Append writes after the oldest retained byte and wraps at the end of the ring, dropping from the
 * front when full. Copy turns a sequence number into a ring position through Head_ and StartSeq.
 */
#include "helvane/terminal/TerminalOutputBuffer.h"

#include <algorithm>
#include <cstring>

namespace helvane {

// A zero capacity becomes 1, so the modulo steps never divide by zero.
TTerminalOutputBuffer::TTerminalOutputBuffer(uint32_t capacity) : Ring_(capacity == 0 ? 1 : capacity) {}

uint64_t TTerminalOutputBuffer::Append(std::string_view data) {
  const uint64_t capacity = Ring_.size();
  EndSeq_ += data.size();
  uint64_t dropped = 0;
  if (data.size() >= capacity) {
    // Only the last capacity bytes survive.
    dropped = Size_ + (data.size() - capacity);
    data.remove_prefix(data.size() - capacity);
    std::memcpy(Ring_.data(), data.data(), capacity);
    Head_ = 0;
    Size_ = capacity;
    return dropped;
  }
  // Dropping first moves Head_, so the write position below is taken from the remaining bytes.
  if (Size_ + data.size() > capacity) {
    dropped = Size_ + data.size() - capacity;
    Head_ = (Head_ + dropped) % capacity;
    Size_ -= dropped;
  }
  uint64_t tail = (Head_ + Size_) % capacity;
  uint64_t first = std::min<uint64_t>(data.size(), capacity - tail);
  std::memcpy(Ring_.data() + tail, data.data(), first);
  // The part that did not fit before the ring's end goes to its start; this is empty when nothing
  // wraps.
  std::memcpy(Ring_.data(), data.data() + first, data.size() - first);
  Size_ += data.size();
  return dropped;
}

std::string TTerminalOutputBuffer::Copy(uint64_t from, uint64_t count) const {
  const uint64_t capacity = Ring_.size();
  std::string out;
  if (from < StartSeq() || count == 0) return out;
  // A count past the end is shortened to the bytes that exist.
  count = std::min(count, EndSeq_ - from);
  out.resize(count);
  uint64_t pos = (Head_ + (from - StartSeq())) % capacity;
  uint64_t first = std::min(count, capacity - pos);
  std::memcpy(out.data(), Ring_.data() + pos, first);
  std::memcpy(out.data() + first, Ring_.data(), count - first);
  return out;
}

}  // namespace helvane
