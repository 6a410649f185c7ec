#include "src/core/app/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::app::commands {
namespace {

namespace fs = std::filesystem;
using test_support::EnvOverride;
using test_support::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class SettingsFile : public testing::Test {
 protected:
  TempDir home;
  EnvOverride env{"XDG_DATA_HOME", home.path().string()};
  fs::path settings() const { return home / "Vesk" / "settings.json"; }
  std::string data(std::string_view app) const { return (home / std::string(app) / "data").string(); }
};

TEST_F(SettingsFile, FreshStartWritesTheDefaultDataFolder) {
  struct Case {
    std::optional<std::string> app_name;
    std::string folder_app;
  };
  for (const Case& c : {Case{std::nullopt, "Vesk"}, Case{"Other", "Other"}}) {
    fs::remove_all(home / "Vesk");
    EnvOverride app("APP_NAME", c.app_name);
    AppConfiguration config = get_app_configurations();
    EXPECT_EQ(config.data_folder, data(c.folder_app));
    EXPECT_EQ(read(settings()), "{\"data_folder\":\"" + data(c.folder_app) + "\"}");
    EXPECT_FALSE(fs::exists(home / "Vesk" / "settings.json.tmp"));
    EXPECT_EQ(get_vesk_data_folder_path(), fs::path(data(c.folder_app)));
  }
}

TEST_F(SettingsFile, LegacyFileIsCopiedFirstAndItsOtherKeysSurvive) {
  write(home / "com.quorrel.app" / "settings.json", R"({"zeta":1,"data_folder":"/legacy/data","alpha":[true]})");
  AppConfiguration config = get_app_configurations();
  EXPECT_EQ(config.data_folder, "/legacy/data");
  EXPECT_EQ(serialize(config), R"({"data_folder":"/legacy/data","alpha":[true],"zeta":1})");
  EXPECT_EQ(read(settings()), R"({"zeta":1,"data_folder":"/legacy/data","alpha":[true]})");
}

// A link the user made is theirs: neither the defaults nor the legacy copy
// may land at its target, and the program runs on the default folder.
TEST_F(SettingsFile, ALinkToNothingOrALoopIsNeitherReplacedNorWrittenThrough) {
  write(home / "com.quorrel.app" / "settings.json", R"({"data_folder":"/legacy/data"})");
  const fs::path target = home / "elsewhere" / "settings.json";
  for (bool loop : {false, true}) {
    fs::remove_all(home / "Vesk");
    fs::create_directories(home / "Vesk");
    if (loop) {
      fs::create_symlink(settings(), settings());
    } else {
      fs::create_symlink(target, settings());
    }
    AppConfiguration config = get_app_configurations();
    EXPECT_EQ(config.data_folder, data("Vesk")) << loop;
    EXPECT_TRUE(fs::is_symlink(settings())) << loop;
    EXPECT_EQ(fs::read_symlink(settings()), loop ? settings() : target) << loop;
    EXPECT_FALSE(fs::exists(home / "elsewhere")) << loop;
  }
}

TEST_F(SettingsFile, ExistingSettingsAreNotReplacedByTheLegacyFile) {
  write(settings(), R"({"data_folder":"/current"})");
  write(home / "com.quorrel.app" / "settings.json", R"({"data_folder":"/legacy"})");
  EXPECT_EQ(get_app_configurations().data_folder, "/current");
}

TEST_F(SettingsFile, TheSettingsPathBringsTheLegacyFileOverFirst) {
  write(home / "com.quorrel.app" / "settings.json", R"({"data_folder":"/legacy/data"})");
  EXPECT_EQ(get_configuration_file_path(), settings());
  EXPECT_EQ(read(settings()), R"({"data_folder":"/legacy/data"})");
}

TEST_F(SettingsFile, TheSettingsWriteLogsItsQuotedPath) {
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  ASSERT_TRUE(write_app_configuration(AppConfiguration{.data_folder = "/elsewhere"}));
  const auto lines = recorder.targeted_log_lines();
  const std::string expected =
      "INFO app_lib::core::app::commands update_app_configuration, configuration_file: \"" + settings().string() + "\"";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << testing::PrintToString(lines);
  EXPECT_EQ(read(settings()), R"({"data_folder":"/elsewhere"})");
}

struct DamagedCase {
  const char* name;
  std::string text;
  std::string expected_folder;  // empty: the default data folder
};
void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class DamagedSettings : public SettingsFile, public testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedSettings, SalvagesTheFolderOrFallsBackAndLeavesTheFileAlone) {
  const auto& c = GetParam();
  write(settings(), c.text);
  AppConfiguration config = get_app_configurations();
  EXPECT_EQ(config.data_folder, c.expected_folder.empty() ? data("Vesk") : c.expected_folder);
  EXPECT_TRUE(config.other.empty());
  EXPECT_EQ(read(settings()), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DamagedSettings,
    testing::Values(DamagedCase{"bare_word", R"({"data_folder":"/x"} oops)", ""},
                    DamagedCase{"number", R"({"data_folder":5,"k":1})", ""}, DamagedCase{"missing", R"({"k":1})", ""},
                    DamagedCase{"not_object", R"(["/x"])", ""},
                    DamagedCase{"twice_salvages_last", R"({"data_folder":"/a","data_folder":"  /b  "})", "/b"},
                    DamagedCase{"twice_blank_last", R"({"data_folder":"/a","data_folder":"   "})", ""},
                    DamagedCase{"invalid_utf8", "{\"data_folder\":\"/\xff\"}", ""}));

TEST_F(SettingsFile, UntrimmedFolderAndOtherKeysRoundTrip) {
  write(settings(), R"({"b":{"x":1},"data_folder":" /x ","a":null})");
  AppConfiguration config = get_app_configurations();
  EXPECT_EQ(config.data_folder, " /x ");
  ASSERT_TRUE(write_app_configuration(config));
  EXPECT_EQ(read(settings()), R"({"data_folder":" /x ","a":null,"b":{"x":1}})");
}

TEST(AppConfigurationParse, ErrorTexts) {
  EXPECT_EQ(parse(R"({"k":1})").error(), "missing field `data_folder`");
  EXPECT_EQ(parse(R"({"data_folder":"a","data_folder":"b"})").error(), "duplicate field `data_folder`");
  EXPECT_EQ(parse(R"({"data_folder":5})").error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(parse("[]").error(), "invalid type: sequence, expected struct AppConfiguration");
}

}  // namespace
}  // namespace app_lib::core::app::commands
