/*
 * Exercises the handback pipeline stage by stage, then whole. Table-driven cases check how a
 * closing question is recognised and how later transcript lines keep or clear the last assistant
 * text; single tests cover text cleaning, the folder listing and the layout and size limit of the
 * built text. Small helpers compose transcript lines as raw JSON and write them into a temporary
 * folder, so the scanner reads real files. The last group feeds complete inputs to
 * answer_for_input and compares the answer, which ties the separately tested stages together.
 */
#include "src/core/rarur_process/tidy_handback.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace app_lib::core::rarur_process::tidy_handback {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// U+2026 as its three UTF-8 bytes. Expected strings below use it wherever text was shortened.
const std::string kEllipsis = "\xE2\x80\xA6";

// Counts copies, not bytes: repeating a three-byte character 5000 times gives 15,000 bytes, which
// the size tests rely on.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Creates missing parent folders, so a test can name a nested path directly. The temporary stream
// is closed at the end of its statement, so the bytes are written out before a test reads the
// file, and binary mode keeps line feeds as given.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct QuestionCase {
  const char* name;
  std::string text;
  bool question;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failures; without
// it the struct would be dumped as raw bytes.
void PrintTo(const QuestionCase& c, std::ostream* os) { *os << c.name; }

class OpenQuestion : public testing::TestWithParam<QuestionCase> {};

TEST_P(OpenQuestion, RecognisesAQuestionAtTheEnd) {
  const auto& c = GetParam();
  // Compares presence alone, so the table settles whether a text counts as a question, not which
  // text is returned.
  EXPECT_EQ(open_question(c.text).has_value(), c.question);
}

// The list cases mark the borders of the rule. Lettered options count even without a question
// mark, while numbered items or bullets need a question above them: "Which one?" with two numbered
// items passes, with a single bullet it does not, and a text made of bullets alone fails although
// one ends in "?". Closing quotes or asterisks after the mark are tolerated, a full stop is not.
INSTANTIATE_TEST_SUITE_P(
    Texts, OpenQuestion,
    testing::Values(QuestionCase{"plain", "Shall I go on?", true},
                    QuestionCase{"bold_after_mark", "Shall I go on?**", true},
                    QuestionCase{"closing_quote",
                                 "He asked \xE2\x80\x9C"
                                 "why?\xE2\x80\x9D",
                                 true},
                    QuestionCase{"full_stop_after_mark", "Shall I go on?.", false},
                    QuestionCase{"fullwidth", "\xE7\xBB\xA7\xE7\xBB\xAD\xEF\xBC\x9F", true},
                    QuestionCase{"lettered_options", "Pick one:\nA) red\nB) blue", true},
                    QuestionCase{"bold_lettered_options", "Pick:\n**(a)** red\n**(b)** blue", true},
                    QuestionCase{"numbered_without_question", "Steps:\n1. one\n2. two", false},
                    QuestionCase{"numbered_after_question", "Which one?\n1. one\n2. two", true},
                    QuestionCase{"single_bullet_after_question", "Which one?\n- only", false},
                    QuestionCase{"bullets_are_everything", "- a?\n- b", false},
                    QuestionCase{"trailing_blank_lines", "Go?\n\n  \n", true}, QuestionCase{"empty", "  \n ", false}));

// Both texts are 1,501 characters, one over what is kept. In the first, 10 + 1 + 1,489 + 1, the
// last 1,500 characters still start with nine x, and the partial line up to the line feed is
// dropped too. The second has no line feed to cut at, so exactly its last 1,500 characters remain,
// 1,499 z and the mark.
TEST(OpenQuestion, LongQuestionKeepsItsTailAfterTheFirstLineFeed) {
  std::string text = repeat("x", 10) + "\n" + repeat("y", 1489) + "?";  // 1,501 characters
  auto q = open_question(text);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, kEllipsis + "\n" + repeat("y", 1489) + "?");
  std::string no_lf = repeat("z", 1500) + "?";
  EXPECT_EQ(*open_question(no_lf), kEllipsis + "\n" + repeat("z", 1499) + "?");
}

