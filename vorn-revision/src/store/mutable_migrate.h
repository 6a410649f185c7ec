// The conversion of a local mutable store from its initial, untyped layout
// to typed items: every record's key type is inferred from its value (a
// metadata blob, a state, a branch or repository id, or something else)
// and folded into byte 2 of its key; rewritten buckets are replaced one at
// a time and "version" is written last, so an interrupted conversion is
// finished by the next open, which skips the buckets already rewritten.
//
//   auto done = co_await migrate_initial_to_typed(store_dir, connection, immutable);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "vorn-revision/src/protocol.h"
#include "vorn-revision/src/store/keys.h"
#include "vorn-revision/src/store/mutable.h"
#include "vorn-storage/src/immutable_store.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_revision::store::mutable_upgrade {

using LoadedStore = std::shared_ptr<vorn_storage::local::mutable_store::LocalMutableStore>;
using SharedImmutable = std::shared_ptr<vorn_storage::immutable_store::ImmutableStore>;
using vorn_storage::local::mutable_store::MutableStoreEntry;

// `store_dir` is the store's own directory (the one holding "version").
boost::asio::awaitable<std::expected<void, MutableStoreError>> migrate_initial_to_typed(
    std::filesystem::path store_dir, protocol::SharedConnection connection, SharedImmutable immutable);

// Types every bucket of group `group_index` still in the initial layout
// into `typed_group`.
boost::asio::awaitable<std::expected<void, MutableStoreError>> migrate_group_initial_to_typed(
    LoadedStore loaded, vorn_storage::local::mutable_store::SharedGroup typed_group, uint32_t group_index,
    protocol::SharedConnection connection, SharedImmutable immutable);

// The key type of an entry whose value is content: branch or repository
// metadata, a branch head state, or 0.
boost::asio::awaitable<uint32_t> migrate_immutable_value_to_typed(MutableStoreEntry entry, LoadedStore loaded,
                                                                  SharedImmutable immutable,
                                                                  protocol::SharedConnection connection);
// The key type of an entry whose value is not content: a branch or
// repository id whose metadata record the store holds, or 0.
boost::asio::awaitable<uint32_t> migrate_non_immutable_value_to_typed(MutableStoreEntry entry, LoadedStore loaded);

// A record of the loaded store under its untyped key; AddressNotFound when
// it is missing or zero.
boost::asio::awaitable<std::expected<vorn_base::types::Hash, vorn_storage::immutable_store::StoreError>> migrate_lookup(
    LoadedStore loaded, vorn_base::types::Partition repository_id, keys::KeyRecord key);

}  // namespace vorn_revision::store::mutable_upgrade
