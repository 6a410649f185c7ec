#pragma once
// What the coding agent's hook modes of the executable share: recognising the
// mode from the command line, reading the hook input, and writing the one JSON
// answer in the ASCII-only form the agent reads.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace app_lib::core::rarur_process::app_hook {

// True exactly when the process has one argument after the program path and it
// equals `mode` byte for byte. `args` is the whole argument vector, program first.
bool hidden_mode_requested(std::span<const std::string> args, std::string_view mode);

// Compact JSON (object members in ascending key order) with every character
// above U+007F written as \u escapes of four lowercase hex digits per UTF-16 unit.
std::string ascii_json(const nlohmann::json& value);

// Reads standard input to its end, keeping at most `cap` bytes; what lies beyond
// is not read. Fails with the errno of a read error.
[[nodiscard]] std::expected<std::string, int> read_stdin(std::size_t cap);

// Writes all of `text` to standard output; false when a write fails.
bool write_all_stdout(std::string_view text);

// Writes to standard output, ignoring write errors.
void write_out(std::string_view text);

}  // namespace app_lib::core::rarur_process::app_hook
