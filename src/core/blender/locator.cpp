/*
 * Finds the Blender executable to use by trying sources in order: a usable override, a single
 * running executable of a supported version, the highest-numbered bundle on disk, and last
 * whichever running Blender ranks first. Versions come from bundle names, from the process scan,
 * or from running the executable with "--version". The cached probes keep successful answers in
 * one mutex-guarded map for the life of the process, shared by the coroutine and the blocking
 * entry points. Coroutines hand those blocking runs to off_worker, while the plain functions block
 * their caller.
 */
#include "src/core/blender/locator.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "platform/facts/facts.h"
#include "platform/text/ascii.h"
#include "src/core/blender/process.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/utf8.h"

namespace app_lib::core::blender::locator {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// Succeeds only when from_chars consumes the whole text, so "2 LTS", "+4" and a number above
// 4294967295 all give nullopt.
std::optional<std::uint32_t> u32(std::string_view text) {
  std::uint32_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Unlike std::isspace, this does not depend on the locale and is defined for negative char values,
// which bytes of non-ASCII UTF-8 text can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Guards each access to cache(). It is held for a lookup or an insertion, not while a Blender
// runs, so a slow probe does not hold up hits for other executables.
std::mutex g_cache_mu;
// Allocated on first use and never freed, so a probe still running on another thread at process
// exit cannot meet a destroyed map.
std::map<fs::path, ParsedBlenderVersion>& cache() {
  static auto* c = new std::map<fs::path, ParsedBlenderVersion>();
  return *c;
}

// Returns a copy made under the lock, so the caller holds no reference into the shared map.
std::optional<ParsedBlenderVersion> cached(const fs::path& exe) {
  std::lock_guard lock(g_cache_mu);
  auto it = cache().find(exe);
  if (it == cache().end()) return std::nullopt;
  return it->second;
}

void store(const fs::path& exe, const ParsedBlenderVersion& v) {
  std::lock_guard lock(g_cache_mu);
  cache()[exe] = v;
}

// Only successes are stored: a Blender that timed out or failed is run again at the next request.
// Two threads that miss together both run the executable, and the later result replaces the
// earlier one. The key is the path as given, so a symlink and its target have separate entries.
std::expected<ParsedBlenderVersion, ProbeFailure> probe_cached_blocking(const fs::path& exe) {
  if (auto hit = cached(exe)) return *hit;
  auto v = read_blender_version_blocking(exe, kProbeLimit);
  if (v) store(exe, *v);
  return v;
}

// Runs blocking work off the runtime's workers when there is a runtime.
template <class F>
awaitable<std::invoke_result_t<F&>> off_worker(F f) {
  if (auto rt = platform::async::Handle::try_current()) {
    // f is not moved into the job because it is still needed below: when the join yields no
    // result, f runs on the calling thread, as it does without a runtime. So f must tolerate a
    // second call.
    auto job = rt->spawn_blocking(f);
    auto done = co_await job.join();
    if (done) co_return std::move(*done);
  }
  co_return f();
}

// An unknown version sorts as 0.0, so a bundle without a readable version is picked from disk only
// when no other has a version above that.
auto version_key(const std::optional<MajorMinor>& v) { return v.value_or(MajorMinor{0, 0}); }

// The space is required, which keeps "Blender.app" out of the folder scan; find_all_blenders adds
// that bundle by itself, so it is listed once.
bool bundle_name(std::string_view name) { return name.starts_with("Blender ") && name.ends_with(".app"); }

void log_resolved_install(std::string_view source, const fs::path& exe) {
  log::info(kLogTarget, "[blender-installer] source={} resolved_exe={}", source, exe.string());
}

void record_running_process_resolution() {
  if (logging::sentry_init::sentry_active()) {
    logging::sentry::configure_scope(
        [](logging::sentry::Scope& s) { s.set_tag("blender_install_source", "running_process"); });
  }
  logging::sentry::Breadcrumb crumb;
  crumb.category = "blender.install_resolution";
  crumb.message = "Blender resolved from a running process";
  crumb.level = logging::sentry::Level::Info;
  logging::sentry::add_breadcrumb(std::move(crumb));
}

// Several processes of one executable count once, and executables gone since the scan do not
// count. Two processes of /opt/a and one of /opt/b give 2.
std::size_t distinct_running_exe_count(const std::vector<AdmittedRunningBlender>& admitted) {
  std::vector<fs::path> seen;
  for (const auto& a : admitted) {
    if (a.executable_exists() && std::find(seen.begin(), seen.end(), a.executable) == seen.end()) {
      seen.push_back(a.executable);
    }
  }
  return seen.size();
}

}  // namespace

std::string_view probe_failure_text(ProbeFailure f) {
  switch (f) {
    case ProbeFailure::timeout: return "timeout";
    case ProbeFailure::spawn_error: return "spawn_error";
    case ProbeFailure::nonzero_exit: return "nonzero_exit";
    case ProbeFailure::parse_error: return "parse_error";
  }
  return "parse_error";
}

std::optional<MajorMinor> parse_major_minor(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(dot + 1);
  auto major = u32(text.substr(0, dot));
  auto minor = u32(rest.substr(0, rest.find('.')));
  if (!major || !minor) return std::nullopt;
  return MajorMinor{*major, *minor};
}

// The word matches in any ASCII case and the space is optional: "blender4.2" and "Blender 4.2.app"
// both give {4, 2}. "Blender 4.2 copy.app" gives nullopt, since "2 copy" is not a number.
std::optional<MajorMinor> version_from_dir_name(std::string_view name) {
  if (name.ends_with(".app")) name.remove_suffix(4);
  if (name.size() < 7 || platform::text::to_ascii_lower(std::string(name.substr(0, 7))) != "blender") {
    return std::nullopt;
  }
  std::string_view rest = name.substr(7);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  return parse_major_minor(rest);
}

// 4.2 is the lowest version accepted: 4.1 fails, 5.0 passes. An install without a version is never
// supported, even if its executable would print a good one.
bool is_supported_version(const BlenderInstall& install) {
  if (!install.version) return false;
  auto [major, minor] = *install.version;
  return major > 4 || (major == 4 && minor >= 2);
}

std::expected<ParsedBlenderVersion, ProbeFailure> parse_version_output(std::string_view output) {
  // The views below point into this string, so it must outlive them; the result copies its own
  // part.
  std::string text = utf8::lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Moving on before the checks lets a rejected line simply fall through to the next. A last
    // line without a newline empties rest and ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = utf8::trim(line);
    if (!line.starts_with("Blender ")) continue;
    std::string_view word = line.substr(8);
    while (!word.empty() && is_space(word.front())) word.remove_prefix(1);
    std::size_t end = 0;
    while (end < word.size() && !is_space(word[end])) ++end;
    word = word.substr(0, end);
    while (word.starts_with('v')) word.remove_prefix(1);
    // Keeps the leading digits and dots, so "4.3.0-beta" becomes "4.3.0". A line such as "Blender
    // banner" leaves nothing here, fails to parse, and the search goes on.
    std::size_t keep = 0;
    while (keep < word.size() && ((word[keep] >= '0' && word[keep] <= '9') || word[keep] == '.')) ++keep;
    std::string_view prefix = word.substr(0, keep);
    if (auto mm = parse_major_minor(prefix)) return ParsedBlenderVersion{std::string(prefix), mm->first, mm->second};
  }
  return std::unexpected(ProbeFailure::parse_error);
}

