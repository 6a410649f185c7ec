#include "src/core/blender/commands.h"

#include "src/core/blender/diagnostics.h"
#include "src/core/blender/installer.h"
#include "src/core/blender/launcher.h"
#include "src/core/blender/resource_snapshot.h"
#include "src/core/blender/restart.h"
#include "src/core/blender/status.h"
#include "src/core/blender/types.h"
#include "src/lib/log.h"
#include "src/lib/runtime.h"
#include "src/secret_store.h"

namespace app_lib::core::blender::commands {

namespace desktop = platform::desktop;
using boost::asio::awaitable;
using nlohmann::json;

namespace {

// The page receives plain JSON objects.
json plain(const nlohmann::ordered_json& value) { return json::parse(value.dump()); }

// Runs `body` as a task that answers the call with its value or its error.
void run(desktop::Resolver resolver, awaitable<desktop::CommandResult> body) {
  auto task = [](desktop::Resolver resolver, awaitable<desktop::CommandResult> body) -> awaitable<void> {
    auto answer = co_await std::move(body);
    resolver.respond(std::move(answer));
  };
  async_runtime().spawn(task(std::move(resolver), std::move(body)));
}

std::shared_ptr<secret_store::SecretStoreState> store_state(const desktop::Invoke& inv) {
  return inv.app().try_state<secret_store::SecretStoreState>();
}

types::SharedBlenderConnection shared_connection(const desktop::Invoke& inv) {
  auto shared = inv.app().try_state<types::SharedBlenderConnection>();
  return shared ? *shared : types::SharedBlenderConnection{};
}

std::optional<std::string> override_of(const desktop::Invoke& inv) {
  auto state = store_state(inv);
  return launcher::get_blender_override_from_state(state.get());
}

}  // namespace

void is_blender_connected_command(desktop::Invoke inv) {
  auto body = []() -> awaitable<desktop::CommandResult> {
    const bool ready = co_await status::blender_bridge_is_ready();
    co_return json(ready);
  };
  run(inv.resolver, body());
}

void get_blender_status_command(desktop::Invoke inv) {
  auto body = [](std::optional<std::string> override_path, types::SharedBlenderConnection shared,
                 desktop::AppHandle app) -> awaitable<desktop::CommandResult> {
    auto s = co_await status::get_blender_status(std::move(override_path), std::move(shared), std::move(app));
    co_return plain(s.to_json());
  };
  run(inv.resolver, body(override_of(inv), shared_connection(inv), inv.app()));
}

void get_blender_diagnostics_command(desktop::Invoke inv) {
  auto body = []() -> awaitable<desktop::CommandResult> {
    auto d = co_await diagnostics::get_blender_diagnostics();
    co_return plain(d);
  };
  run(inv.resolver, body());
}

void run_blender_diagnostics_command(desktop::Invoke inv) {
  auto body = [](std::optional<std::string> override_path) -> awaitable<desktop::CommandResult> {
    auto report = co_await diagnostics::run_blender_diagnostics(std::move(override_path));
    co_return plain(report);
  };
  run(inv.resolver, body(override_of(inv)));
}

void get_blender_scene_objects_command(desktop::Invoke inv) {
  auto body = [](types::SharedBlenderConnection shared) -> awaitable<desktop::CommandResult> {
    auto objects = co_await resource_snapshot::get_blender_scene_objects(std::move(shared));
    co_return plain(objects);
  };
  run(inv.resolver, body(shared_connection(inv)));
}

void blender_resource_snapshot_command(desktop::Invoke inv) {
  auto body = []() -> awaitable<desktop::CommandResult> {
    auto snapshot = co_await resource_snapshot::blender_resource_snapshot();
    co_return plain(snapshot);
  };
  run(inv.resolver, body());
}

desktop::CommandResult get_blender_path_command(desktop::Invoke& inv) {
  auto state = store_state(inv);
  auto path = launcher::get_blender_path(state.get());
  if (!path) return std::unexpected(json(path.error()));
  return *path;
}

desktop::CommandResult get_last_blender_install_status_command(desktop::Invoke&) {
  auto last = installer::last_status();
  if (!last) return json(nullptr);
  return plain(last->to_json());
}

desktop::CommandResult set_blender_path_command(desktop::Invoke& inv) {
  auto path = desktop::arg<std::string>(inv, "path");
  if (!path) return std::unexpected(json(path.error()));
  auto state = store_state(inv);
  auto stored = launcher::set_blender_path(state.get(), *path);
  if (!stored) return std::unexpected(json(stored.error()));
  installer::spawn_blender_setup(inv.app());
  return json(nullptr);
}

void open_blender_command(desktop::Invoke inv) {
  auto body = [](std::optional<std::string> override_path) -> awaitable<desktop::CommandResult> {
    auto opened = co_await launcher::open_blender(std::move(override_path));
    if (!opened) co_return std::unexpected(json(opened.error()));
    co_return json(nullptr);
  };
  run(inv.resolver, body(override_of(inv)));
}

void restart_blender_command(desktop::Invoke inv) {
  auto confirmed = desktop::arg<bool>(inv, "confirmed");
  if (!confirmed) return inv.resolver.reject(confirmed.error());
  auto body = [](bool confirmed, std::optional<std::string> override_path,
                 types::SharedBlenderConnection shared) -> awaitable<desktop::CommandResult> {
    auto r = co_await restart::restart_blender(confirmed, std::move(override_path), std::move(shared));
    if (!r) co_return std::unexpected(plain(r.error().to_json()));
    co_return plain(r->to_json());
  };
  run(inv.resolver, body(*confirmed, override_of(inv), shared_connection(inv)));
}

}  // namespace app_lib::core::blender::commands