TEST(TextHygiene, CleanCapAndDisplayPath) {
  // With newlines off, the tab becomes a space, while the line feed, the control byte and the
  // three-byte U+202E (a text direction override) each become one U+FFFD. The literals are split
  // because a hex escape would otherwise swallow a following "c" or "d" as another digit.
  EXPECT_EQ(clean("a\tb\nc\x01\xE2\x80\xAE"
                  "d",
                  false),
            "a b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\xEF\xBF\xBD"
            "d");
  EXPECT_EQ(clean("a\nb", true), "a\nb");
  // The limit is 240 characters including the ellipsis: 240 pass unchanged, while 60 + 240 = 300
  // shrink to the ellipsis and the last 239. Keeping the end preserves a file name's extension.
  EXPECT_EQ(cap_name(repeat("a", 240)), repeat("a", 240));
  EXPECT_EQ(cap_name(repeat("a", 60) + repeat("b", 240)), kEllipsis + repeat("b", 239));
  // The Windows long-path prefix is removed where an ordinary spelling exists: the UNC form
  // regains its two leading backslashes and the drive form starts at its letter. A prefix followed
  // by neither stays whole, as does a POSIX path.
  EXPECT_EQ(display_path(R"(\\?\UNC\srv\share)"), R"(\\srv\share)");
  EXPECT_EQ(display_path(R"(\\?\C:\x)"), R"(C:\x)");
  EXPECT_EQ(display_path(R"(\\?\pipe)"), R"(\\?\pipe)");
  EXPECT_EQ(display_path("/tmp/a"), "/tmp/a");
}

// Transcript lines in the agent's own format.
std::string user_text(std::string_view text) {
  // The text goes through dump() because it may hold quotes, as image tags do, and would break the
  // line otherwise. The surrounding JSON must stay free of spaces after colons and commas: the
  // case spaced_keys_not_recognised shows that a spaced event line is passed over.
  return R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":)" +
         nlohmann::json(text).dump() + "}]}}";
}
std::string assistant_text(std::string_view text) {
  return R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":)" +
         nlohmann::json(text).dump() + "}]}}";
}
std::string image_tag(const std::string& path) { return "<image name=[Image #1] path=\"" + path + "\">"; }
const std::string kUserMessage = R"({"type":"event_msg","payload":{"type":"user_message","message":"hi"}})";
const std::string kTurnAborted = R"({"type":"event_msg","payload":{"type":"turn_aborted"}})";
// The name is pasted in unescaped, so it must not contain quotes or backslashes. The namespace
// member is what separates the two send_message cases below.
std::string tool_call(std::string_view name, bool with_namespace) {
  return std::string(R"({"type":"response_item","payload":{"type":"function_call","name":")") + std::string(name) +
         "\"" + (with_namespace ? R"(,"namespace":"mcp")" : "") + "}}";
}

// One transcript, oldest line first, and the assistant text expected to survive it; an empty
// last_text means a later line cleared it.
struct ScanCase {
  const char* name;
  std::vector<std::string> lines;
  std::optional<std::string> last_text;
};
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class TranscriptScan : public testing::TestWithParam<ScanCase> {};

TEST_P(TranscriptScan, KeepsOrClearsTheLastAssistantText) {
  const auto& c = GetParam();
  TempDir dir;
  std::string text;
  // Ends each line with a line feed, the last one included, so no case depends on how an
  // unfinished final line is treated.
  for (const auto& l : c.lines) text += l + "\n";
  write_file(dir / "rollout.jsonl", text);
  HandbackFacts flags;
  auto facts = read_transcript_lines(dir / "rollout.jsonl", flags);
  EXPECT_EQ(facts.last_assistant_text, c.last_text);
  // A line that cannot be read inside a readable file must not raise either flag; those concern
  // the file and the scan as a whole.
  EXPECT_FALSE(flags.transcript_cut || flags.transcript_unread);
}

