/*
 * Turns traces on disk into version lists and installed flags. detect_installed walks the places
 * it is given: Unity folders first, then Unreal manifests and install folders, then Godot settings
 * files. The names found there are gathered as raw text and go through one parser,
 * parse_major_minor, and then through format_pairs, which sorts and merges them. A place that
 * fails does not stop the scan: it adds a code to the problems, or nothing when absent() accepts
 * the error. No state is kept between calls, so each call reads the disk again and blocks while it
 * does.
 */
#include "src/core/game_engines/installed.h"

#include <algorithm>
#include <charconv>
#include <expected>
#include <fstream>
#include <iterator>

#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "platform/json/json_reader.h"
#include "src/core/utf8.h"

namespace app_lib::core::game_engines {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Bounds the work in a huge folder. The directory's own order decides which entries fall within
// the bound, not a sort.
constexpr std::size_t kEntriesPerFolder = 256;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The launcher's usual macOS places.
constexpr std::string_view kDefaultLauncherManifest = "Epic/UnrealEngineLauncher/LauncherInstalled.dat";
constexpr std::string_view kDefaultSharedInstall = "/Users/Shared/Epic Games";

// The file's text; an error when it cannot be read or is not UTF-8.
std::expected<std::string, std::error_code> read_text(const fs::path& p) {
  // A launcher's manifest lists a few installs; far larger is not one.
  auto read = platform::facts::read_small_file(p, 16u << 20);
  if (!read) return std::unexpected(read.error());
  const std::string& text = *read;
  // Lossy decoding changes the text just where bytes are invalid, so any difference means bad
  // UTF-8. The error chosen is not one absent() accepts, so the caller reports the file as
  // unreadable.
  if (utf8::lossy(text) != text) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return text;
}

// Loops because marks can be stacked. The result still points into the caller's text.
std::string_view skip_boms(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

// With an error code the check gives false on failure instead of throwing. A link whose target is
// gone counts as missing.
bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// True for an empty text, so the caller has to test for that itself.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Sorts numbers, not text: 5.10 comes before 5.9, which a text sort would reverse. The sort has to
// come first, since std::unique drops equal neighbours and nothing else.
std::vector<std::string> format_pairs(std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs) {
  std::sort(pairs.begin(), pairs.end(), std::greater<>());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::vector<std::string> out;
  for (const auto& [major, minor] : pairs) out.push_back(std::to_string(major) + "." + std::to_string(minor));
  return out;
}

}  // namespace

Places places_from_settings() {
  const fs::path apps = platform::facts::env_or("QUORREL_APPLICATIONS_DIR", "/Applications");
  const fs::path home = platform::facts::home_dir();
  const fs::path support = platform::facts::config_home();
  Places p;
  p.unity_editor_roots = {apps / "Unity/Hub/Editor", home / "Unity/Hub/Editor"};
  p.unity_secondary_install_file = support / "UnityHub/secondaryInstallPath.json";
  p.unity_hub_apps = {apps / "Unity Hub.app"};
  // Joining paths with "/" drops the left side when the right side is absolute, so an absolute
  // setting replaces the support folder altogether.
  p.unreal_launcher_manifests = {support /
                                 platform::facts::env_or("QUORREL_UNREAL_LAUNCHER_MANIFEST", kDefaultLauncherManifest)};
  p.unreal_install_roots = {platform::facts::env_or("QUORREL_UNREAL_SHARED_DIR", kDefaultSharedInstall)};
  // Where the file system ignores case, both spellings open the same folder. The versions found
  // twice are merged later.
  p.godot_config_dirs = {support / "Godot", support / "godot"};
  p.roblox_studio_apps = {apps / "RobloxStudio.app"};
  p.substance_painter_apps = {apps / "Adobe Substance 3D Painter/Adobe Substance 3D Painter.app",
                              apps / "Adobe Substance 3D Painter.app"};
  return p;
}

// Other errors count as problems. A plain file where a folder is expected, for example, gives "not
// a directory", which is neither of these.
bool absent(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::permission_denied;
}

// The code is stored as a view, so it must outlive the problems list; the callers here pass
// literals.
std::vector<std::pair<std::string, fs::path>> entries(const fs::path& folder, std::vector<std::string_view>& problems,
                                                      std::string_view code) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (!absent(ec)) problems.push_back(code);
    return out;
  }
  for (std::size_t looked = 0; it != fs::directory_iterator() && looked < kEntriesPerFolder; ++looked) {
    const fs::path p = it->path();
    out.emplace_back(utf8::path_text(p.filename()), p);
    it.increment(ec);
    // A failure midway keeps the entries read so far and adds no code.
    if (ec) break;
  }
  return out;
}

// Reads the numbers around the first dot and ignores what follows the second number. "2022.3.10f1"
// splits into "2022" and "3.10f1", the latter is cut to "3", and the result is (2022, 3).
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_minor(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  // A non-space character is known to exist here, so the search from the end finds one too.
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view major = text.substr(0, dot);
  std::string_view second = text.substr(dot + 1);
  if (auto next = second.find('.'); next != std::string_view::npos) second = second.substr(0, next);
  // The major part must be digits throughout, which turns away "UE_5". Four digits at most keep it
  // within 9999.
  if (major.empty() || major.size() > 4 || !all_digits(major)) return std::nullopt;
  // Counts the leading digits alone, so "4rc1" gives 4. "x" has none and "123" has three, and both
  // are refused.
  std::size_t digits = 0;
  while (digits < second.size() && second[digits] >= '0' && second[digits] <= '9') ++digits;
  if (digits < 1 || digits > 2) return std::nullopt;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  // The results need no check: both ranges hold one to four digits, which fit in 32 bits.
  std::from_chars(major.data(), major.data() + major.size(), a);
  std::from_chars(second.data(), second.data() + digits, b);
  return std::pair{a, b};
}

