// The per-command counters of fragment stores. Every store of one command
// raises the same 24 counters; a commit subtracts a snapshot taken at its
// start from one taken at its end to report its storage summary. The counter
// order is part of the commit-statistics event.
#pragma once

#include <atomic>
#include <cstdint>

#include "vorn-base/src/types.h"

namespace vorn_storage::write_stats {

using vorn_base::types::Fragment;

// One snapshot, the counters in their fixed order.
struct FragmentWriteCounts {
  uint64_t fragments_submitted = 0;
  uint64_t submitted_content_bytes = 0;
  uint64_t fragments_deduplicated = 0;
  uint64_t deduplicated_content_bytes = 0;
  uint64_t leader_runs = 0;
  uint64_t leader_content_bytes = 0;
  uint64_t payloads_prepared = 0;
  uint64_t prepared_payload_bytes = 0;
  uint64_t prepared_content_bytes = 0;
  uint64_t list_payloads_prepared = 0;
  uint64_t prepared_list_bytes = 0;
  uint64_t payloads_not_prepared = 0;
  uint64_t not_prepared_content_bytes = 0;
  uint64_t local_puts = 0;
  uint64_t local_header_only_puts = 0;
  uint64_t local_payload_puts = 0;
  uint64_t local_payload_bytes = 0;
  uint64_t published_by_leader = 0;
  uint64_t remote_copies = 0;
  uint64_t remote_uploads = 0;
  uint64_t remote_upload_bytes = 0;
  uint64_t already_published = 0;
  uint64_t no_remote = 0;
  uint64_t not_published = 0;

  bool operator==(const FragmentWriteCounts&) const = default;
};

// The live counters; independent atomic adds that wrap on overflow.
struct FragmentWriteStats {
  std::atomic<uint64_t> fragments_submitted{0};
  std::atomic<uint64_t> submitted_content_bytes{0};
  std::atomic<uint64_t> fragments_deduplicated{0};
  std::atomic<uint64_t> deduplicated_content_bytes{0};
  std::atomic<uint64_t> leader_runs{0};
  std::atomic<uint64_t> leader_content_bytes{0};
  std::atomic<uint64_t> payloads_prepared{0};
  std::atomic<uint64_t> prepared_payload_bytes{0};
  std::atomic<uint64_t> prepared_content_bytes{0};
  std::atomic<uint64_t> list_payloads_prepared{0};
  std::atomic<uint64_t> prepared_list_bytes{0};
  std::atomic<uint64_t> payloads_not_prepared{0};
  std::atomic<uint64_t> not_prepared_content_bytes{0};
  std::atomic<uint64_t> local_puts{0};
  std::atomic<uint64_t> local_header_only_puts{0};
  std::atomic<uint64_t> local_payload_puts{0};
  std::atomic<uint64_t> local_payload_bytes{0};
  std::atomic<uint64_t> published_by_leader{0};
  std::atomic<uint64_t> remote_copies{0};
  std::atomic<uint64_t> remote_uploads{0};
  std::atomic<uint64_t> remote_upload_bytes{0};
  std::atomic<uint64_t> already_published{0};
  std::atomic<uint64_t> no_remote{0};
  std::atomic<uint64_t> not_published{0};

  // A leaf raises payloads_prepared and its payload and content bytes; a
  // fragment list raises list_payloads_prepared and its payload bytes.
  void payload_prepared(const Fragment& header) noexcept;
  // Each counter read on its own: not a consistent cut across counters.
  FragmentWriteCounts snapshot() const noexcept;
};

// The content bytes a counter grows by: size_content for a leaf, 0 for a list.
inline uint64_t counted_content_bytes(const Fragment& header) noexcept {
  return (header.flags & Fragment::FLAG_LIST) != 0 ? 0 : header.size_content;
}

}  // namespace vorn_storage::write_stats
