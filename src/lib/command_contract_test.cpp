// The argument contract of every command row: which keys a command takes, in
// which order, of which type, which are optional, which rows take a raw body,
// and under which key a managed value shows in its error text. Bodies are
// written by the subsystems that own the data; this table is the one place
// that holds them all to the web interface's side of the contract. A row whose
// body is not in this build must say so, and the table names who builds it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/headless.h"
#include "src/lib/app.h"
#include "src/lib/context.h"
#include "src/lib/dispatch.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib {
namespace {

namespace desktop = platform::desktop;
using nlohmann::json;
using test_support::EnvOverride;
using test_support::TempDir;

// What a named value converts to. `record` and `choice` are types with their
// own reading (an object with fields, one of fixed names); `object` and `any`
// take whatever JSON comes, so nothing about them can fail to convert.
enum class Ty { str, boolean, u32, uint, strings, any, object, map, channel, record, choice };

struct Param {
  enum class Src { value, managed };
  Src src;
  std::string_view key;
  Ty ty = Ty::any;
  bool optional = false;
  // A value that converts, for types without a generic one.
  std::string_view sample = {};
};

Param v(std::string_view key, Ty ty, std::string_view sample = {}) {
  return {Param::Src::value, key, ty, false, sample};
}
Param opt(std::string_view key, Ty ty) { return {Param::Src::value, key, ty, true}; }
Param managed(std::string_view key) { return {Param::Src::managed, key}; }

struct Contract {
  std::string_view name;
  std::vector<Param>
      params;  // in extraction order; the application handle and the webview never fail, so they are left out
  std::string_view owner;  // the subsystem whose body answers the row
  bool raw = false;        // takes the raw request (byte body and headers) instead of named values
};

// Owners, by the subsystem that writes the body.
constexpr std::string_view kFiles = "file-system commands";
constexpr std::string_view kShell = "application shell and settings";
constexpr std::string_view kSystem = "system commands";
constexpr std::string_view kLogs = "logs and extension install";
constexpr std::string_view kExtensions = "extensions, downloads and Blender extension installer";
constexpr std::string_view kMedia = "media generation";
constexpr std::string_view kTurnTrace = "turn traces and per-turn checkpoint snapshots";
constexpr std::string_view kSignIn = "account sign-in and scoped tokens";
constexpr std::string_view kDiagnostics = "diagnostics and telemetry";
constexpr std::string_view kLaunch = "coding-agent launch, relay keys and switches";
constexpr std::string_view kRecords = "per-turn relay records";
constexpr std::string_view kBlender = "Blender connection";
constexpr std::string_view kAdmission = "agent turn admission";
constexpr std::string_view kExternal = "external agent access";
constexpr std::string_view kAgentSessions = "bring-your-own agents: Claude Code chat turns and their MCP sessions";
constexpr std::string_view kByo = "bring-your-own agents";
constexpr std::string_view kRuntime = "coding-agent runtime";
constexpr std::string_view kPlugins = "plugins";
constexpr std::string_view kMcp = "MCP host";
constexpr std::string_view kThreads = "chat threads and local data services";
constexpr std::string_view kCheckpoints = "checkpoint operations";
constexpr std::string_view kUpdater = "updater";
constexpr std::string_view kLocalServer = "local server and permission settings";

const std::vector<Contract>& contracts() {
  using enum Ty;
  static const std::vector<Contract> table = {
      {"join_path", {v("args", strings)}, kFiles},
      {"mkdir", {v("args", strings)}, kFiles},
      {"exists_sync", {v("args", strings)}, kFiles},
      {"readdir_sync", {v("args", strings)}, kFiles},
      {"read_file_sync", {v("args", strings)}, kFiles},
      {"rm", {v("args", strings)}, kFiles},
      {"mv", {v("args", strings)}, kFiles},
      {"file_stat", {v("args", str)}, kFiles},
      {"write_file_sync", {v("args", strings)}, kFiles},
      {"write_blob", {v("args", strings)}, kFiles},
      {"write_workspace_media", {}, kFiles, true},
      {"copy_workspace_media", {v("workspaceKey", str), v("fileName", str), v("destination", str)}, kMedia},
      {"save_image_attachment", {}, kMedia, true},
      {"resolve_image_attachment", {v("path", str)}, kMedia},
      {"delete_image_attachment", {v("path", str)}, kMedia},
      {"video_job_status", {managed("state"), v("workspaceKey", str), v("jobId", str)}, kMedia},
      {"image_job_status", {managed("state"), v("workspaceKey", str), v("jobId", str)}, kMedia},
      {"write_yaml", {v("data", any), v("savePath", str)}, kFiles},
      {"read_yaml", {v("path", str)}, kFiles},
      {"decompress", {v("path", str), v("outputDir", str)}, kFiles},
      {"open_dialog", {opt("options", record)}, kMedia},
      {"save_dialog", {opt("options", record)}, kMedia},
      {"get_app_configurations", {}, kShell},
      {"get_user_home_path", {}, kShell},
      {"update_app_configuration", {v("configuration", record, R"({"data_folder":"/x"})")}, kShell},
      {"get_vesk_data_folder_path", {}, kShell},
      {"get_configuration_file_path", {}, kShell},
      {"default_data_folder_path", {}, kShell},
      {"change_app_data_folder", {v("newDataFolder", str)}, kShell},
      {"app_token", {managed("state")}, kShell},
      {"get_vesk_extensions_path", {}, kShell},
      {"install_extensions", {}, kExtensions},
      {"get_active_extensions", {}, kExtensions},
      {"relaunch", {}, kSystem},
      {"open_app_directory", {}, kSystem},
      {"open_file_explorer", {v("path", str)}, kSystem},
      {"factory_reset", {managed("state"), opt("keepAppData", boolean), opt("keepModelsAndConfigs", boolean)}, kSystem},
      {"read_logs", {}, kLogs},
      {"read_redacted_log_tail", {}, kLogs},
      {"is_library_available", {v("library", str)}, kSystem},
      {"launch_claude_code_with_config",
       {v("apiUrl", str), opt("apiKey", str), opt("bigModel", str), opt("mediumModel", str), opt("smallModel", str),
        v("customEnvVars", strings)},
       kSystem},
      {"clear_claude_code_env", {}, kSystem},
      {"get_supabase_config_status", {}, kSignIn},
      {"start_oauth_flow", {v("provider", str), managed("state"), managed("cancel")}, kSignIn},
      {"cancel_oauth_flow", {managed("cancel")}, kSignIn},
      {"signin_with_password", {v("email", str), v("password", str), managed("state"), managed("cancel")}, kSignIn},
      {"register_with_password", {v("email", str), v("password", str), managed("state"), managed("cancel")}, kSignIn},
      {"request_password_reset", {v("email", str)}, kSignIn},
      {"get_session_token", {managed("state")}, kSignIn},
      {"request_log_upload", {v("reason", str)}, kDiagnostics},
      {"get_install_id", {}, kDiagnostics},
      {"get_setup_id", {}, kDiagnostics},
      {"log_gate_connectivity_probe", {v("trigger", str)}, kDiagnostics},
      {"get_rarur_network_env", {}, kDiagnostics},
      {"get_sentry_dsn", {}, kDiagnostics},
      {"get_sentry_release", {}, kDiagnostics},
      {"capture_handled_sentry_error", {v("input", object)}, kDiagnostics},
      {"capture_rarur_route_invariant_rejection", {v("input", record)}, kDiagnostics},
      {"set_sentry_user_email", {opt("email", str)}, kDiagnostics},
      {"start_turn_trace", {v("turnId", str)}, kTurnTrace},
      {"finish_turn_trace", {v("input", record)}, kTurnTrace},
      {"checkpoints_preview_version", {}, kTurnTrace},
      {"set_session_token", {v("token", str), managed("state")}, kSignIn},
      {"clear_session_token", {managed("state")}, kSignIn},
      {"refresh_session_token", {managed("state")}, kSignIn},
      {"get_app_version", {}, kSystem},
      {"is_blender_connected", {}, kBlender},
      {"blender_resource_snapshot", {}, kBlender},
      {"telemetry_ready", {v("channel", choice)}, kDiagnostics},
      {"get_blender_status", {managed("state"), managed("conn")}, kBlender},
      {"get_last_blender_install_status", {}, kExtensions},
      {"get_blender_scene_objects", {managed("conn")}, kBlender},
      {"open_blender", {managed("state")}, kBlender},
      {"restart_blender", {v("confirmed", boolean), managed("state"), managed("conn")}, kBlender},
      {"get_blender_diagnostics", {}, kBlender},
      {"run_blender_diagnostics", {managed("state")}, kBlender},
      {"begin_rarur_launch", {managed("state")}, kLaunch},
      {"issue_relay_key", {managed("port"), managed("state"), opt("launch", str), opt("pid", u32)}, kSignIn},
      {"revoke_relay_key", {v("key", str), managed("state")}, kLaunch},
      {"get_rarur_app_server_runtime_flag", {}, kLaunch},
      {"get_rarur_responses_websockets_flag", {}, kLaunch},
      {"get_rarur_reasoning_summary_flag", {}, kLaunch},
      {"get_tidy_net_switch", {opt("attachmentPaths", strings)}, kLaunch},
      {"take_recorded_agent_turn_stop", {v("turnId", str)}, kRecords},
      {"record_agent_turn_cancel", {v("turnId", str)}, kRecords},
      {"take_recorded_agent_turn_request_bytes", {v("turnId", str)}, kRecords},
      {"take_recorded_agent_turn_request_sizes", {v("turnId", str)}, kRecords},
      {"take_recorded_agent_turn_transport_notice", {v("turnId", str), opt("threadId", str)}, kRecords},
      {"read_agent_turn_upload_progress", {v("turnId", str)}, kRecords},
      {"debug_trigger_panic", {}, kDiagnostics},
      {"debug_trigger_sidecar_error", {}, kDiagnostics},
      {"prepare_brellix_endpoint", {}, kSignIn},
      {"start_brellix_listener",
       {v("rarurHome", str), v("rarurPid", u32), v("scopedTokenCommand", record), opt("launch", str), managed("state"),
        managed("secretStoreState"), managed("localServerPort")},
       kSignIn},
      {"stop_brellix_listener", {v("listenerId", str), managed("state")}, kSignIn},
      {"rarur_process_spawn",
       {v("env", map), v("stdio", channel), opt("scopedTokenCommand", record), opt("epoch", str), managed("state"),
        managed("secretStoreState"), managed("localServerPort")},
       kRuntime},
      {"rarur_process_write", {v("processKey", str), v("data", record), managed("state")}, kRuntime},
      {"rarur_process_kill", {v("processKey", str), opt("reason", str), managed("state")}, kRuntime},
      {"rarur_process_bind_turn", {v("processKey", str), v("turnId", str), managed("state")}, kRuntime},
      {"rarur_process_unbind_turn", {v("processKey", str), managed("state")}, kRuntime},
      {"rarur_process_checkin",
       {v("processKey", str), v("threadKey", str), v("clientVerdict", record), opt("rollout", str), managed("state")},
       kRuntime},
      {"rarur_process_checkout", {v("processKey", str), opt("rollout", str), managed("state")}, kRuntime},
      {"rarur_process_heartbeat", {v("epoch", str), managed("state")}, kRuntime},
      {"rarur_process_set_awaiting_input", {v("processKey", str), v("awaiting", boolean), managed("state")}, kRuntime},
      {"local_server_port", {managed("state")}, kLocalServer},
      {"byo_claude_mcp_mint_key", {v("tools", strings, R"([])"), opt("readOnly", boolean)}, kAgentSessions},
      {"byo_claude_mcp_revoke_key", {v("key", str)}, kAgentSessions},
      {"byo_chatgpt_computer_login", {v("segment", str), v("operation", choice)}, kByo},
      {"byo_claude_detect", {}, kByo},
      {"byo_claude_install", {v("onProgress", channel)}, kByo},
      {"byo_claude_auth_status", {v("account", str)}, kByo},
      {"byo_claude_auth_login", {v("account", str), v("onEvent", channel)}, kByo},
      {"byo_claude_auth_cancel", {}, kByo},
      {"byo_claude_auth_login_code", {v("code", str)}, kByo},
      {"byo_claude_auth_logout", {v("account", str)}, kByo},
      {"byo_claude_turn_start", {v("request", record), v("onEvent", channel)}, kAgentSessions},
      {"byo_claude_turn_stop", {v("turnId", str)}, kAgentSessions},
      {"register_agent_turn_admission", {v("turnId", str)}, kAdmission},
      {"register_agent_chat_binding", {v("turnId", str), v("binding", str)}, kRecords},
      {"release_pristine_agent_turn_admission", {v("turnId", str)}, kAdmission},
      {"get_agent_turn_admission_status", {v("turnId", str)}, kAdmission},
      {"take_agent_turn_admission_denial", {v("turnId", str)}, kAdmission},
      {"arm_agent_turn_admission_recovery", {v("turnId", str)}, kAdmission},
      {"external_agent_token", {}, kExternal},
      {"external_agent_rotate_token", {managed("registry")}, kExternal},
      {"external_agent_clear_token", {managed("registry")}, kExternal},
      {"external_agent_setup_claude_code", {managed("port"), managed("registry")}, kExternal},
      {"external_agent_setup_claude_desktop", {managed("port"), managed("registry")}, kExternal},
      {"external_agent_setup_rarur", {managed("port"), managed("registry")}, kExternal},
      {"external_agent_setup_comfyui", {managed("port"), managed("registry"), opt("customNodesDir", str)}, kExternal},
      {"external_agent_pick_comfyui_folder", {}, kExternal},
      {"external_agent_setup_grok", {managed("port"), managed("registry")}, kExternal},
      {"external_agent_mark_configured", {managed("registry"), v("app", str)}, kExternal},
      {"external_agent_connections", {managed("registry")}, kExternal},
      {"external_agent_forget", {managed("registry"), v("app", str)}, kExternal},
      {"external_agent_accept",
       {managed("coordinator"), v("requestId", str), v("threadId", str), v("turnId", str)},
       kExternal},
      {"external_agent_reject", {managed("coordinator"), v("requestId", str), v("reason", str)}, kExternal},
      {"external_agent_turn_failed", {managed("coordinator"), v("threadId", str), v("message", str)}, kExternal},
      {"probe_local_access", {managed("state")}, kLocalServer},
      {"open_permission_settings", {v("kind", str)}, kLocalServer},
      {"get_blender_path", {managed("state")}, kBlender},
      {"set_blender_path", {v("path", str), managed("state")}, kBlender},
      {"list_installed_plugins", {}, kPlugins},
      {"list_plugin_mcp_servers", {}, kPlugins},
      {"restart_roblox_studio", {}, kPlugins},
      {"plugin_capability_report", {}, kPlugins},
      {"set_plugin_secret", {v("id", str), v("name", str), v("value", str)}, kPlugins},
      {"clear_plugin_secret", {v("id", str), v("name", str)}, kPlugins},
      {"plugin_secret_is_set", {v("id", str), v("name", str)}, kPlugins},
      {"list_installed_plugin_connections", {}, kPlugins},
      {"start_plugin_connection", {v("id", str), managed("cancel")}, kPlugins},
      {"cancel_plugin_connection", {managed("cancel")}, kPlugins},
      {"disconnect_plugin_connection", {v("id", str)}, kPlugins},
      {"install_plugin_from_path", {v("source", str)}, kPlugins},
      {"fetch_plugin_catalog", {}, kPlugins},
      {"install_plugin_from_registry", {v("id", str)}, kPlugins},
      {"uninstall_plugin", {v("id", str)}, kPlugins},
      {"register_provider_config", {managed("state"), v("request", record)}, kMcp},
      {"unregister_provider_config", {managed("state"), v("provider", str)}, kMcp},
      {"get_provider_config", {managed("state"), v("provider", str)}, kMcp},
      {"list_provider_configs", {managed("state")}, kMcp},
      {"get_tools", {}, kMcp},
      {"get_tools_for_servers", {managed("state"), v("serverNames", strings)}, kMcp},
      {"get_server_summaries", {managed("state")}, kMcp},
      {"call_tool",
       {managed("state"), v("toolName", str), opt("serverName", str), opt("arguments", map),
        opt("cancellationToken", str)},
       kMcp},
      {"cancel_tool_call", {managed("state"), v("cancellationToken", str)}, kMcp},
      {"restart_mcp_servers", {}, kMcp},
      {"get_connected_servers", {}, kMcp},
      {"save_mcp_configs", {v("configs", str)}, kMcp},
      {"get_mcp_configs", {}, kMcp},
      {"activate_mcp_server", {managed("state"), v("name", str), v("config", any)}, kMcp},
      {"deactivate_mcp_server", {managed("state"), v("name", str)}, kMcp},
      {"check_vesk_browser_extension_connected", {managed("state")}, kMcp},
      {"list_threads", {}, kThreads},
      {"create_thread", {v("thread", object)}, kThreads},
      {"modify_thread", {v("thread", object)}, kThreads},
      {"delete_thread", {v("threadId", str)}, kThreads},
      {"list_messages", {v("threadId", str)}, kThreads},
      {"create_message", {v("message", object)}, kThreads},
      {"modify_message", {v("message", object)}, kThreads},
      {"delete_message", {v("threadId", str), v("messageId", str)}, kThreads},
      {"get_thread_assistant", {v("threadId", str)}, kThreads},
      {"create_thread_assistant", {v("threadId", str), v("assistant", object)}, kThreads},
      {"modify_thread_assistant", {v("threadId", str), v("assistant", object)}, kThreads},
      {"download_files", {managed("state"), v("items", record), v("taskId", str), v("headers", map)}, kThreads},
      {"cancel_download_task", {managed("state"), v("taskId", str)}, kThreads},
      {"checkpoints_projects", {}, kCheckpoints},
      {"checkpoints_get_enabled", {}, kCheckpoints},
      {"checkpoints_set_enabled", {v("enabled", boolean)}, kCheckpoints},
      {"checkpoints_set_retention", {v("projectId", str), v("keep", uint)}, kCheckpoints},
      {"checkpoints_reclaim", {v("projectId", str)}, kCheckpoints},
      {"checkpoints_storage_summary", {}, kCheckpoints},
      {"checkpoints_live_thumbs", {v("checkpointIds", strings)}, kCheckpoints},
      {"checkpoints_history", {opt("projectId", str)}, kCheckpoints},
      {"checkpoints_current_project", {}, kCheckpoints},
      {"checkpoints_snapshot",
       {v("prompt", str), opt("turnId", str), opt("chatId", str), v("executedCode", strings)},
       kCheckpoints},
      {"checkpoints_restore", {v("projectId", str), v("checkpointId", str)}, kCheckpoints},
      {"checkpoints_verify", {v("projectId", str)}, kCheckpoints},
      {"checkpoints_keep_variation", {opt("projectId", str), v("setId", str), v("keptId", str)}, kCheckpoints},
      {"checkpoints_resolve_restore",
       {managed("coordinator"), v("requestId", str), v("confirmed", boolean)},
       kCheckpoints},
      {"checkpoints_resolve_bisect", {managed("coordinator"), v("requestId", str), v("answer", str)}, kCheckpoints},
      {"checkpoints_delete_project", {v("projectId", str)}, kCheckpoints},
      {"check_for_app_updates", {v("nonceSeed", str), v("currentVersion", str)}, kUpdater},
      {"is_update_available", {v("currentVersion", str), v("latestVersion", str)}, kUpdater},
      {"download_and_install_app_update", {v("rid", u32), v("onEvent", channel)}, kUpdater},
      {"attach_app_update_download", {v("onEvent", channel)}, kUpdater},
      {"set_update_install_hold", {v("hold", boolean)}, kUpdater},
      {"set_update_restart_waits_for_person", {v("waits", boolean)}, kUpdater},
      {"record_updater_install_attempt",
       {v("targetVersion", str), opt("currentVersion", str), opt("updateUrl", str), v("forceUpdate", boolean),
        opt("blenderInstalled", strings), opt("blenderRunning", strings), opt("blenderConnected", boolean)},
       kUpdater},
      {"record_updater_install_stage", {v("input", object)}, kUpdater},
      {"legacy_install_status", {}, kUpdater},
      {"legacy_install_offer_shown", {}, kUpdater},
      {"legacy_install_dismissed", {}, kUpdater},
      {"legacy_install_remove", {}, kUpdater},
      {"legacy_install_open_apps_settings", {}, kUpdater},
      {"get_previous_app_version", {managed("state")}, kUpdater},
  };
  return table;
}

// A value of the parameter's type that converts, if the type has one.
std::optional<json> good_value(const Param& p) {
  if (!p.sample.empty()) return json::parse(p.sample);
  switch (p.ty) {
    case Ty::str: return json("x");
    case Ty::boolean: return json(true);
    case Ty::u32:
    case Ty::uint: return json(1);
    case Ty::strings: return json::array({"x"});
    case Ty::any:
    case Ty::object: return json::object();
    case Ty::map: return json({{"k", "v"}});
    case Ty::channel: return json(desktop::channel_reference(1));
    case Ty::record:
    case Ty::choice: return std::nullopt;
  }
  return std::nullopt;
}

struct Wrong {
  json value;
  std::string why;  // the conversion error, or the start of it for types with their own reading
  bool exact = true;
};

std::optional<Wrong> wrong_value(const Param& p) {
  switch (p.ty) {
    case Ty::str: return Wrong{5, "invalid type: integer `5`, expected a string"};
    case Ty::boolean: return Wrong{"x", "invalid type: string \"x\", expected a boolean"};
    case Ty::u32: return Wrong{"x", "invalid type: string \"x\", expected u32"};
    // "An unsigned integer": the width is the body's choice.
    case Ty::uint: return Wrong{"x", "invalid type: string \"x\", expected u", false};
    case Ty::strings: return Wrong{"x", "invalid type: string \"x\", expected a sequence"};
    case Ty::map: return Wrong{"x", "invalid type: string \"x\", expected a map"};
    case Ty::channel: return Wrong{5, "invalid channel value"};
    case Ty::record: return Wrong{5, "", false};
    case Ty::choice: return Wrong{"no-such-choice", "", false};
    case Ty::any:
    case Ty::object: return std::nullopt;
  }
  return std::nullopt;
}

bool bound(std::string_view name) {
  for (const auto& row : command_table()) {
    if (row.name == name) return row.body != nullptr || row.deferred != nullptr || row.text != nullptr;
  }
  return false;
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}
std::string invalid_args(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: ", key, command);
}
std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}
std::string not_managed(std::string_view command, std::string_view key) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
      command);
}

