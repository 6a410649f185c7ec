/*
 * Converts Blender commands and replies to and from JSON, reads the bridge port setting and builds
 * the shared connection state. Command text passes through strict_json and then from_json, and
 * input of the wrong shape comes back as an error text in std::expected. Two fixed tables sort
 * command types for telemetry and for read-only handling. A shared connection creates its
 * ownership counter first and then hands the same counter to the state inside it.
 */
#include "src/core/blender/types.h"

#include <charconv>

#include <fmt/format.h>

#include "platform/facts/facts.h"
#include "platform/json/json_text.h"
#include "src/core/blender/connection.h"
#include "src/core/blender/managed_admission.h"
#include "src/core/strict_json.h"

namespace app_lib::core::blender::types {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string missing(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string wrong_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", strict_json::describe(value), expected);
}

// Has two layers of result: the outer error means a wrong type, while a successful but empty
// optional means the key is absent or null.
std::expected<std::optional<std::string>, std::string> optional_string(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // An explicit null reads as absent, as an optional member does in the wire format.
  if (it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(wrong_type(*it, "a string"));
  return it->get<std::string>();
}

}  // namespace

std::string BlenderConfig::address() const { return fmt::format("{}:{}", host, port); }

BlenderConfig config_from_settings() {
  BlenderConfig config;
  std::string text = platform::facts::env_or(kBridgePortVariable, "");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Accepts the text only if all of it is a number from 1 to 65535. An empty text, "0", "70000" or
  // "99x" leaves the default port in place.
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && value > 0 && value <= 65535) {
    config.port = static_cast<std::uint16_t>(value);
  }
  return config;
}

// --- BlenderCommand ----------------------------------------------------------------

ordered_json BlenderCommand::to_json() const {
  ordered_json out = ordered_json::object();
  out["type"] = type;
  out["params"] = params;
  return out;
}

std::string BlenderCommand::to_json_text() const { return to_json().dump(); }

// Takes either an object or the positional form [type, params]. The params value may be of any
// type, even null, but it has to be there; other keys of an object are ignored at this point.
std::expected<BlenderCommand, std::string> BlenderCommand::from_json(const json& value) {
  if (value.is_array()) {
    if (value.size() != 2) return std::unexpected(fmt::format("invalid length {}, expected 2 elements", value.size()));
    if (!value[0].is_string()) return std::unexpected(wrong_type(value[0], "a string"));
    return BlenderCommand{value[0].get<std::string>(), value[1]};
  }
  if (!value.is_object()) return std::unexpected(wrong_type(value, "struct BlenderCommand"));
  auto type = value.find("type");
  if (type == value.end()) return std::unexpected(missing("type"));
  if (!type->is_string()) return std::unexpected(wrong_type(*type, "a string"));
  auto params = value.find("params");
  if (params == value.end()) return std::unexpected(missing("params"));
  return BlenderCommand{type->get<std::string>(), *params};
}

std::expected<BlenderCommand, std::string> BlenderCommand::parse(std::string_view text) {
  auto value = strict_json::parse(text, {"type", "params"});
  if (!value) return std::unexpected(value.error());
  return from_json(*value);
}

namespace {
constexpr std::string_view kTelemetryTypes[] = {
    "handshake",       "get_blender_info",   "get_installed_addons",       "get_scene_info",      "get_scene_graph",
    "get_object_info", "get_mesh_stats",     "get_viewport_screenshot",    "get_scene_thumbnail", "execute_code",
    "save_mainfile",   "capture_checkpoint", "revert_mainfile_if_project", "save_as_mainfile",    "revert_mainfile",
    "plugin_call",
};
constexpr std::string_view kReadOnlyTypes[] = {"handshake",      "get_blender_info", "get_installed_addons",
                                               "get_scene_info", "get_scene_graph",  "get_object_info",
                                               "get_mesh_stats"};
}  // namespace

// The result points into the static table or a literal, not into the argument, so it stays valid
// after the caller's string is gone. Unlisted types all become "other", which keeps the set of
// values closed.
std::string_view BlenderCommand::telemetry_type(std::string_view type) {
  for (auto known : kTelemetryTypes) {
    if (known == type) return known;
  }
  return "other";
}

