// Whether a working file still holds a stored content, read as little as
// possible: sizes and remembered hashes, then one whole-content hash for
// small or single-fragment content, then the stored chunk boundaries (stop
// at the first differing chunk), and re-chunking only as the last resort.
// Nothing is written to any store.
#include <sys/stat.h>
#include <time.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/runtime/budget.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-io/src/driver.h"
#include "vorn-io/src/pool.h"
#include "vorn-io/src/psync.h"
#include "vorn-revision/src/fs/os.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-storage/src/concurrency.h"
#include "vorn-storage/src/file_witness.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/read.h"
#include "vorn-storage/src/store_access.h"

namespace vorn_revision::fs::os {

namespace {

constexpr const char* kCompareTarget = "vorn_revision::fs::os";
constexpr uint64_t kWholeHashLimit = 32'768;
constexpr uint64_t kSingleFragmentLimit = vorn_base::types::FRAGMENT_SIZE_THRESHOLD;  // 262,144
constexpr uint64_t kWindow = 524'288;

using vorn_base::types::Address;
using vorn_base::types::Fragment;
using vorn_base::types::FragmentReference;
using vorn_io::driver::IoDriver;
using vorn_storage::error::StorageError;
using vorn_storage::write::ContentHashes;
using vorn_storage::write::Decision;
using vorn_storage::write::Verdict;

// Unopenable: the file could not be opened, so nothing can be told.
enum class Walk : uint8_t { Holds, Differs, Unusable, Unopenable };

NodeComparison from_verdict(Verdict v) {
  switch (v) {
    case Verdict::Same: return NodeComparison::Holds;
    case Verdict::Unreadable: return NodeComparison::CannotTell;
    case Verdict::Differs:
    case Verdict::DiffersUnderCurrentChunking: break;
  }
  return NodeComparison::Differs;
}

std::vector<FragmentReference> references_of(const vorn_base::types::Bytes& payload) {
  const size_t count = payload.size() / FragmentReference::SIZE;
  std::vector<FragmentReference> out(count);
  if (count > 0) std::memcpy(out.data(), payload.data(), count * FragmentReference::SIZE);
  return out;
}

boost::asio::awaitable<std::expected<vorn_base::types::Bytes, vorn_base::io_error::IoError>> read_window(
    vorn_io::file::IoFile file, uint64_t offset, size_t length) {
  auto reading = file.read_exact_at(offset, length);
  co_return co_await std::move(reading);
}

struct Store {
  vorn_storage::store_access::SharedStore store;
  vorn_base::types::Partition partition;
  vorn_storage::read::ReadOptions options;
  vorn_base::types::Context context;
};

boost::asio::awaitable<std::expected<vorn_base::types::FragmentWithPayload, StorageError>> load(
    const Store& s, const vorn_base::types::Hash& hash) {
  auto loading = vorn_storage::read::load_fragment(s.options, s.store, Address{hash, s.context}, s.partition,
                                                   /*session=*/nullptr);
  co_return co_await std::move(loading);
}

// A file this large is compared by several tasks at once, each from its own
// place in the file: one task hashing chunk after chunk kept the other cores
// idle while a restore waited for the answer. Smaller ones are compared by
// the calling task.
constexpr uint64_t kSplitCompareBytes = 64ull << 20;
// No task gets less of the file than this.
constexpr uint64_t kSplitCompareStretch = 16ull << 20;

struct Leaf {
  vorn_base::types::Hash hash;
  uint64_t at = 0;  // where the walk in order would read it
  uint64_t cover = 0;
};

// The leaves of a list covering [.., list_end) in order, nested lists
// opened; `at` goes on from leaf to leaf. A list that cannot be walked is
// Unusable (re-chunking decides then).
boost::asio::awaitable<std::expected<Walk, StorageError>> collect_leaves(const Store& s,
                                                                         std::vector<FragmentReference> entries,
                                                                         uint64_t list_end, std::vector<Leaf>& out,
                                                                         uint64_t& at) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint64_t start = entries[i].offset_content;
    const uint64_t end = i + 1 < entries.size() ? entries[i + 1].offset_content : list_end;
    if (end < start) co_return Walk::Unusable;
    const uint64_t cover = end - start;
    if (cover > kSingleFragmentLimit) {
      auto nested = co_await load(s, entries[i].hash);
      if (!nested) co_return Walk::Unusable;
      if (!(nested->first.flags & Fragment::FLAG_LIST)) {
        VORN_LOG(vorn_base::log::Level::Detail, kCompareTarget, "Subfragment was not expected fragment list");
        co_return Walk::Unusable;
      }
      auto inner = collect_leaves(s, references_of(nested->second), end, out, at);
      auto collected = co_await std::move(inner);
      if (!collected || *collected != Walk::Holds) co_return collected;
      continue;
    }
    out.push_back(Leaf{entries[i].hash, at, cover});
    at += cover;
  }
  co_return Walk::Holds;
}

