/*
 * Reads, recovers and writes the JSON settings file, and moves the data folder that it names.
 * Reading first brings over a legacy file if needed, then falls back from the parsed file to a
 * salvaged folder or the default, so callers get a configuration in every case. Writing replaces
 * the whole file, so a caller has to pass along the keys it wants kept. No configuration is held
 * between calls; the file on disk is the shared state. The command functions wrap these steps for
 * the web interface and turn failures into its answers.
 */
#include "src/core/app/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>
#include <fmt/format.h>

#include "platform/desktop/invoke.h"
#include "platform/facts/facts.h"
#include "platform/facts/private_file.h"
#include "platform/facts/small_file.h"
#include "platform/json/json_text.h"
#include "src/core/app/helpers.h"
#include "src/core/byo_chatgpt/links.h"
#include "src/core/filesystem/helpers.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/state.h"
#include "src/core/strict_json.h"
#include "src/core/system/commands.h"
#include "src/core/utf8.h"

namespace app_lib::core::app::commands {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The debug format adds quotes and escapes control characters, so a path with a line break still
// fits on one log line.
std::string quoted(const fs::path& p) { return fmt::format("{:?}", utf8::path_text(p)); }

// Reads errno, so it must be called before any other system call; the failure branches below save
// it ahead of close and unlink for that reason.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// The page shows the system's own wording with its number, as the file commands do.
std::string os_text(std::error_code ec) { return filesystem::helpers::os_error_text(ec.value()); }

// Writes `bytes` to `target` through "<target>.tmp" and a rename.
std::expected<void, std::error_code> replace_file(const fs::path& target, std::string_view bytes) {
  // The temporary file is a sibling of the target, which keeps the rename within one folder.
  // rename cannot move a file across file systems.
  fs::path tmp = target;
  tmp += ".tmp";
  // O_TRUNC clears what an interrupted earlier run may have left. With O_NONBLOCK, opening a FIFO
  // that has no reader fails instead of waiting.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return std::unexpected(last_error());
  std::string_view rest = bytes;
  // write may accept only part of the data: if 60 of 100 bytes go out, the next round sends the
  // remaining 40. EINTR means nothing was written, so the same bytes are tried again.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto ec = last_error();
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(ec);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is flushed before the rename, so that after a crash the settings name does not point
  // at contents that never reached the disk. close is checked too, as some file systems report a
  // write error only there.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  return {};
}

// Far above any settings file the program writes.
constexpr std::size_t kMaxSettingsBytes = 4u << 20;

// Turns both a read failure and invalid UTF-8 into a text, which the caller logs and reports.
std::expected<std::string, std::string> read_text(const fs::path& p) {
  auto bytes = platform::facts::read_small_file(p, kMaxSettingsBytes);
  if (!bytes) return std::unexpected(bytes.error().message());
  if (!utf8::valid(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// Only a name with nothing behind it counts as missing: a link loop or a
// dangling link is the user's, and writing the defaults would replace it.
bool missing(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself. If the lookup fails for want of permission, the type
  // is none rather than not_found, so the file counts as present and no defaults are written over
  // it.
  return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
}

// The configuration and data folders are the user's alone: each missing
// component is made 0700 whatever the umask, and one of ours left wider is
// narrowed.
std::expected<void, std::error_code> make_private_folder(const fs::path& folder) {
  auto made = platform::facts::ensure_private_folder(folder);
  if (!made) return std::unexpected(std::error_code(made.error().err, std::generic_category()));
  return {};
}

AppConfiguration with_folder(std::string folder) {
  AppConfiguration c;
  c.data_folder = std::move(folder);
  return c;
}

}  // namespace

AppConfiguration AppConfiguration::defaults() { return with_folder("./data"); }

// Example: folder "/d" with other keys b = 1 and a = true gives
// {"data_folder":"/d","a":true,"b":1}. The order of the other keys comes from the std::map. Keys
// go through the JSON writer as well, since they may contain quotes.
std::string serialize(const AppConfiguration& config) {
  // Built by hand so data_folder stays first whatever the other keys are.
  std::string out = "{\"data_folder\":";
  out += platform::json::text(json(config.data_folder));
  for (const auto& [key, value] : config.other) {
    out += ',';
    out += platform::json::text(json(key));
    out += ':';
    out += platform::json::text(value);
  }
  out += '}';
  return out;
}

std::expected<AppConfiguration, std::string> parse(std::string_view text) {
  // The list names the key that may not be repeated; without it a second data_folder would go
  // unnoticed.
  auto parsed = strict_json::parse(text, {"data_folder"});
  if (!parsed) return std::unexpected(parsed.error());
  return from_json(*parsed);
}

nlohmann::json to_json(const AppConfiguration& config) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : config.other) out[key] = value;
  // Assigned last, so an entry of the same name in other cannot override the real field.
  out["data_folder"] = config.data_folder;
  return out;
}

// Shared by the file reader and the update command, so both accept the same form. Unknown keys are
// not errors: they go into other and survive the next write.
std::expected<AppConfiguration, std::string> from_json(const nlohmann::json& value) {
  const nlohmann::json* parsed = &value;
  if (!parsed->is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct AppConfiguration", strict_json::describe(*parsed)));
  }
  auto it = parsed->find("data_folder");
  if (it == parsed->end()) return std::unexpected(std::string("missing field `data_folder`"));
  if (!it->is_string()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a string", strict_json::describe(*it)));
  }
  AppConfiguration config;
  config.data_folder = it->get<std::string>();
  for (auto& [key, item] : parsed->items()) {
    if (key != "data_folder") config.other.emplace(key, item);
  }
  return config;
}

fs::path app_data_dir_with_fallback() { return platform::facts::data_home() / std::string(kConfigFolderName); }

fs::path settings_file_path() { return app_data_dir_with_fallback() / std::string(kSettingsFileName); }

fs::path legacy_settings_file_path() {
  return platform::facts::data_home() / std::string(kBundleIdentifier) / std::string(kSettingsFileName);
}

std::string default_data_folder_path() {
  std::string app_name(kDefaultAppName);
  // APP_NAME is ignored when it is not valid UTF-8. Otherwise it is joined as a path, so an
  // absolute value such as "/x" replaces the data home and gives "/x/data".
  if (const char* v = std::getenv("APP_NAME"); v != nullptr && utf8::valid(v)) app_name = v;
  return utf8::lossy((platform::facts::data_home() / app_name / "data").native());
}

// Creates the configuration folder even when there is nothing to migrate. The legacy file is
// copied, not moved, so it stays in place.
std::expected<void, std::error_code> migrate_legacy_app_configuration(const fs::path& config_folder) {
  if (auto made = make_private_folder(config_folder); !made) return made;
  const fs::path settings = config_folder / std::string(kSettingsFileName);
  // Anything already under the settings name ends the migration, even a dangling link, so a legacy
  // file never overwrites current settings.
  if (!missing(settings)) return {};
  const fs::path candidates[] = {legacy_settings_file_path()};
  if (auto made = make_private_folder(settings.parent_path()); !made) return made;
  std::error_code ec;
  for (const auto& candidate : candidates) {
    if (!fs::is_regular_file(candidate, ec)) continue;
    log::info(kLogTarget, "Recovering app configuration from {} to {}", utf8::path_text(candidate),
              utf8::path_text(settings));
    auto bytes = platform::facts::read_small_file(candidate, kMaxSettingsBytes);
    if (!bytes) return std::unexpected(bytes.error());
    return replace_file(settings, *bytes);
  }
  return {};
}

// A missing file is created with defaults. A file that cannot be read or parsed is left untouched,
// and the substitute is only returned, so the user's damaged settings can still be repaired by
// hand.
AppConfiguration get_app_configurations() {
  const fs::path config_folder = app_data_dir_with_fallback();
  if (auto migrated = migrate_legacy_app_configuration(config_folder); !migrated) {
    log::warn(kLogTarget, "Legacy app config migration skipped: {}", migrated.error().message());
  }
  const fs::path settings = config_folder / std::string(kSettingsFileName);
  const std::string default_folder = default_data_folder_path();

  if (missing(settings)) {
    log::info(kLogTarget, "App config not found, creating default config at {}", quoted(settings));
    AppConfiguration config = AppConfiguration::defaults();
    // Replaces the "./data" placeholder before anything is written or returned.
    config.data_folder = default_folder;
    if (auto written = write_app_configuration(config); !written) {
      log::error(kLogTarget, "Failed to create default config: {}", written.error().message());
    }
    // Returned even if the write failed; the next call then finds the file missing and tries
    // again.
    return config;
  }

  auto text = read_text(settings);
  if (!text) {
    log::error(kLogTarget, "Failed to read app config at {}, returning default config instead. Error: {}",
               quoted(settings), text.error());
    capture_app_config_failure("config_read_failed", false, text.error());
    return with_folder(default_folder);
  }

  auto config = parse(*text);
  if (config) return *config;

  std::optional<std::string> salvaged;
  // This second parse leaves out the key list, so a file rejected for repeating data_folder can
  // still yield a folder. The value is trimmed: " /d " becomes "/d", while a blank one falls back
  // to the default.
  if (auto any = strict_json::parse(*text); any && any->is_object()) {
    if (auto it = any->find("data_folder"); it != any->end() && it->is_string()) {
      std::string_view trimmed = utf8::trim(it->get_ref<const std::string&>());
      if (!trimmed.empty()) salvaged = std::string(trimmed);
    }
  }
  log::error(kLogTarget, "Failed to parse app config at {} (salvaged_data_folder={}). Error: {}", quoted(settings),
             salvaged.has_value(), config.error());
  capture_app_config_failure("config_parse_failed", salvaged.has_value(), config.error());
  return with_folder(salvaged ? *salvaged : default_folder);
}

fs::path get_vesk_data_folder_path() { return fs::path(get_app_configurations().data_folder); }

// A failed migration is only logged, because the path itself does not depend on it.
fs::path get_configuration_file_path() {
  const fs::path config_folder = app_data_dir_with_fallback();
  if (auto migrated = migrate_legacy_app_configuration(config_folder); !migrated) {
    log::warn(kLogTarget, "Legacy app config migration skipped: {}", migrated.error().message());
  }
  return config_folder / std::string(kSettingsFileName);
}

// Takes the path from get_configuration_file_path rather than get_app_configurations, which itself
// calls this function when the file is missing.
std::expected<void, std::error_code> write_app_configuration(const AppConfiguration& config) {
  const fs::path settings = get_configuration_file_path();
  log::info(kLogTarget, "update_app_configuration, configuration_file: {}", quoted(settings));
  // The migration's folder error was only logged, so the folder is ensured again here, where a
  // failure can stop the write.
  if (auto made = make_private_folder(settings.parent_path()); !made) return made;
  return replace_file(settings, serialize(config));
}

void capture_app_config_failure(std::string_view code, bool salvaged, std::string_view detail) {
  const logging::sentry_init::JsonMap context{{"salvaged_data_folder", salvaged}};
  logging::sentry_init::capture_handled_error_with_context("app_config", code, detail, nullptr, &context);
}

namespace {}  // namespace

CommandResult get_app_configurations_command(platform::desktop::Invoke&) { return to_json(get_app_configurations()); }

CommandResult get_user_home_path_command(platform::desktop::Invoke&) { return get_app_configurations().data_folder; }

// The page's object becomes the entire file: a key it leaves out is gone after the write.
CommandResult update_app_configuration_command(platform::desktop::Invoke& inv) {
  auto value = platform::desktop::arg<nlohmann::json>(inv, "configuration");
  if (!value) return std::unexpected(value.error());
  // The parsed arguments kept only the last of a repeated folder; the page's
  // own text tells whether it was given twice.
  if (inv.message_text) {
    // Only the success of this parse matters; its value is dropped. With data_folder given as "/a"
    // and then "/b", the argument above holds just "/b", while this check rejects the call.
    auto written = strict_json::parse(*inv.message_text, {"payload.configuration.data_folder"});
    if (!written) {
      return std::unexpected(platform::desktop::detail::invalid_args(inv, "configuration", written.error()));
    }
  }
  auto config = from_json(*value);
  if (!config) return std::unexpected(platform::desktop::detail::invalid_args(inv, "configuration", config.error()));
  if (auto written = write_app_configuration(*config); !written) return std::unexpected(os_text(written.error()));
  // Converts to JSON null, the answer for success without a value.
  return nullptr;
}

CommandResult get_vesk_data_folder_path_command(platform::desktop::Invoke&) {
  return utf8::path_text(get_vesk_data_folder_path());
}

CommandResult get_configuration_file_path_command(platform::desktop::Invoke&) {
  return utf8::path_text(get_configuration_file_path());
}

CommandResult default_data_folder_path_command(platform::desktop::Invoke&) { return default_data_folder_path(); }

CommandResult app_token_command(platform::desktop::Invoke& inv) {
  auto app_state = platform::desktop::state<core::state::AppState>(inv);
  if (!app_state) return std::unexpected(app_state.error());
  // No token is a normal state and is answered with null, not with an error.
  if (!(*app_state)->app_token) return nullptr;
  return *(*app_state)->app_token;
}

// Only joins the name; it does not create the extensions folder.
CommandResult get_vesk_extensions_path_command(platform::desktop::Invoke&) {
  return utf8::path_text(get_vesk_data_folder_path() / "extensions");
}

namespace {

// Whether `inner` is `outer` or lies below it, comparing whole components.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  // Normalising settles ".." by text alone: "/data/a/../b" becomes "/data/b". A trailing slash
  // leaves an empty last part, which is dropped so that "/data/b/" equals "/data/b".
  auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p.lexically_normal()) {
      if (!part.empty()) out.push_back(part);
    }
    return out;
  };
  auto in = parts(inner), out = parts(outer);
  // Whole components must match: "/data/vesk2" is not inside "/data/vesk", though a plain text
  // prefix test would say so. Equal paths count as inside.
  return out.size() <= in.size() && std::equal(out.begin(), out.end(), in.begin());
}

