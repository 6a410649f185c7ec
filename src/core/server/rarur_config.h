#pragma once
// The "quorrel" MCP server entry in Rarur's config.toml, edited as text so
// that every other byte of the file (tables, keys, comments, spacing) stays
// as it was. toml++ only reads TOML; the edits here touch the lines of our
// own table and nothing else, and every result is read back with toml++ and
// compared with the document the edit means to produce.
//
//   auto text = rarur_config::with_entry(old_text, "http://127.0.0.1:1337/mcp", "Bearer T");
//   if (!text) return fail();                  // invalid TOML, a non-table entry, or an edit we cannot make
//   auto removed = rarur_config::without_entry(*text);   // the file's text back
#include <expected>
#include <string>
#include <string_view>

namespace app_lib::core::server::rarur_config {

enum class EditError {
  invalid_toml,  // the text does not parse
  not_a_table,   // `mcp_servers` or its quorrel entry is an inline table or a value
  unverified,    // the edited text would not read back as the intended document
};

// The text with `mcp_servers."quorrel"` holding exactly `url` and
// `http_headers = { Authorization = <authorization> }`: replaced in place
// (its header line and the comments above it kept), or appended after
// everything else.
[[nodiscard]] std::expected<std::string, EditError> with_entry(std::string_view text, std::string_view url,
                                                               std::string_view authorization);

// The text without the quorrel entry (quoted or bare key, with its
// sub-tables); the same text when there is none or `mcp_servers` is not a
// standard table.
[[nodiscard]] std::expected<std::string, EditError> without_entry(std::string_view text);

// A TOML basic string with its quotes.
std::string quoted(std::string_view text);

}  // namespace app_lib::core::server::rarur_config
