#pragma once
// The one place that answers platform facts: where per-user folders live and
// what system and architecture we run on. The application was designed for
// macOS folders; here the XDG base directories stand in for them:
//   application data  -> $XDG_DATA_HOME   (~/.local/share)
//   caches            -> $XDG_CACHE_HOME  (~/.cache)
//   configuration     -> $XDG_CONFIG_HOME (~/.config)
//   logs              -> $XDG_STATE_HOME/<app>/logs (~/.local/state)
//   runtime files     -> $XDG_RUNTIME_DIR, else a private 0700 folder in the temp folder
// Every answer is read from the environment at call time, so tests can point
// HOME and XDG_* at temporary folders.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform::facts {

// The user's home folder: $HOME when set and not empty, else the account's
// entry; the temporary folder when neither is known.
std::filesystem::path home_dir();
// The same without the temporary folder: none when no home folder is known.
std::optional<std::filesystem::path> known_home_dir();
std::filesystem::path data_home();
std::filesystem::path cache_home();
std::filesystem::path config_home();
std::filesystem::path state_home();
std::filesystem::path log_dir(std::string_view app_name);
// log_dir, or none when neither $XDG_STATE_HOME nor a home folder is known
// (the fallback would lie in the shared temporary folder).
std::optional<std::filesystem::path> known_log_dir(std::string_view app_name);
// A folder of the user's XDG user-dirs configuration ($XDG_CONFIG_HOME/user-dirs.dirs)
// under its variable name ("XDG_DOCUMENTS_DIR"), read as `xdg-user-dir` reads it:
// the file's last setting, else the environment variable; none when neither
// names an absolute folder.
std::optional<std::filesystem::path> user_dir(std::string_view variable);
// The setting of `variable` in the text of a user-dirs.dirs file: the last
// line `NAME=value` of that name, the value double-quoted or bare, a leading
// "$HOME" or "${HOME}" replaced by `home`. None when absent, empty or not an
// absolute path.
std::optional<std::filesystem::path> parse_user_dirs(std::string_view text, std::string_view variable,
                                                     const std::filesystem::path& home);
// Creates the fallback folder (mode 0700, owned by us) when XDG_RUNTIME_DIR is unset.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> runtime_dir();

// Lower-case system name as the application reports it ("linux", "macos").
std::string_view os_name();
// Architecture name ("x86_64", "aarch64"), read from the running kernel.
std::string arch_name();
// Processors this process may run on (its CPU affinity, which taskset or a
// cpuset narrows), else those online; none when the system cannot tell.
std::optional<std::size_t> available_processors();

// A setting that the environment may override: the variable's value when it
// is set and not empty, else the default. Outside service addresses go through
// this so tests can point them at fakes.
std::string env_or(const char* name, std::string_view fallback);

// An environment variable's value (nullopt when unset), read under the lock
// that set_env takes: the folders and addresses above are read on any thread.
std::optional<std::string> env(const char* name);
// Sets a variable, or unsets it for nullopt, under that lock. The program sets
// its environment only before its threads start; tests change it between cases
// while work of the previous case may still read it.
void set_env(const std::string& name, const std::optional<std::string>& value);
// Every "NAME=value" entry of the environment, copied under that lock.
std::vector<std::string> environment_entries();

}  // namespace platform::facts
