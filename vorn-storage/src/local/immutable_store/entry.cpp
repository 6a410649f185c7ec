/*
 * Points an entry at a payload another entry already holds, and renders entries as text by
 * appending to the caller's string, which is not cleared first.
 */
#include "vorn-storage/src/local/immutable_store/entry.h"

#include <fmt/format.h>

namespace vorn_storage::local::immutable_store {

void ImmutableData::assign_deduplicated_payload(const ImmutableData& source) noexcept {
  pack_file = source.pack_file;
  pack_offset = source.pack_offset;
  size_payload = source.size_payload;
  // FLAG_LOCAL_PAYLOAD lies in neither mask, so it is derived from pack_file and a stale bit in
  // either entry cannot survive. FLAG_TOMBSTONE (0x100) lies within PAYLOAD_BITS and does come
  // over.
  flags = (flags & ENTRY_OWN_BITS) | (source.pack_file != 0 ? FLAG_LOCAL_PAYLOAD : 0) | (source.flags & PAYLOAD_BITS);
}

void ImmutableData::merge_from_copy_source(const ImmutableData& source, bool mark_copied) noexcept {
  size_content = source.size_content;
  assign_deduplicated_payload(source);
  // FLAG_COPIED is an own bit: the source's is not taken over, and one already set here stays when
  // `mark_copied` is false.
  if (mark_copied) flags |= FLAG_COPIED;
}

void ImmutableData::debug(std::string& out) const {
  fmt::format_to(std::back_inserter(out),
                 "ImmutableData {{ flags: {}, size_payload: {}, size_content: {}, pack_offset: {}, pack_file: {}, "
                 "last_access: {} }}",
                 flags, size_payload, size_content, pack_offset, pack_file, last_access);
}

std::string ImmutableData::debug_string() const {
  std::string out;
  debug(out);
  return out;
}

void ImmutableStoreEntry::debug(std::string& out) const {
  out += "ImmutableStoreEntry { address: ";
  address.display(out);
  out += ", partition: ";
  partition.display(out);
  out += ", data: ";
  data.debug(out);
  out += " }";
}

}  // namespace vorn_storage::local::immutable_store
