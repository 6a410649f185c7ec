#include "src/core/updater/diagnostics.h"

#include <charconv>
#include <fstream>
#include <limits>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "platform/json/json_text.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/app/commands.h"
#include "src/core/fs_atomic.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/rarur_process/registry.h"
#include "src/core/strict_json.h"
#include "src/core/updater/custom_updater.h"
#include "src/core/utc_time.h"
#include "src/core/utf8.h"

namespace app_lib::core::updater::diagnostics {

namespace {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
namespace sentry_init = logging::sentry_init;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kDiagnosticsLog = "app_lib::core::updater::diagnostics";
constexpr std::string_view kSchema = "windows_updater_install_v1";

template <class T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// --- Reading the file -----------------------------------------------------------------------

// Reads one record; any mismatch clears `ok` and the whole store reads as empty.
class Reader {
 public:
  bool ok = true;

  const json* required(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) {
      ok = false;
      return nullptr;
    }
    return &*it;
  }
  std::string string(const json& obj, const char* key) {
    const json* v = required(obj, key);
    if (v == nullptr || !v->is_string()) return fail<std::string>();
    return v->get<std::string>();
  }
  bool boolean(const json& obj, const char* key) {
    const json* v = required(obj, key);
    if (v == nullptr || !v->is_boolean()) return fail<bool>();
    return v->get<bool>();
  }
  std::uint64_t count(const json& obj, const char* key, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    const json* v = required(obj, key);
    if (v == nullptr) return 0;
    return unsigned_value(*v, max);
  }
  std::optional<std::string> opt_string(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return fail<std::optional<std::string>>();
    return it->get<std::string>();
  }
  std::optional<bool> opt_bool(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) return fail<std::optional<bool>>();
    return it->get<bool>();
  }
  std::optional<std::uint64_t> opt_count(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return unsigned_value(*it, std::numeric_limits<std::uint64_t>::max());
  }
  std::vector<std::string> strings(const json& obj, const char* key) {
    const json* v = required(obj, key);
    std::vector<std::string> out;
    if (v == nullptr || !v->is_array()) return fail<std::vector<std::string>>();
    for (const auto& item : *v) {
      if (!item.is_string()) return fail<std::vector<std::string>>();
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  template <class T>
  T fail() {
    ok = false;
    return T{};
  }

 private:
  std::uint64_t unsigned_value(const json& v, std::uint64_t max) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
        static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max) {
      return static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    return fail<std::uint64_t>();
  }
};

PathSnapshot read_path_snapshot(Reader& r, const json& v) {
  if (!v.is_object()) return r.fail<PathSnapshot>();
  return {r.string(v, "kind"), r.opt_string(v, "basename"), r.opt_string(v, "hash12"), r.opt_string(v, "redacted")};
}

std::optional<PendingUpdateAttempt> read_attempt(const json& v) {
  if (!v.is_object()) return std::nullopt;
  Reader r;
  PendingUpdateAttempt a;
  a.attempt_id = r.string(v, "attemptId");
  a.target_version = r.string(v, "targetVersion");
  a.current_version = r.string(v, "currentVersion");
  a.force_update = r.boolean(v, "forceUpdate");
  a.started_at = r.string(v, "startedAt");
  a.stage = r.string(v, "stage");
  a.stage_updated_at = r.string(v, "stageUpdatedAt");
  if (auto u = v.find("updateUrl"); u != v.end() && !u->is_null()) {
    if (!u->is_object()) return std::nullopt;
    a.update_url =
        UpdateUrlSnapshot{r.opt_string(*u, "host"), r.opt_string(*u, "pathTail"), r.opt_string(*u, "artifactKind")};
  }
  if (const json* exe = r.required(v, "exeAtAttempt")) a.exe_at_attempt = read_path_snapshot(r, *exe);
  if (auto b = v.find("blender"); b != v.end() && !b->is_null()) {
    if (!b->is_object()) return std::nullopt;
    BlenderAttemptSnapshot s;
    s.installed = r.strings(*b, "installed");
    s.running = r.strings(*b, "running");
    s.connected = r.opt_bool(*b, "connected");
    s.installed_count = r.count(*b, "installedCount");
    s.running_count = r.count(*b, "runningCount");
    s.has_unsupported_installed = r.boolean(*b, "hasUnsupportedInstalled");
    s.has_multiple_installed_versions = r.boolean(*b, "hasMultipleInstalledVersions");
    a.blender = std::move(s);
  }
  a.total_bytes = r.opt_count(v, "totalBytes");
  a.downloaded_bytes = r.opt_count(v, "downloadedBytes");
  a.failure_kind = r.opt_string(v, "failureKind");
  a.failure_hash12 = r.opt_string(v, "failureHash12");
  a.mismatch_reported_at = r.opt_string(v, "mismatchReportedAt");
  a.mismatch_reported_current_version = r.opt_string(v, "mismatchReportedCurrentVersion");
  a.launch_checks = static_cast<std::uint32_t>(r.count(v, "launchChecks", std::numeric_limits<std::uint32_t>::max()));
  if (!r.ok) return std::nullopt;
  return a;
}

// --- Executable path ---------------------------------------------------------------------------

struct FolderRow {
  const char* variable;
  std::string_view kind;
  std::string_view placeholder;
};

// Tried in order; a variable that is not set skips its row.
constexpr FolderRow kFolderTable[] = {
    {"ProgramW6432", "program_files", "%ProgramFiles%"},
    {"ProgramFiles", "program_files", "%ProgramFiles%"},
    {"ProgramFiles(x86)", "program_files_x86", "%ProgramFiles(x86)%"},
    {"LOCALAPPDATA", "local_appdata", "%LOCALAPPDATA%"},
    {"APPDATA", "roaming_appdata", "%APPDATA%"},
    {"TEMP", "temp", "%TEMP%"},
    {"TMP", "temp", "%TEMP%"},
    {"WINDIR", "windows", "%WINDIR%"},
    {"USERPROFILE", "user_profile", "%USERPROFILE%"},
};

std::string normalize_path_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '/')
      c = '\\';
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first row whose folder begins the path, with the folder's length.
std::optional<std::pair<const FolderRow*, std::size_t>> matching_row(std::string_view path_text) {
  const std::string normalized = normalize_path_text(path_text);
  for (const auto& row : kFolderTable) {
    const char* value = std::getenv(row.variable);
    if (value == nullptr) continue;
    const std::string folder = normalize_path_text(utf8::lossy(value));
    if (folder.empty()) continue;
    if (normalized.starts_with(folder)) return std::pair{&row, folder.size()};
  }
  return std::nullopt;
}

