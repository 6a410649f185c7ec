/*
 * Runs OsOperation, and the listings it opens, against real files in a temporary folder, checking
 * both the returned result and what is left on disk. Paths go in as text relative to the folder's
 * root, and the asynchronous calls are driven to completion one at a time through run_async.
 * Failures that a real folder does not give on demand are produced by replacing single system
 * calls through FaultHooks. Listings are drained by a shared helper in up to three ways, so that
 * next() and rest() are held to the same entries and errors.
 */
#include "vorn-revision/src/fs/os.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::fs::os {
namespace {

namespace stdfs = std::filesystem;
using filesystem_provider::DirectoryEntry;
using vorn_base::testing::LogCapture;
using vorn_base::testing::run_async;

// Opening truncates a file that is already there but leaves its permission bits alone. Tests that
// reuse a name get fresh content and have to set the mode again themselves.
void touch(const stdfs::path& p, const std::string& text = "x") { std::ofstream(p, std::ios::binary) << text; }

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

RelativePath rel(std::string_view text) { return RelativePath::from_str(text); }

// The whole context text has to match, not a part of it. The trace is searched at every location
// because a context may be attached at any step on the error's way up.
bool has_context(const FsError& error, std::string_view text) {
  for (const auto& loc : error.trace().locations) {
    if (loc.context && *loc.context == text) return true;
  }
  return false;
}

// Keeps the permission bits together with set-user-ID, set-group-ID and sticky, and drops the file
// type. The struct starts zeroed, so a failed stat gives 0 and not a random mode.
uint32_t mode_of(const stdfs::path& p) {
  struct ::stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

vorn_io::buffer::Bytes filled_bytes(size_t n, uint8_t fill) {
  std::vector<uint8_t> v(n, fill);
  return vorn_io::buffer::Bytes::copy_from(v);
}

// How a listing is taken: entry by entry, as a whole, or its first entry
// alone and then the rest.
enum class Way { OneByOne, Whole, FirstThenRest };
constexpr Way kWays[] = {Way::OneByOne, Way::Whole, Way::FirstThenRest};

const char* way_name(Way way) {
  switch (way) {
    case Way::OneByOne: return "one by one";
    case Way::Whole: return "whole";
    case Way::FirstThenRest: return "first, then the rest";
  }
  return "";
}

// The entries a listing gives up to its first error (kept in `failure`).
std::vector<DirectoryEntry> take(DirectoryListing& listing, Way way, std::optional<FsError>* failure) {
  std::vector<DirectoryEntry> out;
  // Cleared first, so that an error from an earlier take is not mistaken for one from this take.
  if (failure) failure->reset();
  // Gives true only when `out` has reached `limit`. The end of the listing and an error both give
  // false, since in either case nothing more is to be taken; `failure` tells the two apart.
  const auto one_by_one = [&](size_t limit) {
    while (out.size() < limit) {
      auto next = run_async(listing.next());
      if (!next) {
        if (failure) failure->emplace(std::move(next).error());
        return false;
      }
      // Two layers are checked: the outer result carries an error, while an empty optional inside
      // a good result marks the end of the listing.
      if (!*next) return false;
      out.push_back(std::move(**next));
    }
    return true;
  };
  // The limit of SIZE_MAX is out of reach, so the loop runs to the end or to the first error, and
  // its answer is not needed.
  if (way == Way::OneByOne) {
    one_by_one(SIZE_MAX);
    return out;
  }
  // After one entry the same listing is handed on to rest(), which has to continue where next()
  // stopped. If that first step already met an error or the end, rest() is not called. Whole skips
  // this step and goes straight to rest().
  if (way == Way::FirstThenRest && !one_by_one(1)) return out;
  // rest() gives either the remaining entries or an error, never both. On an error `out` therefore
  // holds just what next() gave before: nothing for Whole, one entry for FirstThenRest.
  auto rest = run_async(listing.rest());
  if (!rest) {
    if (failure) failure->emplace(std::move(rest).error());
    return out;
  }
  for (DirectoryEntry& e : *rest) out.push_back(std::move(e));
  return out;
}

// Each test gets its own folder, as the framework builds a new fixture for each. `dir` has to stay
// declared before `op`, because members are initialised in that order and `op` is built from the
// folder's path.
class OsDoor : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  OsOperation op{dir.path()};

  // An empty path lists the root. Failing to open the folder fails the test here, while an error
  // met among the entries goes to `failure`. With no `failure` given, such an error merely
  // shortens the result, so the caller has to check the count.
  std::vector<DirectoryEntry> list(std::string_view path, std::optional<FsError>* failure = nullptr,
                                   Way way = Way::OneByOne) {
    auto listing = run_async(op.read_directory(rel(path)));
    EXPECT_TRUE(listing) << listing.error().to_string();
    return take(*listing, way, failure);
  }
};

TEST_F(OsDoor, FileInfoFollowsLinksAndTellsMissingFromBroken) {
  stdfs::create_directory(dir / "d");
  touch(dir / "f", "abc");
  ::chmod((dir / "f").c_str(), 0744);
  stdfs::create_directory_symlink(dir / "d", dir / "to-dir");
  stdfs::create_symlink(dir / "nowhere", dir / "dangling");

  // The two links are told by their targets: "to-dir" counts as a directory, and "dangling" gets
  // the same answer as a name that was never there, without an error.
  struct Case {
    const char* path;
    FileInfo::Kind kind;
  } cases[] = {
      {"d", FileInfo::Kind::Directory},
      {"to-dir", FileInfo::Kind::Directory},
      {"dangling", FileInfo::Kind::NotExist},
      {"absent", FileInfo::Kind::NotExist},
      {"f", FileInfo::Kind::File},
  };
  for (const auto& c : cases) {
    auto info = run_async(op.file_info(rel(c.path)));
    ASSERT_TRUE(info) << c.path << ": " << info.error().to_string();
    EXPECT_EQ(info->kind, c.kind) << c.path;
  }
  auto file = run_async(op.file_info(rel("f")));
  EXPECT_EQ(file->size, 3u);
  // Mode 0744 has the execute bit for the owner alone, and that is enough to count as executable.
  EXPECT_EQ(file->executable, std::optional<bool>(true));

  // "Not a directory" is not "not found": the caller must hear about it.
  auto below = run_async(op.file_info(rel("f/inner")));
  ASSERT_FALSE(below);
  EXPECT_TRUE(below.error().is_internal());
}

TEST_F(OsDoor, PathsThatLeaveTheRootAreRefused) {
  // One path for each way out: an absolute path, one that goes down one level and up two and so
  // ends above the root, and one that stays below the root but enters the .vorn folder.
  for (const char* path : {"/etc/passwd", "a/../../x", ".vorn/config.toml"}) {
    auto info = run_async(op.file_info(rel(path)));
    ASSERT_FALSE(info) << path;
    EXPECT_NE(info.error().get_if<filesystem_provider::leaf::InvalidArguments>(), nullptr) << path;
    EXPECT_TRUE(has_context(info.error(), "placing a path below the filesystem root")) << path;
  }
  // The name test has no error to give, so a refused path is a definite false, not the empty
  // optional that means it cannot tell.
  EXPECT_EQ(run_async(op.holds_name_exactly_os(rel("a/../../x"))), std::optional<bool>(false));
}

TEST_F(OsDoor, ExactNameTestCannotTell) {
  touch(dir / "f");
  // Even a file present under exactly this spelling gives the empty optional, so a caller must not
  // read that answer as "no".
  EXPECT_EQ(run_async(op.holds_name_exactly_os(rel("f"))), std::nullopt);
}

TEST_F(OsDoor, ListingSkipsLinksAndSpecialFilesAndFailsOnANameThatIsNotText) {
  touch(dir / "plain");
  stdfs::create_directory(dir / "sub");
  stdfs::create_symlink(dir / "plain", dir / "link");
  // Asserted, because without the pipe in place the check that special files are skipped would
  // prove nothing.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

  for (Way way : kWays) {
    SCOPED_TRACE(way_name(way));
    std::optional<FsError> failure;
    auto entries = list("", &failure, way);
    EXPECT_FALSE(failure);
    std::set<std::string> names;
    for (const auto& e : entries) names.insert(e.name);
    EXPECT_EQ(names, (std::set<std::string>{"plain", "sub"}));
  }

  // The byte 0xff cannot occur in UTF-8, so this name is no text. Linux file systems commonly
  // accept such names all the same.
  touch(dir / "bad\xff");
  for (Way way : kWays) {
    SCOPED_TRACE(way_name(way));
    std::optional<FsError> failure;
    // The entries are not checked here: the folder's own order decides how many come before the
    // bad name.
    list("", &failure, way);
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->get_if<filesystem_provider::leaf::InvalidArguments>(), nullptr);
    EXPECT_TRUE(has_context(*failure, "A directory entry names what is not text")) << failure->debug_string();
  }
}

