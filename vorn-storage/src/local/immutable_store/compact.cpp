// Compaction of the local immutable store: the store-wide step that decides
// whether to compact and runs a batch of groups in parallel (keeping a resume
// point on disk between steps), and the compaction of one group's pack files:
// size eviction, then every pack file with dead bytes is copied out payload
// by payload, its entries repointed, their bucket files written, and the
// emptied file truncated.
//
// Crash safety comes from the order: copies are synced before any entry
// points at them; a bucket file is written only under the group's flush lock
// after its level marker exists; a pack file is cut only when no entry points
// into it any longer, after a drain of the group's payload gate.
#include "vorn-storage/src/local/immutable_store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-io/src/driver.h"
#include "vorn-storage/src/error.h"
#include "vorn-storage/src/local/fan_out.h"
#include "vorn-storage/src/local/immutable_store/compact_hooks.h"
#include "vorn-storage/src/local/immutable_store/evict_internal.h"
#include "vorn-storage/src/maintenance.h"

namespace vorn_storage::local::immutable_store {

using vorn_base::log::Level;
using vorn_error_set::ext::forward_error;
using vorn_io::driver::IoDriver;
namespace metrics = vorn_base::telemetry::metrics;

// A compaction meets every group, most of them with nothing to do, and does
// so after every prune: a line per group would fill the log with the same
// words, so the groups count here and the compaction tells the sums once.
struct LocalImmutableStore::CompactionTally {
  // Groups whose pack files together hold less than the group's share of the target.
  std::atomic<uint64_t> below_target{0};
  std::atomic<uint64_t> few_dead_bytes{0};  // under 10% of their pack bytes unreferenced
  // Counts only groups in which at least one payload was evicted. The three eviction sums are
  // atomic because the groups of a step run as parallel tasks and share one tally.
  std::atomic<uint64_t> evicted_groups{0};
  std::atomic<uint64_t> evicted_fragments{0};
  std::atomic<uint64_t> evicted_bytes{0};
};

namespace {

using CompactionTally = LocalImmutableStore::CompactionTally;

constexpr std::string_view kCompactLogTarget = "vorn_storage::local::immutable_store";
// Also serves as the "past the last group" value: a cursor at or above it means that there is
// nothing to resume.
constexpr uint64_t kGroups = 256;

// One slot for the whole process. It is read and replaced without a lock, so a hook has to be set
// while no compaction is running.
std::function<void(CompactionPoint, uint32_t, uint32_t)>& hook_slot() {
  static auto* hook = platform::lifetime::keep_until_exit<std::function<void(CompactionPoint, uint32_t, uint32_t)>>();
  return *hook;
}

StoreError packfile_error(packstore::PackfileError error, std::string context) {
  return StoreError::internal_with_context(std::move(error), std::move(context));
}

// The label of every group recording: "group" = the number in decimal. The
// texts live to the end of the process, as recorded attributes borrow them.
std::array<metrics::Attribute, 1> group_label(uint32_t g) {
  static const auto* texts = [] {
    auto* t = platform::lifetime::keep_until_exit<std::array<std::string, 256>>();
    for (uint32_t i = 0; i < 256; ++i) (*t)[i] = std::to_string(i);
    return t;
  }();
  // The mask keeps the lookup inside the 256 texts whatever number is passed in.
  return {metrics::Attribute::text("group", (*texts)[g & 0xFF])};
}

// Where a payload lay in the pack file being emptied and where its copy lies now. The size belongs
// to the match, since an offset alone does not say that an entry means the same payload.
struct Moved {
  uint32_t old_offset = 0;
  uint32_t size = 0;
  uint32_t new_file = 0;
  uint32_t new_offset = 0;
};

// True only if the cell of every bucket up to the group's level exists and is loaded. The callers
// depend on it: references held by an unread bucket would be missing from the count, and live
// payloads would look dead.
boost::asio::awaitable<bool> group_loaded(std::shared_ptr<ImmutableStoreGroup> group) {
  const uint64_t level = group->level.load();
  for (uint32_t b = 0; b < level; ++b) {
    SharedBucket cell = group->try_bucket(b);
    if (!cell) co_return false;
    auto reading = read_bucket(cell);
    auto bucket = co_await std::move(reading);
    if (!bucket->loaded) co_return false;
  }
  co_return true;
}

// (kept, bytes copied) for bucket b and pack file p.
boost::asio::awaitable<std::pair<bool, uint64_t>> compact_bucket_packfile(std::shared_ptr<ImmutableStoreGroup> group,
                                                                          uint32_t g, uint32_t b, uint32_t p) {
  using Answer = std::pair<bool, uint64_t>;
  // Works in three phases: collect the locations under the read lock, copy and sync with no bucket
  // lock held, then repoint under the write lock. "Kept" in the answer means that some entry may
  // still point into p, which forbids cutting it.
  SharedBucket cell = group->bucket(b);
  std::vector<std::pair<uint32_t, uint32_t>> locations;
  {
    // The inner block releases the read guard before the copying starts. Holding it would keep
    // writers off the bucket for as long as the copies take, and the write lock on the same cell
    // further down could not be granted.
    auto reading = read_bucket(cell);
    auto bucket = co_await std::move(reading);
    for (const ImmutableStoreEntry& e : bucket->entries)
      if (e.data.pack_file == p) locations.emplace_back(e.data.pack_offset, e.data.size_payload);
  }
  if (locations.empty()) co_return Answer(false, 0);
  // Several entries may share one payload, so equal pairs are merged and copied once: (100,50),
  // (0,100), (100,50) becomes (0,100), (100,50). The order carries over to the moved list, which
  // the binary search below needs.
  std::sort(locations.begin(), locations.end());
  locations.erase(std::unique(locations.begin(), locations.end()), locations.end());

  uint64_t copied = 0;
  std::vector<Moved> moved;
  for (const auto& [offset, size] : locations) {
    auto loading = group->packstore.load(p, offset, size);
    auto bytes = co_await std::move(loading);
    if (!bytes) {
      VORN_LOG(Level::Error, kCompactLogTarget, "Packstore compactor could not copy group {} packfile {} offset {}: {}",
               g, p, offset, bytes.error().to_string());
      // A payload that could not be read is skipped, not fatal. It never enters the moved list, so
      // its entry finds no match later, stays where it is and reports the file as kept.
      continue;
    }
    // The copy must land in another pack file than p. That holds because rewrite_group_packfiles
    // stops writes to its candidates before the first one is rewritten.
    auto storing = group->packstore.store(std::move(*bytes));
    auto at = co_await std::move(storing);
    if (!at) {
      VORN_LOG(Level::Error, kCompactLogTarget, "Packstore compactor could not copy group {} packfile {} offset {}: {}",
               g, p, offset, at.error().to_string());
      continue;
    }
    moved.push_back(Moved{offset, size, at->first, at->second});
    copied += size;
  }
  // There were payloads to copy and none made it, so the entries still point into p and the file
  // has to stay.
  if (moved.empty()) co_return Answer(true, copied);
  reach_point(CompactionPoint::Copied, g, p);

  // Copies can spread over several pack files when one fills up. Each target is listed once, so it
  // is synced once however many copies it took.
  std::vector<uint32_t> targets;
  for (const Moved& m : moved)
    if (std::find(targets.begin(), targets.end(), m.new_file) == targets.end()) targets.push_back(m.new_file);
  for (uint32_t target : targets) {
    auto flushing = group->packstore.flush(target, true);
    auto flushed = co_await std::move(flushing);
    // No entry has been changed at this point, so giving up costs nothing but space. Repointing to
    // copies that are not synced could lose the payloads in a crash, because p would be cut
    // afterwards.
    if (!flushed) co_return Answer(true, copied);  // the copies stay as dead bytes
  }
  reach_point(CompactionPoint::CopiesSynced, g, p);

  bool kept = false;
  {
    auto writing = write_bucket(cell);
    auto bucket = co_await std::move(writing);
    // The bucket was unlocked during the copying, so its entries are looked at afresh instead of
    // being remembered from the first pass. An entry that has gained a location in p since then
    // has no copy and sets kept.
    for (ImmutableStoreEntry& e : bucket->entries.iter_mut()) {
      if (e.data.pack_file != p) continue;
      // Finds the first move beyond the entry's offset; the one before it is the only one that can
      // match. With moves at 0, 100 and 400, offset 100 stops at 400 and steps back to 100. Offset
      // 250 also steps back to 100, which differs, so that entry is kept.
      auto after = std::upper_bound(moved.begin(), moved.end(), e.data.pack_offset,
                                    [](uint32_t offset, const Moved& m) { return offset < m.old_offset; });
      // At the beginning there is no earlier move to step back to: every copied payload starts
      // after this entry's offset.
      if (after != moved.begin()) {
        const Moved& m = *(after - 1);
        if (m.old_offset == e.data.pack_offset && m.size == e.data.size_payload) {
          e.data.pack_file = m.new_file;
          e.data.pack_offset = m.new_offset;
          continue;
        }
      }
      kept = true;
    }
    // Set while the write lock is still held, so nobody can see repointed entries in a bucket that
    // claims to match its file.
    group->dirty[b].store(true);
  }
  co_return Answer(kept, copied);
}

// Truncated means the file was emptied. Kept means an entry may still point into it, so it was
// left whole. FannedOut means the group's level changed midway and the walk over its buckets no
// longer holds.
enum class Rewrite { Truncated, Kept, FannedOut };

boost::asio::awaitable<std::expected<std::pair<Rewrite, uint64_t>, StoreError>> rewrite_packfile(
    std::shared_ptr<ImmutableStoreGroup> group, PayloadGate& gate, uint32_t g, std::filesystem::path root, uint32_t p) {
  using Answer = std::pair<Rewrite, uint64_t>;
  // The walk covers bucket numbers below this level. A fan-out spreads entries over other buckets,
  // so one could slip past the walk; the level is therefore compared again under the flush lock
  // before anything final is done.
  const uint64_t level0 = group->level.load();
  uint64_t copied = 0;
  bool kept = false;
  for (uint32_t b = 0; b < level0; ++b) {
    auto compacting = compact_bucket_packfile(group, g, b, p);
    auto [kept_b, copied_b] = co_await std::move(compacting);
    copied += copied_b;
    kept = kept || kept_b;

    // Taken anew for each bucket and released at the end of the round, so other flushes of the
    // group can run between buckets instead of waiting for the whole pack file.
    auto locking = fan_out::lock_flush(group->flush_lock, group->write_anchor);
    auto flush_guard = co_await std::move(locking);
    if (group->level.load() != level0) co_return Answer(Rewrite::FannedOut, copied);
    // A bucket that is not dirty has no change to write, which is the usual case when none of its
    // entries pointed into p.
    if (!group->dirty[b].load()) continue;
    auto marking = fan_out::commit_if_initial_level(root, g, group->write_anchor, &group->committed_level,
                                                    &group->pending_level, group->level.load(), true);
    auto marked = co_await std::move(marking);
    if (!marked) {
      // Returning here leaves p uncut. Buckets already repointed refer to synced copies, so both
      // the old and the new locations remain readable.
      co_return std::unexpected(StoreError::internal_with_context(
          std::move(marked.error()), fmt::format("writing the level marker of group {}", g)));
    }
    auto reading = read_bucket(group->bucket(b));
    auto guard = co_await std::move(reading);
    // The read guard moves into serialize, so the bucket stays locked while its image is made and
    // no entry can change halfway.
    auto writing = ImmutableStoreBucket::serialize(root, group, g, b, std::move(guard), true);
    auto written = co_await std::move(writing);
    if (!written) {
      co_return std::unexpected(forward_error<StoreError>(std::move(written.error()),
                                                          fmt::format("Failed writing group {} bucket {}", g, b)));
    }
  }
  reach_point(CompactionPoint::BucketsRepointed, g, p);
  {
    // Takes the flush lock once more just to compare the level. A fan-out that came after the last
    // bucket was written would otherwise go unseen before the file is cut.
    auto locking = fan_out::lock_flush(group->flush_lock, group->write_anchor);
    auto flush_guard = co_await std::move(locking);
    if (group->level.load() != level0) co_return Answer(Rewrite::FannedOut, copied);
  }
  // One entry left behind in one bucket is enough to keep the whole file. The copies made so far
  // stay in use, and the caller lists p for a later try.
  if (kept) {
    VORN_LOG(Level::Error, kCompactLogTarget,
             "Packstore compactor keeping group {} packfile {}, an entry may still point into it", g, p);
    co_return Answer(Rewrite::Kept, copied);
  }
  VORN_LOG(Level::Detail, kCompactLogTarget, "Packstore compactor group {} truncating packfile {}", g, p);
  // New lookups no longer lead to p, but a payload operation that picked up its location before
  // the repointing may still be under way. It has to finish before the bytes disappear.
  auto draining = gate.drain();
  co_await std::move(draining);
  reach_point(CompactionPoint::BeforeTruncate, g, p);
  auto cutting = group->packstore.truncate(p);
  auto cut = co_await std::move(cutting);
  if (!cut)
    co_return std::unexpected(
        packfile_error(std::move(cut.error()), fmt::format("Failed truncating group {} packfile {}", g, p)));
  co_return Answer(Rewrite::Truncated, copied);
}

// The pack files of the group worth compacting; none when it is not worth it.
boost::asio::awaitable<std::optional<std::vector<uint32_t>>> reclaimable_packfiles(
    std::shared_ptr<ImmutableStoreGroup> group, PayloadGate& gate, uint32_t g, uint64_t group_target,
    CompactionTally& tally) {
  // Sizes are read before references, and the order matters. Bytes stored in between can only add
  // to the references, so a file may seem less dead than it is. The other way round, payloads
  // stored in between would count as dead bytes.
  auto sizing = group->packstore.sizes();
  auto sizes = co_await std::move(sizing);
  if (!sizes) {
    VORN_LOG(Level::Error, kCompactLogTarget,
             "Packstore compactor skipping group {}, its packfile sizes could not be read: {}", g,
             sizes.error().to_string());
    co_return std::nullopt;
  }
  uint64_t total = 0;
  for (uint64_t s : *sizes) total += s;
  // A group under its share is left alone however many dead bytes it has. With a target of 0, as
  // compact_freed passes, this never applies.
  if (total < group_target) {
    tally.below_target.fetch_add(1);
    co_return std::nullopt;
  }
  auto draining = gate.drain();
  co_await std::move(draining);
  std::vector<uint64_t> referenced(sizes->size(), 0);
  const uint64_t level = group->level.load();
  for (uint32_t b = 0; b < level; ++b) {
    SharedBucket cell = group->try_bucket(b);
    // Payloads of a bucket skipped here or below would count as unreferenced, so callers check
    // group_loaded before they come this far.
    if (!cell) continue;
    auto reading = read_bucket(cell);
    auto bucket = co_await std::move(reading);
    if (!bucket->loaded) continue;
    for (const BucketPayload& payload : bucket_payloads(*bucket, false)) {
      const uint32_t file = payload.location.pack_file;
      // Pack files are numbered from 1, so file n is counted at n - 1, and 0 means that there is
      // no local payload. A number beyond the list belongs to a file created after the sizes were
      // read.
      if (file != 0 && file <= referenced.size()) referenced[file - 1] += payload.size;
    }
  }
  uint64_t unreferenced = 0;
  std::vector<uint32_t> candidates;
  for (size_t n = 1; n <= sizes->size(); ++n) {
    // A file may show more referenced than stored bytes, for instance when payloads arrived after
    // its size was read. The comparison before the subtraction keeps the unsigned difference from
    // wrapping.
    if ((*sizes)[n - 1] > referenced[n - 1]) {
      unreferenced += (*sizes)[n - 1] - referenced[n - 1];
      candidates.push_back(static_cast<uint32_t>(n));
    }
  }
  // Tests for at least 10% without dividing. With sizes 1000 and 400 and 200 dead bytes in the
  // first, 200 * 100 = 20000 reaches 1400 * 10 = 14000 and file 1 is returned; 100 dead bytes
  // would not be enough. The test for 0 covers an empty group, where 0 >= 0 would hold.
  if (unreferenced != 0 && unreferenced * 100 >= total * 10) co_return candidates;
  tally.few_dead_bytes.fetch_add(1);
  co_return std::nullopt;
}

}  // namespace

// An empty function switches the hook off again, since reach_point tests it before calling.
void set_compaction_hook(std::function<void(CompactionPoint, uint32_t, uint32_t)> hook) {
  hook_slot() = std::move(hook);
}

void reach_point(CompactionPoint point, uint32_t g, uint32_t packfile) {
  auto& hook = hook_slot();
  if (hook) hook(point, g, packfile);
}

// --- one group ----------------------------------------------------------------------------------

boost::asio::awaitable<GroupCompaction> LocalImmutableStore::compact_group_packfiles(
    Shared store, std::optional<std::filesystem::path> root, bool copies_only,
    std::shared_ptr<maintenance::GcEventSink> sink, uint64_t group_target, bool flag, CompactionInstruments instruments,
    std::shared_ptr<CompactionTally> tally, uint32_t g) {
  // The order is checks, eviction, stop test, rewriting. The checks and the rewriting need a root
  // on disk; without one, only the eviction runs.
  std::shared_ptr<ImmutableStoreGroup> group = store->groups_[g];
  if (root) {
    auto checking = group_loaded(group);
    const bool loaded = co_await std::move(checking);
    if (!loaded) {
      VORN_LOG(Level::Error, kCompactLogTarget, "Packstore compactor skipping group {}, a bucket of it failed to load",
               g);
      // A skipped group answers true, as if it were done. False would hold the resume point back,
      // and the compaction would meet the same group again on every step.
      co_return true;
    }
    if (group->corrupt_bucket_set_aside.load()) {
      // The set-aside file's entries may be the only references to some payloads.
      VORN_LOG(Level::Error, kCompactLogTarget,
               "Packstore compactor skipping group {}, a corrupt bucket file of it was set aside", g);
      co_return true;
    }
    if (group->fan_out_uncommitted()) {
      VORN_LOG(Level::Error, kCompactLogTarget, "Packstore compactor skipping group {}, its fan-out is not committed",
               g);
      co_return true;
    }
  }
  // Runs before the rewriting so that the bytes of evicted payloads already count as dead and can
  // be reclaimed in the same pass.
  auto evicting = store->evict_group_sized(g, group_target, root, copies_only, flag);
  auto [payloads, bytes] = co_await std::move(evicting);
  if (payloads != 0) {
    tally->evicted_groups.fetch_add(1);
    tally->evicted_fragments.fetch_add(payloads);
    tally->evicted_bytes.fetch_add(bytes);
  }
  instruments.group_evicted_count.add(payloads, group_label(g));
  instruments.group_evicted_size.record(bytes, group_label(g));
  // False means unfinished: the step then leaves its resume point where it was, and this group is
  // visited again.
  if (store->gc_stop_count_.load() != 0) co_return false;
  if (!root) co_return true;

  auto rewriting = rewrite_group_packfiles(store, *root, sink, group_target, instruments, std::move(tally), g);
  auto rewritten = co_await std::move(rewriting);
  if (!rewritten) co_return std::unexpected(std::move(rewritten.error()));
  // Only the completion flag is passed on. The reclaimed bytes have already been added to the
  // store's progress by the call above.
  co_return rewritten->first;
}

// Answers whether the group was worked through, and the bytes reclaimed. Writes to the chosen pack
// files are stopped first, the files are rewritten one by one, and those not emptied are opened
// for writing again before the function returns.
boost::asio::awaitable<std::expected<std::pair<bool, uint64_t>, StoreError>>
LocalImmutableStore::rewrite_group_packfiles(Shared store, std::filesystem::path root,
                                             std::shared_ptr<maintenance::GcEventSink> sink, uint64_t group_target,
                                             CompactionInstruments instruments, std::shared_ptr<CompactionTally> tally,
                                             uint32_t g) {
  using Answer = std::pair<bool, uint64_t>;
  std::shared_ptr<ImmutableStoreGroup> group = store->groups_[g];
  PayloadGate& gate = *store->gates_[g];
  auto finding = reclaimable_packfiles(group, gate, g, group_target, *tally);
  auto candidates = co_await std::move(finding);
  // No candidates is a finished group, not a failure: it is too small, has too few dead bytes, or
  // its sizes could not be read.
  if (!candidates) co_return Answer(true, 0);
  // Closing the candidates fixes their contents and forces the copies into other files. The answer
  // holds one size per candidate in the same order, which is why the loop indexes both lists with
  // i.
  auto stopping = group->packstore.stop_writes(*candidates);
  auto stopped = co_await std::move(stopping);
  if (!stopped) {
    VORN_LOG(Level::Error, kCompactLogTarget,
             "Packstore compactor skipping group {}, its packfiles could not be closed: {}", g,
             stopped.error().to_string());
    co_return Answer(true, 0);
  }
  // A payload stored just before the files were closed may not have its entry yet. After the drain
  // that entry is in its bucket, so the walk finds and moves the payload instead of cutting it
  // away.
  auto draining = gate.drain();
  co_await std::move(draining);

  uint64_t reclaimed = 0;
  bool complete = true;
  std::vector<uint32_t> retry;
  // The first candidate the loop did not deal with. It starts at the full count, which stands if
  // the loop runs to its end; an early exit sets it to the current index, or one past it when p
  // itself goes on the retry list.
  size_t processed = candidates->size();
  std::optional<StoreError> kept_error;
  for (size_t i = 0; i < candidates->size(); ++i) {
    const uint32_t p = (*candidates)[i];
    const uint64_t s = (*stopped)[i];
    if (store->gc_stop_count_.load() != 0) {
      VORN_LOG(Level::Detail, kCompactLogTarget, "Packstore compactor stopping group {} before packfile {}", g, p);
      complete = false;
      processed = i;
      break;
    }
    auto sizing = group->packstore.total_size();
    auto size = co_await std::move(sizing);
    // Checked before each file because the previous ones may have freed enough. A size that cannot
    // be read does not stop the work.
    if (size && *size < group_target) {
      VORN_LOG(Level::Detail, kCompactLogTarget,
               "Packstore compactor complete group {}, current size {} below target size {}", g, *size, group_target);
      processed = i;
      break;
    }
    VORN_LOG(Level::Detail, kCompactLogTarget, "Packstore compactor running on group {} packfile {} size {}", g, p, s);
    auto rewriting = rewrite_packfile(group, gate, g, root, p);
    auto rewritten = co_await std::move(rewriting);
    if (!rewritten) {
      retry.push_back(p);
      processed = i + 1;
      kept_error.emplace(std::move(rewritten.error()));
      // Leaves the loop instead of returning, as the remaining candidates are still closed for
      // writing and have to be opened below.
      break;
    }
    const auto [outcome, copied] = *rewritten;
    if (outcome == Rewrite::FannedOut) {
      VORN_LOG(Level::Detail, kCompactLogTarget,
               "Packstore compactor stopping group {} at packfile {}, the group fanned out", g, p);
      retry.push_back(p);
      processed = i + 1;
      // The buckets of the group have changed, so it counts as unfinished and is taken up again
      // from the same resume point.
      complete = false;
      break;
    }
    // Only this file is given up. The next candidates are independent of it and still get their
    // turn.
    if (outcome == Rewrite::Kept) {
      retry.push_back(p);
      continue;
    }
    instruments.group_final_total_size.record(copied, group_label(g));
    // What the file held less what had to be copied out: 1000 bytes with 300 live ones free 700.
    // The test for a larger copy keeps the unsigned result from wrapping.
    reclaimed += copied > s ? 0 : s - copied;
  }
  // Everything not emptied is opened again. With five candidates, a stop at index 2 and the second
  // file kept, that is the third to fifth from the list plus the second from retry. Truncated
  // files are not in it.
  std::vector<uint32_t> restart(candidates->begin() + static_cast<ptrdiff_t>(processed), candidates->end());
  restart.insert(restart.end(), retry.begin(), retry.end());
  auto restarting = group->packstore.restart_writes(std::move(restart));
  (void)co_await std::move(restarting);
  if (reclaimed != 0) {
    if (sink) sink->compaction_progress(reclaimed);
    store->compaction_progress_.fetch_add(reclaimed);
  }
  // Handed over only now, after the writes are restarted and the bytes freed before the failure
  // are reported.
  if (kept_error) co_return std::unexpected(std::move(*kept_error));
  co_return Answer(complete, reclaimed);
}

// --- the store-wide step --------------------------------------------------------------------------

StoreResult<std::optional<uint64_t>> LocalImmutableStore::compact(Handle, uint64_t max_size,
                                                                  std::optional<uint64_t> resume_at, bool flag,
                                                                  std::shared_ptr<maintenance::GcEventSink> sink) {
  const auto start = std::chrono::steady_clock::now();
  auto compacting = compact_packfiles(max_size, resume_at, flag, std::move(sink));
  auto result = co_await std::move(compacting);
  // The duration is recorded for failures too, with the outcome beside it.
  instruments_.record_duration("compact", std::chrono::steady_clock::now() - start, result.has_value());
  co_return result;
}

// A group whose size cannot be read is left out of the sum, so the total can be lower than the
// real one.
boost::asio::awaitable<uint64_t> LocalImmutableStore::measure_packstores() {
  uint64_t total = 0;
  for (const auto& group : groups_) {
    auto sizing = group->packstore.total_size();
    auto size = co_await std::move(sizing);
    if (size) total += *size;
  }
  co_return total;
}

void LocalImmutableStore::report_compaction_end(const std::shared_ptr<maintenance::GcEventSink>& sink) const {
  if (sink) sink->compaction_end(compaction_progress_.load());
}

StoreResult<std::optional<uint64_t>> LocalImmutableStore::compact_packfiles(
    uint64_t max_size, std::optional<uint64_t> resume_at, bool flag, std::shared_ptr<maintenance::GcEventSink> sink) {
  using Result = std::expected<std::optional<uint64_t>, StoreError>;
  const uint64_t percent = options_.compaction_percent;
  // With a max_size of 1000000 and 80 percent the target is 800000. Going below the threshold that
  // starts a compaction keeps the next write from starting another at once.
  const uint64_t target = max_size * percent / 100;
  instruments_.compaction.target_size.record(target, {});
  // No resume point becomes 256, and a stored value of 256 or more is treated the same way: the
  // compaction starts anew at group 0.
  uint64_t cursor = resume_at.value_or(kGroups);
  const bool fresh = cursor >= kGroups;

  auto trying = try_hold(false);
  auto tried = co_await std::move(trying);
  if (!tried) co_return std::unexpected(std::move(tried.error()));
  if (tried->kind == TryHold::Kind::Busy) co_return Result(std::nullopt);
  // Kept in a local to the end of the function, so the hold lasts through the group tasks and the
  // writing of the resume point.
  std::optional<StoreGuard> hold_guard = std::move(tried->guard);

  // Only a new compaction is measured against the threshold. A resumed one goes on even if the
  // store has shrunk below max_size since, so that the remaining groups get their turn.
  if (fresh) {
    auto measuring = measure_packstores();
    const uint64_t size = co_await std::move(measuring);
    instruments_.compaction.total_size.record(size, {});
    if (size < max_size) {
      VORN_LOG(Level::Detail, kCompactLogTarget, "Packstore compactor skipping, current size {} is below threshold {}",
               size, max_size);
      co_return Result(std::nullopt);
    }
    VORN_LOG(
        Level::Detail, kCompactLogTarget,
        "Packstore compactor running, current size {} is above threshold {} - targeting {} bytes ({}% of max size)",
        size, max_size, target, percent);
  }
  // Eviction and the count of dead bytes both need the entries in memory. Errors are ignored here
  // because each group checks its own buckets before it is touched.
  auto loading = deserialize_all_buckets();
  (void)co_await std::move(loading);  // a group whose bucket did not load is skipped
  if (gc_stop_count_.load() != 0) co_return Result(std::nullopt);
  auto acquiring = compaction_permit_.acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) {
    VORN_LOG(Level::Error, kCompactLogTarget, "Compact packfiles failed to get permit");
    co_return Result(std::nullopt);
  }
  // Asked again because the wait for the permit may have been long. stop_gc raises its count first
  // and then waits for this same permit, so a step that gets in ahead of it must leave without
  // starting.
  if (gc_stop_count_.load() != 0) co_return Result(std::nullopt);

