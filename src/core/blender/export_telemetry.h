#pragma once
// What the user exports from Blender, followed into the game engine that
// imports it. The Blender extension lists its recent exports in every health
// reply; the Blender watch hands each list to this task through a channel of
// 4. Every new export becomes a "blender_export_report" event; a watch then
// looks for the engine picking the file up (a sidecar file beside it, the
// engine's import log, the asset made from it in the project) and ends with
// one "blender_export_outcome" event, 90 s after the engine reached the file
// or 30 minutes after the export. Both go to the page on "game-telemetry".
//
//   auto [tx, rx] = platform::async::channel<export_telemetry::ExportBatch>(4);
//   export_telemetry::spawn(app, std::move(rx));          // once, by the watch
//   (void)tx.try_send({.blender_pid = pid, .exports = reply_exports});  // each tick; full: dropped
//
// Ownership: the task owns its whole state (`Exports`) and moves it into
// each blocking step and back, so no lock guards it; a step that fails leaves
// a fresh state behind and reports "export_watch_panicked" once. Engine logs
// are read at most 4 MiB per pass, with at most 64 KiB of an unfinished line.
// File creation times are the birth times the file system records (the
// modification time where it records none).
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/channel.h"
#include "platform/async/time.h"
#include "platform/desktop/app.h"
#include "src/core/game_engines/running.h"
#include "src/core/telemetry_buffer.h"

namespace app_lib::core::blender::export_telemetry {

inline constexpr std::string_view kLogTarget = "core::blender::export_telemetry";

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = platform::async::TimePoint;
using Engine = game_engines::Engine;
using Event = telemetry_buffer::PerfEvent;

inline constexpr std::size_t kMaxWatches = 20;
inline constexpr std::chrono::seconds kInterval{15};
inline constexpr std::chrono::seconds kAfterReach{90};
inline constexpr std::chrono::seconds kLongest{1800};
inline constexpr std::uint64_t kTickBudget = 50000;
inline constexpr std::uint64_t kScanLimit = 20000;
inline constexpr std::uint64_t kReadPerPass = 4u << 20;
inline constexpr std::size_t kPendingLimit = 64u << 10;

// --- Engine logs --------------------------------------------------------------

enum class LogSource : std::uint8_t { unity_editor_log, unreal_project_log };
std::string_view source_text(LogSource source);

enum class Category : std::uint8_t {
  vertex_limit,
  scale_units,
  materials,
  textures,
  uvs,
  normals_tangents,
  rig_bones,
  animation,
  blendshapes,
  inconsistent_import,
  import_failed,
  other,
};
inline constexpr std::size_t kCategories = 12;
std::string_view category_name(Category category);
Category classify(std::string_view normalized_line);

// ASCII letters lower-cased, backslashes turned into "/".
std::string normalized(std::string_view text);
// Whether a name match runs on into a longer name ("hero.fbx" + ".meta", "_v2",
// "é"); punctuation of any script ("’", "…", "»") ends it.
bool continues(std::string_view rest);
// Whether the UTF-8 character that ends right before `at` is a letter or a
// digit of any script; an ill-formed sequence is neither.
bool letter_or_digit_before(std::string_view text, std::size_t at);

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

struct LogTail {
  std::optional<FileId> identity;
  std::optional<WallTime> created;
  std::filesystem::path path;
  std::string head;                                      // the first at most 64 bytes when last opened
  std::string pending;                                   // bytes after the last complete line
  std::deque<std::pair<WallTime, std::uint64_t>> marks;  // at most 12, oldest first
  std::uint64_t offset = 0;

