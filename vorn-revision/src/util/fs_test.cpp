/*
 * Exercises the file system helpers of a revision tool on two kinds of ground: real files in
 * temporary directories for removal, temporary names and permission bits, and an in-memory tree
 * for finding the on-disk spelling of a path whose letter case may be off. The helpers under test
 * are coroutines for the most part, and run_async drives each one to its result before the test
 * goes on. A LogCapture has to be alive before the call it observes, since several cases assert
 * the exact records or their number. The in-memory tree counts its lookups, so the tests can check
 * what a resolution costs as well as what it returns.
 */
#include "vorn-revision/src/util/fs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "tests/support/env_override.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/test_hooks.h"

namespace {

namespace stdfs = std::filesystem;
using namespace vorn_revision::util::fs;
using vorn_base::io_error::ErrorKind;
using vorn_base::testing::LogCapture;
using vorn_base::testing::run_async;
using vorn_revision::util::path::RelativePath;

// The temporary stream is flushed and closed at the end of the statement, so the text is on disk
// when this returns. The parent directory has to exist already: a stream that cannot open fails
// silently.
void touch(const stdfs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

size_t count_containing(const std::vector<vorn_base::testing::LogRecord>& records, const std::string& part) {
  size_t n = 0;
  // The comparison binds tighter than the assignment, so each record adds 0 or 1, however often
  // the part occurs in it.
  for (const auto& r : records) n += r.message.find(part) != std::string::npos;
  return n;
}

TEST(TreeUnlink, MissingPathsAndLinksAreHandledWithoutFuss) {
  test_support::TempDir dir;
  LogCapture log;
  // A path that is already gone counts as removed and leaves no record.
  EXPECT_TRUE(run_async(unlink_as(dir / "absent", RemovalKind::DirAll)));
  EXPECT_TRUE(log.records().empty());

  stdfs::create_directory(dir / "target");
  touch(dir / "target" / "keep");
  stdfs::create_directory_symlink(dir / "target", dir / "link");
  EXPECT_TRUE(run_async(unlink_as(dir / "link", RemovalKind::DirAll)));
  // symlink_status looks at the link itself. A plain exists on the path would follow the link and
  // answer for its target.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "link")));
  EXPECT_TRUE(stdfs::exists(dir / "target" / "keep")) << "only the link goes";

  stdfs::create_directories(dir / "tree" / "sub");
  touch(dir / "tree" / "sub" / "f");
  EXPECT_TRUE(run_async(unlink_as(dir / "tree", RemovalKind::DirAll)));
  EXPECT_FALSE(stdfs::exists(dir / "tree"));
}

TEST(TreeUnlink, ANonEmptyDirectoryRefusesASingleRemoval) {
  test_support::TempDir dir;
  stdfs::create_directory(dir / "full");
  touch(dir / "full" / "f");
  LogCapture log;
  // RemovalKind::Dir asks for one directory and not its contents, so the file inside makes the
  // call fail. The last check of this test shows that this kind gets no repair attempt, which
  // could not help against a full directory.
  auto r = run_async(unlink_as(dir / "full", RemovalKind::Dir));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::DirectoryNotEmpty);
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  // Searching backwards from position 0 can match at the very start alone, so this is a prefix
  // test. The text after the colon comes from the system and is left unchecked.
  EXPECT_EQ(records[0].message.rfind("Error deleting " + (dir / "full").native() + ": ", 0), 0u);
  EXPECT_EQ(records[0].target, "vorn_revision::util::fs");
  EXPECT_EQ(count_containing(records, "retry after making it removable"), 0u);
}

TEST(TreeUnlink, ATreeGetsOneRepairThenReportsTheSecondFailure) {
  LogCapture log;
  // A single name of 300 bytes is over the 255 that common Linux file systems accept. No change of
  // permissions cures that, so the attempt after the repair fails as well and both log lines
  // appear.
  const stdfs::path too_long = "/tmp/" + std::string(300, 'n');
  auto r = run_async(unlink_retrying(too_long, RemovalKind::DirAll));
  ASSERT_FALSE(r);
  auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].message.find("- retry after making it removable"), std::string::npos);
  EXPECT_EQ(records[1].message.find("retry"), std::string::npos);
}

