// Installing an update from the running application's pages, against the fake
// release storage, with a test signing key and a temporary test bundle.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <fstream>

#include "platform/desktop/headless.h"
#include "src/core/app/commands.h"
#include "src/core/updater/commands.h"
#include "src/core/updater/install_hold.h"
#include "src/core/updater/install_test_hooks.h"
#include "src/lib/app.h"
#include "src/lib/context.h"
#include "tests/fakes/fake_release_storage.h"
#include "tests/fakes/update_archive.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::updater::commands {
namespace {

namespace desktop = platform::desktop;
namespace fs = std::filesystem;
using nlohmann::json;
using test_support::EnvOverride;
using test_support::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "dir";
    else
      out[rel] = "file:" + read(it->path());
  }
  return out;
}

std::size_t staging_folders(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) {
    n += it->path().filename().string().starts_with(".quorrel-update-");
  }
  return n;
}

// The plugin's swap steps as the tests script them.
std::atomic<int> g_plugin_moves{0};
std::atomic<int> g_fail_with{0};  // errno the plugin's moves fail with; 0: they work
std::atomic<bool> g_fail_publish_only{false};

std::expected<void, std::error_code> scripted_move(const fs::path& from, const fs::path& to) {
  ++g_plugin_moves;
  const bool publish = from.filename() == "new.app";
  if (g_fail_with != 0 && (!g_fail_publish_only || publish)) {
    return std::unexpected(std::error_code(g_fail_with, std::generic_category()));
  }
  return fs_staged_dir::default_ops().move(from, to);
}

class InstallCommands : public testing::Test {
 protected:
  InstallCommands() : signer(keys.path()) {
    fs::create_directories(home / "tmp");
    fs::create_directories(bundle / "bin");
    std::ofstream(bundle / ".quorrel-bundle");
    std::ofstream(bundle / "version.txt") << "old";
    std::ofstream(bundle / "bin" / "quorrel") << "old program";
    before = tree(bundle);
    env.set("HOME", home.path().string())
        .set("XDG_DATA_HOME", home.path().string())
        .set("XDG_CACHE_HOME", (home / "cache").string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("XDG_RUNTIME_DIR", home.path().string())
        .set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string())
        .set("TMPDIR", (home / "tmp").string())
        .set("QUORREL_RELEASE_STORAGE_URL", storage.base_url())
        .set("QUORREL_UPDATER_SIGNING_KEY", "test-signing-key")
        .set("QUORREL_UPDATER_PUBKEY", signer.pubkey())
        .set("QUORREL_BUNDLE_DIR", bundle.string());
    g_plugin_moves = 0;
    g_fail_with = 0;
    g_fail_publish_only = false;
    fs_staged_dir::StagedDirOps ops = fs_staged_dir::default_ops();
    ops.move = &scripted_move;
    install_test_hooks::set_plugin_install_ops(ops);
    auto c = context::make_context();
    EXPECT_TRUE(c) << c.error();
    auto r = desktop::headless::Runner::start(make_builder(), *c);
    EXPECT_TRUE(r) << r.error().message;
    runner = std::move(*r);
    page.emplace(*desktop::headless::page(runner->app(), "main"));
  }
  ~InstallCommands() override {
    install_test_hooks::set_plugin_install_ops(std::nullopt);
    for (const auto& key : install_hold::hold_state().borrow()) install_hold::set_hold(key, false);
  }

  json call(const desktop::headless::Page& p, std::string command, json args = json::object()) {
    auto r = p.invoke(std::move(command), std::move(args));
    const json& body = std::get<json>(r.body);
    return r.ok ? body : json{{"rejected", body}};
  }
  json call(std::string command, json args = json::object()) {
    return call(*page, std::move(command), std::move(args));
  }