// Every case starts from "Go?", so the expected value shows what the following line did. A user
// message, an aborted turn or an ordinary tool call clears it, since the question is then no
// longer the last thing that happened. A tool call with an unreadable name clears as well, whereas
// an assistant message with a repeated role is ignored and "Go?" stays, not "Later".
INSTANTIATE_TEST_SUITE_P(
    Rules, TranscriptScan,
    testing::Values(
        ScanCase{"question_kept", {assistant_text("Go?")}, "Go?"},
        ScanCase{"user_message_clears", {assistant_text("Go?"), kUserMessage}, std::nullopt},
        ScanCase{"turn_aborted_clears", {assistant_text("Go?"), kTurnAborted}, std::nullopt},
        ScanCase{"send_message_without_namespace_keeps",
                 {assistant_text("Go?"), tool_call("send_message_to_user_async", false)},
                 "Go?"},
        ScanCase{"send_message_with_namespace_clears",
                 {assistant_text("Go?"), tool_call("send_message_to_user_async", true)},
                 std::nullopt},
        ScanCase{"other_tool_clears", {assistant_text("Go?"), tool_call("shell", false)}, std::nullopt},
        ScanCase{"unreadable_tool_call_clears",
                 {assistant_text("Go?"), R"({"type":"response_item","payload":{"type":"function_call","name":5}})"},
                 std::nullopt},
        ScanCase{
            "compaction_output_tool_call_keeps",
            {assistant_text("Go?"),
             R"({"type":"response_item","payload":{"type":"function_call","name":"x"},"metadata":{"compaction_output":true}})"},
            "Go?"},
        ScanCase{"whitespace_only_message_leaves_earlier", {assistant_text("Go?"), assistant_text(" \n ")}, "Go?"},
        ScanCase{"item_completed_user_message_clears",
                 {assistant_text("Go?"),
                  R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"UserMessage"}}})"},
                 std::nullopt},
        ScanCase{"item_completed_other_item_keeps",
                 {assistant_text("Go?"),
                  R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"AgentMessage"}}})"},
                 "Go?"},
        ScanCase{"spaced_keys_not_recognised",
                 {assistant_text("Go?"), R"({"type": "event_msg", "payload": {"type": "user_message"}})"},
                 "Go?"},
        ScanCase{
            "duplicate_role_is_unreadable",
            {assistant_text("Go?"),
             R"({"type":"response_item","payload":{"type":"message","role":"assistant","role":"assistant","content":[{"type":"output_text","text":"Later"}]}})"},
            "Go?"}));

// An image used twice ranks by its latest use: a, b, a read from the end gives a, then b, and the
// remaining a is a repeat. Plain user text adds nothing.
TEST(TranscriptScan, ImagesAreNewestFirstWithoutRepeats) {
  TempDir dir;
  std::string text = user_text(image_tag("/a.png")) + "\n" + user_text(image_tag("/b.png")) + "\n" +
                     user_text(image_tag("/a.png")) + "\n" + user_text("plain text") + "\n";
  write_file(dir / "t.jsonl", text);
  HandbackFacts flags;
  auto facts = read_transcript_lines(dir / "t.jsonl", flags);
  EXPECT_EQ(facts.images, (std::vector<std::string>{"/a.png", "/b.png"}));
}

TEST(TranscriptScan, MissingFileAndDeadline) {
  TempDir dir;
  HandbackFacts flags;
  read_transcript_lines(dir / "missing.jsonl", flags);
  EXPECT_TRUE(flags.transcript_unread);

  write_file(dir / "t.jsonl", assistant_text("Go?") + "\n");
  HandbackFacts cut;
  // A zero budget has run out as soon as the file is opened, so even this one-line transcript
  // counts as cut and its text is not reported.
  auto facts = read_transcript_lines(dir / "t.jsonl", cut, std::chrono::seconds(0));
  EXPECT_TRUE(cut.transcript_cut);
  EXPECT_FALSE(facts.last_assistant_text);
}

