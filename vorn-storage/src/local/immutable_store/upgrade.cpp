// The upgrade of the older layout, where every payload lived in one global
// pack store (<store>/pack), to per-group pack stores. It runs inside the
// opening: each bucket's payloads are copied into its group's pack store, the
// entries repointed and the bucket file written; then the old directory goes.
//
// What the upgrade has done is recorded beside the old pack files, in
// <store>/pack/upgraded/<gg>/:
//   <bb>        the bucket's file was rewritten, durably: skip it next time
//   <bb>.retry  entries whose payload could not be moved (96-byte entries
//               with their old location), written before the bucket file
//   done        every bucket of the group was rewritten
// The old directory is removed only when every group is done and no payload
// is left to move, so a payload that failed to move keeps its only copy and a
// later opening tries again. A bucket is never judged upgraded by what its
// group's pack store holds: a bucket file still naming old locations would
// otherwise be read against the group's pack files.
#include "vorn-storage/src/local/immutable_store.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-io/src/buffer.h"
#include "vorn-io/src/driver.h"
#include "vorn-storage/src/error.h"
#include "vorn-storage/src/fs_util.h"
#include "vorn-storage/src/local/fan_out.h"
#include "vorn-storage/src/local/immutable_store/group_files.h"
#include "vorn-storage/src/local/immutable_store/upgrade_records.h"

