#pragma once
// One chat turn on the user's own Claude Code CLI. The start validates the
// request, writes the turn's private files (system prompt, a tool-server
// configuration pointing the CLI at `/mcp/blender` with the turn's key, and a
// plugin holding the skill pack), starts the CLI in its own process group and
// hands it to the runner, which relays every output line as an event, checks
// the CLI's start-up message against what was prepared, and ends with one exit
// event after deleting the files and revoking the key.
//
//   auto id = co_await turn::start_turn(request, deps, on_event);   // the turn id, or an error code
//   co_await turn::stop_turn(*id);                                  // true while the runner listens
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/byo_claude/engine.h"
#include "src/core/byo_claude/process.h"

namespace app_lib::core::byo_claude::turn {

inline constexpr std::size_t kSystemPromptLimit = 524'288;
inline constexpr std::size_t kContentLimit = 33'554'432;
inline constexpr std::size_t kMaxImages = 16;
inline constexpr std::size_t kStderrTail = 8'192;
inline constexpr std::chrono::seconds kStdinLimit{30};
inline constexpr std::chrono::seconds kDrainLimit{2};

struct TurnRequest {
  std::string account;
  std::string cwd;
  std::string mcp_key;
  std::string system_prompt;
  std::optional<std::string> resume_session_id;
  nlohmann::json content;
  std::vector<std::string> image_paths;
  bool plan_mode = false;
};

// The request object, or the reader's message (an unknown member, a wrong type).
std::expected<TurnRequest, std::string> parse_request(const nlohmann::json& value);

// Each event's members in the order the page reads them.
using EventSink = std::function<void(const nlohmann::ordered_json&)>;

struct TurnDeps {
  std::filesystem::path data_folder;
  std::optional<std::uint16_t> server_port;  // the loopback server's bound port
  EnvList environment;
  // The CLI to run (not_installed / unsupported_version).
  std::function<boost::asio::awaitable<Outcome<std::filesystem::path>>()> find_cli;
  std::chrono::milliseconds stdin_limit = kStdinLimit;
};

// nothing, or mcp_key_invalid.
Outcome<std::monostate> validate_key(const TurnRequest& request);
std::string turn_settings_json();
// The CLI's arguments for a turn.
std::vector<std::string> turn_arguments(const std::filesystem::path& mcp_config, bool plan_mode,
                                        const std::filesystem::path& plugin_dir,
                                        const std::filesystem::path& prompt_file,
                                        const std::optional<std::string>& resume);
// The compact tool-server configuration (keys in ascending order).
std::string mcp_config_text(std::uint16_t port, std::string_view key);

// The start-up message check: the refusal code, or none when the CLI shows
// exactly the prepared tools, skills and the connected "blender" server.
std::optional<std::string> startup_refusal(const nlohmann::json& message, const std::vector<std::string>& tools,
                                           const std::vector<std::string>& skills);

boost::asio::awaitable<Outcome<std::string>> start_turn(TurnRequest request, TurnDeps deps, EventSink on_event);
boost::asio::awaitable<bool> stop_turn(std::string turn_id);

}  // namespace app_lib::core::byo_claude::turn
