/*
 * Exercises version parsing, probing and the choice of an install against real files, with shell
 * scripts in temporary folders standing in for Blender, so exit codes, timeouts and output pass
 * through the real process runner. Environment overrides set the applications folder, the probe
 * limit and the configuration home for the length of a scope. Coroutines are run to their end on
 * an io_context of their own. The breadcrumb test binds a report client with an in-memory
 * transport and unbinds it when done.
 */
#include "src/core/blender/locator.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "src/core/logging/sentry.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::blender::locator {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// run() returns once the coroutine has finished, so get() does not wait; an exception thrown in
// the coroutine comes out of get().
template <class T>
T run_locate(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

// Keeps envelopes in memory instead of sending them; the mutex covers a client that sends from
// another thread. last_event() needs at least one envelope, since back() on an empty vector is
// undefined.
class KeptEnvelopes : public logging::sentry::Transport {
 public:
  void send(std::string envelope) override {
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(envelope));
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  nlohmann::json last_event() {
    std::lock_guard lock(mu_);
    return fakes::parse_envelope(sent_.back())->event();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
};

// No execution alias exists here, so a store package is never a launch
// candidate; each one skipped leaves a breadcrumb for the next report.
TEST(RunningAdmission, AStorePackageIsSkippedWithABreadcrumb) {
  namespace sentry = logging::sentry;
  auto transport = std::make_shared<KeptEnvelopes>();
  sentry::ClientOptions options;
  options.dsn = *sentry::Dsn::parse("https://key@host/1");
  options.transport = transport;
  sentry::bind_client(std::make_shared<sentry::Client>(options));
  // Breadcrumbs left by earlier tests in the same process would spoil the count below, so the
  // scope starts empty.
  sentry::configure_root_scope([](sentry::Scope& s) { s.clear(); });
  const std::string store = "/Volumes/C/Program Files/WindowsApps/BlenderFoundation.Blender/blender";

  std::optional<fs::path> skipped;
  auto admitted =
      admit_running_candidates({{store, MajorMinor{4, 2}, 7}, {"/opt/blender/blender", std::nullopt, 8}}, skipped);
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].executable, "/opt/blender/blender");
  // A package was passed over, but another Blender was admitted, so skipped stays unset.
  EXPECT_FALSE(skipped);
  admitted = admit_running_candidates({{store, MajorMinor{4, 2}, 7}}, skipped);
  EXPECT_TRUE(admitted.empty());
  EXPECT_EQ(skipped, fs::path(store));

  // Breadcrumbs travel only with an event, so one is captured to make them visible to the
  // transport.
  sentry::capture_message("x", sentry::Level::Error);
  const nlohmann::json event = transport->last_event();
  int crumbs = 0;
  for (const auto& c : event.value("breadcrumbs", nlohmann::json::object()).value("values", nlohmann::json::array())) {
    if (c["category"] != "blender.store_blender_skipped") continue;
    ++crumbs;
    EXPECT_EQ(c["data"], (nlohmann::json{{"alias_present", false}}));
  }
  // One for each call above, although only the second call set skipped.
  EXPECT_EQ(crumbs, 2);
  // Undoes the shared bindings, so later tests neither report into this transport nor inherit its
  // breadcrumbs.
  sentry::bind_client(nullptr);
  sentry::configure_root_scope([](sentry::Scope& s) { s.clear(); });
}

TEST(BlenderVersion, Texts) {
  EXPECT_EQ(parse_major_minor("4.2.1"), (MajorMinor{4, 2}));
  // Each text fails at its own step: no dot, a minor that is no number, a minor with trailing
  // text, nothing at all, and an empty major.
  for (auto bad : {"4", "4.x", "4.2 LTS", "", ".2"}) EXPECT_FALSE(parse_major_minor(bad)) << bad;
  EXPECT_EQ(version_from_dir_name("Blender 4.2.app"), (MajorMinor{4, 2}));
  EXPECT_EQ(version_from_dir_name("blender4.2"), (MajorMinor{4, 2}));
  EXPECT_FALSE(version_from_dir_name("Blender.app"));
  EXPECT_FALSE(version_from_dir_name("Blender 4.2 copy.app"));
  EXPECT_FALSE(version_from_dir_name("Blend"));

  // The first line is passed over because it does not start with "Blender ", and "LTS" is cut off
  // at the space.
  auto banner = parse_version_output("Color management: using fallback\nBlender 4.2.1 LTS\n\tbuild date: x\n");
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->text, "4.2.1");
  EXPECT_EQ(banner->minor, 2u);
  EXPECT_EQ(parse_version_output("Blender v4.3\n")->text, "4.3");
  // The printed line must match in case, unlike a folder name, where "blender4.2" is accepted.
  EXPECT_EQ(parse_version_output("blender 4.3\n").error(), ProbeFailure::parse_error);
  EXPECT_TRUE(is_supported_version({"x", MajorMinor{4, 2}}));
  EXPECT_FALSE(is_supported_version({"x", MajorMinor{4, 1}}));
  EXPECT_FALSE(is_supported_version({"x", std::nullopt}));
}

