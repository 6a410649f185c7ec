#pragma once
// The argument record of the native file dialogs ("options" of open_dialog and
// save_dialog). Every member is optional; absent and null both mean "not
// given". A record may also come as an array of its members' values in order.
//
//   auto options = models::parse_dialog_open_options(R"({"multiple":true})");
//   if (!options) return reject(options.error());   // the reader's text
//
// Members are matched by exact name and others are ignored, but a member given
// twice is refused: reading from the text lets strict_json see the duplicate,
// which an already-parsed JSON value has silently collapsed.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::core::filesystem::models {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const DialogFilter&) const = default;
};

struct DialogOpenOptions {
  std::optional<bool> multiple;
  std::optional<bool> directory;
  std::optional<std::string> default_path;  // "defaultPath"
  std::optional<std::vector<DialogFilter>> filters;
  bool operator==(const DialogOpenOptions&) const = default;
};

// The "options" argument as JSON text: nothing for null, the record, or the
// reader's error text.
std::expected<std::optional<DialogOpenOptions>, std::string> parse_dialog_open_options(std::string_view text);
// The same checks on a parsed value (duplicates can no longer be seen there).
std::expected<std::optional<DialogOpenOptions>, std::string> dialog_open_options_from_json(const nlohmann::json& value);

}  // namespace app_lib::core::filesystem::models
