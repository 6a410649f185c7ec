/*
 * Checks the version text built from sample stamp areas and from this binary's own slot, which the
 * test expects to be unstamped.
 */
#include "vorn-base/src/version.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string_view>

namespace {

using namespace vorn_base::version;

// Unused bytes stay zero and end the text; 96 characters fill the area and leave no terminator.
std::array<uint8_t, kStampAreaSize> area(std::string_view text) {
  std::array<uint8_t, kStampAreaSize> a{};
  std::memcpy(a.data(), text.data(), std::min(text.size(), a.size()));
  return a;
}

TEST(VornVersion, StampTexts) {
  // The literals are split because `b` would otherwise extend the \xff escape.
  struct Case {
    std::array<uint8_t, kStampAreaSize> stamp;
    std::string want;
  } cases[] = {
      {area(""), "0.12.1-nightly+local"},
      {area("abc"), "0.12.1-nightly+abc"},
      {area(std::string(96, 'x')), "0.12.1-nightly+" + std::string(96, 'x')},
      {area("a\xff"
            "b"),
       "0.12.1-nightly+a\xEF\xBF\xBD"
       "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(version_from_stamp(c.stamp), c.want);
}

TEST(VornVersion, UnstampedBinaryIsLocalAndKeepsItsMarker) {
  EXPECT_EQ(std::string(VORN_LIBRARY_VERSION.get()), "0.12.1-nightly+local");
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(STAMP_SLOT), 32), kStampMarker);
}

}  // namespace
