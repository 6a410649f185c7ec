#include "src/core/plugins/health.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/desktop/app.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_text.h"
#include "src/core/blender/connection.h"
#include "src/core/blender/installer.h"
#include "src/core/blender/locator.h"
#include "src/core/blender/managed_admission.h"
#include "src/core/blender/process.h"
#include "src/core/blender/types.h"
#include "src/core/plugins.h"
#include "src/core/plugins/connection.h"
#include "src/core/plugins/declarations.h"
#include "src/core/runtime.h"
#include "src/secret_store.h"

namespace app_lib::core::plugins::health {

namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using json = nlohmann::json;
using blender::status::BlenderDiagnosis;
using studio_switch::StudioSwitchOutcome;
using Inspection = BlenderInspection::Kind;

enum class HandlerCheck { Passed, Missing, OutsideStore };
enum class McpCheck { NoProvider, Resolved, UnknownProvider, StudioNotInstalled, StudioTooOld };

struct PreparedPlugin {
  std::string id;
  std::optional<std::string> secret_name;
  std::optional<connection::ManifestConnection> connection;
  bool requires_blender = false;
  HandlerCheck handler = HandlerCheck::Passed;
  McpCheck mcp = McpCheck::NoProvider;
};

struct Row {
  std::string id;
  std::string health;
  std::string remedy;
  std::string reason_code;
  std::map<std::string, std::string> reason_params;
  std::string reason;

  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json out = {{"id", id}, {"health", health}, {"remedy", remedy}};
    if (!reason_code.empty()) out["reason_code"] = reason_code;
    if (!reason_params.empty()) out["reason_params"] = reason_params;
    if (!reason.empty()) out["reason"] = reason;
    return out;
  }
};

Row unavailable(std::string id, std::string code, std::string reason) {
  return Row{std::move(id), "unavailable", "none", std::move(code), {}, std::move(reason)};
}
Row needs_setup(std::string id, std::string code, std::string reason, std::string remedy) {
  return Row{std::move(id), "needs-setup", std::move(remedy), std::move(code), {}, std::move(reason)};
}

void warn(std::string_view code, std::string_view id) { capture_store_warning(code, safe_plugin_detail(id)); }

bool declares_invalid(const json& manifest) {
  const bool has_extension = manifest.contains("blenderExtension");
  if (has_extension && !mcp_provider::has_valid_blender_extension(manifest)) return true;
  if (has_extension && mcp_provider::manifest_mcp_provider(manifest)) return true;
  if (std::holds_alternative<InvalidDeclaration>(declared_plugin_secret_name(manifest))) return true;
  return std::holds_alternative<InvalidDeclaration>(connection::declared_plugin_connection(manifest));
}

bool needs_no_handler(const json& manifest) {
  if (manifest.contains("handler")) return false;
  auto tools = manifest.find("tools");
  if (tools != manifest.end() && tools->is_array() && !tools->empty()) return false;
  if (mcp_provider::manifest_mcp_provider(manifest)) return true;
  auto builtin = manifest.find("builtinTools");
  return builtin != manifest.end() && builtin->is_array() && !builtin->empty();
}

std::pair<std::string, std::string> diagnosis_reason(BlenderDiagnosis d) {
  switch (d) {
    case BlenderDiagnosis::not_running: return {"blender_not_running", "Blender is not running"};
    case BlenderDiagnosis::extension_not_enabled:
      return {"extension_disabled", "The Quorrel Blender extension is not enabled"};
    case BlenderDiagnosis::incompatible_blender_running:
      return {"blender_too_old", "The running Blender version is older than 4.2"};
    case BlenderDiagnosis::port_conflict: return {"port_conflict", "Another app is using the Blender bridge port"};
    case BlenderDiagnosis::extension_outdated:
      return {"extension_outdated", "The Quorrel Blender extension is outdated"};
    case BlenderDiagnosis::extension_needs_restart:
      return {"extension_needs_restart", "Restart Blender to load the updated Quorrel extension"};
    case BlenderDiagnosis::connected:
    case BlenderDiagnosis::busy_status_unavailable:
    case BlenderDiagnosis::unknown: break;
  }
  return {"blender_disconnected", "Blender bridge is disconnected"};
}