// Leaves [first, last), read in windows of whole leaves of at most 512 KiB
// (a window holds at least one leaf), so that each leaf is hashed where it
// lies in its window; the next window is read while this one is hashed. A
// task that learns another found a difference stops, as the answer is then
// known.
boost::asio::awaitable<std::expected<Walk, StorageError>> compare_leaves(
    vorn_io::file::IoFile file, std::filesystem::path path, uint64_t file_size,
    std::shared_ptr<const std::vector<Leaf>> leaves, size_t first, size_t last,
    std::shared_ptr<std::atomic<bool>> differs) {
  const uint64_t windows = file_size > kWindow ? 2 : 1;
  auto wait = vorn_storage::concurrency::acquire_fragment_memory_permit(std::min(file_size, kWindow) * windows);
  auto memory = co_await std::move(wait);
  const std::vector<Leaf>& all = *leaves;
  const auto window_end = [&all, last](size_t from) {
    size_t to = from + 1;
    uint64_t bytes = all[from].cover;
    while (to < last && bytes + all[to].cover <= kWindow) bytes += all[to++].cover;
    return to;
  };
  using Read = platform::async::JoinHandle<std::expected<vorn_base::types::Bytes, vorn_base::io_error::IoError>>;
  const auto start_read = [&all, &file](size_t from, size_t to) {
    const uint64_t offset = all[from].at;
    const size_t length = static_cast<size_t>(all[to - 1].at + all[to - 1].cover - offset);
    auto task = vorn_base::runtime::spawned_task(read_window(file, offset, length));
    return vorn_base::runtime::runtime().spawn(std::move(task).into_awaitable());
  };
  if (all[last - 1].at + all[last - 1].cover > file_size) co_return Walk::Unusable;
  size_t from = first;
  size_t to = window_end(from);
  std::optional<Read> pending(start_read(from, to));
  while (from < last) {
    if (differs->load(std::memory_order_relaxed)) break;
    auto joined = co_await pending->join();
    pending.reset();
    if (!joined) co_return std::unexpected(StorageError::internal("hash compare read task failure"));
    if (!*joined) {
      co_return std::unexpected(
          StorageError::internal_with_context((*joined).error(), fmt::format("read file: {}", path.native())));
    }
    const vorn_base::types::Bytes window = std::move(**joined);
    const size_t next_to = to < last ? window_end(to) : to;
    if (to < last) pending.emplace(start_read(to, next_to));
    const uint64_t base = all[from].at;
    for (size_t i = from; i < to; ++i) {
      if (differs->load(std::memory_order_relaxed)) break;
      const auto leaf = window.span().subspan(static_cast<size_t>(all[i].at - base), static_cast<size_t>(all[i].cover));
      if (vorn_storage::hash::hash_slice(leaf) != all[i].hash) {
        differs->store(true, std::memory_order_relaxed);
        co_return Walk::Differs;
      }
    }
    from = to;
    to = next_to;
  }
  co_return Walk::Holds;
}

