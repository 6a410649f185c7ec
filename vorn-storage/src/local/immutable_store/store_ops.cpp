// Reads, writes and copies of the local immutable store.
#include "vorn-storage/src/local/immutable_store.h"

#include <cstring>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-io/src/driver.h"
#include "vorn-storage/src/compress.h"
#include "vorn-storage/src/error.h"
#include "vorn-storage/src/fragment_engine.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/maintenance.h"

namespace vorn_storage::local::immutable_store {

namespace leaf = vorn_base::error;
using vorn_base::log::Level;
using vorn_error_set::ext::forward;
using vorn_error_set::ext::forward_error;
using vorn_error_set::ext::forward_error_at;
using vorn_error_set::location::Location;
using vorn_storage::immutable_store::refuse_put;
using vorn_storage::immutable_store::validate_buffer_capacity;
using vorn_storage::immutable_store::validate_fragment_payload;
using vorn_storage::immutable_store::validate_fragment_size;

namespace {

constexpr std::string_view kStoreOpsLogTarget = "vorn_storage::local::immutable_store";

// T is the success type of the caller's result and cannot be deduced from the arguments, so each
// call names it.
template <class T>
std::expected<T, StoreError> store_error(LocalImmutableStoreError error, std::string context) {
  return std::unexpected(forward_error<StoreError>(std::move(error), context));
}

// Leaves out the pack location and the access stamp, which are the store's own affair; the caller
// decides which flags go out.
Fragment header_with_flags(const ImmutableData& d, uint32_t flags) {
  return Fragment{.flags = flags, .size_payload = d.size_payload, .size_content = d.size_content};
}

}  // namespace

// --- find and load ------------------------------------------------------------------------------

LocalResult<FindResult> LocalImmutableStore::find(Partition partition, Address address, bool writing) {
  // The first hash byte picks the group, and the same number picks the group's gate in gates_. A
  // hash that begins with byte 0x1f belongs to group 31. Within the group, the level and the hash
  // together pick the bucket.
  const uint32_t g = address.hash.bytes[0];
  ImmutableStoreGroup& group = *groups_[g];
  for (;;) {
    const uint64_t level = group.level.load();
    const uint32_t b = bucket_number(level, address.hash);
    SharedBucket cell = group.bucket(b);
    auto reading = read_bucket(cell);
    auto guard = co_await std::move(reading);
    // The level was read without a lock, so it is compared again once the bucket is locked. If it
    // changed while the task waited, the hash may now belong to another bucket, and a lookup here
    // could miss an entry that exists; the loop starts over with the new level.
    if (group.level.load() != level) continue;
    if (!guard->loaded && root_) {
      // Loading changes the bucket and needs the exclusive lock, which cannot be granted while
      // this task still holds the shared one, so the shared guard goes first.
      guard.unlock();
      auto writing_lock = write_bucket(cell);
      auto held = co_await std::move(writing_lock);
      // Between the two locks another task may have loaded the bucket or changed the level, so
      // both are checked again; loading twice would work on a bucket already in use.
      if (group.level.load() == level && !held->loaded) {
        auto load = load_bucket(g, b, cell);
        auto loaded = co_await std::move(load);
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
      }
      // Goes round once more to take the shared lock, so the lookup itself never runs under the
      // exclusive lock and does not shut out other readers.
      continue;
    }
    const LookupResult r = lookup(guard->entries, guard->index, partition, address, StoreMatch::MatchFull);
    FindResult out;
    out.group = g;
    // A miss is a success with nothing but the group filled in; callers tell it from a hit by
    // comparing `matched` with their own scope.
    if (r.matched == StoreMatch::MatchNone) co_return out;
    const ImmutableStoreEntry& e = entry_at(guard->entries, guard->index, r.best);
    out.partition = e.partition;
    out.context = e.address.context;
    out.matched = r.matched;
    if (e.data.is_obliterated()) {
      // An obliterated entry gives out its tombstone flag alone, without sizes or a pack location,
      // so no caller can go on to read bytes through it. The return also comes before the access
      // stamp, which therefore stays as it was.
      out.data.flags = FLAG_TOMBSTONE;
      co_return out;
    }
    if (options_.track_access) {
      const uint64_t now = last_access_now();
      // Readers stamp under the shared lock: the stamp is the one field they change.
      std::atomic_ref<uint64_t> stamp(const_cast<uint64_t&>(e.data.last_access));
      const uint64_t old = stamp.exchange(now);
      // The stamp moves on every lookup, but the bucket is marked only when at least 3600 passed
      // since the previous one. With a stamp of 10000, a lookup at 12000 stores 12000 and marks
      // nothing; the next at 15600 is 3600 later and marks the bucket. The test `now > old` comes
      // first because the subtraction is unsigned and would wrap to a huge number if the clock had
      // gone back. `writing` chooses the mark: put looks up under a writing claim and may mark the
      // bucket dirty, while plain reads set the access mark only.
      if (now > old && now - old >= 3600) {
        (writing ? group.dirty[b] : group.access_dirty[b]).store(true);
      }
    }
    // Field by field: another reader may be stamping last_access right now, so
    // a plain copy of the whole record would read it unsynchronized.
    out.data = ImmutableData{
        .flags = e.data.flags,
        .size_payload = e.data.size_payload,
        .size_content = e.data.size_content,
        .pack_offset = e.data.pack_offset,
        .pack_file = e.data.pack_file,
        .last_access = shared_last_access(e.data),
    };
    co_return out;
  }
}

// Reads the payload an entry names. Readers call it with the group's gate held since before their
// lookup, because `data` is a copy and nothing else keeps its location valid. Pack file 0 stands
// for an entry without local bytes.
LocalResult<Bytes> LocalImmutableStore::load(uint32_t g, const ImmutableData& data, const Hash& hash) {
  if (data.pack_file == 0)
    co_return std::unexpected(LocalImmutableStoreError::internal("Load failed, no data stored locally"));
  auto reading = groups_[g]->packstore.load(data.pack_file, data.pack_offset, data.size_payload);
  auto bytes = co_await std::move(reading);
  if (!bytes) {
    // A pack file that holds nothing the store can read (a folder, a FIFO,
    // a file it may not read) answers the payload's absence, as a pack that
    // is gone does: a reader goes on past it, and the next write of the
    // content stores it again. Any other failed read names the entry.
    auto asking = groups_[g]->packstore.refusal(data.pack_file);
    // Only a clear yes from `refusal` turns the failure into an absent payload. If that question
    // gets no answer either, the read error is reported with the entry's details.
    if (auto refused = co_await std::move(asking); refused && *refused)
      co_return std::unexpected(LocalImmutableStoreError(leaf::PayloadNotFound{hash}));
    LocalImmutableStoreError unreadable = unreadable_entry(g, data, hash, bytes.error());
    unreadable.push_trace(Location::with_context("Read from packstore failed"));
    co_return std::unexpected(std::move(unreadable));
  }
  co_return std::move(*bytes);
}

// A check that fails counts as not held. For put this means the payload is stored again, and for
// query that the address is reported as matched but without local bytes.
boost::asio::awaitable<bool> LocalImmutableStore::payload_held(uint32_t g, const ImmutableData& data) {
  if (data.pack_file == 0) co_return false;
  auto checking = groups_[g]->packstore.holds(data.pack_file, data.pack_offset, data.size_payload);
  auto held = co_await std::move(checking);
  co_return held&&* held;
}

// Names the bucket file and the pack location in the message, so a bad entry can be found on disk.
// The path is worked out from the level at the time of the call, which may differ from the level
// at which the entry was looked up. A store without a root has no bucket file and says "memory".
LocalImmutableStoreError LocalImmutableStore::unreadable_entry(uint32_t g, const ImmutableData& data, const Hash& hash,
                                                               const packstore::PackfileError& error) const {
  const std::string file =
      root_ ? format_bucket_path(*root_, g, bucket_number(groups_[g]->level.load(), hash)).string() : "memory";
  return LocalImmutableStoreError::internal(
      fmt::format("{} (the index entry of {} in {} names pack file {}, {} bytes at {})", error.to_string(),
                  hash.to_string(), file, data.pack_file, data.size_payload, data.pack_offset));
}

// --- reads --------------------------------------------------------------------------------------

StoreResult<StoreGetData> LocalImmutableStore::get(Handle, Partition partition, Address address) {
  auto holding = hold(false);
  auto claim = co_await std::move(holding);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  const uint32_t g = address.hash.bytes[0];
  // Must stay ahead of the lookup. With the hold taken after it, a compaction could change the
  // entry and drain the gate between the two steps, and the location in `found` would then name
  // bytes that are already being reused. Early returns release the hold through its destructor.
  auto gate = gates_[g]->hold();
  auto finding = find(partition, address, false);
  auto found = co_await std::move(finding);
  if (!found)
    co_return store_error<StoreGetData>(
        std::move(found.error()), fmt::format("Failed to query immutable store for get {}.", address.hash.to_string()));
  // An obliterated entry and a match weaker than the read scope get the same answer as an address
  // that was never stored.
  if (found->data.is_obliterated() || found->matched < read_scope())
    co_return std::unexpected(StoreError(leaf::AddressNotFound{address}));
  const ImmutableData& d = found->data;
  const Fragment header = header_with_flags(d, d.flags | (options_.all_copies ? FLAG_COPIED : 0) | FLAG_LOCAL_PAYLOAD);
  if (d.pack_file == 0) co_return std::unexpected(StoreError(leaf::PayloadNotFound{address.hash}));
  // Checks the size the index records before anything is read; the same check runs again below on
  // the number of bytes that really arrived.
  if (auto ok = validate_fragment_payload(header, d.size_payload); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto loading = load(g, d, address.hash);
  auto bytes = co_await std::move(loading);
  // The bytes are in memory of their own by now, so the hold ends here and a drain need not wait
  // for the checks and the return.
  gate.release();
  if (!bytes) co_return std::unexpected(forward_error_at<StoreError>(std::move(bytes.error()), Location::caller()));
  if (auto ok = validate_fragment_payload(header, bytes->size()); !ok) co_return std::unexpected(std::move(ok.error()));
  co_return StoreGetData{header, found->partition, std::move(*bytes), std::nullopt, found->matched};
}

StoreResult<std::pair<Fragment, std::optional<Bytes>>> LocalImmutableStore::get_into(Handle, Partition partition,
                                                                                     Address address,
                                                                                     std::span<uint8_t> destination) {
  using Answer = std::pair<Fragment, std::optional<Bytes>>;
  auto holding = hold(false);
  auto claim = co_await std::move(holding);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  const uint32_t g = address.hash.bytes[0];
  auto gate = gates_[g]->hold();
  auto finding = find(partition, address, false);
  auto found = co_await std::move(finding);
  if (!found)
    co_return store_error<Answer>(
        std::move(found.error()),
        fmt::format("Failed to query immutable store for get_into {}.", address.hash.to_string()));
  if (found->data.is_obliterated() || found->matched < read_scope())
    co_return std::unexpected(StoreError(leaf::AddressNotFound{address}));
  const ImmutableData d = found->data;
  const Fragment header = header_with_flags(d, d.flags | (options_.all_copies ? FLAG_COPIED : 0) | FLAG_LOCAL_PAYLOAD);
  if (auto ok = validate_fragment_size(header); !ok) co_return std::unexpected(std::move(ok.error()));
  if (d.pack_file == 0) co_return std::unexpected(StoreError(leaf::PayloadNotFound{address.hash}));
  // Two ways to answer. If the stored payload is the content itself, it is read straight into the
  // caller's buffer and the second half of the pair is empty. Otherwise the stored bytes are
  // returned as they are and `destination` stays untouched, so the caller must look at the second
  // half to know where the data is.
  if (vorn_storage::immutable_store::payload_is_content(header)) {
    // Has to come before `destination.first`, whose behaviour is undefined when asked for more
    // bytes than the span has. A payload of 4096 bytes with a buffer of 1024 must end here, before
    // any read.
    if (auto ok = validate_buffer_capacity(d.size_payload, destination.size()); !ok)
      co_return std::unexpected(std::move(ok.error()));
    if (d.size_payload == 0) co_return Answer(header, std::nullopt);
    auto reading =
        groups_[g]->packstore.load_into(d.pack_file, d.pack_offset, d.size_payload, destination.first(d.size_payload));
    auto read = co_await std::move(reading);
    // The read into the buffer has ended, well or badly, so the gate can go; what follows only
    // asks about the pack file and builds the error, in the same way as `load`.
    gate.release();
    if (!read) {
      auto asking = groups_[g]->packstore.refusal(d.pack_file);
      if (auto refused = co_await std::move(asking); refused && *refused)
        co_return std::unexpected(StoreError(leaf::PayloadNotFound{address.hash}));
      co_return std::unexpected(vorn_error_set::ext::forward_error_any<StoreError>(
          unreadable_entry(g, d, address.hash, read.error()),
          "Failed to load payload into caller buffer from local storage."));
    }
    co_return Answer(header, std::nullopt);
  }
  auto loading = load(g, d, address.hash);
  auto bytes = co_await std::move(loading);
  gate.release();
  if (!bytes) co_return std::unexpected(forward_error_at<StoreError>(std::move(bytes.error()), Location::caller()));
  if (auto ok = validate_fragment_payload(header, bytes->size()); !ok) co_return std::unexpected(std::move(ok.error()));
  co_return Answer(header, std::move(*bytes));
}

// Answers from the index alone. No pack bytes are read, so no gate is held. Unlike get, a missing
// or obliterated address is a success with a default StoreGetData, and an entry without a local
// payload is no error either.
StoreResult<StoreGetData> LocalImmutableStore::get_metadata(Handle, Partition partition, Address address) {
  auto holding = hold(false);
  auto claim = co_await std::move(holding);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  auto finding = find(partition, address, false);
  auto found = co_await std::move(finding);
  if (!found)
    co_return store_error<StoreGetData>(
        std::move(found.error()), fmt::format("Failed to read immutable store metadata {}.", address.hash.to_string()));
  if (found->data.is_obliterated() || found->matched < read_scope()) co_return StoreGetData{};
  const ImmutableData& d = found->data;
  // Passes on only the masked flags and the entry's own bits. Whether the payload is local is
  // shown by the pack file number, so an entry with pack file 0 does not gain FLAG_LOCAL_PAYLOAD
  // here.
  const uint32_t flags = (d.flags & 0x2302FF) | (d.flags & ENTRY_OWN_BITS) | (options_.all_copies ? FLAG_COPIED : 0) |
                         (d.pack_file != 0 ? FLAG_LOCAL_PAYLOAD : 0);
  co_return StoreGetData{header_with_flags(d, flags), found->partition, std::nullopt, std::nullopt, found->matched};
}

StoreResult<void> LocalImmutableStore::query(Handle, Partition partition, std::span<const Address> addresses,
                                             std::span<StoreMatchResult> results) {
  auto holding = hold(false);
  auto claim = co_await std::move(holding);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  // The shorter span sets the limit: with five addresses and three results, the first three are
  // answered and the other two ignored. An error at one address ends the call, with the results
  // before it already filled in.
  const size_t n = std::min(addresses.size(), results.size());
  for (size_t i = 0; i < n; ++i) {
    auto finding = find(partition, addresses[i], false);
    auto found = co_await std::move(finding);
    if (!found)
      co_return store_error<void>(std::move(found.error()),
                                  fmt::format("Failed to resolve immutable store {}.", addresses[i].hash.to_string()));
    if (found->data.is_obliterated() || found->matched < query_scope()) {
      results[i] = StoreMatchResult{};
      continue;
    }
    // The match and the presence of the bytes are reported apart: an entry whose pack file no
    // longer holds its payload still counts as matched, with `held` false.
    auto checking = payload_held(addresses[i].hash.bytes[0], found->data);
    const bool held = co_await std::move(checking);
    results[i] = StoreMatchResult{found->matched, found->partition, found->context, held,
                                  (found->data.flags & FLAG_COPIED) != 0 || options_.all_copies};
  }
  co_return std::expected<void, StoreError>();
}

// Tests whether every group's buckets can be locked in time, with one task per group. The timeout
// applies to each bucket separately, so a group with four buckets may take up to four times as
// long before it answers.
boost::asio::awaitable<bool> LocalImmutableStore::is_available(Handle, std::chrono::nanoseconds timeout) {
  // The lambda captures nothing and takes the group by value. As a coroutine its parameters live
  // in its own frame, so the shared pointer keeps the group alive while the probe is suspended;
  // captures would live in the lambda object, which may be gone by then.
  auto probe = [](std::shared_ptr<ImmutableStoreGroup> group,
                  std::chrono::nanoseconds limit) -> boost::asio::awaitable<bool> {
    const uint64_t level = group->level.load();
    for (uint32_t b = 0; b < level; ++b) {
      SharedBucket cell = group->bucket(b);
      auto reading = read_bucket(cell);
      auto timed = platform::async::with_timeout(std::chrono::duration_cast<platform::async::Duration>(limit),
                                                 std::move(reading));
      auto got = co_await std::move(timed);
      if (!got) co_return false;
    }
    co_return true;
  };
  platform::async::JoinSet<bool> tasks;
  const auto handle = vorn_base::runtime::runtime();
  for (const auto& group : groups_) {
    auto task = vorn_base::runtime::spawned_task(probe(group, timeout));
    tasks.spawn(handle, std::move(task).into_awaitable());
  }
  for (;;) {
    auto next = tasks.join_next();
    auto done = co_await std::move(next);
    // An empty join means that every probe has finished and none has failed.
    if (!done) co_return true;
    if (!*done || !**done) co_return false;  // the set aborts the rest when it goes
  }
}

boost::asio::awaitable<std::optional<uint64_t>> LocalImmutableStore::fragment_count(Handle) {
  auto holding = hold(false);
  auto claim = co_await std::move(holding);
  if (!claim) co_return std::nullopt;
  uint64_t total = 0;
  for (const auto& group : groups_) {
    // Walks all 256 possible bucket numbers instead of trusting the level, and skips those with no
    // bucket. Buckets are locked one after another, so with writes under way the total is not a
    // picture of a single moment.
    for (uint32_t b = 0; b < 256; ++b) {
      SharedBucket cell = group->try_bucket(b);
      if (!cell) continue;
      auto reading = read_bucket(cell);
      auto guard = co_await std::move(reading);
      total += guard->entries.size();
    }
  }
  co_return total;
}

// --- writes -------------------------------------------------------------------------------------

LocalResult<StoreEntryOutcome> LocalImmutableStore::store_entry(Partition partition, Address address, Fragment data,
                                                                PayloadPlace place, bool force) {
  const uint32_t g = address.hash.bytes[0];
  ImmutableStoreGroup& group = *groups_[g];
  for (;;) {
    const uint64_t level = group.level.load();
    const uint32_t b = bucket_number(level, address.hash);
    SharedBucket cell = group.bucket(b);
    // Takes the exclusive lock from the start, so an unloaded bucket can be loaded in place,
    // without the change of locks that find needs.
    auto writing = write_bucket(cell);
    auto held = co_await std::move(writing);
    if (group.level.load() != level) continue;  // a fan-out moved the entries meanwhile
    // The stored entries must be in memory before the new one is judged: the decision below rests
    // on what the bucket already has for this hash.
    if (!held->loaded && root_) {
      auto load = load_bucket(g, b, cell);
      auto loaded = co_await std::move(load);
      if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    }
    auto out = store_entry_in(held->entries, held->index, partition, address, data, place, force, last_access_now());
    // Marked while the bucket is still locked, so whoever locks it next sees the change and its
    // mark together. The mark must also be set before the caller schedules a flush, because the
    // delayed flush reads the marks.
    if (out && out->marks_bucket()) group.dirty[b].store(true);
    co_return out;
  }
}

// Reads the entry back by the same find and load that serve readers, expands it if it is
// compressed and compares its hash with the address. It takes its own gate hold, since the entry
// may have been moved since it was written.
LocalResult<void> LocalImmutableStore::verify_written(Partition partition, Address address, const Fragment& header,
                                                      uint32_t flags) {
  using Result = std::expected<void, LocalImmutableStoreError>;
  auto failed = [&](LocalImmutableStoreError error) -> Result {
    VORN_LOG(Level::Error, kStoreOpsLogTarget, "Store write verify failed: {}\n{}", error.to_string(),
             error.trace().to_string());
    return std::unexpected(vorn_error_set::ext::forward_error<LocalImmutableStoreError>(
        std::move(error), "Failed to verify written data"));
  };
  const uint32_t g = address.hash.bytes[0];
  auto gate = gates_[g]->hold();
  auto finding = find(partition, address, true);
  auto found = co_await std::move(finding);
  if (!found) co_return failed(std::move(found.error()));
  // Without a pack location there are no bytes to check, which counts as success.
  if (found->data.pack_file == 0) co_return Result();
  auto loading = load(g, found->data, address.hash);
  auto bytes = co_await std::move(loading);
  gate.release();
  if (!bytes) co_return failed(std::move(bytes.error()));
  Bytes content = std::move(*bytes);
  if (flags & Fragment::COMPRESSION_MASK) {
    auto expanded = compress::decompress(header, content);
    if (!expanded) {
      co_return failed(LocalImmutableStoreError::internal_with_context(std::move(expanded.error()), "decompress"));
    }
    content = std::move(expanded->second);
  }
  // The address is the hash of the expanded content, not of the stored payload, so compressed
  // bytes must be expanded before this point or a good write would fail the check.
  const auto computed = hash::hash_slice(content);
  if (computed != address.hash) {
    VORN_LOG(Level::Error, kStoreOpsLogTarget, "Store write verify failed: Hash verification failed {} != {}\n{}",
             computed.to_string(), address.hash.to_string(), "");
    co_return std::unexpected(LocalImmutableStoreError::internal("Failed to verify written data"));
  }
  co_return Result();
}

// Works in two steps so that the bucket is not locked during pack file I/O. The first store_entry
// says a payload is at hand but not yet written; only if the answer is NeedsPayload are the bytes
// appended, and a second store_entry then records where they went. Content that needs no new bytes
// is settled by the first step alone.
LocalResult<void> LocalImmutableStore::store(Partition partition, Address address, Fragment header,
                                             std::optional<Bytes> payload, bool force) {
  using Result = std::expected<void, LocalImmutableStoreError>;
  // Sizes from 1 up to and including FRAGMENT_SIZE_THRESHOLD are accepted, and a payload must be
  // exactly as long as its header says, because later reads take their length from the recorded
  // size.
  if (header.size_payload == 0) co_return std::unexpected(LocalImmutableStoreError::internal("Invalid payload"));
  if (header.size_payload > vorn_base::types::FRAGMENT_SIZE_THRESHOLD) {
    co_return std::unexpected(LocalImmutableStoreError::internal(
        fmt::format("fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {}", header.size_payload,
                    vorn_base::types::FRAGMENT_SIZE_THRESHOLD)));
  }
  if (payload && payload->size() != header.size_payload) {
    co_return std::unexpected(LocalImmutableStoreError::internal(
        fmt::format("fragment payload length mismatch on store: buffer {} vs size_payload {}", payload->size(),
                    header.size_payload)));
  }
  const uint32_t g = address.hash.bytes[0];
  auto first =
      store_entry(partition, address, header, payload ? PayloadPlace::to_be_written() : PayloadPlace::none(), force);
  auto outcome = co_await std::move(first);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (outcome->kind == StoreEntryOutcome::Kind::NeedsPayload) {
    // Held from before the append until the entry names the new bytes. In between they belong to
    // no entry, and a drain begun in that time cannot complete until the second store_entry is
    // done.
    auto gate = gates_[g]->hold();
    auto appending = groups_[g]->packstore.store(*payload);
    auto at = co_await std::move(appending);
    if (!at) {
      co_return std::unexpected(LocalImmutableStoreError::internal_with_context(
          std::move(at.error()), "Failed storing immutable data, packstore write failed"));
    }
    auto second = store_entry(partition, address, header, PayloadPlace::stored_at(at->first, at->second), force);
    // The second answer replaces the first. The bucket was unlocked during the append, so another
    // writer may have changed the entry, and the steps below must go by the latest outcome.
    outcome = co_await std::move(second);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  }
  if (outcome->marks_bucket()) {
    auto later = flush_later(g, outcome->flags);
    co_await std::move(later);
  }
  // Only a write that left a payload in a pack file is checked; a tombstone or an entry without a
  // location has no bytes to read back.
  if (outcome->kind == StoreEntryOutcome::Kind::Written && options_.verify_write && outcome->pack_file != 0 &&
      !(outcome->flags & FLAG_TOMBSTONE)) {
    auto verifying = verify_written(partition, address, header, outcome->flags);
    auto verified = co_await std::move(verifying);
    if (!verified) {
      // Local reads do not hash again: an entry whose bytes failed the check
      // must not stay to be served as valid. Its payload location goes, so
      // the next put of the content stores it again.
      auto forgetting = forget_payload(partition, address);
      co_await std::move(forgetting);
      co_return verified;
    }
  }
  co_return Result();
}

// Takes the payload location away from the entry and from every other entry of the hash that names
// the same place, but leaves the entries themselves. It acts only on a full match, so the caller
// must pass the partition and context the entry really has.
boost::asio::awaitable<void> LocalImmutableStore::forget_payload(Partition partition, Address address) {
  const uint32_t g = address.hash.bytes[0];
  ImmutableStoreGroup& group = *groups_[g];
  for (;;) {
    const uint64_t level = group.level.load();
    const uint32_t b = bucket_number(level, address.hash);
    SharedBucket cell = group.bucket(b);
    auto writing = write_bucket(cell);
    auto held = co_await std::move(writing);
    if (group.level.load() != level) continue;
    const LookupResult r = lookup(held->entries, held->index, partition, address, StoreMatch::MatchFull);
    if (r.matched != StoreMatch::MatchFull) co_return;
    // This has to be a copy. The loop below zeroes the location in the matching entry itself, and
    // a reference would then compare the remaining entries with 0 and leave them on the bad
    // location.
    const ImmutableData bad = entry_at(held->entries, held->index, r.best).data;
    if (bad.pack_file == 0) co_return;
    // Every live entry of the hash shares the location that failed.
    for (auto& e : held->entries.iter_mut()) {
      // Entries of one hash share a bucket, so this one lock covers them all. An entry already
      // pointing elsewhere keeps its location.
      if (e.address.hash != address.hash || e.data.pack_file != bad.pack_file || e.data.pack_offset != bad.pack_offset)
        continue;
      e.data.pack_file = 0;
      e.data.pack_offset = 0;
      e.data.flags &= ~FLAG_LOCAL_PAYLOAD;
    }
    group.dirty[b].store(true);
    co_return;
  }
}

StoreResult<void> LocalImmutableStore::put(Handle, Partition partition, Address address, Fragment header,
                                           std::optional<Bytes> payload, bool force) {
  using Result = std::expected<void, StoreError>;
  auto holding = hold(true);
  auto claim = co_await std::move(holding);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  header.flags = ingress_flags(header.flags);
  if (auto ok = refuse_put(header, payload.has_value(), payload ? payload->size() : 0); !ok)
    co_return std::unexpected(std::move(ok.error()));
  // A forced put with a payload skips the lookup and decide_put. Forced without a payload, it
  // takes the normal path below, where decide_put is told of `force`.
  if (force && payload) {
    VORN_LOG(Level::Info, kStoreOpsLogTarget, "Force overwrite fragment in local store");
    auto storing = store(partition, address, header, std::move(payload), true);
    auto stored = co_await std::move(storing);
    if (!stored)
      co_return store_error<void>(
          std::move(stored.error()),
          fmt::format("Failed to store in immutable store for put {}", address.hash.to_string()));
    co_return Result();
  }
  auto finding = find(partition, address, true);
  auto found = co_await std::move(finding);
  if (!found)
    co_return store_error<void>(std::move(found.error()),
                                fmt::format("Failed to find in immutable store for put {}.", address.hash.to_string()));
  // An entry whose pack lost its bytes loses its payload location, and is
  // filled again like one that never had one: the writer brings the bytes
  // no read could give back. That holds for an entry of the hash under
  // another context too, whose location the new entry would otherwise share.
  // Bytes that are there but read wrong (a pack zero-filled or garbled in
  // place) are held no better: a read that met them said so.
  const bool distrusted = payload && fragment_engine::stored_distrusted(address.hash);
  if (payload && found->matched != StoreMatch::MatchNone && found->data.pack_file != 0) {
    // A distrusted payload counts as lost without asking the pack store, whose check would not
    // show that the bytes read wrong.
    bool held = !distrusted;
    if (held) {
      auto checking = payload_held(address.hash.bytes[0], found->data);
      held = co_await std::move(checking);
    }
    if (!held) {
      // Uses the partition and context of the entry that was found, not those of the put. The
      // match may be on the hash alone, and forget_payload would do nothing for an address that
      // does not match in full.
      auto forgetting = forget_payload(found->partition, Address{address.hash, found->context});
      co_await std::move(forgetting);
      // `found` still carries the old location, so the lookup is repeated; decide_put must see the
      // entry as one without a payload.
      auto again = find(partition, address, true);
      found = co_await std::move(again);
      if (!found)
        co_return store_error<void>(
            std::move(found.error()),
            fmt::format("Failed to find in immutable store for put {}.", address.hash.to_string()));
    }
  }
  const PutDecision decision = decide_put(found->matched, found->data, header, payload.has_value(), force);
  switch (decision.step) {
    case PutDecision::Step::Done: co_return Result();
    case PutDecision::Step::PayloadNotFound: co_return std::unexpected(StoreError(leaf::PayloadNotFound{address.hash}));
    case PutDecision::Step::Collision: co_return std::unexpected(StoreError::internal("Hash collision"));
    case PutDecision::Step::Store: break;
  }
  if (decision.overwrites_obliterated)
    VORN_LOG(Level::Error, kStoreOpsLogTarget, "Overwriting obliterated fragment at {}", address.to_string());
  header.flags = decision.flags;
  auto storing = store(partition, address, header, std::move(payload), force);
  auto stored = co_await std::move(storing);
  if (!stored)
    co_return store_error<void>(std::move(stored.error()), fmt::format("Failed to store in immutable store for put {}.",
                                                                       address.hash.to_string()));
  // Lifted only after the store succeeded. If it fails, the content stays distrusted and the next
  // put brings its bytes again.
  if (distrusted) fragment_engine::trust_stored_again(address.hash);
  co_return Result();
}

// --- copy ---------------------------------------------------------------------------------------

StoreResult<void> LocalImmutableStore::copy(Handle, Partition source_partition, Address source_address,
                                            Partition target_partition, Context target_context, bool mark_copied,
                                            bool) {
  using Result = std::expected<void, StoreError>;
  auto holding = hold(true);
  auto claim = co_await std::move(holding);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  // A copy keeps the hash and changes only partition and context, so source and target lie in the
  // same bucket and one exclusive lock covers both. No payload is read or written.
  const uint32_t g = source_address.hash.bytes[0];
  ImmutableStoreGroup& group = *groups_[g];
  std::optional<CopyOutcome> outcome;
  for (;;) {
    const uint64_t level = group.level.load();
    const uint32_t b = bucket_number(level, source_address.hash);
    SharedBucket cell = group.bucket(b);
    auto writing = write_bucket(cell);
    auto held = co_await std::move(writing);
    if (group.level.load() != level) continue;
    if (!held->loaded && root_) {
      auto load = load_bucket(g, b, cell);
      auto loaded = co_await std::move(load);
      if (!loaded)
        co_return store_error<void>(
            std::move(loaded.error()),
            fmt::format("Failed to deserialize storage bucket for copy {}.", source_address.hash.to_string()));
    }
    outcome = copy_in(held->entries, held->index, source_partition, source_address, target_partition, target_context,
                      mark_copied, last_access_now());
    // A copy that changes nothing sets no mark and schedules no flush.
    if (outcome && outcome->changed) group.dirty[b].store(true);
    break;
  }
  // An empty outcome means the source was not found in the bucket.
  if (!outcome) co_return std::unexpected(StoreError(leaf::AddressNotFound{source_address}));
  if (outcome->changed) {
    // For a change flagged FLAG_COPIED with flush_copies off, flush_later schedules nothing; the
    // dirty mark set above remains for an explicit flush.
    auto later = flush_later(g, outcome->flags);
    co_await std::move(later);
  }
  co_return Result();
}

}  // namespace vorn_storage::local::immutable_store
