/*
 * Checks the file info command end to end against a repository on disk, by the events it sends.
 * The fixture commits a small tree and then alters the working copy, so that a path can be
 * unchanged, edited, deleted or untracked when a test asks about it. Tests pass paths to a helper
 * that runs the command and indexes the answers by path, then compare single event fields with
 * byte counts known from the written text. The last command test rebuilds the context over a store
 * that refuses one read, to see a lost record surface as an error.
 */
#include "vorn-revision/src/file/info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/expected.h"
#include "vorn-revision/src/revision/test_query_support.h"
#include "vorn-revision/src/test_faulty_store.h"

namespace vorn_revision::file::info {
namespace {

namespace stdfs = std::filesystem;
using testing::block_on;
using vorn_base::types::Hash;

// Whatever the constructor writes before `commit_all` is in the revision; what it does afterwards
// exists in the working tree alone. Sizes are the text lengths, so "dir" holds 4 + 2 + 3 = 9
// bytes, and 6 once `kRules` drops "skip.tmp". Adding or resizing a file here changes the sums
// that the size tests expect.
class FileInfoCommand : public testing::QueryRepository {
 public:
  FileInfoCommand() {
    write_text("scene.blend", "hello");
    write_text("dir/a.txt", "aaaa");
    write_text("dir/sub/b.txt", "bb");
    write_text("dir/skip.tmp", "zzz");
    write_text("gone.txt", "g");
    write_text("edit.txt", "12345");
    write_text("empty.txt", "");
    write_text("hidden/h.txt", "hhhhhhh");
    revision = commit_all(branch::fallback_id("main"));
    stdfs::remove(dir / "gone.txt");
    // Five bytes, as in the commit, so the size cannot reveal the edit and the comparison has to
    // look at the content.
    write_text("edit.txt", "54321");
    write_text("new.txt", "nn");
    stdfs::create_directories(dir / "newdir");

    // Parsed from memory rather than from a file in the tree, which would itself be counted in the
    // size sums.
    auto ignore = filter::parse_filter(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kRules.data()), kRules.size()), "ignore");
    EXPECT_TRUE(ignore);
    filtered_context = std::make_shared<const repository::context::RepositoryContext>(
        context->to_filter_context(std::make_shared<filter::Filter>(std::move(*ignore), filter::FilterInstance())));
  }

  // The answers by path, after one run of the command.
  std::map<std::string, event::VornFileInfoEventData> ask(std::vector<std::string> paths, bool local, bool filtered,
                                                          bool with_filter = false) {
    // The event record outlives a run, so answers of an earlier call would otherwise mix with
    // these.
    events.clear();
    std::vector<RelativePath> relative;
    for (const auto& p : paths) relative.push_back(RelativePath::from_str(p));
    auto done = run(info(with_filter ? filtered_context : context, std::move(relative), std::nullopt, local, filtered));
    // The streamed message is evaluated only when the check fails, so `error()` is not touched on
    // a successful result.
    EXPECT_TRUE(done) << done.error().to_string();
    std::map<std::string, event::VornFileInfoEventData> out;
    // `emplace` keeps the first event of a path, so the map's size counts distinct paths.
    for (const auto& e : events.file_infos) out.emplace(e.f0.to_string(), e);
    return out;
  }

  static constexpr std::string_view kRules = "*.tmp\nhidden/\n";
  Hash revision;
  repository::context::SharedContext filtered_context;
};

