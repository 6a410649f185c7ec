/*
 * Turns TOML nodes into typed values or worded refusals, and builds TOML text line by line. On the
 * reading side a Fields view is made by `of`, `of_any_form` or `root`; its typed getters go
 * through `get`, and at_key adds path and position to the messages. The view points into the
 * parsed document, which must outlive it. On the writing side TomlWriter appends to a single
 * buffer, so call order is file order and a key belongs to the last header written before it.
 */
#include "vorn-revision/src/util/config/toml_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "vorn-base/src/types/toml_form.h"

namespace vorn_revision::util::config::toml_text {

namespace toml_form = vorn_base::types::toml_form;

std::string at_key(const toml::node& node, std::string_view path, std::string_view message) {
  std::string out(message);
  if (!path.empty()) fmt::format_to(std::back_inserter(out), " for key `{}`", path);
  const auto& begin = node.source().begin;
  // toml++ counts lines from 1; a zero line marks a node that did not come from parsed text, so no
  // position is printed.
  if (begin.line > 0) fmt::format_to(std::back_inserter(out), " at line {}, column {}", begin.line, begin.column);
  return out;
}

std::string join_key(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string out(parent);
  out += '.';
  out += key;
  return out;
}

std::expected<Fields, std::string> Fields::of(const toml::node& node, std::string path, std::string_view struct_name) {
  const auto* table = node.as_table();
  if (table == nullptr) return std::unexpected(at_key(node, path, toml_form::invalid_type(node, struct_name)));
  Fields fields;
  // Kept besides table_ so that a missing key can be reported at the position of the record it is
  // missing from.
  fields.whole_ = &node;
  fields.table_ = table;
  fields.path_ = std::move(path);
  return fields;
}

std::expected<Fields, std::string> Fields::of_any_form(const toml::node& node, std::string path,
                                                       std::string_view struct_name,
                                                       std::span<const std::string_view> order) {
  if (node.is_table()) return of(node, std::move(path), struct_name);
  Fields fields;
  fields.whole_ = &node;
  fields.order_ = order;
  fields.path_ = std::move(path);
  if (const auto* array = node.as_array()) {
    // The equal lengths checked here are what lets `get` use an index into order_ as an index into
    // array_.
    if (array->size() != order.size()) {
      return std::unexpected(at_key(
          node, fields.path_,
          toml_form::invalid_length(array->size(), fmt::format("{} with {} elements", struct_name, order.size()))));
    }
    fields.array_ = array;
    return fields;
  }
  // Neither table_ nor array_ is set here, and `get` answers null for every key in that state.
  if (node.is_date() || node.is_time() || node.is_date_time()) return fields;
  return std::unexpected(at_key(node, fields.path_, toml_form::invalid_type(node, struct_name)));
}

// whole_ stays null and the path empty, so keys are reported without a parent and a missing one
// without a position.
Fields Fields::root(const toml::table& table) {
  Fields fields;
  fields.table_ = &table;
  return fields;
}

std::expected<const toml::node*, std::string> Fields::get(std::string_view key, std::string_view alias) const {
  if (array_ != nullptr) {
    // In array form a name is turned into a position: with order `a`, `b`, the key `b` reads
    // element 1. The alias plays no part, and a name outside order_ counts as absent.
    for (size_t i = 0; i < order_.size(); ++i) {
      if (order_[i] == key) return array_->get(i);
    }
    return nullptr;
  }
  if (table_ == nullptr) return nullptr;  // a date: nothing set
  const toml::node* primary = table_->get(key);
  // An empty alias means there is none; looking it up would find a key that is really written as
  // "" in the file.
  const toml::node* aliased = alias.empty() ? nullptr : table_->get(alias);
  if (primary != nullptr && aliased != nullptr) {
    const toml::node& where = whole_ != nullptr ? *whole_ : *aliased;
    return std::unexpected(at_key(where, path_, toml_form::duplicate_field(key)));
  }
  return primary != nullptr ? primary : aliased;
}

std::expected<const toml::node*, std::string> Fields::required(std::string_view key) const {
  auto node = get(key);
  if (!node) return node;
  if (*node == nullptr) {
    std::string message = toml_form::missing_field(key);
    if (whole_ == nullptr) return std::unexpected(message);
    return std::unexpected(at_key(*whole_, path_, message));
  }
  return node;
}

// Three results are kept apart: an error, an empty optional for an absent key, and a value.
// Refusals of a wrong type name `key` even when the value was found under the alias.
std::expected<std::optional<bool>, std::string> Fields::boolean(std::string_view key, std::string_view alias) const {
  auto node = get(key, alias);
  if (!node) return std::unexpected(std::move(node.error()));
  if (*node == nullptr) return std::optional<bool>();
  auto value = as_bool(**node, path_of(key));
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<bool>(*value);
}

std::expected<std::optional<std::string>, std::string> Fields::string(std::string_view key,
                                                                      std::string_view alias) const {
  auto node = get(key, alias);
  if (!node) return std::unexpected(std::move(node.error()));
  if (*node == nullptr) return std::optional<std::string>();
  auto value = as_string(**node, path_of(key));
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

std::expected<std::optional<uint64_t>, std::string> Fields::u64(std::string_view key) const {
  auto node = get(key);
  if (!node) return std::unexpected(std::move(node.error()));
  if (*node == nullptr) return std::optional<uint64_t>();
  auto value = toml_form::read_u64(**node);
  if (!value) return std::unexpected(refuse(**node, key, value.error()));
  return std::optional<uint64_t>(*value);
}

std::expected<bool, std::string> as_bool(const toml::node& node, std::string_view path) {
  if (const auto* b = node.as_boolean()) return b->get();
  return std::unexpected(at_key(node, path, toml_form::invalid_type(node, "a boolean")));
}

std::expected<std::string, std::string> as_string(const toml::node& node, std::string_view path) {
  if (const auto* s = node.as_string(); s != nullptr && !toml_form::big_integer(node)) return s->get();
  return std::unexpected(at_key(node, path, toml_form::invalid_type(node, "a string")));
}

// --- writing --------------------------------------------------------------------------

void TomlWriter::string(std::string_view key, std::string_view value) {
  text_ += TomlWriter::key(key);
  text_ += " = ";
  text_ += quote(value);
  text_ += '\n';
}

void TomlWriter::boolean(std::string_view key, bool value) {
  text_ += TomlWriter::key(key);
  text_ += value ? " = true\n" : " = false\n";
}

std::expected<void, std::string> TomlWriter::u64(std::string_view key, uint64_t value) {
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::unexpected(fmt::format("`{}` = {} is out of range for a TOML integer", key, value));
  }
  fmt::format_to(std::back_inserter(text_), "{} = {}\n", TomlWriter::key(key), value);
  return {};
}

void TomlWriter::empty_array(std::string_view key) {
  text_ += TomlWriter::key(key);
  text_ += " = []\n";
}

void TomlWriter::table(std::string_view header) { this->header("[", header, "]"); }
void TomlWriter::array_table(std::string_view header) { this->header("[[", header, "]]"); }

// The name is written as given, so a caller whose table name needs quotes must pass it through
// `key` first, part by part for a dotted one.
void TomlWriter::header(std::string_view open, std::string_view name, std::string_view close) {
  if (!text_.empty()) text_ += '\n';
  text_ += open;
  text_ += name;
  text_ += close;
  text_ += '\n';
}

std::string TomlWriter::key(std::string_view name) {
  bool bare = !name.empty();
  for (char c : name) {
    // ASCII ranges only: a name with a dot, a space or an accented letter is quoted, so `a.b`
    // stays a single key instead of a nested one.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) bare = false;
  }
  return bare ? std::string(name) : quote(name);
}

std::string TomlWriter::quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would compare below
    // 0x20 and be escaped one by one.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vorn_revision::util::config::toml_text