class CommandContract : public testing::Test {
 protected:
  CommandContract() {
    env.set("HOME", home.path().string())
        .set("XDG_DATA_HOME", home.path().string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("XDG_RUNTIME_DIR", home.path().string())
        // Nothing here may reach a real service.
        .set("QUORREL_API_BASE_URL", "http://127.0.0.1:9");
  }
  void start(desktop::Builder builder) {
    auto c = context::make_context();
    ASSERT_TRUE(c) << c.error();
    auto r = desktop::headless::Runner::start(std::move(builder), *c);
    ASSERT_TRUE(r) << r.error().message;
    runner = std::move(*r);
    page.emplace(*desktop::headless::page(runner->app(), "main"));
  }

  // The answer, and whether it was an error; error strings come bare.
  struct Answer {
    bool ok;
    std::string text;
  };
  Answer call(std::string_view command, json args, std::optional<desktop::Bytes> raw = {}) {
    desktop::headless::CallOptions options;
    options.raw = std::move(raw);
    auto r = page->invoke(std::string(command), std::move(args), std::move(options));
    const json* body = std::get_if<json>(&r.body);
    if (body == nullptr) return {r.ok, "<bytes>"};
    if (!r.ok && body->is_string()) return {false, body->get<std::string>()};
    return {r.ok, body->dump()};
  }

  TempDir home;
  EnvOverride env;
  std::unique_ptr<desktop::headless::Runner> runner;
  std::optional<desktop::headless::Page> page;
};

TEST(CommandContractTable, CoversEveryRowInMatchingOrder) {
  auto table = command_table();
  const auto& rows = contracts();
  ASSERT_EQ(rows.size(), table.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, table[i].name) << "row " << i + 1;
    EXPECT_FALSE(rows[i].owner.empty()) << rows[i].name;
    std::set<std::string_view> keys;
    for (const auto& p : rows[i].params) {
      EXPECT_TRUE(keys.insert(p.key).second) << rows[i].name << " declares " << p.key << " twice";
    }
  }
}

