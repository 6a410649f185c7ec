#pragma once
// The workspace file layer of the media routes: every file a media request
// reads or writes lies directly inside one output folder of the user's chat
// workspaces, which is validated once and checked again (same device and
// inode, no symbolic link below the root's parent) before every operation.
//
//   auto dir = media_route::validate_output_dir(workspaces_root, "/…/sdk-workspaces/chat/out");
//   if (!dir) return refuse();
//   auto created = AtomicWorkspaceFile::create(*dir, "mp4");   // hidden ".generated-<uuid>.tmp"
//   write_all(created->second);                                 // then close it
//   auto name = created->first.publish(*dir);                   // "generated-<uuid>.mp4"
//
// Failures carry no reason; callers answer with their own codes. All calls
// block on the file system.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/facts/child_process.h"

namespace app_lib::core::server::media_route {

using platform::facts::UniqueFd;

struct DirectoryIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const DirectoryIdentity&) const = default;
};

std::optional<DirectoryIdentity> directory_identity(int directory);

// (root handle, target handle), opened without following a link at or below
// the root's last component; nothing on any failure.
std::optional<std::pair<UniqueFd, UniqueFd>> open_directory_nofollow(const std::filesystem::path& root,
                                                                     const std::filesystem::path& canonical_root,
                                                                     const std::filesystem::path& target);

class ValidatedOutputDir;

// Absent unless the folder is absolute, has no ".." component, exists and
// lies strictly inside the root, which is itself a real folder.
std::optional<ValidatedOutputDir> validate_output_dir(const std::filesystem::path& workspaces_root,
                                                      std::string_view output_dir);

class ValidatedOutputDir {
 public:
  // A fresh handle of the folder, or nothing when the folder or the root was
  // replaced, moved or linked since validation.
  std::optional<UniqueFd> recheck() const;
  // The given folder joined with `name` when that is a regular file inside it.
  std::optional<std::string> saved_path(std::string_view name) const;

  const std::filesystem::path& canonical_output() const { return canonical_output_; }
  const std::filesystem::path& given_output() const { return given_output_; }

 private:
  friend std::optional<ValidatedOutputDir> validate_output_dir(const std::filesystem::path&, std::string_view);
  ValidatedOutputDir() = default;

  // All constant after validation.
  std::filesystem::path canonical_root_;
  std::filesystem::path canonical_output_;
  std::filesystem::path given_output_;
  std::filesystem::path given_root_;
  DirectoryIdentity output_identity_;
  DirectoryIdentity root_identity_;
};

// One result being written into an output folder under a hidden temporary
// name; dropped unpublished, the temporary file is removed.
class AtomicWorkspaceFile {
 public:
  // The value and the writable file, created exclusively (mode 0666 before umask).
  static std::optional<std::pair<AtomicWorkspaceFile, UniqueFd>> create(const ValidatedOutputDir& folder,
                                                                        std::string_view extension);
  AtomicWorkspaceFile(AtomicWorkspaceFile&&) noexcept = default;
  AtomicWorkspaceFile& operator=(AtomicWorkspaceFile&&) = delete;
  ~AtomicWorkspaceFile();

  // Renames the temporary file to "generated-<uuid>.<extension>" and answers
  // that name; nothing is left under the final name on failure.
  std::optional<std::string> publish(const ValidatedOutputDir& folder);

  const std::string& final_name() const { return final_name_; }
  const std::string& temp_name() const { return temp_name_; }

 private:
  AtomicWorkspaceFile() = default;
  std::string final_name_;
  std::string temp_name_;
  UniqueFd folder_;
  bool published_ = false;
};

struct WorkspaceReadFailure {
  bool too_large = false;
};

using ContentCheck = std::function<bool(std::string_view bytes)>;

// A regular file named by one plain component directly in the folder, opened
// read-only with its size; too large only when the size is over `limit`.
std::expected<std::pair<UniqueFd, std::uint64_t>, WorkspaceReadFailure> open_workspace_file(
    const ValidatedOutputDir& folder, std::string_view name, std::uint64_t limit);
// At most limit + 1 bytes are read; more than `limit` is too large.
std::expected<std::string, WorkspaceReadFailure> read_workspace_file(UniqueFd file, std::uint64_t size,
                                                                     std::uint64_t limit);
// Standard Base64 of bytes that pass `check`, when the folder still checks out.
std::expected<std::string, WorkspaceReadFailure> encode_workspace_file(const ValidatedOutputDir& folder,
                                                                       std::string_view bytes,
                                                                       const ContentCheck& check);
// Nothing without a name; else open, read and encode.
std::expected<std::optional<std::string>, WorkspaceReadFailure> load_optional_workspace_file(
    const ValidatedOutputDir& folder, const std::optional<std::string>& name, std::uint64_t limit,
    const ContentCheck& check);

std::string base64(std::string_view bytes);

bool is_png(std::string_view bytes);
// PNG, JPEG (64 bytes or more, FF D8 FF, an FF D9 from offset 3 on) or WebP
// (RIFF/WEBP whose declared size fits the data).
bool is_workspace_image(std::string_view bytes);

}  // namespace app_lib::core::server::media_route
