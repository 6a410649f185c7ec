// Test helpers of the wire schema: byte strings from hex, and the read-back
// of encoded bytes through `protoc --decode_raw`, which knows no schema and
// so shows exactly the fields on the wire.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tests/support/subprocess.h"

namespace vorn_proto::test_wire {

inline std::string unhex(std::string_view hex) {
  std::string out;
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string clean;
  for (char c : hex)
    if (c != ' ') clean += c;
  for (size_t i = 0; i + 1 < clean.size(); i += 2) out += char(digit(clean[i]) * 16 + digit(clean[i + 1]));
  return out;
}

inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::span<const uint8_t> span(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// protoc's schema-less reading of `bytes`.
inline std::string decode_raw(const std::string& bytes) {
  auto result = test_support::run_process({VORN_PROTOC, "--decode_raw"}, {.stdin_data = bytes});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

}  // namespace vorn_proto::test_wire
