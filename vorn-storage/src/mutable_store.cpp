/*
 * Gives the abstract store's virtual destructor its one out-of-line definition.
 */
#include "vorn-storage/src/mutable_store.h"

namespace vorn_storage::mutable_store {

MutableStore::~MutableStore() = default;

}  // namespace vorn_storage::mutable_store