// The execute permission is needed to start the script. The temporary stream closes at the end of
// its statement, which matters because Linux refuses to execute a file that is still open for
// writing.
void write_exe(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// A Blender stand-in that prints the version line kept in a file beside it.
void make_blender(const fs::path& exe, const std::string& version_line) {
  write_exe(exe, "#!/bin/sh\ncat \"$(dirname \"$0\")/version.txt\"\n");
  std::ofstream(exe.parent_path() / "version.txt") << "Blender banner\n" << version_line << "\n";
}

TEST(BlenderInstalls, ApplicationsTreeAndProbe) {
  test_support::TempDir apps;
  test_support::EnvOverride env(kApplicationsDirVariable, apps.path().string());
  make_blender(apps / "Blender.app/Contents/MacOS/Blender", "Blender 4.1.0");
  auto only = find_all_blenders();
  ASSERT_EQ(only.size(), 1u);
  // The script would print 4.1.0, but listing runs nothing and the plain name holds no version.
  EXPECT_FALSE(only[0].version);

  make_blender(apps / "Blender 3.6.app/Contents/MacOS/Blender", "Blender 3.6.5");
  make_blender(apps / "Blender 4.2 copy.app/Contents/MacOS/Blender", "Blender 4.2.0");
  make_blender(apps / "Blender 4.2.app/Contents/MacOS/Blender", "Blender 4.2.1 LTS");
  auto best = find_blender();
  ASSERT_TRUE(best);
  // The copy has no readable version and sorts as 0.0, so 4.2 only has to beat 3.6.
  EXPECT_EQ(best->path, apps / "Blender 4.2.app/Contents/MacOS/Blender");
  EXPECT_EQ(best->version, (MajorMinor{4, 2}));

  auto probed = run_locate(cached_blender_exe_version(best->path));
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->text, "4.2.1");
  // Cached for the process's life: a changed version file is not read again.
  std::ofstream(best->path.parent_path() / "version.txt") << "Blender 9.9\n";
  EXPECT_EQ(run_locate(cached_blender_exe_version(best->path))->text, "4.2.1");
  // The uncached read runs the script again and sees the changed file.
  EXPECT_EQ(run_locate(read_blender_version_result(best->path, std::chrono::seconds(2)))->text, "9.9");

  write_exe(apps / "fails", "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(read_blender_version_blocking(apps / "fails", std::chrono::seconds(2)).error(), ProbeFailure::nonzero_exit);
  EXPECT_EQ(read_blender_version_blocking(apps / "missing", std::chrono::seconds(2)).error(),
            ProbeFailure::spawn_error);
  // exec replaces the shell with sleep, so the process being timed out is the sleep itself and not
  // a parent of it.
  write_exe(apps / "hangs", "#!/bin/sh\nexec sleep 30\n");
  EXPECT_EQ(read_blender_version_blocking(apps / "hangs", std::chrono::milliseconds(200)).error(),
            ProbeFailure::timeout);

  // A slow machine's test can give every version read more time than its caller does.
  write_exe(apps / "slow", "#!/bin/sh\nsleep 0.5\necho 'Blender 4.2.0'\n");
  EXPECT_EQ(read_blender_version_blocking(apps / "slow", std::chrono::milliseconds(100)).error(),
            ProbeFailure::timeout);
  {
    // The 30 seconds replace the 100 milliseconds passed below, while the script needs about half
    // a second.
    test_support::EnvOverride longer(kVersionTimeoutVariable, "30");
    auto slow = read_blender_version_blocking(apps / "slow", std::chrono::milliseconds(100));
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->text, "4.2.0");
  }

  // The override wins although the 4.2 bundle would rank above it on disk.
  auto resolved =
      run_locate(resolve_blender_install(std::string((apps / "Blender.app/Contents/MacOS/Blender").string())));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->path, apps / "Blender.app/Contents/MacOS/Blender");
  // A folder is not a regular file, so it does not count as an override.
  EXPECT_FALSE(install_from_override(apps.path().string()));
  EXPECT_FALSE(install_from_override(std::string()));
}

TEST(BlenderInstalls, RunningCandidatesAreRanked) {
  test_support::TempDir dir;
  // Empty files are enough, since the probe below answers by path and runs nothing.
  for (auto name : {"a", "b"}) write_exe(dir / name, "");
  auto probe = [&](const fs::path& p) -> std::expected<MajorMinor, ProbeFailure> {
    if (p == dir / "a") return MajorMinor{4, 1};
    return std::unexpected(ProbeFailure::timeout);
  };
  // The probe gives "a" 4.1, which is unsupported. It fails for "b", which keeps the scan's 4.4
  // and wins. "gone" has the highest version, but no file exists there, so it is dropped before
  // ranking.
  std::vector<AdmittedRunningBlender> running{
      {dir / "a", std::nullopt, false}, {dir / "b", MajorMinor{4, 4}, false}, {dir / "gone", MajorMinor{5, 0}, false}};
  auto pick = select_admitted_running_install_with(running, probe);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->path, dir / "b");
  EXPECT_TRUE(is_windows_store_package_path("C:\\Program Files\\WindowsApps\\Blender\\blender.exe"));
  EXPECT_FALSE(is_windows_store_package_path("/opt/blender/blender"));
}

TEST(BlenderInstalls, ConfigurationFolders) {
  test_support::TempDir home;
  test_support::EnvOverride env("XDG_CONFIG_HOME", home.path().string());
  auto root = blender_config_root();
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, home / "blender");
  EXPECT_EQ(blender_version_dir(*root, 4, 2), home / "blender/4.2");
}

}  // namespace
}  // namespace app_lib::core::blender::locator
