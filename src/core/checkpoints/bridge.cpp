#include "src/core/checkpoints/bridge.h"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/facts/facts.h"
#include "src/core/blender/managed_status.h"
#include "src/core/logging/sentry.h"
#include "src/core/server/blender_route.h"
#include "src/core/utf8.h"

namespace app_lib::core::checkpoints::bridge {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using nlohmann::json;

namespace {

void breadcrumb(std::string text) {
  logging::sentry::Breadcrumb crumb;
  crumb.category = "checkpoints.bridge";
  crumb.level = logging::sentry::Level::Info;
  crumb.message = std::move(text);
  logging::sentry::add_breadcrumb(std::move(crumb));
}

awaitable<std::expected<json, std::string>> send(blender::types::SharedBlenderConnection shared, std::string type,
                                                 json params) {
  auto op = server::blender_route::forward(std::move(shared),
                                           blender::types::BlenderCommand{std::move(type), std::move(params)});
  auto reply = co_await std::move(op);
  co_return unwrap_response(reply);
}

std::optional<std::string> trimmed_text(const json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string t(utf8::trim(v.get<std::string>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// The user's documents folder: XDG's setting (XDG_DOCUMENTS_DIR), else none.
fs::path documents_dir() {
  const char* d = std::getenv("XDG_DOCUMENTS_DIR");
  if (d != nullptr && *d != '\0') return d;
  return {};
}

}  // namespace

std::expected<json, std::string> unwrap_response(const blender::types::BlenderResponse& reply) {
  if (reply.status == "success") return reply.result.value_or(json(nullptr));
  if (reply.message) return std::unexpected(*reply.message);
  if (reply.error) return std::unexpected(*reply.error);
  return std::unexpected(std::string("Blender command failed"));
}

BlenderInfo info_from_result(const json& result) {
  BlenderInfo info;
  if (!result.is_object()) return info;
  if (auto it = result.find("process_id"); it != result.end())
    info.process_id = blender::managed_status::as_unsigned(*it);
  if (auto it = result.find("blend_filepath"); it != result.end()) {
    info.blend_path = trimmed_text(*it);
  } else if (auto f = result.find("filepath"); f != result.end()) {
    info.blend_path = trimmed_text(*f);
  }
  if (auto it = result.find("blender_version_string");
      it != result.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    info.blender_version = it->get<std::string>();
  }
  info.has_blend_path = info.blend_path.has_value();
  if (auto it = result.find("is_saved"); it != result.end() && it->is_boolean()) info.is_saved = it->get<bool>();
  return info;
}

awaitable<std::expected<BlenderInfo, std::string>> get_blender_info(blender::types::SharedBlenderConnection shared) {
  breadcrumb("get_info");
  auto op = send(std::move(shared), "get_blender_info", json::object());
  auto result = co_await std::move(op);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return info_from_result(*result);
}

awaitable<std::expected<void, std::string>> save_mainfile(blender::types::SharedBlenderConnection shared) {
  breadcrumb("save_mainfile");
  auto op = send(std::move(shared), "save_mainfile", json::object());
  auto result = co_await std::move(op);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::expected<void, std::string>();
}

awaitable<std::expected<void, std::string>> save_as_mainfile(blender::types::SharedBlenderConnection shared,
                                                             fs::path target) {
  breadcrumb("save_as_mainfile");
  const std::string text = target.string();
  if (!utf8::valid(text)) {
    std::string why = "blend path is not valid UTF-8: " + utf8::lossy(text);
    co_return std::unexpected(std::move(why));
  }
  json params = json::object();
  params["filepath"] = text;
  auto op = send(std::move(shared), "save_as_mainfile", std::move(params));
  auto result = co_await std::move(op);
  if (!result) co_return std::unexpected(std::move(result.error()));
  std::error_code ec;
  if (!fs::exists(target, ec)) {
    std::string why = "Blender reported success but no file was written to " + text;
    co_return std::unexpected(std::move(why));
  }
  co_return std::expected<void, std::string>();
}

awaitable<std::expected<json, std::string>> capture_checkpoint(blender::types::SharedBlenderConnection shared,
                                                               json params) {
  breadcrumb("capture_checkpoint");
  auto op = send(std::move(shared), "capture_checkpoint", std::move(params));
  co_return co_await std::move(op);
}

std::optional<fs::path> managed_untitled_blend_path() {
  fs::path base = documents_dir();
  if (base.empty()) base = platform::facts::home_dir();
  if (base.empty()) return std::nullopt;
  const fs::path folder = base / "Quorrel";
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path candidate = folder / "Untitled Scene.blend";
  for (unsigned n = 2; fs::exists(candidate, ec); ++n) {
    candidate = folder / fmt::format("Untitled Scene {}.blend", n);
  }
  return candidate;
}

}  // namespace app_lib::core::checkpoints::bridge
