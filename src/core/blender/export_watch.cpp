// Export records, the engine project they were written into, and the watch
// that follows each one until its engine imported it.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>

#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "platform/json/json_reader.h"
#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/ascii.h"
#include "src/core/blender/export_telemetry.h"
#include "src/core/blender/managed_status.h"
#include "src/core/game_engines/installed.h"
#include "src/core/utf8.h"

namespace app_lib::core::blender::export_telemetry {

namespace fs = std::filesystem;
using game_engines::Running;
using game_engines::Tool;
using nlohmann::json;

namespace {

// Counts the folders detect_project looks at, starting with the export's own folder, so a project
// root further up is not found.
constexpr std::size_t kProjectWalk = 10;
// Only this much of a Godot sidecar is read for its "valid=false" line; one further down goes
// unnoticed.
constexpr std::size_t kSidecarRead = 64u << 10;
// Records and manifests read whole; larger ones are not ours.
constexpr std::size_t kWholeRead = 16u << 20;
// In bytes: the longest string value that reportable_value lets into a report.
constexpr std::size_t kShortText = 32;
// 2^53. Beyond it neighbouring whole numbers share one double, so a larger value may no longer be
// the number that was recorded.
constexpr double kLargestExactNumber = 9007199254740992.0;
// Beyond this a record's time cannot be a time point of the wall clock.
constexpr double kLatestTime = 9.0e9;

// With no limit given the file is read whole, bounded by kWholeRead; with a limit only its head is
// read. A failed read and an empty file both give an empty string, so callers cannot tell them
// apart and treat both as holding nothing.
std::string read_file(const fs::path& p, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  if (limit == std::numeric_limits<std::size_t>::max()) {
    return platform::facts::read_small_file(p, kWholeRead).value_or(std::string());
  }
  auto opened = platform::facts::open_regular_file(p);
  if (!opened) return std::string();
  return platform::facts::read_opened_head(*opened, limit).value_or(std::string());
}

// The error_code overload keeps a missing or unreachable path from throwing; it counts as no file.
// Symbolic links are followed.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Component-wise: `path` lies inside `folder`.
bool lies_under(const fs::path& path, const fs::path& folder) {
  // Whole names are compared, not characters, so "/a/bc/x.glb" is not under "/a/b" although the
  // text starts with it. The test is on the text alone: links and ".." are not resolved.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Birth time where the filesystem reports one, else the time of last modification. With `follow`
// false a symbolic link is judged by itself and not by what it points to.
std::optional<WallTime> creation_time(const fs::path& p, bool follow) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME | STATX_TYPE, &sx) !=
      0) {
    return std::nullopt;
  }
  // A successful statx may still lack the birth time; stx_mask tells which fields were really
  // filled in.
  const auto& ts = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                 std::chrono::nanoseconds(ts.tv_nsec)));
}

// Half open: a time equal to `from` counts, one equal to `until` does not. When a file is exported
// again at time 160, something made exactly then belongs to the new export and not to the old one.
bool in_window(WallTime t, WallTime from, std::optional<WallTime> until) { return t >= from && (!until || t < *until); }

// Goes by creation_time, so the modification time decides only where no birth time is known. Links
// are followed, unlike in artifact_scan.
std::optional<WallTime> modified_in(const fs::path& p, WallTime from, std::optional<WallTime> until) {
  auto t = creation_time(p, /*follow=*/true);
  if (!t || !in_window(*t, from, until)) return std::nullopt;
  return t;
}

// The result is a view into `s` and must not outlive it. Text of nothing but whitespace gives an
// empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(kSpace) - a + 1);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Stops at the maximum. Wrapping round to zero would make watch_outcome take a log full of errors
// for one without any.
void saturating_add(std::uint32_t& n) {
  if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
}

// How surely a line speaks of the watched file: by one of its paths, by its bare name, or not at
// all. Paths are tried first because they are the stronger evidence. A line without the file name
// is turned away before any path is searched. Every occurrence is tried, since an earlier one may
// fail the boundary test while a later one passes.
LogMatch mention(const Watch& w, std::string_view line) {
  const std::string& name = w.names.file_name;
  if (name.empty() || !contains(line, name)) return LogMatch::none;
  for (const auto& p : w.names.paths) {
    if (p.empty()) continue;
    for (auto at = line.find(p); at != std::string_view::npos; at = line.find(p, at + 1)) {
      // A path has to begin the line or follow whitespace, a quote, an opening bracket or "=".
      // Otherwise "assets/e1.glb" would be found inside "/other/assets/e1.glb", which is another
      // file; there the character before it is "/".
      const bool boundary =
          at == 0 || std::string_view(" \t\r\n\f\v\"'([<=").find(line[at - 1]) != std::string_view::npos;
      if (boundary && !continues(line.substr(at + p.size()))) return LogMatch::path;
    }
  }
  // ingest allows bare names only for an export outside any project. Inside one, a file of the
  // same name in another folder would be mistaken for it.
  if (w.bare_name_matching) {
    for (auto at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
      const char before = at == 0 ? '\0' : line[at - 1];
      // A slash may precede a bare name, but nothing that could be part of a longer name:
      // "/tmp/e1.glb" passes this test for "e1.glb", "pre-e1.glb" does not.
      const bool boundary =
          at == 0 || !(letter_or_digit_before(line, at) || before == '-' || before == '.' || before == '_');
      if (boundary && !continues(line.substr(at + name.size()))) return LogMatch::name;
    }
  }
  return LogMatch::none;
}

