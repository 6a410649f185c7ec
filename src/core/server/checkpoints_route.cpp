/*
 * Answers the two checkpoint requests, taking a snapshot and listing the history, with one JSON
 * response each. Both handlers start with admit_post, which yields either the admitted body and
 * origin or a finished refusal that is returned as it stands. The snapshot handler then parses its
 * body strictly, runs the snapshot and calls the change callback; the history handler lists the
 * items. A RouteKind value travels through the helpers and selects the path and the error shape,
 * so both routes build their responses in the same place.
 */
#include "src/core/server/checkpoints_route.h"

#include <fmt/format.h>

#include "platform/json/json_reader.h"
#include "platform/json/json_text.h"
#include "src/core/checkpoints/history.h"
#include "src/core/server/checkpoint_admission.h"
#include "src/core/strict_json.h"

namespace app_lib::core::server::checkpoints_route {

using boost::asio::awaitable;
using json = nlohmann::json;
namespace snapshot = checkpoints::snapshot;

namespace {

enum class RouteKind { snapshot, history };

std::string_view path_of(RouteKind k) { return k == RouteKind::snapshot ? kSnapshotPath : kHistoryPath; }

// Each route keeps its own shape on failure: a snapshot error is marked as skipped, and a history
// error still carries an empty "checkpoints" array, so a caller can read that member without
// checking for an error first.
json error_body(RouteKind k, std::string_view text) {
  if (k == RouteKind::snapshot) return json{{"error", text}, {"reason", "failed"}, {"skipped", true}};
  return json{{"checkpoints", json::array()}, {"reason", text}};
}

// These bodies are literal text because they are used exactly when serializing has failed. They
// must stay valid JSON by hand and follow the shapes of error_body.
std::string_view fallback(RouteKind k) {
  return k == RouteKind::snapshot ? R"({"skipped":true,"reason":"failed","error":"serialize_failed"})"
                                  : R"({"checkpoints":[],"reason":"serialize_failed"})";
}

http::Response route_response(RouteKind k, unsigned status, const json& value, std::optional<std::string_view> origin) {
  http::Response r;
  r.status = status;
  r.header("content-type", "application/json");
  if (origin) r.header("access-control-allow-origin", std::string(*origin));
  // Only the body can fail here. The status and headers set above are kept, so a value that cannot
  // be serialized still goes out with the caller's status and a JSON content type.
  try {
    r.body = platform::json::text(value);
  } catch (const json::exception&) {
    r.body = std::string(fallback(k));
  }
  return r;
}

http::Response route_error(RouteKind k, unsigned status, std::string_view text,
                           std::optional<std::string_view> origin) {
  return route_response(k, status, error_body(k, text), origin);
}

// The shared front half of both routes: origin, method, caller, body.
awaitable<std::expected<checkpoint_admission::AdmittedPost, http::Response>> admit_post(RouteKind k,
                                                                                        http::Request& request,
                                                                                        const RouteContext& route) {
  // This is no coroutine itself; it returns the awaitable before the admission has run. The error
  // callback therefore holds k by value, since a reference would dangle by the time a refusal is
  // built.
  return checkpoint_admission::admit_post(
      request, {.path = path_of(k),
                .trusted = route.trusted,
                .error = [k](unsigned status, std::string_view text, std::optional<std::string_view> origin) {
                  return route_error(k, status, text, origin);
                }});
}

// Null gives an empty optional, a string gives its text, and any other type is an error that names
// the member. An absent member never gets here, because the callers look it up first.
std::expected<std::optional<std::string>, std::string> optional_text(const json& v, const char* name) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string())
    return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", strict_json::describe(v), name));
  return v.get<std::string>();
}

}  // namespace

bool matches_snapshot(const http::Request& request) { return request.path() == kSnapshotPath; }
bool matches_history(const http::Request& request) { return request.path() == kHistoryPath; }

