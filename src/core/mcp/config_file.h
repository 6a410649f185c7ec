#pragma once
// The file mcp_config.json in the user data folder, shared by the MCP commands,
// the start-up step and the start-up upgrades.
//
//   auto writing = config_file::writer_lock();
//   auto text = config_file::read(path);
//   if (auto w = config_file::write(path, object); !w) return w.error();
//
// Every writer reads, changes and writes the whole file while it holds
// writer_lock(), so two writers never interleave and the last one wins whole.
// A write goes to a fresh sibling that is synced and renamed over the file: a
// writer killed midway leaves the old file or the new one, never a torn one.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_lib::core::mcp::config_file {

inline constexpr std::string_view kFileName = "mcp_config.json";
inline constexpr std::string_view kBrowserServerName = "Vesk Browser MCP";

// Held for the whole read-change-write of one writer; blocking, so take it on
// the blocking pool or at start-up.
std::unique_lock<std::mutex> writer_lock();

std::filesystem::path path_in(const std::filesystem::path& data_folder);

// A file the user edits by hand; the program's own stay far below this.
inline constexpr std::size_t kMaxFileBytes = 16u << 20;

// The whole file; the error is the system's text.
std::expected<std::string, std::string> read(const std::filesystem::path& path);
// Pretty-printed, two-space indentation, members sorted; the error is the system's text.
std::expected<void, std::string> write(const std::filesystem::path& path, const nlohmann::json& object);
std::expected<void, std::string> write_text(const std::filesystem::path& path, std::string_view text);

// The default file text (servers in their fixed order, not sorted).
std::string default_text();
// The browser-extension entry exactly as the default text has it.
nlohmann::json browser_server_entry();

// The address of the outside search service's MCP endpoint (a setting).
std::string exa_mcp_url();

}  // namespace app_lib::core::mcp::config_file
