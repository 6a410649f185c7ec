// The error sets of the two local stores. Inside a store every I/O, task and
// pack file failure becomes `Internal` with a fixed context text naming the
// step; at the store interface the value is forwarded into `StoreError`, where
// a missing payload or an unsupported operation keeps its kind.
//
//   return std::unexpected(LocalImmutableStoreError::internal_with_context(io, "Failed to load store info file"));
//   co_return forward<StoreError>(std::move(result), "Failed to flush store to disk");
#pragma once

#include "vorn-base/src/error.h"
#include "vorn-error-set/src/set.h"

namespace vorn_storage::local::immutable_store {

// NotSupported, PayloadNotFound, then Internal.
VORN_ERROR_SET(LocalImmutableStoreError, vorn_base::error::NotSupported, vorn_base::error::PayloadNotFound);

}  // namespace vorn_storage::local::immutable_store
