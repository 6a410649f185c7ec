// The working tree as the operating system shows it: the provider rooted at
// the working tree, its operation (the root and nothing else; every call
// places its path below the root anew), the listing used to start a scan and
// the content comparison of working files against stored content.
//
//   auto op = std::make_shared<const OsOperation>(root);
//   auto info = co_await op->file_info(RelativePath::from_str("src/main.c"));
//   auto listing = co_await list_path(root / "src");   // Directory, File or Nothing
//
// Calls that change the tree refuse a path below a symbolic link inside the
// working tree, so a link cannot carry a write outside it. Every system call
// runs on the I/O driver's pool. Log lines use the target "vorn_revision::fs::os".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/io_error.h"
#include "vorn-io/src/buffer.h"
#include "vorn-io/src/dir.h"
#include "vorn-io/src/stat.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/util/fs.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::fs::os {

using filesystem_provider::DirectoryListing;
using filesystem_provider::FileInfo;
using filesystem_provider::FsError;
using filesystem_provider::NodeComparison;
using filesystem_provider::SharedContext;
using util::path::RelativePath;
using vorn_base::io_error::IoError;

class OsFilesystem final : public filesystem_provider::FilesystemProvider {
 public:
  explicit OsFilesystem(std::filesystem::path root) : root_(std::move(root)) {}
  filesystem_provider::FilesystemKind kind() const noexcept override { return filesystem_provider::FilesystemKind::Os; }
  const std::filesystem::path& root() const noexcept { return root_; }
  // Never fails.
  boost::asio::awaitable<std::expected<filesystem_provider::SharedOperation, FsError>> begin_operation() override;

 private:
  const std::filesystem::path root_;
};

// One file as the start of a scan sees it.
struct FileListItem {
  std::string name;
  vorn_io::stat::Stat stat;
  uint64_t name_hash = 0;
};

struct ListedNothing {};
using PathListingResult = std::variant<vorn_io::dir::DirStream, FileListItem, ListedNothing>;

// A directory opens as a stream; a regular file gives its item; anything
// else, or what cannot be examined, gives nothing. A file name that is not
// UTF-8 is InvalidArguments.
boost::asio::awaitable<std::expected<PathListingResult, FsError>> list_path(std::filesystem::path path);

class OsOperation final : public util::fs::CaseVariantLookup {
 public:
  explicit OsOperation(std::filesystem::path root) : root_(std::move(root)) {}

  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, FsError>>;

  const std::filesystem::path& root() const noexcept { return root_; }
  // The root joined with the path, unless the path would leave the root.
  std::expected<std::filesystem::path, FsError> absolute(const RelativePath& path) const;

  Result<FileInfo> file_info(RelativePath path) const;
  Result<NodeComparison> file_holds_content(SharedContext context, RelativePath path,
                                            std::shared_ptr<vorn_storage::write::ContentHashes> hashes,
                                            vorn_base::types::Address expected, uint64_t expected_size) const;
  Result<DirectoryListing> read_directory(RelativePath path) const;
  filesystem_provider::DirectoryListings start_reading_directories(const std::vector<RelativePath>& paths) const;
  Result<vorn_storage::content::ContentSource> content_source(RelativePath path) const;
  // This system's file systems cannot tell: always none.
  boost::asio::awaitable<std::optional<bool>> holds_name_exactly_os(RelativePath path) const;

  Result<void> create_dir_all(RelativePath path) const;
  // Through a ".~vorntemp" sibling renamed over the target, at most 8 MiB.
  Result<void> write_file(RelativePath path, vorn_io::buffer::Bytes contents) const;
  Result<void> copy_file(RelativePath from, RelativePath to) const;
  Result<std::pair<vorn_base::types::Fragment, std::optional<FileInfo>>> set_file_to_immutable_store_contents(
      SharedContext context, RelativePath path, vorn_base::types::Address address) const;
  // Creates missing parents; an executable bit that cannot be set is logged, not returned.
  // With `known` (what the file there holds), only the content the file
  // does not hold yet is read from the store.
  Result<FileInfo> write_node(SharedContext context, RelativePath path, const node::Node& node,
                              std::optional<vorn_storage::read::KnownContent> known = std::nullopt) const;
  Result<void> make_executable(RelativePath path, bool executable) const;
  Result<void> rename(RelativePath from, RelativePath to) const;
  Result<void> remove(RelativePath path) const;
  Result<void> remove_empty_directory(RelativePath path) const;
  Result<void> remove_recursive(RelativePath path) const;

  // --- util::fs::CaseVariantLookup ---
  boost::asio::awaitable<bool> holds_name_exactly(RelativePath path) const override;
  boost::asio::awaitable<std::expected<std::vector<std::string>, IoError>> names_folding_to(
      RelativePath directory, std::string name) const override;

 private:
  // `absolute`, and no directory between the root and the path is a link.
  Result<std::filesystem::path> absolute_for_change(RelativePath path) const;

  const std::filesystem::path root_;
};

// Renames; where the system cannot, copies a file across devices, replaces a
// file by a file and merges a directory into a directory, child by child.
boost::asio::awaitable<std::expected<void, IoError>> rename_unifying(std::filesystem::path from,
                                                                     std::filesystem::path to);
boost::asio::awaitable<std::expected<void, IoError>> copy_and_unlink(std::filesystem::path from,
                                                                     std::filesystem::path to);

// A listed name as text; a name that is not UTF-8 is InvalidArguments.
std::expected<std::string, FsError> entry_name(std::string name);

// The names of a listing folding to `name`, in listing order.
boost::asio::awaitable<std::expected<std::vector<std::string>, FsError>> names_folding_to(DirectoryListing listing,
                                                                                          std::string name);

}  // namespace vorn_revision::fs::os
