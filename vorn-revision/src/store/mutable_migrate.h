// The conversion of a local mutable store from its initial, untyped layout
// to typed items: every record's key type is inferred from its value (a
// metadata blob, a state, a branch or repository id, or something else)
// and folded into byte 2 of its key; rewritten buckets are replaced one at
// a time and "version" is written last, so an interrupted conversion is
// finished by the next open.
//
//   auto done = co_await migrate_initial_to_typed(store_dir, connection, immutable);
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "vorn-revision/src/protocol.h"
#include "vorn-revision/src/store/mutable.h"
#include "vorn-storage/src/immutable_store.h"

namespace vorn_revision::store::mutable_upgrade {

// `store_dir` is the store's own directory (the one holding "version").
boost::asio::awaitable<std::expected<void, MutableStoreError>> migrate_initial_to_typed(
    std::filesystem::path store_dir, protocol::SharedConnection connection,
    std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable);

}  // namespace vorn_revision::store::mutable_upgrade
