// Obliterating revisions' content without touching what other revisions
// keep: the fragments below the files of the `victims` that none of the
// `staying` revisions reaches (nor the instance's current or staged
// revision), compared by hash through fragment lists at any depth. Each is
// removed on its own, never recursively, and a fragment list only after
// every fragment of it that goes; then the store compacts what that freed.
//
//   auto done = co_await unreached::obliterate_unreached(context, victims, staying);
//   // events: 85 per removed fragment, then 228 with the bytes compaction freed;
//   // 201 for a victim whose content could not all be read (f0: its index
//   // among the victims, f6: why), which stays for a later call
//
// Every staying tree is read whole before anything is removed; one that
// cannot be read ends the call with a failure naming that revision, and
// nothing is removed. A victim's tree is read as far as it still exists:
// content an earlier, stopped call removed is passed over, so calling again
// with the same victims finishes the job. One impact check runs for the
// whole set. Only the local store is changed (no remote is asked).
#pragma once

#include <cstdint>
#include <vector>

#include "vorn-base/src/types.h"
#include "vorn-revision/src/file/obliterate.h"
#include "vorn-revision/src/repository/context.h"

namespace vorn_revision::file::obliterate::unreached {

struct Outcome {
  uint64_t fragments = 0;    // fragments removed
  uint64_t freed_bytes = 0;  // pack file bytes that left the disk in the compaction
};

ObliterateResult<Outcome> obliterate_unreached(repository::context::SharedContext context,
                                               std::vector<vorn_base::types::Hash> victims,
                                               std::vector<vorn_base::types::Hash> staying);

}  // namespace vorn_revision::file::obliterate::unreached