  // The file length of the newest mark not after `t`; 0 when all are later.
  std::uint64_t length_at(WallTime t) const;
  void mark(WallTime now, std::uint64_t length);
};

struct NewLines {
  std::vector<std::pair<std::uint64_t, std::string>> lines;  // (file offset, normalized text)
  bool reset = false;
};
using TailLines = std::vector<std::pair<std::filesystem::path, NewLines>>;

// The new complete lines of one tail; none when the file could not be read
// this time ("engine_log_unreadable", reported once).
std::optional<NewLines> read_tail(LogTail& tail);
TailLines read_tails(std::vector<LogTail>& tails);
// A tail that starts at the log's current end (at 0 when it is absent or
// unreadable, so it is read from its start once it exists).
LogTail new_tail(const std::filesystem::path& path, WallTime now);

// Editor.log and AssetImportWorker*.log of a Unity project's Logs folder,
// sorted, at most 17.
std::vector<std::filesystem::path> unity_project_logs(const std::filesystem::path& folder);

enum class Section : std::uint8_t { warnings, errors, none };

struct LogReader {
  std::optional<std::uint64_t> end;  // lines at or after it are ignored
  std::filesystem::path path;
  std::uint64_t start = 0;  // lines before it are ignored
  bool in_import = false;
  Section section = Section::none;
  LogSource source = LogSource::unity_editor_log;
};

struct FileNames {
  std::string file_name;           // lower-case
  std::string stem;                // lower-case
  std::vector<std::string> paths;  // normalized: the whole path, then relative to the project
  static FileNames of(const std::filesystem::path& path, const std::optional<std::filesystem::path>& project_root);
};

// --- Watches ------------------------------------------------------------------

enum class LogMatch : std::uint8_t { none, name, path };

struct Project {
  std::filesystem::path root;
  Engine engine = Engine::unity;
  std::optional<std::string> version;
};
// The engine project an exported file lies in, nearest of 10 folders up.
std::optional<Project> detect_project(const std::filesystem::path& exported);
std::optional<std::string> unity_version_of(std::string_view project_version_txt);
std::optional<std::string> unreal_version_of(std::string_view uproject_text);
std::optional<std::string> godot_version_of(std::string_view project_godot_text);

struct Target {
  std::filesystem::path path;
  bool contains_export = false;
  Engine engine = Engine::unity;
};

struct Watch {
  std::uint64_t seq = 0;
  std::string format;
  std::filesystem::path path;
  FileNames names;
  bool bare_name_matching = false;
  std::vector<Target> targets;
  std::vector<LogReader> readers;
  WallTime exported_at;
  MonoTime started;
  std::optional<MonoTime> reached_at;
  Engine reach_engine = Engine::unity;
  std::uint64_t seconds_to_engine = 0;
  std::uint32_t log_warnings = 0;
  std::uint32_t log_errors = 0;
  std::array<std::uint32_t, kCategories> category_counts{};
  LogMatch log_match = LogMatch::none;
  std::optional<Engine> project_engine;
};

struct Times {
  WallTime wall;
  MonoTime mono;
};

// One poll of a watch: sidecar, new log lines, then (budget permitting) the
// project's assets. `cutoff`: the time a re-export of the same file closed it.
void poll(Watch& watch, const TailLines& lines, Times now, std::uint64_t& budget, std::optional<WallTime> cutoff);

// Properties of the "blender_export_report" event of a record (allow-listed).
nlohmann::json report_event(const nlohmann::json& record);
Event watch_outcome(const Watch& watch, bool reexported, std::uint64_t seconds_to_reexport, MonoTime now);
Event immediate_outcome(std::uint64_t seq, std::string_view format, std::optional<Engine> project, bool cap_reached);
std::uint64_t seconds_after(WallTime earlier, WallTime later);

// --- The task's state -----------------------------------------------------------

struct ExportBatch {
  std::optional<std::uint32_t> blender_pid;
  nlohmann::json exports;
};

struct Exports {
  std::optional<std::uint64_t> last_seq;
  std::vector<Watch> watches;
  std::vector<LogTail> tails;
  std::optional<std::uint32_t> blender_pid;
  std::uint64_t ticks = 0;

  // The batch's new records in seq order (the first batch of a process only
  // sets the baseline).
  std::vector<std::pair<std::uint64_t, nlohmann::json>> fresh(const ExportBatch& batch);
  void mark_tails(WallTime now);
  // One new record: its report, its project, its watch.
  void ingest(std::uint64_t seq, const nlohmann::json& record, const game_engines::Running& running, Times now,
              std::vector<Event>& events);
  // One interval tick with watches: poll all, finish the due ones.
  std::vector<Event> check(bool with_scan_budget, Times now);
};

// Where the home-based engine logs are looked for; tests point it elsewhere.
struct Homes {
  std::optional<std::filesystem::path> home;         // macOS places (Library/Logs)
  std::optional<std::filesystem::path> config_home;  // Linux places (unity3d/Editor.log)
};
Homes homes_from_environment();

void spawn(platform::desktop::AppHandle app, platform::async::Receiver<ExportBatch> batches);

namespace testing {
// Replaces the wall clock (none: restores it).
void set_wall_clock(std::function<WallTime()> clock);
// Runs before each blocking step of the task (tests make it throw).
void set_step_hook(std::function<void()> hook);
// Replaces the home folders of the engine logs (none: the environment's).
void set_homes(std::optional<Homes> homes);
// Tasks started by `spawn` that have not ended yet: a test waits for its task
// to end before the next one swaps the clocks and queues it shares.
int running_tasks();
}  // namespace testing

}  // namespace app_lib::core::blender::export_telemetry
