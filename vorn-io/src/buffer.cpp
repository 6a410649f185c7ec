/*
 * Allocates read buffers without clearing them and exposes a list's segments as spans that borrow
 * from its Bytes, empty segments included.
 */
#include "vorn-io/src/buffer.h"

namespace vorn_io::buffer {

BytesMut uninit_buffer(size_t len) {
  BytesMut b = BytesMut::with_capacity(len);
  b.set_len(len);
  return b;
}

std::vector<std::span<const uint8_t>> BufferList::byte_segments() const {
  std::vector<std::span<const uint8_t>> out;
  out.reserve(buffers.size());
  for (const Bytes& b : buffers) out.push_back(b.span());
  return out;
}

}  // namespace vorn_io::buffer
