// A working tree's dot directory and its path filter. The dot directory is
// ".vorn" at the root, or the older ".wyv" when that is a directory there.
// The filter is the root's ignore file (".vornignore", else ".wyvignore")
// with the fixed exclusions appended, and the dot directory's "view" file.
//
//   auto dot = get_dot_vorn_path(root);            // error: the root as text
//   auto filter = co_await load_filter(root);      // "Failed to load repository filter"
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/repository/error.h"

namespace vorn_revision::repository::dot_dir {

using error::RepositoryError;

// Appended to the ignore rules, in this order: the dot directories, the
// files a three-way text merge leaves beside a path, and scratch files.
inline constexpr std::string_view kFixedExclusions[] = {".wyv", ".vorn", "*~mine", "*~theirs", "*~base", "*.~vorntemp"};

// The dot directory of the working tree, whether or not it exists; the error
// is the working-tree path as text (callers report it as InvalidPath).
std::expected<std::filesystem::path, std::string> get_dot_vorn_path(const std::filesystem::path& root);
// InvalidPath (the path with replacement characters) unless the path is UTF-8.
std::expected<void, RepositoryError> require_text_root(const std::filesystem::path& root);
// The repository's filter. A missing rule file (or a directory of that name)
// has no rules; an unreadable or unparsable one fails the load.
boost::asio::awaitable<std::expected<std::shared_ptr<filter::Filter>, RepositoryError>> load_filter(
    std::filesystem::path root);

}  // namespace vorn_revision::repository::dot_dir
