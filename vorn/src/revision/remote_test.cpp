// Branch heads shared through a revision server: commits in one working copy
// move the server's head, a second copy with stores of its own resolves and
// reads from it, and a copy that did not build on the server's head is
// refused. The server is the fake revision server over loopback gRPC.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/fake_revision_grpc.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-proto/gen/vorn/environment/v1/environment.pb.h"
#include "vorn-proto/gen/vorn/model/v1/model.pb.h"
#include "vorn-revision/src/branch.h"
#include "vorn/src/file/file.h"
#include "vorn/src/repository/repository.h"
#include "vorn/src/revision/revision.h"

namespace {

namespace fs = std::filesystem;
namespace event = vorn_revision::event;
using quorrel_fakes::FakeRevisionGrpc;
using vorn_revision::interface::VornArray;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;

constexpr const char* kRepositoryId = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
constexpr int32_t kBranchAdvanced = 41;

struct RemoteEvents {
  std::mutex mu;
  std::vector<std::string> revisions;  // committed: "<hash>"
  std::vector<std::string> entries;    // history: "<hash> <number>"
  int32_t code = 0;
  std::string message;

  vorn::call::Callback callback() {
    return [this](const event::VornEvent& e) {
      std::lock_guard lock(mu);
      if (auto p = e.get_if<161>()) revisions.push_back(p->f2.to_string());
      if (auto p = e.get_if<167>()) entries.push_back(p->f0.to_string() + " " + std::to_string(p->f1));
      if (auto done = e.get_if<event::VornEventIndex::Complete>()) {
        code = done->detail.code;
        message = done->detail.message.to_string();
      }
    };
  }
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

class RemoteHeads : public ::testing::Test {
 protected:
  RemoteHeads() {
    vorn::environment::v1::EnvironmentGetResponse plain;
    plain.mutable_environment();
    server_.answer("/vorn.environment.v1.EnvironmentService/EnvironmentGet", {.messages = {plain.SerializeAsString()}});
  }

  std::string url() const { return "grpc://" + server_.address() + "/scenes"; }

  VornGlobalArgs global(const fs::path& tree, bool online = true) const {
    VornGlobalArgs g;
    g.repository_path = VornString::from_path(tree);
    g.local_only = !online;
    g.offline = !online;
    return g;
  }

  // The first copy registers the repository on the server.
  void create_first(const fs::path& tree) {
    fs::create_directories(tree);
    vorn::repository::VornRepositoryCreateArgs args;
    args.repository_url = VornString::from_bytes(url());
    args.id = VornString::from_bytes(kRepositoryId);
    ASSERT_EQ(vorn::repository::create_blocking(global(tree), std::move(args), std::nullopt), 0);
  }

  // Another copy of the same repository with empty stores of its own, made
  // offline and then pointed at the server.
  void create_second(const fs::path& tree, const std::string& remote_url) {
    fs::create_directories(tree);
    vorn::repository::VornRepositoryCreateArgs args;
    args.repository_url = VornString::from_bytes("scenes");
    args.id = VornString::from_bytes(kRepositoryId);
    ASSERT_EQ(vorn::repository::create_blocking(global(tree, false), std::move(args), std::nullopt), 0);
    const fs::path config = tree / ".vorn" / "config.toml";
    std::istringstream lines(read_file(config));
    std::string rewritten;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("remote_url")) line = "remote_url = \"" + remote_url + "\"";
      rewritten += line + "\n";
    }
    if (rewritten.find("remote_url") == std::string::npos)
      rewritten = "remote_url = \"" + remote_url + "\"\n" + rewritten;
    std::ofstream(config, std::ios::binary | std::ios::trunc) << rewritten;
  }

  std::string remote_url_of(const fs::path& tree) {
    std::istringstream lines(read_file(tree / ".vorn" / "config.toml"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("remote_url")) continue;
      const auto open = line.find('"');
      return line.substr(open + 1, line.rfind('"') - open - 1);
    }
    return {};
  }