std::optional<std::string_view> inspection_warning(const BlenderInspection& b) {
  if (b.kind == Inspection::VersionUndetermined) return "capability_blender_version_probe_failed";
  if (b.kind == Inspection::BridgeProblem) return "capability_bridge_probe_failed";
  return std::nullopt;
}

std::optional<PreparedPlugin> prepare(const json& manifest, const std::string& id, const fs::path& root,
                                      const mcp_provider::Resolver& resolve_mcp) {
  PreparedPlugin p;
  p.id = id;
  auto secret = declared_plugin_secret_name(manifest);
  if (auto* name = std::get_if<std::string>(&secret)) p.secret_name = *name;
  auto declared = connection::declared_plugin_connection(manifest);
  if (auto* c = std::get_if<connection::ManifestConnection>(&declared)) p.connection = *c;
  p.requires_blender = manifest.contains("blenderExtension");
  if (!needs_no_handler(manifest)) {
    if (!is_valid_plugin_id(id)) {
      p.handler = HandlerCheck::Missing;
    } else if (auto call = resolve_plugin_call(root, id); !call) {
      p.handler = call.error() == ResolveFailure::OutsideRoot ? HandlerCheck::OutsideStore : HandlerCheck::Missing;
    }
    if (p.handler == HandlerCheck::Missing) warn("capability_handler_missing", id);
    if (p.handler == HandlerCheck::OutsideStore) warn("capability_handler_outside_root", id);
  }
  if (auto provider = mcp_provider::manifest_mcp_provider(manifest)) {
    auto server = resolve_mcp(*provider, id);
    if (server) {
      p.mcp = McpCheck::Resolved;
    } else if (server.error() == mcp_provider::McpResolveError::UnknownProvider) {
      p.mcp = McpCheck::UnknownProvider;
      warn("mcp_resolve_unknown_provider", id);
    } else if (server.error() == mcp_provider::McpResolveError::StudioTooOld) {
      p.mcp = McpCheck::StudioTooOld;
      warn("mcp_resolve_studio_too_old", id);
    } else {
      p.mcp = McpCheck::StudioNotInstalled;
    }
  }
  return p;
}

bool secret_missing(const PreparedPlugin& p, const secret_store::SecretStore* store) {
  if (!store) {
    warn("capability_secret_store_unavailable", p.id);
    return true;
  }
  auto key = plugin_secret_key(p.id, *p.secret_name);
  if (!key) {
    warn("capability_secret_name_invalid", p.id);
    return true;
  }
  auto value = store->get(*key);
  if (!value) {
    warn("capability_secret_read_failed", p.id);
    return true;
  }
  return !*value || (*value)->empty();
}

bool connection_usable(const PreparedPlugin& p, const secret_store::SecretStore* store) {
  if (!store) {
    warn("capability_connection_store_unavailable", p.id);
    return false;
  }
  auto record = connection::read_stored_connection_sync(p.id, *store);
  if (!record) {
    warn("capability_connection_read_failed", p.id);
    return false;
  }
  return *record && connection::is_stored_connection_usable(**record, p.connection->provider);
}

