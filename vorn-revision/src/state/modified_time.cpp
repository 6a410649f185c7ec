#include "vorn-revision/src/state/modified_time.h"

#include <array>

#include "vorn-io/src/driver.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/util/time.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::state {

namespace {

using vorn_io::driver::IoDriver;

constexpr std::array<uint8_t, 3> kKeyTag{'w', 'y', 'v'};

bool in_dry_run() {
  auto command = runtime::try_execution_context();
  return command && command->global_args.dry_run;
}

}  // namespace

Hash file_modified_time_key(const std::array<uint8_t, 16>& instance_id, const util::path::RelativePath& path) {
  const std::string_view lower = path.as_lowercase_str();
  return vorn_storage::hash::hash_function_args_slice(
      kKeyTag, instance_id,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(lower.data()), lower.size()));
}

void RecordedModifiedTimes::record(const repository::context::RepositoryContext& context,
                                   const util::path::RelativePath& path, uint64_t time) {
  push(Entry{file_modified_time_key(context.instance_id, path), time});
}

void RecordedModifiedTimes::push(Entry entry) {
  if (entry.time >= limit_) return;
  std::lock_guard lock(mu_);
  entries_.push_back(entry);
}

std::vector<RecordedModifiedTimes::Entry> RecordedModifiedTimes::take() {
  std::lock_guard lock(mu_);
  return std::exchange(entries_, {});
}

std::optional<std::filesystem::path> modified_time_probe_path(const repository::context::RepositoryContext& context) {
  auto dot = context.dot_dir_path();
  if (!dot) return std::nullopt;
  return *dot / "mtime-probe";
}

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

boost::asio::awaitable<uint64_t> read_clock_floor(const repository::context::RepositoryContext& context) {
  if (in_dry_run()) co_return 0;
  auto probe = modified_time_probe_path(context);
  if (!probe) co_return 0;
  auto stamped = co_await stamp_probe(*probe);
  (void)co_await IoDriver::global().remove_file(*probe);
  co_return stamped.value_or(0);
}

}  // namespace vorn_revision::state
