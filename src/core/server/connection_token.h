#pragma once
// The connection token: the one secret outside agent apps present as a bearer
// credential on `/mcp` and `/v1/prompt`. The file's presence is the switch for
// external agents; the loopback server reads it afresh for every request.
//
//   auto token = connection_token::read(connection_token::token_path(data));   // none: external agents off
//   if (!token || !connection_token::verify(*token, presented)) refuse();
//
// The token is never logged.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace app_lib::core::server::connection_token {

inline constexpr std::string_view kFileName = "external-agent-token";

std::filesystem::path token_path(const std::filesystem::path& data_folder);

// The file's text with white space trimmed; none when the file is missing,
// unreadable, not UTF-8 or blank.
std::optional<std::string> read(const std::filesystem::path& path);

// 64 lowercase hexadecimal characters from 32 random bytes.
std::string mint();

// Creates the parent folders, then replaces the file in one step with an
// owner-only one, so a reader sees the old token or the new one, never a part.
[[nodiscard]] std::expected<void, std::error_code> write_private(const std::filesystem::path& path,
                                                                 std::string_view bytes);

// The stored token, or a new one written in its place when there is none.
[[nodiscard]] std::expected<std::string, std::error_code> load_or_mint(const std::filesystem::path& data_folder);

// Constant time in the presented value's length: no early exit on a mismatch.
bool verify(std::string_view expected, std::optional<std::string_view> presented);

}  // namespace app_lib::core::server::connection_token
