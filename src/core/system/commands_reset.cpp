// The factory reset: deletion groups in the data folder, the settings reset
// and the restart.
#include <mutex>
#include <fmt/format.h>

#include "platform/desktop/invoke.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/app/commands.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/core/state.h"
#include "src/core/system/commands.h"
#include "src/core/system/commands_internal.h"
#include "src/core/utf8.h"

namespace app_lib::core::system::commands {

namespace desktop = platform::desktop;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Holds the MCP hooks between set_mcp_reset_hooks, which replaces them, and a reset, which copies
// them out. Both take mu, so a setter on another thread cannot change the hooks halfway through a
// copy.
struct HookCell {
  std::mutex mu;
  McpResetHooks hooks;  // under mu
};

// The cell is built on the first call. C++ makes the initialisation of a function static
// thread-safe, so two first callers still end up with the same mutex.
HookCell& hook_cell() {
  static auto& cell = *platform::lifetime::keep_until_exit<HookCell>();
  return cell;
}

// Returns a copy so that the lock is released before a hook runs: reset_body suspends in
// stop_servers, and a hook that called set_mcp_reset_hooks would otherwise wait for a mutex its
// own caller holds.
McpResetHooks current_hooks() {
  std::lock_guard lock(hook_cell().mu);
  return hook_cell().hooks;
}

struct Group {
  std::string_view log_line;
  std::vector<std::string_view> folders;
  std::vector<std::string_view> files;
};

// The servers are stopped and their active configurations cleared before folders are deleted; the
// settings are written last. The parameters are values, so the coroutine frame owns them across
// suspensions. A missing hook, state or folder skips just its own step, and a failed lock cleanup
// is only logged.
boost::asio::awaitable<void> reset_body(desktop::AppHandle app, fs::path data_folder, FactoryResetOptions options) {
  const McpResetHooks hooks = current_hooks();
  if (hooks.stop_servers) co_await hooks.stop_servers(app);
  if (auto state = app.try_state<state::AppState>(); state && state->mcp_active_server_configs) {
    auto configs = co_await state->mcp_active_server_configs->lock();
    configs->clear();
  }
  if (hooks.cleanup_own_locks) {
    if (auto cleaned = hooks.cleanup_own_locks(app); !cleaned) {
      log::warn(kLogTarget, "Failed to cleanup lock files: {}", cleaned.error());
    }
  }
  std::error_code ec;
  // An absent data folder skips the deletion only; the settings below are still reset.
  if (fs::exists(data_folder, ec)) delete_reset_groups(data_folder, options);
  // The defaults also point the data folder setting back at its default path. The deletion above
  // used the path factory_reset resolved earlier, so a custom folder loses its groups before the
  // setting stops naming it.
  if (!options.keep_models_and_configs) {
    auto config = app::commands::AppConfiguration::defaults();
    config.data_folder = app::commands::default_data_folder_path();
    // A failed write leaves the old settings; the reset goes on regardless.
    (void)app::commands::write_app_configuration(config);
  }
  co_return;
}

}  // namespace

void set_mcp_reset_hooks(McpResetHooks hooks) {
  std::lock_guard lock(hook_cell().mu);
  hook_cell().hooks = std::move(hooks);
}

// The root counts as a component: "/" gives 1, "/data" and "/data/" both give 2, "/home/u" gives
// 3.
std::size_t path_component_count(const fs::path& path) {
  std::size_t n = 0;
  for (const auto& part : path) {
    // A trailing separator shows up as an empty last component.
    if (!part.empty()) ++n;
  }
  return n;
}

// A name that is missing or is not a directory is skipped without a log line. A failed removal is
// logged, not returned, so the caller goes on to its next name.
void remove_dir(const fs::path& base, std::string_view name) {
  const fs::path path = base / std::string(name);
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return;
  log::info(kLogTarget, "Removing directory: {}", utf8::path_text(path));
  // remove_all takes a link itself away, never what it names.
  fs::remove_all(path, ec);
  if (ec) log::warn(kLogTarget, "Failed to remove {}: {}", utf8::path_text(path), ec.message());
}

