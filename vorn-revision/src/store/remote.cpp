/*
 * Turns content and key/value operations into requests to a revision server. Reads, queries,
 * writes and copies of content obtain a session through remote_session, while obliteration goes
 * through the connection's admin service; the key/value operations use ready_storage, which yields
 * a service together with the session id to pass to it. Transport errors leave as StoreError with
 * the failed step added, and a few kinds are remapped by the single operation. Both helpers read
 * the running command's session name, so these calls must run inside a command. The remaining
 * operations answer at once without opening a connection.
 */
#include "vorn-revision/src/store/remote.h"

#include <fmt/format.h>

#include <utility>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-storage/src/read.h"

namespace vorn_revision::store::remote {

namespace {

namespace leaf = vorn_base::error;
using protocol::ProtocolError;
using vorn_base::log::Level;
using vorn_base::types::Address;
using vorn_base::types::Context;
using vorn_base::types::Fragment;
using vorn_base::types::Hash;
using vorn_base::types::KeyType;
using vorn_base::types::Partition;
using vorn_error_set::ext::forward_error_any;
using vorn_storage::store_access::SharedSession;
using vorn_storage::store_types::StoreGetData;
using vorn_storage::store_types::StoreMatch;
using vorn_storage::store_types::StoreMatchResult;

constexpr std::string_view kTarget = "vorn_revision::store::remote";
// Only put tests this bit. It lies outside kFlagsKeptWhenMarked, so masking a marked header also
// removes the mark itself.
constexpr uint32_t kServerMarkBit = 0x200000;
// Keeps bits 0 to 9 and 16 to 20, and clears the rest.
constexpr uint32_t kFlagsKeptWhenMarked = 0x1F03FF;

// The kind is kept where StoreError has it; the step goes onto the trace.
template <class E>
StoreError converted(E&& error, std::string_view step, std::source_location at = std::source_location::current()) {
  // The default for `at` is evaluated where converted is called, so the location passed on is the
  // failing operation's and not this helper's.
  return forward_error_any<StoreError>(std::forward<E>(error), step, at);
}

// The command must be running.
std::string session_name() { return runtime::execution_context()->session_name(); }

// Without a connector, the choice of how to connect is left to RemoteConnections. The url is
// copied into the table, while the identity and the connector are moved in.
std::unique_ptr<protocol::RemoteConnections> table(const std::string& url, std::optional<std::string> identity,
                                                   std::optional<protocol::RemoteConnections::PartitionConnector> c) {
  if (c) return std::make_unique<protocol::RemoteConnections>(url, std::move(identity), std::move(*c));
  return std::make_unique<protocol::RemoteConnections>(url, std::move(identity));
}

// An identity given by the caller wins, even when it is an empty string, because only the presence
// of the optional is tested. Otherwise the running command's identity is used. With no command, or
// with an empty identity in its arguments, the result is nullopt, so a store can also be
// constructed outside a command.
std::optional<std::string> command_identity(std::optional<std::string> given) {
  if (given) return given;
  auto command = runtime::try_execution_context();
  if (!command || command->global_args.identity.empty()) return std::nullopt;
  return std::string(command->global_args.identity.as_bytes());
}

}  // namespace

// In this file get applies this to both its session opening and its read. The other operations let
// a NotSupported error through with its kind intact.
StoreError unsupported_as_internal(StoreError error) {
  if (!error.is<leaf::NotSupported>()) return error;
  return StoreError::internal_with_context(std::move(error), "remote refused the request as unsupported");
}

// Works in two awaited steps: the partition's connection, then that connection's pool for the
// current session name. Each step has its own error text, so a trace shows which of them failed.
// Both reference parameters are used again after a suspension, so the caller must keep the table
// and the url alive until the await completes.
StoreResult<SharedSession> remote_session(protocol::RemoteConnections& connections, const std::string& remote_url,
                                          Partition partition) {
  auto connecting = connections.connection(partition);
  auto connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::unexpected(converted(std::move(connection).error(), "connecting to remote store at " + remote_url));
  }
  // The name is read here, after the connection has been awaited, so the command must still be
  // running at this point and not just when the operation began.
  auto pooling = (*connection)->session_pool(session_name(), partition);
  auto pool = co_await std::move(pooling);
  if (!pool) {
    co_return std::unexpected(converted(std::move(pool).error(), "creating session to remote store at " + remote_url));
  }
  (void)(*pool)->next_index();
  co_return (*pool)->session();
}

