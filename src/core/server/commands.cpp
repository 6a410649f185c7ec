/*
 * Implements the page's commands for connecting outside agent apps, with the helpers for setting
 * those apps up. The commands fetch shared state and arguments from the invoke, pass the work to a
 * function that takes plain folders and registries, and turn its result into JSON. The token file
 * acts as the switch: while it is missing, setup is refused and the page is told null. Rotating or
 * clearing the token also removes installed files and forgets the recorded connections, while the
 * prompt commands hand the page's decisions to the coordinator.
 */
#include "src/core/server/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>

#include "platform/async/time.h"
#include "platform/desktop/app.h"
#include "platform/desktop/invoke.h"
#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "platform/json/json_text.h"
#include "src/core/filesystem/helpers.h"
#include "src/core/fs_atomic.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/server/agent_setup.h"
#include "src/core/server/connection_token.h"
#include "src/core/server/connections.h"
#include "src/core/server/prompt_coordinator.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::commands {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
namespace pc = prompt_coordinator;
using nlohmann::json;

namespace {

// Names are compared exactly, including case: "claudeCode" passes and "claudecode" does not. The
// array size is spelled out, so it has to change together with the list.
constexpr std::array<std::string_view, 6> kConfigurableApps = {"claudeCode", "claudeDesktop", "cursor",
                                                               "rarur",      "comfyui",       "grok"};

// Turns the empty path into nullopt, so callers cannot build a relative path such as ".local/bin"
// by accident.
std::optional<fs::path> home_folder() {
  fs::path home = platform::facts::home_dir();
  if (home.empty()) return std::nullopt;
  return home;
}

// A variable that is set but empty gives an empty view, not nullopt. The view points into the
// process environment, so it must not be kept across a change to that variable.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

json error_json(const ExternalAgentSetupError& e) { return to_json(e); }

}  // namespace

// The shape in which the page receives setup failures: code names the exact cause, kind is
// "missing" or "failed".
json to_json(const ExternalAgentSetupError& error) { return json{{"code", error.code}, {"kind", error.kind}}; }

// Builds the error and also reports it when Sentry is active, so calling it has a side effect:
// create one only for a failure that is really returned.
ExternalAgentSetupError setup_error(std::string_view app, std::string_view code) {
  // The kind follows from the code: "comfyui_not_found" is "missing" by its ending,
  // "comfyui_invalid_folder" by name, and "comfyui_write_failed" is "failed". A new code for
  // something absent should end in "_not_found".
  const bool missing = code.ends_with("_not_found") || code == "comfyui_invalid_folder";
  ExternalAgentSetupError error{std::string(code), missing ? "missing" : "failed"};
  if (logging::sentry_init::sentry_active()) {
    logging::sentry::ScopeGuard guard;
    logging::sentry::configure_scope([&](logging::sentry::Scope& s) {
      s.set_tag("handled", "true");
      s.set_tag("area", "external_agents");
      s.set_tag("failure", "external_agent_setup");
      s.set_tag("setup_app", std::string(app));
      s.set_tag("error_code", error.code);
      s.set_tag("error_kind", error.kind);
    });
    logging::sentry::capture_message("External agent MCP setup failed", logging::sentry::Level::Warning);
  }
  return error;
}

// A refused name goes through setup_error, so it is reported under the name that was passed in.
std::expected<void, ExternalAgentSetupError> validate_configurable_app(std::string_view app) {
  if (std::ranges::find(kConfigurableApps, app) != kConfigurableApps.end()) return {};
  return std::unexpected(setup_error(app, "unsupported_app"));
}

// An empty handle and a handle without a folder end in the same error text.
std::expected<fs::path, std::string> data_dir(const desktop::AppHandle& handle) {
  fs::path folder = handle ? handle.app_data_dir() : fs::path();
  if (folder.empty())
    return std::unexpected(std::string("app data directory is unavailable: no application data folder"));
  return folder;
}

