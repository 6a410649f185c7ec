#include "src/core/logging/device_events.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/desktop/app.h"
#include "platform/facts/facts.h"
#include "src/core/logging/test_uploads.h"

namespace app_lib::core::logging::device_events {
namespace {

using namespace std::chrono_literals;
using blender::extensions::ExtensionInventory;
using blender::extensions::InstalledExtension;
using upload_test::UploadFixture;
namespace fs = std::filesystem;

TEST(DeviceSnapshotValues, BoundedTrimsAndCuts) {
  EXPECT_EQ(bounded(std::string(" \n host-1 \r\n")), "host-1");
  EXPECT_EQ(bounded(std::string("    ")), std::nullopt);
  EXPECT_EQ(bounded(std::nullopt), std::nullopt);
  EXPECT_EQ(bounded(std::string(300, 'h')), std::string(256, 'h'));
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(bounded(wide)->size(), 512u) << "characters, not bytes";
}

TEST(DeviceSnapshotValues, MachineUidIsDerivedNotTheRawIdentifier) {
  const std::string raw = "0123456789abcdef0123456789abcdef\n";
  auto uid = machine_uid_from(raw);
  ASSERT_TRUE(uid);
  EXPECT_EQ(uid->size(), 36u);
  EXPECT_EQ(uid->find_first_not_of("0123456789ABCDEF-"), std::string::npos);
  EXPECT_EQ((*uid)[8], '-');
  EXPECT_EQ((*uid)[14], '4');
  EXPECT_NE(std::string("89AB").find((*uid)[19]), std::string::npos);
  EXPECT_EQ(machine_uid_from(raw), uid) << "stable";
  EXPECT_NE(machine_uid_from("fedcba9876543210fedcba9876543210"), uid);
  std::string upper = *uid;
  upper.erase(std::remove(upper.begin(), upper.end(), '-'), upper.end());
  EXPECT_NE(upper, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(machine_uid_from("not-a-machine-id"), std::nullopt);
  EXPECT_EQ(machine_uid_from(""), std::nullopt);
}

class ConfigTree : public ::testing::Test {
 protected:
  void write(const fs::path& p, std::string_view text = "") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void manifest(std::string_view version_dir, std::string_view repo, std::string_view folder, std::string_view text) {
    write(root / version_dir / "extensions" / repo / folder / "blender_manifest.toml", text);
  }
  test_support::TempDir tmp;
  fs::path root = tmp / "blender";
};

TEST_F(ConfigTree, ManifestsAndClassicAddOnsMakeTheInventory) {
  manifest("4.2", "user_default", "X", "id = \"X\"\nversion = \"1.0.2\"\n");
  manifest("4.2", "user_default", "no_id", "version = \"3\"\n");
  manifest("4.2", "user_default", "blank_id", "id = \"   \"\n");
  manifest("4.2", "user_default", "renamed", "id = \"quorrel_addon\"\n");
  manifest("4.2", "user_default", "quorrel_addon", "id = \"other\"\n");
  manifest("4.2", "user_default", "broken", "id = \n");
  manifest("4.2", ".hidden_repo", "Y", "id = \"Y\"\n");
  fs::create_directories(root / "4.2" / "extensions" / "user_default" / "no_manifest");
  const fs::path addons = root / "4.2" / "scripts" / "addons";
  write(addons / "foo.py");
  write(addons / "bar" / "__init__.py");
  write(addons / ".hidden.py");
  write(addons / "_private.py");
  fs::create_directories(addons / "__pycache__");
  write(addons / "notes.txt");
  fs::create_directories(addons / "no_init");
  for (const char* ignored : {"4", "4.2.1", "4.x", "x4.2", "abc"})
    manifest(ignored, "user_default", "Z", "id = \"Z\"\n");
  manifest("10.15", "repo2", "X", "id = \"X\"\n");

  auto inventory = extension_inventory(root);
  ASSERT_TRUE(inventory);
  std::vector<std::string> got;
  for (const auto& e : inventory->entries) {
    got.push_back(e.id + "|" + e.version.value_or("-") + "|" + e.repo + "|" + e.blender);
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"X|-|repo2|10.15", "X|1.0.2|user_default|4.2", "bar|-|legacy|4.2",
                                      "blank_id|-|user_default|4.2", "foo|-|legacy|4.2", "no_id|3|user_default|4.2"}));
  EXPECT_EQ(inventory->total, 6u);
}

TEST_F(ConfigTree, NoFolderMeansNoInventoryAndAnEmptyFolderAnEmptyOne) {
  EXPECT_FALSE(extension_inventory(root));
  EXPECT_FALSE(extension_inventory(std::nullopt));
  fs::create_directories(root);
  auto empty = extension_inventory(root);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total, 0u);
}

TEST(DevicePlugins, OnePerIdLaterWinsBlankVersionDropped) {
  auto plugins = plugins_from_manifests({R"({"id":"zeta","version":"1"})", R"({"id":" alpha ","version":""})",
                                         R"({"id":"zeta","version":"2"})", R"({"version":"9"})", R"({"id":"  "})",
                                         "not json", R"({"id":7})"});
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0].id, "alpha");
  EXPECT_EQ(plugins[0].version, std::nullopt);
  EXPECT_EQ(plugins[1].id, "zeta");
  EXPECT_EQ(plugins[1].version, "2");
}

