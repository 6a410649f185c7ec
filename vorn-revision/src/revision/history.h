// The history command: a branch's revisions newest first, following first
// parents only, each reported as an entry event followed by the revision's
// metadata events; one begin event names the repository and the listing's
// branch before the first entry. The command API builds the options from
// its argument record and runs `history` inside a command.
//
//   auto options = history::HistoryOptions::from_interface("", "main", 0, /*length=*/1, /*only_branch=*/0);
//   auto listed = co_await history::history(context, std::move(options));   // events: 166, 167, 3...
//   int32_t code = history::result_code(listed.error());
//
// One call is one sequential walk on the command's task: at most one State
// and its metadata are held at a time, nothing is written, and events go out
// in walk order. Log target "vorn_revision::revision::history".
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

namespace vorn_revision::revision::history {

inline constexpr std::string_view kLogTarget = "vorn_revision::revision::history";
// Revisions listed when the caller asks for length 0.
inline constexpr uint32_t kDefaultLength = 100;

// The 44 shared kinds and Internal.
struct [[nodiscard]] RevisionHistoryError
    : vorn_error_set::set::ErrorSetOf<RevisionHistoryError, vorn_base::error::RevisionKinds> {
  using ErrorSet::ErrorSet;
};
static_assert(RevisionHistoryError::kind_count == 44);

template <class T>
using HistoryResult = boost::asio::awaitable<std::expected<T, RevisionHistoryError>>;

struct HistoryOptions {
  std::optional<std::string> revision;  // a revision specifier
  std::optional<std::string> branch;    // a branch name or its id in 32 hex digits
  uint64_t date = 0;                    // ms since the Unix epoch; older revisions end the listing; 0: no bound
  uint32_t length = 0;                  // revisions listed at most; 0: kDefaultLength
  bool only_branch = false;             // end after the first revision of another branch

  // The command API's conversion: an empty text is an absent option, any
  // nonzero byte sets `only_branch`.
  static HistoryOptions from_interface(std::string_view revision, std::string_view branch, uint64_t date,
                                       uint32_t length, uint8_t only_branch);
};

// Sends the events through the running command's dispatcher; must run inside a command.
HistoryResult<void> history(repository::context::SharedContext context, HistoryOptions options);

// The command's number for a failure, by kind; -1 for Internal.
int32_t result_code(const RevisionHistoryError& error);

}  // namespace vorn_revision::revision::history