// Accepts both forms by turning the array into an object and then reading members by name. Absent
// members leave the defaults of SnapshotInputs, so "{}" is accepted; the first member of a wrong
// type ends the parse with its error.
std::expected<snapshot::SnapshotInputs, std::string> parse_snapshot_request(std::string_view body) {
  auto parsed = strict_json::parse(body, {"chatId", "turnId", "prompt", "executedCode", "label"});
  if (!parsed) return std::unexpected(parsed.error());
  json v = std::move(*parsed);
  // The order is the position of each value in the array form and must match the member list given
  // to the strict parser.
  static constexpr const char* kNames[] = {"chatId", "turnId", "prompt", "executedCode", "label"};
  if (v.is_array()) {
    if (v.size() != 5)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct SnapshotHttpRequest with 5 elements", v.size()));
    // For example [null,"t","p",["a"],"L"] becomes chatId null, turnId "t", prompt "p",
    // executedCode ["a"] and label "L", and then meets the same type checks as an object.
    json obj = json::object();
    for (std::size_t i = 0; i < 5; ++i) obj[kNames[i]] = v[i];
    v = std::move(obj);
  }
  if (!v.is_object())
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct SnapshotHttpRequest", strict_json::describe(v)));
  snapshot::SnapshotInputs in;
  if (auto it = v.find("chatId"); it != v.end()) {
    auto t = optional_text(*it, "chatId");
    if (!t) return std::unexpected(t.error());
    in.chat_id = *t;
  }
  if (auto it = v.find("turnId"); it != v.end()) {
    auto t = optional_text(*it, "turnId");
    if (!t) return std::unexpected(t.error());
    in.turn_id = *t;
  }
  if (auto it = v.find("prompt"); it != v.end()) {
    // Unlike chatId, turnId and label, a prompt that is present may not be null; leaving it out is
    // fine.
    if (!it->is_string())
      return std::unexpected(
          fmt::format("invalid type: {}, expected a string for `prompt`", strict_json::describe(*it)));
    in.prompt = it->get<std::string>();
  }
  if (auto it = v.find("executedCode"); it != v.end()) {
    if (!it->is_array())
      return std::unexpected(
          fmt::format("invalid type: {}, expected a sequence for `executedCode`", strict_json::describe(*it)));
    for (const auto& c : *it) {
      if (!c.is_string())
        return std::unexpected(
            fmt::format("invalid type: {}, expected a string for `executedCode`", strict_json::describe(c)));
      in.executed_code.push_back(c.get<std::string>());
    }
  }
  if (auto it = v.find("label"); it != v.end()) {
    auto t = optional_text(*it, "label");
    if (!t) return std::unexpected(t.error());
    in.label = *t;
  }
  return in;
}

awaitable<http::Response> handle_snapshot(http::Request& request, RouteContext route) {
  auto admitting = admit_post(RouteKind::snapshot, request, route);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  const auto origin = admitted->origin;
  auto in = parse_snapshot_request(admitted->body);
  if (!in) co_return route_error(RouteKind::snapshot, 400, "Invalid snapshot request JSON: " + in.error(), origin);
  auto running = snapshot::run_snapshot(std::move(*in), route.blender, route.root);
  auto result = co_await std::move(running);
  // A failed snapshot is answered with status 200 and the reason in the body; the 400 above is
  // kept for a body that does not parse.
  if (!result) co_return route_error(RouteKind::snapshot, 200, result.error(), origin);
  // Runs only when a checkpoint was really taken, and before serializing, so listeners hear of it
  // even if the reply then fails. Both the pointer and the function it holds may be empty.
  if (!result->skipped && route.checkpoints_changed && *route.checkpoints_changed) (*route.checkpoints_changed)();
  json value;
  try {
    value = json::parse(result->to_json().dump());
  } catch (const json::exception&) {
    co_return route_error(RouteKind::snapshot, 200, "serialize_failed", origin);
  }
  co_return route_response(RouteKind::snapshot, 200, value, origin);
}

awaitable<http::Response> handle_history(http::Request& request, RouteContext route) {
  auto admitting = admit_post(RouteKind::history, request, route);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  const auto origin = admitted->origin;
  // The body only has to be valid JSON; its value is not read, so "{}" and "7" give the same
  // listing.
  auto parsed = platform::json::parse(admitted->body);
  if (!parsed) {
    co_return route_error(RouteKind::history, 400, "Invalid history request JSON: " + parsed.error().message, origin);
  }
  auto listing = checkpoints::history::history_list_items(route.blender, route.root);
  auto items = co_await std::move(listing);
  if (!items) co_return route_error(RouteKind::history, 200, items.error(), origin);
  co_return route_response(RouteKind::history, 200, json{{"checkpoints", std::move(*items)}}, origin);
}

}  // namespace app_lib::core::server::checkpoints_route
