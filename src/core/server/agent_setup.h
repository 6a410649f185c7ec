#pragma once
// Pointing outside agent apps at `/mcp` and undoing it: Claude Code and Grok
// through their own `mcp remove` / `mcp add`, Rarur through its config.toml,
// and forgetting an app (its installed files, its entry, its record). The
// IPC commands of these live in commands.h; the bodies here take what the
// commands resolved, so tests drive them without a window.
//
//   auto ran = co_await agent_setup::run_cli_setup(exe, agent_setup::claude_code_lines(ctx.port, ctx.token),
//                                                  agent_setup::kCliSetupLimit);
//   if (!ran) return ran.error();   // "claude_setup_failed" / "claude_setup_timeout"
//
// Children start directly (no shell), inherit the environment, get the null
// device as their three streams, and are killed with their group when the
// wait is abandoned. The token goes into the `mcp add` argv: that is how those
// CLIs take a header.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/time.h"
#include "src/core/server/commands.h"

namespace app_lib::core::server::connections {
class ConnectionRegistry;
}

namespace app_lib::core::server::agent_setup {

inline constexpr std::chrono::seconds kCliSetupLimit{20};

std::string mcp_url(std::uint16_t port);

// The two command lines of one CLI and the codes of its failures.
struct CliLines {
  std::string app;  // "claudeCode" or "grok"
  std::vector<std::string> remove;
  std::vector<std::string> add;
  std::string timeout_code;
  std::string failed_code;
};
CliLines claude_code_lines(std::uint16_t port, std::string_view token);
CliLines grok_lines(std::uint16_t port, std::string_view token);

// Runs the program quietly (null streams, inherited environment); its exit,
// or none when it could not start or be waited for. Killed when abandoned.
boost::asio::awaitable<std::optional<int>> run_quiet(std::filesystem::path program, std::vector<std::string> args);

// The remove run (its status ignored), then the add run (it must exit 0), both
// within `limit`.
boost::asio::awaitable<std::expected<void, commands::ExternalAgentSetupError>> run_cli_setup(
    std::filesystem::path program, CliLines lines, platform::async::Duration limit);

// The whole Claude Code or Grok setup after the context: find the CLI, run
// it, mark the app configured.
boost::asio::awaitable<std::expected<void, commands::ExternalAgentSetupError>> setup_cli_agent(
    commands::SetupContext context, std::string app, std::shared_ptr<connections::ConnectionRegistry> registry,
    platform::async::Duration limit);

// The Rarur setup after the context, for the Rarur home `home`.
[[nodiscard]] std::expected<void, commands::ExternalAgentSetupError> setup_rarur(
    const commands::SetupContext& context, const std::optional<std::filesystem::path>& home,
    connections::ConnectionRegistry& registry);

// Removes the quorrel entry from home/config.toml; writes nothing when there is none.
[[nodiscard]] bool remove_rarur_config_entry(const std::filesystem::path& home);

// The recorded ComfyUI package folder of `app` (only a folder named
// "ComfyUI-Quorrel"), with the leftovers beside it; "comfyui_remove_failed".
[[nodiscard]] std::expected<void, commands::ExternalAgentSetupError> remove_installed_files(
    connections::ConnectionRegistry& registry, std::string_view app);

// What forgetting needs besides the app name.
struct ForgetPlace {
  std::expected<std::filesystem::path, std::string> data_folder;  // the application's own data folder
  std::optional<std::filesystem::path> rarur_home;
  platform::async::Duration cli_limit = kCliSetupLimit;
};
boost::asio::awaitable<std::expected<void, commands::ExternalAgentSetupError>> forget(
    std::string app, ForgetPlace place, std::shared_ptr<connections::ConnectionRegistry> registry);

}  // namespace app_lib::core::server::agent_setup
