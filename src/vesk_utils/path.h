#pragma once
// Lexical path helpers: they read and rewrite path text only and never touch
// the disk. Paths are byte strings with "/" as the only separator.
//
//   vesk_utils::path::normalize_path("/a/./b/../c/")   // "/a/c"
//   vesk_utils::path::normalize_file_path("file:///x")  // "//x"
#include <filesystem>
#include <string>
#include <string_view>

namespace vesk_utils::path {

// Drops "." and empty components, lets ".." remove the component before it
// (a ".." with nothing before it, or right after the root, is dropped) and
// rebuilds the path with single separators and no trailing one. A path that
// reduces to nothing gives the empty path: "a/.." -> "", "../x" -> "x".
std::filesystem::path normalize_path(const std::filesystem::path& path);

// The text with every "file:/" removed, then every "file:" followed by a
// backslash removed (each in one left-to-right pass).
std::string normalize_file_path(std::string_view text);

}  // namespace vesk_utils::path
