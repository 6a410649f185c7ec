#include <fstream>

#include <gtest/gtest.h>

#include "src/core/blender/export_telemetry.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::blender::export_telemetry {
namespace {

namespace fs = std::filesystem;

void append(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary | std::ios::app) << bytes; }

class EngineLogTail : public ::testing::Test {
 protected:
  EngineLogTail() { tail.path = log; }
  NewLines read() {
    auto r = read_tail(tail);
    EXPECT_TRUE(r);
    return r ? *r : NewLines{};
  }
  test_support::TempDir dir;
  fs::path log = dir / "Editor.log";
  LogTail tail;
};

TEST_F(EngineLogTail, OnlyCompleteLinesWithTheOffsetOfTheirFirstByte) {
  append(log, "first\n");
  EXPECT_EQ(read().lines.size(), 1u);
  append(log, "abc");
  EXPECT_TRUE(read().lines.empty());
  append(log, "def\r\nG\\H.FBX\n");
  auto got = read();
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(got.lines[0], (std::pair<std::uint64_t, std::string>{6, "abcdef"}));
  EXPECT_EQ(got.lines[1], (std::pair<std::uint64_t, std::string>{14, "g/h.fbx"}));
  EXPECT_FALSE(got.reset);
  EXPECT_TRUE(read().lines.empty());  // unchanged: nothing new
}

TEST_F(EngineLogTail, TruncatedOrReplacedLogsStartAgain) {
  append(log, "one line of the old log\n");
  read();
  std::ofstream(log, std::ios::binary | std::ios::trunc) << "new\n";
  auto truncated = read();
  EXPECT_TRUE(truncated.reset);
  ASSERT_EQ(truncated.lines.size(), 1u);
  EXPECT_EQ(truncated.lines[0].first, 0u);
  // Another file of a larger size under the same name.
  fs::remove(log);
  append(log, "ne2\nmore lines here\n");
  auto replaced = read();
  EXPECT_TRUE(replaced.reset);
  ASSERT_EQ(replaced.lines.size(), 2u);
  EXPECT_EQ(replaced.lines[0].second, "ne2");
}

TEST_F(EngineLogTail, FourMebibytesPerPass) {
  const std::string line(1023, 'x');
  std::string block;
  for (int i = 0; i < 1024; ++i) block += line + "\n";
  for (int i = 0; i < 10; ++i) append(log, block);  // 10 MiB
  EXPECT_EQ(read().lines.size(), 4096u);
  EXPECT_EQ(tail.offset, 4u << 20);
  EXPECT_EQ(read().lines.size(), 4096u);
  EXPECT_EQ(read().lines.size(), 2048u);
}

TEST_F(EngineLogTail, AnEndlessLineIsDroppedAWholeLongLineIsKept) {
  append(log, std::string(70000, 'a') + "\n");
  auto whole = read();
  ASSERT_EQ(whole.lines.size(), 1u);
  EXPECT_EQ(whole.lines[0].second.size(), 70000u);
  append(log, std::string(70000, 'b'));
  EXPECT_TRUE(read().lines.empty());
  EXPECT_TRUE(tail.pending.empty());
  append(log, "tail end\n");
  auto rest = read();
  ASSERT_EQ(rest.lines.size(), 1u);
  EXPECT_EQ(rest.lines[0], (std::pair<std::uint64_t, std::string>{70001 + 70000, "tail end"}));
}

TEST_F(EngineLogTail, AMissingLogIsEmptyAndMarksGiveLengths) {
  EXPECT_TRUE(read().lines.empty());
  const auto t0 = std::chrono::system_clock::now();
  for (int i = 0; i < 14; ++i) tail.mark(t0 + std::chrono::seconds(i), 100 * i);
  EXPECT_EQ(tail.marks.size(), 12u);
  EXPECT_EQ(tail.length_at(t0 + std::chrono::seconds(5)), 500u);
  EXPECT_EQ(tail.length_at(t0), 0u);  // every kept mark is later
}

