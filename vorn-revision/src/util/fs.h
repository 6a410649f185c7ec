// File-system helpers of the revision layer: removing files and trees from a
// working tree (one permission repair for stubborn trees), the removal back-off,
// scratch paths, executable bits, and the on-disk spelling of case variants.
// Every file call goes through the library's file driver and runs on its
// syscall pool. Log lines use the target "vorn_revision::util::fs".
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/io_error.h"
#include "vorn-base/src/retry.h"
#include "vorn-io/src/file.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::util::fs {

using util::path::RelativePath;
using vorn_base::io_error::IoError;
using vorn_base::retry::Retry;

// How a path is removed: a file or link, an empty directory, a whole tree.
enum class RemovalKind : uint8_t { File = 0, Dir = 1, DirAll = 2 };

// Removes the path: directories by `dir_kind`, anything else as a file
// (a link to a directory removes the link). A path that is not there counts
// as success; a status that cannot be read for another reason is the error.
boost::asio::awaitable<std::expected<void, IoError>> unlink_as(std::filesystem::path path, RemovalKind dir_kind);
// Directory or not, without following a final link; none when unknown.
boost::asio::awaitable<std::optional<bool>> removal_is_dir(std::filesystem::path path);
// Removes by kind; "not found" counts as success. A tree that fails once gets
// its top directory made owner-writable and one more attempt.
boost::asio::awaitable<std::expected<void, IoError>> unlink_retrying(std::filesystem::path path, RemovalKind kind);
// Gives the directory the owner-write bit if it lacks it; outcome ignored.
boost::asio::awaitable<void> make_removable(std::filesystem::path path);
// 2 ms doubling to 500 ms, 10 attempts, jitter factor 0.5.
Retry file_unlink_retry();

// `name` alone when `base` is empty, else base "/" name; nothing is checked.
std::string join_relative(std::string_view base, std::string_view name);

// "<prefix>-<16 letters or digits>.~vorntemp" in the system temporary
// directory (TMPDIR, else /tmp). Creates nothing.
std::filesystem::path generate_temppath(std::string_view prefix);

// A scratch file that nobody else can have prepared: a fresh private (0700)
// directory in the system temporary directory holding one new file (0600),
// created exclusively without following links. Remove both when done.
struct TempFile {
  std::filesystem::path dir;
  std::filesystem::path path;
  vorn_io::file::IoFile file;
};
boost::asio::awaitable<std::expected<TempFile, IoError>> create_temp_file(std::string_view prefix);

// (changed, new mode): the three execute bits set or cleared together;
// whether a file counts as executable is its owner bit alone.
std::pair<bool, uint32_t> executable_permissions(uint32_t mode, bool executable) noexcept;
// Sets or clears the execute bits, reading the mode (following links) unless
// it is known; no call when nothing changes.
boost::asio::awaitable<std::expected<void, IoError>> set_executable(std::filesystem::path path, bool executable,
                                                                    std::optional<struct ::stat> known = std::nullopt);
// The same; a failure is logged, not returned.
boost::asio::awaitable<void> metadata_set_executable(std::filesystem::path path, bool executable,
                                                     std::optional<struct ::stat> known = std::nullopt);

// ---------------------------------------------------------------------------
// Case variants
//
// A name spelled in one letter case may exist on disk spelled in another. The
// resolution below finds the on-disk spelling component by component. When a
// component has several spellings on disk and none is exact, it refuses to
// choose (see the letter-case note of util/path.h) and names the spellings.

// The working tree's name lookups, as the filesystem operation of a command
// provides them.
class CaseVariantLookup {
 public:
  virtual ~CaseVariantLookup() = default;
  // Whether the directory of the path's last component holds an entry spelled
  // byte for byte like that component.
  virtual boost::asio::awaitable<bool> holds_name_exactly(RelativePath path) const = 0;
  // The names in the directory whose case-folded key equals the name's, in
  // listing order.
  virtual boost::asio::awaitable<std::expected<std::vector<std::string>, IoError>> names_folding_to(
      RelativePath directory, std::string name) const = 0;
};

// Directory spellings resolved in advance: requested text -> on-disk text.
class ResolvedPrefixes {
 public:
  void insert(std::string requested, std::string on_disk) {
    map_.insert_or_assign(std::move(requested), std::move(on_disk));
  }
  size_t size() const noexcept { return map_.size(); }
  // The longest key that is the path or one of its ancestors: (its component
  // count, its spelling).
  std::optional<std::pair<size_t, std::string_view>> longest_prefix_of(std::string_view path) const;

 private:
  std::unordered_map<std::string, std::string> map_;
};

// The first exact name; else the only name; else none.
std::optional<std::string> spelling_to_take(const std::vector<std::string>& names, std::string_view wanted);

// The on-disk spelling of `path` below `root` (a "/"-separated text relative
// to the working tree, possibly empty).
boost::asio::awaitable<std::expected<RelativePath, IoError>> filesystem_path_and_info(
    const CaseVariantLookup& ops, std::string root, RelativePath path,
    std::shared_ptr<const ResolvedPrefixes> prefixes = nullptr);
boost::asio::awaitable<std::expected<RelativePath, IoError>> filesystem_path(
    const CaseVariantLookup& ops, std::string root, RelativePath path,
    std::shared_ptr<const ResolvedPrefixes> prefixes = nullptr);
// One candidate directory of a fork, resolved without a prefix map.
boost::asio::awaitable<std::expected<RelativePath, IoError>> filesystem_path_fork(const CaseVariantLookup& ops,
                                                                                  std::string candidate,
                                                                                  RelativePath remaining);

// Building a prefix map, level by level (the orchestration is staging's).
// The text before the last "/", or "".
std::string_view parent_of(std::string_view path);
// The base spelling for the children of `parent`: the spelling of its longest
// resolved prefix, or the parent itself.
struct ResolvedParent {
  std::string parent;
  std::shared_ptr<const std::string> base;
  RelativePath base_path;
};
ResolvedParent resolve_parent(std::string_view parent, const ResolvedPrefixes& prefixes);
// One directory of a level: (requested text, on-disk text), or none when it
// cannot be resolved to a single spelling.
boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> resolve_directory(
    const CaseVariantLookup& ops, ResolvedParent parent, std::string directory);
// Adds a resolved directory to the map; anything else is ignored.
void collect(std::optional<std::pair<std::string, std::string>> result, ResolvedPrefixes& prefixes);

// Lookups of one prefix map in flight at most.
inline constexpr size_t kPrefixTasksInFlight = 1000;
// The on-disk spelling of directory prefixes (relative to the working tree),
// resolved once for many paths: level by level, shallowest first, each level
// below the spellings of the levels above it. A directory that cannot be
// resolved to one spelling stays out, so later lookups fall back to a
// shorter prefix or to the full search.
boost::asio::awaitable<ResolvedPrefixes> resolve_prefixes(std::shared_ptr<const CaseVariantLookup> ops,
                                                          std::vector<path::DepthPath> prefixes);

}  // namespace vorn_revision::util::fs
