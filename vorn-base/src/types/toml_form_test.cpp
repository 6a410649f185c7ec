/*
 * Pins how identifiers and unsigned integers are read from TOML values, down to the exact wording
 * of refusals. The table-driven tests paste a literal into a small document, parse it, pass the
 * node to a reader and compare the value or the error text with one expected string. Identifier
 * tests parse with toml::parse, while the integer and syntax tests need parse_document for its
 * handling of oversized integers and its errors returned as values. Nodes belong to their
 * document, so it must outlive the reads.
 */
#include "vorn-base/src/types/toml_form.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using namespace vorn_base::types;
using namespace vorn_base::types::toml_form;

const std::string kTomlHashHex = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

// The argument is TOML source, not a decoded value, so string cases must bring their own quotes.
// Success and failure both come back as text, which lets one table hold either outcome.
std::string read_hash(const std::string& value_text) {
  toml::table doc = toml::parse("h = " + value_text);
  auto h = deserialize_hash(*doc.get("h"));
  return h ? h->to_string() : h.error();
}

TEST(TomlForm, HashValues) {
  std::string upper = kTomlHashHex;
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  std::string x_at_10 = kTomlHashHex;
  // Index 10 counts hexadecimal digits from zero, not decoded bytes, and the message reports the
  // same number.
  x_at_10[10] = 'x';
  const std::string expect_hex = ", expected a hex string or byte buffer";
  // Oddness is reported before length: 63 digits give the odd-digits message, while 62, 66 and 0
  // digits are even and fail on length. Non-string values never reach the hexadecimal decoder and
  // get the invalid-type wording instead.
  struct Case {
    std::string toml_value;
    std::string result;
  } cases[] = {
      {"\"" + kTomlHashHex + "\"", kTomlHashHex},
      {"\"" + upper + "\"", kTomlHashHex},
      {"\"" + kTomlHashHex.substr(0, 62) + "\"", "Invalid string length"},
      {"\"" + kTomlHashHex.substr(0, 63) + "\"", "Odd number of digits"},
      {"\"" + kTomlHashHex + "00\"", "Invalid string length"},
      {"\"" + x_at_10 + "\"", "Invalid character 'x' at position 10"},
      {"\"\"", "Invalid string length"},
      {"5", "invalid type: integer `5`" + expect_hex},
      {"-3", "invalid type: integer `-3`" + expect_hex},
      {"1.5", "invalid type: floating point `1.5`" + expect_hex},
      {"2.0", "invalid type: floating point `2.0`" + expect_hex},
      {"1e20", "invalid type: floating point `100000000000000000000.0`" + expect_hex},
      {"nan", "invalid type: floating point `NaN`" + expect_hex},
      {"-inf", "invalid type: floating point `-inf`" + expect_hex},
      {"true", "invalid type: boolean `true`" + expect_hex},
      {"1979-05-27T07:32:00Z", "invalid type: map" + expect_hex},
      {"1979-05-27", "invalid type: map" + expect_hex},
      {"07:32:00", "invalid type: map" + expect_hex},
      {"[\"" + kTomlHashHex + "\"]", "invalid type: sequence" + expect_hex},
      {"{ a = 1 }", "invalid type: map" + expect_hex},
  };
  for (const auto& c : cases) EXPECT_EQ(read_hash(c.toml_value), c.result) << c.toml_value;
}

