#pragma once
// Starting outside programs for the framework's plugins. Arguments go to the
// program as separate argv elements; no shell is involved.
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace platform::desktop::detail {

// Starts the program (looked up in PATH) and reaps it in the background.
[[nodiscard]] std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);
// The same in a session of its own with all three standard streams on the
// null device: a link handler that outlives us and never writes to our log.
[[nodiscard]] std::expected<void, std::string> spawn_in_own_session(const std::vector<std::string>& argv);
// Runs the program to completion; its exit status (or 128 + signal).
[[nodiscard]] std::expected<int, std::string> run_and_wait(const std::vector<std::string>& argv);

}  // namespace platform::desktop::detail
