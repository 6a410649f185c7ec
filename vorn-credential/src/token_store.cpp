#include "vorn-credential/src/token_store.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/facts/private_file.h"
#include "vorn-base/src/directories.h"
#include "vorn-base/src/env.h"
#include "vorn-base/src/io_error.h"
#include "vorn-base/src/log.h"
#include "vorn-credential/src/token_store_internal.h"

namespace vorn_credential::token_store {

namespace {

using vorn_base::log::Level;
namespace fs = std::filesystem;

// --- writer -------------------------------------------------------------------------

// A TOML basic string; every control character, quote and backslash escaped.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_key_string(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  append_string(out, value);
  out += '\n';
}

// --- reader -------------------------------------------------------------------------

std::string type_error(std::string_view key, std::string_view expected) {
  return fmt::format("invalid type for `{}`, expected {}", key, expected);
}

std::expected<std::string, std::string> required_string(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (!node) return std::unexpected(fmt::format("missing field `{}`", key));
  auto value = node->value<std::string>();
  if (!node->is_string() || !value) return std::unexpected(type_error(key, "a string"));
  return *value;
}

std::expected<std::optional<std::string>, std::string> optional_string(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (!node) return std::optional<std::string>{};
  if (!node->is_string()) return std::unexpected(type_error(key, "a string"));
  return node->value<std::string>();
}

std::expected<IdentityToken, std::string> read_token(const toml::table& table) {
  IdentityToken record;
  auto user = required_string(table, "user_id");
  if (!user) return std::unexpected(user.error());
  record.user_id = std::move(*user);
  auto token = required_string(table, "token");
  if (!token) return std::unexpected(token.error());
  record.token = std::move(*token);
  if (const toml::node* node = table.get("acceptable_root_domains")) {
    const toml::array* list = node->as_array();
    if (!list) return std::unexpected(type_error("acceptable_root_domains", "a list of strings"));
    for (const auto& entry : *list) {
      if (!entry.is_string()) return std::unexpected(type_error("acceptable_root_domains", "a list of strings"));
      record.acceptable_root_domains.push_back(*entry.value<std::string>());
    }
  }
  auto refresh = optional_string(table, "refresh_token");
  if (!refresh) return std::unexpected(refresh.error());
  record.refresh_token = std::move(*refresh);
  if (const toml::node* node = table.get("refresh_expires")) {
    if (!node->is_integer() || *node->value<int64_t>() < 0)
      return std::unexpected(type_error("refresh_expires", "u64"));
    record.refresh_expires = static_cast<uint64_t>(*node->value<int64_t>());
  }
  auto scope = optional_string(table, "scope");
  if (!scope) return std::unexpected(scope.error());
  record.scope = std::move(*scope);
  return record;
}

// --- the map cache -----------------------------------------------------------------

struct MapCache {
  platform::async::Mutex mutex;
  // Guarded by `mutex`; entries are never erased, so their addresses stay valid.
  std::map<fs::path, std::optional<TokenMap>> maps;
};

MapCache& token_maps() {
  static auto* cache = new MapCache();
  return *cache;
}

uint64_t unix_seconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return now.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::expected<std::string, std::error_code> read_whole(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (!file) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string text;
  char buffer[8192];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  bool failed = std::ferror(file) != 0;
  int err = errno;
  std::fclose(file);
  if (failed) return std::unexpected(std::error_code(err, std::generic_category()));
  return text;
}

// A map file that does not parse is kept aside, whole, rather than overwritten:
// it may be the only copy of someone's tokens.
void set_aside_if_corrupt(const fs::path& path) {
  auto text = read_whole(path);
  if (!text) return;  // missing or unreadable: the write replaces nothing readable
  if (parse_token_map(*text)) return;
  fs::path aside = path;
  aside += fmt::format(".corrupt.{}", unix_seconds());
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    VORN_LOG(Level::Warn, kTarget, "Failed to set the unreadable token map {} aside: {}", path.string(), ec.message());
  } else {
    VORN_LOG(Level::Warn, kTarget, "The token map {} could not be read; it was kept as {}", path.string(),
             aside.string());
  }
}

}  // namespace

