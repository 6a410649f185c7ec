// Lines of the extension's managed-operation channel: split into lines as the
// reader does, each read as a health reply and as the reply to each kind of
// request, and the texts read as tickets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/json_reader.h"
#include "src/core/blender/managed_transport.h"

namespace mt = app_lib::core::blender::managed_transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)mt::ManagedTicket::parse(bytes);
  (void)mt::Uuid::parse(bytes);
  mt::LineReader reader;
  reader.buffer().assign(bytes);
  for (int i = 0; i < 8; ++i) {
    std::string line;
    if (reader.take(line) != mt::LineReader::Step::line) break;
    nlohmann::json value = platform::json::parse_or_discarded(line);
    if (value.is_discarded()) continue;
    auto health = mt::read_health_reply(value);
    mt::ManagedHealth h = health ? *health : mt::ManagedHealth{};
    auto ticket = *mt::ManagedTicket::parse("0f0e0d0c-0b0a-4908-8706-050403020100:1");
    for (const mt::ControlRequest& r : {mt::ControlRequest(mt::Reserve{"k", "execute_code", std::string(64, 'a')}),
                                        mt::ControlRequest(mt::Status{ticket}), mt::ControlRequest(mt::Result{ticket}),
                                        mt::ControlRequest(mt::PluginReserve{"k", std::string(64, 'a')})}) {
      (void)mt::check_operation_reply(r, h, value);
    }
  }
  return 0;
}