// The phrases here and in is_end are lowercase and compared byte for byte, so lines have to arrive
// lowercased or they match nothing.
bool is_start(LogSource source, std::string_view line) {
  if (source == LogSource::unity_editor_log) return contains(line, "start importing ");
  return contains(line, "factorycreatefile") || contains(line, "loading fbx scene from") ||
         contains(line, "interchange start importing source");
}

bool is_end(LogSource source, std::string_view line) {
  if (source == LogSource::unity_editor_log) return contains(line, "-> (artifact id:");
  return contains(line, "interchange import completed");
}

// Puts a line down as one error, one warning or nothing. A counted line also raises exactly one
// category, so until a counter saturates the categories add up to errors plus warnings; reach
// keeps to the same rule. The caller has already decided that the line concerns this watch.
void count_line(Watch& w, const LogReader& reader, std::string_view line) {
  const Category category = classify(line);
  bool error = false;
  if (reader.source == LogSource::unreal_project_log) {
    // These phrases are ignored even when the line is marked as a warning or an error, so this
    // test has to come before the ones on severity.
    if (contains(line, "bones digested") || contains(line, "recreating bind pose succeeded") ||
        contains(line, "triangulating static mesh")) {
      return;
    }
    // An explicit mark decides, and "error:" wins if a line has both. An unmarked line counts only
    // when classify calls it a failed import, and then as an error.
    if (contains(line, "error:")) {
      error = true;
    } else if (contains(line, "warning:")) {
      error = false;
    } else if (category == Category::import_failed) {
      error = true;
    } else {
      return;
    }
  } else {
    std::string_view heading = trim(line);
    while (!heading.empty() && heading.back() == ':') heading.remove_suffix(1);
    if (heading.ends_with("importfbx errors") || heading.ends_with("importfbx warnings")) return;
    bool severe = false;
    for (auto word : {"error", "couldn't", "could not", "failed", "exception", "unable to"}) {
      severe = severe || contains(line, word);
    }
    // An unclassified line needs a telling word to count; a line with a known category counts
    // without one.
    if (category == Category::other && !severe && !contains(line, "warning")) return;
    // The section outweighs the wording: "failed" under the warnings heading is a warning, and any
    // counted line under the errors heading is an error. Outside both, the words decide.
    error = reader.section == Section::errors ? true : reader.section == Section::warnings ? false : severe;
  }
  saturating_add(error ? w.log_errors : w.log_warnings);
  saturating_add(w.category_counts[static_cast<std::size_t>(category)]);
}

// Records the first proof that an engine took the file. The callers make sure reached_at is still
// empty, which keeps the delay from being overwritten and a Godot failure from being counted
// twice. check measures kAfterReach from the monotonic time stored here, while the reported delay
// comes from wall-clock times.
void reach(Watch& w, WallTime found_at, Engine engine, const fs::path& file, MonoTime now_mono) {
  w.seconds_to_engine = seconds_after(w.exported_at, found_at);
  w.reach_engine = engine;
  w.reached_at = now_mono;
  // Godot writes a failed import into the file just found, so being reached does not yet mean the
  // import worked. For the other engines errors come from the logs.
  if (engine != Engine::godot) return;
  const std::string text = read_file(file, kSidecarRead);
  if (!utf8::valid(text)) return;
  std::size_t pos = 0;
  // `<=` lets the last line end without a newline: `nl` then becomes the text's size and `pos`
  // ends one past it, which stops the loop. The version readers below walk their text the same
  // way.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    // The whole trimmed line has to match, so a longer line that merely contains this text is not
    // a failure. One hit is enough and ends the search.
    if (trim(std::string_view(text).substr(pos, nl - pos)) == "valid=false") {
      saturating_add(w.log_errors);
      saturating_add(w.category_counts[static_cast<std::size_t>(Category::import_failed)]);
      return;
    }
    pos = nl + 1;
  }
}

