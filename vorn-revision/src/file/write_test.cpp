/*
 * Checks write_file against a real two-commit repository, from the destination rules to the bytes,
 * permission bits and events that result. Each case goes through the fixture's write helper, which
 * runs the coroutine to its end and returns its result. Failures are compared by result_code and
 * mostly by text too. Two pieces of state carry over between calls: the recorded events, cleared
 * before a case counts them, and the temporary directory for outputs.
 */
#include "vorn-revision/src/file/write.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"
#include "vorn-revision/src/revision/test_query_support.h"

namespace vorn_revision::file::write {
namespace {

namespace stdfs = std::filesystem;
using repository::write_token::RepositoryWriteToken;
using vorn_base::types::Hash;

// The two commits differ in the text of scene.blend, "first" against "second", so the content of
// an output tells which revision it was read from.
class FileWrite : public testing::QueryRepository {
 public:
  FileWrite() {
    write_text("scene.blend", "first");
    write_text("dir/b.txt", "b");
    write_text("tool.sh", "#!/bin/sh\n");
    // The executable bits must be set before the first commit, because the permission test reads
    // tool.sh from that revision.
    stdfs::permissions(dir / "tool.sh", stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec,
                       stdfs::perm_options::add);
    first = commit_all(branch::fallback_id("main"));
    write_text("scene.blend", "second");
    second = commit_all(branch::fallback_id("main"));
  }

  // The default null token stands for a caller without write access to the tree, which is enough
  // for outputs under `out`. Cases that write inside `dir` must pass a token.
  std::expected<void, WriteError> write(std::string path, std::string output, std::optional<std::string> revision,
                                        interface::VornGlobalArgs args = {},
                                        const RepositoryWriteToken* token = nullptr) {
    // Source paths are typed relative to the working tree unless a case says otherwise.
    if (args.working_directory.empty()) args.working_directory = interface::VornString::from_bytes(dir.path().string());
    return run(write_file(context, std::move(path), std::move(output), std::move(revision), token), std::move(args));
  }

