#pragma once
// This user's processes as "pid ppid path" lines, the way a process list
// program prints them, but with the whole executable path: the `exe` link of
// each process, or its `comm` name when the link cannot be read. `ps` cuts
// names to 15 characters, which hides a Blender behind a long path.
//
//   auto text = platform::facts::own_process_list();   // none: /proc unreadable
//   for (line : lines(*text)) ...                        // "4242 1 /opt/blender/blender"
//
// Only processes of the given user are listed, so callers never act on
// another user's process.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace platform::facts {

std::optional<std::string> own_process_list();
std::optional<std::string> process_list_in(const std::filesystem::path& proc_root, uid_t owner);

}  // namespace platform::facts
