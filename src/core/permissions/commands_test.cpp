/*
 * Checks the report tags as exact text, and the address lookup with known, unknown and wrongly
 * cased kinds.
 */
#include "src/core/permissions/commands.h"

#include <gtest/gtest.h>

namespace app_lib::core::permissions::commands {
namespace {

TEST(PermissionTags, FeatureThenKind) {
  EXPECT_EQ(permission_tags("files_and_folders").dump(), R"({"feature":"permissions-tab","kind":"files_and_folders"})");
}

TEST(SettingsAddress, ThreeKindsAndNothingElse) {
  EXPECT_EQ(settings_address("app_management"),
            "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AppBundles");
  EXPECT_TRUE(settings_address("files_and_folders"));
  EXPECT_FALSE(settings_address("camera"));
  // Kinds are matched byte for byte, so a different case is an unknown kind.
  EXPECT_FALSE(settings_address("Local_Network"));
  // Expects os_name() to give "linux".
  EXPECT_EQ(unsupported_kind_text("camera"), "unsupported permission kind 'camera' on linux");
}

}  // namespace
}  // namespace app_lib::core::permissions::commands
