/*
 * Brings an existing mcp_config.json up to the current defaults in four steps, starting at the one
 * the stored version calls for. migrate() reads that version, run_from() runs the steps from there
 * on in ascending order, and the resulting version is stored only afterwards. The first two steps
 * add entries through the shared helper; the last two edit the parsed document through rewrite(),
 * which keeps reading, changing and writing under one lock. The order matters: step 3 replaces
 * what step 1 may just have added, and step 4 works on the result of both.
 */
#include "src/core/setup/mcp_migrations.h"

#include <fmt/format.h>

#include "src/core/log.h"
#include "src/core/mcp/config_file.h"
#include "src/core/mcp/helpers.h"
#include "src/core/strict_json.h"

namespace app_lib::core::setup::mcp_migrations {

namespace {

namespace fs = std::filesystem;
namespace config_file = mcp::config_file;
using json = nlohmann::json;

constexpr std::string_view kMigrationsLog = "app_lib::core::setup";
constexpr std::string_view kExa = "exa";

// `args` becomes a JSON array and `env` an object: nlohmann turns a braced list into an object
// only if each element is a pair that starts with a string.
json exa_stdio_entry() {
  return {{"command", "npx"},
          {"args", {"-y", "exa-mcp-server"}},
          {"env", {{"EXA_API_KEY", kExaKeyPlaceholder}}},
          {"active", false}};
}

// Written in full because it replaces the old entry as a whole, so no old command, argument or key
// stays behind. The empty array and object are spelled out, since plain braces would give null.
json exa_http_entry() {
  return {{"type", "http"},        {"url", config_file::exa_mcp_url()},
          {"command", ""},         {"args", json::array()},
          {"env", json::object()}, {"active", false}};
}

// An entry the user gave a key of their own: replacing it would lose the key.
bool holds_user_key(const json& entry) {
  // Each level is checked for its type before it is entered, because the file is edited by hand
  // and may hold anything. "sk-real" counts as a user's key; an empty string, the placeholder, a
  // number or a missing `env` does not.
  if (!entry.is_object()) return false;
  auto env = entry.find("env");
  if (env == entry.end() || !env->is_object()) return false;
  auto key = env->find("EXA_API_KEY");
  return key != env->end() && key->is_string() && !key->get_ref<const std::string&>().empty() &&
         key->get_ref<const std::string&>() != kExaKeyPlaceholder;
}

// One read-change-write of the file under the writer lock. `change` edits the
// parsed document and says whether it is to be written back.
template <class Change>
std::expected<void, std::string> rewrite(const fs::path& data_folder, Change change) {
  // Held by name until the function returns. Another writer's change between the read and the
  // write would be overwritten by the older text.
  auto writing = config_file::writer_lock();
  const fs::path path = config_file::path_in(data_folder);
  auto text = config_file::read(path);
  if (!text) return std::unexpected(fmt::format("Failed to read MCP config: {}", text.error()));
  // A document that does not parse ends here, before any write, so the user's broken file stays as
  // it is and can still be mended by hand.
  auto parsed = strict_json::parse(*text);
  if (!parsed) return std::unexpected(fmt::format("Failed to parse MCP config: {}", parsed.error()));
  // Declining to write is a success, and the file keeps its exact bytes and formatting.
  if (!change(*parsed)) return {};
  std::string serialized;
  // The serializer throws on text that is not UTF-8; it stops here as the
  // migration's failure.
  try {
    // Two-space indentation, with object members in sorted order because nlohmann's default object
    // is a sorted map. A written file can thus differ in layout even where no value changed.
    serialized = parsed->dump(2);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize MCP config: {}", e.what()));
  }
  auto written = config_file::write_text(path, serialized);
  if (!written) return std::unexpected(fmt::format("Failed to write MCP config: {}", written.error()));
  return {};
}

void migration_1(const fs::path& data_folder) {
  log::info(kMigrationsLog, "Migrating MCP schema version 1");
  // `keep` leaves an entry of that name alone, so running this step again does not undo the user's
  // edits.
  auto added = mcp::helpers::add_server_config(data_folder, kExa, exa_stdio_entry(), mcp::helpers::ExistingEntry::keep);
  if (!added) log::warn(kMigrationsLog, "Failed to add server config (benign on fresh install): {}", added.error());
}

void migration_2(const fs::path& data_folder) {
  log::info(kMigrationsLog, "Migrating MCP schema version 2: Adding Vesk Browser MCP");
  auto added = mcp::helpers::add_server_config(data_folder, config_file::kBrowserServerName,
                                               config_file::browser_server_entry(), mcp::helpers::ExistingEntry::keep);
  if (!added) {
    log::warn(kMigrationsLog, "Failed to add Vesk Browser MCP server config (benign on fresh install): {}",
              added.error());
  }
}

// Unlike step 4, this one asks for a write even when it changed nothing, so a document of an
// unexpected shape is merely reformatted.
void migration_3(const fs::path& data_folder) {
  log::info(kMigrationsLog, "Migrating MCP schema version 3: Updating Exa to streamable HTTP");
  auto migrated = rewrite(data_folder, [](json& document) {
    if (!document.is_object()) return true;
    auto servers = document.find("mcpServers");
    if (servers == document.end() || !servers->is_object()) return true;
    auto exa = servers->find(kExa);
    // An absent entry is created as well. After a run from step 1 the entry holds the placeholder,
    // which is no user key, so it is replaced here.
    if (exa != servers->end() && holds_user_key(*exa)) {
      log::info(kMigrationsLog, "Keeping the Exa server entry: it holds the user's own API key");
    } else {
      (*servers)[std::string(kExa)] = exa_http_entry();
    }
    return true;
  });
  if (!migrated)
    log::warn(kMigrationsLog, "Failed to migrate Exa to HTTP (benign on fresh install): {}", migrated.error());
}

// The one step whose outcome is returned, because run_from() derives the recorded version from it.
bool migration_4(const fs::path& data_folder) {
  log::info(kMigrationsLog, "Migrating MCP schema version 4: Disabling Exa by default");
  auto disabled = rewrite(data_folder, [](json& document) {
    if (!document.is_object()) return false;
    auto servers = document.find("mcpServers");
    if (servers == document.end() || !servers->is_object()) return false;
    auto exa = servers->find(kExa);
    if (exa == servers->end() || !exa->is_object()) return false;
    auto active = exa->find("active");
    // Only a genuine false counts as already off. A missing `active`, or one such as "no", is set
    // to false.
    if (active != exa->end() && active->is_boolean() && !active->get<bool>()) return false;
    (*exa)["active"] = false;
    return true;
  });
  if (!disabled) log::warn(kMigrationsLog, "Failed to disable Exa (benign on fresh install): {}", disabled.error());
  // True also when there was nothing to switch off; false means that the file could not be read,
  // parsed, serialized or written.
  return disabled.has_value();
}

}  // namespace

std::optional<int> first_migration(const std::optional<json>& stored) {
  // 2.0 and "2" are not integers in JSON terms, so they start from the first step.
  if (!stored || !stored->is_number_integer()) return 1;
  // nlohmann keeps signed and unsigned integers apart. Read as signed, 2^63 would turn negative
  // and rerun every step; here it counts as newer than the current version.
  if (stored->is_number_unsigned()) {
    const auto v = stored->get<std::uint64_t>();
    // Tested before the cast to int, so only values below 4 are narrowed.
    if (v >= static_cast<std::uint64_t>(kSchemaVersion)) return std::nullopt;
    return static_cast<int>(v) + 1;
  }
  const auto v = stored->get<std::int64_t>();
  if (v <= 0) return 1;
  if (v >= kSchemaVersion) return std::nullopt;
  return static_cast<int>(v) + 1;
}

int run_from(int first, const fs::path& data_folder) {
  // Each condition lets a step run if it is at or after `first`: for 3, steps 1 and 2 are skipped
  // and 3 and 4 run.
  if (first <= 1) migration_1(data_folder);
  if (first <= 2) migration_2(data_folder);
  if (first <= 3) migration_3(data_folder);
  // Recording 3 makes first_migration() answer 4 at the next start, so just this step is repeated.
  // Failures of the earlier steps do not affect the result.
  if (first <= 4 && !migration_4(data_folder)) return kSchemaVersion - 1;
  return kSchemaVersion;
}

std::expected<void, std::string> migrate(platform::desktop::plugins::Store& store, const fs::path& data_folder) {
  const auto first = first_migration(store.get("mcp_version"));
  // A stored version above the current one runs nothing and is recorded as 4, so 9 becomes 4.
  const int recorded = first ? run_from(*first, data_folder) : kSchemaVersion;
  store.set("mcp_version", recorded);
  // Saved even when no step ran. The file changes are already made by then, so after a failed save
  // the next start goes by the old version and meets a file that has been upgraded.
  if (auto saved = store.save(); !saved) return std::unexpected("Failed to save store: " + saved.error());
  return {};
}

}  // namespace app_lib::core::setup::mcp_migrations
