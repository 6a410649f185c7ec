#include "src/core/server/plugins_route.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/json/json_reader.h"
#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/ascii.h"
#include "src/core/blender/managed_admission.h"
#include "src/core/blender/peer_check.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/plugins.h"
#include "src/core/plugins/connection.h"
#include "src/core/plugins/declarations.h"
#include "src/core/server/blender_route.h"
#include "src/core/server/cors.h"
#include "src/core/server/refused_requests.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::plugins_route {

namespace conn = blender::connection;
using boost::asio::awaitable;
using conn::DeliveryError;
using conn::DeliveryIoKind;
using conn::DeliveryPhase;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Guard = blender::ConnectionLock<blender::types::BlenderConnectionState>::Guard;

namespace {

struct RouteWarnings {
  std::mutex mu;
  std::set<std::string> keys;
};
RouteWarnings& route_warnings() {
  static auto& warnings = *platform::lifetime::keep_until_exit<RouteWarnings>();
  return warnings;
}

DeliveryError delivery_error(std::string message, DeliveryPhase phase) {
  DeliveryError e;
  e.message = std::move(message);
  e.phase = phase;
  e.io_kind = DeliveryIoKind::other;
  return e;
}

Clock::duration saturating_sub(Clock::duration a, Clock::duration b) { return a > b ? a - b : Clock::duration::zero(); }

DeliveryPhase at_most_read(DeliveryPhase phase) { return std::min(phase, DeliveryPhase::read); }

std::string_view failure_class(std::string_view message) {
  const std::string m = platform::text::to_ascii_lower(message);
  auto has = [&](std::string_view needle) { return m.find(needle) != std::string::npos; };
  if (has("timed out") || has("timeout") || has("retry budget exhausted")) return "timeout";
  if (has("cannot reach blender")) return "unreachable";
  return "tcp_failure";
}

std::string_view phase_debug_name(DeliveryPhase phase) {
  switch (phase) {
    case DeliveryPhase::serialize: return "Serialize";
    case DeliveryPhase::connect: return "Connect";
    case DeliveryPhase::handshake: return "Handshake";
    case DeliveryPhase::write: return "Write";
    case DeliveryPhase::read: return "Read";
  }
  return "Read";
}

PluginRouteFailure plugin_failure(std::string_view code, std::string message, std::uint16_t status,
                                  std::string_view id) {
  return PluginRouteFailure{std::move(message), std::string(id), code, status};
}

// The secret-bearing command goes only to a peer of this user; the verdict is
// kept on the stream so a reused connection is not checked again.
bool peer_trusted(conn::BridgeStream& stream, PeerCheck check) {
  if (!stream.peer_same_user) {
    stream.peer_same_user = (check ? check : &blender::peer_check::same_user_peer)(stream.socket().native_handle());
  }
  return *stream.peer_same_user;
}

BlenderResponse peer_untrusted() {
  log::warn(kLogTarget, "[plugins-route] bridge_peer_untrusted: the bridge peer is not a process of this user");
  capture_route_warning("bridge_peer_untrusted", std::nullopt);
  return BlenderResponse::error_reply("Plugin call failed");
}

void close_stream(conn::Stream& stream) {
  if (!stream) return;
  boost::system::error_code ignored;
  stream->socket().close(ignored);
  stream.reset();
}

// One fresh connection: connect, handshake, the peer check for a secret-bearing
// command, then the command. A refused peer ends the delivery (nothing written).
struct FreshOutcome {
  std::optional<conn::Delivered> delivered;
  std::optional<DeliveryError> error;
  bool untrusted = false;
};

awaitable<FreshOutcome> connect_check_deliver(blender::types::BlenderConfig config, BlenderCommand command,
                                              conn::SharedProgress progress, bool carries_secrets, PeerCheck check) {
  progress->raise(DeliveryPhase::connect);
  auto stream = co_await conn::connect(config);
  if (!stream) co_return FreshOutcome{std::nullopt, delivery_error(std::move(stream.error()), DeliveryPhase::connect)};
  progress->raise(DeliveryPhase::handshake);
  auto shaken = co_await conn::do_handshake(**stream, config);
  if (!shaken) {
    close_stream(*stream);
    co_return FreshOutcome{std::nullopt, delivery_error(std::move(shaken.error()), DeliveryPhase::handshake)};
  }
  if (carries_secrets && !peer_trusted(**stream, check)) {
    close_stream(*stream);
    co_return FreshOutcome{std::nullopt, std::nullopt, true};
  }
  auto reply = co_await conn::deliver_command(**stream, config, command, progress);
  if (!reply) {
    close_stream(*stream);
    co_return FreshOutcome{std::nullopt, std::move(reply.error())};
  }
  co_return FreshOutcome{conn::Delivered{std::move(*reply), std::move(*stream)}, std::nullopt};
}

DeliveryError budget_exhausted(DeliveryPhase phase) {
  return delivery_error("Plugin bridge retry budget exhausted after 210 seconds", at_most_read(phase));
}

// Steps 3 to 8 of the delivery: the lock (waited for without a limit of its
// own), the managed guard, the cached stream, then fresh connections.
awaitable<BlenderResponse> forward_with_progress(SharedBlenderConnection shared, Delivery d,
                                                 conn::SharedProgress progress) {
  const Clock::time_point start = platform::async::now();
  auto elapsed = [start] {
    const Clock::time_point now = platform::async::now();
    return now > start ? now - start : Clock::duration::zero();
  };
  Guard guard = co_await shared->conn.lock();
  auto refusal = co_await blender::managed_admission::managed_legacy_guard(*guard);
  if (refusal) co_return std::move(*refusal);
  blender::types::BlenderConfig config = guard->config;
  config.read_timeout_secs = kReplyWaitSecs;

  conn::Stream cached = conn::reusable_cached_stream(std::move(guard->cached_stream), "[plugins-route]");
  if (cached) {
    if (d.carries_secrets && !peer_trusted(*cached, d.peer_check)) {
      close_stream(cached);
      co_return peer_untrusted();
    }
    auto reply = co_await conn::deliver_command(*cached, config, d.command, progress);
    if (reply) {
      guard->cached_stream = std::move(cached);
      capture_plugin_runtime_failure(reply->status, d.plugin_id);
      co_return std::move(*reply);
    }
    close_stream(cached);
    if (!conn::may_retry_delivery("plugin_call", reply.error()))
      co_return terminal_forward_error(d.command, reply.error());
    log::warn(kLogTarget, "[plugins-route] dropping stale Blender TCP stream");
  }

  Clock::duration delay = kFirstDelay;
  DeliveryPhase last_phase = DeliveryPhase::connect;
  for (;;) {
    Clock::duration remaining = saturating_sub(kRetryBudget, elapsed());
    if (remaining == Clock::duration::zero()) co_return terminal_forward_error(d.command, budget_exhausted(last_phase));
    auto attempt = connect_check_deliver(config, d.command, progress, d.carries_secrets, d.peer_check);
    auto done = co_await platform::async::with_timeout(remaining, std::move(attempt));
    if (!done) co_return terminal_forward_error(d.command, budget_exhausted(progress->phase()));
    if (done->untrusted) co_return peer_untrusted();
    if (done->delivered) {
      guard->cached_stream = std::move(done->delivered->stream);
      capture_plugin_runtime_failure(done->delivered->response.status, d.plugin_id);
      co_return std::move(done->delivered->response);
    }
    DeliveryError error = std::move(*done->error);
    remaining = saturating_sub(kRetryBudget, elapsed());
    if (!conn::may_retry_delivery("plugin_call", error) || delay >= remaining) {
      co_return terminal_forward_error(d.command, error);
    }
    last_phase = error.phase;
    log::warn(kLogTarget, "[plugins-route] transient Blender connection failure; retrying in {}",
              blender_route::duration_text(delay));
    co_await platform::async::sleep(delay);
    delay = std::min<Clock::duration>(delay * 2, kMaxDelay);
  }
}

}  // namespace

