/*
 * Serves the restore, variation and bisect routes that an agent calls on the loopback server. Each
 * handler passes the same stages: admission, parsing of the body into required strings, the
 * checkpoint work, then a JSON answer in the route's own shape. A refused request or a malformed
 * body gets an HTTP error status, while a failure in the work itself is answered with 200 and told
 * apart by the body. Restore and bisect suspend until their coordinator delivers an outcome, so
 * what they need afterwards lives in the coroutine frame.
 */
#include "src/core/server/checkpoints_agent_routes.h"

#include <fmt/format.h>

#include "platform/json/json_text.h"
#include "src/core/checkpoints/bisect_coordinator.h"
#include "src/core/checkpoints/bridge.h"
#include "src/core/checkpoints/history.h"
#include "src/core/checkpoints/restore_coordinator.h"
#include "src/core/checkpoints/variations.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/server/checkpoint_admission.h"
#include "src/core/strict_json.h"

namespace app_lib::core::server::checkpoints_agent_routes {

using boost::asio::awaitable;
using json = nlohmann::json;

namespace {

// What differs between the three routes: the path, the error body and the
// fixed body sent when an answer cannot be serialised.
struct Shape {
  // Serves both to match the request and to name the route in the 405 text.
  std::string_view path;
  // A plain function pointer, so the lambdas assigned to it cannot capture anything.
  json (*error_body)(std::string_view reason);
  std::string_view fallback;
};

const Shape kRestore{"/v1/checkpoints/restore",
                     [](std::string_view r) {
                       return json{{"restored", false}, {"reason", r}};
                     },
                     R"({"restored":false,"reason":"failed","error":"serialize_failed"})"};
const Shape kVariation{"/v1/checkpoints/variation",
                       [](std::string_view r) {
                         return json{{"skipped", true}, {"reason", r}};
                       },
                       R"({"skipped":true,"reason":"serialize_failed"})"};
const Shape kBisect{"/v1/checkpoints/bisect",
                    [](std::string_view r) {
                      return json{{"answer", "cancelled"}, {"reason", r}};
                    },
                    R"({"answer":"cancelled"})"};

// The status and headers are set before the body is serialised, so the fallback body goes out with
// the same status and origin as the answer it replaces.
http::Response json_response(const Shape& shape, unsigned status, const json& value,
                             std::optional<std::string_view> origin) {
  http::Response r;
  r.status = status;
  r.header("content-type", "application/json");
  // Without this header a browser would not let a page from the allowed origin read the answer.
  if (origin) r.header("access-control-allow-origin", std::string(*origin));
  try {
    r.body = platform::json::text(value);
  } catch (const json::exception&) {
    r.body = std::string(shape.fallback);
  }
  return r;
}

// The text lands in the body's "reason" field, so admission refusals, parse errors and failed work
// all reach the caller in the same form.
http::Response json_error(const Shape& shape, unsigned status, std::string_view text,
                          std::optional<std::string_view> origin) {
  return json_response(shape, status, shape.error_body(text), origin);
}

using Admitted = checkpoint_admission::AdmittedPost;

// Not a coroutine itself: it hands back the awaitable of admit_post, which takes the Route by
// value. The lambda may hold the shape by reference because the shapes passed here are constants
// at namespace scope. The request is held by reference too and must outlive the await.
awaitable<std::expected<Admitted, http::Response>> admit(const Shape& shape, http::Request& request, bool trusted) {
  return checkpoint_admission::admit_post(
      request, {.path = shape.path,
                .trusted = trusted,
                .error = [&shape](unsigned status, std::string_view text, std::optional<std::string_view> origin) {
                  return json_error(shape, status, text, origin);
                }});
}

}  // namespace

// Accepts the record as an object or as an array in the order of names. With names setLabel and
// variationName, both {"variationName":"B","setLabel":"A"} and ["A","B"] give "A", "B". On success
// the result has one string for each name in that same order, so callers may index it directly.
std::expected<std::vector<std::string>, std::string> parse_string_record(std::string_view body,
                                                                         const std::vector<std::string>& names,
                                                                         std::string_view record) {
  auto parsed = strict_json::parse_top_level_unique(body, names);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<std::string> out;
  const json& v = *parsed;
  if (v.is_array()) {
    // Positions carry the meaning here, so a shorter or longer array is refused and never padded
    // or cut.
    if (v.size() != names.size())
      return std::unexpected(
          fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record, names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!v[i].is_string())
        return std::unexpected(
            fmt::format("invalid type: {}, expected a string for `{}`", strict_json::describe(v[i]), names[i]));
      out.push_back(v[i].get<std::string>());
    }
    return out;
  }
  if (!v.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct {}", strict_json::describe(v), record));
  // Walking the names and not the object's members keeps the output in the order the callers index
  // by. This loop does not look at members with other names.
  for (const auto& name : names) {
    auto it = v.find(name);
    if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", name));
    // A null counts as a wrong type, not as a missing field.
    if (!it->is_string())
      return std::unexpected(
          fmt::format("invalid type: {}, expected a string for `{}`", strict_json::describe(*it), name));
    out.push_back(it->get<std::string>());
  }
  return out;
}

}  // namespace app_lib::core::server::checkpoints_agent_routes

