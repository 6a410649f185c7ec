/*
 * Decides whether a key can name one folder directly below the workspaces root, and joins the two
 * if so. The checks run in order, each relying on those before it: bare name, valid UTF-8, edges
 * and controls, then device names.
 */
#include "src/core/filesystem/workspace_key.h"

#include <string>

#include "src/core/utf8.h"

namespace app_lib::core::filesystem::workspace_key {

namespace fs = std::filesystem;

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Names that Windows reserves for devices, whatever follows the first dot.
bool is_device_name(std::string_view key) {
  // Without a dot find() gives npos and the whole key is taken. "CON .md" gives "CON ", then
  // "CON".
  std::string head(key.substr(0, key.find('.')));
  while (!head.empty() && head.back() == ' ') head.pop_back();
  for (char& c : head) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
  if (!head.starts_with("COM") && !head.starts_with("LPT")) return false;
  // The superscript digits take two bytes each in UTF-8, so they are compared as strings after the
  // one-byte case.
  std::string_view digit = std::string_view(head).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

}  // namespace

fs::path workspaces_root(const fs::path& base) { return base / kWorkspacesDirName; }

std::optional<fs::path> workspace_dir(const fs::path& data_folder, std::string_view key) {
  return workspace_dir_in(workspaces_root(data_folder), key);
}

std::optional<fs::path> workspace_dir_in(const fs::path& root, std::string_view key) {
  // is_bare_name refuses the empty key first, so back() has a character to read.
  if (!is_bare_name(key) || key.back() == '.') return std::nullopt;
  if (!utf8::valid(key)) return std::nullopt;
  std::size_t pos = 0;
  char32_t first = utf8::next(key, pos);
  char32_t last = first;
  bool control = is_control(first);
  while (pos < key.size()) {
    last = utf8::next(key, pos);
    control = control || is_control(last);
  }
  if (is_edge_space(first) || is_edge_space(last) || control) return std::nullopt;
  if (is_device_name(key)) return std::nullopt;
  return root / std::string(key);
}

bool is_bare_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  // The explicit length 4 keeps the NUL in the set.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool is_edge_space(char32_t c) { return c == 0xFEFF || utf8::is_white_space(c); }

}  // namespace app_lib::core::filesystem::workspace_key