bool is_valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 48) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::expected<PluginCallRequest, std::string> parse_plugin_call_request(std::string_view body) {
  auto parsed = platform::json::parse(body);
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  json value = std::move(*parsed);
  PluginCallRequest request;
  const json* tool = nullptr;
  const json* params = nullptr;
  if (value.is_array()) {
    if (value.size() != 2) return std::unexpected(fmt::format("invalid length {}, expected 2 elements", value.size()));
    tool = &value[0];
    params = &value[1];
  } else if (value.is_object()) {
    auto t = value.find("tool");
    if (t == value.end()) return std::unexpected(std::string("missing field `tool`"));
    auto p = value.find("params");
    if (p == value.end()) return std::unexpected(std::string("missing field `params`"));
    tool = &*t;
    params = &*p;
  } else {
    return std::unexpected(std::string("invalid type: expected struct PluginCallRequest"));
  }
  if (!tool->is_string()) return std::unexpected(std::string("invalid type for `tool`: expected a string"));
  if (!params->is_object()) return std::unexpected(std::string("invalid type for `params`: expected a map"));
  request.tool = tool->get<std::string>();
  request.params = *params;
  return request;
}

awaitable<std::expected<PreparedCall, PluginRouteFailure>> prepare_plugin_call(std::string id, std::string tool,
                                                                               json params, Credentials credentials) {
  if (!credentials.plugins_root) {
    co_return std::unexpected(plugin_failure("plugin_not_installed", "plugin_not_installed", 400, id));
  }
  auto resolved = plugins::resolve_plugin_call(*credentials.plugins_root, id);
  if (!resolved) {
    std::string_view code =
        resolved.error() == plugins::ResolveFailure::OutsideRoot ? "handler_outside_root" : "plugin_not_installed";
    co_return std::unexpected(plugin_failure(code, std::string(code), 400, id));
  }
  const std::string handler = resolved->handler.string();
  if (!utf8::valid(handler)) {
    co_return std::unexpected(plugin_failure("handler_path_not_utf8", "handler_path_not_utf8", 400, id));
  }

  std::optional<std::string> secret_value;
  std::optional<PluginRouteFailure> secret_failure;
  if (resolved->secret_name) {
    auto key = plugins::plugin_secret_key(id, *resolved->secret_name);
    if (!key) {
      secret_failure = plugin_failure("secret_name_invalid", "Plugin secret declaration is invalid", 400, id);
    } else if (!credentials.secret_reader) {
      secret_failure = plugin_failure("secret_store_unavailable", "Secure plugin storage is unavailable", 503, id);
    } else {
      auto read = (*credentials.secret_reader)(*key);
      if (!read) {
        secret_failure = plugin_failure("secret_read_failed", "Stored plugin secret could not be read", 500, id);
      } else if (*read && !utf8::valid(**read)) {
        secret_failure =
            plugin_failure("secret_encoding_invalid", "Stored plugin secret has invalid encoding", 500, id);
      } else if (*read) {
        secret_value = std::move(**read);
      }
    }
    if (secret_failure && !resolved->connection) co_return std::unexpected(std::move(*secret_failure));
  }

  std::optional<std::string> token;
  if (resolved->connection) {
    if (!credentials.secret_store) {
      if (!secret_value) {
        co_return std::unexpected(
            plugin_failure("connection_store_unavailable", "Secure plugin storage is unavailable", 503, id));
      }
    } else {
      auto fetched =
          co_await plugins::connection::access_token_for(id, *resolved->connection, credentials.secret_store);
      if (fetched) {
        token = std::move(*fetched);
      } else if (secret_value) {
        capture_route_warning(fetched.error().warning_code(), id);
      } else {
        using enum plugins::connection::ConnectionErrorKind;
        const auto kind = fetched.error().kind;
        PluginRouteFailure f{"Plugin connection is temporarily unavailable", id, fetched.error().warning_code(), 503};
        if (kind == NeedsSetup || kind == ProviderUnsupported) {
          f.status = 400;
          f.message = "Plugin connection needs setup";
        } else if (kind == StorageFailed) {
          f.message = "Secure plugin storage is unavailable";
        }
        co_return std::unexpected(std::move(f));
      }
    }
  }

  if (!secret_value && !token && resolved->secret_name) {
    co_return std::unexpected(
        plugin_failure("required_secret_missing",
                       fmt::format("Required secret {} is not configured", *resolved->secret_name), 400, id));
  }

  json secrets = json::object();
  if (secret_value) secrets[*resolved->secret_name] = std::move(*secret_value);
  if (token) secrets[resolved->connection->name] = std::move(*token);
  PreparedCall prepared;
  prepared.carries_secrets = !secrets.empty();
  prepared.command.type = "plugin_call";
  prepared.command.params =
      json{{"args", std::move(params)}, {"handler_path", handler}, {"plugin_id", id}, {"tool", tool}};
  if (!secrets.empty()) prepared.command.params["secrets"] = std::move(secrets);
  co_return prepared;
}