namespace vorn_storage::local::immutable_store {

using vorn_base::log::Level;
using vorn_io::driver::IoDriver;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUpgradeLogTarget = "vorn_storage::local::immutable_store";

using UpgradeResult = std::expected<void, LocalImmutableStoreError>;

boost::asio::awaitable<bool> is_dir(fs::path path) {
  auto meta = IoDriver::global().metadata(std::move(path));
  auto got = co_await std::move(meta);
  co_return got&& S_ISDIR(got->st_mode);
}

boost::asio::awaitable<bool> path_exists(fs::path path) {
  auto probe = vorn_storage::fs_util::exists(std::move(path));
  auto there = co_await std::move(probe);
  co_return there&&* there;
}

boost::asio::awaitable<std::expected<void, vorn_base::io_error::IoError>> write_record_file(
    fs::path path, std::vector<uint8_t> bytes) {
  fs::path temp = path;
  temp += ".tmp";
  vorn_io::buffer::BufferList list;
  list.buffers.push_back(Bytes::copy_from(bytes));
  auto writing = IoDriver::global().write_file_segments_atomic(
      std::move(list), vorn_io::buffer::NoHolder{}, std::move(temp), std::move(path),
      vorn_io::file::OpenOptions{.write = true, .create = true, .truncate = true}, true);
  auto written = co_await std::move(writing);
  co_return written;
}

struct BucketUpgrade {
  bool written = false;                     // the bucket file and its marker are on disk
  std::vector<ImmutableStoreEntry> failed;  // entries whose payload stayed behind, with their old location
};

// Moves the payloads of bucket b of group g out of the old pack store.
boost::asio::awaitable<BucketUpgrade> upgrade_bucket(std::shared_ptr<packstore::PackStore> old,
                                                     std::shared_ptr<ImmutableStoreGroup> group, fs::path root,
                                                     uint32_t g, uint32_t b) {
  BucketUpgrade out;
  const fs::path records = upgrade_records_dir(root, g);
  SharedBucket cell = group->bucket(b);
  {
    auto reading = read_bucket(cell);
    auto bucket = co_await std::move(reading);
    bool located = false;
    for (auto it = bucket->entries.begin(); !located && it != bucket->entries.end(); ++it)
      located = it->data.pack_file != 0;
    if (!located) {
      // Nothing names a pack file: nothing to move, nothing to rewrite.
      out.written = true;
      co_return out;
    }
  }
  if (co_await path_exists(records / bucket_marker_name(b))) {
    VORN_LOG(Level::Detail, kUpgradeLogTarget, "Ignore upgrade of packstore for bucket {} {}, already upgraded", g, b);
    out.written = true;
    co_return out;
  }
  {
    auto writing = write_bucket(cell);
    auto bucket = co_await std::move(writing);
    std::optional<std::pair<vorn_base::types::Hash, ImmutableData>> previous;
    const size_t n = bucket->index.size();
    for (size_t i = 0; i < n; ++i) {
      ImmutableStoreEntry& e = entry_at(bucket->entries, bucket->index, i);
      if (e.data.pack_file == 0) continue;
      if (previous && previous->first == e.address.hash) {
        e.data.assign_deduplicated_payload(previous->second);
        continue;
      }
      previous.reset();
      auto loading = old->load(e.data.pack_file, e.data.pack_offset, e.data.size_payload);
      auto bytes = co_await std::move(loading);
      std::optional<std::string> failure;
      std::optional<std::pair<uint32_t, uint32_t>> at;
      if (!bytes) {
        VORN_LOG(Level::Error, kUpgradeLogTarget, "Failed to read payload from old packstore in upgrade: {}",
                 bytes.error().to_string());
        failure.emplace("read");
      } else {
        auto storing = group->packstore.store(std::move(*bytes));
        auto stored = co_await std::move(storing);
        if (!stored) {
          VORN_LOG(Level::Error, kUpgradeLogTarget, "Failed to write payload to group packstore in upgrade: {}",
                   stored.error().to_string());
          failure.emplace("write");
        } else {
          at = *stored;
        }
      }
      if (failure) {
        out.failed.push_back(e);
        e.data.pack_file = 0;
        e.data.pack_offset = 0;
        e.data.flags &= ~FLAG_LOCAL_PAYLOAD;
        continue;
      }
      e.data.pack_file = at->first;
      e.data.pack_offset = at->second;
      previous.emplace(e.address.hash, e.data);
    }
    group->dirty[b].store(true);
  }
  if (!out.failed.empty()) {
    // Before the bucket file forgets the old locations.
    auto recording = write_record_file(records / retry_file_name(b), encode_retry_records(out.failed));
    auto recorded = co_await std::move(recording);
    if (!recorded) {
      VORN_LOG(Level::Error, kUpgradeLogTarget,
               "Failed to record the payloads left in the old packstore for bucket {} {}: {}", g, b,
               recorded.error().to_string());
      co_return out;
    }
  }
  {
    auto locking = fan_out::lock_flush(group->flush_lock, group->write_anchor);
    auto flush_guard = co_await std::move(locking);
    auto reading = read_bucket(cell);
    auto guard = co_await std::move(reading);
    // Durable, so the marker below never stands for a bucket file that a crash could still undo.
    auto writing = ImmutableStoreBucket::serialize(root, group, g, b, std::move(guard), true);
    auto written = co_await std::move(writing);
    if (!written) {
      VORN_LOG(Level::Error, kUpgradeLogTarget, "Failed to write upgraded bucket {} {}: {}", g, b,
               written.error().to_string());
      co_return out;
    }
  }
  auto marking = write_record_file(records / bucket_marker_name(b), {});
  auto marked = co_await std::move(marking);
  out.written = marked.has_value();
  co_return out;
}

// Moves what earlier openings could not: the entries of the group's retry
// files that still have no payload. The number of payloads still left.
boost::asio::awaitable<std::expected<uint64_t, LocalImmutableStoreError>> retry_group(
    std::shared_ptr<packstore::PackStore> old, std::shared_ptr<ImmutableStoreGroup> group, fs::path root, uint32_t g) {
  const fs::path records = upgrade_records_dir(root, g);
  auto listing = IoDriver::global().read_dir(records);
  auto listed = co_await std::move(listing);
  if (!listed) co_return uint64_t{0};
  std::vector<std::string> names;
  vorn_io::dir::DirStream stream = std::move(*listed);
  for (;;) {
    auto next_op = stream.next();
    auto next = co_await std::move(next_op);
    if (!next || !*next) break;
    if ((*next)->name.ends_with(".retry")) names.push_back((*next)->name);
  }
  uint64_t left = 0;
  for (const std::string& name : names) {
    const std::string marker = name.substr(0, name.size() - 6);
    if (!(co_await path_exists(records / marker))) continue;  // the bucket pass redoes it
    auto reading = IoDriver::global().read_file_bytes(records / name);
    auto bytes = co_await std::move(reading);
    if (!bytes) {
      ++left;
      continue;
    }
    auto decoded = decode_retry_records(bytes->span());
    if (!decoded) {
      VORN_LOG(Level::Error, kUpgradeLogTarget, "Unreadable upgrade record {}; the old packstore is kept",
               (records / name).string());
      ++left;
      continue;
    }
    std::vector<ImmutableStoreEntry> still;
    bool changed = false;
    for (const ImmutableStoreEntry& record : *decoded) {
      auto locating = ImmutableStoreGroup::bucket_for_write(group, record.address.hash);
      auto [b, bucket] = co_await std::move(locating);
      if (!bucket->loaded) {
        still.push_back(record);
        continue;
      }
      const LookupResult r =
          lookup(bucket->entries, bucket->index, record.partition, record.address, StoreMatch::MatchFull);
      if (r.matched != StoreMatch::MatchFull) continue;  // gone since: nothing to restore
      ImmutableStoreEntry& e = entry_at(bucket->entries, bucket->index, r.best);
      if (e.data.pack_file != 0 || e.data.is_obliterated() || e.data.size_payload != record.data.size_payload) continue;
      auto loading = old->load(record.data.pack_file, record.data.pack_offset, record.data.size_payload);
      auto payload = co_await std::move(loading);
      if (!payload) {
        VORN_LOG(Level::Error, kUpgradeLogTarget, "Failed to read payload from old packstore in upgrade: {}",
                 payload.error().to_string());
        still.push_back(record);
        continue;
      }
      auto storing = group->packstore.store(std::move(*payload));
      auto at = co_await std::move(storing);
      if (!at) {
        VORN_LOG(Level::Error, kUpgradeLogTarget, "Failed to write payload to group packstore in upgrade: {}",
                 at.error().to_string());
        still.push_back(record);
        continue;
      }
      e.data.pack_file = at->first;
      e.data.pack_offset = at->second;
      e.data.flags |= FLAG_LOCAL_PAYLOAD;
      group->dirty[b].store(true);
      changed = true;
    }
    if (changed) {
      auto flushing = flush_group(group, g, root, true, nullptr);
      auto flushed = co_await std::move(flushing);
      if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    }
    if (still.size() != decoded->size()) {
      if (still.empty()) {
        auto removing = IoDriver::global().remove_file(records / name);
        auto removed = co_await std::move(removing);
        if (!removed) ++left;
      } else {
        auto writing = write_record_file(records / name, encode_retry_records(still));
        (void)co_await std::move(writing);
      }
    }
    left += still.size();
  }
  co_return left;
}

}  // namespace

