// Replies to the checkpoint capture: the envelope as it arrives, then the
// checks that it names the scene, the process and the copy asked for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/blender/connection.h"
#include "src/core/checkpoints/bridge.h"
#include "src/core/checkpoints/snapshot.h"

namespace cp = app_lib::core::checkpoints;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto reply = app_lib::core::blender::connection::decode_reply(bytes);
  if (!reply) return 0;
  auto result = cp::bridge::unwrap_response(*reply);
  (void)cp::snapshot::check_capture_reply(result, "/scenes/cube.blend", 4242, "/nonexistent/staged.blend");
  (void)cp::snapshot::check_capture_reply(result, "", std::nullopt, "/nonexistent/staged.blend");
  if (result) (void)cp::bridge::info_from_result(*result);
  return 0;
}