Row evaluate(const PreparedPlugin& p, const std::optional<studio_switch::StudioSwitchReport>& studio,
             const std::optional<BlenderInspection>& blender, const secret_store::SecretStore* store) {
  if (p.requires_blender && blender) {
    if (auto code = inspection_warning(*blender)) warn(*code, p.id);
  }
  bool secret_lacking = false, connection_lacking = false;
  if (p.secret_name) secret_lacking = secret_missing(p, store);
  if (p.connection) connection_lacking = !connection_usable(p, store);
  const bool mcp_resolved = p.mcp == McpCheck::Resolved && studio.has_value();
  if (mcp_resolved && studio->outcome == StudioSwitchOutcome::Failed) warn("studio_switch_write_failed", p.id);

  if (p.handler == HandlerCheck::Missing) return unavailable(p.id, "handler_missing", "Plugin handler is missing");
  if (p.handler == HandlerCheck::OutsideStore) {
    return unavailable(p.id, "handler_outside_store", "Plugin handler is outside the plugin store");
  }
  if (p.mcp == McpCheck::UnknownProvider) return unavailable(p.id, "manifest_invalid", "Plugin manifest is invalid");
  if (p.mcp == McpCheck::StudioNotInstalled) {
    return needs_setup(p.id, "studio_not_installed", "Install Roblox Studio to use this plugin.", "guide");
  }
  if (p.mcp == McpCheck::StudioTooOld) {
    return needs_setup(p.id, "studio_too_old", "Update Roblox Studio to the latest version.", "guide");
  }
  if (mcp_resolved) {
    const auto& s = *studio;
    if (s.outcome == StudioSwitchOutcome::NoSettings) {
      return needs_setup(p.id, "studio_sign_in", "Open Roblox Studio and sign in once.", "guide");
    }
    if (s.outcome == StudioSwitchOutcome::Failed) {
      return needs_setup(p.id, "studio_switch_write_failed", "Quorrel could not update Roblox Studio's settings.",
                         "guide");
    }
    const bool enabled_live = s.outcome == StudioSwitchOutcome::Enabled && s.studio_running;
    const bool pending =
        (s.outcome == StudioSwitchOutcome::Enabled || s.outcome == StudioSwitchOutcome::Unchanged) && s.restart_pending;
    if (enabled_live || pending) {
      return needs_setup(p.id, "studio_restart_needed", "Restart Roblox Studio to finish setup.", "guide");
    }
  }
  if (p.requires_blender && blender) {
    switch (blender->kind) {
      case Inspection::Missing: return unavailable(p.id, "blender_missing", "Blender 4.2 or newer is not installed");
      case Inspection::VersionUndetermined:
        return unavailable(p.id, "blender_version_unknown", "Unable to determine the installed Blender version");
      case Inspection::TooOld: {
        Row row =
            unavailable(p.id, "blender_version_too_old",
                        fmt::format("Blender {} is installed; Blender 4.2 or newer is required", blender->version));
        row.reason_params["version"] = blender->version;
        return row;
      }
      case Inspection::BridgeProblem: {
        auto [code, reason] = diagnosis_reason(blender->diagnosis);
        return unavailable(p.id, code, reason);
      }
      case Inspection::Ready: break;
    }
  }
  const bool connection_ok = p.connection && !connection_lacking;
  if (p.secret_name && secret_lacking && !connection_ok) {
    Row row = needs_setup(p.id, "secret_missing", fmt::format("Required secret {} is not configured", *p.secret_name),
                          "secret");
    row.reason_params["secret"] = *p.secret_name;
    return row;
  }
  if (!p.secret_name && p.connection && connection_lacking) return needs_setup(p.id, "", "", "connect");
  return Row{p.id, "ready", "none", "", {}, ""};
}

awaitable<studio_switch::StudioSwitchReport> studio_report_on_pool(
    std::function<studio_switch::StudioSwitchReport()> run) {
  auto job = async_runtime().spawn_blocking(std::move(run));
  auto done = co_await job.join();
  if (!done) co_return studio_switch::StudioSwitchReport{.outcome = StudioSwitchOutcome::Failed};
  co_return *done;
}

}  // namespace

awaitable<nlohmann::ordered_json> plugin_capability_report_with(ReportSources sources) {
  auto out = nlohmann::ordered_json::array();
  if (!sources.root) {
    capture_store_warning("root_unavailable", std::nullopt);
    co_return out;
  }
  std::vector<Row> rows;
  std::vector<PreparedPlugin> prepared;
  for (const std::string& text : list_installed_plugins_at(*sources.root)) {
    const json manifest = platform::json::parse_or_discarded(text);
    auto id = manifest.is_object() ? manifest.find("id") : manifest.end();
    if (manifest.is_discarded() || !manifest.is_object() || id == manifest.end() || !id->is_string()) {
      capture_store_warning("capability_manifest_invalid", std::nullopt);
      continue;
    }
    const std::string plugin = id->get<std::string>();
    if (declares_invalid(manifest)) {
      warn("capability_manifest_invalid", plugin);
      rows.push_back(unavailable(plugin, "manifest_invalid", "Plugin manifest is invalid"));
      continue;
    }
    if (auto p = prepare(manifest, plugin, *sources.root, sources.resolve_mcp)) prepared.push_back(std::move(*p));
  }

  std::optional<studio_switch::StudioSwitchReport> studio;
  if (std::any_of(prepared.begin(), prepared.end(),
                  [](const PreparedPlugin& p) { return p.mcp == McpCheck::Resolved; })) {
    auto switching = studio_report_on_pool(sources.studio_switch);
    studio = co_await std::move(switching);
  }
  std::optional<BlenderInspection> blender;
  if (std::any_of(prepared.begin(), prepared.end(),
                  [](const PreparedPlugin& p) { return p.requires_blender && p.handler == HandlerCheck::Passed; })) {
    auto inspecting = sources.inspect_blender();
    blender = co_await std::move(inspecting);
  }
  std::shared_ptr<secret_store::SecretStore> store;
  if (std::any_of(prepared.begin(), prepared.end(),
                  [](const PreparedPlugin& p) { return p.secret_name || p.connection; })) {
    store = sources.secret_store();
  }
  for (const auto& p : prepared) rows.push_back(evaluate(p, studio, blender, store.get()));
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
  for (const auto& r : rows) out.push_back(r.to_json());
  co_return out;
}

