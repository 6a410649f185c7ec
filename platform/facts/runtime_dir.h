#pragma once
// Where this user's runtime files (locks, sockets) go: the first of
//   $XDG_RUNTIME_DIR, when it is an existing folder of ours that no one else may enter;
//   $TMPDIR/quorrel-runtime-<uid>, when ours and 0700 (made if absent);
//   <cache folder>/quorrel-runtime, made 0700 (no other account can create it);
//   /tmp/quorrel-runtime-<uid>, when $TMPDIR is another folder, ours and 0700.
// Every start makes the same choice, so a later start finds the first's socket.
//
//   auto dir = platform::facts::runtime_dir_for(socket_name.size());
//   if (!dir && dir.error() == std::errc::filename_too_long)
//     fail(platform::facts::socket_path_too_long_text(socket_name));  // no candidate fits a socket
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::facts {

// A candidate where a name of `longest_name` bytes would make a socket path
// too long for a Unix socket address is passed over; when that left none, the
// error is filename_too_long. `runtime_dir()` is this with no name.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> runtime_dir_for(std::size_t longest_name);

// What is too long and where, when no candidate fits a socket named `name`:
// each too long socket path with its length.
std::string socket_path_too_long_text(std::string_view name);

// Why the runtime folder in use is not the first candidate, once per process
// (the first call after such a choice); none otherwise. The application logs it.
std::optional<std::string> take_runtime_dir_notice();

}  // namespace platform::facts