TEST(TreeUnlink, AStatusThatCannotBeReadIsAnErrorAndTheFileStays) {
  test_support::TempDir dir;
  touch(dir / "kept");
  vorn_io::testing::FaultHooks hooks;
  // Fails the way lstat itself reports it, with -1 and errno set. EACCES must not be taken for an
  // absent path: that would report success while the file is still there.
  hooks.lstat = [](const char*, struct ::stat*) {
    errno = EACCES;
    return -1;
  };
  auto r = run_async(unlink_as(dir / "kept", RemovalKind::DirAll));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_TRUE(stdfs::exists(dir / "kept"));
}

TEST(TreeUnlink, TheRepairMakesALockedTreeRemovable) {
  test_support::TempDir dir;
  // Mode 0555 on the outer directory takes away the right to remove entries from it, so "inner"
  // cannot go until the repair restores write access. The inner directory keeps its own
  // permissions.
  stdfs::create_directories(dir / "locked" / "inner");
  touch(dir / "locked" / "inner" / "f");
  ::chmod((dir / "locked").c_str(), 0555);
  // Outcome and retry count are packed into one string, so a single comparison covers both
  // whichever account ran the removal. The log is captured inside the lambda, right around the
  // removal.
  auto remove = [&] {
    LogCapture log;
    const bool removed = run_async(unlink_as(dir / "locked", RemovalKind::DirAll)).has_value();
    return std::string(removed ? "removed" : "kept") + ", " +
           std::to_string(count_containing(log.records(), "retry after making it removable")) + " retries logged";
  };
  // Permissions do not stop the superuser: the removal runs as an account they stop.
  std::optional<std::string> seen;
  if (test_support::can_switch_user()) {
    // The other account needs to own the tree, because changing a mode is reserved to the owner
    // and the superuser. Without this the repair itself would be refused.
    ASSERT_TRUE(test_support::give_to_other_user(dir.path()));
    seen = test_support::run_as_other_user(remove);
  } else {
    seen = remove();
  }
  // An empty optional compares unequal to the text, so a run that produced no answer fails here
  // too.
  EXPECT_EQ(seen, "removed, 1 retries logged");
  EXPECT_FALSE(stdfs::exists(dir / "locked"));
}

TEST(RemovalBackoff, TwoMillisecondsDoublingToHalfASecond) {
  Retry r = file_unlink_retry();
  std::vector<uint64_t> bases;
  while (true) {
    // Read before the step, because the call below moves the interval on. A base is recorded when
    // its step succeeds: ten are, and the eleventh call ends the loop. Doubling 256 would give
    // 512, which is held at 500.
    uint64_t base = r.interval_ms;
    // The same argument in each round keeps the run repeatable.
    if (!r.next_interval_with(1u << 23)) break;
    bases.push_back(base);
  }
  EXPECT_EQ(bases, (std::vector<uint64_t>{2, 4, 8, 16, 32, 64, 128, 256, 500, 500}));
}

TEST(TempPaths, NamesAreRandomAndNothingIsCreated) {
  test_support::TempDir dir;
  test_support::EnvOverride tmp("TMPDIR", dir.path().native());
  auto a = generate_temppath("x");
  auto b = generate_temppath("x");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), dir.path());
  EXPECT_TRUE(std::regex_match(a.filename().native(), std::regex("x-[A-Za-z0-9]{16}\\.~vorntemp")));
  // Two bytes for "x-", sixteen random characters and ten for ".~vorntemp". The call yields a name
  // and no file, as the next check shows.
  EXPECT_EQ(a.filename().native().size(), 2u + 16 + 10);
  EXPECT_FALSE(stdfs::exists(a));
}

