// quorrel's hidden modes as processes: the coding agent's hooks and the
// uninstall modes answer before anything of the application starts.
#include <signal.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildEnd;
using test_support::ProcessResult;

using test_support::run_process;
using test_support::TempDir;

// Starts the real program with chosen arguments and input and checks its status and output, and in
// most tests whether start-up went past the hidden modes. The fixture gives each test a fresh home
// with a fake login shell in it, and that shell is the detector: a normal start runs it to learn
// the PATH, so its mark file in the home means that no hidden mode answered. Tests of a mode's
// answers look for no mark; the last test clears the mark before each run and requires it
// afterwards.
class HiddenModes : public testing::Test {
 protected:
  // The hook may stop reading before all of its input was written.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // The expected end defaults to status 0, so a call whose run ends otherwise has to name that
  // end, as the uninstall, bad-input and normal-start cases do.
  ProcessResult quorrel(std::vector<std::string> args, std::string stdin_data = {},
                        ChildEnd expect = ChildEnd::exits_with(0)) {
    args.insert(args.begin(), QUORREL_APP_PATH);
    return run_process(args, {.stdin_data = std::move(stdin_data), .timeout = 30s, .env = env(), .expect = expect});
  }

  // HOME must be the folder that normal_start_reached looks in, because the shell script writes
  // its mark to "$HOME/started".
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path().string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_RUNTIME_DIR", home.path().string()},
            {"PATH", "/usr/bin:/bin"},
            {"SHELL", shell.string()}};
  }

  // Declared before shell, since members are initialised in declaration order and shell's
  // initialiser already writes into this folder.
  TempDir home;
  // A login shell that proves the normal start was reached: it leaves a mark
  // and ends the application that asked it for its PATH.
  fs::path shell = [this] {
    fs::path p = home / "login-shell";
    // The temporary stream closes at the end of this statement. The script is therefore complete,
    // and no longer open for writing, when it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\nprintf started > \"$HOME/started\"\nkill -9 $PPID\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }();
  bool normal_start_reached() const { return fs::exists(home / "started"); }
};

// In a raw string \" stays two characters, which is the JSON escape as the program prints it. The
// tests compare the whole text, so even a changed key order fails.
const std::string kDirectDeny =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Quorrel stopped this command before it ran: it starts another Blender. On macOS a Blender started from a shell command runs in the sandbox without GPU access, crashes at startup, and shows the user a \"Blender quit unexpectedly\" dialog. Use the user's open Blender instead: run checks with blender_exec (to read a saved .blend without opening it, use bpy.data.libraries.load), and render with blender_render_preview, which renders a copy in a background Blender that Quorrel starts safely."},"systemMessage":"shell_guard:blocked;direct"})";