  // Read before the claim, so that a refresh happening during the claim shows as a difference.
  const uint64_t refreshes_before = refreshes_.load();
  auto claiming = claim(true);
  auto claimed = co_await std::move(claiming);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  std::optional<StoreGuard> claim_guard = std::move(*claimed);
  // The store was refreshed while it was being claimed, so the buckets loaded above may no longer
  // match it. The step does nothing and hands back the resume point it was given.
  if (claim_guard && refreshes_.load() != refreshes_before) co_return Result(resume_at);

  if (fresh) {
    VORN_LOG(Level::Detail, kCompactLogTarget, "Packstore compactor starting fresh");
    cursor = 0;
  } else {
    VORN_LOG(Level::Detail, kCompactLogTarget, "Packstore compactor continuing, current in progress is group {}",
             cursor);
  }
  // Progress counts from zero in every step, so the value sent at the end covers this step alone.
  compaction_progress_.store(0);
  if (sink) sink->compaction_begin(max_size);
  // An even share: the 800000 bytes from the example above give 3125 per group.
  const uint64_t group_target = target / kGroups;
  VORN_LOG(Level::Detail, kCompactLogTarget, "Packstore compactor targeting {} bytes per group", group_target);
  instruments_.compaction.group_target_size.record(group_target, {});

