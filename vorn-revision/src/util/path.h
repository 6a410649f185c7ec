// Repository-relative paths: how every module of the revision layer names the
// files and directories of a working tree.
//
// A path text is components joined by "/"; the empty text is the repository
// root. `RelativePath` is an immutable view into shared storage that also
// holds the path's lower-case twin, so parents, children and case-insensitive
// comparisons (filters, reserved names, path-set de-duplication, root
// prefixes) never copy or convert text. `RelativePathBuf` is the growable,
// single-owner builder; `freeze` turns it into a `RelativePath`.
//
// Letter case. The library's formats come from a case-insensitive file
// system: they keep the lower-case twin of every path, match filter rules and
// reserved names without regard to case, and key directories by folded names.
// Those formats stay. But this system runs on case-sensitive file systems,
// where "Docs" and "docs" are two different folders that can both hold user
// data. So wherever an operation would treat two names that differ only by
// letter case as one (merge them, pick one of them, or drop one in favour of
// the other), it fails instead with an error that names both, and nothing is
// chosen silently:
//   - `relative_to_root` (and everything built on it) refuses a user path
//     whose root part matches the repository root only without regard to case;
//   - `RelativePath::dedup_to_supersets` refuses two paths whose shared
//     leading part is spelled in different case ("a" and "A/b");
//   - the case-variant resolution of util/fs.h refuses to choose between two
//     on-disk spellings of one name.
// Exact spellings are never affected.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-base/src/error.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/interface.h"

