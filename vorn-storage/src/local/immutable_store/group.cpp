#include "vorn-storage/src/local/immutable_store/group.h"

// GCC 12 misreads the coroutine frame allocator of Asio awaitables here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-storage/src/maintenance.h"

namespace vorn_storage::local::immutable_store {

namespace {

using vorn_base::log::Level;
constexpr std::string_view kTarget = "vorn_storage::local::immutable_store";

}  // namespace

ImmutableStoreGroup::ImmutableStoreGroup(std::optional<std::filesystem::path> group_dir, uint64_t level_,
                                         uint64_t committed_level_, uint64_t bucket_capacity_, uint32_t version_,
                                         std::shared_ptr<maintenance::GcCounters> counters)
    : level(level_),
      bucket_capacity(bucket_capacity_ == 0 ? 1 : bucket_capacity_),
      committed_level(committed_level_),
      version(version_),
      packstore(std::move(group_dir), std::move(counters)) {}

SharedBucket ImmutableStoreGroup::bucket(uint32_t i) {
  std::lock_guard lock(slot_mutex_);
  SharedBucket& slot = slots_[i & 0xFF];
  if (!slot) slot = std::make_shared<BucketCell>();
  return slot;
}

SharedBucket ImmutableStoreGroup::try_bucket(uint32_t i) const {
  std::lock_guard lock(slot_mutex_);
  return slots_[i & 0xFF];
}

PendingFlush ImmutableStoreGroup::pending_flush() const noexcept {
  bool access = false;
  for (size_t i = 0; i < 256; ++i) {
    if (dirty[i].load()) return PendingFlush::Dirty;
    access = access || access_dirty[i].load();
  }
  return access ? PendingFlush::Access : PendingFlush::None;
}

boost::asio::awaitable<std::expected<size_t, LocalImmutableStoreError>> ImmutableStoreGroup::clear_lost_payloads(
    BucketEntries& entries, const RecordedSizes& sizes, uint32_t group_number, uint32_t bucket_number) {
  using Result = std::expected<size_t, LocalImmutableStoreError>;
  if (sizes.kind == RecordedSizes::Kind::None) co_return Result(0);
  if (sizes.kind == RecordedSizes::Kind::Some) {
    auto check = packstore.short_of(sizes.records);
    auto short_of = co_await std::move(check);
    if (!short_of) {
      co_return std::unexpected(
          LocalImmutableStoreError::internal_with_context(std::move(short_of.error()), "Failed reading packfile lengths"));
    }
    if (!*short_of) co_return Result(0);
  }
  auto lengths_op = packstore.opened_lengths();
  auto lengths = co_await std::move(lengths_op);
  if (!lengths) {
    co_return std::unexpected(
        LocalImmutableStoreError::internal_with_context(std::move(lengths.error()), "Failed reading packfile lengths"));
  }
  size_t cleared = 0;
  for (auto& entry : entries.iter_mut()) {
    ImmutableData& data = entry.data;
    if (data.pack_file == 0) continue;
    const uint64_t length = data.pack_file <= lengths->size() ? (*lengths)[data.pack_file - 1] : 0;
    if (uint64_t{data.pack_offset} + data.size_payload > length) {
      data.pack_offset = 0;
      data.pack_file = 0;
      data.flags &= ~FLAG_LOCAL_PAYLOAD;
      ++cleared;
    }
  }
  if (cleared > 0) {
    VORN_LOG(Level::Warn, kTarget,
             "Cleared {} payload locations past the end of their packfile in group {} bucket {}, as left by a crash; "
             "the payloads are stored again when next fetched",
             cleared, group_number, bucket_number);
  }
  co_return Result(cleared);
}

boost::asio::awaitable<std::expected<void, LocalImmutableStoreError>> ImmutableStoreGroup::flush_packstore() {
  auto flush = packstore.flush_all(true);
  auto flushed = co_await std::move(flush);
  if (!flushed) {
    co_return std::unexpected(
        LocalImmutableStoreError::internal_with_context(std::move(flushed.error()), "Failed syncing packfiles"));
  }
  co_return std::expected<void, LocalImmutableStoreError>();
}

}  // namespace vorn_storage::local::immutable_store