TEST_F(OsDoor, ListingSkipsAVanishedEntryButFailsOnAnUnreadableStatus) {
  touch(dir / "kept");
  touch(dir / "racing");
  // ENOENT means the entry went away between being read from the folder and being looked at, which
  // is normal and skipped. With the other errors the entry may still be there, so leaving it out
  // silently would give a wrong listing.
  struct Case {
    int error;
    bool fails;
  } cases[] = {{ENOENT, false}, {EACCES, true}, {EIO, true}};
  for (const auto& c : cases) {
    vorn_io::testing::FaultHooks hooks;
    // Fails the status of "racing" alone and passes other names to the real call, so "kept" shows
    // that the rest of the listing is unharmed. Capturing by reference works because `c` outlives
    // the hooks of its own pass.
    hooks.fstatat = [&](int d, const char* name, struct ::stat* st, int flags) {
      if (std::strcmp(name, "racing") == 0) {
        errno = c.error;
        return -1;
      }
      return vorn_io::testing::FaultHooks::real().fstatat(d, name, st, flags);
    };
    for (Way way : {Way::OneByOne, Way::Whole}) {
      SCOPED_TRACE(way_name(way));
      std::optional<FsError> failure;
      auto entries = list("", &failure, way);
      if (c.fails) {
        ASSERT_TRUE(failure) << std::strerror(c.error);
        // The error has to name the entry, or the user could not tell which file stopped the
        // listing.
        EXPECT_NE(failure->to_string().find("racing"), std::string::npos) << failure->to_string();
      } else {
        EXPECT_FALSE(failure);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name, "kept");
      }
    }
  }
}

