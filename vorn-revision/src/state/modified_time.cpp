/*
 * Keeps a modified time per path and uses it to avoid reading files that have not changed. A check
 * goes from cheap to costly: size, recorded time, hashes at hand, then the file's content. A
 * recorded time is of use only if no later write can carry the same one, so times are compared
 * with a clock floor stamped on a probe file, or an unfiltered batch waits briefly for the file
 * system's clock to pass them. Failed record reads and writes are not reported, because a missing
 * record just leads to a content comparison.
 */
#include "vorn-revision/src/state/modified_time.h"

#include <array>
#include <chrono>
#include <cstring>

#include "platform/async/join_set.h"
#include "platform/async/task_local.h"
#include "platform/async/time.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-io/src/driver.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/store/handles.h"
#include "vorn-revision/src/util/time.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::state {

namespace {

using fs::filesystem_provider::NodeComparison;
using fs::filesystem_provider::SharedOperation;
using util::path::RelativePath;
using vorn_io::driver::IoDriver;
using vorn_storage::write::ContentHashes;
using vorn_storage::write::Decision;
namespace pa = platform::async;

constexpr uint32_t kRecordKeyType = 0;
constexpr int kSettleAttempts = 10;  // 1 ms apart: the settle wait stays within 10 ms

// Goes into every key ahead of the instance id and the path. Changing it, or the order of the
// three, moves all keys, and earlier records then read as absent.
constexpr std::array<uint8_t, 3> kKeyTag{'w', 'y', 'v'};

// Without an execution context the answer is false, so writes go ahead.
bool in_dry_run() {
  auto command = runtime::try_execution_context();
  return command && command->global_args.dry_run;
}

}  // namespace

// Lowercasing makes paths that differ only in case share one record, while the instance id keeps
// the records of different instances apart.
Hash file_modified_time_key(const std::array<uint8_t, 16>& instance_id, const util::path::RelativePath& path) {
  const std::string_view lower = path.as_lowercase_str();
  return vorn_storage::hash::hash_function_args_slice(
      kKeyTag, instance_id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(lower.data()), lower.size()));
}

namespace {

// The time fills the first eight bytes, lowest byte first, and the rest stays zero;
// file_modified_time reverses this. A time of 1000, 0x3E8, is stored as E8 03 followed by zeros.
Hash record_value(uint64_t time) {
  Hash value = Hash::zero();
  for (size_t i = 0; i < 8; ++i) value.bytes[i] = static_cast<uint8_t>(time >> (8 * i));
  return value;
}

// Writes one entry after another, so a later entry for the same key replaces an earlier one. A
// failed write does not stop the rest.
boost::asio::awaitable<void> store_group(std::shared_ptr<vorn_storage::mutable_store::MutableStore> store,
                                         vorn_base::types::Partition repository,
                                         std::vector<RecordedModifiedTimes::Entry> entries) {
  const store::handles::WriteHandle handle(std::move(store));
  for (const auto& entry : entries) {
    auto writing = handle.store(repository, entry.key, record_value(entry.time), kRecordKeyType);
    (void)co_await std::move(writing);
  }
}

// Stamps the probe until it reads later than `newest`: at most ten times and
// at most 10 ms, whichever ends first.
boost::asio::awaitable<void> wait_until_settled(const std::filesystem::path& probe, uint64_t newest) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleAttempts);
  for (int attempt = 0; attempt < kSettleAttempts && std::chrono::steady_clock::now() < deadline; ++attempt) {
    auto stamping = stamp_probe(probe);
    auto stamped = co_await std::move(stamping);
    // Equality is not enough. If newest is 5000, another write in that millisecond would also show
    // 5000 and match the record, so the probe has to read at least 5001. A failed stamp uses up an
    // attempt.
    if (stamped && *stamped > newest) break;
    auto sleeping = pa::sleep(std::chrono::milliseconds(1));
    co_await std::move(sleeping);
  }
  (void)co_await IoDriver::global().remove_file(probe);
}

}  // namespace

// Returns 0 alike for no store, a failed load and no record, which is why file_modification does
// not accept 0 as a match.
boost::asio::awaitable<uint64_t> file_modified_time(const repository::context::RepositoryContext& context,
                                                    const RelativePath& path) {
  if (!context.mutable_store) co_return 0;
  auto loading =
      store::handles::ReadHandle(context.mutable_store)
          .load(context.root_repository_id, file_modified_time_key(context.instance_id, path), kRecordKeyType);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return 0;
  uint64_t time = 0;
  for (size_t i = 0; i < 8; ++i) time |= static_cast<uint64_t>(loaded->bytes[i]) << (8 * i);
  co_return time;
}

