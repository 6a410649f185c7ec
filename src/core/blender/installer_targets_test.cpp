#include "src/core/blender/installer_targets.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <expected>
#include <fstream>
#include <map>
#include <sstream>

#include "src/core/blender/installer_archive.h"
#include "src/core/runtime.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::blender::installer {
namespace {

namespace fs = std::filesystem;

std::string read_target_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(InstallTargets, FileBytesAndReading) {
  test_support::TempDir dir;
  const fs::path file = dir / "data" / std::string(kTargetsFile);
  EXPECT_TRUE(read_install_targets(file).empty());
  const fs::path default_dir = "/cfg/blender/4.2/extensions/user_default";
  ASSERT_TRUE(store_verified_target(file, {4, 2}, {"user_default", default_dir}, default_dir));
  EXPECT_FALSE(fs::exists(file)) << "the default target creates no file";

  ASSERT_TRUE(store_verified_target(file, {4, 2}, {"my_repo", "/cfg/my repo"}, default_dir));
  ASSERT_TRUE(store_verified_target(file, {10, 0}, {"a", "/a"}, std::nullopt));
  EXPECT_EQ(read_target_file(file),
            "{\n  \"10.0\": {\n    \"module\": \"a\",\n    \"directory\": \"/a\"\n  },\n"
            "  \"4.2\": {\n    \"module\": \"my_repo\",\n    \"directory\": \"/cfg/my repo\"\n  }\n}");
  const auto mtime = fs::last_write_time(file);
  fs::last_write_time(file, mtime - std::chrono::hours(1));
  ASSERT_TRUE(store_verified_target(file, {4, 2}, {"my_repo", "/cfg/my repo"}, default_dir));
  EXPECT_EQ(fs::last_write_time(file), mtime - std::chrono::hours(1)) << "the same target writes nothing";

  ASSERT_TRUE(store_verified_target(file, {4, 2}, {"user_default", default_dir}, default_dir));
  auto left = read_install_targets(file);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->first, "10.0");
}