  // Stages everything in the tree and commits it; the committed hash, or
  // empty when the commit failed (`seen` holds the code).
  std::string commit(const fs::path& tree, const std::string& file, const std::string& text, RemoteEvents& seen,
                     bool online = true) {
    std::ofstream(tree / file, std::ios::binary | std::ios::trunc) << text;
    vorn::file::VornFileStageArgs stage;
    std::vector<VornString> paths{VornString::from_path(tree)};
    stage.paths = VornArray<VornString>::from_vec(std::move(paths));
    stage.scan = 1;
    EXPECT_EQ(vorn::file::stage_blocking(global(tree, online), std::move(stage), std::nullopt), 0);
    vorn::revision::VornRevisionCommitArgs args;
    args.message = VornString::from_bytes("edit " + file);
    const int32_t code = vorn::revision::commit_blocking(global(tree, online), std::move(args), seen.callback());
    seen.code = code;
    return code == 0 && !seen.revisions.empty() ? seen.revisions.back() : std::string();
  }

  // The head the server reports for the default branch ("" when none).
  std::string server_head() {
    for (const auto& [key, bytes] : server_.model().branches) {
      vorn::model::v1::Branch branch;
      branch.ParseFromString(bytes);
      if (branch.name() == "main") return hex(branch.latest());
    }
    return {};
  }

  int32_t write_out(const fs::path& tree, const std::string& revision, const fs::path& output, RemoteEvents& seen) {
    vorn::file::VornFileWriteArgs args;
    args.path = VornString::from_path(tree / "notes.txt");
    args.revision = VornString::from_bytes(revision);
    args.output = VornString::from_path(output);
    return vorn::file::write_blocking(global(tree), std::move(args), seen.callback());
  }

  test_support::TempDir root_;
  test_support::EnvOverride global_path_{"VORN_GLOBAL_PATH", (root_ / "global").string()};
  FakeRevisionGrpc server_;
};

TEST_F(RemoteHeads, ACommitMovesTheServersHeadAndAnotherCopyReadsFromIt) {
  const fs::path first = root_ / "first";
  create_first(first);
  RemoteEvents committed;
  const std::string revision = commit(first, "notes.txt", "hello", committed);
  ASSERT_FALSE(revision.empty()) << committed.code << " " << committed.message;
  EXPECT_EQ(server_head(), revision) << "the commit moved the server's head";

  const fs::path second = root_ / "second";
  create_second(second, remote_url_of(first));
  // "main@HEAD" and "main@1" name the server's revision although the
  // second copy's own head is empty.
  for (const std::string specifier : {"main@HEAD", "main@1"}) {
    RemoteEvents wrote;
    const fs::path output = root_ / ("out-" + std::to_string(specifier.size()) + ".txt");
    ASSERT_EQ(write_out(second, specifier, output, wrote), 0) << specifier << ": " << wrote.message;
    EXPECT_EQ(read_file(output), "hello") << specifier;
  }
  RemoteEvents listed;
  vorn::revision::VornRevisionHistoryArgs history;
  history.branch = VornString::from_bytes("main");
  ASSERT_EQ(vorn::revision::history_blocking(global(second), std::move(history), listed.callback()), 0)
      << listed.message;
  ASSERT_EQ(listed.entries.size(), 1u);
  EXPECT_EQ(listed.entries[0], revision + " 1");

  // Offline, the second copy knows no revision of its own.
  vorn::file::VornFileWriteArgs offline;
  offline.path = VornString::from_path(second / "notes.txt");
  offline.revision = VornString::from_bytes("main@HEAD");
  offline.output = VornString::from_path(root_ / "offline.txt");
  EXPECT_EQ(vorn::file::write_blocking(global(second, false), std::move(offline), std::nullopt), 88);
}