DeviceSnapshot snapshot_with(std::size_t plugin_count, std::optional<std::size_t> extension_count) {
  DeviceSnapshot s;
  s.os = "linux";
  s.arch = "x86_64";
  for (std::size_t i = 0; i < plugin_count; ++i) s.plugins.push_back({fmt::format("plugin{}", i), "1.0"});
  if (extension_count) {
    ExtensionInventory inv;
    for (std::size_t i = 0; i < *extension_count; ++i) {
      inv.entries.push_back(
          {fmt::format("extension_with_a_rather_long_identifier_{:04}", i), "1.0", "user_default", "4.2"});
    }
    inv.total = inv.entries.size();
    s.extensions = inv;
  }
  return s;
}

TEST(DeviceExtra, PluginsWithoutBlenderFolderCarryNoExtensionKeys) {
  auto extra = build_extra(snapshot_with(3, std::nullopt));
  EXPECT_EQ(extra.dump(),
            R"({"agent_plugins":[{"id":"plugin0","version":"1.0"},{"id":"plugin1","version":"1.0"},)"
            R"({"id":"plugin2","version":"1.0"}],"agent_plugins_total":3,"agent_plugins_truncated":false})");
}

TEST(DeviceExtra, LongExtensionListIsCutToTheBudgetWithTotalsKept) {
  auto snapshot = snapshot_with(3, 200);
  auto extra = build_extra(snapshot);
  EXPECT_LE(extra.dump().size(), kExtraBudgetBytes);
  const std::size_t kept = extra["blender_extensions"].size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 200u);
  EXPECT_EQ(extra["blender_extensions_total"], 200);
  EXPECT_EQ(extra["blender_extensions_truncated"], true);
  EXPECT_EQ(extra["agent_plugins"].size(), 3u);
  EXPECT_EQ(extra["agent_plugins_truncated"], false);
  EXPECT_EQ(extra["blender_extensions"][0]["id"], "extension_with_a_rather_long_identifier_0000");
  // The largest leading run: one more entry would not fit.
  auto longer = extra;
  longer["blender_extensions"].push_back(longer["blender_extensions"][0]);
  EXPECT_GT(longer.dump().size(), kExtraBudgetBytes);
}

TEST(DeviceExtra, PluginsAreCutOnlyAfterTheExtensions) {
  auto extra = build_extra(snapshot_with(500, 10));
  EXPECT_LE(extra.dump().size(), kExtraBudgetBytes);
  EXPECT_EQ(extra["blender_extensions"].size(), 0u);
  EXPECT_EQ(extra["blender_extensions_truncated"], true);
  EXPECT_EQ(extra["agent_plugins_total"], 500);
  EXPECT_EQ(extra["agent_plugins_truncated"], true);
  EXPECT_LT(extra["agent_plugins"].size(), 500u);
}

class DeviceDelivery : public UploadFixture {};

TEST_F(DeviceDelivery, BodyHeadersAndTheNoTokenCase) {
  auto snapshot = snapshot_with(1, std::nullopt);
  snapshot.app_version = "2.3.0";
  run(deliver("app_start", "inst-3", snapshot, std::string()));
  run(deliver("login", "inst-3", snapshot, std::string("tok-9")));
  run(deliver("app_start", "inst-3", snapshot, std::nullopt));
  auto requests = service.requests_to("/v1/device-events");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/v1/device-events");
  EXPECT_EQ(requests[0].headers["x-install-id"], "inst-3");
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  EXPECT_EQ(requests[1].headers["authorization"], "Bearer tok-9");
  EXPECT_EQ(requests[2].headers.count("authorization"), 0u);
  auto body = nlohmann::json::parse(requests[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "arch", "client_event_id", "event_type", "extra", "hostname",
                                            "mac_address", "machine_uid", "os", "os_version"}));
  EXPECT_TRUE(body["hostname"].is_null()) << "absent facts are sent as null";
  EXPECT_EQ(body["event_type"], "app_start");
  EXPECT_EQ(body["client_event_id"].get<std::string>().size(), 36u);
  EXPECT_NE(body["client_event_id"], nlohmann::json::parse(requests[2].body)["client_event_id"]);
  EXPECT_EQ(logger().lines(kLogTarget, log::Level::info, "[device-events] login"),
            std::vector<std::string>{"[device-events] login recorded (200 OK)"});
}

TEST_F(DeviceDelivery, NonSuccessIsADebugLineOnly) {
  service.script("/v1/device-events", {{.status = 503}});
  run(deliver("app_start", "inst-3", snapshot_with(0, std::nullopt), std::nullopt));
  EXPECT_EQ(logger().lines(kLogTarget, log::Level::debug),
            std::vector<std::string>{"[device-events] app_start non-2xx: 503 Service Unavailable"});
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(DeviceDelivery, CollectReadsTheMachineAndTheConfiguration) {
  auto snapshot = collect(platform::desktop::AppHandle());
  EXPECT_EQ(snapshot.os, platform::facts::os_name());
  EXPECT_FALSE(snapshot.extensions) << "no Blender folder under the test's configuration folder";
  if (snapshot.mac_address) {
    EXPECT_EQ(snapshot.mac_address->size(), 17u);
  }
  if (snapshot.machine_uid) {
    EXPECT_EQ(snapshot.machine_uid->size(), 36u);
  }
  EXPECT_TRUE(snapshot.os_version);
}

}  // namespace
}  // namespace app_lib::core::logging::device_events
