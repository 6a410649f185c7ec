/*
 * Finds out what state the index groups on disk are in when the store opens, and wraps the group's
 * level reset and flushes for the store. The survey reads existing group folders in batches on
 * spawned tasks, sends folders whose level cannot be settled from one read through recovery, and
 * merges the answers into a level pair and set-aside buckets for each group plus a store version.
 * The flush wrappers take the group's flush lock before its write share and let go of both before
 * the store lock may be released.
 */
#include "vorn-storage/src/local/immutable_store/group_files.h"

#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vorn-base/src/runtime.h"
#include "vorn-storage/src/error.h"
#include "vorn-storage/src/local/fan_out.h"
#include "vorn-storage/src/local/immutable_store/bucket.h"

namespace vorn_storage::local::immutable_store {

// Only the low eight bits of the number count, written as two lowercase hex digits: group 10 gives
// index/0a, and 256 would wrap to index/00.
std::filesystem::path group_dir_of(const std::filesystem::path& root, uint32_t group) {
  return root / "index" / fmt::format("{:02x}", group & 0xFF);
}

namespace {

using fan_out::GroupLevel;
// One group's survey result. The group number travels with it because batches finish in any order;
// bit b of `set_aside` stands for bucket b.
struct GroupFound {
  uint32_t group = 0;
  GroupLevel level;
  std::bitset<256> set_aside;
};
using GroupAnswer = std::expected<GroupFound, LocalImmutableStoreError>;

// "index_<bb>.corrupt..." names bucket bb.
std::optional<uint32_t> set_aside_bucket(std::string_view name) {
  constexpr std::string_view prefix = "index_";
  if (name.size() < prefix.size() + 2 || !name.starts_with(prefix)) return std::nullopt;
  uint32_t b = 0;
  // Exactly two lowercase hex digits are read, so the result is at most 255 and fits a 256-bit
  // set. For "index_1f.corrupt" b goes 0, 1, then 1 * 16 + 15 = 31; "index_1F" gives nothing.
  for (char c : name.substr(prefix.size(), 2)) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    b = b * 16 + static_cast<uint32_t>(digit);
  }
  return b;
}

// A bucket file set aside by an earlier run still holds the only references
// to some payloads: the group stays out of compaction until the file is
// repaired and put back.
GroupFound found_in(uint32_t g, GroupLevel level, const std::vector<std::string>& names) {
  GroupFound found{g, level, {}};
  for (const std::string& name : names) {
    // The name must pass this test first, since set_aside_bucket looks only at the prefix and the
    // two digits, not at what follows them. Several files for one bucket set the same bit.
    if (!is_set_aside_bucket_name(name)) continue;
    if (auto b = set_aside_bucket(name)) found.set_aside.set(*b);
  }
  return found;
}

// A group whose folder changed under the read, or that a crashed writer
// left in a level change: recovery (which renames bucket files and writes
// the marker), then the marker and the set-aside files read again.
LocalResult<GroupFound> survey_group_slowly(uint32_t g, std::filesystem::path dir) {
  using Result = GroupAnswer;
  // Recovery has to finish before the two reads below: it can rename bucket files and write the
  // marker, so anything read earlier could describe the old layout.
  auto recovering = fan_out::recover_level_transition(dir, nullptr, true);
  auto recovered = co_await std::move(recovering);
  if (!recovered) {
    co_return std::unexpected(LocalImmutableStoreError::internal_with_context(
        std::move(recovered.error()), "Failed to recover pending level transition for group"));
  }
  auto reading = fan_out::read_group_level(dir);
  auto level = co_await std::move(reading);
  if (!level) {
    co_return std::unexpected(LocalImmutableStoreError::internal_with_context(std::move(level.error()),
                                                                              "Failed to read level marker for group"));
  }
  auto listing = corrupt_buckets_in(dir);
  auto names = co_await std::move(listing);
  if (!names) {
    co_return std::unexpected(LocalImmutableStoreError::internal_with_context(
        std::move(names.error()), "Failed to look for set-aside buckets of group"));
  }
  co_return Result(found_in(g, *level, *names));
}

// Gives one answer per folder read. A failure becomes that group's answer and does not stop the
// rest of the batch.
boost::asio::awaitable<std::vector<GroupAnswer>> survey_groups(
    std::vector<std::pair<uint32_t, std::filesystem::path>> groups) {
  auto reading = fan_out::read_group_folders(std::move(groups));
  std::vector<fan_out::GroupFolder> folders = co_await std::move(reading);
  std::vector<GroupAnswer> answers;
  answers.reserve(folders.size());
  for (const fan_out::GroupFolder& folder : folders) {
    if (!folder.names) {
      answers.push_back(std::unexpected(
          LocalImmutableStoreError::internal_with_context(folder.names.error(), "Failed to read group directory")));
      continue;
    }
    auto level = fan_out::level_of(folder);
    if (!level) {
      answers.push_back(std::unexpected(LocalImmutableStoreError::internal_with_context(
          std::move(level.error()), "Failed to read level marker for group")));
    } else if (!*level) {
      // No level without an error means the single read could not settle it. These groups are
      // recovered one after another within the batch.
      auto slowly = survey_group_slowly(folder.group, folder.dir);
      answers.push_back(co_await std::move(slowly));
    } else if (!*folder.names) {
      answers.push_back(GroupFound{folder.group, **level, {}});
    } else {
      answers.push_back(found_in(folder.group, **level, **folder.names));
    }
  }
  co_return answers;
}

}  // namespace