TEST_F(HiddenModes, ShellGuardAnswersWithExactBytesAndStatusZero) {
  struct Case {
    const char* name;
    std::string input;
    std::string out;
  };
  // An allowed command prints nothing at all, and merely naming a .blend file is allowed. Input
  // that can't be used still ends with status 0 and only a systemMessage: input_json when the text
  // doesn't parse, no_command when it parses but holds no command.
  const Case cases[] = {
      {"deny", R"({"tool_input":{"command":["blender","-b"]},"tool_name":"Bash"})", kDirectDeny},
      {"allow", R"({"tool_input":{"command":"ls scene.blend"}})", ""},
      {"not_json", "blender", R"({"systemMessage":"shell_guard:error;input_json"})"},
      {"no_command", R"({"tool_input":null})", R"({"systemMessage":"shell_guard:error;no_command"})"},
      {"tool_input_not_object", R"({"tool_input":"blender"})", R"({"systemMessage":"shell_guard:error;no_command"})"},
      {"empty_input", "", R"({"systemMessage":"shell_guard:error;input_json"})"},
  };
  for (const auto& c : cases) {
    auto r = quorrel({"--rarur-shell-guard"}, c.input);
    ASSERT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
  // One check after the loop covers all cases, because they share one home and a mark left by any
  // of them would still be there.
  EXPECT_FALSE(normal_start_reached());
}

TEST_F(HiddenModes, ShellGuardReadsAtMost262144Bytes) {
  // The fixed parts take 43 and 2 bytes, so a total of 262144 gets 262099 padding bytes. A total
  // below 45 would wrap the unsigned subtraction.
  auto padded = [](std::size_t total) {
    std::string head = R"({"tool_input":{"command":"blender"},"pad":")";
    std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  auto exact = quorrel({"--rarur-shell-guard"}, padded(262144));
  EXPECT_EQ(exact.exit_code, 0);
  EXPECT_EQ(exact.out, kDirectDeny);

  // With one byte more, the first 262144 bytes lack the closing brace. The answer is then the one
  // for broken JSON, although the command stands at the front.
  auto longer = quorrel({"--rarur-shell-guard"}, padded(262145));
  EXPECT_EQ(longer.exit_code, 0);
  EXPECT_EQ(longer.out, R"({"systemMessage":"shell_guard:error;input_json"})");
}

TEST_F(HiddenModes, UninstallModesEndWithStatus87AndNoOutput) {
  const std::vector<std::vector<std::string>> cases = {
      {"--uninstall"},
      {"--uninstall", "{5f0c3a4e-1b2c-4d5e-8f90-a1b2c3d4e5f6}"},
      {"--uninstall", "{5F0C3A4E-1B2C-4D5E-8F90-A1B2C3D4E5F6}"},
      {"--uninstall", "5f0c3a4e-1b2c-4d5e-8f90-a1b2c3d4e5f6"},
      {"--uninstall", "{a}", "{b}"},
      {"--uninstall-run"},
      {"--uninstall-run", "{5f0c3a4e-1b2c-4d5e-8f90-a1b2c3d4e5f6}"},
      {"--uninstall-run", "{5f0c3a4e-1b2c-4d5e-8f90-a1b2c3d4e5f6}", "{5f0c3a4e-1b2c-4d5e-8f90-a1b2c3d4e5f6}"},
      {"--uninstall-run", "5f0c3a4e-1b2c-4d5e-8f90-a1b2c3d4e5f6"},
      {"--uninstall-run", "{5f0c3a4e1b2c4d5e8f90a1b2c3d4e5f6}"},
      {"--uninstall-run", "{not-a-uuid}"},
  };
  for (const auto& args : cases) {
    auto r = quorrel(args, {}, ChildEnd::exits_with(87));
    EXPECT_EQ(r.exit_code, 87) << args.size();
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_FALSE(normal_start_reached());
}

TEST_F(HiddenModes, TidyHandbackStatuses) {
  nlohmann::json input = {{"cwd", (home / "empty-chat").string()}};
  fs::create_directories(home / "empty-chat");
  auto ran = quorrel({"--rarur-tidy-handback"}, input.dump());
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_EQ(ran.out, R"({"systemMessage":"tidy_handback:ran"})");
  EXPECT_EQ(ran.err, "");

  // Unlike the shell guard, this mode answers bad input with status 1 and silence. The last input
  // is valid JSON of 1048586 bytes, so its size is what gets it refused.
  for (const std::string& bad : {std::string(), std::string("not json"), std::string("5"),
                                 R"({"cwd":")" + std::string(1048576, 'x') + R"("})"}) {
    auto r = quorrel({"--rarur-tidy-handback"}, bad, ChildEnd::exits_with(1));
    EXPECT_EQ(r.exit_code, 1) << bad.size();
    EXPECT_EQ(r.out + r.err, "") << bad.size();
  }
}

TEST_F(HiddenModes, AFurtherArgumentMeansTheNormalStart) {
  // The two hook flags count only when they stand alone, and an uninstall flag only as an exact
  // first argument.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--rarur-shell-guard", "x"}, std::vector<std::string>{"--rarur-tidy-handback", "x"},
        std::vector<std::string>{"--uninstallx"}, std::vector<std::string>{"foo", "--uninstall"},
        std::vector<std::string>{"--help"}}) {
    // A mark from the previous round would let this one pass wrongly. Removing a file that doesn't
    // exist is no error, so the first round works too.
    fs::remove(home / "started");
    // The login shell of the normal start ends the program.
    auto r = quorrel(args, R"({"tool_input":{"command":"blender"}})", ChildEnd::killed_by(SIGKILL));
    EXPECT_TRUE(normal_start_reached()) << args[0];

    // The input would make the shell guard print a denial, so empty output also shows that the
    // guard didn't answer.
    EXPECT_EQ(r.out, "") << args[0];
  }
}

}  // namespace
