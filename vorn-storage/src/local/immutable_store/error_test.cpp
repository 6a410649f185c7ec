/*
 * Checks how failures of the local stores change as they pass from one error set to another. A
 * kind that the target set also has arrives unchanged, an internal error moves over without
 * another wrapper, and a kind the target lacks is turned into an internal error with its message
 * kept. The texts are compared exactly, which fixes how context and cause are joined.
 */
#include "vorn-storage/src/local/immutable_store/error.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "vorn-base/src/io_error.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-storage/src/immutable_store.h"
#include "vorn-storage/src/local/mutable_store/error.h"

namespace {

namespace leaf = vorn_base::error;
using vorn_base::io_error::ErrorKind;
using vorn_base::io_error::IoError;
using vorn_base::types::Hash;
using vorn_error_set::ext::forward;
using vorn_error_set::ext::forward_any;
using vorn_storage::immutable_store::StoreError;
using vorn_storage::local::immutable_store::LocalImmutableStoreError;
using vorn_storage::local::mutable_store::LocalMutableStoreError;

// Fails the build when a kind is added to the local set but not to StoreError, before any
// forwarding test could run.
static_assert(vorn_error_set::ext::holds_all_kinds_v<LocalImmutableStoreError, StoreError>,
              "every local store failure reaches the store interface keeping its kind");

TEST(LocalStoreErrors, InternalFromAMessageShowsTheMessage) {
  EXPECT_EQ(LocalImmutableStoreError::internal("x").to_string(), "x");
}

TEST(LocalStoreErrors, NewestContextWinsAfterForwarding) {
  std::expected<void, LocalImmutableStoreError> r = std::unexpected(LocalImmutableStoreError::internal_with_context(
      IoError::custom(ErrorKind::UnexpectedEof, "Info file is 11 bytes, expected 12"),
      "Failed to load store info file"));
  EXPECT_EQ(r.error().to_string(), "Failed to load store info file: Info file is 11 bytes, expected 12");
  auto out = forward<StoreError>(std::move(r), "Failed to create data store for repository.");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is_internal());
  // Forwarding replaces the earlier context instead of stacking on it: "Failed to load store info
  // file" is gone, while the I/O cause stays.
  EXPECT_EQ(out.error().to_string(), "Failed to create data store for repository.: Info file is 11 bytes, expected 12");
}

TEST(LocalStoreErrors, LeavesKeepTheirKindInTheStoreSet) {
  Hash h;
  h.bytes.fill(0xab);
  std::expected<void, LocalImmutableStoreError> missing =
      std::unexpected(LocalImmutableStoreError(leaf::PayloadNotFound{h}));
  auto out = forward<StoreError>(std::move(missing), "Failed to query immutable store");
  ASSERT_FALSE(out);
  ASSERT_TRUE(out.error().is<leaf::PayloadNotFound>());
  EXPECT_EQ(out.error().get_if<leaf::PayloadNotFound>()->hash, h);
  // A leaf keeps its own message; the context given to `forward` does not appear in it.
  EXPECT_EQ(out.error().to_string(), "Payload not found: " + h.to_string());
  // Two locations are expected after building the error once and forwarding it once.
  EXPECT_EQ(out.error().trace().locations.size(), 2u);

  std::expected<void, LocalImmutableStoreError> refused =
      std::unexpected(LocalImmutableStoreError(leaf::NotSupported{"evict"}));
  auto out2 = forward<StoreError>(std::move(refused), "evict");
  ASSERT_FALSE(out2);
  EXPECT_TRUE(out2.error().is<leaf::NotSupported>());
}

TEST(LocalStoreErrors, AnInternalIsNotNestedWhenItCrossesSets) {
  auto inner = LocalImmutableStoreError::internal("Invalid packfile");
  // Taken before the moves below. The held error must keep its address through them, so comparing
  // pointers afterwards tells a handover from a rewrap or a copy, which equal text alone could
  // not.
  const auto* held = &inner.get_if<vorn_error_set::internal::Internal>()->held();
  std::expected<void, LocalImmutableStoreError> r = std::unexpected(std::move(inner));
  auto out = forward<StoreError>(std::move(r), "Failed to flush store to disk");
  ASSERT_FALSE(out);
  EXPECT_EQ(&out.error().get_if<vorn_error_set::internal::Internal>()->held(), held);
  EXPECT_EQ(out.error().to_string(), "Failed to flush store to disk: Invalid packfile");
}

TEST(LocalStoreErrors, TheMutableSetWrapsALeafAsInternal) {
  std::expected<void, StoreError> r = std::unexpected(StoreError(leaf::NotSupported{"listing"}));
  // NotSupported does not survive as a kind here, so a caller can no longer test for it; only its
  // text remains, behind the context.
  auto out = forward_any<LocalMutableStoreError>(std::move(r), "Failed to list keys");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is_internal());
  EXPECT_EQ(out.error().to_string(), "Failed to list keys: Operation not supported: listing");
  EXPECT_EQ(LocalMutableStoreError::internal("y").to_string(), "y");
}

TEST(LocalStoreErrors, AStoreErrorEntersTheImmutableSetWhole) {
  auto claim = StoreError::internal_with_context(IoError::custom(ErrorKind::Other, "lock file gone"),
                                                 "Failed to acquire store lock");
  // Unlike `forward`, `internal_with_context` takes the StoreError as the cause, so its own
  // context is kept and the message shows three parts, outermost first.
  auto e = LocalImmutableStoreError::internal_with_context(std::move(claim),
                                                           "Failed to claim the store for a packfile upgrade");
  EXPECT_EQ(e.to_string(),
            "Failed to claim the store for a packfile upgrade: Failed to acquire store lock: lock file gone");
}

}  // namespace