// Bypasses the cache, and blocks until the executable ends or the limit passes.
std::expected<ParsedBlenderVersion, ProbeFailure> read_blender_version_blocking(const fs::path& exe,
                                                                                std::chrono::milliseconds limit) {
  // A bare name would be looked up in PATH; an executable path is run as given.
  std::string program = exe.has_parent_path() ? exe.string() : "./" + exe.string();
  auto run = process::run_capture_blocking(program, {"--version"},
                                           process::limit_from_environment(kVersionTimeoutVariable, limit));
  using End = process::CapturedRun::End;
  // Output is parsed only after a normal end, so a version printed before a failing exit is not
  // used.
  switch (run.end) {
    case End::timeout: return std::unexpected(ProbeFailure::timeout);
    case End::spawn_error: return std::unexpected(ProbeFailure::spawn_error);
    case End::nonzero_exit: return std::unexpected(ProbeFailure::nonzero_exit);
    case End::ok: break;
  }
  return parse_version_output(run.output);
}

awaitable<std::expected<ParsedBlenderVersion, ProbeFailure>> read_blender_version_result(
    fs::path exe, std::chrono::milliseconds limit) {
  auto probe = [exe, limit] { return read_blender_version_blocking(exe, limit); };
  auto job = off_worker(std::move(probe));
  co_return co_await std::move(job);
}

