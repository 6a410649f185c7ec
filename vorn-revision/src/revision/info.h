// The revision info command: one revision's identity and parents, its
// metadata, and on request the nodes it changed (its delta block), each
// with the file's own metadata. Everything is reported as events; the
// command itself only succeeds or fails. The command API runs `info` inside
// a command; no specifier means the working copy's current revision.
//
//   auto reported = co_await revision::info::info(context, "main@HEAD", /*delta=*/true, /*metadata=*/false);
//   // events: 162 (the revision), 3... (its metadata), 163 per delta record
//
// Strictly sequential on the command's task. The parent revision is loaded
// at most once, and only when a Delete or Move record needs it. Nothing is
// written. Log target "vorn_revision::revision::info".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/repository/context.h"

namespace vorn_revision::revision::info {

inline constexpr std::string_view kLogTarget = "vorn_revision::revision::info";

// The 44 shared kinds and Internal, as the history command's set.
struct [[nodiscard]] InfoError : vorn_error_set::set::ErrorSetOf<InfoError, vorn_base::error::RevisionKinds> {
  using ErrorSet::ErrorSet;
};
static_assert(InfoError::kind_count == 44);

// `revision`: a specifier, none (or empty) for the current revision. With
// `delta` or `metadata` the changed nodes are reported; with `metadata`
// each is followed by its file's metadata events.
boost::asio::awaitable<std::expected<void, InfoError>> info(repository::context::SharedContext context,
                                                            std::optional<std::string> revision, bool delta,
                                                            bool metadata);

// The command's number for a failure, by kind; -1 for Internal.
int32_t result_code(const InfoError& error);

}  // namespace vorn_revision::revision::info
