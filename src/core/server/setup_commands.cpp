// The asynchronous external agent setup commands: each resolves what it needs
// from the call on the window thread, then runs its body as a task.
#include <memory>

#include "platform/desktop/app.h"
#include "platform/desktop/invoke.h"
#include "platform/desktop/plugins/dialog.h"
#include "platform/desktop/plugins/opener.h"
#include "platform/facts/facts.h"
#include "src/core/runtime.h"
#include "src/core/server/agent_setup.h"
#include "src/core/server/claude_desktop_bundle.h"
#include "src/core/server/comfyui.h"
#include "src/core/server/commands.h"
#include "src/core/server/connections.h"
#include "src/core/server/http_server.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::commands {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
using nlohmann::json;

namespace {

using Outcome = std::expected<void, ExternalAgentSetupError>;

// The declared managed port, taken before the registry: an application
// without it refuses the call under "port"; one not bound yet is nullopt.
std::expected<std::optional<std::uint16_t>, std::string> bound_port(const desktop::Invoke& inv) {
  auto port = desktop::state<http_server::LocalServerPort>(inv, "port");
  if (!port) return std::unexpected(port.error());
  return (*port)->port;
}

// Settles the call from the body's outcome: null on success, the error as JSON otherwise. The
// lambda captures nothing and takes both values as coroutine parameters, because parameters are
// kept in the coroutine frame, while captures would stay in the closure object, which is gone once
// this function returns.
void answer(desktop::Resolver resolver, boost::asio::awaitable<Outcome> body) {
  auto task = [](desktop::Resolver resolver, boost::asio::awaitable<Outcome> body) -> boost::asio::awaitable<void> {
    auto done = co_await std::move(body);
    if (done)
      resolver.resolve(json(nullptr));
    else
      resolver.reject(to_json(done.error()));
  };
  async_runtime().spawn(task(std::move(resolver), std::move(body)));
}

// Wraps an outcome that is already known, so a refusal found while preparing the call leaves
// through answer() like the result of a real body. The outcome is taken by value because the
// coroutine does not start until it is awaited, after the caller's temporary has gone.
boost::asio::awaitable<Outcome> ready(Outcome outcome) { co_return outcome; }

// Claude Code and Grok share their algorithm.
void setup_cli(desktop::Invoke& inv, const std::string& app) {
  auto port = bound_port(inv);
  if (!port) return inv.resolver.reject(port.error());
  auto registry = desktop::state<connections::ConnectionRegistry>(inv, "registry");
  if (!registry) return inv.resolver.reject(registry.error());
  auto context = setup_context(app, inv.app(), *port);
  // A missing port or registry is rejected with its plain message, while a context error is a
  // structured setup error and goes through answer(), which turns it into JSON.
  if (!context) return answer(inv.resolver, ready(std::unexpected(context.error())));
  answer(inv.resolver, agent_setup::setup_cli_agent(std::move(*context), app, *registry, agent_setup::kCliSetupLimit));
}

// Without a home directory both places stay unset: the configuration home is not consulted, and
// app_support is nullopt.
comfyui::LocateEnv locate_env() {
  fs::path home = platform::facts::home_dir();
  std::optional<fs::path> app_support;
  // On Linux the ComfyUI desktop app keeps its settings folders under the
  // configuration home.
  if (!home.empty()) app_support = platform::facts::config_home();
  return comfyui::LocateEnv{.home = home, .app_support = app_support};
}

// Runs in three steps: find the folder, install the package, then mark the connection as
// configured. Marking comes last so that a failed install leaves no connection recorded as
// configured. If the marking itself fails, the caller gets an error although the package is
// already installed.
Outcome setup_comfyui(const SetupContext& context, const std::optional<std::string>& chosen,
                      connections::ConnectionRegistry& registry) {
  // A chosen folder is checked and used or refused; a bad choice does not fall back to the search.
  auto nodes = chosen ? comfyui::check_chosen_folder(*chosen) : comfyui::locate_custom_nodes(locate_env());
  if (!nodes) return std::unexpected(setup_error("comfyui", comfyui::code_of(nodes.error())));
  auto installed = comfyui::install_package(*nodes, context.port, context.token);
  if (!installed) return std::unexpected(setup_error("comfyui", "comfyui_write_failed"));
  if (!registry.mark_configured("comfyui", utf8::lossy(installed->string()))) {
    return std::unexpected(setup_error("comfyui", "connection_state_unavailable"));
  }
  return {};
}

}  // namespace

void external_agent_setup_claude_code_command(desktop::Invoke inv) { setup_cli(inv, "claudeCode"); }

void external_agent_setup_grok_command(desktop::Invoke inv) { setup_cli(inv, "grok"); }