TEST_F(FileInfoCommand, WorkingTreeAgainstTheRevision) {
  // Eight paths go in and seven answers are expected, since "nothing" exists neither in the
  // revision nor on disk.
  auto answers = ask({"scene.blend", "edit.txt", "gone.txt", "empty.txt", "new.txt", "newdir", "nothing", "dir"},
                     /*local=*/false, /*filtered=*/false);
  EXPECT_EQ(answers.count("nothing"), 0u) << "a path neither side holds is not reported";
  ASSERT_EQ(answers.size(), 7u);

  const auto& unchanged = answers.at("scene.blend");
  EXPECT_EQ(unchanged.f3, 1);
  EXPECT_EQ(unchanged.f5, 0);
  EXPECT_EQ(unchanged.f6, 0);
  EXPECT_EQ(unchanged.f10, 5u);
  EXPECT_EQ(unchanged.f11, 5u);
  EXPECT_EQ(unchanged.f12, unchanged.f2) << "an unchanged file reports the node's hash";
  EXPECT_FALSE(unchanged.f2.is_zero());

  const auto& edited = answers.at("edit.txt");
  EXPECT_EQ(edited.f5, 1);
  EXPECT_NE(edited.f12, edited.f2);
  // Together with f5 of 1 this shows a freshly computed hash; a comparison that cannot tell would
  // give status 2 and a zero hash.
  EXPECT_FALSE(edited.f12.is_zero());

  const auto& gone = answers.at("gone.txt");
  // The flag f6 is what separates a deleted file from an empty one, as both have a working size of
  // 0.
  EXPECT_EQ(gone.f6, 1);
  EXPECT_EQ(gone.f11, 0u);
  EXPECT_TRUE(gone.f12.is_zero());

  const auto& empty = answers.at("empty.txt");
  EXPECT_EQ(empty.f6, 0) << "an empty working file is there";
  EXPECT_EQ(empty.f5, 0);

  const auto& untracked = answers.at("new.txt");
  EXPECT_EQ(untracked.f7, 1);
  EXPECT_EQ(untracked.f3, 1);
  EXPECT_EQ(untracked.f11, 2u);
  // No node stands behind an untracked path, so there is no content address to report.
  EXPECT_TRUE(untracked.f2.is_zero());
  const auto& untracked_dir = answers.at("newdir");
  EXPECT_EQ(untracked_dir.f7, 1);
  EXPECT_EQ(untracked_dir.f4, 1);
  EXPECT_EQ(untracked_dir.f11, 0u);

  const auto& directory = answers.at("dir");
  EXPECT_EQ(directory.f4, 1);
  EXPECT_EQ(directory.f11, 0u) << "no walk without a flag";
  EXPECT_EQ(directory.f13, 0u);
  EXPECT_EQ(directory.f6, 0);
}

TEST_F(FileInfoCommand, SizesOfDirectoriesFollowTheFlagsAndTheFilter) {
  struct Case {
    std::string name;
    std::string path;
    bool local, filtered, with_filter;
    uint64_t local_size, filtered_size;
  };
  // "dir" sums a.txt 4, sub/b.txt 2 and skip.tmp 3 to 9, or 6 under the filter. A walk that is not
  // requested leaves its sum at 0. "gone.txt" has nothing on disk, while its node still records
  // the one byte of "g".
  const std::vector<Case> cases = {
      {"both walks without a filter", "dir", true, true, false, 9, 9},
      {"the filter keeps *.tmp out of both sums", "dir", true, true, true, 6, 6},
      {"local only", "dir", true, false, true, 6, 0},
      {"filtered only", "dir", false, true, true, 0, 6},
      {"an excluded directory counts nothing", "hidden", true, true, true, 0, 0},
      {"a missing file keeps its recorded size as filtered size", "gone.txt", true, true, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answers = ask({c.path}, c.local, c.filtered, c.with_filter);
    ASSERT_EQ(answers.count(c.path), 1u);
    EXPECT_EQ(answers.at(c.path).f11, c.local_size);
    EXPECT_EQ(answers.at(c.path).f13, c.filtered_size);
  }

  // Reads the tree header directly, to have a root size that did not pass through the command.
  auto state = block_on(state::State::deserialize(context, revision));
  ASSERT_TRUE(state);
  auto tree = block_on((*state)->tree(context));
  ASSERT_TRUE(tree);
  auto root = ask({""}, false, false);
  ASSERT_EQ(root.count(""), 1u);
  EXPECT_EQ(root.at("").f10, tree->root_size) << "the root's size comes from the tree header";
  EXPECT_GT(tree->root_size, 0u);
}

TEST_F(FileInfoCommand, ALocalWalkCompletesWithEveryPermitTakenAndNeverFollowsLinks) {
  // Links count nothing: no loop through a link to an ancestor, nothing from outside the tree.
  stdfs::create_directory_symlink(dir.path(), dir / "dir" / "loop");
  stdfs::create_directory_symlink("/usr", dir / "dir" / "outside");
  stdfs::create_symlink(dir / "dir" / "a.txt", dir / "dir" / "alias.txt");
  // With all the permits held here, the walk must go on inline; if it waited for a permit, the run
  // would never end.
  auto taken = local_size_task_semaphore().try_acquire_many(kLocalSizeTaskPermits);
  ASSERT_TRUE(taken);
  auto answers = ask({"dir", ""}, true, false);
  // The semaphore is shared by the whole process, so the permits go back before the checks and
  // later walks can spawn tasks again.
  taken->release();
  EXPECT_EQ(answers.at("dir").f11, 9u);
  // scene.blend 5, dir 9, edit.txt 5, hidden 7 and new.txt 2 make 28. The empty file adds 0, and
  // following alias.txt would have added 4 more.
  EXPECT_EQ(answers.at("").f11, 5u + 9u + 5u + 7u + 2u) << "every regular file but the dot directory's";
}

TEST_F(FileInfoCommand, EachAnswerPrecedesItsFileMetadataAndFailuresAreReported) {
  // A single path, because the events of several paths interleave and the first position would
  // prove nothing.
  auto answers = ask({"scene.blend"}, false, false);
  const auto sent = events.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), kFileInfoEvent);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i], 3u);

  auto unknown = run(info(context, {RelativePath::from_str("scene.blend")}, "HEAD~x", false, false));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(result_code(unknown.error()), 88);
  EXPECT_EQ(unknown.error().to_string(), "revision not found: HEAD~x");
}