TEST_F(CommandContract, RowsWithoutABodySayNotAvailable) {
  start(make_builder());
  for (const auto& row : contracts()) {
    if (bound(row.name)) continue;
    SCOPED_TRACE(row.name);
    auto answer = call(row.name, json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, not_available_text(row.name)) << "built by: " << row.owner;
  }
}

// Every bound row, walked key by key: with the keys before it given, a
// required key that is left out is named; a value of the wrong type is named
// with its conversion error; a raw body is refused for the first named key.
// Every call fails in extraction, so no body runs.
TEST_F(CommandContract, BoundRowsTakeTheirKeysInOrder) {
  start(make_builder());
  for (const auto& row : contracts()) {
    if (!bound(row.name)) continue;
    SCOPED_TRACE(std::string(row.name));

    if (row.raw) {
      auto answer = call(row.name, json::object());
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.text, fmt::format("{} error: expected a raw body", row.name));
      continue;
    }

    const Param* first_named = nullptr;
    json given = json::object();
    for (const auto& p : row.params) {
      if (p.src != Param::Src::value) continue;
      if (first_named == nullptr) first_named = &p;
      SCOPED_TRACE(std::string(p.key));
      if (!p.optional) {
        auto answer = call(row.name, given);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, missing_key(row.name, p.key));
      }
      if (auto wrong = wrong_value(p)) {
        json args = given;
        args[std::string(p.key)] = wrong->value;
        auto answer = call(row.name, args);
        EXPECT_FALSE(answer.ok);
        const std::string expected = invalid_args(row.name, p.key) + wrong->why;
        if (wrong->exact) {
          EXPECT_EQ(answer.text, expected);
        } else {
          EXPECT_TRUE(answer.text.starts_with(expected)) << answer.text;
          EXPECT_GT(answer.text.size(), expected.size()) << "the conversion error is empty";
        }
      }
      auto good = good_value(p);
      if (!good) break;  // later keys cannot be reached without a real value of this type
      given[std::string(p.key)] = *good;
    }

    if (first_named != nullptr) {
      auto answer = call(row.name, json::object(), desktop::Bytes{1, 2, 3});
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.text, bytes_payload(row.name, first_named->key));
    }
  }
}

