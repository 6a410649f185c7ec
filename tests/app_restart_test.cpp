// Commands that end in a restart, run in the whole application as a process:
// the process image is replaced and the new start finds the expected data
// folder.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a command that ends in a restart inside a probe process and checks which data folder the
// second start prints. A test first lays out files under a temporary home, with missing parent
// folders made on the way, and writes settings that name the data folder. It then runs one command
// to its end, takes the folder from the output and, after a move or a reset, looks at what is on
// disk.
void put(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class AppRestart : public testing::Test {
 protected:
  AppRestart() {
    env = {{"HOME", home.path().string()},
           {"XDG_DATA_HOME", (home / "xdg").string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"XDG_RUNTIME_DIR", home.path().string()},
           {"APP_NAME", "RestartTest"},
           {"PATH", "/usr/bin:/bin"}};
  }
  // Settings as the application reads them: the configuration folder is the
  // data home joined with "Vesk".
  void settings_point_at(const fs::path& folder) {
    // The path enters the JSON unescaped, so it must hold no quote or backslash.
    put(home / "xdg" / "Vesk" / "settings.json", "{\"data_folder\":\"" + folder.string() + "\"}");
  }
  test_support::ProcessResult run(const std::string& command, const std::string& args) {
    return test_support::run_process({QUORREL_APP_PROBE_PATH, (home / "marker").string(), command, args},
                                     {.timeout = 60s, .env = env});
  }
  // Returns the rest of the line after "second ", which is 7 characters long: "second /a/data"
  // gives "/a/data". If the text is missing the result is empty, which matches no expected folder;
  // without a line end, substr stops at the end of the output.
  static std::string second_line(const test_support::ProcessResult& r) {
    auto at = r.out.find("second ");
    if (at == std::string::npos) return "";
    auto end = r.out.find('\n', at);
    return r.out.substr(at + 7, end - at - 7);
  }

  test_support::TempDir home;
  std::map<std::string, std::string> env;
};

TEST_F(AppRestart, RelaunchStartsTheProgramAgain) {
  const fs::path data = home / "data";
  settings_point_at(data);
  auto r = run("relaunch", "{}");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(second_line(r), data.string()) << r.out;
}

TEST_F(AppRestart, ADataFolderMoveEndsOnTheNewFolder) {
  const fs::path data = home / "data";
  put(data / "threads" / "t" / "thread.json", "{}");
  settings_point_at(data);
  const fs::path target = home / "moved";
  auto r = run("change_app_data_folder", "{\"newDataFolder\":\"" + target.string() + "\"}");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(second_line(r), target.string()) << r.out;
  EXPECT_TRUE(fs::exists(target / "threads" / "t" / "thread.json"));
}

TEST_F(AppRestart, AFactoryResetEndsOnTheDefaultFolder) {
  // Differs from the default folder, xdg/RestartTest/data, whose middle part is APP_NAME, so the
  // printed path shows that the reset dropped the configured one.
  const fs::path data = home / "custom" / "data";
  put(data / "models" / "m.bin");
  put(data / "threads" / "t" / "thread.json", "{}");
  // Lies outside the data folder, so clearing models and threads there must leave it alone.
  const fs::path store = home / "xdg" / "com.quorrel.app" / "plugins";
  put(store / "p" / "plugin.json");
  settings_point_at(data);
  auto r = run("factory_reset", "{}");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(second_line(r), (home / "xdg" / "RestartTest" / "data").string()) << r.out;
  EXPECT_FALSE(fs::exists(data / "models"));
  EXPECT_FALSE(fs::exists(data / "threads"));
  EXPECT_TRUE(fs::exists(store / "p" / "plugin.json")) << "installed plugins stay";
}

}  // namespace
