/*
 * Routes a call from the web interface to the native function that carries it out.
 * dispatch_command() looks the name up in a constant table, refuses callers that are not the
 * application's own pages, and then runs the row: a sync row on the calling thread, an async row
 * in a spawned task. A row names its function in one of three slots: body and text return the
 * answer, while a deferred function takes the whole call over and may answer later. The table does
 * not change at run time, so a task can keep a pointer to its row without locking.
 */
#include "src/lib/dispatch.h"

#include <fmt/format.h>

#include "src/core/app/commands.h"
#include "src/core/auth/brellix_listener.h"
#include "src/core/auth/brellix_mint_gate.h"
#include "src/core/blender/commands.h"
#include "src/core/byo_claude/commands.h"
#include "src/core/checkpoints/bisect_coordinator.h"
#include "src/core/checkpoints/commands.h"
#include "src/core/checkpoints/history.h"
#include "src/core/checkpoints/restore.h"
#include "src/core/checkpoints/restore_coordinator.h"
#include "src/core/checkpoints/snapshot.h"
#include "src/core/checkpoints/variations.h"
#include "src/core/downloads/commands.h"
#include "src/core/extensions/commands.h"
#include "src/core/filesystem/commands.h"
#include "src/core/filesystem/media_commands.h"
#include "src/core/logging/commands.h"
#include "src/core/logging/connectivity_probe.h"
#include "src/core/logging/handled_capture.h"
#include "src/core/logging/sentry_init_reports.h"
#include "src/core/mcp/commands.h"
#include "src/core/permissions/commands.h"
#include "src/core/plugins/commands.h"
#include "src/core/plugins/connection_flow.h"
#include "src/core/plugins/health.h"
#include "src/core/plugins/mcp_provider.h"
#include "src/core/plugins/studio_switch.h"
#include "src/core/rarur_process/commands.h"
#include "src/core/server/agent_switch_commands.h"
#include "src/core/server/commands.h"
#include "src/core/server/http_server.h"
#include "src/core/server/mcp_blender_route.h"
#include "src/core/server/media_job_command.h"
#include "src/core/server/relay_auth.h"
#include "src/core/server/remote_provider_commands.h"
#include "src/core/server/turn_admission_commands.h"
#include "src/core/server/turn_record_commands.h"
#include "src/core/server/turn_trace_finish.h"
#include "src/core/system/commands.h"
#include "src/core/telemetry_buffer.h"
#include "src/core/threads/commands.h"
#include "src/core/updater/commands.h"
#include "src/core/updater/diagnostics.h"
#include "src/core/updater/install_hold.h"
#include "src/core/updater/launch_version.h"
#include "src/core/updater/legacy_machine_install.h"
#include "src/lib/auth_commands.h"
#include "src/lib/context.h"

