#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace ocrdesk {

// The program's in-memory byte stream: a growable block of bytes with a size and a
// current position. Writes land at the position and grow the block as needed.
class MemoryStream {
public:
  std::int64_t Size() const { return static_cast<std::int64_t>(bytes_.size()); }
  std::int64_t Position() const { return position_; }
  void SetPosition(std::int64_t position) { position_ = position < 0 ? 0 : position; }

  // Reads up to `count` bytes from the position; returns how many were read.
  std::size_t Read(void* destination, std::size_t count) {
    if (position_ >= Size()) return 0;
    const std::size_t available = bytes_.size() - static_cast<std::size_t>(position_);
    if (count > available) count = available;
    std::memcpy(destination, bytes_.data() + position_, count);
    position_ += static_cast<std::int64_t>(count);
    return count;
  }

  void Write(const void* source, std::size_t count) {
    const std::size_t end = static_cast<std::size_t>(position_) + count;
    if (end > bytes_.size()) bytes_.resize(end);
    if (count != 0) std::memcpy(bytes_.data() + position_, source, count);
    position_ = static_cast<std::int64_t>(end);
  }

  // Size 0, position 0, memory released.
  void Clear() {
    std::vector<std::uint8_t>().swap(bytes_);
    position_ = 0;
  }

  // Replaces the whole content; the position goes back to 0.
  void Assign(std::vector<std::uint8_t> bytes) {
    bytes_ = std::move(bytes);
    position_ = 0;
  }

  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

private:
  std::vector<std::uint8_t> bytes_;
  std::int64_t position_ = 0;
};

} // namespace ocrdesk