void external_agent_setup_rarur_command(desktop::Invoke inv) {
  auto port = bound_port(inv);
  if (!port) return inv.resolver.reject(port.error());
  auto registry = desktop::state<connections::ConnectionRegistry>(inv, "registry");
  if (!registry) return inv.resolver.reject(registry.error());
  auto context = setup_context("rarur", inv.app(), *port);
  if (!context) return answer(inv.resolver, ready(std::unexpected(context.error())));
  // Calling this only creates the coroutine; the setup runs once the spawned task awaits it. The
  // shared pointer parameter keeps the registry alive until then, since the setup function
  // receives just a reference to it.
  auto body = [](SetupContext context,
                 std::shared_ptr<connections::ConnectionRegistry> registry) -> boost::asio::awaitable<Outcome> {
    co_return agent_setup::setup_rarur(context, rarur_home(), *registry);
  };
  answer(inv.resolver, body(std::move(*context), *registry));
}

void external_agent_setup_comfyui_command(desktop::Invoke inv) {
  auto port = bound_port(inv);
  if (!port) return inv.resolver.reject(port.error());
  auto registry = desktop::state<connections::ConnectionRegistry>(inv, "registry");
  if (!registry) return inv.resolver.reject(registry.error());
  // There are two layers here: the outer error means the argument could not be read, while an
  // empty inner optional means no folder was named and the body searches for one.
  auto chosen = desktop::arg<std::optional<std::string>>(inv, "customNodesDir");
  if (!chosen) return inv.resolver.reject(chosen.error());
  auto context = setup_context("comfyui", inv.app(), *port);
  if (!context) return answer(inv.resolver, ready(std::unexpected(context.error())));
  auto body = [](SetupContext context, std::optional<std::string> chosen,
                 std::shared_ptr<connections::ConnectionRegistry> registry) -> boost::asio::awaitable<Outcome> {
    co_return setup_comfyui(context, chosen, *registry);
  };
  answer(inv.resolver, body(std::move(*context), std::move(*chosen), *registry));
}

void external_agent_pick_comfyui_folder_command(desktop::Invoke inv) {
  auto dialog = inv.app().plugin_as<desktop::plugins::DialogPlugin>("dialog");
  if (!dialog) return inv.resolver.reject(std::string("the dialog plugin is not registered"));
  // The dialog waits for the person: a blocking-pool thread, never a worker.
  auto body = [](desktop::Resolver resolver,
                 std::shared_ptr<desktop::plugins::DialogPlugin> dialog) -> boost::asio::awaitable<void> {
    // The copy of the shared pointer keeps the plugin alive for as long as the dialog stays open
    // on the other thread.
    auto pick = [dialog] { return dialog->blocking_pick_folder(desktop::plugins::DialogOptions{.directory = true}); };
    auto handle = async_runtime().spawn_blocking(std::move(pick));
    auto joining = handle.join();
    auto picked = co_await std::move(joining);
    // The outer layer tells whether the job itself ran. An empty inner value means no folder was
    // picked, which resolves to null and is not an error.
    if (!picked) {
      resolver.reject(std::string("the folder dialog failed"));
    } else if (!*picked) {
      resolver.resolve(json(nullptr));
    } else {
      // A path on Linux may hold bytes that are not UTF-8, and nlohmann refuses those by default
      // when it writes a string out, hence the conversion first.
      resolver.resolve(json(utf8::lossy((*picked)->string())));
    }
  };
  async_runtime().spawn(body(inv.resolver, dialog));
}

void external_agent_forget_command(desktop::Invoke inv) {
  auto registry = desktop::state<connections::ConnectionRegistry>(inv, "registry");
  if (!registry) return inv.resolver.reject(registry.error());
  auto app = desktop::arg<std::string>(inv, "app");
  if (!app) return inv.resolver.reject(app.error());
  // Both folders are worked out here, before the task starts. Forgetting needs neither the port
  // nor a setup context, so it also works while the server is not bound.
  agent_setup::ForgetPlace place{.data_folder = data_dir(inv.app()), .rarur_home = rarur_home()};
  answer(inv.resolver, agent_setup::forget(std::move(*app), std::move(place), *registry));
}

// Unlike the commands above, this one does its work before it returns and hands back the result or
// the error as JSON instead of settling a resolver.
std::expected<json, json> external_agent_setup_claude_desktop_command(desktop::Invoke& inv) {
  auto port = bound_port(inv);
  if (!port) return std::unexpected(json(port.error()));
  auto registry = desktop::state<connections::ConnectionRegistry>(inv, "registry");
  if (!registry) return std::unexpected(json(registry.error()));
  auto context = setup_context("claudeDesktop", inv.app(), *port);
  if (!context) return std::unexpected(to_json(context.error()));
  auto opener = inv.app().plugin_as<desktop::plugins::OpenerPlugin>("opener");
  // A missing opener plugin does not refuse the command up front; it makes this callback return
  // false, just as a failed open does.
  auto open = [&](const fs::path& bundle) -> bool { return opener && opener->open_path(bundle).has_value(); };
  auto done = claude_desktop_bundle::setup(*context, **registry, open);
  if (!done) return std::unexpected(to_json(done.error()));
  return json(nullptr);
}

}  // namespace app_lib::core::server::commands
