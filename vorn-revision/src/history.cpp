#include "vorn-revision/src/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "platform/async/join_set.h"
#include "platform/async/task_local.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/find.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/state/state.h"

namespace vorn_revision::history {

namespace {

namespace pa = platform::async;
using vorn_base::log::Level;
using vorn_base::types::Context;
using Page = std::optional<protocol::RevisionListResponse>;

struct Line {
  std::vector<Hash> entries;
  Hash head;
  bool local = true;
  size_t fresh = 0;  // entries appended in this pass
  // Ended on a history that does not end: a cycle, or past kMaxLine.
  bool cut_short = false;
  std::unordered_set<Hash> held;  // the entries, for the cycle test

  // Appends unless the line is full; a full line ends.
  bool append(const Hash& revision) {
    if (entries.size() >= kMaxLine) {
      end_short();
      return false;
    }
    entries.push_back(revision);
    held.insert(revision);
    fresh += 1;
    return true;
  }
  void end_short() {
    head = Hash::zero();
    cut_short = true;
  }
};

// Up to kLocalSteps first-parent steps in the local store. A revision that
// is not held is still appended, and turns the line remote.
boost::asio::awaitable<std::expected<void, HistoryError>> walk_local(SharedContext repository, Line& line) {
  for (size_t steps = 0; steps < kLocalSteps && !line.head.is_zero(); ++steps) {
    const Hash current = line.head;
    if (!line.append(current)) break;
    if (!co_await immutable::is_stored_local(repository, vorn_base::types::Address{current, Context::zero()})) {
      line.local = false;
      co_return std::expected<void, HistoryError>{};
    }
    auto loading = state::State::deserialize(repository, current);
    auto loaded = co_await std::move(loading);
    if (!loaded)
      co_return std::unexpected(vorn_error_set::ext::forward_error_any<HistoryError>(
          std::move(loaded).error(), fmt::format("failed to deserialize state {}", current.to_string())));
    line.head = (*loaded)->parent_self();
  }
  co_return std::expected<void, HistoryError>{};
}

// A page's revisions go into the line as far as they are new to it; a page
// whose history comes back to a revision of its own line ends the line
// there. The continuation, when it names a revision the other line holds,
// is where the lines meet: it is taken in and the line ends, with no page
// asked for; when it names one of the line's own, the history is a cycle
// and the line ends. So each pass of a remote line adds a revision or ends
// the line.
void extend_from_page(Line& line, const Line& other, const protocol::RevisionListResponse& page, const Hash& taken) {
  std::vector<Hash> appended;
  const Hash continuation = extend_line_from_page(appended, page, taken).second;
  // The revision asked for is in the line already when the local walk put it there.
  const size_t from = !appended.empty() && !line.entries.empty() && line.entries.back() == taken ? 1 : 0;
  for (size_t i = from; i < appended.size(); ++i) {
    if (line.held.count(appended[i]) != 0) {
      VORN_LOG(Level::Warn, kLogTarget, "Remote history from {} comes back to {}; the line ends there",
               taken.to_string(), appended[i].to_string());
      line.end_short();
      return;
    }
    if (!line.append(appended[i])) return;
  }
  if (continuation.is_zero()) {
    line.head = Hash::zero();
  } else if (line.held.count(continuation) != 0) {
    VORN_LOG(Level::Warn, kLogTarget, "Remote history from {} continues at {}, which it already holds",
             taken.to_string(), continuation.to_string());
    line.end_short();
  } else if (other.held.count(continuation) != 0) {
    line.head = Hash::zero();
    line.append(continuation);
  } else {
    line.head = continuation;
  }
}

// The remote's page of a line that left the local store; none for a local
// line or a failed request (the line then ends).
boost::asio::awaitable<Page> page_task(bool local, Hash head, std::shared_ptr<protocol::Revision> service) {
  if (local || head.is_zero()) co_return Page();
  auto listing = service->revision_list(protocol::RevisionListStart(head));
  auto page = co_await std::move(listing);
  if (!page) {
    VORN_LOG(Level::Detail, kLogTarget, "Remote history from {} failed: {}", head.to_string(),
             page.error().to_string());
    co_return Page();
  }
  co_return Page(std::move(*page));
}

boost::asio::awaitable<Page> joined_page(pa::JoinSet<Page>& task) {
  auto next = co_await task.join_next();
  // A task that did not finish gives nothing.
  if (!next || !*next) co_return Page();
  co_return std::move(**next);
}

// The remote revision service of the repository, when it has one.
boost::asio::awaitable<std::shared_ptr<protocol::Revision>> revision_service(SharedContext repository) {
  auto connecting = repository->remote();
  auto connection = co_await std::move(connecting);
  if (!connection) co_return nullptr;
  auto getting = (*connection)->revision();
  auto service = co_await std::move(getting);
  if (!service) co_return nullptr;
  co_return std::move(*service);
}

BranchPointSplit cut(const Line& a, const Line& b, size_t at_a, size_t at_b) {
  return BranchPointSplit{std::vector<Hash>(a.entries.begin(), a.entries.begin() + static_cast<std::ptrdiff_t>(at_a)),
                          a.entries[at_a],
                          std::vector<Hash>(b.entries.begin(), b.entries.begin() + static_cast<std::ptrdiff_t>(at_b))};
}

// Only pairs with at least one entry of this pass: B's new entries against
// all of A, then A's new entries against B's older ones.
std::optional<BranchPointSplit> compare(const Line& a, const Line& b) {
  const size_t b_old = b.entries.size() - b.fresh;
  for (size_t j = b_old; j < b.entries.size(); ++j) {
    auto hit = std::find(a.entries.begin(), a.entries.end(), b.entries[j]);
    if (hit != a.entries.end()) return cut(a, b, static_cast<size_t>(hit - a.entries.begin()), j);
  }
  for (size_t i = a.entries.size() - a.fresh; i < a.entries.size(); ++i) {
    auto end = b.entries.begin() + static_cast<std::ptrdiff_t>(b_old);
    auto hit = std::find(b.entries.begin(), end, a.entries[i]);
    if (hit != end) return cut(a, b, i, static_cast<size_t>(hit - b.entries.begin()));
  }
  return std::nullopt;
}

}  // namespace

std::pair<size_t, Hash> extend_line_from_page(std::vector<Hash>& line, const protocol::RevisionListResponse& page,
                                              const Hash& start) {
  const auto items = page.items_from(start);
  // A page that lacks the revision asked for cannot continue the line.
  if (items.empty()) return {0, Hash::zero()};
  size_t added = 0;
  for (const auto& item : items) {
    // The revision asked for is in the line already: the local walk put it there.
    if (!line.empty() && line.back() == item.signature) continue;
    line.push_back(item.signature);
    ++added;
  }
  return {added, page.signature_backward};
}

boost::asio::awaitable<std::expected<BranchPointSplit, HistoryError>> find_branch_point(SharedContext repository,
                                                                                        Hash a, Hash b) {
  if (a.is_zero() && b.is_zero()) co_return std::unexpected(HistoryError::internal("failed to find a branch point"));
  Line line_a{{}, a};
  Line line_b{{}, b};
  while (true) {
    line_a.fresh = 0;
    line_b.fresh = 0;
    for (Line* line : {&line_a, &line_b}) {
      if (!line->local) continue;
      auto walking = walk_local(repository, *line);
      auto walked = co_await std::move(walking);
      if (!walked) co_return std::unexpected(std::move(walked).error());
    }
    const bool remote_a = !line_a.local && !line_a.head.is_zero();
    const bool remote_b = !line_b.local && !line_b.head.is_zero();
    if (remote_a || remote_b) {
      auto getting = revision_service(repository);
      auto service = co_await std::move(getting);
      Page pages[2];
      if (service) {
        // Both pages are asked for at once.
        pa::JoinSet<Page> task_a;
        pa::JoinSet<Page> task_b;
        task_a.spawn(vorn_base::runtime::core_runtime(), page_task(!remote_a, line_a.head, service),
                     pa::Locals::current());
        task_b.spawn(vorn_base::runtime::core_runtime(), page_task(!remote_b, line_b.head, service),
                     pa::Locals::current());
        auto joining_a = joined_page(task_a);
        pages[0] = co_await std::move(joining_a);
        auto joining_b = joined_page(task_b);
        pages[1] = co_await std::move(joining_b);
      }
      Line* lines[2] = {&line_a, &line_b};
      for (size_t i = 0; i < 2; ++i) {
        Line& line = *lines[i];
        if (line.local) continue;
        const Hash taken = line.head;
        line.head = Hash::zero();
        if (!pages[i]) {
          if (!taken.is_zero())
            VORN_LOG(Level::Detail, kLogTarget, "No revision list continues the line at {}", taken.to_string());
          continue;
        }
        extend_from_page(line, *lines[1 - i], *pages[i], taken);
        auto caching = find::cache_revision_list_states(repository, pages[i]->items);
        co_await std::move(caching);
      }
    }
    if (auto split = compare(line_a, line_b)) co_return std::move(*split);
    if (line_a.head.is_zero() && line_b.head.is_zero()) {
      // Lines that never met because one was cut off say nothing about how
      // the two revisions relate.
      if (line_a.cut_short || line_b.cut_short)
        co_return std::unexpected(HistoryError::internal("failed to find a branch point"));
      co_return BranchPointSplit{std::move(line_a.entries), Hash::zero(), std::move(line_b.entries)};
    }
  }
}

}  // namespace vorn_revision::history
