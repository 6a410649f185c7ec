// The write entry points: content held in memory (`write_content`, shared;
// `write_content_borrowed`, kept by the caller) and content of a file
// (`write_from_file`). Content of at most 256 KiB is one leaf fragment;
// longer content is chunked and stored as a fragment tree. Also the
// comparisons that tell, without storing, whether a file holds the content
// of a stored address.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async/runtime.h"
#include "platform/async/sync.h"
#include "vorn-base/src/types.h"
#include "vorn-storage/src/content.h"
#include "vorn-storage/src/error.h"
#include "vorn-storage/src/fragment_engine.h"

namespace vorn_storage::write {

using content::ContentHandle;
using content::ContentSource;
using error::StorageError;
using fragment_engine::Payload;
using fragment_engine::StoreOutcome;
using fragment_engine::WriteOptions;
using fragment_engine::WrittenContent;
using platform::async::Permit;
using store_access::SharedSession;
using store_access::SharedStore;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::BytesMut;
using vorn_base::types::Context;
using vorn_base::types::Fragment;
using vorn_base::types::FragmentReference;
using vorn_base::types::Hash;
using vorn_base::types::Partition;
using write_tracker::WriteContext;

// The address and leaf header of content stored as one fragment.
std::pair<Address, Fragment> single_fragment(Context context, std::span<const uint8_t> bytes, bool header_bit_17,
                                             bool keep_local);

boost::asio::awaitable<std::expected<StoreOutcome, StorageError>> write_single_fragment(
    WriteOptions options, SharedStore store, Context context, Payload payload, std::optional<Permit> permit,
    Partition partition, SharedSession session, WriteContext write);

boost::asio::awaitable<std::expected<Address, StorageError>> write_content(WriteOptions options, Bytes content,
                                                                           SharedStore store, Partition partition,
                                                                           Context context, SharedSession session,
                                                                           WriteContext write,
                                                                           std::optional<Permit> permit);
// `content` must stay valid until the call completes.
boost::asio::awaitable<std::expected<Address, StorageError>> write_content_borrowed(
    WriteOptions options, std::span<const uint8_t> content, SharedStore store, Partition partition, Context context,
    SharedSession session, WriteContext write, std::optional<Permit> permit);

boost::asio::awaitable<std::expected<WrittenContent, StorageError>> write_from_file(
    WriteOptions options, ContentSource source, SharedStore store, Context context, Partition partition,
    SharedSession session, WriteContext write);
// The address a write of the file would give; nothing is stored.
boost::asio::awaitable<std::expected<Hash, StorageError>> hash_file(ContentSource source, SharedStore store,
                                                                    Context context, Partition partition);

// --- comparing files with stored content -------------------------------------------------

enum class Verdict : uint8_t { Same = 0, Differs = 1, DiffersUnderCurrentChunking = 2, Unreadable = 3 };
enum class Decision : uint8_t { Same, Differs, Undecided };

// The hashes of one file, each computed at most once per comparison run.
class ContentHashes {
 public:
  std::optional<Hash> whole() const;
  std::optional<Hash> chunked() const;
  // Fill once; a later value is dropped.
  void fill_whole(const Hash& hash);
  void fill_chunked(const Hash& hash);

  // Decides from sizes and a remembered whole-content hash; never reads.
  Decision decides(const Hash& expected, std::optional<uint64_t> expected_size, uint64_t file_size) const;

 private:
  mutable std::mutex lock_;
  std::optional<Hash> whole_;
  std::optional<Hash> chunked_;
};

struct ContentHashMemo {
  const ContentSource& source;
  ContentHashes& hashes;
};

boost::asio::awaitable<Verdict> whole_content_matches(ContentSource source, std::shared_ptr<ContentHashes> hashes,
                                                      uint64_t file_size, Hash expected);
boost::asio::awaitable<std::expected<Verdict, StorageError>> hashed_under_current_chunking(
    SharedStore store, ContentSource source, std::shared_ptr<ContentHashes> hashes, Context context,
    Partition partition, Address expected, uint64_t file_size);

// A buffer of `length` bytes, the spare one when there is one.
BytesMut take_window(std::optional<BytesMut>& spare, size_t capacity, size_t length);
platform::async::JoinHandle<std::expected<BytesMut, vorn_base::io_error::IoError>> start_window_read(
    ContentHandle handle, BytesMut buffer, uint64_t position);
// (valid, end): where entry `index`'s content ends.
std::pair<bool, uint64_t> chunk_end(std::span<const FragmentReference> entries, size_t index, uint64_t content_end);

}  // namespace vorn_storage::write