std::optional<std::string> last_normal_component(const fs::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    last = name;
  }
  if (!last || *last == "..") return std::nullopt;
  return utf8::lossy(*last);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string or_unknown(const std::optional<std::string>& v, std::string_view fallback) {
  return v ? *v : std::string(fallback);
}

std::string count_text(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "unknown"; }

std::optional<BlenderAttemptSnapshot> blender_snapshot(const UpdaterAttemptInput& input) {
  auto installed = dedupe_versions(input.blender_installed.value_or(std::vector<std::string>{}));
  auto running = dedupe_versions(input.blender_running.value_or(std::vector<std::string>{}));
  if (installed.empty() && running.empty() && !input.blender_connected) return std::nullopt;
  BlenderAttemptSnapshot s;
  s.installed_count = installed.size();
  s.running_count = running.size();
  for (const auto& v : installed)
    s.has_unsupported_installed = s.has_unsupported_installed || version_less_than(v, "4.2");
  s.has_multiple_installed_versions = installed.size() >= 2;
  s.installed = std::move(installed);
  s.running = std::move(running);
  s.connected = input.blender_connected;
  return s;
}

PendingUpdateAttempt fresh_attempt(std::string target_version, std::string current_version) {
  PendingUpdateAttempt a;
  a.attempt_id = logging::sentry::uuid_v4();
  a.target_version = std::move(target_version);
  a.current_version = std::move(current_version);
  a.started_at = now_string();
  a.stage_updated_at = now_string();
  a.exe_at_attempt = current_exe_snapshot();
  return a;
}

}  // namespace

// --- Records ---------------------------------------------------------------------------------

