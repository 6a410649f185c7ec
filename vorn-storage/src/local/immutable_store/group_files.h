// What the immutable store asks of its group directories and files: the
// level of every group when it opens or reloads (finishing or undoing a level
// change a crashed writer left) with the bucket format version of the whole
// store, and the writing of a group's marked buckets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vorn-storage/src/local/immutable_store.h"

namespace vorn_storage::local::immutable_store {

// <root>/index/<gg>
std::filesystem::path group_dir_of(const std::filesystem::path& root, uint32_t group);

// Without a root every group is empty: `initial_level` and version 5.
LocalResult<Survey> survey_store_groups(std::optional<std::filesystem::path> root, uint64_t initial_level);

// Registers the group's bucket writes with the store lock.
void anchor_group_writes(ImmutableStoreGroup& group, const std::shared_ptr<StoreLock>& lock);

// A reload's new level state of a group.
void reset_group_levels(ImmutableStoreGroup& group, uint64_t level, uint64_t marker_level, uint32_t version);

// Waits until the group has no flush and no bucket write in progress; the
// group's flush lock comes back held.
boost::asio::awaitable<platform::async::MutexGuard> await_group_writes(ImmutableStoreGroup& group);

// One group's share of a flush: takes the group's flush lock once its
// writes in progress have ended, writes every bucket that needs it (fanning
// the group out when a bucket outgrew it; with `sync` the pack files first),
// then lets the store lock go if nothing else holds it.
LocalResult<void> flush_group(std::shared_ptr<ImmutableStoreGroup> group, uint32_t g, std::filesystem::path root,
                              bool sync, std::shared_ptr<StoreLock> lock);

// The delayed flush's writing of group g, bucket by bucket, without sync;
// failures are logged or dropped and the buckets stay marked.
boost::asio::awaitable<void> write_marked_buckets(std::shared_ptr<ImmutableStoreGroup> group, uint32_t g,
                                                  std::filesystem::path root);

}  // namespace vorn_storage::local::immutable_store
