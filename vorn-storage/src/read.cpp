/*
 * Reads content by its hash, first from the local store and then from a remote session, and hands
 * it out as bytes, into a caller's slice or as a file. Reads that need checked fragments meet in
 * load_traced, which probes the store, sorts the failure by kind and, where a remote may be asked,
 * joins a fetch shared by concurrent readers of the hash. A fetched fragment is checked before it
 * is returned or stored. Content then comes from the root's own payload or, for a fragment list,
 * from the defragment pipeline. A snapshot of landed stores must be taken before the first probe.
 */
#include "vorn-storage/src/read.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-base/src/retry.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-io/src/driver.h"
#include "vorn-io/src/pool.h"
#include "vorn-storage/src/caller_buffer.h"
#include "vorn-storage/src/compress.h"
#include "vorn-storage/src/concurrency.h"
#include "vorn-storage/src/defragment.h"
#include "vorn-storage/src/file_witness.h"
#include "vorn-storage/src/fragment_engine.h"
#include "vorn-storage/src/fs_util.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/read_flight.h"
#include "vorn-storage/src/write_watch.h"

namespace vorn_storage::read {

namespace leaf = vorn_base::error;
using immutable_store::StoreError;
using vorn_base::retry::Retry;
using vorn_error_set::ext::forward_error;
using vorn_io::file::IoFile;

namespace {

constexpr std::string_view kReadLogTarget = "vorn_storage::read";

using FragmentResult = std::expected<FragmentWithPayload, StorageError>;

// The answer for the zero hash: a default header and no bytes, given without asking a store or a
// session.
FragmentWithPayload zero_fragment() { return {Fragment{}, Bytes()}; }

bool is_compressed(const Fragment& header) noexcept { return (header.flags & Fragment::COMPRESSION_MASK) != 0; }

StorageError address_not_found(const Address& address) { return StorageError(leaf::AddressNotFound{address}); }

// One store read under the store back-off, mapped for the read path.
boost::asio::awaitable<FragmentResult> get_with_retry(SharedStore store, Partition partition, Address address) {
  // SlowDown is the one error retried here, for as long as the back-off grants another wait. Other
  // errors end the loop at once, and a back-off that runs out is reported as SlowDown itself.
  Retry retry = fragment_engine::store_retry();
  for (;;) {
    auto op = store->get(partition, address);
    auto got = co_await std::move(op);
    if (got) {
      auto pair = std::move(*got).into_payload();
      if (pair) co_return std::move(*pair);
      co_return std::unexpected(forward_error<StorageError>(std::move(pair).error(), "store get failed"));
    }
    StoreError& e = got.error();
    if (e.is<leaf::SlowDown>()) {
      auto wait = retry.wait();
      const bool wait_yes = co_await std::move(wait);
      if (wait_yes) continue;
      co_return std::unexpected(StorageError(leaf::SlowDown{}));
    }
    // Both kinds of absence become AddressNotFound, so the callers have a single error to test for
    // "not held here".
    if (e.is<leaf::AddressNotFound>() || e.is<leaf::PayloadNotFound>())
      co_return std::unexpected(address_not_found(address));
    co_return std::unexpected(forward_error<StorageError>(std::move(e), "store get failed"));
  }
}

std::shared_ptr<StorageError> shared_error(StorageError e) { return std::make_shared<StorageError>(std::move(e)); }

}  // namespace

// Clamps a half-open range to the content, with start <= end in every result, so callers can
// compute end - start without wrapping. For a size of 100, 40..250 gives 40..100, 150..200 gives
// 100..100, and the reversed 60..20 gives 60..60.
Range effective_range(std::optional<Range> range, uint64_t size) noexcept {
  if (!range) return {0, size};
  const uint64_t start = std::min(range->first, size);
  const uint64_t end = std::max(std::min(range->second, size), start);
  return {start, end};
}

// --- checks --------------------------------------------------------------------------------

std::expected<void, StorageError> check_payload_sizes(const Fragment& header, size_t payload_len) {
  // The first check holds the header against the number of payload bytes at hand, the second looks
  // at the header alone. Both must pass before code relies on the sizes the header states.
  auto payload = immutable_store::validate_fragment_payload(header, payload_len);
  if (!payload) {
    return std::unexpected(
        forward_error<StorageError>(std::move(payload).error(), "fragment sizes disagree with its payload"));
  }
  auto plain = immutable_store::validate_plain_payload_size(header);
  if (!plain) {
    return std::unexpected(
        forward_error<StorageError>(std::move(plain).error(), "fragment sizes disagree with its payload"));
  }
  return {};
}

std::expected<void, StorageError> check_max_content_size(const Fragment& header, std::optional<uint64_t> max) {
  // The limit is held against the size of the whole content, even when the caller reads a small
  // range of it. A size equal to the limit passes, and without a limit nothing is refused.
  if (max && header.size_content > *max) {
    return std::unexpected(StorageError(leaf::Oversized{
        fmt::format("fragment size_content {} exceeds caller-supplied max {}", header.size_content, *max)}));
  }
  return {};
}

std::expected<Bytes, StorageError> cut_content(const Bytes& payload, uint64_t start, uint64_t end) {
  // The end comes from the header's content size, so this catches a root whose payload is shorter
  // than the header says. An empty range inside the payload is allowed and gives an empty slice.
  if (end > payload.size() || start > end) {
    return std::unexpected(StorageError::internal(
        fmt::format("content range {}..{} reaches past the {} byte root", start, end, payload.size())));
  }
  return payload.slice(start, end);
}

// The capacity check has to come first, because span::first(n) is undefined when n is larger than
// the span.
std::expected<std::span<uint8_t>, StorageError> destination(std::span<uint8_t> slice, uint64_t n) {
  auto fits = immutable_store::validate_buffer_capacity(n, slice.size());
  if (!fits) {
    return std::unexpected(
        forward_error<StorageError>(std::move(fits).error(), "writing content into the caller's memory"));
  }
  return slice.first(n);
}

// The content has to fill the slice exactly, except that empty content is a success with no view.
// For a 16 byte slice, n = 16 gives the view, n = 10 an internal error, n = 20 the capacity error
// from destination, and n = 0 an empty optional that tells the caller to stop without writing.
std::expected<std::optional<std::span<uint8_t>>, StorageError> fills_slice(std::span<uint8_t> slice, uint64_t n) {
  if (n == 0) return std::optional<std::span<uint8_t>>();
  if (n < slice.size()) {
    return std::unexpected(
        StorageError::internal(fmt::format("unexpected size: slice {} vs content {}", slice.size(), n)));
  }
  auto view = destination(slice, n);
  if (!view) return std::unexpected(std::move(view).error());
  return std::optional<std::span<uint8_t>>(*view);
}

std::expected<size_t, StorageError> copy_into_buffer(std::span<const uint8_t> bytes, std::span<uint8_t> slice) {
  auto view = destination(slice, bytes.size());
  if (!view) return std::unexpected(std::move(view).error());
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(view->data(), bytes.data(), bytes.size());
  return bytes.size();
}

// --- fragment loading ---------------------------------------------------------------------

std::expected<FragmentWithPayload, StorageError> Loaded::take(bool expand) const {
  // A Loaded can be shared by all readers of one flight, so this is const and returns copies. The
  // plain form is reused if the check on receipt made one. Otherwise it is made from the raw form
  // at each call, as when the fetching reader did not ask for expansion but a joined one does.
  if (!expand) return raw;
  if (expanded) return *expanded;
  return expand_payload(raw.first, raw.second);
}

std::expected<FragmentWithPayload, StorageError> expand_payload(const Fragment& header, const Bytes& payload) {
  // The sizes are checked before decompression, which works from the same header. A low flag byte
  // of 0 or 1 returns the payload as it is; other values go through decompress, and the header it
  // returns replaces the one passed in.
  auto sizes = check_payload_sizes(header, payload.size());
  if (!sizes) return std::unexpected(std::move(sizes).error());
  if ((header.flags & 0xff) <= 1) return FragmentWithPayload{header, payload};
  auto plain = compress::decompress(header, payload.span());
  if (!plain) {
    return std::unexpected(forward_error<StorageError>(std::move(plain).error(), "failed to decompress fragment"));
  }
  return std::move(*plain);
}

std::expected<FragmentWithPayload, StorageError> verify_receipt(const Fragment& header, const Bytes& payload,
                                                                const Hash& expected) {
  // The address is the hash of the plain bytes, so a compressed payload has to be expanded before
  // it can be compared. The expanded form is returned, which spares the caller a second
  // decompression.
  auto plain = expand_payload(header, payload);
  if (!plain) return plain;
  const Hash got = hash::hash_slice(plain->second.span());
  if (got != expected) {
    return std::unexpected(StorageError::internal(fmt::format("fragment hash mismatch, got {}", got.to_string())));
  }
  return plain;
}

std::expected<std::optional<FragmentWithPayload>, StorageError> check_receipt(const Fragment& header,
                                                                              const Bytes& payload,
                                                                              const Hash& expected, bool expand,
                                                                              bool trust_remote) {
  using Out = std::expected<std::optional<FragmentWithPayload>, StorageError>;
  // With trust_remote and no wish for the plain form, the sizes are all that is checked, and the
  // empty optional says that nothing was expanded.
  if (trust_remote && !expand) {
    auto sizes = check_payload_sizes(header, payload.size());
    if (!sizes) return std::unexpected(std::move(sizes).error());
    return Out(std::in_place, std::nullopt);
  }
  // With trust_remote the payload is expanded but not hashed. Without it the payload is expanded
  // and hashed even if the caller wants the raw form, and the plain result is then kept beside the
  // raw one.
  auto checked = trust_remote ? expand_payload(header, payload) : verify_receipt(header, payload, expected);
  if (!checked) return std::unexpected(std::move(checked).error());
  return Out(std::in_place, std::move(*checked));
}

// Take this before the probe it belongs to. A store that lands between the two then changes the
// value and is noticed by stored_since; taken after a failed probe, the snapshot would already
// include that store and the miss would stand. No value means that stored_since answers false.
std::optional<uint64_t> landed_before_probe(const Address& address, const ReadOptions& options) noexcept {
  if (!options.use_local_store || options.local_only) return std::nullopt;
  return fragment_engine::stores_landed(address.hash);
}

boost::asio::awaitable<bool> stored_since(std::optional<uint64_t> snapshot, Partition partition, Address address) {
  if (!snapshot) co_return false;
  // A store of this address that is still running is waited for, and the answer is then true
  // without comparing the snapshot. Whether that store succeeded is left for the second probe to
  // find out.
  if (auto token = fragment_engine::store_in_flight_token(partition, address)) {
    auto waiting = token->cancelled();
    co_await std::move(waiting);
    co_return true;
  }
  // Example: the snapshot was 3, the probe missed, and a store of the hash has landed since. The
  // value now differs from 3, so the caller probes again instead of asking the remote.
  co_return fragment_engine::stores_landed(address.hash) != *snapshot;
}

boost::asio::awaitable<std::expected<FragmentWithPayload, LocalFailure>> probe_local(SharedStore store,
                                                                                     Partition partition,
                                                                                     Address address, bool expand,
                                                                                     bool enabled, bool verify) {
  using Kind = LocalFailure::Kind;
  // A disabled local store looks like one that does not hold the fragment. The null error matters:
  // load_traced reports a Missing failure as itself when it carries an error and no remote can be
  // asked.
  if (!enabled) co_return std::unexpected(LocalFailure{Kind::Missing, nullptr});
  auto op = get_with_retry(store, partition, address);
  auto got = co_await std::move(op);
  if (!got) {
    StorageError& e = got.error();
    if (e.is<leaf::NotSupported>())
      co_return std::unexpected(LocalFailure{Kind::Unsupported, shared_error(std::move(e))});
    // A store that does not hold it is silent; any other failure is kept so
    // it can be reported when nothing else can be tried.
    if (e.is<leaf::AddressNotFound>()) co_return std::unexpected(LocalFailure{Kind::Missing, nullptr});
    co_return std::unexpected(LocalFailure{Kind::Missing, shared_error(std::move(e))});
  }
  // The header is copied because the fragment is moved away in the next step, while the flags are
  // still needed below if that step fails.
  const Fragment header = got->first;
  // With expand the payload is size-checked and decompressed. Without it the sizes alone are
  // checked and the stored form is passed on, so a payload that cannot be decoded goes unnoticed
  // unless verify is set.
  auto formed = expand ? Loaded{std::move(*got), std::nullopt}.take(true) : [&]() -> FragmentResult {
    auto sizes = check_payload_sizes(got->first, got->second.size());
    if (!sizes) return std::unexpected(std::move(sizes).error());
    return std::move(*got);
  }();
  // Hashed, the payload is told wrong like one that does not decode.
  const auto wrong = [&](const FragmentWithPayload& held) {
    if (expand) return hash::hash_slice(held.second.span()) != address.hash;
    // The plain form is made just for the hash and then dropped; the caller still receives the
    // stored form it asked for.
    auto plain = expand_payload(held.first, held.second);
    return !plain || hash::hash_slice(plain->second.span()) != address.hash;
  };
  if (formed && verify && wrong(*formed)) {
    VORN_LOG(vorn_base::log::Level::Warn, kReadLogTarget, "Fragment {} read back with other bytes than its address",
             address.hash.to_string());
    // The stored copy is marked before the failure is returned. The Corrupt kind then makes
    // load_traced fetch the fragment again and, unless the caller does the storing, force the new
    // copy over this one.
    fragment_engine::distrust_stored(address.hash);
    co_return std::unexpected(LocalFailure{Kind::Corrupt, nullptr});
  }
  if (formed) co_return std::move(*formed);
  StorageError& e = formed.error();
  if (e.is<leaf::NotSupported>()) {
    // A payload this build cannot decode is worth fetching again if both flags are set:
    // FLAG_REMOTE is put on by fetch_remote, so a remote has delivered this fragment before.
    // Otherwise the failure is Unsupported, which load_traced returns without asking the remote.
    const bool refetchable =
        (header.flags & Fragment::FLAG_EBREL) != 0 && (header.flags & fragment_engine::FLAG_REMOTE) != 0;
    co_return std::unexpected(
        LocalFailure{refetchable ? Kind::Undecodable : Kind::Unsupported, shared_error(std::move(e))});
  }
  VORN_LOG(vorn_base::log::Level::Detail, kReadLogTarget, "Fragment {} failed to load: {}", address.hash.to_string(),
           e.to_string());
  // The remaining failures, such as sizes that disagree or a failed decompression, count as
  // corruption. The cause is written to the log above and not passed on, so without a remote the
  // reader gets AddressNotFound.
  fragment_engine::distrust_stored(address.hash);
  co_return std::unexpected(LocalFailure{Kind::Corrupt, nullptr});
}

boost::asio::awaitable<bool> heal_on_receipt(Address address, StorageError error, SharedSession session,
                                             bool healed_before) {
  using vorn_base::log::Level;
  // NotSupported says that this side cannot decode the payload, not that the bytes are damaged, so
  // no heal is asked for.
  if (error.is<leaf::NotSupported>()) co_return false;
  const std::string hash = address.hash.to_string();
  // One heal is allowed per fetch. This is what ends the outer loop in fetch_remote when the
  // server reports a heal but delivers a bad fragment again.
  if (healed_before) {
    VORN_LOG(Level::Error, kReadLogTarget, "Fragment {} still corrupt after heal: {}", hash, error.to_string());
    co_return false;
  }
  VORN_LOG(Level::Warn, kReadLogTarget, "Fragment {}: {}. Attempting heal.", hash, error.to_string());
  auto op = session->verify(address, true);
  auto healed = co_await std::move(op);
  // A failed verify call and a plain "no" are treated alike: either way the caller gives up with
  // the error of its own check.
  if (healed && *healed) {
    VORN_LOG(Level::Detail, kReadLogTarget, "Server healed fragment {}, retrying fetch", hash);
    co_return true;
  }
  VORN_LOG(Level::Error, kReadLogTarget, "Server did not heal fragment {}", hash);
  co_return false;
}

boost::asio::awaitable<std::expected<Loaded, StorageError>> fetch_remote(ReadOptions options, SharedSession session,
                                                                         Address address) {
  // The inner loop deals with the connection and with SlowDown until a fragment arrives; the outer
  // one checks that fragment and runs a second time at most, after a successful heal. The back-off
  // and the count of reconnects start afresh in the second round.
  bool healed = false;
  for (;;) {
    Retry retry = fragment_engine::store_retry();
    int reconnects = 0;
    std::optional<FragmentWithPayload> received;
    while (!received) {
      auto ensuring = session->ensure();
      auto ensured = co_await std::move(ensuring);
      // On success this holds an empty fragment as a placeholder, which the get below overwrites.
      // On failure it carries the error of ensure, so both steps share the error handling that
      // follows.
      std::expected<FragmentWithPayload, store_access::ProtocolError> got =
          ensured ? std::expected<FragmentWithPayload, store_access::ProtocolError>()
                  : std::unexpected(std::move(ensured).error());
      if (ensured) {
        auto op = session->get(address, options.priority);
        got = co_await std::move(op);
      }
      if (got) {
        received = std::move(*got);
        break;
      }
      if (got.error().is<leaf::SlowDown>()) {
        auto wait = retry.wait();
        const bool wait_yes = co_await std::move(wait);
        if (wait_yes) continue;
        co_return std::unexpected(StorageError(leaf::SlowDown{}));
      }
      StorageError mapped = error::protocol_error_to_storage(std::move(got).error(), address);
      // A lost connection is retried up to five times. The session is invalidated first, and the
      // next turn starts with ensure again. When the back-off grants no further wait, control
      // falls through and the NotConnected error is returned.
      if (mapped.is<leaf::NotConnected>() && reconnects < 5) {
        ++reconnects;
        session->invalidate();
        auto wait = retry.wait();
        const bool wait_yes = co_await std::move(wait);
        if (wait_yes) continue;
      }
      co_return std::unexpected(std::move(mapped));
    }
    // The flag is set before the fragment is checked and stored, so a local copy keeps the mark of
    // its origin. probe_local relies on it when it decides whether an undecodable payload can be
    // fetched again.
    received->first.flags |= fragment_engine::FLAG_REMOTE;
    auto checked = check_receipt(received->first, received->second, address.hash, options.expand, options.trust_remote);
    if (checked) co_return Loaded{std::move(*received), std::move(*checked)};
    // The heal gets a clone because the original error is still needed: it is what the reader sees
    // when the heal fails.
    auto healing = heal_on_receipt(address, error::clone(checked.error()), session, healed);
    const bool healing_yes = co_await std::move(healing);
    if (!healing_yes) co_return std::unexpected(std::move(checked).error());
    healed = true;
  }
}

boost::asio::awaitable<std::expected<Loaded, StorageError>> fetch_and_store(ReadOptions options, SharedSession session,
                                                                            SharedStore store, Partition partition,
                                                                            Address address, bool replace_local) {
  auto op = fetch_remote(options, session, address);
  auto loaded = co_await std::move(op);
  if (!loaded) co_return loaded;
  const Fragment& header = loaded->raw.first;
  // There are three separate reasons to store: the caller's option, a bad local copy to replace,
  // and a fragment whose header asks to be kept. The last applies even when the option is off.
  if (options.store_fetched || replace_local || (header.flags & fragment_engine::FLAG_KEEP_LOCAL) != 0) {
    // The local copy is a cache of the remote: a read whose put fails still
    // answers with what it fetched.
    auto put = store_fetched_fragment(store, partition, address, loaded->raw, options.trust_remote, replace_local);
    auto ignored = co_await std::move(put);
    (void)ignored;
  }
  co_return loaded;
}

boost::asio::awaitable<std::expected<void, StorageError>> store_fetched_fragment(SharedStore store, Partition partition,
                                                                                 Address address,
                                                                                 FragmentWithPayload fragment,
                                                                                 bool trust_remote,
                                                                                 bool replace_local) {
  // A payload taken on trust was never hashed: it goes into the store only
  // once it has been verified here.
  if (trust_remote && !verify_receipt(fragment.first, fragment.second, address.hash)) {
    co_return std::expected<void, StorageError>{};
  }
  // The last argument is the store's force switch. Without it a store may keep the entry it has,
  // as the in-memory test store does, and the bad copy would survive a refetch.
  auto put = store->put(partition, address, fragment.first, std::move(fragment.second), replace_local);
  auto put_done = co_await std::move(put);
  if (!put_done)
    co_return std::unexpected(forward_error<StorageError>(std::move(put_done).error(), "store put failed"));
  co_return std::expected<void, StorageError>{};
}

namespace {

using Flown = std::variant<std::shared_ptr<const Loaded>, FragmentWithPayload>;

boost::asio::awaitable<std::expected<Flown, StorageError>> fetch_single_flight(ReadOptions options,
                                                                               SharedSession session, SharedStore store,
                                                                               Partition partition, Address address,
                                                                               bool replace_local) {
  using Result = std::expected<Flown, StorageError>;
  // This tells the flight whether the store keeps its partitions apart, next to the partition and
  // address that the reader joins with.
  const bool isolates = store->isolates_partitions();
  for (;;) {
    read_flight::Joined joined =
        read_flight::join_read_flight(partition, address, isolates, options.trust_remote ? 1 : 0);
    if (joined.index() == 0) {
      // This reader leads the flight and does the fetch for the others. It completes the guard on
      // failure as well as on success, since the followers are waiting for an outcome.
      read_flight::ReadFlightGuard guard = std::get<0>(std::move(joined));
      auto op = fetch_and_store(options, session, store, partition, address, replace_local);
      auto fetched = co_await std::move(op);
      if (!fetched) {
        // The followers share one immutable clone of the error, while the leader returns the
        // original.
        guard.complete(std::make_shared<read_flight::FlightOutcome>(
            std::in_place_index<1>, std::make_shared<const StorageError>(error::clone(fetched.error()))));
        co_return std::unexpected(std::move(fetched).error());
      }
      // The fragment becomes shared and const before it is published, because from then on the
      // leader and its followers read the same object.
      auto shared = std::make_shared<const Loaded>(std::move(*fetched));
      guard.complete(std::make_shared<read_flight::FlightOutcome>(std::in_place_index<0>, shared));
      co_return Result(std::in_place, Flown(std::in_place_index<0>, std::move(shared)));
    }
    read_flight::ReadFlightFollower follower = std::get<1>(std::move(joined));
    const bool same_leader = follower.led_by(partition, address);
    auto waiting = follower.wait();
    read_flight::FlightValue value = co_await std::move(waiting);
    // An empty value means that the flight ended without an outcome. The reader joins again and
    // may become the leader itself this time.
    if (!value) continue;
    if (value->index() == 0) co_return Result(std::in_place, Flown(std::in_place_index<0>, std::get<0>(*value)));
    // The leader asked for exactly this partition and address, so its failure is the answer here
    // too, and a second fetch is spared.
    if (same_leader) co_return std::unexpected(error::clone(*std::get<1>(*value)));
    // The leader read the same hash under another context or partition: its
    // failure need not apply here.
    auto probing =
        probe_local(store, partition, address, options.expand, options.use_local_store, options.verify_local);
    auto probed = co_await std::move(probing);
    if (probed) co_return Result(std::in_place, Flown(std::in_place_index<1>, std::move(*probed)));
    // This fetch runs outside the flight: the reader neither joins again nor publishes its result
    // to others.
    auto op = fetch_and_store(options, session, store, partition, address, replace_local);
    auto fetched = co_await std::move(op);
    if (!fetched) co_return std::unexpected(std::move(fetched).error());
    co_return Result(std::in_place, Flown(std::in_place_index<0>, std::make_shared<const Loaded>(std::move(*fetched))));
  }
}

}  // namespace

// False covers three cases: the metadata query failed, nothing matched, or the fragment is a list.
// A caller can therefore rely on true but must not read false as "this is a list".
boost::asio::awaitable<bool> stored_as_one_fragment(SharedStore store, Partition partition, Address address) {
  auto asking = store->get_metadata(partition, address);
  auto asked = co_await std::move(asking);
  if (!asked || asked->matched == store_access::StoreMatch::MatchNone) co_return false;
  co_return (asked->fragment.flags & Fragment::FLAG_LIST) == 0;
}

namespace {

// `load_fragment` that also says where the fragment came from. With
// `caller_stores` nothing fetched is put here (unless marked keep-local):
// the caller puts it, replacing the local copy when `replace_local` says so.
boost::asio::awaitable<std::expected<CacheFetch, StorageError>> load_traced(ReadOptions options, SharedStore store,
                                                                            Address address, Partition partition,
                                                                            SharedSession session, bool caller_stores) {
  using Kind = LocalFailure::Kind;
  using Result = std::expected<CacheFetch, StorageError>;
  if (address.hash.is_zero()) co_return CacheFetch{zero_fragment(), /*held=*/true, /*replace_local=*/false};
  // The order matters: snapshot first, then the probe, then stored_since on a miss.
  const std::optional<uint64_t> snapshot = landed_before_probe(address, options);
  auto first = probe_local(store, partition, address, options.expand, options.use_local_store, options.verify_local);
  auto probed = co_await std::move(first);
  // A store running at the same time may have put a good copy in place since the probe, so these
  // two kinds are worth a second look. The unsupported kinds come from a payload or store that
  // cannot be handled here and are not probed again.
  if (!probed && (probed.error().kind == Kind::Corrupt || probed.error().kind == Kind::Missing)) {
    auto since = stored_since(snapshot, partition, address);
    const bool since_yes = co_await std::move(since);
    if (since_yes) {
      auto again =
          probe_local(store, partition, address, options.expand, options.use_local_store, options.verify_local);
      probed = co_await std::move(again);
    }
  }
  // From here on a non-null session means that the remote exists and may be asked, so the cases
  // below test the session alone.
  if (!(session && options.use_remote && !options.local_only)) session.reset();
  if (probed) co_return CacheFetch{std::move(*probed), /*held=*/true, /*replace_local=*/false};
  LocalFailure failure = std::move(probed).error();
  switch (failure.kind) {
    // Unsupported is final even if a remote is available.
    case Kind::Unsupported: co_return std::unexpected(error::clone(*failure.error));
    case Kind::Undecodable:
      if (!session) co_return std::unexpected(error::clone(*failure.error));
      break;
    case Kind::Missing:
      // Without a remote, a store that failed reports its own error. A plain miss has none and
      // falls through to AddressNotFound.
      if (!session && failure.error) co_return std::unexpected(error::clone(*failure.error));
      [[fallthrough]];
    case Kind::Corrupt:
      if (!session) co_return std::unexpected(address_not_found(address));
      break;
  }
  // Both kinds mean that the store holds an entry that is of no use here, so a new copy has to
  // overwrite it. For Missing there is nothing to overwrite.
  const bool replace_local = failure.kind == Kind::Corrupt || failure.kind == Kind::Undecodable;
  if (caller_stores) options.store_fetched = false;
  // When the caller does the storing, the force switch is held back and the need for it is
  // returned in the result instead. A fragment marked keep-local is still put in that case, but
  // without force.
  auto op = fetch_single_flight(options, session, store, partition, address, replace_local && !caller_stores);
  auto flown = co_await std::move(op);
  if (!flown) co_return std::unexpected(std::move(flown).error());
  // Alternative 1 was found in the local store by a follower of a failed flight, hence held=true.
  // It was loaded with this reader's own expand setting and needs no further step.
  if (flown->index() == 1) co_return CacheFetch{std::get<1>(std::move(*flown)), /*held=*/true, replace_local};
  // The shared fragment may have been fetched by a reader with another expand setting, so the form
  // wanted here is taken from it now. This can fail if the payload has to be decompressed first.
  auto taken = std::get<0>(*flown)->take(options.expand);
  if (!taken) co_return std::unexpected(std::move(taken).error());
  co_return Result(std::in_place, CacheFetch{std::move(*taken), /*held=*/false, replace_local});
}

}  // namespace

boost::asio::awaitable<FragmentResult> load_fragment(ReadOptions options, SharedStore store, Address address,
                                                     Partition partition, SharedSession session) {
  auto op = load_traced(std::move(options), std::move(store), address, partition, std::move(session),
                        /*caller_stores=*/false);
  auto loaded = co_await std::move(op);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  co_return std::move(loaded->fragment);
}

boost::asio::awaitable<std::expected<CacheFetch, StorageError>> fetch_for_cache(ReadOptions options, SharedStore store,
                                                                                Address address, Partition partition,
                                                                                SharedSession session) {
  // A cache wants the fragment as it was stored or sent, so expansion is switched off whatever the
  // caller set.
  options.expand = false;
  auto op = load_traced(std::move(options), std::move(store), address, partition, std::move(session),
                        /*caller_stores=*/true);
  auto fetched = co_await std::move(op);
  co_return std::move(fetched);
}

// --- content reads -------------------------------------------------------------------------

boost::asio::awaitable<FragmentResult> load_root(ReadOptions options, SharedStore store, Address address,
                                                 Partition partition, SharedSession session) {
  // The limit is copied out because the options are moved into the load on the next line.
  const auto max = options.max_content_size;
  auto op = load_fragment(std::move(options), std::move(store), address, partition, std::move(session));
  auto root = co_await std::move(op);
  if (!root) co_return root;
  // The size is known once the root is loaded, so the limit stops the reading of further fragments
  // and the delivery of content, not the load of the root itself.
  auto fits = check_max_content_size(root->first, max);
  if (!fits) co_return std::unexpected(std::move(fits).error());
  co_return root;
}

// Asks the local store alone and returns the fragment in its stored form, with no size check,
// expansion or hash. read_into does those steps itself on what it gets from here.
boost::asio::awaitable<FragmentResult> read_raw(SharedStore store, Partition partition, Address address) {
  auto op = get_with_retry(std::move(store), partition, address);
  auto op_done = co_await std::move(op);
  co_return std::move(op_done);
}

boost::asio::awaitable<std::expected<Bytes, StorageError>> read_root_content(FragmentWithPayload root,
                                                                             std::optional<Range> range, ReadArgs args,
                                                                             Address address) {
  const auto s_e = effective_range(range, root.first.size_content);
  const auto s = s_e.first;
  const auto e = s_e.second;
  // An empty range ends here, before a buffer is allocated or a list is followed.
  if (s == e) co_return Bytes();
  // A root that is not a list carries the whole content, so the range is a slice of its payload.
  // The offsets count plain bytes, which is why the callers load the root with expand set.
  if ((root.first.flags & Fragment::FLAG_LIST) == 0) co_return cut_content(root.second, s, e);
  // The buffer has the size of the range, not of the content: 100..300 allocates 200 bytes, and
  // content byte 100 lands at offset 0. The pipeline writes through an alias, while this function
  // keeps the buffer and turns it into the result once everything has arrived.
  caller_buffer::CallerBuffer buffer = caller_buffer::CallerBuffer::allocate(e - s);
  auto op = defragment::read_defragment(std::move(args), address, std::move(root), s, e, buffer.alias(), 0);
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return caller_buffer::assembled(std::move(buffer));
}

boost::asio::awaitable<std::expected<Bytes, StorageError>> read(ReadOptions options, std::optional<Range> range,
                                                                SharedStore store, Partition partition, Address address,
                                                                SharedSession session) {
  // The ranges refer to plain content, so the root has to be expanded whatever the caller set.
  options.expand = true;
  auto op = load_root(options, store, address, partition, session);
  auto root = co_await std::move(op);
  if (!root) co_return std::unexpected(std::move(root).error());
  auto content = read_root_content(
      std::move(*root), range, ReadArgs{std::move(store), partition, options, std::move(session), nullptr}, address);
  auto content_done = co_await std::move(content);
  co_return std::move(content_done);
}

boost::asio::awaitable<std::expected<void, StorageError>> read_into(ReadOptions options, std::optional<Range> range,
                                                                    SharedStore store, std::span<uint8_t> slice,
                                                                    Address address, Partition partition,
                                                                    SharedSession session) {
  using Result = std::expected<void, StorageError>;
  options.expand = true;
  // The zero hash stands for empty content, as in load_traced, so there is nothing to write.
  if (address.hash.is_zero()) co_return Result{};
  const std::optional<uint64_t> snapshot = landed_before_probe(address, options);
  // Says whether the load further down may look into the local store again. It starts as false
  // because the direct read below has normally asked the store already; it turns true if that read
  // was skipped for hashing, if a store has landed since, or if the stored payload did not expand.
  bool probe_allowed = false;
  std::optional<FragmentWithPayload> root;
  // A payload to hash goes through the load, which checks it.
  if (options.use_local_store && options.verify_local) {
    probe_allowed = true;
  } else if (options.use_local_store) {
    auto raw_op = read_raw(store, partition, address);
    auto raw = co_await std::move(raw_op);
    if (!raw) {
      // A NotSupported answer from the store is final, as the Unsupported kind is in load_traced.
      if (raw.error().is<leaf::NotSupported>()) co_return std::unexpected(std::move(raw).error());
      auto since = stored_since(snapshot, partition, address);
      probe_allowed = co_await std::move(since);
      // A failing local store is reported as itself when nothing else can be asked.
      const bool remote_usable = session && options.use_remote && !options.local_only;
      if (!probe_allowed && !remote_usable && !raw.error().is<leaf::AddressNotFound>()) {
        co_return std::unexpected(std::move(raw).error());
      }
    } else {
      const Fragment header = raw->first;
      bool delivered = false;
      // If the sizes disagree, the shortcut is skipped without an error. The expansion below runs
      // the same check, fails, and sends the read on to the full load, which can fetch a good
      // copy.
      if (check_payload_sizes(header, raw->second.size())) {
        auto fits = check_max_content_size(header, options.max_content_size);
        if (!fits) co_return std::unexpected(std::move(fits).error());
        const auto s_e = effective_range(range, header.size_content);
        const auto s = s_e.first;
        const auto e = s_e.second;
        auto view = fills_slice(slice, e - s);
        if (!view) co_return std::unexpected(std::move(view).error());
        if (!*view) co_return Result{};
        // The shortcut decompresses straight into the caller's memory and saves a buffer and a
        // copy. It needs a single compressed fragment and a read of the whole content: with a
        // size_content of 4096 that means a 4096 byte slice and a range of 0..4096. A list or a
        // partial range takes the general way.
        if ((header.flags & Fragment::FLAG_LIST) == 0 && is_compressed(header) && slice.size() == header.size_content &&
            s == 0 && e == header.size_content) {
          // A failed decompression is not reported here. The slice may hold partial bytes by then,
          // and the steps below either fill it again or return an error.
          if (compress::decompress_into_slice(header, raw->second.span(), slice)) delivered = true;
        }
      }
      if (delivered) co_return Result{};
      auto formed = Loaded{std::move(*raw), std::nullopt}.take(true);
      if (formed) {
        root = std::move(*formed);
      } else {
        // The load is allowed to probe again so that it meets the bad copy itself, marks it as
        // distrusted and replaces it from the remote.
        probe_allowed = true;
      }
    }
  }
  if (!root) {
    ReadOptions again = options;
    // If the store has just answered and nothing has landed since, asking it again would give the
    // same miss, so the load goes straight to the remote.
    again.use_local_store = probe_allowed;
    auto op = load_root(again, store, address, partition, session);
    auto loaded = co_await std::move(op);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    root = std::move(*loaded);
  }
  // The range is worked out again because the root may have come from the load above, where no
  // range was computed yet. The slice is checked before any further fragment of a list is read.
  const auto s_e = effective_range(range, root->first.size_content);
  const auto s = s_e.first;
  const auto e = s_e.second;
  auto view = fills_slice(slice, e - s);
  if (!view) co_return std::unexpected(std::move(view).error());
  if (!*view) co_return Result{};
  auto content_op =
      read_root_content(std::move(*root), range, ReadArgs{store, partition, options, session, nullptr}, address);
  auto content = co_await std::move(content_op);
  if (!content) co_return std::unexpected(std::move(content).error());
  auto copied = copy_into_buffer(content->span(), slice);
  if (!copied) co_return std::unexpected(std::move(copied).error());
  co_return Result{};
}

// The name stays in the same directory, so the final rename does not cross file systems. With the
// suffix ".tmp", "dir/model.bin" has the stem "model" and the extension "bin" and becomes
// "dir/model.bin.tmp".
std::filesystem::path temporary_name(const std::filesystem::path& path, std::string_view suffix) {
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  std::string name = path.stem().string() + "." + extension + std::string(suffix);
  return path.parent_path() / name;
}

bool names_a_missing_directory(const IoError& error) noexcept {
  using vorn_base::io_error::ErrorKind;
  // These are the errors for which creating the parent directory may help. The write loops send
  // the rest to their back-off.
  return error.kind() == ErrorKind::NotFound || error.kind() == ErrorKind::NotADirectory;
}

boost::asio::awaitable<std::expected<void, StorageError>> create_parent_directory(std::filesystem::path path) {
  const std::filesystem::path parent = path.parent_path();
  // A bare file name has no parent part: it lies in the current directory, and there is nothing to
  // create.
  if (parent.empty()) co_return std::expected<void, StorageError>{};
  auto op = vorn_io::driver::IoDriver::global().create_dir_all(parent);
  auto made = co_await std::move(op);
  if (!made) {
    co_return std::unexpected(
        StorageError::internal_with_context(std::move(made).error(), "creating the directory of " + path.string()));
  }
  co_return std::expected<void, StorageError>{};
}

TemporaryFile::~TemporaryFile() {
  // Without a path there is nothing to remove, which is the state wanted after a successful
  // rename. On an early return the path is still set and the unfinished file is deleted.
  if (!path_) return;
  // A file that is already gone, or whose directory never existed, is no cause for a warning: the
  // write may have failed before the file was created.
  if (::unlink(path_->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    VORN_LOG(vorn_base::log::Level::Warn, kReadLogTarget, "failed to remove temporary file {}: {}", path_->string(),
             IoError::last_os_error().to_string());
  }
}

namespace {

Retry file_retry() { return Retry::make(10, 10'000, 10, 0.5f); }

uint64_t modified_ms(const struct ::stat& st) noexcept {
  // Times before the epoch become 0, the value that open_old_file takes as "no time recorded".
  // Otherwise the nanoseconds are cut down to whole milliseconds: 5 s and 250,900,000 ns give
  // 5250.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// The file at the path opened for reading leaves from, with the leaves of
// its known content; none when it does not show the known size and time, or
// its content is not a fragment list: it is then written in full.
boost::asio::awaitable<std::optional<defragment::KnownFile>> open_old_file(ReadArgs args, std::filesystem::path path,
                                                                           KnownContent known) {
  auto& driver = vorn_io::driver::IoDriver::global();
  auto opening = driver.open(path, vorn_io::file::OpenOptions::reading());
  auto opened = co_await std::move(opening);
  // Every failure in this function returns no file instead of an error. The old file merely saves
  // work, and the caller can write the new one in full without it.
  if (!opened) co_return std::nullopt;
  // The status is taken from the opened file and not from the path, so it describes the same file
  // that the leaves will be read from even if the path is replaced meanwhile.
  auto reading = opened->metadata();
  auto status = co_await std::move(reading);
  if (!status || !S_ISREG(status->st_mode) || static_cast<uint64_t>(status->st_size) != known.size)
    co_return std::nullopt;
  // The check runs on the system call pool instead of this coroutine's thread. The task owns a
  // clone of the file, so its descriptor stays open until the check is done.
  auto checking = vorn_io::pool::SyscallPool::global().submit(
      [file = opened->clone(), address = known.address] { return file_witness::holds(file.fd(), address); });
  const bool unread = co_await std::move(checking).wait();
  // The file's recorded time names it as the one that held the content; so
  // does a witness, more strictly, where the time was too recent to record.
  if (!unread && (known.modified_ms == 0 || modified_ms(*status) != known.modified_ms)) co_return std::nullopt;
  // The old content's root tells which leaves the file should contain. An old root that is a
  // single fragment has no leaves to offer, and one of another size does not describe this file.
  auto loading = load_root(args.options, args.store, known.address, args.partition, args.session);
  auto root = co_await std::move(loading);
  if (!root || (root->first.flags & Fragment::FLAG_LIST) == 0 || root->first.size_content != known.size)
    co_return std::nullopt;
  auto indexing = defragment::index_leaves(args, known.address.context, std::move(*root));
  auto leaves = co_await std::move(indexing);
  if (!leaves) {
    VORN_LOG(vorn_base::log::Level::Debug, kReadLogTarget, "the old content of {} cannot be listed: {}", path.string(),
             leaves.error().to_string());
    co_return std::nullopt;
  }
  if (unread) {
    VORN_LOG(vorn_base::log::Level::Debug, kReadLogTarget,
             "{} is as the store last left it; the leaves it holds are copied unread", path.string());
  } else {
    VORN_LOG(vorn_base::log::Level::Debug, kReadLogTarget,
             "{} may have changed since the store last left it; each leaf it holds is hashed as it is copied",
             path.string());
  }
  // The index is shared and immutable, so a second pass over the same old file can use it without
  // listing the leaves again.
  co_return defragment::KnownFile{std::move(*opened), std::make_shared<const defragment::LeafIndex>(std::move(*leaves)),
                                  unread};
}

boost::asio::awaitable<std::expected<std::optional<struct ::stat>, StorageError>> write_root_to_file(
    FragmentWithPayload root, std::optional<Range> range, std::filesystem::path path, std::string suffix, ReadArgs args,
    Address address, std::optional<KnownContent> known) {
  using Result = std::expected<std::optional<struct ::stat>, StorageError>;
  const ReadOptions options = args.options;
  // A range that starts past the end is a success without a file, and the destination is left
  // alone. For a size of 100, a start of 101 returns here, while a start of 100 goes on with the
  // empty range 100..100.
  if (range && range->first > root.first.size_content) co_return Result(std::in_place, std::nullopt);
  const auto s_e = effective_range(range, root.first.size_content);
  const auto s = s_e.first;
  const auto e = s_e.second;
  // Every file goes to a temporary sibling first, so a failed write leaves
  // an existing destination as it was.
  const std::filesystem::path target = options.write_in_place ? path : temporary_name(path, suffix);
  std::optional<TemporaryFile> temporary;
  // The guard exists before the file does, so each later return on an error removes whatever was
  // written under the temporary name.
  if (!options.write_in_place) temporary.emplace(target);
  // Cleared at the first attempt, so the directory is created once at most. If the path is still
  // missing afterwards, the error goes through the normal back-off and the loop can end.
  bool may_create_dirs = options.create_parent_dirs;
  auto& driver = vorn_io::driver::IoDriver::global();
  // Filled in by the single fragment branch, where the driver returns the status of the file it
  // wrote. For a fragment list it stays empty.
  std::optional<struct ::stat> metadata;
  // Told of the end of the write once the file has its name, so that its
  // status then is the one the store left it with.
  struct Watched {
    std::shared_ptr<write_watch::Watcher> watcher;
    bool complete = false;
    // The destructor reports the end on every way out, so an early return tells the watcher of an
    // incomplete write. The flag turns true after the rename, as the last step before the result.
    ~Watched() {
      if (watcher) watcher->ended(complete);
    }
    std::shared_ptr<write_watch::Prefix> start(int fd, uint64_t total) const {
      if (!watcher) return nullptr;
      watcher->started(fd, total);
      return std::make_shared<write_watch::Prefix>(watcher);
    }
  } watched;

  if ((root.first.flags & Fragment::FLAG_LIST) == 0) {
    auto bytes = cut_content(root.second, s, e);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    Retry retry = file_retry();
    for (;;) {
      Bytes data = *bytes;
      auto write_once = [&driver, target, data, sync = options.sync_file]() {
        return driver.write_file_bytes(target, data, sync);
      };
      // Two back-offs are nested: the inner one repeats what retry_transient takes as transient,
      // the outer one covers what is left, with the creation of the parent directory in between.
      auto op = fs_util::retry_transient(Retry::make(10, 10'000, 100, 0.5f), write_once);
      auto written = co_await std::move(op);
      if (written) {
        metadata = *written;
        break;
      }
      // Creating the directory uses up no turn of the back-off: the loop goes straight back to the
      // write.
      if (may_create_dirs && names_a_missing_directory(written.error())) {
        may_create_dirs = false;
        auto mk = create_parent_directory(path);
        auto made = co_await std::move(mk);
        if (!made) co_return std::unexpected(std::move(made).error());
        continue;
      }
      auto wait = retry.wait();
      const bool wait_yes = co_await std::move(wait);
      if (wait_yes) continue;
      co_return std::unexpected(
          StorageError::internal_with_context(std::move(written).error(), "write to file: " + path.string()));
    }
  } else {
    std::optional<IoFile> file;
    Retry retry = file_retry();
    for (;;) {
      // The file is opened with the size of the range, which is the amount the pipeline will write
      // and not always the size of the whole content.
      auto op = defragment::open_file_write(target, e - s);
      auto opened = co_await std::move(op);
      if (opened) {
        file.emplace(std::move(*opened));
        break;
      }
      if (may_create_dirs && names_a_missing_directory(opened.error())) {
        may_create_dirs = false;
        auto mk = create_parent_directory(path);
        auto made = co_await std::move(mk);
        if (!made) co_return std::unexpected(std::move(made).error());
        continue;
      }
      auto wait = retry.wait();
      const bool wait_yes = co_await std::move(wait);
      if (wait_yes) continue;
      co_return std::unexpected(
          StorageError::internal_with_context(std::move(opened).error(), "failed to open file: " + path.string()));
    }
    // Held from here until the file is written, by the pipeline's loads too.
    auto claiming = args.store->claim_for_task();
    args.claim = co_await std::move(claiming);
    // Reading from the old file needs a new file beside it: writing in place
    // would overwrite what is being read.
    std::optional<defragment::KnownFile> old;
    if (known && !options.write_in_place && s == 0 && e == root.first.size_content) {
      auto opening = open_old_file(args, path, *known);
      old = co_await std::move(opening);
    }
    // The file's write-back starts as it is written: ext4 writes a file
    // renamed over another out to the disk before the rename returns
    // (auto_da_alloc), so a large file left to the kernel's write-back
    // would wait for all of it there; started early, the disk writes while
    // the rest is fetched, and a flush (ours or the caller's) waits only
    // for the last of it.
    // Leaves copied unread count only if the old file still is the one the
    // store left once they are all copied: a write to it while they were
    // copied moved its change time, and the file is then written again with
    // each leaf it lends hashed.
    std::optional<defragment::KnownFile> hashing_all;
    // The copy for a second pass is made now because the old file is moved into the first sink
    // below. With unread set to false, that pass hashes each leaf it takes from the old file.
    if (old && old->unread) hashing_all.emplace(defragment::KnownFile{old->file.clone(), old->leaves, false});
    // A watcher of the file hears of it only when it is written whole.
    if (s == 0 && e == root.first.size_content) watched.watcher = write_watch::watcher_of(path);
    auto pipeline = defragment::defragment_pipeline(
        args, address.context, root, Range{s, e},
        defragment::DefragmentSink{file->clone(), e - s, std::move(old), defragment::WriteBack::AsWritten,
                                   watched.start(file->fd(), e - s)});
    auto piped = co_await std::move(pipeline);
    // When the pipeline fails, the return drops the watcher and the temporary file through their
    // destructors; the destination is touched only if the write is in place.
    if (!piped) co_return std::unexpected(std::move(piped).error());
    if (hashing_all) {
      // The same witness is asked again, now that the copying is over. Asked any earlier, it would
      // miss a change made while the last leaves were being copied.
      auto checking = vorn_io::pool::SyscallPool::global().submit(
          [old_file = hashing_all->file.clone(), known_address = known->address] {
            return file_witness::holds(old_file.fd(), known_address);
          });
      const bool unchanged = co_await std::move(checking).wait();
      if (!unchanged) {
        VORN_LOG(vorn_base::log::Level::Debug, kReadLogTarget,
                 "{} changed while its leaves were copied unread; writing it again with each leaf hashed",
                 path.string());
        // The second pass writes the same range over the same open file, so the bytes copied
        // unread are replaced before the file gets its final name. The watcher is told of a new
        // start as well.
        auto again = defragment::defragment_pipeline(
            args, address.context, root, Range{s, e},
            defragment::DefragmentSink{file->clone(), e - s, std::move(hashing_all), defragment::WriteBack::AsWritten,
                                       watched.start(file->fd(), e - s)});
        auto written_again = co_await std::move(again);
        if (!written_again) co_return std::unexpected(std::move(written_again).error());
      }
    }
    // The flush comes before the rename, so the final name does not point to content that has yet
    // to reach the disk. The single fragment branch passes the same option to the driver's write.
    if (options.sync_file) {
      auto op = file->sync_data();
      auto synced = co_await std::move(op);
      if (!synced)
        co_return std::unexpected(StorageError::internal_with_context(std::move(synced).error(), "flush file"));
    }
    // This function's handle is closed before the file is renamed.
    file.reset();
  }
  if (temporary) {
    auto op = driver.rename(target, path);
    auto renamed = co_await std::move(op);
    if (!renamed) {
      co_return std::unexpected(StorageError::internal_with_context(
          std::move(renamed).error(), "rename " + target.string() + " -> " + path.string()));
    }
    // The temporary name no longer exists, so the guard is told to leave it alone.
    temporary->renamed();
  }
  watched.complete = true;
  co_return Result(std::in_place, metadata);
}

}  // namespace

boost::asio::awaitable<std::expected<FileRead, StorageError>> read_into_file(
    ReadOptions options, std::optional<Range> range, SharedStore store, std::filesystem::path path,
    std::string temp_suffix, Partition partition, Address address, SharedSession session,
    std::optional<KnownContent> known) {
  // The writer cuts the content out of the root's payload, so the root has to be in plain form.
  options.expand = true;
  // The permit is taken before the root is loaded and held until this function returns, so the
  // limit covers the loading as well as the writing of a file.
  auto permit_wait = concurrency::file_count_limit_acquire();
  auto permit = co_await std::move(permit_wait);
  if (!permit)
    co_return std::unexpected(StorageError::internal_with_context(std::move(permit).error(), "permit failed"));
  auto op = load_root(options, store, address, partition, session);
  auto root = co_await std::move(op);
  if (!root) co_return std::unexpected(std::move(root).error());
  // The header is copied because the root is moved into the writer, and the caller receives it
  // together with the file's status.
  const Fragment header = root->first;
  auto writing =
      write_root_to_file(std::move(*root), range, std::move(path), std::move(temp_suffix),
                         ReadArgs{std::move(store), partition, options, std::move(session), nullptr}, address, known);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return FileRead{header, *written};
}

}  // namespace vorn_storage::read
