// Reassembling a fragmented content. The walk visits the fragment lists of a
// tree for a byte range and emits the leaves that overlap it, in content
// order, through a bounded queue; `defragment_pipeline` streams them into a
// file (concurrent leaf loads, positional writes, and copies of the
// leaves an old file already holds); `read_defragment` fills a
// caller's buffer, one task per list entry, recursing into nested lists.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/channel.h"
#include "platform/async/sync.h"
#include "vorn-base/src/io_error.h"
#include "vorn-base/src/types.h"
#include "vorn-io/src/file.h"
#include "vorn-storage/src/caller_buffer.h"
#include "vorn-storage/src/error.h"
#include "vorn-storage/src/read.h"
#include "vorn-storage/src/write_watch.h"

namespace vorn_storage::defragment {

using caller_buffer::CallerBuffer;
using error::StorageError;
using read::Range;
using read::ReadArgs;
using vorn_base::io_error::IoError;
using vorn_base::types::Address;
using vorn_base::types::Context;
using vorn_base::types::FragmentReference;
using vorn_base::types::FragmentWithPayload;
using vorn_base::types::Hash;
using vorn_io::file::IoFile;

inline constexpr uint32_t MAX_WALK_DEPTH = 8;
inline constexpr uint32_t MAX_DEFRAGMENT_DEPTH = 16;
inline constexpr size_t LEAF_QUEUE_CAPACITY = 512;
inline constexpr size_t PIECE_QUEUE_CAPACITY = 128;
// The most bytes the file writer gathers into one batch.
inline constexpr size_t WRITE_BATCH_BYTES = 16 << 20;
// A batch is written in at most this many parts at once, of at least this
// many bytes each.
inline constexpr size_t WRITE_PARTS = 4;
inline constexpr uint64_t WRITE_PART_BYTES = 2 << 20;

// One leaf to deliver: bytes [window_start, window_end) of the leaf go to
// `dest_offset` of the requested range.
struct LeafReference {
  Hash hash;
  uint64_t window_start = 0;
  uint64_t window_end = 0;
  Context context;
  uint64_t dest_offset = 0;
  uint64_t leaf_size = 0;

  Address address() const noexcept { return Address{hash, context}; }
  bool operator==(const LeafReference&) const = default;
};

using LeafSender = platform::async::Sender<LeafReference>;

// The whole 40-byte entries of a list payload (trailing bytes ignored).
std::vector<FragmentReference> list_entries(std::span<const uint8_t> payload);

using EntryWindow = std::pair<uint64_t, uint64_t>;
[[nodiscard]] std::expected<EntryWindow, StorageError> entry_window(std::span<const FragmentReference> entries,
                                                                    size_t index, uint64_t window_end);
// [first, last) of the entries overlapping [start, end); none when none does.
[[nodiscard]] std::expected<std::optional<std::pair<size_t, size_t>>, StorageError> wanted_entries(
    std::span<const FragmentReference> entries, uint64_t window_end, uint64_t start, uint64_t end);
[[nodiscard]] std::expected<void, StorageError> sublist_coverage(const FragmentReference& parent,
                                                                 std::span<const FragmentReference> sublist,
                                                                 uint64_t sublist_size, EntryWindow window);

// Emits the leaves overlapping [start, end) of the root's content; ends with
// success when the receiver goes away.
boost::asio::awaitable<std::expected<void, StorageError>> walk_fragment_tree(ReadArgs args, Context context,
                                                                             FragmentWithPayload root, uint64_t start,
                                                                             uint64_t end, LeafSender sender);

// --- into a buffer ---------------------------------------------------------------------

boost::asio::awaitable<std::expected<void, StorageError>> read_defragment(ReadArgs args, Address list_address,
                                                                          FragmentWithPayload list, uint64_t start,
                                                                          uint64_t end, CallerBuffer destination,
                                                                          uint32_t depth);
boost::asio::awaitable<std::expected<void, StorageError>> read_defragment_subread(ReadArgs args, Address child,
                                                                                  uint64_t start, uint64_t end,
                                                                                  CallerBuffer destination,
                                                                                  uint32_t depth);
// A leaf root by copying, a list root through `read_defragment`.
boost::asio::awaitable<std::expected<void, StorageError>> deliver_root_into_buffer(std::optional<Range> range,
                                                                                   FragmentWithPayload root,
                                                                                   CallerBuffer destination,
                                                                                   ReadArgs args, Address address,
                                                                                   uint32_t depth);

// --- into a file ----------------------------------------------------------------------------

// The leaves of a content an open file is known to hold, by hash: a leaf of
// the content being written that the file holds is read from it instead of
// being loaded and expanded, and counts only when it hashes to its address.
class LeafIndex {
 public:
  void add(const Hash& hash, uint64_t offset, uint64_t size);
  // Where a leaf of this hash and size lies in the file: at `offset` when it
  // lies there too, so unchanged stretches copy in one call, else its first
  // place; none when the file does not hold it.
  std::optional<uint64_t> find(const Hash& hash, uint64_t size, uint64_t offset) const;
  size_t size() const noexcept { return places_.size(); }