TEST_F(RemoteHeads, ACopyThatDidNotBuildOnTheServersHeadIsRefused) {
  const fs::path first = root_ / "first";
  create_first(first);
  RemoteEvents one;
  const std::string r1 = commit(first, "notes.txt", "hello", one);
  ASSERT_FALSE(r1.empty()) << one.message;

  // A second copy syncs to the server's head and builds on it.
  const fs::path second = root_ / "second";
  create_second(second, remote_url_of(first));
  vorn::revision::VornRevisionSyncArgs sync;
  RemoteEvents synced;
  ASSERT_EQ(vorn::revision::sync_blocking(global(second), std::move(sync), synced.callback()), 0) << synced.message;
  EXPECT_EQ(read_file(second / "notes.txt"), "hello");
  RemoteEvents two;
  const std::string r2 = commit(second, "other.txt", "second", two);
  ASSERT_FALSE(r2.empty()) << two.code << " " << two.message;
  EXPECT_EQ(server_head(), r2);

  // The first copy still builds on r1: the server's head moved under it.
  RemoteEvents behind;
  EXPECT_TRUE(commit(first, "notes.txt", "hello again", behind).empty());
  EXPECT_EQ(behind.code, kBranchAdvanced) << behind.message;
  EXPECT_EQ(server_head(), r2) << "a refused move leaves the server's head";
  // Nothing moved locally either: offline, its history still ends at r1.
  RemoteEvents local;
  vorn::revision::VornRevisionHistoryArgs history;
  history.branch = VornString::from_bytes("main");
  ASSERT_EQ(vorn::revision::history_blocking(global(first, false), std::move(history), local.callback()), 0)
      << local.message;
  ASSERT_FALSE(local.entries.empty());
  EXPECT_EQ(local.entries.front(), r1 + " 1");
  // Online, reads choose the server's head, which is ahead on the same line.
  vorn::file::VornFileWriteArgs other;
  other.path = VornString::from_path(first / "other.txt");
  other.revision = VornString::from_bytes("main@HEAD");
  other.output = VornString::from_path(root_ / "other-out.txt");
  ASSERT_EQ(vorn::file::write_blocking(global(first), std::move(other), std::nullopt), 0);
  EXPECT_EQ(read_file(root_ / "other-out.txt"), "second");
}

// Published content is not kept locally, but a working copy's tree is: the
// copy that committed online, and a copy that synced to that revision from
// the server, both stage and commit offline afterwards.
TEST_F(RemoteHeads, CopiesWorkOfflineAfterAnOnlineCommitAndASync) {
  const fs::path first = root_ / "first";
  create_first(first);
  RemoteEvents one;
  ASSERT_FALSE(commit(first, "notes.txt", "hello", one).empty()) << one.message;
  const fs::path second = root_ / "second";
  create_second(second, remote_url_of(first));
  RemoteEvents synced;
  ASSERT_EQ(vorn::revision::sync_blocking(global(second), {}, synced.callback()), 0) << synced.message;
  ASSERT_EQ(read_file(second / "notes.txt"), "hello");

  for (const fs::path& tree : {first, second}) {
    RemoteEvents offline;
    EXPECT_FALSE(commit(tree, "notes.txt", "edited offline", offline, /*online=*/false).empty())
        << tree.filename() << ": " << offline.code << " " << offline.message;
  }
}

// A copy that names an older revision of the server's line moves its own
// branch there too, not only the working tree: the revision is ahead of the
// copy's (empty) local latest and on the remote line.
TEST_F(RemoteHeads, ASyncToAnOlderRevisionOfTheServersLineRecordsItAsTheBranchLatest) {
  const fs::path first = root_ / "first";
  create_first(first);
  RemoteEvents one;
  const std::string r1 = commit(first, "notes.txt", "hello", one);
  ASSERT_FALSE(r1.empty()) << one.message;
  RemoteEvents two;
  const std::string r2 = commit(first, "notes.txt", "hello again", two);
  ASSERT_FALSE(r2.empty()) << two.message;
  ASSERT_EQ(server_head(), r2);

  const fs::path second = root_ / "second";
  create_second(second, remote_url_of(first));
  vorn::revision::VornRevisionSyncArgs sync;
  sync.revision = VornString::from_bytes(r1);
  RemoteEvents synced;
  ASSERT_EQ(vorn::revision::sync_blocking(global(second), std::move(sync), synced.callback()), 0) << synced.message;
  EXPECT_EQ(read_file(second / "notes.txt"), "hello");

  RemoteEvents local;
  vorn::revision::VornRevisionHistoryArgs history;
  history.branch = VornString::from_bytes("main");
  ASSERT_EQ(vorn::revision::history_blocking(global(second, false), std::move(history), local.callback()), 0)
      << local.message;
  EXPECT_EQ(local.entries, std::vector<std::string>{r1 + " 1"}) << "the copy's own branch now ends at r1";
}

