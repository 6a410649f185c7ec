/*
 * Exercises the folder lookups, the configuration's load, change and save cycle, and the external
 * instance paths against real files. The fixture points VORN_GLOBAL_PATH at a temporary directory,
 * so tests built on it can write a config.toml and read back exact results. The last test stands
 * outside the fixture because it needs that variable unset.
 */
#include "vorn-revision/src/global.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/global/external_dir.h"

namespace vorn_revision::global {
namespace {

namespace fs = std::filesystem;
using vorn_base::testing::run_async;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The empty braces build a default istreambuf_iterator, which is the end-of-stream marker.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class GlobalFolders : public ::testing::Test {
 protected:
  // Must be declared before env_, whose initialiser reads its path. Destruction runs in reverse,
  // so the override goes before the directory it names.
  test_support::TempDir root_;
  test_support::EnvOverride env_{"VORN_GLOBAL_PATH", root_.path().string()};
};

TEST_F(GlobalFolders, BothFoldersLieUnderTheOverrideAndAreCreatedOnFirstUse) {
  auto data = get_global_data_dir();
  ASSERT_TRUE(data) << data.error().to_string();
  EXPECT_EQ(*data, root_ / "data");
  EXPECT_TRUE(fs::is_directory(root_ / "data"));
  auto file = GlobalConfig::file_location();
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, root_ / "config" / "config.toml");
  EXPECT_TRUE(fs::is_directory(root_ / "config"));
  auto loaded = run_async(GlobalConfig::load());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, GlobalConfig{});
  // Loading a missing file gives the defaults without writing them to disk.
  EXPECT_FALSE(fs::exists(*file));
}

TEST_F(GlobalFolders, AFolderThatCannotBeCreatedNamesItself) {
  // A regular file in the parent's place makes the creation fail with "Not a directory".
  std::ofstream(root_ / "blocker") << "x";
  auto made = make_path_if_nonexistent(root_ / "blocker" / "inner");
  ASSERT_FALSE(made);
  // rfind with position 0 can match at the start alone, so this is a prefix test; whatever follows
  // the system's message is left open.
  EXPECT_EQ(made.error().to_string().rfind(
                "creating global config dir " + (root_ / "blocker" / "inner").string() + ": Not a directory", 0),
            0u)
      << made.error().to_string();
  EXPECT_TRUE(make_path_if_nonexistent(root_ / "blocker"));  // an existing file counts as existing
}

TEST_F(GlobalFolders, AnEmptyOverrideMeansFoldersRelativeToTheCurrentDirectory) {
  // Replaces the fixture's value for the length of this test.
  test_support::EnvOverride empty("VORN_GLOBAL_PATH", "");
  const fs::path before = fs::current_path();
  fs::current_path(root_.path());
  auto data = get_global_data_dir();
  // The working directory belongs to the whole process, so it is put back before the assertions,
  // which may leave the test early.
  fs::current_path(before);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, fs::path("data"));
  // The returned path is relative, yet the folder was made under root_, the working directory at
  // the time of the call.
  EXPECT_TRUE(fs::is_directory(root_ / "data"));
}

TEST_F(GlobalFolders, RemoteKeysAreNormalisedOnLoadAndTheFirstWrittenKeyWins) {
  // The first three tables name one remote in three spellings. "/h" is expected although it comes
  // last of them in the file, because the order of the keys decides, not their position. The
  // temporary stream closes at the end of the statement, so the text is on disk before the load.
  std::ofstream(*GlobalConfig::file_location()) << "[default_shared_stores.\"vorns://host/repo/\"]\n"
                                                   "path_to_store = \"/v\"\n"
                                                   "[default_shared_stores.\"vorn://host/repo\"]\n"
                                                   "path_to_store = \"/w\"\n"
                                                   "[default_shared_stores.\"host/repo\"]\n"
                                                   "path_to_store = \"/h\"\n"
                                                   "[default_shared_stores.\"vorns://other\"]\n"
                                                   "path_to_store = \"/o\"\n";
  auto loaded = run_async(GlobalConfig::load());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // Four tables shrink to two entries, "host/repo" and "other".
  ASSERT_EQ(loaded->default_shared_stores.size(), 2u);
  EXPECT_EQ(loaded->default_shared_stores.at("host/repo").path_to_store, "/h");  // "h" sorts before "v"
  EXPECT_EQ(loaded->default_shared_stores.at("other").path_to_store, "/o");
  // The doubled trailing slash matches no spelling in the file; the lookup finds the entry because
  // it normalises its argument too.
  auto found = loaded->default_shared_store_directory_for_remote("vorns://host/repo//");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs::path("/h"));
}