// The asset an engine made from the export, searched depth-first within the budget.
std::optional<std::pair<WallTime, fs::path>> artifact_scan(const Watch& w, const Target& t, std::uint64_t& budget,
                                                           std::optional<WallTime> cutoff) {
  // The budget counts directory entries and is shared by the targets and watches of one round.
  // Callers pass zero to have a watch polled without any directory walk.
  if (budget == 0) return std::nullopt;
  // However much is left, one call may not spend more than kScanLimit.
  const std::uint64_t limit = std::min(budget, kScanLimit);
  fs::path start;
  std::function<bool(const std::string&)> matches;
  const std::string& name = w.names.file_name;
  const std::string& stem = w.names.stem;
  switch (t.engine) {
    case Engine::unity:
      if (t.contains_export) return std::nullopt;  // the sidecar check covers it
      start = t.path / "Assets";
      // The entry names handed to `matches` are lowercased, so the watch's file name and stem have
      // to be lowercase too. "e3.glb" is looked for as "e3.glb.meta", the file Unity puts beside a
      // copy inside the project.
      matches = [&](const std::string& n) { return n == name + ".meta"; };
      break;
    case Engine::godot:
      // For a file inside the project poll already checks the ".import" beside it, so the scan
      // looks for the import result instead: a name starting "e3.glb-" and ending ".md5". For a
      // file outside, a copy may lie anywhere in the project and is recognised by its own
      // ".import".
      if (t.contains_export) {
        start = t.path / ".godot" / "imported";
        matches = [&](const std::string& n) { return n.starts_with(name + "-") && n.ends_with(".md5"); };
      } else {
        start = t.path;
        matches = [&](const std::string& n) { return n == name + ".import"; };
      }
      break;
    case Engine::unreal:
      start = t.path / "Content";
      matches = [&](const std::string& n) {
        // The 7 cut off below is the length of ".uasset". For the stem "hero",
        // "hero_anim_run.uasset" leaves "_anim_run" and matches, as do "hero.uasset" and
        // "hero_skeleton.uasset". "hero_final.uasset" leaves "_final" and is taken for a different
        // asset.
        if (!n.ends_with(".uasset")) return false;
        std::string_view base = std::string_view(n).substr(0, n.size() - 7);
        if (!base.starts_with(stem)) return false;
        std::string_view rest = base.substr(stem.size());
        return rest.empty() || rest == "_skeleton" || rest == "_physicsasset" || rest == "_anim" ||
               rest.starts_with("_anim_");
      };
      break;
  }
  std::uint64_t used = 0;
  std::optional<std::pair<WallTime, fs::path>> found;
  // The start folder goes in unconditionally, which is why the scan can enter ".godot" although
  // hidden folders met on the way are skipped.
  std::vector<fs::path> stack{start};
  while (!stack.empty() && used < limit && !found) {
    const fs::path folder = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that is missing or cannot be opened is passed over, so a project without the
    // expected folder just yields nothing.
    if (ec) continue;
    for (; it != fs::directory_iterator() && used < limit; it.increment(ec)) {
      if (ec) break;
      // Counted before the entry is examined, so the budget bounds the work even where nothing
      // matches.
      ++used;
      std::error_code kind_ec;
      // The link itself is examined, not its target. A linked folder is therefore not entered,
      // which keeps the walk from going in circles or leaving the project.
      const auto status = it->symlink_status(kind_ec);
      if (kind_ec) continue;
      const std::string lower = platform::text::to_ascii_lower(it->path().filename().string());
      if (fs::is_directory(status)) {
        if (!lower.starts_with(".")) stack.push_back(it->path());
        continue;
      }
      if (!fs::is_regular_file(status) || !matches(lower)) continue;
      auto created = creation_time(it->path(), /*follow=*/false);
      // A matching name alone proves nothing, as it may stem from an earlier export. The scan goes
      // on past assets made before this export, or at or after the cutoff.
      if (created && in_window(*created, w.exported_at, cutoff)) {
        found = std::pair{*created, it->path()};
        break;
      }
    }
  }
  // Only what was really used is taken off, leaving the rest for the next target or watch. `used`
  // cannot exceed `limit`, nor `limit` the budget, so this does not wrap below zero.
  budget -= used;
  return found;
}

// A missing key and a value of another type both give nullopt, so a malformed record cannot make
// get<std::string> throw.
std::optional<std::string> text_member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Keys a report may carry under their own name. "path" is not among them, so the file's location
// stays out of the event. The transparent comparator allows a lookup by string_view without
// building a string.
const std::set<std::string, std::less<>>& plain_keys() {
  static auto& k = *platform::lifetime::keep_until_exit<const std::set<std::string, std::less<>>>(
      std::set<std::string, std::less<>>{"seq", "t", "addon_version", "format", "operator", "call_sites", "exec_ok",
                                         "exec_error", "path_resolved", "path_source", "file_written", "file_bytes",
                                         "same_file_exports", "seconds_since_same_file_export", "record_dropped"});
  return k;
}

// Names allowed after "settings_". An exporter option missing here is dropped from the report
// without notice, so a new option has to be added to be seen.
const std::set<std::string, std::less<>>& exporter_settings() {
  static auto& k = *platform::lifetime::keep_until_exit<const std::set<std::string, std::less<>>>(
      std::set<std::string, std::less<>>{"add_leaf_bones",
                                         "apply_global_orientation",
                                         "apply_modifiers",
                                         "apply_scale_options",
                                         "apply_subdiv",
                                         "apply_unit_scale",
                                         "armature_nodetype",
                                         "ascii",
                                         "ascii_format",
                                         "axis_forward",
                                         "axis_up",
                                         "bake_anim",
                                         "bake_anim_use_all_actions",
                                         "bake_anim_use_nla_strips",
                                         "bake_space_transform",
                                         "batch_mode",
                                         "convert_orientation",
                                         "convert_scene_units",
                                         "embed_textures",
                                         "evaluation_mode",
                                         "export_animation",
                                         "export_animations",
                                         "export_apply",
                                         "export_armatures",
                                         "export_draco_mesh_compression_enable",
                                         "export_eval_mode",
                                         "export_format",
                                         "export_global_forward_selection",
                                         "export_global_up_selection",
                                         "export_image_format",
                                         "export_materials",
                                         "export_morph",
                                         "export_normals",
                                         "export_selected_objects",
                                         "export_shapekeys",
                                         "export_skins",
                                         "export_tangents",
                                         "export_texcoords",
                                         "export_textures",
                                         "export_textures_mode",
                                         "export_triangulated_mesh",
                                         "export_uv",
                                         "export_uvmaps",
                                         "export_yup",
                                         "forward_axis",
                                         "global_scale",
                                         "include_animations",
                                         "include_armatures",
                                         "mesh_smooth_type",
                                         "meters_per_unit",
                                         "normals",
                                         "object_types",
                                         "path_mode",
                                         "primary_bone_axis",
                                         "secondary_bone_axis",
                                         "selected",
                                         "selected_objects_only",
                                         "triangulate",
                                         "triangulate_meshes",
                                         "up_axis",
                                         "use_active_collection",
                                         "use_ascii",
                                         "use_instancing",
                                         "use_materials",
                                         "use_mesh_modifiers",
                                         "use_normals",
                                         "use_scene_unit",
                                         "use_selection",
                                         "use_texture_copies",
                                         "use_triangles",
                                         "use_triangulate",
                                         "use_tspace",
                                         "use_uv_coords",
                                         "use_uvs",
                                         "use_visible",
                                         "uvs",
                                         "visible_objects_only"});
  return k;
}

