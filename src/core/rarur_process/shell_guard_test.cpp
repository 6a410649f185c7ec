/*
 * Pins the hook's observable behaviour with two value-parameterized tables and a few single tests.
 * One table passes shell text to launch_in at depth 0 and compares the kind of launch found; the
 * other passes whole hook inputs to answer_for_input and compares the systemMessage of the reply.
 * The single tests cover what those results rest on: splitting text into commands, nesting depth,
 * the small word helpers and the exact bytes of the JSON. Everything works on strings in memory,
 * so no listed command is executed and no test depends on another.
 */
#include "src/core/rarur_process/shell_guard.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace app_lib::core::rarur_process::shell_guard {
namespace {

struct LaunchCase {
  const char* command;
  // Empty means that the command has to be allowed.
  std::optional<LaunchKind> kind;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// LaunchCase. Without it a failing row would be shown as the raw bytes of the struct instead of
// its command.
void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.command; }

class LaunchIn : public testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchIn, FindsTheKindOfLaunch) {
  const auto& c = GetParam();
  EXPECT_EQ(launch_in(c.command, 0), c.kind);
}

constexpr auto kDirect = LaunchKind::direct;
constexpr auto kOpen = LaunchKind::open;
constexpr auto kInterp = LaunchKind::interpreter;

// Many rows come in pairs that differ in one respect. `command blender` runs the program, while
// `command -v blender` only looks the name up. `$(...)` is substituted inside double quotes but is
// plain text inside single quotes. A here-document naming blender counts when bash reads it and
// not when cat does. Interpreter code needs a call that starts a process: os.system("blender -b")
// is reported, print("blender") is not.
INSTANTIATE_TEST_SUITE_P(
    Commands, LaunchIn,
    testing::Values(
        LaunchCase{"blender -b scene.blend", kDirect},
        LaunchCase{"/Applications/Blender.app/Contents/MacOS/Blender", kDirect},
        LaunchCase{"BLENDER --version", kDirect},
        LaunchCase{"B=/Applications/Blender.app/Contents/MacOS/Blender; $B", kDirect},
        LaunchCase{"B=/opt/blender; ${B} -b", kDirect}, LaunchCase{"ls ~/Desktop/scene.blend", std::nullopt},
        LaunchCase{"sudo -u me nice -n 5 caffeinate -w 123 timeout 10 blender", kDirect},
        LaunchCase{"env -S 'blender -b'", kDirect}, LaunchCase{"env --split-string='blender -b'", kDirect},
        LaunchCase{"env -u HOME -S'blender -b'", kDirect}, LaunchCase{"env FOO=1 blender", kDirect},
        LaunchCase{"command -v blender", std::nullopt}, LaunchCase{"command blender", kDirect},
        LaunchCase{"open -a Blender", kOpen}, LaunchCase{"open -a /Applications/Blender.app", kOpen},
        LaunchCase{"open scene.blend", kOpen}, LaunchCase{"open Blender.app", kOpen},
        LaunchCase{"open notes.txt", std::nullopt}, LaunchCase{"bash -lc 'blender -b x.blend'", kDirect},
        LaunchCase{"zsh <<< 'blender'", kDirect},
        LaunchCase{
            "python3 -c 'import subprocess; subprocess.run([\"/Applications/Blender.app/Contents/MacOS/Blender\"])'",
            kInterp},
        LaunchCase{"python3 -c 'import os; os.system(\"blender -b\")'", kInterp},
        LaunchCase{"python3 -c 'print(\"blender\")'", std::nullopt},
        LaunchCase{"python3 - <<'EOF'\nimport "
                   "subprocess\nsubprocess.run(['/Applications/Blender.app/Contents/MacOS/Blender'])\nEOF\n",
                   kInterp},
        LaunchCase{"cat <<-EOF\n\tblender\n\tEOF\n", std::nullopt},
        LaunchCase{"bash <<EOF\nblender -b\nEOF\n", kDirect}, LaunchCase{"echo \"$(blender --version)\"", kDirect},
        LaunchCase{"echo '$(blender --version)'", std::nullopt}, LaunchCase{"echo hi # blender", std::nullopt},
        LaunchCase{"blender > log.txt 2>&1", kDirect}, LaunchCase{"2> err.txt blender", kDirect},
        LaunchCase{"'blender' '-b'", kDirect}, LaunchCase{"if true; then blender; fi", kDirect},
        LaunchCase{"ls | blender -b", kDirect}, LaunchCase{"cd /tmp && exec -a x blender", kDirect},
        LaunchCase{"timeout -s KILL 10 blender", kDirect},
        LaunchCase{"node -e 'require(\"child_process\").spawn(\"blender\")'", kInterp},
        LaunchCase{"ruby -e 'puts \"blender\"'", std::nullopt}));

