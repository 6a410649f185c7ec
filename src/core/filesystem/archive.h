#pragma once
// Unpacking a zip or gzip-compressed tar archive into a folder without ever
// writing outside it:
//
//   auto limits = archive::limits_from_settings();
//   auto r = archive::extract_zip(fd, out_dir, limits);   // or extract_tar_gz
//   if (!r) answer(r.error());
//
// Zip entries are written below the folder one component at a time, each
// opened without following a symbolic link, so a link already in the folder
// (or made by an earlier entry of a tar) cannot redirect a write. Entries
// already written stay when a later one fails. Both block until the whole
// archive is written or the first failure.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace app_lib::core::filesystem::archive {

// Guards against archives that expand without bound. Exceeding one stops the
// extraction with a text naming the limit and its setting.
struct Limits {
  std::uint64_t max_entries = 100'000;           // entries of one archive
  std::uint64_t max_total_bytes = 64ull << 30;   // bytes written for one archive
  std::uint64_t max_ratio = 10'000;              // written : compressed bytes, per zip entry or per tar stream
  std::uint64_t ratio_floor_bytes = 1ull << 20;  // output below which the ratio is not checked
};

inline constexpr const char* kMaxEntriesSetting = "QUORREL_DECOMPRESS_MAX_ENTRIES";
inline constexpr const char* kMaxBytesSetting = "QUORREL_DECOMPRESS_MAX_BYTES";
inline constexpr const char* kMaxRatioSetting = "QUORREL_DECOMPRESS_MAX_RATIO";

// The defaults above, each replaced by its setting when that holds a number.
Limits limits_from_settings();

inline constexpr std::string_view kInvalidZipEntryPath = "Invalid zip entry path";

// The archive is read from `archive_fd` (a regular file, read from its start);
// `out_dir` must exist.
std::expected<void, std::string> extract_zip(int archive_fd, const std::filesystem::path& out_dir,
                                             const Limits& limits);
// Entries whose names climb out with ".." are skipped; a leading "/" is
// dropped. Only files, folders, symbolic and hard links are made; modification
// times are restored, owners and extended attributes are not.
std::expected<void, std::string> extract_tar_gz(int archive_fd, const std::filesystem::path& out_dir,
                                                const Limits& limits);

}  // namespace app_lib::core::filesystem::archive
