#include "vorn-storage/src/local/immutable_store/group_files.h"

// GCC 12 misreads the coroutine frame allocator of Asio awaitables here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

namespace vorn_storage::local::immutable_store {

std::filesystem::path group_dir_of(const std::filesystem::path& root, uint32_t group) {
  return root / "index" / fmt::format("{:02x}", group & 0xFF);
}

LocalResult<Survey> survey_store_groups(std::optional<std::filesystem::path> root, uint64_t initial_level) {
  Survey survey;
  for (auto& pair : survey.levels) pair = {initial_level, 0};
  if (!root) co_return survey;
  co_return std::unexpected(LocalImmutableStoreError::internal("Opening a store on disk is not available yet: the group directories cannot be surveyed"));
}

void anchor_group_writes(ImmutableStoreGroup&, const std::shared_ptr<StoreLock>&) {}

void reset_group_levels(ImmutableStoreGroup& group, uint64_t level, uint64_t marker_level, uint32_t version) {
  group.level.store(level);
  group.committed_level = marker_level;
  group.pending_level = 0;
  group.version.store(version);
}

boost::asio::awaitable<platform::async::MutexGuard> await_group_writes(ImmutableStoreGroup& group) {
  auto locking = group.flush_lock->lock();
  auto guard = co_await std::move(locking);
  co_return guard;
}

LocalResult<void> flush_group(std::shared_ptr<ImmutableStoreGroup>, uint32_t, std::filesystem::path, bool,
                              std::shared_ptr<StoreLock>) {
  co_return std::unexpected(LocalImmutableStoreError::internal("Flushing a group is not available yet"));
}

boost::asio::awaitable<void> write_marked_buckets(std::shared_ptr<ImmutableStoreGroup>, uint32_t,
                                                  std::filesystem::path) {
  co_return;
}

}  // namespace vorn_storage::local::immutable_store
