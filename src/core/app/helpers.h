#pragma once
// The tree copy behind the data-folder move.
//
//   auto copied = helpers::copy_dir_recursive(old_folder, new_folder);
//   if (!copied) fail("Failed to copy data to new folder: " + copied.error().text);
//
// Left out of the copy: the ChatGPT sign-in files of bring-your-own accounts
// (byo-engines/<account>/chatgpt-computer/{auth.json,confirmed,auth.json.orphan-*}
// and a linked byo-engines/<account>/chatgpt/auth.json), and every entry named
// ".npx", ".uvx" or "openclaw" (caches the new folder rebuilds). Links are
// followed: a linked folder arrives as a real folder, a linked file as a file,
// a dangling link fails the copy, and a link that leads back into a folder
// being copied (or into the destination) fails it too instead of copying
// without end. Pipes, sockets and devices are skipped.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace app_lib::core::app::helpers {

inline constexpr std::string_view kLogTarget = "app_lib::core::app::helpers";

struct CopyError {
  std::error_code code;
  std::string text;  // the system's text, or what the loop guard found
};

std::expected<void, CopyError> copy_dir_recursive(const std::filesystem::path& source,
                                                  const std::filesystem::path& destination);

}  // namespace app_lib::core::app::helpers