// `covered` is how much of the file the leaves cover from its start.
boost::asio::awaitable<std::expected<Walk, StorageError>> compare_in_parts(const Store& s, vorn_io::file::IoFile file,
                                                                           std::filesystem::path path,
                                                                           uint64_t file_size,
                                                                           std::vector<FragmentReference> entries,
                                                                           size_t tasks, uint64_t& covered) {
  auto leaves = std::make_shared<std::vector<Leaf>>();
  uint64_t at = 0;
  auto collecting = collect_leaves(s, std::move(entries), file_size, *leaves, at);
  auto collected = co_await std::move(collecting);
  covered = at;
  if (!collected || *collected != Walk::Holds || leaves->empty()) co_return collected;
  auto differs = std::make_shared<std::atomic<bool>>(false);
  if (tasks <= 1) {
    auto comparing = compare_leaves(std::move(file), path, file_size, leaves, 0, leaves->size(), differs);
    co_return co_await std::move(comparing);
  }
  std::vector<platform::async::JoinHandle<std::expected<Walk, StorageError>>> parts;
  const size_t count = leaves->size();
  for (size_t k = 0; k < tasks; ++k) {
    const size_t first = count * k / tasks;
    const size_t last = count * (k + 1) / tasks;
    if (first == last) continue;
    auto task = vorn_base::runtime::spawned_task(compare_leaves(file, path, file_size, leaves, first, last, differs));
    parts.push_back(vorn_base::runtime::runtime().spawn(std::move(task).into_awaitable()));
  }
  // A difference anywhere decides; short of one, a part that could not be
  // walked leaves it to re-chunking; an error comes back as the walk in
  // order would meet it first.
  std::optional<StorageError> failure;
  bool unusable = false;
  for (auto& part : parts) {
    auto joined = co_await part.join();
    if (!joined) {
      if (!failure) failure = StorageError::internal("hash compare task failure");
    } else if (!*joined) {
      if (!failure) failure = std::move(*joined).error();
    } else {
      unusable = unusable || **joined == Walk::Unusable;
    }
  }
  if (differs->load()) co_return Walk::Differs;
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return unusable ? Walk::Unusable : Walk::Holds;
}

boost::asio::awaitable<std::expected<Walk, StorageError>> chunk_comparison(const Store& s, std::filesystem::path path,
                                                                           uint64_t file_size,
                                                                           vorn_base::types::Bytes list_payload,
                                                                           Address expected) {
  auto opening = IoDriver::global().open(path, vorn_io::file::OpenOptions{.read = true});
  auto opened = co_await std::move(opening);
  if (!opened) co_return Walk::Unopenable;
  // The file the store last read whole with this content, unchanged since
  // by every time the kernel keeps of it, holds it without a read.
  // Otherwise its status before the walk (taken after the file clock) lets a
  // walk that finds every leaf in place record the file, as a whole read.
  struct Seen {
    bool holds = false;
    timespec clock{};
    std::optional<struct ::stat> before;
  };
  auto witnessing = vorn_io::pool::SyscallPool::global().submit([file = opened->clone(), expected] {
    Seen seen;
    seen.holds = vorn_storage::file_witness::holds(file.fd(), expected);
    if (seen.holds) return seen;
    seen.clock = vorn_storage::file_witness::file_clock();
    if (struct ::stat st{}; vorn_io::psync::sys().fstat(file.fd(), &st) == 0) seen.before = st;
    return seen;
  });
  const Seen seen = co_await std::move(witnessing).wait();
  if (seen.holds) {
    VORN_LOG(vorn_base::log::Level::Debug, kCompareTarget,
             "{} is as the store last left it; it holds the stored content without a read", path.native());
    co_return Walk::Holds;
  }
  size_t tasks = 1;
  if (file_size >= kSplitCompareBytes)
    tasks = static_cast<size_t>(std::min<uint64_t>(vorn_base::runtime::budget::available_parallelism().value_or(1),
                                                   file_size / kSplitCompareStretch));
  vorn_io::file::IoFile file = opened->clone();
  uint64_t covered = 0;
  auto comparing =
      compare_in_parts(s, std::move(*opened), path, file_size, references_of(list_payload), tasks, covered);
  auto walked = co_await std::move(comparing);
  if (walked && *walked == Walk::Holds && covered == file_size && seen.before &&
      static_cast<uint64_t>(seen.before->st_size) == file_size) {
    auto recording = vorn_io::pool::SyscallPool::global().submit(
        [file = std::move(file), expected, before = *seen.before, clock = seen.clock] {
          vorn_storage::file_witness::record(file.fd(), expected, before, clock);
          return true;
        });
    (void)co_await std::move(recording).wait();
  }
  co_return walked;
}

