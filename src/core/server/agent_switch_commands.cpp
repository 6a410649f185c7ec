#include "src/core/server/agent_switch_commands.h"

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "platform/json/json_text.h"
#include "src/core/app/commands.h"
#include "src/core/auth/tidy_net_switch.h"
#include "src/core/filesystem/image_attachments.h"
#include "src/core/rarur_process/remembered_flag.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::agent_switch_commands {

namespace desktop = platform::desktop;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json flag_answer(const char* name) {
  auto value = non_empty_env(name);
  return value ? json(*value) : json(nullptr);
}

}  // namespace

std::optional<std::string> non_empty_env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  if (!utf8::valid(raw)) return std::nullopt;
  const std::string_view value = utf8::trim(raw);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

bool tidy_net_enabled(const TidyNetInputs& in) {
  return in.service_flag && in.threshold && *in.threshold >= 1 && *in.threshold <= kMaxTidyNetThreshold &&
         in.override_flag != false;
}

nlohmann::ordered_json tidy_net_switch(const fs::path& data_folder, const TidyNetInputs& in,
                                       const std::optional<std::vector<std::string>>& attachment_paths) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enabled"] = tidy_net_enabled(in);
  if (!out["enabled"].get<bool>()) return out;
  out["thresholdBytes"] = *in.threshold;
  if (!attachment_paths || attachment_paths->empty()) return out;
  std::uint64_t total = 0;
  for (const auto& reference : *attachment_paths) {
    auto file = filesystem::image_attachments::resolve_image_attachment(data_folder, reference);
    if (!file) continue;
    std::error_code ec;
    const auto size = fs::file_size(*file, ec);
    if (ec) continue;
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + size;
  }
  out["attachmentFileBytes"] = total;
  return out;
}

desktop::CommandResult get_rarur_app_server_runtime_flag_command(desktop::Invoke&) {
  return flag_answer("QUORREL_RARUR_APP_SERVER");
}

desktop::CommandResult get_rarur_responses_websockets_flag_command(desktop::Invoke&) {
  return flag_answer("QUORREL_RARUR_RESPONSES_WEBSOCKETS");
}

desktop::CommandResult get_rarur_reasoning_summary_flag_command(desktop::Invoke&) {
  return flag_answer("QUORREL_RARUR_REASONING_SUMMARY");
}

desktop::TextResult get_tidy_net_switch_command(desktop::Invoke& inv) {
  auto paths = desktop::arg<std::optional<std::vector<std::string>>>(inv, "attachmentPaths");
  if (!paths) return std::unexpected(json(paths.error()));
  TidyNetInputs in;
  {
    auto guard = auth::tidy_net_switch::lock();
    if (guard.server) {
      in.service_flag = guard.server->tidy_net;
      in.threshold = guard.server->tidy_net_bytes;
    }
  }
  in.override_flag = rarur_process::remembered_flag::retain_flag_override(non_empty_env("QUORREL_TIDY_NET"));
  // As text: a JSON value would reach the page with its members sorted.
  return desktop::JsonText{
      platform::json::text(tidy_net_switch(app::commands::get_vesk_data_folder_path(), in, *paths))};
}

}  // namespace app_lib::core::server::agent_switch_commands
