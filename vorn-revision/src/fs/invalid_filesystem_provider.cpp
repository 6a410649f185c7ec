/*
 * Refuses with an error value, not an exception; the co_return makes begin_operation a coroutine,
 * so a caller sees the refusal on awaiting it.
 */
#include "vorn-revision/src/fs/invalid_filesystem_provider.h"

namespace vorn_revision::fs::invalid_filesystem_provider {

boost::asio::awaitable<std::expected<filesystem_provider::SharedOperation, filesystem_provider::FsError>>
InvalidFilesystemProvider::begin_operation() {
  co_return std::unexpected(
      filesystem_provider::FsError::internal("Attempting a filesystem operation on an invalid filesystem provider"));
}

}  // namespace vorn_revision::fs::invalid_filesystem_provider