ordered_json to_json(const PathSnapshot& s) {
  ordered_json j;
  j["kind"] = s.kind;
  j["basename"] = or_null(s.basename);
  j["hash12"] = or_null(s.hash12);
  j["redacted"] = or_null(s.redacted);
  return j;
}

ordered_json to_json(const PendingUpdateAttempt& a) {
  ordered_json j;
  j["attemptId"] = a.attempt_id;
  j["targetVersion"] = a.target_version;
  j["currentVersion"] = a.current_version;
  j["forceUpdate"] = a.force_update;
  j["startedAt"] = a.started_at;
  j["stage"] = a.stage;
  j["stageUpdatedAt"] = a.stage_updated_at;
  if (a.update_url) {
    ordered_json u;
    u["host"] = or_null(a.update_url->host);
    u["pathTail"] = or_null(a.update_url->path_tail);
    u["artifactKind"] = or_null(a.update_url->artifact_kind);
    j["updateUrl"] = std::move(u);
  } else {
    j["updateUrl"] = nullptr;
  }
  j["exeAtAttempt"] = to_json(a.exe_at_attempt);
  if (a.blender) {
    ordered_json b;
    b["installed"] = a.blender->installed;
    b["running"] = a.blender->running;
    b["connected"] = or_null(a.blender->connected);
    b["installedCount"] = a.blender->installed_count;
    b["runningCount"] = a.blender->running_count;
    b["hasUnsupportedInstalled"] = a.blender->has_unsupported_installed;
    b["hasMultipleInstalledVersions"] = a.blender->has_multiple_installed_versions;
    j["blender"] = std::move(b);
  } else {
    j["blender"] = nullptr;
  }
  j["totalBytes"] = or_null(a.total_bytes);
  j["downloadedBytes"] = or_null(a.downloaded_bytes);
  j["failureKind"] = or_null(a.failure_kind);
  j["failureHash12"] = or_null(a.failure_hash12);
  j["mismatchReportedAt"] = or_null(a.mismatch_reported_at);
  j["mismatchReportedCurrentVersion"] = or_null(a.mismatch_reported_current_version);
  j["launchChecks"] = a.launch_checks;
  return j;
}

std::string store_text(const DiagnosticStore& store) {
  ordered_json j;
  j["lastAttempt"] = store.last_attempt ? to_json(*store.last_attempt) : ordered_json(nullptr);
  return platform::json::text(j, /*indent=*/2);
}

DiagnosticStore parse_store(std::string_view text) {
  auto parsed = strict_json::parse(text, {"lastAttempt",
                                          "lastAttempt.attemptId",
                                          "lastAttempt.targetVersion",
                                          "lastAttempt.currentVersion",
                                          "lastAttempt.forceUpdate",
                                          "lastAttempt.startedAt",
                                          "lastAttempt.stage",
                                          "lastAttempt.stageUpdatedAt",
                                          "lastAttempt.updateUrl",
                                          "lastAttempt.updateUrl.host",
                                          "lastAttempt.updateUrl.pathTail",
                                          "lastAttempt.updateUrl.artifactKind",
                                          "lastAttempt.exeAtAttempt",
                                          "lastAttempt.exeAtAttempt.kind",
                                          "lastAttempt.exeAtAttempt.basename",
                                          "lastAttempt.exeAtAttempt.hash12",
                                          "lastAttempt.exeAtAttempt.redacted",
                                          "lastAttempt.blender",
                                          "lastAttempt.blender.installed",
                                          "lastAttempt.blender.running",
                                          "lastAttempt.blender.connected",
                                          "lastAttempt.blender.installedCount",
                                          "lastAttempt.blender.runningCount",
                                          "lastAttempt.blender.hasUnsupportedInstalled",
                                          "lastAttempt.blender.hasMultipleInstalledVersions",
                                          "lastAttempt.totalBytes",
                                          "lastAttempt.downloadedBytes",
                                          "lastAttempt.failureKind",
                                          "lastAttempt.failureHash12",
                                          "lastAttempt.mismatchReportedAt",
                                          "lastAttempt.mismatchReportedCurrentVersion",
                                          "lastAttempt.launchChecks"});
  if (!parsed || !parsed->is_object()) return {};
  auto last = parsed->find("lastAttempt");
  if (last == parsed->end() || last->is_null()) return {};
  return {read_attempt(*last)};
}