namespace app_lib::core::server::checkpoints_restore_route {

using boost::asio::awaitable;
using json = nlohmann::json;
using namespace checkpoints_agent_routes;
namespace cp = checkpoints;

// Looks at the path alone, so a preflight or a wrong method also reaches handle and gets its
// answer from admission.
bool matches(const http::Request& request) { return request.path() == kRestore.path; }

namespace {

struct Target {
  std::string project_id, title, time;
};

// Finds the checkpoint in the history of the project whose file Blender reports. The error string
// becomes the "reason" of the answer. The route is a reference used after suspensions, so the
// caller has to keep it alive until the await ends; handle does so with its own by-value
// parameter.
awaitable<std::expected<Target, std::string>> resolve_restore_target(const AgentRouteContext& route,
                                                                     std::string checkpoint_id) {
  auto asking = cp::bridge::get_blender_info(route.blender);
  auto info = co_await std::move(asking);
  if (!info) {
    std::map<std::string, json> tags{{"vorn-version", std::string(cp::vorn::engine::kVornVersion)}};
    logging::sentry_init::capture_handled_error_with_context("checkpoints", "bridge_get_info_failed", info.error(),
                                                             &tags, nullptr);
    co_return std::unexpected(std::string("no_project"));
  }
  // The project id is derived from the file path, so without a path there is no history to search.
  // The caller sees the same reason as for a failed bridge call, but nothing is captured.
  if (!info->blend_path) co_return std::unexpected(std::string("no_project"));
  const std::string id = cp::vorn::engine::project_id(*info->blend_path);
  // The closure owns copies of the root and the id, so it does not depend on this coroutine's
  // frame while it runs.
  auto listing = async_runtime().spawn_blocking([root = route.root, id] { return cp::history::history_for(root, id); });
  auto listed = co_await listing.join();
  // Two layers of failure: the outer one means the task gave no result, the inner one below that
  // the history lookup itself returned an error.
  if (!listed) co_return std::unexpected(std::string("the checkpoint task did not complete"));
  if (!*listed) {
    auto tags = cp::vorn::engine::VornEngine(route.root).project_tags(id);
    logging::sentry_init::capture_handled_error_with_context("checkpoints", "history_failed", listed->error().text(),
                                                             &tags, nullptr);
    co_return std::unexpected(listed->error().text());
  }
  for (const auto& dto : **listed) {
    // An id from another project is not in this listing and ends as "not_found", so no restore
    // request is begun for it.
    if (dto.checkpoint.id != checkpoint_id) continue;
    Target target;
    target.project_id = id;
    target.title = dto.checkpoint.prompt;
    target.time = dto.checkpoint.timestamp;
    co_return target;
  }
  co_return std::unexpected(std::string("not_found"));
}

// Turns the end of the wait into the answer body. The order of the tests matters: the decision is
// read only after a timeout, a dropped wait and an absent decision have been ruled out.
json decision_body(const cp::RestoreWait& wait, const std::string& request_id) {
  if (wait.end == cp::RestoreWait::End::timeout)
    return json{{"restored", false}, {"cancelled", true}, {"reason", "timeout"}};
  // No one decided in this case, so it is captured as an error and answered as "failed", unlike a
  // timeout, which counts as a cancellation.
  if (wait.end == cp::RestoreWait::End::dropped || !wait.decision) {
    std::map<std::string, json> tags{{"operation", "agent_restore"},
                                     {"request-id", request_id},
                                     {"restore-phase", "terminal"},
                                     {"restore-outcome", "channel_dropped"}};
    logging::sentry_init::capture_handled_error_with_context_privacy_minimal(
        "checkpoints", "agent_restore_coordinator_failed", std::nullopt, &tags, nullptr);
    return json{{"restored", false}, {"reason", "failed"}};
  }
  const cp::RestoreDecision& d = *wait.decision;
  if (d.kind == cp::RestoreDecision::Kind::cancelled) return json{{"restored", false}, {"cancelled", true}};
  if (d.kind == cp::RestoreDecision::Kind::failed)
    return json{{"restored", false}, {"reason", "failed"}, {"error", d.code}};
  // Relies on every decision that is neither cancelled nor failed carrying a result; a new kind
  // needs its own branch above this line.
  const auto& r = *d.result;
  json body{{"restored", true},
            {"id", r.restored.id},
            {"time", r.restored.timestamp},
            {"project_id", r.project_id},
            {"reverted", r.reverted}};
  // The answer still says "restored" is true here: the reason only qualifies "reverted" being
  // false.
  if (!r.reverted) body["reason"] = "blender_reload_failed";
  return body;
}

}  // namespace

// Resolves the checkpoint before beginning the request, because the coordinator is given the
// project id, title and time found there. The answer is held back until the wait for a decision
// ends.
awaitable<http::Response> handle(http::Request& request, AgentRouteContext route) {
  auto admitting = admit(kRestore, request, route.trusted);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  const auto origin = admitted->origin;
  auto fields = parse_string_record(admitted->body, {"checkpointId"}, "RestoreHttpRequest");
  if (!fields) co_return json_error(kRestore, 400, "Invalid restore request JSON: " + fields.error(), origin);
  // Checked after parsing, so a malformed body still gets its 400 when there is no coordinator.
  if (!route.restore) co_return json_error(kRestore, 200, "failed", origin);
  const std::string checkpoint_id = (*fields)[0];
  auto resolving = resolve_restore_target(route, checkpoint_id);
  auto target = co_await std::move(resolving);
  if (!target) co_return json_error(kRestore, 200, target.error(), origin);
  auto begun = route.restore->begin_request(target->project_id, checkpoint_id, target->title, target->time);
  if (!begun) co_return json_error(kRestore, 200, begun.error(), origin);
  // Kept apart from begun, whose receiver is moved into the wait, because the report of a dropped
  // wait names this id.
  const std::string request_id = begun->request_id;
  auto waiting = route.restore->wait_for_decision(request_id, std::move(begun->receiver));
  auto wait = co_await std::move(waiting);
  co_return json_response(kRestore, 200, decision_body(wait, request_id), origin);
}

}  // namespace app_lib::core::server::checkpoints_restore_route

