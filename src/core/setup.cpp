#include "src/core/setup.h"

#include <unistd.h>

#include <chrono>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "platform/desktop/plugins/deep_link.h"
#include "platform/desktop/plugins/store.h"
#include "platform/desktop/plugins/updater.h"
#include "platform/facts/facts.h"
#include "platform/facts/private_file.h"
#include "platform/facts/runtime_dir.h"
#include "platform/json/json_text.h"
#include "platform/keychain/keychain.h"
#include "src/core/allocator.h"
#include "src/core/app/commands.h"
#include "src/core/auth/agent_token.h"
#include "src/core/auth/brellix_listener.h"
#include "src/core/auth/http_client.h"
#include "src/core/auth/oauth.h"
#include "src/core/blender/blender_watch.h"
#include "src/core/blender/installer.h"
#include "src/core/blender/port_owner.h"
#include "src/core/blender/types.h"
#include "src/core/byo_claude/commands.h"
#include "src/core/checkpoints/bisect_coordinator.h"
#include "src/core/checkpoints/commands.h"
#include "src/core/checkpoints/leftovers.h"
#include "src/core/checkpoints/restore_coordinator.h"
#include "src/core/checkpoints/snapshot.h"
#include "src/core/downloads/helpers.h"
#include "src/core/filesystem/workspace_key.h"
#include "src/core/game_engines/presence.h"
#include "src/core/http/http_client.h"
#include "src/core/leftover_files.h"
#include "src/core/library_log.h"
#include "src/core/log.h"
#include "src/core/log_writer.h"
#include "src/core/logging/bootstrap.h"
#include "src/core/logging/device_events.h"
#include "src/core/logging/install_id.h"
#include "src/core/logging/link_email.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/logging/storage_upload.h"
#include "src/core/mcp/helpers.h"
#include "src/core/plugins.h"
#include "src/core/plugins/commands.h"
#include "src/core/plugins/connection.h"
#include "src/core/plugins/installer.h"
#include "src/core/rarur_process/commands.h"
#include "src/core/runtime.h"
#include "src/core/server/agent_messages_http.h"
#include "src/core/server/agent_messages_retained.h"
#include "src/core/server/blender_route.h"
#include "src/core/server/connection_token.h"
#include "src/core/server/connections.h"
#include "src/core/server/http_server.h"
#include "src/core/server/prompt_coordinator.h"
#include "src/core/server/refused_requests.h"
#include "src/core/server/upstream_auth.h"
#include "src/core/server_runtime.h"
#include "src/core/setup/launch_repair.h"
#include "src/core/setup/mcp_migrations.h"
#include "src/core/setup/web_extensions.h"
#include "src/core/telemetry_buffer.h"
#include "src/core/threads/commands.h"
#include "src/core/updater/install_hold.h"
#include "src/core/updater/plugin_service.h"

