// The retained raw output of a session: a fixed-capacity ring of bytes addressed by sequence
// numbers that count every byte ever appended and are never reused. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace helvane {

class TTerminalOutputBuffer {
 public:
  explicit TTerminalOutputBuffer(uint32_t capacity);

  // Appends data, dropping the oldest bytes beyond the capacity; returns how many were dropped.
  uint64_t Append(std::string_view data);
  // The bytes numbered from..from+count-1, which must all be retained.
  std::string Copy(uint64_t from, uint64_t count) const;

  uint64_t StartSeq() const { return EndSeq_ - Size_; }
  uint64_t EndSeq() const { return EndSeq_; }
  uint64_t Size() const { return Size_; }

 private:
  std::vector<char> Ring_;
  uint64_t Head_ = 0;  // ring position of the oldest byte
  uint64_t Size_ = 0;
  uint64_t EndSeq_ = 0;
};

}  // namespace helvane
