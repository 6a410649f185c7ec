/*
 * Checks how errors move between the three sets: a store failure forwarded into `StorageError`, a
 * transport failure mapped by `protocol_error_to_storage`, and foreign errors wrapped as internal
 * ones. Most checks compare the kind's index or the display text, because those are what callers
 * and logs see; a few compare trace length or pointer identity, where copying and sharing differ.
 * `TransportError` is declared here, so the conversion is tested without the real transport.
 */
#include "vorn-storage/src/error.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "vorn-base/src/io_error.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-storage/src/compress.h"
#include "vorn-storage/src/immutable_store.h"

namespace {

namespace leaf = vorn_base::error;
using vorn_base::types::Address;
using vorn_base::types::Hash;
using vorn_error_set::ext::forward;
using vorn_error_set::ext::holds_all_kinds_v;
using vorn_storage::error::clone;
using vorn_storage::error::protocol_error_to_storage;
using vorn_storage::error::StorageError;
using vorn_storage::immutable_store::StoreError;

// The transport's set, as far as the conversion needs it: its kinds in its order.
VORN_ERROR_SET(TransportError, leaf::Disconnected, leaf::SlowDown, leaf::NotAuthorized, leaf::NotAuthenticated,
               leaf::Maintenance, leaf::NotFound, leaf::AddressNotFound, leaf::NoRemote, leaf::NotSupported,
               leaf::Oversized);

static_assert(holds_all_kinds_v<StoreError, StorageError>, "a store failure forwards strictly");
// The two kinds that `StorageError` has beyond the store's eleven are `NotConnected` and
// `InvalidArguments`. The indices below are zero-based places in the declaration, so inserting or
// reordering a kind fails the build here before it shifts a case in the tests.
static_assert(StoreError::kind_count == 11 && StorageError::kind_count == 13);
static_assert(StoreError::index_of<leaf::NotSupported> == 10 && StorageError::index_of<leaf::InvalidArguments> == 6);

// Hash and context get different bytes, for example 0xab and 0xac, so a text or mapping that mixed
// up the two parts would not compare equal.
Address error_address(uint8_t fill) {
  Address a;
  a.hash.bytes.fill(fill);
  a.context.bytes.fill(static_cast<uint8_t>(fill + 1));
  return a;
}

TEST(StoreErrorDisplay, InternalShowsTheNewestContextBeforeTheHeldError) {
  auto io = vorn_base::io_error::IoError::custom(vorn_base::io_error::ErrorKind::Other, "socket closed");
  std::expected<void, StoreError> r = std::unexpected(StoreError::internal_with_context(io, "Remote copy failed"));
  EXPECT_EQ(r.error().to_string(), "Remote copy failed: socket closed");

  auto forwarded = forward<StorageError>(std::move(r), "store get failed");
  // Forwarding an internal error puts the new context in front of the held error and no longer
  // shows the older one: "Remote copy failed" is gone from the text, while "socket closed" stays.
  ASSERT_FALSE(forwarded);
  EXPECT_TRUE(forwarded.error().is_internal());
  EXPECT_EQ(forwarded.error().to_string(), "store get failed: socket closed");
}

TEST(StoreErrorDisplay, InternalFromAMessageShowsTheMessageAlone) {
  EXPECT_EQ(StoreError::internal("fragment size_payload must be > 0").to_string(), "fragment size_payload must be > 0");
  EXPECT_EQ(StorageError::internal(std::string("plain")).to_string(), "plain");
}

TEST(StoreErrorDisplay, FragmentErrorEntersTheStoreSetWithItsText) {
  auto inner = vorn_storage::compress::FragmentError::internal("invalid compressed data");
  // The fragment error is itself an internal one made from a plain message. Wrapping it must keep
  // that message as the text after the context, and must leave a source to reach it by.
  auto e = StoreError::internal_with_context(std::move(inner), "Failed to load payload");
  EXPECT_EQ(e.to_string(), "Failed to load payload: invalid compressed data");
  ASSERT_NE(e.source(), nullptr);
}

TEST(StoreErrorForward, EveryStoreKindKeepsItsKindInStorageError) {
  // The index is read before `e` is moved away, and serves only to name the failing row. The
  // context "ctx" must not show in the text, since a kind that exists in both sets is carried over
  // as itself and not wrapped.
  auto check = [](StoreError e, std::string_view text) {
    size_t store_index = e.index();
    std::expected<int, StoreError> r = std::unexpected(std::move(e));
    auto f = forward<StorageError>(std::move(r), "ctx");
    ASSERT_FALSE(f);
    EXPECT_FALSE(f.error().is_internal()) << store_index;
    EXPECT_EQ(f.error().to_string(), text) << store_index;
  };
  Address a = error_address(0xab);
  check(StoreError(leaf::AddressNotFound{a}), "Address not found: " + a.to_string());
  check(StoreError(leaf::PayloadNotFound{a.hash}), "Payload not found: " + a.hash.to_string());
  check(StoreError(leaf::SlowDown{}), "Store overloaded, slow down");
  check(StoreError(leaf::Oversized{"too big"}), "Oversized: too big");
  check(StoreError(leaf::NotFound{}), "Not found");
  check(StoreError(leaf::Disconnected{}), "Disconnected from server");
  check(StoreError(leaf::NotAuthorized{}), "Not authorized to access repository");
  check(StoreError(leaf::NotAuthenticated{}), "Not authenticated");
  check(StoreError(leaf::Maintenance{}), "Server is in maintenance mode");
  check(StoreError(leaf::NoRemote{}), "No remote configured");
  check(StoreError(leaf::NotSupported{"list"}), "Operation not supported: list");
}

TEST(StoreErrorMatched, IntoMatchedPushesTheContextLocation) {
  StoreError e(leaf::SlowDown{});
  auto matched = std::move(e).into_matched(vorn_error_set::location::Location::with_context("retrying get"));
  // One location comes from constructing the error and the second from the pushed context, which
  // therefore has to be the last.
  ASSERT_EQ(matched.trace().locations.size(), 2u);
  EXPECT_EQ(*matched.trace().locations.back().context, "retrying get");
  EXPECT_TRUE(matched.is<leaf::SlowDown>());
}

// One row of the mapping table. `make` is a plain function pointer, so its lambdas cannot capture,
// which is why the AddressNotFound row builds its address again instead of using `other`.
struct ProtocolCase {
  const char* name;
  TransportError (*make)();
  size_t expected_index;
  std::string expected_text;  // "{A}" stands for the asked address
};

// Four transport kinds have a mapping of their own and the rest fall through to NotConnected with
// the transport's text. The AddressNotFound row uses a different address from the asked one, to
// show that the transport's address survives only inside that text and does not become the
// result's kind.
TEST(ProtocolErrorToStorage, MapsEveryTransportKind) {
  Address asked = error_address(0x11);
  Address other = error_address(0x77);
  const ProtocolCase cases[] = {
      {"Disconnected", [] { return TransportError(leaf::Disconnected{}); }, StorageError::index_of<leaf::Disconnected>,
       "Disconnected from server"},
      {"SlowDown", [] { return TransportError(leaf::SlowDown{}); }, StorageError::index_of<leaf::SlowDown>,
       "Store overloaded, slow down"},
      {"NotFound", [] { return TransportError(leaf::NotFound{}); }, StorageError::index_of<leaf::AddressNotFound>,
       "Address not found: {A}"},
      {"NoRemote", [] { return TransportError(leaf::NoRemote{}); }, StorageError::index_of<leaf::AddressNotFound>,
       "Address not found: {A}"},
      {"Maintenance", [] { return TransportError(leaf::Maintenance{}); }, StorageError::index_of<leaf::NotConnected>,
       "Not connected to remote: Server is in maintenance mode"},
      {"NotAuthorized", [] { return TransportError(leaf::NotAuthorized{}); },
       StorageError::index_of<leaf::NotConnected>, "Not connected to remote: Not authorized to access repository"},
      {"NotAuthenticated", [] { return TransportError(leaf::NotAuthenticated{}); },
       StorageError::index_of<leaf::NotConnected>, "Not connected to remote: Not authenticated"},
      {"AddressNotFound", [] { return TransportError(leaf::AddressNotFound{error_address(0x77)}); },
       StorageError::index_of<leaf::NotConnected>, "Not connected to remote: Address not found: " + other.to_string()},
      {"NotSupported", [] { return TransportError(leaf::NotSupported{"copy"}); },
       StorageError::index_of<leaf::NotConnected>, "Not connected to remote: Operation not supported: copy"},
      {"Oversized", [] { return TransportError(leaf::Oversized{"frame"}); }, StorageError::index_of<leaf::NotConnected>,
       "Not connected to remote: Oversized: frame"},
      {"Internal",
       [] {
         return TransportError::internal_with_context(
             vorn_base::io_error::IoError::custom(vorn_base::io_error::ErrorKind::TimedOut, "no reply"), "stream");
       },
       StorageError::index_of<leaf::NotConnected>, "Not connected to remote: stream: no reply"},
  };
  for (const auto& c : cases) {
    TransportError in = c.make();
    // A second location makes the incoming trace longer than one, so the length of 1 checked below
    // can only come from a trace that was started afresh.
    in.push_trace(vorn_error_set::location::Location::caller());
    StorageError out = protocol_error_to_storage(std::move(in), asked);
    EXPECT_EQ(out.index(), c.expected_index) << c.name;
    std::string want = c.expected_text;
    // The marker is three characters long, hence the 3. Rows without it keep their text as
    // written.
    if (auto at = want.find("{A}"); at != std::string::npos) want.replace(at, 3, asked.to_string());
    EXPECT_EQ(out.to_string(), want) << c.name;
    // The transport's trace is not carried over.
    EXPECT_EQ(out.trace().locations.size(), 1u) << c.name;
  }
}

TEST(StorageErrorClone, LeavesAreCopiedAndInternalsShareTheHeldError) {
  StorageError leaf_error(leaf::InvalidArguments{"open file: x"});
  leaf_error.push_trace(vorn_error_set::location::Location::with_context("step"));
  StorageError copy = clone(leaf_error);
  EXPECT_TRUE(copy.is<leaf::InvalidArguments>());
  EXPECT_EQ(copy.to_string(), leaf_error.to_string());
  EXPECT_EQ(copy.trace().locations.size(), leaf_error.trace().locations.size());
  // Different pointers show that the leaf was copied into the new error, so either one can be
  // changed or destroyed without touching the other.
  EXPECT_NE(copy.get_if<leaf::InvalidArguments>(), leaf_error.get_if<leaf::InvalidArguments>());

  StorageError internal =
      StorageError::internal_with_context(std::make_error_code(std::errc::io_error), "read file: a");
  StorageError shared = clone(internal);
  EXPECT_TRUE(shared.is_internal());
  EXPECT_EQ(shared.to_string(), internal.to_string());
  // For an internal error the opposite holds: both must point at the same held object.
  EXPECT_EQ(shared.source(), internal.source());
}

TEST(StorageErrorForeign, JoinAndSemaphoreFailuresEnterAsInternal) {
  auto joined = StorageError::internal_with_context(
      platform::async::JoinError{platform::async::JoinError::Kind::Failed, "boom"}, "chunk task");
  EXPECT_EQ(joined.to_string(), "chunk task: task failed: boom");
  // A default-constructed JoinError counts as cancelled, so its text has no message part.
  auto cancelled = StorageError::internal_with_context(platform::async::JoinError{}, "chunk task");
  EXPECT_EQ(cancelled.to_string(), "chunk task: task was cancelled");
  auto closed = StorageError::internal_with_context(platform::async::AcquireError::Closed, "compress permit");
  EXPECT_EQ(closed.to_string(), "compress permit: semaphore closed");
}

}  // namespace