TEST(LaunchIn, NestingIsBoundedAtDepthThree) {
  // Four shells deep the innermost command is no longer examined.
  EXPECT_EQ(launch_in("bash -c \"bash -c 'blender'\"", 0), kDirect);
  // Depth 3 stands for text that already sits inside three shells; a command written there
  // directly is still recognised.
  EXPECT_EQ(launch_in("blender", 3), kDirect);
  // The text after -c would be one level further down, so it is not examined and the result is
  // empty.
  EXPECT_EQ(launch_in("bash -c blender", 3), std::nullopt);
}

TEST(SimpleCommands, HereDocumentBodyBecomesTheMarkerWordsText) {
  auto t = simple_commands("cat <<-EOF > out\n\tline one\n\t\tline two\n\tEOF\necho done");
  ASSERT_EQ(t.commands.size(), 2u);
  // The words are cat, the marker word and two for `> out`, so redirections stay in the list.
  // ASSERT ends the test on a mismatch, because indexing a shorter vector below would be
  // undefined.
  ASSERT_EQ(t.commands[0].size(), 4u);
  // The length is spelled out because a string built from the bare literal would end at its
  // leading NUL and be empty. 19 is the NUL plus two lines of nine bytes each, newline included.
  // The `<<-` form strips all leading tabs, which is why the second line loses both of its own.
  EXPECT_EQ(t.commands[0][1], std::string("\0line one\nline two\n", 19));
  EXPECT_EQ(t.commands[1], (std::vector<std::string>{"echo", "done"}));
}

TEST(SimpleCommands, EmptyQuotesStillMakeAWordAndNestedTextsAreCollected) {
  auto t = simple_commands("a '' \"x$(b (c))y\" `d`");
  ASSERT_EQ(t.commands.size(), 2u);
  // The text of a substitution also stays in the word that holds it, without its `$(` and `)`.
  EXPECT_EQ(t.commands[0], (std::vector<std::string>{"a", "", "xb (c)y"}));
  // The inner parentheses are balanced, so the text ends at the second `)` and not at the first.
  EXPECT_EQ(t.nested, (std::vector<std::string>{"b (c)"}));
  // Backquotes outside double quotes yield a command of their own instead of an entry in nested.
  EXPECT_EQ(t.commands[1], (std::vector<std::string>{"d"}));
}

TEST(Helpers, AssignmentExpandQuoteBasename) {
  // The split is at the first `=`; later ones belong to the value.
  EXPECT_EQ(assignment("A_1=x=y"), (std::pair<std::string, std::string>{"A_1", "x=y"}));
  // A name may not start with a digit, nor be empty as in the next check.
  EXPECT_EQ(assignment("1A=x"), std::nullopt);
  EXPECT_EQ(assignment("=x"), std::nullopt);
  std::map<std::string, std::string> vars{{"B", "/x/blender"}};
  EXPECT_EQ(expand("$B", vars), "/x/blender");
  EXPECT_EQ(expand("${B}", vars), "/x/blender");
  // An unknown variable leaves the word as it was, rather than turning it into an empty string.
  EXPECT_EQ(expand("$C", vars), "$C");
  // Only a word that is a variable reference as a whole is replaced; a reference after other text
  // stays.
  EXPECT_EQ(expand("x$B", vars), "x$B");
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote is added and the quoting is opened again.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(basename("/a/b/c"), "c");
  EXPECT_EQ(basename("c"), "c");
}