  Hash first;
  Hash second;
  // Lies apart from the repository's `dir`, so outputs here count as outside the working tree.
  test_support::TempDir out;
};

TEST_F(FileWrite, DestinationsOutsideTheTree) {
  struct Case {
    std::string name;
    std::string existing;  // "", "file" or "directory"
    bool force = false;
    bool dry_run = false;
    int32_t code = 0;
    std::string content;  // what the destination holds afterwards ("" for a directory)
  };
  // Code 4 is InvalidPath. The two directory rows differ in force alone, which pins that force
  // replaces files but not directories.
  const std::vector<Case> cases = {
      {"a missing destination is written", "", false, false, 0, "first"},
      {"an existing file is refused", "file", false, false, 4, "old"},
      {"an existing file is replaced with force", "file", true, false, 0, "first"},
      {"a directory is refused", "directory", false, false, 4, ""},
      {"a directory is refused even with force", "directory", true, false, 4, ""},
      {"a dry run writes nothing but reports the file", "", false, true, 0, "<none>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    // A fresh name per case keeps the output of one row from becoming the existing file of the
    // next.
    const stdfs::path destination = out / ("case" + std::to_string(n++));
    if (c.existing == "file") std::ofstream(destination) << "old";
    if (c.existing == "directory") stdfs::create_directory(destination);
    interface::VornGlobalArgs args;
    args.force = c.force;
    args.dry_run = c.dry_run;
    auto written = write("scene.blend", destination.string(), first.to_string(), args);
    EXPECT_EQ(written ? 0 : result_code(written.error()), c.code);
    if (c.code == 4) {
      EXPECT_EQ(written.error().to_string(), "invalid path: " + destination.string());
      EXPECT_TRUE(events.written.empty());
    } else {
      // The dry run takes this branch too: one event with the destination although no file
      // appears.
      ASSERT_EQ(events.written.size(), 1u);
      EXPECT_EQ(events.written[0], destination.string());
    }
    if (c.content == "<none>") {
      EXPECT_FALSE(stdfs::exists(destination));
    } else if (!c.content.empty()) {
      EXPECT_EQ(read_text(destination), c.content);
    }
  }
}

TEST_F(FileWrite, SourcesAndRefusals) {
  // Without a specifier the current revision is written, and the staged state once one is recorded.
  ASSERT_OK(write("scene.blend", (out / "current").string(), std::nullopt));
  EXPECT_EQ(read_text(out / "current"), "second");
  // Staging the older revision while the newer one is current makes the two sources
  // distinguishable: "first" can now come only from the staged state.
  ASSERT_TRUE(testing::block_on(instance::store_staged_anchor(context, first)));
  // An empty specifier must behave like an absent one and pick the staged state.
  ASSERT_OK(write("scene.blend", (out / "staged").string(), ""));
  EXPECT_EQ(read_text(out / "staged"), "first");
  ASSERT_OK(write("scene.blend", (out / "second").string(), second.to_string()));
  EXPECT_EQ(read_text(out / "second"), "second");

  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> revision;
    int32_t code;
    std::string text;
  };
  // Code 88 is RevisionNotFound and 82 is FileNotFound. Directories and the root exist in the
  // revision but are not files, so they are refused just like a missing path.
  const std::vector<Case> cases = {
      {"an offset that is not a number", "scene.blend", "HEAD~x", 88, "revision not found: HEAD~x"},
      {"a directory of the revision", "dir", first.to_string(), 82, "file not found: dir"},
      {"a path the revision lacks", "nothing.txt", first.to_string(), 82, "file not found: nothing.txt"},
      {"the root", "", first.to_string(), 82, "file not found: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    auto written = write(c.path, (out / "refused").string(), c.revision);
    ASSERT_FALSE(written);
    EXPECT_EQ(result_code(written.error()), c.code);
    EXPECT_EQ(written.error().to_string(), c.text);
    EXPECT_TRUE(events.written.empty());
    // All rows share one output name, which works because none of them may create it.
    EXPECT_FALSE(stdfs::exists(out / "refused"));
  }
}

TEST_F(FileWrite, InsideTheTreeNeedsTheWriteToken) {
  const std::string inside = (dir / "copy.blend").string();
  auto refused = write("scene.blend", inside, first.to_string());
  ASSERT_FALSE(refused);
  // Code 19 is WriteRequired: the token is demanded before anything is put into the tree.
  EXPECT_EQ(result_code(refused.error()), 19);
  EXPECT_FALSE(stdfs::exists(inside));

  // Passed by pointer below, so it has to outlive those calls.
  const auto token = RepositoryWriteToken::without_guard();
  ASSERT_OK(write("scene.blend", inside, first.to_string(), {}, &token));
  EXPECT_EQ(read_text(inside), "first");
  // Holding the token does not replace force. The two are separate conditions, and here the second
  // one is still unmet.
  auto again = write("scene.blend", inside, second.to_string(), {}, &token);
  ASSERT_FALSE(again);
  EXPECT_EQ(result_code(again.error()), 4) << "an existing working file needs force";
  interface::VornGlobalArgs force;
  force.force = true;
  ASSERT_OK(write("scene.blend", inside, second.to_string(), force, &token));
  EXPECT_EQ(read_text(inside), "second");
}

TEST_F(FileWrite, ExecutableBitsAndRelativeOutputs) {
  ASSERT_OK(write("tool.sh", (out / "tool").string(), first.to_string()));
  ASSERT_OK(write("scene.blend", (out / "plain").string(), first.to_string()));
  struct stat tool {};
  struct stat plain {};
  ASSERT_EQ(::stat((out / "tool").c_str(), &tool), 0);
  ASSERT_EQ(::stat((out / "plain").c_str(), &plain), 0);
  // All three executable bits must come through for tool.sh, and none may appear on the plain
  // file.
  EXPECT_EQ(tool.st_mode & 0111, 0111u);
  EXPECT_EQ(plain.st_mode & 0111, 0u);

  events.clear();
  interface::VornGlobalArgs args;
  // Setting this stops the helper from filling in the working tree, so the relative output
  // resolves against `out`. The source then has to be given as an absolute path.
  args.working_directory = interface::VornString::from_bytes(out.path().string());
  ASSERT_OK(write((dir / "scene.blend").string(), "relative.blend", first.to_string(), args));
  ASSERT_EQ(events.written.size(), 1u);
  EXPECT_EQ(events.written[0], (out / "relative.blend").string());
  EXPECT_EQ(read_text(out / "relative.blend"), "first");
}

}  // namespace
}  // namespace vorn_revision::file::write
