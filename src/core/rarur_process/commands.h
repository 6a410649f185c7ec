#pragma once
// The coding-agent runtime as the application uses it: the nine
// "rarur_process_*" commands of the web interface, the start-up step that
// sweeps orphans and builds the registry, and the exit step that kills every
// agent within 3 seconds.
//
//   auto registry = setup_registry(app, app.app_data_dir());   // start-up, once
//   kill_all_for_app_exit(registry);                             // exit, first step
//
// The registry is kept in the managed state RarurProcessRegistryState for the
// commands; it lives until the process ends.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/desktop/app.h"
#include "platform/desktop/invoke.h"
#include "src/core/rarur_process/registry.h"
#include "src/core/rarur_process/spawn.h"

namespace app_lib::core::rarur_process::commands {

inline constexpr std::string_view kLogTarget = "app_lib::core::rarur_process::commands";
inline constexpr std::chrono::seconds kExitWindow{3};
// Overrides the folder the agent executable is looked up in (tests).
inline constexpr std::string_view kResourceDirEnv = "QUORREL_RESOURCE_DIR";
inline constexpr std::string_view kAgentPath = "resources/rarur-package/bin/rarur";

struct RarurProcessRegistryState {
  std::shared_ptr<registry::RarurProcessRegistry> registry;
};

// Sends each event to the web interface's channel; a failed send is ignored.
class ChannelSink final : public spawn::StdioSink {
 public:
  explicit ChannelSink(platform::desktop::Channel channel) : channel_(std::move(channel)) {}
  void stdout_chunk(std::vector<std::uint8_t> bytes) override;
  void stderr_chunk(std::vector<std::uint8_t> bytes) override;
  void terminated(const registry::ExitInfo& exit, const std::optional<std::string>& kill_reason) override;

  // The event as the channel carries it, members in the order the page reads.
  static nlohmann::ordered_json chunk_event(std::string_view name, const std::vector<std::uint8_t>& bytes);
  static nlohmann::ordered_json terminated_event(const registry::ExitInfo& exit,
                                                 const std::optional<std::string>& reason);

 private:
  platform::desktop::Channel channel_;
};

// Crash reports of area "rarur_process" and breadcrumbs of that category.
class SentryTelemetry final : public registry::RegistryTelemetry {
 public:
  void capture(registry::RetainedProcessEvent event, std::string_view detail) override;
  void breadcrumb(std::string_view text) override;
};

// The agent executable under the resource folder, when it is a regular file.
std::optional<std::filesystem::path> agent_program(const std::filesystem::path& resource_dir);

// Sweeps orphans, builds the registry, installs it (unless the environment
// forces retention off) and starts the reaper; manages the state.
std::shared_ptr<registry::RarurProcessRegistry> setup_registry(const platform::desktop::AppHandle& app,
                                                               std::optional<std::filesystem::path> data_folder);

// Blocks until every registered process is killed or the exit window ends.
void kill_all_for_app_exit(const std::shared_ptr<registry::RarurProcessRegistry>& registry);
// The exit step: skipped without the state or with an empty registry.
void stop_agents_at_exit(const platform::desktop::AppHandle& app);

// --- Commands (answer through the resolver) ---------------------------------------

void rarur_process_spawn_command(platform::desktop::Invoke inv);
void rarur_process_write_command(platform::desktop::Invoke inv);
void rarur_process_kill_command(platform::desktop::Invoke inv);
void rarur_process_bind_turn_command(platform::desktop::Invoke inv);
void rarur_process_unbind_turn_command(platform::desktop::Invoke inv);
void rarur_process_checkin_command(platform::desktop::Invoke inv);
void rarur_process_checkout_command(platform::desktop::Invoke inv);
void rarur_process_heartbeat_command(platform::desktop::Invoke inv);
void rarur_process_set_awaiting_input_command(platform::desktop::Invoke inv);

// Argument readers, shared with the tests.
std::expected<registry::ClientVerdict, std::string> parse_client_verdict(const nlohmann::json& value);
std::expected<std::vector<std::uint8_t>, std::string> parse_write_data(const nlohmann::json& value);
// None when the block is malformed (not an object, no string "command", ...).
std::optional<std::string> scoped_token_command_error(const nlohmann::json& value);

}  // namespace app_lib::core::rarur_process::commands