// --- The file ---------------------------------------------------------------------------------

fs::path store_path() { return app::commands::get_vesk_data_folder_path() / kStoreFileName; }

DiagnosticStore read_store() {
  // One attempt's record; anything this large is not ours.
  auto text = platform::facts::read_small_file(store_path(), 4u << 20);
  if (!text) return {};
  return parse_store(*text);
}

std::expected<void, std::string> write_store(const DiagnosticStore& store) {
  const fs::path path = store_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  const std::string text = store_text(store);
  auto written = fs_atomic::replace_file_contents(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) return std::unexpected(std::error_code(written.error(), std::generic_category()).message());
  return {};
}

std::mutex& store_mutex() {
  static std::mutex mu;
  return mu;
}

std::string timestamp_text(std::chrono::system_clock::time_point t) { return utc_time::rfc3339(t); }

std::string now_string() { return timestamp_text(std::chrono::system_clock::now()); }

// --- Where the executable lies -------------------------------------------------------------------

std::optional<fs::path> current_exe_path() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

PathSnapshot path_snapshot(const std::optional<fs::path>& path) {
  if (!path) return {"unknown", std::nullopt, std::nullopt, std::nullopt};
  const std::string text = utf8::lossy(path->native());
  PathSnapshot s;
  const auto row = matching_row(text);
  if (!text.empty() && text.front() == '/') {
    s.kind = macos_bundle_location(text);
  } else {
    s.kind = row ? row->first->kind : "relative_or_command";
  }
  s.basename = last_normal_component(*path);
  s.hash12 = rarur_process::registry::diagnostic_hash(text);
  if (row) {
    std::string tail = text.substr(std::min(row->second, text.size()));
    for (char& c : tail) {
      if (c == '/') c = '\\';
    }
    s.redacted = std::string(row->first->placeholder) + tail;
  } else {
    s.redacted = fmt::format("<{}:{}>", s.basename.value_or("unknown"), *s.hash12);
  }
  return s;
}

PathSnapshot current_exe_snapshot() { return path_snapshot(current_exe_path()); }

std::string_view macos_bundle_location(std::string_view path) {
  if (path.find("/AppTranslocation/") != std::string_view::npos) return "app_translocation";
  if (path.starts_with("/Applications/")) return "applications";
  if (path.starts_with("/Volumes/")) return "external_volume";
  if (path.starts_with("/Users/")) {
    return path.find("/Applications/") != std::string_view::npos ? "user_applications" : "user_home";
  }
  if (path.starts_with("/private/var/folders/") || path.starts_with("/var/folders/")) return "temp";
  return "other_absolute";
}

// --- Versions and the machine snapshot ------------------------------------------------------------

std::array<std::uint32_t, 4> parse_version_parts(std::string_view text) {
  std::array<std::uint32_t, 4> parts{};
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size() && n < parts.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + i, value);
    parts[n++] = ec == std::errc() ? value : 0;
  }
  return parts;
}

bool version_less_than(std::string_view a, std::string_view b) {
  return custom_updater::CustomUpdater::is_update_available(a, b);
}

std::vector<std::string> dedupe_versions(const std::vector<std::string>& versions) {
  std::vector<std::string> out;
  for (const auto& v : versions) {
    const std::string_view t = trim(v);
    if (t.empty()) continue;
    if (std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.emplace_back(t);
  }
  return out;
}

std::string_view diagnose_machine_state(std::string_view current_version, std::string_view target_version) {
  return version_less_than(current_version, target_version) ? "target_not_registered_after_attempt"
                                                            : "target_version_reached";
}

MachineSnapshot collect_machine_snapshot(std::string_view current_version, std::string_view target_version) {
  return {current_exe_snapshot(), {}, {}, std::string(diagnose_machine_state(current_version, target_version))};
}

// --- Attempt and stage reports ------------------------------------------------------------------

std::string normalize_stage(std::string_view stage) {
  std::string out;
  for (std::size_t i = 0; i < stage.size(); ++i) {
    const auto c = static_cast<unsigned char>(stage[i]);
    if (c >= 0x80) {
      if ((c & 0xC0) != 0x80) out.push_back('_');  // one mark per character, not per byte
      continue;
    }
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
  }
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('_');
  out = out.substr(first, last - first + 1);
  if (out.size() > 64) out.resize(64);
  return out;
}

std::string_view failure_kind(std::string_view lowered) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"cancel", "authorization_or_user_cancelled"},
      {"denied", "authorization_or_user_cancelled"},
      {"permission", "authorization_or_user_cancelled"},
      {"signature", "signature_verification_failed"},
      {"network", "download_failed"},
      {"request", "download_failed"},
      {"download", "download_failed"},
      {"msi", "installer_failed"},
      {"install", "installer_failed"},
  };
  for (const auto& [word, kind] : kTable) {
    if (lowered.find(word) != std::string_view::npos) return kind;
  }
  return "unknown";
}

