/*
 * Adds prepared payloads to the live counters and copies those counters into a plain struct that
 * can be compared and subtracted.
 */
#include "vorn-storage/src/write_stats.h"

namespace vorn_storage::write_stats {

void FragmentWriteStats::payload_prepared(const Fragment& header) noexcept {
  // Lists are counted apart and without content bytes, because their content is that of the leaves
  // beneath them and would be counted twice. A leaf with 60 payload and 100 content bytes adds 1,
  // 60 and 100; a list with an 80 byte payload adds only 1 and 80.
  if ((header.flags & Fragment::FLAG_LIST) != 0) {
    list_payloads_prepared.fetch_add(1);
    prepared_list_bytes.fetch_add(header.size_payload);
    return;
  }
  payloads_prepared.fetch_add(1);
  prepared_payload_bytes.fetch_add(header.size_payload);
  prepared_content_bytes.fetch_add(header.size_content);
}

FragmentWriteCounts FragmentWriteStats::snapshot() const noexcept {
  // Fields are copied one by one, so a new counter must be added here as well, or its snapshot
  // stays 0.
  FragmentWriteCounts c;
  c.fragments_submitted = fragments_submitted.load();
  c.submitted_content_bytes = submitted_content_bytes.load();
  c.fragments_deduplicated = fragments_deduplicated.load();
  c.deduplicated_content_bytes = deduplicated_content_bytes.load();
  c.leader_runs = leader_runs.load();
  c.leader_content_bytes = leader_content_bytes.load();
  c.payloads_prepared = payloads_prepared.load();
  c.prepared_payload_bytes = prepared_payload_bytes.load();
  c.prepared_content_bytes = prepared_content_bytes.load();
  c.list_payloads_prepared = list_payloads_prepared.load();
  c.prepared_list_bytes = prepared_list_bytes.load();
  c.payloads_not_prepared = payloads_not_prepared.load();
  c.not_prepared_content_bytes = not_prepared_content_bytes.load();
  c.local_puts = local_puts.load();
  c.local_header_only_puts = local_header_only_puts.load();
  c.local_payload_puts = local_payload_puts.load();
  c.local_payload_bytes = local_payload_bytes.load();
  c.published_by_leader = published_by_leader.load();
  c.remote_copies = remote_copies.load();
  c.remote_uploads = remote_uploads.load();
  c.remote_upload_bytes = remote_upload_bytes.load();
  c.already_published = already_published.load();
  c.no_remote = no_remote.load();
  c.not_published = not_published.load();
  return c;
}

}  // namespace vorn_storage::write_stats
