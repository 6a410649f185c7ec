#pragma once
// YAML documents as JSON values, for the YAML commands of the web interface:
//
//   auto value = yaml_json::parse_document(text);   // exactly one document
//   std::string text = yaml_json::to_yaml(value);    // block style
//
// Plain scalars resolve as YAML 1.2's core schema does (null, booleans,
// integers, floats, else text); quoted scalars stay text.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_lib::core::filesystem::yaml_json {

// An empty stream or a second document is refused.
std::expected<nlohmann::json, std::string> parse_document(std::string_view text);

// One document, ending with a newline. Texts that would read back as another
// type are quoted, so parse_document(to_yaml(v)) gives v back.
std::expected<std::string, std::string> to_yaml(const nlohmann::json& value);

}  // namespace app_lib::core::filesystem::yaml_json
