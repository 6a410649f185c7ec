// The vocabulary of store answers shared by every content store: how well a
// query matched, one query answer, the answer of a read, and the listing
// stream of a key/value store.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/async/channel.h"

#include "vorn-base/src/types.h"

namespace vorn_storage::immutable_store {
struct StoreError;
}

namespace vorn_storage::store_types {

using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Fragment;
using vorn_base::types::FragmentWithPayload;
using vorn_base::types::Hash;
using vorn_base::types::Partition;

// How much of an asked (partition, address) a store holds; ordered.
enum class StoreMatch : uint32_t {
  MatchNone = 0,       // not held
  MatchHash = 1,       // the hash, under another partition or context
  MatchPartition = 2,  // in the asked partition, not under the asked context
  MatchFull = 3,       // in the asked partition under the asked context
};

// "MatchNone", "MatchHash", "MatchPartition", "MatchFull"
std::string_view match_name(StoreMatch match) noexcept;

// One answer of a query. A `MatchNone` answer carries zero partition and
// context and both flags false.
struct StoreMatchResult {
  StoreMatch matched = StoreMatch::MatchNone;
  Partition partition;         // where the content was found
  Context context;             // zero unless the match is MatchFull
  bool payload_local = false;  // the payload lies in this store's own files
  bool remote_held = false;    // the remote is known to hold the content

  // Whether the content is held here, payload and all.
  bool is_stored_locally() const noexcept { return payload_local && matched != StoreMatch::MatchNone; }

  bool operator==(const StoreMatchResult&) const = default;
};

// The answer of a read.
struct StoreGetData {
  Fragment fragment;
  Partition partition;
  std::optional<Bytes> payload;              // absent: an entry was found but no payload served
  std::optional<FragmentWithPayload> extra;  // a second pair a store may add
  StoreMatch matched = StoreMatch::MatchNone;

  // The header and payload; a match without payload is an Internal failure.
  // The extra pair is dropped either way.
  [[nodiscard]] std::expected<FragmentWithPayload, immutable_store::StoreError> into_payload() &&;
};

// What one obliteration (with every recursive call for the pieces of a
// fragment list) did; made by the caller with both counts 0 and read after.
// One record of a key/value store: (key, value).
using KeyValue = std::pair<Hash, Hash>;
// The listing of a key/value store: the receiving end of an unbounded
// channel that the store's listing task feeds. `recv()` gives the pairs in
// the order sent, and none once every sender is gone and the buffer drained.
// Consumed by one task.
using KeyValueStream = platform::async::Receiver<KeyValue>;
using KeyValueSender = platform::async::UnboundedSender<KeyValue>;

// A new listing: the sender for the listing task, the stream for the caller.
inline std::pair<KeyValueSender, KeyValueStream> key_value_channel() {
  return platform::async::unbounded_channel<KeyValue>();
}

struct ObliterationCounts {
  std::atomic<uint64_t> entries{0};   // entries turned into tombstones
  std::atomic<uint64_t> payloads{0};  // payloads overwritten
};

}  // namespace vorn_storage::store_types
