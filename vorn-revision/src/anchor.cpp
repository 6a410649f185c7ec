/*
 * Reads a legacy anchor file whole through the global IO driver and decodes its leading bytes into
 * a hash and a context.
 */
#include "vorn-revision/src/anchor.h"

#include <algorithm>
#include <utility>

#include "vorn-io/src/driver.h"

namespace vorn_revision::anchor {

using vorn_base::io_error::ErrorKind;
using vorn_base::io_error::IoError;
using vorn_base::types::Context;
using vorn_base::types::Hash;

std::expected<LegacyAnchor, IoError> decode_legacy_anchor(std::span<const uint8_t> bytes) {
  // Must precede the copies, which do not check bounds. Longer input is accepted and its tail
  // ignored.
  if (bytes.size() < kLegacyAnchorSize)
    return std::unexpected(IoError::custom(ErrorKind::UnexpectedEof, "anchor file ended before the anchor length"));
  LegacyAnchor anchor;
  std::copy_n(bytes.begin(), Hash::SIZE, anchor.first.bytes.begin());
  // The context follows the hash directly, with no padding or separator.
  std::copy_n(bytes.begin() + Hash::SIZE, Context::SIZE, anchor.second.bytes.begin());
  return anchor;
}

boost::asio::awaitable<std::expected<LegacyAnchor, IoError>> deserialize_migrate_old(std::filesystem::path path) {
  auto read = vorn_io::driver::IoDriver::global().read_file_bytes(std::move(path));
  auto bytes = co_await std::move(read);
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  // The span borrows from bytes, which stays alive in the coroutine while the decoder copies out
  // of it.
  co_return decode_legacy_anchor(std::span<const uint8_t>(bytes->data(), bytes->size()));
}

}  // namespace vorn_revision::anchor
