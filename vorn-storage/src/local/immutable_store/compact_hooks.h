// Test seam: a hook called at the steps of a group compaction and of an
// obliteration, so a test can stop the process exactly there.
#pragma once

#include <cstdint>
#include <functional>

namespace vorn_storage::local::immutable_store {

enum class CompactionPoint {
  Copied,            // payloads of a bucket copied, copies not yet synced
  CopiesSynced,      // copies synced, the bucket's entries not yet repointed
  BucketsRepointed,  // every bucket file written, the pack file not yet cut
  BeforeTruncate,    // the gate drained, the cut comes next
  TombstoneWritten,  // obliterate: the tombstone's bucket file written, payload intact
  PayloadZeroed,     // obliterate: the payload's bytes zeroed and synced
};

// (point, group, pack file); null removes the hook. Not for concurrent change.
void set_compaction_hook(std::function<void(CompactionPoint, uint32_t, uint32_t)> hook);
// Called by the store at each point.
void reach_point(CompactionPoint point, uint32_t g, uint32_t packfile);

}  // namespace vorn_storage::local::immutable_store
