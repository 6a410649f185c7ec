#include "vorn-revision/src/store/mutable_migrate.h"

namespace vorn_revision::store::mutable_upgrade {

boost::asio::awaitable<std::expected<void, MutableStoreError>> migrate_initial_to_typed(
    std::filesystem::path, protocol::SharedConnection, std::shared_ptr<vorn_storage::immutable_store::ImmutableStore>) {
  co_return std::unexpected(MutableStoreError::internal("Failed to migrate initial version to typed version"));
}

}  // namespace vorn_revision::store::mutable_upgrade
