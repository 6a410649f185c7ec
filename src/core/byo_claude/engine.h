#pragma once
// What every part of the bring-your-own Claude engine shares: its error codes,
// the account folders under the data folder, the version gate on the user's
// Claude Code CLI, the environment a CLI child gets, the shape of a child
// command, and the writer of files only the user may read.
//
//   auto folder = byo_claude::config_dir(data, account);           // "invalid_account" / "failed"
//   auto cmd = byo_claude::base_command(cli, byo_claude::child_env(own_env, *folder), *folder);
//   cmd.args = {"auth", "status", "--json"};
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_lib::core::byo_claude {

inline constexpr std::string_view kLogTarget = "app_lib::core::byo_claude::commands";

enum class ByoClaudeError {
  invalid_account,
  invalid_request,
  not_installed,
  unsupported_version,
  spawn_failed,
  timeout,
  failed,
  local_server_unavailable,
  mcp_key_invalid,
  mcp_sessions_full,
  image_unavailable,
  install_download_failed,
  git_bash_missing,
  login_code_rejected,
  login_not_running,
};

// The snake_case code the web interface receives ("invalid_account", ...).
std::string_view code(ByoClaudeError e);

template <class T>
using Outcome = std::expected<T, ByoClaudeError>;

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
  std::string text() const;  // "2.1.330"
};

inline constexpr Version kMinimumVersion{2, 1, 330};
inline bool is_supported(const Version& v) { return v >= kMinimumVersion; }

// A text of 36 characters that parses as a hyphenated UUID (hex digits in either case).
bool is_session_id(std::string_view text);

// <data>/byo-engines
std::filesystem::path engine_root(const std::filesystem::path& data_folder);
// <data>/byo-engines/<account>/claude, created with its parents. A malformed
// account touches no folder.
Outcome<std::filesystem::path> config_dir(const std::filesystem::path& data_folder, std::string_view account);

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The application's own environment as raw pairs, in its order.
EnvList own_environment();
// The allow-listed variables (names compared without ASCII case, kept in
// their own spelling) and the merged proxy bypass list as NO_PROXY and no_proxy.
EnvList allowlisted_env(const EnvList& vars);
// allowlisted_env, then CLAUDE_CONFIG_DIR and CLAUDE_CODE_DISABLE_BUNDLED_SKILLS=1.
EnvList child_env(const EnvList& vars, const std::filesystem::path& config_dir);

// A CLI child ready for arguments: exactly `env` (a later pair of the same
// name replaces an earlier one), standard input at end of file unless
// `stdin_pipe`, both outputs piped, killed when its handle is dropped.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  EnvList env;
  std::optional<std::filesystem::path> cwd;
  bool stdin_pipe = false;

  // "NAME=value" entries, the last pair of a name winning, in first-seen order.
  std::vector<std::string> env_entries() const;
};
Command base_command(std::filesystem::path program, EnvList env, std::optional<std::filesystem::path> cwd);

enum class Durability { plain, synced };

// Creates `path` (never over anything that exists) with mode 0600 and writes
// all of `bytes` (synced: and flushes them to disk before closing); a failed
// write removes the file again. The error is errno.
std::expected<void, int> write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                            Durability durability = Durability::plain);

// The CLI's standard-error message when it needs Git Bash (case matters).
bool is_git_bash_missing(std::string_view text);

}  // namespace app_lib::core::byo_claude
