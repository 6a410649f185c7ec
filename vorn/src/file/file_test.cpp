/*
 * Drives the file commands through their blocking entries against a real repository in a temporary
 * directory and compares return codes, events and the files left on disk. The fixture builds and
 * commits a small tree for each test; a collector turns callback events into plain strings and
 * numbers that outlive the call. Tables of cases cover write destinations, the choice of call kind
 * and refused removals. One test holds the write token itself to show which writes wait for it.
 * Failing calls are also checked for what they must leave untouched.
 */
#include "vorn/src/file/file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/types.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn/src/repository/repository.h"
#include "vorn/src/revision/revision.h"

namespace {

namespace fs = std::filesystem;
namespace event = vorn_revision::event;
using vorn::call::CallKind;
using vorn_revision::interface::VornArray;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;
using vorn_revision::repository::write_token::RepositoryWriteToken;

// Plain copy of what the tests need from one file-info event, so that it can be read after the
// callback has returned.
struct FileInfo {
  std::string path;
  std::string address;  // "<hash>-<context>"
  bool zero_address = true;
  uint16_t untracked = 0;
  uint8_t is_file = 0;
  uint8_t is_directory = 0;
};

// Collects the events of one command. The callback captures `this`, so the object has to outlive
// the call it is passed to. Tests read the fields without the lock, once the blocking call has
// returned.
struct FileEvents {
  std::mutex mu;
  std::vector<FileInfo> infos;
  std::vector<std::string> written;
  std::vector<std::string> obliterated;  // "<address> <entries removed>"
  std::vector<std::string> metadata_keys;
  int32_t completed_code = 0;
  std::string completed_message;

