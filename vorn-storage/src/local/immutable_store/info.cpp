/*
 * Turns the info record into its 12 bytes and back. Reading has three outcomes: no file, an error,
 * or a record whose magic and version were checked; writing goes through a temporary file beside
 * the target.
 */
#include "vorn-storage/src/local/immutable_store/info.h"

#include <cstring>

#include <fmt/format.h>

#include "vorn-io/src/driver.h"

namespace vorn_storage::local::immutable_store::info {

namespace {

using vorn_base::io_error::ErrorKind;
using vorn_io::driver::IoDriver;

// Copying avoids an unaligned read; the bytes are taken in the machine's own order, as `of` stores
// them.
uint32_t le32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

ImmutableStoreInfoSegment ImmutableStoreInfoSegment::of(const StoreInfo& info) noexcept {
  ImmutableStoreInfoSegment out{};
  std::memcpy(out.bytes.data(), &info.magic, 4);
  std::memcpy(out.bytes.data() + 4, &info.version, 4);
  std::memcpy(out.bytes.data() + 8, &info.third_word, 4);
  return out;
}

std::filesystem::path info_path_for_store_root(const std::filesystem::path& root) { return root / "info"; }

boost::asio::awaitable<std::expected<std::optional<StoreInfo>, IoError>> read_info_file(std::filesystem::path path) {
  using Result = std::expected<std::optional<StoreInfo>, IoError>;
  auto read_op = IoDriver::global().read_file_bytes(path);
  auto read = co_await std::move(read_op);
  if (!read) {
    // A missing file is a normal answer, so the caller can tell a new store from an unreadable
    // one.
    if (read.error().kind() == ErrorKind::NotFound) co_return Result(std::nullopt);
    co_return std::unexpected(std::move(read.error()));
  }
  // Must precede the reads below, the last of which ends at byte 12. Longer files pass and their
  // extra bytes are ignored.
  if (read->size() < INFO_FILE_SIZE) {
    co_return std::unexpected(IoError::custom(
        ErrorKind::UnexpectedEof, fmt::format("Info file is {} bytes, expected {}", read->size(), INFO_FILE_SIZE)));
  }
  const StoreInfo info{le32(read->data()), le32(read->data() + 4), le32(read->data() + 8)};
  if (info.magic != INFO_MAGIC) {
    co_return std::unexpected(IoError::custom(
        ErrorKind::InvalidData,
        fmt::format("Info file has invalid magic 0x{:08x}, expected 0x{:08x}", info.magic, INFO_MAGIC)));
  }
  if (info.version != INFO_VERSION) {
    co_return std::unexpected(
        IoError::custom(ErrorKind::InvalidData,
                        fmt::format("Info file has unsupported version {}, expected {}", info.version, INFO_VERSION)));
  }
  // The third word is handed on unchecked.
  co_return Result(info);
}

boost::asio::awaitable<std::expected<void, IoError>> write_info_file(std::filesystem::path path, StoreInfo info,
                                                                     bool sync) {
  std::filesystem::path temp = path;
  // "info" has no extension, so this appends one and gives "info.tmp" in the same directory.
  temp.replace_extension("tmp");
  auto write = IoDriver::global().write_file_segments_atomic(
      ImmutableStoreInfoSegment::of(info), vorn_io::buffer::NoHolder{}, temp, path,
      vorn_io::file::OpenOptions{.write = true, .create = true, .truncate = true}, sync);
  auto written = co_await std::move(write);
  co_return written;
}

}  // namespace vorn_storage::local::immutable_store::info
