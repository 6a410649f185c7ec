/*
 * Turns the raw output of Blender's command line into signatures, statuses, tags and shortened
 * texts by cutting it into lines and comparing these with fixed phrases. classify_cli_signature
 * runs two passes: it looks for an access error that names the archive in normalised lines, then
 * ranks what signature_of_line finds in the raw ones. The capture functions choose or take a code
 * and pass the detail through scrub_paths before handing it on. Several helpers return views into
 * the caller's text, so that text has to outlive the result.
 */
#include "src/core/blender/installer_text.h"

#include <algorithm>
#include <array>

#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/utf8.h"

namespace app_lib::core::blender::installer {

namespace fs = std::filesystem;
namespace sentry_init = logging::sentry_init;

namespace {

// Compared with lines that went through ascii_lower and normalize_cli_path, so an entry with a
// capital letter or a backslash could not match. The closing brackets keep "[errno 2]" from
// matching "[errno 21]". The array size has to equal the number of entries: a spare element would
// be an empty phrase, which is found at every position.
constexpr std::array<std::string_view, 12> kAccessPhrases = {"[errno 2]",
                                                             "[errno 13]",
                                                             "[winerror 2]",
                                                             "[winerror 3]",
                                                             "[winerror 32]",
                                                             "being used by another process",
                                                             "no such file or directory",
                                                             "permission denied",
                                                             "cannot open",
                                                             "can't open",
                                                             "access is denied",
                                                             "error accessing archive"};

// Each line is charged its characters plus one for the line end; the leading "...\n" marker comes
// on top of this limit.
constexpr std::size_t kLogDetailChars = 2000;
constexpr std::size_t kUserDetailLines = 6;
// Includes the ellipsis, so a shortened text keeps 399 characters of its own.
constexpr std::size_t kUserDetailChars = 400;

// One pass from left to right that does not search the inserted text again. `from` must not be
// empty: the search would keep hitting the same position and the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Changes ASCII letters in place and leaves other bytes alone, so the result has the same length
// and an offset found in it is valid in the original text too.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The code point that ends right before byte `pos`; none at the start.
std::optional<char32_t> cp_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return std::nullopt;
  // Steps back over UTF-8 continuation bytes to the lead byte; the decoder then sees the text only
  // up to `pos`, so it cannot run into what follows.
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t at = start;
  return utf8::next(text.substr(0, pos), at);
}

std::optional<char32_t> cp_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  return utf8::next(text, pos);
}

// A missing code point means the start or end of the line and counts as a boundary. '.' and '/' do
// not, so "quorrel_addon.zip.bak" is not taken for the archive.
bool is_cli_boundary(std::optional<char32_t> c) {
  if (!c) return true;
  if (utf8::is_white_space(*c)) return true;
  switch (*c) {
    case '\'':
    case '"':
    case '(':
    case ')':
    case ':':
    case ',':
    case ';':
    case '[':
    case ']': return true;
    default: return false;
  }
}

bool is_gap_edge(char32_t c) { return utf8::is_white_space(c) || c == ':' || c == '\'' || c == '"'; }

// The gap with white space, colons and quotes removed from both ends.
std::string_view trim_gap(std::string_view gap) {
  for (;;) {
    std::size_t at = 0;
    if (gap.empty()) return gap;
    char32_t c = utf8::next(gap, at);
    if (!is_gap_edge(c)) break;
    gap.remove_prefix(at);
  }
  // The back is trimmed by whole code points, as white space can be several bytes long; cutting
  // single bytes would leave a broken sequence behind.
  for (;;) {
    if (gap.empty()) return gap;
    auto c = cp_before(gap, gap.size());
    if (!c || !is_gap_edge(*c)) break;
    std::size_t start = gap.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(gap[start]) & 0xC0) == 0x80) --start;
    gap.remove_suffix(gap.size() - start);
  }
  return gap;
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string_view tag(CliSignature signature) {
  switch (signature) {
    case CliSignature::source_zip_unreadable: return "source_zip_unreadable";
    case CliSignature::enum_repo_missing: return "enum_repo_missing";
    case CliSignature::rename_denied: return "rename_denied";
    case CliSignature::expected_not_found: return "expected_not_found";
    case CliSignature::other: break;
  }
  return "other";
}

std::string_view tag(ChildStatus status) {
  switch (status) {
    case ChildStatus::installed: return "installed";
    case ChildStatus::reinstalled: return "reinstalled";
    case ChildStatus::absent: break;
  }
  return "none";
}

// The views point into `text`. "a\r\nb\n" gives "a" and "b", "\n" gives one empty line, and an
// empty text gives no lines.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Has to come before the removal below: npos + 1 wraps to 0, nothing would be removed and the
    // loop would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Brings escaped and plain spellings of a path together: C:\\a\\b and C:\a\b both become C:/a/b.
