// Identifiers in TOML configuration files, and the wording of configuration
// errors: the messages keep the shape configuration readers of this library
// have always printed ("invalid type: integer `5`, expected …", "missing field `x`").
#pragma once

#include <toml++/toml.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorn-base/src/types.h"

namespace vorn_base::types::toml_form {

// What a value turned out to be: "integer `5`", "floating point `1.5`",
// "boolean `true`", "string \"x\"", "sequence" (array), "map" (table, date, time).
std::string unexpected_value(const toml::node& node);
// "invalid type: <what it is>, expected <expected>"
std::string invalid_type(const toml::node& node, std::string_view expected);
// "missing field `<field>`"
std::string missing_field(std::string_view field);
// "duplicate field `<field>`": a key given twice, also once under an alias.
std::string duplicate_field(std::string_view field);
// "invalid length <length>, expected <expected>"
std::string invalid_length(size_t length, std::string_view expected);
// "invalid value: <what it is>, expected <expected>"
std::string invalid_value(const toml::node& node, std::string_view expected);
// "unknown variant `<name>`, expected `A` or `B`" (", expected one of `A`, `B`, `C`" for more).
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);

// A TOML document. Decimal integers beyond the signed 64-bit range, which the
// TOML reader refuses, are kept (as a marked string) so that an unsigned
// field can still take values up to 18446744073709551615; every other reader
// sees them as integers.
std::expected<toml::table, std::string> parse_document(std::string_view text, std::string_view source);
// The digits of an integer kept that way, or none for any other node.
std::optional<std::string_view> big_integer(const toml::node& node);
// An unsigned 64-bit value: a non-negative integer; a negative one is an
// invalid value, one beyond 64 bits an invalid type ("integer number
// overflowed" beyond 128 bits), anything else an invalid type.
std::expected<uint64_t, std::string> read_u64(const toml::node& node);

// Reads a fixed-size identifier: a string of exactly 2N hexadecimal digits (the
// hexadecimal decoder's message otherwise); any other value type is an invalid type.
template <size_t N>
struct HexOrBytesVisitor {
  static constexpr std::string_view EXPECTING = "a hex string or byte buffer";
  [[nodiscard]] static std::expected<std::array<uint8_t, N>, std::string> visit(const toml::node& node);
};
extern template struct HexOrBytesVisitor<Hash::SIZE>;
extern template struct HexOrBytesVisitor<Partition::SIZE>;

// The lower-case digits written as the TOML string of an identifier.
std::string serialize_hex(std::span<const uint8_t> bytes);

[[nodiscard]] std::expected<Hash, std::string> deserialize_hash(const toml::node& node);
[[nodiscard]] std::expected<Partition, std::string> deserialize_partition(const toml::node& node);

// The value under `key`, or the missing-field message naming it.
[[nodiscard]] std::expected<const toml::node*, std::string> required_field(const toml::table& table,
                                                                           std::string_view key);

}  // namespace vorn_base::types::toml_form
