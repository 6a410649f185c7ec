// The key-value store: one shared instance per path, atomic saves, and the
// plugin's commands as a page calls them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>
#include <thread>

#include "platform/desktop/acl.h"
#include "platform/desktop/headless.h"
#include "platform/desktop/plugins/store.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace desktop = platform::desktop;
namespace plugins = platform::desktop::plugins;
using nlohmann::json;
using test_support::TempDir;

namespace {

// A file that cannot be opened gives an empty string, so a missing store shows up as a failed
// parse or comparison.
std::string store_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Store, SavesAndReloadsAndKeepsOneInstancePerPath) {
  TempDir dir;
  plugins::StoreCollection stores;
  auto a = stores.open(dir / "store.json").value();
  // A second spelling of the same path, through a folder the test never creates: the collection
  // has to normalise paths to hand out one instance.
  auto b = stores.open(dir / "sub" / ".." / "store.json").value();
  EXPECT_EQ(a, b);

  a->set("version", "2.2.15");
  a->set("mcp_version", 4);
  EXPECT_EQ(b->get("version"), json("2.2.15"));
  EXPECT_EQ(a->get("absent"), std::nullopt);
  ASSERT_TRUE(a->save());
  EXPECT_EQ(json::parse(store_text(dir / "store.json")), (json{{"mcp_version", 4}, {"version", "2.2.15"}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "store.json.tmp"));

  EXPECT_TRUE(a->remove("version"));
  EXPECT_FALSE(a->remove("version"));
  // The removal was never saved, so the reload brings "version" back from the file and the count
  // is two again.
  ASSERT_TRUE(a->reload());
  EXPECT_EQ(a->keys(), (std::vector<std::string>{"mcp_version", "version"}));
  EXPECT_EQ(a->length(), 2u);
}

TEST(Store, AFailedSaveLeavesTheOldFileWhole) {
  TempDir dir;
  auto path = dir / "store.json";
  auto s = plugins::Store::load(path).value();
  s->set("install_id", "abc");
  ASSERT_TRUE(s->save());
  const std::string before = store_text(path);

  // The sibling that the save writes first cannot be created.
  std::filesystem::create_directory(dir / "store.json.tmp");
  // A folder with something in it can be neither opened as a file nor cleared by a plain remove,
  // so the next save has to fail.
  std::filesystem::create_directory(dir / "store.json.tmp" / "x");
  s->set("install_id", "changed");
  auto r = s->save();
  ASSERT_FALSE(r);
  // Naming the sibling shows that the save failed at that step and not somewhere else.
  EXPECT_NE(r.error().find("store.json.tmp"), std::string::npos) << r.error();
  EXPECT_EQ(store_text(path), before);
}

TEST(Store, ConcurrentWritersAlwaysLeaveAWholeFile) {
  TempDir dir;
  auto s = plugins::Store::load(dir / "store.json").value();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each thread keeps to its own key, so four keys must remain at the end. The value is 1001
        // or 1002 characters long, which makes a half-written file likely to fail the parse below.
        s->set("k" + std::to_string(t), std::string(1000, static_cast<char>('a' + t)) + std::to_string(i));
        ASSERT_TRUE(s->save());
        // With exceptions off, bad JSON comes back as a discarded value; a throw that left the
        // thread would end the whole test program.
        auto on_disk = json::parse(store_text(dir / "store.json"), nullptr, false);
        ASSERT_FALSE(on_disk.is_discarded());
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(json::parse(store_text(dir / "store.json")).size(), 4u);
}

TEST(Store, UnreadableFilesAreErrors) {
  TempDir dir;
  std::ofstream(dir / "broken.json") << "{not json";
  std::ofstream(dir / "array.json") << "[1,2]";
  EXPECT_FALSE(plugins::Store::load(dir / "broken.json"));
  // Valid JSON is not enough: the top level must be an object. A missing file, by contrast, is an
  // empty store.
  EXPECT_FALSE(plugins::Store::load(dir / "array.json"));
  EXPECT_EQ(plugins::Store::load(dir / "missing.json").value()->length(), 0u);
}

TEST(StorePlugin, PageCommandsShareTheApplicationsInstance) {
  TempDir dir;
  // Sends the application's data folder into the temporary one. It is declared before the runner,
  // so it is still in force while the runner shuts down.
  test_support::EnvOverride env("XDG_DATA_HOME", (dir / "data").string());
  desktop::PermissionTableData acl;
  for (const char* c : {"load", "get", "set", "delete", "save", "keys", "get_store"})
    acl.allowed[std::string("plugin:store|") + c] = {desktop::AccessEntry{.local = true, .windows = {"main"}}};
  desktop::Context ctx;
  ctx.config.identifier = "com.example.store";
  ctx.config.windows = {desktop::WindowConfig{}};
  ctx.acl = desktop::PermissionTable::compile(acl).value();
  desktop::Builder b;
  b.plugin(plugins::make_store_plugin());
  auto runner = desktop::headless::Runner::start(std::move(b), std::move(ctx)).value();
  auto app = runner->app();
  auto page = desktop::headless::page(app, "main").value();
  auto call = [&](std::string cmd, json args) {
    auto r = page.invoke("plugin:store|" + cmd, std::move(args));
    // A failed expectation does not stop the helper; it still returns the body, and the caller's
    // own check then reports it too.
    EXPECT_TRUE(r.ok) << std::get<json>(r.body).dump();
    return std::get<json>(r.body);
  };

  auto shared = plugins::open_store(app, "store.json").value();
  // Set from the native side and not saved, so the page can read it below only through the same
  // instance.
  shared->set("version", "1.0.0");
  // Auto-save is off so that the page's "set" leaves the disk alone until the explicit "save"; the
  // check for a missing file relies on it.
  auto rid = call("load", {{"path", "store.json"}, {"options", {{"autoSave", false}}}});
  // The reply is a pair of value and found flag, which tells an absent key from a stored null.
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "version"}}), json::array({"1.0.0", true}));
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "nope"}}), json::array({nullptr, false}));
  call("set", {{"rid", rid}, {"key", "theme"}, {"value", {{"dark", true}}}});
  EXPECT_EQ(shared->get("theme"), (json{{"dark", true}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "com.example.store" / "store.json"));
  call("save", {{"rid", rid}});
  EXPECT_EQ(json::parse(store_text(dir / "data" / "com.example.store" / "store.json"))["theme"],
            (json{{"dark", true}}));
  // No one has opened other.json, and get_store answers null instead of creating it.
  EXPECT_EQ(call("get_store", {{"path", "other.json"}}), json(nullptr));

  auto bad = page.invoke("plugin:store|get", {{"rid", 999}, {"key", "x"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(std::get<json>(bad.body), json("resource id 999 is invalid"));
}

}  // namespace