// The archive path and the output lines must both pass through here before they are compared.
std::string normalize_cli_path(std::string_view text) {
  return replace_all(replace_all(replace_all(text, "\\\\", "\\"), "\\", "/"), "//", "/");
}

CliSignature signature_of_line(std::string_view line, std::string_view repo) {
  // The enum error counts only when it names this repository, and both phrases must stand on the
  // same line; the search is case-sensitive.
  const std::string enum_text = "enum \"" + std::string(repo) + "\" not found in (";
  if (line.find("Converting py args to operator properties:") != std::string_view::npos &&
      line.find(enum_text) != std::string_view::npos) {
    return CliSignature::enum_repo_missing;
  }
  if (line.find("Failed to rename directory") != std::string_view::npos) return CliSignature::rename_denied;
  if (line.find("installed but not found") != std::string_view::npos) return CliSignature::expected_not_found;
  return CliSignature::other;
}

// `end` is the byte just past an access phrase. A candidate counts if it stands between boundaries
// and no other quoted name lies between the phrase and it; otherwise the search goes on with its
// next occurrence.
bool names_archive_after(std::string_view line, std::size_t end, std::string_view full,
                         std::optional<std::string_view> suffix) {
  auto names = [&](std::string_view candidate, bool is_suffix) {
    if (candidate.empty()) return false;
    for (auto pos = line.find(candidate, end); pos != std::string_view::npos; pos = line.find(candidate, pos + 1)) {
      std::string_view gap = trim_gap(line.substr(end, pos - end));
      // Quotes around the candidate itself are trimmed away, so one that remains belongs to
      // another name. In "cannot open 'a.zip' or /tmp/x.zip" the trimmed gap is "a.zip' or", and
      // the error is not blamed on the later path.
      if (gap.find('\'') != std::string_view::npos || gap.find('"') != std::string_view::npos) continue;
      auto before = cp_before(line, pos);
      // The suffix starts in the middle of a path, so a "/" may precede it; the full path needs a
      // real boundary there.
      const bool start_ok = is_cli_boundary(before) || (is_suffix && before == U'/');
      if (!start_ok) continue;
      if (is_cli_boundary(cp_at(line, pos + candidate.size()))) return true;
    }
    return false;
  };
  return names(full, false) || (suffix && names(*suffix, true));
}

CliSignature classify_cli_signature(std::string_view text, std::string_view repo,
                                    const std::optional<fs::path>& archive) {
  std::string full;
  // Lets the archive be recognised when the output spells its parent folders differently. For
  // /tmp/quorrel-blender-ab12/quorrel_addon.zip it is "quorrel-blender-ab12/quorrel_addon.zip". It
  // stays unset unless the folder has the staging prefix and is plain ASCII.
  std::optional<std::string> suffix;
  if (archive) full = normalize_cli_path(utf8::path_text(*archive));
  if (!full.empty()) {
    auto slash = full.rfind('/');
    if (slash != std::string::npos) {
      std::string_view rest = std::string_view(full).substr(0, slash);
      std::string_view folder = rest.substr(rest.rfind('/') == std::string_view::npos ? 0 : rest.rfind('/') + 1);
      const bool ascii = std::all_of(folder.begin(), folder.end(), [](char c) { return (c & 0x80) == 0; });
      if (folder.starts_with(kStagingPrefix) && ascii) suffix = std::string(folder) + "/quorrel_addon.zip";
    }
    // The phrase and the path must share a line. A hit returns at once, ahead of anything the
    // second pass could find.
    for (auto raw : text_lines(text)) {
      const std::string line = normalize_cli_path(raw);
      const std::string lower = ascii_lower(line);
      for (auto phrase : kAccessPhrases) {
        for (auto p = lower.find(phrase); p != std::string::npos; p = lower.find(phrase, p + 1)) {
          std::optional<std::string_view> sfx;
          if (suffix) sfx = *suffix;
          // `p` was found in the lower-cased copy but is used on `line`, which works because
          // ascii_lower keeps byte offsets.
          if (names_archive_after(line, p + phrase.size(), full, sfx)) return CliSignature::source_zip_unreadable;
        }
      }
    }
  }
  auto best = CliSignature::other;
  for (auto line : text_lines(text)) {
    auto sig = signature_of_line(line, repo);
    // A smaller enumerator wins whatever the line order: a rename error followed by an enum error
    // gives enum_repo_missing. Reordering CliSignature therefore changes the results.
    if (static_cast<int>(sig) < static_cast<int>(best)) best = sig;
  }
  return best;
}

