// The extension's health result as the status and snapshot commands read it:
// the managed status snapshot, the resource snapshot's Blender fields and the
// scene facts of the restart's save. Also /proc/meminfo text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/json_reader.h"
#include "src/core/blender/managed_status.h"
#include "src/core/blender/resource_snapshot.h"
#include "src/core/checkpoints/bridge.h"

namespace bl = app_lib::core::blender;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)bl::resource_snapshot::parse_meminfo(bytes, true);
  nlohmann::json value = platform::json::parse_or_discarded(bytes);
  if (value.is_discarded()) return 0;
  bl::managed_transport::ManagedHealth health;
  health.reply = nlohmann::json{{"status", "success"}, {"result", value}};
  (void)bl::managed_status::classify(health);
  (void)bl::resource_snapshot::build_snapshot(&value, {}, 1, 0);
  (void)app_lib::core::checkpoints::bridge::info_from_result(value);
  return 0;
}