std::optional<UpdateUrlSnapshot> url_snapshot(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  auto parsed = boost::urls::parse_absolute_uri(*url);
  if (!parsed) return std::nullopt;
  UpdateUrlSnapshot s;
  if (parsed->has_authority() && !parsed->encoded_host().empty()) s.host = std::string(parsed->encoded_host());
  for (auto segment : parsed->encoded_segments()) {
    if (!segment.empty()) s.path_tail = std::string(segment);
  }
  if (s.path_tail) {
    if (auto dot = s.path_tail->rfind('.'); dot != std::string::npos) {
      s.artifact_kind = lower_ascii(std::string_view(*s.path_tail).substr(dot + 1));
    }
  }
  return s;
}

sentry_init::JsonMap tags_for_attempt(const PendingUpdateAttempt& a, const MachineSnapshot& m) {
  return {
      {"diagnostic_schema", std::string(kSchema)},
      {"platform", std::string(platform::facts::os_name())},
      {"app_version", a.current_version},
      {"target_version", a.target_version},
      {"force_update", a.force_update},
      {"last_stage", a.stage},
      {"exe_path_kind", m.exe.kind},
      {"diagnosis_guess", m.diagnosis_guess},
  };
}

sentry_init::JsonMap extras_for_attempt(const PendingUpdateAttempt& a, const MachineSnapshot& m) {
  return {
      {"attempt", json::parse(to_json(a).dump())},
      {"current_exe", json::parse(to_json(m.exe).dump())},
      {"registry_candidates", json(m.registry_candidates)},
      {"recent_msi_events", json(m.installer_events)},
  };
}

std::expected<void, std::string> record_updater_install_stage(const UpdaterStageInput& input,
                                                              std::string_view app_version) {
  std::lock_guard lock(store_mutex());
  DiagnosticStore store = read_store();
  PendingUpdateAttempt a = store.last_attempt ? std::move(*store.last_attempt)
                                              : fresh_attempt(input.target_version, std::string(app_version));
  if (!trim(input.target_version).empty()) {
    a.target_version = input.target_version;
  }
  a.stage = normalize_stage(input.stage);
  a.stage_updated_at = now_string();
  if (input.total_bytes) a.total_bytes = input.total_bytes;
  if (input.downloaded_bytes) a.downloaded_bytes = input.downloaded_bytes;
  if (input.error) {
    a.failure_kind = std::string(failure_kind(lower_ascii(*input.error)));
    a.failure_hash12 = rarur_process::registry::diagnostic_hash(*input.error);
  }
  log::info(kDiagnosticsLog,
            "[updater-diagnostics] diagnostic_schema={} event=install_stage attempt_id={} stage={} current_version={} "
            "target_version={} downloaded_bytes={} total_bytes={} failure_kind={} failure_hash12={}",
            kSchema, a.attempt_id, a.stage, a.current_version, a.target_version, count_text(a.downloaded_bytes),
            count_text(a.total_bytes), or_unknown(a.failure_kind, "none"), or_unknown(a.failure_hash12, "none"));
  store.last_attempt = a;
  if (auto written = write_store(store); !written) return written;
  if (a.stage.find("failed") != std::string::npos) {
    const MachineSnapshot machine = collect_machine_snapshot(a.current_version, a.target_version);
    const auto tags = tags_for_attempt(a, machine);
    const auto extras = extras_for_attempt(a, machine);
    std::optional<std::string_view> detail;
    if (input.error) detail = *input.error;
    sentry_init::capture_handled_error_with_context("updater", "download_or_install_failed", detail, &tags, &extras);
  }
  return {};
}

