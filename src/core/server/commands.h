#pragma once
// The external agent commands the web interface calls, and what every
// external agent setup shares: the error value {"code", "kind"}, the setup
// context (data folder, the switch, the token, the bound port), the check of
// the app name, the executable search and the private file write.
//
//   auto ctx = commands::setup_context("grok", app, port);    // or the error to answer
//   if (!ctx) return std::unexpected(commands::to_json(ctx.error()));
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::desktop {
class AppHandle;
struct Invoke;
struct JsonText;
}  // namespace platform::desktop
namespace app_lib::core::server::connections {
class ConnectionRegistry;
}

namespace app_lib::core::server::commands {

struct ExternalAgentSetupError {
  std::string code;
  std::string kind;  // "missing" or "failed"
  bool operator==(const ExternalAgentSetupError&) const = default;
};
nlohmann::json to_json(const ExternalAgentSetupError& error);

// The error for `code`, reported to crash reporting (when it is active)
// without any underlying error.
ExternalAgentSetupError setup_error(std::string_view app, std::string_view code);

struct SetupContext {
  std::filesystem::path data_folder;
  std::string token;
  std::uint16_t port = 0;
};
[[nodiscard]] std::expected<SetupContext, ExternalAgentSetupError> setup_context(
    std::string_view app, const platform::desktop::AppHandle& handle, std::optional<std::uint16_t> port);

// One of the six apps that can be configured ("other" cannot).
[[nodiscard]] std::expected<void, ExternalAgentSetupError> validate_configurable_app(std::string_view app);

// The application's own data folder, or "app data directory is unavailable: ...".
[[nodiscard]] std::expected<std::filesystem::path, std::string> data_dir(const platform::desktop::AppHandle& handle);

// The folders searched for an agent app's executable: the absolute entries of
// PATH (empty and relative entries name the working directory, which an
// executable that receives the token must not come from), then the usual
// per-user and system folders.
std::vector<std::filesystem::path> binary_search_directories(std::optional<std::string_view> path_value,
                                                             std::optional<std::filesystem::path> home);
std::vector<std::filesystem::path> binary_candidates(std::string_view name,
                                                     const std::vector<std::filesystem::path>& directories);
// The first candidate that is an executable regular file.
std::optional<std::filesystem::path> first_executable(const std::vector<std::filesystem::path>& candidates);
std::optional<std::filesystem::path> find_claude_binary();
std::optional<std::filesystem::path> find_grok_binary();

std::optional<std::filesystem::path> rarur_home();
// The whole file as text; "" when it does not exist.
[[nodiscard]] std::expected<std::string, std::error_code> read_rarur_config(const std::filesystem::path& path);
// Replaces the file with an owner-only one through a synced sibling; the
// parent folder must exist.
[[nodiscard]] bool write_atomic(const std::filesystem::path& path, std::string_view bytes);

// Removes every recorded app's installed files (the first failure is the
// answer), empties the registry and writes it ("connection_state_unavailable"
// when writing fails), then removes the Rarur entry when it can.
[[nodiscard]] std::expected<void, ExternalAgentSetupError> forget_all_connections(
    connections::ConnectionRegistry& registry);

// --- Synchronous IPC commands ----------------------------------------------------------

[[nodiscard]] std::expected<nlohmann::json, nlohmann::json> external_agent_token_command(
    platform::desktop::Invoke& inv);
[[nodiscard]] std::expected<nlohmann::json, nlohmann::json> external_agent_rotate_token_command(
    platform::desktop::Invoke& inv);
[[nodiscard]] std::expected<nlohmann::json, nlohmann::json> external_agent_clear_token_command(
    platform::desktop::Invoke& inv);
// The connections as text, members in the order the page reads them.
[[nodiscard]] std::expected<platform::desktop::JsonText, nlohmann::json> external_agent_connections_command(
    platform::desktop::Invoke& inv);
[[nodiscard]] std::expected<nlohmann::json, nlohmann::json> external_agent_mark_configured_command(
    platform::desktop::Invoke& inv);
[[nodiscard]] std::expected<nlohmann::json, nlohmann::json> external_agent_accept_command(
    platform::desktop::Invoke& inv);
[[nodiscard]] std::expected<nlohmann::json, nlohmann::json> external_agent_reject_command(
    platform::desktop::Invoke& inv);
[[nodiscard]] std::expected<nlohmann::json, nlohmann::json> external_agent_turn_failed_command(
    platform::desktop::Invoke& inv);

[[nodiscard]] std::expected<nlohmann::json, nlohmann::json> external_agent_setup_claude_desktop_command(
    platform::desktop::Invoke& inv);

// --- Asynchronous IPC commands (their bodies run as tasks) -------------------------------

void external_agent_setup_claude_code_command(platform::desktop::Invoke inv);
void external_agent_setup_grok_command(platform::desktop::Invoke inv);
void external_agent_setup_rarur_command(platform::desktop::Invoke inv);
void external_agent_setup_comfyui_command(platform::desktop::Invoke inv);
void external_agent_pick_comfyui_folder_command(platform::desktop::Invoke inv);
void external_agent_forget_command(platform::desktop::Invoke inv);

// The token commands' bodies on a data folder (the commands resolve it first).
[[nodiscard]] std::expected<std::optional<std::string>, std::string> token_in(const std::filesystem::path& data_folder);
[[nodiscard]] std::expected<std::string, ExternalAgentSetupError> rotate_token_in(
    const std::filesystem::path& data_folder, connections::ConnectionRegistry* registry);
[[nodiscard]] std::expected<void, ExternalAgentSetupError> clear_token_in(const std::filesystem::path& data_folder,
                                                                          connections::ConnectionRegistry* registry);

}  // namespace app_lib::core::server::commands