// is_regular_file follows links, so a link to a file passes the check; fs::remove then takes the
// link away and leaves its target.
void remove_file(const fs::path& base, std::string_view name) {
  const fs::path path = base / std::string(name);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return;
  log::info(kLogTarget, "Removing file: {}", utf8::path_text(path));
  fs::remove(path, ec);
  if (ec) log::warn(kLogTarget, "Failed to remove {}: {}", utf8::path_text(path), ec.message());
}

// The common group goes on every reset. With keep_app_data alone, the models group goes too; with
// keep_models_and_configs alone, the conversations group does. store.json serves both sides, so it
// goes only when neither is kept.
void delete_reset_groups(const fs::path& data_folder, const FactoryResetOptions& options) {
  const Group common{"Deleting common data (extensions, logs, caches)", {"extensions", "logs", ".npx", ".uvx"}, {}};
  const Group conversations{"Deleting conversations (threads, assistants, queued messages)",
                            {"threads", "assistants"},
                            {"message-queue.json"}};
  const Group models{
      "Deleting models, engines, and configurations", {"models", "llamacpp", "mlx", "openclaw"}, {"mcp_config.json"}};
  const Group cross{"Deleting cross-category settings (store.json)", {}, {"store.json"}};
  std::vector<const Group*> groups{&common};
  if (!options.keep_app_data) groups.push_back(&conversations);
  if (!options.keep_models_and_configs) groups.push_back(&models);
  if (!options.keep_app_data && !options.keep_models_and_configs) groups.push_back(&cross);
  for (const Group* group : groups) {
    log::info(kLogTarget, "{}", group->log_line);
    for (auto name : group->folders) remove_dir(data_folder, name);
    for (auto name : group->files) remove_file(data_folder, name);
  }
}

CommandResult factory_reset(const desktop::AppHandle& app, const FactoryResetOptions& options) {
  // Checked before anything is closed or stopped: a refused reset leaves the
  // application as it was.
  const fs::path data_folder = app::commands::get_vesk_data_folder_path();
  std::error_code ec;
  // "/data" has 2 components and is refused, while "/home/u" has 3 and passes.
  if (fs::exists(data_folder, ec) && path_component_count(data_folder) <= 2) {
    log::error(kLogTarget, "Refusing factory reset: path is too close to filesystem root: {}",
               utf8::path_text(data_folder));
    return nullptr;
  }
  for (const auto& window : app.webview_windows()) {
    if (auto closed = window.close(); !closed)
      log::warn(kLogTarget, "Failed to close window: {}", closed.error().message);
  }
  log::info(kLogTarget, "Factory reset (keep_app_data={}, keep_models_and_configs={}), data folder: {:?}",
            options.keep_app_data, options.keep_models_and_configs, utf8::path_text(data_folder));
  // The call blocks until the body has ended, so the restart comes after the deletion and the
  // settings write.
  auto body = reset_body(app, data_folder, options);
  (void)async_runtime().block_on(std::move(body));
  detail::restart_app(app);
  return nullptr;
}

CommandResult factory_reset_command(desktop::Invoke& inv) {
  // The reset stops the MCP servers held by the application state; without it
  // nothing may be deleted or restarted.
  auto app_state = desktop::state<state::AppState>(inv, "state");
  if (!app_state) return std::unexpected(json(app_state.error()));
  // An empty optional counts as false, so when both flags are empty all four groups are deleted.
  // An argument that fails to decode returns its error before anything is touched.
  auto keep_app_data = desktop::arg<std::optional<bool>>(inv, "keepAppData");
  if (!keep_app_data) return std::unexpected(json(keep_app_data.error()));
  auto keep_models = desktop::arg<std::optional<bool>>(inv, "keepModelsAndConfigs");
  if (!keep_models) return std::unexpected(json(keep_models.error()));
  return factory_reset(inv.app(), FactoryResetOptions{.keep_app_data = keep_app_data->value_or(false),
                                                      .keep_models_and_configs = keep_models->value_or(false)});
}

}  // namespace app_lib::core::system::commands
