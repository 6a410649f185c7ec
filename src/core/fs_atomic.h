#pragma once
// Replacing a directory entry in one step, so that other processes see the
// old entry or the new one and never a mixture:
//
//   if (auto r = fs_atomic::atomic_replace(staged, destination); !r) …
//   if (auto r = fs_atomic::replace_file_contents(path, bytes); !r) …  // errno
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace app_lib::core::fs_atomic {

// rename(2): same volume only (a move across volumes fails with EXDEV).
std::expected<void, std::error_code> atomic_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes the bytes to a fresh sibling, syncs it and renames it over the file,
// so a failed write leaves the old content whole. A new file gets mode 0666
// before the process mask; an existing one keeps its mode. The parent folder
// must exist. On failure the sibling is removed and errno is returned.
std::expected<void, int> replace_file_contents(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

// The same for files that hold secrets: the sibling (".tmp" and six random
// characters) is owner-only from its creation, so the file never exists with
// wider permissions, whatever the process mask or the old file's mode.
std::expected<void, int> replace_file_private(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

}  // namespace app_lib::core::fs_atomic
