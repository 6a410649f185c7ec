#pragma once
// A desktop application started from the system's launcher inherits a minimal
// PATH, not the one the user's login shell builds. Before anything else starts,
// the normal start asks the login shell for its environment and takes its PATH,
// so that every program we start searches the same folders as the user's shell.
// Nothing here logs (the logger does not exist yet): every failure leaves PATH
// as inherited.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::shell_path {

inline constexpr std::string_view kDelimiter = "_SHELL_ENV_DELIMITER_";

// A login shell whose start-up files never finish would keep the application
// from starting; after this long it is abandoned.
inline constexpr std::chrono::milliseconds kDefaultWait{10000};

// SHELL, or "/bin/zsh" when unset or not valid UTF-8, or "/bin/sh" when that
// default does not exist. An empty SHELL is returned as it is.
std::string login_shell();

// Runs the login shell and replaces PATH with its PATH. True when PATH was set.
bool import_login_shell_path(std::chrono::milliseconds wait = kDefaultWait);

// The last PATH line between the delimiters of the shell's output.
std::optional<std::string> path_from_shell_output(std::string_view output);

// Text without terminal escape sequences and without C0/C1 controls other
// than line feed.
std::string strip_terminal_escapes(std::string_view text);

}  // namespace app_lib::shell_path
