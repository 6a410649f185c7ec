#include "src/core/server/plugins_managed_route.h"

#include <algorithm>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/blender/managed_admission.h"
#include "src/core/log.h"
#include "src/core/plugins.h"
#include "src/core/server/blender_managed_route.h"
#include "src/core/server/cors.h"
#include "src/core/server/media_image_route.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::plugins_managed_route {

namespace ma = blender::managed_admission;
using boost::asio::awaitable;
using nlohmann::json;

namespace {

json busy(std::string_view reason) {
  log::warn(plugins_route::kLogTarget, "[plugins-managed] managed_operation_busy ({})", reason);
  return ma::ManagedAdmission::error("managed_operation_busy");
}

json preparation_failed(std::string message) {
  json value = ma::ManagedAdmission::error("plugin_preparation_failed");
  value["message"] = std::move(message);
  return value;
}

// The object's members, when they are exactly `keys`.
bool has_exactly(const json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view k) { return object.contains(std::string(k)); });
}

// An object of these members, or the array of their values in this order.
std::optional<json> record(const json& value, std::initializer_list<std::string_view> keys) {
  if (value.is_array()) {
    if (value.size() != keys.size()) return std::nullopt;
    json object = json::object();
    std::size_t i = 0;
    for (auto k : keys) object[std::string(k)] = value[i++];
    return object;
  }
  if (!has_exactly(value, keys)) return std::nullopt;
  return value;
}

std::optional<std::string> string_member(const json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

awaitable<json> reserve(std::string id, Reserve r, plugins_route::RouteContext context,
                        std::optional<std::string> origin, std::optional<http::Response>& refused) {
  const std::size_t key_chars = utf8::valid(r.key) ? utf8::char_count(r.key) : 0;
  std::optional<PublicInvocation> invocation;
  bool valid = key_chars >= 1 && key_chars <= kKeyLimit && r.command_json.size() <= kCommandLimit &&
               media_image_route::sha256_hex(r.command_json) == r.digest;
  if (valid) invocation = parse_public_invocation(r.command_json);
  valid = valid && invocation && invocation->type == "plugin_call" && invocation->plugin_id == id &&
          plugins_route::is_valid_tool_name(invocation->tool);
  if (!valid) {
    refused = plugins_route::json_error(400, "invalid_plugin_invocation", origin);
    co_return json();
  }

  auto& shared = *context.blender;
  {
    auto guard = co_await shared.conn.lock_for(kLockWait);
    if (!guard) co_return busy("reserve lookup: connection mutex timeout");
    const ma::ManagedAdmission& adm = *(**guard).admission;
    if (!adm.enabled) co_return ma::ManagedAdmission::error("managed_operations_disabled");
    if (adm.reservation && adm.reservation->key == r.key) {
      const auto& plugin = adm.reservation->plugin;
      if (!plugin || !plugin->matches(id, r.digest)) co_return ma::ManagedAdmission::error("key_conflict");
      // The same reservation again: the secrets are not read a second time.
      auto handled = ma::handle_managed_plugin(**guard, ma::PluginReserveAction{r.key, id, r.digest, {}});
      co_return co_await std::move(handled);
    }
  }

  auto preparing =
      plugins_route::prepare_plugin_call(id, invocation->tool, std::move(invocation->params), context.credentials);
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    plugins_route::capture_route_warning_context(prepared.error());
    co_return preparation_failed(prepared.error().message);
  }
  std::string command_json;
  try {
    command_json = prepared->command.to_json_text();
  } catch (const std::exception&) {
    co_return preparation_failed("Plugin command is not encodable");
  }
  if (command_json.size() > kCommandLimit) co_return preparation_failed("Plugin command is too large");
  blender::managed_transport::PreparedPlugin plugin;
  plugin.plugin_id = id;
  plugin.public_digest = r.digest;
  plugin.digest = media_image_route::sha256_hex(command_json);
  plugin.command_json = std::move(command_json);
  plugin.conceal_errors = prepared->carries_secrets;

  auto guard = co_await shared.conn.lock_for(kLockWait);
  if (!guard) co_return busy("reserve: connection mutex timeout");
  auto handled = ma::handle_managed_plugin(**guard, ma::PluginReserveAction{r.key, id, r.digest, std::move(plugin)});
  co_return co_await std::move(handled);
}

