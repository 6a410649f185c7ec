/*
 * Looks a permission kind up in a fixed table and hands its settings address to xdg-open.
 * open_permission_settings_command runs the whole path: it reads the argument, finds the address
 * and starts the opener. An unknown kind or a failed start is both reported with the kind as a tag
 * and returned as a JSON string, while an argument that cannot be read is returned without a
 * report.
 */
#include "src/core/permissions/commands.h"

#include <fmt/format.h>

#include "platform/desktop/invoke.h"
#include "platform/desktop/process.h"
#include "platform/facts/facts.h"
#include "src/core/logging/sentry_init.h"

namespace app_lib::core::permissions::commands {

namespace desktop = platform::desktop;
using nlohmann::json;

namespace {

struct KindRow {
  std::string_view kind;
  std::string_view address;
};

constexpr KindRow kKinds[] = {
    {"local_network", "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_LocalNetwork"},
    {"app_management", "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AppBundles"},
    {"files_and_folders",
     "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_FilesAndFolders"},
};

void report(std::string_view code, std::string_view text, std::string_view kind) {
  logging::sentry_init::JsonMap tags;
  // Named rather than used inline: items() refers to the object it walks, so a temporary could be
  // gone before the loop runs.
  const nlohmann::ordered_json context = permission_tags(kind);
  for (const auto& [key, value] : context.items()) tags.emplace(key, value);
  logging::sentry_init::capture_handled_error_with_context("permissions", code, text, &tags, nullptr);
}

}  // namespace

nlohmann::ordered_json permission_tags(std::string_view kind) {
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  tags["feature"] = "permissions-tab";
  tags["kind"] = std::string(kind);
  return tags;
}

std::optional<std::string_view> settings_address(std::string_view kind) {
  for (const auto& row : kKinds) {
    // The view points into a string literal, so it stays valid after the return.
    if (row.kind == kind) return row.address;
  }
  return std::nullopt;
}

std::string unsupported_kind_text(std::string_view kind) {
  return fmt::format("unsupported permission kind '{}' on {}", kind, platform::facts::os_name());
}

std::expected<json, json> open_permission_settings_command(desktop::Invoke& inv) {
  auto kind = desktop::arg<std::string>(inv, "kind");
  if (!kind) return std::unexpected(json(kind.error()));
  auto address = settings_address(*kind);
  if (!address) {
    std::string text = unsupported_kind_text(*kind);
    report("open_settings_unsupported_kind", text, *kind);
    return std::unexpected(json(text));
  }
  // Started, not awaited: only the start is checked.
  if (auto started = desktop::detail::spawn_detached({"xdg-open", std::string(*address)}); !started) {
    std::string text = fmt::format("failed to open settings for '{}': {}", *kind, started.error());
    report("open_settings_spawn_failed", text, *kind);
    return std::unexpected(json(text));
  }
  // Success carries no data: nullptr becomes a JSON null.
  return nullptr;
}

}  // namespace app_lib::core::permissions::commands
