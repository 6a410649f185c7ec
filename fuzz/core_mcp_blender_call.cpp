// What the user's Claude Code agent sends to /mcp/blender as a tool call's
// arguments, and the start-up line its CLI prints: both come from another
// program. The first line of the input names the tool; the rest is JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/json_reader.h"
#include "src/core/byo_claude/turn.h"
#include "src/core/server/mcp_blender_route.h"

namespace route = app_lib::core::server::mcp_blender_route;
namespace turn = app_lib::core::byo_claude::turn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto newline = text.find('\n');
  std::string_view tool = text.substr(0, newline);
  std::string_view rest = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  auto value = platform::json::parse_or_discarded(rest);
  if (value.is_discarded()) return 0;
  if (value.is_object() || value.is_null()) {
    if (auto call = route::build_tool_call(tool, value)) {
      if (call->path.empty() || !call->body.is_object()) __builtin_trap();
    }
  }
  (void)route::shape_result(tool, "/v1/checkpoints/restore", value);
  (void)route::shape_result("blender_viewport_screenshot", "/v1/blender", value);
  (void)route::filter_manifest(value.is_array() ? value.get<std::vector<nlohmann::json>>()
                                                : std::vector<nlohmann::json>{});
  if (value.is_object()) (void)turn::startup_refusal(value, {"Skill"}, {"quorrel-blender:blender-jewelry"});
  return 0;
}
