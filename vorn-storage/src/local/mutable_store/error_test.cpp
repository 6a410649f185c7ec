/*
 * Checks the texts of the mutable store's errors, first alone and then wrapped in a StoreError,
 * where each added context goes in front of the text it wraps.
 */
#include "vorn-storage/src/local/mutable_store/error.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "platform/async/errors.h"
#include "vorn-base/src/io_error.h"
#include "vorn-storage/src/error.h"
#include "vorn-storage/src/immutable_store.h"

namespace {

using vorn_base::io_error::IoError;
using vorn_storage::immutable_store::StoreError;
using vorn_storage::local::mutable_store::LocalMutableStoreError;

TEST(VornMutableStoreError, Texts) {
  EXPECT_EQ(LocalMutableStoreError::internal("x").to_string(), "x");
  auto join = LocalMutableStoreError::internal_with_context(
      platform::async::JoinError{platform::async::JoinError::Kind::Cancelled, ""}, "level marker task");
  // Only the prefix is compared, so the test does not depend on how JoinError words a cancelled
  // task.
  EXPECT_EQ(join.to_string().rfind("level marker task: ", 0), 0u) << join.to_string();
}

// At the store interface the whole error is held by a StoreError.
TEST(VornMutableStoreError, EntersTheStoreSetWhole) {
  auto inner =
      LocalMutableStoreError::internal_with_context(IoError::other("disk gone"), "writing mutable store bucket");
  auto outer = StoreError::internal_with_context(std::move(inner), "Failed to flush store to disk");
  // The contexts read from the outermost step to the root cause, which shows that wrapping loses
  // neither the inner context nor the I/O text.
  EXPECT_EQ(outer.to_string(), "Failed to flush store to disk: writing mutable store bucket: disk gone");
}

}  // namespace
