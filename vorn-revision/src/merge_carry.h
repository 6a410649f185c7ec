// The merge carry: the paths that were dirty when a merge started, with the
// merge's two parents, kept in one blob of the immutable store and pointed
// to by one key of the repository's mutable store (no instance id: at most
// one carry per repository). The next commit with exactly those parents
// (in either order) takes the paths back; any commit deletes the carry.
//
//   co_await merge_carry::store(context, dirty_paths, ours, theirs);
//   auto paths = co_await merge_carry::take_matching(context, first, second);
//
// Blob (little-endian): "MDTB", version 1, first parent, second parent,
// path count, reserved 0, then per path a u32 length and its UTF-8 text.
// Reading is forgiving: any damage counts as no carry.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/types.h"
#include "vorn-revision/src/errors.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/store/keys.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::merge_carry {

using errors::UnhandledError;
using repository::context::SharedContext;
using util::path::RelativePath;
using vorn_base::types::Hash;

inline constexpr uint32_t kMagic = 0x4254444D;  // "MDTB"
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kHeaderSize = 80;
inline constexpr std::string_view kLogTarget = "vorn_revision::merge_carry";

struct MergeCarry {
  std::vector<RelativePath> paths;
  Hash first_parent;
  Hash second_parent;
};

store::keys::KeyRecord carry_key();

// The blob; pure.
std::vector<uint8_t> encode(const std::vector<RelativePath>& paths, const Hash& first, const Hash& second);
// None for a short blob, another magic or version, an entry running past
// the end or text that is not UTF-8; entries that are not repository paths
// are skipped.
std::optional<MergeCarry> decode(std::span<const uint8_t> blob);

boost::asio::awaitable<std::expected<void, UnhandledError>> store(SharedContext context,
                                                                  std::vector<RelativePath> paths, Hash first_parent,
                                                                  Hash second_parent);
// Never fails.
boost::asio::awaitable<std::optional<MergeCarry>> load(SharedContext context);
boost::asio::awaitable<std::expected<void, UnhandledError>> remove(SharedContext context);
// Deletes the carry whatever it holds; its paths when the parents match.
boost::asio::awaitable<std::expected<std::optional<std::vector<RelativePath>>, UnhandledError>> take_matching(
    SharedContext context, Hash first_parent, Hash second_parent);

}  // namespace vorn_revision::merge_carry