 private:
  struct Places {
    uint64_t size = 0;
    std::vector<uint64_t> offsets;  // ascending
  };
  std::unordered_map<Hash, Places> places_;
};

// Every leaf of the root's content with its place.
boost::asio::awaitable<std::expected<LeafIndex, StorageError>> index_leaves(ReadArgs args, Context context,
                                                                            FragmentWithPayload root);

struct KnownFile {
  IoFile file;
  std::shared_ptr<const LeafIndex> leaves;
  // The file is the one the store last wrote or hashed, unchanged since
  // (`file_witness::holds`): its whole leaves are copied unread, in runs,
  // by the kernel. Otherwise each is hashed as it is copied.
  bool unread = false;
};

// When the written bytes go to the disk: with `AsWritten` each batch's
// write-back starts once it is written, so the disk writes while the rest is
// fetched, and neither a flush nor the write-out ext4 makes at a rename over
// an existing file waits for the whole file; with `Deferred` the kernel's own
// write-back takes them whenever it runs.
enum class WriteBack { Deferred, AsWritten };

struct DefragmentSink {
  IoFile file;
  uint64_t total = 0;            // bytes of the range
  std::optional<KnownFile> old;  // a file holding a known content to read leaves from
  WriteBack write_back = WriteBack::Deferred;
  // Told of each stretch once it is written, when someone watches the file.
  std::shared_ptr<write_watch::Prefix> progress;
};

// Opens (creating) the path for writing, sets its length and, where the file
// system can, gives it its blocks.
boost::asio::awaitable<std::expected<IoFile, IoError>> open_file_write(std::filesystem::path path, uint64_t length);

struct Piece {
  uint64_t offset = 0;
  vorn_base::types::Bytes bytes;
  std::optional<platform::async::Permit> permits;
  // Set instead of bytes: this many bytes of the old file from `copy_from` on.
  std::optional<uint64_t> copy_from;
  uint64_t copy_length = 0;
  // A copy of this whole leaf, written only once the bytes read hash to it;
  // one that does not is handed back to be loaded from the store.
  std::optional<LeafReference> checked;

  uint64_t size() const noexcept { return copy_from ? copy_length : bytes.size(); }
};
using PieceSender = platform::async::Sender<Piece>;
using PieceReceiver = platform::async::Receiver<Piece>;

// Writes every piece at its offset, one batch of pieces at a time, copying
// the pieces that name a range of `old`; fails when the written ranges leave
// any byte of [0, total) uncovered. The checked copies whose bytes did not
// hash to their leaf are not written: they are added to `unwritten` when
// given (and counted as covered, for the caller to write), else fail. Each
// batch's written stretches go to `progress` once the batch is written.
boost::asio::awaitable<std::expected<void, StorageError>> write_to_file(
    IoFile file, uint64_t total, PieceReceiver pieces, std::optional<IoFile> old = std::nullopt,
    WriteBack write_back = WriteBack::Deferred, std::shared_ptr<std::vector<LeafReference>> unwritten = nullptr,
    std::shared_ptr<write_watch::Prefix> progress = nullptr);

boost::asio::awaitable<std::expected<void, StorageError>> defragment_pipeline(ReadArgs args, Context context,
                                                                              FragmentWithPayload root, Range range,
                                                                              DefragmentSink sink);

}  // namespace vorn_storage::defragment
