#pragma once
// Image attachments of chat messages: files named "<uuid>.<ext>" in the
// "attachments" folder of the data folder, referred to by absolute path.
// write_image_attachment stores a new one. The other functions find references inside message JSON, resolve a reference
// back to a file without ever leaving the folder, remove one file safely and
// pick the stale files of the start-up sweep. All of them make blocking file
// system calls; none follows a symbolic link out of the folder.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <cstdint>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

namespace app_lib::core::filesystem::image_attachments {

inline constexpr std::string_view kAttachmentsDirName = "attachments";
inline constexpr std::string_view kNotAnAttachment = "not_an_attachment";
inline constexpr std::string_view kUnavailable = "unavailable";
// Entries of the folder looked at by one sweep.
inline constexpr std::size_t kStaleScanLimit = 100'000;

// Stores the image under a fresh "<uuid v4>.<extension>" in
// "<data folder>/attachments" (created when missing) and answers its path,
// built from `data_folder` as given. Failures are
// "save_image_attachment error: <code>" with the codes
// "unsupported_extension" (not png, jpg, gif or webp after lower-casing; no
// dot), "empty_image", "attachments_not_a_directory" (a file or a link stands
// there), "attachments_moved" (the written file did not land in the canonical
// folder, for instance because the folder was swapped for a link meanwhile;
// the file is removed) and io_code() of an OS error. A failed store leaves no
// file behind.
std::expected<std::filesystem::path, std::string> write_image_attachment(const std::filesystem::path& data_folder,
                                                                         std::string_view extension,
                                                                         std::vector<std::uint8_t> bytes);

// "io_" and the category name of the OS error ("io_NotFound",
// "io_PermissionDenied", …, "io_Uncategorized").
std::string io_code(std::error_code error);
// A write that accepted no bytes.
inline constexpr std::string_view kWriteZeroCode = "io_WriteZero";

// The canonical path of "<data folder>/attachments" when that entry itself
// (not a link to one) is a folder; nothing otherwise.
std::optional<std::filesystem::path> attachments_root(const std::filesystem::path& data_folder);

// The final component is a 36-character hyphenated UUID (either case) with
// the extension png, jpg, gif or webp (any case).
bool is_attachment_name(const std::filesystem::path& path);

// The canonical path of the attachment the reference names, or the code
// "not_an_attachment" / "unavailable".
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_image_attachment(
    const std::filesystem::path& data_folder, std::string_view reference);

// Appends every string of the value, at any depth, whose final component is
// an attachment name; member names are never looked at; duplicates are kept.
void collect_image_paths(const nlohmann::json& value, std::vector<std::string>& out);
std::vector<std::string> referenced_image_attachments(std::span<const nlohmann::json> messages);

// The canonical paths of the references that resolve; the rest are dropped.
std::set<std::filesystem::path> resolved_image_attachments(const std::filesystem::path& data_folder,
                                                           std::span<const std::string> references);

// Deletes the file when its parent is a real folder whose canonical path is
// `root` and the path itself is a regular file (links not followed). True only
// when a file was deleted.
bool remove_resolved(const std::filesystem::path& root, const std::filesystem::path& path);

// Over the first `entry_limit` entries of the folder, in listing order:
// regular files with an attachment name whose creation time is known, not
// later than `now`, and at least `minimum_age` before it.
std::vector<std::filesystem::path> stale_image_attachments(const std::filesystem::path& root,
                                                           std::chrono::system_clock::time_point now,
                                                           std::chrono::system_clock::duration minimum_age,
                                                           std::size_t entry_limit = kStaleScanLimit);

}  // namespace app_lib::core::filesystem::image_attachments