std::optional<std::string> major_minor(std::string_view text) {
  auto pair = parse_major_minor(text);
  if (!pair) return std::nullopt;
  return std::to_string(pair->first) + "." + std::to_string(pair->second);
}

// Texts that do not parse are dropped without a word, so a list that is not empty can still give
// an empty result.
std::vector<std::string> versions(const std::vector<std::string>& texts) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (const auto& t : texts) {
    if (auto p = parse_major_minor(t)) pairs.push_back(*p);
  }
  return format_pairs(std::move(pairs));
}

// An empty array is a valid manifest and gives an empty list; a missing one gives none, which
// manifest_versions turns into an error.
std::optional<std::vector<std::string>> unreal_launcher_versions(const json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto list = manifest.find("InstallationList");
  if (list == manifest.end() || !list->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *list) {
    // One odd item does not spoil the rest: items of the wrong shape are passed over.
    if (!item.is_object()) continue;
    auto name = item.find("AppName");
    if (name == item.end() || !name->is_string()) continue;
    const auto& text = name->get_ref<const std::string&>();
    // The match is case-sensitive. "UE_5.3" gives "5.3", which is not yet checked to be a version.
    if (text.starts_with("UE_")) out.push_back(text.substr(3));
  }
  return out;
}

std::expected<std::optional<fs::path>, std::string_view> secondary_install_root(std::string_view text) {
  auto value = platform::json::parse_or_discarded(skip_boms(text));
  if (value.is_discarded()) return std::unexpected(std::string_view("unity_secondary_install_malformed"));
  // Valid JSON that names no folder is a success without a value, so it adds no problem code.
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::optional<fs::path>();
  return std::optional<fs::path>(value.get<std::string>());
}

std::expected<std::vector<std::string>, std::string_view> manifest_versions(std::string_view text) {
  auto value = platform::json::parse_or_discarded(skip_boms(text));
  // Text that is not JSON and JSON without the list end in the same error.
  auto found = value.is_discarded() ? std::nullopt : unreal_launcher_versions(value);
  if (!found) return std::unexpected(std::string_view("unreal_launcher_manifest_malformed"));
  return std::move(*found);
}

Detected detect_installed(const Places& places) {
  Detected d;
  auto& problems = d.problems;

  // A copy, because the secondary folder may be added while places stays as given.
  std::vector<fs::path> unity_roots = places.unity_editor_roots;
  if (places.unity_secondary_install_file) {
    auto text = read_text(*places.unity_secondary_install_file);
    if (!text) {
      if (!absent(text.error())) problems.push_back("unity_secondary_install_unreadable");
    } else {
      auto root = secondary_install_root(*text);
      if (!root) {
        problems.push_back(root.error());
      } else if (*root) {
        // The first star opens the expected, the second the optional inside it.
        unity_roots.push_back(std::move(**root));
      }
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> unity_pairs;
  for (const auto& root : unity_roots) {
    for (const auto& [name, path] : entries(root, problems, "unity_editors_unreadable")) {
      // Other names drop out here: ".DS_Store" has nothing before its first dot. The entry's kind
      // is not looked at.
      if (auto p = parse_major_minor(name)) unity_pairs.push_back(*p);
    }
  }
  // Patch releases merge: 2022.3.10f1 and 2022.3.21f1 give a single "2022.3".
  d.installed.unity_versions = format_pairs(std::move(unity_pairs));

  // Manifests and folders fill one list, so a version known to both appears once after versions().
  std::vector<std::string> unreal_texts;
  for (const auto& manifest : places.unreal_launcher_manifests) {
    auto text = read_text(manifest);
    if (!text) {
      if (!absent(text.error())) problems.push_back("unreal_launcher_manifest_unreadable");
      continue;
    }
    auto found = manifest_versions(*text);
    if (!found) {
      problems.push_back(found.error());
      continue;
    }
    unreal_texts.insert(unreal_texts.end(), found->begin(), found->end());
  }
  for (const auto& root : places.unreal_install_roots) {
    for (const auto& [name, path] : entries(root, problems, "unreal_installs_unreadable")) {
      if (name.starts_with("UE_")) unreal_texts.push_back(name.substr(3));
    }
  }

  std::vector<std::string> godot_texts;
  for (const auto& dir : places.godot_config_dirs) {
    for (const auto& [name, path] : entries(dir, problems, "godot_config_unreadable")) {
      constexpr std::string_view kPrefix = "editor_settings-";
      constexpr std::string_view kSuffix = ".tres";
      // The prefix has 16 characters and the suffix 5, so with 21 or more the length below cannot
      // wrap. "editor_settings-4.3.tres" has 24, which leaves the 3 of "4.3".
      if (name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix)) {
        godot_texts.push_back(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
      }
    }
  }

  // An empty list of paths gives false.
  auto any_exists = [](const std::vector<fs::path>& paths) {
    return std::any_of(paths.begin(), paths.end(), exists_following_links);
  };
  d.installed.unity_hub_installed = any_exists(places.unity_hub_apps);
  d.installed.unreal_versions = versions(unreal_texts);
  d.installed.godot_versions = versions(godot_texts);
  // Taken from the raw texts, not the parsed versions: "editor_settings-4.tres" shows that Godot
  // is there although "4" is no major.minor pair.
  d.installed.godot_installed = !godot_texts.empty();
  d.installed.roblox_studio_installed = any_exists(places.roblox_studio_apps);
  d.installed.substance_painter_installed = any_exists(places.substance_painter_apps);
  return d;
}

Detected detect_installed() { return detect_installed(places_from_settings()); }

}  // namespace app_lib::core::game_engines
