/*
 * Turns content into stored fragments and gives back its address, or compares a file with an
 * address without storing anything. The write entry points choose by size: content up to
 * SINGLE_FRAGMENT_LIMIT goes through `write_single_fragment`, longer content is cut into chunks
 * that store tasks write before a fragment list is written over them. Memory permits bound the
 * bytes held, and travel with the payload into the store request. With `hash_only` the same paths
 * compute the address, which is how `hash_file` and the chunked comparison work. The comparisons
 * share a `ContentHashes`, so a hash one of them has computed is reused by the next.
 */
#include "vorn-storage/src/write.h"

#include <fmt/format.h>

#include "vorn-base/src/runtime.h"
#include "vorn-io/src/pool.h"
#include "vorn-storage/src/chunker.h"
#include "vorn-storage/src/concurrency.h"
#include "vorn-storage/src/file_witness.h"
#include "vorn-storage/src/hash.h"

namespace vorn_storage::write {

using fragment_engine::SINGLE_FRAGMENT_LIMIT;
using fragment_engine::StoreRequest;
using fragment_engine::WriteTarget;
using vorn_io::file::IoFile;

std::pair<Address, Fragment> single_fragment(Context context, std::span<const uint8_t> bytes, bool header_bit_17,
                                             bool keep_local) {
  // The flags come from the same `header_flags()` that `write_content` uses for its chunks, so a
  // leaf gets the same bits on either path. Payload and content sizes are equal here: 1000 bytes
  // give 1000 in both. The payload size is narrowed to 32 bits, so the content must be shorter
  // than 4 GiB.
  WriteOptions bits;
  bits.header_bit_17 = header_bit_17;
  bits.keep_local = keep_local;
  return {Address{hash::hash_slice(bytes), context},
          Fragment{bits.header_flags(), static_cast<uint32_t>(bytes.size()), bytes.size()}};
}

boost::asio::awaitable<std::expected<StoreOutcome, StorageError>> write_single_fragment(
    WriteOptions options, SharedStore store, Context context, Payload payload, std::optional<Permit> permit,
    Partition partition, SharedSession session, WriteContext write) {
  // The address must be computed before the payload is moved into the request below, since hashing
  // reads the payload's bytes.
  auto address_header = single_fragment(context, payload.bytes(), options.header_bit_17, options.keep_local);
  auto address = address_header.first;
  auto header = address_header.second;
  // A hash-only call ends before the store, the session or the memory limit is used; the three
  // false flags say that nothing was stored.
  if (options.hash_only) co_return StoreOutcome{address, header.size_content, false, false, false};
  // A permit handed in by the caller is taken as it is, without comparing its count with the
  // content size. Acquiring a second one here would count the same bytes twice.
  if (!permit) {
    auto wait = concurrency::acquire_fragment_memory_permit(header.size_content);
    permit = co_await std::move(wait);
  }
  StoreRequest request{std::move(payload), address,           header,           std::move(write),
                       partition,          std::move(permit), std::move(store), std::move(session),
                       options.keep_local};
  auto op = fragment_engine::store_fragment_publishing(std::move(request));
  auto op_done = co_await std::move(op);
  co_return std::move(op_done);
}

boost::asio::awaitable<std::expected<Address, StorageError>> write_content(WriteOptions options, Bytes content,
                                                                           SharedStore store, Partition partition,
                                                                           Context context, SharedSession session,
                                                                           WriteContext write,
                                                                           std::optional<Permit> permit) {
  const uint64_t length = content.size();
  if (length <= SINGLE_FRAGMENT_LIMIT) {
    auto op = write_single_fragment(options, std::move(store), context, Payload(std::move(content)), std::move(permit),
                                    partition, std::move(session), std::move(write));
    auto stored = co_await std::move(op);
    if (!stored) co_return std::unexpected(std::move(stored).error());
    co_return stored->address;
  }
  // A `fixed_chunk_size` of 0 means no fixed size was asked for. A larger request is capped at the
  // single fragment limit, so asking for 1 MiB chunks gives 256 KiB.
  const auto cuts =
      fragment_engine::chunk_boundaries(content.span(), options.fixed_chunk_size != 0,
                                        std::min<uint64_t>(options.fixed_chunk_size, SINGLE_FRAGMENT_LIMIT));
  WriteTarget target{std::move(store), context, partition, std::move(session), std::move(write), options};
  fragment_engine::StoreTaskSet set;
  uint64_t index = 0;
  for (const auto& [start, end] : cuts) {
    std::optional<Permit> chunk_permit;
    if (!options.hash_only) {
      const size_t n = concurrency::memory_permit_count(end - start);
      // The caller's permit is shared out among the chunks while it lasts. With 10 units and
      // chunks that need 4 each, the first two chunks split off 4 apiece, and the third finds only
      // 2 left and waits for a permit of its own. Each chunk's permit goes with its store task, so
      // waiting here also slows down the cutting of further chunks.
      if (permit && permit->count() >= n) chunk_permit = permit->split(n);
      if (!chunk_permit) {
        auto wait = concurrency::acquire_fragment_memory_permit(end - start);
        chunk_permit = co_await std::move(wait);
      }
    }
    const Fragment header{options.header_flags(), static_cast<uint32_t>(end - start), end - start};
    // The task receives the chunk's position in the list and its byte offset, so the order in
    // which tasks finish need not be the order of the content.
    fragment_engine::spawn_store_task(set, target, content.slice(start, end), header, index, start,
                                      std::move(chunk_permit));
    ++index;
  }
  // Units that no chunk took are given back before the wait for the chunk tasks and the list, so
  // that other writes can use them meanwhile.
  permit.reset();
  auto op = fragment_engine::write_chunk_list(fragment_engine::ChunkResults{}, std::move(set), index, length,
                                              std::move(target));
  auto written = co_await std::move(op);
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return written->address;
}

boost::asio::awaitable<std::expected<Address, StorageError>> write_content_borrowed(
    WriteOptions options, std::span<const uint8_t> content, SharedStore store, Partition partition, Context context,
    SharedSession session, WriteContext write, std::optional<Permit> permit) {
  // Chunk tasks are given slices of a `Bytes`, so long content is copied once into a buffer of its
  // own. Content that fits one fragment is passed on as a borrowed payload without that copy, and
  // is awaited here before the caller's span may go away.
  if (content.size() > SINGLE_FRAGMENT_LIMIT) {
    auto op = write_content(options, Bytes::copy_from(content), std::move(store), partition, context,
                            std::move(session), std::move(write), std::move(permit));
    auto op_done = co_await std::move(op);
    co_return std::move(op_done);
  }
  auto op = write_single_fragment(options, std::move(store), context, Payload::borrowed(content), std::move(permit),
                                  partition, std::move(session), std::move(write));
  auto stored = co_await std::move(op);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  co_return stored->address;
}

boost::asio::awaitable<std::expected<WrittenContent, StorageError>> write_from_file(
    WriteOptions options, ContentSource source, SharedStore store, Context context, Partition partition,
    SharedSession session, WriteContext write) {
  // Taken before the file is opened and held until this coroutine ends, so the limit covers the
  // whole read and store, not just the opening.
  auto permit_wait = concurrency::file_count_limit_acquire();
  auto file_permit = co_await std::move(permit_wait);
  if (!file_permit) {
    co_return std::unexpected(StorageError::internal_with_context(std::move(file_permit).error(), "permit failed"));
  }
  auto opening = source.open();
  auto handle = co_await std::move(opening);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  const IoFile* file = handle->file();
  uint64_t size = 0;
  // The file's status as the read began, and the file system's clock just
  // before it: the content is recorded as the file's own only if the file
  // did not change while it was read, nor within the tick it was last
  // changed in.
  struct ReadWhole {
    IoFile file;
    struct ::stat before;
    timespec clock;
  };
  // Filled only when the source is backed by a real file. It holds a clone of the file because the
  // handle itself is moved into the fragmented write, while the recording afterwards still needs a
  // descriptor.
  std::optional<ReadWhole> read_whole;
  if (file != nullptr) {
    const timespec clock = file_witness::file_clock();
    auto stat_op = file->metadata();
    auto st = co_await std::move(stat_op);
    // The file's size is part of opening it: a status that cannot be read
    // fails as the open does.
    if (!st)
      co_return std::unexpected(
          StorageError::internal_with_context(std::move(st).error(), "open file: " + source.to_string()));
    size = static_cast<uint64_t>(st->st_size);
    read_whole.emplace(ReadWhole{file->clone(), *st, clock});
  }
  // Empty content is given the zero hash and no fragment is stored for it;
  // `ContentHashes::decides` relies on the same convention.
  if (size == 0) co_return WrittenContent{Address{Hash::zero(), context}, false, false};
  if (size <= SINGLE_FRAGMENT_LIMIT) {
    // The permit is sized from the file status and obtained before the bytes are read, then handed
    // on so that the store does not acquire another.
    auto wait = concurrency::acquire_fragment_memory_permit(size);
    std::optional<Permit> memory = co_await std::move(wait);
    auto reading = handle->read_all(size);
    auto bytes = co_await std::move(reading);
    if (!bytes) {
      co_return std::unexpected(
          StorageError::internal_with_context(std::move(bytes).error(), "read content: " + source.to_string()));
    }
    // The count must be taken before the bytes are moved into the payload. It is the number of
    // bytes really read, which can differ from the status size if the file changed in between.
    const uint64_t bytes_read = bytes->size();
    auto op = write_single_fragment(options, std::move(store), context, Payload(std::move(*bytes)), std::move(memory),
                                    partition, std::move(session), std::move(write));
    auto stored = co_await std::move(op);
    if (!stored) co_return std::unexpected(std::move(stored).error());
    co_return WrittenContent{stored->address, stored->local, stored->remote, bytes_read};
  }
  auto op = fragment_engine::write_fragmented_from_file(
      std::move(*handle), size,
      WriteTarget{std::move(store), context, partition, std::move(session), std::move(write), options});
  auto op_done = co_await std::move(op);
  // Only a successful fragmented write is recorded; the single fragment path has returned by now.
  // The recording runs on the syscall pool to keep file calls off the async threads, and its
  // result is ignored, so it cannot turn a finished write into a failure.
  if (op_done && read_whole) {
    auto recording =
        vorn_io::pool::SyscallPool::global().submit([whole = std::move(*read_whole), address = op_done->address] {
          file_witness::record(whole.file.fd(), address, whole.before, whole.clock);
          return true;
        });
    (void)co_await std::move(recording).wait();
  }
  co_return std::move(op_done);
}

boost::asio::awaitable<std::expected<Hash, StorageError>> hash_file(ContentSource source, SharedStore store,
                                                                    Context context, Partition partition) {
  WriteOptions options;
  options.hash_only = true;
  // No session, tracker or counters are needed, because a hash-only write stores nothing.
  auto op = write_from_file(options, std::move(source), std::move(store), context, partition, nullptr, WriteContext{});
  auto written = co_await std::move(op);
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return written->address.hash;
}

// --- comparisons ------------------------------------------------------------------------

std::optional<Hash> ContentHashes::whole() const {
  std::lock_guard lock(lock_);
  return whole_;
}
std::optional<Hash> ContentHashes::chunked() const {
  std::lock_guard lock(lock_);
  return chunked_;
}
void ContentHashes::fill_whole(const Hash& hash) {
  std::lock_guard lock(lock_);
  if (!whole_) whole_ = hash;
}
void ContentHashes::fill_chunked(const Hash& hash) {
  std::lock_guard lock(lock_);
  if (!chunked_) chunked_ = hash;
}

// The checks run from cheapest to strongest. An expected size of 100 against a file of 120 differs
// at once, and the zero hash matches an empty file only. Above MIN_CHUNK_SIZE the content may have
// been stored as chunks, whose address is not the hash of the whole content, so the answer stays
// Undecided even when that hash is known.
Decision ContentHashes::decides(const Hash& expected, std::optional<uint64_t> expected_size, uint64_t file_size) const {
  if (expected_size && *expected_size != file_size) return Decision::Differs;
  if (file_size == 0) return expected.is_zero() ? Decision::Same : Decision::Differs;
  if (expected.is_zero()) return Decision::Differs;
  if (file_size > chunker::MIN_CHUNK_SIZE) return Decision::Undecided;
  auto known = whole();
  if (!known) return Decision::Undecided;
  return *known == expected ? Decision::Same : Decision::Differs;
}

boost::asio::awaitable<Verdict> whole_content_matches(ContentSource source, std::shared_ptr<ContentHashes> hashes,
                                                      uint64_t file_size, Hash expected) {
  if (auto known = hashes->whole()) co_return *known == expected ? Verdict::Same : Verdict::Differs;
  auto wait = concurrency::acquire_fragment_memory_permit(file_size);
  std::optional<Permit> memory = co_await std::move(wait);
  auto reading = source.read_all();
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return Verdict::Unreadable;
  const Hash got = hash::hash_slice(bytes->span());
  *bytes = Bytes();
  // The units are returned only after the buffer they stand for has been dropped.
  memory.reset();
  hashes->fill_whole(got);
  // Reads the memo back instead of using `got`: if another task filled it first, both judge by the
  // same hash. The value is present, since it was just filled and is never cleared.
  co_return *hashes->whole() == expected ? Verdict::Same : Verdict::Differs;
}

boost::asio::awaitable<std::expected<Verdict, StorageError>> hashed_under_current_chunking(
    SharedStore store, ContentSource source, std::shared_ptr<ContentHashes> hashes, Context context,
    Partition partition, Address expected, uint64_t file_size) {
  if (auto known = hashes->chunked()) {
    // A mismatch here does not prove different content: the same bytes cut at other boundaries
    // give another list and so another address. Hence the separate verdict instead of Differs.
    co_return *known == expected.hash ? Verdict::Same : Verdict::DiffersUnderCurrentChunking;
  }
  auto opening = source.open();
  auto handle = co_await std::move(opening);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  WriteOptions options;
  options.hash_only = true;
  auto op = fragment_engine::write_fragmented_from_file(
      std::move(*handle), file_size, WriteTarget{std::move(store), context, partition, nullptr, {}, options});
  auto written = co_await std::move(op);
  if (!written) co_return std::unexpected(std::move(written).error());
  hashes->fill_chunked(written->address.hash);
  co_return *hashes->chunked() == expected.hash ? Verdict::Same : Verdict::DiffersUnderCurrentChunking;
}

// The spare is used up by the call, and keeps the capacity it was made with; `capacity` counts
// only when a new buffer is made.
BytesMut take_window(std::optional<BytesMut>& spare, size_t capacity, size_t length) {
  BytesMut buffer;
  if (spare) {
    buffer = std::move(*spare);
    spare.reset();
  } else {
    buffer = BytesMut::with_capacity(capacity);
  }
  buffer.set_len(length);
  return buffer;
}

namespace {
boost::asio::awaitable<std::expected<BytesMut, vorn_base::io_error::IoError>> window_read(ContentHandle handle,
                                                                                          BytesMut buffer,
                                                                                          uint64_t position) {
  // The buffer's length sets how much is read. The buffer moves into the read and comes back with
  // the result, so the caller can reuse it as a spare; after a failure it is not returned.
  const size_t length = buffer.size();
  auto op = handle.read_window(content::WindowRead{std::move(buffer), 0, length, position});
  auto read = co_await std::move(op);
  if (!read) co_return std::unexpected(std::move(read).error());
  co_return std::move(read->buffer);
}
}  // namespace

platform::async::JoinHandle<std::expected<BytesMut, vorn_base::io_error::IoError>> start_window_read(
    ContentHandle handle, BytesMut buffer, uint64_t position) {
  // Handle and buffer are moved into the task, so the read depends on nothing in the caller's
  // frame and the caller can go on working until it needs the window.
  auto task = vorn_base::runtime::spawned_task(window_read(std::move(handle), std::move(buffer), position));
  return vorn_base::runtime::runtime().spawn(std::move(task).into_awaitable());
}

// An entry ends where the next one starts, and the last ends at `content_end`. With offsets 0,
// 100, 250 and an end of 400, entry 1 ends at 250 and entry 2 at 400. If offset 250 were 80
// instead, entry 1 would give (false, 80), which keeps callers from computing a negative length.
// Equal offsets count as valid and mean an empty chunk. `index` must be below the number of
// entries.
std::pair<bool, uint64_t> chunk_end(std::span<const FragmentReference> entries, size_t index, uint64_t content_end) {
  const uint64_t end = index + 1 < entries.size() ? entries[index + 1].offset_content : content_end;
  return {end >= entries[index].offset_content, end};
}

}  // namespace vorn_storage::write
