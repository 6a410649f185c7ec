#pragma once
// Finding the user's Claude Code CLI: where to look, how its version is read,
// and the bounded child run every short CLI command of the engine uses.
//
//   auto found = co_await detect::find_claude();        // first supported, else first answering
//   nlohmann::json answer = detect::detection_of(found);  // {"installed","supported","version"}
//
// Nothing is cached: every search probes again, so an install made outside
// the application is seen at the next detection.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/facts/child_process.h"
#include "src/core/byo_claude/engine.h"

namespace app_lib::core::byo_claude::detect {

inline constexpr std::size_t kStdoutCap = 65'536;
inline constexpr std::size_t kStderrCap = 16'384;
inline constexpr std::chrono::seconds kProbeLimit{15};

struct FoundCli {
  std::filesystem::path path;
  Version version;
};

struct BoundedOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  platform::facts::ChildExit status;
};

// home/.local/bin/claude, /opt/homebrew/bin/claude, /usr/local/bin/claude,
// then each PATH entry + claude; relative, empty and repeated paths dropped.
std::vector<std::filesystem::path> candidate_paths(const std::optional<std::filesystem::path>& home,
                                                   const std::optional<std::string>& path_var);
// The same from the application's own HOME and PATH.
std::vector<std::filesystem::path> candidate_paths();

// The first word of `output` that reads as major.minor.patch (leading "v"s
// stripped, the patch's digit prefix taken).
std::optional<Version> parse_version(std::string_view output);

// Runs the child to its end within `limit`: spawn_failed, timeout, or failed
// when an output exceeds its cap. Never a partial result.
boost::asio::awaitable<Outcome<BoundedOutput>> bounded_output(Command command, std::chrono::milliseconds limit);

boost::asio::awaitable<std::optional<Version>> probe_version(std::filesystem::path path);

boost::asio::awaitable<std::optional<FoundCli>> find_claude_among(std::vector<std::filesystem::path> candidates);
boost::asio::awaitable<std::optional<FoundCli>> find_claude();

// The CLI to use, or not_installed / unsupported_version.
boost::asio::awaitable<Outcome<std::filesystem::path>> supported_claude();

nlohmann::json detection_of(const std::optional<FoundCli>& found);

}  // namespace app_lib::core::byo_claude::detect