void capture_route_warning(std::string_view code, std::optional<std::string_view> context) {
  std::string key(code);
  if (context) key += ":" + std::string(*context);
  bool inserted = false;
  {
    RouteWarnings& warnings = route_warnings();
    std::lock_guard lock(warnings.mu);
    if (warnings.keys.size() < kRouteWarningCapacity) inserted = warnings.keys.insert(std::move(key)).second;
  }
  if (inserted) logging::sentry_init::capture_handled_warning("plugin_bridge", code, context);
}

void capture_route_warning_context(const PluginRouteFailure& f) {
  capture_route_warning(f.code, f.detail ? std::optional<std::string_view>(*f.detail) : std::nullopt);
}

void capture_plugin_runtime_failure(std::string_view status, std::string_view plugin_id) {
  if (status == "error") capture_route_warning("plugin_runtime_failed", plugin_id);
}

void capture_denied_origin() {
  capture_route_warning("cors_origin_denied", std::nullopt);
  // Any page can cause it: the refused requests' ten a minute, as the Blender routes' own refusal.
  refused_requests::log_line(log::Level::warn, kLogTarget, "[plugins-route] denied CORS origin");
}

void reset_route_warnings_for_tests() {
  RouteWarnings& warnings = route_warnings();
  std::lock_guard lock(warnings.mu);
  warnings.keys.clear();
}