awaitable<std::expected<ParsedBlenderVersion, ProbeFailure>> cached_blender_version_result(fs::path exe) {
  // A hit is answered without leaving the current thread. On a miss, probe_cached_blocking looks
  // again, so a probe that finished meanwhile is reused.
  if (auto hit = cached(exe)) co_return *hit;
  auto probe = [exe] { return probe_cached_blocking(exe); };
  auto job = off_worker(std::move(probe));
  co_return co_await std::move(job);
}

awaitable<std::expected<ParsedBlenderVersion, ProbeFailure>> cached_blender_exe_version(fs::path exe) {
  co_return co_await cached_blender_version_result(std::move(exe));
}

awaitable<std::expected<MajorMinor, ProbeFailure>> probe_blender_version_result(fs::path exe) {
  auto v = co_await cached_blender_version_result(std::move(exe));
  if (!v) co_return std::unexpected(v.error());
  co_return MajorMinor{v->major, v->minor};
}

// On a miss this blocks for the whole probe, so a coroutine should reach it through off_worker, as
// the resolution below does.
std::expected<MajorMinor, ProbeFailure> probe_blender_exe_version(const fs::path& exe) {
  auto v = probe_cached_blocking(exe);
  if (!v) return std::unexpected(v.error());
  return MajorMinor{v->major, v->minor};
}

fs::path applications_dir() { return platform::facts::env_or(kApplicationsDirVariable, kDefaultApplicationsDir); }

// Lists bundles in ascending order, best last, and starts no executable.
std::vector<BlenderInstall> find_all_blenders() {
  std::vector<BlenderInstall> found;
  const fs::path apps = applications_dir();
  std::error_code ec;
  fs::path plain = apps / "Blender.app/Contents/MacOS/Blender";
  if (fs::is_regular_file(plain, ec)) found.push_back({plain, std::nullopt});
  // With the error-code overloads a missing or unreadable folder does not throw: the loop ends,
  // and what was found before stays in the list.
  for (auto it = fs::directory_iterator(apps, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!utf8::valid(name) || !bundle_name(name)) continue;
    fs::path exe = it->path() / "Contents/MacOS/Blender";
    std::error_code fec;
    if (fs::is_regular_file(exe, fec)) found.push_back({exe, version_from_dir_name(name)});
  }
  // Numbers are compared as pairs, so 4.10 ranks above 4.9, which a text comparison would reverse.
  // The path breaks ties, making the result independent of directory order.
  std::stable_sort(found.begin(), found.end(), [](const BlenderInstall& a, const BlenderInstall& b) {
    auto va = version_key(a.version);
    auto vb = version_key(b.version);
    if (va != vb) return va < vb;
    return a.path.native() < b.path.native();
  });
  return found;
}

