/*
 * Finds the address of a repository's record and decodes the record stored there. metadata_hash
 * asks the local mutable store, then the remote, and gives back an address without checking that a
 * blob lies behind it; metadata reads that blob and copies its members into a RepositoryMetadata.
 * Failures on the remote side collapse into "no answer", so a caller sees the local error instead.
 */
#include "vorn-revision/src/repository/metadata.h"

#include <utility>

#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/repository/create.h"
#include "vorn-revision/src/store/handles.h"
#include "vorn-revision/src/store/keys.h"

namespace vorn_revision::repository::metadata {

namespace {

using error::RepositoryError;
using vorn_base::types::Hash;
using vorn_error_set::ext::forward_error_any;

// Part of the lookup key together with the repository id. The code that stores the address must
// use the same name, or the lookup misses.
constexpr std::string_view kRecordName = "repository-metadata";

// The server's record of the repository; any failure is none.
boost::asio::awaitable<std::optional<Hash>> remote_metadata_hash(const context::SharedContext& context) {
  auto connecting = context->remote();
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::nullopt;
  auto acquiring = (*connection)->repository();
  auto service = co_await std::move(acquiring);
  if (!service) co_return std::nullopt;
  // The query uses the context's own repository id, the same one the local key is built from.
  auto querying = (*service)->query(context->repository_id);
  auto record = co_await std::move(querying);
  if (!record) co_return std::nullopt;
  co_return record->metadata;
}

}  // namespace

boost::asio::awaitable<std::expected<Hash, RepositoryError>> metadata_hash(context::SharedContext context) {
  auto key = store::keys::repository_key(kRecordName, context->repository_id);
  auto loading =
      store::handles::ReadHandle(context->mutable_store).load(context->repository_id, key.hash, key.key_type);
  auto loaded = co_await std::move(loading);
  if (loaded) co_return *loaded;
  // Every local failure, not only a missing key, goes on to the remote. The error is converted now
  // and held back until it is known whether the server can answer.
  RepositoryError pending =
      forward_error_any<RepositoryError>(std::move(loaded).error(), "Failed to load repository metadata");

  // The helper takes the context by reference; this coroutine's by-value parameter keeps it alive
  // across the await.
  auto asking = remote_metadata_hash(context);
  auto remote = co_await std::move(asking);
  if (!remote) co_return std::unexpected(std::move(pending));
  // Keeping it locally is an optimisation: a context without write access
  // still answers what the server holds.
  auto keeping = create::metadata_store_hash(context, *remote);
  (void)co_await std::move(keeping);
  // Returned whether or not the local store succeeded; after a failed store the next call simply
  // asks the server again.
  co_return *remote;
}

boost::asio::awaitable<std::expected<RepositoryMetadata, RepositoryError>> metadata(context::SharedContext context,
                                                                                    Hash address) {
  auto reading = vorn_revision::metadata::Metadata::deserialize(address, context);
  auto blob = co_await std::move(reading);
  // Any failure to read the blob, whatever its cause, carries this context; the error beneath it
  // tells the causes apart.
  if (!blob)
    co_return std::unexpected(forward_error_any<RepositoryError>(std::move(blob).error(), "Repository not found"));
  constexpr std::string_view kUnreadable = "Failed to deserialize repository metadata";
  RepositoryMetadata record;
  // In this order: the first member that cannot be read ends it.
  auto name = blob->get_string("name");
  // Every member is required. A blob without "creator", for example, fails there although four
  // members were read before it, and no partial record is returned.
  if (!name) co_return std::unexpected(forward_error_any<RepositoryError>(std::move(name).error(), kUnreadable));
  record.name = std::move(*name);
  auto description = blob->get_string("description");
  if (!description)
    co_return std::unexpected(forward_error_any<RepositoryError>(std::move(description).error(), kUnreadable));
  record.description = std::move(*description);
  auto branch = blob->get_context("default-branch");
  if (!branch) co_return std::unexpected(forward_error_any<RepositoryError>(std::move(branch).error(), kUnreadable));
  record.default_branch = *branch;
  auto branch_name = blob->get_string("default-branch-name");
  if (!branch_name)
    co_return std::unexpected(forward_error_any<RepositoryError>(std::move(branch_name).error(), kUnreadable));
  record.default_branch_name = std::move(*branch_name);
  auto creator = blob->get_string("creator");
  if (!creator) co_return std::unexpected(forward_error_any<RepositoryError>(std::move(creator).error(), kUnreadable));
  record.creator = std::move(*creator);
  auto created = blob->get_u64("created");
  if (!created) co_return std::unexpected(forward_error_any<RepositoryError>(std::move(created).error(), kUnreadable));
  record.created = *created;
  co_return record;
}

}  // namespace vorn_revision::repository::metadata
