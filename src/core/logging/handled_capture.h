#pragma once
// Handled failures the web interface reports through the native side, so they
// carry the same scope, redaction and log attachments as the native reports.
// A warning goes out as it came; an error about a failed prompt first gathers
// machine, application and coding-agent memory, the relay's recent 401
// answers, Blender facts and the system proxy state, and writes one log line
// when the coding agent's exit is involved.
//
//   auto input = handled_capture::parse_input(json);          // the page's "input"
//   handled_capture::capture(*input, relay, handled_capture::FactSources::system());
//
// The command runs the capture on the blocking pool with a crash-report scope
// of its own (pushed on that thread), so its tags reach no other report. The
// relay broker's lock is taken at most twice, briefly.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"

namespace app_lib::core::server::relay_auth {
class RelayAuth;
}

namespace app_lib::core::logging::handled_capture {

using JsonMap = std::map<std::string, nlohmann::json>;

// The command's "input".
struct HandledInput {
  std::string area;
  std::string failure;
  std::optional<std::string> detail;
  JsonMap extras;
  std::optional<std::string> level;
  JsonMap tags;
  std::optional<std::uint32_t> rarur_pid;  // "rarurPid"
};
// The conversion error names the member or "struct HandledSentryInput".
std::expected<HandledInput, std::string> parse_input(const nlohmann::json& value);

struct MachineRam {
  std::uint64_t free_mb = 0;
  std::uint64_t total_mb = 0;
};

// What the capture reads from the machine; tests give their own.
struct FactSources {
  std::function<std::optional<MachineRam>()> machine_ram;
  // This process's physical memory in bytes.
  std::function<std::optional<std::uint64_t>()> app_memory_bytes;
  std::function<std::string()> system_proxy;  // "on", "off", "unknown"
  // The Blender connection's report facts.
  std::function<void(JsonMap& tags, JsonMap& extras)> blender_facts;

  static FactSources system();
};

// The capture itself, on the calling thread (blocking).
void capture(const HandledInput& input, const std::shared_ptr<server::relay_auth::RelayAuth>& relay,
             const FactSources& sources);

// The capture on the blocking pool in a crash-report scope of its own; a job
// that fails is logged, never answered as an error.
boost::asio::awaitable<void> capture_handled_off_main_thread(std::shared_ptr<server::relay_auth::RelayAuth> relay,
                                                             HandledInput input);

// The command row: {"input": HandledSentryInput} -> null.
void capture_handled_sentry_error_deferred(platform::desktop::Invoke inv);

}  // namespace app_lib::core::logging::handled_capture