  vorn::call::Callback callback() {
    return [this](const event::VornEvent& e) {
      // Info handles its paths concurrently, so callbacks may overlap and the vectors need the
      // lock.
      std::lock_guard lock(mu);
      if (auto p = e.get_if<80>()) {
        FileInfo info;
        info.path = p->f0.to_string();
        // The event carries the two halves of an address separately: the hash in f2 and the
        // context in f1. They are joined here so that the text matches what the write and
        // obliterate commands accept.
        const vorn_base::types::Address address{p->f2, vorn_base::types::Context{p->f1.bytes}};
        info.address = address.to_string();
        // A default-constructed address marks a file without stored content; the untracked file in
        // the info test is expected to have it.
        info.zero_address = address == vorn_base::types::Address{};
        info.untracked = p->f7;
        info.is_file = p->f3;
        info.is_directory = p->f4;
        infos.push_back(std::move(info));
      }
      if (auto p = e.get_if<84>()) written.push_back(p->f0.to_string());
      // Address and count share one string, so a test can check the address with a prefix and the
      // count by what follows the space.
      if (auto p = e.get_if<85>()) obliterated.push_back(p->f0.to_string() + " " + std::to_string(p->f1));
      if (auto p = e.get_if<3>()) metadata_keys.push_back(p->key.to_string());
      // The message of the final event is kept so that a failed expectation can print why the
      // command failed.
      if (auto done = e.get_if<event::VornEventIndex::Complete>()) {
        completed_code = done->detail.code;
        completed_message = done->detail.message.to_string();
      }
    };
  }
};

VornArray<VornString> path_strings(std::vector<std::string> items) {
  std::vector<VornString> out;
  for (auto& s : items) out.push_back(VornString::from_bytes(s));
  return VornArray<VornString>::from_vec(std::move(out));
}

// A file that cannot be opened reads as an empty string, not as an error, so tests that care about
// absence check fs::exists separately.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A committed tree: scene/a.blend ("first") and notes.txt ("hello").
class VornFileCommands : public ::testing::Test {
 protected:
  // The order matters: the repository must exist before anything is staged, and the files must be
  // staged before the commit can record them. EXPECT is used because gtest's ASSERT macros return
  // from the function, which a constructor does not allow.
  VornFileCommands() {
    fs::create_directories(tree_);
    EXPECT_EQ(vorn::repository::create_blocking(global(), {}, std::nullopt), 0);
    write("scene/a.blend", "first");
    write("notes.txt", "hello");
    vorn::file::VornFileStageArgs stage;
    // Naming the root with `scan` set stages both files in one call.
    stage.paths = path_strings({tree_.string()});
    stage.scan = 1;
    EXPECT_EQ(vorn::file::stage_blocking(global(), std::move(stage), std::nullopt), 0);
    vorn::revision::VornRevisionCommitArgs commit;
    commit.message = VornString::from_bytes("first");
    EXPECT_EQ(vorn::revision::commit_blocking(global(), std::move(commit), std::nullopt), 0);
  }
  // As the checkpoint store calls: the folder, local and offline.
  VornGlobalArgs global() const {
    VornGlobalArgs g;
    g.repository_path = VornString::from_path(tree_);
    g.local_only = true;
    g.offline = true;
    return g;
  }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories((tree_ / path).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and the next command sees the full text.
    std::ofstream(tree_ / path, std::ios::binary) << text;
  }
  // The stored address of a tracked file, as the info command reports it.
  std::string address_of(const std::string& path) {
    vorn::file::VornFileInfoArgs args;
    args.paths = path_strings({(tree_ / path).string()});
    FileEvents seen;
    EXPECT_EQ(vorn::file::info_blocking(global(), std::move(args), seen.callback()), 0) << seen.completed_message;
    // Exactly one event must arrive. This function returns a value, so ASSERT cannot be used; it
    // records a failure and returns an empty address instead.
    if (seen.infos.size() != 1) {
      ADD_FAILURE() << "no single info event for " << path;
      return {};
    }
    return seen.infos[0].address;
  }
  // Force and dry run belong to the global arguments, not to the write arguments, so they are set
  // on a fresh copy for this one call.
  int32_t write_out(vorn::file::VornFileWriteArgs args, FileEvents& seen, bool force = false, bool dry_run = false) {
    VornGlobalArgs g = global();
    g.force = force;
    g.dry_run = dry_run;
    return vorn::file::write_blocking(std::move(g), std::move(args), seen.callback());
  }