// --- RemoteImmutableStore ------------------------------------------------------

RemoteImmutableStore::RemoteImmutableStore(std::string remote_url, std::optional<std::string> identity)
    : remote_url_(std::move(remote_url)),
      connections_(table(remote_url_, command_identity(std::move(identity)), std::nullopt)) {}

// The identity goes to the table exactly as given, with no fallback to the command's identity as
// in the other constructor. The table is built from the member remote_url_, not from the
// parameter, which has already been moved from; this relies on remote_url_ being declared before
// connections_.
RemoteImmutableStore::RemoteImmutableStore(std::string remote_url, std::optional<std::string> identity,
                                           protocol::RemoteConnections::PartitionConnector connector)
    : remote_url_(std::move(remote_url)), connections_(table(remote_url_, std::move(identity), std::move(connector))) {}

// An empty optional is a success here: callers must tell "no guard" from an error and cannot count
// on holding a lock.
StoreResult<std::optional<StoreGuard>> RemoteImmutableStore::hold_for_command(Handle) { co_return std::nullopt; }
StoreResult<std::optional<StoreGuard>> RemoteImmutableStore::hold_for_task(Handle) { co_return std::nullopt; }

// Fetches, checks the payload against the address's hash, and on a mismatch asks for a heal and
// fetches once more over the same session. At most two gets are sent. A transport error ends the
// call at once, without a heal.
StoreResult<StoreGetData> RemoteImmutableStore::get(Handle self, Partition partition, Address address) {
  // The handle copy stays in the coroutine frame across the suspensions, during which
  // remote_session holds references to this store's members.
  auto keep = self;
  auto opening = remote_session(*connections_, remote_url_, partition);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(unsupported_as_internal(std::move(session).error()));
  bool repeated = false;
  for (;;) {
    auto getting = (*session)->get(address, false);
    auto got = co_await std::move(getting);
    if (!got)
      co_return std::unexpected(unsupported_as_internal(converted(std::move(got).error(), "Remote store get failed")));
    // Both parts of the answer are only read by this check. The payload is moved into the result
    // after it succeeds, so unverified bytes do not reach the caller.
    auto verified = vorn_storage::read::verify_receipt(got->first, got->second, address.hash);
    if (verified) {
      StoreGetData data;
      data.fragment = got->first;
      data.partition = partition;
      data.payload = std::move(got->second);
      data.matched = StoreMatch::MatchFull;
      co_return data;
    }
    // The heal gets a clone of the error because the original is still needed for the return below
    // if healing does not help.
    auto healing =
        vorn_storage::read::heal_on_receipt(address, vorn_storage::error::clone(verified.error()), *session, repeated);
    const bool healed = co_await std::move(healing);
    // The first failed check arrives with repeated false, so a successful heal leads to the second
    // get. If that answer fails too, repeated is true and the call ends here whatever the heal
    // returned, which is what bounds the loop.
    if (!healed || repeated) {
      co_return std::unexpected(converted(std::move(verified).error(), "checking a remote payload"));
    }
    repeated = true;
  }
}