TEST(TempPaths, ScratchFilesAreCreatedExclusivelyInAPrivateFolder) {
  test_support::TempDir dir;
  test_support::EnvOverride tmp("TMPDIR", dir.path().native());
  // The same name is asked for twice on purpose: each call must come back with a directory of its
  // own, so the two files cannot collide.
  auto one = run_async(create_temp_file("mine"));
  auto two = run_async(create_temp_file("mine"));
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  EXPECT_NE(one->dir, two->dir);
  EXPECT_EQ(one->dir.parent_path(), dir.path());
  struct ::stat st {};
  ASSERT_EQ(::stat(one->dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. What is left must give access to
  // the owner and to nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(stdfs::is_regular_file(one->path));
  EXPECT_TRUE(std::regex_match(one->path.filename().native(), std::regex("mine-[A-Za-z0-9]{16}\\.~vorntemp")));
}

TEST(ExecutableBits, OnlyTheOwnerBitDecides) {
  // One row of the table: the mode before, the wanted state, whether a change is reported and the
  // mode to set. The owner bit alone decides about a change, yet the new mode treats all three
  // execute bits alike: 0744 made executable reports no change although its next mode is 0755, and
  // 0754 cleared becomes 0644. Bits above the permissions survive, as in 0100644 to 0100755 and
  // 04711 to 04600.
  struct Case {
    uint32_t mode;
    bool executable;
    bool changed;
    uint32_t next;
  };
  const Case cases[] = {
      {0644, true, true, 0755},  {0755, true, false, 0755},      {0754, false, true, 0644},
      {0744, true, false, 0755}, {0100644, true, true, 0100755}, {04711, false, true, 04600},
  };
  for (const auto& c : cases) {
    auto [changed, next] = executable_permissions(c.mode, c.executable);
    // Printed in octal, so a failing row can be found in the table as it is written there.
    EXPECT_EQ(changed, c.changed) << std::oct << c.mode;
    EXPECT_EQ(next, c.next) << std::oct << c.mode;
  }
}

TEST(ExecutableBits, SetAndClearOnDisk) {
  test_support::TempDir dir;
  touch(dir / "tool");
  ::chmod((dir / "tool").c_str(), 0644);
  ASSERT_TRUE(run_async(set_executable(dir / "tool", true)));
  EXPECT_EQ(stdfs::status(dir / "tool").permissions(), stdfs::perms(0755));
  ASSERT_TRUE(run_async(set_executable(dir / "tool", false)));
  EXPECT_EQ(stdfs::status(dir / "tool").permissions(), stdfs::perms(0644));
  EXPECT_FALSE(run_async(set_executable(dir / "absent", true)));

  LogCapture log;
  // metadata_set_executable hands back nothing that is checked here, so the log is where its
  // failure shows. The path comes in as a parameter, which the coroutine frame owns; a capture
  // would live in the lambda object instead.
  run_async([](stdfs::path p) -> boost::asio::awaitable<int> {
    co_await metadata_set_executable(std::move(p), true);
    co_return 0;
  }(dir / "absent"));
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, vorn_base::log::Level::Warn);
  EXPECT_EQ(records[0].message.rfind("Failed to set the executable bit of " + (dir / "absent").native(), 0), 0u);
}

TEST(JoinRelative, JoinsWithoutChecking) {
  // An empty base must not leave a slash at the front.
  EXPECT_EQ(join_relative("", "a"), "a");
  EXPECT_EQ(join_relative("a/b", "c"), "a/b/c");
}

// ---------------------------------------------------------------------------
// Case variants, over an in-memory tree of entries (directories end in "/").

class FakeTree : public CaseVariantLookup {
 public:
  // "A/b/c" also enters "A" and "A/b", so a tree can be given by its leaves. A trailing slash is
  // cut off, which makes "dir/" an entry without children. Files and directories are not told
  // apart afterwards, and the set absorbs parents that several entries share.
  explicit FakeTree(std::initializer_list<const char*> entries) {
    for (std::string e : entries) {
      if (e.ends_with('/')) e.pop_back();
      entries_.insert(e);
      // Parents exist as directories.
      for (size_t s = e.find('/'); s != std::string::npos; s = e.find('/', s + 1)) entries_.insert(e.substr(0, s));
    }
  }
  // Lookups of one prefix map run in parallel.
  mutable std::atomic<int> exact_tests{0};
  // Mutable because the lookup methods are const but still have to count.
  mutable std::atomic<int> listings{0};

  boost::asio::awaitable<bool> holds_name_exactly(RelativePath path) const override {
    ++exact_tests;
    co_return entries_.count(std::string(path.as_str())) > 0;
  }
  boost::asio::awaitable<std::expected<std::vector<std::string>, IoError>> names_folding_to(
      RelativePath directory, std::string name) const override {
    ++listings;
    std::string dir(directory.as_str());
    // The root always exists, even in an empty tree. Any other unknown directory answers as a disk
    // would, with ENOENT, not with an empty list.
    if (!dir.empty() && !entries_.count(dir)) co_return std::unexpected(IoError::from_raw_os_error(ENOENT));
    std::vector<std::string> out;
    const std::string folded = vorn_revision::util::path::to_lowercase(name);
    for (const auto& e : entries_) {
      std::string_view v = e;
      if (!dir.empty()) {
        if (!v.starts_with(dir + "/")) continue;
        v.remove_prefix(dir.size() + 1);
      }
      // With the directory's prefix gone, a remaining slash means a deeper entry. Listing "A" over
      // "A/b/c" skips "b/c" and keeps "b" from the entry "A/b".
      if (v.find('/') != std::string_view::npos) continue;
      if (vorn_revision::util::path::to_lowercase(v) == folded) out.emplace_back(v);
    }
    // Names come out in the byte order of the set, capitals first. That matches the messages
    // below, which name DIR before Dir and A.TXT before a.TXT.
    co_return out;
  }

 private:
  std::set<std::string> entries_;
};

// Runs one resolution to its end, so the tree passed by reference outlives the coroutine. The
// result is relative to the root, and a null prefix map means every component is looked up.
std::expected<RelativePath, IoError> resolve(const FakeTree& tree, const char* path, std::string root = "",
                                             std::shared_ptr<const ResolvedPrefixes> prefixes = nullptr) {
  return run_async(filesystem_path(tree, std::move(root), RelativePath::from_str(path), std::move(prefixes)));
}

TEST(CaseVariants, ExactSpellingsCostOneTestPerComponentAndNoLog) {
  FakeTree tree{"a/b/c"};
  LogCapture log;
  auto r = resolve(tree, "a/b/c");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as_str(), "a/b/c");
  // Three components, three exact tests. A listing is the costlier step and is needed once an
  // exact test has failed.
  EXPECT_EQ(tree.exact_tests, 3);
  EXPECT_EQ(tree.listings, 0);
  EXPECT_TRUE(log.records().empty());
}