// As written, and once more with links and relative parts resolved: a new
// folder reached through a link into the current one is inside it as well.
bool new_folder_inside(const fs::path& new_folder, const fs::path& current) {
  if (lies_within(new_folder, current)) return true;
  std::error_code ec1, ec2;
  // weakly_canonical resolves the part of the path that exists and normalises the rest, so
  // components that do not exist yet are no obstacle.
  fs::path a = fs::weakly_canonical(new_folder, ec1);
  fs::path b = fs::weakly_canonical(current, ec2);
  return !ec1 && !ec2 && lies_within(a, b);
}

}  // namespace

// The settings are switched last. If creating, copying or dropping links fails, they still name
// the old folder and the application goes on using it.
std::expected<void, std::string> change_app_data_folder(const std::string& new_folder_text) {
  const fs::path current = get_vesk_data_folder_path();
  const fs::path new_folder(new_folder_text);
  std::error_code ec;
  if (!fs::exists(new_folder, ec)) {
    if (auto made = make_private_folder(new_folder); !made) {
      return std::unexpected(fmt::format("Failed to create new data folder: {}", os_text(made.error())));
    }
  }
  if (fs::exists(current, ec)) {
    log::info(kLogTarget, "Copying data from {} to {}", quoted(current), quoted(new_folder));
    // Must come before the copy, which would otherwise meet its own output inside the source.
    // Choosing the current folder again is refused here too.
    if (new_folder_inside(new_folder, current)) {
      return std::unexpected(std::string("New data folder cannot be a subdirectory of the current data folder"));
    }
    if (auto copied = helpers::copy_dir_recursive(current, new_folder); !copied) {
      return std::unexpected(fmt::format("Failed to copy data to new folder: {}", copied.error().text));
    }
  } else {
    log::info(kLogTarget, "Current data folder does not exist, nothing to copy");
  }
  // Works on the new folder only and also runs when nothing was copied, since a folder that
  // already existed may hold links of its own.
  if (auto dropped = byo_chatgpt::drop_computer_links(new_folder); !dropped) {
    const logging::sentry_init::JsonMap context{{"stage", "data_folder_move"}};
    logging::sentry_init::capture_handled_warning_with_context_privacy_minimal(
        "byo_chatgpt", "computer_login_move_failed", std::nullopt, &context, nullptr);
    return std::unexpected(fmt::format("Failed to prepare the new data folder: {}", os_text(dropped.error())));
  }
  // Reads the settings again so that the other keys are carried over; only the folder changes.
  AppConfiguration config = get_app_configurations();
  config.data_folder = new_folder_text;
  if (auto written = write_app_configuration(config); !written) return std::unexpected(os_text(written.error()));
  return {};
}

CommandResult change_app_data_folder_command(platform::desktop::Invoke& inv) {
  auto new_folder = platform::desktop::arg<std::string>(inv, "newDataFolder");
  if (!new_folder) return std::unexpected(new_folder.error());
  if (auto moved = change_app_data_folder(*new_folder); !moved) return std::unexpected(moved.error());
  // Reached only after a successful move; a failed one returns its error above, without a restart.
  system::commands::restart_after_answer(inv.app());
  return nullptr;
}

}  // namespace app_lib::core::app::commands
