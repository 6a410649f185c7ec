#pragma once
// What several parts of the engine share and no caller outside them needs:
// the small-file reader behind every side file, the library's argument
// shapes, the reports to the error tracker and the error worded again. Each
// is defined once, in engine_internal.cpp (lost_head_record: in
// read_past.cpp; changed_under_store_lock: in store_mends.cpp), so no part
// keeps a copy of its own; included only by the engine's own sources under
// vorn/.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "src/core/checkpoints/vorn/engine.h"

namespace app_lib::core::checkpoints::vorn::engine {

inline constexpr std::string_view kArea = "checkpoints";

// 2 lower-case hex digits a byte.
std::string to_hex(const unsigned char* p, std::size_t n);
// The whole file, or the read error (ENOENT included).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);
// Whether a read failed on what is at the name rather than on the disk: a
// folder, a mode that shuts this account out, a FIFO or device, a link loop.
bool unusable_file(const std::error_code& read_error);
// A side file: missing reads as nullopt, one that cannot be read as a file
// (unusable_file) or is a symbolic link is set aside and reads as missing,
// other read failures are Io naming the file.
std::expected<std::optional<std::string>, VornError> read_side_file(const std::filesystem::path& path);
// A side record, whole: read_side_file's, and one whose bytes `refused`
// gives a reason against (it does not parse as the record, or holds what the
// record cannot) is set aside as read_side_file sets one aside, named with
// what the project does without it (`then`), and reads as missing. Every
// side record of a project is read through it: a record left in place that
// does not read would refuse every later command that reads it.
std::expected<std::optional<std::string>, VornError> read_side_record(
    const std::filesystem::path& path, const std::function<std::optional<std::string>(std::string_view)>& refused,
    std::string_view then);
// A map from id to text: an object of strings; a repeated id keeps the last.
// One that does not read as that is read_side_record's, reading as empty.
std::expected<std::map<std::string, std::string>, VornError> read_string_map(const std::filesystem::path& path);
// The victims pruning.json names (a JSON array of ids), read_side_record's
// way: one that does not read as that is set aside and names none, so the
// next prune begins again from the retention.
std::expected<std::set<std::string>, VornError> read_pruning_record(const std::filesystem::path& path);
// A level marker of the store's index that is gone, written again from the
// bucket files of its group, before a listing or a check reads the group at
// a level its files do not have (and names bucket files that are not
// there): logged and kept for the next verify. The text; none when no
// marker is missing or none could be written. Defined in store_mends.cpp.
std::optional<std::string> mend_lost_level_markers(const VornEngine& engine, std::string_view id);
// An Info breadcrumb in the "checkpoints" category.
void breadcrumb(std::string text);
// A handled error of the project, with its tags, for the error tracker.
void capture_project_error(const VornEngine& engine, std::string_view id, std::string_view code,
                           std::string_view detail);
// A scene hash that could not be taken or recorded, as a warning.
void capture_content_hash_warning(const VornEngine& engine, std::string_view id, std::string_view code,
                                  std::string_view detail);
vorn_revision::interface::VornString vstr(const std::string& s);
// Runs `change` of the files of one of the project's stores (".vorn/immutable"
// or ".vorn/mutable") under the store's lock with its epoch advanced, so no
// store object goes on with what it read before. False, with nothing
// changed, when the store cannot be locked. Defined in store_mends.cpp.
bool changed_under_store_lock(const std::filesystem::path& store, std::function<void()> change);
vorn_revision::interface::VornArray<vorn_revision::interface::VornString> one_path(const std::string& s);
// The library's file info of the working scene at a revision, as a command
// for run_op.
std::function<exec::Command(EventCallback)> scene_info_at(vorn_revision::interface::VornGlobalArgs globals,
                                                          const std::filesystem::path& scene,
                                                          std::string_view revision);
std::error_code remove_all_quiet(const std::filesystem::path& p);
// The error with its text replaced, keeping what it says of the I/O and
// its cause.
VornError with_text(VornError e, std::string text);
// The refusal over a head record that is gone: what is missing, what still
// names checkpoints, and where the records are kept.
// The checkpoint ids the project's own records hold (content hashes,
// labels, scene graphs), obliterated ones included.
std::expected<std::set<std::string>, VornError> recorded_checkpoints(const VornEngine& engine, std::string_view id);

// The ids of every revision the project's history walks to from its head,
// newest first. Defined in project_files.cpp.
std::expected<std::vector<std::string>, VornError> every_revision_id(const VornEngine& engine, std::string_view id);

// The content store's index files that lost entries outright, each with its
// size ("(missing)" for a group whose packs hold bytes with no bucket file).
std::vector<std::string> short_index_files(const std::filesystem::path& dot);
// The content store's pack files that cannot be opened as the store opens
// them, for reading and appends, each as the store words what is wrong with
// it ("Packstore file <path> is a FIFO, not a file"), sorted.
std::vector<std::string> refused_pack_files(const std::filesystem::path& dot);
VornError lost_head_record(const VornEngine& engine, std::string_view id, VornEngine::StoreRecord record,
                           std::size_t named);

}  // namespace app_lib::core::checkpoints::vorn::engine
