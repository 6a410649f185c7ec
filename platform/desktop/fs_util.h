#pragma once
// File helpers of the framework.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::desktop::detail {

// Writes a sibling "<name>.tmp", flushes it to disk and renames it over the
// target, so the target holds either the old or the new content.
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                                 std::string_view content, unsigned mode = 0644);

// The framework's own files (its key-value stores) stay far below this.
inline constexpr std::size_t kMaxReadBytes = 64u << 20;

// The whole file; the error names the file and the cause.
[[nodiscard]] std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace platform::desktop::detail
