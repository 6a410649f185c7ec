#pragma once
// The coding agent's pre-tool hook: the executable run with the single argument
// "--rarur-shell-guard" reads the pending tool call from standard input and
// denies a shell command that would start another Blender (directly, through
// wrappers such as sudo/env/timeout, through a nested shell or through
// interpreter code), because such a Blender cannot use the GPU inside the
// agent's sandbox and would replace the scene in the user's open Blender.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_lib::core::rarur_process::shell_guard {

enum class LaunchKind : std::uint8_t { direct = 0, open = 1, interpreter = 2 };

std::string_view kind_name(LaunchKind kind);

// Largest hook input read from standard input.
inline constexpr std::size_t kMaxInput = 262144;

// Runs the hook when the command line asks for it and returns its exit status
// (always 0); otherwise returns nothing and does nothing.
std::optional<int> exit_code_if_requested(std::span<const std::string> args);

// The hook's answer for one input, without the process around it: the bytes to
// write (empty when the command is allowed).
std::string answer_for_input(std::string_view input);

// A word whose first byte is NUL is a marker word: the rest is text the command
// reads from standard input (a here-document body or a here-string).
struct Tokens {
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> nested;  // texts of $(...) and `...` inside double quotes
};
Tokens simple_commands(std::string_view text);

std::optional<LaunchKind> launch_in(std::string_view text, int depth);

std::optional<std::pair<std::string, std::string>> assignment(std::string_view word);
std::string_view basename(std::string_view path);
std::string expand(const std::string& word, const std::map<std::string, std::string>& vars);
std::string shell_quote(std::string_view arg);

std::string deny_json(LaunchKind kind);
std::string error_json(std::string_view kind);

}  // namespace app_lib::core::rarur_process::shell_guard