// Answers by position: status i belongs to addresses[i] and goes to results[i]. Both spans are
// used after the network wait, so the memory behind them must stay valid until the call finishes.
StoreResult<void> RemoteImmutableStore::query(Handle self, Partition partition, std::span<const Address> addresses,
                                              std::span<StoreMatchResult> results) {
  auto keep = self;
  auto opening = remote_session(*connections_, remote_url_, partition);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(std::move(session).error());
  auto querying = (*session)->query(std::vector<Address>(addresses.begin(), addresses.end()));
  auto statuses = co_await std::move(querying);
  if (!statuses) co_return std::unexpected(converted(std::move(statuses).error(), "querying remote store"));
  // Checked before any slot is written. With a different count the statuses could not be matched
  // to addresses, so the caller's results are left as they were.
  if (statuses->size() != addresses.size()) {
    VORN_LOG(Level::Warn, kTarget, "Query returned incorrect number of results, expected {}, but got {}",
             addresses.size(), statuses->size());
    co_return std::unexpected(StoreError::internal("Remote store failed"));
  }
  // Stops at the shorter of the two lengths. With two addresses and one result slot, both are
  // asked about but only slot 0 is written; surplus slots keep their old contents.
  for (size_t i = 0; i < statuses->size() && i < results.size(); ++i) {
    StoreMatchResult r;
    // Status 0 is a full match and takes over the asked context. Status 1 is a match within the
    // partition, and its context stays at the default. Any other status writes a default result,
    // which replaces what the slot held before.
    switch ((*statuses)[i]) {
      case 0:
        r.matched = StoreMatch::MatchFull;
        r.partition = partition;
        r.context = addresses[i].context;
        r.remote_held = true;
        break;
      case 1:
        r.matched = StoreMatch::MatchPartition;
        r.partition = partition;
        r.remote_held = true;
        break;
      default: break;
    }
    results[i] = r;
  }
  co_return std::expected<void, StoreError>{};
}

StoreResult<StoreGetData> RemoteImmutableStore::get_metadata(Handle self, Partition partition, Address address) {
  auto keep = self;
  auto opening = remote_session(*connections_, remote_url_, partition);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(std::move(session).error());
  auto asking = (*session)->get_metadata(address);
  auto header = co_await std::move(asking);
  StoreGetData data;
  if (!header) {
    // A missing fragment is an answer and not a failure: the caller gets a success with MatchNone
    // and must look at matched before using the fragment, which is then a default one. Every other
    // error is passed on.
    if (!header.error().is<leaf::NotFound>()) {
      co_return std::unexpected(converted(std::move(header).error(), "Remote store metadata query failed"));
    }
    data.matched = StoreMatch::MatchNone;
    co_return data;
  }
  data.fragment = *header;
  data.partition = partition;
  data.matched = StoreMatch::MatchFull;
  co_return data;
}

// The header is masked and validated before a session is opened, so a refused fragment causes no
// traffic. The final bool has no effect on what is sent.
StoreResult<void> RemoteImmutableStore::put(Handle self, Partition partition, Address address, Fragment fragment,
                                            std::optional<Bytes> payload, bool) {
  auto keep = self;
  // Flags without the mark bit are sent unchanged. With it, 0x00200001 & 0x1F03FF leaves 0x1.
  if ((fragment.flags & kServerMarkBit) != 0) fragment.flags &= kFlagsKeptWhenMarked;
  // With a payload its real length is checked along with the header; without one only the header's
  // sizes can be checked. This has to come before the payload is moved into the request.
  auto checked = payload ? vorn_storage::immutable_store::validate_fragment_payload(fragment, payload->size())
                         : vorn_storage::immutable_store::validate_fragment_size(fragment);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  auto opening = remote_session(*connections_, remote_url_, partition);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(std::move(session).error());
  auto putting = (*session)->put(std::move(payload), address, fragment);
  auto put = co_await std::move(putting);
  if (!put) co_return std::unexpected(converted(std::move(put).error(), "Remote store put failed"));
  co_return std::expected<void, StoreError>{};
}

// Uses the connection's admin service instead of a pooled session, so no session name is read on
// this path. The counts argument is ignored, and a null pointer is fine.
StoreResult<void> RemoteImmutableStore::obliterate(Handle self, Partition partition, Address address,
                                                   std::shared_ptr<ObliterationCounts>) {
  auto keep = self;
  const std::string connecting_step = "connecting to remote store at " + remote_url_;
  auto connecting = connections_->connection(partition);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(converted(std::move(connection).error(), connecting_step));
  auto asking = (*connection)->admin();
  auto admin = co_await std::move(asking);
  if (!admin) co_return std::unexpected(converted(std::move(admin).error(), connecting_step));
  auto removing = (*admin)->obliterate(address);
  auto removed = co_await std::move(removing);
  if (!removed) {
    // Rebuilt as AddressNotFound so that the error names the address, which the plain NotFound
    // test does not provide.
    if (removed.error().is<leaf::NotFound>()) co_return std::unexpected(StoreError(leaf::AddressNotFound{address}));
    co_return std::unexpected(converted(std::move(removed).error(), "Remote store obliterate failed"));
  }
  co_return std::expected<void, StoreError>{};
}