TEST(CaseVariants, ResolutionTable) {
  struct Case {
    std::initializer_list<const char*> tree;
    const char* request;
    const char* resolved;  // null: an error
    ErrorKind kind = ErrorKind::Other;
    const char* message = "";
  };
  // An exact match wins at each level and is not revisited: with "dir" present, "dir/f" is not
  // found even though "DIR/f" exists. Where no exact folder exists, two variants are an error if
  // either one holds the rest, and plain NotFound if neither does.
  const Case cases[] = {
      {{"A/b"}, "a/b", "A/b"},
      {{"A.TXT"}, "a.txt", "A.TXT"},
      {{"dir/", "DIR/f"}, "dir/f", nullptr, ErrorKind::NotFound, "Matching file not found"},
      {{"A.TXT", "a.TXT"},
       "a.txt",
       nullptr,
       ErrorKind::Other,
       "Ambiguous case variations for path a.txt: A.TXT and a.TXT differ only by letter case"},
      // Two folders that differ only by letter case: never chosen between,
      // even when only one of them holds the rest.
      {{"Dir/", "DIR/f"},
       "dir/f",
       nullptr,
       ErrorKind::Other,
       "Ambiguous case variations found for path dir/f: the folders DIR and Dir differ only by letter case (only DIR/f "
       "holds it)"},
      {{"Dir/f", "DIR/f"},
       "dir/f",
       nullptr,
       ErrorKind::Other,
       "Ambiguous case variations found for path dir/f: the folders DIR and Dir differ only by letter case"},
      {{"Dir/", "DIR/"}, "dir/f", nullptr, ErrorKind::NotFound, "Matching file not found"},
      {{"A/b"}, "a/c", nullptr, ErrorKind::NotFound, "Matching file not found"},
  };
  for (const auto& c : cases) {
    FakeTree tree(c.tree);
    auto r = resolve(tree, c.request);
    if (c.resolved) {
      ASSERT_TRUE(r) << c.request << ": " << r.error().to_string();
      EXPECT_EQ(r->as_str(), c.resolved);
    } else {
      ASSERT_FALSE(r) << c.request;
      EXPECT_EQ(r.error().kind(), c.kind) << c.request;
      EXPECT_EQ(r.error().to_string(), c.message);
    }
  }
}

