// The web interface's three listener commands and the listener table.
#include <sodium.h>

#include <fmt/format.h>

#include "src/core/auth/brellix_listener.h"
#include "src/core/runtime.h"
#include "src/core/server/http_server.h"

namespace app_lib::core::auth::brellix_listener {

namespace desktop = platform::desktop;
using nlohmann::json;

namespace {

using Result = desktop::CommandResult;

boost::asio::awaitable<void> answer_prepare(desktop::Resolver resolver) {
  auto prepared = co_await prepare_brellix_endpoint();
  if (prepared) {
    resolver.resolve(json(*prepared));
  } else {
    resolver.reject(json(prepared.error()));
  }
}

std::optional<std::uint16_t> bound_port(const desktop::Invoke& inv) {
  auto port = inv.app().try_state<server::http_server::LocalServerPort>();
  return port ? port->port : std::nullopt;
}

}  // namespace

std::string new_listener_id() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return "rarur-listener-" + hex;
}

bool valid_listener_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

json start_listener(BrellixListenerState& state, const BrellixListenerStartRequest& request,
                    const secret_store::SecretStoreState& store_state, std::optional<std::uint16_t> port) {
  auto runtime = build_unix_brellix_listener_runtime(request, store_state, port);
  if (!runtime) return listener_start_error_result(runtime.error());
  if (auto valid = validate_start_request(request, port); !valid) return listener_start_error_result(valid.error());
  auto handle = std::move(*runtime).start(request);
  if (!handle) return listener_start_error_result(handle.error());
  std::string id = new_listener_id();
  std::optional<ListenerHandle> replaced;
  {
    std::lock_guard lock(state.mu);
    auto [it, inserted] = state.listeners.try_emplace(id);
    if (!inserted) replaced.emplace(std::move(it->second));
    it->second = std::move(*handle);
  }
  return json{{"error", nullptr}, {"listenerId", id}, {"ok", true}};
}

json stop_listener(BrellixListenerState& state, std::string_view id) {
  if (!valid_listener_id(id)) return json{{"error", safe_code(ListenerErrorCode::invalid_listener_id)}, {"ok", false}};
  std::optional<ListenerHandle> removed;
  {
    std::lock_guard lock(state.mu);
    auto it = state.listeners.find(std::string(id));
    if (it != state.listeners.end()) {
      removed.emplace(std::move(it->second));
      state.listeners.erase(it);
    }
  }
  if (removed) removed->stop_once();
  return json{{"error", nullptr}, {"ok", true}};
}

void prepare_brellix_endpoint_command(desktop::Invoke inv) { async_runtime().spawn(answer_prepare(inv.resolver)); }

void start_brellix_listener_command(desktop::Invoke inv) {
  auto home = desktop::arg<std::string>(inv, "rarurHome");
  if (!home) return inv.resolver.reject(home.error());
  auto pid = desktop::arg<std::uint32_t>(inv, "rarurPid");
  if (!pid) return inv.resolver.reject(pid.error());
  auto raw = desktop::arg<json>(inv, "scopedTokenCommand");
  if (!raw) return inv.resolver.reject(raw.error());
  auto command = ScopedTokenCommandIpc::from_json(*raw);
  if (!command) return inv.resolver.reject(desktop::detail::invalid_args(inv, "scopedTokenCommand", command.error()));
  auto launch = desktop::arg<std::optional<std::string>>(inv, "launch");
  if (!launch) return inv.resolver.reject(launch.error());
  auto state = desktop::state<BrellixListenerState>(inv);
  if (!state) return inv.resolver.reject(state.error());
  auto store = desktop::state<secret_store::SecretStoreState>(inv);
  if (!store) return inv.resolver.reject(store.error());
  BrellixListenerStartRequest request{std::move(*command), std::move(*home), *pid, std::move(*launch)};
  const auto port = bound_port(inv);
  // Building confirms the agent process with short pauses: off the workers.
  async_runtime().spawn_blocking(
      [request = std::move(request), listeners = *state, store_state = *store, port, resolver = inv.resolver] {
        resolver.resolve(start_listener(*listeners, request, *store_state, port));
      });
}

void stop_brellix_listener_command(desktop::Invoke inv) {
  auto id = desktop::arg<std::string>(inv, "listenerId");
  if (!id) return inv.resolver.reject(id.error());
  auto state = desktop::state<BrellixListenerState>(inv);
  if (!state) return inv.resolver.reject(state.error());
  inv.resolver.resolve(stop_listener(**state, *id));
}

}  // namespace app_lib::core::auth::brellix_listener