namespace app_lib::core::server::checkpoints_variation_route {

using boost::asio::awaitable;
using json = nlohmann::json;
using namespace checkpoints_agent_routes;
namespace cp = checkpoints;

bool matches(const http::Request& request) { return request.path() == kVariation.path; }

// Runs the capture with the label first and the name second, as listed for the parser. Whatever
// the outcome, the result supplies its own JSON and goes out with status 200.
awaitable<http::Response> handle(http::Request& request, AgentRouteContext route) {
  auto admitting = admit(kVariation, request, route.trusted);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  const auto origin = admitted->origin;
  auto fields = parse_string_record(admitted->body, {"setLabel", "variationName"}, "VariationHttpRequest");
  if (!fields) co_return json_error(kVariation, 400, "Invalid variation request JSON: " + fields.error(), origin);
  std::function<void()> notify;
  // Without a coordinator notify stays an empty function and the variation still runs. The lambda
  // keeps its own copy of the coordinator handle, so it does not refer back to route.
  if (route.restore) notify = [coordinator = route.restore] { coordinator->notify_checkpoints_changed(); };
  auto capturing = cp::variations::run_variation((*fields)[0], (*fields)[1], route.blender, route.recipe_buffer,
                                                 route.root, std::move(notify));
  auto result = co_await std::move(capturing);
  co_return json_response(kVariation, 200, result.to_json(), origin);
}

}  // namespace app_lib::core::server::checkpoints_variation_route

namespace app_lib::core::server::checkpoints_bisect_route {

using boost::asio::awaitable;
using json = nlohmann::json;
using namespace checkpoints_agent_routes;
namespace cp = checkpoints;

bool matches(const http::Request& request) { return request.path() == kBisect.path; }

// Puts the question through the coordinator and suspends until an answer comes back.
awaitable<http::Response> handle(http::Request& request, AgentRouteContext route) {
  auto admitting = admit(kBisect, request, route.trusted);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  const auto origin = admitted->origin;
  auto fields = parse_string_record(admitted->body, {"checkpointId", "question"}, "BisectHttpRequest");
  if (!fields) co_return json_error(kBisect, 400, "Invalid bisect request JSON: " + fields.error(), origin);
  // This default is what the caller gets when there is no coordinator: the question is not asked,
  // and the body reads {"answer": ...} with the text for cancelled.
  cp::BisectAnswer answer = cp::BisectAnswer::cancelled;
  if (route.bisect) {
    auto asking = route.bisect->ask((*fields)[0], (*fields)[1]);
    answer = co_await std::move(asking);
  }
  json body = json::object();
  body["answer"] = std::string(cp::answer_text(answer));
  co_return json_response(kBisect, 200, body, origin);
}

}  // namespace app_lib::core::server::checkpoints_bisect_route