TEST(InstallTargets, ParsingRules) {
  struct Case {
    const char* name;
    const char* text;
    bool readable;
  } cases[] = {
      {"object form", R"({"4.2":{"module":"m","directory":"/d","other":1}})", true},
      {"array form", R"({"4.2":["m","/d"]})", true},
      {"repeated member", R"({"4.2":{"module":"m","module":"n","directory":"/d"}})", false},
      {"repeated directory", R"({"4.2":{"module":"m","directory":"/d","directory":"/e"}})", false},
      {"repeated ignored member", R"({"4.2":{"module":"m","directory":"/d","other":1,"other":[2]}})", true},
      {"missing member", R"({"4.2":{"module":"m"}})", false},
      {"not an object", R"([1])", false},
      {"trailing characters", R"({} x)", false},
      {"not JSON", "targets", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_install_targets(c.text).has_value(), c.readable) << c.name;
  auto twice = parse_install_targets(R"({"4.2":["a","/a"],"4.2":["b","/b"]})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->at("4.2").module, "b");

  test_support::TempDir dir;
  std::ofstream(dir / "t.json") << "not json";
  EXPECT_TRUE(read_install_targets(dir / "t.json").empty());
  ASSERT_TRUE(store_verified_target(dir / "t.json", {4, 4}, {"x", "/x"}, std::nullopt));
  EXPECT_EQ(read_install_targets(dir / "t.json").size(), 1u);
}

TEST(InstallTargets, VerifiesAnInstalledFolder) {
  test_support::TempDir dir;
  const fs::path ext = dir / "quorrel_addon";
  const std::string manifest = (ext / "blender_manifest.toml").string();
  const std::string init = (ext / "__init__.py").string();
  auto verify = [&] {
    auto r = verify_installed_dir(ext, "0.2.23");
    return r ? std::string("ok") : r.error();
  };
  EXPECT_TRUE(verify().starts_with("extension manifest missing at \"" + manifest + "\": ")) << verify();
  fs::create_directories(ext);
  std::ofstream(ext / "blender_manifest.toml") << "version = 3\n";
  EXPECT_EQ(verify(), "extension manifest at \"" + manifest + "\" is missing a valid version");
  std::ofstream(ext / "blender_manifest.toml") << "version = \"0.2.23 \"\n";
  EXPECT_EQ(verify(), "extension manifest at \"" + manifest + "\" has version 0.2.23 , expected 0.2.23");
  std::ofstream(ext / "blender_manifest.toml") << kShippedManifest;
  std::ofstream(ext / "__init__.py") << "PROTOCOL_VERSION = 1\nprotocol_version handshake\n";
  EXPECT_EQ(verify(), "extension source at \"" + init + "\" does not contain the current bridge protocol");
  std::ofstream(ext / "__init__.py") << "PROTOCOL_VERSION = 1\n{\"handshake\": protocol_version}\n";
  EXPECT_EQ(verify(), "extension at \"" + ext.string() + "\" is missing managed_operations.py");
  std::ofstream(ext / "managed_operations.py") << "";
  EXPECT_EQ(verify(), "ok");
  // A source past 4 MiB is not read: it is not ours, whatever it holds.
  const std::string current = "PROTOCOL_VERSION = 1\n{\"handshake\": protocol_version}\n";
  std::ofstream(ext / "__init__.py") << current << std::string((4u << 20) - current.size(), '#');
  EXPECT_EQ(verify(), "ok") << "exactly 4 MiB";
  std::ofstream(ext / "__init__.py", std::ios::app) << "#";
  EXPECT_EQ(verify(), "extension source at \"" + init + "\" does not contain the current bridge protocol");
}

TEST(InstallTargets, IdentifiersAndRepositoryTest) {
  EXPECT_TRUE(is_valid_remote_extension_identifier(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_remote_extension_identifier(std::string(65, 'a')));
  EXPECT_TRUE(is_valid_remote_extension_identifier("_x"));
  EXPECT_FALSE(is_valid_remote_extension_identifier("4ext"));
  EXPECT_FALSE(is_valid_remote_extension_identifier(""));
  EXPECT_FALSE(is_valid_remote_extension_identifier("user-default"));

  test_support::TempDir root;
  EXPECT_FALSE(remote_extension_installed(root.path(), std::pair{4u, 2u}, "tool"));
  fs::create_directories(root / "4.2/extensions/repo/tool");
  EXPECT_FALSE(remote_extension_installed(root.path(), std::pair{4u, 2u}, "tool"));
  std::ofstream(root / "4.2/extensions/repo/tool/blender_manifest.toml") << "";
  EXPECT_TRUE(remote_extension_installed(root.path(), std::pair{4u, 2u}, "tool"));
  EXPECT_FALSE(remote_extension_installed(root.path(), std::nullopt, "tool"));
}

TEST(InstallArchive, ShippedManifestMatchesThePackageAndStagesACopy) {
  EXPECT_EQ(read_target_file(fs::path(QUORREL_ADDON_SOURCE_DIR) / "blender_manifest.toml"), kShippedManifest);
  EXPECT_EQ(parse_manifest_version(kShippedManifest), "0.2.23");
  EXPECT_EQ(parse_manifest_version("version = 3"), std::nullopt);
  EXPECT_EQ(parse_manifest_version("version = "), std::nullopt);

  const fs::path zip = fs::path(QUORREL_RESOURCE_BUILD_DIR) / std::string(kArchiveResource);
  fs::path staged_dir;
  {
    auto staged = select_archive(zip);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->is_copy());
    staged_dir = staged->path().parent_path();
    EXPECT_TRUE(staged_dir.filename().string().starts_with("quorrel-blender-"));
    EXPECT_EQ(fs::status(staged_dir).permissions() & fs::perms::all, fs::perms::owner_all) << "a private folder";
    EXPECT_EQ(read_target_file(staged->path()), read_target_file(zip));
  }
  EXPECT_FALSE(fs::exists(staged_dir)) << "dropping the archive removes its folder";

  test_support::TempDir dir;
  auto missing = select_archive(dir / "none.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), source_zip_unreadable_status());
  EXPECT_FALSE(archive_readable(dir / "none.zip"));
  EXPECT_TRUE(archive_readable(zip));
}

// The archive-unreadable report, as the attempt takes it off the runtime:
// what the source and the staged copy are at the time of the check.
TEST(InstallArchive, TheUnreadableReportTagsWhatTheSourceAndTheCopyAre) {
  test_support::TempDir dir;
  const fs::path file = dir / "quorrel_addon.zip";
  std::ofstream(file, std::ios::binary) << "PK\x03\x04x";
  const fs::path folder = dir / "a-folder.zip";
  fs::create_directories(folder);
  struct stat folder_stat {};
  ASSERT_EQ(::stat(folder.c_str(), &folder_stat), 0);

  struct Case {
    const char* name;
    fs::path source;
    bool staged;
    std::map<std::string, std::string> tags;
  } cases[] = {
      {"missing",
       dir / "none.zip",
       false,
       {{"zip_exists_at_check", "false"},
        {"zip_size", "NotFound"},
        {"zip_readable_after_failure", "false"},
        {"zip_staged_readable_recheck", "not_staged"}}},
      {"a folder in its place still has a size",
       folder,
       false,
       {{"zip_exists_at_check", "false"},
        {"zip_size", std::to_string(folder_stat.st_size)},
        {"zip_readable_after_failure", "false"},
        {"zip_staged_readable_recheck", "not_staged"}}},
      {"readable, with a staged copy",
       file,
       true,
       {{"zip_exists_at_check", "true"},
        {"zip_size", "5"},
        {"zip_readable_after_failure", "true"},
        {"zip_staged_readable_recheck", "true"}}},
  };
  for (const auto& c : cases) {
    fakes::ReportRecorder::get().clear();
    InstallStatus status = InstallStatus::pending();
    {
      std::expected<StagedArchive, InstallStatus> staged = StagedArchive(c.source, std::nullopt);
      if (c.staged) staged = select_archive(c.source);
      ASSERT_TRUE(staged) << c.name;
      ASSERT_EQ(staged->is_copy(), c.staged) << c.name;
      auto done = async_runtime().block_on(staged->failure_async("install_file"));
      ASSERT_TRUE(done) << c.name;
      status = *done;
    }
    EXPECT_EQ(status, source_zip_unreadable_status()) << c.name;
    const auto reports = fakes::ReportRecorder::get().reports();
    const auto found = std::find_if(reports.begin(), reports.end(), [](const fakes::RecordedReport& r) {
      return r.message.ends_with("blender_extension_install.source_zip_unreadable");
    });
    ASSERT_NE(found, reports.end()) << c.name;
    for (const auto& [tag, value] : c.tags) EXPECT_EQ(found->tags.at(tag), value) << c.name << ": " << tag;
    EXPECT_EQ(found->tags.at("failure_stage"), "install_file") << c.name;
  }
}

}  // namespace
}  // namespace app_lib::core::blender::installer