  // The release storage offers `version` with this archive, signed by `by`.
  void offer(const std::string& version, const std::string& archive, const fakes::MinisignSigner& by,
             const std::string& served) {
    storage.set_archive(served, "\"" + version + "\"");
    json slot = {{"version", version}, {"url", storage.archive_url()}, {"signature", by.sign(archive)}};
    storage.queue_manifest({200, json{{"version", version}, {"platforms", {{slot_key(), slot}}}}.dump()});
  }
  void offer(const std::string& version) {
    auto archive = fakes::make_bundle_archive(version);
    offer(version, archive, signer, archive);
  }
  std::uint32_t check() {
    json found = call("plugin:updater|check");
    EXPECT_TRUE(found.contains("rid")) << found.dump();
    return found.value("rid", 0u);
  }
  json install(const desktop::headless::Page& p, std::uint32_t rid, std::uint32_t channel) {
    return call(p, "download_and_install_app_update", {{"rid", rid}, {"onEvent", desktop::channel_reference(channel)}});
  }
  std::size_t archive_requests() const {
    std::size_t n = 0;
    for (const auto& r : storage.requests()) n += !r.target.ends_with(".json");
    return n;
  }
  fs::path partials() const { return *update_partials_dir(); }
  std::size_t partial_files() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(partials(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  bool finished_on(const desktop::headless::Page& p, std::uint32_t channel) {
    auto messages = p.channel_messages(channel);
    return !messages.empty() && messages.back() == json{{"event", "Finished"}};
  }

  TempDir home, keys, other_keys, bundle_root;
  fs::path bundle = bundle_root / "App";
  std::map<std::string, std::string> before;
  fakes::MinisignSigner signer;
  EnvOverride env;
  fakes::FakeReleaseStorage storage;
  std::unique_ptr<desktop::headless::Runner> runner;
  std::optional<desktop::headless::Page> page;
};

TEST_F(InstallCommands, CheckDownloadVerifyAndReplaceTheBundle) {
  offer("999.0.0");
  const auto rid = check();
  EXPECT_EQ(install(*page, rid, 7), json(nullptr));
  EXPECT_EQ(read(bundle / "version.txt"), "999.0.0");
  EXPECT_EQ(read(bundle / "bin" / "quorrel"), "#!/bin/sh\necho 999.0.0\n");
  EXPECT_EQ(fs::read_symlink(bundle / "lib" / "current"), "../version.txt");
  auto events = page->channel_messages(7);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
  // The page receives the kind first, then its data, as the messages are written.
  auto texts = page->channel_texts(7);
  ASSERT_EQ(texts.size(), events.size());
  EXPECT_TRUE(texts.front().starts_with(R"({"event":"Started","data":{"downloaded":0)")) << texts.front();
  EXPECT_EQ(texts.back(), R"({"event":"Finished"})");
  EXPECT_GT(g_plugin_moves.load(), 0);  // the plugin's own install did it
  EXPECT_EQ(staging_folders(home / "tmp"), 0u);
  EXPECT_EQ(archive_requests(), 1u);
  // Nothing is left in flight: a page that attaches now is told so.
  EXPECT_EQ(call("attach_app_update_download", {{"onEvent", desktop::channel_reference(8)}}), json(false));
  EXPECT_TRUE(page->channel_messages(8).empty());
}

TEST_F(InstallCommands, PagesShareOneDownloadAndAReloadedPageAttachesToTheSnapshot) {
  auto second_window = runner->app().create_window(desktop::WindowConfig{.label = "second"});
  ASSERT_TRUE(second_window) << second_window.error().message;
  auto second = *desktop::headless::page(runner->app(), "second");
  offer("999.0.0");
  const auto rid = check();
  // An answer runs on the main page: the verified archive waits.
  EXPECT_EQ(call("set_update_install_hold", {{"hold", true}}), json(nullptr));
  auto owner =
      page->invoke_async("download_and_install_app_update", {{"rid", rid}, {"onEvent", desktop::channel_reference(1)}},
                         {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(test_support::eventually([&] { return finished_on(*page, 1); }));

  auto joined = second.invoke_async("download_and_install_app_update",
                                    {{"rid", 4242}, {"onEvent", desktop::channel_reference(2)}},
                                    {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(second.wait_for_channel_messages(2, 1, std::chrono::seconds(10)));
  EXPECT_EQ(second.channel_messages(2), (std::vector<json>{json{{"event", "Finished"}}}));
  // The main page reloads and follows the same download on a new channel.
  auto attached = page->invoke_async("attach_app_update_download", {{"onEvent", desktop::channel_reference(3)}},
                                     {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(page->wait_for_channel_messages(3, 1, std::chrono::seconds(10)));
  EXPECT_EQ(read(bundle / "version.txt"), "old");

  EXPECT_EQ(call("set_update_install_hold", {{"hold", false}}), json(nullptr));
  auto owner_answer = owner.get();
  EXPECT_TRUE(owner_answer.ok);
  EXPECT_EQ(std::get<json>(owner_answer.body), json(nullptr));
  auto joined_answer = joined.get();
  EXPECT_EQ(std::get<json>(joined_answer.body), json(nullptr));
  auto attached_answer = attached.get();
  EXPECT_EQ(std::get<json>(attached_answer.body), json(true));
  EXPECT_EQ(read(bundle / "version.txt"), "999.0.0");
  EXPECT_EQ(archive_requests(), 1u);
}

TEST_F(InstallCommands, TamperedOrForeignSignedArchivesAreRefused) {
  fakes::MinisignSigner stranger(other_keys.path());
  const auto genuine = fakes::make_bundle_archive("999.0.0");
  struct Case {
    const char* name;
    const fakes::MinisignSigner* by;
    std::string served;
  };
  std::string tampered = genuine;
  tampered[tampered.size() / 2] ^= 0x5a;
  const Case cases[] = {{"tampered", &signer, tampered}, {"foreign key", &stranger, genuine}};
  for (const auto& c : cases) {
    offer("999.0.0", genuine, *c.by, c.served);
    const auto rid = check();
    json answer = install(*page, rid, 11);
    ASSERT_TRUE(answer.contains("rejected")) << c.name << ": " << answer.dump();
    EXPECT_NE(answer["rejected"].get<std::string>().find("ignature"), std::string::npos) << answer.dump();
    EXPECT_EQ(tree(bundle), before) << c.name;
    EXPECT_EQ(partial_files(), 0u) << c.name;
    EXPECT_EQ(staging_folders(home / "tmp"), 0u) << c.name;
    EXPECT_EQ(staging_folders(bundle_root.path()), 0u) << c.name;
  }
}

TEST_F(InstallCommands, AFailedPublishLeavesTheBundleAndTheApplicationRunning) {
  g_fail_with = EIO;
  g_fail_publish_only = true;
  offer("999.0.0");
  json answer = install(*page, check(), 5);
  EXPECT_EQ(answer, (json{{"rejected", "update install failed: Publish: Input/output error"}}));
  EXPECT_EQ(tree(bundle), before);
  EXPECT_EQ(staging_folders(home / "tmp"), 0u);
  EXPECT_TRUE(call("get_app_version").is_string());
  // The slot is free again: the next attempt downloads and installs.
  g_fail_with = 0;
  offer("999.0.1");
  EXPECT_EQ(install(*page, check(), 6), json(nullptr));
  EXPECT_EQ(read(bundle / "version.txt"), "999.0.1");
}

TEST_F(InstallCommands, AcrossVolumesTheInstallStagesBesideTheBundle) {
  // The temporary folder on another volume than the bundle: seen before the plugin is tried.
  std::string shm = "/dev/shm/quorrel-install-test-XXXXXX";
  ASSERT_NE(::mkdtemp(shm.data()), nullptr);
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove_all(p); }
  } remove_shm{shm};
  env.set("TMPDIR", shm);
  offer("999.0.0");
  EXPECT_EQ(install(*page, check(), 3), json(nullptr));
  EXPECT_EQ(read(bundle / "version.txt"), "999.0.0");
  EXPECT_EQ(g_plugin_moves.load(), 0);
  EXPECT_EQ(staging_folders(bundle_root.path()), 0u);

  // Same volume by the numbers, but the plugin's move fails with the cross-device error.
  env.set("TMPDIR", (home / "tmp").string());
  g_fail_with = EXDEV;
  offer("999.0.1");
  EXPECT_EQ(install(*page, check(), 4), json(nullptr));
  EXPECT_EQ(read(bundle / "version.txt"), "999.0.1");
  EXPECT_GT(g_plugin_moves.load(), 0);
  EXPECT_EQ(staging_folders(bundle_root.path()), 0u);
}

TEST_F(InstallCommands, SignedArchivesThatReachOutOfTheBundleAreRefused) {
  using fakes::ArchiveEntry;
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    const char* answer;
  };
  const Case cases[] = {
      {"parent entry",
       {{.path = "App/version.txt", .content = "999.0.0"}, {.path = "App/../../x", .content = "bad"}},
       "update install failed: update archive entry escapes the bundle: ../../x"},
      {"link out",
       {{.path = "App/version.txt", .content = "999.0.0"},
        {.path = "App/lib", .kind = ArchiveEntry::Kind::symlink, .link_target = "../.."}},
       "update install failed: update archive entry escapes the bundle: lib -> ../.."},
  };
  std::uint32_t channel = 20;
  for (const auto& c : cases) {
    const auto archive = fakes::make_update_archive(c.entries);
    offer("999.0.0", archive, signer, archive);
    EXPECT_EQ(install(*page, check(), ++channel), (json{{"rejected", c.answer}})) << c.name;
    EXPECT_EQ(tree(bundle), before) << c.name;
    EXPECT_FALSE(fs::exists(bundle_root / "x")) << c.name;
    EXPECT_EQ(staging_folders(home / "tmp"), 0u) << c.name;
  }
}

TEST_F(InstallCommands, WithoutABundleNothingIsReplaced) {
  env.set("QUORREL_BUNDLE_DIR", std::nullopt);
  offer("999.0.0");
  EXPECT_EQ(
      install(*page, check(), 9),
      (json{{"rejected", "update install failed: this installation cannot replace itself (no application bundle)"}}));
  EXPECT_EQ(tree(bundle), before);
}

TEST_F(InstallCommands, HandleAndKeyProblemsAreAnswered) {
  json answer = install(*page, 777, 2);
  EXPECT_EQ(answer, (json{{"rejected", "update handle unavailable: resource id 777 is invalid"}}));
  EXPECT_TRUE(
      call("download_and_install_app_update", {{"onEvent", desktop::channel_reference(1)}}).contains("rejected"));
}

TEST_F(InstallCommands, SmallFixedCommandsAnswer) {
  EXPECT_EQ(call("legacy_install_status"), (json{{"offer", false}, {"fromVersion", nullptr}, {"promptNumber", 0}}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("legacy_install_offer_shown"), json(0));
  EXPECT_EQ(call("legacy_install_status")["promptNumber"], 0);
  EXPECT_EQ(call("legacy_install_dismissed"), json(nullptr));
  EXPECT_EQ(call("legacy_install_remove"), (json{{"outcome", "failed"}, {"code", 4294967295u}}));
  EXPECT_EQ(call("legacy_install_open_apps_settings"), (json{{"rejected", "unsupported"}}));
  // A first start knows no previous version.
  EXPECT_EQ(call("get_previous_app_version"), json(nullptr));
  EXPECT_EQ(call("set_update_restart_waits_for_person", {{"waits", true}}), json(nullptr));
  EXPECT_TRUE(install_hold::restart_waits_for_person());
  EXPECT_EQ(call("set_update_restart_waits_for_person", {{"waits", false}}), json(nullptr));
}

TEST_F(InstallCommands, InstallReportsAreRecordedFromThePage) {
  json response = call("record_updater_install_attempt", {{"targetVersion", "999.0.0"},
                                                          {"updateUrl", storage.archive_url()},
                                                          {"forceUpdate", false},
                                                          {"blenderConnected", true}});
  ASSERT_TRUE(response.contains("attemptId")) << response.dump();
  EXPECT_EQ(response["registryCandidateCount"], 0);
  EXPECT_EQ(call("record_updater_install_stage",
                 {{"input", {{"stage", "Installing"}, {"targetVersion", ""}, {"downloadedBytes", 10}}}}),
            json(nullptr));
  const json stored = json::parse(read(app::commands::get_vesk_data_folder_path() / "updater-diagnostics.json"));
  EXPECT_EQ(stored["lastAttempt"]["attemptId"], response["attemptId"]);
  EXPECT_EQ(stored["lastAttempt"]["stage"], "installing");
  EXPECT_EQ(stored["lastAttempt"]["targetVersion"], "999.0.0");
  EXPECT_EQ(stored["lastAttempt"]["downloadedBytes"], 10);
  EXPECT_TRUE(call("record_updater_install_stage", {{"input", {{"stage", "x"}}}}).contains("rejected"));
}

TEST_F(InstallCommands, AClosedWindowReleasesItsHoldWhileTheApplicationRunsOn) {
  auto second_window = runner->app().create_window(desktop::WindowConfig{.label = "second"});
  ASSERT_TRUE(second_window);
  EXPECT_EQ(call("set_update_restart_waits_for_person", {{"waits", true}}), json(nullptr));
  EXPECT_EQ(call("set_update_install_hold", {{"hold", true}}), json(nullptr));
  EXPECT_EQ(install_hold::hold_state().borrow(), install_hold::HoldSet{"main"});
  // The second window stays open, so the application is not exiting: even with
  // the restart put off, an install must not wait on a window that is gone.
  page->user_close();
  EXPECT_TRUE(test_support::eventually([] { return install_hold::hold_state().borrow().empty(); }));
  install_hold::set_restart_waits_for_person(false);
}

}  // namespace
}  // namespace app_lib::core::updater::commands
