#pragma once
// The web interface's commands about the application itself and the user's
// machine: version and set-up id, restart, opening folders, testing for a
// system library, the Claude Code block in the user's shell start-up file,
// the factory reset, reading the log and probing the loopback port.
//
//   auto file = detect_shell_env_file("/home/u");          // {"zsh", "/home/u/.zshenv"}
//   auto done = write_env_to_shell(file.path, exports);    // the block written or replaced
//   bool found = library_available("libc.so.6");           // looked up, never loaded
//
// Every command runs on the thread that delivers the call and blocks it: the
// factory reset until the application restarts, the privileged write of the
// shell file until the user has answered the system's password prompt.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/desktop/app.h"

namespace platform::desktop {
struct Invoke;
}
namespace app_lib::core::state {
struct AppState;
}

namespace app_lib::core::system::commands {

inline constexpr std::string_view kLogTarget = "app_lib::core::system::commands";
inline constexpr std::string_view kAppVersion = "2.2.15";

using CommandResult = std::expected<nlohmann::json, nlohmann::json>;

// --- The application ----------------------------------------------------------------

CommandResult get_app_version_command(platform::desktop::Invoke& inv);
CommandResult get_setup_id_command(platform::desktop::Invoke& inv);
// Answers nothing itself: the application restarts.
CommandResult relaunch_command(platform::desktop::Invoke& inv);

// Restarts the application after the current call has been answered: the
// restart is handed to a task, which asks the event loop to run it, and the
// loop gets to it only once this call has returned.
void restart_after_answer(const platform::desktop::AppHandle& app);

// --- Opening folders ----------------------------------------------------------------

// Runs the desktop's opener on one target and waits for it; its exit status
// is not examined.
std::expected<void, std::string> open_and_wait(const std::filesystem::path& target);
// What open_file_explorer shows for a path: a folder itself, anything else
// (a file, a missing path) the folder that holds it. Nothing is ever launched.
std::filesystem::path explorer_target(const std::filesystem::path& path);

CommandResult open_app_directory_command(platform::desktop::Invoke& inv);
CommandResult open_file_explorer_command(platform::desktop::Invoke& inv);

// --- System libraries ---------------------------------------------------------------

// Whether the dynamic loader would find a library of that plain file name for
// this process: LD_LIBRARY_PATH, then the folders of the loader cache's
// configuration, then the default folders, accepting only an ELF file of this
// process's class, byte order and machine. Nothing is loaded, so no library
// code runs. A name with "/" or NUL is not a plain name: false.
bool library_available(std::string_view name);

// Readers of the files the library search looks at. Both are written outside
// this program (the loader's configuration, any file in a library folder).
namespace loader_text {

// The identity bytes an ELF file must share with this process to be loadable
// into it: class, byte order and machine.
struct ElfKind {
  unsigned char elf_class = 0;
  unsigned char data = 0;
  std::uint16_t machine = 0;
  bool operator==(const ElfKind&) const = default;
};
// From the first 20 bytes of a file; nothing when they are fewer, not ELF,
// or (with require_shared) not a shared object.
std::optional<ElfKind> elf_kind(std::string_view head, bool require_shared);

// One line of ld.so.conf: a folder, include patterns, or nothing to use.
struct LoaderLine {
  std::optional<std::string> dir;
  std::vector<std::string> include_patterns;
};
LoaderLine parse_loader_line(std::string_view line);

}  // namespace loader_text
CommandResult is_library_available_command(platform::desktop::Invoke& inv);

// --- The shell start-up file --------------------------------------------------------

inline constexpr std::string_view kEnvBlockMarker = "# Vesk Local API Server - Claude Code Config";

struct ShellEnvFile {
  std::string shell;  // "bash" or "zsh"
  std::filesystem::path path;
};
// SHELL ending in "/bash": ~/.bash_profile; anything else or unset: ~/.zshenv.
ShellEnvFile detect_shell_env_file(const std::filesystem::path& home);

// One variable of the block, in block order.
using EnvVar = std::pair<std::string, std::string>;

struct ClaudeCodeConfig {
  std::string api_url;
  std::optional<std::string> api_key;
  std::optional<std::string> big_model;
  std::optional<std::string> medium_model;
  std::optional<std::string> small_model;
  nlohmann::json custom_env_vars = nlohmann::json::array();
};
// The block's variables: base URL, token ("vesk" without a key), the three
// models when given, then every custom {"key", "value"} pair of strings.
std::vector<EnvVar> claude_code_env_vars(const ClaudeCodeConfig& config);

// export NAME='value' with the value quoted for POSIX shells; nothing for a
// name that is not a shell variable name.
std::optional<std::string> export_line(const EnvVar& var);
// The file's lines that belong to no block, joined again with line feeds.
std::string build_cleaned_env_content(std::string_view current);
// The new file: the kept lines, then one block with the export lines.
std::string build_env_block_content(std::string_view current, const std::vector<EnvVar>& vars);
// The cleared file: the kept lines without trailing white space, and one line feed.
std::string build_cleared_env_content(std::string_view current);

enum class ShellWriteMode { direct, privileged };

// What the direct write does with the mode of a file that exists: keeps it,
// or keeps it without the group and other bits (the block holds a token).
enum class ExistingMode { keep, owner_only };

// Replaces the start-up file's content. Directly when we may write it: through
// a temporary file renamed over it (a link is followed to the file it names),
// with the existing file's mode as `existing` says and 0600 for a new one.
// Otherwise through the privileged copier (`pkexec cp`, found on PATH), which
// keeps the target's owner and mode as cp does, from a 0600 staging file in a
// private folder that is removed whatever happens; a refused or failed copy
// is an error.
std::expected<ShellWriteMode, std::string> replace_shell_file(const std::filesystem::path& file,
                                                              std::string_view content, ExistingMode existing);
// write_env_to_shell: reads the file (missing counts as empty, unreadable is
// an error that leaves it alone) and writes the block into it, the existing
// file's mode kept without the group and other bits.
std::expected<ShellWriteMode, std::string> write_env_to_shell(const std::filesystem::path& file,
                                                              const std::vector<EnvVar>& vars);

CommandResult launch_claude_code_with_config_command(platform::desktop::Invoke& inv);
CommandResult clear_claude_code_env_command(platform::desktop::Invoke& inv);

// --- Factory reset ------------------------------------------------------------------

struct FactoryResetOptions {
  bool keep_app_data = false;
  bool keep_models_and_configs = false;
};

// How the MCP host takes part in a reset; filled in by the MCP host when it
// starts. Empty members are skipped.
struct McpResetHooks {
  // Stops every running MCP server; awaited, its outcome ignored.
  std::function<boost::asio::awaitable<void>(platform::desktop::AppHandle)> stop_servers;
  // Removes this process's own MCP lock files.
  std::function<std::expected<void, std::string>(const platform::desktop::AppHandle&)> cleanup_own_locks;
};
void set_mcp_reset_hooks(McpResetHooks hooks);

// Components of the path, the root counting as one ("/Users" has two).
std::size_t path_component_count(const std::filesystem::path& path);

// Removes base/name when it is a folder (links followed; a link itself is
// removed, never its target); failures are logged.
void remove_dir(const std::filesystem::path& base, std::string_view name);
// Removes base/name when it is a file (links followed); failures are logged.
void remove_file(const std::filesystem::path& base, std::string_view name);
// The deletion groups the options select, in order, inside the data folder.
void delete_reset_groups(const std::filesystem::path& data_folder, const FactoryResetOptions& options);

// Refuses a data folder that exists and has two components or fewer (answer
// null, nothing closed or deleted); otherwise closes the windows, stops the MCP
// servers, deletes the selected groups, resets the settings unless models and
// configurations are kept, and restarts.
CommandResult factory_reset(const platform::desktop::AppHandle& app, const FactoryResetOptions& options);
CommandResult factory_reset_command(platform::desktop::Invoke& inv);

// --- Logs ---------------------------------------------------------------------------

inline constexpr std::uint64_t kRedactedTailBytes = 262144;

// The log file of this run in the data folder's "logs" folder.
std::filesystem::path current_log_path(const std::filesystem::path& data_folder, std::string_view version);
std::expected<std::string, std::string> read_logs(const std::filesystem::path& log_file);
std::expected<std::string, std::string> read_redacted_log_tail(const std::filesystem::path& log_file);

CommandResult read_logs_command(platform::desktop::Invoke& inv);
CommandResult read_redacted_log_tail_command(platform::desktop::Invoke& inv);
// The same on the runtime's blocking pool, answering through the call's resolver.
void read_logs_deferred(platform::desktop::Invoke inv);
void read_redacted_log_tail_deferred(platform::desktop::Invoke inv);

// --- Local access -------------------------------------------------------------------

// Whether a TCP connection to 127.0.0.1 at the port completes within the limit.
bool probe_loopback_port(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(1));
CommandResult probe_local_access_command(platform::desktop::Invoke& inv);

}  // namespace app_lib::core::system::commands