FsError comparison_failure(StorageError error) {
  error.push_trace(vorn_error_set::location::Location::with_context("comparing file against stored content"));
  return vorn_error_set::ext::forward_error_any<FsError>(std::move(error),
                                                         "Failed to compare the file to stored content");
}

}  // namespace

OsOperation::Result<NodeComparison> OsOperation::file_holds_content(SharedContext context, RelativePath path,
                                                                    std::shared_ptr<ContentHashes> hashes,
                                                                    Address expected, uint64_t expected_size) const {
  auto placed = absolute(path);
  if (!placed) co_return std::unexpected(std::move(placed).error());
  auto permit = co_await vorn_storage::concurrency::file_count_limit_acquire();
  if (!permit) {
    co_return std::unexpected(
        vorn_error_set::ext::forward_error_any<FsError>(std::move(permit).error(), "permit failed"));
  }
  const auto source = vorn_storage::content::ContentSource::file(*placed);
  auto sizing = source.size();
  auto sized = co_await std::move(sizing);
  if (!sized) co_return NodeComparison::CannotTell;
  const uint64_t file_size = *sized;
  if (!hashes) hashes = std::make_shared<ContentHashes>();

  switch (hashes->decides(expected.hash, expected_size, file_size)) {
    case Decision::Same: co_return NodeComparison::Holds;
    case Decision::Differs: co_return NodeComparison::Differs;
    case Decision::Undecided: break;
  }
  auto whole = [&]() { return vorn_storage::write::whole_content_matches(source, hashes, file_size, expected.hash); };
  if (file_size <= kWholeHashLimit) {
    auto compared = whole();
    co_return from_verdict(co_await std::move(compared));
  }

  Store s{vorn_storage::store_access::store_access(context->immutable_store), context->repository_id,
          immutable::read_options_from_repository(*context), expected.context};
  // Up to one fragment's size, the store's header says whether the whole
  // content is one fragment, without loading its payload.
  if (file_size <= kSingleFragmentLimit) {
    auto asking = vorn_storage::read::stored_as_one_fragment(s.store, s.partition, expected);
    const bool one_fragment = co_await std::move(asking);
    if (one_fragment) {
      auto compared = whole();
      co_return from_verdict(co_await std::move(compared));
    }
  }
  auto top = co_await load(s, expected.hash);
  bool rechunk = false;
  if (!top) {
    if (file_size <= kSingleFragmentLimit) {
      auto compared = whole();
      const Verdict v = co_await std::move(compared);
      if (v == Verdict::Same || v == Verdict::Unreadable) co_return from_verdict(v);
    }
    rechunk = true;
  } else if (top->first.size_content != file_size) {
    co_return NodeComparison::Differs;
  } else if (!(top->first.flags & Fragment::FLAG_LIST)) {
    auto compared = whole();
    co_return from_verdict(co_await std::move(compared));
  } else {
    auto comparing = chunk_comparison(s, *placed, file_size, top->second, expected);
    auto walked = co_await std::move(comparing);
    if (!walked) co_return std::unexpected(comparison_failure(std::move(walked).error()));
    if (*walked == Walk::Holds) co_return NodeComparison::Holds;
    if (*walked == Walk::Differs) co_return NodeComparison::Differs;
    if (*walked == Walk::Unopenable) co_return NodeComparison::CannotTell;
    rechunk = true;
  }
  (void)rechunk;
  auto hashing = vorn_storage::write::hashed_under_current_chunking(s.store, source, hashes, expected.context,
                                                                    s.partition, expected, file_size);
  auto hashed = co_await std::move(hashing);
  if (!hashed) {
    // A file that vanished or cannot be opened any more cannot be told apart.
    auto opening = IoDriver::global().open(*placed, vorn_io::file::OpenOptions{.read = true});
    auto still = co_await std::move(opening);
    if (!still) co_return NodeComparison::CannotTell;
    co_return std::unexpected(comparison_failure(std::move(hashed).error()));
  }
  co_return from_verdict(*hashed);
}

}  // namespace vorn_revision::fs::os
