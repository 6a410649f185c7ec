#include "vorn-base/src/types/toml_form.h"

#include <charconv>
#include <cmath>

#include "vorn-error-set/src/location.h"

namespace vorn_base::types::toml_form {

namespace {

// Shortest digits that read back to the same value, never in exponent form,
// always with a decimal point when finite.
void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view digits(buf, static_cast<size_t>(res.ptr - buf));
  out += digits;
  if (digits.find('.') == std::string_view::npos) out += ".0";
}

}  // namespace

std::string unexpected_value(const toml::node& node) {
  std::string out;
  switch (node.type()) {
    case toml::node_type::integer: {
      out += "integer `";
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, node.as_integer()->get());
      out.append(buf, res.ptr);
      out += '`';
      break;
    }
    case toml::node_type::floating_point:
      out += "floating point `";
      append_float(out, node.as_floating_point()->get());
      out += '`';
      break;
    case toml::node_type::boolean:
      out += node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
      break;
    case toml::node_type::string:
      out += "string ";
      vorn_error_set::location::append_debug_str(out, node.as_string()->get());
      break;
    case toml::node_type::array:
      out += "sequence";
      break;
    default:  // tables, and dates and times, which are read as tables
      out += "map";
      break;
  }
  return out;
}

std::string invalid_type(const toml::node& node, std::string_view expected) {
  std::string out = "invalid type: ";
  out += unexpected_value(node);
  out += ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view field) {
  std::string out = "missing field `";
  out += field;
  out += '`';
  return out;
}

template <size_t N>
std::expected<std::array<uint8_t, N>, std::string> HexOrBytesVisitor<N>::visit(const toml::node& node) {
  const auto* text = node.as_string();
  if (text == nullptr) return std::unexpected(invalid_type(node, EXPECTING));
  std::array<uint8_t, N> out{};
  if (auto r = decode_hex(text->get(), out); !r) return std::unexpected(r.error().to_string());
  return out;
}

template struct HexOrBytesVisitor<Hash::SIZE>;
template struct HexOrBytesVisitor<Partition::SIZE>;

std::string serialize_hex(std::span<const uint8_t> bytes) { return to_hex(bytes); }

std::expected<Hash, std::string> deserialize_hash(const toml::node& node) {
  auto bytes = HexOrBytesVisitor<Hash::SIZE>::visit(node);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Hash{*bytes};
}

std::expected<Partition, std::string> deserialize_partition(const toml::node& node) {
  auto bytes = HexOrBytesVisitor<Partition::SIZE>::visit(node);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Partition{*bytes};
}

std::expected<const toml::node*, std::string> required_field(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::unexpected(missing_field(key));
  return node;
}

}  // namespace vorn_base::types::toml_form