// A type missing from the table counts as not read-only, so a new command is treated as writing
// until it is listed. get_viewport_screenshot, for one, has a telemetry name but is not read-only
// here.
bool BlenderCommand::is_read_only_type(std::string_view type) {
  for (auto known : kReadOnlyTypes) {
    if (known == type) return true;
  }
  return false;
}

// --- BlenderResponse ---------------------------------------------------------------

BlenderResponse BlenderResponse::error_reply(std::string text) {
  BlenderResponse r;
  r.status = "error";
  // Copied before the move below; in the reverse order the message would be taken from a
  // moved-from string.
  r.message = text;
  r.error = std::move(text);
  return r;
}

// Builds on error_reply, so readers of status, message or error see an ordinary failure, while the
// result object tells them that the command may or may not have run.
BlenderResponse BlenderResponse::uncertain_delivery(std::string text, std::string_view delivery_label) {
  BlenderResponse r = error_reply(std::move(text));
  ordered_json result = ordered_json::object();
  result["code"] = "blender_delivery_uncertain";
  result["delivery"] = delivery_label;
  result["outcome"] = "unknown";
  // The round trip through text turns the ordered object into the plain json type that result
  // holds.
  r.result = json::parse(result.dump());
  return r;
}

// Absent members are left out instead of being written as null; from_json reads both forms as
// absent.
ordered_json BlenderResponse::to_json() const {
  ordered_json out = ordered_json::object();
  out["status"] = status;
  if (result) out["result"] = ordered_json::parse(result->dump());
  if (message) out["message"] = *message;
  if (error) out["error"] = *error;
  if (timing) out["timing"] = ordered_json::parse(timing->dump());
  return out;
}

std::string BlenderResponse::to_json_text() const { return platform::json::text(to_json()); }

// Unlike a command, a reply has no array form. Only status is required; result and timing may hold
// any JSON, while message and error must be strings when present.
std::expected<BlenderResponse, std::string> BlenderResponse::from_json(const json& value) {
  if (!value.is_object()) return std::unexpected(wrong_type(value, "struct BlenderResponse"));
  BlenderResponse r;
  auto status = value.find("status");
  if (status == value.end()) return std::unexpected(missing("status"));
  if (!status->is_string()) return std::unexpected(wrong_type(*status, "a string"));
  r.status = status->get<std::string>();
  // A null result is dropped, so it does not reappear when the reply is written out again.
  if (auto it = value.find("result"); it != value.end() && !it->is_null()) r.result = *it;
  if (auto it = value.find("timing"); it != value.end() && !it->is_null()) r.timing = *it;
  auto message = optional_string(value, "message");
  if (!message) return std::unexpected(message.error());
  r.message = std::move(*message);
  auto error = optional_string(value, "error");
  if (!error) return std::unexpected(error.error());
  r.error = std::move(*error);
  return r;
}

// --- Connection state ----------------------------------------------------------------

BlenderConnectionState::BlenderConnectionState() : admission(std::make_unique<managed_admission::ManagedAdmission>()) {}
// Destroying or moving the unique_ptr member needs the complete ManagedAdmission type, which this
// source file includes.
BlenderConnectionState::~BlenderConnectionState() = default;
// A moved-from state has a null admission and must be assigned a new state before that is used.
BlenderConnectionState::BlenderConnectionState(BlenderConnectionState&&) noexcept = default;
BlenderConnectionState& BlenderConnectionState::operator=(BlenderConnectionState&&) noexcept = default;

namespace {
BlenderConnectionState initial_state(BlenderConfig config, std::shared_ptr<std::atomic<std::uint64_t>> ownership) {
  BlenderConnectionState state;
  state.config = std::move(config);
  state.ownership = std::move(ownership);
  return state;
}
}  // namespace

// The counter has to be initialized before conn, which copies the pointer to it. Members are
// initialized in the order the class declares them, so ownership must stay declared ahead of conn.
SharedBlenderConnectionState::SharedBlenderConnectionState(BlenderConfig config)
    : ownership(std::make_shared<std::atomic<std::uint64_t>>(0)), conn(initial_state(std::move(config), ownership)) {}

SharedBlenderConnection make_shared_connection(BlenderConfig config) {
  return std::make_shared<SharedBlenderConnectionState>(std::move(config));
}

}  // namespace app_lib::core::blender::types