TEST_F(RemoteHeads, AnUnreachableServerLeavesReadsLocalAndRefusesAnOnlineHeadMove) {
  const fs::path tree = root_ / "tree";
  const std::string refused = "grpc://127.0.0.1:" + std::to_string(FakeRevisionGrpc::refused_port()) + "/scenes";
  create_second(tree, refused);
  RemoteEvents offline;
  const std::string local = commit(tree, "notes.txt", "hello", offline, /*online=*/false);
  ASSERT_FALSE(local.empty()) << offline.code << " " << offline.message;

  // Reads fall back to the local head.
  RemoteEvents wrote;
  ASSERT_EQ(write_out(tree, "main@HEAD", root_ / "out.txt", wrote), 0) << wrote.message;
  EXPECT_EQ(read_file(root_ / "out.txt"), "hello");

  // A commit that should publish cannot move the server's head: the local
  // head stays where it was.
  RemoteEvents online;
  EXPECT_TRUE(commit(tree, "notes.txt", "changed", online).empty());
  EXPECT_NE(online.code, 0);
  RemoteEvents again;
  ASSERT_EQ(write_out(tree, "main@HEAD", root_ / "again.txt", again), 0) << again.message;
  EXPECT_EQ(read_file(root_ / "again.txt"), "hello");
}

// Before content goes for good, the server's branches are checked too: a
// branch whose head there needs the content is named in a warning.
TEST_F(RemoteHeads, ObliteratingContentTheServersHeadNeedsNamesTheRemoteBranch) {
  const fs::path first = root_ / "first";
  create_first(first);
  RemoteEvents committed;
  const std::string revision = commit(first, "notes.txt", "hello", committed);
  ASSERT_FALSE(revision.empty()) << committed.code << " " << committed.message;

  std::string address;
  {
    vorn::file::VornFileInfoArgs info;
    std::vector<VornString> paths{VornString::from_path(first / "notes.txt")};
    info.paths = VornArray<VornString>::from_vec(std::move(paths));
    std::mutex mu;
    vorn::call::Callback callback = [&](const event::VornEvent& e) {
      std::lock_guard lock(mu);
      if (auto p = e.get_if<80>())
        address = vorn_base::types::Address{p->f2, vorn_base::types::Context{p->f1.bytes}}.to_string();
    };
    ASSERT_EQ(vorn::file::info_blocking(global(first), std::move(info), callback), 0);
  }
  ASSERT_FALSE(address.empty());

  // The server takes the obliteration; what it would remove is its own affair.
  server_.answer("/wyv.rpc.AdminService/Obliterate", {.messages = {std::string()}});
  vorn_base::testing::LogCapture logs;
  vorn::file::VornFileObliterateArgs args;
  args.address = VornString::from_bytes(address);
  RemoteEvents obliterated;
  ASSERT_EQ(vorn::file::obliterate_blocking(global(first), std::move(args), obliterated.callback()), 0)
      << obliterated.message;

  std::vector<std::string> warnings;
  for (const auto& record : logs.records())
    if (record.target == "vorn_revision::file::obliterate::impact") warnings.push_back(record.message);
  const std::string main_id = vorn_revision::branch::fallback_id("main").to_string();
  const auto warned = [&](const std::string& text) {
    return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
  };
  EXPECT_TRUE(warned(
      "Remote branch listing may omit unreadable branches. Obliteration impact for omitted branches is unknown."))
      << ::testing::PrintToString(warnings);
  for (const std::string side : {"remote", "local"}) {
    EXPECT_TRUE(
        warned(fmt::format("Obliterating {} removes content required by {} branch {} at latest revision {}. "
                           "Cloning or syncing files that require this content will fail after deletion.",
                           address, side, main_id, revision)))
        << side << ": " << ::testing::PrintToString(warnings);
  }
}

}  // namespace
