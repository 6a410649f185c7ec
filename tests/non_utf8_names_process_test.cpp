// File names that are not UTF-8, in the whole application run as a process:
// Linux names are bytes, and an answer naming one reaches the page with
// U+FFFD in place of the bad bytes instead of failing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/media_probe.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

TEST(NonUtf8NamesProcess, AnswersNameFoldersAndFilesThatAreNotUtf8WithReplacementCharacters) {
  test_support::TempDir home;
  const fs::path data_home = home / "caf\xe9";
  // The settings file keeps the data folder as JSON text, so the data folder
  // itself is the name with the replacement character.
  const std::string shown_home = home.path().string() + "/caf" + std::string(kReplacement);
  const fs::path data = fs::path(shown_home) / "Vesk" / "data";
  fs::create_directories(data / "notes");
  std::ofstream(data / "notes" / "r\xe9sum\xe9.txt") << "notes";

  struct Case {
    const char* name;
    json step;
    json expected;
  };
  const Case cases[] = {
      {"data folder", {{"invoke", "get_vesk_data_folder_path"}}, data.string()},
      {"extensions folder", {{"invoke", "get_vesk_extensions_path"}}, (data / "extensions").string()},
      {"settings file", {{"invoke", "get_configuration_file_path"}}, shown_home + "/Vesk/settings.json"},
      {"listing",
       {{"invoke", "readdir_sync"}, {"args", {{"args", {"file:/notes"}}}}},
       json::array({(data / "notes").string() + "/r" + std::string(kReplacement) + "sum" + std::string(kReplacement) +
                    ".txt"})},
  };
  json steps = json::array();
  for (const auto& c : cases) steps.push_back(c.step);
  auto env = test_support::probe_env(
      home, {{"XDG_DATA_HOME", data_home.string()}, {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"}});
  const auto probe = test_support::run_probe(home, steps, env, {.timeout = 180s});
  ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
  ASSERT_EQ(probe.answers.size(), std::size(cases)) << probe.diagnostics();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& answer = probe.answers.at(static_cast<int>(i));
    EXPECT_TRUE(answer.ok) << cases[i].name << ": " << answer.body;
    EXPECT_EQ(answer.body, cases[i].expected) << cases[i].name;
  }
}

}  // namespace
