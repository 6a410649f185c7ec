// Case-variant resolution of util/fs.h.
#include <fmt/format.h>

#include <algorithm>

#include "platform/async/join_set.h"
#include "platform/async/task_local.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-revision/src/util/fs.h"

namespace vorn_revision::util::fs {

namespace {

constexpr const char* kCaseTarget = "vorn_revision::util::fs";
using util::path::RelativePathBuf;
using vorn_base::io_error::ErrorKind;
using vorn_base::log::Level;

// Empty text counts as zero components here and never reaches path_depth, so an empty root leads
// to nothing being cut from the result.
size_t component_count(std::string_view text) { return text.empty() ? 0 : path::path_depth(text); }

std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // Three names come out as "a, b and c", two as "a and b".
    if (i) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

IoError not_found() { return IoError::custom(ErrorKind::NotFound, "Matching file not found"); }

using PrefixSpelling = std::optional<std::pair<std::string, std::string>>;

// A level's task owns its share of the lookups.
boost::asio::awaitable<PrefixSpelling> resolve_prefix_directory(std::shared_ptr<const CaseVariantLookup> ops,
                                                                ResolvedParent parent, std::string directory) {
  // resolve_directory takes the lookup by reference; the shared pointer in this coroutine's frame
  // keeps it alive until the result is there.
  auto resolving = resolve_directory(*ops, std::move(parent), std::move(directory));
  co_return co_await std::move(resolving);
}

}  // namespace

std::optional<std::string> spelling_to_take(const std::vector<std::string>& names, std::string_view wanted) {
  for (const auto& name : names)
    if (name == wanted) return name;
  // A single name is taken even though its case differs from the wanted one. Foo and FOO for a
  // wanted foo give none.
  if (names.size() == 1) return names.front();
  return std::nullopt;
}

// Tries the whole path first and then cuts one component at a time from the end, so a/b/c is
// followed by a/b and a, and the first hit is the longest. The count belongs to the requested key.
// The spelling is a view into the map, valid until that entry is replaced or the map goes away.
std::optional<std::pair<size_t, std::string_view>> ResolvedPrefixes::longest_prefix_of(std::string_view path) const {
  std::string key(path);
  for (;;) {
    if (auto it = map_.find(key); it != map_.end())
      return std::pair{component_count(it->first), std::string_view(it->second)};
    size_t slash = key.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    key.resize(slash);
  }
}

// Moves components from `remaining` to `working`, which starts at the root and collects on-disk
// spellings. Each step asks for the exact name first and searches for case variants only when that
// fails. It ends with the full spelling or with the first component that cannot be settled.
boost::asio::awaitable<std::expected<RelativePath, IoError>> filesystem_path_and_info(
    const CaseVariantLookup& ops, std::string root, RelativePath path,
    std::shared_ptr<const ResolvedPrefixes> prefixes) {
  const size_t root_components = component_count(root);
  RelativePathBuf working = RelativePathBuf::with_capacity(root.size() + 1 + path.as_str().size());
  working.push(root);
  RelativePath remaining = path;

  if (prefixes) {
    // The lookup uses the path without the root and the spelling goes below the root, so the map's
    // entries must be relative to it. With "SRC" stored as "src", SRC/Lib/x.c continues with
    // working "src" and remaining "Lib/x.c".
    if (auto hit = prefixes->longest_prefix_of(path.as_str())) {
      working.push(hit->second);
      remaining.pop_root_repeat(hit->first);
    }
  }

  while (!remaining.is_root()) {
    std::string name(remaining.pop_root());
    RelativePath here = working.to_path();
    // An exact entry wins at once, so other spellings beside it cause no ambiguity.
    if (co_await ops.holds_name_exactly(here.join(name))) {
      working.push(name);
      continue;
    }
    auto variants = co_await ops.names_folding_to(here, name);
    if (!variants) co_return std::unexpected(IoError::other("Failed to read the directory for case variations"));
    // No variant at all is reported as not found, while a listing that failed is kept apart as a
    // different error.
    if (variants->empty()) co_return std::unexpected(not_found());
    // The exact check has just missed, so this normally picks the only variant; an exact name can
    // still turn up if it was created in between.
    if (auto pick = spelling_to_take(*variants, name)) {
      working.push(*pick);
      continue;
    }
    // For the last component there is nothing below to explore, so the competing spellings are
    // reported directly.
    if (remaining.is_root()) {
      VORN_LOG(Level::Detail, kCaseTarget, "Found ambiguous path case variations for {}", path.as_str());
      co_return std::unexpected(
          IoError::other(fmt::format("Ambiguous case variations for path {}: {} differ only by letter case",
                                     path.as_str(), joined_names(*variants))));
    }

    // Several spellings of a directory, none exact: follow each to see
    // whether the rest of the path exists at all below any of them.
    std::vector<std::string> matched;
    for (const auto& candidate : *variants) {
      std::string dir = join_relative(working.as_str(), candidate);
      VORN_LOG(Level::Detail, kCaseTarget, "Fork case variation check for {:?} in {:?}", remaining.as_str(), dir);
      // Runs the same resolution with the candidate as root, which may fork again further down.
      // `remaining` is already one component shorter, so the recursion ends.
      auto below = co_await filesystem_path_fork(ops, dir, remaining);
      // Any error from the fork counts as no match, including an ambiguity deeper down.
      if (below) {
        VORN_LOG(Level::Detail, kCaseTarget, "Fork found case variation {:?} for {:?} in {:?}", below->as_str(),
                 remaining.as_str(), dir);
        matched.push_back(join_relative(dir, below->as_str()));
      } else {
        VORN_LOG(Level::Detail, kCaseTarget, "Fork found NO case variation for {:?} in {:?}", remaining.as_str(), dir);
      }
    }
    // The forks only decide which error is returned; no path leaves this branch with a spelling.
    if (matched.empty()) co_return std::unexpected(not_found());
    // The folders differ only by letter case; which one the caller means is
    // not ours to guess, even when only one of them holds the rest.
    VORN_LOG(Level::Detail, kCaseTarget, "Found ambiguous path case variations for {}", path.as_str());
    // With Foo and FOO on disk and x only in Foo, foo/x under an empty root names both folders and
    // adds "(only Foo/x holds it)".
    co_return std::unexpected(IoError::other(fmt::format(
        "Ambiguous case variations found for path {}: the folders {} differ only by letter case{}", path.as_str(),
        joined_names(*variants), matched.size() == 1 ? " (only " + matched.front() + " holds it)" : std::string())));
  }

  RelativePath resolved = std::move(working).freeze();
  // The result is relative to the root: for root "src" and path "Foo/x", working may end as
  // "src/foo/x", and dropping one component leaves "foo/x".
  resolved.pop_root_repeat(root_components);
  if (resolved.as_str() != path.as_str())
    VORN_LOG(Level::Detail, kCaseTarget, "Found full path case variation {} for path {} in path {}", resolved.as_str(),
             path.as_str(), root);
  co_return resolved;
}

boost::asio::awaitable<std::expected<RelativePath, IoError>> filesystem_path(
    const CaseVariantLookup& ops, std::string root, RelativePath path,
    std::shared_ptr<const ResolvedPrefixes> prefixes) {
  co_return co_await filesystem_path_and_info(ops, std::move(root), std::move(path), std::move(prefixes));
}

boost::asio::awaitable<std::expected<RelativePath, IoError>> filesystem_path_fork(const CaseVariantLookup& ops,
                                                                                  std::string candidate,
                                                                                  RelativePath remaining) {
  // The remaining path is relative to the candidate, so keys of the outer prefix map would not fit
  // it.
  co_return co_await filesystem_path(ops, std::move(candidate), std::move(remaining), nullptr);
}

std::string_view parent_of(std::string_view path) {
  size_t slash = path.rfind('/');
  // A path without "/" has the empty parent. The result is a view into the caller's text.
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

ResolvedParent resolve_parent(std::string_view parent, const ResolvedPrefixes& prefixes) {
  std::string base(parent);
  if (auto hit = prefixes.longest_prefix_of(parent)) {
    // A shorter ancestor may be all that was resolved: keep the parent's
    // further components, so its children are looked up in the parent itself.
    RelativePath rest = RelativePath::from_str(parent);
    // If only "A" was resolved, to "a", the parent A/B/C keeps B/C as the rest and its base
    // becomes a/B/C.
    rest.pop_root_repeat(hit->first);
    base = join_relative(hit->second, rest.as_str());
    // With the whole parent resolved the rest is empty, and join_relative would have left a "/" at
    // the end.
    if (rest.is_root()) base = std::string(hit->second);
  }
  // Must come before the return, where `base` is moved into the shared pointer.
  RelativePath base_path = RelativePath::from_str(base);
  return ResolvedParent{std::string(parent), std::make_shared<const std::string>(std::move(base)),
                        std::move(base_path)};
}

boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> resolve_directory(
    const CaseVariantLookup& ops, ResolvedParent parent, std::string directory) {
  std::string name(path::name_impl(directory));
  std::string chosen;
  if (co_await ops.holds_name_exactly(parent.base_path.join(name))) {
    chosen = name;
  } else {
    auto variants = co_await ops.names_folding_to(parent.base_path, name);
    if (!variants) co_return std::nullopt;
    auto pick = spelling_to_take(*variants, name);
    if (!pick) co_return std::nullopt;
    chosen = std::move(*pick);
  }
  // The key is the full requested text and the value the full on-disk one: A/B below base "a" with
  // "b" on disk gives (A/B, a/b).
  co_return std::pair{std::move(directory), join_relative(*parent.base, chosen)};
}

void collect(std::optional<std::pair<std::string, std::string>> result, ResolvedPrefixes& prefixes) {
  if (result) prefixes.insert(std::move(result->first), std::move(result->second));
}

boost::asio::awaitable<ResolvedPrefixes> resolve_prefixes(std::shared_ptr<const CaseVariantLookup> ops,
                                                          std::vector<path::DepthPath> prefixes) {
  namespace pa = platform::async;
  // The loop below takes runs of equal depth, so each level must stand together. The stable sort
  // also keeps siblings next to each other if they arrived that way, which lets them share one
  // resolved parent.
  std::stable_sort(prefixes.begin(), prefixes.end(),
                   [](const path::DepthPath& a, const path::DepthPath& b) { return a.depth < b.depth; });
  ResolvedPrefixes resolved;
  size_t begin = 0;
  while (begin < prefixes.size()) {
    size_t end = begin;
    while (end < prefixes.size() && prefixes[end].depth == prefixes[begin].depth) ++end;
    // The map grows only between levels: a level's parents are read from
    // the levels above it while its own lookups run.
    std::vector<PrefixSpelling> found;
    // A task that failed to finish is left out, just like a directory without a single spelling.
    auto keep = [&found](std::expected<PrefixSpelling, pa::JoinError> done) {
      if (done) found.push_back(std::move(*done));
    };
    pa::JoinSet<PrefixSpelling> tasks;
    std::optional<ResolvedParent> parent;
    for (size_t i = begin; i < end; ++i) {
      const std::string_view parent_text = parent_of(prefixes[i].path);
      // Resolved again only when the parent text changes. Reuse is correct because `resolved` does
      // not change within a level.
      if (!parent || parent->parent != parent_text) parent = resolve_parent(parent_text, resolved);
      // The task gets its own copies of the parent and the path, since `parent` may be replaced
      // while it still runs.
      tasks.spawn(vorn_base::runtime::core_runtime(), resolve_prefix_directory(ops, *parent, prefixes[i].path),
                  pa::Locals::current());
      while (auto done = tasks.try_join_next()) keep(std::move(*done));
      // At the limit, waits for one task to finish before starting another.
      while (tasks.size() >= kPrefixTasksInFlight) {
        auto next = co_await tasks.join_next();
        if (!next) break;
        keep(std::move(*next));
      }
    }
    // The level must be finished before its spellings enter the map, because the next level's
    // parents are resolved from them.
    for (;;) {
      auto next = co_await tasks.join_next();
      if (!next) break;
      keep(std::move(*next));
    }
    for (auto& spelling : found) collect(std::move(spelling), resolved);
    begin = end;
  }
  co_return resolved;
}

}  // namespace vorn_revision::util::fs