namespace vorn_revision::util::path {

VORN_ERROR_SET(PathError, vorn_base::error::InvalidPath);

// ---------------------------------------------------------------------------
// Text-level functions

// Appends `piece` lower-cased: ASCII in one pass; a piece holding any byte of
// 0x80 or above gets the Unicode default lower-case mapping as a whole.
void push_lowercase(std::string& dst, std::string_view piece);
std::string to_lowercase(std::string_view text);

// Number of "/" plus one; the root counts 1.
size_t path_depth(std::string_view text);
// Byte length of the first n components with the separators between them.
size_t component_prefix_len(std::string_view text, size_t n);
// Leading components that are bytewise equal in both texts.
size_t shared_component_depth(std::string_view a, std::string_view b);
// "/" sorts before every other byte, so a path is directly followed by its
// whole subtree: "a", "a/b", "a/c", "a-b", "a.b".
std::strong_ordering compare_subtree_order(std::string_view a, std::string_view b);
// Removes every "/" that directly follows a "/".
void collapse_separators(std::string& s);
// Some "/"-separated component is exactly "..".
bool contains_directory_step_up(std::string_view text);
// At least two characters and the second is ":".
bool starts_with_drive(std::string_view text);
// A drive prefix, or a last byte of " ", "." or ":".
bool refuses_ends(std::string_view name);

// Scans a name byte by byte: "/", a backslash, and "$" right after ":" are refused.
struct NameScan {
  bool after_colon = false;
  bool refuses(unsigned char byte) noexcept;
};

// A name that some file system would resolve to something other than one
// plain entry of its directory.
bool resolves_elsewhere(std::string_view name);
// Whether the text must not be joined onto a working-tree root: absolute, or a
// component that is refused, resolves elsewhere or names the dot directory.
bool leaves_its_root(std::string_view text);

// Removes every leading repetition of `prefix`.
void trim_leading(std::string& s, std::string_view prefix);
// Replaces every occurrence; an unchanged string keeps its allocation.
void replace_present(std::string& s, std::string_view from, std::string_view to);
// A length as a 32-bit offset; a text of 4 GiB or more ends the process.
uint32_t offset(size_t length);

std::string_view name_impl(std::string_view text);
bool covers_impl(std::string_view path, std::string_view other);
bool overlaps_impl(std::string_view a, std::string_view b);

// Lexical normalisation of a filesystem path text; no filesystem access.
void clean_in_place(std::string& s);
std::string clean(std::string s);

// ---------------------------------------------------------------------------
// Absolute paths

// The path made absolute against the running command's working directory
// (none outside a command, or when it is empty), else the process's.
[[nodiscard]] std::expected<std::filesystem::path, PathError> make_absolute(std::string_view text);
[[nodiscard]] std::expected<std::filesystem::path, PathError> make_absolute_from(std::string_view text,
                                                                                 std::optional<std::string_view> base);
// The absolute, cleaned UTF-8 text of a filesystem path.
[[nodiscard]] std::expected<std::string, PathError> absolute_clean(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Paths

struct RelativePathData {
  std::string text;
  std::string lower;
};

class RelativePath;

class RelativePathBuf {
 public:
  // Room for 256 bytes in each string.
  RelativePathBuf();
  static RelativePathBuf make() { return RelativePathBuf(); }
  static RelativePathBuf with_capacity(size_t n);

  // A user path relative to the working-tree root. The root part is matched
  // component by component; it must be spelled as the root is (see the
  // header comment); the rest keeps the user's letter case.
  [[nodiscard]] static std::expected<RelativePathBuf, PathError> relative_to_root(const std::filesystem::path& root,
                                                                                  const std::filesystem::path& path);

  std::string_view as_str() const noexcept { return text_; }
  std::string_view as_lowercase_str() const noexcept { return lower_; }
  bool is_root() const noexcept { return text_.empty(); }

  // Appends one name ("/" first unless empty or already ending in "/"); not validated.
  void push(std::string_view name);
  // Cuts both strings at their last "/"; with none both become empty.
  void pop();
  RelativePath freeze() &&;
  RelativePath push_and_freeze(std::string_view name) &&;
  // A frozen copy (the walk path's `to_path`).
  RelativePath to_path() const;

 private:
  friend class RelativePath;
  RelativePathBuf(std::string text, std::string lower) noexcept : text_(std::move(text)), lower_(std::move(lower)) {}
  std::string text_;
  std::string lower_;
};

class RelativePath {
 public:
  // The root.
  RelativePath() noexcept;
  static RelativePath make() noexcept { return RelativePath(); }

  // Takes the text as it is (no validation, no trimming).
  static RelativePath from_str(std::string_view text);
  // A path typed relative to the repository root, normalised and validated.
  [[nodiscard]] static std::expected<RelativePath, PathError> new_from_initial_path(std::string_view text);
  // Trusted join of two valid pieces: one trailing "/" of base and one leading
  // "/" of rest are removed.
  static RelativePath new_from_clean_parts(std::string_view base, std::string_view rest);
  // A user path relative to the working-tree root, refusing names of the dot
  // directory and names that resolve elsewhere.
  [[nodiscard]] static std::expected<RelativePath, PathError> new_from_user_path(const std::filesystem::path& root,
                                                                                 const std::filesystem::path& path);

  std::string_view as_str() const noexcept;
  std::string_view as_lowercase_str() const noexcept;
  bool is_root() const noexcept { return start_ >= end_; }

  std::string_view name() const noexcept;
  std::optional<std::string_view> parent() const noexcept;
  RelativePath parent_path() const;
  void pop() noexcept;
  void pop_name() noexcept;
  // Removes the first component and returns it.
  std::string_view pop_root() noexcept;
  void pop_root_repeat(size_t n) noexcept;
  std::optional<std::string_view> below(const RelativePath& ancestor) const noexcept;
  bool covers(const RelativePath& other) const noexcept { return covers_impl(as_str(), other.as_str()); }
  bool covers(std::string_view other) const noexcept { return covers_impl(as_str(), other); }
  bool covers_ignore_case(const RelativePath& other) const noexcept {
    return covers_impl(as_lowercase_str(), other.as_lowercase_str());
  }
  bool overlaps(const RelativePath& other) const noexcept { return overlaps_impl(as_str(), other.as_str()); }
  // (parent, name) of the lower-case text.
  std::pair<std::string_view, std::string_view> split_lowercase() const noexcept;

  [[nodiscard]] std::expected<std::filesystem::path, PathError> to_absolute_path(
      const std::filesystem::path& root) const;
  // Computes the absolute path only while `slot` is empty and keeps it there.
  [[nodiscard]] std::expected<const std::filesystem::path*, PathError> to_absolute_path_cached(
      const std::filesystem::path& root, std::optional<std::filesystem::path>& slot) const;

  RelativePathBuf to_buf_with_capacity() const;
  // Takes the storage over when this is its only holder and views all of it.
  RelativePathBuf into_buf() &&;
  RelativePathBuf push_into_buf(std::string_view name) const;
  RelativePath join(std::string_view name) const { return push_into_buf(name).freeze(); }
  // The text followed directly by `suffix` (side files such as "~mine").
  RelativePathBuf append_into_buf(std::string_view suffix) const;
  RelativePath to_path() const { return *this; }

  // Without regard to case, no path of the result equals or lies inside
  // another. Any list holding the root gives the empty list. Two paths whose
  // shared leading part is spelled in different case are refused (see the
  // header comment).
  [[nodiscard]] static std::expected<std::vector<RelativePath>, PathError> dedup_to_supersets(
      std::vector<RelativePath> paths);

  std::string to_string() const { return std::string(as_str()); }
  void display(std::string& out) const { out += as_str(); }
  void debug(std::string& out) const { out += as_str(); }

  friend bool operator==(const RelativePath& a, const RelativePath& b) noexcept { return a.as_str() == b.as_str(); }

 private:
  friend class RelativePathBuf;
  RelativePath(std::shared_ptr<RelativePathData> data, uint32_t start, uint32_t end, uint32_t lower_start,
               uint32_t lower_end) noexcept
      : data_(std::move(data)), start_(start), end_(end), lower_start_(lower_start), lower_end_(lower_end) {}

  std::shared_ptr<RelativePathData> data_;
  uint32_t start_ = 0;
  uint32_t end_ = 0;
  uint32_t lower_start_ = 0;
  uint32_t lower_end_ = 0;
};

// The path of one directory-walk entry.
struct EntryPath {
  RelativePathBuf buf;
  RelativePath to_path() const { return buf.to_path(); }
};

// A path text with its component count; sorts shallow first, then by bytes.
struct DepthPath {
  size_t depth = 0;
  std::string path;

  static DepthPath make(std::string text) {
    size_t d = path_depth(text);
    return DepthPath{d, std::move(text)};
  }
  friend auto operator<=>(const DepthPath&, const DepthPath&) = default;
};

// Yields, for each input in descending byte order, its ancestors from the top
// down and then itself, skipping a directory just yielded; never the root.
class ExpandPathAncestors {
 public:
  explicit ExpandPathAncestors(std::vector<RelativePath> sorted) noexcept : inputs_(std::move(sorted)) {}
  std::optional<RelativePath> next();

 private:
  std::vector<RelativePath> inputs_;
  size_t taken_ = 0;
  RelativePath remainder_;
  RelativePathBuf built_ = RelativePathBuf::with_capacity(0);
  RelativePathBuf last_ = RelativePathBuf::with_capacity(0);
};

ExpandPathAncestors expand_path_ancestors(std::vector<RelativePath> paths);

// The interface string of the path's text.
interface::VornString vorn_string(const RelativePath& path);

// `new_from_user_path` with the error turned into none.
std::optional<RelativePath> repository_relative_path(const std::filesystem::path& root,
                                                     const std::filesystem::path& path);
// Whether `relative_to_root` accepts the path (reserved names not tested).
bool is_path_inside_repository(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace vorn_revision::util::path

template <>
struct std::hash<vorn_revision::util::path::RelativePath> {
  size_t operator()(const vorn_revision::util::path::RelativePath& p) const noexcept {
    return std::hash<std::string_view>()(p.as_str());
  }
};
