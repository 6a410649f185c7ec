// Reading and writing the library's TOML configuration records by hand, so
// that keys come out in the order each record declares them (the TOML
// library sorts them) and refusals keep the wording users know:
//
//   auto fields = Fields::of(node, "store", "struct StoreConfig");
//   auto max_size = fields->u64("max_size");
//   TomlWriter out;
//   out.table("store");
//   auto written = out.u64("max_size", 10);
//
// Every refusal names the key path and the position the TOML reader gave
// the value: "invalid type: string \"x\", expected a boolean for key
// `file.direct_write` at line 3, column 16".
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn_revision::util::config::toml_text {

// "<message> for key `<path>` at line L, column C" (the position left out when
// the node has none).
std::string at_key(const toml::node& node, std::string_view path, std::string_view message);
// "<parent>.<key>", or the key alone at the root.
std::string join_key(std::string_view parent, std::string_view key);

// The values of one record, which is written as a TOML table. `of` takes
// only a table: any other value where a record belongs (an array, a date) is
// refused by type, naming the record. A record whose own rules say so (the
// repository's "config.toml") also reads through `of_any_form`.
class Fields {
 public:
  // The record at `node` (found under key path `path`). `struct_name` is what
  // type refusals name ("struct StoreConfig").
  static std::expected<Fields, std::string> of(const toml::node& node, std::string path, std::string_view struct_name);
  // The same, or an array holding exactly one value per name of `order` (the
  // record's keys in declaration order; it must outlive the Fields), or a
  // date, which stands for the record with every key unset.
  static std::expected<Fields, std::string> of_any_form(const toml::node& node, std::string path,
                                                        std::string_view struct_name,
                                                        std::span<const std::string_view> order);
  // A document root.
  static Fields root(const toml::table& table);

  // The value under `key` (or its read alias), none when absent; a key given
  // under both names is a duplicate field.
  std::expected<const toml::node*, std::string> get(std::string_view key, std::string_view alias = {}) const;
  // The same; absence is "missing field `key`".
  std::expected<const toml::node*, std::string> required(std::string_view key) const;

  std::expected<std::optional<bool>, std::string> boolean(std::string_view key, std::string_view alias = {}) const;
  std::expected<std::optional<std::string>, std::string> string(std::string_view key,
                                                                std::string_view alias = {}) const;
  std::expected<std::optional<uint64_t>, std::string> u64(std::string_view key) const;

  // The key path of a field, and a refusal for its value.
  std::string path_of(std::string_view key) const { return join_key(path_, key); }
  std::string refuse(const toml::node& node, std::string_view key, std::string_view message) const {
    return at_key(node, path_of(key), message);
  }
  const toml::table* table() const noexcept { return table_; }

 private:
  const toml::node* whole_ = nullptr;   // the record's own node (root: none)
  const toml::table* table_ = nullptr;  // table form; none for the other two
  const toml::array* array_ = nullptr;  // array form: the values in `order_`
  std::span<const std::string_view> order_;
  std::string path_;
};

// A boolean or string value, typed, with the refusal naming the key.
std::expected<bool, std::string> as_bool(const toml::node& node, std::string_view path);
std::expected<std::string, std::string> as_string(const toml::node& node, std::string_view path);

// The text of a TOML document, written line by line in the caller's order.
class TomlWriter {
 public:
  void string(std::string_view key, std::string_view value);
  void boolean(std::string_view key, bool value);
  // TOML integers are signed: above 9223372036854775807 nothing is written
  // and the refusal is returned.
  std::expected<void, std::string> u64(std::string_view key, uint64_t value);
  void empty_array(std::string_view key);
  // "[a.b]" / "[[a]]"; a header after anything already written gets an empty line before it.
  void table(std::string_view header);
  void array_table(std::string_view header);

  const std::string& text() const noexcept { return text_; }
  std::string take() { return std::move(text_); }

  // A key as written: bare when it is letters, digits, "_" and "-", else quoted.
  static std::string key(std::string_view name);
  // A basic string with the escapes TOML requires.
  static std::string quote(std::string_view text);

 private:
  void header(std::string_view open, std::string_view name, std::string_view close);
  std::string text_;
};

}  // namespace vorn_revision::util::config::toml_text