// Returns the first failure met, in order of task completion rather than group number, and then no
// part of the survey.
LocalResult<Survey> survey_store_groups(std::optional<std::filesystem::path> root, uint64_t initial_level) {
  std::array<GroupLevel, 256> levels{};
  Survey survey;
  if (root) {
    const std::filesystem::path index = *root / "index";
    auto listing = fan_out::existing_group_dirs(index, 256);
    auto existing = co_await std::move(listing);
    using Batch = std::vector<std::pair<uint32_t, std::filesystem::path>>;
    platform::async::JoinSet<std::vector<GroupAnswer>> tasks;
    const auto handle = vorn_base::runtime::runtime();
    Batch batch;
    const auto start_batch = [&] {
      // The exchange hands the full batch to the task and leaves an empty one for the next groups.
      auto task = vorn_base::runtime::spawned_task(survey_groups(std::exchange(batch, {})));
      tasks.spawn(handle, std::move(task).into_awaitable());
    };
    for (uint32_t g = 0; g < 256; ++g) {
      // A group known to have no folder is not read and keeps its default level. If the listing
      // itself failed, all 256 are read.
      if (existing && !(*existing)[g]) continue;
      batch.emplace_back(g, fan_out::group_dir_path(index, g));
      if (batch.size() == fan_out::kGroupsPerFolderRead) start_batch();
    }
    if (!batch.empty()) start_batch();
    std::optional<LocalImmutableStoreError> first;
    // Joining goes on after an error until no task is left, so no recovery is still renaming files
    // when the survey returns.
    for (;;) {
      auto next = tasks.join_next();
      auto done = co_await std::move(next);
      if (!done) break;
      if (!*done) {
        // A task that failed as a whole gives no answers for its groups, so it must fail the
        // survey.
        if (!first)
          first.emplace(LocalImmutableStoreError::internal_with_context(std::move(done->error()), "level marker task"));
        continue;
      }
      for (GroupAnswer& answer : **done) {
        if (!answer) {
          if (!first) first.emplace(std::move(answer.error()));
        } else {
          levels[answer->group] = answer->level;
          survey.set_aside[answer->group] = answer->set_aside;
        }
      }
    }
    if (first) co_return std::unexpected(std::move(*first));
  }

  bool any_marked = false;
  bool all_absent = true;
  for (const GroupLevel& l : levels) {
    any_marked = any_marked || l.kind == GroupLevel::Kind::Marked;
    all_absent = all_absent && l.kind == GroupLevel::Kind::Absent;
  }
  uint64_t empty_level = initial_level;
  // Reached when some group has a folder but none has a marker. If no older bucket is found, the
  // store is taken as version 4 and its absent groups start at 256 buckets, like the unmarked
  // ones. With any marker, or with all groups absent, absent groups start at `initial_level`.
  if (!all_absent && !any_marked) {
    bool older = false;
    if (root) {
      const std::filesystem::path index = *root / "index";
      auto checking = vorn_base::runtime::runtime().spawn_blocking(
          vorn_base::runtime::spawned_blocking_task([index] { return detect_any_older_immutable_bucket(index); }));
      auto joining = checking.join();
      auto checked = co_await std::move(joining);
      older = checked && *checked;
    }
    if (!older) {
      survey.version = 4;
      empty_level = 256;
    }
  }
  for (uint32_t g = 0; g < 256; ++g) {
    // Each pair is the level in use and the level of the marker on disk, 0 for none. A marker of
    // 64 gives {64, 64}; an unmarked folder gives {256, 0}, which fan_out_uncommitted does not
    // count as an unfinished fan-out.
    switch (levels[g].kind) {
      case GroupLevel::Kind::Marked: survey.levels[g] = {levels[g].level, levels[g].level}; break;
      case GroupLevel::Kind::Unmarked: survey.levels[g] = {256, 0}; break;
      case GroupLevel::Kind::Absent: survey.levels[g] = {empty_level, 0}; break;
    }
  }
  co_return survey;
}

