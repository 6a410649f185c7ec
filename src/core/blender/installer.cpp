#include "src/core/blender/installer.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/json/json_text.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/app/commands.h"
#include "src/core/blender/installer_archive.h"
#include "src/core/blender/installer_cli.h"
#include "src/core/blender/installer_recovery.h"
#include "src/core/blender/installer_startup.h"
#include "src/core/blender/installer_targets.h"
#include "src/core/blender/installer_text.h"
#include "src/core/blender/launcher.h"
#include "src/core/blender/locator.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/secret_store.h"

namespace app_lib::core::blender::installer {

namespace fs = std::filesystem;
namespace pa = platform::async;
namespace desktop = platform::desktop;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kResourceDirEnv = "QUORREL_RESOURCE_DIR";
constexpr std::string_view kRepoUnavailableReason =
    "Quorrel couldn't find a local extension repository in Blender. Install it manually in Blender: Edit \u2192 "
    "Preferences \u2192 Get Extensions \u2192 \u2304 \u2192 Install from Disk \u2192 quorrel_addon.zip.";
constexpr std::string_view kVerifyMissingReason =
    "Blender reported success but the Quorrel extension is not installed. Install it manually in Blender: Edit "
    "\u2192 Preferences \u2192 Get Extensions \u2192 \u2304 \u2192 Install from Disk \u2192 quorrel_addon.zip.";

struct StatusCell {
  std::mutex mu;
  std::optional<InstallStatus> last;                   // under mu
  std::function<void(const InstallStatus&)> listener;  // under mu; tests only
};
StatusCell& status_cell() {
  // Kept until exit, like the pending cell: runtime threads may still use it
  // while statics are destroyed.
  static auto& cell = *platform::lifetime::keep_until_exit<StatusCell>();
  return cell;
}

struct PendingCell {
  std::mutex mu;
  std::optional<PendingRestart> record;  // under mu
  std::uint64_t sequence = 0;            // under mu
};
PendingCell& pending_cell() {
  static auto& cell = *platform::lifetime::keep_until_exit<PendingCell>();
  return cell;
}

struct Coordinator {
  std::mutex mu;
  InstallCoordinatorState state;  // under mu
};
Coordinator& coordinator() {
  static auto& c = *platform::lifetime::keep_until_exit<Coordinator>();
  return c;
}

using Resolver = std::function<awaitable<locator::InstallResolution>(std::optional<std::string>)>;
using Attempt = std::function<awaitable<void>(desktop::AppHandle)>;
struct Seams {
  std::mutex mu;
  Resolver resolver;  // under mu; empty: the locator
  Attempt attempt;    // under mu; empty: ensure_extension_install_attempt
};
Seams& seams() {
  static auto& s = *platform::lifetime::keep_until_exit<Seams>();
  return s;
}

awaitable<locator::InstallResolution> resolve(std::optional<std::string> override_path) {
  Resolver r;
  {
    std::lock_guard lock(seams().mu);
    r = seams().resolver;
  }
  if (r) co_return co_await r(std::move(override_path));
  co_return co_await locator::resolve_blender_install_detailed(std::move(override_path));
}

awaitable<void> run_attempt(desktop::AppHandle app) {
  Attempt a;
  {
    std::lock_guard lock(seams().mu);
    a = seams().attempt;
  }
  if (a) {
    co_await a(std::move(app));
  } else {
    co_await ensure_extension_install_attempt(std::move(app));
  }
}

// --- The attempt's pieces --------------------------------------------------------

struct InstalledAt {
  std::optional<std::string> verification_error;
  bool present = false;
};

std::optional<InstallTarget> install_target(const std::optional<fs::path>& root,
                                            const std::optional<MajorMinor>& version,
                                            const std::optional<InstallTarget>& stored) {
  if (!version) return std::nullopt;
  if (stored) return stored;
  if (!root) return std::nullopt;
  return InstallTarget{"user_default", locator::blender_version_dir(*root, version->first, version->second) /
                                           "extensions" / "user_default"};
}

InstalledAt extension_installed_at(const std::optional<InstallTarget>& target, std::string_view shipped) {
  if (!target) return {};
  const fs::path folder = target->directory / std::string(kExtensionId);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  auto verified = verify_installed_dir(folder, shipped);
  if (verified) return {std::nullopt, true};
  return {verified.error(), false};
}

bool installed(const InstalledAt& at) { return at.present && !at.verification_error; }

struct InstallRun {
  std::vector<MajorMinor> running_versions;
  platform::facts::ChildExit exit;
  std::string output;
  std::string detail;
  CliSignature signature = CliSignature::other;
  ChildStatus child_status = ChildStatus::absent;
  pa::Duration elapsed{};
};
using RunResult = std::expected<InstallRun, std::string>;

awaitable<RunResult> run_install(fs::path executable, fs::path archive, std::string module,
                                 std::optional<MajorMinor> version) {
  if (version && (version->first < 4 || (version->first == 4 && version->second < 2))) {
    co_return std::unexpected(
        fmt::format("Blender {}.{} found but 4.2+ is required to install the extension; please update Blender.",
                    version->first, version->second));
  }
  const fs::path exe = sanitize_path(executable);
  const fs::path zip = sanitize_path(archive);
  auto step = CliStep::install_file(module, zip);
  auto args = step.args(zip);
  const auto started = pa::now();
  auto ran = co_await run_blender_cli(exe, std::move(args), std::string(step.label()), kStepLimit);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  InstallRun run;
  run.elapsed = pa::now() - started;
  run.running_versions = co_await scan_blender_after_install();
  run.exit = ran->exit;
  run.output = combined_output(*ran);
  run.detail = install_output_detail(ran->stdout_bytes, ran->stderr_bytes);
  run.signature = classify_cli_signature(run.output, module, zip);
  run.child_status = child_status_from_output(run.output);
  if (!succeeded(run.exit) && run.signature != CliSignature::source_zip_unreadable) {
    co_return std::unexpected("Extension install failed (exit " + exit_status_text(run.exit) +
                              "): " + user_facing_install_detail(run.detail));
  }
  log::info(kLogTarget, "[blender-installer] install-file output: {}", run.detail);
  log_child_status_lines(run.output);
  co_return run;
}

void fail(const desktop::AppHandle& app, std::string reason, InstallFailureCode code) {
  emit(app, InstallStatus::failed(std::move(reason), code));
}

std::optional<fs::path> shipped_archive_path(const desktop::AppHandle& app) {
  const char* over = std::getenv(std::string(kResourceDirEnv).c_str());
  fs::path dir;
  if (over != nullptr && *over != '\0') {
    dir = over;
  } else if (app) {
    dir = app.resource_dir();
  } else {
    return std::nullopt;
  }
  const fs::path path = dir / std::string(kArchiveResource);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

void add_handled(const fs::path& executable) {
  const fs::path identity = executable_identity(executable);
  with_coordinator([&](InstallCoordinatorState& s) {
    s.handled_executables.insert(identity);
    s.handled_executables.insert(executable);
  });
}

}  // namespace

// --- Status ----------------------------------------------------------------------

std::string_view as_str(InstallFailureCode code) {
  switch (code) {
    case InstallFailureCode::blender_not_found: return "blender_not_found";
    case InstallFailureCode::store_blender_unsupported: return "store_blender_unsupported";
    case InstallFailureCode::blender_too_old: return "blender_too_old";
    case InstallFailureCode::install_failed: return "install_failed";
    case InstallFailureCode::install_verify_missing: return "install_verify_missing";
    case InstallFailureCode::repo_unavailable: return "repo_unavailable";
    case InstallFailureCode::source_zip_unreadable: return "source_zip_unreadable";
  }
  return "install_failed";
}

nlohmann::ordered_json InstallStatus::to_json() const {
  nlohmann::ordered_json j;
  switch (state) {
    case State::pending: j["status"] = "pending"; break;
    case State::installed:
      j["status"] = "installed";
      j["version"] = version;
      break;
    case State::failed:
      j["status"] = "failed";
      j["reason"] = reason;
      j["code"] = as_str(code);
      break;
  }
  return j;
}

void emit(const desktop::AppHandle& app, const InstallStatus& status) {
  std::function<void(const InstallStatus&)> listener;
  {
    auto& cell = status_cell();
    std::lock_guard lock(cell.mu);
    cell.last = status;
    listener = cell.listener;
  }
  if (listener) listener(status);
  if (!app) return;
  auto sent = app.emit(kStatusEvent, desktop::JsonText{platform::json::text(status.to_json())});
  if (!sent) {
    log::warn(kLogTarget, "[blender-installer] failed to emit status event: {}", sent.error().message);
    logging::sentry_init::capture_handled_warning(kCaptureArea, "status_event_emit_failed", sent.error().message);
  }
}

std::optional<InstallStatus> last_status() {
  auto& cell = status_cell();
  std::lock_guard lock(cell.mu);
  return cell.last;
}

// --- Restart mark --------------------------------------------------------------

std::optional<PendingRestart> pending_restart() {
  auto& cell = pending_cell();
  std::lock_guard lock(cell.mu);
  return cell.record;
}

void clear_pending_restart_if(std::uint64_t token) {
  auto& cell = pending_cell();
  std::lock_guard lock(cell.mu);
  if (cell.record && cell.record->token == token) cell.record.reset();
}

std::uint64_t record_pending_restart(std::uint32_t major, std::uint32_t minor) {
  auto& cell = pending_cell();
  std::lock_guard lock(cell.mu);
  cell.record = PendingRestart{major, minor, ++cell.sequence};
  return cell.record->token;
}

void record_restart_required(const std::optional<MajorMinor>& version, const std::vector<MajorMinor>& running) {
  if (!version || std::find(running.begin(), running.end(), *version) == running.end()) return;
  record_pending_restart(version->first, version->second);
  log::info(kLogTarget, "[blender-installer] restart required: extension installed while Blender {}.{} is open",
            version->first, version->second);
  logging::sentry::Breadcrumb crumb;
  crumb.category = "blender.restart_required";
  crumb.level = logging::sentry::Level::Info;
  crumb.data = {{"version_major", version->first}, {"version_minor", version->second}};
  logging::sentry::add_breadcrumb(std::move(crumb));
}

// --- Coordinator -------------------------------------------------------------

void InstallCoordinatorState::reset() {
  in_flight = false;
  rerun_count = 0;
  pending_rerun.reset();
}

bool InstallCoordinatorState::declines_status(const fs::path& executable, pa::TimePoint now) const {
  if (in_flight || pending_rerun) return true;
  if (attempt_count > kMaxStatusAttempts) return true;
  if (handled_executables.contains(executable)) return true;
  return last_attempt && now - *last_attempt <= kStatusRetryGap;
}

void with_coordinator(const std::function<void(InstallCoordinatorState&)>& f) {
  auto& c = coordinator();
  std::lock_guard lock(c.mu);
  f(c.state);
}

InstallAttemptGuard::~InstallAttemptGuard() {
  if (armed_) with_coordinator([](InstallCoordinatorState& s) { s.reset(); });
}

InstallAttemptGuard InstallAttemptGuard::armed() {
  InstallAttemptGuard g;
  g.armed_ = true;
  return g;
}

StartOutcome start(std::optional<desktop::AppHandle> rerun) {
  StartOutcome outcome = StartOutcome::coalesced;
  with_coordinator([&](InstallCoordinatorState& s) {
    if (!s.in_flight) {
      s.reset();
      s.in_flight = true;
      outcome = StartOutcome::started;
      return;
    }
    if (rerun && s.rerun_count < kMaxReruns) s.pending_rerun = std::move(*rerun);
  });
  return outcome;
}

fs::path executable_identity(const fs::path& executable) {
  std::error_code ec;
  auto canonical = fs::canonical(executable, ec);
  return ec ? executable : canonical;
}

awaitable<void> run_coalesced_setup_reruns(InstallAttemptGuard guard, std::string reason) {
  for (;;) {
    std::optional<desktop::AppHandle> next;
    with_coordinator([&](InstallCoordinatorState& s) {
      if (s.rerun_count >= kMaxReruns || !s.pending_rerun) {
        s.reset();
        guard.disarm();
        return;
      }
      next = std::move(s.pending_rerun);
      s.pending_rerun.reset();
      s.rerun_count = static_cast<std::uint8_t>(s.rerun_count + 1);
    });
    if (!next) co_return;
    log::info(kLogTarget, "[blender-installer] {}", reason);
    co_await run_attempt(std::move(*next));
  }
}

awaitable<void> ensure_extension_installed(desktop::AppHandle app) {
  if (start(app) == StartOutcome::coalesced) {
    log::info(kLogTarget, "[blender-installer] setup already in flight; coalesced one pending rerun");
    co_return;
  }
  auto guard = InstallAttemptGuard::armed();
  co_await run_attempt(app);
  co_await run_coalesced_setup_reruns(std::move(guard), "running a coalesced setup request");
}

void spawn_blender_setup(const desktop::AppHandle& app) { async_runtime().spawn(ensure_extension_installed(app)); }

void spawn_status_extension_setup(desktop::AppHandle app, InstallAttemptGuard guard) {
  auto task = [](desktop::AppHandle app, InstallAttemptGuard guard) -> awaitable<void> {
    co_await run_attempt(app);
    co_await run_coalesced_setup_reruns(std::move(guard), "running a coalesced setup request");
  };
  async_runtime().spawn(task(std::move(app), std::move(guard)));
}

void offer_status_extension_setup(const desktop::AppHandle& app, const fs::path& executable) {
  const auto now = pa::now();
  bool declined = false;
  with_coordinator([&](InstallCoordinatorState& s) { declined = s.declines_status(executable, now); });
  if (declined) return;
  const fs::path identity = executable_identity(executable);
  std::optional<std::uint8_t> admitted;
  with_coordinator([&](InstallCoordinatorState& s) {
    if (s.declines_status(executable, now)) return;
    if (s.handled_executables.contains(identity)) {
      s.handled_executables.insert(executable);
      return;
    }
    s.in_flight = true;
    s.last_attempt = now;
    s.attempt_count = static_cast<std::uint8_t>(s.attempt_count + 1);
    admitted = s.attempt_count;
  });
  if (!admitted) return;
  log::info(kLogTarget, "[blender-installer] admitted trigger=status_late_discovery accepted_count={}", *admitted);
  logging::sentry::Breadcrumb crumb;
  crumb.category = "blender.install_setup";
  crumb.level = logging::sentry::Level::Info;
  crumb.data = {{"trigger", "status_late_discovery"}, {"accepted_count", *admitted}};
  logging::sentry::add_breadcrumb(std::move(crumb));
  spawn_status_extension_setup(app, InstallAttemptGuard::armed());
}

std::expected<InstallAttemptGuard, std::string> begin_remote_extension_install() {
  if (start(std::nullopt) == StartOutcome::coalesced) return std::unexpected(std::string(kPluginInstallBusy));
  return InstallAttemptGuard::armed();
}

std::optional<std::string> get_blender_path_from_state(const desktop::AppHandle& app) {
  if (!app) return std::nullopt;
  auto state = app.try_state<secret_store::SecretStoreState>();
  return launcher::get_blender_override_from_state(state.get());
}

// --- The attempt ---------------------------------------------------------------

awaitable<void> ensure_extension_install_attempt(desktop::AppHandle app) {
  emit(app, InstallStatus::pending());

  auto shipped_version = parse_manifest_version(kShippedManifest);
  if (!shipped_version) {
    constexpr std::string_view kText = "bundled manifest missing or malformed";
    log::error(kLogTarget, "[blender-installer] {}", kText);
    capture_install_error("bundled_manifest_malformed", kText);
    fail(app, std::string(kText), InstallFailureCode::install_failed);
    co_return;
  }
  const std::string shipped = *shipped_version;

  auto override_path = get_blender_path_from_state(app);
  auto resolution = co_await resolve(std::move(override_path));
  if (!resolution.found) {
    std::string reason;
    InstallFailureCode code = InstallFailureCode::blender_not_found;
    if (!resolution.skipped_store_path) {
      capture_install_warning("blender_not_detected", std::nullopt);
      reason = std::string(launcher::kNotFoundText);
    } else {
      log::info(kLogTarget, "[blender-installer] unsupported Store Blender: {}",
                resolution.skipped_store_path->string());
      capture_install_error(classify_install_failure(kStoreMessage), std::nullopt);
      reason = std::string(kStoreMessage);
      code = InstallFailureCode::store_blender_unsupported;
    }
    log::warn(kLogTarget, "[blender-installer] {}", reason);
    fail(app, std::move(reason), code);
    co_return;
  }
  const fs::path executable = resolution.found->path;
  add_handled(executable);

  std::optional<MajorMinor> version = resolution.found->version;
  if (!version) {
    auto probed = co_await locator::cached_blender_exe_version(executable);
    if (probed) version = MajorMinor{probed->major, probed->minor};
    log::info(kLogTarget, "[blender-installer] resolved Blender version for {}: {}", executable.string(),
              probed ? fmt::format("{}.{}", probed->major, probed->minor) : std::string("unknown"));
  }

  const auto root = locator::blender_config_root();
  const fs::path targets_file = app::commands::get_vesk_data_folder_path() / std::string(kTargetsFile);
  std::optional<InstallTarget> stored;
  if (version) {
    auto targets = read_install_targets(targets_file);
    auto it = targets.find(version_key(version->first, version->second));
    if (it != targets.end() && is_valid_remote_extension_identifier(it->second.module)) stored = it->second;
  }
  const auto target = install_target(root, version, stored);
  const std::optional<fs::path> default_dir =
      root && version ? std::optional<fs::path>(locator::blender_version_dir(*root, version->first, version->second) /
                                                "extensions" / "user_default")
                      : std::nullopt;

  auto before = extension_installed_at(target, shipped);
  if (installed(before)) {
    log::info(kLogTarget, "[blender-installer] quorrel_addon {} already installed for selected Blender; skipping",
              shipped);
    ensure_startup_script_for_install(root, version);
    emit(app, InstallStatus::installed(shipped));
    co_return;
  }
  if (before.verification_error) {
    logging::sentry::Breadcrumb crumb;
    crumb.category = "blender.install_repair";
    crumb.level = logging::sentry::Level::Info;
    crumb.data = {{"verification_error", scrub_paths(*before.verification_error)},
                  {"version_major", version ? nlohmann::json(version->first) : nlohmann::json(nullptr)},
                  {"version_minor", version ? nlohmann::json(version->second) : nlohmann::json(nullptr)},
                  {"target_is_default", !stored.has_value()},
                  {"action", "reinstall"}};
    logging::sentry::add_breadcrumb(std::move(crumb));
  }

  auto source = shipped_archive_path(app);
  if (!source) {
    const std::string message = "bundled extension zip not found at resource '" + std::string(kArchiveResource) + "'";
    log::error(kLogTarget, "[blender-installer] {}", message);
    capture_install_error("bundled_zip_missing", message);
    fail(app, message, InstallFailureCode::install_failed);
    co_return;
  }

  std::optional<StagedArchive> staged;
  {
    auto handle = pa::Handle::try_current().value_or(async_runtime());
    auto stage_job = [src = *source] { return select_archive(src); };
    auto job = handle.spawn_blocking(std::move(stage_job));
    auto joined = co_await job.join();
    if (!joined) {
      log::warn(kLogTarget, "[blender-installer] archive staging task failed: {}; using bundled path",
                joined.error().text());
      capture_install_error("zip_staging_failed", "blocking_task_failed");
      staged.emplace(*source, std::nullopt);
    } else if (!*joined) {
      emit(app, joined->error());
      co_return;
    } else {
      staged.emplace(std::move(**joined));
    }
  }

  const fs::path archive = staged->path();
  const std::string module = target ? target->module : std::string("user_default");
  RunResult kept = co_await run_install(executable, archive, module, version);
  auto at = extension_installed_at(target, shipped);

  if (staged->is_copy() && !installed(at) && kept && kept->signature == CliSignature::source_zip_unreadable) {
    auto readable_op = archive_readable_async(staged->source());
    const bool readable = co_await std::move(readable_op);
    if (readable) {
      RunResult second = co_await run_install(executable, staged->source(), module, version);
      auto at2 = extension_installed_at(target, shipped);
      if (installed(at2) || (!target && second && second->signature == CliSignature::other)) {
        kept = std::move(second);
        at = at2;
      }
    }
  }

  if (installed(at)) {
    if (kept) {
      log::info(kLogTarget, "[blender-installer] quorrel_addon {} installed via {}", shipped, executable.string());
      record_restart_required(version, kept->running_versions);
    } else {
      log::warn(
          kLogTarget,
          "[blender-installer] install-file failed but quorrel_addon {} is present on disk; continuing (RUN-469): {}",
          shipped, kept.error());
      capture_install_warning("install_exit_nonzero_but_present", kept.error());
      auto running = co_await scan_blender_after_install();
      record_restart_required(version, running);
    }
    ensure_startup_script_for_install(root, version);
    emit(app, InstallStatus::installed(shipped));
    co_return;
  }
  if (!kept) {
    log::error(kLogTarget, "[blender-installer] install failed: {}", kept.error());
    capture_install_failure(kept.error(), kept.error());
    const auto code = classify_install_failure(kept.error()) == "blender_too_old" ? InstallFailureCode::blender_too_old
                                                                                  : InstallFailureCode::install_failed;
    fail(app, kept.error(), code);
    co_return;
  }
  if (kept->signature == CliSignature::source_zip_unreadable) {
    auto recheck_op = staged->failure_async("install_file");
    auto status = co_await std::move(recheck_op);
    emit(app, status);
    co_return;
  }
  if (kept->signature == CliSignature::other && !target) {
    // No Blender version, so no folder to look in: trust only a copy found on disk.
    bool found = false;
    if (root) {
      std::error_code ec;
      for (fs::directory_iterator it(*root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto mm = locator::parse_major_minor(it->path().filename().string());
        if (!mm) continue;
        std::error_code lec;
        for (fs::directory_iterator repo(it->path() / "extensions", lec); !lec && repo != fs::directory_iterator();
             repo.increment(lec)) {
          if (verify_installed_dir(repo->path() / std::string(kExtensionId), shipped)) found = true;
        }
      }
    }
    if (found) {
      log::info(kLogTarget, "[blender-installer] quorrel_addon {} installed via {}", shipped, executable.string());
      ensure_startup_script_for_install(root, version);
      emit(app, InstallStatus::installed(shipped));
    } else {
      log::error(kLogTarget,
                 "[blender-installer] install-file exited 0 but quorrel_addon is not present in any Blender "
                 "repository (Blender version unresolved); cli output: {}",
                 kept->output);
      fail(app, std::string(kVerifyMissingReason), InstallFailureCode::install_verify_missing);
    }
    co_return;
  }

  // Recovery: Blender said it installed, but nothing verifies.
  const InstallRun first = *kept;
  log::error(kLogTarget,
             "[blender-installer] install-file exited 0 but quorrel_addon is not present at {}; cli output: {}",
             target ? (target->directory / std::string(kExtensionId)).string()
                    : std::string("an unknown location (Blender version unresolved)"),
             first.output);
  {
    InstallTelemetryContext context;
    context.blender_version = version;
    context.install_stage = "install_file";
    context.repo_choice = module == "user_default" ? "user_default" : "other_local";
    context.signature = first.signature;
    context.child_status = first.child_status;
    context.attempt = 1;
    context.install_source = resolution.source;
    context.output = first.output;
    context.line_repo = module;
    capture_install_telemetry(TelemetryLevel::warning, "install_verify_missing_first_attempt", context);
  }
  log::info(kLogTarget, "[blender-installer] recovering: listing Blender's extension repositories (APP-2495)");
  RecoveryArgs args;
  args.executable = sanitize_path(executable);
  args.archive_path = sanitize_path(archive);
  args.staged = &*staged;
  args.shipped_version = shipped;
  args.blender_version = version;
  if (root && version)
    args.extensions_root = locator::blender_version_dir(*root, version->first, version->second) / "extensions";
  const std::optional<fs::path> extensions_root = args.extensions_root;
  auto recovery = recover_missing_install(std::move(args));
  auto report = co_await std::move(recovery);

  if (auto* done = std::get_if<InstallTarget>(&report.result)) {
    log::info(kLogTarget, "[blender-installer] quorrel_addon {} installed into repository {} after recovery ({})",
              shipped, done->module, report.choice);
    if (version) {
      auto stored_ok = store_verified_target(targets_file, *version, *done, default_dir);
      if (!stored_ok) {
        log::warn(kLogTarget, "[blender-installer] could not save the install target: {}", stored_ok.error());
        capture_install_warning("install_target_save_failed", stored_ok.error());
      }
    }
    ensure_startup_script_for_install(root, version);
    record_restart_required(version, first.running_versions);
    emit(app, InstallStatus::installed(shipped));
    co_return;
  }

  const auto& failure = std::get<RecoveryFailure>(report.result);
  if (report.archive_unreadable && failure.kind == RecoveryFailure::Kind::still_missing) {
    auto recheck_op = staged->failure_async("retry_install");
    auto status = co_await std::move(recheck_op);
    emit(app, status);
    co_return;
  }
  log::error(kLogTarget, "[blender-installer] recovery failed at {} (repo_choice={} signature={} child_status={}): {}",
             report.stage, report.choice, tag(report.signature), tag(report.child_status), failure.text());
  InstallTelemetryContext context;
  context.blender_version = version;
  context.install_stage = report.stage;
  context.repo_choice = report.choice;
  context.signature = report.signature;
  context.child_status = report.child_status;
  context.attempt = 2;
  context.install_source = resolution.source;
  context.default_repo_disabled_or_removed = report.default_repo_disabled_or_removed;
  context.repo_modules = report.repo_modules;
  if (extensions_root && report.chosen_directory) {
    context.dir_matches_default = *report.chosen_directory == *extensions_root / "user_default";
  }
  context.dir_fallback = report.directory_fallback;
  context.step_duration = report.step_duration;
  context.recovery_failure = failure;
  context.line_repo = report.chosen_module;
  if (failure.kind == RecoveryFailure::Kind::repo_list_failed) {
    capture_install_telemetry(TelemetryLevel::warning, "repo_list_failed", context);
  } else if (failure.kind == RecoveryFailure::Kind::repo_add_failed) {
    capture_install_telemetry(TelemetryLevel::error, "repo_add_failed", context);
  }
  if (failure.kind == RecoveryFailure::Kind::still_missing && report.chosen_directory) {
    context.directory_probe = probe_repo_directory(*report.chosen_directory);
  }
  capture_install_telemetry(TelemetryLevel::error, "install_verify_missing", context);
  const bool repo_unavailable =
      failure.kind == RecoveryFailure::Kind::repo_add_failed ||
      (failure.kind == RecoveryFailure::Kind::still_missing && report.signature == CliSignature::enum_repo_missing);
  if (repo_unavailable) {
    fail(app, std::string(kRepoUnavailableReason), InstallFailureCode::repo_unavailable);
  } else {
    fail(app, std::string(kVerifyMissingReason), InstallFailureCode::install_verify_missing);
  }
}

namespace testing {
void reset() {
  {
    auto& cell = pending_cell();
    std::lock_guard lock(cell.mu);
    cell.record.reset();
    cell.sequence = 0;
  }
  {
    auto& cell = status_cell();
    std::lock_guard lock(cell.mu);
    cell.last.reset();
  }
  with_coordinator([](InstallCoordinatorState& s) { s = InstallCoordinatorState{}; });
}

void set_resolver(Resolver f) {
  std::lock_guard lock(seams().mu);
  seams().resolver = std::move(f);
}

void set_attempt(Attempt f) {
  std::lock_guard lock(seams().mu);
  seams().attempt = std::move(f);
}

void set_status_listener(std::function<void(const InstallStatus&)> f) {
  auto& cell = status_cell();
  std::lock_guard lock(cell.mu);
  cell.listener = std::move(f);
}
}  // namespace testing

}  // namespace app_lib::core::blender::installer
