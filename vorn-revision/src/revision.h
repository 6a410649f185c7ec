// Revision specifiers: the text a command names a revision by, and its
// resolution against the repository. Forms: a full 64-digit hash,
// "<branch>@LATEST" / "@HEAD" / "@<number>" / "@<hash>", an empty branch for
// the current one ("@5"), each optionally followed by "~<steps back>".
//
//   auto spec = revision::parse_specifier("main@5~2");   // branch "main", Number 5, offset 2
//   auto resolved = co_await revision::resolve_revision(context, "main@HEAD", 0);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/types.h"
#include "vorn-revision/src/errors.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/repository/context.h"

namespace vorn_revision::revision {

using errors::StateErrors;
using vorn_base::types::Context;
using vorn_base::types::Hash;

inline constexpr std::string_view kLogTarget = "vorn_revision::revision";

struct Latest {
  bool operator==(const Latest&) const = default;
};
struct Number {
  uint64_t value = 0;
  bool operator==(const Number&) const = default;
};
struct Signature {
  Hash hash;
  bool operator==(const Signature&) const = default;
};
using BranchTarget = std::variant<Latest, Number, Signature>;

// A specifier taken apart; `branch` is absent for a full hash signature.
struct Specifier {
  std::optional<std::string> branch;  // empty text: the current branch
  BranchTarget target;
  std::optional<uint64_t> offset;
  bool operator==(const Specifier&) const = default;
};

struct BranchReference {
  Context id;
  Hash metadata;
  bool operator==(const BranchReference&) const = default;
};

struct ResolvedRevision {
  Hash revision;
  std::optional<BranchReference> branch;
  bool operator==(const ResolvedRevision&) const = default;
};

// The entries of a revision's metadata blob that the revision layer knows;
// every field keeps its default when no usable entry supplies it.
struct RevisionMetadata {
  std::string message;
  uint64_t timestamp = 0;  // milliseconds since the Unix epoch, as commit writes it
  Context branch = Context::zero();
  std::optional<std::string> created_by;
  std::optional<std::string> committed_by;
  std::optional<std::string> reviewed_by;
  std::optional<std::string> merged_by;
  std::optional<std::string> p4_changelist;
  Hash cherry_picked_from = Hash::zero();
  Hash reverted_from = Hash::zero();
  std::optional<std::string> change_request;
  bool operator==(const RevisionMetadata&) const = default;

  // Never fails: a truncated tail ends the decoding, unknown entry types and
  // unusable values are skipped, and a repeated key keeps its last usable value.
  static RevisionMetadata from_metadata(metadata::Metadata blob);
};

// Exactly 64 hex digits of either case.
bool is_hash_signature(std::string_view text) noexcept;
std::expected<Hash, StateErrors> parse_hash_signature(std::string_view signature, std::string_view specifier);
std::expected<BranchTarget, StateErrors> branch_target(std::string_view target, std::string_view specifier);
// The grammar alone: no store is read.
std::expected<Specifier, StateErrors> parse_specifier(std::string_view specifier);
// The text between double quotes, with backslash escapes for quotes,
// backslashes and control characters.
std::string quoted(std::string_view text);

// The branch the instance's current anchor records; zero is answered as is.
boost::asio::awaitable<std::expected<Context, StateErrors>> current_anchor_branch(
    repository::context::SharedContext repository);
// The branch's latest revision, all zero when no allowed side has one. The
// local latest wins unless the remote one is strictly ahead of it on the
// same first-parent line.
boost::asio::awaitable<std::expected<Hash, StateErrors>> branch_latest(repository::context::SharedContext repository,
                                                                       Context branch, bool remote_allowed,
                                                                       bool local_allowed);
// The branch's latest revision on each side the search may read; absent
// when a side was not asked or gave nothing.
struct BranchLatests {
  std::optional<Hash> remote;
  std::optional<Hash> local;
  bool operator==(const BranchLatests&) const = default;
};
// Both latests, remote first, without the resolve event. A failed remote is
// absent; a failed local read is fatal only for a slow-down while the
// remote has no revision to offer.
boost::asio::awaitable<std::expected<BranchLatests, StateErrors>> branch_latests(
    repository::context::SharedContext repository, Context branch, bool remote_allowed, bool local_allowed);
// The branch's revision numbered `number`; zero when none is found.
boost::asio::awaitable<std::expected<Hash, StateErrors>> resolve_revision_number(
    repository::context::SharedContext repository, Context branch, uint64_t number, bool remote_allowed,
    bool local_allowed);

// `search_location`: 0 local and remote, 1 remote only, 2 local only.
boost::asio::awaitable<std::expected<ResolvedRevision, StateErrors>> resolve_revision(
    repository::context::SharedContext repository, std::string specifier, uint32_t search_location);
boost::asio::awaitable<std::expected<Hash, StateErrors>> resolve(repository::context::SharedContext repository,
                                                                 std::string specifier, uint32_t search_location);
// The branch a resolved revision belongs to: the named branch when the
// revision starts it, else the branch its metadata records, else the named
// branch; all zero when none of them says.
boost::asio::awaitable<std::expected<Context, StateErrors>> resolved_branch(
    repository::context::SharedContext repository, ResolvedRevision resolved);
// `resolve_revision`, then `resolved_branch`: (revision, branch id).
boost::asio::awaitable<std::expected<std::pair<Hash, Context>, StateErrors>> resolve_in_branch(
    repository::context::SharedContext repository, std::string specifier, uint32_t search_location);

}  // namespace vorn_revision::revision