TEST(TomlForm, PartitionValuesAndMissingFields) {
  toml::table doc = toml::parse("repository = \"0F1E2D3C4B5A69788796A5B4C3D2E1F0\"\ncurrent = \"00\"\n");
  auto p = deserialize_partition(*doc.get("repository"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->to_string(), "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  // Two digits are well-formed hexadecimal but decode to one byte, not the 16 a partition holds.
  EXPECT_EQ(deserialize_partition(*doc.get("current")).error(), "Invalid string length");

  auto missing = required_field(doc, "staged");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `staged`");
  // Only presence is checked here: the same value was just refused as a partition, yet the field
  // counts as found.
  EXPECT_TRUE(required_field(doc, "current"));
}

TEST(TomlForm, WrittenAsLowerCaseStringsAndReadBack) {
  Hash h = *Hash::parse(kTomlHashHex);
  toml::table out;
  out.insert("current", serialize_hex(h.bytes));
  std::ostringstream text;
  text << out;
  // serialize_hex returns bare digits; the single quotes come from the TOML writer, which picks a
  // literal string for them.
  EXPECT_EQ(text.str(), "current = '" + kTomlHashHex + "'");
  toml::table back = toml::parse(text.str());
  EXPECT_EQ(*deserialize_hash(*back.get("current")), h);
}

TEST(TomlForm, InvalidTypeWordingForOtherReaders) {
  // After C++ and TOML unescaping the value is a"b, so the expected message shows that the quote
  // is escaped again when printed.
  toml::table doc = toml::parse("s = \"a\\\"b\"\nn = 7\n");
  EXPECT_EQ(invalid_type(*doc.get("s"), "u32"), "invalid type: string \"a\\\"b\", expected u32");
  EXPECT_EQ(unexpected_value(*doc.get("n")), "integer `7`");
}

TEST(TomlForm, UnsignedIntegersAcrossTheSignedRange) {
  // The cases step over each boundary: 2^63-1 still fits a signed integer, 2^63 does not, 2^64-1
  // is the largest accepted value and 2^64 is refused. 10^42 exceeds even 128 bits, which changes
  // the message. A quoted "7" stays a plain string and is not mistaken for a kept integer.
  struct Case {
    std::string literal;
    std::string result;  // the value, or the refusal
  } cases[] = {
      {"0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775808"},
      {"18_446_744_073_709_551_615", "18446744073709551615"},
      {"18446744073709551616", "invalid type: integer `18446744073709551616` as u128, expected u64"},
      {"1000000000000000000000000000000000000000000", "integer number overflowed"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"-9223372036854775809", "invalid value: integer `-9223372036854775809`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"\"7\"", "invalid type: string \"7\", expected u64"},
  };
  for (const auto& c : cases) {
    // Adds the literal to failure messages, since the assertions below don't print it themselves.
    SCOPED_TRACE(c.literal);
    auto doc = parse_document("[store]\nmax_size = " + c.literal + "\nother = [" + c.literal + "]\n", "config.toml");
    ASSERT_TRUE(doc) << doc.error();
    // A path that matches nothing yields a null node, hence the check before it is dereferenced.
    const toml::node* node = doc->at_path("store.max_size").node();
    ASSERT_NE(node, nullptr);
    auto value = read_u64(*node);
    EXPECT_EQ(value ? std::to_string(*value) : value.error(), c.result);
    // The same literal inside an array is kept as well.
    auto in_array = read_u64(*doc->at_path("store.other[0]").node());
    EXPECT_EQ(in_array ? std::to_string(*in_array) : in_array.error(), c.result);
  }
}

TEST(TomlForm, SyntaxErrorsNameTheirPosition) {
  auto doc = parse_document("a = 1\na = 2\n", "config.toml");
  ASSERT_FALSE(doc);
  // Only the line is pinned, the second one, where `a` is defined again; the column is left open.
  EXPECT_NE(doc.error().find("at line 2, column"), std::string::npos) << doc.error();
}

TEST(TomlForm, RefusalWording) {
  toml::table doc = toml::parse("n = -1\n");
  EXPECT_EQ(duplicate_field("store"), "duplicate field `store`");
  EXPECT_EQ(invalid_length(2, "struct StoreConfig with 5 elements"),
            "invalid length 2, expected struct StoreConfig with 5 elements");
  EXPECT_EQ(invalid_value(*doc.get("n"), "u64"), "invalid value: integer `-1`, expected u64");
  // Two names are joined with "or", while three switch to the "one of" list.
  const std::string_view two[] = {"None", "Razu"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant("razu", two), "unknown variant `razu`, expected `None` or `Razu`");
  EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

}  // namespace
