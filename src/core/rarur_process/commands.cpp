#include "src/core/rarur_process/commands.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/facts/facts.h"
#include "platform/json/json_text.h"
#include "src/core/auth/brellix_listener.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/server/agent_messages_retained.h"
#include "src/core/server/http_server.h"
#include "src/core/server/payload_wall.h"
#include "src/core/server/relay_auth.h"
#include "src/core/strict_json.h"
#include "src/secret_store.h"

namespace app_lib::core::rarur_process::commands {

namespace {

namespace desktop = platform::desktop;
namespace pa = platform::async;
namespace retained = server::agent_messages_retained;
using json = nlohmann::json;
using nlohmann::ordered_json;
using registry::RarurProcessRegistry;
// A result's members in the order the page reads them; an error is a text.
using Result = std::expected<ordered_json, json>;

std::map<std::string, std::string> own_environment() {
  std::map<std::string, std::string> out;
  for (const std::string& whole : platform::facts::environment_entries()) {
    std::string_view entry(whole);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::optional<registry::CommittedSession> committed_session(const desktop::AppHandle& app) {
  auto state = app.try_state<secret_store::SecretStoreState>();
  if (!state) return std::nullopt;
  auto store = state->store();
  if (!store || !store->relay_auth()) return std::nullopt;
  return store->relay_auth()->with_state([](server::relay_auth::State& s) -> std::optional<registry::CommittedSession> {
    if (!s.session) return std::nullopt;
    return registry::CommittedSession{*s.session, s.session_version};
  });
}

// The spawn's listener: dropping it stops the listener.
class OwnedListener : public registry::ListenerHandle {
 public:
  explicit OwnedListener(auth::brellix_listener::ListenerHandle handle) : handle_(std::move(handle)) {}

 private:
  auth::brellix_listener::ListenerHandle handle_;
};

class AppSpawnBackend final : public spawn::SpawnBackend {
 public:
  AppSpawnBackend(desktop::AppHandle app, std::shared_ptr<spawn::StdioSink> sink)
      : app_(std::move(app)), sink_(std::move(sink)) {}

  std::optional<std::filesystem::path> program() override {
    const char* over = std::getenv(std::string(kResourceDirEnv).c_str());
    return agent_program(over != nullptr && *over != '\0' ? std::filesystem::path(over) : app_.resource_dir());
  }

  boost::asio::awaitable<std::expected<std::shared_ptr<registry::ProcessControl>, std::string>> spawn(
      spawn::SpawnSpec spec) override {
    platform::facts::ChildSpec child{
        .program = spec.program, .args = spec.args, .env = spawn::child_environment(spec.env, own_environment())};
    // The fork happens on the child layer's own thread; this only waits for it.
    auto starting = async_runtime().spawn_blocking([child] { return platform::facts::start_child(child); });
    auto joined = co_await starting.join();
    if (!joined) co_return std::unexpected(std::string("spawn task failed"));
    if (!*joined) co_return std::unexpected(joined->error());
    co_return spawn::spawn_os_process(std::move(**joined), sink_, async_runtime());
  }

  std::expected<std::unique_ptr<registry::ListenerHandle>, std::string> start_listener(
      spawn::ListenerStartRequest request) override {
    namespace listener = auth::brellix_listener;
    auto fail = [](const listener::BrellixListenerCommandError& e) {
      auto result = listener::listener_start_error_result(e);
      return std::unexpected(result["error"].is_string() ? result["error"].get<std::string>()
                                                         : std::string("listener_start_failed"));
    };
    auto command = listener::ScopedTokenCommandIpc::from_json(request.command);
    if (!command) return std::unexpected(std::string("listener_start_failed"));
    listener::BrellixListenerStartRequest start{std::move(*command), std::move(request.rarur_home), request.pid,
                                                std::move(request.launch)};
    auto state = app_.try_state<secret_store::SecretStoreState>();
    if (!state)
      return fail(
          listener::BrellixListenerCommandError::plain(listener::ListenerErrorCode::listener_runtime_unavailable));
    auto port = app_.try_state<server::http_server::LocalServerPort>();
    auto runtime = listener::build_unix_brellix_listener_runtime(start, *state, port ? port->port : std::nullopt);
    if (!runtime) return fail(runtime.error());
    auto handle = std::move(*runtime).start(start);
    if (!handle) return fail(handle.error());
    return std::make_unique<OwnedListener>(std::move(*handle));
  }

  boost::asio::awaitable<std::optional<registry::PidfileEntry>> identity(std::uint32_t pid) override {
    auto reading = async_runtime().spawn_blocking([pid] { return pidfile::process_identity(pid); });
    auto joined = co_await reading.join();
    if (!joined) co_return std::nullopt;
    co_return *joined;
  }

  std::expected<spawn::LaunchAuthorisation, std::string> begin_launch() override {
    auto state = app_.try_state<secret_store::SecretStoreState>();
    auto store = state ? state->store() : nullptr;
    if (!store || !store->relay_auth()) return std::unexpected(std::string("store_unavailable"));
    auto launch = store->relay_auth()->begin_identified_launch();
    if (!launch) return std::unexpected(std::string(server::relay_auth::as_str(launch.error())));
    return spawn::LaunchAuthorisation{registry::CommittedSession{launch->identity, launch->version},
                                      launch->ticket.encode()};
  }

 private:
  desktop::AppHandle app_;
  std::shared_ptr<spawn::StdioSink> sink_;
};

std::shared_ptr<RarurProcessRegistry> registry_of(const desktop::Invoke& inv, std::string& error) {
  auto state = desktop::state<RarurProcessRegistryState>(inv, "registry");
  if (!state) {
    error = state.error();
    return nullptr;
  }
  return (*state)->registry;
}

boost::asio::awaitable<void> answer(desktop::Resolver resolver, boost::asio::awaitable<Result> body) {
  auto result = co_await std::move(body);
  if (!result) co_return resolver.reject(std::move(result.error()));
  // As text: a JSON value would reach the page with its members sorted.
  resolver.resolve_text(desktop::JsonText{result->dump()});
}

void start(const desktop::Invoke& inv, boost::asio::awaitable<Result> body) {
  async_runtime().spawn(answer(inv.resolver, std::move(body)));
}

ordered_json or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

boost::asio::awaitable<Result> spawn_body(std::shared_ptr<RarurProcessRegistry> registry,
                                          std::shared_ptr<spawn::SpawnBackend> backend,
                                          std::map<std::string, std::string> env, std::optional<json> token_command,
                                          std::optional<std::string> epoch) {
  auto outcome = co_await spawn::spawn_retained(std::move(registry), std::move(backend), std::move(env),
                                                std::move(token_command), std::move(epoch));
  if (!outcome) {
    co_return ordered_json{
        {"ok", false}, {"processKey", nullptr}, {"pid", nullptr}, {"launch", nullptr}, {"reason", outcome.error()}};
  }
  co_return ordered_json{{"ok", true},
                         {"processKey", outcome->process_key},
                         {"pid", outcome->pid},
                         {"launch", outcome->launch},
                         {"reason", nullptr}};
}

boost::asio::awaitable<Result> write_body(std::shared_ptr<RarurProcessRegistry> registry, std::string key,
                                          std::vector<std::uint8_t> bytes) {
  auto written = co_await registry->write_stdin(std::move(key), std::move(bytes));
  if (!written) co_return std::unexpected(json(written.error()));
  co_return ordered_json(nullptr);
}

boost::asio::awaitable<Result> kill_body(std::shared_ptr<RarurProcessRegistry> registry, std::string key,
                                         std::string reason) {
  auto outcome = co_await registry->kill(std::move(key), std::move(reason));
  co_return ordered_json{{"exited", outcome.exited}, {"killedDescendants", outcome.killed_descendants}};
}

boost::asio::awaitable<Result> bind_body(std::shared_ptr<RarurProcessRegistry> registry, std::string key,
                                         std::string turn) {
  auto outcome = co_await registry->bind_turn(std::move(key), std::move(turn));
  co_return ordered_json{{"ok", outcome.ok},
                         {"generation", outcome.generation ? ordered_json(*outcome.generation) : ordered_json(nullptr)},
                         {"reason", or_null(outcome.reason)}};
}

boost::asio::awaitable<Result> checkout_body(std::shared_ptr<RarurProcessRegistry> registry, std::string key,
                                             std::optional<std::string> rollout) {
  auto o = co_await registry->checkout(std::move(key), std::move(rollout));
  co_return ordered_json{{"ok", o.ok},
                         {"reason", o.reason},
                         {"retainedTurnIndex", o.retained_turn_index},
                         {"idleGapMs", o.idle_gap_ms},
                         {"processAgeS", o.process_age_s}};
}

boost::asio::awaitable<Result> checkin_body(std::shared_ptr<RarurProcessRegistry> registry,
                                            registry::CheckinRequest request) {
  auto o = co_await registry->checkin(std::move(request));
  co_return ordered_json{{"retain", o.retain}, {"reason", o.reason}, {"latchEvents", o.latch_events}};
}

boost::asio::awaitable<Result> heartbeat_body(std::shared_ptr<RarurProcessRegistry> registry, std::string epoch) {
  auto s = co_await registry->heartbeat_status(std::move(epoch));
  co_return ordered_json{{"enabled", s.enabled}, {"reason", or_null(s.reason)}};
}

boost::asio::awaitable<Result> ready(Result r) { co_return r; }

boost::asio::awaitable<void> kill_all_within(std::shared_ptr<RarurProcessRegistry> registry) {
  auto killing =
      pa::with_timeout(std::chrono::duration_cast<pa::Duration>(kExitWindow), registry->kill_all("app_exit"));
  auto done = co_await std::move(killing);
  (void)done;
}

}  // namespace

// --- Sink and telemetry ------------------------------------------------------------------

ordered_json ChannelSink::chunk_event(std::string_view name, const std::vector<std::uint8_t>& bytes) {
  ordered_json payload = ordered_json::array();
  for (auto b : bytes) payload.push_back(b);
  return ordered_json{{"event", name}, {"payload", std::move(payload)}};
}

ordered_json ChannelSink::terminated_event(const registry::ExitInfo& exit, const std::optional<std::string>& reason) {
  ordered_json payload{{"code", exit.code ? ordered_json(*exit.code) : ordered_json(nullptr)},
                       {"signal", exit.signal ? ordered_json(*exit.signal) : ordered_json(nullptr)},
                       {"killReason", or_null(reason)}};
  return ordered_json{{"event", "Terminated"}, {"payload", std::move(payload)}};
}

// As text: a JSON value would reach the page with its members sorted.
void ChannelSink::stdout_chunk(std::vector<std::uint8_t> bytes) {
  (void)channel_.send(desktop::JsonText{platform::json::text(chunk_event("Stdout", bytes))});
}
void ChannelSink::stderr_chunk(std::vector<std::uint8_t> bytes) {
  (void)channel_.send(desktop::JsonText{platform::json::text(chunk_event("Stderr", bytes))});
}
void ChannelSink::terminated(const registry::ExitInfo& exit, const std::optional<std::string>& kill_reason) {
  (void)channel_.send(desktop::JsonText{platform::json::text(terminated_event(exit, kill_reason))});
}

void SentryTelemetry::capture(registry::RetainedProcessEvent event, std::string_view detail) {
  const auto code = telemetry::name(event);
  if (telemetry::is_error_level(event)) {
    logging::sentry_init::capture_handled_error("rarur_process", code, detail);
  } else {
    logging::sentry_init::capture_handled_warning("rarur_process", code, detail);
  }
}

void SentryTelemetry::breadcrumb(std::string_view text) {
  logging::sentry::Breadcrumb crumb;
  crumb.category = "rarur_process";
  crumb.message = std::string(text);
  logging::sentry::add_breadcrumb(std::move(crumb));
}

// --- Start-up and exit ---------------------------------------------------------------------

std::optional<std::filesystem::path> agent_program(const std::filesystem::path& resource_dir) {
  auto path = resource_dir / std::string(kAgentPath);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::shared_ptr<RarurProcessRegistry> setup_registry(const desktop::AppHandle& app,
                                                     std::optional<std::filesystem::path> data_folder) {
  const char* raw = std::getenv(std::string(remembered_flag::kOverrideEnv).c_str());
  auto forced = remembered_flag::retain_flag_override(raw ? std::optional<std::string>(raw) : std::nullopt);
  const auto source =
      !forced ? registry::FlagSource::Server : (*forced ? registry::FlagSource::EnvOn : registry::FlagSource::EnvOff);
  auto telemetry = std::make_shared<SentryTelemetry>();

  registry::RegistryDeps deps;
  if (data_folder && !data_folder->empty()) {
    deps.pidfile = std::make_shared<pidfile::Pidfile>(*data_folder / std::string(pidfile::kPidfileName));
    deps.remembered_flag = std::make_shared<remembered_flag::RememberedFlag>(
        *data_folder / std::string(remembered_flag::kFileName), telemetry);
    pidfile::SystemOrphanProber prober;
    pidfile::sweep_orphans(*deps.pidfile, prober, *telemetry);
  }
  deps.clock = std::make_shared<registry::SystemClock>();
  deps.current_session = [app]() { return committed_session(app); };
  deps.payload_wall_live = [](std::string_view thread_key) {
    return server::payload_wall::live_payload_wall(thread_key).has_value();
  };
  deps.rollout_stat = [](const std::string& path) { return registry::rollout_stat(path); };
  deps.telemetry = telemetry;
  deps.runtime = async_runtime();
  auto registry = RarurProcessRegistry::create(std::move(deps), source);

  bool relay_installed = false;
  bool sink_installed = false;
  bool reaper = false;
  if (source != registry::FlagSource::EnvOff) {
    {
      auto guard = retained::lock_last_session();
      relay_installed = retained::install_retained_bindings(registry);
      if (relay_installed && *guard.value)
        registry->on_session_changed((*guard.value)->identity, (*guard.value)->version);
    }
    sink_installed = registry::install_server_flag_sink(registry);
    // Kept with the process's tasks, which a test program ends with each case
    // (runtime_test_hooks.h): a reaper left running would wake on the real
    // clock and take its next sleep on a later case's manual clock.
    keep_for_process(registry->start_reaper());
    reaper = true;
  }
  const bool on = registry->flag_enabled();
  const char* source_text = source == registry::FlagSource::Server ? "server" : "env";
  log::info(
      kLogTarget,
      "[rarur-process] event=retain_flag value={} source={} relay_installed={} server_flag_installed={} reaper={}",
      on ? "on" : "off", source_text, relay_installed, sink_installed, reaper);
  telemetry->breadcrumb(fmt::format("retain flag {} (source={})", on ? "on" : "off", source_text));
  if (source == registry::FlagSource::Server) registry->load_remembered_flag();
  app.manage(RarurProcessRegistryState{registry});
  return registry;
}

void kill_all_for_app_exit(const std::shared_ptr<RarurProcessRegistry>& registry) {
  // A thread of its own blocks on the runtime, so that this works from any
  // thread, a worker of the runtime included.
  auto runtime = async_runtime();
  std::thread([runtime, registry] { (void)runtime.block_on(kill_all_within(registry)); }).join();
}

void stop_agents_at_exit(const desktop::AppHandle& app) {
  if (!app) return;
  auto state = app.try_state<RarurProcessRegistryState>();
  if (!state || !state->registry || state->registry->len() == 0) return;
  kill_all_for_app_exit(state->registry);
}

// --- Argument readers ------------------------------------------------------------------------

std::expected<registry::ClientVerdict, std::string> parse_client_verdict(const json& value) {
  registry::ClientVerdict verdict;
  const json* retain = nullptr;
  const json* reason = nullptr;
  if (value.is_object()) {
    auto r = value.find("retain");
    if (r == value.end()) return std::unexpected(std::string("missing field `retain`"));
    retain = &*r;
    if (auto why = value.find("reason"); why != value.end()) reason = &*why;
  } else if (value.is_array()) {
    if (value.empty() || value.size() > 2) {
      return std::unexpected(fmt::format("invalid length {}, expected an array of one or two elements", value.size()));
    }
    retain = &value[0];
    if (value.size() == 2) reason = &value[1];
  } else {
    return std::unexpected(desktop::detail::invalid_type(value, "struct RarurProcessClientVerdict"));
  }
  if (!retain->is_boolean()) return std::unexpected(desktop::detail::invalid_type(*retain, "a boolean"));
  verdict.retain = retain->get<bool>();
  if (reason != nullptr && !reason->is_null()) {
    if (!reason->is_string()) return std::unexpected(desktop::detail::invalid_type(*reason, "a string"));
    verdict.reason = reason->get<std::string>();
  }
  return verdict;
}

std::expected<std::vector<std::uint8_t>, std::string> parse_write_data(const json& value) {
  const std::string fail = "data did not match any variant of untagged enum RarurProcessWriteData";
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return std::vector<std::uint8_t>(s.begin(), s.end());
  }
  if (!value.is_array()) return std::unexpected(fail);
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const auto& b : value) {
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
      return std::unexpected(fail);
    out.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
  }
  return out;
}

std::optional<std::string> scoped_token_command_error(const json& value) {
  if (!value.is_object()) return desktop::detail::invalid_type(value, "struct ScopedTokenCommandIpc");
  auto command = value.find("command");
  if (command == value.end()) return std::string("missing field `command`");
  if (!command->is_string()) return desktop::detail::invalid_type(*command, "a string");
  if (auto args = value.find("args"); args != value.end() && !args->is_null()) {
    if (!args->is_array()) return desktop::detail::invalid_type(*args, "a sequence");
    for (const auto& a : *args) {
      if (!a.is_string()) return desktop::detail::invalid_type(a, "a string");
    }
  }
  for (const char* key : {"refreshIntervalMs", "timeoutMs"}) {
    auto v = value.find(key);
    if (v == value.end() || v->is_null()) continue;
    if (!v->is_number_integer() || (!v->is_number_unsigned() && v->get<std::int64_t>() < 0))
      return desktop::detail::invalid_type(*v, "u64");
  }
  return std::nullopt;
}

// --- Commands ----------------------------------------------------------------------------------

void rarur_process_spawn_command(desktop::Invoke inv) {
  auto env = desktop::arg<std::map<std::string, std::string>>(inv, "env");
  if (!env) return inv.resolver.reject(env.error());
  auto channel = desktop::channel_arg(inv, "stdio");
  if (!channel) return inv.resolver.reject(channel.error());
  auto token = desktop::arg<std::optional<json>>(inv, "scopedTokenCommand");
  if (!token) return inv.resolver.reject(token.error());
  if (*token) {
    if (auto why = scoped_token_command_error(**token)) {
      return inv.resolver.reject(desktop::detail::invalid_args(inv, "scopedTokenCommand", *why));
    }
  }
  auto epoch = desktop::arg<std::optional<std::string>>(inv, "epoch");
  if (!epoch) return inv.resolver.reject(epoch.error());
  std::string error;
  auto registry = registry_of(inv, error);
  if (!registry) return inv.resolver.reject(error);
  auto backend = std::make_shared<AppSpawnBackend>(inv.app(), std::make_shared<ChannelSink>(std::move(*channel)));
  start(inv,
        spawn_body(std::move(registry), std::move(backend), std::move(*env), std::move(*token), std::move(*epoch)));
}

void rarur_process_write_command(desktop::Invoke inv) {
  auto key = desktop::arg<std::string>(inv, "processKey");
  if (!key) return inv.resolver.reject(key.error());
  auto raw = desktop::arg<json>(inv, "data");
  if (!raw) return inv.resolver.reject(raw.error());
  auto bytes = parse_write_data(*raw);
  if (!bytes) return inv.resolver.reject(desktop::detail::invalid_args(inv, "data", bytes.error()));
  std::string error;
  auto registry = registry_of(inv, error);
  if (!registry) return inv.resolver.reject(error);
  start(inv, write_body(std::move(registry), std::move(*key), std::move(*bytes)));
}

void rarur_process_kill_command(desktop::Invoke inv) {
  auto key = desktop::arg<std::string>(inv, "processKey");
  if (!key) return inv.resolver.reject(key.error());
  auto reason = desktop::arg<std::optional<std::string>>(inv, "reason");
  if (!reason) return inv.resolver.reject(reason.error());
  std::string error;
  auto registry = registry_of(inv, error);
  if (!registry) return inv.resolver.reject(error);
  start(inv, kill_body(std::move(registry), std::move(*key), registry::sanitize_reason(*reason, "client_kill")));
}

void rarur_process_bind_turn_command(desktop::Invoke inv) {
  auto key = desktop::arg<std::string>(inv, "processKey");
  if (!key) return inv.resolver.reject(key.error());
  auto turn = desktop::arg<std::string>(inv, "turnId");
  if (!turn) return inv.resolver.reject(turn.error());
  std::string error;
  auto registry = registry_of(inv, error);
  if (!registry) return inv.resolver.reject(error);
  start(inv, bind_body(std::move(registry), std::move(*key), std::move(*turn)));
}

void rarur_process_unbind_turn_command(desktop::Invoke inv) {
  auto key = desktop::arg<std::string>(inv, "processKey");
  if (!key) return inv.resolver.reject(key.error());
  std::string error;
  auto registry = registry_of(inv, error);
  if (!registry) return inv.resolver.reject(error);
  start(inv, ready(ordered_json{{"ok", registry->unbind_turn(*key)}}));
}

void rarur_process_set_awaiting_input_command(desktop::Invoke inv) {
  auto key = desktop::arg<std::string>(inv, "processKey");
  if (!key) return inv.resolver.reject(key.error());
  auto awaiting = desktop::arg<bool>(inv, "awaiting");
  if (!awaiting) return inv.resolver.reject(awaiting.error());
  std::string error;
  auto registry = registry_of(inv, error);
  if (!registry) return inv.resolver.reject(error);
  start(inv, ready(ordered_json{{"ok", registry->set_awaiting_input(*key, *awaiting)}}));
}

void rarur_process_checkout_command(desktop::Invoke inv) {
  auto key = desktop::arg<std::string>(inv, "processKey");
  if (!key) return inv.resolver.reject(key.error());
  auto rollout = desktop::arg<std::optional<std::string>>(inv, "rollout");
  if (!rollout) return inv.resolver.reject(rollout.error());
  std::string error;
  auto registry = registry_of(inv, error);
  if (!registry) return inv.resolver.reject(error);
  start(inv, checkout_body(std::move(registry), std::move(*key), std::move(*rollout)));
}

void rarur_process_checkin_command(desktop::Invoke inv) {
  auto key = desktop::arg<std::string>(inv, "processKey");
  if (!key) return inv.resolver.reject(key.error());
  auto thread = desktop::arg<std::string>(inv, "threadKey");
  if (!thread) return inv.resolver.reject(thread.error());
  auto raw = desktop::arg<json>(inv, "clientVerdict");
  if (!raw) return inv.resolver.reject(raw.error());
  // The parsed arguments kept only the last of a repeated member; the page's
  // own text tells whether one was given twice.
  if (inv.message_text) {
    auto written =
        strict_json::parse(*inv.message_text, {"payload.clientVerdict.retain", "payload.clientVerdict.reason"});
    if (!written) return inv.resolver.reject(desktop::detail::invalid_args(inv, "clientVerdict", written.error()));
  }
  auto verdict = parse_client_verdict(*raw);
  if (!verdict) return inv.resolver.reject(desktop::detail::invalid_args(inv, "clientVerdict", verdict.error()));
  auto rollout = desktop::arg<std::optional<std::string>>(inv, "rollout");
  if (!rollout) return inv.resolver.reject(rollout.error());
  std::string error;
  auto registry = registry_of(inv, error);
  if (!registry) return inv.resolver.reject(error);
  start(inv, checkin_body(std::move(registry), registry::CheckinRequest{std::move(*key), std::move(*thread),
                                                                        std::move(*verdict), std::move(*rollout)}));
}

void rarur_process_heartbeat_command(desktop::Invoke inv) {
  auto epoch = desktop::arg<std::string>(inv, "epoch");
  if (!epoch) return inv.resolver.reject(epoch.error());
  std::string error;
  auto registry = registry_of(inv, error);
  if (!registry) return inv.resolver.reject(error);
  start(inv, heartbeat_body(std::move(registry), std::move(*epoch)));
}

}  // namespace app_lib::core::rarur_process::commands