TEST_F(GlobalFolders, AliasesReadAndPrimaryNamesWritten) {
  const fs::path file = *GlobalConfig::file_location();
  // Uses both aliases, an executable with blanks around it, and a key in [service] that the reader
  // does not know.
  std::ofstream(file) << "use_global_store_automatically = true\n"
                         "[default_global_stores.\"vorns://host/r\"]\npath_to_store = \"/s\"\n"
                         "[service]\nexecutable = \"  /bin/svc \"\nflavour = 1\n";
  auto locked = run_async(GlobalConfig::load_locked());
  ASSERT_TRUE(locked) << locked.error().to_string();
  EXPECT_EQ(locked->first.use_shared_store_automatically, true);
  EXPECT_EQ(locked->first.service_executable(), "/bin/svc");
  ASSERT_TRUE(locked->first.set_default_path_for_remote_url("vorns://new/one/", "/n"));
  // The second half of the pair is handed over to save, while the configuration in the first half
  // stays usable for the comparison at the end.
  auto saved = run_async(locked->first.save(std::move(locked->second)));
  ASSERT_TRUE(saved) << saved.error().to_string();
  // The exact text pins several rules at once: primary names replace the aliases, the top-level
  // flag precedes the tables, remotes follow map order, the executable keeps its blanks, and the
  // unset use_automatically and the unknown "flavour" do not appear.
  EXPECT_EQ(read_all(file),
            "use_shared_store_automatically = true\n"
            "\n"
            "[default_shared_stores.\"host/r\"]\n"
            "path_to_store = \"/s\"\n"
            "\n"
            "[default_shared_stores.\"new/one\"]\n"
            "path_to_store = \"/n\"\n"
            "\n"
            "[service]\n"
            "executable = \"  /bin/svc \"\n");
  auto back = run_async(GlobalConfig::load());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, locked->first);
}

