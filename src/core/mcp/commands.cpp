/*
 * Reads and saves the MCP configuration file for two desktop commands. Each command takes what it
 * needs from the call, hands the file work to the blocking pool, and answers once the resulting
 * settings have replaced the shared record. Reading also repairs: it creates a missing file, fills
 * in absent sections and the browser server entry, and moves an unreadable file aside. Writes
 * happen under the writer lock, and a read keeps that lock from its first look at the file to its
 * last write.
 */
#include "src/core/mcp/commands.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <fmt/std.h>

#include "platform/async/runtime.h"
#include "platform/facts/small_file.h"
#include "src/core/app/commands.h"
#include "src/core/log.h"
#include "src/core/mcp/config_file.h"
#include "src/core/runtime.h"
#include "src/core/strict_json.h"

namespace app_lib::core::mcp::commands {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "app_lib::core::mcp::commands";

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Only non-negative integers written without fraction or exponent.
std::optional<std::uint64_t> as_unsigned(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Reached for values held as signed integers, such as a json built from an int; a parsed
  // non-negative number is already unsigned. 5 passes, while -1 and 5.0 give none.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// All or nothing: an absent member keeps its default, but one member of the wrong type rejects the
// whole object. With a timeout of 30 and a baseRestartDelayMs of "1", the 30 is lost too.
std::optional<state::McpSettings> convert_settings(const json& v) {
  if (!v.is_object()) return std::nullopt;
  state::McpSettings s;
  // The three helpers return false only for a wrong type. An absent key is a success that leaves
  // the default in place, while an explicit null counts as a wrong type.
  auto take_u64 = [&](const char* key, std::uint64_t& out) {
    auto it = v.find(key);
    if (it == v.end()) return true;
    auto n = as_unsigned(*it);
    if (!n) return false;
    out = *n;
    return true;
  };
  auto take_bool = [&](const char* key, bool& out) {
    auto it = v.find(key);
    if (it == v.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  auto take_string = [&](const char* key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!take_u64("toolCallTimeoutSeconds", s.tool_call_timeout_seconds)) return std::nullopt;
  if (!take_u64("baseRestartDelayMs", s.base_restart_delay_ms)) return std::nullopt;
  if (!take_u64("maxRestartDelayMs", s.max_restart_delay_ms)) return std::nullopt;
  if (auto it = v.find("backoffMultiplier"); it != v.end()) {
    // Takes whole numbers as well as fractions, so 2 is read as 2.0.
    if (!it->is_number()) return std::nullopt;
    s.backoff_multiplier = it->get<double>();
  }
  if (!take_bool("enableSmartToolRouting", s.enable_smart_tool_routing)) return std::nullopt;
  if (!take_bool("useLightweightRouterModel", s.use_lightweight_router_model)) return std::nullopt;
  if (!take_string("routerModelProvider", s.router_model_provider)) return std::nullopt;
  if (!take_string("routerModelId", s.router_model_id)) return std::nullopt;
  return s;
}

// Copies member by member because the ordered and the plain json are different types; in the plain
// one the keys end up sorted.
json settings_json(const state::McpSettings& s) {
  const nlohmann::ordered_json ordered = state::to_json(s);
  json out = json::object();
  for (auto it = ordered.begin(); it != ordered.end(); ++it) out[it.key()] = it.value();
  return out;
}

// A file the user wrote that we cannot read is moved aside whole, so nothing of
// it is lost when the default takes its place on the next call.
std::expected<fs::path, std::string> set_aside(const fs::path& path) {
  auto moved = platform::facts::set_aside_corrupt(path);
  if (!moved) return std::unexpected(moved.error().message());
  return std::move(*moved);
}

// The caller must already hold the writer lock, or another writer could create the file between
// the check and the write. Returns true only when it wrote the default.
std::expected<bool, std::string> write_default_locked(const fs::path& path) {
  // A link loop or a folder in its place is not missing; it is reported when read.
  std::error_code ec;
  // Looks at the link itself, so a dangling link counts as present and is not written through.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return false;
  log::info(kTarget, "mcp_config.json not found, creating default empty config");
  auto written = config_file::write_text(path, config_file::default_text());
  if (!written) return std::unexpected(fmt::format("Failed to create default MCP config: {}", written.error()));
  return true;
}

// Runs a blocking body on the blocking pool and answers the call with it; the
// settings it yields replace the shared record.
template <class F>
void answer_on_pool(desktop::Invoke& inv, F body) {
  auto resolver = inv.resolver;
  auto app_state = desktop::state<state::AppState>(inv);
  std::shared_ptr<state::AsyncLocked<state::McpSettings>> shared;
  // Stays null when the application state is not available; the call is then still answered, only
  // without updating a shared record.
  if (app_state) shared = (*app_state)->mcp_settings;
  // Everything is passed as parameters, which the coroutine keeps in its own frame. Captures would
  // belong to this closure, which is gone once the function returns while the coroutine is still
  // running.
  auto task = [](desktop::Resolver resolver, F body,
                 std::shared_ptr<state::AsyncLocked<state::McpSettings>> shared) -> boost::asio::awaitable<void> {
    auto job = async_runtime().spawn_blocking(std::move(body));
    auto joined = co_await job.join();
    // No result came back from the job at all; a failure reported by the body itself is handled
    // further down.
    if (!joined) {
      resolver.reject(std::string("the MCP configuration job ended before answering"));
      co_return;
    }
    auto outcome = std::move(*joined);
    if (!outcome) {
      resolver.reject(outcome.error());
      co_return;
    }
    if (shared) {
      // The record is replaced, and the lock released at the end of this block, before the call is
      // answered. A caller that acts on the answer therefore meets the new settings.
      auto settings = co_await shared->lock();
      *settings = outcome->second;
    }
    resolver.resolve(std::move(outcome->first));
  };
  async_runtime().spawn(task(std::move(resolver), std::move(body), std::move(shared)));
}

}  // namespace

// A null pointer means that the section is absent. That and a section that does not convert both
// give the complete defaults.
state::McpSettings parse_mcp_settings(const json* value) {
  if (value == nullptr) return {};
  return convert_settings(*value).value_or(state::McpSettings{});
}

std::expected<ConfigAnswer, std::string> get_mcp_configs_at(const fs::path& data_folder) {
  // Held until return, so no other holder of this lock can write between the read and the write of
  // the additions, which would then overwrite that change.
  auto writing = config_file::writer_lock();
  const fs::path path = config_file::path_in(data_folder);
  if (auto created = write_default_locked(path); !created) return std::unexpected(created.error());
  auto text = config_file::read(path);
  if (!text) return std::unexpected(text.error());

  json config = json::object();
  // An empty or whitespace-only file counts as an empty object: it is filled in below and not
  // moved aside as unreadable.
  if (!blank(*text)) {
    auto parsed = strict_json::parse(*text);
    std::optional<std::string> unreadable;
    if (!parsed) {
      unreadable = parsed.error();
    } else if (!parsed->is_object()) {
      unreadable = fmt::format("the root is {}, not an object", strict_json::describe(*parsed));
    } else {
      config = std::move(*parsed);
    }
    if (unreadable) {
      auto moved = set_aside(path);
      if (!moved) {
        log::error(kTarget, "MCP config could not be read ({}) and could not be moved aside: {}", *unreadable,
                   moved.error());
        return std::unexpected(fmt::format("MCP config could not be read ({}); it could not be moved aside: {}",
                                           *unreadable, moved.error()));
      }
      const std::string answer =
          fmt::format("MCP config could not be read ({}); it was moved to {}", *unreadable, moved->string());
      log::error(kTarget, "{}", answer);
      // Even after a successful move this call answers with an error that names the new place, so
      // the user learns where the file went.
      return std::unexpected(answer);
    }
  }

  const json* settings_member = config.contains("mcpSettings") ? &config["mcpSettings"] : nullptr;
  state::McpSettings settings = parse_mcp_settings(settings_member);
  bool changed = false;
  // Only an absent section is written. One that is present but does not convert stays in the file
  // as it is, while the defaults apply in memory.
  if (!config.contains("mcpSettings")) {
    config["mcpSettings"] = settings_json(settings);
    changed = true;
  }
  if (!config.contains("mcpServers")) {
    config["mcpServers"] = json::object();
    changed = true;
  }
  json& servers = config["mcpServers"];
  // Returns before any write, so a settings section added just above is dropped and the file stays
  // untouched.
  if (!servers.is_object()) return std::unexpected(std::string("mcpServers is not an object"));
  // Checked on every read, so an entry deleted from the file comes back the next time.
  if (!servers.contains(config_file::kBrowserServerName)) {
    log::info(kTarget, "Migrating config: Adding 'Vesk Browser MCP' server");
    servers[std::string(config_file::kBrowserServerName)] = config_file::browser_server_entry();
    changed = true;
  }
  // A file that already has everything is not rewritten and keeps its own formatting.
  if (changed) {
    auto written = config_file::write(path, config);
    if (!written) return std::unexpected(fmt::format("Failed to write MCP config: {}", written.error()));
  }
  // The text includes the additions made above and is indented by two spaces, whatever the layout
  // of the file.
  return ConfigAnswer{.text = config.dump(2), .settings = settings};
}

std::expected<state::McpSettings, std::string> save_mcp_configs_at(const fs::path& data_folder,
                                                                   std::string_view configs) {
  const fs::path path = config_file::path_in(data_folder);
  log::info(kTarget, "save mcp configs, path: {:?}", path.string());
  // Parsed and checked before the lock is taken, so a bad payload fails without touching the file
  // or holding up other writers.
  auto parsed = strict_json::parse(configs);
  if (!parsed) return std::unexpected(fmt::format("Invalid MCP config payload: {}", parsed.error()));
  if (!parsed->is_object()) return std::unexpected(std::string("MCP config must be a JSON object"));
  json config = std::move(*parsed);
  const json* settings_member = config.contains("mcpSettings") ? &config["mcpSettings"] : nullptr;
  state::McpSettings settings = parse_mcp_settings(settings_member);
  if (!config.contains("mcpSettings")) config["mcpSettings"] = settings_json(settings);
  if (!config.contains("mcpServers")) config["mcpServers"] = json::object();
  // The lock covers just the write because the payload replaces the whole file; nothing is merged
  // from the old content, so the last save wins.
  auto writing = config_file::writer_lock();
  auto written = config_file::write(path, config);
  if (!written) return std::unexpected(written.error());
  return settings;
}

void get_mcp_configs_command(desktop::Invoke inv) {
  answer_on_pool(inv,
                 [folder = app::commands::get_vesk_data_folder_path()]()
                     -> std::expected<std::pair<json, state::McpSettings>, std::string> {
                   auto answer = get_mcp_configs_at(folder);
                   if (!answer) return std::unexpected(answer.error());
                   // The answer is one JSON string holding the file's text, not the parsed object.
                   return std::pair<json, state::McpSettings>(json(std::move(answer->text)), answer->settings);
                 });
}

void save_mcp_configs_command(desktop::Invoke inv) {
  auto configs = desktop::arg<std::string>(inv, "configs");
  // A missing or mistyped argument is answered here, before any job starts.
  if (!configs) return inv.resolver.reject(configs.error());
  answer_on_pool(inv,
                 [folder = app::commands::get_vesk_data_folder_path(),
                  text = std::move(*configs)]() -> std::expected<std::pair<json, state::McpSettings>, std::string> {
                   auto saved = save_mcp_configs_at(folder, text);
                   if (!saved) return std::unexpected(saved.error());
                   // A save answers with null; the settings travel beside it only to update the
                   // shared record.
                   return std::pair<json, state::McpSettings>(json(nullptr), *saved);
                 });
}

}  // namespace app_lib::core::mcp::commands
