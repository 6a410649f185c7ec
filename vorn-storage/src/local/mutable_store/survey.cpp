/*
 * Finds the level at which each of the 256 groups is stored, and the store version that follows
 * from it. survey_groups splits the existing group folders into batches and reads each batch in
 * its own task through survey_together, which passes a group caught in a level change to
 * survey_group. The tasks share nothing: they return answers tagged with the group number, and
 * survey_groups alone merges them. Groups without a folder get their level last, because their
 * default depends on what the others turned out to be.
 */
#include "vorn-storage/src/local/mutable_store/store.h"

#include <utility>
#include <vector>

#include "platform/async/join_set.h"
#include "vorn-base/src/runtime.h"
#include "vorn-storage/src/error.h"
#include "vorn-storage/src/fs_util.h"
#include "vorn-storage/src/local/fan_out.h"

namespace vorn_storage::local::mutable_store {

namespace fs = std::filesystem;

namespace {

using GroupAnswer = std::pair<uint32_t, std::expected<fan_out::GroupLevel, LocalMutableStoreError>>;

// Finishes an interrupted fan-out commit of the group first, so the level
// read is the one its files follow.
boost::asio::awaitable<GroupAnswer> survey_group(fs::path dir, uint32_t g) {
  auto probing = vorn_storage::fs_util::exists(dir);
  auto there = co_await std::move(probing);
  if (!there) {
    co_return GroupAnswer{g, std::unexpected(LocalMutableStoreError::internal_with_context(
                                 std::move(there).error(), "Failed to read group directory"))};
  }
  // A missing folder is a normal answer, not a failure, and it ends the work before recovery looks
  // for files there.
  if (!*there) co_return GroupAnswer{g, fan_out::GroupLevel::absent()};
  auto recovering = fan_out::recover_level_transition(dir, nullptr, true);
  auto recovered = co_await std::move(recovering);
  if (!recovered) {
    co_return GroupAnswer{g,
                          std::unexpected(LocalMutableStoreError::internal_with_context(
                              std::move(recovered).error(), "Failed to recover pending level transition for group"))};
  }
  auto reading = fan_out::read_group_level(dir);
  auto level = co_await std::move(reading);
  if (!level) {
    co_return GroupAnswer{g, std::unexpected(LocalMutableStoreError::internal_with_context(
                                 std::move(level).error(), "Failed to read level marker for group"))};
  }
  co_return GroupAnswer{g, std::move(*level)};
}

// The groups read together; a group left in a level change, or whose
// folder changed under the read, goes through survey_group.
boost::asio::awaitable<std::vector<GroupAnswer>> survey_together(std::vector<std::pair<uint32_t, fs::path>> groups) {
  auto reading = fan_out::read_group_folders(std::move(groups));
  std::vector<fan_out::GroupFolder> folders = co_await std::move(reading);
  std::vector<GroupAnswer> answers;
  answers.reserve(folders.size());
  for (const fan_out::GroupFolder& folder : folders) {
    // A folder that cannot be read becomes the answer for its own group, and the rest of the batch
    // is still surveyed.
    if (!folder.names) {
      answers.push_back(GroupAnswer{folder.group, std::unexpected(LocalMutableStoreError::internal_with_context(
                                                      folder.names.error(), "Failed to read group directory"))});
      continue;
    }
    auto level = fan_out::level_of(folder);
    if (!level) {
      answers.push_back(
          GroupAnswer{folder.group, std::unexpected(LocalMutableStoreError::internal_with_context(
                                        std::move(level).error(), "Failed to read level marker for group"))});
    } else if (!*level) {
      // An empty level means that the folder listing could not settle it. The slow path looks at
      // the disk afresh and completes a pending commit before reading the marker.
      auto slowly = survey_group(folder.dir, folder.group);
      answers.push_back(co_await std::move(slowly));
    } else {
      answers.push_back(GroupAnswer{folder.group, **level});
    }
  }
  co_return answers;
}

}  // namespace

// Without a root all groups are absent, so they take the initial level and the version is
// LazyFanOut. The levels returned are in group order.
LocalResult<Survey> survey_groups(std::shared_ptr<const fs::path> root, MutableStoreOptions options,
                                  MutableStoreVersion version) {
  std::vector<fan_out::GroupLevel> found(256, fan_out::GroupLevel::absent());
  bool index_exists = false;
  if (root) {
    const fs::path index_dir = *root / "index";
    auto probing = vorn_storage::fs_util::exists(index_dir);
    auto probe = co_await std::move(probing);
    // A failed probe counts as no index here instead of ending the survey.
    index_exists = probe && *probe;
    auto listing = fan_out::existing_group_dirs(index_dir, 256);
    auto existing = co_await std::move(listing);
    platform::async::JoinSet<std::vector<GroupAnswer>> set;
    auto rt = vorn_base::runtime::runtime();
    std::vector<std::pair<uint32_t, fs::path>> batch;
    const auto start_batch = [&] {
      // The exchange hands the collected groups to the task and leaves an empty batch for the next
      // ones.
      auto task = vorn_base::runtime::spawned_task(survey_together(std::exchange(batch, {})));
      set.spawn(rt, std::move(task).into_awaitable());
    };
    for (uint32_t g = 0; g < 256; ++g) {
      // If the listing itself failed, no group is left out; reading each folder then decides
      // whether it exists.
      if (existing && !(*existing)[g]) continue;
      batch.emplace_back(g, fan_out::group_dir_path(index_dir, g));
      if (batch.size() == fan_out::kGroupsPerFolderRead) start_batch();
    }
    // The last batch is usually shorter and would otherwise never be started.
    if (!batch.empty()) start_batch();
    std::optional<LocalMutableStoreError> failure;
    // The loop goes on after a failure until the set is empty, so all tasks have ended before this
    // returns. Only the first failure to arrive is kept.
    for (;;) {
      auto joining = set.join_next();
      auto next = co_await std::move(joining);
      if (!next) break;
      // Here the task itself failed, so there are no answers at all from its batch; errors of
      // single groups come inside the answers below.
      if (!*next) {
        if (!failure) {
          failure = LocalMutableStoreError::internal_with_context(std::move(*next).error(), "level marker task");
        }
        continue;
      }
      for (auto& [g, level] : **next) {
        if (!level) {
          if (!failure) failure = std::move(level).error();
          continue;
        }
        found[g] = std::move(*level);
      }
    }
    if (failure) co_return std::unexpected(std::move(*failure));
  }

  bool any_marked = false;
  for (const auto& level : found) any_marked |= level.kind == fan_out::GroupLevel::Kind::Marked;
  Survey survey;
  uint64_t default_level = options.initial_level;
  survey.store_version = MutableStoreVersion::LazyFanOut;
  // Absent groups start at 256 only if the store is at TypedItems, has an index and shows no
  // marker. A single marked group is enough to treat it as LazyFanOut and give absent groups the
  // initial level.
  if (!any_marked && index_exists && version == MutableStoreVersion::TypedItems) {
    default_level = 256;
    survey.store_version = MutableStoreVersion::TypedItems;
  }
  survey.levels.reserve(256);
  for (const auto& level : found) {
    if (level.kind == fan_out::GroupLevel::Kind::Marked) {
      // The pair is the current level and the committed one. A group marked 32 gives {32, 32};
      // files without a marker give {256, 0}, as no level was ever committed for them.
      survey.levels.push_back(GroupLevels{level.level, level.level});
    } else if (level.kind == fan_out::GroupLevel::Kind::Unmarked) {
      survey.levels.push_back(GroupLevels{256, 0});
    } else {
      survey.levels.push_back(GroupLevels{default_level, 0});
    }
  }
  co_return survey;
}

}  // namespace vorn_storage::local::mutable_store
