// Test seam of the command frame: the dot-directory lookup, which cannot
// fail in this build unless a test makes it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vorn::call::testing {

using DotDirLookup = std::expected<std::filesystem::path, std::string> (*)(const std::filesystem::path& root);

// Null restores the library's own lookup.
void set_dot_dir_lookup(DotDirLookup lookup) noexcept;

}  // namespace vorn::call::testing
