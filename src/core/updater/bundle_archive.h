#pragma once
// Unpacking a verified update archive (gzip-compressed tar, everything under
// one top folder: the application bundle) into a fresh folder, straight from
// memory.
//
//   auto r = bundle_archive::unpack(archive_bytes, staging / "new.app");
//   if (!r) return r.error().text;
//
// The top folder itself is dropped: its contents land directly in the
// destination. An entry is refused when what remains of its path is not made
// of plain names (a root, "." or ".."), and a link is refused unless it points
// inside the destination; no write follows a link already unpacked. Files keep
// their modification times and read/write/execute bits, not their owners or
// extended attributes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace app_lib::core::updater::bundle_archive {

struct UnpackError {
  // std::errc::invalid_argument for an entry that would leave the destination
  // or corrupt data; the system's code for a failed write.
  std::error_code code;
  std::string text;
};

inline constexpr std::string_view kEscapesText = "update archive entry escapes the bundle: ";

// Creates the destination (and missing parents) and unpacks into it. The
// first failure ends the unpacking; what was written stays for the caller to
// remove.
[[nodiscard]] std::expected<void, UnpackError> unpack(std::span<const std::uint8_t> archive,
                                                      const std::filesystem::path& destination);

// The entry path with its first component dropped; nothing when it names the
// top folder itself; an error when a remaining component is not a plain name.
[[nodiscard]] std::expected<std::filesystem::path, UnpackError> inner_path(std::string_view entry_path);

}  // namespace app_lib::core::updater::bundle_archive
