#include "vorn-storage/src/local/immutable_store/group_files.h"

#include <algorithm>
#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vorn-base/src/runtime.h"
#include "vorn-base/src/text.h"
#include "vorn-io/src/driver.h"
#include "vorn-storage/src/error.h"
#include "vorn-storage/src/local/fan_out.h"
#include "vorn-storage/src/local/immutable_store/bucket.h"

namespace vorn_storage::local::immutable_store {

std::filesystem::path group_dir_of(const std::filesystem::path& root, uint32_t group) {
  return root / "index" / fmt::format("{:02x}", group & 0xFF);
}

namespace {

using fan_out::GroupLevel;
using vorn_base::io_error::ErrorKind;
using vorn_base::io_error::IoError;
using vorn_base::types::bytes::Bytes;
using vorn_io::driver::IoDriver;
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
  for (char c : name.substr(prefix.size(), 2)) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    b = b * 16 + static_cast<uint32_t>(digit);
  }
  return b;
}

// What one listing of a group's folder shows.
struct GroupListing {
  bool pending = false;  // a level change a crashed writer left
  bool marker = false;
  bool buckets = false;
  std::vector<std::string> set_aside;
};

// A group's folder as the survey reads it on a pool thread: its listing
// (none without a folder) and, when that shows a marker and no pending
// change, the marker's bytes.
struct GroupRead {
  uint32_t group = 0;
  std::filesystem::path dir;
  std::expected<std::optional<GroupListing>, IoError> listing;
  std::optional<std::expected<Bytes, IoError>> marker;
};

GroupRead read_group(uint32_t g, std::filesystem::path dir, vorn_io::psync::PsyncDriver& backend) {
  GroupRead read{g, std::move(dir), std::optional<GroupListing>(), std::nullopt};
  auto names = backend.list_names(read.dir);
  if (!names) {
    if (names.error().kind() != ErrorKind::NotFound) read.listing = std::unexpected(std::move(names.error()));
    return read;
  }
  GroupListing found;
  for (const auto& entry : *names) {
    const std::string& name = entry.name;
    if (name == "level.pending") found.pending = true;
    if (name == "level") found.marker = true;
    if (is_set_aside_bucket_name(name)) found.set_aside.push_back(name);
    if (!found.buckets && vorn_base::text::is_valid_utf8(name) && fan_out::is_bucket_file_name(name))
      found.buckets = true;
  }
  std::sort(found.set_aside.begin(), found.set_aside.end());
  if (found.marker && !found.pending) read.marker = backend.read_file_bytes(read.dir / "level");
  read.listing = std::move(found);
  return read;
}

// The level when the read answers it; none when recovery must run first, or
// the marker went away after the listing.
std::expected<std::optional<GroupLevel>, IoError> level_of(const GroupListing& listing,
                                                           std::optional<std::expected<Bytes, IoError>>& marker) {
  using Result = std::expected<std::optional<GroupLevel>, IoError>;
  if (listing.pending) return Result(std::nullopt);
  if (!listing.marker) return Result(listing.buckets ? GroupLevel::unmarked() : GroupLevel::absent());
  if (!*marker) {
    if (marker->error().kind() == ErrorKind::NotFound) return Result(std::nullopt);
    return std::unexpected(std::move(marker->error()));
  }
  auto level = fan_out::parse_level_header((*marker)->span());
  if (!level) return std::unexpected(std::move(level.error()));
  return Result(GroupLevel::marked(*level));
}

// A group whose folder changed under the read, or that a crashed writer
// left in a level change: recovery (which renames bucket files and writes
// the marker), then the marker and the set-aside files read again.
LocalResult<GroupFound> survey_group_slowly(uint32_t g, std::filesystem::path dir) {
  using Result = GroupAnswer;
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
  GroupFound found{g, *level, {}};
  for (const std::string& name : *names) {
    if (auto b = set_aside_bucket(name)) found.set_aside.set(*b);
  }
  co_return Result(std::move(found));
}

// Every open surveys all 256 groups; a pool job lists and reads several of
// them, one after another, so that each costs its system calls rather than
// hand-offs between threads.
constexpr uint32_t kGroupsPerJob = 16;

