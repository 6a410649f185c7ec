#pragma once
// Strict reading of JSON that must match a fixed record: one value, nothing but
// white space after it, and no declared member given twice. nlohmann keeps the
// last of two equal keys silently; records we read from other programs and from
// our own settings file must refuse that instead. Shared by the application and
// the Vorn library (token claims). Nesting deeper than json_reader.h's
// kMaxDepth is refused with its message.
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/json_reader.h"

namespace platform::json::strict_json {

// `unique` lists member paths that may occur only once in their object: the
// chain of member names from the top value joined with "." ("tool_input",
// "payload.name"), with "*" standing for any array element or member of a map
// ("payload.content.*.type", "platforms.*.url"). The error is a short reader message. `bounds`
// as for json_reader.h's parse.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse(std::string_view text,
                                                               std::initializer_list<std::string_view> unique = {},
                                                               Bounds bounds = {});

// As `parse`, for records whose member names may hold "." (claim names that
// are URLs): each of `members` may occur only once in the top-level object.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_top_level_unique(std::string_view text,
                                                                                std::span<const std::string> members);

// As `parse`, for records where no member of the top-level object may occur
// twice, whatever its name.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_top_level_all_unique(std::string_view text,
                                                                                    Bounds bounds = {});

// Short name of a JSON value's type for error texts ("a string", "null", ...).
std::string describe(const nlohmann::json& value);

}  // namespace platform::json::strict_json
