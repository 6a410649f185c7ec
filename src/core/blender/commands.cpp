/*
 * Answers the page's calls by handing them to the Blender modules and turning the results into
 * JSON. An asynchronous command first takes its arguments and managed values from the Invoke and
 * rejects the call at once if one is missing; then run() spawns its coroutine, whose value or
 * error goes to the Resolver. The synchronous commands return their result directly.
 */
#include "src/core/blender/commands.h"

#include "platform/json/json_text.h"
#include "src/core/blender/diagnostics.h"
#include "src/core/blender/installer.h"
#include "src/core/blender/launcher.h"
#include "src/core/blender/resource_snapshot.h"
#include "src/core/blender/restart.h"
#include "src/core/blender/status.h"
#include "src/core/blender/types.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/secret_store.h"

namespace app_lib::core::blender::commands {

namespace desktop = platform::desktop;
using boost::asio::awaitable;
using nlohmann::json;

namespace {

// The page receives the members in the order the records write them.
desktop::JsonText written(const nlohmann::ordered_json& value) {
  // Made straight from ordered_json, since a detour through plain json would sort the keys.
  return desktop::JsonText{platform::json::text(value)};
}

// Runs `body` as a task that answers the call with its value or its error.
void run(desktop::Resolver resolver, awaitable<desktop::TextResult> body) {
  // A lambda coroutine does not keep its captures alive: they live in the lambda object, which is
  // gone once run() returns. So the values come in as parameters, which the coroutine frame owns;
  // the command bodies below do the same.
  auto task = [](desktop::Resolver resolver, awaitable<desktop::TextResult> body) -> awaitable<void> {
    auto answer = co_await std::move(body);
    resolver.respond(std::move(answer));
  };
  async_runtime().spawn(task(std::move(resolver), std::move(body)));
}

// The managed values a command declares are taken like its named arguments:
// one that is not managed refuses the call under its key.
std::expected<std::shared_ptr<secret_store::SecretStoreState>, std::string> store_state(const desktop::Invoke& inv) {
  return desktop::state<secret_store::SecretStoreState>(inv, "state");
}

// The first star opens the expected, the second reaches the managed value. It is returned by
// value, so the task holds its own copy and does not need the Invoke to last as long.
std::expected<types::SharedBlenderConnection, std::string> shared_connection(const desktop::Invoke& inv) {
  auto shared = desktop::state<types::SharedBlenderConnection>(inv, "conn");
  if (!shared) return std::unexpected(shared.error());
  return **shared;
}

// Called while the command itself runs, so the task carries a plain path and not the store.
std::optional<std::string> override_of(const std::shared_ptr<secret_store::SecretStoreState>& state) {
  return launcher::get_blender_override_from_state(state.get());
}

}  // namespace

void is_blender_connected_command(desktop::Invoke inv) {
  auto body = []() -> awaitable<desktop::TextResult> {
    const bool ready = co_await status::blender_bridge_is_ready();
    co_return desktop::JsonText{ready ? "true" : "false"};
  };
  run(inv.resolver, body());
}

void get_blender_status_command(desktop::Invoke inv) {
  auto body = [](std::optional<std::string> override_path, types::SharedBlenderConnection shared,
                 desktop::AppHandle app) -> awaitable<desktop::TextResult> {
    auto s = co_await status::get_blender_status(std::move(override_path), std::move(shared), std::move(app));
    co_return written(s.to_json());
  };
  // The first missing value decides the error: with both absent the page hears about state, not
  // conn.
  auto state = store_state(inv);
  if (!state) return inv.resolver.reject(state.error());
  auto shared = shared_connection(inv);
  if (!shared) return inv.resolver.reject(shared.error());
  run(inv.resolver, body(override_of(*state), std::move(*shared), inv.app()));
}

void get_blender_diagnostics_command(desktop::Invoke inv) {
  auto body = []() -> awaitable<desktop::TextResult> {
    auto d = co_await diagnostics::get_blender_diagnostics();
    co_return written(d);
  };
  run(inv.resolver, body());
}

void run_blender_diagnostics_command(desktop::Invoke inv) {
  auto body = [](std::optional<std::string> override_path) -> awaitable<desktop::TextResult> {
    auto report = co_await diagnostics::run_blender_diagnostics(std::move(override_path));
    co_return written(report);
  };
  auto state = store_state(inv);
  if (!state) return inv.resolver.reject(state.error());
  run(inv.resolver, body(override_of(*state)));
}

void get_blender_scene_objects_command(desktop::Invoke inv) {
  auto body = [](types::SharedBlenderConnection shared) -> awaitable<desktop::TextResult> {
    auto objects = co_await resource_snapshot::get_blender_scene_objects(std::move(shared));
    co_return written(objects);
  };
  auto shared = shared_connection(inv);
  if (!shared) return inv.resolver.reject(shared.error());
  run(inv.resolver, body(std::move(*shared)));
}

void blender_resource_snapshot_command(desktop::Invoke inv) {
  auto body = []() -> awaitable<desktop::TextResult> {
    auto snapshot = co_await resource_snapshot::blender_resource_snapshot();
    co_return written(snapshot);
  };
  run(inv.resolver, body());
}

desktop::CommandResult get_blender_path_command(desktop::Invoke& inv) {
  auto state = store_state(inv);
  // The error side of a CommandResult is JSON too, so the plain text is wrapped as a JSON string.
  if (!state) return std::unexpected(json(state.error()));
  auto path = launcher::get_blender_path(state->get());
  if (!path) return std::unexpected(json(path.error()));
  return *path;
}

desktop::TextResult get_last_blender_install_status_command(desktop::Invoke&) {
  auto last = installer::last_status();
  if (!last) return desktop::JsonText{"null"};
  return written(last->to_json());
}

// The setup starts after the path was stored, so a refused path starts none. The answer does not
// wait for the setup and says nothing of its outcome; the installer's status is asked for through
// get_last_blender_install_status_command.
desktop::CommandResult set_blender_path_command(desktop::Invoke& inv) {
  auto path = desktop::arg<std::string>(inv, "path");
  if (!path) return std::unexpected(json(path.error()));
  auto state = store_state(inv);
  if (!state) return std::unexpected(json(state.error()));
  auto stored = launcher::set_blender_path(state->get(), *path);
  if (!stored) return std::unexpected(json(stored.error()));
  installer::spawn_blender_setup(inv.app());
  return json(nullptr);
}

void open_blender_command(desktop::Invoke inv) {
  auto body = [](std::optional<std::string> override_path) -> awaitable<desktop::TextResult> {
    auto opened = co_await launcher::open_blender(std::move(override_path));
    // A failed start reaches the page as a JSON string; success has nothing to tell and answers
    // null.
    if (!opened) co_return std::unexpected(json(opened.error()));
    co_return desktop::JsonText{"null"};
  };
  auto state = store_state(inv);
  if (!state) return inv.resolver.reject(state.error());
  run(inv.resolver, body(override_of(*state)));
}

// confirmed has to be present but is not judged here: false still goes on to restart_blender,
// which decides what it means.
void restart_blender_command(desktop::Invoke inv) {
  auto confirmed = desktop::arg<bool>(inv, "confirmed");
  if (!confirmed) return inv.resolver.reject(confirmed.error());
  auto body = [](bool confirmed, std::optional<std::string> override_path,
                 types::SharedBlenderConnection shared) -> awaitable<desktop::TextResult> {
    auto r = co_await restart::restart_blender(confirmed, std::move(override_path), std::move(shared));
    // The error goes through text to become plain json, so its members end up sorted by key; the
    // success answer keeps the order its record writes.
    if (!r) co_return std::unexpected(json::parse(r.error().to_json().dump()));
    co_return written(r->to_json());
  };
  auto state = store_state(inv);
  if (!state) return inv.resolver.reject(state.error());
  auto shared = shared_connection(inv);
  if (!shared) return inv.resolver.reject(shared.error());
  run(inv.resolver, body(*confirmed, override_of(*state), std::move(*shared)));
}

}  // namespace app_lib::core::blender::commands
