// The door through which commands reach a working tree. A repository
// context holds one shared provider; the operating-system provider is rooted
// at the working tree.
//
//   auto provider = std::make_shared<OsFilesystem>(working_tree);
//   context.filesystem->kind();   // FilesystemKind::Os
#pragma once

#include <filesystem>
#include <memory>

namespace vorn_revision::fs {

enum class FilesystemKind { Os, Invalid, Razu };

class FilesystemProvider {
 public:
  virtual ~FilesystemProvider();
  virtual FilesystemKind kind() const noexcept = 0;
};

// The working tree as the operating system shows it.
class OsFilesystem final : public FilesystemProvider {
 public:
  explicit OsFilesystem(std::filesystem::path root) : root_(std::move(root)) {}
  FilesystemKind kind() const noexcept override { return FilesystemKind::Os; }
  const std::filesystem::path& root() const noexcept { return root_; }

 private:
  const std::filesystem::path root_;
};

}  // namespace vorn_revision::fs
