/*
 * Reads and replaces the MCP config file and supplies the content for a new one. The functions
 * take no lock themselves, so a caller that changes the file holds writer_lock() from its read to
 * its write. JSON goes through write() to write_text(), which hands the bytes to the atomic
 * replace, and failures come back as text.
 */
#include "src/core/mcp/config_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/fs_atomic.h"

namespace app_lib::core::mcp::config_file {

namespace fs = std::filesystem;

// The mutex is created once, on first use, and kept until exit. It is not recursive: a thread that
// asks again while holding the lock blocks itself.
std::unique_lock<std::mutex> writer_lock() {
  static std::mutex* mu = platform::lifetime::keep_until_exit<std::mutex>();
  return std::unique_lock<std::mutex>(*mu);
}

fs::path path_in(const fs::path& data_folder) { return data_folder / kFileName; }

std::expected<std::string, std::string> read(const fs::path& path) {
  // The read is capped at kMaxFileBytes, 16 << 20 or 16,777,216 bytes.
  auto text = platform::facts::read_small_file(path, kMaxFileBytes);
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

std::expected<void, std::string> write_text(const fs::path& path, std::string_view text) {
  // A view of the caller's bytes, not a copy.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto written = fs_atomic::replace_file_contents(path, bytes);
  // The error is an errno value, which the generic category turns into text.
  if (!written) return std::unexpected(std::error_code(written.error(), std::generic_category()).message());
  return {};
}

std::expected<void, std::string> write(const fs::path& path, const nlohmann::json& object) {
  return write_text(path, object.dump(2));
}

std::string exa_mcp_url() { return platform::facts::env_or("QUORREL_EXA_MCP_URL", "https://mcp.exa.ai/mcp"); }

// Doubled braces come out as single ones. The one real placeholder takes the address as dumped
// JSON, which adds the quotes and escapes any quote or backslash in the setting.
std::string default_text() {
  // A fixed text rather than the serializer's output: the servers stand in the
  // order a new user should read them, not sorted by name.
  return fmt::format(R"({{
  "mcpServers": {{
    "Vesk Browser MCP": {{
      "command": "npx",
      "args": ["-y", "search-mcp-server@latest"],
      "env": {{
        "BRIDGE_HOST": "127.0.0.1",
        "BRIDGE_PORT": "17389"
      }},
      "active": false,
      "official": true
    }},
    "exa": {{
      "type": "http",
      "url": {},
      "command": "",
      "args": [],
      "env": {{}},
      "active": false
    }},
    "browsermcp": {{
      "command": "npx",
      "args": ["@browsermcp/mcp"],
      "env": {{}},
      "active": false
    }},
    "fetch": {{
      "command": "uvx",
      "args": ["mcp-server-fetch"],
      "env": {{}},
      "active": false
    }},
    "serper": {{
      "command": "npx",
      "args": ["-y", "serper-search-scrape-mcp-server"],
      "env": {{
        "SERPER_API_KEY": "YOUR_SERPER_API_KEY_HERE"
      }},
      "active": false
    }},
    "filesystem": {{
      "command": "npx",
      "args": ["-y", "@modelcontextprotocol/server-filesystem", "/path/to/other/allowed/dir"],
      "env": {{}},
      "active": false
    }},
    "sequential-thinking": {{
      "command": "npx",
      "args": ["-y", "@modelcontextprotocol/server-sequential-thinking"],
      "env": {{}},
      "active": false
    }}
  }},
  "mcpSettings": {{
    "toolCallTimeoutSeconds": 30,
    "baseRestartDelayMs": 1000,
    "maxRestartDelayMs": 30000,
    "backoffMultiplier": 2.0,
    "enableSmartToolRouting": true,
    "useLightweightRouterModel": false,
    "routerModelProvider": "",
    "routerModelId": ""
  }}
}}
)",
                     nlohmann::json(exa_mcp_url()).dump());
}

// Change this together with default_text(), as a test compares the two. In the nested lists, name
// and value pairs become an object, while the two plain strings under args stay an array.
nlohmann::json browser_server_entry() {
  return {
      {"command", "npx"},
      {"args", {"-y", "search-mcp-server@latest"}},
      {"env", {{"BRIDGE_HOST", "127.0.0.1"}, {"BRIDGE_PORT", "17389"}}},
      {"active", false},
      {"official", true},
  };
}

}  // namespace app_lib::core::mcp::config_file