http::Response json_error(unsigned status, std::string message, std::optional<std::string_view> origin) {
  return blender_route::json_response(status, BlenderResponse::error_reply(std::move(message)), origin);
}

BlenderResponse terminal_forward_error(const BlenderCommand& command, const DeliveryError& error) {
  const std::string_view cls = failure_class(error.message);
  if (auto label = conn::delivery_label(error.phase)) {
    const std::string_view type = BlenderCommand::telemetry_type(command.type);
    log::warn(kLogTarget, "[plugin-bridge] delivery_uncertain command={} phase={}", type,
              phase_debug_name(error.phase));
    auto tags = error.telemetry_tags(type);
    logging::sentry_init::capture_handled_error_with_context("plugin_bridge", "delivery_uncertain", std::nullopt, &tags,
                                                             nullptr);
    log::warn(kLogTarget,
              "[plugins-route] Blender bridge failure with uncertain delivery: failure={} phase={} delivery={}", cls,
              conn::as_tag(error.phase), *label);
    return BlenderResponse::uncertain_delivery(error.message, *label);
  }
  capture_route_warning(cls, std::nullopt);
  log::warn(kLogTarget, "[plugins-route] terminal Blender bridge failure: {}", cls);
  return BlenderResponse::error_reply(error.message);
}