// Of six entries two are expected. The dot file, the node_modules content and the symbolic link
// are left out, and depth ends at two folders: d1/d2/b.txt is listed, d1/d2/d3/too_deep.txt is
// not.
TEST(ListChatFiles, SkipsHiddenAndDeepEntriesAndStopsAfterTwoThousand) {
  TempDir dir;
  write_file(dir / "a.txt", "x");
  write_file(dir / ".hidden", "x");
  write_file(dir / "node_modules/m.js", "x");
  write_file(dir / "d1/d2/b.txt", "x");
  write_file(dir / "d1/d2/d3/too_deep.txt", "x");
  fs::create_symlink(dir / "a.txt", dir / "link.txt");
  HandbackFacts facts;
  list_chat_files(dir.path(), facts);
  std::vector<std::string> files = facts.files;
  // The list comes newest first, but files written this quickly can share a timestamp, so the
  // comparison must not depend on their order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "d1/d2/b.txt"}));
  EXPECT_FALSE(facts.file_walk_cut);
  EXPECT_EQ(facts.folder_label, dir.path().string());

  TempDir big;
  // One file more than the walk visits, which is enough to raise the cut flag. The list itself has
  // its own, lower limit of 500.
  for (int i = 0; i < 2001; ++i) write_file(big / ("f" + std::to_string(i)), "");
  HandbackFacts many;
  list_chat_files(big.path(), many);
  EXPECT_TRUE(many.file_walk_cut);
  EXPECT_EQ(many.files.size(), 500u);

  HandbackFacts missing;
  list_chat_files(dir / "nope", missing);
  EXPECT_TRUE(missing.folder_unread);
}

// A folder label alone is no reason to answer; it merely names the folder in the files heading.
TEST(BuildHandback, NothingToHandBack) {
  HandbackFacts facts;
  facts.folder_label = "/x";
  EXPECT_FALSE(build_handback(facts));
}

TEST(BuildHandback, SectionsInOrder) {
  HandbackFacts facts;
  facts.images = {"/i.png"};
  // The tab and the mixed line ends check that names and the question are cleaned while building.
  // The tab turns into a space, the carriage return disappears, and the empty line is quoted as a
  // bare ">" without a trailing space.
  facts.files = {"a\tb.txt"};
  facts.folder_label = "/chat";
  facts.question = "Which?\r\n\nA";
  EXPECT_EQ(*build_handback(facts),
            "This chat was just compacted. These details come from the chat history and its folder; the summary may "
            "have left them out.\n\nImages the user attached, newest first:\n- /i.png\n\nFiles in the chat folder "
            "(/chat), newest first:\n- a b.txt\n\nYour last message to the user, which ended with a question:\n> "
            "Which?\n>\n> A");
}

// Each image line takes 105 or 106 bytes with its dash and line feed, about 10,590 for all 100, so
// the images alone exceed 9,600. The shortening must fall on them: the ten short file names
// remain, and the line telling how many were dropped must not follow "- f9".
TEST(BuildHandback, TooLongTextDropsItemsFromTheHeavierListAndSaysHowMany) {
  HandbackFacts facts;
  for (int i = 0; i < 100; ++i) facts.images.push_back("/" + repeat("i", 100) + std::to_string(i));
  for (int i = 0; i < 10; ++i) facts.files.push_back("f" + std::to_string(i));
  auto text = *build_handback(facts);
  EXPECT_LE(text.size(), 9600u);
  EXPECT_NE(text.find("- f9"), std::string::npos);  // the lighter list stays whole
  EXPECT_NE(text.find("\n- " + kEllipsis + " and "), std::string::npos);
  EXPECT_EQ(text.find("- f9\n- " + kEllipsis), std::string::npos);
}