// A folder of several chunks gives the same entries whichever way it is
// taken; an unreadable status deep in it fails the whole take with that
// entry's error, the entries before it as far as they were given.
TEST_F(OsDoor, ALongListingIsTheSameEveryWayAndFailsAtItsFirstBadEntry) {
  // Two full chunks' worth of files and 40 more, so that taking them has to cross chunk boundaries
  // more than once. With "Sub" the folder holds kFiles + 1 entries.
  constexpr int kFiles = 2 * static_cast<int>(vorn_io::dir::kChunkEntries) + 40;
  for (int i = 0; i < kFiles; ++i) touch(dir / ("f" + std::to_string(i)));
  stdfs::create_directory(dir / "Sub");

  // The first listing sets the order the others are held to. This relies on an unchanged folder
  // being read in the same order each time.
  std::vector<std::string> order;
  for (const auto& e : list("")) order.push_back(e.name);
  ASSERT_EQ(order.size(), static_cast<size_t>(kFiles) + 1);
  for (Way way : kWays) {
    SCOPED_TRACE(way_name(way));
    std::optional<FsError> failure;
    auto entries = list("", &failure, way);
    EXPECT_FALSE(failure);
    std::vector<std::string> names;
    for (const auto& e : entries) {
      names.push_back(e.name);
      EXPECT_EQ(e.name_hash, vorn_storage::hash::hash_string(e.name));
      EXPECT_EQ(e.info.kind, e.name == "Sub" ? FileInfo::Kind::Directory : FileInfo::Kind::File);
    }
    EXPECT_EQ(names, order);
  }

  // The index counts from zero, so kChunkEntries + 7 good entries come before this one and a whole
  // chunk succeeds before the failure.
  const std::string bad = order[vorn_io::dir::kChunkEntries + 7];  // in the second chunk
  vorn_io::testing::FaultHooks hooks;
  hooks.fstatat = [&](int d, const char* name, struct ::stat* st, int flags) {
    if (name == bad) {
      errno = EIO;
      return -1;
    }
    return vorn_io::testing::FaultHooks::real().fstatat(d, name, st, flags);
  };
  std::optional<FsError> expected;
  // The error met entry by entry is the reference; the other two ways must give the same text, not
  // just some error.
  list("", &expected, Way::OneByOne);
  ASSERT_TRUE(expected);
  EXPECT_NE(expected->to_string().find(bad), std::string::npos) << expected->to_string();
  for (Way way : {Way::Whole, Way::FirstThenRest}) {
    SCOPED_TRACE(way_name(way));
    std::optional<FsError> failure;
    auto entries = list("", &failure, way);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->to_string(), expected->to_string());
    // rest() drops the good entries it had passed before the bad one, so Whole is left with 0.
    // FirstThenRest keeps the 1 entry that next() had already handed out.
    EXPECT_EQ(entries.size(), way == Way::Whole ? 0u : 1u);
  }
}

