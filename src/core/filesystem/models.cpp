/*
 * Reads the options of a native file dialog from JSON into a checked record, or into the text of
 * the first error met. Text goes through strict_json first, and both entry points then share
 * dialog_open_options_from_json. There members() lays an object or an array out in one fixed
 * order, so the readers that follow pick values by position. Nothing is kept between calls.
 */
#include "src/core/filesystem/models.h"

#include <fmt/format.h>

#include "src/core/strict_json.h"

namespace app_lib::core::filesystem::models {

namespace {

using nlohmann::json;
using Error = std::string;

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", strict_json::describe(value), expected);
}

// Null succeeds with an empty optional, which differs from the error case: the caller tests the
// outer result first and may then store an empty value.
std::expected<std::optional<bool>, Error> read_bool(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::string, Error> read_string(const json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::vector<std::string>, Error> read_strings(const json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : value) {
    auto s = read_string(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// The members of a record given as an object or as an array of `names.size()`
// values; absent object members come back as null.
std::expected<std::vector<json>, Error> members(const json& value, std::initializer_list<std::string_view> names,
                                                std::string_view record) {
  std::vector<json> out;
  // The array form must match in length, so a value not given is written as null: three values for
  // the four dialog options give "invalid length 3".
  if (value.is_array()) {
    if (value.size() != names.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record, names.size()));
    }
    for (const auto& item : value) out.push_back(item);
    return out;
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, fmt::format("struct {}", record)));
  for (auto name : names) {
    auto it = value.find(std::string(name));
    out.push_back(it == value.end() ? json(nullptr) : *it);
  }
  return out;
}

std::expected<DialogFilter, Error> read_filter(const json& value) {
  auto m = members(value, {"name", "extensions"}, "DialogFilter");
  if (!m) return std::unexpected(m.error());
  // members() has turned an absent member into null, so presence is asked of the original object.
  // A name present as null passes here and fails in read_string as a wrong type.
  const bool object = value.is_object();
  if (object && !value.contains("name")) return std::unexpected(std::string("missing field `name`"));
  if (object && !value.contains("extensions")) return std::unexpected(std::string("missing field `extensions`"));
  DialogFilter filter;
  auto name = read_string((*m)[0]);
  if (!name) return std::unexpected(name.error());
  auto extensions = read_strings((*m)[1]);
  if (!extensions) return std::unexpected(extensions.error());
  filter.name = std::move(*name);
  filter.extensions = std::move(*extensions);
  return filter;
}

}  // namespace

// Null gives an empty optional, while {} gives a record with nothing set.
std::expected<std::optional<DialogOpenOptions>, std::string> dialog_open_options_from_json(const json& value) {
  if (value.is_null()) return std::nullopt;
  auto m = members(value, {"multiple", "directory", "defaultPath", "filters"}, "DialogOpenOptions");
  if (!m) return std::unexpected(m.error());
  DialogOpenOptions options;
  // The positions follow the name list passed to members() above; changing one means changing the
  // other, and it also changes the array form callers may send.
  auto multiple = read_bool((*m)[0]);
  if (!multiple) return std::unexpected(multiple.error());
  options.multiple = *multiple;
  auto directory = read_bool((*m)[1]);
  if (!directory) return std::unexpected(directory.error());
  options.directory = *directory;
  if (!(*m)[2].is_null()) {
    auto path = read_string((*m)[2]);
    if (!path) return std::unexpected(path.error());
    options.default_path = std::move(*path);
  }
  if (const json& filters = (*m)[3]; !filters.is_null()) {
    if (!filters.is_array()) return std::unexpected(invalid_type(filters, "a sequence"));
    std::vector<DialogFilter> list;
    for (const auto& item : filters) {
      auto filter = read_filter(item);
      if (!filter) return std::unexpected(filter.error());
      list.push_back(std::move(*filter));
    }
    // An empty array is stored as an empty list, unlike null, which leaves filters unset.
    options.filters = std::move(list);
  }
  return options;
}

std::expected<std::optional<DialogOpenOptions>, std::string> parse_dialog_open_options(std::string_view text) {
  auto value = strict_json::parse(
      text, {"multiple", "directory", "defaultPath", "filters", "filters.*.name", "filters.*.extensions"});
  if (!value) return std::unexpected(value.error());
  return dialog_open_options_from_json(*value);
}

}  // namespace app_lib::core::filesystem::models
