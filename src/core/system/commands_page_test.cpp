// The system and settings rows answered from a page of the whole application.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/async/test_util.h"
#include "platform/desktop/headless.h"
#include "src/core/app/commands.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/system/commands.h"
#include "src/core/system/test_hooks.h"
#include "src/lib/app.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::system::commands {
namespace {

namespace desktop = platform::desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Binary mode keeps the bytes as they are, so comparisons are exact. A missing file reads as an
// empty string.
std::string read_profile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SystemRows : public testing::Test {
 protected:
  SystemRows() {
    fs::create_directories(home / "bin");
    std::ofstream(home / "bin" / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (home / "opened").string() << "'\n";
    ::chmod((home / "bin" / "xdg-open").c_str(), 0755);
    // Set before the application is started below, so that start-up already sees the temporary
    // folders.
    env.set("HOME", home.path().string())
        .set("XDG_DATA_HOME", (home / "data").string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("XDG_RUNTIME_DIR", home.path().string())
        .set("SHELL", "/bin/bash")
        .set("PATH", (home / "bin").string() + ":/usr/bin:/bin");
    // Installed before start-up, so no restart can reach the framework and replace the test
    // process.
    test_hooks::set_restart([this](const desktop::AppHandle&) { restarts++; });
    auto context = create_context_on_thread();
    EXPECT_TRUE(context) << context.error();
    auto started = desktop::headless::Runner::start(make_builder(), std::move(*context));
    // A constructor cannot use the fatal ASSERT macros, so a failed start is thrown; going on
    // would dereference a missing runner.
    if (!started) throw std::runtime_error("application did not start: " + started.error().message);
    runner = std::move(*started);
    page.emplace(desktop::headless::page(runner->app(), "main").value());
  }
  ~SystemRows() override {
    server::agent_messages_route::APP_EXITING.store(false);
    runner->app().exit(0);
    runner->wait(10s);
    // Cleared after the application has been told to exit and waited for, because the hook
    // captures this fixture and would otherwise be taken away while a restart could still be asked
    // for.
    test_hooks::set_restart({});
  }
  // Expects success and returns the answer. A failure is recorded with the command's name and the
  // error body, and the test goes on.
  json ok(const std::string& command, json args = json::object()) const {
    auto r = page->invoke(command, std::move(args));
    EXPECT_TRUE(r.ok) << command << ": " << std::get<json>(r.body).dump();
    return std::get<json>(r.body);
  }
  // The counterpart of ok: expects an error and returns its body.
  json refused(const std::string& command, json args = json::object()) const {
    auto r = page->invoke(command, std::move(args));
    EXPECT_FALSE(r.ok) << command;
    return std::get<json>(r.body);
  }
  // Before the first opening the file does not exist, and the list is empty.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream in(home / "opened");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Members are destroyed in reverse order, so the page and the runner go before the environment
  // is restored and the temporary folder is removed.
  test_support::TempDir home;
  test_support::EnvOverride env;
  // Atomic because the hook may run on another thread than the one that checks the count.
  std::atomic<int> restarts{0};
  std::unique_ptr<desktop::headless::Runner> runner;
  std::optional<desktop::headless::Page> page;
};

TEST_F(SystemRows, VersionSetupIdLibraryAndLocalAccess) {
  EXPECT_EQ(ok("get_app_version"), "2.2.15");
  EXPECT_TRUE(ok("get_setup_id").is_null());
  EXPECT_EQ(ok("is_library_available", {{"library", "libc.so.6"}}), true);
  // The slash alone refuses this name, whether or not such a file exists.
  EXPECT_EQ(ok("is_library_available", {{"library", "/lib/libc.so.6"}}), false);
  // The probe has to agree with the server's state: true exactly when a port number is reported.
  EXPECT_EQ(ok("probe_local_access"), ok("local_server_port").is_number());
}

TEST_F(SystemRows, OpeningFoldersRevealsAndNeverLaunches) {
  fs::create_directories(home / "docs");
  std::ofstream(home / "docs" / "run.sh") << "#!/bin/sh\n";
  EXPECT_TRUE(ok("open_file_explorer", {{"path", (home / "docs").string()}}).is_null());
  EXPECT_TRUE(ok("open_file_explorer", {{"path", (home / "docs" / "run.sh").string()}}).is_null());
  EXPECT_TRUE(ok("open_app_directory").is_null());
  // The folder and the script inside it both show the folder, so it appears twice. The list can be
  // compared at once because these commands wait for the opener to finish.
  EXPECT_EQ(opened(), (std::vector<std::string>{(home / "docs").string(), (home / "docs").string(),
                                                runner->app().app_data_dir().string()}));
}

TEST_F(SystemRows, PermissionSettingsKnownKindStartsAndUnknownKindIsReported) {
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  EXPECT_TRUE(ok("open_permission_settings", {{"kind", "local_network"}}).is_null());
  EXPECT_EQ(refused("open_permission_settings", {{"kind", "camera"}}), "unsupported permission kind 'camera' on linux");
  // Fatal, because with no such report the loop below would check nothing and still pass.
  ASSERT_EQ(recorder.count("permissions", "open_settings_unsupported_kind"), 1u);
  for (const auto& r : recorder.reports()) {
    if (!r.message.ends_with("permissions.open_settings_unsupported_kind")) continue;
    EXPECT_EQ(r.tags.at("feature"), "permissions-tab");
    EXPECT_EQ(r.tags.at("kind"), "camera");
  }
  // Polled, since the answer may arrive before the opener has written its line. A single entry
  // also means the refused kind had opened nothing.
  EXPECT_TRUE(platform::async::testing::eventually([&] { return opened().size() == 1; }));
  EXPECT_EQ(opened().at(0),
            "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_LocalNetwork");
}

TEST_F(SystemRows, ShellBlockWrittenAndCleared) {
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  // The last line has no line feed, so the writer must add one before the marker or the two would
  // run together.
  std::ofstream(home / ".bash_profile") << "alias ll='ls -l'";
  EXPECT_TRUE(
      ok("launch_claude_code_with_config",
         {{"apiUrl", "http://127.0.0.1:1234"},
          {"apiKey", "k'ey"},
          {"bigModel", nullptr},
          {"customEnvVars", json::array({{{"key", "BAD-NAME"}, {"value", "x"}}, {{"key", "OK"}, {"value", "1"}}})}})
          .is_null());
  // A quote inside a value closes the quoted text, adds an escaped quote and opens it again: k'ey
  // becomes 'k'\''ey'. The null model gives no line, and BAD-NAME is left out because a hyphen
  // cannot be part of a shell variable name.
  EXPECT_EQ(read_profile(home / ".bash_profile"),
            "alias ll='ls -l'\n" + std::string(kEnvBlockMarker) +
                "\nexport ANTHROPIC_BASE_URL='http://127.0.0.1:1234'\nexport ANTHROPIC_AUTH_TOKEN='k'\\''ey'\n"
                "export OK='1'\n\n" +
                std::string(kEnvBlockMarker) + "\n");
  // The log names the endpoint and the file, never the key or the models.
  const auto lines = recorder.targeted_log_lines();
  const std::string target(kLogTarget);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "INFO " + target + " Launching Claude Code with API URL: http://127.0.0.1:1234"),
            lines.end())
      << testing::PrintToString(lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "INFO " + target + " Detected shell: bash, writing env to: " + (home / ".bash_profile").string()),
            lines.end());
  // The key is looked for in its raw form, as the page sent it.
  EXPECT_EQ(recorder.log_count("k'ey"), 0u);
  EXPECT_TRUE(ok("clear_claude_code_env").is_null());
  // Clearing takes away the markers, the blank line before the closing one and the two ANTHROPIC
  // exports, while the custom OK line stays.
  EXPECT_EQ(read_profile(home / ".bash_profile"), "alias ll='ls -l'\nexport OK='1'\n");
  // The custom pairs are a required argument, even when there are none, and the error names the
  // one that is absent.
  EXPECT_NE(refused("launch_claude_code_with_config", {{"apiUrl", "u"}}).get<std::string>().find("customEnvVars"),
            std::string::npos);
}