namespace app_lib {

namespace {

namespace desktop = platform::desktop;
namespace commands = core::app::commands;
namespace web_extensions = core::extensions::commands;
namespace downloads = core::downloads::commands;
namespace files = core::filesystem::commands;
namespace media_files = core::filesystem::media_commands;
namespace media_jobs = core::server::media_job_command;
namespace threads = core::threads::commands;
namespace relay_auth = core::server::relay_auth;
namespace admission = core::server::turn_admission_commands;
namespace turn_records = core::server::turn_record_commands;
namespace turn_trace_finish = core::server::turn_trace_finish;
namespace sys = core::system::commands;
namespace permissions = core::permissions::commands;
namespace updater = core::updater::commands;
namespace install_hold = core::updater::install_hold;
namespace update_diagnostics = core::updater::diagnostics;
namespace legacy = core::updater::legacy_machine_install;
namespace launch_version = core::updater::launch_version;
namespace rarur = core::rarur_process::commands;
namespace brellix_listener = core::auth::brellix_listener;
namespace mint_gate = core::auth::brellix_mint_gate;
namespace mcp = core::mcp::commands;
namespace providers = core::server::remote_provider_commands;
namespace blender = core::blender::commands;
namespace byo = core::byo_claude::commands;
namespace mcp_blender = core::server::mcp_blender_route;
namespace agents = core::server::commands;
namespace switches = core::server::agent_switch_commands;
namespace diagnostics = core::logging::commands;
namespace probe = core::logging::connectivity_probe;
namespace handled = core::logging::handled_capture;
namespace plugin_store = core::plugins::commands;
namespace plugin_connection = core::plugins::connection;
namespace plugin_health = core::plugins::health;
namespace plugin_mcp = core::plugins::mcp_provider;
namespace plugin_studio = core::plugins::studio_switch;
namespace store = core::checkpoints::commands;
namespace snapshot = core::checkpoints::snapshot;
namespace history = core::checkpoints::history;
namespace checkpoints = core::checkpoints;

// Rows in matching order. A row without a body belongs to a subsystem that is
// not part of this build yet and answers that it is not available.
constexpr CommandRow kCommands[] = {
    {"join_path", CommandKind::sync, &files::join_path_command},
    {"mkdir", CommandKind::sync, &files::mkdir_command},
    {"exists_sync", CommandKind::sync, &files::exists_sync_command},
    {"readdir_sync", CommandKind::sync, &files::readdir_sync_command},
    {"read_file_sync", CommandKind::sync, &files::read_file_sync_command},
    {"rm", CommandKind::sync, &files::rm_command},
    {"mv", CommandKind::sync, &files::mv_command},
    {"file_stat", CommandKind::sync, nullptr, nullptr, &files::file_stat_command},
    {"write_file_sync", CommandKind::sync, &files::write_file_sync_command},
    {"write_blob", CommandKind::sync, &files::write_blob_command},
    {"write_workspace_media", CommandKind::sync, &files::write_workspace_media_command},
    {"copy_workspace_media", CommandKind::async, nullptr, &media_files::copy_workspace_media_command},
    {"save_image_attachment", CommandKind::async, nullptr, &media_files::save_image_attachment_command},
    {"resolve_image_attachment", CommandKind::async, nullptr, &media_files::resolve_image_attachment_command},
    {"delete_image_attachment", CommandKind::async, nullptr, &media_files::delete_image_attachment_command},
    {"video_job_status", CommandKind::async, nullptr, &media_jobs::video_job_status_command},
    {"image_job_status", CommandKind::async, nullptr, &media_jobs::image_job_status_command},
    {"write_yaml", CommandKind::sync, &files::write_yaml_command},
    {"read_yaml", CommandKind::sync, &files::read_yaml_command},
    {"decompress", CommandKind::sync, &files::decompress_command},
    {"open_dialog", CommandKind::async, nullptr, &media_files::open_dialog_command},
    {"save_dialog", CommandKind::async, nullptr, &media_files::save_dialog_command},
    {"get_app_configurations", CommandKind::sync, &commands::get_app_configurations_command},
    {"get_user_home_path", CommandKind::sync, &commands::get_user_home_path_command},
    {"update_app_configuration", CommandKind::sync, &commands::update_app_configuration_command},
    {"get_vesk_data_folder_path", CommandKind::sync, &commands::get_vesk_data_folder_path_command},
    {"get_configuration_file_path", CommandKind::sync, &commands::get_configuration_file_path_command},
    {"default_data_folder_path", CommandKind::sync, &commands::default_data_folder_path_command},
    {"change_app_data_folder", CommandKind::sync, &commands::change_app_data_folder_command},
    {"app_token", CommandKind::sync, &commands::app_token_command},
    {"get_vesk_extensions_path", CommandKind::sync, &commands::get_vesk_extensions_path_command},
    {"install_extensions", CommandKind::async, nullptr, &web_extensions::install_extensions_command},
    {"get_active_extensions", CommandKind::sync, &web_extensions::get_active_extensions_command},
    {"relaunch", CommandKind::sync, &sys::relaunch_command},
    {"open_app_directory", CommandKind::sync, &sys::open_app_directory_command},
    {"open_file_explorer", CommandKind::sync, &sys::open_file_explorer_command},
    {"factory_reset", CommandKind::sync, &sys::factory_reset_command},
    {"read_logs", CommandKind::async, nullptr, &sys::read_logs_deferred},
    {"read_redacted_log_tail", CommandKind::async, nullptr, &sys::read_redacted_log_tail_deferred},
    {"is_library_available", CommandKind::sync, &sys::is_library_available_command},
    {"launch_claude_code_with_config", CommandKind::sync, &sys::launch_claude_code_with_config_command},
    {"clear_claude_code_env", CommandKind::sync, &sys::clear_claude_code_env_command},
    {"get_supabase_config_status", CommandKind::sync, &get_supabase_config_status_command},
    {"start_oauth_flow", CommandKind::async, nullptr, &start_oauth_flow_deferred},
    {"cancel_oauth_flow", CommandKind::sync, &cancel_oauth_flow_command},
    {"signin_with_password", CommandKind::async, nullptr, &signin_with_password_deferred},
    {"register_with_password", CommandKind::async, nullptr, &register_with_password_deferred},
    {"request_password_reset", CommandKind::async, nullptr, &request_password_reset_deferred},
    {"get_session_token", CommandKind::sync, &get_session_token_command},
    {"request_log_upload", CommandKind::sync, &diagnostics::request_log_upload_command},
    {"get_install_id", CommandKind::sync, &diagnostics::get_install_id_command},
    {"get_setup_id", CommandKind::sync, &sys::get_setup_id_command},
    {"log_gate_connectivity_probe", CommandKind::async, nullptr, &probe::log_gate_connectivity_probe_deferred},
    {"get_rarur_network_env", CommandKind::async, nullptr, &diagnostics::get_rarur_network_env_deferred},
    {"get_sentry_dsn", CommandKind::sync, &diagnostics::get_sentry_dsn_command},
    {"get_sentry_release", CommandKind::sync, &diagnostics::get_sentry_release_command},
    {"capture_handled_sentry_error", CommandKind::async, nullptr, &handled::capture_handled_sentry_error_deferred},
    {"capture_rarur_route_invariant_rejection", CommandKind::sync,
     &core::logging::sentry_init::capture_rarur_route_invariant_rejection_command},
    {"set_sentry_user_email", CommandKind::sync, &diagnostics::set_sentry_user_email_command},
    {"start_turn_trace", CommandKind::sync, &turn_records::start_turn_trace_command},
    {"finish_turn_trace", CommandKind::sync, &turn_trace_finish::finish_turn_trace_command},
    {"checkpoints_preview_version", CommandKind::sync, &turn_records::checkpoints_preview_version_command},
    {"set_session_token", CommandKind::sync, &set_session_token_command},
    {"clear_session_token", CommandKind::sync, &clear_session_token_command},
    {"refresh_session_token", CommandKind::async, nullptr, &refresh_session_token_deferred},
    {"get_app_version", CommandKind::sync, &sys::get_app_version_command},
    {"is_blender_connected", CommandKind::async, nullptr, &blender::is_blender_connected_command},
    {"blender_resource_snapshot", CommandKind::async, nullptr, &blender::blender_resource_snapshot_command},
    {"telemetry_ready", CommandKind::sync, &core::telemetry_buffer::telemetry_ready_command},
    {"get_blender_status", CommandKind::async, nullptr, &blender::get_blender_status_command},
    {"get_last_blender_install_status", CommandKind::sync, nullptr, nullptr,
     &blender::get_last_blender_install_status_command},
    {"get_blender_scene_objects", CommandKind::async, nullptr, &blender::get_blender_scene_objects_command},
    {"open_blender", CommandKind::async, nullptr, &blender::open_blender_command},
    {"restart_blender", CommandKind::async, nullptr, &blender::restart_blender_command},
    {"get_blender_diagnostics", CommandKind::async, nullptr, &blender::get_blender_diagnostics_command},
    {"run_blender_diagnostics", CommandKind::async, nullptr, &blender::run_blender_diagnostics_command},
    {"begin_rarur_launch", CommandKind::sync, nullptr, nullptr, &relay_auth::begin_rarur_launch_command},
    {"issue_relay_key", CommandKind::async, nullptr, &mint_gate::issue_relay_key_command},
    {"revoke_relay_key", CommandKind::sync, &relay_auth::revoke_relay_key_command},
    {"get_rarur_app_server_runtime_flag", CommandKind::sync, &switches::get_rarur_app_server_runtime_flag_command},
    {"get_rarur_responses_websockets_flag", CommandKind::sync, &switches::get_rarur_responses_websockets_flag_command},
    {"get_rarur_reasoning_summary_flag", CommandKind::sync, &switches::get_rarur_reasoning_summary_flag_command},
    {"get_tidy_net_switch", CommandKind::async, nullptr, nullptr, &switches::get_tidy_net_switch_command},
    {"take_recorded_agent_turn_stop", CommandKind::sync, nullptr, nullptr,
     &turn_records::take_recorded_agent_turn_stop_command},
    {"record_agent_turn_cancel", CommandKind::sync, &turn_records::record_agent_turn_cancel_command},
    {"take_recorded_agent_turn_request_bytes", CommandKind::sync,
     &turn_records::take_recorded_agent_turn_request_bytes_command},
    {"take_recorded_agent_turn_request_sizes", CommandKind::sync, nullptr, nullptr,
     &turn_records::take_recorded_agent_turn_request_sizes_command},
    {"take_recorded_agent_turn_transport_notice", CommandKind::sync, nullptr, nullptr,
     &turn_records::take_recorded_agent_turn_transport_notice_command},
    {"read_agent_turn_upload_progress", CommandKind::sync, nullptr, nullptr,
     &turn_records::read_agent_turn_upload_progress_command},
    {"debug_trigger_panic", CommandKind::sync, &diagnostics::debug_trigger_panic_command},
    {"debug_trigger_sidecar_error", CommandKind::sync, &diagnostics::debug_trigger_sidecar_error_command},
    {"prepare_brellix_endpoint", CommandKind::async, nullptr, &brellix_listener::prepare_brellix_endpoint_command},
    {"start_brellix_listener", CommandKind::async, nullptr, &brellix_listener::start_brellix_listener_command},
    {"stop_brellix_listener", CommandKind::async, nullptr, &brellix_listener::stop_brellix_listener_command},
    {"rarur_process_spawn", CommandKind::async, nullptr, &rarur::rarur_process_spawn_command},
    {"rarur_process_write", CommandKind::async, nullptr, &rarur::rarur_process_write_command},
    {"rarur_process_kill", CommandKind::async, nullptr, &rarur::rarur_process_kill_command},
    {"rarur_process_bind_turn", CommandKind::async, nullptr, &rarur::rarur_process_bind_turn_command},
    {"rarur_process_unbind_turn", CommandKind::async, nullptr, &rarur::rarur_process_unbind_turn_command},
    {"rarur_process_checkin", CommandKind::async, nullptr, &rarur::rarur_process_checkin_command},
    {"rarur_process_checkout", CommandKind::async, nullptr, &rarur::rarur_process_checkout_command},
    {"rarur_process_heartbeat", CommandKind::async, nullptr, &rarur::rarur_process_heartbeat_command},
    {"rarur_process_set_awaiting_input", CommandKind::async, nullptr, &rarur::rarur_process_set_awaiting_input_command},
    {"local_server_port", CommandKind::sync, &core::server::http_server::local_server_port_command},
    {"byo_claude_mcp_mint_key", CommandKind::sync, &mcp_blender::byo_claude_mcp_mint_key_command},
    {"byo_claude_mcp_revoke_key", CommandKind::sync, &mcp_blender::byo_claude_mcp_revoke_key_command},
    {"byo_chatgpt_computer_login", CommandKind::async, nullptr, &byo::byo_chatgpt_computer_login_command},
    {"byo_claude_detect", CommandKind::async, nullptr, &byo::byo_claude_detect_command},
    {"byo_claude_install", CommandKind::async, nullptr, &byo::byo_claude_install_command},
    {"byo_claude_auth_status", CommandKind::async, nullptr, &byo::byo_claude_auth_status_command},
    {"byo_claude_auth_login", CommandKind::async, nullptr, &byo::byo_claude_auth_login_command},
    {"byo_claude_auth_cancel", CommandKind::async, nullptr, &byo::byo_claude_auth_cancel_command},
    {"byo_claude_auth_login_code", CommandKind::async, nullptr, &byo::byo_claude_auth_login_code_command},
    {"byo_claude_auth_logout", CommandKind::async, nullptr, &byo::byo_claude_auth_logout_command},
    {"byo_claude_turn_start", CommandKind::async, nullptr, &byo::byo_claude_turn_start_command},
    {"byo_claude_turn_stop", CommandKind::async, nullptr, &byo::byo_claude_turn_stop_command},
    {"register_agent_turn_admission", CommandKind::sync, &admission::register_agent_turn_admission_command},
    {"register_agent_chat_binding", CommandKind::sync, &turn_records::register_agent_chat_binding_command},
    {"release_pristine_agent_turn_admission", CommandKind::sync,
     &admission::release_pristine_agent_turn_admission_command},
    {"get_agent_turn_admission_status", CommandKind::sync, nullptr, nullptr,
     &admission::get_agent_turn_admission_status_command},
    {"take_agent_turn_admission_denial", CommandKind::sync, nullptr, nullptr,
     &admission::take_agent_turn_admission_denial_command},
    {"arm_agent_turn_admission_recovery", CommandKind::sync, &admission::arm_agent_turn_admission_recovery_command},
    {"external_agent_token", CommandKind::sync, &agents::external_agent_token_command},
    {"external_agent_rotate_token", CommandKind::sync, &agents::external_agent_rotate_token_command},
    {"external_agent_clear_token", CommandKind::sync, &agents::external_agent_clear_token_command},
    {"external_agent_setup_claude_code", CommandKind::async, nullptr,
     &agents::external_agent_setup_claude_code_command},
    {"external_agent_setup_claude_desktop", CommandKind::sync, &agents::external_agent_setup_claude_desktop_command},
    {"external_agent_setup_rarur", CommandKind::async, nullptr, &agents::external_agent_setup_rarur_command},
    {"external_agent_setup_comfyui", CommandKind::async, nullptr, &agents::external_agent_setup_comfyui_command},
    {"external_agent_pick_comfyui_folder", CommandKind::async, nullptr,
     &agents::external_agent_pick_comfyui_folder_command},
    {"external_agent_setup_grok", CommandKind::async, nullptr, &agents::external_agent_setup_grok_command},
    {"external_agent_mark_configured", CommandKind::sync, &agents::external_agent_mark_configured_command},
    {"external_agent_connections", CommandKind::sync, nullptr, nullptr, &agents::external_agent_connections_command},
    {"external_agent_forget", CommandKind::async, nullptr, &agents::external_agent_forget_command},
    {"external_agent_accept", CommandKind::sync, &agents::external_agent_accept_command},
    {"external_agent_reject", CommandKind::sync, &agents::external_agent_reject_command},
    {"external_agent_turn_failed", CommandKind::sync, &agents::external_agent_turn_failed_command},
    {"probe_local_access", CommandKind::sync, &sys::probe_local_access_command},
    {"open_permission_settings", CommandKind::sync, &permissions::open_permission_settings_command},
    {"get_blender_path", CommandKind::sync, &blender::get_blender_path_command},
    {"set_blender_path", CommandKind::sync, &blender::set_blender_path_command},
    {"list_installed_plugins", CommandKind::sync, &plugin_store::list_installed_plugins_command},
    {"list_plugin_mcp_servers", CommandKind::sync, nullptr, nullptr, &plugin_mcp::list_plugin_mcp_servers_command},
    {"restart_roblox_studio", CommandKind::async, nullptr, &plugin_studio::restart_roblox_studio_command},
    {"plugin_capability_report", CommandKind::async, nullptr, &plugin_health::plugin_capability_report_command},
    {"set_plugin_secret", CommandKind::sync, &plugin_store::set_plugin_secret_command},
    {"clear_plugin_secret", CommandKind::sync, &plugin_store::clear_plugin_secret_command},
    {"plugin_secret_is_set", CommandKind::sync, &plugin_store::plugin_secret_is_set_command},
    {"list_installed_plugin_connections", CommandKind::sync, nullptr, nullptr,
     &plugin_store::list_installed_plugin_connections_command},
    {"start_plugin_connection", CommandKind::async, nullptr, &plugin_connection::start_plugin_connection_command},
    {"cancel_plugin_connection", CommandKind::sync, &plugin_store::cancel_plugin_connection_command},
    {"disconnect_plugin_connection", CommandKind::async, nullptr, &plugin_store::disconnect_plugin_connection_command},
    {"install_plugin_from_path", CommandKind::async, nullptr, &plugin_store::install_plugin_from_path_command},
    {"fetch_plugin_catalog", CommandKind::async, nullptr, &plugin_store::fetch_plugin_catalog_command},
    {"install_plugin_from_registry", CommandKind::async, nullptr, &plugin_store::install_plugin_from_registry_command},
    {"uninstall_plugin", CommandKind::sync, &plugin_store::uninstall_plugin_command},
    {"register_provider_config", CommandKind::async, nullptr, &providers::register_provider_config_command},
    {"unregister_provider_config", CommandKind::async, nullptr, &providers::unregister_provider_config_command},
    {"get_provider_config", CommandKind::async, nullptr, &providers::get_provider_config_command},
    {"list_provider_configs", CommandKind::async, nullptr, &providers::list_provider_configs_command},
    {"get_tools", CommandKind::async, nullptr, &mcp::get_tools_command},
    {"get_tools_for_servers", CommandKind::async, nullptr, &mcp::get_tools_for_servers_command},
    {"get_server_summaries", CommandKind::async, nullptr, &mcp::get_server_summaries_command},
    {"call_tool", CommandKind::async, nullptr, &mcp::call_tool_command},
    {"cancel_tool_call", CommandKind::async, nullptr, &mcp::cancel_tool_call_command},
    {"restart_mcp_servers", CommandKind::async, nullptr, &mcp::restart_mcp_servers_command},
    {"get_connected_servers", CommandKind::async, nullptr, &mcp::get_connected_servers_command},
    {"save_mcp_configs", CommandKind::async, nullptr, &mcp::save_mcp_configs_command},
    {"get_mcp_configs", CommandKind::async, nullptr, &mcp::get_mcp_configs_command},
    {"activate_mcp_server", CommandKind::async, nullptr, &mcp::activate_mcp_server_command},
    {"deactivate_mcp_server", CommandKind::async, nullptr, &mcp::deactivate_mcp_server_command},
    {"check_vesk_browser_extension_connected", CommandKind::async, nullptr,
     &mcp::check_vesk_browser_extension_connected_command},
    {"list_threads", CommandKind::async, nullptr, &threads::list_threads_command},
    {"create_thread", CommandKind::async, nullptr, &threads::create_thread_command},
    {"modify_thread", CommandKind::async, nullptr, &threads::modify_thread_command},
    {"delete_thread", CommandKind::async, nullptr, &threads::delete_thread_command},
    {"list_messages", CommandKind::async, nullptr, &threads::list_messages_command},
    {"create_message", CommandKind::async, nullptr, &threads::create_message_command},
    {"modify_message", CommandKind::async, nullptr, &threads::modify_message_command},
    {"delete_message", CommandKind::async, nullptr, &threads::delete_message_command},
    {"get_thread_assistant", CommandKind::async, nullptr, &threads::get_thread_assistant_command},
    {"create_thread_assistant", CommandKind::async, nullptr, &threads::create_thread_assistant_command},
    {"modify_thread_assistant", CommandKind::async, nullptr, &threads::modify_thread_assistant_command},
    {"download_files", CommandKind::async, nullptr, &downloads::download_files_command},
    {"cancel_download_task", CommandKind::async, nullptr, &downloads::cancel_download_task_command},
    {"checkpoints_projects", CommandKind::async, nullptr, &store::checkpoints_projects_command},
    {"checkpoints_get_enabled", CommandKind::async, nullptr, &store::checkpoints_get_enabled_command},
    {"checkpoints_set_enabled", CommandKind::async, nullptr, &store::checkpoints_set_enabled_command},
    {"checkpoints_set_retention", CommandKind::async, nullptr, &store::checkpoints_set_retention_command},
    {"checkpoints_reclaim", CommandKind::async, nullptr, &store::checkpoints_reclaim_command},
    {"checkpoints_storage_summary", CommandKind::async, nullptr, &store::checkpoints_storage_summary_command},
    {"checkpoints_live_thumbs", CommandKind::async, nullptr, &history::checkpoints_live_thumbs_command},
    {"checkpoints_history", CommandKind::async, nullptr, &history::checkpoints_history_command},
    {"checkpoints_current_project", CommandKind::async, nullptr, &store::checkpoints_current_project_command},
    {"checkpoints_snapshot", CommandKind::async, nullptr, &snapshot::checkpoints_snapshot_command},
    {"checkpoints_restore", CommandKind::async, nullptr, &checkpoints::restore::checkpoints_restore_command},
    {"checkpoints_verify", CommandKind::async, nullptr, &store::checkpoints_verify_command},
    {"checkpoints_keep_variation", CommandKind::async, nullptr,
     &checkpoints::variations::checkpoints_keep_variation_command},
    {"checkpoints_resolve_restore", CommandKind::async, nullptr, &checkpoints::checkpoints_resolve_restore_command},
    {"checkpoints_resolve_bisect", CommandKind::sync, &checkpoints::checkpoints_resolve_bisect_command},
    {"checkpoints_delete_project", CommandKind::async, nullptr, &store::checkpoints_delete_project_command},
    {"check_for_app_updates", CommandKind::async, nullptr, &updater::check_for_app_updates_command},
    {"is_update_available", CommandKind::sync, &updater::is_update_available_command},
    {"download_and_install_app_update", CommandKind::async, nullptr, &updater::download_and_install_app_update_command},
    {"attach_app_update_download", CommandKind::async, nullptr, &updater::attach_app_update_download_command},
    {"set_update_install_hold", CommandKind::sync, &install_hold::set_update_install_hold_command},
    {"set_update_restart_waits_for_person", CommandKind::sync,
     &install_hold::set_update_restart_waits_for_person_command},
    {"record_updater_install_attempt", CommandKind::async, nullptr, nullptr,
     &update_diagnostics::record_updater_install_attempt_command},
    {"record_updater_install_stage", CommandKind::async, &update_diagnostics::record_updater_install_stage_command},
    {"legacy_install_status", CommandKind::async, nullptr, nullptr, &legacy::legacy_install_status_command},
    {"legacy_install_offer_shown", CommandKind::async, &legacy::legacy_install_offer_shown_command},
    {"legacy_install_dismissed", CommandKind::async, &legacy::legacy_install_dismissed_command},
    {"legacy_install_remove", CommandKind::async, nullptr, nullptr, &legacy::legacy_install_remove_command},
    {"legacy_install_open_apps_settings", CommandKind::async, &legacy::legacy_install_open_apps_settings_command},
    {"get_previous_app_version", CommandKind::sync, &launch_version::get_previous_app_version_command},
};
// Ties the number of rows to the declared count, so a row added or removed without changing
// kCommandCount stops the build. It compares counts only: a name entered twice passes when the
// count agrees, and find() would then return the first of the two and never reach the second.
static_assert(std::size(kCommands) == kCommandCount);

// Counts the rows marked sync while the program is being compiled. It is constexpr so that the
// check below can use its result as a constant, and it looks only at kind, not at which of the
// function slots a row fills.
constexpr std::size_t count_sync() {
  std::size_t n = 0;
  for (const auto& row : kCommands) n += row.kind == CommandKind::sync;
  return n;
}
// Stands next to the check of the total because kind decides where a command runs. Turning one row
// from async to sync keeps the total the same but makes this count 98, and the build stops until
// the number is changed as well. A command moved to sync holds up the calling thread until its
// function returns.
static_assert(count_sync() == 97);

// Looks a command up by its exact name; case matters, and no prefix or pattern is tried. The
// pointer returned leads into the constant table, not to a copy, so it stays valid for the whole
// run of the program. dispatch_command() depends on that when it hands the pointer to a task that
// may outlive the call. A name that is not found costs one pass over all rows.
const CommandRow* find(std::string_view name) {
  for (const auto& row : kCommands) {
    if (row.name == name) return &row;
  }
  // Null means the name is not in the table at all. That differs from a row with empty slots,
  // which is a known command and is answered with not_available_text().
  return nullptr;
}

// Builds the error text for a function that threw. Both run_body() and the deferred path use it,
// so their failures read alike: "mkdir" with the exception text "disk full" gives "command mkdir
// failed: disk full".
std::string failed_text(std::string_view command, std::string_view why) {
  return fmt::format("command {} failed: {}", command, why);
}

// A body reports its failures as values; anything it throws still answers the
// call instead of unwinding into the event loop.
void run_body(const CommandRow& row, desktop::Invoke& inv) {
  // The function's result is computed before respond() is entered, so when the function throws,
  // nothing has been answered here yet and the reject() below is the first answer. The try block
  // takes in respond() as well, so a standard exception thrown while the answer is being delivered
  // also ends in reject().
  try {
    // A filled text slot wins over body. The else branch calls body without a test, so one of the
    // two must be set before this function is entered. dispatch_command() turns away rows with
    // three empty slots, but a sync row must still fill body or text, since deferred is not looked
    // at on this path.
    if (row.text != nullptr) {
      inv.resolver.respond(row.text(inv));
    } else {
      inv.resolver.respond(row.body(inv));
    }
  } catch (const std::exception& e) {
    inv.resolver.reject(failed_text(row.name, e.what()));
  }
}

// The application's own content; in a development build also the pages of
// the development server, which stands in for the embedded pages there.
bool from_own_content(const desktop::Origin& origin) {
  // Local pages pass in either kind of build, so the address is compared only for pages that are
  // not local. In a release build development_build() is false, and the comparison below cannot
  // let anything more through.
  if (origin.is_local()) return true;
  return context::development_build() && origin.url.starts_with(context::kDevServerUrl);
}

}  // namespace

// Gives a view of the table, not a copy. It can be held for as long as the program runs, its rows
// cannot be changed through it, and they come in the order in which find() tries them.
std::span<const CommandRow> command_table() { return kCommands; }

// Text for a command whose row exists but has no function; for "mkdir" it reads "Command mkdir is
// not available in this build". It stands outside the unnamed namespace, so other code can ask for
// the same wording instead of repeating it.
std::string not_available_text(std::string_view command) {
  return fmt::format("Command {} is not available in this build", command);
}

// Text for a known command asked for by a page that from_own_content() turned down. It names the
// command but not the address of the page.
std::string remote_refused_text(std::string_view command) {
  return fmt::format("Command {} is not allowed from a remote page", command);
}

// Returns true when the call has been dealt with, which includes refusals and commands still
// running. False is returned only for a name that is not in the table, and the call is then left
// unanswered and unmoved for the caller to handle. After true the caller must not go on using inv,
// since an async row has moved it into a task. The order of the checks matters: the name first,
// then where the call came from, then whether the row has a function, and only then is anything
// run.
bool dispatch_command(desktop::Invoke& inv) {
  const CommandRow* row = find(inv.command);
  // This return comes before the origin check, so a name that belongs to some other handler is not
  // refused here on that handler's behalf.
  if (row == nullptr) return false;

  // Application commands hand out secrets and reach the whole disk: only the
  // application's own pages may call them, never a remote page that a window
  // happens to show.
  if (!from_own_content(inv.origin)) {
    // The refusal is given before the slots are examined, so a remote page gets the same answer
    // for a working command and for one without a function. True is returned because the call is
    // finished; false would tell the caller that the name is unknown and leave it with a call that
    // is already answered.
    inv.resolver.reject(remote_refused_text(row->name));
    return true;
  }
  // One filled slot is enough to go on. Testing body alone would turn away working commands:
  // "file_stat" has only a text function and "open_dialog" only a deferred one.
  if (row->body == nullptr && row->deferred == nullptr && row->text == nullptr) {
    inv.resolver.reject(not_available_text(row->name));
    return true;
  }

  // The function runs to its end here, so its answer has been given by the time true is returned,
  // and a slow one delays whatever else this thread has to do. The call is passed by reference and
  // is not moved on this path.
  if (row->kind == CommandKind::sync) {
    run_body(*row, inv);
    return true;
  }

  // Nothing is taken from the call on this thread: the task extracts the
  // arguments itself and answers when its body finishes.
  desktop::AppHandle app = inv.app();
  // app is taken from the call beforehand because the capture here moves the call away. The task
  // owns its call and holds nothing of the caller's stack; row is copied as a plain pointer, which
  // stays valid because it leads into the constant table. The lambda is mutable because its call
  // must not be const: run_body() takes it by non-const reference, and a deferred function has it
  // moved out.
  app.spawn([row, call = std::move(inv)]() mutable {
    // The async kind says where a row runs, not which slot it fills. "open_dialog" has a deferred
    // function and enters this branch. "record_updater_install_stage" has a plain body and
    // "legacy_install_status" a text function; both go on to run_body(), which answers as soon as
    // they return.
    if (row->deferred != nullptr) {
      // Copied before the call is moved. After the move call.resolver could no longer be relied
      // on, and the catch block below would have nothing to answer with.
      desktop::Resolver resolver = call.resolver;
      try {
        // The deferred function now owns the call and with it the duty to answer. A normal return
        // does not show that an answer has been given, since it may come later, so nothing is sent
        // from here.
        row->deferred(std::move(call));
      } catch (const std::exception& e) {
        // Covers exceptions that leave the deferred function itself. Work that it has passed on to
        // run elsewhere is outside this try block and has to report its failures through the
        // resolver it was given.
        resolver.reject(failed_text(row->name, e.what()));
      }
      // Needed because the call has been moved out by now. Going on to run_body() would use it a
      // second time, and a row such as "open_dialog" has neither a body nor a text function to
      // run.
      return;
    }
    // The call lives inside the lambda, so the reference holds until run_body() returns. No try
    // block is needed around it, because run_body() turns a standard exception from the function
    // into a rejection itself.
    run_body(*row, call);
  });
  // The task may not have started yet, so true means here that the call was accepted, not that it
  // was answered. The page gets its answer through the resolver once the function gives one.
  return true;
}

}  // namespace app_lib
