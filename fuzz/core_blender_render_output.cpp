// What the hidden Blender prints (its standard output, read for the result
// line) and what the extension answers as a scene copy and as render
// arguments: all come from other programs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/json_reader.h"
#include "src/core/server/blender_render.h"

namespace render = app_lib::core::server::blender_render;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto result = render::read_result(text))
    (void)result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto value = platform::json::parse_or_discarded(text);
  if (value.is_discarded()) return 0;
  if (auto copy = render::parse_scene_copy(&value)) {
    if (render::needed_mb(copy->file_bytes) < 512) __builtin_trap();
    (void)render::job_json(render::RenderArgs{}, *copy, "/tmp/x/render.png");
  }
  (void)render::parse_args(value);
  return 0;
}