boost::asio::awaitable<void> file_modified_time_store(const repository::context::RepositoryContext& context,
                                                      const RelativePath& path, uint64_t time) {
  auto store = context.try_mutable_store_arc();
  if (!store || in_dry_run()) co_return;
  auto writing = store::handles::WriteHandle(std::move(store))
                     .store(context.root_repository_id, file_modified_time_key(context.instance_id, path),
                            record_value(time), kRecordKeyType);
  (void)co_await std::move(writing);
}

boost::asio::awaitable<void> RecordedModifiedTimes::store(
    std::shared_ptr<const repository::context::RepositoryContext> context) {
  // Taken before the checks, so a dry run or a missing context empties the list too.
  std::vector<Entry> entries = take();
  if (entries.empty() || in_dry_run() || !context) co_return;
  auto store = context->try_mutable_store_arc();
  if (!store) co_return;
  uint64_t newest = 0;
  std::array<std::vector<Entry>, 256> buckets;
  for (const auto& entry : entries) {
    newest = std::max(newest, entry.time);
    // Grouping by the key's first byte puts entries with the same key into one task in the order
    // they were recorded, so the last one wins. Spread over several tasks, their order would be
    // open.
    buckets[entry.key.bytes[0]].push_back(entry);
  }
  pa::JoinSet<void> writers;
  for (auto& bucket : buckets) {
    if (bucket.empty()) continue;
    writers.spawn(vorn_base::runtime::core_runtime(),
                  store_group(store, context->root_repository_id, std::move(bucket)), pa::Locals::current());
  }
  for (;;) {
    auto joining = writers.join_next();
    if (!(co_await std::move(joining))) break;
  }
  // A batch filtered by a clock floor is safe already; an unfiltered one
  // waits until a write now would show a later time than any it recorded.
  if (limit_ != std::numeric_limits<uint64_t>::max()) co_return;
  auto probe = modified_time_probe_path(*context);
  if (!probe) co_return;
  auto settling = wait_until_settled(*probe, newest);
  co_await std::move(settling);
}

void RecordedModifiedTimes::record(const repository::context::RepositoryContext& context,
                                   const util::path::RelativePath& path, uint64_t time) {
  push(Entry{file_modified_time_key(context.instance_id, path), time});
}

void RecordedModifiedTimes::push(Entry entry) {
  // The limit is exclusive: with a floor of 5000, a time of 4999 is kept and 5000 is dropped,
  // since a later write in that millisecond could show the same time.
  if (entry.time >= limit_) return;
  std::lock_guard lock(mu_);
  entries_.push_back(entry);
}

std::vector<RecordedModifiedTimes::Entry> RecordedModifiedTimes::take() {
  std::lock_guard lock(mu_);
  // Swapping the list out under the lock hands each entry to exactly one caller.
  return std::exchange(entries_, {});
}

std::optional<std::filesystem::path> modified_time_probe_path(const repository::context::RepositoryContext& context) {
  auto dot = context.dot_dir_path();
  if (!dot) return std::nullopt;
  return *dot / "mtime-probe";
}

// The result is in milliseconds, rounded down: 12 s and 345,678,901 ns give 12345. A time before
// the epoch gives 0, while a failed write or stat gives no value. The path is taken by value so
// that it outlives the suspensions.
boost::asio::awaitable<std::optional<uint64_t>> stamp_probe(std::filesystem::path path) {
  const IoDriver& io = IoDriver::global();
  auto writing = io.write_file_bytes(path, vorn_io::buffer::Bytes::copy_from(std::array<uint8_t, 1>{0}), false);
  auto written = co_await std::move(writing);
  if (!written) co_return std::nullopt;
  auto status = co_await io.stat(path);
  if (!status || !status->modified) co_return std::nullopt;
  const auto& t = *status->modified;
  if (t.seconds < 0) co_return 0;
  co_return static_cast<uint64_t>(t.seconds) * 1000 + t.nanoseconds / 1'000'000;
}