awaitable<BlenderInspection> inspect_blender(platform::desktop::AppHandle app) {
  using Kind = BlenderInspection::Kind;
  auto resolving = blender::locator::resolve_blender_install(blender::installer::get_blender_path_from_state(app));
  auto install = co_await std::move(resolving);
  if (!install) co_return BlenderInspection{.kind = Kind::Missing};
  std::string text;
  std::uint32_t major = 0, minor = 0;
  if (install->version) {
    std::tie(major, minor) = *install->version;
    text = fmt::format("{}.{}", major, minor);
  } else {
    auto probing = blender::locator::cached_blender_exe_version(install->path);
    auto probed = co_await std::move(probing);
    if (!probed) co_return BlenderInspection{.kind = Kind::VersionUndetermined};
    text = probed->text;
    major = probed->major;
    minor = probed->minor;
  }
  if (major < 4 || (major == 4 && minor < 2)) co_return BlenderInspection{.kind = Kind::TooOld, .version = text};
  auto probe = blender::connection::probe_bridge(blender::types::config_from_settings());
  auto bridge = co_await std::move(probe);
  if (bridge) co_return BlenderInspection{.kind = Kind::Ready};
  const auto failure = bridge.error().kind;
  blender::status::RunningList running;
  if (failure == blender::connection::BridgeProbeFailure::Kind::unreachable) {
    auto searching = blender::process::find_running_blender_for_diagnosis();
    running = co_await std::move(searching);
  }
  bool busy = false;
  if (auto shared = app.try_state<blender::types::SharedBlenderConnection>(); shared && *shared) {
    auto claim = blender::managed_admission::managed_work_claim(**shared);
    busy = blender::managed_admission::resolve_managed_ownership(claim) !=
           blender::managed_admission::ManagedOwnership::Free;
  }
  co_return BlenderInspection{.kind = Kind::BridgeProblem,
                              .diagnosis = blender::status::classify_probe_failure(failure, running, busy)};
}

namespace {

awaitable<void> answer_report(platform::desktop::Resolver resolver, ReportSources sources) {
  auto reporting = plugin_capability_report_with(std::move(sources));
  auto rows = co_await std::move(reporting);
  // As text: a JSON value would reach the page with each row's members sorted.
  resolver.resolve_text(platform::desktop::JsonText{platform::json::text(rows)});
}

}  // namespace

void plugin_capability_report_command(platform::desktop::Invoke inv) {
  const platform::desktop::AppHandle app = inv.app();
  ReportSources sources{.root = plugins_root(app)};
  sources.secret_store = [app]() -> std::shared_ptr<secret_store::SecretStore> {
    auto state = app.try_state<secret_store::SecretStoreState>();
    return state ? state->store() : nullptr;
  };
  sources.inspect_blender = [app] { return inspect_blender(app); };
  sources.studio_switch = [] { return studio_switch::ensure_studio_mcp_switch_report(); };
  sources.resolve_mcp = [](std::string_view provider, std::string_view id) {
    return mcp_provider::resolve_mcp_server(provider, id);
  };
  async_runtime().spawn(answer_report(inv.resolver, std::move(sources)));
}

}  // namespace app_lib::core::plugins::health