LocalResult<void> LocalImmutableStore::upgrade_global_packfiles(Shared store, fs::path root, bool claimed) {
  const fs::path old_dir = root / "pack";
  if (!(co_await is_dir(old_dir))) co_return UpgradeResult();
  std::optional<Claim> hold;
  if (!claimed) {
    auto holding = store->hold(true);
    auto held = co_await std::move(holding);
    if (!held) {
      co_return std::unexpected(vorn_error_set::ext::forward_error_any<LocalImmutableStoreError>(
          std::move(held.error()), "Failed to claim the store for a packfile upgrade"));
    }
    hold = std::move(*held);
  }
  if (!(co_await is_dir(old_dir))) co_return UpgradeResult();
  auto loading = store->deserialize_all_buckets();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const auto start = std::chrono::steady_clock::now();

  auto old = std::make_shared<packstore::PackStore>(root);
  auto sizing = old->total_size();
  auto total = co_await std::move(sizing);
  if (!total) {
    // Never taken for empty: the payloads may be there, just unreadable now.
    co_return std::unexpected(LocalImmutableStoreError::internal_with_context(
        std::move(total.error()), "Failed to read the size of the old packstore"));
  }
  if (*total == 0) {
    VORN_LOG(Level::Detail, kUpgradeLogTarget, "Ignore upgrade of packstore, old packstore is empty");
    auto forgetting = old->forget();
    co_await std::move(forgetting);
    auto removing = vorn_storage::fs_util::unlink_recursive(old_dir);
    (void)co_await std::move(removing);
    co_return UpgradeResult();
  }
  VORN_LOG(Level::Error, kUpgradeLogTarget, "Upgrading old global packfiles to new group packfiles");

  uint64_t left = 0;
  bool unwritten = false;
  const auto handle = vorn_base::runtime::runtime();
  for (uint32_t g = 0; g < store->groups_.size(); ++g) {
    std::shared_ptr<ImmutableStoreGroup> group = store->groups_[g];
    const fs::path records = upgrade_records_dir(root, g);
    bool located = false;
    for (uint32_t b = 0; b < group->level.load() && !located; ++b) {
      SharedBucket cell = group->try_bucket(b);
      if (!cell) continue;
      auto reading = read_bucket(cell);
      auto bucket = co_await std::move(reading);
      for (auto it = bucket->entries.begin(); !located && it != bucket->entries.end(); ++it)
        located = it->data.pack_file != 0;
    }
    if (located && !(co_await path_exists(records / kGroupDoneName))) {
      auto making = IoDriver::global().create_dir_all(records);
      auto made = co_await std::move(making);
      if (!made) {
        co_return std::unexpected(LocalImmutableStoreError::internal_with_context(
            std::move(made.error()), "Failed to create the packfile upgrade records"));
      }
      platform::async::JoinSet<BucketUpgrade> tasks;
      const uint64_t level = group->level.load();
      for (uint32_t b = 0; b < level; ++b) {
        auto task = vorn_base::runtime::spawned_task(upgrade_bucket(old, group, root, g, b));
        tasks.spawn(handle, std::move(task).into_awaitable());
      }
      bool group_written = true;
      for (;;) {
        auto next = tasks.join_next();
        auto done = co_await std::move(next);
        if (!done) break;
        group_written = group_written && *done && (*done)->written;
      }
      if (!group_written) {
        unwritten = true;
        continue;
      }
      auto marking = write_record_file(records / kGroupDoneName, {});
      auto marked = co_await std::move(marking);
      if (!marked) {
        unwritten = true;
        continue;
      }
    }
    // What this or an earlier opening could not move is tried (again) now.
    auto retrying = retry_group(old, group, root, g);
    auto retried = co_await std::move(retrying);
    if (!retried) co_return std::unexpected(std::move(retried.error()));
    left += *retried;
  }

  if (unwritten) {
    // A bucket file that was not rewritten still names old locations; the
    // store must not be used with it until an opening finishes its upgrade.
    co_return std::unexpected(
        LocalImmutableStoreError::internal("Failed to write the upgraded bucket files; the next opening tries again"));
  }
  if (left != 0) {
    VORN_LOG(Level::Error, kUpgradeLogTarget,
             "Packstore upgrade left {} payloads in the old packstore {}; it is kept and the next opening tries again",
             left, old_dir.string());
  } else {
    auto forgetting = old->forget();
    co_await std::move(forgetting);
    auto removing = vorn_storage::fs_util::unlink_recursive(old_dir);
    auto removed = co_await std::move(removing);
    if (!removed) {
      co_return std::unexpected(LocalImmutableStoreError::internal_with_context(
          std::move(removed.error()), "Failed to remove old packstore directory"));
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  VORN_LOG(Level::Error, kUpgradeLogTarget, "Packstore upgraded in {:.2f}s", seconds);
  co_return UpgradeResult();
}

}  // namespace vorn_storage::local::immutable_store