// `lock` is dereferenced, so it must not be null here, whereas flush_group accepts a null one.
void anchor_group_writes(ImmutableStoreGroup& group, const std::shared_ptr<StoreLock>& lock) {
  fan_out::anchor_writes(group.write_anchor, *lock);
}

// Takes no lock itself; the caller must hold the flush lock, under which the committed and pending
// levels change. Clearing the pending level drops any memory of a commit whose renames were
// unfinished.
void reset_group_levels(ImmutableStoreGroup& group, uint64_t level, uint64_t marker_level, uint32_t version) {
  group.level.store(level);
  group.committed_level = marker_level;
  group.pending_level = 0;
  group.version.store(version);
}

// The caller receives the flush lock's guard, and no other flush of the group can start until it
// is dropped.
boost::asio::awaitable<platform::async::MutexGuard> await_group_writes(ImmutableStoreGroup& group) {
  auto waiting = fan_out::await_bucket_write(group.flush_lock, group.write_anchor);
  auto guard = co_await std::move(waiting);
  co_return guard;
}

// A null `lock` skips the release. The release is also tried after a failed flush, whose error is
// still returned.
LocalResult<void> flush_group(std::shared_ptr<ImmutableStoreGroup> group, uint32_t g, std::filesystem::path root,
                              bool sync, std::shared_ptr<StoreLock> lock) {
  std::expected<void, LocalImmutableStoreError> result;
  {
    // The inner scope ends the write share and then the flush lock before release_if_clean runs; a
    // share still held would count as a write in progress. `group` is copied into the flush
    // because both holds refer to it until then.
    auto locking = fan_out::lock_flush(group->flush_lock, group->write_anchor);
    auto flush_guard = co_await std::move(locking);
    auto share = fan_out::write_share(group->write_anchor);
    auto flushing = flush_locked_group(group, g, root, sync);
    result = co_await std::move(flushing);
  }
  // Once the group's files are written, the lock may go if nothing else needs it.
  if (lock) lock->release_if_clean();
  co_return result;
}

// Takes no lock here, as flush_delayed_buckets works under the flush lock itself, and returns no
// error: buckets that fail stay marked for a later flush.
boost::asio::awaitable<void> write_marked_buckets(std::shared_ptr<ImmutableStoreGroup> group, uint32_t g,
                                                  std::filesystem::path root) {
  auto writing = ImmutableStoreGroup::flush_delayed_buckets(std::move(group), g, std::move(root));
  co_await std::move(writing);
}

}  // namespace vorn_storage::local::immutable_store