std::expected<ordered_json, std::string> record_updater_install_attempt(const UpdaterAttemptInput& input,
                                                                        std::string_view app_version) {
  std::lock_guard lock(store_mutex());
  const std::string current = input.current_version ? *input.current_version : std::string(app_version);
  const PathSnapshot exe = current_exe_snapshot();
  auto blender = blender_snapshot(input);
  const MachineSnapshot machine = collect_machine_snapshot(current, input.target_version);

  PendingUpdateAttempt a;
  a.attempt_id = logging::sentry::uuid_v4();
  a.target_version = input.target_version;
  a.current_version = current;
  a.force_update = input.force_update;
  a.started_at = now_string();
  a.stage = "install_attempt_started";
  a.stage_updated_at = now_string();
  a.update_url = url_snapshot(input.update_url);
  a.exe_at_attempt = exe;
  a.blender = blender;

  if (auto written = write_store(DiagnosticStore{a}); !written) return std::unexpected(written.error());

  log::info(kDiagnosticsLog,
            "[updater-diagnostics] diagnostic_schema={} event=install_attempt_started attempt_id={} current_version={} "
            "target_version={} force_update={} exe_kind={} exe_basename={} exe_hash12={} registry_candidates={} "
            "diagnosis_guess={} blender_installed_count={} blender_running_count={} blender_connected={}",
            kSchema, a.attempt_id, current, a.target_version, a.force_update ? "true" : "false", exe.kind,
            or_unknown(exe.basename, "unknown"), or_unknown(exe.hash12, "unknown"), machine.registry_candidates.size(),
            machine.diagnosis_guess, blender ? blender->installed_count : 0, blender ? blender->running_count : 0,
            blender && blender->connected ? (*blender->connected ? "true" : "false") : "unknown");

  if (input.force_update) {
    const auto tags = tags_for_attempt(a, machine);
    const auto extras = extras_for_attempt(a, machine);
    sentry_init::capture_handled_warning_with_context("updater", "install_attempt_started",
                                                      "forced updater install attempt started", &tags, &extras);
  }

  ordered_json response;
  response["attemptId"] = a.attempt_id;
  response["targetVersion"] = input.target_version;
  response["currentVersion"] = current;
  response["forceUpdate"] = input.force_update;
  response["exe"] = to_json(exe);
  response["registryCandidateCount"] = machine.registry_candidates.size();
  response["diagnosisGuess"] = machine.diagnosis_guess;
  return response;
}

namespace {

template <class T>
std::expected<T, std::string> member(const desktop::Invoke& inv, const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if constexpr (desktop::detail::is_optional<T>::value) return T{};
    return std::unexpected(desktop::detail::invalid_args(inv, "input", fmt::format("missing field `{}`", key)));
  }
  auto v = desktop::detail::convert<T>(*it);
  if (!v) return std::unexpected(desktop::detail::invalid_args(inv, "input", v.error()));
  return v;
}

}  // namespace

desktop::CommandResult record_updater_install_stage_command(desktop::Invoke& inv) {
  auto raw = desktop::arg<json>(inv, "input");
  if (!raw) return std::unexpected(json(raw.error()));
  if (!raw->is_object()) {
    return std::unexpected(json(
        desktop::detail::invalid_args(inv, "input", desktop::detail::invalid_type(*raw, "struct UpdaterStageInput"))));
  }
  auto stage = member<std::string>(inv, *raw, "stage");
  if (!stage) return std::unexpected(json(stage.error()));
  auto target = member<std::string>(inv, *raw, "targetVersion");
  if (!target) return std::unexpected(json(target.error()));
  auto downloaded = member<std::optional<std::uint64_t>>(inv, *raw, "downloadedBytes");
  if (!downloaded) return std::unexpected(json(downloaded.error()));
  auto total = member<std::optional<std::uint64_t>>(inv, *raw, "totalBytes");
  if (!total) return std::unexpected(json(total.error()));
  auto error = member<std::optional<std::string>>(inv, *raw, "error");
  if (!error) return std::unexpected(json(error.error()));
  auto r = record_updater_install_stage(
      UpdaterStageInput{std::move(*stage), std::move(*target), *downloaded, *total, std::move(*error)},
      inv.app().config().version);
  if (!r) return std::unexpected(json(r.error()));
  return json(nullptr);
}