// The order of the checks decides which code the user sees when several things are missing: data
// folder, token file, token, then port.
std::expected<SetupContext, ExternalAgentSetupError> setup_context(std::string_view app,
                                                                   const desktop::AppHandle& handle,
                                                                   std::optional<std::uint16_t> port) {
  auto folder = data_dir(handle);
  if (!folder) return std::unexpected(setup_error(app, "app_data_unavailable"));
  std::error_code ec;
  // This check must stay ahead of load_or_mint: a missing file means that outside agents are
  // switched off, and setting up an app must not switch them on.
  if (!fs::exists(connection_token::token_path(*folder), ec)) {
    return std::unexpected(setup_error(app, "external_agents_disabled"));
  }
  auto token = connection_token::load_or_mint(*folder);
  if (!token) return std::unexpected(setup_error(app, "token_unavailable"));
  if (!port) return std::unexpected(setup_error(app, "local_port_unavailable"));
  return SetupContext{*folder, std::move(*token), *port};
}

// Keeps the order of PATH and appends the usual install folders, so PATH wins. find_claude_binary
// relies on the last two entries being the fixed ones.
std::vector<fs::path> binary_search_directories(std::optional<std::string_view> path_value,
                                                std::optional<fs::path> home) {
  std::vector<fs::path> dirs;
  if (path_value) {
    std::string_view rest = *path_value;
    for (;;) {
      auto colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // Empty and relative entries are dropped, so the result does not depend on the working
      // directory. "/usr/bin::tools:/bin" leaves "/usr/bin" and "/bin".
      if (!entry.empty() && entry.front() == '/') dirs.emplace_back(entry);
      // The last entry has no colon after it; leaving here also keeps npos + 1 out of
      // remove_prefix.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (home) dirs.push_back(*home / ".local/bin");
  dirs.emplace_back("/opt/homebrew/bin");
  dirs.emplace_back("/usr/local/bin");
  return dirs;
}

// The directory outranks the suffix: for "grok" in /a and /b, all three names in /a come before
// /b/grok.
std::vector<fs::path> binary_candidates(std::string_view name, const std::vector<fs::path>& directories) {
  std::vector<fs::path> out;
  for (const auto& d : directories) {
    for (std::string_view suffix : {"", ".exe", ".cmd"}) out.push_back(d / (std::string(name) + std::string(suffix)));
  }
  return out;
}

// Returns the first match in the given order, or nullopt when none fits. stat follows links, so a
// linked program counts.
std::optional<fs::path> first_executable(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    struct stat st {};
    // The file type is checked as well because access also grants X_OK for a directory that can be
    // entered.
    if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(c.c_str(), X_OK) == 0) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> find_claude_binary() {
  auto home = home_folder();
  auto dirs = binary_search_directories(env("PATH"), home);
  // Inserts the folder before the two fixed entries, directly after ~/.local/bin. The position is
  // always valid, since those two are added even without PATH and home.
  if (home) dirs.insert(dirs.end() - 2, *home / ".claude/local");
  return first_executable(binary_candidates("claude", dirs));
}

std::optional<fs::path> find_grok_binary() {
  return first_executable(binary_candidates("grok", binary_search_directories(env("PATH"), home_folder())));
}

// An empty RARUR_HOME counts as unset; otherwise it would yield an empty path and hide the folder
// under home.
std::optional<fs::path> rarur_home() {
  if (auto v = env("RARUR_HOME"); v && !v->empty()) return fs::path(*v);
  if (auto home = home_folder()) return *home / ".rarur";
  return std::nullopt;
}

// A missing file reads as empty text, so a first setup starts from nothing. Other failures stay
// errors, which keeps a caller from taking an unreadable configuration for an empty one.
std::expected<std::string, std::error_code> read_rarur_config(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec && status.type() == fs::file_type::not_found) return std::string();
  if (ec) return std::unexpected(ec);
  if (!fs::is_regular_file(status)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  // The user's own configuration file; far larger is not one.
  auto text = platform::facts::read_small_file(path, 16u << 20);
  if (!text) return std::unexpected(text.error());
  // Invalid UTF-8 is refused, not repaired, so the user's bytes are never altered on the way in.
  if (!utf8::valid(*text)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return std::move(*text);
}

// A bare file name such as "config.toml" has no parent path and is refused. The cause of a failed
// write is not passed on, only false.
bool write_atomic(const fs::path& path, std::string_view bytes) {
  if (!path.has_parent_path()) return false;
  return fs_atomic::replace_file_private(path,
                                         std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
      .has_value();
}

// Files go first and records last: if one removal fails, the function returns before forget_all,
// so the records that say where files were installed are not wiped by it.
std::expected<void, ExternalAgentSetupError> forget_all_connections(connections::ConnectionRegistry& registry) {
  for (const auto& record : registry.snapshot()) {
    // Without an install path no files were recorded for this app, so there is nothing to delete.
    if (!record.install_path) continue;
    if (auto removed = agent_setup::remove_installed_files(registry, record.app); !removed) {
      return std::unexpected(removed.error());
    }
  }
  if (!registry.forget_all()) return std::unexpected(setup_error("all", "connection_state_unavailable"));
  // The Rarur entry carries the old token; without a home or when the file
  // cannot be edited it stays, and Rarur is refused until set up again.
  if (auto home = rarur_home()) (void)agent_setup::remove_rarur_config_entry(*home);
  return {};
}

// --- Token bodies -----------------------------------------------------------------------------

std::expected<std::optional<std::string>, std::string> token_in(const fs::path& data_folder) {
  std::error_code ec;
  // Checking first keeps a mere question about the token from creating one. A check that fails
  // counts as no file.
  if (!fs::exists(connection_token::token_path(data_folder), ec)) return std::optional<std::string>();
  auto token = connection_token::load_or_mint(data_folder);
  if (!token) return std::unexpected(filesystem::helpers::os_error_text(token.error().value()));
  return std::optional<std::string>(std::move(*token));
}

// The new token is on disk before any connection is forgotten, so a later error does not mean that
// the old token is still stored. A null registry limits the work to the token file.
std::expected<std::string, ExternalAgentSetupError> rotate_token_in(const fs::path& data_folder,
                                                                    connections::ConnectionRegistry* registry) {
  std::string token = connection_token::mint();
  if (!connection_token::write_private(connection_token::token_path(data_folder), token)) {
    return std::unexpected(setup_error("all", "token_unavailable"));
  }
  if (registry) {
    if (auto forgot = forget_all_connections(*registry); !forgot) return std::unexpected(forgot.error());
  }
  return token;
}

// Clearing twice is harmless, since a file that is already gone counts as cleared. The connections
// are forgotten only after the token file is gone.
std::expected<void, ExternalAgentSetupError> clear_token_in(const fs::path& data_folder,
                                                            connections::ConnectionRegistry* registry) {
  std::error_code ec;
  fs::remove(connection_token::token_path(data_folder), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(setup_error("all", "token_unavailable"));
  if (registry) return forget_all_connections(*registry);
  return {};
}

// --- Commands -----------------------------------------------------------------------------

std::expected<json, json> external_agent_token_command(desktop::Invoke& inv) {
  auto folder = data_dir(inv.app());
  if (!folder) return std::unexpected(json(folder.error()));
  auto token = token_in(*folder);
  if (!token) return std::unexpected(json(token.error()));
  return *token ? json(**token) : json(nullptr);
}

// The registry is fetched before anything is written, so a missing state cannot leave a new token
// with the old connections still recorded.
std::expected<json, json> external_agent_rotate_token_command(desktop::Invoke& inv) {
  auto registry = desktop::state<connections::ConnectionRegistry>(inv, "registry");
  if (!registry) return std::unexpected(json(registry.error()));
  auto folder = data_dir(inv.app());
  if (!folder) return std::unexpected(error_json(setup_error("all", "app_data_unavailable")));
  auto token = rotate_token_in(*folder, registry->get());
  if (!token) return std::unexpected(error_json(token.error()));
  return json(*token);
}

std::expected<json, json> external_agent_clear_token_command(desktop::Invoke& inv) {
  auto registry = desktop::state<connections::ConnectionRegistry>(inv, "registry");
  if (!registry) return std::unexpected(json(registry.error()));
  auto folder = data_dir(inv.app());
  if (!folder) return std::unexpected(error_json(setup_error("all", "app_data_unavailable")));
  auto cleared = clear_token_in(*folder, registry->get());
  if (!cleared) return std::unexpected(error_json(cleared.error()));
  return json(nullptr);
}

desktop::TextResult external_agent_connections_command(desktop::Invoke& inv) {
  auto registry = desktop::state<connections::ConnectionRegistry>(inv, "registry");
  if (!registry) return std::unexpected(json(registry.error()));
  // The ordered type keeps the members in the order in which they were inserted, which is what the
  // text below passes on. Without connections the page gets an empty array.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : (*registry)->snapshot()) out.push_back(connections::to_json(c));
  // As text: a JSON value would reach the page with its members sorted.
  return desktop::JsonText{platform::json::text(out)};
}

std::expected<json, json> external_agent_mark_configured_command(desktop::Invoke& inv) {
  auto registry = desktop::state<connections::ConnectionRegistry>(inv, "registry");
  if (!registry) return std::unexpected(json(registry.error()));
  auto app = desktop::arg<std::string>(inv, "app");
  if (!app) return std::unexpected(json(app.error()));
  // Checked before the registry is touched, so an unknown name never gets a record through this
  // command.
  if (auto valid = validate_configurable_app(*app); !valid) return std::unexpected(error_json(valid.error()));
  if (!(*registry)->mark_configured(*app)) {
    return std::unexpected(error_json(setup_error(*app, "connection_state_unavailable")));
  }
  return json(nullptr);
}

// Every argument is read before resolve, so a call with a missing one leaves the request
// undecided. Success says only that the decision was handed over.
std::expected<json, json> external_agent_accept_command(desktop::Invoke& inv) {
  auto coordinator = desktop::state<pc::PromptCoordinator>(inv, "coordinator");
  if (!coordinator) return std::unexpected(json(coordinator.error()));
  auto request_id = desktop::arg<std::string>(inv, "requestId");
  if (!request_id) return std::unexpected(json(request_id.error()));
  auto thread_id = desktop::arg<std::string>(inv, "threadId");
  if (!thread_id) return std::unexpected(json(thread_id.error()));
  auto turn_id = desktop::arg<std::string>(inv, "turnId");
  if (!turn_id) return std::unexpected(json(turn_id.error()));
  (*coordinator)->resolve(*request_id, pc::Accepted{std::move(*thread_id), std::move(*turn_id)});
  return json(nullptr);
}

std::expected<json, json> external_agent_reject_command(desktop::Invoke& inv) {
  auto coordinator = desktop::state<pc::PromptCoordinator>(inv, "coordinator");
  if (!coordinator) return std::unexpected(json(coordinator.error()));
  auto request_id = desktop::arg<std::string>(inv, "requestId");
  if (!request_id) return std::unexpected(json(request_id.error()));
  auto reason = desktop::arg<std::string>(inv, "reason");
  if (!reason) return std::unexpected(json(reason.error()));
  // One reason has an outcome type of its own; any other text, even an empty one, is passed on
  // unchanged as a rejection.
  pc::PromptOutcome outcome = *reason == "email_verification_required"
                                  ? pc::PromptOutcome(pc::EmailVerificationRequired{})
                                  : pc::PromptOutcome(pc::Rejected{*reason});
  (*coordinator)->resolve(*request_id, std::move(outcome));
  return json(nullptr);
}

// Addressed by thread, not by request, because the failure concerns a turn that has already been
// started. It is recorded with the current time and does not go through resolve.
std::expected<json, json> external_agent_turn_failed_command(desktop::Invoke& inv) {
  auto coordinator = desktop::state<pc::PromptCoordinator>(inv, "coordinator");
  if (!coordinator) return std::unexpected(json(coordinator.error()));
  auto thread_id = desktop::arg<std::string>(inv, "threadId");
  if (!thread_id) return std::unexpected(json(thread_id.error()));
  auto message = desktop::arg<std::string>(inv, "message");
  if (!message) return std::unexpected(json(message.error()));
  (*coordinator)->failures().record(std::move(*thread_id), std::move(*message), platform::async::now());
  return json(nullptr);
}

}  // namespace app_lib::core::server::commands