// With no list items to drop, the question itself is cut. Each character takes three bytes, so
// backing up to a boundary costs at most two: 9,598 is the lowest acceptable size.
TEST(BuildHandback, WithBothListsEmptyOnlyTheCutRemains) {
  HandbackFacts facts;
  facts.question = repeat("\xE2\x82\xAC", 5000);  // 15,000 bytes
  auto text = *build_handback(facts);
  EXPECT_LE(text.size(), 9600u);
  EXPECT_GE(text.size(), 9598u);
  EXPECT_TRUE(text.ends_with("\xE2\x82\xAC"));  // cut on a character boundary
}

// A missing transcript_path and a path to a missing file are different outcomes: the first answers
// plainly, the second adds transcript_unread. Both still answer, since an empty result is reserved
// for unreadable input.
TEST(AnswerForInput, EmptyObjectInAnEmptyFolderRunsWithoutHandback) {
  TempDir dir;
  nlohmann::json in = {{"cwd", dir.path().string()}};
  EXPECT_EQ(answer_for_input(in.dump()), R"({"systemMessage":"tidy_handback:ran"})");
  nlohmann::json missing = {{"cwd", dir.path().string()}, {"transcript_path", (dir / "nope").string()}};
  EXPECT_EQ(answer_for_input(missing.dump()), R"({"systemMessage":"tidy_handback:ran;transcript_unread"})");
}

// Nothing ever writes to the FIFO: a hook that waited on it would never answer.
TEST(AnswerForInput, AFifoOrAFolderAtTheTranscriptPathIsNotRead) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.jsonl");
  // The working folder is kept apart from the FIFO and the folder, and empty, so nothing is handed
  // back and the answer can be compared as one exact string.
  fs::create_directory(dir / "chat");
  for (const char* name : {"fifo.jsonl", "folder.jsonl"}) {
    nlohmann::json in = {{"cwd", (dir / "chat").string()}, {"transcript_path", (dir / name).string()}};
    EXPECT_EQ(answer_for_input(in.dump()), R"({"systemMessage":"tidy_handback:ran;transcript_unread"})") << name;
  }
}

TEST(AnswerForInput, UnreadableInputs) {
  // Besides broken JSON, these cover valid JSON that is not an object, a cwd of the wrong type, a
  // repeated cwd and extra text after a complete object.
  for (const char* bad : {"", "not json", "\"text\"", "5", R"({"cwd":5})", R"({"cwd":"/a","cwd":"/b"})", "{} x"}) {
    EXPECT_FALSE(answer_for_input(bad)) << bad;
  }
}

TEST(AnswerForInput, HandsBackExistingImagesFilesAndTheQuestion) {
  TempDir dir;
  write_file(dir / "chat/scene.py", "x");
  write_file(dir / "img/kept.png", "x");
  // deleted.png is mentioned in the transcript but never created on disk, so it must be missing
  // from the answer. The transcript and images lie outside the chat folder, which leaves scene.py
  // as its one file.
  std::string transcript = user_text(image_tag((dir / "img/kept.png").string())) + "\n" +
                           user_text(image_tag((dir / "img/deleted.png").string())) + "\n" +
                           assistant_text("Done. Should I render it?") + "\n";
  write_file(dir / "t.jsonl", transcript);
  nlohmann::json in = {{"cwd", (dir / "chat").string()}, {"transcript_path", (dir / "t.jsonl").string()}};
  auto out = nlohmann::json::parse(*answer_for_input(in.dump()));
  std::string context = out["hookSpecificOutput"]["additionalContext"];
  EXPECT_EQ(out["hookSpecificOutput"]["hookEventName"], "SessionStart");
  EXPECT_NE(context.find("- " + (dir / "img/kept.png").string()), std::string::npos);
  EXPECT_EQ(context.find("deleted.png"), std::string::npos);
  EXPECT_NE(context.find("- scene.py"), std::string::npos);
  EXPECT_NE(context.find("> Done. Should I render it?"), std::string::npos);
}

}  // namespace
}  // namespace app_lib::core::rarur_process::tidy_handback
