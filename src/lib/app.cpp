#include "src/lib/app.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "platform/desktop/assets.h"
#include "platform/desktop/executor.h"
#include "platform/desktop/page_event_backlog.h"
#include "platform/desktop/plugin.h"
#include "platform/desktop/plugins/deep_link.h"
#include "platform/desktop/plugins/dialog.h"
#include "platform/desktop/plugins/http.h"
#include "platform/desktop/plugins/opener.h"
#include "platform/desktop/plugins/os.h"
#include "platform/desktop/plugins/single_instance.h"
#include "platform/desktop/plugins/store.h"
#include "platform/facts/child_process.h"
#include "platform/facts/facts.h"
#include "platform/facts/glib_messages.h"
#include "platform/facts/signals.h"
#include "platform/facts/small_file.h"
#include "plugins/hardware/hardware.h"
#include "plugins/rag/rag.h"
#include "plugins/shell/shell.h"
#include "src/core/filesystem/helpers.h"
#include "src/core/log.h"
#include "src/core/rarur_process/commands.h"
#include "src/core/runtime.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/setup.h"
#include "src/core/state.h"
#include "src/core/telemetry_buffer.h"
#include "src/lib/context.h"
#include "src/lib/dispatch.h"
#include "src/lib/fetch_client.h"

namespace app_lib {

namespace desktop = platform::desktop;

namespace {

struct ContextJob {
  std::expected<desktop::Context, std::string> result = std::unexpected(std::string());
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = context::make_context();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  }
  return nullptr;
}

// How long a failed start's line may wait for room on standard error.
constexpr std::chrono::milliseconds kStartupLineWait{2000};

constexpr std::string_view kDocumentNotAllowed =
    "path not allowed: choose the file in a dialog or put it in the data folder";

// Opens an admitted document for the readers. Inside the data folder the
// opened file's own path, read back from the descriptor, must still lie in
// the folder: a link swapped in between the check and the open cannot lead
// the readers out of it.
std::expected<plugins::rag::AdmittedFile, std::string> open_document(std::filesystem::path path,
                                                                     const std::filesystem::path* root) {
  // A regular file only, opened without waiting: a FIFO or a device at the
  // name would give the readers no document, and a FIFO could hold the open.
  auto opened = platform::facts::open_regular_file(path);
  if (!opened) return std::unexpected(core::filesystem::helpers::os_error_text(opened.error().value()));
  platform::facts::UniqueFd fd = std::move(opened->fd);
  if (root) {
    std::error_code ec;
    const auto opened = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd.get()), ec);
    if (ec || !core::filesystem::helpers::path_starts_with(opened, *root))
      return std::unexpected(std::string(kDocumentNotAllowed));
  }
  return plugins::rag::AdmittedFile{std::move(path), std::move(fd)};
}

// A document may be read from the data folder, or when this process's own
// file dialog returned it; any other path the page names is refused.
plugins::rag::Admit document_admission(std::shared_ptr<desktop::plugins::DialogPlugin> dialog) {
  return [dialog](std::string_view text) -> std::expected<plugins::rag::AdmittedFile, std::string> {
    auto inside = core::filesystem::helpers::resolve_app_path_within_vesk_data_folder(text);
    if (inside) return open_document(inside->path, &inside->root);
    const std::filesystem::path path(text);
    if (path.is_absolute() && dialog->was_chosen(path)) return open_document(path, nullptr);
    return std::unexpected(std::string(kDocumentNotAllowed));
  };
}

// The shell's "$RESOURCE" is the coding agent's resource folder, which a
// setting can move; the other variables are the framework's own.
std::optional<std::filesystem::path> shell_base_directory(const desktop::AppHandle& app, std::string_view variable) {
  if (variable == "$RESOURCE") {
    const std::string over = platform::facts::env_or(core::rarur_process::commands::kResourceDirEnv.data(), "");
    if (!over.empty()) return std::filesystem::path(over);
  }
  return app.base_directory(variable);
}

// A live coding-agent process of the runtime's registry.
bool agent_process_has_pid(const desktop::AppHandle& app, std::uint64_t pid) {
  auto state = app.try_state<core::rarur_process::commands::RarurProcessRegistryState>();
  if (!state || !state->registry) return false;
  auto lock = state->registry->lock_guard();
  for (const auto& [key, entry] : state->registry->inner().entries) {
    if (entry.process && entry.process->pid() == pid) return true;
  }
  return false;
}

// A window whose page does not take its events drops the oldest; the log
// says so once when it starts and once with the count when the window goes.
void log_dropped_page_events(const desktop::DroppedPageEvents& dropped) {
  constexpr std::string_view kWindowTarget = "platform::desktop";
  if (dropped.window_closed) {
    log::warn(kWindowTarget, "[window] {}: {} events no page took were dropped", dropped.window, dropped.dropped);
  } else {
    log::warn(kWindowTarget, "[window] {}: more than {} events of one name wait for a page; the oldest are dropped",
              dropped.window, dropped.bound);
  }
}