desktop::TextResult record_updater_install_attempt_command(desktop::Invoke& inv) {
  UpdaterAttemptInput input;
  auto target = desktop::arg<std::string>(inv, "targetVersion");
  if (!target) return std::unexpected(json(target.error()));
  auto current = desktop::arg<std::optional<std::string>>(inv, "currentVersion");
  if (!current) return std::unexpected(json(current.error()));
  auto url = desktop::arg<std::optional<std::string>>(inv, "updateUrl");
  if (!url) return std::unexpected(json(url.error()));
  auto force = desktop::arg<bool>(inv, "forceUpdate");
  if (!force) return std::unexpected(json(force.error()));
  auto installed = desktop::arg<std::optional<std::vector<std::string>>>(inv, "blenderInstalled");
  if (!installed) return std::unexpected(json(installed.error()));
  auto running = desktop::arg<std::optional<std::vector<std::string>>>(inv, "blenderRunning");
  if (!running) return std::unexpected(json(running.error()));
  auto connected = desktop::arg<std::optional<bool>>(inv, "blenderConnected");
  if (!connected) return std::unexpected(json(connected.error()));
  input = {std::move(*target),    std::move(*current), std::move(*url), *force,
           std::move(*installed), std::move(*running), *connected};
  auto r = record_updater_install_attempt(input, inv.app().config().version);
  if (!r) return std::unexpected(json(r.error()));
  // As text: a JSON value would reach the page with its members sorted.
  return desktop::JsonText{r->dump()};
}

// --- Launch provenance --------------------------------------------------------------------------

void push_env_path(std::vector<fs::path>& list, const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return;
  list.emplace_back(value);
}

LaunchPathRoots LaunchPathRoots::from_environment() {
  LaunchPathRoots roots;
  roots.applications.emplace_back(platform::facts::env_or("QUORREL_APPLICATIONS_DIR", "/Applications"));
  push_env_path(roots.user_profile, "HOME");
  push_env_path(roots.temp, "TEMP");
  push_env_path(roots.temp, "TMP");
  std::error_code ec;
  auto system_temp = fs::temp_directory_path(ec);
  if (!ec) roots.temp.push_back(system_temp);
  return roots;
}

namespace {

// Whole components, compared literally: /Applications is not a prefix of /ApplicationsOld/x.
bool has_prefix(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
    ++p;
  }
  return true;
}

}  // namespace

ExtensionIntegrityLaunchProvenance compute_launch_provenance(const std::optional<fs::path>& exe,
                                                             const LaunchPathRoots& roots) {
  if (!exe) return {"unknown", "unknown", "not_applicable"};
  const std::pair<std::string_view, const std::vector<fs::path>*> order[] = {
      {"program_files", &roots.program_files}, {"applications", &roots.applications},
      {"local_appdata", &roots.local_appdata}, {"temp", &roots.temp},
      {"user_profile", &roots.user_profile},
  };
  std::string_view kind = "other";
  for (const auto& [name, list] : order) {
    for (const auto& folder : *list) {
      if (folder.empty()) continue;
      if (has_prefix(*exe, folder)) {
        kind = name;
        break;
      }
    }
    if (kind != "other") break;
  }
  std::string_view name_class = "unknown";
  if (exe->has_filename()) {
    const std::string name = exe->filename().string();
    if (utf8::lossy(name) == name) name_class = name == "quorrel" ? "canonical" : "noncanonical";
  }
  return {kind, name_class, "not_applicable"};
}

const ExtensionIntegrityLaunchProvenance& extension_integrity_launch_provenance() {
  static auto& value = *platform::lifetime::keep_until_exit<const ExtensionIntegrityLaunchProvenance>(
      compute_launch_provenance(current_exe_path(), LaunchPathRoots::from_environment()));
  return value;
}

}  // namespace app_lib::core::updater::diagnostics
