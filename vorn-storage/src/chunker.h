// Where content is cut into leaf chunks: fixed-size pieces, or FastCDC 2020
// content-defined chunks of 32 KiB to 256 KiB (64 KiB on average,
// normalisation level 1). `FileChunker` streams a file through two windows
// with positional reads and yields exactly the chunks that cutting the same
// bytes in memory yields, so a file and a buffer of the same content get the
// same chunks and the same address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/runtime.h"
#include "platform/async/sync.h"
#include "vorn-base/src/io_error.h"
#include "vorn-base/src/types.h"
#include "vorn-storage/src/content.h"
#include "vorn-storage/src/error.h"

namespace vorn_storage::chunker {

using content::ContentHandle;
using content::WindowRead;
using error::StorageError;
using vorn_base::io_error::IoError;
using vorn_base::types::Bytes;
using vorn_base::types::BytesMut;

inline constexpr size_t MIN_CHUNK_SIZE = 32'768;
inline constexpr size_t AVG_CHUNK_SIZE = 65'536;
inline constexpr size_t MAX_CHUNK_SIZE = 262'144;
// Below the average size the harder 128 KiB mask, above it the easier 32 KiB one.
inline constexpr uint64_t MASK_S = 0x0000d90703537000ULL;
inline constexpr uint64_t MASK_L = 0x0000d90f03530000ULL;
inline constexpr size_t WINDOW_SIZE = 524'288;

// Entry b is the first 8 bytes, big-endian, of the MD5 digest of 64 bytes
// all equal to b.
const std::array<uint64_t, 256>& gear_table() noexcept;

// The length of the content-defined chunk that starts at `data[0]`; reads
// at most MAX_CHUNK_SIZE bytes. All of `data` when it is at most
// MIN_CHUNK_SIZE long.
size_t content_defined_cut(std::span<const uint8_t> data) noexcept;

struct ChunkingMode {
  bool fixed = false;
  size_t size = 0;  // the fixed chunk size, 1 to 262,144

  static ChunkingMode content_defined() noexcept { return {}; }
  static ChunkingMode fixed_size(uint64_t size) noexcept;
};

// Cut points [start, end) of content held in memory, in order.
std::vector<std::pair<uint64_t, uint64_t>> boundaries(std::span<const uint8_t> content, ChunkingMode mode);

// A chunk of a file cut by `content_defined_ends`: where it ends, and the
// BLAKE3 of its bytes as the cut read them.
struct Cut {
  uint64_t end = 0;
  vorn_base::types::Hash hash;

  friend bool operator==(const Cut&, const Cut&) = default;
};

// Where the content-defined chunks of a file end, in order, each with the
// hash of its bytes, taken while they are in the window that cut them (so a
// file whose chunks are mostly stored already need not be read again):
// exactly the cuts that cutting the file from its start gives, found by
// `segments` tasks at once. Each task cuts its own stretch of the file from
// the stretch's start, which is a guess; a cut depends only on the bytes
// from its chunk's start, so once the cuts before a stretch meet one of the
// stretch's own, every later cut of the stretch is right. Up to that meeting
// point the cuts are redone one by one, and a stretch they never meet (long
// runs without a cut point, such as zeros) is cut one by one to its end. The
// file is read `window` bytes at a time (at least twice MAX_CHUNK_SIZE). Each
// task holds memory permits for two windows while it reads, one read while
// it cuts the other.
boost::asio::awaitable<std::expected<std::vector<Cut>, IoError>> content_defined_ends(ContentHandle handle,
                                                                                      uint64_t size, size_t segments,
                                                                                      size_t window);

class FileChunker {
 public:
  using Chunk = std::pair<Bytes, uint64_t>;  // the bytes (a copy) and their content offset
  using ReadOutcome = std::expected<WindowRead, IoError>;

  static boost::asio::awaitable<FileChunker> content_defined(ContentHandle handle, uint64_t size);
  static boost::asio::awaitable<FileChunker> fixed_size(ContentHandle handle, uint64_t chunk_size, uint64_t size);
  // Waits for the chunker's memory permit and allocates its windows.
  static boost::asio::awaitable<FileChunker> open(ContentHandle handle, ChunkingMode mode, uint64_t size);

  FileChunker(FileChunker&&) noexcept = default;
  FileChunker& operator=(FileChunker&&) noexcept = default;

  // The next chunk; none after the last. The chunker must stay alive and
  // unmoved while the call runs.
  boost::asio::awaitable<std::expected<std::optional<Chunk>, StorageError>> next_chunk();

 private:
  FileChunker(ContentHandle handle, ChunkingMode mode, uint64_t size)
      : handle_(std::move(handle)), mode_(mode), size_(size) {}

  struct InFlight {
    platform::async::JoinHandle<ReadOutcome> task;
    size_t length = 0;
  };

  // The read in flight, started now into the spare (or the current window
  // when there is no spare) when none runs.
  InFlight take_read();
  InFlight start_read(BytesMut buffer);
  void issue_read();
  void swap_in(BytesMut buffer, size_t read);
  void cut();

  ContentHandle handle_;
  ChunkingMode mode_;
  uint64_t size_ = 0;
  std::deque<std::pair<size_t, size_t>> queue_;
  BytesMut current_;
  std::optional<BytesMut> spare_;
  size_t read_offset_ = 0;
  size_t region_start_ = 0;
  size_t region_len_ = 0;
  size_t region_cut_ = 0;
  uint64_t handed_over_ = 0;
  uint64_t position_ = 0;
  std::optional<InFlight> in_flight_;
  bool eof_ = false;
  bool failed_ = false;
  std::optional<platform::async::Permit> permit_;
};

}  // namespace vorn_storage::chunker