  // At least one group per step; with 0 the cursor would never move and the compaction would never
  // end.
  const uint64_t n = std::max<uint64_t>(options_.compaction_step_groups, 1);
  platform::async::JoinSet<GroupCompaction> tasks;
  auto tally = std::make_shared<CompactionTally>();
  uint64_t spawned = 0;
  const auto handle = vorn_base::runtime::runtime();
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t g = cursor + i;
    // The last step may reach past the end. From 250 with 16 groups per step, six tasks start for
    // 250 to 255, and the cursor then moves to 266, which counts as finished.
    if (g > 255) continue;
    // Each task gets its own shared pointer to the store and to the tally, so both live until the
    // last task is done with them.
    auto task = vorn_base::runtime::spawned_task(
        compact_group_packfiles(shared_from_this(), root_, options_.evict_copies_only, sink, group_target, flag,
                                instruments_.compaction, tally, static_cast<uint32_t>(g)));
    tasks.spawn(handle, std::move(task).into_awaitable());
    ++spawned;
  }
  bool all_complete = true;
  uint64_t failed_groups = 0;
  std::optional<StoreError> first_error;
  // Waits for all tasks even after a failure. Returning early would release the hold, the claim
  // and the permit while groups are still being rewritten.
  for (;;) {
    auto next = tasks.join_next();
    auto done = co_await std::move(next);
    if (!done) break;
    std::optional<StoreError> error;
    // Three layers are unwrapped: whether the task itself ran through, whether the group's
    // compaction succeeded, and whether the group is finished. A failure in either of the first
    // two does not touch all_complete.
    if (!*done) {
      error.emplace(StoreError::internal_with_context(std::move(done->error()), "Task failure"));
    } else if (!**done) {
      error.emplace(std::move(done->value().error()));
    } else {
      all_complete = all_complete && ***done;
      continue;
    }
    ++failed_groups;
    VORN_LOG(Level::Error, kCompactLogTarget, "Packstore compactor failed on a group of the step from group {}: {}",
             cursor, error->to_string());
    // The first error becomes the result of the step; later ones appear only in the log.
    if (!first_error) first_error = std::move(error);
  }
  VORN_LOG(Level::Detail, kCompactLogTarget,
           "Packstore compactor step from group {} over {} groups: evicted {} fragments, {} bytes from {} groups; left "
           "alone {} groups below their target size and {} with under 10% of their pack bytes unreferenced",
           cursor, spawned, tally->evicted_fragments.load(), tally->evicted_bytes.load(), tally->evicted_groups.load(),
           tally->below_target.load(), tally->few_dead_bytes.load());
  if (failed_groups != 0) {
    // The resume point still moves past them (the step is not repeated for
    // them); the count tells the next pass that they were not compacted.
    failed_groups_.fetch_add(failed_groups);
    VORN_LOG(Level::Error, kCompactLogTarget,
             "Packstore compactor step from group {} left {} groups uncompacted after failures", cursor, failed_groups);
  }

  // Advances only if no group reported itself unfinished. Otherwise the whole step is repeated,
  // and groups already done are then mostly found to have too little to reclaim.
  if (all_complete) {
    cursor += n;
    if (root_) {
      const std::filesystem::path path = *root_ / "compact";
      // After the last group the file is removed, so the next compaction finds no resume point and
      // starts with the size check.
      if (cursor >= kGroups) {
        auto removing = IoDriver::global().remove_file(path);
        (void)co_await std::move(removing);
      } else {
        uint8_t bytes[8];
        // Lowest byte first, the order compact_resume_at reads: a cursor of 32 is written as 0x20
        // and seven zero bytes.
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(cursor >> (8 * i));
        auto writing =
            IoDriver::global().write_file_bytes(path, Bytes::copy_from(std::span<const uint8_t>(bytes, 8)), true);
        (void)co_await std::move(writing);
      }
    }
    report_compaction_end(sink);
    // Returned after the resume point has moved, so the caller sees the failure while the next
    // step still goes on with later groups.
    if (first_error) co_return std::unexpected(std::move(*first_error));
    if (cursor >= kGroups) co_return Result(std::nullopt);
    auto measuring = measure_packstores();
    const uint64_t size = co_await std::move(measuring);
    VORN_LOG(Level::Detail, kCompactLogTarget, "Packstore compaction complete, new total size {}", size);
    instruments_.compaction.final_size.record(size, {});
    co_return Result(cursor);
  }
  // The file with the resume point is not touched here, so a restart also begins again at this
  // step's first group.
  VORN_LOG(Level::Detail, kCompactLogTarget, "Packstore compactor stopped during group {}, leaving resume point",
           cursor);
  report_compaction_end(sink);
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return Result(cursor);
}

