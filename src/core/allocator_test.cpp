/*
 * Covers the preset under four starting environments, the mapping from preset and allocator to a
 * source text, and the stability of the start-up report. The preset cases change real environment
 * variables and then read back both the stored state and the variables.
 */
#include "src/core/allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/env_override.h"

namespace app_lib::core::allocator {
namespace {

using test_support::EnvOverride;

// Copies the text at once, since a later setenv may invalidate the pointer from getenv; nullopt
// means unset, which differs from empty.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

struct PresetCase {
  const char* name;
  std::optional<std::string> allocator;
  std::optional<std::string> marker;
  Preset state;
  std::optional<std::string> allocator_after;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of raw
// bytes.
void PrintTo(const PresetCase& c, std::ostream* os) { *os << c.name; }

class DefaultToSystemAllocator : public testing::TestWithParam<PresetCase> {};

TEST_P(DefaultToSystemAllocator, PresetsOnlyWhenUnset) {
  const auto& c = GetParam();
  EnvOverride e("VORN_ALLOCATOR", c.allocator);
  e.set("QUORREL_VORN_ALLOCATOR_DEFAULT", c.marker);
  default_to_system_allocator();
  EXPECT_EQ(preset_state(), c.state);
  EXPECT_EQ(env("VORN_ALLOCATOR"), c.allocator_after);
  // A preset made from scratch must also leave the marker for child processes.
  if (!c.allocator) {
    EXPECT_EQ(env("QUORREL_VORN_ALLOCATOR_DEFAULT"), "1");
  }
}

// The two "system" rows with a value already set differ only in the marker, which decides between
// applied and left_to_env. In the last row the marker is present but the value is not "system", so
// it stays untouched.
INSTANTIATE_TEST_SUITE_P(
    Environments, DefaultToSystemAllocator,
    testing::Values(PresetCase{"unset", std::nullopt, std::nullopt, Preset::applied, "system"},
                    PresetCase{"inherited_from_our_parent", "system", "1", Preset::applied, "system"},
                    PresetCase{"user_system_without_marker", "system", std::nullopt, Preset::left_to_env, "system"},
                    PresetCase{"user_other_with_marker", "rpmalloc", "1", Preset::left_to_env, "rpmalloc"}));

TEST(SourceFor, MapsPresetAndLibraryChoice) {
  EXPECT_EQ(source_for(Preset::applied, false), "default");
  EXPECT_EQ(source_for(Preset::applied, true), "not_applied");
  EXPECT_EQ(source_for(Preset::left_to_env, false), "env");
  EXPECT_EQ(source_for(Preset::left_to_env, true), "env");
  EXPECT_EQ(source_for(Preset::not_applied, false), "not_applied");
}

TEST(Startup, IsComputedOnceAndThenUnchanged) {
  Report first = startup();
  EnvOverride e("VORN_ALLOCATOR", "something-else");
  Report second = startup();
  EXPECT_EQ(first.source, second.source);
  EXPECT_EQ(first.rpmalloc, second.rpmalloc);
}

}  // namespace
}  // namespace app_lib::core::allocator