// An optional key may be left out: the next required key is what is missing.
TEST_F(CommandContract, OptionalKeysMayBeLeftOut) {
  start(make_builder());
  for (const auto& row : contracts()) {
    if (!bound(row.name)) continue;
    json given = json::object();
    bool skipped_optional = false;
    for (const auto& p : row.params) {
      if (p.src != Param::Src::value) continue;
      if (p.optional) {
        skipped_optional = true;
        continue;
      }
      if (skipped_optional) {
        SCOPED_TRACE(std::string(row.name) + " " + std::string(p.key));
        auto answer = call(row.name, given);
        EXPECT_EQ(answer.text, missing_key(row.name, p.key));
      }
      auto good = good_value(p);
      if (!good) break;
      given[std::string(p.key)] = *good;
    }
  }
}

// Without the managed values, a row names the first one it takes, under its
// key, unless a required named key comes first.
TEST_F(CommandContract, UnmanagedStateIsNamedByItsKey) {
  desktop::Builder builder;
  builder.invoke_handler(dispatch_command);
  start(std::move(builder));
  for (const auto& row : contracts()) {
    if (!bound(row.name) || row.raw) continue;
    std::optional<std::string> expected;
    for (const auto& p : row.params) {
      if (p.src == Param::Src::managed) {
        expected = not_managed(row.name, p.key);
        break;
      }
      if (!p.optional) {
        expected = missing_key(row.name, p.key);
        break;
      }
    }
    if (!expected) continue;  // nothing would stop the body
    SCOPED_TRACE(std::string(row.name));
    auto answer = call(row.name, json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, *expected);
  }
}