// The stream's own read error ends the listing without an error, and the
// entries before it are kept, whichever way it is taken.
TEST(DirectoryListingRest, AReadErrorEndsTheListingAfterWhatCameBefore) {
  for (Way way : kWays) {
    SCOPED_TRACE(way_name(way));
    // The stream is built from ready-made results with no folder behind it, which puts the read
    // error exactly after "b". It is rebuilt for each way because taking a listing uses it up.
    std::vector<vorn_io::dir::EntryResult> raw;
    for (const char* name : {"a", "b"}) {
      vorn_io::dir::DirEntry e;
      e.name = name;
      e.stat = vorn_io::stat::Stat{.kind = vorn_io::stat::FileKind::File};
      raw.emplace_back(std::move(e));
    }
    // This error stands in place of an entry and has no name, unlike an entry whose status cannot
    // be read, which does fail the listing.
    raw.emplace_back(std::unexpected(IoError::from_raw_os_error(EIO)));
    DirectoryListing listing(vorn_io::dir::DirStream(std::nullopt, std::move(raw)), "/listed");
    std::optional<FsError> failure;
    auto entries = take(listing, way, &failure);
    EXPECT_FALSE(failure);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "a");
    EXPECT_EQ(entries[1].name, "b");
    // The end is lasting: asking again after the read error gives an empty success, neither the
    // error nor the earlier entries.
    EXPECT_TRUE(run_async(listing.rest())->empty());
  }
}

