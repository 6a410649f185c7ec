#pragma once
// Reads a fuzz input as a sequence of small choices, for harnesses that build
// a valid file first and then damage it: byte mutation alone would rarely get
// a count, an index and a length to agree.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace quorrel_fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | (static_cast<std::uint32_t>(u16()) << 16); }
  // Fills `out` with the next bytes (zeros once the input is used up).
  void fill(std::span<std::uint8_t> out) {
    for (auto& b : out) b = byte();
  }
  std::span<const std::uint8_t> rest() const { return {data_ + at_, at_ < size_ ? size_ - at_ : 0}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Applies the rest of the input to `file` as damage: each 3-byte step XORs one
// byte at a position (modulo the size); a step whose value is 0 instead cuts
// the file there.
inline bool damage(Input& in, std::vector<std::uint8_t>& file) {
  bool changed = false;
  while (!in.empty() && !file.empty()) {
    std::size_t at = in.u16() % file.size();
    std::uint8_t x = in.byte();
    if (x == 0) {
      file.resize(at);
    } else {
      file[at] ^= x;
    }
    changed = true;
  }
  return changed;
}

}  // namespace quorrel_fuzz
