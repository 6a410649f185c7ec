#pragma once
// The extension archive the application ships and the manifest compiled into
// it: the shipped version, the private copy of the archive Blender installs
// from (proved complete by its SHA-256 digest), and the archive-unreadable
// report.
//
//   auto staged = installer::select_archive(source);   // blocking: call on the blocking pool
//   if (!staged) return emit(staged.error());           // source_zip_unreadable
//   install(staged->path());                            // the copy, else the shipped file
//
// A StagedArchive owns its temporary folder and removes it when dropped.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "src/core/blender/installer.h"

namespace app_lib::core::blender::installer {

inline constexpr std::string_view kArchiveResource = "resources/blender-extension/quorrel_addon.zip";
inline constexpr std::string_view kArchiveUnreadableReason = "Blender could not open the bundled extension archive.";

// The manifest of the shipped extension, byte for byte the one inside the archive.
extern const std::string_view kShippedManifest;

// The manifest's `version` string; none for text that is not TOML or has no string version.
std::optional<std::string> parse_manifest_version(std::string_view toml_text);

class StagedArchive {
 public:
  StagedArchive(std::filesystem::path source, std::optional<std::filesystem::path> staged_dir)
      : source_(std::move(source)), staged_dir_(std::move(staged_dir)) {}
  StagedArchive(StagedArchive&& o) noexcept : source_(std::move(o.source_)), staged_dir_(std::move(o.staged_dir_)) {
    o.staged_dir_.reset();
  }
  StagedArchive& operator=(StagedArchive&& o) noexcept;
  StagedArchive(const StagedArchive&) = delete;
  ~StagedArchive();

  const std::filesystem::path& source() const { return source_; }
  bool is_copy() const { return staged_dir_.has_value(); }
  // The copy when one exists, else the shipped file.
  std::filesystem::path path() const;
  // The archive-unreadable report of this archive, taken on the blocking pool;
  // a pool task that fails still answers the failed status.
  boost::asio::awaitable<InstallStatus> failure_async(std::string stage) const;

 private:
  std::filesystem::path source_;
  std::optional<std::filesystem::path> staged_dir_;
};

// "Destination(PermissionDenied)" and the like.
std::string zip_stage_error_text(std::string_view variant, std::optional<std::error_code> error);

// Blocking. A failed status when the shipped archive cannot be read.
std::expected<StagedArchive, InstallStatus> select_archive(const std::filesystem::path& source);
// Blocking: the file opens and reads to its end.
bool archive_readable(const std::filesystem::path& path);
// The same on the blocking pool; a pool task that fails counts as unreadable.
boost::asio::awaitable<bool> archive_readable_async(std::filesystem::path path);
// Blocking: captures the archive-unreadable report and answers its failed status.
InstallStatus source_zip_failure(const std::filesystem::path& source,
                                 const std::optional<std::filesystem::path>& staged, std::string_view stage);
InstallStatus source_zip_unreadable_status();

}  // namespace app_lib::core::blender::installer
