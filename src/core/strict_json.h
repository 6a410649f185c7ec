#pragma once
// Strict reading of JSON that must match a fixed record: one value, nothing but
// white space after it, and no declared member given twice. nlohmann keeps the
// last of two equal keys silently; records we read from other programs and from
// our own settings file must refuse that instead.
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_lib::core::strict_json {

// `unique` lists member paths that may occur only once in their object: the
// chain of member names from the top value joined with "." ("tool_input",
// "payload.name"), with "*" standing for any array element
// ("payload.content.*.type"). The error is a short reader message.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse(std::string_view text,
                                                 std::initializer_list<std::string_view> unique = {});

// Short name of a JSON value's type for error texts ("a string", "null", ...).
std::string describe(const nlohmann::json& value);

}  // namespace app_lib::core::strict_json