TEST(CaseVariants, AVariationIsLoggedAgainstItsRoot) {
  FakeTree tree{"w/A/b"};
  LogCapture log;
  auto r = resolve(tree, "a/b", "w");
  ASSERT_TRUE(r);
  // The root "w" is left out of the result and is named separately in the log. One record covers
  // the whole path, however many components differ.
  EXPECT_EQ(r->as_str(), "A/b");
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Found full path case variation A/b for path a/b in path w");
  EXPECT_EQ(records[0].level, vorn_base::log::Level::Detail);
}

// The paths of a fork's lines are quoted, so a name with blanks or an empty
// rest reads unambiguously in the log.
TEST(CaseVariants, AForkNamesEachCandidateWithQuotedPaths) {
  // Both folders fold to "dir", so each is asked for "f": DIR has "g" alone, Dir has the file. The
  // request still fails, and the log tells which candidate would have fitted.
  FakeTree tree{"Dir/f", "DIR/g"};
  LogCapture log;
  auto r = resolve(tree, "dir/f");
  ASSERT_FALSE(r);
  std::vector<std::string> forks;
  for (const auto& record : log.records()) {
    if (record.message.starts_with("Fork")) forks.push_back(record.message);
  }
  EXPECT_EQ(forks, (std::vector<std::string>{
                       R"(Fork case variation check for "f" in "DIR")",
                       R"(Fork found NO case variation for "f" in "DIR")",
                       R"(Fork case variation check for "f" in "Dir")",
                       R"(Fork found case variation "f" for "f" in "Dir")",
                   }));
}

TEST(CaseVariants, ResolvedPrefixesSkipTheDisk) {
  FakeTree tree{"A/B/c"};
  auto prefixes = std::make_shared<ResolvedPrefixes>();
  prefixes->insert("a/b", "A/B");
  auto r = resolve(tree, "a/b/c", "", prefixes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as_str(), "A/B/c");
  // "a/b" is taken from the map, which leaves the single component "c" to be tested.
  EXPECT_EQ(tree.exact_tests, 1);

  // With an empty tree, a success can come from the map alone: here the whole request is a key.
  FakeTree empty{};
  auto key = resolve(empty, "a/b", "", prefixes);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->as_str(), "A/B");
  EXPECT_EQ(empty.exact_tests + empty.listings, 0);

  auto hit = prefixes->longest_prefix_of("a/b/x/y");
  ASSERT_TRUE(hit);
  // The first value counts the components matched, two of the four in "a/b/x/y". The second is
  // their spelling on disk.
  EXPECT_EQ(hit->first, 2u);
  EXPECT_EQ(hit->second, "A/B");
  EXPECT_FALSE(prefixes->longest_prefix_of("a"));
}

