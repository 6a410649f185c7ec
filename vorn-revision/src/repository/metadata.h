// A repository's own record (name, description, default branch, creator,
// creation time): a metadata blob in the immutable store whose address lies
// in the mutable store under the repository's "repository-metadata" key.
//
//   auto address = co_await repository::metadata::metadata_hash(context);
//   auto record = co_await repository::metadata::metadata(context, *address);
//
// Storing the address is `create::metadata_store_hash`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/types.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/repository/error.h"

namespace vorn_revision::repository::metadata {

struct RepositoryMetadata {
  std::string name;
  std::string description;
  vorn_base::types::Context default_branch;
  std::string default_branch_name;
  std::string creator;
  uint64_t created = 0;  // milliseconds since the Unix epoch

  bool operator==(const RepositoryMetadata&) const = default;
};

// The local record first; when it cannot be read, the server's record of
// the repository, whose address is then kept locally when the context may
// write. A remote that cannot answer leaves the local error standing.
boost::asio::awaitable<std::expected<vorn_base::types::Hash, error::RepositoryError>> metadata_hash(
    context::SharedContext context);

boost::asio::awaitable<std::expected<RepositoryMetadata, error::RepositoryError>> metadata(
    context::SharedContext context, vorn_base::types::Hash address);

}  // namespace vorn_revision::repository::metadata