// Zero is returned whatever the capacity, and the sink receives no events.
StoreResult<uint64_t> RemoteImmutableStore::evict(Handle, uint64_t, bool, std::shared_ptr<GcEventSink>) {
  co_return uint64_t{0};
}

StoreResult<std::optional<uint64_t>> RemoteImmutableStore::compact(Handle, uint64_t, std::optional<uint64_t>, bool,
                                                                   std::shared_ptr<GcEventSink>) {
  co_return std::optional<uint64_t>();
}

boost::asio::awaitable<std::optional<uint64_t>> RemoteImmutableStore::compact_resume_at(Handle) {
  co_return std::nullopt;
}

// put waits for the server's answer before it returns, so this store has no buffered writes left
// to push out. Success from verify below likewise says nothing about what the server holds.
StoreResult<void> RemoteImmutableStore::flush(Handle, bool) { co_return std::expected<void, StoreError>{}; }
StoreResult<void> RemoteImmutableStore::verify(Handle, bool) { co_return std::expected<void, StoreError>{}; }

// The session belongs to the target partition, and the source partition travels as an argument of
// the request. Only a new context is passed for the target, not a new hash. Both flags are
// ignored.
StoreResult<void> RemoteImmutableStore::copy(Handle self, Partition source_partition, Address source_address,
                                             Partition target_partition, Context target_context, bool, bool) {
  auto keep = self;
  auto opening = remote_session(*connections_, remote_url_, target_partition);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(std::move(session).error());
  auto copying = (*session)->copy(source_partition, source_address, target_context);
  auto copied = co_await std::move(copying);
  if (!copied) co_return std::unexpected(converted(std::move(copied).error(), "Remote copy failed"));
  co_return std::expected<void, StoreError>{};
}

// --- RemoteMutableStore ---------------------------------------------------------

RemoteMutableStore::RemoteMutableStore(std::string remote_url, std::optional<std::string> identity)
    : remote_url_(std::move(remote_url)),
      connections_(table(remote_url_, command_identity(std::move(identity)), std::nullopt)) {}

// As in the content store, an injected connector also means that the command's identity is not
// consulted.
RemoteMutableStore::RemoteMutableStore(std::string remote_url, std::optional<std::string> identity,
                                       protocol::RemoteConnections::PartitionConnector connector)
    : remote_url_(std::move(remote_url)), connections_(table(remote_url_, std::move(identity), std::move(connector))) {}

StoreResult<std::optional<StoreGuard>> RemoteMutableStore::hold_for_command(Handle) { co_return std::nullopt; }

namespace {

// The pool's key/value service and session id, the session made ready; the
// failure as the transport gave it.
boost::asio::awaitable<
    std::expected<std::pair<std::shared_ptr<protocol::Storage>, uint64_t>, std::variant<StoreError, ProtocolError>>>
ready_storage(protocol::RemoteConnections& connections, const std::string& url, Partition partition) {
  using Failure = std::variant<StoreError, ProtocolError>;
  auto connecting = connections.connection(partition);
  auto connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::unexpected(Failure(
        std::in_place_index<0>, converted(std::move(connection).error(), "connecting to remote store at " + url)));
  }
  auto pooling = (*connection)->session_pool(session_name(), partition);
  auto pool = co_await std::move(pooling);
  if (!pool) {
    co_return std::unexpected(Failure(
        std::in_place_index<0>, converted(std::move(pool).error(), "creating session to remote store at " + url)));
  }
  auto ensuring = (*pool)->ensure_storage();
  auto storage = co_await std::move(ensuring);
  // Kept as alternative 1, still a ProtocolError, so that each caller can add its own step text
  // and load can still test for NotFound. Alternative 0 has already been converted and is returned
  // by callers as it is.
  if (!storage) co_return std::unexpected(Failure(std::in_place_index<1>, std::move(storage).error()));
  co_return std::move(*storage);
}

}  // namespace