// The trimmed line must equal the whole status text, quotes included. Reinstalled wins in either
// order, so it returns at once, while Installed is only remembered until all lines are read.
ChildStatus child_status_from_output(std::string_view text) {
  const std::string installed = "STATUS Installed \"" + std::string(kExtensionId) + "\"";
  const std::string reinstalled = "STATUS Reinstalled \"" + std::string(kExtensionId) + "\"";
  auto status = ChildStatus::absent;
  for (auto line : text_lines(text)) {
    std::string_view t = utf8::trim(line);
    if (t == reinstalled) return ChildStatus::reinstalled;
    if (t == installed) status = ChildStatus::installed;
  }
  return status;
}

std::string child_status_lines(std::string_view text) {
  std::string out;
  for (auto line : text_lines(text)) {
    std::string_view t = utf8::trim(line);
    // Takes any status line, not only those about this extension.
    if (!t.starts_with("STATUS ")) continue;
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out.empty() ? "none" : out;
}

void log_child_status_lines(std::string_view text) {
  log::info(kLogTarget, "[blender-installer] install-file child status: {}", child_status_lines(text));
}

// Decodes the text into code points with their byte offsets, so the tests on neighbours see whole
// characters while text outside paths is copied byte for byte.
std::string scrub_paths(std::string_view text) {
  struct Cp {
    char32_t c;
    std::size_t at;
  };
  std::vector<Cp> cps;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    cps.push_back({utf8::next(text, pos), at});
  }
  auto c_at = [&](std::size_t i) -> std::optional<char32_t> {
    if (i >= cps.size()) return std::nullopt;
    return cps[i].c;
  };
  auto boundary = [&](std::size_t i) {
    if (i == 0) return true;
    char32_t p = cps[i - 1].c;
    return utf8::is_white_space(p) || p == '"' || p == '\'' || p == '(' || p == ',' || p == '=' || p == '[';
  };
  auto starts_path = [&](std::size_t i) {
    const char32_t c = cps[i].c;
    const auto n1 = c_at(i + 1);
    const bool slash1 = n1 == U'/' || n1 == U'\\';
    if (c == '/' && boundary(i)) return true;
    if (c == '~' && slash1 && boundary(i)) return true;
    if (c == '\\' && n1 == U'\\' && boundary(i)) return true;
    if (is_ascii_letter(c) && n1 == U':') {
      const auto n2 = c_at(i + 2);
      if ((n2 == U'/' || n2 == U'\\') && (i == 0 || !utf8::is_letter_or_digit(cps[i - 1].c))) return true;
    }
    return false;
  };
  std::string out;
  std::size_t i = 0;
  while (i < cps.size()) {
    if (!starts_path(i)) {
      const std::size_t end = i + 1 < cps.size() ? cps[i + 1].at : text.size();
      out.append(text.substr(cps[i].at, end - cps[i].at));
      ++i;
      continue;
    }
    // A path opened by a quote runs to the same quote, so "/a/b'c/d" in double quotes is replaced
    // whole. Without an opener its end can't be told from a blank in a folder name, so everything
    // up to the next quote or the end of the text goes, line breaks included.
    const std::optional<char32_t> opener =
        i > 0 && (cps[i - 1].c == '"' || cps[i - 1].c == '\'') ? std::optional<char32_t>(cps[i - 1].c) : std::nullopt;
    std::size_t j = i;
    while (j < cps.size()) {
      const char32_t c = cps[j].c;
      if (opener ? c == *opener : (c == '"' || c == '\'')) break;
      ++j;
    }
    out += "<path>";
    // Continues at the closing quote, which is then copied like other text.
    i = j;
  }
  return out;
}

fs::path sanitize_path(const fs::path& path) {
  std::string text = utf8::path_text(path);
  // The longer prefix is tested first because it also begins with the shorter one.
  // \\?\UNC\server\share becomes \\server\share, and \\?\C:\x becomes C:\x.
  if (text.starts_with("\\\\?\\UNC\\")) return fs::path("\\\\" + text.substr(8));
  if (text.starts_with("\\\\?\\")) return fs::path(text.substr(4));
  return fs::path(text);
}