struct AnswerCase {
  const char* name;
  std::string input;
  std::string system_message;  // empty: no output
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class Answer : public testing::TestWithParam<AnswerCase> {};

TEST_P(Answer, WritesTheDecisionOrTheError) {
  const auto& c = GetParam();
  std::string out = answer_for_input(c.input);
  // Silence is how the hook allows a command, so the output must be empty rather than some JSON
  // that says yes.
  if (c.system_message.empty()) {
    EXPECT_EQ(out, "");
    return;
  }
  // parse throws on output that is not valid JSON, which fails the case as well.
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["systemMessage"], c.system_message);
}

// Array elements are joined without quoting: ["echo","x; blender"] reads as `echo x; blender`,
// whose second command is a launch. Input that is not exactly one JSON object, or that repeats
// tool_input, yields input_json; a well-formed object without a usable command yields no_command.
// An empty command string or an array of numbers alone is neither and gives no output.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Answer,
    testing::Values(
        AnswerCase{"string", R"({"tool_input":{"command":"blender -b"}})", "shell_guard:blocked;direct"},
        AnswerCase{"array_open", R"({"tool_input":{"command":["open","-a","Blender"]}})", "shell_guard:blocked;open"},
        AnswerCase{"array_with_number", R"({"tool_input":{"command":["blender",5,"-b"]}})",
                   "shell_guard:blocked;direct"},
        AnswerCase{"array_elements_are_joined_with_blanks", R"({"tool_input":{"command":["echo","x; blender"]}})",
                   "shell_guard:blocked;direct"},
        AnswerCase{"array_one_element_holding_the_command", R"({"tool_input":{"command":["blender -b scene.blend"]}})",
                   "shell_guard:blocked;direct"},
        AnswerCase{"array_one_element_open", R"({"tool_input":{"command":["open -a Blender"]}})",
                   "shell_guard:blocked;open"},
        AnswerCase{"array_only_numbers", R"({"tool_input":{"command":[5,6]}})", ""},
        AnswerCase{"empty_array", R"({"tool_input":{"command":[]}})", ""},
        AnswerCase{"empty_string", R"({"tool_input":{"command":""}})", ""},
        AnswerCase{"no_blend_word", R"({"tool_input":{"command":"ls"},"other":1})", ""},
        AnswerCase{"not_json", "blender", "shell_guard:error;input_json"},
        AnswerCase{"not_object", "[1]", "shell_guard:error;input_json"},
        AnswerCase{"trailing_data", R"({"tool_input":{"command":"ls"}} x)", "shell_guard:error;input_json"},
        AnswerCase{"tool_input_twice", R"({"tool_input":{"command":"ls"},"tool_input":{"command":"ls"}})",
                   "shell_guard:error;input_json"},
        AnswerCase{"tool_input_string", R"({"tool_input":"blender -b"})", "shell_guard:error;no_command"},
        AnswerCase{"tool_input_number", R"({"tool_input":5})", "shell_guard:error;no_command"},
        AnswerCase{"tool_input_array", R"({"tool_input":["blender"]})", "shell_guard:error;no_command"},
        AnswerCase{"no_tool_input", R"({})", "shell_guard:error;no_command"},
        AnswerCase{"null_tool_input", R"({"tool_input":null})", "shell_guard:error;no_command"},
        AnswerCase{"no_command", R"({"tool_input":{}})", "shell_guard:error;no_command"},
        AnswerCase{"command_number", R"({"tool_input":{"command":5}})", "shell_guard:error;no_command"}));

TEST(DenyJson, ExactBytesWithSortedKeysAndNoLineBreak) {
  // Compared as text and not as parsed JSON, since parsing would hide a changed key order or a
  // trailing line break.
  EXPECT_EQ(
      deny_json(LaunchKind::open),
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Quorrel stopped this command before it ran: opening Blender or a .blend file with `open` starts another Blender or replaces the scene in the user's open Blender. Use the user's open Blender instead: run checks with blender_exec (to read a saved .blend without opening it, use bpy.data.libraries.load), and render with blender_render_preview, which renders a copy in a background Blender that Quorrel starts safely."},"systemMessage":"shell_guard:blocked;open"})");
  EXPECT_EQ(error_json("stdin"), R"({"systemMessage":"shell_guard:error;stdin"})");
}

}  // namespace
}  // namespace app_lib::core::rarur_process::shell_guard