// Connection and pool errors leave with their own kind. A failure while readying the session and
// one from the load itself are gathered in `failure`, so both go through the same mapping at the
// end.
StoreResult<Hash> RemoteMutableStore::load(Handle self, Partition partition, Hash key, KeyType key_type) {
  auto keep = self;
  auto preparing = ready_storage(*connections_, remote_url_, partition);
  auto storage = co_await std::move(preparing);
  std::optional<ProtocolError> failure;
  if (!storage) {
    if (storage.error().index() == 0) co_return std::unexpected(std::get<0>(std::move(storage).error()));
    failure.emplace(std::get<1>(std::move(storage).error()));
  } else {
    auto loading = storage->first->mutable_load(storage->second, key, static_cast<uint32_t>(key_type));
    auto loaded = co_await std::move(loading);
    if (loaded) co_return *loaded;
    failure.emplace(std::move(loaded).error());
  }
  if (failure->is<leaf::NotFound>()) {
    // The key/value request carries no context, so the address is completed with the zero context.
    co_return std::unexpected(StoreError(leaf::AddressNotFound{Address{key, Context::zero()}}));
  }
  // Unlike store and compare_and_swap, this does not keep the transport's kind: a SlowDown, for
  // example, reaches the caller as Internal, so callers cannot branch on it.
  co_return std::unexpected(StoreError::internal_with_context(std::move(*failure), "Remote mutable load failed"));
}

// Both places where the transport can fail use the same step text and keep the error's kind
// through converted.
StoreResult<void> RemoteMutableStore::store(Handle self, Partition partition, Hash key, Hash value, KeyType key_type) {
  auto keep = self;
  auto preparing = ready_storage(*connections_, remote_url_, partition);
  auto storage = co_await std::move(preparing);
  if (!storage) {
    if (storage.error().index() == 0) co_return std::unexpected(std::get<0>(std::move(storage).error()));
    co_return std::unexpected(converted(std::get<1>(std::move(storage).error()), "Remote mutable store failed"));
  }
  auto storing = storage->first->mutable_store(storage->second, key, value, static_cast<uint32_t>(key_type));
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(converted(std::move(stored).error(), "Remote mutable store failed"));
  co_return std::expected<void, StoreError>{};
}

// The hash sent back by the server is returned as it is; it is not compared with `expected` here.
StoreResult<Hash> RemoteMutableStore::compare_and_swap(Handle self, Partition partition, Hash key, Hash expected,
                                                       Hash new_value, KeyType key_type) {
  auto keep = self;
  auto preparing = ready_storage(*connections_, remote_url_, partition);
  auto storage = co_await std::move(preparing);
  if (!storage) {
    if (storage.error().index() == 0) co_return std::unexpected(std::get<0>(std::move(storage).error()));
    co_return std::unexpected(converted(std::get<1>(std::move(storage).error()), "Remote mutable CAS failed"));
  }
  auto swapping = storage->first->mutable_compare_and_swap(storage->second, key, expected, new_value,
                                                           static_cast<uint32_t>(key_type));
  auto swapped = co_await std::move(swapping);
  if (!swapped) co_return std::unexpected(converted(std::move(swapped).error(), "Remote mutable CAS failed"));
  co_return *swapped;
}

StoreResult<vorn_storage::store_types::KeyValueStream> RemoteMutableStore::list(Handle, Partition, KeyType) {
  co_return std::unexpected(StoreError::internal("Store does not support operation"));
}

StoreResult<void> RemoteMutableStore::flush(Handle, bool) { co_return std::expected<void, StoreError>{}; }

}  // namespace vorn_revision::store::remote
