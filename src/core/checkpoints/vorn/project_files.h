#pragma once
// The project folder's layout below the store root and the small files kept
// beside each repository (project.json, labels, content hashes, variations,
// obliterated.json, pruning.json, thumbnails): where each one lives, how it
// is written (whole or not at all) and the store's temporary folder with its
// start-up sweep. Callers include engine.h, which includes this; the
// engine's reads of the side files are VornEngine members (project_files.cpp).
//
//   auto ok = write_json_atomic(engine.labels_path(id), labels);
//   prepare_tmp_dir(root);
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/core/checkpoints/vorn/exec.h"

namespace app_lib::core::checkpoints::vorn::engine {

// --- files ------------------------------------------------------------------------

namespace paths {
// The scene's own scratch copies beside the user's file, made with scratch_beside.
inline constexpr std::string_view kRestoreSuffix = ".restore-tmp";
inline constexpr std::string_view kVariationResetSuffix = ".variation-reset-tmp";
// Beside one of those: the copy being taken apart from the store's working scene.
inline constexpr std::string_view kApartSuffix = ".apart";
std::filesystem::path project_dir(const std::filesystem::path& root, std::string_view id);
std::filesystem::path repo_dir(const std::filesystem::path& root, std::string_view id);
std::filesystem::path settings_path(const std::filesystem::path& root);
std::filesystem::path tmp_dir(const std::filesystem::path& root);
std::filesystem::path quarantine_dir(const std::filesystem::path& root);
std::filesystem::path project_meta_path(const std::filesystem::path& root, std::string_view id);
std::filesystem::path content_hashes_path(const std::filesystem::path& root, std::string_view id);
std::filesystem::path turns_dir(const std::filesystem::path& root, std::string_view id);
std::filesystem::path store_created_by_path(const std::filesystem::path& root, std::string_view id);
std::filesystem::path thumb_path(const std::filesystem::path& root, std::string_view id, std::string_view cid);
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);
// The suffix appended to the last component ("a.blend" + ".x" is "a.blend.x").
std::filesystem::path append_suffix(const std::filesystem::path& path, std::string_view suffix);
// A scratch file beside `path` named as append_suffix names it, unless that
// name would pass the 255-byte limit of a file name: then the name's first
// bytes (whole UTF-8 characters), "~", 16 hex digits of the whole name's
// hash, and the suffix, 255 bytes at most. The same path always gives the
// same name, so the start-up sweep finds what a killed run left.
std::filesystem::path scratch_beside(const std::filesystem::path& path, std::string_view suffix);
// The process that made a scratch file of the store's scratch folder: its id
// and its start in clock ticks since boot, which tells it from a later
// process given the same id.
struct ScratchMaker {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
};
// <root>/.tmp/{stem}.by-{pid}-{start ticks}{extension}: every scratch file of
// the program's own in the store's scratch folder names this process, so the
// sweep removes what a process that is gone left there, whatever its age.
std::filesystem::path scratch_path(const std::filesystem::path& root, std::string_view stem,
                                   std::string_view extension);
// The maker a scratch_path name (or one with more suffixes after it) names;
// none for any other name.
std::optional<ScratchMaker> scratch_maker(std::string_view name);
// Whether the process is gone: no process has its id, or the one that has
// it started at another time. A process table that does not answer says no.
bool maker_is_gone(const ScratchMaker& maker);
// scratch_path(root, "checkpoint_shot_{id}_{nonce}", ".png"), the nonce in decimal.
std::filesystem::path thumbnail_temp_path(const std::filesystem::path& root, std::string_view id,
                                          unsigned __int128 nonce);
std::string nonce_text(unsigned __int128 nonce);

// Deletes the file at its path when dropped, ignoring every error, so a
// scratch file never outlives the operation that made it.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFileGuard();
  TempFileGuard(TempFileGuard&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFileGuard& operator=(TempFileGuard&&) = delete;
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
}  // namespace paths

// Copies content and permission bits to target + ".tmp", then renames it over
// the target; parents are created. The source is never changed.
[[nodiscard]] std::expected<void, VornError> copy_atomic(const std::filesystem::path& source,
                                                         const std::filesystem::path& target);

// Writes the bytes to target + ".tmp", syncs them, renames the file over the
// target and syncs the folder; parents are created. On failure the target
// keeps its old content and the temp file is removed.
[[nodiscard]] std::expected<void, VornError> write_atomic(const std::filesystem::path& target, std::string_view bytes);
// Pretty-printed with two-space indentation, no final line end.
[[nodiscard]] std::expected<void, VornError> write_json_atomic(const std::filesystem::path& target,
                                                               const nlohmann::ordered_json& value);

// The ids of obliterated.json (a JSON array of texts), or why it does not
// read as that.
[[nodiscard]] std::expected<std::set<std::string>, std::string> parse_id_set(std::string_view bytes);

// A capture of Blender's scene is a new file, whatever times it came with (a
// copy that kept them, a coarse clock): its time is made now, before anything
// opens it, so that the library's record of when the former working scene
// last held its content never stands for it once it is placed, which would
// take it as unchanged without a byte read. A capture that is not this
// user's file cannot be touched; the library's own checks are then all there
// is, which is no reason to refuse the scene (a Warn says so).
void mark_capture_as_new(const std::filesystem::path& capture);

// The name's start of a scene kept in <root>/.tmp for the user, which the
// sweep leaves.
inline constexpr std::string_view kKeptScenePrefix = "kept-scene-";
// Copies the scene into the store's scratch folder under a kept name of its
// own, <root>/.tmp/kept-scene-<id>-<milliseconds since the epoch>.blend; the
// copy, or why it could not be made.
[[nodiscard]] std::expected<std::filesystem::path, std::string> keep_scene_aside(const std::filesystem::path& root,
                                                                                 std::string_view id,
                                                                                 const std::filesystem::path& scene);
// Creates <root>/.tmp; the first call of the process also sweeps it of every
// scratch file whose maker is gone (paths::scratch_maker) and of every entry
// born more than 24 hours ago (birth time read without following links;
// entries without one are kept) but kept scenes. Later calls only create the
// folder. The start-up sweep makes the first call.
void prepare_tmp_dir(const std::filesystem::path& root);
// The sweep itself, with the clock and the birth-time reader given.
using BirthTime = std::function<std::optional<std::chrono::system_clock::time_point>(const std::filesystem::path&)>;
void sweep_tmp_dir(const std::filesystem::path& root, std::chrono::system_clock::time_point now,
                   const BirthTime& birth_time);
// statx(2) birth time, none when the file system keeps none.
std::optional<std::chrono::system_clock::time_point> statx_birth_time(const std::filesystem::path& path);

// The store switch: only a well-formed settings.json with "enabled": false
// turns checkpoints off.
bool is_enabled(const std::filesystem::path& root);

// Total bytes of the regular files below a folder; links are not followed.
std::uint64_t dir_size(const std::filesystem::path& path);

}  // namespace app_lib::core::checkpoints::vorn::engine
