// The file write command: one file of a revision (or of the staged or
// current state) written to a destination. Inside the working tree the
// write goes through a filesystem operation so the working copy's own
// bookkeeping sees it; outside it is written directly. History and anchors
// are never changed. The command API decides beforehand whether the output
// lies inside the repository and hands a write token only then.
//
//   auto written = co_await file::write::write_file(context, "scene.blend", "/tmp/head/scene.blend",
//                                                   "main@HEAD", /*write_token=*/nullptr);   // event 84
//   int32_t code = file::write::result_code(written.error());
//
// One task, nothing spawned. The destination rules are public for the
// command API's write-by-address.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::file::write {

namespace leaf = vorn_base::error;

VORN_ERROR_SET(WriteError, leaf::InvalidArguments, leaf::InvalidPath, leaf::InvalidAddress, leaf::RevisionNotFound,
               leaf::FileNotFound, leaf::WriteRequired, leaf::AddressNotFound, leaf::Disconnected,
               leaf::InvalidNodeHierarchy, leaf::LinkNotFound, leaf::Maintenance, leaf::NodeNotFound, leaf::NoRemote,
               leaf::NotAuthenticated, leaf::NotAuthorized, leaf::NotConnected, leaf::NotFound, leaf::NotSupported,
               leaf::Oversized, leaf::PayloadNotFound, leaf::SlowDown, leaf::AlreadyLinked, leaf::BranchAdvanced,
               leaf::BranchAlreadyExists, leaf::BranchNotFound, leaf::Conflict, leaf::DeleteCurrent,
               leaf::DeleteDefault, leaf::DeleteProtected, leaf::Divergent, leaf::IdenticalMetadata,
               leaf::LayerNotFound, leaf::LinkPathNotFound, leaf::LocalModifications, leaf::LockNotFound,
               leaf::LockNotOwned, leaf::MaxHistorySearchDepth, leaf::NotALayer, leaf::NotALink, leaf::NothingStaged,
               leaf::RepositoryAlreadyExists, leaf::RepositoryNotFound, leaf::SharedStoreNotFound, leaf::TokenNotFound,
               leaf::MissingIdentity);
static_assert(WriteError::kind_count == 45);

template <class T>
using WriteResult = boost::asio::awaitable<std::expected<T, WriteError>>;

// The variant of `VornEvent` that names a file a command wrote.
inline constexpr uint32_t kWrittenFileEvent = 84;

// Where the content goes: the absolute path, and its repository-relative
// path when it lies inside the working tree.
struct Destination {
  std::filesystem::path absolute;
  std::optional<util::path::RelativePath> inside;
};

// WriteRequired when the output lies inside the working tree and no token is given.
std::expected<void, WriteError> check_destination_access(const std::filesystem::path& root, std::string_view output,
                                                         const repository::write_token::RepositoryWriteToken* token);
// An output not starting with "/" is made absolute against the command's
// working directory; InvalidPath (the output unchanged) when that fails.
std::expected<Destination, WriteError> write_destination(const std::filesystem::path& root, std::string_view output);
// Nothing there (or neither file nor directory) is free; a directory never
// is; a file only with the command's force flag. InvalidPath with the destination.
std::expected<void, WriteError> require_free_destination(fs::filesystem_provider::FileInfo::Kind kind,
                                                         const std::filesystem::path& destination);

// `path`: the file, absolute or relative to the command's working
// directory; `output`: the destination; `revision`: a specifier, none (or
// empty) for the staged state when there is one, else the current revision.
// Sends one written-file event with the absolute destination on success.
WriteResult<void> write_file(repository::context::SharedContext context, std::string path, std::string output,
                             std::optional<std::string> revision,
                             const repository::write_token::RepositoryWriteToken* write_token);

// The command's number for a failure, by kind; -1 for Internal.
int32_t result_code(const WriteError& error);

}  // namespace vorn_revision::file::write
