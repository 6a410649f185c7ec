/*
 * Steps through length-prefixed entries and turns the readable ones into event payloads; `send`
 * builds the whole list first, then sends it in order.
 */
#include "vorn-revision/src/event/metadata.h"

#include <string_view>

#include "vorn-base/src/text.h"

namespace vorn_revision::event::metadata {

namespace {
uint32_t read_u32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}
}  // namespace

std::vector<VornMetadataEventData> entries(std::span<const uint8_t> blob) {
  std::vector<VornMetadataEventData> kept;
  size_t at = 8;
  while (blob.size() >= at && blob.size() - at >= 12) {
    const uint64_t key_len = read_u32(blob, at);
    const uint64_t value_len = read_u32(blob, at + 4);
    const uint32_t type = read_u32(blob, at + 8);
    const uint64_t key_at = at + 12;
    const uint64_t end = key_at + key_len + value_len;
    // Two u32 lengths added to a position do not wrap in 64 bits, so this one test keeps key and
    // value inside the blob.
    if (end > blob.size()) break;
    // The cursor moves before the checks that skip, so a dropped entry still leads to the next
    // one.
    at = static_cast<size_t>(end);
    if (!interface::metadata_type_from_u32(type)) continue;
    std::string_view key(reinterpret_cast<const char*>(blob.data() + key_at), key_len);
    if (!vorn_base::text::is_valid_utf8(key)) continue;
    auto data = VornMetadataEventData::make(key, blob.subspan(key_at + key_len, value_len), type);
    if (data) kept.push_back(std::move(*data));
  }
  return kept;
}

void send(std::span<const uint8_t> blob) {
  for (auto& data : entries(blob)) VornEvent::make<VornEventIndex::Metadata>(std::move(data)).send();
}

}  // namespace vorn_revision::event::metadata
