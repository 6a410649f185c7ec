/*
 * Works out whether Blender can be reached and, when it cannot, the likeliest cause.
 * get_blender_status asks for a health snapshot first, then tries a one-second bridge probe, and
 * only when both fail does it look at running processes, the port's owner and the install on disk.
 * The classify functions do no I/O; the order of their checks decides which cause wins. The
 * finished diagnosis then feeds the restart rule and the transition log, so both must come last.
 */
#include "src/core/blender/status.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/blender/locator.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/runtime.h"

namespace app_lib::core::blender::status {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using Kind = connection::BridgeProbeFailure::Kind;
using MajorMinor = std::pair<std::uint32_t, std::uint32_t>;

namespace {

// The time is when the diagnosis was first seen, not last confirmed, so the next change can tell
// how long it lasted.
struct TransitionTracker {
  std::mutex mu;
  std::optional<std::pair<BlenderDiagnosis, platform::async::TimePoint>> last;  // under mu
};
TransitionTracker& tracker() {
  static auto& t = *platform::lifetime::keep_until_exit<TransitionTracker>();
  return t;
}

// 4.2 is the lowest supported version: 4.1 and 3.6 fail, while 5.0 passes whatever its minor
// number.
bool supported(MajorMinor v) { return v.first > 4 || (v.first == 4 && v.second >= 2); }

std::string version_text(MajorMinor v) { return fmt::format("{}.{}", v.first, v.second); }

// The whole piece must be digits. "2a" stops before the end, an empty piece has no digits and a
// number over 32 bits is out of range; each gives nullopt.
std::optional<std::uint32_t> parse_unsigned(std::string_view piece) {
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return std::nullopt;
  return n;
}

// Pairs compare major first, then minor, as numbers, so 4.10 ranks above 4.9. Entries without a
// version are skipped, and nullopt means that none had one.
std::optional<MajorMinor> highest_known(const std::vector<process::RunningBlender>& running) {
  std::optional<MajorMinor> best;
  for (const auto& b : running) {
    if (b.version && (!best || *b.version > *best)) best = b.version;
  }
  return best;
}

struct DiskStatus {
  bool detected = false;
  std::optional<std::string> version;
  std::optional<bool> compatible;
};

// The locator's own version is preferred; the executable is probed only when that is missing. If
// both fail, detected stays true with version and compatible empty, which keeps "found, version
// unknown" apart from "found, too old".
awaitable<DiskStatus> disk_blender_status(std::optional<std::string> override_path, platform::desktop::AppHandle app) {
  auto install = co_await locator::resolve_blender_install(std::move(override_path));
  if (!install) co_return DiskStatus{};
  DiskStatus d;
  d.detected = true;
  installer::offer_status_extension_setup(app, install->path);
  std::optional<MajorMinor> version = install->version;
  if (version) {
    d.version = version_text(*version);
  } else {
    auto probed = co_await locator::cached_blender_exe_version(install->path);
    if (probed) {
      d.version = probed->text;
      version = MajorMinor{probed->major, probed->minor};
    }
  }
  if (version) d.compatible = supported(*version);
  co_return d;
}

// Only an unreachable bridge, or a foreign listener that has since gone, needs the process scan.
// The remaining kinds speak for themselves, so the classifier gets no list and no busy flag for
// them.
awaitable<UnreachableDiagnosis> diagnose_bridge_failure(Kind kind, managed_admission::ManagedWorkClaim claim) {
  if (kind == Kind::unreachable) co_return co_await diagnose_unreachable_bridge(claim);
  if (kind == Kind::foreign_listener) {
    const auto config = types::config_from_settings();
    // The owner lookup runs as its own job so that it overlaps the connect check. A port conflict
    // is reported only if the port still accepts a connection; otherwise the listener has gone and
    // the bridge is treated as unreachable. A failed lookup still gives port_conflict, just
    // without a name.
    auto owner_job = async_runtime().spawn(process::find_port_listener_name(config.port));
    auto opened = co_await managed_status::connect_check(config.host, config.port, kPortCheckLimit);
    auto owner = co_await owner_job.join();
    if (opened.kind == managed_status::ConnectOutcome::Kind::connected) {
      std::optional<std::string> name;
      if (owner) name = std::move(*owner);
      co_return UnreachableDiagnosis{std::nullopt, BlenderDiagnosis::port_conflict, std::move(name)};
    }
    co_return co_await diagnose_unreachable_bridge(claim);
  }
  co_return UnreachableDiagnosis{std::nullopt, classify_probe_failure(kind, std::nullopt, false), std::nullopt};
}

}  // namespace

std::string_view as_str(BlenderDiagnosis diagnosis) {
  // Without a default label, a compiler that checks switches can point out a new enumerator that
  // has no text here.
  switch (diagnosis) {
    case BlenderDiagnosis::connected: return "connected";
    case BlenderDiagnosis::not_running: return "not_running";
    case BlenderDiagnosis::extension_not_enabled: return "extension_not_enabled";
    case BlenderDiagnosis::incompatible_blender_running: return "incompatible_blender_running";
    case BlenderDiagnosis::port_conflict: return "port_conflict";
    case BlenderDiagnosis::extension_outdated: return "extension_outdated";
    case BlenderDiagnosis::extension_needs_restart: return "extension_needs_restart";
    case BlenderDiagnosis::busy_status_unavailable: return "busy_status_unavailable";
    case BlenderDiagnosis::unknown: break;
  }
  return "unknown";
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys.
// Empty optionals are written as null, so each key is present in every reply.
nlohmann::ordered_json BlenderStatus::to_json() const {
  auto opt = [](const auto& v) -> nlohmann::ordered_json { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json j;
  j["connected"] = connected;
  j["restartRequired"] = restart_required;
  j["detected"] = detected;
  j["version"] = opt(version);
  j["compatible"] = opt(compatible);
  j["diagnosis"] = as_str(diagnosis);
  j["runningVersion"] = opt(running_version);
  j["portOwner"] = opt(port_owner);
  j["health"] = health ? health->to_json() : nlohmann::ordered_json(nullptr);
  return j;
}

BlenderDiagnosis classify_probe_failure(Kind kind, const RunningList& running, bool busy) {
  switch (kind) {
    case Kind::foreign_listener: return BlenderDiagnosis::port_conflict;
    case Kind::protocol_mismatch: return BlenderDiagnosis::extension_outdated;
    case Kind::extension_stale: return BlenderDiagnosis::extension_needs_restart;
    case Kind::handshake_failed: return BlenderDiagnosis::unknown;
    case Kind::unreachable: break;
  }
  return classify_unreachable(running, busy);
}

// The order of the checks is the rule. Busy comes first because it holds whatever the scan found,
// and a missing list (scan unavailable) must not be read as an empty one (nothing running).
BlenderDiagnosis classify_unreachable(const RunningList& running, bool busy) {
  if (busy) return BlenderDiagnosis::busy_status_unavailable;
  if (!running) return BlenderDiagnosis::unknown;
  // Must come before all_of, which is true for an empty list and would report an incompatible
  // Blender when none runs.
  if (running->empty()) return BlenderDiagnosis::not_running;
  // A Blender of unknown version does not count as old, so 4.1 plus an unknown one gives
  // extension_not_enabled.
  const bool all_old = std::all_of(running->begin(), running->end(), [](const process::RunningBlender& b) {
    return b.version && !supported(*b.version);
  });
  return all_old ? BlenderDiagnosis::incompatible_blender_running : BlenderDiagnosis::extension_not_enabled;
}

awaitable<UnreachableDiagnosis> diagnose_unreachable_bridge(managed_admission::ManagedWorkClaim claim) {
  RunningList running = co_await process::find_running_blender_for_diagnosis();
  if (running) {
    // One supported Blender already settles the classification, so executables are probed only
    // when none is known. With 4.2 and an unknown one running, nothing is probed and
    // running_version is "4.2".
    const bool any_supported = std::any_of(running->begin(), running->end(), [](const process::RunningBlender& b) {
      return b.version && supported(*b.version);
    });
    if (!any_supported) {
      // Iterates by reference because the probed versions must stay in the list for
      // classify_unreachable and highest_known below.
      for (auto& b : *running) {
        if (b.version) continue;
        auto probed = co_await locator::cached_blender_exe_version(b.exe);
        if (probed) b.version = MajorMinor{probed->major, probed->minor};
      }
    }
  }
  // Resolved after the awaits above, so the answer is not as old as the scan. Anything but Free
  // counts as busy.
  const bool busy = managed_admission::resolve_managed_ownership(claim) != managed_admission::ManagedOwnership::Free;
  UnreachableDiagnosis d;
  d.diagnosis = classify_unreachable(running, busy);
  if (running) {
    if (auto best = highest_known(*running)) d.running_version = version_text(*best);
  }
  co_return d;
}

types::BlenderConfig quick_probe_config() {
  auto config = types::config_from_settings();
  config.connect_timeout_secs = 1;
  config.write_timeout_secs = 1;
  config.read_timeout_secs = 1;
  config.retry_budget_secs = 1;
  return config;
}

awaitable<std::expected<void, connection::BridgeProbeFailure>> check_blender_bridge_ready() {
  co_return co_await connection::probe_bridge(quick_probe_config());
}

// Either answer is enough; the bridge probe runs only when the health probe brings no snapshot.
awaitable<bool> blender_bridge_is_ready() {
  auto snapshot = co_await managed_status::probe(types::config_from_settings());
  if (snapshot) co_return true;
  auto ready = co_await check_blender_bridge_ready();
  co_return ready.has_value();
}

bool restart_required(const std::optional<installer::PendingRestart>& pending, BlenderDiagnosis diagnosis,
                      const std::optional<std::string>& running_version) {
  if (!pending) return false;
  if (diagnosis == BlenderDiagnosis::connected || diagnosis == BlenderDiagnosis::not_running) {
    // The token limits the clearing to the record that was read, so a newer pending restart
    // survives.
    installer::clear_pending_restart_if(pending->token);
    return false;
  }
  if (diagnosis != BlenderDiagnosis::extension_not_enabled || !running_version) return false;
  std::string_view text = *running_version;
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  // For "4.2.1" the major is "4", the rest is "2.1" and the minor is "2"; the patch number is
  // ignored. Text without a dot was turned away above.
  std::string_view rest = text.substr(dot + 1);
  auto major = parse_unsigned(text.substr(0, dot));
  auto minor = parse_unsigned(rest.substr(0, rest.find('.')));
  return major && minor && *major == pending->major && *minor == pending->minor;
}

awaitable<BlenderStatus> get_blender_status(std::optional<std::string> override_path,
                                            types::SharedBlenderConnection shared, platform::desktop::AppHandle app) {
  // Read before the first await. A restart recorded while the probes run has another token, so
  // this call cannot clear it.
  const auto pending = installer::pending_restart();
  BlenderStatus s;
  auto snapshot = co_await managed_status::probe(types::config_from_settings());
  if (snapshot) {
    s = BlenderStatus{.connected = true,
                      .detected = true,
                      .compatible = true,
                      .diagnosis = BlenderDiagnosis::connected,
                      .health = std::move(*snapshot)};
  } else {
    auto ready = co_await check_blender_bridge_ready();
    if (ready) {
      s = BlenderStatus{
          .connected = true, .detected = true, .compatible = true, .diagnosis = BlenderDiagnosis::connected};
    } else {
      const Kind kind = ready.error().kind;
      // Without a shared connection the claim stays default-constructed.
      managed_admission::ManagedWorkClaim claim;
      if (shared) claim = managed_admission::managed_work_claim(*shared);
      // The disk lookup runs beside the diagnosis, and both are awaited before the status is
      // filled in. If the job yields nothing, the disk fields keep their defaults and the
      // diagnosis still stands.
      auto disk_job = async_runtime().spawn(disk_blender_status(std::move(override_path), std::move(app)));
      auto why = co_await diagnose_bridge_failure(kind, claim);
      auto disk = co_await disk_job.join();
      s.connected = false;
      if (disk) {
        s.detected = disk->detected;
        s.version = disk->version;
        s.compatible = disk->compatible;
      }
      s.diagnosis = why.diagnosis;
      s.running_version = why.running_version;
      s.port_owner = why.port_owner;
    }
  }
  s.restart_required = restart_required(pending, s.diagnosis, s.running_version);
  log_blender_status_transition(s);
  co_return s;
}

// Walks the name by UTF-8 lead byte, so a character of several bytes becomes one underscore and
// the limit of 32 counts characters. Spaces and brackets are replaced as well, which keeps the
// owner from running into the other fields of the log line.
std::string sanitized_port_owner(const std::optional<std::string>& owner) {
  if (!owner) return "none";
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < owner->size() && chars < 32; ++chars) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes above 0x7f.
    const unsigned char c = static_cast<unsigned char>((*owner)[i]);
    std::size_t len = 1;
    if (c >= 0xf0)
      len = 4;
    else if (c >= 0xe0)
      len = 3;
    else if (c >= 0xc0)
      len = 2;
    const bool keep = len == 1 && (std::isalnum(c) || c == ',' || c == '-' || c == '.' || c == '_');
    out.push_back(keep ? static_cast<char>(c) : '_');
    i += len;
  }
  return out.empty() ? "unknown" : out;
}

void log_blender_status_transition(const BlenderStatus& status) {
  auto& t = tracker();
  std::string from = "initial";
  std::uint64_t secs = 0;
  {
    // Comparing and storing under one lock lets only one of several concurrent callers log the
    // same change. A repeated diagnosis returns without renewing the time: not_running at 0 s and
    // 30 s, then connected at 90 s, logs "after 90s".
    std::lock_guard lock(t.mu);
    const auto now = platform::async::now();
    if (t.last && t.last->first == status.diagnosis) return;
    if (t.last) {
      from = std::string(as_str(t.last->first));
      secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - t.last->second).count());
    }
    t.last = std::pair{status.diagnosis, now};
  }
  // Checked after the tracker is updated, so changes are followed even while info logging is off.
  if (!log::enabled(log::Level::info, kLogTarget)) return;
  log::info(kLogTarget,
            "blender_status transition: {} -> {} after {}s (detected={} version={} running_version={} port_owner={})",
            from, as_str(status.diagnosis), secs, status.detected ? "true" : "false", status.version.value_or("none"),
            status.running_version.value_or("none"), sanitized_port_owner(status.port_owner));
}

namespace testing {
// The next status logged afterwards starts again from "initial" with 0 seconds.
void reset_transitions() {
  std::lock_guard lock(tracker().mu);
  tracker().last.reset();
}
}  // namespace testing

}  // namespace app_lib::core::blender::status
