// Replacing a small file that only this user may read (secrets, the secret
// store's snapshot) so that a crash leaves either the old or the new bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

namespace platform::facts {

struct FileFailure {
  std::string_view what;  // "cannot create", "cannot write", "cannot sync", "cannot replace", "cannot narrow"
  std::filesystem::path path;
  int err;  // errno
};

// Writes `data` to a 0600 ".tmp" sibling (never following a link), syncs it,
// renames it over `file` and syncs the folder. The sibling is removed on failure.
[[nodiscard]] std::expected<void, FileFailure> replace_private_file(const std::filesystem::path& file,
                                                                    std::span<const std::uint8_t> data);

// Makes `folder` a folder only this user may enter: each missing component is
// created 0700 (whatever the umask), and an existing folder of ours whose mode
// is wider is narrowed to 0700 (what an older build left). A folder of another
// owner, or one reached through a link, keeps its mode.
[[nodiscard]] std::expected<void, FileFailure> ensure_private_folder(const std::filesystem::path& folder);

}  // namespace platform::facts