// A dry run, a missing directory and a failed stamp all give 0. No time lies below that floor, so
// nothing is recorded on the strength of it.
boost::asio::awaitable<uint64_t> read_clock_floor(const repository::context::RepositoryContext& context) {
  if (in_dry_run()) co_return 0;
  auto probe = modified_time_probe_path(context);
  if (!probe) co_return 0;
  auto stamped = co_await stamp_probe(*probe);
  (void)co_await IoDriver::global().remove_file(*probe);
  co_return stamped.value_or(0);
}

ModificationAnswer answered_by(FileModification answer) noexcept {
  switch (answer) {
    case FileModification::UnchangedByTime: return ModificationAnswer::ModifiedTime;
    case FileModification::SizeChanged: return ModificationAnswer::Size;
    // Covers UnchangedByContent, ContentChanged and Inconclusive, including answers that the
    // hashes gave without a read of the file.
    default: return ModificationAnswer::Content;
  }
}

// The node, path and operation are references used across suspensions, so the caller must keep
// them alive until the result arrives.
CompareResult<NodeComparison> file_matches_node(uint64_t size, const node::Node& node, const RelativePath& path,
                                                std::shared_ptr<ContentHashes> hashes, const SharedOperation& operation,
                                                SharedRepository context) {
  if (size != node.size) co_return NodeComparison::Differs;
  switch (hashes->decides(node.address.hash, node.size, size)) {
    case Decision::Same: co_return NodeComparison::Holds;
    case Decision::Differs: co_return NodeComparison::Differs;
    case Decision::Undecided: break;
  }
  // Stamped before any byte is read, so a write during the read shows a time
  // at or above the floor and is never recorded.
  auto flooring = operation->clock_floor(context);
  (void)co_await std::move(flooring);
  auto comparing = operation->file_holds_content(context, path, std::move(hashes), node.address, node.size);
  auto compared = co_await std::move(comparing);
  if (!compared) {
    co_return std::unexpected(vorn_error_set::ext::forward_error_any<errors::StateErrors>(
        std::move(compared).error(), "Failed to compare the file to the node"));
  }
  co_return *compared;
}

CompareResult<FileModification> file_modification(uint64_t time, uint64_t size, SharedRepository context,
                                                  const node::Node& node, const RelativePath& path,
                                                  const SharedOperation& operation,
                                                  std::shared_ptr<ContentHashes> hashes, bool ignore_records) {
  // Size comes before the record, so a file of another size is reported as changed even if its
  // time still matches.
  if (size != node.size) co_return FileModification::SizeChanged;
  if (!ignore_records) {
    auto reading = file_modified_time(*context, path);
    const uint64_t recorded = co_await std::move(reading);
    // Only an equal time counts, so a file put back with an older time is compared again. The test
    // against 0 keeps a file whose time is 0 from matching an absent record.
    if (recorded != 0 && recorded == time) co_return FileModification::UnchangedByTime;
  }
  auto matching = file_matches_node(size, node, path, std::move(hashes), operation, context);
  auto matched = co_await std::move(matching);
  if (!matched) co_return std::unexpected(std::move(matched).error());
  switch (*matched) {
    case NodeComparison::Holds: co_return FileModification::UnchangedByContent;
    case NodeComparison::Differs: co_return FileModification::ContentChanged;
    case NodeComparison::CannotTell: break;
  }
  co_return FileModification::Inconclusive;
}

CompareResult<FileModification> file_modified_against_node(uint64_t time, uint64_t size, SharedRepository context,
                                                           const node::Node& node, const RelativePath& path,
                                                           const SharedOperation& operation,
                                                           std::shared_ptr<ContentHashes> hashes,
                                                           bool consult_records) {
  auto asking = file_modification(time, size, context, node, path, operation, std::move(hashes), !consult_records);
  auto answer = co_await std::move(asking);
  // Only a match found by content is worth recording: a match by time is on record already, and a
  // changed file must not be. With consult_records false, records are neither read nor written.
  if (!answer || *answer != FileModification::UnchangedByContent || !consult_records) co_return answer;
  auto flooring = operation->clock_floor(context);
  const uint64_t floor = co_await std::move(flooring);
  // Strictly below, for the same reason as in push; a floor of 0 therefore stores nothing.
  if (time < floor && !in_dry_run()) {
    auto storing = file_modified_time_store(*context, path, time);
    co_await std::move(storing);
  }
  co_return answer;
}

}  // namespace vorn_revision::state
