/*
 * Splits a path at its slashes and rebuilds it from the components that survive, and strips file
 * prefixes by copying the text around them.
 */
#include "src/vesk_utils/path.h"

#include <vector>

namespace vesk_utils::path {

namespace {

// The needle must not be empty: find would then hit at pos every time and the loop would never
// advance.
std::string replace_all(std::string_view text, std::string_view needle) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(needle, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    pos = hit + needle.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::filesystem::path normalize_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const bool rooted = !text.empty() && text.front() == '/';
  // These views point into path's own text, so they stay valid until the result is built.
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return std::filesystem::path(std::move(out));
}

// The order matters: "file:file:/\a" becomes "file:\a" in the inner pass, then "a" in the outer
// one.
std::string normalize_file_path(std::string_view text) { return replace_all(replace_all(text, "file:/"), "file:\\"); }

}  // namespace vesk_utils::path
