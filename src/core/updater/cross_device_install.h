#pragma once
// Installing a verified update when the bundle lives on another volume than
// the temporary folder: the archive is unpacked into a staging folder beside
// the bundle (".quorrel-update-XXXXXX" in its parent) and the folders are
// swapped there, so no move crosses volumes.
//
//   if (cross_device_install::bundle_is_off_temp_volume(bundle))
//     r = cross_device_install::install_beside_bundle(bundle, archive, "precheck");
//
// The staging folder never outlives the call; a failure before the swap leaves
// the bundle untouched and a failed swap moves the previous bundle back.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "src/core/fs_staged_dir.h"

namespace app_lib::core::updater::cross_device_install {

struct InstallFailure {
  std::error_code code;
  std::string text;
};

// The device number of a path (links followed); nothing when it cannot be read.
std::optional<std::uint64_t> device_number(const std::filesystem::path& path);
// The bundle's parent folder and the system temporary folder are both known
// and lie on different devices.
bool bundle_is_off_temp_volume(const std::filesystem::path& bundle);

// `trigger` is "precheck" or "exdev" and goes into the log line and reports.
[[nodiscard]] std::expected<void, InstallFailure> install_beside_bundle(
    const std::filesystem::path& bundle, std::span<const std::uint8_t> archive, std::string_view trigger,
    const fs_staged_dir::StagedDirOps& ops = fs_staged_dir::default_ops());

// The text of a failed commit: "<Kind>: <cause>", with the failed restore after it.
std::string commit_error_text(const fs_staged_dir::CommitStagedDirError& error);

// A fresh folder "<prefix>XXXXXX" (six random letters and digits) inside `parent`.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> make_staging_dir(
    const std::filesystem::path& parent, std::string_view prefix);

}  // namespace app_lib::core::updater::cross_device_install