BlenderResponse redact(BlenderResponse answer, bool carries_secrets) {
  if (!carries_secrets || answer.status != "error") return answer;
  if (answer.result && answer.result->is_object() && answer.result->size() == 3) {
    const json& r = *answer.result;
    auto delivery = r.find("delivery");
    if (r.value("code", json()) == "blender_delivery_uncertain" && r.value("outcome", json()) == "unknown" &&
        delivery != r.end() && (*delivery == "possibly_submitted" || *delivery == "submitted")) {
      return BlenderResponse::uncertain_delivery("Plugin call failed", delivery->get<std::string>());
    }
  }
  return BlenderResponse::error_reply("Plugin call failed");
}

awaitable<BlenderResponse> forward_with_deadline(SharedBlenderConnection shared, Delivery delivery) {
  auto progress = conn::new_progress();
  const std::string plugin_id = delivery.plugin_id;
  auto run = forward_with_progress(shared, std::move(delivery), progress);
  auto done = co_await platform::async::with_timeout(kServerDeadline, std::move(run));
  // The lock is free again: a busy answer given meanwhile may be followed by a recovery note.
  if (shared->contention_reported.exchange(false, std::memory_order_acq_rel)) {
    log::info(
        blender_route::kLogTarget,
        "diagnostic_schema=blender_bridge_reconnect_v1 event=connection_lock_contention_settled outcome=recovered");
  }
  if (done) co_return std::move(*done);
  log::warn(kLogTarget, "[plugin-bridge] server_deadline_exceeded after {}s", kServerDeadline.count());
  capture_route_warning("server_deadline_exceeded", plugin_id);
  BlenderCommand command;
  command.type = "plugin_call";
  co_return terminal_forward_error(
      command, delivery_error("Plugin call timed out after 210 seconds", at_most_read(progress->phase())));
}

awaitable<http::Response> handle_with_connection(http::Request& request, RouteContext context) {
  auto gate = cors::origin_gate(request, cors::MissingOrigin::allow, [](std::string_view) { capture_denied_origin(); });
  if (auto* answer = std::get_if<http::Response>(&gate)) co_return std::move(*answer);
  std::optional<std::string> origin = std::get<std::optional<std::string>>(std::move(gate));

  std::string_view path = request.path();
  std::string_view id = path.substr(std::min(path.size(), kPathPrefix.size()));
  if (!path.starts_with(kPathPrefix) || id.empty() || id.find('/') != std::string_view::npos) {
    co_return json_error(404, "not_found", origin);
  }
  if (!plugins::is_valid_plugin_id(id)) co_return json_error(400, "invalid_plugin_id", origin);
  auto body = co_await http::read_body(request, kBodyLimit);
  if (!body) co_return json_error(body.error().status, std::move(body.error().message), origin);
  auto parsed = parse_plugin_call_request(*body);
  if (!parsed) co_return json_error(400, fmt::format("Invalid plugin request JSON: {}", parsed.error()), origin);
  if (!is_valid_tool_name(parsed->tool)) co_return json_error(400, "invalid_tool_name", origin);

  auto preparing =
      prepare_plugin_call(std::string(id), parsed->tool, std::move(parsed->params), std::move(context.credentials));
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    capture_route_warning_context(prepared.error());
    co_return json_error(prepared.error().status, std::move(prepared.error().message), origin);
  }
  if (context.scene_touched) context.scene_touched->exchange(true, std::memory_order_acq_rel);
  const bool secrets = prepared->carries_secrets;
  Delivery delivery{std::move(prepared->command), secrets, std::string(id), context.peer_check};
  auto forwarding = forward_with_deadline(context.blender, std::move(delivery));
  BlenderResponse answer = co_await std::move(forwarding);
  co_return blender_route::json_response(200, redact(std::move(answer), secrets), origin);
}

}  // namespace app_lib::core::server::plugins_route
