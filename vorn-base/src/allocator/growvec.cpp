/*
 * Defines an atomic byte counter and a slice read that fills the whole buffer or fails.
 */
#include "vorn-base/src/allocator/growvec.h"

namespace vorn_base::allocator::growvec {

std::atomic<uint64_t> GROWVEC_MEMORY_USED{0};

std::expected<void, io_error::IoError> SliceReader::read_exact(std::span<uint8_t> out) {
  if (out.size() > rest.size()) {
    // A failed read still consumes the rest: asking 4 of 3 bytes leaves 0.
    rest = rest.subspan(rest.size());
    return std::unexpected(
        io_error::IoError::custom(io_error::ErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  // An empty span may hold null, which memcpy forbids even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), rest.data(), out.size());
  rest = rest.subspan(out.size());
  return {};
}

}  // namespace vorn_base::allocator::growvec