TEST(CaseVariants, PrefixMapsAreBuiltLevelByLevel) {
  FakeTree tree{"Top/Mid/leaf", "Top/other/"};
  ResolvedPrefixes prefixes;
  for (const char* dir : {"top"}) {
    // The parent has to be in the map before its children are resolved. That is why "top" gets a
    // loop of its own and is collected ahead of the next level.
    auto parent = resolve_parent(parent_of(dir), prefixes);
    collect(run_async(resolve_directory(tree, parent, dir)), prefixes);
  }
  for (const char* dir : {"top/mid", "top/OTHER", "top/none"}) {
    auto parent = resolve_parent(parent_of(dir), prefixes);
    EXPECT_EQ(*parent.base, "Top");
    collect(run_async(resolve_directory(tree, parent, dir)), prefixes);
  }
  // "top", "top/mid" and "top/OTHER". The directory that could not be resolved adds no entry.
  EXPECT_EQ(prefixes.size(), 3u);
  EXPECT_EQ(prefixes.longest_prefix_of("top/mid")->second, "Top/Mid");
  EXPECT_EQ(prefixes.longest_prefix_of("top/OTHER")->second, "Top/other");
  EXPECT_EQ(prefixes.longest_prefix_of("top/none")->second, "Top") << "an unresolved directory falls back";
  // Its children are looked up inside it, under the resolved ancestor.
  EXPECT_EQ(*resolve_parent("top/none/deeper", prefixes).base, "Top/none/deeper");
  // An exact spelling is preferred over another that differs by case, and no candidates means no
  // spelling.
  EXPECT_EQ(spelling_to_take({"a", "A"}, "A"), "A");
  EXPECT_FALSE(spelling_to_take({}, "A"));
}

// Directories several paths share, resolved once: each level below the
// spellings found for the level above it, whatever order they come in; a
// directory with no single spelling stays out, and so does what lies in it.
TEST(CaseVariants, SharedPrefixesAreResolvedBelowTheSpellingsAboveThem) {
  using vorn_revision::util::path::DepthPath;
  auto tree =
      std::make_shared<FakeTree>(std::initializer_list<const char*>{"Art/Tex/a", "Art/mesh/", "Dup/x", "DUP/x"});
  auto prefixes = run_async(
      resolve_prefixes(tree, {DepthPath::make("art/tex"), DepthPath::make("dup/x"), DepthPath::make("art"),
                              DepthPath::make("art/MESH"), DepthPath::make("dup"), DepthPath::make("art/none")}));
  // The three are "art", "art/tex" and "art/MESH". "dup" has two spellings, so neither it nor
  // "dup/x" enters, although both folders hold an "x". "art/none" is absent and falls back to
  // "Art".
  EXPECT_EQ(prefixes.size(), 3u);
  const std::pair<const char*, const char*> resolved[] = {
      {"art", "Art"}, {"art/tex", "Art/Tex"}, {"art/MESH", "Art/mesh"}, {"art/none", "Art"}};
  for (const auto& [requested, on_disk] : resolved) {
    auto hit = prefixes.longest_prefix_of(requested);
    ASSERT_TRUE(hit) << requested;
    EXPECT_EQ(hit->second, on_disk) << requested;
  }
  EXPECT_FALSE(prefixes.longest_prefix_of("dup"));
  EXPECT_FALSE(prefixes.longest_prefix_of("dup/x"));
  EXPECT_EQ(run_async(resolve_prefixes(tree, {})).size(), 0u);
}

}  // namespace