// A value with a byte a shell line cannot carry would break the file (a line
// feed leaves an open quote once the block is cleared): the whole call is
// refused before the file is read, and the file stays as it was.
TEST_F(SystemRows, AControlCharacterInAValueIsRefusedAndNothingIsWritten) {
  // Starts from a file that already holds a block, so a partial rewrite or a mere clearing would
  // show as a difference.
  const fs::path profile = home / ".bash_profile";
  const std::string before = "alias ll='ls -l'\n" + std::string(kEnvBlockMarker) +
                             "\nexport ANTHROPIC_BASE_URL='http://old'\n\n" + std::string(kEnvBlockMarker) + "\n";
  // Pairs the argument the page sends with the shell variable that the refusal names.
  struct Field {
    const char* key;  // "custom": the value of a custom pair named MY_VAR
    const char* name;
  } fields[] = {
      {"apiUrl", "ANTHROPIC_BASE_URL"},
      {"apiKey", "ANTHROPIC_AUTH_TOKEN"},
      {"mediumModel", "ANTHROPIC_DEFAULT_SONNET_MODEL"},
      {"custom", "MY_VAR"},
  };
  // The NUL string is built by count, because a "\0" literal would end at once and give an empty
  // string. Three bytes and four fields make twelve rounds.
  for (const std::string& bad : {std::string("\n"), std::string("\r"), std::string(1, '\0')}) {
    for (const auto& f : fields) {
      const std::string label = fmt::format("{} {:?}", f.key, bad);
      { std::ofstream(profile, std::ios::binary | std::ios::trunc) << before; }
      // The mode is put back to 0644 in each round. A write of the block would narrow it to 0600,
      // so the check below notices even a rewrite with the same content.
      ASSERT_EQ(::chmod(profile.c_str(), 0644), 0);
      // The byte sits in the middle, where trimming the ends of a value could not hide it.
      const std::string value = "http://x" + bad + "y";
      json args = {{"apiUrl", "http://127.0.0.1:1234"},
                   {"customEnvVars", json::array({{{"key", "OK"}, {"value", "1"}}})}};
      if (std::string_view(f.key) == "custom") {
        args["customEnvVars"].push_back({{"key", "MY_VAR"}, {"value", value}});
      } else {
        // For apiUrl this replaces the valid address set above; for the key and the model it adds
        // a field.
        args[f.key] = value;
      }
      EXPECT_EQ(refused("launch_claude_code_with_config", args),
                json(fmt::format("{} holds a control character; nothing was written", f.name)))
          << label;
      EXPECT_EQ(read_profile(profile), before) << label;
      struct stat st {};
      ASSERT_EQ(::stat(profile.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u) << label;
    }
  }
  // DEL, 0x7F, lies outside the low control range and is refused as well.
  EXPECT_EQ(refused("launch_claude_code_with_config",
                    {{"apiUrl", "u"}, {"customEnvVars", json::array({{{"key", "DEL"}, {"value", "a\x7f"}}})}}),
            json("DEL holds a control character; nothing was written"));
  EXPECT_EQ(read_profile(profile), before);

  // A pair the block skips for its name is never written, so its value does not matter.
  EXPECT_TRUE(
      ok("launch_claude_code_with_config",
         {{"apiUrl", "u"},
          {"customEnvVars", json::array({{{"key", "BAD-NAME"}, {"value", "a\nb"}}, {{"key", "OK"}, {"value", "1"}}})}})
          .is_null());
  // The old block is replaced, but the blank line that stood before its closing marker is kept,
  // hence the empty line after the alias. Without a key the token is "vesk".
  EXPECT_EQ(read_profile(profile), "alias ll='ls -l'\n\n" + std::string(kEnvBlockMarker) +
                                       "\nexport ANTHROPIC_BASE_URL='u'\nexport ANTHROPIC_AUTH_TOKEN='vesk'\n"
                                       "export OK='1'\n\n" +
                                       std::string(kEnvBlockMarker) + "\n");
}

// The token goes only into a file no other account reads; clearing it leaves
// the mode the user chose.
TEST_F(SystemRows, TheBlockMakesTheFilePrivateAndClearingKeepsItsMode) {
  const fs::path profile = home / ".bash_profile";
  { std::ofstream(profile, std::ios::binary) << "alias ll='ls -l'\nexport PATH=/x\n"; }
  ASSERT_EQ(::chmod(profile.c_str(), 0644), 0);
  // The mask takes in the set-id and sticky bits as well as the permissions, so a change to those
  // would show too.
  auto mode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(profile.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  EXPECT_TRUE(
      ok("launch_claude_code_with_config", {{"apiUrl", "u"}, {"apiKey", "secret"}, {"customEnvVars", json::array()}})
          .is_null());
  // 0644 without its group and other bits is 0600.
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(read_profile(profile), "alias ll='ls -l'\nexport PATH=/x\n" + std::string(kEnvBlockMarker) +
                                       "\nexport ANTHROPIC_BASE_URL='u'\nexport ANTHROPIC_AUTH_TOKEN='secret'\n\n" +
                                       std::string(kEnvBlockMarker) + "\n");
  // 0640 differs from both the first mode and the private one, so a clear that put back either
  // would be caught.
  ASSERT_EQ(::chmod(profile.c_str(), 0640), 0);
  EXPECT_TRUE(ok("clear_claude_code_env").is_null());
  EXPECT_EQ(mode(), 0640u);
  EXPECT_EQ(read_profile(profile), "alias ll='ls -l'\nexport PATH=/x\n");
}

TEST_F(SystemRows, LogsAreReadFromTheDataFolder) {
  // Asks the application for its data folder, the same source the log commands use.
  const fs::path logs = app::commands::get_vesk_data_folder_path() / "logs";
  fs::create_directories(logs);
  // Whatever the log writer holds, a known line goes at the end.
  { std::ofstream(logs / "app-2.2.15.log", std::ios::app) << "\nsigned in as someone@example.org"; }
  EXPECT_NE(ok("read_logs").get<std::string>().find("signed in as someone@example.org"), std::string::npos);
  // The same line must come back with the address replaced and the words around it untouched.
  const std::string tail = ok("read_redacted_log_tail").get<std::string>();
  EXPECT_NE(tail.find("signed in as [REDACTED:email]"), std::string::npos);
  EXPECT_EQ(tail.find("someone@example.org"), std::string::npos);
}

TEST_F(SystemRows, RelaunchAndAMoveRestartAfterAnswering) {
  ok("relaunch");
  // Checked at once: relaunch runs the hook inside the call, so the count has risen before the
  // answer arrives.
  EXPECT_EQ(restarts, 1);
  const fs::path target = home / "moved";
  EXPECT_TRUE(ok("change_app_data_folder", {{"newDataFolder", target.string()}}).is_null());
  // Polled, because this restart is expected after the answer and may not have run yet.
  EXPECT_TRUE(platform::async::testing::eventually([&] { return restarts == 2; }));
  EXPECT_EQ(app::commands::get_app_configurations().data_folder, target.string());
  // The first move made "moved" the current data folder, so "moved/sub" now lies inside it and is
  // refused.
  EXPECT_EQ(refused("change_app_data_folder", {{"newDataFolder", (target / "sub").string()}}),
            "New data folder cannot be a subdirectory of the current data folder");
  // The refused move asks for no restart, so the count stays where the first move left it.
  EXPECT_EQ(restarts, 2);
}

}  // namespace
}  // namespace app_lib::core::system::commands