std::expected<std::string, std::string> write_token_map(const std::vector<RemoteIdentity>& remotes) {
  std::string out;
  if (remotes.empty()) return std::string("remotes = []\n");
  for (const auto& remote : remotes) {
    out += "[[remotes]]\n";
    append_key_string(out, "remote", remote.remote);
    if (remote.token.empty()) out += "token = []\n";
    for (const auto& token : remote.token) {
      out += "\n[[remotes.token]]\n";
      append_key_string(out, "user_id", token.user_id);
      append_key_string(out, "token", token.token);
      out += "acceptable_root_domains = [";
      for (size_t i = 0; i < token.acceptable_root_domains.size(); ++i) {
        if (i) out += ", ";
        append_string(out, token.acceptable_root_domains[i]);
      }
      out += "]\n";
      if (token.refresh_token) append_key_string(out, "refresh_token", *token.refresh_token);
      if (token.refresh_expires != 0) {
        // TOML integers are signed 64-bit.
        if (token.refresh_expires > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return std::unexpected(std::string("out-of-range value for `refresh_expires`"));
        out += fmt::format("refresh_expires = {}\n", token.refresh_expires);
      }
      if (token.scope) append_key_string(out, "scope", *token.scope);
    }
    out += '\n';
  }
  return out;
}

std::expected<TokenMap, std::string> parse_token_map(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(std::string(e.description()));
  }
  const toml::node* remotes = doc.get("remotes");
  if (!remotes) return std::unexpected(std::string("missing field `remotes`"));
  const toml::array* list = remotes->as_array();
  if (!list) return std::unexpected(type_error("remotes", "a list of tables"));
  TokenMap map;
  for (const auto& entry : *list) {
    const toml::table* table = entry.as_table();
    if (!table) return std::unexpected(type_error("remotes", "a list of tables"));
    RemoteIdentity remote;
    auto name = required_string(*table, "remote");
    if (!name) return std::unexpected(name.error());
    remote.remote = std::move(*name);
    const toml::node* tokens = table->get("token");
    if (!tokens) return std::unexpected(std::string("missing field `token`"));
    const toml::array* token_list = tokens->as_array();
    if (!token_list) return std::unexpected(type_error("token", "a list of tables"));
    for (const auto& token_entry : *token_list) {
      const toml::table* token_table = token_entry.as_table();
      if (!token_table) return std::unexpected(type_error("token", "a list of tables"));
      auto record = read_token(*token_table);
      if (!record) return std::unexpected(record.error());
      remote.token.push_back(std::move(*record));
    }
    map.remotes.push_back(std::move(remote));
  }
  return map;
}

std::expected<fs::path, TokenStoreError> base_path(bool create) {
  fs::path folder;
  auto configured = vorn_base::env::var("VORN_AUTH_PATH");
  if (configured && !configured->empty()) {
    folder = *configured;
  } else {
    auto dirs = vorn_base::directories::project_directory();
    if (!dirs) return std::unexpected(TokenStoreError::internal("Failed to find base path"));
    folder = dirs->data_dir;
  }
  if (create) {
    std::error_code ec;
    bool made = fs::create_directories(folder, ec);
    if (ec) {
      VORN_LOG(Level::Warn, kTarget, "Failed to find base path: {}", ec.message());
      return std::unexpected(TokenStoreError::internal_with_context(ec, "Failed to find base path"));
    }
    // Only its owner may list the folder that holds the tokens and, perhaps, the key.
    if (made) ::chmod(folder.c_str(), 0700);
  }
  return folder;
}

std::expected<fs::path, TokenStoreError> token_map_path(bool create) {
  auto folder = base_path(create);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / kTokenMapFile;
}