  // Declared first because the two members below build their paths from it. Members are destroyed
  // in reverse order, so the environment override ends before the directory object does.
  test_support::TempDir root_;
  test_support::EnvOverride global_path_{"VORN_GLOBAL_PATH", (root_ / "global").string()};
  fs::path tree_ = root_ / "tree";
};

TEST_F(VornFileCommands, InfoReportsTrackedAndUntrackedPathsAndSkipsAbsentOnes) {
  write("new.txt", "untracked");
  fs::create_directories(tree_ / "empty");
  vorn::file::VornFileInfoArgs args;
  // One path for each situation: tracked, present but untracked, an untracked directory, and
  // absent from both disk and revision. The last must yield no event, hence three events for four
  // paths.
  args.paths = path_strings({(tree_ / "scene/a.blend").string(), (tree_ / "new.txt").string(),
                             (tree_ / "empty").string(), (tree_ / "nowhere.txt").string()});
  FileEvents seen;
  ASSERT_EQ(vorn::file::info_blocking(global(), std::move(args), seen.callback()), 0) << seen.completed_message;
  ASSERT_EQ(seen.infos.size(), 3u);  // nothing for a path neither side holds
  // Events of different paths can arrive in any order, so they are looked up by path and not by
  // position.
  std::map<std::string, FileInfo> by_path;
  for (auto& info : seen.infos) by_path[info.path] = info;
  ASSERT_TRUE(by_path.count("scene/a.blend"));
  EXPECT_FALSE(by_path["scene/a.blend"].zero_address);
  EXPECT_EQ(by_path["scene/a.blend"].untracked, 0);
  EXPECT_EQ(by_path["scene/a.blend"].is_file, 1);
  ASSERT_TRUE(by_path.count("new.txt"));
  EXPECT_TRUE(by_path["new.txt"].zero_address);
  EXPECT_EQ(by_path["new.txt"].untracked, 1);
  EXPECT_EQ(by_path["new.txt"].is_file, 1);
  ASSERT_TRUE(by_path.count("empty"));
  EXPECT_EQ(by_path["empty"].is_directory, 1);
  EXPECT_EQ(by_path["empty"].untracked, 1);

  // A path outside the tree fails the conversion with its kind's code.
  vorn::file::VornFileInfoArgs outside;
  outside.paths = path_strings({(root_ / "elsewhere").string()});
  FileEvents refused;
  EXPECT_EQ(vorn::file::info_blocking(global(), std::move(outside), refused.callback()), 4);
  EXPECT_TRUE(refused.infos.empty());
}

// Runs one table over both sources of content, path and address, since they take different routes
// through the write command but must treat destinations alike.
TEST_F(VornFileCommands, WriteDestinations) {
  const std::string address = address_of("scene/a.blend");
  ASSERT_FALSE(address.empty());
  enum class There { Nothing, File, Directory };
  struct Case {
    std::string name;
    bool by_address;
    std::string address_text;  // by_address only; empty: the file's real address
    bool inside;               // the destination lies in the working tree
    There there;
    bool force;
    bool dry_run;
    int32_t code;
    std::string message;  // "": no failure text; "dest": "invalid path: <destination>"
  };
  // Force replaces a file but not a directory: "over a file" goes from code 4 to 0 when forced,
  // while "over a directory, forced" stays at 4.
  const Case cases[] = {
      {"path to a free place", false, "", false, There::Nothing, false, false, 0, ""},
      {"path over a file", false, "", false, There::File, false, false, 4, "dest"},
      {"path over a file, forced", false, "", false, There::File, true, false, 0, ""},
      {"path over a directory, forced", false, "", false, There::Directory, true, false, 4, "dest"},
      {"path, dry run", false, "", false, There::Nothing, false, true, 0, ""},
      {"path into the tree", false, "", true, There::Nothing, false, false, 0, ""},
      {"address to a free place", true, "", false, There::Nothing, false, false, 0, ""},
      {"address over a file", true, "", false, There::File, false, false, 4, "dest"},
      {"address over a file, forced", true, "", false, There::File, true, false, 0, ""},
      {"address over a directory, forced", true, "", false, There::Directory, true, false, 4, "dest"},
      {"address into the tree", true, "", true, There::Nothing, false, false, 0, ""},
      {"address into the tree over a file", true, "", true, There::File, false, false, 4, "dest"},
      {"address, dry run", true, "", false, There::Nothing, false, true, 0, ""},
      {"address that does not parse", true, "xyz", false, There::Nothing, false, false, 5, "invalid address: xyz"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own destination, copy0.blend to copy13.blend, so a file left
    // by one case cannot occupy the place of the next.
    const fs::path dest = (c.inside ? tree_ : root_ / "out") / ("copy" + std::to_string(n++) + ".blend");
    fs::create_directories(dest.parent_path());
    if (c.there == There::File) std::ofstream(dest, std::ios::binary) << "old";
    if (c.there == There::Directory) fs::create_directories(dest);

    vorn::file::VornFileWriteArgs args;
    if (c.by_address) {
      args.address = VornString::from_bytes(c.address_text.empty() ? address : c.address_text);
      // This text names no file in the tree, so the address cases can succeed only if the path is
      // ignored.
      args.path = VornString::from_bytes("ignored when an address is given");
    } else {
      args.path = VornString::from_path(tree_ / "scene/a.blend");
    }
    args.output = VornString::from_path(dest);
    FileEvents seen;
    EXPECT_EQ(write_out(std::move(args), seen, c.force, c.dry_run), c.code) << seen.completed_message;
    if (c.code == 0) {
      // The event is expected for a dry run as well, although the file must not exist then.
      EXPECT_EQ(seen.written, std::vector<std::string>{dest.string()});
      if (c.dry_run) {
        EXPECT_FALSE(fs::exists(dest));
      } else {
        EXPECT_EQ(read(dest), "first");
      }
      continue;
    }
    EXPECT_TRUE(seen.written.empty());
    // For "address over a file" the destination is copy7.blend, so the message must be "invalid
    // path: " followed by its full path, and the file must still read "old".
    const std::string expected = c.message == "dest" ? "invalid path: " + dest.string() : c.message;
    EXPECT_EQ(seen.completed_message, expected);
    // A refused write must leave the place as it was: the old content, the directory, or nothing.
    switch (c.there) {
      case There::File: EXPECT_EQ(read(dest), "old"); break;
      case There::Directory: EXPECT_TRUE(fs::is_directory(dest)); break;
      case There::Nothing: EXPECT_FALSE(fs::exists(dest)); break;
    }
  }
}

// The file is neither on disk nor in the commit. The lookup must fail with 82, the code obliterate
// also gives for a missing path, and must not leave an empty output behind.
TEST_F(VornFileCommands, WriteOfAPathTheRevisionDoesNotHoldIsNotFound) {
  vorn::file::VornFileWriteArgs args;
  args.path = VornString::from_path(tree_ / "never.txt");
  args.output = VornString::from_path(root_ / "never.txt");
  FileEvents seen;
  EXPECT_EQ(write_out(std::move(args), seen), 82) << seen.completed_message;
  EXPECT_FALSE(fs::exists(root_ / "never.txt"));
}

// Calls the choice directly, without the fixture. The tree directory is not created, so the
// answers have to come from the paths alone.
TEST(WriteCallKind, OnlyAnExportOutsideTheTreeRunsWithoutTheToken) {
  const fs::path cwd = fs::current_path();
  test_support::TempDir root;
  const fs::path tree = root / "tree";
  struct Case {
    std::string repository;
    std::string output;
    CallKind kind;
  };
  // The tree itself counts as inside. The fourth case starts with the tree's path, but its `..`
  // leads to root/out.blend, so a plain prefix comparison would wrongly give Write. The last case
  // depends on where the test runs, so its expected kind is computed from the current directory.
  const Case cases[] = {
      {tree.string(), (root / "out.blend").string(), CallKind::Read},
      {tree.string(), (tree / "scene/out.blend").string(), CallKind::Write},
      {tree.string(), tree.string(), CallKind::Write},
      {tree.string(), (tree / "../out.blend").string(), CallKind::Read},
      // Both relative: both against the process's current directory.
      {".", "out.blend", CallKind::Write},
      {tree.string(), "out.blend", cwd.string().starts_with(tree.string()) ? CallKind::Write : CallKind::Read},
  };
  for (const Case& c : cases) {
    VornGlobalArgs global;
    global.repository_path = VornString::from_bytes(c.repository);
    global.working_directory = VornString::from_path(tree);  // plays no part in the choice
    vorn::file::VornFileWriteArgs args;
    args.output = VornString::from_bytes(c.output);
    EXPECT_EQ(vorn::file::write_call_kind(global, args), c.kind) << c.repository << " " << c.output;
  }
}

// The test takes the write token itself, then starts one write into the tree on a second thread
// and one export on this thread. The export has to finish while the token is still held.
TEST_F(VornFileCommands, AnExportDoesNotWaitForAWriterButAWriteIntoTheTreeDoes) {
  auto acquired = vorn_base::runtime::core_runtime().block_on(RepositoryWriteToken::acquire(tree_));
  ASSERT_TRUE(acquired);
  // Held in an optional so that it can be given up at a chosen moment with reset().
  std::optional<RepositoryWriteToken> token = std::move(*acquired);

  // 1000 stands for "not returned yet"; the thread overwrites it with the command's code.
  std::atomic<int32_t> inside_code{1000};
  std::thread writer([&] {
    vorn::file::VornFileWriteArgs args;
    args.path = VornString::from_path(tree_ / "notes.txt");
    args.output = VornString::from_path(tree_ / "notes-copy.txt");
    inside_code = vorn::file::write_blocking(global(), std::move(args), std::nullopt);
  });
  vorn::file::VornFileWriteArgs exported;
  exported.path = VornString::from_path(tree_ / "notes.txt");
  exported.output = VornString::from_path(root_ / "notes.txt");
  FileEvents seen;
  // From here to the join the checks are EXPECT: an ASSERT would return early, and destroying a
  // thread that is still joinable terminates the program.
  EXPECT_EQ(write_out(std::move(exported), seen), 0) << seen.completed_message;
  EXPECT_EQ(read(root_ / "notes.txt"), "hello");
  EXPECT_EQ(inside_code.load(), 1000) << "a write into the tree ran while another writer held the repository";
  // The token must go before the join, because the writer is waiting for it and the join would
  // otherwise never return.
  token.reset();
  writer.join();
  EXPECT_EQ(inside_code.load(), 0);
  EXPECT_EQ(read(tree_ / "notes-copy.txt"), "hello");
}

TEST_F(VornFileCommands, ObliterateRefusesDirectoriesAndUnknownPathsThenRemovesAFile) {
  struct Case {
    std::string address;
    fs::path path;
    int32_t code;
  };
  // The third case pairs a malformed address with a valid path. Code 5 shows that the address is
  // chosen and that the path does not serve as a fallback.
  const Case refusals[] = {
      {"", tree_ / "scene", 4},
      {"", tree_ / "missing.txt", 82},
      {"xyz", tree_ / "notes.txt", 5},
  };
  for (const Case& c : refusals) {
    vorn::file::VornFileObliterateArgs args;
    args.address = VornString::from_bytes(c.address);
    args.path = VornString::from_path(c.path);
    FileEvents seen;
    EXPECT_EQ(vorn::file::obliterate_blocking(global(), std::move(args), seen.callback()), c.code)
        << c.address << " " << c.path << ": " << seen.completed_message;
    EXPECT_TRUE(seen.obliterated.empty());
  }
  // Both files must still be intact after the refusals, including the one inside the refused
  // directory.
  EXPECT_EQ(read(tree_ / "notes.txt"), "hello");
  EXPECT_EQ(read(tree_ / "scene/a.blend"), "first");

  // Taken before the removal, while the file is still tracked; it is needed afterwards to match
  // the event and to ask for the content again.
  const std::string address = address_of("notes.txt");
  vorn::file::VornFileObliterateArgs args;
  args.path = VornString::from_path(tree_ / "notes.txt");
  FileEvents seen;
  ASSERT_EQ(vorn::file::obliterate_blocking(global(), std::move(args), seen.callback()), 0) << seen.completed_message;
  ASSERT_EQ(seen.obliterated.size(), 1u);
  EXPECT_TRUE(seen.obliterated[0].starts_with(address + " ")) << seen.obliterated[0];
  // A count of 0 would mean that the command reported success without removing an entry.
  EXPECT_NE(seen.obliterated[0], address + " 0");
  EXPECT_FALSE(fs::exists(tree_ / "notes.txt"));

  // The content is gone: writing it out by its address fails and leaves nothing behind.
  vorn::file::VornFileWriteArgs out;
  out.address = VornString::from_bytes(address);
  out.output = VornString::from_path(root_ / "gone.txt");
  FileEvents gone;
  EXPECT_NE(write_out(std::move(out), gone), 0);
  EXPECT_FALSE(fs::exists(root_ / "gone.txt"));
}

}  // namespace
