#include "src/core/updater/cross_device_install.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <fstream>

#include "src/core/updater/bundle_archive.h"
#include "tests/fakes/report_recorder.h"
#include "tests/fakes/update_archive.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::updater::cross_device_install {
namespace {

namespace fs = std::filesystem;
using fakes::ArchiveEntry;
using test_support::TempDir;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every path below a folder with its kind and bytes, to compare trees exactly.
std::map<std::string, std::string> tree_listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = "file:" + file_text(it->path());
    }
  }
  return out;
}

std::vector<std::string> leftovers(const fs::path& parent) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(parent)) {
    if (e.path().filename().string().starts_with(".quorrel-update-")) out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(InnerPath, DropsTheTopFolderAndRefusesAnythingButPlainNames) {
  struct Case {
    const char* entry;
    const char* inner;  // nullptr: refused
  };
  const Case cases[] = {
      {"App/Contents/Info.plist", "Contents/Info.plist"},
      {"Other.app/x", "x"},
      {"App/", ""},
      {"App", ""},
      {"./Contents/x", "Contents/x"},
      {"App/../../x", nullptr},
      {"App/a/./b", nullptr},
      {"App/a/../b", nullptr},
      {"/etc/passwd", nullptr},
  };
  for (const auto& c : cases) {
    auto r = bundle_archive::inner_path(c.entry);
    if (c.inner == nullptr) {
      ASSERT_FALSE(r) << c.entry;
      EXPECT_EQ(r.error().code, std::errc::invalid_argument) << c.entry;
    } else {
      ASSERT_TRUE(r) << c.entry << ": " << r.error().text;
      EXPECT_EQ(r->generic_string(), c.inner) << c.entry;
    }
  }
  EXPECT_EQ(bundle_archive::inner_path("App/../../x").error().text, "update archive entry escapes the bundle: ../../x");
}

TEST(Unpack, ContentsOfTheTopFolderLandInTheDestination) {
  TempDir dir;
  auto archive = fakes::make_bundle_archive("2.3.0");
  ASSERT_TRUE(bundle_archive::unpack(bytes(archive), dir / "new.app"));
  EXPECT_EQ(file_text(dir / "new.app" / "version.txt"), "2.3.0");
  EXPECT_TRUE(fs::exists(dir / "new.app" / ".quorrel-bundle"));
  EXPECT_EQ(fs::read_symlink(dir / "new.app" / "lib" / "current"), "../version.txt");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new.app" / "bin" / "quorrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(st.st_mtime, 1'700'000'000);
}

TEST(Unpack, RefusesEntriesAndLinksThatLeaveTheDestination) {
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
  };
  const Case cases[] = {
      {"parent folder entry", {{.path = "App/../../x", .content = "bad"}}},
      {"absolute link", {{.path = "App/l", .kind = ArchiveEntry::Kind::symlink, .link_target = "/etc/passwd"}}},
      {"link climbing out", {{.path = "App/a/l", .kind = ArchiveEntry::Kind::symlink, .link_target = "../../x"}}},
      {"write through a link",
       {{.path = "App/d", .kind = ArchiveEntry::Kind::symlink, .link_target = "."},
        {.path = "App/d/x", .content = "through the link"}}},
      {"hard link out", {{.path = "App/h", .kind = ArchiveEntry::Kind::hardlink, .link_target = "../../etc/passwd"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto r = bundle_archive::unpack(bytes(fakes::make_update_archive(c.entries)), dir / "new.app");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text.starts_with(bundle_archive::kEscapesText)) << c.name << ": " << r.error().text;
    EXPECT_FALSE(fs::exists(dir / "x")) << c.name;
  }
}

TEST(Unpack, CorruptDataIsTheReadersError) {
  TempDir dir;
  auto archive = fakes::make_bundle_archive("2.3.0");
  archive.resize(30);  // the gzip header and a little of the stream
  auto r = bundle_archive::unpack(bytes(archive), dir / "new.app");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text.empty());
  EXPECT_FALSE(bundle_archive::unpack(bytes("not gzip at all"), dir / "other.app"));
}

class BesideBundle : public testing::Test {
 protected:
  BesideBundle() {
    fs::create_directories(bundle / "bin");
    std::ofstream(bundle / ".quorrel-bundle");
    std::ofstream(bundle / "version.txt") << "2.2.0";
    std::ofstream(bundle / "bin" / "quorrel") << "old";
    before = tree_listing(bundle);
    fakes::ReportRecorder::get().clear();
  }
  TempDir root;
  fs::path bundle = root / "App";
  std::map<std::string, std::string> before;
};

TEST_F(BesideBundle, SwapsTheBundleAndLeavesNoStagingFolder) {
  auto r = install_beside_bundle(bundle, bytes(fakes::make_bundle_archive("2.3.0")), "precheck");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(file_text(bundle / "version.txt"), "2.3.0");
  EXPECT_EQ(file_text(bundle / "bin" / "quorrel"), "#!/bin/sh\necho 2.3.0\n");
  EXPECT_TRUE(leftovers(root.path()).empty());
  auto& rec = fakes::ReportRecorder::get();
  EXPECT_EQ(rec.log_count("updater: app bundle is off the temp volume (bundle_location=other_absolute, "
                          "trigger=precheck); staging beside it"),
            1u);
  ASSERT_EQ(rec.count("updater", "install_cross_device_fallback_succeeded"), 1u);
  for (const auto& report : rec.reports()) {
    if (!report.message.ends_with("install_cross_device_fallback_succeeded")) continue;
    EXPECT_EQ(report.tags.at("trigger"), "precheck");
    EXPECT_EQ(report.tags.at("bundle_location"), "other_absolute");
  }
}

TEST_F(BesideBundle, AnEscapingEntryLeavesTheBundleAsItWas) {
  auto archive = fakes::make_update_archive(
      {{.path = "App/version.txt", .content = "2.3.0"}, {.path = "App/../../x", .content = "bad"}});
  auto r = install_beside_bundle(bundle, bytes(archive), "exdev");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "update archive entry escapes the bundle: ../../x");
  EXPECT_EQ(tree_listing(bundle), before);
  EXPECT_TRUE(leftovers(root.path()).empty());
  EXPECT_EQ(fakes::ReportRecorder::get().count("updater", "install_cross_device_fallback_failed"), 1u);
}

TEST_F(BesideBundle, AFailedPublishMovesThePreviousBundleBack) {
  fs_staged_dir::StagedDirOps ops = fs_staged_dir::default_ops();
  // The second move (the new bundle into place) fails.
  ops.move = [](const fs::path& from, const fs::path& to) -> std::expected<void, std::error_code> {
    if (from.filename() == "new.app") return std::unexpected(std::make_error_code(std::errc::io_error));
    return fs_staged_dir::default_ops().move(from, to);
  };
  auto r = install_beside_bundle(bundle, bytes(fakes::make_bundle_archive("2.3.0")), "precheck", ops);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Publish: ")) << r.error().text;
  EXPECT_EQ(r.error().code, std::errc::io_error);
  EXPECT_EQ(tree_listing(bundle), before);
  EXPECT_TRUE(leftovers(root.path()).empty());
}

TEST_F(BesideBundle, AnUnwritableParentFailsAtTheStagingFolder) {
  const std::string archive = fakes::make_bundle_archive("2.3.0");
  fs::permissions(root.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto install = [&] {
    auto r = install_beside_bundle(bundle, bytes(archive), "precheck");
    return r ? std::string("installed") : r.error().code.message();
  };
  // Root writes anywhere: the install runs as an account the mode stops.
  std::optional<std::string> seen;
  if (test_support::can_switch_user()) {
    ASSERT_TRUE(test_support::give_to_other_user(root.path()));
    seen = test_support::run_as_other_user(install);
  } else {
    seen = install();
  }
  fs::permissions(root.path(), fs::perms::owner_all);
  EXPECT_EQ(seen, std::make_error_code(std::errc::permission_denied).message());
  EXPECT_EQ(tree_listing(bundle), before);
}

TEST(Volumes, DeviceNumbersOfKnownAndMissingPaths) {
  EXPECT_TRUE(device_number("/"));
  EXPECT_FALSE(device_number("/no/such/path/here"));
  EXPECT_FALSE(bundle_is_off_temp_volume("/no/such/parent/App"));
}

}  // namespace
}  // namespace app_lib::core::updater::cross_device_install
