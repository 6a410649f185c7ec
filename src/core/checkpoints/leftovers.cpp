#include "src/core/checkpoints/leftovers.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/facts/small_file.h"
#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "src/core/leftover_files.h"
#include "src/core/log.h"

namespace app_lib::core::checkpoints::leftovers {

namespace fs = std::filesystem;
namespace engine = vorn::engine;

namespace {

// A project.json is a few hundred bytes.
constexpr std::size_t kMaxProjectMeta = 1 << 20;

void remove_logged(const fs::path& path, std::string_view what, std::size_t& removed) {
  auto gone = leftover_files::remove_own_regular_file(path);
  if (!gone) {
    log::warn(kLogTarget, "[checkpoints] could not remove {} {}: {}", what, path.string(), gone.error().message());
    return;
  }
  if (!*gone) return;
  ++removed;
  log::info(kLogTarget, "[checkpoints] removed {} {}", what, path.string());
}

// The names a copy takes when what holds its usual name is left alone: the
// usual name, "-" and 16 lower-case hex digits.
struct UniqueCopies {
  std::string prefix;  // the name up to the digits
  std::string_view what;
};

constexpr std::size_t kUniqueDigits = 16;

// The project's side files the atomic writer writes, `pruning.json` among them.
constexpr std::string_view kSideFiles[] = {"pruning.json",    "labels.json",      "content-hashes.json",
                                           "variations.json", "obliterated.json", "obliterated-below.json"};

constexpr std::pair<std::string_view, std::string_view> kCopies[] = {
    {engine::paths::kRestoreSuffix, "an interrupted restore's copy"},
    {engine::paths::kVariationResetSuffix, "an interrupted variation's copy"},
};

UniqueCopies unique_copies(const fs::path& scene, std::string_view suffix, std::string_view what) {
  const std::string sample =
      engine::paths::scratch_beside(scene, std::string(suffix) + "-" + std::string(kUniqueDigits, '0'))
          .filename()
          .string();
  return UniqueCopies{sample.substr(0, sample.size() - kUniqueDigits), what};
}

bool hex_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool unique_copy_name(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + kUniqueDigits || !name.starts_with(prefix)) return false;
  return hex_digits(std::string_view(name).substr(prefix.size()));
}

// The name of the copy a name taking a copy apart was made from: "<copy>" for
// "<copy>.apart" and "<copy>.apart-" with 16 hex digits; none for others.
std::optional<std::string> apart_of(const std::string& name) {
  const std::string apart(engine::paths::kApartSuffix);
  if (name.ends_with(apart)) return name.substr(0, name.size() - apart.size());
  const std::size_t tail = apart.size() + 1 + kUniqueDigits;
  if (name.size() > tail && std::string_view(name).substr(name.size() - tail, apart.size() + 1) == apart + "-" &&
      hex_digits(std::string_view(name).substr(name.size() - kUniqueDigits)))
    return name.substr(0, name.size() - tail);
  return std::nullopt;
}

// Each scene folder is listed once, however many projects' scenes it holds:
// the uniquely named copies, and what took one of them apart, whether under
// the name the copy's own gives (a long one shortened) or beside it.
void remove_unique_copies(const std::map<fs::path, std::vector<UniqueCopies>>& by_folder, std::size_t& removed) {
  for (const auto& [folder, copies] : by_folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    std::vector<std::string> names;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    const auto copy_of = [&](const std::string& name) -> std::optional<std::string_view> {
      for (const auto& copy : copies)
        if (unique_copy_name(name, copy.prefix)) return copy.what;
      return std::nullopt;
    };
    std::vector<std::pair<fs::path, std::string_view>> found;
    std::map<std::string, std::string_view> apart_names;
    for (const auto& name : names) {
      if (auto what = copy_of(name)) {
        found.emplace_back(folder / name, *what);
        const fs::path apart = engine::paths::scratch_beside(folder / name, engine::paths::kApartSuffix);
        apart_names.emplace(apart.filename().string(), *what);
      }
    }
    for (const auto& name : names) {
      if (copy_of(name)) continue;
      auto from = apart_of(name);
      std::optional<std::string_view> what = from ? copy_of(*from) : std::nullopt;
      if (auto shortened = apart_names.find(name); !what && shortened != apart_names.end()) what = shortened->second;
      if (what) found.emplace_back(folder / name, *what);
    }
    for (const auto& [path, what] : found) remove_logged(path, what, removed);
  }
}

}  // namespace