// After obliterations: every group with enough dead bytes, one after the
// other, below any size threshold. Same holds and checks as a compaction
// step; groups that cannot be compacted now are skipped and left for later.
StoreResult<uint64_t> LocalImmutableStore::compact_freed(Handle) {
  using Result = std::expected<uint64_t, StoreError>;
  // Without files on disk there are no pack files to shrink.
  if (!root_) co_return Result(0);
  auto trying = try_hold(false);
  auto tried = co_await std::move(trying);
  if (!tried) co_return std::unexpected(std::move(tried.error()));
  if (tried->kind == TryHold::Kind::Busy) co_return Result(0);
  std::optional<StoreGuard> hold_guard = std::move(tried->guard);
  auto loading = deserialize_all_buckets();
  (void)co_await std::move(loading);  // a group whose bucket did not load is skipped
  if (gc_stop_count_.load() != 0) co_return Result(0);
  auto acquiring = compaction_permit_.acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) {
    VORN_LOG(Level::Error, kCompactLogTarget, "Compact packfiles failed to get permit");
    co_return Result(0);
  }
  // The same guard as in a compaction step: a refresh during the claim makes the loaded buckets
  // outdated, and then nothing is reclaimed this time.
  const uint64_t refreshes_before = refreshes_.load();
  auto claiming = claim(true);
  auto claimed = co_await std::move(claiming);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  std::optional<StoreGuard> claim_guard = std::move(*claimed);
  if (claim_guard && refreshes_.load() != refreshes_before) co_return Result(0);
  uint64_t reclaimed = 0;
  std::optional<StoreError> first_error;
  auto tally = std::make_shared<CompactionTally>();
  for (uint32_t g = 0; g < kGroups; ++g) {
    if (gc_stop_count_.load() != 0) break;
    std::shared_ptr<ImmutableStoreGroup> group = groups_[g];
    auto checking = group_loaded(group);
    // The conditions under which compact_group_packfiles skips a group, tested here because this
    // path calls the rewriting directly. Without them, payloads referenced from unread buckets
    // would pass for dead.
    if (!co_await std::move(checking) || group->corrupt_bucket_set_aside.load() || group->fan_out_uncommitted())
      continue;
    // A target of 0 switches off both size tests, so the share of dead bytes alone decides. No
    // sink is passed, but the bytes still count towards the store's progress.
    auto rewriting = rewrite_group_packfiles(shared_from_this(), *root_, nullptr, 0, instruments_.compaction, tally, g);
    auto rewritten = co_await std::move(rewriting);
    if (!rewritten) {
      VORN_LOG(Level::Error, kCompactLogTarget, "Packstore compactor failed on group {}: {}", g,
               rewritten.error().to_string());
      if (!first_error) first_error = std::move(rewritten.error());
      // One failing group does not hold up the others. Its error is returned after the loop, in
      // place of the sum.
      continue;
    }
    reclaimed += rewritten->second;
  }
  if (first_error) co_return std::unexpected(std::move(*first_error));
  VORN_LOG(Level::Detail, kCompactLogTarget,
           "Packstore compactor freed {} bytes after obliteration; left alone {} groups with under 10% of their pack "
           "bytes unreferenced",
           reclaimed, tally->few_dead_bytes.load());
  co_return Result(reclaimed);
}