TEST_F(GlobalFolders, ReaderRefusals) {
  const fs::path file = *GlobalConfig::file_location();
  struct Case {
    std::string text;
    // A fragment expected somewhere in the message; the fixed beginning with the file's path is
    // checked separately.
    std::string refusal;
  } cases[] = {
      {"[default_shared_stores]\n[default_global_stores]\n", "duplicate field `default_shared_stores`"},
      {"use_shared_store_automatically = true\nuse_global_store_automatically = false\n",
       "duplicate field `use_shared_store_automatically`"},
      {"[default_shared_stores.\"h/r\"]\nother = 1\n", "missing field `path_to_store`"},
      {"[default_shared_stores]\n\"h/r\" = 5\n", "expected struct DefaultSharedStoreConfigValue"},
      {"service = 5\n", "invalid type: integer `5`, expected struct ServiceConfig"},
      {"service = [\"/bin/vorn\", true]\n", "invalid type: sequence, expected struct ServiceConfig"},
      {"[default_shared_stores]\n\"h/r\" = [\"/s\"]\n",
       "invalid type: sequence, expected struct DefaultSharedStoreConfigValue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Opening the stream truncates the file, so no case sees text from the one before.
    std::ofstream(file) << c.text;
    auto r = run_async(GlobalConfig::load());
    // A case that loads after all ends the whole test here, since r.error() may not be read from a
    // successful result.
    ASSERT_FALSE(r);
    const std::string message = r.error().to_string();
    EXPECT_EQ(message.rfind("Loading global config: failed to parse config " + file.string(), 0), 0u) << message;
    EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
  }
}

TEST_F(GlobalFolders, DefaultDirectoryLookups) {
  GlobalConfig config;
  // Recorded with a scheme and looked up below without one; both reduce to "host/rel".
  ASSERT_TRUE(config.set_default_path_for_remote_url("vorns://host/rel", "relative/store"));
  auto relative = config.default_shared_store_directory_for_remote("host/rel");
  ASSERT_TRUE(relative);
  // The relative path is stored untouched and joined to the current directory at lookup.
  EXPECT_EQ(*relative, fs::current_path() / "relative/store");
  // Not recorded: the suggested directory under the data directory.
  auto suggested = config.default_shared_store_directory_for_remote("vorns://host:41337/team/repo");
  ASSERT_TRUE(suggested) << suggested.error().to_string();
  // The scheme is dropped and the colon and slashes become underscores: "host:41337/team/repo"
  // gives "host_41337_team_repo".
  EXPECT_EQ(*suggested, root_ / "data" / "shared_store" / "host_41337_team_repo");
  // Asking for a suggestion does not create the store's directory.
  EXPECT_FALSE(fs::exists(*suggested));
  // A path that is not UTF-8 is refused and changes nothing.
  auto bad = config.set_default_path_for_remote_url("x", fs::path(std::string("/a\xff")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "bad path");
  // The one entry is the record made at the start of the test.
  EXPECT_EQ(config.default_shared_stores.size(), 1u);
  GlobalConfig blank;
  blank.service.executable = "   ";
  EXPECT_EQ(blank.service_executable(), std::nullopt);
}

TEST_F(GlobalFolders, ExternalInstanceDirectories) {
  external_dir::InstanceIdBytes id{};
  // Bytes 0 to 15 show that each becomes two digits with its leading zero: 0 gives "00" and 15
  // gives "0f".
  for (uint8_t i = 0; i < 16; ++i) id[i] = i;
  const fs::path expected = root_ / "data" / "external" / "000102030405060708090a0b0c0d0e0f" / ".vorn";
  EXPECT_EQ(*external_dir::external_vorn_dir(id), expected);
  auto absent = external_dir::check_for_external_vorn_dir(id);
  ASSERT_TRUE(absent);
  // The lookup succeeded, so the outer expected holds a value; it is the optional inside that is
  // empty.
  EXPECT_FALSE(*absent);
  // The lookups so far have computed paths without creating the "external" folder.
  EXPECT_FALSE(fs::exists(root_ / "data" / "external"));
  fs::create_directories(expected);
  // The first dereference opens the expected, the second the optional.
  EXPECT_EQ(**external_dir::check_for_external_vorn_dir(id), expected);
}

TEST(GlobalFoldersWithoutOverride, ThePerUserFoldersOfTheLibrary) {
  test_support::TempDir home;
  test_support::EnvOverride env;
  // The variable has to be absent here; an empty one would still count as set and give relative
  // folders.
  env.set("VORN_GLOBAL_PATH", std::nullopt)
      .set("HOME", home.path().string())
      .set("XDG_DATA_HOME", (home / "share").string())
      .set("XDG_CONFIG_HOME", (home / "conf").string());
  // The XDG directories decide the result, with HOME pointed at the temporary directory as well.
  // Data and configuration land under different parents, unlike the single root of the override.
  EXPECT_EQ(*get_global_data_dir(), home / "share" / "com.tolvrunde.vorn");
  EXPECT_EQ(*GlobalConfig::file_location(), home / "conf" / "com.tolvrunde.vorn" / "config.toml");
}

}  // namespace
}  // namespace vorn_revision::global