// A page path that names no file is normal (the interface routes by path and
// gets the entry document), so each fallback is only worth a debug line.
void log_asset_miss(std::string_view missing, std::string_view fallback) {
  log::debug("platform::desktop", "[assets] no entry {}; trying {}", missing, fallback);
}

// No log writer exists yet: one bounded write, so that a full pipe or a gone
// reader on standard error neither holds the failed start nor ends it by a
// signal instead of its status.
[[noreturn]] void fail_startup(const std::string& message, int status = kStartupFailedStatus) {
  (void)platform::facts::write_line_before_log(STDERR_FILENO, message, kStartupLineWait);
  std::_Exit(status);
}

}  // namespace

std::shared_ptr<desktop::Plugin> app_exit_flag_plugin() {
  return desktop::PluginBuilder("app-exit-flag")
      .on_event([](const desktop::AppHandle&, const desktop::RunEvent& event) {
        if (event.kind == desktop::RunEventKind::exit) {
          core::server::agent_messages_route::APP_EXITING.store(true, std::memory_order_release);
        }
      })
      .build();
}

void on_second_instance(const desktop::AppHandle& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
  // A second start only brings the running application forward; its
  // arguments and folder have no effect here (deep links among them reach the
  // deep-link plugin). The log says it happened, as headless there is no window
  // to come forward.
  log::info("app_lib", "[single-instance] a second start handed over to this one");
  core::setup::focus_main_window(app, "second_instance");
}

std::vector<PluginSlot> plugins_in_order() {
  auto dialog = desktop::plugins::make_dialog_plugin();
  return {
      {"app-exit-flag", app_exit_flag_plugin()},
      {"single-instance", desktop::plugins::make_single_instance_plugin(on_second_instance)},
      {"os", desktop::plugins::make_os_plugin()},
      {"opener", desktop::plugins::make_opener_plugin()},
      {"dialog", dialog},
      {"http", desktop::plugins::make_http_plugin(std::make_shared<fetch_client::HttpFetchClient>())},
      {"store", desktop::plugins::make_store_plugin()},
      {"shell", plugins::shell::make_shell_plugin(
                    {.base_directory = shell_base_directory,
                     .is_own_process = agent_process_has_pid,
                     .warn = [](std::string_view m) { log::warn("shell_plugin::commands", "{}", m); },
                     .scope_warn = [](std::string_view m) { log::warn("shell_plugin::scope", "{}", m); },
                     .debug = [](std::string_view m) { log::debug("shell_plugin::process", "{}", m); }})},
      {"rag", plugins::rag::make_rag_plugin(
                  {.admit = document_admission(dialog),
                   .log =
                       [](plugins::rag::LogLevel level, std::string_view target, std::string_view m) {
                         if (level == plugins::rag::LogLevel::error)
                           log::error(target, "{}", m);
                         else
                           log::info(target, "{}", m);
                       }})},
      {"deep-link", desktop::plugins::make_deep_link_plugin()},
      {"hardware", plugins::hardware::make_hardware_plugin(
                       {.probe = nullptr,
                        .debug = [](std::string_view target, std::string_view m) { log::debug(target, "{}", m); }})},
  };
}

void page_load_hook(const desktop::Webview& webview, const desktop::PageLoadPayload& payload) {
  if (payload.event != desktop::PageLoadEvent::started || webview.label() != "main") return;
  // A new page in the main window must call telemetry_ready again before the
  // queues deliver to it: its listeners do not exist yet.
  for (auto channel : core::telemetry_buffer::kChannels) core::telemetry_buffer::stop_listening(channel);
}

desktop::Builder make_builder() {
  // Before the first plugin: what the framework says while it starts is kept
  // for the log, never written to standard error beside it.
  log::take_platform_diagnostics();
  // So are GLib's and GTK's own messages, from here on, before gtk_init.
  platform::facts::route_glib_messages();
  desktop::Builder builder;
  for (auto& slot : plugins_in_order()) {
    if (slot.plugin) builder.plugin(slot.plugin);
  }
  builder.invoke_handler(dispatch_command).on_page_load(page_load_hook);
  builder.manage(core::state::AppState::create());
  builder.setup(core::setup::setup);
  desktop::set_executor(builder, async_runtime().executor());
  return builder;
}

std::expected<desktop::Context, std::string> create_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_setname_np(thread, "context-build");
  pthread_join(thread, nullptr);
  if (!job.result) {
    return std::unexpected(
        fmt::format("the compiled-in application context failed during its creation: {}", job.result.error()));
  }
  return std::move(job.result);
}

void run() {
  desktop::set_dropped_page_events_notice(log_dropped_page_events);
  desktop::set_asset_miss_notice(log_asset_miss);
  desktop::Builder builder = make_builder();
  // The desktop's stop can come while the server already answers and setup
  // is still under way; it then ends the program through its exit steps.
  builder.exit_on_signals();
  auto context = create_context_on_thread();
  if (!context) fail_startup(context.error());
  auto app = builder.build(std::move(*context));
  if (!app) {
    fail_startup(fmt::format("error while running the application: {}", app.error().message),
                 core::setup::failed_setup_status(app.error().message).value_or(kStartupFailedStatus));
  }
  app->run(core::setup::on_run_event);
}

}  // namespace app_lib