TEST_F(OsDoor, NamesFoldingToGivesEverySpellingInListingOrder) {
  // Needs a file system that tells case apart; on one that does not, the second call would rewrite
  // the first file and just one spelling would be found.
  touch(dir / "Read.me");
  touch(dir / "READ.ME");
  touch(dir / "other");
  auto names = run_async(op.names_folding_to(rel(""), "read.me"));
  ASSERT_TRUE(names);
  // Compared as sets, since the order in which the folder gives the two names is up to the file
  // system.
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), (std::set<std::string>{"Read.me", "READ.ME"}));
  auto none = run_async(op.names_folding_to(rel(""), "absent"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A folder that is missing is an error, while a folder without a match is an empty success.
  EXPECT_FALSE(run_async(op.names_folding_to(rel("missing"), "x")));
}

// The path layer finds on-disk spellings through the OS operation; the exact
// test cannot tell, so every component goes through the folded lookup.
TEST_F(OsDoor, ServesTheCaseVariantLookupOfThePathLayer) {
  stdfs::create_directories(dir / "Docs");
  touch(dir / "Docs" / "Notes.TXT");
  auto found = run_async(util::fs::filesystem_path(op, "", rel("docs/notes.txt")));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->as_str(), "Docs/Notes.TXT");
}

TEST_F(OsDoor, WholeFileWritesUpToTheLimitAndKeepTheTargetOnFailure) {
  // 8 MiB, that is 8 * 1024 * 1024 bytes. The limit itself is still accepted, and one byte more is
  // refused.
  constexpr size_t kLimit = 8'388'608;
  touch(dir / "target", "old");
  ::chmod((dir / "target").c_str(), 0755);
  ASSERT_TRUE(run_async(op.write_file(rel("target"), filled_bytes(kLimit, 'a'))));
  EXPECT_EQ(stdfs::file_size(dir / "target"), kLimit);
  EXPECT_EQ(mode_of(dir / "target"), 0755u) << "the replaced file keeps its permissions";

  // Puts short known content back, so that any touch of the target by the refused write would
  // show.
  touch(dir / "target", "old");
  auto over = run_async(op.write_file(rel("target"), filled_bytes(kLimit + 1, 'b')));
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().to_string().find("8388609 bytes exceeds the 8388608 byte whole-file limit"), std::string::npos)
      << over.error().to_string();
  EXPECT_EQ(read_all(dir / "target"), "old");

  {
    // Both positional write calls report a full disk, so the write fails whether the data goes out
    // as one buffer or as several.
    vorn_io::testing::FaultHooks hooks;
    hooks.pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    };
    hooks.pwritev = [](int, const iovec*, int, off_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    };
    auto failed = run_async(op.write_file(rel("target"), filled_bytes(100, 'c')));
    ASSERT_FALSE(failed);
  }
  EXPECT_EQ(read_all(dir / "target"), "old");
  // The failed write must also clear away its temporary file, which would sit beside the target
  // under this suffix.
  EXPECT_FALSE(stdfs::exists(dir / "target.~vorntemp"));
}

TEST_F(OsDoor, MakeExecutableSetsAllThreeBitsOnlyWhenTheOwnerBitIsMissing) {
  // 0644 has no owner execute bit, so 0111 is added and gives 0755. 0744 already has it and stays
  // as it is, not widened to 0755. Switching off clears all three bits, 0755 to 0644, and changes
  // nothing where none is set.
  struct Case {
    uint32_t before;
    bool executable;
    uint32_t after;
  } cases[] = {{0644, true, 0755}, {0744, true, 0744}, {0755, false, 0644}, {0644, false, 0644}};
  for (const auto& c : cases) {
    // The file keeps the mode of the previous case, so the starting mode is set explicitly in each
    // pass.
    touch(dir / "tool");
    ::chmod((dir / "tool").c_str(), c.before);
    ASSERT_TRUE(run_async(op.make_executable(rel("tool"), c.executable)));
    EXPECT_EQ(mode_of(dir / "tool"), c.after) << std::oct << c.before;
  }
}

