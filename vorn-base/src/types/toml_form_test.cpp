#include "vorn-base/src/types/toml_form.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using namespace vorn_base::types;
using namespace vorn_base::types::toml_form;

const std::string kHashHex = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

std::string read_hash(const std::string& value_text) {
  toml::table doc = toml::parse("h = " + value_text);
  auto h = deserialize_hash(*doc.get("h"));
  return h ? h->to_string() : h.error();
}

TEST(TomlForm, HashValues) {
  std::string upper = kHashHex;
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  std::string x_at_10 = kHashHex;
  x_at_10[10] = 'x';
  const std::string expect_hex = ", expected a hex string or byte buffer";
  struct Case {
    std::string toml_value;
    std::string result;
  } cases[] = {
      {"\"" + kHashHex + "\"", kHashHex},
      {"\"" + upper + "\"", kHashHex},
      {"\"" + kHashHex.substr(0, 62) + "\"", "Invalid string length"},
      {"\"" + kHashHex.substr(0, 63) + "\"", "Odd number of digits"},
      {"\"" + kHashHex + "00\"", "Invalid string length"},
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
      {"[\"" + kHashHex + "\"]", "invalid type: sequence" + expect_hex},
      {"{ a = 1 }", "invalid type: map" + expect_hex},
  };
  for (const auto& c : cases) EXPECT_EQ(read_hash(c.toml_value), c.result) << c.toml_value;
}

TEST(TomlForm, PartitionValuesAndMissingFields) {
  toml::table doc = toml::parse("repository = \"0F1E2D3C4B5A69788796A5B4C3D2E1F0\"\ncurrent = \"00\"\n");
  auto p = deserialize_partition(*doc.get("repository"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->to_string(), "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  EXPECT_EQ(deserialize_partition(*doc.get("current")).error(), "Invalid string length");

  auto missing = required_field(doc, "staged");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `staged`");
  EXPECT_TRUE(required_field(doc, "current"));
}

TEST(TomlForm, WrittenAsLowerCaseStringsAndReadBack) {
  Hash h = *Hash::parse(kHashHex);
  toml::table out;
  out.insert("current", serialize_hex(h.bytes));
  std::ostringstream text;
  text << out;
  EXPECT_EQ(text.str(), "current = '" + kHashHex + "'");
  toml::table back = toml::parse(text.str());
  EXPECT_EQ(*deserialize_hash(*back.get("current")), h);
}

TEST(TomlForm, InvalidTypeWordingForOtherReaders) {
  toml::table doc = toml::parse("s = \"a\\\"b\"\nn = 7\n");
  EXPECT_EQ(invalid_type(*doc.get("s"), "u32"), "invalid type: string \"a\\\"b\", expected u32");
  EXPECT_EQ(unexpected_value(*doc.get("n")), "integer `7`");
}

}  // namespace