// The compactor's resume point: exactly 8 bytes in <root>/compact.
boost::asio::awaitable<std::optional<uint64_t>> LocalImmutableStore::compact_resume_at(Handle) {
  if (!root_) co_return std::nullopt;
  auto reading = IoDriver::global().read_file_bytes(*root_ / "compact");
  auto bytes = co_await std::move(reading);
  // A file that cannot be read counts as having no resume point, which at worst starts the
  // compaction from the first group.
  if (!bytes) co_return std::nullopt;
  VORN_LOG(Level::Detail, kCompactLogTarget, "Reading compactor resume point");
  // Any other length cannot be a complete resume point and is ignored rather than interpreted.
  if (bytes->size() != 8) co_return std::nullopt;
  uint64_t at = 0;
  // Goes from the last byte down to the first, undoing the order used for writing: 0x20 followed
  // by zeros gives 32. The range is not checked here; compact_packfiles treats 256 and above as a
  // new start.
  for (int i = 7; i >= 0; --i) at = (at << 8) | (*bytes)[static_cast<size_t>(i)];
  co_return at;
}

boost::asio::awaitable<void> LocalImmutableStore::stop_gc(Handle, bool keep_stopped) {
  // Raised before the waiting begins, because running work looks at this count to end early. It is
  // a count and not a flag, so overlapping callers do not cancel each other's stop.
  gc_stop_count_.fetch_add(1);
  {
    // Holding both permits at once means that neither an eviction nor a compaction is running
    // under them. They are released at the end of the block, since the waiting was their only
    // purpose.
    auto evicting = eviction_permit_.acquire();
    auto eviction = co_await std::move(evicting);
    auto compacting = compaction_permit_.acquire();
    auto compaction = co_await std::move(compacting);
  }
  // With keep_stopped the count stays raised, and later compactions return before they touch a
  // group. Otherwise this caller takes back only its own increment.
  if (!keep_stopped) gc_stop_count_.fetch_sub(1);
}

}  // namespace vorn_storage::local::immutable_store
