// Version-7 UUIDs (RFC 9562): the 48-bit big-endian Unix millisecond time,
// then the version nibble 7, random bits, the variant bits 10 and more
// random bits. An id made in a later millisecond compares greater byte by
// byte. The random bits come from getrandom(2).
//
//   auto id = util::uuid::new_v7();
#pragma once

#include <array>
#include <cstdint>

namespace vorn_revision::util::uuid {

std::array<uint8_t, 16> new_v7();
// The layout for a given time and 10 random bytes; pure.
std::array<uint8_t, 16> v7_from(uint64_t unix_millis, const std::array<uint8_t, 10>& random) noexcept;

}  // namespace vorn_revision::util::uuid