// Names allowed after "report_", under the same rule as the exporter settings.
const std::set<std::string, std::less<>>& scene_statistics() {
  static auto& k = *platform::lifetime::keep_until_exit<const std::set<std::string, std::less<>>>(
      std::set<std::string, std::less<>>{"objects",
                                         "meshes",
                                         "tris",
                                         "verts",
                                         "max_object_tris",
                                         "objects_over_65k_verts",
                                         "ngons",
                                         "non_mesh_geometry",
                                         "objects_unapplied_scale",
                                         "objects_unapplied_rotation",
                                         "objects_negative_scale",
                                         "origin_outside_bounds",
                                         "objects_with_modifiers",
                                         "meshes_without_uv",
                                         "max_uv_layers",
                                         "materials",
                                         "meshes_no_material",
                                         "procedural_materials",
                                         "non_principled_materials",
                                         "images",
                                         "max_image_px",
                                         "images_missing",
                                         "images_unchecked",
                                         "images_packed",
                                         "images_generated",
                                         "images_size_unknown",
                                         "images_non_power_of_two",
                                         "images_over_4k",
                                         "armatures",
                                         "bones_max",
                                         "skinned_meshes",
                                         "shape_keys_total",
                                         "actions",
                                         "animated_objects",
                                         "nla_tracks",
                                         "scene_unit_system",
                                         "scene_scale_length",
                                         "scope",
                                         "objects_capped",
                                         "ngons_capped",
                                         "images_capped",
                                         "ms",
                                         "failed"});
  return k;
}

// The prefix is cut off before the lookup: "settings_axis_up" loses 9 characters and is found as
// "axis_up", "report_tris" loses 7 and is found as "tris". The same names without their prefix are
// refused unless plain_keys has them.
bool reportable_key(std::string_view key) {
  if (plain_keys().contains(key)) return true;
  if (key.starts_with("settings_")) return exporter_settings().contains(key.substr(9));
  if (key.starts_with("report_")) return scene_statistics().contains(key.substr(7));
  return false;
}

// The second filter after the key: an allowed key may still hold something unexpected. Arrays and
// objects are refused whole.
bool reportable_value(const json& v) {
  if (v.is_null() || v.is_boolean()) return true;
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) && std::fabs(d) <= kLargestExactNumber;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // Spaces, slashes and non-ASCII bytes are refused, so "2.80" or "OBJECT" passes while a path
    // or free text does not. An empty string passes.
    return s.size() <= kShortText && std::all_of(s.begin(), s.end(), [](char c) {
             return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == ',';
           });
  }
  return false;
}

constexpr Tool kReportTools[] = {Tool::unity, Tool::unreal, Tool::godot, Tool::roblox_studio};

std::string_view engine_or_none(std::optional<Engine> e) { return e ? game_engines::key(*e) : "none"; }

// The fields common to both kinds of outcome, so that immediate_outcome and watch_outcome cannot
// drift apart in them.
json outcome_header(std::uint64_t seq, std::string_view format, std::optional<Engine> project,
                    std::string_view outcome) {
  return json{{"seq", seq}, {"format", format}, {"engine_project", engine_or_none(project)}, {"outcome", outcome}};
}

}  // namespace

// Rounds down, so 1.9 seconds give 1. If `later` is not later, for instance after a change of the
// wall clock, the result is 0; a negative difference would become a huge unsigned number.
std::uint64_t seconds_after(WallTime earlier, WallTime later) {
  if (later <= earlier) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count());
}

std::optional<std::string> unity_version_of(std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    auto line = trim(text.substr(pos, nl - pos));
    // 16 is the length of "m_EditorVersion:". The first such line settles the result, even if
    // major_minor finds no version in it.
    if (line.starts_with("m_EditorVersion:")) return game_engines::major_minor(line.substr(16));
    pos = nl + 1;
  }
  return std::nullopt;
}

std::optional<std::string> unreal_version_of(std::string_view text) {
  // Drops a UTF-8 byte order mark before the text reaches the JSON parser.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto doc = platform::json::parse_or_discarded(text);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto s = text_member(doc, "EngineAssociation");
  if (!s) return std::nullopt;
  auto v = game_engines::major_minor(*s);
  // The association has to be exactly what major_minor makes of it, such as "5.3". A longer text
  // that only contains a version is left unreported, and so is an identifier of a custom engine
  // build.
  if (!v || *v != *s) return std::nullopt;
  return v;
}

