/*
 * Checks the line diff, the in-memory merge and the two forms that read their inputs, against
 * results written out in full or a brute-force reference. The text tests call the merge directly.
 * The file tests put inputs into a temporary directory, run the coroutine to its end and read back
 * what is on disk, so that an unwanted write is noticed too. For the operation form, a helper
 * coroutine begins an operation, merges inside it and finalizes it.
 */
#include "vorn-revision/src/merge/merge3.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/merge/line_diff.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/test_command.h"

namespace {

namespace stdfs = std::filesystem;
using namespace vorn_revision::merge;
using line_diff::DiffRange;
using vorn_base::testing::run_async;

TEST(Merge3Text, CasesTable) {
  // Texts are std::string so that the NUL case can state its lengths, 4 and 6 bytes; built from a
  // bare literal, the string would end at the NUL.
  struct Case {
    const char* name;
    std::string base, ours, theirs;
    std::string merged;
    bool conflicted;
  } cases[] = {
      {"three identical texts", "a\nb\n", "a\nb\n", "a\nb\n", "a\nb\n", false},
      {"one side changes", "a\nb\nc\n", "a\nX\nc\n", "a\nb\nc\n", "a\nX\nc\n", false},
      {"the other side changes", "a\nb\nc\n", "a\nb\nc\n", "a\nb\nY\n", "a\nb\nY\n", false},
      {"the same change on both sides", "a\nb\nc\n", "a\nX\nc\n", "a\nX\nc\n", "a\nX\nc\n", false},
      {"changes with an unchanged line between", "a\nb\nc\n", "X\nb\nc\n", "a\nb\nY\n", "X\nb\nY\n", false},
      {"both change one line", "a\nb\nc\n", "a\nX\nc\n", "a\nY\nc\n",
       "a\n<<<<<<< ours\nX\n||||||| original\nb\n=======\nY\n>>>>>>> theirs\nc\n", true},
      {"changes on adjacent lines form one conflict", "a\nb\nc\nd\n", "a\nX\nc\nd\n", "a\nb\nY\nd\n",
       "a\n<<<<<<< ours\nX\nc\n||||||| original\nb\nc\n=======\nb\nY\n>>>>>>> theirs\nd\n", true},
      {"different insertions at one place", "a\nb\n", "a\nX\nb\n", "a\nY\nb\n",
       "a\n<<<<<<< ours\nX\n||||||| original\n=======\nY\n>>>>>>> theirs\nb\n", true},
      {"the same insertion at one place", "a\nb\n", "a\nX\nb\n", "a\nX\nb\n", "a\nX\nb\n", false},
      {"one side deletes, the other keeps", "a\nb\nc\n", "a\nc\n", "a\nb\nc\n", "a\nc\n", false},
      {"one side deletes, the other edits", "a\nb\nc\n", "a\nc\n", "a\nY\nc\n",
       "a\n<<<<<<< ours\n||||||| original\nb\n=======\nY\n>>>>>>> theirs\nc\n", true},
      {"a conflict at an end without line feed", "a\nb", "a\nX", "a\nY",
       "a\n<<<<<<< ours\nX\n||||||| original\nb\n=======\nY\n>>>>>>> theirs\n", true},
      {"a clean merge keeps the missing final feed", "a\nb\nc", "X\nb\nc", "a\nb\nc", "X\nb\nc", false},
      {"CRLF on one side changes every line", "a\nb\n", "a\r\nb\r\n", "a\nb\n", "a\r\nb\r\n", false},
      {"CRLF against an edit conflicts whole", "a\nb\n", "a\r\nb\r\n", "a\nY\n",
       "<<<<<<< ours\na\r\nb\r\n||||||| original\na\nb\n=======\na\nY\n>>>>>>> theirs\n", true},
      {"a lone carriage return ends no line", "a\rb\nc\n", "a\rb\nX\n", "a\rb\nc\n", "a\rb\nX\n", false},
      {"three empty texts", "", "", "", "", false},
      {"both add different files", "", "x\n", "y\n", "<<<<<<< ours\nx\n||||||| original\n=======\ny\n>>>>>>> theirs\n",
       true},
      {"bytes that are not UTF-8 are kept", "a\n\xff\xfe\n", "a\n\xff\xfe\nX\n", "Y\n\xff\xfe\n", "Y\n\xff\xfe\nX\n",
       false},
      {"a NUL byte is an ordinary byte", std::string("a\n\0\n", 4), std::string("a\n\0\nX\n", 6),
       std::string("a\n\0\n", 4), std::string("a\n\0\nX\n", 6), false},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure, as the expectations below are shared by the whole table.
    SCOPED_TRACE(c.name);
    const Merge3Text merged = merge3_text(c.base, c.ours, c.theirs);
    EXPECT_EQ(merged.text, c.merged);
    EXPECT_EQ(merged.conflicted, c.conflicted);
  }
}

TEST(Merge3Text, LabelsGoIntoMarkerLinesOnly) {
  // All three labels differ from the defaults, so a default word in the output can only have come
  // from the content.
  const Merge3Labels labels{.base = "B", .ours = "O", .theirs = "T"};
  // A content line spelled like a marker is left as it is.
  const Merge3Text merged = merge3_text("<<<<<<< ours\nb\n", "<<<<<<< ours\nX\n", "<<<<<<< ours\nY\n", labels);
  EXPECT_TRUE(merged.conflicted);
  EXPECT_EQ(merged.text, "<<<<<<< ours\n<<<<<<< O\nX\n||||||| B\nb\n=======\nY\n>>>>>>> T\n");
  // Here ours itself adds a line spelled like the default base marker. Theirs equals the base, so
  // the merge is clean and the line must come through without turning into the label B.
  const Merge3Text clean = merge3_text("a\n", "||||||| original\n", "a\n", labels);
  EXPECT_EQ(clean.text, "||||||| original\n");
}

TEST(Merge3Text, OutcomeKeepsTheTextOnlyForAWriteTarget) {
  auto bytes = [](std::string_view s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  // Both sides change the only line in different ways, so the flag must be set even though the
  // text is dropped.
  const auto dropped = merge3_text_outcome(bytes("a\n"), bytes("b\n"), bytes("c\n"), WriteTarget::None);
  EXPECT_TRUE(dropped.conflicted);
  EXPECT_FALSE(dropped.text.has_value());
  // Theirs equals the base here, so the change to b is taken without a conflict.
  const auto kept = merge3_text_outcome(bytes("a\n"), bytes("b\n"), bytes("a\n"), WriteTarget::Present);
  EXPECT_FALSE(kept.conflicted);
  EXPECT_EQ(kept.text, "b\n");
}

// The edit script is minimal and the ranges tile both sequences, against a
// brute-force longest common subsequence on random small inputs.
TEST(LineDiff, ShortestScriptCoveringBothSequences) {
  // The fixed seed repeats the same inputs on each run with a given standard library, so a round
  // number in a failure message can be reproduced.
  std::mt19937 rng(41);
  for (int round = 0; round < 2000; ++round) {
    // Lengths start at 0, so empty sequences occur too. Every third round draws from two symbols
    // instead of five, which gives many equal neighbours and so more room for compaction to slide
    // runs.
    std::uniform_int_distribution<int> len(0, 12), sym(0, round % 3 == 0 ? 1 : 4);
    std::vector<uint32_t> a(static_cast<size_t>(len(rng))), b(static_cast<size_t>(len(rng)));
    for (auto& x : a) x = static_cast<uint32_t>(sym(rng));
    for (auto& x : b) x = static_cast<uint32_t>(sym(rng));
    // lcs[i][j] is the length of the longest common subsequence of a from i on and b from j on.
    // The extra row and column stay 0 for the empty rests.
    std::vector<std::vector<size_t>> lcs(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
    // Filled from the end, because each cell reads the cells at i + 1 and j + 1. Testing before
    // the decrement keeps the unsigned index from wrapping at 0.
    for (size_t i = a.size(); i-- > 0;)
      for (size_t j = b.size(); j-- > 0;)
        lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);

    const auto ranges = line_diff::diff_lines(a, b);
    // i and j are the positions where the next range has to start; a gap or an overlap between
    // ranges fails the two checks at the top of the loop.
    size_t i = 0, j = 0, edits = 0;
    for (const DiffRange& r : ranges) {
      ASSERT_EQ(r.base_start, i);
      ASSERT_EQ(r.side_start, j);
      switch (r.kind) {
        case DiffRange::Kind::Equal:
          ASSERT_EQ(r.base_len, r.side_len);
          // Compaction moves the change marks after the search, so this also shows that the lines
          // paired afterwards are still equal.
          for (size_t k = 0; k < r.base_len; ++k) ASSERT_EQ(a[i + k], b[j + k]);
          break;
        case DiffRange::Kind::Delete:
          ASSERT_EQ(r.side_len, 0u);
          edits += r.base_len;
          break;
        case DiffRange::Kind::Insert:
          ASSERT_EQ(r.base_len, 0u);
          edits += r.side_len;
          break;
      }
      ASSERT_GT(r.base_len + r.side_len, 0u) << "no empty range";
      i += r.base_len;
      j += r.side_len;
    }
    // Without these two checks, ranges that stop short of an end would go unnoticed.
    ASSERT_EQ(i, a.size());
    ASSERT_EQ(j, b.size());
    // Lines outside the common subsequence are deleted or inserted once each. For 1 2 3 against 1
    // 4 3 the subsequence has length 2, so 3 + 3 - 4 gives 2 edits.
    ASSERT_EQ(edits, a.size() + b.size() - 2 * lcs[0][0]) << "round " << round;
  }
}

TEST(LineDiff, CompactionJoinsRunsOverEqualNeighbours) {
  // Deleting one "x y" pair of three: one run, not two fragments.
  const std::vector<uint32_t> base{1, 2, 1, 2, 1, 2, 3}, side{1, 2, 1, 2, 3};
  // The search marks base indices 4 and 5 as deleted. Compaction slides that run up to 0 and 1,
  // then down again until the 3 at index 6 stops it, so it settles at 4 and 5.
  const auto ranges = line_diff::diff_lines(base, side);
  size_t deletes = 0;
  // Counts ranges, not lines: the one range expected here covers two deleted lines.
  for (const auto& r : ranges) deletes += r.kind == DiffRange::Kind::Delete;
  EXPECT_EQ(deletes, 1u);
}

class Merge3Files : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed at the end of its statement, before a
  // merge can read the file. Binary mode keeps line feeds and carriage returns as given.
  stdfs::path write(const std::string& name, const std::string& content) {
    const stdfs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // A file that cannot be opened reads as an empty string, so a test for a file's absence has to
  // use exists instead.
  std::string read(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  test_support::TempDir dir_;
};

TEST_F(Merge3Files, PathFormWritesOnlyWithAWriteTarget) {
  const auto base = write("base", "a\nb\nc\n"), mine = write("mine", "X\nb\nc\n"),
             theirs = write("theirs", "a\nb\nY\n");
  // The output path is mine itself. A write in spite of WriteTarget::None would turn its last line
  // into Y and show up in the read below.
  auto clean = run_async(merge3_text_by_pathbuf(base, mine, theirs, mine, WriteTarget::None));
  ASSERT_OK(clean);
  EXPECT_FALSE(*clean);
  EXPECT_EQ(read(mine), "X\nb\nc\n") << "no write target, nothing written";

  auto written = run_async(merge3_text_by_pathbuf(base, mine, theirs, dir_ / "out", WriteTarget::Present));
  ASSERT_OK(written);
  EXPECT_EQ(read(dir_ / "out"), "X\nb\nY\n");
}

TEST_F(Merge3Files, PathFormFailsOnTheFirstUnreadableSideAndWritesNothing) {
  const auto mine = write("mine", "a\n"), theirs = write("theirs", "b\n");
  // The missing file is the base, the first side to be checked. Its NotFound kind must arrive
  // unchanged, and the two readable sides must not lead to an output file.
  auto failed = run_async(merge3_text_by_pathbuf(dir_ / "absent", mine, theirs, dir_ / "out", WriteTarget::Present));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), vorn_base::io_error::ErrorKind::NotFound);
  EXPECT_FALSE(stdfs::exists(dir_ / "out"));
}

TEST_F(Merge3Files, ASideOfEightMebibytesIsReadAndOneByteMoreRefused) {
  // 8 MiB, that is 8 * 1024 * 1024 bytes.
  constexpr size_t kLimit = 8'388'608;
  std::string side(kLimit, 'a');
  // Gives 83,886 lines of 100 bytes, feed included, and a last line of 8 bytes without a feed.
  for (size_t i = 99; i < kLimit; i += 100) side[i] = '\n';
  const auto base = write("base", side), theirs = write("theirs", side);
  const auto exact = write("exact", side);
  // All three sides are identical, so the diffs are finished by their common prefix and the test
  // is about the reading.
  auto read_ok = run_async(merge3_text_by_pathbuf(base, exact, theirs, dir_ / "out", WriteTarget::None));
  ASSERT_OK(read_ok);
  EXPECT_FALSE(*read_ok);
  // One byte above the limit, on one side only; the other two sides still fit, so the refusal
  // comes from this file.
  const auto over = write("over", side + "b");
  auto refused = run_async(merge3_text_by_pathbuf(base, over, theirs, dir_ / "out", WriteTarget::None));
  EXPECT_FALSE(refused.has_value());
}

using vorn_revision::fs::filesystem_provider::SharedOperation;
using vorn_revision::repository::context::ContextPaths;
using vorn_revision::repository::context::RemoteState;
using vorn_revision::repository::context::RepositoryContext;
using vorn_revision::util::path::RelativePath;
using vorn_storage::content::ContentSource;

// Builds a context over the given tree with no remote and the default filesystem. The tests here
// use only its filesystem member.
std::shared_ptr<const RepositoryContext> context_at(const stdfs::path& tree) {
  return std::make_shared<const RepositoryContext>(RepositoryContext::new_with_state(
      ContextPaths{tree, tree / ".vorn"}, nullptr, nullptr, {}, {}, RemoteState::no_remote(), nullptr,
      RepositoryContext::default_filesystem(tree)));
}

// The parameters are taken by value, so the coroutine frame owns them across its suspensions,
// whatever happens to the caller's arguments.
boost::asio::awaitable<std::expected<bool, vorn_revision::fs::filesystem_provider::FsError>> merge_in_operation(
    std::shared_ptr<const RepositoryContext> context, std::string path, stdfs::path base, stdfs::path mine,
    stdfs::path theirs, WriteTarget target) {
  auto begun = co_await context->filesystem->begin_operation();
  SharedOperation op = std::move(*begun);
  auto merging = merge3_text_in_operation(op, RelativePath::from_str(path), ContentSource::file(base),
                                          ContentSource::file(mine), ContentSource::file(theirs), target);
  auto merged = co_await std::move(merging);
  // Finalized after a failed merge as well, so that the operation is ended either way. The result
  // of finalizing is dropped and the merge's own result is returned.
  auto finalized = co_await op->finalize();
  (void)finalized;
  co_return merged;
}

TEST_F(Merge3Files, OperationFormWritesTheWorkingFileThroughTheOperation) {
  const auto base = write("f~base", "a\nb\nc\n"), theirs = write("f~theirs", "a\nb\nY\n");
  // This is both the source for mine and the file that the operation path "f" names, so a write
  // replaces the user's side with the merged text.
  const auto mine = write("f", "X\nb\nc\n");
  auto context = context_at(dir_.path());
  auto outcome_only =
      vorn_revision::testing::run_command(merge_in_operation(context, "f", base, mine, theirs, WriteTarget::None));
  ASSERT_OK(outcome_only);
  EXPECT_FALSE(*outcome_only);
  EXPECT_EQ(read(mine), "X\nb\nc\n");

  auto written =
      vorn_revision::testing::run_command(merge_in_operation(context, "f", base, mine, theirs, WriteTarget::Present));
  ASSERT_OK(written);
  EXPECT_FALSE(*written);
  EXPECT_EQ(read(mine), "X\nb\nY\n");

  // The base is missing now, while mine holds the result of the previous run. The error must carry
  // the context text from merge_side, and the file must keep that earlier result.
  auto missing = vorn_revision::testing::run_command(
      merge_in_operation(context, "f", dir_ / "absent", mine, theirs, WriteTarget::Present));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("Failed to read a side of the merge"), std::string::npos)
      << missing.error().to_string();
  EXPECT_EQ(read(mine), "X\nb\nY\n") << "nothing written after a failed read";
}

}  // namespace