TEST_F(OsDoor, RenameReplacesFilesMergesDirectoriesAndRefusesMismatches) {
  touch(dir / "a", "new");
  touch(dir / "b", "old");
  ASSERT_TRUE(run_async(op.rename(rel("a"), rel("b"))));
  EXPECT_EQ(read_all(dir / "b"), "new");
  EXPECT_FALSE(stdfs::exists(dir / "a"));

  // The system's own rename refuses a target directory that is not empty, so these trees have to
  // be merged entry by entry. "same" exists on both sides and the source wins, "both" makes the
  // merge go down a level, and "only-to" must survive. The emptied source goes away.
  stdfs::create_directories(dir / "from" / "both");
  stdfs::create_directories(dir / "to" / "both");
  touch(dir / "from" / "only-from", "1");
  touch(dir / "from" / "same", "from");
  touch(dir / "from" / "both" / "inner", "2");
  touch(dir / "to" / "same", "to");
  touch(dir / "to" / "only-to", "3");
  ASSERT_TRUE(run_async(op.rename(rel("from"), rel("to"))));
  EXPECT_FALSE(stdfs::exists(dir / "from"));
  EXPECT_EQ(read_all(dir / "to" / "only-from"), "1");
  EXPECT_EQ(read_all(dir / "to" / "same"), "from");
  EXPECT_EQ(read_all(dir / "to" / "both" / "inner"), "2");
  EXPECT_EQ(read_all(dir / "to" / "only-to"), "3");

  touch(dir / "file");
  auto mismatch = run_async(op.rename(rel("file"), rel("to")));
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().to_string().find("Unable to rename, file/directory mismatch"), std::string::npos);
  // A refused rename leaves the source where it was.
  EXPECT_TRUE(stdfs::exists(dir / "file"));
}

TEST_F(OsDoor, RenameAcrossDevicesCopiesTheFile) {
  touch(dir / "src", "payload");
  LogCapture log;
  {
    vorn_io::testing::FaultHooks hooks;
    // EXDEV is what the system answers when source and target lie on different file systems.
    // Forcing it makes the move fall back to copying and then removing the source, with no second
    // device needed.
    hooks.rename = [](const char*, const char*) {
      errno = EXDEV;
      return -1;
    };
    ASSERT_TRUE(run_async(op.rename(rel("src"), rel("dst"))));
  }
  EXPECT_FALSE(stdfs::exists(dir / "src"));
  EXPECT_EQ(read_all(dir / "dst"), "payload");
  bool logged = false;
  for (const auto& r : log.records()) logged |= r.message.find("no rename carries it") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(OsDoor, RemovalSucceedsOnMissingPathsAndFailsOnAnUnreadableStatus) {
  stdfs::create_directories(dir / "full");
  touch(dir / "full" / "f");
  touch(dir / "locked");

  // Removing what is already gone counts as success for these two, so a removal can be repeated.
  // remove_empty_directory below is stricter and fails on a missing path.
  EXPECT_TRUE(run_async(op.remove(rel("absent"))));
  EXPECT_TRUE(run_async(op.remove_recursive(rel("absent"))));
  // Plain removal refuses a directory that still has content and leaves that content in place;
  // only the recursive form takes it down.
  EXPECT_FALSE(run_async(op.remove(rel("full"))));
  EXPECT_TRUE(stdfs::exists(dir / "full" / "f"));
  EXPECT_TRUE(run_async(op.remove_recursive(rel("full"))));
  EXPECT_FALSE(stdfs::exists(dir / "full"));
  EXPECT_FALSE(run_async(op.remove_empty_directory(rel("absent"))));

  vorn_io::testing::FaultHooks hooks;
  // Makes the status of "locked" unreadable, which is not the same as missing: reporting success
  // would claim a removal that never happened. The path is matched by its ending because the
  // temporary folder's name varies.
  hooks.lstat = [](const char* p, struct ::stat* st) {
    if (std::string_view(p).ends_with("locked")) {
      errno = EACCES;
      return -1;
    }
    return vorn_io::testing::FaultHooks::real().lstat(p, st);
  };
  EXPECT_FALSE(run_async(op.remove(rel("locked"))));
  EXPECT_FALSE(run_async(op.remove_recursive(rel("locked"))));
  EXPECT_TRUE(stdfs::exists(dir / "locked"));
}

TEST_F(OsDoor, ChangesThroughALinkedDirectoryAreRefused) {
  // A second folder beyond the root. Its content shows whether a change got out through the link.
  test_support::TempDir outside;
  touch(outside / "victim", "safe");
  stdfs::create_directory_symlink(outside.path(), dir / "escape");
  stdfs::create_directory(dir / "real");
  touch(dir / "real" / "f");

  auto write = run_async(op.write_file(rel("escape/victim"), filled_bytes(3, 'x')));
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().get_if<filesystem_provider::leaf::InvalidArguments>(), nullptr);
  EXPECT_NE(write.error().to_string().find("escape/victim"), std::string::npos);
  EXPECT_FALSE(run_async(op.remove(rel("escape/victim"))));
  EXPECT_FALSE(run_async(op.create_dir_all(rel("escape/new/deeper"))));
  // The source is an ordinary file within the root, so it is the target's linked parent that gets
  // the rename refused, and likewise the copy.
  EXPECT_FALSE(run_async(op.rename(rel("real/f"), rel("escape/f"))));
  EXPECT_FALSE(run_async(op.copy_file(rel("real/f"), rel("escape/f"))));
  EXPECT_EQ(read_all(outside / "victim"), "safe");
  EXPECT_FALSE(stdfs::exists(outside / "new"));
  EXPECT_FALSE(stdfs::exists(outside / "f"));

  // Reads still follow the link, and a link at the end of a path is removed itself.
  auto info = run_async(op.file_info(rel("escape/victim")));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, FileInfo::Kind::File);
  EXPECT_TRUE(run_async(op.remove(rel("escape"))));
  // Removing "escape" took away the link alone; the folder it pointed to keeps its file.
  EXPECT_TRUE(stdfs::exists(outside / "victim"));
}