boost::asio::awaitable<std::vector<GroupAnswer>> survey_groups(
    std::vector<std::pair<uint32_t, std::filesystem::path>> groups) {
  auto reading = IoDriver::global().run_together(
      [groups = std::move(groups)](const std::shared_ptr<vorn_io::psync::PsyncDriver>& backend) {
        std::vector<GroupRead> reads;
        reads.reserve(groups.size());
        for (const auto& [g, dir] : groups) reads.push_back(read_group(g, dir, *backend));
        return reads;
      });
  std::vector<GroupRead> reads = co_await std::move(reading);
  std::vector<GroupAnswer> answers;
  answers.reserve(reads.size());
  for (GroupRead& read : reads) {
    if (!read.listing) {
      answers.push_back(std::unexpected(LocalImmutableStoreError::internal_with_context(
          std::move(read.listing.error()), "Failed to read group directory")));
      continue;
    }
    if (!*read.listing) {
      answers.push_back(GroupFound{read.group, GroupLevel::absent(), {}});
      continue;
    }
    auto level = level_of(**read.listing, read.marker);
    if (!level) {
      answers.push_back(std::unexpected(LocalImmutableStoreError::internal_with_context(
          std::move(level.error()), "Failed to read level marker for group")));
      continue;
    }
    if (!*level) {
      auto slowly = survey_group_slowly(read.group, read.dir);
      answers.push_back(co_await std::move(slowly));
      continue;
    }
    // A bucket file set aside by an earlier run still holds the only
    // references to some payloads: the group stays out of compaction until
    // the file is repaired and put back.
    GroupFound found{read.group, **level, {}};
    for (const std::string& name : (*read.listing)->set_aside) {
      if (auto b = set_aside_bucket(name)) found.set_aside.set(*b);
    }
    answers.push_back(std::move(found));
  }
  co_return answers;
}

}  // namespace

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
      auto task = vorn_base::runtime::spawned_task(survey_groups(std::exchange(batch, {})));
      tasks.spawn(handle, std::move(task).into_awaitable());
    };
    for (uint32_t g = 0; g < 256; ++g) {
      if (existing && !(*existing)[g]) continue;
      batch.emplace_back(g, fan_out::group_dir_path(index, g));
      if (batch.size() == kGroupsPerJob) start_batch();
    }
    if (!batch.empty()) start_batch();
    std::optional<LocalImmutableStoreError> first;
    for (;;) {
      auto next = tasks.join_next();
      auto done = co_await std::move(next);
      if (!done) break;
      if (!*done) {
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
    switch (levels[g].kind) {
      case GroupLevel::Kind::Marked: survey.levels[g] = {levels[g].level, levels[g].level}; break;
      case GroupLevel::Kind::Unmarked: survey.levels[g] = {256, 0}; break;
      case GroupLevel::Kind::Absent: survey.levels[g] = {empty_level, 0}; break;
    }
  }
  co_return survey;
}

void anchor_group_writes(ImmutableStoreGroup& group, const std::shared_ptr<StoreLock>& lock) {
  fan_out::anchor_writes(group.write_anchor, *lock);
}

void reset_group_levels(ImmutableStoreGroup& group, uint64_t level, uint64_t marker_level, uint32_t version) {
  group.level.store(level);
  group.committed_level = marker_level;
  group.pending_level = 0;
  group.version.store(version);
}

boost::asio::awaitable<platform::async::MutexGuard> await_group_writes(ImmutableStoreGroup& group) {
  auto waiting = fan_out::await_bucket_write(group.flush_lock, group.write_anchor);
  auto guard = co_await std::move(waiting);
  co_return guard;
}

LocalResult<void> flush_group(std::shared_ptr<ImmutableStoreGroup> group, uint32_t g, std::filesystem::path root,
                              bool sync, std::shared_ptr<StoreLock> lock) {
  std::expected<void, LocalImmutableStoreError> result;
  {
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

boost::asio::awaitable<void> write_marked_buckets(std::shared_ptr<ImmutableStoreGroup> group, uint32_t g,
                                                  std::filesystem::path root) {
  auto writing = ImmutableStoreGroup::flush_delayed_buckets(std::move(group), g, std::move(root));
  co_await std::move(writing);
}

}  // namespace vorn_storage::local::immutable_store
