// First-parent walks over a revision history: the revision carrying a given
// revision number on a branch's line, and batches of history read from the
// local store as far as it holds the line.
//
//   auto hash = co_await find::revision_by_number(context, branch_id, Hash::zero(), 5);  // from the latest
//   auto batch = co_await find::batch_load_history(context, head);                       // newest first
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/protocol.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/state/state.h"

namespace vorn_revision::find {

namespace leaf = vorn_base::error;
using repository::context::SharedContext;
using vorn_base::types::Context;
using vorn_base::types::Hash;

inline constexpr std::string_view kLogTarget = "vorn_revision::find";
// Entries a batch reads from the local store before it returns.
inline constexpr size_t kBatchLength = 100;

// A slow-down keeps its kind so callers can treat it apart; everything else
// is an internal failure.
struct [[nodiscard]] FindError : vorn_error_set::set::ErrorSet<FindError, leaf::SlowDown> {
  using ErrorSet::ErrorSet;
  bool is_slow_down() const noexcept { return is<leaf::SlowDown>(); }
};

template <class T>
using FindResult = boost::asio::awaitable<std::expected<T, FindError>>;

// The revision numbered `number` on the first-parent line from `start`; a
// zero `start` means the branch's latest revision.
FindResult<Hash> revision_by_number(SharedContext repository, Context branch, Hash start, uint64_t number);

// What a walk's predicate answers for one revision.
enum class FindStep : uint8_t { Match, Continue, Abort };
using FindPredicate = std::function<FindStep(const state::State&)>;

// Walks the first-parent line from `start` (zero: the branch's latest,
// remote first unless the command searches locally) and returns the first
// revision the predicate matches. More than `limit` revisions walked fail
// with "search limit reached"; an abort or the line's end with "no revision
// found".
FindResult<Hash> find_revision(SharedContext repository, Context branch, Hash start, std::optional<uint64_t> limit,
                               FindPredicate predicate);

// The next revisions from `start`, newest first: up to 100 read from the
// local store, then, where the local store stops holding the line, one page
// of the remote's history (its state records kept locally and its metadata
// blobs fetched). A remote that cannot continue the line leaves the local
// part.
boost::asio::awaitable<std::vector<Hash>> batch_load_history(SharedContext repository, Hash start);

// Keeps the state records of a remote history page in the local store:
// only records of exactly 320 bytes whose BLAKE3 hash is their signature.
// Never fails.
boost::asio::awaitable<void> cache_revision_list_states(SharedContext repository,
                                                        std::vector<protocol::RevisionItem> items);

}  // namespace vorn_revision::find
