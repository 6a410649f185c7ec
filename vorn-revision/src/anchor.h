// Where a working copy stands: its current anchor (revision and followed
// branch) and its staged anchor (the state holding staged changes), the
// error set every anchor operation shares, and the reader of the anchor
// files older versions kept in the dot directory ("current", "staged"),
// which exist only to be migrated into the mutable store.
//
//   auto legacy = co_await anchor::deserialize_migrate_old(dot_dir / "current");
//   if (legacy) co_await instance::store_current_anchor_branch(context, legacy->second);
//
// Pure functions and one file read; nothing here is shared or locked.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-base/src/io_error.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"

namespace vorn_revision::anchor {

namespace leaf = vorn_base::error;

// RepositoryNotFound: the store holds no record at all of the repository the
// dot directory's id names, which no lost key alone explains.
VORN_ERROR_SET(AnchorError, leaf::InvalidArguments, leaf::WriteRequired, leaf::RepositoryNotFound);

// revision hash (32 bytes), then branch context (16 bytes); a longer file's tail is ignored.
inline constexpr size_t kLegacyAnchorSize = 48;
inline constexpr std::string_view kLegacyCurrentFile = "current";
inline constexpr std::string_view kLegacyStagedFile = "staged";

// (revision, branch) of a current anchor; for a staged file only the hash counts.
using LegacyAnchor = std::pair<vorn_base::types::Hash, vorn_base::types::Context>;

// The anchor in a legacy file. A read failure comes back unchanged (a
// missing file is NotFound); a file shorter than 48 bytes is UnexpectedEof
// "anchor file ended before the anchor length". The file is left as it is.
boost::asio::awaitable<std::expected<LegacyAnchor, vorn_base::io_error::IoError>> deserialize_migrate_old(
    std::filesystem::path path);

// The same for bytes already read.
std::expected<LegacyAnchor, vorn_base::io_error::IoError> decode_legacy_anchor(std::span<const uint8_t> bytes);

}  // namespace vorn_revision::anchor