// The newest by name, not necessarily a supported one: a lone "Blender 3.6.app" is returned, so
// the caller has to check the version.
std::optional<BlenderInstall> find_blender() {
  auto all = find_all_blenders();
  if (all.empty()) return std::nullopt;
  return all.back();
}

// A folder or a missing file counts as no override, so resolution moves on to the other sources.
// The version stays unknown because nothing is run here.
std::optional<BlenderInstall> install_from_override(const std::optional<std::string>& override_path) {
  if (!override_path || override_path->empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*override_path, ec)) return std::nullopt;
  return BlenderInstall{*override_path, std::nullopt};
}

bool is_windows_store_package_path(const fs::path& path) {
  for (const auto& part : path) {
    std::string text = utf8::path_text(part);
    std::string_view rest = text;
    // On POSIX a path splits only at "/", so a Windows path with backslashes arrives as one part
    // and is split again here. Whole names must match: "WindowsApps" does, "WindowsAppsOld" does
    // not.
    for (;;) {
      auto slash = rest.find('\\');
      if (platform::text::to_ascii_lower(std::string(rest.substr(0, slash))) == "windowsapps") return true;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return false;
}

bool launchable_path_exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow the link, so a symlink counts even when its target cannot be
  // resolved.
  auto st = fs::symlink_status(path, ec);
  if (ec) return false;
  return fs::is_regular_file(st) || fs::is_symlink(st);
}

bool AdmittedRunningBlender::executable_exists() const {
  std::error_code ec;
  if (fs::is_regular_file(executable, ec)) return true;
  return via_alias && launchable_path_exists(executable);
}

std::vector<AdmittedRunningBlender> admit_running_candidates(const std::vector<process::RunningBlender>& running,
                                                             std::optional<fs::path>& skipped) {
  std::vector<AdmittedRunningBlender> admitted;
  std::optional<fs::path> first_skipped;
  for (const auto& r : running) {
    if (!is_windows_store_package_path(r.exe)) {
      admitted.push_back({r.exe, r.version, false});
      continue;
    }
    log::info(kLogTarget,
              "[blender-installer] skipping Microsoft Store Blender {}: Quorrel cannot launch it directly and {}",
              r.exe, "no execution alias found at the WindowsApps path");
    logging::sentry::Breadcrumb crumb;
    crumb.category = "blender.store_blender_skipped";
    crumb.level = logging::sentry::Level::Info;
    crumb.data = {{"alias_present", false}};
    logging::sentry::add_breadcrumb(std::move(crumb));
    if (!first_skipped) first_skipped = r.exe;
  }
  // Written only when something was running and all of it was skipped. Otherwise the caller's
  // value is left alone, so it should be empty on entry.
  if (admitted.empty() && !running.empty()) skipped = first_skipped;
  return admitted;
}

std::optional<BlenderInstall> select_admitted_running_install_with(const std::vector<AdmittedRunningBlender>& admitted,
                                                                   const VersionProbe& probe) {
  // One entry per executable, so each is probed once. It keeps the highest version the scan
  // reported: unknown, 4.1 and 4.3 for the same path end as 4.3.
  std::map<fs::path, std::optional<MajorMinor>> groups;
  for (const auto& a : admitted) {
    if (!a.executable_exists()) continue;
    auto [it, fresh] = groups.emplace(a.executable, a.version);
    if (!fresh && a.version && (!it->second || *a.version > *it->second)) it->second = a.version;
  }
  std::vector<BlenderInstall> candidates;
  for (auto& [path, version] : groups) {
    // What the executable prints outranks the scan's version, which is only the fallback for a
    // failed probe. The probes run one after another, so their waits add up.
    auto probed = probe(path);
    candidates.push_back({path, probed ? std::optional<MajorMinor>(*probed) : version});
  }
  // Best first, the reverse of find_all_blenders: supported, then known, then higher version, then
  // path. Versions 4.1, unknown and 5.0 end as 5.0, 4.1, unknown.
  std::stable_sort(candidates.begin(), candidates.end(), [](const BlenderInstall& a, const BlenderInstall& b) {
    bool sa = is_supported_version(a), sb = is_supported_version(b);
    if (sa != sb) return sa;
    if (a.version.has_value() != b.version.has_value()) return a.version.has_value();
    if (a.version && b.version && *a.version != *b.version) return *a.version > *b.version;
    return a.path.native() < b.path.native();
  });
  if (candidates.size() > 1) {
    std::string all;
    for (const auto& c : candidates) all += (all.empty() ? "" : ", ") + c.path.string();
    log::info(kLogTarget, "[blender-installer] multiple running Blender executables found; candidates={}; selected={}",
              all, candidates.front().path.string());
  }
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

awaitable<InstallResolution> resolve_blender_install_detailed(std::optional<std::string> override_path) {
  if (auto install = install_from_override(override_path)) {
    // A store package as override ends the search: its path is reported as skipped, and no other
    // Blender is put in place of the user's choice.
    if (is_windows_store_package_path(install->path)) co_return InstallResolution{std::nullopt, install->path};
    log_resolved_install("override", install->path);
    co_return InstallResolution{std::move(*install), std::nullopt, "override"};
  }
  auto running = co_await process::find_running_blender();
  std::optional<fs::path> skipped;
  // A failed process scan is treated as no running Blender.
  auto admitted = admit_running_candidates(running.value_or(std::vector<process::RunningBlender>{}), skipped);
  auto probe = [](const fs::path& p) { return probe_blender_exe_version(p); };
  // Captures this coroutine's locals by reference, so each job using it must be awaited before
  // they go away.
  auto select = [&] { return select_admitted_running_install_with(admitted, probe); };
  // Only an unambiguous running Blender goes ahead of the disk. With two or more executables, or
  // an unsupported version, the disk is tried first.
  if (distinct_running_exe_count(admitted) == 1) {
    auto job = off_worker(select);
    auto pick = co_await std::move(job);
    if (pick && is_supported_version(*pick)) {
      log_resolved_install("running-process", pick->path);
      record_running_process_resolution();
      co_return InstallResolution{std::move(*pick), std::nullopt, "running-process"};
    }
  }
  if (auto disk = find_blender()) {
    log_resolved_install("disk", disk->path);
    co_return InstallResolution{std::move(*disk), std::nullopt, "disk"};
  }
  // Ranks again, now accepting an unsupported or unknown version. Versions read in the first pass
  // come from the cache, but failed probes are repeated.
  auto any_job = off_worker(select);
  auto any = co_await std::move(any_job);
  if (any) {
    log_resolved_install("running-process", any->path);
    record_running_process_resolution();
    co_return InstallResolution{std::move(*any), std::nullopt, "running-process"};
  }
  log::info(kLogTarget, "[blender-installer] source=none override_path={} searched_roots={}",
            override_path && !override_path->empty() ? *override_path : std::string("<none>"),
            applications_dir().string());
  // Carries the skipped store package, if there is one, so the caller can tell that case from
  // finding nothing at all.
  co_return InstallResolution{std::nullopt, std::move(skipped)};
}

awaitable<std::optional<BlenderInstall>> resolve_blender_install(std::optional<std::string> override_path) {
  auto r = co_await resolve_blender_install_detailed(std::move(override_path));
  co_return std::move(r.found);
}

std::optional<fs::path> blender_config_root() {
  fs::path config = platform::facts::config_home();
  if (config.empty()) return std::nullopt;
  return config / "blender";
}

// The patch number is not part of the name: 4.2.1 and 4.2.5 share the folder "4.2".
fs::path blender_version_dir(const fs::path& root, std::uint32_t major, std::uint32_t minor) {
  return root / fmt::format("{}.{}", major, minor);
}

}  // namespace app_lib::core::blender::locator