fs::path cache_key() {
  auto folder = base_path(false);
  return folder ? *folder : fs::path();
}

std::expected<TokenMap, TokenStoreError> load_token_map() {
  auto path = token_map_path(false);
  if (!path) return std::unexpected(std::move(path.error()));
  std::FILE* probe = std::fopen(path->c_str(), "rbe");
  if (!probe) {
    std::error_code ec(errno, std::generic_category());
    VORN_LOG(Level::Detail, kTarget, "Failed to load token map file: {}", ec.message());
    return std::unexpected(TokenStoreError::internal_with_context(ec, "Failed to load token map"));
  }
  std::fclose(probe);
  auto text = read_whole(*path);
  if (!text) {
    VORN_LOG(Level::Warn, kTarget, "Failed to read token map file in {}: {}", path->string(), text.error().message());
    return std::unexpected(TokenStoreError::internal_with_context(text.error(), "Failed to load token map"));
  }
  auto map = parse_token_map(*text);
  if (!map) {
    VORN_LOG(Level::Warn, kTarget, "Failed to parse token map file in {}: {}", path->string(), map.error());
    return std::unexpected(TokenStoreError::internal_with_context(vorn_error_set::internal::StringError{map.error()},
                                                                  "Failed to load token map"));
  }
  return std::move(*map);
}

std::expected<void, TokenStoreError> store_token_map(const std::vector<RemoteIdentity>& remotes) {
  auto path = token_map_path(true);
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = write_token_map(remotes);
  if (!text) {
    VORN_LOG(Level::Warn, kTarget, "Failed to store token map: {}", text.error());
    return std::unexpected(TokenStoreError::internal_with_context(vorn_error_set::internal::StringError{text.error()},
                                                                  "Failed to store token map"));
  }
  set_aside_if_corrupt(*path);
  auto written = platform::facts::replace_private_file(
      *path, std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  if (!written) {
    std::error_code ec(written.error().err, std::generic_category());
    VORN_LOG(Level::Warn, kTarget, "Failed to store token map: {} {}: {}", written.error().what,
             written.error().path.string(), ec.message());
    return std::unexpected(TokenStoreError::internal_with_context(ec, "Failed to store token map"));
  }
  return {};
}

void reload_token_map(std::optional<TokenMap>& map) {
  auto loaded = load_token_map();
  if (loaded) map = std::move(*loaded);
}

boost::asio::awaitable<CachedTokenMap> cached_token_map() {
  MapCache& cache = token_maps();
  auto guard = co_await cache.mutex.lock();
  auto& slot = cache.maps[cache_key()];
  co_return CachedTokenMap(std::move(guard), &slot);
}

StoreResult<vorn_base::fs::lock::FSLock> lock_token_map() {
  auto path = token_map_path(true);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto lock = co_await lock_store_file(std::move(*path));
  co_return lock;
}

StoreResult<vorn_base::fs::lock::FSLock> lock_store_file(fs::path path) {
  auto lock = co_await vorn_base::fs::lock::acquire_file_lock(std::move(path), /*create_dirs=*/false);
  if (!lock) {
    VORN_LOG(Level::Warn, kTarget, "Failed to lock store file: {}", lock.error().to_string());
    co_return std::unexpected(
        TokenStoreError::internal_with_context(std::move(lock.error()), "Failed to lock store file"));
  }
  co_return std::move(*lock);
}

IdentityToken* identity_entry(std::optional<TokenMap>& map, std::string_view remote, std::string_view user_id) {
  if (!map) return nullptr;
  for (auto& entry : map->remotes) {
    if (entry.remote != remote) continue;
    for (auto& token : entry.token)
      if (token.user_id == user_id) return &token;
    return nullptr;
  }
  return nullptr;
}

namespace internal {

void reset_map_cache() {
  // Only tests call this, with no store operation under way.
  token_maps().maps.clear();
}

}  // namespace internal

}  // namespace vorn_credential::token_store