std::string install_output_detail(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  // `lines` holds views into these two strings, so they must live until the result is joined.
  const std::string out = utf8::lossy(stdout_bytes);
  const std::string err = utf8::lossy(stderr_bytes);
  std::vector<std::string_view> lines;
  for (const std::string* stream : {&out, &err}) {
    for (auto raw : text_lines(*stream)) {
      std::string_view t = utf8::trim(raw);
      if (t.empty() || t.starts_with("PROGRESS ") || t.starts_with("STATUS ") || t.starts_with("[quorrel_addon]") ||
          t.starts_with("\u2139\uFE0F")) {
        continue;
      }
      lines.push_back(t);
    }
  }
  if (lines.empty()) return {};
  std::size_t used = 0;
  std::size_t kept = 0;
  // Counts back from the end and stops at the first line that does not fit, so the kept lines are
  // one unbroken run. Standard error was added last and so is kept in preference to standard
  // output.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::size_t cost = utf8::char_count(*it) + 1;
    if (used + cost > kLogDetailChars) break;
    used += cost;
    ++kept;
  }
  auto join = [&](std::size_t from) {
    std::string joined;
    for (std::size_t k = from; k < lines.size(); ++k) {
      if (k > from) joined += '\n';
      joined += lines[k];
    }
    return joined;
  };
  if (kept == lines.size()) return join(0);
  if (kept > 0) return "...\n" + join(lines.size() - kept);
  // Reached when the last line alone exceeds the limit; its tail is kept instead of returning only
  // the marker.
  std::string_view last = lines.back();
  return "...\n" + std::string(last.substr(utf8::offset_of_last_chars(last, kLogDetailChars)));
}

std::string user_facing_install_detail(std::string_view text) {
  auto lines = text_lines(text);
  const std::size_t from = lines.size() > kUserDetailLines ? lines.size() - kUserDetailLines : 0;
  std::string joined;
  for (std::size_t k = from; k < lines.size(); ++k) {
    if (k > from) joined += '\n';
    joined += lines[k];
  }
  // The character limit applies to the joined text, so line breaks count towards it. Dropping
  // earlier lines adds no ellipsis; only this cut does.
  if (utf8::char_count(joined) <= kUserDetailChars) return joined;
  return "\u2026" + joined.substr(utf8::offset_of_last_chars(joined, kUserDetailChars - 1));
}

std::vector<std::string> cli_telemetry_lines(std::string_view output, std::optional<std::string_view> line_repo) {
  std::vector<std::string> kept;
  for (auto raw : text_lines(output)) {
    std::string_view t = utf8::trim(raw);
    // Tested before scrubbing, because an unquoted path swallows the rest of its line and could
    // take the phrase with it. Without a repository only the three prefixes below decide.
    const bool by_signature = line_repo && signature_of_line(t, *line_repo) != CliSignature::other;
    if (by_signature || t.starts_with("ERROR ") || t.starts_with("FATAL_ERROR ") || t.starts_with("Failed to ")) {
      kept.push_back(scrub_paths(t));
    }
  }
  return kept;
}

// The first match wins, so the order is part of the result. "Extension install failed" is tested
// last because such a message can carry a more specific reason: with "Online access required" in
// it, the tag is blender_offline.
std::string classify_install_failure(std::string_view failure) {
  auto has = [&](std::string_view s) { return failure.find(s) != std::string_view::npos; };
  if (failure == kStoreMessage) return "store_blender_unsupported";
  if (has("timed out")) return "timeout";
  if (has("is required to install the extension")) return "blender_too_old";
  if (has("Failed to spawn Blender")) {
    if (has("os error 216")) return "wrong_architecture";
    // The closing bracket keeps "os error 5)" from matching a longer number such as "os error
    // 50)".
    if (has("os error 5)")) return "spawn_access_denied";
    return "spawn_failed";
  }
  if (has("Online access required")) return "blender_offline";
  if (has("not found in remote repositories")) return "remote_package_missing";
  if (has("sync may be needed") || has("Error synchronizing")) return "remote_sync_failed";
  if (has("unrecognized arguments") || has("invalid choice:")) return "blender_cli_contract";
  if (has("Extension install failed")) return "nonzero_exit";
  return "unknown";
}

// Only the detail is scrubbed; `code` is passed on as it is and must not contain a path.
void capture_install_error(std::string_view code, std::optional<std::string_view> detail) {
  std::optional<std::string> scrubbed;
  if (detail) scrubbed = scrub_paths(*detail);
  sentry_init::capture_handled_error(kCaptureArea, code, scrubbed);
}

void capture_install_warning(std::string_view code, std::optional<std::string_view> detail) {
  std::optional<std::string> scrubbed;
  if (detail) scrubbed = scrub_paths(*detail);
  sentry_init::capture_handled_warning(kCaptureArea, code, scrubbed);
}

// `failure` only selects the code and the route, and is not sent itself; `detail` is what gets
// reported, scrubbed on both routes.
void capture_install_failure(std::string_view failure, std::string_view detail) {
  const std::string code = classify_install_failure(failure);
  if (failure.find("Failed to spawn Blender") != std::string_view::npos ||
      failure.find("exit code: 0xc") != std::string_view::npos) {
    sentry_init::windows_events::capture_error_with_event_context(kCaptureArea, code, scrub_paths(detail));
    // Returning here keeps the same failure from being captured a second time below.
    return;
  }
  capture_install_error(code, detail);
}

}  // namespace app_lib::core::blender::installer