TEST_F(FileInfoCommand, ARevisionWhoseNodeBlockCannotBeReadFailsInsteadOfCallingTheFileUntracked) {
  using vorn_base::types::Address;
  using vorn_base::types::Context;
  auto faulty = std::make_shared<testing::FaultyStore>(immutable);
  // Keeps the fixture's directory, mutable store and ids, so that the damaged context differs in
  // its immutable store.
  auto damaged = std::make_shared<const repository::context::RepositoryContext>(
      repository::context::RepositoryContext::new_with_state(
          repository::context::ContextPaths{dir.path(), dir / ".vorn"}, faulty, context->mutable_store,
          context->repository_id, context->instance_id, repository::context::RemoteState::no_remote(), nullptr,
          repository::context::RepositoryContext::default_filesystem(dir.path()))
          .with_write_token(repository::write_token::RepositoryWriteToken::without_guard()));
  // The State, its tree and the block list are read through the faulty store while it still
  // answers. They give the address to refuse, and the refusal must come after these reads.
  auto loaded = block_on(state::State::deserialize(damaged, revision));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  auto tree = block_on((*loaded)->tree(damaged));
  ASSERT_TRUE(tree) << tree.error().to_string();
  auto list = block_on((*loaded)->node_block_addresses(damaged, tree->node_block_list_hash, tree->block_count));
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_GE(list->size(), Hash::SIZE);
  // The list is a run of hashes of `Hash::SIZE` bytes each, so the first slice is the address of
  // the first node block. The State and the tree header stay readable, which moves the failure to
  // the lookup of the node.
  faulty->refuse_get(Address{Hash::from_bytes(list->span().first(Hash::SIZE)), Context::zero()});

  // The working file is still there, so reading the lost record as "not in
  // the revision" would report a tracked scene as untracked.
  events.clear();
  auto done = run(info(damaged, {RelativePath::from_str("scene.blend")}, std::nullopt, false, false));
  ASSERT_FALSE(done) << "a lost node block is not an untracked file";
  EXPECT_NE(done.error().to_string().find("Disconnected from server"), std::string::npos) << done.error().to_string();
  EXPECT_EQ(done.error().to_string().find("file not found"), std::string::npos) << done.error().to_string();
  EXPECT_TRUE(events.file_infos.empty()) << "no answer is sent for the path";
}

TEST(FileInfoWalks, TheDotDirectoryIsNamedByTheWholePath) {
  EXPECT_TRUE(is_dot_directory(RelativePath::from_str(".vorn")));
  // The comparison covers the full path text, so a directory of that name further down is not
  // taken for the dot directory.
  EXPECT_FALSE(is_dot_directory(RelativePath::from_str("a/.vorn")));
  EXPECT_FALSE(is_dot_directory(RelativePath::from_str("vorn")));
}

}  // namespace
}  // namespace vorn_revision::file::info
