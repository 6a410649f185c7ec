#include "src/core/server/blender_managed_route.h"

#include <variant>

#include "platform/json/json_text.h"
#include "src/core/blender/managed_admission.h"
#include "src/core/log.h"
#include "src/core/server/blender_route.h"
#include "src/core/server/cors.h"

namespace app_lib::core::server::blender_managed_route {

namespace ma = blender::managed_admission;
using boost::asio::awaitable;
using nlohmann::json;

http::Response response(const json& value, std::optional<std::string_view> origin) {
  http::Response r;
  r.status = 200;
  r.header("content-type", "application/json");
  if (origin) r.header("access-control-allow-origin", std::string(*origin));
  r.body = platform::json::text(value);
  return r;
}

awaitable<http::Response> handle(http::Request& request, blender::types::SharedBlenderConnection shared,
                                 http_server::SceneTouchedFlag scene_touched, http_server::RecipeBuffer recipe_buffer) {
  // The web interface always sends its Origin; a local program without one is refused.
  auto gate = cors::origin_gate(request, cors::MissingOrigin::refuse, &cors::capture_denied_cors_origin);
  if (auto* answer = std::get_if<http::Response>(&gate)) co_return std::move(*answer);
  std::optional<std::string> origin = std::get<std::optional<std::string>>(std::move(gate));

  if (request.method != "POST") co_return blender_route::json_error(405, "Use POST", origin);
  auto body = co_await http::read_body(request, kBodyLimit);
  if (!body) co_return blender_route::json_error(body.error().status, std::move(body.error().message), origin);
  auto action = ma::parse_managed_action(*body);
  if (!action) co_return blender_route::json_error(400, "Invalid managed operation", origin);

  auto guard = co_await shared->conn.lock_for(blender_route::kLockWait);
  if (!guard) {
    log::warn(kLogTarget, "[blender-managed] managed_operation_busy (connection mutex timeout)");
    co_return response(ma::ManagedAdmission::error("managed_operation_busy"), origin);
  }
  blender::types::BlenderConnectionState& state = **guard;

  if (auto* wait = std::get_if<ma::WaitAction>(&*action)) {
    // The wait holds only a copy of the bridge settings: the lock is free while it waits.
    const bool enabled = state.admission->enabled;
    blender::types::BlenderConfig config = state.config;
    guard->unlock();
    auto waited = ma::handle_wait(std::move(config), enabled, std::move(*wait));
    json reply = co_await std::move(waited);
    co_return response(reply, origin);
  }

  if (auto* submit = std::get_if<ma::SubmitAction>(&*action)) {
    // Registered before it is sent, at most once per reservation.
    if (ma::accept_submit(state, *submit)) {
      if (scene_touched) scene_touched->exchange(true, std::memory_order_acq_rel);
      if (auto command = blender::types::BlenderCommand::parse(submit->command_json)) {
        blender_route::buffer_variation_recipe_command(recipe_buffer, std::move(*command));
      }
    }
  }
  auto handled = ma::handle_managed(state, std::move(*action));
  json reply = co_await std::move(handled);
  guard->unlock();
  co_return response(reply, origin);
}

}  // namespace app_lib::core::server::blender_managed_route