std::size_t sweep_restore_leftovers(const fs::path& root) {
  auto held = engine::repo_op_lock();
  std::size_t removed = 0;
  remove_logged(engine::paths::atomic_temp_path(engine::paths::settings_path(root)),
                "an interrupted write's temporary file", removed);
  std::map<fs::path, std::vector<UniqueCopies>> unique_by_folder;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return removed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string id = it->path().filename().string();
    if (id.starts_with('.') || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    const fs::path meta_path = engine::paths::project_meta_path(root, id);
    remove_logged(engine::paths::atomic_temp_path(meta_path), "an interrupted write's temporary file", removed);
    // The project's side files go through the same atomic writer; a write
    // stopped inside one leaves its temporary file, which nothing reads.
    for (const std::string_view side : kSideFiles)
      remove_logged(engine::paths::atomic_temp_path(engine::paths::project_dir(root, id) / side),
                    "an interrupted write's temporary file", removed);
    auto text = platform::facts::read_small_file(meta_path, kMaxProjectMeta);
    if (!text) continue;
    auto meta = engine::parse_project_meta(*text);
    if (!meta || meta->blend_path.empty() || !engine::names_own_scene(*meta, id)) continue;
    const fs::path scene(meta->blend_path);
    // With nothing at the scene's name, a copy beside it may be the scene
    // an install had kept aside when it was stopped: it stays.
    if (struct stat st{}; ::lstat(scene.c_str(), &st) != 0) {
      for (const auto& [suffix, what] : kCopies)
        if (const fs::path copy = engine::paths::scratch_beside(scene, suffix); ::lstat(copy.c_str(), &st) == 0)
          log::info(kLogTarget, "[checkpoints] kept {} {}: nothing is at the scene's name", what, copy.string());
      continue;
    }
    auto& copies = unique_by_folder[scene.parent_path()];
    for (const auto& [suffix, what] : kCopies) {
      const fs::path copy = engine::paths::scratch_beside(scene, suffix);
      remove_logged(copy, what, removed);
      // The copy taken apart from the working scene, under its own name
      // beside the copy until it replaces it.
      remove_logged(engine::paths::scratch_beside(copy, engine::paths::kApartSuffix), what, removed);
      copies.push_back(unique_copies(scene, suffix, what));
      copies.push_back(unique_copies(copy, engine::paths::kApartSuffix, what));
    }
  }
  remove_unique_copies(unique_by_folder, removed);
  return removed;
}

void finish_interrupted_work(const fs::path& root) {
  auto held = engine::repo_op_lock();
  std::error_code ec;
  if (fs::is_directory(engine::paths::tmp_dir(root), ec)) {
    engine::prepare_tmp_dir(root);
    engine::test_hooks::store_step("scratch swept");
  }
  const engine::VornEngine eng(root);
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string id = it->path().filename().string();
    if (id.starts_with('.') || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    if (!fs::is_directory(eng.vorn_dir(id), ec)) continue;
    if (!eng.finish_interrupted_healing(id).empty()) engine::test_hooks::store_step("healing finished");
    if (auto finished = eng.finish_stopped_prune(id); !finished)
      log::warn(kLogTarget, "[checkpoints] the prune a stopped run left in {} could not be finished: {}", id,
                finished.error().text());
    else if (finished->removed > 0)
      log::info(kLogTarget, "[checkpoints] finished the prune a stopped run left in {}: {} removed", id,
                finished->removed);
  }
}

}  // namespace app_lib::core::checkpoints::leftovers