namespace app_lib::core::setup {

namespace desktop = platform::desktop;
namespace http_server = server::http_server;
using StoreFile = desktop::plugins::Store;

namespace {

constexpr std::string_view kTarget = "app_lib";

using Result = std::expected<void, std::string>;

StoreFile& store_of(Startup& s) { return *std::static_pointer_cast<StoreFile>(s.store); }

Result save_store(Startup& s) {
  if (!s.store) return std::unexpected(std::string(kStoreNotSaved));
  if (auto saved = store_of(s).save(); !saved)
    return std::unexpected(fmt::format("{}: {}", kStoreNotSaved, saved.error()));
  return {};
}

// --- Steps that this build carries out --------------------------------------------

// The folders that hold the user's sessions, secrets, logs and scenes are the
// user's alone, also when an older build or the umask left them open.
Result make_private_folders(Startup& s) {
  const std::filesystem::path folders[] = {
      app::commands::app_data_dir_with_fallback(), s.data_folder,        s.data_folder / "logs",
      s.data_folder / "vorn-checkpoints",          s.app.app_data_dir(),
  };
  for (const auto& folder : folders) {
    if (auto made = platform::facts::ensure_private_folder(folder); !made) {
      log::warn(kTarget, "Failed to make {} private: {} {} (errno {})", folder.string(), made.error().what,
                made.error().path.string(), made.error().err);
    }
  }
  return {};
}

Result install_log_writer(Startup& s) {
  auto writer = log_writer::install(s.app, s.data_folder, s.version);
  if (!writer) return std::unexpected(writer.error());
  // Before any step can open a store: the library's warnings about damaged
  // or lost store files are what a user's log must show.
  library_log::connect(*writer);
  // A user who started the program over SSH sees no window; the log says why.
  if (s.app && s.app.headless()) {
    log::info(kTarget,
              "No display: running headless, without a window (DISPLAY and WAYLAND_DISPLAY name none that opens)");
  }
  // The single-instance lock chose the runtime folder before there was a log to tell.
  if (auto notice = platform::facts::take_runtime_dir_notice()) log::warn(kTarget, "{}", *notice);
  return {};
}

Result register_updater_plugin(Startup& s) {
  auto added =
      s.app.plugin(desktop::plugins::make_updater_plugin(std::make_shared<updater::plugin_service::Service>()));
  if (!added) return std::unexpected(added.error().message);
  return {};
}

Result open_secret_store(Startup& s) {
  auto outcome =
      secret_store::open_for_startup(s.data_folder, platform::keychain::default_backend(s.app.app_data_dir()));
  s.secret_recovery = std::move(outcome.recovery);
  s.secret_open_error = std::move(outcome.open_error);
  s.app.manage(std::move(outcome.state));
  return {};
}

// The plugin connections' own cancel handle joins when that subsystem does.
Result manage_cancel_handles(Startup& s) {
  s.app.manage_shared(std::make_shared<auth::oauth::OauthCancel>());
  s.app.manage_shared(std::make_shared<plugins::connection::ConnectionCancel>());
  return {};
}

// Every listener the web interface starts lives in this table until it is
// stopped or the application ends.
Result manage_listener_state(Startup& s) {
  s.app.manage_shared(std::make_shared<auth::brellix_listener::BrellixListenerState>());
  return {};
}

// A build with a placeholder or foreign key starts normally; sign-in will fail,
// so the cause is logged and reported once here.
Result check_account_backend_configuration(Startup&) {
  auth::oauth::check_config_at_startup();
  return {};
}

// The identifier comes first because every report is tagged with it; every
// later failure of start-up is reported through what starts here.
Result start_crash_reporting(Startup& s) {
  auto id = logging::install_id::ensure_install_id(s.app);
  if (id) {
    s.install_id = *id;
  } else {
    s.install_id_error = id.error();
  }
  logging::sentry_init::init_sentry(
      s.install_id, logging::sentry_init::SentryInitOptions{.http = http::Client::create(async_runtime().executor())});

  const auto report = allocator::startup();
  const std::string_view allocator_name = report.rpmalloc ? "rpmalloc" : "system";
  log::info("app_lib::core::allocator", "[memory] allocator={} source={}", allocator_name, report.source);
  if (report.source == "not_applied") {
    logging::sentry_init::capture_handled_error("memory", "allocator_default_not_applied", allocator_name);
  }
  return {};
}

// Reported only now that crash reporting exists.
Result report_deferred(Startup& s) {
  if (auto state = s.app.try_state<secret_store::SecretStoreState>()) {
    if (auto store = state->store()) {
      auto token = store->get("session_token");
      if (token && *token) {
        const std::string text((*token)->begin(), (*token)->end());
        if (auto email = logging::sentry_init::email_from_jwt(text)) logging::sentry_init::set_user_email(*email);
      }
    }
  }
  if (s.install_id_error) {
    log::warn(kTarget, "[logging] install_id unavailable; bootstrap upload disabled: {}", *s.install_id_error);
    logging::sentry_init::capture_handled_error("desktop_logging", "install_id_unavailable", *s.install_id_error);
  }
  if (s.secret_recovery) {
    logging::sentry_init::capture_handled_warning("desktop_secret_store", s.secret_recovery->code,
                                                  s.secret_recovery->detail);
  }
  if (s.secret_open_error) {
    logging::sentry_init::capture_handled_error("desktop_secret_store", "init_failed", *s.secret_open_error);
  }
  return {};
}

Result read_launch_version(Startup& s) {
  auto store = desktop::plugins::open_store(s.app, s.data_folder / "store.json");
  if (!store) return std::unexpected(std::string("Store not initialized"));
  s.store = *store;
  auto previous = store_of(s).get("version");
  s.previous_version = previous && previous->is_string() ? previous->get<std::string>() : std::string();
  s.app.manage(PreviousLaunchVersion{s.previous_version});
  return {};
}

// The relay's base address against the one the token broker mints for; a
// split is only logged.
Result check_api_base(Startup&) {
  log_writer::check_api_base(server::agent_messages_route::resolved_api_base_url(), auth::resolved_api_base_url());
  return {};
}

// Before the MCP servers step, so that the servers start from the upgraded file.
Result migrate_mcp_config(Startup& s) {
  if (!s.store) return std::unexpected(std::string(kStoreNotSaved));
  return mcp_migrations::migrate(store_of(s), s.data_folder);
}

Result write_launch_version(Startup& s) {
  if (!s.store) return std::unexpected(std::string(kStoreNotSaved));
  store_of(s).set("version", s.version);
  return save_store(s);
}

// Detached tasks for the life of the process; the watch starts the export
// telemetry task it feeds.
Result start_background_watches(Startup& s) {
  telemetry_buffer::spawn_expiry();
  blender::blender_watch::spawn(s.app);
  game_engines::spawn_presence_report(s.app);
  return {};
}

Result repair_after_update(Startup& s) {
  if (launch_repair::repair_due(s.previous_version, s.version)) {
    launch_repair::run_post_update_repair(launch_repair::tools_from_settings());
  }
  return {};
}

Result probe_chat_history(Startup& s) {
  if (launch_repair::probe_due(s.previous_version, s.version)) {
    launch_repair::probe_chat_history(s.data_folder, s.previous_version, s.version);
  }
  return {};
}

// Detached: start-up does not wait for the sweep of unused image attachments.
Result start_attachment_sweep(Startup& s) {
  threads::commands::sweep_image_attachments(s.data_folder);
  return {};
}

// Synchronous: the page must not read extensions a run is still writing. A
// version change (a missing stored version counts as "") extracts every
// package again. Failures are logged and reported; start-up goes on.
Result install_web_extensions(Startup& s) {
  const bool clean = s.previous_version != s.version;
  auto run = web_extensions::install_extensions(s.app, clean);
  if (run) return {};
  if (run.error().is_integrity()) {
    log::warn(kTarget, "Startup withheld Rarur extension: {}", run.error().text());
  } else {
    log::error(kTarget, "Failed to install extensions: {}", run.error().text());
    logging::sentry_init::capture_handled_error("desktop_extension_install", "install_extensions_failed",
                                                run.error().text());
  }
  return {};
}

// The stored session as start-up hands it on: absent when the store is
// unavailable or holds no usable token.
std::optional<std::string> stored_session_token(const desktop::AppHandle& app) {
  return logging::storage_upload::source_of(app).session_token();
}

// The coordinator needs the install identifier; the stored session reaches the
// agents' bindings and the coordinator either way (generation 0: any later
// session write is newer).
Result start_account_link(Startup& s) {
  if (s.install_id) (void)logging::link_email::start_coordinator(*s.install_id, s.version);
  if (auto token = stored_session_token(s.app)) {
    server::agent_messages_retained::notify_session_changed(*token, 0);
    logging::link_email::submit_access_token(*token);
  }
  return {};
}

// Log snapshots are keyed by the install identifier, so they need it; the
// storage uploads and the device event go out without it.
Result start_uploads(Startup& s) {
  logging::device_events::spawn("app_start", s.app, stored_session_token(s.app));
  if (s.install_id) {
    const std::string os(platform::facts::os_name());
    const std::string arch = platform::facts::arch_name();
    logging::bootstrap::spawn_periodic_log_uploads(s.app, *s.install_id, os, arch, s.version);
    async_runtime().spawn(logging::bootstrap::upload_bootstrap_logs(s.app, *s.install_id, os, arch, s.version));
  }
  spawn_for_process(logging::storage_upload::spawn_periodic_storage_uploads(s.app, s.version));
  logging::storage_upload::spawn_upload(s.app, s.version, "startup", /*force=*/true);
  return {};
}

// The scene-activity flag and the recipe buffer are shared by the loopback
// server's Blender routes (which set and fill them) and finish_turn_trace
// (which clears them), so both live as managed values; so do the checkpoint
// operations the turn end snapshots through.
Result manage_blender_connection(Startup& s) {
  s.app.manage(blender::types::make_shared_connection(blender::types::config_from_settings()));
  s.app.manage(http_server::SceneTouchedFlag(std::make_shared<std::atomic<bool>>(false)));
  s.app.manage(http_server::RecipeBuffer(std::make_shared<http_server::RecipeBufferState>()));
  s.app.manage(checkpoints::snapshot::turn_snapshot_operations());
  return {};
}

// Sweeps the agents an earlier run left behind and builds the registry.
Result setup_coding_agent_registry(Startup& s) {
  auto folder = s.app.app_data_dir();
  rarur_process::commands::setup_registry(s.app, folder.empty() ? std::nullopt : std::optional(folder));
  return {};
}

Result deep_link_handling(Startup& s) {
  (void)install_deep_link_handling(s.app);
  return {};
}

// Writes the default MCP configuration when missing and sweeps stale lock
// files before any server starts; the servers then connect on a task of
// their own, so start-up does not wait for them.
Result start_mcp_servers(Startup& s) {
  mcp::helpers::start_mcp_at_startup(s.app, s.data_folder);
  return {};
}

Result main_window_listener(Startup& s) {
  setup_main_window_event_listener(s.app);
  return {};
}

// The registry of outside agent apps. Without an application data folder the
// registry lives in a file of this process in the private runtime folder (a
// name in the shared temporary folder is one another account can plant), and
// there is no token file: external agents stay off. Without either folder
// nothing of it is written.
Result manage_external_agents(Startup& s) {
  const std::filesystem::path folder = s.app.app_data_dir();
  std::filesystem::path registry_file;
  if (!folder.empty()) {
    registry_file = folder / server::connections::kFileName;
  } else if (auto runtime = platform::facts::runtime_dir()) {
    registry_file = *runtime / fmt::format("quorrel-external-connections-{}.json", static_cast<long>(::getpid()));
  }
  auto registry = server::connections::ConnectionRegistry::load(
      registry_file, server::connections::local_date(std::chrono::system_clock::now()));
  s.app.manage_shared(std::move(registry));
  return {};
}

// Installs and enables the Blender extension in the background, whether or
// not the loopback server bound a port.
Result start_blender_setup(Startup& s) {
  blender::installer::spawn_blender_setup(s.app);
  return {};
}

Result start_local_server(Startup& s) {
  auto ctx = http_server::minimal_context();
  ctx.app_version = s.version;
  // The three hand-off coordinators are managed only once a port is bound:
  // without a server no question can come, and the commands that answer one
  // find none.
  auto app = s.app;
  auto prompts = std::make_shared<server::prompt_coordinator::PromptCoordinator>(
      [app](const server::prompt_coordinator::PromptRequest& request) {
        (void)app.emit("external-agent-prompt", server::prompt_coordinator::to_json(request));
      });
  auto restore = std::make_shared<checkpoints::RestoreCoordinator>(
      [app](const checkpoints::RestorePrompt& prompt) {
        (void)app.emit("checkpoints:confirm-restore", prompt.to_json());
      },
      [app] { (void)app.emit("checkpoints:updated", nullptr); });
  auto bisect = std::make_shared<checkpoints::BisectCoordinator>(
      [app](const checkpoints::BisectPrompt& prompt) { (void)app.emit("checkpoints:ask-bisect", prompt.to_json()); });
  ctx.prompt_coordinator = prompts;
  ctx.restore_coordinator = restore;
  ctx.bisect_coordinator = bisect;
  ctx.connection_registry = s.app.try_state<server::connections::ConnectionRegistry>();
  if (const auto folder = s.app.app_data_dir(); !folder.empty()) {
    ctx.connection_token_path = server::connection_token::token_path(folder);
  }
  ctx.connection_callback = std::make_shared<const http_server::ConnectionCallback>(
      [app](const server::connections::AppConnection& connection) {
        // As text: a JSON value would reach the page with its members sorted.
        (void)app.emit("external-agent-connection",
                       platform::desktop::JsonText{platform::json::text(server::connections::to_json(connection))});
      });
  if (auto shared = s.app.try_state<blender::types::SharedBlenderConnection>()) ctx.blender = *shared;
  if (auto flag = s.app.try_state<http_server::SceneTouchedFlag>()) ctx.scene_touched = *flag;
  if (auto buffer = s.app.try_state<http_server::RecipeBuffer>()) ctx.recipe_buffer = *buffer;
  ctx.checkpoints_root = checkpoints::commands::checkpoints_root();
  ctx.checkpoints_changed =
      std::make_shared<const std::function<void()>>([app = s.app] { (void)app.emit("checkpoints:updated", nullptr); });
  {
    auto root = plugins::plugins_root(s.app);
    ctx.plugins_root = http_server::plugins_root_or_warn(root ? std::optional(*root) : std::nullopt);
  }
  ctx.threads_folder = s.data_folder / "threads";
  ctx.workspaces_root = core::filesystem::workspace_key::workspaces_root(s.data_folder);
  if (auto state = s.app.try_state<secret_store::SecretStoreState>()) {
    if (auto store = state->store()) {
      ctx.secret_store = store;
      // The relay's broker mints upstream tokens from the account session.
      if (store->relay_auth()) {
        ctx.relay_upstream = std::make_shared<const server::agent_messages_route::RelayUpstream>(
            server::agent_messages_route::RelayUpstream{store->relay_auth(),
                                                        auth::agent_token::upstream_mint_for_store(store)});
      }
      ctx.plugin_secret_reader = std::make_shared<const http_server::PluginSecretReader>(
          [store](std::string_view key) -> std::expected<std::optional<std::string>, std::monostate> {
            auto value = store->get(key);
            if (!value) return std::unexpected(std::monostate{});
            if (!*value) return std::optional<std::string>();
            return std::optional<std::string>(std::string((*value)->begin(), (*value)->end()));
          });
    }
  }
  http_server::StartOptions options;
  // Scanning the process table reads many small files: off the worker threads.
  options.port_owner = [](std::uint16_t port) -> boost::asio::awaitable<std::optional<std::string>> {
    auto lookup = async_runtime().spawn_blocking([port] { return blender::port_owner::find_port_listener_name(port); });
    auto joined = co_await lookup.join();
    if (!joined) co_return std::nullopt;
    co_return std::move(*joined);
  };
  // The server's own runtime: requests are not passed among the application's
  // many workers, and routes that start tasks or blocking jobs on the runtime
  // they run on start them there.
  auto outcome =
      http_server::start_local_server(s.app, std::move(ctx), server_runtime().executor(), std::move(options));
  s.server_bound = outcome.port.has_value();
  if (s.server_bound) {
    s.app.manage_shared(std::move(restore));
    s.app.manage_shared(std::move(bisect));
    s.app.manage_shared(std::move(prompts));
  }
  if (outcome.server) s.app.manage(outcome.server);
  return {};
}

// Installed plugins whose shipped copy has another version are replaced in
// the background; start-up does not wait for it. A store that earlier
// versions kept in the data folder moves to its own place first, before
// anything reads it.
Result refresh_shipped_plugins(Startup& s) {
  plugins::move_store_to_app_data(s.app, s.data_folder);
  plugins::commands::spawn_refresh_bundled_plugins(s.app);
  return {};
}

// What a killed restore or install left: the scene copies beside the user's
// scenes and the plugins' staging folders. A restore holds the lock that the
// sweep takes, and a live install's folder is passed over, so neither is met.
void sweep_interrupted_work(const desktop::AppHandle& app) {
  (void)checkpoints::leftovers::sweep_restore_leftovers(checkpoints::commands::checkpoints_root());
  if (auto root = plugins::plugins_root(app)) (void)plugins::installer::sweep_install_leftovers(*root);
  downloads::helpers::remove_unfinished_temporaries();
}

// At start-up also the state files' temporary siblings that a killed write
// left; nothing writes those files between the opening of the secret store
// and this step.
Result sweep_interrupted_work_step(Startup& s) {
  // What a killed run left half done in the checkpoint store, before the
  // first command can meet it.
  checkpoints::leftovers::finish_interrupted_work(checkpoints::commands::checkpoints_root());
  sweep_interrupted_work(s.app);
  (void)leftover_files::sweep_state_file_temporaries(s.data_folder, app::commands::settings_file_path().parent_path());
  return {};
}

// Kills the CLI groups a crashed run left and sweeps its leftover files
// before the page can start new ones.
Result recover_byo_leftovers(Startup& s) {
  byo_claude::commands::recover_at_start_step(s.data_folder);
  return {};
}

}  // namespace

std::vector<Step> setup_steps() {
  return {
      {"log writer", install_log_writer},
      {"private folders", make_private_folders},
      {"service base-address check", check_api_base},
      {"updater plugin", register_updater_plugin},
      {"secret store", open_secret_store},
      {"sign-in and plugin-connection cancel handles", manage_cancel_handles},
      {"refresh of the shipped plugins", refresh_shipped_plugins},
      {"interrupted-work leftovers", sweep_interrupted_work_step},
      {"scoped-token listener state", manage_listener_state},
      {"install identifier, crash reporting and allocator report", start_crash_reporting},
      {"account-backend configuration check", check_account_backend_configuration},
      {"coding-agent registry", setup_coding_agent_registry},
      {"deferred reports", report_deferred},
      {"launch version", read_launch_version},
      {"Blender watch, game-engine presence and telemetry-queue expiry", start_background_watches},
      {"post-update repair", repair_after_update},
      {"chat-history probe", probe_chat_history},
      {"attachment sweep", start_attachment_sweep},
      {"web extensions", install_web_extensions},
      {"MCP configuration migrations", migrate_mcp_config},
      {"store running version", write_launch_version},
      {"account-link coordinator", start_account_link},
      {"log, storage and device-event uploads", start_uploads},
      // With the connection: the scene-activity flag and the recipe buffer the turn trace reads.
      {"Blender connection and turn-trace state", manage_blender_connection},
      {"outside-agent connection registry", manage_external_agents},
      // Binding, the bind alert, the restore and bisect coordinators, and serving.
      {"loopback server", start_local_server},
      {"Blender set-up", start_blender_setup},
      {"Help menu", {}},  // the system's Help menu exists on macOS only
      {"deep-link handling", deep_link_handling},
      {"MCP servers", start_mcp_servers},
      {"main-window listener", main_window_listener},
      {"bring-your-own agent leftovers", recover_byo_leftovers},
  };
}

Result run_steps(const std::vector<Step>& steps, Startup& startup) {
  for (const auto& step : steps) {
    if (!step.run) continue;
    if (auto ok = step.run(startup); !ok) return ok;
  }
  return {};
}

std::optional<int> failed_setup_status(std::string_view error) {
  if (error.starts_with(kStoreNotSaved)) return kStoreNotSavedStatus;
  return std::nullopt;
}

desktop::SetupResult setup(desktop::AppHandle& app) {
  Startup startup;
  startup.app = app;
  startup.data_folder = app::commands::get_vesk_data_folder_path();
  startup.version = app.config().version;
  return run_steps(setup_steps(), startup);
}

// --- Exit ------------------------------------------------------------------------

void drain_pending_thread_writes(const std::function<std::expected<void, std::string>()>& drain) {
  auto drained = drain();
  if (drained) return;
  log::error(kTarget, "Failed to drain pending thread writes on exit: {}", drained.error());
  logging::sentry_init::capture_handled_error_with_context("thread_persistence", "exit_message_write_failed",
                                                           drained.error(), nullptr, nullptr);
}

namespace {

void report_surface_failure(std::string_view source, std::string_view operation, std::string_view detail) {
  log::warn("app_lib::core::setup", "[window] failed to surface main window (source={}, operation={}): {}", source,
            operation, detail);
  logging::sentry_init::JsonMap tags{{"source", std::string(source)}, {"operation", std::string(operation)}};
  logging::sentry_init::capture_handled_warning_with_context("desktop_window", "focus_main_window_failed", detail,
                                                             &tags, nullptr);
}

}  // namespace

void focus_main_window(const desktop::AppHandle& app, std::string_view source) {
  if (!app) return;
  app.run_on_main_thread([app, source = std::string(source)] {
    auto window = app.get_webview_window("main");
    if (!window) {
      report_surface_failure(source, "get_webview_window", "main window not found");
      return;
    }
    // All three are issued whatever the earlier ones gave.
    const std::pair<std::string_view, desktop::Result<void>> results[] = {
        {"unminimize", window->unminimize()},
        {"show", window->show()},
        {"set_focus", window->set_focus()},
    };
    for (const auto& [operation, result] : results) {
      if (!result) report_surface_failure(source, operation, result.error().message);
    }
  });
}

desktop::EventId install_deep_link_handling(const desktop::AppHandle& app) {
  return app.listen(desktop::plugins::kDeepLinkEvent, [app](const desktop::Event& event) {
    // A payload that is not a list of links is not a link being opened.
    if (!event.payload.is_array()) return;
    for (const auto& url : event.payload) {
      if (!url.is_string() || !boost::urls::parse_absolute_uri(url.get_ref<const std::string&>())) return;
    }
    focus_main_window(app, "deep_link");
  });
}

void setup_main_window_event_listener(const desktop::AppHandle& app) {
  auto window = app.get_webview_window("main");
  if (!window) return;
  window->on_window_event([app, label = window->label()](const desktop::WindowEvent& event) {
    switch (event.kind) {
      case desktop::WindowEventKind::theme_changed: {
        const std::string_view theme = event.theme == desktop::Theme::dark ? "dark" : "light";
        log::info("app_lib::core::setup", "System theme changed to: {} for window: {}", theme, label);
        (void)app.emit("theme-changed", theme);
        break;
      }
      // A closed window's hold keeps an install from waiting on a page that
      // is gone, unless the person put the restart off and the application
      // is ending (closing the last window ends it too).
      case desktop::WindowEventKind::destroyed: {
        const bool exiting = updater::install_hold::application_exiting() || app.webview_windows().empty();
        updater::install_hold::window_destroyed(label, exiting);
        break;
      }
      // The last copy of the logs before the window goes; the close itself
      // goes ahead.
      case desktop::WindowEventKind::close_requested:
        logging::storage_upload::spawn_upload(app, app.config().version, "app_close", /*force=*/true);
        break;
      default: break;
    }
  });
}

void announce_shutdown(const desktop::AppHandle& app) {
  if (!app) return;
  auto window = app.get_webview_window("main");
  if (!window) return;
  (void)app.emit("app-shutting-down", nullptr);
  (void)window->hide();
}

std::vector<ExitStep> exit_steps() {
  return {
      {"coding-agent processes", rarur_process::commands::stop_agents_at_exit},
      {"bring-your-own agent process groups", byo_claude::commands::kill_all_at_exit_step},
      {"pending chat messages",
       [](const desktop::AppHandle&) {
         drain_pending_thread_writes([]() -> std::expected<void, std::string> {
           auto joined = async_runtime().block_on(threads::commands::drain_pending_writes());
           if (!joined) return std::unexpected(std::string("drain task ended before finishing"));
           return std::move(*joined);
         });
       }},
      {"web interface and main window", announce_shutdown},
      // Stops the MCP servers within their limits (at most 10 s in all),
      // then deletes this process's lock files.
      {"MCP clean-up", mcp::helpers::cleanup_mcp_at_exit},
      // The library flushes repository stores in the background after each
      // command; an exit before that flush ends would lose checkpoints.
      {"checkpoint store flush", [](const desktop::AppHandle&) { checkpoints::commands::flush_at_exit(); }},
      // After the flush, so that no checkpoint work is left to meet.
      {"interrupted-work leftovers", sweep_interrupted_work},
      {"screenshot folder", [](const desktop::AppHandle&) { server::blender_route::remove_screenshot_folder(); }},
      // The counts the log held back for the end of a minute that the exit
      // comes before, and what the MCP servers' outputs left unended: after
      // the servers are stopped, before the writer's last wait.
      {"held log lines",
       [](const desktop::AppHandle& app) {
         server::refused_requests::log_held_at_exit();
         server::http_server::log_held_refusals_at_exit();
         mcp::helpers::log_server_lines_at_exit(app);
       }},
      {"done", [](const desktop::AppHandle&) { log::info(kTarget, "App cleanup completed"); }},
  };
}

void run_exit_sequence(const desktop::AppHandle& app, const std::vector<ExitStep>& steps) {
  for (const auto& step : steps) {
    if (step.run) step.run(app);
  }
}

void on_run_event(const desktop::AppHandle& app, const desktop::RunEvent& event) {
  if (event.kind == desktop::RunEventKind::exit_requested) updater::install_hold::mark_application_exiting();
  if (event.kind != desktop::RunEventKind::exit) return;
  updater::install_hold::mark_application_exiting();
  run_exit_sequence(app, exit_steps());
}

}  // namespace app_lib::core::setup
