// The provider of a context that has no working tree to offer: every
// operation it is asked to begin is refused.
//
//   auto provider = std::make_shared<InvalidFilesystemProvider>();
//   auto op = co_await provider->begin_operation();   // Internal "Attempting a filesystem operation ..."
#pragma once

#include "vorn-revision/src/fs/filesystem_provider.h"

namespace vorn_revision::fs::invalid_filesystem_provider {

class InvalidFilesystemProvider final : public filesystem_provider::FilesystemProvider {
 public:
  filesystem_provider::FilesystemKind kind() const noexcept override {
    return filesystem_provider::FilesystemKind::Invalid;
  }
  boost::asio::awaitable<std::expected<filesystem_provider::SharedOperation, filesystem_provider::FsError>>
  begin_operation() override;
};

}  // namespace vorn_revision::fs::invalid_filesystem_provider