TEST(EngineLogs, Classify) {
  const struct {
    const char* line;
    Category category;
  } cases[] = {
      {"mesh has too many vertices and blendshape data", Category::blendshapes},
      {"material uses a texture that is missing", Category::textures},
      {"degenerate tangents on mesh hero", Category::normals_tangents},
      {"loginterchangeengine: error: failed", Category::import_failed},
      {"mesh may not have more than 65535 vertices", Category::vertex_limit},
      {"nothing special", Category::other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.line), c.category) << c.line;
  EXPECT_EQ(normalized("C:\\Proj\\Hero_Final.FBX"), "c:/proj/hero_final.fbx");
}

TEST(EngineLogs, ContinuesIntoALongerName) {
  const struct {
    const char* rest;
    bool continues;
  } cases[] = {{".meta", true}, {"_v2", true}, {"-1", true}, {".", false}, {". next", false},
               {" ", false},    {"", false},   {"'", false}, {".)", false}};
  for (const auto& c : cases) EXPECT_EQ(continues(c.rest), c.continues) << c.rest;
}

// Punctuation of any script ends a name, a letter of any script runs on: a
// name matches between quotes or before an ellipsis, not inside a word.
TEST(EngineLogs, ANameEndsAtPunctuationOfAnyScript) {
  const struct {
    const char* line;
    std::size_t at;  // where "hero.fbx" begins
    bool matches;
  } cases[] = {
      {"hero.fbx\xe2\x80\x99", 0, true},      // right single quote
      {"hero.fbx\xe2\x80\xa6", 0, true},      // ellipsis
      {"\xc2\xabhero.fbx\xc2\xbb", 2, true},  // guillemets
      {"hero.fbx\xc3\xa9", 0, false},         // a letter after
      {"\xc3\xa9hero.fbx", 2, false},         // a letter before
      {"\xe4\xb8\x80hero.fbx", 3, false},     // a CJK letter before
      {"hero.fbx\xd9\xa3", 0, false},         // an Arabic-Indic digit after
      {"\xffhero.fbx\xff", 1, true},          // bytes that are no character
  };
  for (const auto& c : cases) {
    const std::string_view line = c.line;
    const bool matches = !letter_or_digit_before(line, c.at) && !continues(line.substr(c.at + 8));
    EXPECT_EQ(matches, c.matches) << line;
  }
}

// The path relative to the project is looked for in the logs only when the
// file lies inside the project, whatever its own name starts with.
TEST(EngineLogs, FileNamesCarryTheProjectPathOnlyInsideIt) {
  const struct {
    const char* file;
    std::optional<fs::path> root;
    std::vector<std::string> paths;
  } cases[] = {
      {"/p/Assets/Hero.FBX", fs::path("/p"), {"/p/assets/hero.fbx", "assets/hero.fbx"}},
      {"/p/..Hero.fbx", fs::path("/p"), {"/p/..hero.fbx", "..hero.fbx"}},
      {"/q/hero.fbx", fs::path("/p"), {"/q/hero.fbx"}},
      {"/p/hero.fbx", std::nullopt, {"/p/hero.fbx"}},
  };
  for (const auto& c : cases) {
    const FileNames names = FileNames::of(c.file, c.root);
    EXPECT_EQ(names.paths, c.paths) << c.file;
  }
  const FileNames hero = FileNames::of("/p/Assets/Hero.FBX", fs::path("/p"));
  EXPECT_EQ(hero.file_name, "hero.fbx");
  EXPECT_EQ(hero.stem, "hero");
}

TEST(EngineLogs, UnityProjectLogs) {
  test_support::TempDir dir;
  for (auto name : {"AssetImportWorker1.log", "shadercompiler-x.log", "Editor.log", "AssetImportWorker0.log"}) {
    append(dir / name, "x");
  }
  EXPECT_EQ(
      unity_project_logs(dir.path()),
      (std::vector<fs::path>{dir / "AssetImportWorker0.log", dir / "AssetImportWorker1.log", dir / "Editor.log"}));
  EXPECT_TRUE(unity_project_logs(dir / "missing").empty());
}

}  // namespace
}  // namespace app_lib::core::blender::export_telemetry
