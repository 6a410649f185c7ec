// The commit's error codes, counters, reporting settings, event payloads and
// the delta block.
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <tuple>

#include "vorn-base/src/log.h"
#include "vorn-base/src/result_code.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/change/change.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/runtime.h"

namespace vorn_revision::commit {

namespace {

using node::NodeFlags;
using vorn_base::log::Level;
using vorn_error_set::ext::forward_error_any;
using vorn_storage::write_stats::FragmentWriteCounts;
using vorn_storage::write_stats::FragmentWriteStats;

// True when all bits of value are set, not just some of them: flags 0x1 do not contain 0x3.
constexpr bool contains(uint16_t flags, uint16_t value) { return (flags & value) == value; }

// The fragment counters in their fixed order.
std::array<uint64_t, 24> counters_of(const FragmentWriteCounts& c) {
  // The position in this list is part of the event's layout: stats_data puts entry i into field 10
  // + i, so reordering two counters swaps their meaning for receivers without a compile error.
  return {c.fragments_submitted,
          c.submitted_content_bytes,
          c.fragments_deduplicated,
          c.deduplicated_content_bytes,
          c.leader_runs,
          c.leader_content_bytes,
          c.payloads_prepared,
          c.prepared_payload_bytes,
          c.prepared_content_bytes,
          c.list_payloads_prepared,
          c.prepared_list_bytes,
          c.payloads_not_prepared,
          c.not_prepared_content_bytes,
          c.local_puts,
          c.local_header_only_puts,
          c.local_payload_puts,
          c.local_payload_bytes,
          c.published_by_leader,
          c.remote_copies,
          c.remote_uploads,
          c.remote_upload_bytes,
          c.already_published,
          c.no_remote,
          c.not_published};
}

// Without an execution context the result is an empty set of counts, so callers need no check of
// their own.
FragmentWriteCounts fragment_counts_now() {
  auto command = runtime::try_execution_context();
  if (!command) return {};
  return command->fragment_stats<FragmentWriteStats>()->snapshot();
}

}  // namespace

int32_t result_code(const CommitError& error) { return vorn_base::error::result_code(error); }

// --- counters and reporting -------------------------------------------------------------

std::shared_ptr<CommitStats> CommitStats::make() {
  // The detailed flag is fixed here from the progress level. record_file_action relies on it and
  // does nothing for a commit created without a context or at level 0.
  auto stats = std::make_shared<CommitStats>();
  auto command = runtime::try_execution_context();
  stats->detailed = command && command->global_args.progress_level != 0;
  return stats;
}

// Counts one file under its action. A file that was merely modified has the action Keep and lands
// in the default branch, which is why that branch counts modifications.
void CommitStats::record_file_action(uint16_t flags, uint64_t size) {
  if (!detailed) return;
  switch (change::FileAction(delta_action(flags))) {
    case change::FileAction::Add: files_added.fetch_add(1); break;
    case change::FileAction::Move: files_moved.fetch_add(1); break;
    case change::FileAction::Copy: files_copied.fetch_add(1); break;
    default: files_modified.fetch_add(1); break;
  }
  bytes_changed.fetch_add(size);
}

// The levels build on each other: level 1 turns on reporting, level 2 adds fragment events.
// Without a context the declared defaults stay, but stats is set either way, so later code can use
// it without a null check.
CommitReporting CommitReporting::from_context() {
  CommitReporting reporting;
  reporting.stats = CommitStats::make();
  if (auto command = runtime::try_execution_context()) {
    const auto& args = command->global_args;
    reporting.event_interval = interface::VornGlobalArgs::event_interval(args.event_interval_ms);
    reporting.enabled = args.progress_level >= 1;
    reporting.fragment_events = args.progress_level >= 2;
  }
  return reporting;
}

// The counters belong to the command, not to this commit, so their values are kept at the start
// and subtracted at the end.
CommitStatsReport::CommitStatsReport(CommitReporting reporting)
    : reporting_(std::move(reporting)), before_(fragment_counts_now()) {}

// Sending from the destructor covers early returns too: a commit that fails halfway still reports
// what it did until then. The context is looked up again, as it must exist at this moment for the
// event to be sent.
CommitStatsReport::~CommitStatsReport() {
  if (!reporting_.enabled || !runtime::try_execution_context()) return;
  event::VornEvent::make<231>(stats_data(*reporting_.stats, before_, fragment_counts_now())).send();
}

// Each counter is loaded separately. While workers are running, the fields may come from slightly
// different moments and need not add up.
event::VornRevisionCommitCountData count_data(const CommitStats& s) {
  event::VornRevisionCommitCountData d;
  d.f0 = s.directories_done.load();
  d.f1 = s.directories_seen.load();
  d.f2 = s.files_done.load();
  d.f3 = s.files_seen.load();
  d.f4 = s.directories_deleted.load();
  d.f5 = s.files_changed.load();
  d.f6 = s.files_deleted.load();
  d.f7 = s.bytes_done.load();
  d.f8 = s.bytes_total.load();
  d.f9 = s.walk_complete.load() ? 1 : 0;
  return d;
}

event::VornRevisionCommitStatsEventData stats_data(const CommitStats& s, const FragmentWriteCounts& before,
                                                   const FragmentWriteCounts& now) {
  // Ten commit counters followed by the 24 fragment counters give the 34 values.
  std::array<uint64_t, 34> v{};
  v[0] = s.files_added.load();
  v[1] = s.files_modified.load();
  v[2] = s.files_deleted.load();
  v[3] = s.files_moved.load();
  v[4] = s.files_copied.load();
  v[5] = s.directories_deleted.load();
  v[6] = s.files_read.load();
  v[7] = s.bytes_done.load();
  // Total of files written by the commit; deletions in v[2] are left out. With 3 added, 2
  // modified, 4 deleted and 1 moved this is 6.
  v[8] = v[0] + v[1] + v[3] + v[4];
  v[9] = s.bytes_changed.load();
  const auto then = counters_of(before);
  const auto later = counters_of(now);
  // The counters are unsigned, so a smaller later value would wrap to a huge number. It is clamped
  // instead: 5 before and 3 now gives 0, 5 before and 9 now gives 4.
  for (size_t i = 0; i < 24; ++i) v[10 + i] = later[i] > then[i] ? later[i] - then[i] : 0;
  // The counters fill the event's fields in their order, f0 to f33.
  static_assert(sizeof(event::VornRevisionCommitStatsEventData) == sizeof v);
  // Unpacks the array into the event's fields by position. The size check above catches a missing
  // or extra counter, but not two in the wrong order.
  return std::apply([](auto... counter) { return event::VornRevisionCommitStatsEventData{counter...}; }, v);
}

event::VornRevisionCommitRevisionEventData revision_data(const vorn_base::types::Partition& repository,
                                                         const Context& branch, const Hash& revision, uint64_t number,
                                                         const Hash& parent_self, const Hash& parent_other) {
  event::VornRevisionCommitRevisionEventData d;
  // Both ids are copied as raw bytes, so source and target must each hold at least 16 of them.
  std::memcpy(d.f0.bytes.data(), repository.bytes.data(), 16);
  std::memcpy(d.f1.bytes.data(), branch.bytes.data(), 16);
  d.f2 = revision;
  d.f3 = number;
  d.f4 = parent_self;
  d.f5 = parent_other;
  return d;
}

void send_revision_event(event::VornRevisionCommitRevisionEventData data) {
  if (!runtime::try_execution_context()) return;
  event::VornEvent::make<161>(std::move(data)).send();
}

// --- the delta block ----------------------------------------------------------------------

uint16_t delta_action(uint16_t flags) {
  // The order of the tests decides when several flags are set: a node staged as both added and
  // deleted is recorded as Delete, one both moved and copied as Move. With none of the four, the
  // action is Keep.
  if (contains(flags, NodeFlags::StagedDelete)) return static_cast<uint16_t>(change::FileAction::Delete);
  if (contains(flags, NodeFlags::StagedAdd)) return static_cast<uint16_t>(change::FileAction::Add);
  if (contains(flags, NodeFlags::StagedMove)) return static_cast<uint16_t>(change::FileAction::Move);
  if (contains(flags, NodeFlags::StagedCopy)) return static_cast<uint16_t>(change::FileAction::Copy);
  return static_cast<uint16_t>(change::FileAction::Keep);
}

// These bits are independent of the action, so a moved file can also be modified and merged,
// giving 0x3. History weaving selects merged files by bit 0x2.
uint16_t delta_change_bits(uint16_t flags) {
  uint16_t bits = 0;
  if (contains(flags, NodeFlags::StagedModify)) bits |= 0x1;
  if (contains(flags, NodeFlags::StagedMerge)) bits |= 0x2;
  return bits;
}

// Lays out one 12-byte record: node id in bytes 0 to 3, action in 8 and 9, change bits in 10 and
// 11, low byte first. Bytes 4 to 7 stay zero. Node 0x0201 starts with 01 02 00 00. parse_delta
// reads the same offsets, so both must change together.
std::array<uint8_t, 12> delta_record(uint32_t node_id, uint16_t flags) {
  std::array<uint8_t, 12> r{};
  const uint16_t action = delta_action(flags);
  const uint16_t bits = delta_change_bits(flags);
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(node_id >> (8 * i));
  r[8] = static_cast<uint8_t>(action);
  r[9] = static_cast<uint8_t>(action >> 8);
  r[10] = static_cast<uint8_t>(bits);
  r[11] = static_cast<uint8_t>(bits >> 8);
  return r;
}

// The record is built outside the lock and appended in one step, so records of concurrent callers
// do not mix. Their order in the block is the order in which the callers got the lock.
void DeltaBuffer::add(uint32_t node_id, uint16_t flags) {
  const auto record = delta_record(node_id, flags);
  std::lock_guard lock(mu_);
  bytes_.insert(bytes_.end(), record.begin(), record.end());
}

// Fewer than 12 bytes cannot hold a record.
bool DeltaBuffer::empty() {
  std::lock_guard lock(mu_);
  return bytes_.size() < 12;
}

// Hands over the bytes and leaves the buffer empty, so a second call returns nothing until add is
// called again.
std::vector<uint8_t> DeltaBuffer::take() {
  std::lock_guard lock(mu_);
  return std::exchange(bytes_, {});
}

CommitResult<void> generate_delta_block(SharedContext repository, SharedState state, SharedDelta delta,
                                        std::shared_ptr<vorn_storage::write_tracker::WriteTracker> tracker) {
  // This drains the buffer, so all nodes must have been added by now; a record added later is not
  // part of the block.
  std::vector<uint8_t> bytes = delta->take();
  // Derived from the byte length: 36 bytes are 3 records.
  const auto count = static_cast<uint32_t>(bytes.size() / 12);
  Hash address;
  if (!bytes.empty()) {
    auto writing =
        immutable::write_with_tracker(repository, Context::zero(), vorn_base::types::Bytes::copy_from(bytes),
                                      immutable::state_write_options(*repository, /*record=*/false), tracker);
    auto written = co_await std::move(writing);
    if (!written) {
      co_return std::unexpected(
          forward_error_any<CommitError>(std::move(written).error(), "Failed writing delta block to immutable store"));
    }
    address = written->hash;
  }
  // Also runs when there are no records. The state then gets a default address and a count of 0,
  // which replaces a delta block it may have carried from before.
  auto set = state->set_delta_block(address, count);
  if (!set)
    co_return std::unexpected(
        forward_error_any<CommitError>(std::move(set).error(), "Failed setting delta block in state"));
  if (count != 0) VORN_LOG(Level::Detail, kLogTarget, "Generated delta block with {} nodes", count);
  co_return std::expected<void, CommitError>{};
}

}  // namespace vorn_revision::commit