// Cases the web interface relies on, each checked once its body is built.
TEST_F(CommandContract, NamedCases) {
  start(make_builder());
  auto extraction_error = [](const Answer& a) {
    return !a.ok && (a.text.starts_with("command ") || a.text.starts_with("invalid args ") ||
                     a.text.starts_with("state not managed"));
  };
  if (bound("rarur_process_kill")) {
    auto answer = call("rarur_process_kill", {{"processKey", "no-such-process"}});
    EXPECT_FALSE(extraction_error(answer)) << answer.text;
  }
  if (bound("call_tool")) {
    auto answer = call("call_tool", {{"toolName", "no_such_tool"}});
    EXPECT_FALSE(extraction_error(answer)) << answer.text;
  }
  if (bound("byo_chatgpt_computer_login")) {
    auto answer = call("byo_chatgpt_computer_login", {{"segment", "a"}, {"operation", "delete"}});
    EXPECT_TRUE(answer.text.starts_with(invalid_args("byo_chatgpt_computer_login", "operation"))) << answer.text;
  }
  if (bound("checkpoints_set_retention")) {
    for (const json& keep : {json(-1), json(2.5)}) {
      auto answer = call("checkpoints_set_retention", {{"projectId", "p"}, {"keep", keep}});
      EXPECT_TRUE(answer.text.starts_with(invalid_args("checkpoints_set_retention", "keep"))) << answer.text;
    }
  }
  for (std::string_view raw_row : {"save_image_attachment", "write_workspace_media"}) {
    if (!bound(raw_row)) continue;
    auto answer = call(raw_row, {{"x-image-extension", "png"}});
    EXPECT_EQ(answer.text, fmt::format("{} error: expected a raw body", raw_row));
  }
}

}  // namespace
}  // namespace app_lib
