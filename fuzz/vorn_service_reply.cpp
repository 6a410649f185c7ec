// A reply frame's payload from the Vorn service: an event or a result code,
// decoded whole or refused; what decodes encodes again to a payload that
// decodes to the same kind.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "vorn/src/remote/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace message = vorn::remote::message;
  auto reply = message::decode_reply(std::span<const std::uint8_t>(data, size));
  if (!reply) return 0;
  const auto again = std::holds_alternative<std::int32_t>(*reply)
                         ? message::encode_result_reply(std::get<std::int32_t>(*reply))
                         : message::encode_event_reply(std::get<vorn_revision::event::VornEvent>(*reply));
  auto second = message::decode_reply(again);
  if (!second || second->index() != reply->index()) __builtin_trap();
  if (auto* code = std::get_if<std::int32_t>(&*second); code && *code != std::get<std::int32_t>(*reply))
    __builtin_trap();
  return 0;
}
