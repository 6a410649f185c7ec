// The mutable store's own error set: every failure inside the store is
// `Internal`, with a context text naming the step that failed. At the store
// interface it becomes a `StoreError` (`StoreError::internal_with_context`),
// kept whole as that error's held error.
#pragma once

#include "vorn-error-set/src/set.h"

namespace vorn_storage::local::mutable_store {

VORN_ERROR_SET(LocalMutableStoreError);

}  // namespace vorn_storage::local::mutable_store
