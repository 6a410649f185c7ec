#pragma once
// What the machine kept about an exit of the watched Blender: Blender's own
// crash text file, the newest macOS crash report for Blender (".ips") and the
// newest memory-pressure kill report ("JetsamEvent"), turned into tags and
// extras for the exit report, plus a log line with the redacted tail of the
// crash text.
//
//   auto evidence = crash_evidence::collect(last_alive_at);   // blocks ~6 s
//   tags = evidence.tags; extras = evidence.extras;
//
// On this platform Blender writes "<name>.crash.txt" into the temporary
// folder, so that is where crash text files are looked for; the macOS report
// folders under HOME are read as well (they exist only where copied there).
// The temporary folder is writable by everyone: a file is read only when it
// is a regular file of this user that opens without following a link.
// Blocking; runs on the exit report's own thread. No shared state.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::core::blender::crash_evidence {

inline constexpr std::string_view kLogTarget = "blender_crash_file";
inline constexpr std::chrono::seconds kEvidenceWait{6};
inline constexpr std::chrono::seconds kWindowBefore{60};
inline constexpr std::size_t kReadCap = 4 * 1024 * 1024;
inline constexpr std::size_t kLoggedTail = 16384;
inline constexpr std::size_t kMostFrames = 8;

using WallTime = std::chrono::system_clock::time_point;

struct CrashEvidence {
  std::optional<std::string> record_kind;
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  nlohmann::ordered_json extras = nlohmann::ordered_json::object();

  // Adds the tag only when the key is not there yet: the first source wins.
  void tag(const std::string& key, nlohmann::ordered_json value);
  void top_frame(const std::vector<std::string>& frames);
  void extra(const std::string& key, nlohmann::ordered_json value);
};

struct CrashFileFacts {
  std::vector<std::string> frames;  // the kept frames, at most 8
  std::optional<std::string> blender_version;
  std::optional<std::string> signal;
  std::uint64_t python_frames = 0;
  std::uint64_t operators = 0;
};

struct IpsCrash {
  std::vector<std::string> frames;
  std::optional<std::string> exception_type;
  std::optional<std::string> signal;
  std::optional<std::string> termination;
};

struct Jetsam {
  std::optional<std::uint64_t> blender_resident_mb;
  std::optional<std::uint64_t> blender_lifetime_max_mb;
  std::optional<std::string> largest_process;
  std::optional<std::string> blender_reason;
  std::uint64_t processes_killed = 0;
  bool blender_largest = false;
};

// Where the three sources are looked for.
struct Places {
  std::vector<std::filesystem::path> crash_text_folders;  // temporary folder, then /tmp
  std::vector<std::filesystem::path> report_folders;      // ~/Library/..., /Library/...
  std::string home;                                       // replaced by "~" in the logged tail
  static Places system();
};

// The file's text, at most 4 MiB, invalid UTF-8 replaced; none when it cannot
// be opened as a regular file of this user without following a link.
std::optional<std::string> read_capped(const std::filesystem::path& path);
// The first 80 characters.
std::string truncate(std::string_view text);
// The creation time (birth time; the modification time where the file
// system keeps none) of the entry itself, never of a link's target.
std::optional<WallTime> creation_time(const std::filesystem::path& path);
// Of the regular files of this user whose name passes the test and that were
// created at or after `since`, the latest created (the last met among equals).
std::optional<std::filesystem::path> newest_matching(const std::vector<std::filesystem::path>& folders, WallTime since,
                                                     const std::function<bool(std::string_view)>& name_test);

// A backtrace line to "module symbol"; none when it holds no frame.
std::optional<std::string> native_frame(std::string_view line);
CrashFileFacts parse_crash_text(std::string_view text);
// The JSON after a report's header line; none without a line break or with invalid JSON.
std::optional<nlohmann::json> ips_body(std::string_view text);
IpsCrash parse_ips_crash(const nlohmann::json& body);
// None when "processes" is not an array.
std::optional<Jetsam> parse_jetsam(const nlohmann::json& body);

// The three rule sets, applied to the evidence.
void add_crash_text(CrashEvidence& evidence, std::string_view text, std::string_view home);
void add_ips_crash(CrashEvidence& evidence, const IpsCrash& crash);
void add_jetsam(CrashEvidence& evidence, const Jetsam& jetsam);

// Waits 6 s on the toolkit's clock, then reads the files created at most
// 60 s before `exit_time`. Always answers; "crash_record" is always tagged.
CrashEvidence collect(WallTime exit_time, const Places& places = Places::system());

}  // namespace app_lib::core::blender::crash_evidence
