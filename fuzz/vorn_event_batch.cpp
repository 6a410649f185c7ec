// The event-batch decoder of the service wire form: a batch decodes whole or
// not at all, and what decodes re-encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorn-revision/src/interface/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace enc = vorn_revision::interface::encoding;
  auto events = enc::decode_events(std::span<const std::uint8_t>(data, size));
  if (!events) return 0;
  const auto again = enc::encode_events(*events);
  auto second = enc::decode_events(again);
  if (!second || second->size() != events->size()) __builtin_trap();
  if (enc::encode_events(*second) != again) __builtin_trap();
  return 0;
}