awaitable<json> ticketed(Ticketed t, plugins_route::RouteContext context) {
  auto guard = co_await context.blender->conn.lock_for(kLockWait);
  using Kind = Ticketed::Kind;
  if (!guard)
    co_return busy(t.kind == Kind::submit ? "submit: connection mutex timeout" : "control: connection mutex timeout");
  ma::PluginTicketAction action;
  action.ticket = t.ticket;
  action.kind = t.kind == Kind::submit   ? ma::PluginTicketAction::Kind::submit
                : t.kind == Kind::status ? ma::PluginTicketAction::Kind::status
                                         : ma::PluginTicketAction::Kind::result;
  if (t.kind == Kind::submit && ma::accept_plugin_submit(**guard, t.ticket) && context.scene_touched) {
    context.scene_touched->exchange(true, std::memory_order_acq_rel);
  }
  auto handled = ma::handle_managed_plugin(**guard, std::move(action));
  co_return co_await std::move(handled);
}

}  // namespace

std::optional<std::string> route_plugin_id(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/plugins/";
  constexpr std::string_view kSuffix = "/managed";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix) || path.size() < kPrefix.size() + kSuffix.size()) {
    return std::nullopt;
  }
  std::string_view id = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

std::optional<PluginManagedAction> parse_action(std::string_view body) {
  static auto& kMembers = *platform::lifetime::keep_until_exit<const std::vector<std::string>>(
      std::vector<std::string>{"action", "key", "command_json", "digest", "ticket"});
  auto parsed = strict_json::parse_top_level_unique(body, kMembers);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& o = *parsed;
  auto action = string_member(o, "action");
  if (!action) return std::nullopt;
  if (*action == "reserve") {
    if (!has_exactly(o, {"action", "key", "command_json", "digest"})) return std::nullopt;
    auto key = string_member(o, "key");
    auto command = string_member(o, "command_json");
    auto digest = string_member(o, "digest");
    if (!key || !command || !digest) return std::nullopt;
    return Reserve{std::move(*key), std::move(*command), std::move(*digest)};
  }
  Ticketed::Kind kind;
  if (*action == "submit") {
    kind = Ticketed::Kind::submit;
  } else if (*action == "status") {
    kind = Ticketed::Kind::status;
  } else if (*action == "result") {
    kind = Ticketed::Kind::result;
  } else {
    return std::nullopt;
  }
  if (!has_exactly(o, {"action", "ticket"})) return std::nullopt;
  auto ticket = string_member(o, "ticket");
  if (!ticket) return std::nullopt;
  return Ticketed{kind, std::move(*ticket)};
}

std::optional<PublicInvocation> parse_public_invocation(std::string_view text) {
  auto parsed = strict_json::parse(text, {"type", "params", "params.plugin_id", "params.tool", "params.params"});
  if (!parsed) return std::nullopt;
  auto top = record(*parsed, {"type", "params"});
  if (!top) return std::nullopt;
  auto inner = record((*top)["params"], {"plugin_id", "tool", "params"});
  if (!inner) return std::nullopt;
  auto type = string_member(*top, "type");
  auto id = string_member(*inner, "plugin_id");
  auto tool = string_member(*inner, "tool");
  if (!type || !id || !tool || !(*inner)["params"].is_object()) return std::nullopt;
  return PublicInvocation{std::move(*type), std::move(*id), std::move(*tool), (*inner)["params"]};
}

awaitable<http::Response> handle(http::Request& request, plugins_route::RouteContext context) {
  auto gate = cors::origin_gate(request, cors::MissingOrigin::allow,
                                [](std::string_view) { plugins_route::capture_denied_origin(); });
  if (auto* answer = std::get_if<http::Response>(&gate)) co_return std::move(*answer);
  std::optional<std::string> origin = std::get<std::optional<std::string>>(std::move(gate));

  auto id = route_plugin_id(request.path());
  if (!id || !plugins::is_valid_plugin_id(*id)) co_return plugins_route::json_error(400, "invalid_plugin_id", origin);
  auto body = co_await http::read_body(request, kBodyLimit);
  if (!body) co_return plugins_route::json_error(body.error().status, std::move(body.error().message), origin);
  auto action = parse_action(*body);
  if (!action) co_return plugins_route::json_error(400, "Invalid managed plugin operation", origin);

  json value;
  if (auto* r = std::get_if<Reserve>(&*action)) {
    std::optional<http::Response> refused;
    auto reserving = reserve(*id, std::move(*r), context, origin, refused);
    value = co_await std::move(reserving);
    if (refused) co_return std::move(*refused);
  } else {
    auto running = ticketed(std::get<Ticketed>(std::move(*action)), context);
    value = co_await std::move(running);
  }
  co_return blender_managed_route::response(value, origin);
}

}  // namespace app_lib::core::server::plugins_managed_route
