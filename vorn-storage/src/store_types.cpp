/*
 * Turns store answers into what callers use: a name for a match level, or a fragment joined with
 * its payload.
 */
#include "vorn-storage/src/store_types.h"

#include <utility>

#include "vorn-storage/src/immutable_store.h"

namespace vorn_storage::store_types {

std::string_view match_name(StoreMatch match) noexcept {
  switch (match) {
    case StoreMatch::MatchNone: return "MatchNone";
    case StoreMatch::MatchHash: return "MatchHash";
    case StoreMatch::MatchPartition: return "MatchPartition";
    case StoreMatch::MatchFull: return "MatchFull";
  }
  return "MatchNone";
}

std::expected<FragmentWithPayload, immutable_store::StoreError> StoreGetData::into_payload() && {
  // Only the payload is tested here, not `matched`, so an answer of MatchNone without payload
  // gives the same error.
  if (!payload) {
    return std::unexpected(immutable_store::StoreError::internal("store reported a match but served no payload"));
  }
  return FragmentWithPayload(fragment, std::move(*payload));
}

}  // namespace vorn_storage::store_types