TEST_F(OsDoor, ListPathTellsDirectoryFileAndNothing) {
  stdfs::create_directory(dir / "d");
  touch(dir / "d" / "Name.TXT", "12345");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

  // list_path takes a path on disk, not one relative to an operation's root, and answers with one
  // of three alternatives: a stream for a directory, an item for a file, or nothing.
  auto d = run_async(list_path(dir / "d"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::holds_alternative<vorn_io::dir::DirStream>(*d));
  auto f = run_async(list_path(dir / "d" / "Name.TXT"));
  ASSERT_TRUE(f);
  const auto& item = std::get<FileListItem>(*f);
  EXPECT_EQ(item.name, "Name.TXT");
  EXPECT_EQ(item.stat.size, 5u);
  // The item's name keeps the spelling on disk, yet its hash equals that of the lower-case text.
  EXPECT_EQ(item.name_hash, vorn_storage::hash::hash_string("name.txt"));
  // A pipe exists but is neither file nor directory, so it is answered like an absent path, with
  // no error.
  for (const char* nothing : {"absent", "fifo"}) {
    auto n = run_async(list_path(dir / nothing));
    ASSERT_TRUE(n);
    EXPECT_TRUE(std::holds_alternative<ListedNothing>(*n)) << nothing;
  }
  // 0xfe cannot occur in UTF-8 either. The file exists, so it is refused with an error and not
  // reported as nothing.
  touch(dir / "bad\xfe");
  auto bad = run_async(list_path(dir / "bad\xfe"));
  ASSERT_FALSE(bad);
  const auto* refused = bad.error().get_if<filesystem_provider::leaf::InvalidArguments>();
  ASSERT_NE(refused, nullptr) << bad.error().to_string();
  // The name as text, so the caller's message can show which file it was.
  EXPECT_NE(bad.error().to_string().find("bad\xef\xbf\xbd"), std::string::npos) << bad.error().to_string();
}

}  // namespace
}  // namespace vorn_revision::fs::os