std::optional<std::string> godot_version_of(std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    auto line = trim(text.substr(pos, nl - pos));
    // Moved on before the `continue`, without which a line of another kind would be read for ever.
    pos = nl + 1;
    if (!line.starts_with("config/features=")) continue;
    std::string_view rest = line.substr(16);
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    // Splits at each quote, so the pieces at odd positions are the quoted ones.
    // `PackedStringArray("4.2", "Forward Plus")` gives "4.2" at position 1 and "Forward Plus" at
    // position 3.
    while (true) {
      auto q = rest.find('"', from);
      pieces.push_back(rest.substr(from, q == std::string_view::npos ? std::string_view::npos : q - from));
      if (q == std::string_view::npos) break;
      from = q + 1;
    }
    for (std::size_t i = 1; i < pieces.size(); i += 2) {
      // Exactly one dot is required: "4.2" is tried, while feature names without a dot and texts
      // like "4.2.1" are passed over.
      if (std::count(pieces[i].begin(), pieces[i].end(), '.') != 1) continue;
      if (auto v = game_engines::major_minor(pieces[i])) return v;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Project> detect_project(const fs::path& exported) {
  fs::path folder = exported.parent_path();
  for (std::size_t i = 0; i < kProjectWalk && !folder.empty(); ++i) {
    const fs::path version_file = folder / "ProjectSettings" / "ProjectVersion.txt";
    // Unity has the extra condition that the file lies in Assets. A file elsewhere in a Unity
    // project does not belong to it here, and the climb continues.
    if (lies_under(exported, folder / "Assets") && is_file(version_file)) {
      const std::string text = read_file(version_file);
      return Project{folder, Engine::unity, utf8::valid(text) ? unity_version_of(text) : std::nullopt};
    }
    if (is_file(folder / "project.godot")) {
      const std::string text = read_file(folder / "project.godot");
      return Project{folder, Engine::godot, utf8::valid(text) ? godot_version_of(text) : std::nullopt};
    }
    if (auto uproject = game_engines::uproject_in(folder)) {
      const std::string text = read_file(*uproject);
      return Project{folder, Engine::unreal, utf8::valid(text) ? unreal_version_of(text) : std::nullopt};
    }
    // The parent of the root is the root itself, so without this the same folder would be checked
    // again until the count runs out.
    if (folder == folder.root_path()) break;
    folder = folder.parent_path();
  }
  return std::nullopt;
}

// Builds a new object from the permitted pairs instead of removing the others, so an unknown key
// is left out by default. A record that is no object gives an empty one.
json report_event(const json& record) {
  json out = json::object();
  if (!record.is_object()) return out;
  for (const auto& [k, v] : record.items()) {
    if (reportable_key(k) && reportable_value(v)) out[k] = v;
  }
  return out;
}

// The outcome of an export that gets no watch. reached_engine is null here, meaning unknown; the
// false of watch_outcome means that a watch looked and saw nothing. watch_cap_reached appears only
// when the limit on watches was the reason.
Event immediate_outcome(std::uint64_t seq, std::string_view format, std::optional<Engine> project, bool cap_reached) {
  json p = outcome_header(seq, format, project, "not_watchable");
  p["engine_seen"] = "none";
  p["reached_engine"] = nullptr;
  p["reexported"] = false;
  p["log_source"] = "none";
  p["log_seen"] = false;
  p["log_match"] = "none";
  if (cap_reached) p["watch_cap_reached"] = true;
  return Event{.name = "blender_export_outcome", .properties = std::move(p)};
}

Event watch_outcome(const Watch& w, bool reexported, std::uint64_t seconds_to_reexport, MonoTime now) {
  const bool reached = w.reached_at.has_value();
  // The order is the precedence. Errors decide even if no engine was seen to take the file.
  // Warnings count only once it was reached: two warnings without that still give "not_seen", or
  // "reexported_before_import" if a new export ended the watch.
  std::string_view outcome = w.log_errors > 0                ? "import_errors"
                             : reached && w.log_warnings > 0 ? "imported_with_warnings"
                             : reached                       ? "imported_clean"
                             : reexported                    ? "reexported_before_import"
                                                             : "not_seen";
  json p = outcome_header(w.seq, w.format, w.project_engine, outcome);
  p["engine_seen"] = reached ? game_engines::key(w.reach_engine) : "none";
  p["reached_engine"] = reached;
  if (reached) p["seconds_to_engine"] = w.seconds_to_engine;
  p["reexported"] = reexported;
  if (reexported) p["seconds_to_reexport"] = seconds_to_reexport;
  // A set, so several logs of the same kind count as one source; "several" means that different
  // kinds were read.
  std::set<LogSource> sources;
  for (const auto& r : w.readers) sources.insert(r.source);
  p["log_source"] = sources.empty() ? "none" : sources.size() == 1 ? source_text(*sources.begin()) : "several";
  p["log_seen"] = w.log_match != LogMatch::none;
  p["log_match"] = w.log_match == LogMatch::path ? "path" : w.log_match == LogMatch::name ? "name" : "none";
  p["log_warnings"] = w.log_warnings;
  p["log_errors"] = w.log_errors;
  for (std::size_t c = 0; c < kCategories; ++c) {
    // The category names share the "log_" prefix with the fields set above. A category called
    // "errors" or "seen" would overwrite one of them.
    p["log_" + std::string(category_name(static_cast<Category>(c)))] = w.category_counts[c];
  }
  const auto watched = now > w.started ? now - w.started : MonoTime::duration::zero();
  p["watched_s"] = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(watched).count());
  return Event{.name = "blender_export_outcome", .properties = std::move(p)};
}

// Looks for proof of an import from the cheapest source to the dearest: the sidecar beside the
// file, the new log lines, then a walk through the project. Once reached, the file checks are
// skipped but log lines are still counted, since errors may follow the first sighting. `cutoff` is
// given when a newer export replaces the watch; files made from then on are not evidence for the
// old one.
void poll(Watch& w, const TailLines& lines, Times now, std::uint64_t& budget, std::optional<WallTime> cutoff) {
  // An import seen in a log is dated by when it was read, but not later than the cutoff. With an
  // export at 100, a cutoff at 160 and a read at 170, the delay is 60 seconds.
  const WallTime effective = cutoff && *cutoff < now.wall ? *cutoff : now.wall;
  if (!w.reached_at) {
    for (const auto& t : w.targets) {
      if (!t.contains_export || t.engine == Engine::unreal) continue;
      fs::path sidecar = w.path;
      // `+=` extends the name, giving "e1.glb.meta"; `/=` would name a child of the file.
      sidecar += t.engine == Engine::unity ? ".meta" : ".import";
      if (auto at = modified_in(sidecar, w.exported_at, cutoff)) {
        reach(w, *at, t.engine, sidecar, now.mono);
        break;
      }
    }
  }
  for (auto& reader : w.readers) {
    auto entry = std::find_if(lines.begin(), lines.end(), [&](const auto& e) { return e.first == reader.path; });
    if (entry == lines.end()) continue;
    // After a reset, offsets noted for the old content mean nothing. An open reader starts over at
    // 0. One that already had an end gets the end 0, which shuts out every line, because new
    // content cannot belong to the period it covers.
    if (entry->second.reset) {
      reader.start = 0;
      if (reader.end) reader.end = 0;
      reader.in_import = false;
      reader.section = Section::none;
    }
    bool seen = false;
    for (const auto& [offset, line] : entry->second.lines) {
      // The reader covers offsets from `start` up to but not including `end`, so two watches
      // divided at one offset never count the same line.
      if (offset < reader.start || (reader.end && offset >= *reader.end)) continue;
      const LogMatch m = mention(w, line);
      if (is_start(reader.source, line)) {
        // A start line for another file sets this to false and so also ends an import of ours that
        // had no end line. A line that already carries the artifact id describes a finished import
        // and opens nothing.
        reader.in_import = m != LogMatch::none && !contains(line, "-> (artifact id:");
        reader.section = Section::none;
        // Keeps the strongest match so far, which relies on LogMatch being ordered from none over
        // name to path.
        w.log_match = std::max(w.log_match, m);
        seen = seen || m != LogMatch::none;
        continue;
      }
      if (is_end(reader.source, line)) {
        reader.in_import = false;
        reader.section = Section::none;
        continue;
      }
      // Within our import a line counts without naming the file, as messages seldom do. Outside
      // it, only lines that mention the file count, and such a mention is not taken as proof that
      // the engine was reached.
      if (reader.in_import) {
        // Has to come before count_line, which uses the section for the lines that follow and
        // ignores the heading itself.
        if (contains(line, "importfbx errors")) {
          reader.section = Section::errors;
        } else if (contains(line, "importfbx warnings")) {
          reader.section = Section::warnings;
        }
        count_line(w, reader, line);
      } else if (m != LogMatch::none) {
        count_line(w, reader, line);
      }
    }
    if (seen && !w.reached_at) {
      w.seconds_to_engine = seconds_after(w.exported_at, effective);
      w.reach_engine = reader.source == LogSource::unity_editor_log ? Engine::unity : Engine::unreal;
      w.reached_at = now.mono;
    }
  }
  // Comes last because it reads directories. Targets are tried in order and draw on the same
  // budget, so the export's own project, which ingest puts first, is searched before the others.
  if (!w.reached_at) {
    for (const auto& t : w.targets) {
      if (auto found = artifact_scan(w, t, budget, cutoff)) {
        reach(w, found->first, t.engine, found->second, now.mono);
        break;
      }
    }
  }
}

Homes homes_from_environment() {
  return Homes{.home = platform::facts::home_dir(), .config_home = platform::facts::config_home()};
}

// Gives the records not seen before, oldest first. The first batch only sets the mark: after {1,
// 2} and then {1, 2, 3}, the first call returns nothing and the second only 3. Without that
// baseline, exports made before this object existed would be reported as new.
std::vector<std::pair<std::uint64_t, json>> Exports::fresh(const ExportBatch& batch) {
  // Sequence numbers mean something only within one Blender process, so another process id forgets
  // the mark and its first batch becomes a baseline.
  if (batch.blender_pid != blender_pid) {
    blender_pid = batch.blender_pid;
    last_seq.reset();
  }
  if (!batch.exports.is_array()) {
    game_engines::report_once("exports_not_a_list");
    return {};
  }
  std::vector<std::pair<std::uint64_t, json>> records;
  for (const auto& item : batch.exports) {
    std::optional<std::uint64_t> seq;
    if (item.is_object()) {
      if (auto s = item.find("seq"); s != item.end()) seq = managed_status::as_unsigned(*s);
    }
    // One bad record rejects the whole batch. last_seq has not been touched yet, so the good
    // records can still come out as new from a later batch.
    if (!seq) {
      game_engines::report_once("export_without_seq");
      return {};
    }
    records.emplace_back(*seq, item);
  }
  // Order matters to ingest, where a later export of the same file closes the watch of the earlier
  // one. Records with equal numbers keep their order in the batch.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // An empty first batch sets the mark to 0, so everything numbered from 1 up is new afterwards.
  const std::uint64_t newest = records.empty() ? 0 : records.back().first;
  if (!last_seq) {
    last_seq = newest;
    return {};
  }
  const std::uint64_t seen = *last_seq;
  // The mark does not go back: with 5 seen, a batch of {3, 4} returns nothing and leaves it at 5.
  last_seq = std::max(seen, newest);
  std::erase_if(records, [&](const auto& r) { return r.first <= seen; });
  return records;
}

// Notes how long each log is at this moment. ingest later asks length_at where a log stood when a
// file was exported again, which can be some time before the record arrives. Logs that cannot be
// examined get no mark.
void Exports::mark_tails(WallTime now) {
  for (auto& tail : tails) {
    struct stat st {};
    if (::stat(tail.path.c_str(), &st) == 0) tail.mark(now, static_cast<std::uint64_t>(st.st_size));
  }
}

namespace {
std::mutex g_homes_mu;
// guarded by g_homes_mu
std::optional<Homes>& homes_override() {
  static auto& value = *platform::lifetime::keep_until_exit<std::optional<Homes>>();
  return value;
}

// Copies the override while the lock is held, so set_homes may replace it at once. The environment
// is consulted only if there is none, and outside the lock.
Homes g_homes_for_ingest() {
  {
    std::lock_guard lock(g_homes_mu);
    if (homes_override()) return *homes_override();
  }
  return homes_from_environment();
}
}  // namespace

namespace testing {
// Passing nullopt makes ingest use the environment again.
void set_homes(std::optional<Homes> homes) {
  std::lock_guard lock(g_homes_mu);
  homes_override() = std::move(homes);
}
}  // namespace testing

// Turns one record into a report event and then into either an immediate outcome or a watch whose
// outcome comes later, from check or from a newer export of the same path. If a watch on that path
// is open, it is closed first and the log lines are divided between the two. Records have to come
// in the order fresh gives them.
void Exports::ingest(std::uint64_t seq, const json& record, const Running& running, Times now,
                     std::vector<Event>& events) {
  const std::string format = text_member(record, "format").value_or("unknown");
  std::optional<fs::path> path;
  // Only an absolute path is usable; a relative one would be resolved against this process's own
  // folder.
  if (auto p = text_member(record, "path"); p && !p->empty() && p->front() == '/') path = fs::path(*p);
  std::optional<Project> project;
  if (path) project = detect_project(*path);
  const std::optional<Engine> project_engine = project ? std::optional(project->engine) : std::nullopt;

  // The record is filtered first. What is added below bypasses the filter and replaces any field
  // of the same name.
  json props = report_event(record);
  props["engine_project"] = engine_or_none(project_engine);
  if (project && project->version) props["engine_project_version"] = *project->version;
  for (auto& [k, v] : running.facts(kReportTools)) props[k] = v;
  events.push_back(Event{.name = "blender_export_report", .properties = std::move(props)});

  auto written = record.find("file_written");
  // Anything but a real boolean true counts as not written, including a missing field and the text
  // "true".
  const bool file_written = written != record.end() && written->is_boolean() && written->get<bool>();
  std::optional<WallTime> exported_at;
  if (auto t = record.find("t"); t != record.end() && t->is_number()) {
    const double secs = t->get<double>();
    // Checked before the cast, because turning NaN or a far too large double into whole clock
    // ticks is undefined behaviour.
    if (std::isfinite(secs) && secs > 0 && secs < kLatestTime) {
      exported_at = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(secs)));
    }
  }
  if (!path || !file_written || !exported_at) {
    events.push_back(immediate_outcome(seq, format, project_engine, /*cap_reached=*/false));
    return;
  }

  // Where each log stood at the time of the new export. With 500 bytes then and 800 now, a line at
  // offset 450 belongs to the old watch and one at 620 to the new. It stays empty unless a watch
  // is replaced by a newer export.
  std::vector<std::pair<fs::path, std::uint64_t>> cut_lengths;
  std::optional<TailLines> reexport_lines;
  auto old = std::find_if(watches.begin(), watches.end(), [&](const Watch& w) { return w.path == *path; });
  if (old != watches.end()) {
    const std::size_t old_index = static_cast<std::size_t>(old - watches.begin());
    // A record that is not newer still replaces the watch below, but with no last poll, as there
    // is no span of time between the two exports to look into.
    if (old->exported_at < *exported_at) {
      for (const auto& tail : tails) cut_lengths.emplace_back(tail.path, tail.length_at(*exported_at));
      for (auto& reader : old->readers) {
        // The ends have to be in place before the poll below, or the old watch would also count
        // messages about the new export.
        for (const auto& [p, len] : cut_lengths) {
          if (p == reader.path) reader.end = len;
        }
      }
      reexport_lines = read_tails(tails);
      // The lines just read are given to every watch and not only the one being closed. Only that
      // one gets a scan budget and a cutoff, since this is its last chance to find an asset; the
      // others can be scanned later by check.
      for (std::size_t i = 0; i < watches.size(); ++i) {
        std::uint64_t budget = i == old_index ? kScanLimit : 0;
        poll(watches[i], *reexport_lines, Times{.wall = now.wall, .mono = now.mono}, budget,
             i == old_index ? std::optional(*exported_at) : std::nullopt);
      }
    }
    Watch closed = std::move(watches[old_index]);
    // The last watch fills the gap, so the order of watches is not kept. The test avoids moving an
    // element onto itself. After this, no watch on this path is left.
    if (old_index + 1 != watches.size()) watches[old_index] = std::move(watches.back());
    watches.pop_back();
    events.push_back(
        watch_outcome(closed, /*reexported=*/true, seconds_after(closed.exported_at, *exported_at), now.mono));
  }

  std::vector<Target> targets;
  // First in the list, so that poll prefers it to projects that merely happen to be open.
  if (project) targets.push_back(Target{project->root, /*contains_export=*/true, project->engine});
  for (const auto& [tool, folder] : running.projects) {
    auto engine = game_engines::engine_of(tool);
    if (!engine) continue;
    // The export's own project is often also open in its engine; the same folder listed twice
    // would be scanned twice and use up the budget.
    if (std::any_of(targets.begin(), targets.end(), [&](const Target& t) { return t.path == folder; })) continue;
    if (!is_dir(folder)) continue;
    targets.push_back(Target{folder, lies_under(*path, folder), *engine});
  }

  const Homes homes = g_homes_for_ingest();
  std::vector<std::pair<LogSource, fs::path>> sources;
  // The editor-wide log matters even when the export lies in no project, as a running Unity may
  // import a copy of it. Both places are listed without checking that a log exists there.
  if (project_engine == Engine::unity || running.has(Tool::unity)) {
    if (homes.home) sources.emplace_back(LogSource::unity_editor_log, *homes.home / "Library/Logs/Unity/Editor.log");
    if (homes.config_home) sources.emplace_back(LogSource::unity_editor_log, *homes.config_home / "unity3d/Editor.log");
  }
  for (const auto& t : targets) {
    if (t.engine == Engine::unity) {
      for (auto& log : unity_project_logs(t.path / "Logs")) sources.emplace_back(LogSource::unity_editor_log, log);
    } else if (t.engine == Engine::unreal) {
      auto uproject = game_engines::uproject_in(t.path);
      if (!uproject) continue;
      const std::string n = uproject->stem().string();
      std::vector<fs::path> candidates{t.path / "Saved" / "Logs" / (n + ".log")};
      if (homes.home) candidates.push_back(*homes.home / "Library/Logs/Unreal Engine" / (n + "Editor") / (n + ".log"));
      // Takes the first log that exists. If there is none, the one in the project's own Saved
      // folder is followed.
      auto existing = std::find_if(candidates.begin(), candidates.end(), is_file);
      sources.emplace_back(LogSource::unreal_project_log,
                           existing != candidates.end() ? *existing : candidates.front());
    }
  }

  // No project to scan and no log to read: a watch could not find out anything.
  if (targets.empty() && sources.empty()) {
    events.push_back(immediate_outcome(seq, format, project_engine, /*cap_reached=*/false));
    return;
  }
  // Checked after a replaced watch was removed, so exporting a watched file again finds its own
  // place free even at the limit.
  if (watches.size() >= kMaxWatches) {
    events.push_back(immediate_outcome(seq, format, project_engine, /*cap_reached=*/true));
    return;
  }

  std::vector<LogReader> readers;
  for (const auto& [source, log_path] : sources) {
    // Watches share one tail per log file, found by path; only the reader, with its own range and
    // import state, belongs to a single watch.
    auto tail = std::find_if(tails.begin(), tails.end(), [&](const LogTail& t) { return t.path == log_path; });
    std::uint64_t length = 0;
    if (tail == tails.end()) {
      tails.push_back(new_tail(log_path, now.wall));
      // push_back may move the elements, so the iterator is taken anew.
      tail = std::prev(tails.end());
      length = tail->offset;
    } else {
      struct stat st {};
      // The tail may not have read up to here yet, so the file's present size is used. Lines
      // written before the watch began are thereby left out.
      length = ::stat(log_path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    LogReader reader{.path = log_path, .source = source};
    reader.start = length;
    for (const auto& [p, len] : cut_lengths) {
      // For a file exported again the start moves back to the time of that export, so messages
      // written between it and now count for the new watch.
      if (p == log_path) reader.start = len;
    }
    readers.push_back(std::move(reader));
  }

  Watch w;
  w.seq = seq;
  w.format = format;
  w.path = *path;
  w.names = FileNames::of(*path, project ? std::optional(project->root) : std::nullopt);
  w.bare_name_matching = !project.has_value();
  w.targets = std::move(targets);
  w.readers = std::move(readers);
  w.exported_at = *exported_at;
  w.started = now.mono;
  w.project_engine = project_engine;
  watches.push_back(std::move(w));
  // The lines were read before this watch existed, so it gets them here; its readers skip what
  // lies before their start. The zero budget leaves out the directory walk, though the sidecar is
  // still checked.
  if (reexport_lines) {
    std::uint64_t no_budget = 0;
    poll(watches.back(), *reexport_lines, now, no_budget, std::nullopt);
  }
}

// One round over all open watches, returning the outcomes of those that ended. Without the scan
// budget only sidecars and logs are looked at, and the directory walk is left out.
std::vector<Event> Exports::check(bool with_scan_budget, Times now) {
  std::vector<Event> events;
  const TailLines lines = read_tails(tails);
  // One budget for the whole round: what a watch uses is gone for those after it, which bounds the
  // work however many are open.
  std::uint64_t budget = with_scan_budget ? kTickBudget : 0;
  std::vector<Watch> kept;
  for (auto& w : watches) {
    poll(w, lines, now, budget, std::nullopt);
    // A reached watch stays open for kAfterReach to collect messages that follow the import;
    // kLongest ends any watch, reached or not. Both use the monotonic clock, so setting the wall
    // clock neither shortens nor prolongs them.
    const bool done = (w.reached_at && now.mono - *w.reached_at >= kAfterReach) || now.mono - w.started >= kLongest;
    if (done) {
      events.push_back(watch_outcome(w, /*reexported=*/false, 0, now.mono));
    } else {
      kept.push_back(std::move(w));
    }
  }
  watches = std::move(kept);
  // Has to follow the update of `watches`, as it drops the tails no remaining reader uses.
  // Otherwise logs of finished watches would be read on every round.
  std::erase_if(tails, [&](const LogTail& t) {
    return std::none_of(watches.begin(), watches.end(), [&](const Watch& w) {
      return std::any_of(w.readers.begin(), w.readers.end(), [&](const LogReader& r) { return r.path == t.path; });
    });
  });
  return events;
}

}  // namespace app_lib::core::blender::export_telemetry
