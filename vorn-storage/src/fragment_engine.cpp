/*
 * Stores content as fragments, locally and on a remote when there is a session, and builds the
 * lists that join a large file's chunks. `write_fragmented_from_file` cuts the file and gives
 * chunks to tasks, `finish_leaves` joins these, and `write_chunk_list` writes the list, adding
 * levels until one fragment holds the root. Single fragments go through
 * `store_fragment_publishing`, which looks the address up and leaves missing work to
 * `leader_body`. A shared map of stores in flight makes one writer of an address the leader while
 * others wait for its token, which is cancelled when the leader ends.
 */
#include "vorn-storage/src/fragment_engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/runtime/budget.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-storage/src/compress.h"
#include "vorn-storage/src/concurrency.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/read.h"

namespace vorn_storage::fragment_engine {

namespace leaf = vorn_base::error;
using store_access::ProtocolError;
using store_access::StoreError;
using store_access::StoreMatch;
using write_stats::counted_content_bytes;
using write_stats::FragmentWriteStats;

namespace {

constexpr std::string_view kWriteTarget = "vorn_storage::write";

// The factor makes the order of the two parts count: part hashes 2 and 5 give 67, while 5 and 2
// give 157.
struct KeyHasher {
  size_t operator()(const StoreInFlightKey& key) const noexcept {
    return std::hash<Partition>{}(key.partition) * 31 + std::hash<Address>{}(key.address);
  }
};

using InFlightMap = concurrency::ShardedMap<StoreInFlightKey, CancellationToken, KeyHasher>;

// Points at the map once `in_flight_map` has made it. Code that only looks up or releases an entry
// reads this pointer, so it does not create the map; the release store there pairs with the
// acquire loads, so whoever sees the pointer sees a fully built map.
std::atomic<InFlightMap*> STORE_IN_FLIGHT{nullptr};

InFlightMap& in_flight_map() {
  static InFlightMap* map = [] {
    auto* made = platform::lifetime::keep_until_exit<InFlightMap>();  // lives until the process ends
    STORE_IN_FLIGHT.store(made, std::memory_order_release);
    return made;
  }();
  return *map;
}

// Counts guard releases per bucket of hashes, whether or not the store succeeded. `landed_index`
// gives 0 to 1023, so the array must have at least that many slots.
std::array<std::atomic<uint64_t>, STORES_LANDED_COUNT> STORES_LANDED{};

// Zero doubles as "not set yet" for `set_compression_mode_once`. The value is stored unchecked;
// `leader_body` brings it into range when it uses it.
std::atomic<uint32_t> COMPRESSION_MODE{0};

// The distrusted hashes; the count lets every write that meets none skip the lock.
struct Distrusted {
  // Guards `hashes`. The count changes under this lock too, but is read without it.
  std::mutex mu;
  std::set<Hash> hashes;
  std::atomic<size_t> count{0};
};

Distrusted& distrusted() {
  static Distrusted* held = platform::lifetime::keep_until_exit<Distrusted>();  // lives until the process ends
  return *held;
}

// Both sizes start out as the plain length; `leader_body` replaces the header when compression
// gives a smaller payload size to record.
Fragment leaf_header(const WriteOptions& options, uint64_t length) {
  return Fragment{options.header_flags(), static_cast<uint32_t>(length), length};
}

// Here the sizes differ: the payload size is that of the list's own bytes, the content size that
// of all the content its entries cover.
Fragment list_header(const WriteOptions& options, uint64_t payload_len, uint64_t content_size) {
  return Fragment{Fragment::FLAG_LIST | options.header_flags(), static_cast<uint32_t>(payload_len), content_size};
}

// Decides whether a store can be skipped. With a session the remote must hold the fragment, and a
// local payload matters only if the caller wants one kept: a full match held only remotely is
// enough when `keep_local` is false, and not when it is true. Matches on the hash or partition
// alone never suffice, because the entry for this exact address would still be missing.
bool already_stored(const StoreMatchResult& found, bool keep_local, bool has_session) {
  if (found.matched != StoreMatch::MatchFull) return false;
  if (keep_local && !found.payload_local) return false;
  if (has_session && !found.remote_held) return false;
  // Without a remote, an entry whose payload the store lost holds nothing.
  if (!has_session && !found.payload_local) return false;
  return true;
}

// Counted once for each accepted request. A request is then either counted as deduplicated or
// handed to `leader_body`, so the deduplicated figures are a part of these.
void count_submitted(const std::shared_ptr<FragmentWriteStats>& stats, const Fragment& header) {
  if (!stats) return;
  stats->fragments_submitted.fetch_add(1);
  stats->submitted_content_bytes.fetch_add(counted_content_bytes(header));
}

void count_deduplicated(const std::shared_ptr<FragmentWriteStats>& stats, const Fragment& header) {
  if (!stats) return;
  stats->fragments_deduplicated.fetch_add(1);
  stats->deduplicated_content_bytes.fetch_add(counted_content_bytes(header));
}

// A failed query yields a default result and its error is dropped, so a lookup that goes wrong
// does not by itself fail the write.
boost::asio::awaitable<StoreMatchResult> resolve_or_absent(SharedStore store, Partition partition, Address address) {
  auto op = store->query_one(partition, address);
  auto found = co_await std::move(op);
  if (!found) co_return StoreMatchResult{};
  co_return *found;
}

void observe(const WriteContext& write, const Fragment& header, const StoreOutcome& outcome) {
  if (!write.tracker) return;
  const auto& observer = write.tracker->observer();
  // Both the holder and the function inside it may be empty, so both are tested.
  if (observer && *observer) (*observer)(observed_fragment(header, outcome.local, outcome.remote), outcome.existed);
}

boost::asio::awaitable<std::expected<void, StorageError>> follower_future(SharedStore store, CancellationToken token,
                                                                          Partition partition, Address address) {
  // Cancellation means here that the leader has ended, not that this work is called off. The token
  // carries no result, so the store is asked whether the fragment arrived. A failed query counts
  // as a failed leader.
  co_await token.cancelled();
  auto op = store->query_one(partition, address);
  auto found = co_await std::move(op);
  if (found && found->matched == StoreMatch::MatchFull && (found->payload_local || found->remote_held)) {
    co_return std::expected<void, StorageError>{};
  }
  co_return std::unexpected(StorageError::internal(fmt::format("leader upload failed for {}", address.to_string())));
}

boost::asio::awaitable<std::expected<Placement, StorageError>> run_leader(LeaderInput input) {
  auto op = leader_body(std::move(input));
  auto op_done = co_await std::move(op);
  co_return std::move(op_done);
}

// The leader treats the two failures differently: after Unavailable it uploads the bytes itself,
// after Throttled it leaves the remote alone for this write.
enum class CopyOutcome { Copied, Unavailable, Throttled };

// Asks the remote to copy bytes it already holds into the target context, which saves an upload.
// The session is first asked whether the source partition may be read at all. Only SlowDown is
// retried; any other refusal is logged and ends the attempt at once, since the caller can still
// upload.
boost::asio::awaitable<CopyOutcome> remote_copy_retry(SharedSession session, Partition source_partition,
                                                      Address source_address, Context target_context) {
  auto allowed = session->can_copy_from(source_partition);
  const bool allowed_yes = co_await std::move(allowed);
  if (!allowed_yes) co_return CopyOutcome::Unavailable;
  Retry retry = store_retry();
  for (;;) {
    auto op = session->copy(source_partition, source_address, target_context);
    auto copied = co_await std::move(op);
    if (copied) co_return CopyOutcome::Copied;
    if (copied.error().is<leaf::SlowDown>()) {
      auto wait = retry.wait();
      const bool wait_yes = co_await std::move(wait);
      if (wait_yes) continue;
      VORN_LOG(vorn_base::log::Level::Detail, kWriteTarget,
               "Copy of {} into context {} from partition {} still throttled after {} retries",
               source_address.hash.to_string(), target_context.to_string(), source_partition.to_string(),
               retry.attempt);
      co_return CopyOutcome::Throttled;
    }
    VORN_LOG(vorn_base::log::Level::Detail, kWriteTarget, "Copy of {} into context {} from partition {} refused ({})",
             source_address.hash.to_string(), target_context.to_string(), source_partition.to_string(),
             copied.error().debug_string());
    co_return CopyOutcome::Unavailable;
  }
}

// The payload is copied into each attempt, so it is still there when a throttled put has to be
// repeated. When the retries run out the answer stays SlowDown; other errors are translated, with
// `address` as the one reported when the remote says it was not found.
boost::asio::awaitable<std::expected<void, StorageError>> remote_put_retry(SharedSession session, Address address,
                                                                           Fragment header, Bytes payload) {
  Retry retry = store_retry();
  for (;;) {
    auto op = session->put(std::optional<Bytes>(payload), address, header);
    auto put = co_await std::move(op);
    if (put) co_return std::expected<void, StorageError>{};
    if (put.error().is<leaf::SlowDown>()) {
      auto wait = retry.wait();
      const bool wait_yes = co_await std::move(wait);
      if (wait_yes) continue;
      co_return std::unexpected(StorageError(leaf::SlowDown{}));
    }
    co_return std::unexpected(error::protocol_error_to_storage(std::move(put).error(), address));
  }
}

// Writes the store entry. An empty `payload` writes the header alone. Throttling is waited out as
// for the remote, and other store errors are forwarded, which keeps their kind because
// `StorageError` has every kind of the store's set.
boost::asio::awaitable<std::expected<void, StorageError>> write_raw(SharedStore store, Partition partition,
                                                                    Address address, Fragment header,
                                                                    std::optional<Bytes> payload) {
  Retry retry = store_retry();
  for (;;) {
    auto op = store->put(partition, address, header, payload, false);
    auto put = co_await std::move(op);
    if (put) co_return std::expected<void, StorageError>{};
    if (put.error().is<leaf::SlowDown>()) {
      auto wait = retry.wait();
      const bool wait_yes = co_await std::move(wait);
      if (wait_yes) continue;
      co_return std::unexpected(StorageError(leaf::SlowDown{}));
    }
    co_return std::unexpected(
        vorn_error_set::ext::forward_error<StorageError>(std::move(put).error(), "store put failed"));
  }
}

}  // namespace

// The one policy for remote copies, remote puts and local puts. Each of those calls makes its own
// Retry, so attempts spent on a copy do not shorten the waiting of the upload after it.
Retry store_retry() { return Retry::make(50, 1'000, 60, 0.5f); }

// --- Payload -------------------------------------------------------------------------------

std::span<const uint8_t> Payload::bytes() const noexcept {
  // A borrowed payload is viewed in place without a copy, so its memory has to outlive this
  // object.
  if (const Bytes* shared = std::get_if<Bytes>(&value_)) return shared->span();
  return std::get<std::span<const uint8_t>>(value_);
}

// The first call on a borrowed payload copies the bytes and keeps the copy in `value_`, so later
// calls, and `into_shared`, hand out that copy instead of making another.
Bytes Payload::share() {
  if (const Bytes* shared = std::get_if<Bytes>(&value_)) return *shared;
  Bytes copy = Bytes::copy_from(std::get<std::span<const uint8_t>>(value_));
  value_ = copy;
  return copy;
}

// Gives the bytes away, so it must be the last use of the payload; only bytes that are still
// borrowed are copied.
Bytes Payload::into_shared() && {
  if (Bytes* shared = std::get_if<Bytes>(&value_)) return std::move(*shared);
  return Bytes::copy_from(std::get<std::span<const uint8_t>>(value_));
}

// --- registry ----------------------------------------------------------------------------

size_t landed_index(const Hash& hash) noexcept {
  // Takes ten bits of the hash: all of the first byte and the low two bits of the second. With
  // bytes 0x10 and 0x07 the index is 16 + 256 * 3 = 784.
  return static_cast<size_t>(hash.bytes[0]) + 256 * static_cast<size_t>(hash.bytes[1] & 3);
}

// Useful only for comparing two readings: equal ones mean no guard in this bucket was released in
// between, while a higher one may come from another hash that shares the bucket.
uint64_t stores_landed(const Hash& hash) noexcept { return STORES_LANDED[landed_index(hash)].load(); }

void distrust_stored(const Hash& hash) {
  if (hash.is_zero()) return;
  Distrusted& d = distrusted();
  std::lock_guard lock(d.mu);
  // The count moves only when the hash is new, so that reporting the same hash twice does not
  // leave it above the set's size after one erase.
  if (d.hashes.insert(hash).second) d.count.fetch_add(1);
  VORN_LOG(vorn_base::log::Level::Warn, kWriteTarget,
           "The stored bytes of {} read wrong; the next write of that content stores it again", hash.to_string());
}

bool stored_distrusted(const Hash& hash) noexcept {
  Distrusted& d = distrusted();
  if (d.count.load() == 0) return false;
  std::lock_guard lock(d.mu);
  return d.hashes.contains(hash);
}

void trust_stored_again(const Hash& hash) {
  Distrusted& d = distrusted();
  if (d.count.load() == 0) return;
  std::lock_guard lock(d.mu);
  // Erasing a hash that is not in the set leaves the count as it is, so it cannot fall below zero.
  if (d.hashes.erase(hash) != 0) d.count.fetch_sub(1);
}

// Ends a leader's turn, whatever came of it. `armed_` makes a second call do nothing, which
// matters because the paths that release early still destroy the guard later.
void StoreInFlightGuard::release() noexcept {
  if (!armed_) return;
  armed_ = false;
  // Counted before the entry leaves the map, so a caller who no longer finds a token there can
  // already see the new count.
  STORES_LANDED[landed_index(key_.address.hash)].fetch_add(1);
  InFlightMap* map = STORE_IN_FLIGHT.load(std::memory_order_acquire);
  if (map == nullptr) return;
  // The token is moved out under the lock and cancelled after it, so waiters that wake at once do
  // not run into the shard lock held here.
  std::optional<CancellationToken> token;
  {
    auto& shard = map->shard_of(key_);
    std::unique_lock lock(shard.lock);
    auto it = shard.map.find(key_);
    if (it != shard.map.end()) {
      token = std::move(it->second);
      shard.map.erase(it);
    }
  }
  if (token) token->cancel();
}

// Looking up and inserting happen under one exclusive lock, so of several callers racing for an
// address just one gets the guard (index 0) and the others get its token (index 1). Whoever holds
// the guard must release it, or the waiters stay asleep.
InFlight try_acquire_in_flight(Partition partition, Address address) {
  StoreInFlightKey key{partition, address};
  auto& shard = in_flight_map().shard_of(key);
  std::unique_lock lock(shard.lock);
  auto it = shard.map.find(key);
  if (it != shard.map.end()) return InFlight(std::in_place_index<1>, it->second);
  shard.map.emplace(key, CancellationToken());
  return InFlight(std::in_place_index<0>, key);
}

// Looks without claiming: a shared lock is enough, and with no map made yet there is nothing in
// flight.
std::optional<CancellationToken> store_in_flight_token(Partition partition, Address address) {
  InFlightMap* map = STORE_IN_FLIGHT.load(std::memory_order_acquire);
  if (map == nullptr) return std::nullopt;
  StoreInFlightKey key{partition, address};
  auto& shard = map->shard_of(key);
  std::shared_lock lock(shard.lock);
  auto it = shard.map.find(key);
  if (it == shard.map.end()) return std::nullopt;
  return it->second;
}

// --- the fragment store ---------------------------------------------------------------

void set_compression_mode(uint32_t mode) noexcept { COMPRESSION_MODE.store(mode); }
uint32_t compression_mode() noexcept { return COMPRESSION_MODE.load(); }
// Succeeds only while the mode is still 0. If the first call sets 3, a second one with 2 returns
// false and 3 stays. Passing 0 returns true on an unset mode but leaves it open to a later call.
bool set_compression_mode_once(uint32_t mode) noexcept {
  uint32_t unset = 0;
  return COMPRESSION_MODE.compare_exchange_strong(unset, mode);
}

// Works on its own copy of the header. Flags are only added: one that is already set stays set
// even when the argument is false.
Fragment observed_fragment(Fragment header, bool local, bool remote) noexcept {
  if (local) header.flags |= FLAG_HELD_LOCALLY;
  if (remote) header.flags |= FLAG_REMOTE;
  return header;
}

// Stores one fragment in one of two ways. With a tracker and an owned payload the work is spawned
// and the returned outcome comes before the result, so later failures reach the tracker's tasks
// and not this caller. Otherwise everything runs in the caller's task and the outcome is final.
boost::asio::awaitable<std::expected<StoreOutcome, StorageError>> store_fragment_publishing(StoreRequest request) {
  using Result = std::expected<StoreOutcome, StorageError>;
  const Fragment header = request.header;
  const Address address = request.address;
  const size_t payload_len = request.payload.size();
  if (address.hash.is_zero() || payload_len == 0 || header.size_payload == 0) {
    co_return std::unexpected(StorageError::internal("zero size or zero hash buffers can not be stored"));
  }
  if (header.size_payload > vorn_base::types::FRAGMENT_SIZE_THRESHOLD) {
    co_return std::unexpected(StorageError(
        leaf::Oversized{fmt::format("fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {} on store_fragment",
                                    header.size_payload, vorn_base::types::FRAGMENT_SIZE_THRESHOLD)}));
  }
  // The length is checked against the header because both are stored together and a reader relies
  // on them agreeing. Requests refused up to here do not appear in the statistics.
  if (payload_len != header.size_payload) {
    co_return std::unexpected(StorageError::internal(fmt::format(
        "store_fragment buffer length mismatch: buffer {} vs size_payload {}", payload_len, header.size_payload)));
  }
  const auto& stats = request.write.stats;
  count_submitted(stats, header);
  const bool has_session = request.session != nullptr;
  StoreOutcome outcome{address, header.size_content, false, false, false};

  // A borrowed payload may vanish once the caller goes on, so it takes the inline path even when
  // there is a tracker.
  if (request.write.tracker && request.payload.is_shared()) {
    // Tracked: the work goes to the command's background tasks.
    auto tracker = request.write.tracker;
    auto claim = tracker->claim(request.store);
    co_await std::move(claim);
    InFlight flight = try_acquire_in_flight(request.partition, address);
    // Someone else is storing this address. The caller gets its answer now, with `local` and
    // `remote` still false because the leader has not finished, and the spawned follower reports
    // an error if the fragment does not arrive. Waiting needs no payload, so the permit is given
    // back first.
    if (flight.index() == 1) {
      request.permit.reset();
      tracker->spawn(follower_future(request.store, std::get<1>(std::move(flight)), request.partition, address));
      count_deduplicated(stats, header);
      outcome.existed = true;
      observe(request.write, header, outcome);
      co_return Result(std::in_place, outcome);
    }
    // The lookup comes after the claim. Done before it, a leader finishing between the two steps
    // would be missed and its fragment stored again.
    auto resolve = resolve_or_absent(request.store, request.partition, address);
    StoreMatchResult found = co_await std::move(resolve);
    // Stored bytes that read wrong are treated as lost. A write that needs them locally is then
    // not skipped, and the leader prepares the caller's payload instead of reusing what is stored.
    if (stored_distrusted(address.hash)) found.payload_local = false;
    if (already_stored(found, request.keep_local, has_session)) {
      // Nothing is left to do, so followers that arrived since the claim are woken right away and
      // find the fragment present.
      std::get<0>(flight).release();
      request.permit.reset();
      count_deduplicated(stats, header);
      outcome.local = found.payload_local;
      outcome.remote = found.remote_held;
      outcome.existed = true;
      observe(request.write, header, outcome);
      co_return Result(std::in_place, outcome);
    }
    // Any kind of match counts as existing, also one under another context or partition. The
    // placement flags stay false, as the leader only starts below.
    outcome.existed = found.matched != StoreMatch::MatchNone;
    LeaderInput input{found,
                      request.store,
                      stats,
                      header,
                      request.session,
                      address,
                      request.partition,
                      std::move(request.payload),
                      std::move(request.permit),
                      request.keep_local,
                      std::optional<StoreInFlightGuard>(std::get<0>(std::move(flight)))};
    // The input owns its payload, permit and guard, so the task can outlive this call, and
    // followers are held until it ends.
    tracker->spawn(run_leader(std::move(input)));
    observe(request.write, header, outcome);
    co_return Result(std::in_place, outcome);
  }

  // Inline: everything in the caller's task.
  auto resolve = resolve_or_absent(request.store, request.partition, address);
  StoreMatchResult found = co_await std::move(resolve);
  if (stored_distrusted(address.hash)) found.payload_local = false;
  if (already_stored(found, request.keep_local, has_session)) {
    count_deduplicated(stats, header);
    outcome.local = found.payload_local;
    outcome.remote = found.remote_held;
    outcome.existed = true;
    observe(request.write, header, outcome);
    co_return Result(std::in_place, outcome);
  }
  std::optional<StoreInFlightGuard> guard;
  // Without a session this path makes no claim: the guard stays empty and `leader_body` runs
  // without one. With a session the claim keeps two callers from uploading the same fragment at
  // once.
  if (has_session) {
    InFlight flight = try_acquire_in_flight(request.partition, address);
    if (flight.index() == 1) {
      auto waiting = std::get<1>(flight).cancelled();
      co_await std::move(waiting);
      // The token tells that the leader ended, not how, so the first lookup is out of date and the
      // store is asked again.
      auto again = resolve_or_absent(request.store, request.partition, address);
      StoreMatchResult inherited = co_await std::move(again);
      bool done = false;
      if (inherited.matched == StoreMatch::MatchFull && inherited.remote_held) {
        done = true;
        outcome.local = inherited.payload_local;
        outcome.remote = true;
      } else if (!request.keep_local) {
        done = true;
        outcome.local = inherited.payload_local;
        outcome.remote = false;
      }
      if (done) {
        count_deduplicated(stats, header);
        request.permit.reset();
        outcome.existed = true;
        observe(request.write, header, outcome);
        co_return Result(std::in_place, outcome);
      }
    } else {
      guard.emplace(std::get<0>(std::move(flight)));
    }
  }
  LeaderInput input{found,
                    request.store,
                    stats,
                    header,
                    request.session,
                    address,
                    request.partition,
                    std::move(request.payload),
                    std::move(request.permit),
                    request.keep_local,
                    std::move(guard)};
  auto leader = leader_body(std::move(input));
  auto placed = co_await std::move(leader);
  // Inline, a failed write goes straight back to the caller and the observer is not told of it.
  if (!placed) co_return std::unexpected(std::move(placed).error());
  outcome.local = placed->local;
  outcome.remote = placed->remote;
  outcome.existed = found.matched != StoreMatch::MatchNone;
  observe(request.write, header, outcome);
  co_return Result(std::in_place, outcome);
}

// Does the actual work in a fixed order: a remote copy if possible, preparing the payload, a
// remote upload, the local write, and then waking the followers. The remote comes first because
// the local header records whether it succeeded. A failed copy or upload does not fail the write:
// the fragment is then stored as local only, with its payload. The error returned is that of the
// local write.
boost::asio::awaitable<std::expected<Placement, StorageError>> leader_body(LeaderInput in) {
  const auto& stats = in.stats;
  Fragment header = in.header;
  if (stats) {
    stats->leader_runs.fetch_add(1);
    stats->leader_content_bytes.fetch_add(counted_content_bytes(header));
  }
  bool has_local = in.found.payload_local;
  // Only a full match counts, since the remote holding the same bytes under another address does
  // not publish this one.
  bool published = in.found.matched == StoreMatch::MatchFull && in.found.remote_held;
  bool published_here = false;
  bool skip_upload = false;

  if (!published && in.session) {
    // The remote already has these bytes under another context or partition. A zero partition
    // names no source to copy from.
    const bool copyable =
        (in.found.matched == StoreMatch::MatchHash || in.found.matched == StoreMatch::MatchPartition) &&
        in.found.remote_held && !in.found.partition.is_zero();
    if (copyable) {
      Address source{in.address.hash, in.found.context};
      auto op = remote_copy_retry(in.session, in.found.partition, source, in.address.context);
      CopyOutcome copied = co_await std::move(op);
      if (copied == CopyOutcome::Copied) {
        published = published_here = true;
        if (stats) {
          stats->published_by_leader.fetch_add(1);
          stats->remote_copies.fetch_add(1);
        }
      } else if (copied == CopyOutcome::Throttled) {
        // A throttled remote has already used up one round of retries, so an upload, which is
        // heavier, is not tried after it.
        skip_upload = true;
      }
    }
  }

  // Once the remote holds the fragment the bytes are wanted only for a local copy; until then they
  // are needed to upload and as the only copy there is.
  const bool needs_payload = published ? in.keep_local : true;
  std::optional<Bytes> prepared;  // set when the payload was replaced
  // Prefers the payload the store already has, usually prepared by an earlier write. Its header
  // must be taken along, because flags and payload size describe those bytes and not the caller's.
  // If reading fails or the sizes do not fit, `has_local` is cleared and the caller's payload is
  // prepared below as though nothing were stored.
  if (needs_payload && has_local) {
    auto op = in.store->get(in.partition, in.address);
    auto got = co_await std::move(op);
    bool reused = false;
    if (got) {
      auto pair = std::move(*got).into_payload();
      if (pair && read::check_payload_sizes(pair->first, pair->second.size())) {
        header = pair->first;
        prepared = std::move(pair->second);
        reused = true;
      }
    }
    if (!reused) has_local = false;
  }
  uint32_t mode = compression_mode();
  // Values outside 1 to 4 count as 0, so a setting of 7 acts like the default. Mode 1 is the one
  // that skips compression.
  if (mode < 1 || mode > 4) mode = 0;
  if (needs_payload && !has_local && mode != 1) {
    auto limit = concurrency::compress_limit_acquire();
    // The permit limits how many compressions run at once and is returned as soon as the work is
    // done, so it is not held through the upload. When `compress` gives nothing back, the original
    // header and payload stay in use together.
    std::optional<Permit> compress_permit = co_await std::move(limit);
    auto packed = compress::compress(header, in.payload.bytes(), static_cast<compress::CompressionMode>(mode));
    compress_permit.reset();
    if (packed) {
      header = packed->first;
      prepared = std::move(packed->second);
    }
  }
  if (stats) {
    if (needs_payload) {
      stats->payload_prepared(header);
    } else {
      stats->payloads_not_prepared.fetch_add(1);
      stats->not_prepared_content_bytes.fetch_add(counted_content_bytes(header));
    }
  }
  // Hands out the bytes without giving them up, because the local write may still need them after
  // the upload.
  auto current_payload = [&]() -> Bytes { return prepared ? *prepared : in.payload.share(); };

  if (!published && !skip_upload && in.session) {
    auto op = remote_put_retry(in.session, in.address, header, current_payload());
    auto uploaded = co_await std::move(op);
    if (uploaded) {
      published = published_here = true;
      if (stats) {
        stats->published_by_leader.fetch_add(1);
        stats->remote_uploads.fetch_add(1);
        stats->remote_upload_bytes.fetch_add(header.size_payload);
      }
    }
  }
  // Each run lands in exactly one of four counters: published by this leader, already published,
  // not published, or no remote.
  if (!published_here && stats) {
    if (!in.session) {
      stats->no_remote.fetch_add(1);
    } else if (published) {
      stats->already_published.fetch_add(1);
    } else {
      stats->not_published.fetch_add(1);
    }
  }
  // The mask also cleans a header that came from the store, which may carry flags from an earlier
  // state.
  header.flags = published ? (header.flags | FLAG_REMOTE) : (header.flags & LOCAL_ONLY_FLAGS_MASK);
  std::optional<Bytes> stored;
  // An unpublished fragment keeps its payload even when `keep_local` is false, since the remote
  // cannot supply it later. Both branches move the bytes out, so `current_payload` must not be
  // called after this.
  if (!published || in.keep_local) {
    stored = prepared ? std::move(*prepared) : std::move(in.payload).into_shared();
  } else {
    // Only a header will be written, so the memory permit goes back before waiting for the store.
    in.permit.reset();
  }
  prepared.reset();
  const bool stored_payload = stored.has_value();
  // Size and presence are noted now, because `stored` is moved into the write and the counters
  // need them afterwards.
  const uint64_t stored_len = stored ? stored->size() : 0;
  auto put = write_raw(in.store, in.partition, in.address, header, std::move(stored));
  auto written = co_await std::move(put);
  // Counted before the guard wakes the fragment's other writers, so a put
  // never shows in the counters after a follower's deduplicated count of it.
  if (written && stats) {
    stats->local_puts.fetch_add(1);
    if (stored_payload) {
      stats->local_payload_puts.fetch_add(1);
      stats->local_payload_bytes.fetch_add(stored_len);
    } else {
      stats->local_header_only_puts.fetch_add(1);
    }
  }
  in.permit.reset();
  // Released before the error check, so a failed write wakes the followers too; they query the
  // store and find out for themselves.
  if (in.guard) in.guard->release();
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return Placement{has_local || stored_payload, published};
}

// --- tree writing ------------------------------------------------------------------------

std::vector<std::pair<uint64_t, uint64_t>> chunk_boundaries(std::span<const uint8_t> content, bool fixed,
                                                            uint64_t size) {
  // `size` matters only for fixed chunking; content-defined boundaries ignore it.
  return chunker::boundaries(
      content, fixed ? chunker::ChunkingMode::fixed_size(size) : chunker::ChunkingMode::content_defined());
}

// Unpacks two layers: the task may have died or been cancelled, or it may have finished with an
// error of its own. Just the first error is kept. Chunks are appended in the order their tasks
// finish, so their place in the list comes from `index` and not from their position in `stored`.
void ChunkResults::record(std::expected<StoreTaskResult, platform::async::JoinError> outcome) {
  if (!outcome) {
    if (!error) error.emplace(StorageError::internal_with_context(std::move(outcome).error(), "task failure"));
    return;
  }
  if (*outcome) {
    stored.push_back(**outcome);
    return;
  }
  if (!error) error.emplace(std::move(*outcome).error());
}

void ChunkResults::reap(StoreTaskSet& set) {
  for (;;) {
    // Does not wait: an empty answer means nothing has finished at the moment, not that the set is
    // empty.
    auto done = set.try_join_next();
    if (!done) return;
    record(std::move(*done));
  }
}

namespace {

boost::asio::awaitable<StoreTaskResult> store_task(WriteTarget target, Bytes payload, Fragment header, uint64_t index,
                                                   uint64_t offset, std::optional<Permit> permit) {
  // The hash is taken before the payload is moved into the request. With `hash_only` the task ends
  // here, and both placement flags stay false because nothing was written.
  const Address address{hash::hash_slice(payload.span()), target.context};
  if (target.options.hash_only) co_return StoredChunk{address, index, offset, false, false};
  StoreRequest request{Payload(std::move(payload)),
                       address,
                       header,
                       target.write,
                       target.partition,
                       std::move(permit),
                       target.store,
                       target.session,
                       target.options.keep_local};
  auto op = store_fragment_publishing(std::move(request));
  auto stored = co_await std::move(op);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  co_return StoredChunk{address, index, offset, stored->local, stored->remote};
}

// Awaits every task still in the set; the first error, if any, is kept.
boost::asio::awaitable<ChunkResults> await_all(ChunkResults results, StoreTaskSet set) {
  for (;;) {
    auto done = co_await set.join_next();
    if (!done) break;
    results.record(std::move(*done));
  }
  co_return results;
}

// The stored children placed into a list of `count` entries, by index.
struct Collected {
  Bytes list;
  bool all_local = true;
  bool all_remote = true;
};

// Needs one stored chunk for every index below `count`: the buffer's length is set without filling
// it, so a missing index would leave that entry undefined. Callers therefore check for an error
// first. Each entry is written at its index times the entry size, which restores the content's
// order however the tasks finished.
Collected place(const ChunkResults& results, uint64_t count) {
  vorn_base::types::BytesMut buffer = vorn_base::types::BytesMut::with_capacity(count * FragmentReference::SIZE);
  buffer.set_len(count * FragmentReference::SIZE);
  Collected out;
  for (const StoredChunk& chunk : results.stored) {
    FragmentReference entry{chunk.address.hash, chunk.offset_content};
    std::memcpy(buffer.data() + chunk.index * FragmentReference::SIZE, &entry, sizeof entry);
    out.all_local = out.all_local && chunk.local;
    out.all_remote = out.all_remote && chunk.remote;
  }
  out.list = std::move(buffer).freeze();
  return out;
}

// A file's leaf chunks go to the store tasks in batches of about this many
// bytes: each task is a hand-off to another worker (a wake-up of a sleeping
// thread, paid by the chunking task that spawns it), which costs more than
// hashing one chunk, and with a task per chunk every added core meant more
// sleeping workers to wake. A batch keeps each wake-up worth a few hundred
// microseconds of hashing while chunking stays far ahead of one task.
constexpr uint64_t kLeafBatchBytes = 1 << 20;

// The permit travels with its bytes, so the budget stays taken while a chunk waits in a batch and
// is freed as that chunk is stored.
struct LeafChunk {
  Bytes bytes;
  uint64_t index = 0;
  uint64_t offset = 0;
  Permit budget;
};

using LeafBatchResult = std::expected<std::vector<StoredChunk>, StorageError>;
using LeafBatchSet = platform::async::JoinSet<LeafBatchResult>;

// Stores the chunks one after another; the first failure ends the batch.
boost::asio::awaitable<LeafBatchResult> store_leaf_batch(WriteTarget target, std::vector<LeafChunk> chunks) {
  std::vector<StoredChunk> stored;
  stored.reserve(chunks.size());
  for (LeafChunk& chunk : chunks) {
    // Built before the call because the next line moves the bytes whose size it needs.
    const Fragment header = leaf_header(target.options, chunk.bytes.size());
    auto op = store_task(target, std::move(chunk.bytes), header, chunk.index, chunk.offset, std::move(chunk.budget));
    auto done = co_await std::move(op);
    if (!done) co_return std::unexpected(std::move(done).error());
    stored.push_back(*done);
  }
  co_return stored;
}

void record_batch(ChunkResults& results, std::expected<LeafBatchResult, platform::async::JoinError> outcome) {
  if (!outcome) {
    if (!results.error) {
      results.error.emplace(StorageError::internal_with_context(std::move(outcome).error(), "task failure"));
    }
    return;
  }
  if (!*outcome) {
    if (!results.error) results.error.emplace(std::move(*outcome).error());
    return;
  }
  // A batch brings its chunks in one go; entries of different batches may be out of order, which
  // `place` puts right.
  results.stored.insert(results.stored.end(), (*outcome)->begin(), (*outcome)->end());
}

void reap_batches(ChunkResults& results, LeafBatchSet& set) {
  for (;;) {
    auto done = set.try_join_next();
    if (!done) return;
    record_batch(results, std::move(*done));
  }
}

void spawn_leaf_batch(LeafBatchSet& set, const WriteTarget& target, std::vector<LeafChunk>& pending,
                      uint64_t& pending_bytes) {
  // An empty batch starts no task, so the caller may flush at the end without checking. Otherwise
  // the chunks are swapped out for an empty vector and the byte count is reset, which leaves both
  // ready for the next batch.
  if (pending.empty()) return;
  auto task = vorn_base::runtime::spawned_task(store_leaf_batch(target, std::exchange(pending, {})));
  set.spawn(vorn_base::runtime::runtime(), std::move(task).into_awaitable());
  pending_bytes = 0;
}

}  // namespace

// `index` is the entry's position in the list one level up, so within one set the indices must run
// from 0 without gaps.
void spawn_store_task(StoreTaskSet& set, const WriteTarget& target, Bytes payload, Fragment header, uint64_t index,
                      uint64_t offset, std::optional<Permit> permit) {
  auto task = vorn_base::runtime::spawned_task(
      store_task(target, std::move(payload), header, index, offset, std::move(permit)));
  set.spawn(vorn_base::runtime::runtime(), std::move(task).into_awaitable());
}

namespace {

// Every leaf batch still running is awaited, then the chunk list written.
boost::asio::awaitable<WriteOutcome> finish_leaves(ChunkResults results, LeafBatchSet batches, uint64_t count,
                                                   uint64_t size, WriteTarget target) {
  // Joins every batch even if one has already failed, so no task is still writing when the caller
  // gets the result. A recorded error is returned by `write_chunk_list`, which gets an empty set
  // because the leaves are already joined.
  for (;;) {
    auto joining = batches.join_next();
    auto done = co_await std::move(joining);
    if (!done) break;
    record_batch(results, std::move(*done));
  }
  auto finish = write_chunk_list(std::move(results), StoreTaskSet{}, count, size, std::move(target));
  co_return co_await std::move(finish);
}

// A file this large is cut and stored by several tasks at once: cutting it
// from the start alone, one window after another, kept the cores that hash
// its chunks waiting on the one that cuts them.
constexpr uint64_t kSplitFileBytes = 64ull << 20;
// No task gets less of the file than this.
constexpr uint64_t kSplitStretchBytes = 16ull << 20;
// The cutting tasks' window: each task holds two, one read while it cuts the
// other, no more together than the one window pair a file chunker holds, so
// a write that could go on with the memory budget nearly spent still can.
constexpr size_t kSplitWindow = chunker::WINDOW_SIZE + chunker::MAX_CHUNK_SIZE / 2;
// Two windows of W + M/2 make 2W + M: with W = 8 and M = 4 that is 20 on both sides, so an odd M
// is the only case where the left is smaller.
static_assert(2 * kSplitWindow <= 2 * chunker::WINDOW_SIZE + chunker::MAX_CHUNK_SIZE);

// What a store of a leaf the store already holds in full answers, found by
// the address its bytes hashed to when they were cut: counted and observed
// as that store would count and observe it, without the bytes. None when it
// has to be stored; the caller then reads it again and stores what it reads
// under the address of those bytes.
boost::asio::awaitable<std::optional<StoredChunk>> held_in_full(const WriteTarget& target, Address address,
                                                                Fragment header, uint64_t index, uint64_t offset) {
  auto resolve = resolve_or_absent(target.store, target.partition, address);
  const StoreMatchResult found = co_await std::move(resolve);
  if (!already_stored(found, target.options.keep_local, target.session != nullptr)) co_return std::nullopt;
  count_submitted(target.write.stats, header);
  count_deduplicated(target.write.stats, header);
  const StoreOutcome outcome{address, header.size_content, found.payload_local, found.remote_held, true};
  observe(target.write, header, outcome);
  co_return StoredChunk{address, index, offset, found.payload_local, found.remote_held};
}

// Stores the chunks [first, last) of the cut file, one after another: each
// one the store already holds by the hash the cut took, and each other one
// read again straight into a buffer of its own, then hashed and stored.
boost::asio::awaitable<LeafBatchResult> store_chunk_run(ContentHandle handle, WriteTarget target,
                                                        std::shared_ptr<const std::vector<chunker::Cut>> cuts,
                                                        size_t first, size_t last,
                                                        std::shared_ptr<std::atomic<bool>> failed) {
  auto fallback = std::make_shared<platform::async::Semaphore>(1);
  std::vector<StoredChunk> stored;
  stored.reserve(last - first);
  for (size_t i = first; i < last; ++i) {
    // Another run has failed, so storing more is pointless. The partial result returned here looks
    // like success, but the failing run's own error reaches `finish_leaves` and ends the write. A
    // relaxed load is enough because the flag only stops work and carries no data.
    if (failed->load(std::memory_order_relaxed)) break;
    // A cut stores just its end, so a chunk starts where the one before ended: with ends 100 and
    // 250, chunk 1 has offset 100 and length 150. The index counts over the whole file, not within
    // this run.
    const uint64_t offset = i == 0 ? 0 : (*cuts)[i - 1].end;
    const size_t length = static_cast<size_t>((*cuts)[i].end - offset);
    const Address address{(*cuts)[i].hash, target.context};
    // The cut already hashed the chunk, so nothing is read again.
    if (target.options.hash_only) {
      stored.push_back(StoredChunk{address, i, offset, false, false});
      continue;
    }
    auto finding = held_in_full(target, address, leaf_header(target.options, length), i, offset);
    if (auto held = co_await std::move(finding)) {
      stored.push_back(*held);
      continue;
    }
    // The budget is taken before the buffer is made, so memory in use stays covered. The waiting
    // form is used only when the first try finds no room.
    std::optional<Permit> budget = concurrency::try_acquire_chunk_budget(*fallback, length);
    if (!budget) {
      auto waiting = concurrency::acquire_chunk_budget(fallback, length);
      budget = co_await std::move(waiting);
    }
    auto buffer = vorn_base::types::BytesMut::with_capacity(length);
    buffer.set_len(length);
    auto reading = handle.read_window(content::WindowRead{std::move(buffer), 0, length, offset});
    auto read = co_await std::move(reading);
    if (!read) {
      // Set before returning, so the other runs stop at their next chunk instead of storing the
      // rest of the file.
      failed->store(true, std::memory_order_relaxed);
      co_return std::unexpected(StorageError::internal_with_context(std::move(read).error(), "read file for chunking"));
    }
    const Fragment header = leaf_header(target.options, length);
    auto storing = store_task(target, std::move(read->buffer).freeze(), header, i, offset, std::move(budget));
    auto done = co_await std::move(storing);
    if (!done) {
      failed->store(true, std::memory_order_relaxed);
      co_return std::unexpected(std::move(done).error());
    }
    stored.push_back(*done);
  }
  co_return stored;
}

boost::asio::awaitable<WriteOutcome> write_split_file(ContentHandle handle, uint64_t size, WriteTarget target,
                                                      size_t tasks) {
  auto cutting = chunker::content_defined_ends(handle, size, tasks, kSplitWindow);
  auto cut = co_await std::move(cutting);
  if (!cut)
    co_return std::unexpected(StorageError::internal_with_context(std::move(cut).error(), "read file for chunking"));
  // The cuts are shared read-only by all runs, which is why they are finished and made const
  // before the first run is spawned.
  const auto cuts = std::make_shared<const std::vector<chunker::Cut>>(std::move(*cut));
  const size_t count = cuts->size();
  auto failed = std::make_shared<std::atomic<bool>>(false);
  LeafBatchSet runs;
  for (size_t k = 0; k < tasks; ++k) {
    // Splits the chunks evenly without gaps or overlap: 10 chunks over 4 tasks give 0-2, 2-5, 5-7
    // and 7-10. With fewer chunks than tasks some ranges are empty and are skipped.
    const size_t first = count * k / tasks;
    const size_t last = count * (k + 1) / tasks;
    if (first == last) continue;
    auto task = vorn_base::runtime::spawned_task(store_chunk_run(handle, target, cuts, first, last, failed));
    runs.spawn(vorn_base::runtime::runtime(), std::move(task).into_awaitable());
  }
  auto finishing = finish_leaves(ChunkResults{}, std::move(runs), count, size, std::move(target));
  co_return co_await std::move(finishing);
}

}  // namespace

// Writes a file's content as chunks plus a list. Large files with content-defined chunking are cut
// by several tasks; others are cut here, one chunk at a time, while batches are stored in the
// background. Memory is bounded in two ways, by the chunk budget and by the number of batches in
// flight.
boost::asio::awaitable<WriteOutcome> write_fragmented_from_file(ContentHandle handle, uint64_t size,
                                                                WriteTarget target) {
  const WriteOptions options = target.options;
  if (!options.chunking().fixed && size >= kSplitFileBytes) {
    // A 100 MiB file on 8 cores gets 6 tasks, as 100 / 16 rounds down to 6. On a single core the
    // result is 1 and the sequential path below runs; `handle` and `target` are moved only inside
    // the branch, so they are still usable there.
    const size_t tasks = static_cast<size_t>(
        std::min<uint64_t>(vorn_base::runtime::budget::available_parallelism().value_or(1), size / kSplitStretchBytes));
    if (tasks > 1) {
      auto splitting = write_split_file(std::move(handle), size, std::move(target), tasks);
      auto split = co_await std::move(splitting);
      co_return std::move(split);
    }
  }
  auto opening = chunker::FileChunker::open(std::move(handle), options.chunking(), size);
  std::optional<chunker::FileChunker> chunker = co_await std::move(opening);
  auto fallback = std::make_shared<platform::async::Semaphore>(1);
  LeafBatchSet batches;
  // Twice the parallelism keeps a batch waiting for each worker: with 8 workers up to 16 batches,
  // about 16 MiB of chunks.
  const size_t max_batches = 2 * vorn_base::runtime::budget::available_parallelism().value_or(1);
  std::vector<LeafChunk> pending;
  uint64_t pending_bytes = 0;
  ChunkResults results;
  uint64_t count = 0;
  for (;;) {
    auto next = chunker->next_chunk();
    auto chunk = co_await std::move(next);
    if (!chunk) co_return std::unexpected(std::move(chunk).error());
    if (!*chunk) break;
    // Finished batches are collected on every round, so a failed store stops the chunking early.
    reap_batches(results, batches);
    if (results.error) break;
    auto bytes_offset = std::move(**chunk);
    auto bytes = std::move(bytes_offset.first);
    auto offset = std::move(bytes_offset.second);
    std::optional<Permit> budget = concurrency::try_acquire_chunk_budget(*fallback, bytes.size());
    if (!budget) {
      // The budget is held by chunks still to be stored, maybe by those
      // waiting here: they go first, or the wait could never end.
      spawn_leaf_batch(batches, target, pending, pending_bytes);
      auto budget_wait = concurrency::acquire_chunk_budget(fallback, bytes.size());
      budget = co_await std::move(budget_wait);
    }
    // The size is added before the next line moves the bytes away.
    pending_bytes += bytes.size();
    pending.push_back(LeafChunk{std::move(bytes), count, offset, std::move(*budget)});
    // Serves as the next chunk's index and, at the end, as the number of list entries.
    ++count;
    if (pending_bytes < kLeafBatchBytes) continue;
    // Hashing that falls behind the chunking (workers busy elsewhere, or
    // starved) would otherwise hold chunk after chunk in memory.
    while (batches.size() >= max_batches) {
      auto joining = batches.join_next();
      auto done = co_await std::move(joining);
      if (!done) break;
      record_batch(results, std::move(*done));
    }
    spawn_leaf_batch(batches, target, pending, pending_bytes);
  }
  // Drops the chunker and its windows before the wait for the remaining batches.
  chunker.reset();
  if (results.error) {
    pending.clear();  // the write has failed: nothing more is stored
  } else {
    spawn_leaf_batch(batches, target, pending, pending_bytes);
  }
  auto finishing = finish_leaves(std::move(results), std::move(batches), count, size, std::move(target));
  co_return co_await std::move(finishing);
}

// Joins what is left, then builds and writes the list. The error check has to come before `place`,
// which needs every chunk. The result counts as local or remote only if the list and all of its
// children are.
boost::asio::awaitable<WriteOutcome> write_chunk_list(ChunkResults results, StoreTaskSet set, uint64_t count,
                                                      uint64_t content_size, WriteTarget target) {
  auto awaiting = await_all(std::move(results), std::move(set));
  ChunkResults finished = co_await std::move(awaiting);
  if (finished.error) co_return std::unexpected(std::move(*finished.error));
  // Empty content has no chunks and so no list to store; it is refused here.
  if (count == 0) {
    co_return std::unexpected(
        StorageError::internal(fmt::format("no chunks were written for {} bytes of content", content_size)));
  }
  // The list's bytes are covered by the budget before they are made.
  auto permit_wait = concurrency::acquire_fragment_memory_permit(count * FragmentReference::SIZE);
  std::optional<Permit> permit = co_await std::move(permit_wait);
  Collected collected = place(finished, count);
  auto root = write_fragmentlist(std::move(target), std::move(collected.list), content_size, std::move(permit));
  auto written = co_await std::move(root);
  if (!written) co_return written;
  written->local = written->local && collected.all_local;
  written->remote = written->remote && collected.all_remote;
  co_return written;
}

// Stores a list, splitting it when it is too long. Sublists are stored as fragments, and a list of
// those sublists goes through this function again until it fits in one. For example, 10,000
// entries become sublists of 6553 and 3447 and an upper list of two entries.
boost::asio::awaitable<WriteOutcome> write_fragmentlist(WriteTarget target, Bytes list, uint64_t content_size,
                                                        std::optional<Permit> permit) {
  const WriteOptions options = target.options;
  const uint64_t length = list.size();
  if (length <= vorn_base::types::FRAGMENT_SIZE_THRESHOLD) {
    const Address address{hash::hash_slice(list.span()), target.context};
    if (options.hash_only) co_return WrittenContent{address, false, false, content_size};
    if (!permit) {
      auto wait = concurrency::acquire_fragment_memory_permit(length);
      permit = co_await std::move(wait);
    }
    // The final true asks for a local copy of this top list whatever `options.keep_local` says;
    // sublists go through `store_task` and follow the option.
    StoreRequest request{Payload(std::move(list)),
                         address,
                         list_header(options, length, content_size),
                         target.write,
                         target.partition,
                         std::move(permit),
                         target.store,
                         target.session,
                         true};
    auto op = store_fragment_publishing(std::move(request));
    auto stored = co_await std::move(op);
    if (!stored) co_return std::unexpected(std::move(stored).error());
    co_return WrittenContent{address, stored->local, stored->remote, content_size};
  }

  // Too long for one fragment: sublists of at most 6553 entries, one level up.
  const auto* entries = reinterpret_cast<const FragmentReference*>(list.data());
  const uint64_t entry_count = length / FragmentReference::SIZE;
  StoreTaskSet set;
  uint64_t sublists = 0;
  uint64_t start = 0;
  uint64_t running = 0;
  while (start < length) {
    const uint64_t remaining = length - start;
    // With 40-byte entries, 262,160 bytes are 6554 entries, one more than fits. A full first part
    // would leave a sublist with a single entry, so 6552 are taken and two remain.
    const uint64_t part = remaining == 262'160 ? 262'080 : std::min<uint64_t>(MAX_LIST_BYTES, remaining);
    const uint64_t first = start / FragmentReference::SIZE;
    const uint64_t after = (start + part) / FragmentReference::SIZE;
    FragmentReference head;
    // Copied out instead of read through the pointer, which works whatever the alignment of the
    // list's bytes.
    std::memcpy(&head, entries + first, sizeof head);
    // A sublist's content ends where the next one's begins: first entries at 1000 and 5000 give
    // 4000 bytes. The last sublist has no successor and runs to the end of the content.
    uint64_t end_offset = content_size;
    if (after < entry_count) {
      FragmentReference next;
      std::memcpy(&next, entries + after, sizeof next);
      end_offset = next.offset_content;
    }
    const uint64_t sub_content = end_offset - head.offset_content;
    std::optional<Permit> sub_permit;
    if (!options.hash_only) {
      // The list's own permit already covers these bytes, so a part of it is split off for the
      // sublist. More is acquired only when there is none or too little left.
      const size_t n = concurrency::memory_permit_count(part);
      if (permit && permit->count() >= n) sub_permit = permit->split(n);
      if (!sub_permit) {
        auto wait = concurrency::acquire_fragment_memory_permit(part);
        sub_permit = co_await std::move(wait);
      }
    }
    spawn_store_task(set, target, list.slice(start, start + part), list_header(options, part, sub_content), sublists,
                     running, std::move(sub_permit));
    // The sum of the parts so far is the content offset at which the next sublist starts.
    running += sub_content;
    start += part;
    ++sublists;
  }
  auto parent_wait = concurrency::acquire_fragment_memory_permit(sublists * FragmentReference::SIZE);
  std::optional<Permit> parent_permit = co_await std::move(parent_wait);
  auto awaiting = await_all(ChunkResults{}, std::move(set));
  ChunkResults finished = co_await std::move(awaiting);
  if (finished.error) co_return std::unexpected(std::move(*finished.error));
  Collected collected = place(finished, sublists);
  // All sublists are stored, so this level's permit and bytes are released before the next level
  // is written under its own permit.
  permit.reset();
  list = Bytes();
  auto upper = write_fragmentlist(std::move(target), std::move(collected.list), content_size, std::move(parent_permit));
  auto written = co_await std::move(upper);
  if (!written) co_return written;
  written->local = written->local && collected.all_local;
  written->remote = written->remote && collected.all_remote;
  co_return written;
}

}  // namespace vorn_storage::fragment_engine
