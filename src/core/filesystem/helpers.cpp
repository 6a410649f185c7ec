/*
 * Resolves path text by asking the operating system for the canonical form first and falling back
 * to lexical work when the target is missing. In the confined form, folder and text both pass
 * through canonicalize_for_scope, and path_starts_with then compares the two results as plain
 * strings, so it relies on that earlier step. No state is kept between calls, so each answer
 * reflects the disk and, for relative paths, the working directory at that moment.
 */
#include "src/core/filesystem/helpers.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "src/core/app/commands.h"
#include "src/core/utf8.h"
#include "src/vesk_utils/path.h"

namespace app_lib::core::filesystem::helpers {

namespace fs = std::filesystem;
using vesk_utils::path::normalize_file_path;
using vesk_utils::path::normalize_path;

namespace {

std::optional<fs::path> real_path(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  // With a null second argument realpath allocates the result itself, so the text is copied into
  // out before the buffer is freed.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

// The parent of a normalised path; nothing for the root and for a relative
// path that is used up.
std::optional<std::string> parent_of(const std::string& p) {
  // The steps shrink strictly, which ends the caller's loop: "a/b" gives "a", then "", then
  // nothing, while "/a" gives "/" and then nothing.
  if (p.empty() || p == "/") return std::nullopt;
  std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return std::string("/");
  return p.substr(0, slash);
}

bool has_file_url_prefix(std::string_view text) { return text.starts_with("file:/") || text.starts_with("file:\\"); }

// The part of a "file:" URL that is read relative to a folder.
std::string file_url_remainder(std::string_view text) {
  std::string rest = normalize_file_path(text);
  std::size_t i = rest.find_first_not_of('/');
  // One pass removes slashes and a second removes backslashes, so a slash behind a backslash
  // survives: "/\/etc" leaves "/etc". Joined with operator/, such an absolute remainder replaces
  // the folder instead of extending it.
  rest.erase(0, i == std::string::npos ? rest.size() : i);
  i = rest.find_first_not_of('\\');
  rest.erase(0, i == std::string::npos ? rest.size() : i);
  return rest;
}

}  // namespace

fs::path canonicalize_for_scope(const fs::path& path) {
  if (auto canonical = real_path(path)) return *canonical;
  const fs::path normalized = normalize_path(path);
  const std::string& n = normalized.native();
  // Climbs from the full path towards the root. For /data/new/dir/file with only /data present,
  // candidate ends at /data and rest becomes "new/dir/file".
  std::optional<std::string> candidate = n;
  while (candidate) {
    if (exists_following_links(*candidate)) {
      auto canonical = real_path(*candidate);
      if (!canonical) break;
      // candidate is always a prefix of n, so its length marks where the missing tail begins.
      // Leading slashes have to go, since joining an absolute rest would discard the canonical
      // part.
      std::string rest = n.substr(candidate->size());
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      return normalize_path(rest.empty() ? *canonical : *canonical / rest);
    }
    candidate = parent_of(*candidate);
  }
  return normalized;
}

fs::path normalize_scope_path(fs::path path) { return normalize_path(path); }

bool path_starts_with(const fs::path& path, const fs::path& base) {
  const std::string& p = path.native();
  const std::string& b = base.native();
  // An empty base stands for the relative starting point, so it contains relative paths and no
  // absolute ones.
  if (b.empty()) return p.empty() || p.front() != '/';
  if (!p.starts_with(b)) return false;
  // After the prefix match, the next character must begin a new component: for /a/bc against /a/b
  // it is 'c', hence false. A base ending in a slash, such as "/", already supplies the boundary.
  return p.size() == b.size() || b.back() == '/' || p[b.size()] == '/';
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may answer a static text instead of filling buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text != nullptr ? text : "Unknown error", err);
}

std::expected<ScopedPath, std::string> resolve_path_within_vesk_data_folder(const fs::path& folder,
                                                                            std::string_view text) {
  const fs::path base = normalize_scope_path(canonicalize_for_scope(folder));
  const fs::path candidate =
      has_file_url_prefix(text) ? folder / file_url_remainder(text) : fs::path(std::string(text));
  // The ".." parts are folded lexically before links are followed, so out_link/../sub/a.txt
  // becomes sub/a.txt and never passes through the link's target.
  const fs::path joined = !candidate.empty() && candidate.native().front() == '/' ? normalize_path(candidate)
                                                                                  : normalize_path(base / candidate);
  // The comparison needs this canonical form: the joined text may still contain links that lead
  // out of base.
  fs::path resolved = normalize_scope_path(canonicalize_for_scope(joined));
  if (!path_starts_with(resolved, base)) {
    return std::unexpected(
        fmt::format("Path {} is outside of Vesk data folder {}", utf8::path_text(resolved), utf8::path_text(base)));
  }
  return ScopedPath{.root = base, .path = std::move(resolved)};
}

std::expected<ScopedPath, std::string> resolve_app_path_within_vesk_data_folder(std::string_view text) {
  return resolve_path_within_vesk_data_folder(app::commands::get_vesk_data_folder_path(), text);
}

fs::path resolve_path(std::string_view text) {
  fs::path p = has_file_url_prefix(text) ? app::commands::get_vesk_data_folder_path() / file_url_remainder(text)
                                         : fs::path(std::string(text));
  const std::string& s = p.native();
  const std::string_view first = std::string_view(s).substr(0, s.find('/'));
  if (first == "http:" || first == "https:") return p;
  if (auto canonical = real_path(p)) return *canonical;
  return p;
}

}  // namespace app_lib::core::filesystem::helpers
