// The library's command API in child processes against the fake revision
// server, as the checkpoint store will drive it with a remote: one
// vorn_probe process per command runs create, stage, commit, an edit and a
// second commit, a sync back to the first revision, a sync to the latest and
// a file write. The server ends up holding the content and the branch head,
// and a file whose local copy was damaged on disk is written out from the
// server's copy. Over grpc:// (loopback, plaintext, storage over gRPC), over
// vorn:// (loopback, plaintext services, storage over QUIC) and over vorns://
// (the services over TLS, the storage over QUIC, both under a test CA).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/fake_revision_grpc.h"
#include "tests/fakes/quic/fake_revision_quic.h"
#include "tests/support/file_text.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-proto/gen/vorn/environment/v1/environment.pb.h"
#include "vorn-proto/gen/wyv/model/model.pb.h"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using quorrel_fakes::FakeRevisionGrpc;
using quorrel_fakes::FakeRevisionQuic;
using test_support::ProcessOptions;
using test_support::run_process;

const std::string kRemoteCommandProbe = QUORREL_VORN_PROBE_PATH;
constexpr const char* kCommandEnvironmentPath = "/vorn.environment.v1.EnvironmentService/EnvironmentGet";
constexpr const char* kGrpcGet = "/vorn.storage.v1.StorageService/Get";
constexpr uint8_t kQuicGet = 1;
constexpr const char* kObliterate = "/wyv.rpc.AdminService/Obliterate";

struct RemoteCommandOutcome {
  std::vector<std::string> lines;
  std::string out;

  std::string code() const { return value("code "); }
  std::string value(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.starts_with(prefix)) return l.substr(prefix.size());
    return "none";
  }
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& l : lines)
      if (l.starts_with(prefix)) found.push_back(l);
    return found;
  }
};

std::string read_synced_file(const stdfs::path& path) { return test_support::file_text(path); }

// "committed <hash> number=N" -> "<hash>"
std::string remote_committed_hash(const std::string& committed_line) {
  const size_t start = std::string("committed ").size();
  return committed_line.substr(start, committed_line.find(' ', start) - start);
}

std::string remote_hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// How the child reaches the fake: the remote's scheme, whether the services
// run over TLS, and the scheme of the QUIC storage the environment names
// (none: the storage goes over the services' own gRPC channel).
struct Transport {
  const char* name;
  const char* scheme;
  bool tls;
  const char* quic_scheme;
};

const Transport kTransports[] = {
    {"Grpc", "grpc", false, nullptr},
    {"Vorn", "vorn", false, "vorn"},
    {"Vorns", "vorns", true, "vorns"},
};

class VornCommandRemoteProcess : public ::testing::TestWithParam<Transport> {
 protected:
  VornCommandRemoteProcess() : grpc_(FakeRevisionGrpc::Options{.tls = GetParam().tls}) {
    vorn::environment::v1::EnvironmentGetResponse answer;
    auto* environment = answer.mutable_environment();
    if (quic()) {
      quic_ = std::make_unique<FakeRevisionQuic>();
      environment->mutable_endpoint()->set_storage_url(quic_->url(GetParam().quic_scheme));
      // One server behind both fronts: a branch head written through the
      // QUIC storage moves the branch the revision service reports.
      quic_->on_value_written(
          [this](const std::string& key, const std::string& value, const std::optional<std::string>& payload) {
            grpc_.storage_value_written(key.substr(0, 32), value, payload);
          });
    }
    grpc_.answer(kCommandEnvironmentPath, {.messages = {answer.SerializeAsString()}});
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                           {"HOME", root_.path().string()},
                                           {"XDG_CONFIG_HOME", (root_.path() / "config").string()},
                                           {"XDG_DATA_HOME", (root_.path() / "data").string()},
                                           {"VORN_GLOBAL_PATH", (root_.path() / "global").string()}};
    if (GetParam().tls) {
      const auto ca = root_.path() / "test-ca.pem";
      std::ofstream(ca) << grpc_.ca_pem() << "\n" << quic_->ca_pem();
      env["SSL_CERT_FILE"] = ca.string();
    }
    opts_.env = std::move(env);
    opts_.timeout = 120s;
    stdfs::create_directories(tree_);
  }

  static bool quic() { return GetParam().quic_scheme != nullptr; }
  std::string remote() const { return std::string(GetParam().scheme) + "://" + grpc_.address(); }
  size_t server_fragments() const { return quic() ? quic_->fragment_count() : grpc_.fragment_count(); }
  size_t server_gets() const {
    if (quic()) return quic_->count(kQuicGet);
    size_t gets = 0;
    for (const auto& stream : grpc_.streams())
      if (stream.path == kGrpcGet) gets += stream.requests;
    return gets;
  }

  RemoteCommandOutcome cmd(std::vector<std::string> args) {
    args.insert(args.begin(), {kRemoteCommandProbe, "cmd"});
    auto r = run_process(args, opts_);
    RemoteCommandOutcome run;
    run.out = r.out + r.err.substr(r.err.size() > 6000 ? r.err.size() - 6000 : 0);
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) run.lines.push_back(line);
    return run;
  }
  void write(const std::string& path, const std::string& text) { write_in(tree_, path, text); }
  static void write_in(const stdfs::path& tree, const std::string& path, const std::string& text) {
    stdfs::create_directories((tree / path).parent_path());
    std::ofstream(tree / path, std::ios::binary) << text;
  }
  // Stages everything in `tree` and commits it; the new revision's hash.
  std::string commit_all(const stdfs::path& tree, const std::string& message, bool offline = false) {
    std::vector<std::string> flags;
    if (offline) flags.push_back("--offline");
    std::vector<std::string> stage{"file::stage", tree.string()};
    stage.insert(stage.end(), flags.begin(), flags.end());
    stage.insert(stage.end(), {"scan", tree.string()});
    auto staged = cmd(stage);
    EXPECT_EQ(staged.code(), "0") << staged.out;
    std::vector<std::string> commit{"revision::commit", tree.string()};
    commit.insert(commit.end(), flags.begin(), flags.end());
    commit.push_back("message=" + message);
    auto committed = cmd(commit);
    EXPECT_EQ(committed.code(), "0") << committed.out;
    if (committed.starting("committed ").size() != 1) return {};
    return remote_committed_hash(committed.starting("committed ")[0]);
  }
  // A second working copy of the repository created in `tree_`: its own
  // empty stores, the same id and remote.
  void copy_repository(const stdfs::path& copy, const std::string& id) {
    stdfs::create_directories(copy);
    auto created = cmd({"repository::create", copy.string(), "--offline", "url=scenes", "id=" + id});
    ASSERT_EQ(created.code(), "0") << created.out;
    std::string remote_line;
    std::istringstream original(read_synced_file(tree_ / ".vorn" / "config.toml"));
    for (std::string line; std::getline(original, line);)
      if (line.starts_with("remote_url")) remote_line = line;
    ASSERT_FALSE(remote_line.empty());
    std::string rewritten = remote_line + "\n";
    std::istringstream lines(read_synced_file(copy / ".vorn" / "config.toml"));
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with("remote_url")) rewritten += line + "\n";
    std::ofstream(copy / ".vorn" / "config.toml", std::ios::trunc) << rewritten;
  }
  std::vector<std::string> pushed() const {
    auto model = grpc_.model();
    std::vector<std::string> out;
    if (model.history.size() != 1) return out;
    for (const auto& signature : model.history.begin()->second) out.push_back(remote_hex(signature));
    return out;
  }

  test_support::TempDir root_;
  stdfs::path tree_ = root_.path() / "tree";
  std::unique_ptr<FakeRevisionQuic> quic_;
  FakeRevisionGrpc grpc_;
  ProcessOptions opts_;
};

TEST_P(VornCommandRemoteProcess, CommitsSyncsAndWritesThroughTheServer) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto created = cmd({"repository::create", tree_.string(), "url=" + remote() + "/scenes", "id=" + id});
  ASSERT_EQ(created.code(), "0") << created.out;
  EXPECT_EQ(grpc_.model().repositories.size(), 1u) << "the creation registers the repository on the server";

  std::vector<std::string> hashes;
  for (const std::string version : {"first version", "second version"}) {
    write("scene/a.blend", version);
    if (version == "second version") write("scene/b.blend", "added later");
    auto staged = cmd({"file::stage", tree_.string(), "scan", tree_.string()});
    ASSERT_EQ(staged.code(), "0") << staged.out;
    auto committed = cmd({"revision::commit", tree_.string(), "message=" + version});
    ASSERT_EQ(committed.code(), "0") << committed.out;
    ASSERT_EQ(committed.starting("committed ").size(), 1u) << committed.out;
    hashes.push_back(remote_committed_hash(committed.starting("committed ")[0]));
  }

  // The server holds the content and a branch whose pushed history is the two commits.
  EXPECT_GT(server_fragments(), 0u);
  EXPECT_EQ(pushed(), hashes);

  const size_t gets_before_sync = server_gets();
  auto back = cmd({"revision::sync", tree_.string(), "revision=" + hashes[0]});
  ASSERT_EQ(back.code(), "0") << back.out;
  EXPECT_GT(server_gets(), gets_before_sync) << "published content is realized from the server";
  EXPECT_EQ(back.starting("synced "), std::vector<std::string>{"synced " + hashes[0] + " number=1"}) << back.out;
  EXPECT_EQ(read_synced_file(tree_ / "scene/a.blend"), "first version");
  EXPECT_FALSE(stdfs::exists(tree_ / "scene/b.blend"));

  auto latest = cmd({"revision::sync", tree_.string()});
  ASSERT_EQ(latest.code(), "0") << latest.out;
  EXPECT_EQ(latest.starting("synced "), std::vector<std::string>{"synced " + hashes[1] + " number=2"}) << latest.out;
  EXPECT_EQ(read_synced_file(tree_ / "scene/a.blend"), "second version");
  EXPECT_EQ(read_synced_file(tree_ / "scene/b.blend"), "added later");

  const stdfs::path out = root_.path() / "out";
  stdfs::create_directories(out);
  auto written = cmd({"file::write", tree_.string(), "path=" + (tree_ / "scene/a.blend").string(),
                      "revision=" + hashes[0], "output=" + (out / "first.blend").string()});
  ASSERT_EQ(written.code(), "0") << written.out;
  EXPECT_EQ(read_synced_file(out / "first.blend"), "first version");

  // The working copy of a.blend is damaged on disk (same size, same file
  // time, so nothing on the surface tells); writing the file of the current
  // revision over it, forced, restores it from the server's copy.
  const stdfs::path damaged = tree_ / "scene/a.blend";
  const auto time = stdfs::last_write_time(damaged);
  std::ofstream(damaged, std::ios::binary | std::ios::in | std::ios::out) << "DAMAGED";
  stdfs::last_write_time(damaged, time);
  ASSERT_EQ(read_synced_file(damaged), "DAMAGEDversion");
  const size_t gets = server_gets();
  auto restored =
      cmd({"file::write", tree_.string(), "--force", "path=" + damaged.string(), "output=" + damaged.string()});
  ASSERT_EQ(restored.code(), "0") << restored.out;
  EXPECT_EQ(restored.starting("written "), std::vector<std::string>{"written " + damaged.string()}) << restored.out;
  EXPECT_EQ(read_synced_file(damaged), "second version");
  EXPECT_GT(server_gets(), gets) << "the content came from the server";
}

// Two working copies of one repository, each with its own stores, meet on
// the server: a copy with no revision of its own lists the server's history
// and syncs to its head; its commit on that head moves the server; the
// other copy's sync follows the server's head along the same line; and a
// copy whose offline commit left the server's line is refused a sync (the
// merge it needs is not built) with its working tree untouched.
TEST_P(VornCommandRemoteProcess, TwoCopiesMeetOnTheServersHead) {
  const std::string id = "00112233445566778899aabbccddeeff";
  auto created = cmd({"repository::create", tree_.string(), "url=" + remote() + "/scenes", "id=" + id});
  ASSERT_EQ(created.code(), "0") << created.out;
  write("a.txt", "one");
  const std::string first = commit_all(tree_, "one");
  ASSERT_FALSE(first.empty());

  const stdfs::path other = root_.path() / "other";
  copy_repository(other, id);
  auto listed = cmd({"revision::history", other.string(), "branch=main"});
  ASSERT_EQ(listed.code(), "0") << listed.out;
  EXPECT_EQ(listed.starting("entry "), std::vector<std::string>{"entry " + first + " number=1"}) << listed.out;
  auto joined = cmd({"revision::sync", other.string()});
  ASSERT_EQ(joined.code(), "0") << joined.out;
  EXPECT_EQ(joined.starting("synced "), std::vector<std::string>{"synced " + first + " number=1"}) << joined.out;
  EXPECT_EQ(read_synced_file(other / "a.txt"), "one");

  write_in(other, "a.txt", "two");
  const std::string second = commit_all(other, "two");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(pushed(), (std::vector<std::string>{first, second}));

  auto followed = cmd({"revision::sync", tree_.string()});
  ASSERT_EQ(followed.code(), "0") << followed.out;
  EXPECT_EQ(followed.starting("synced "), std::vector<std::string>{"synced " + second + " number=2"}) << followed.out;
  EXPECT_EQ(read_synced_file(tree_ / "a.txt"), "two");

  // The first copy commits offline, the other online: the lines part.
  write("a.txt", "three here");
  ASSERT_FALSE(commit_all(tree_, "three here", /*offline=*/true).empty());
  write_in(other, "a.txt", "three there");
  const std::string third = commit_all(other, "three there");
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(pushed(), (std::vector<std::string>{first, second, third}));
  auto refused = cmd({"revision::sync", tree_.string()});
  EXPECT_NE(refused.code(), "0") << refused.out;
  EXPECT_NE(refused.value("complete ").find("Synchronizing with local changes failed to merge with remote revision"),
            std::string::npos)
      << refused.out;
  EXPECT_TRUE(refused.starting("synced ").empty()) << refused.out;
  EXPECT_TRUE(refused.starting("merge-end ").empty()) << refused.out;
  EXPECT_EQ(read_synced_file(tree_ / "a.txt"), "three here");
}

// A working copy whose current revision is off its branch's line while its
// local head sits on the server's line, one revision behind the server: the
// sync finds the server ahead but the current revision not in its history,
// merges the server's head into the working copy (merge start, realize
// progress, merge end) and commits the merge once, over the server's head.
TEST_P(VornCommandRemoteProcess, ADivergedSyncMerges) {
  const std::string id = "44556677889900aabbccddeeff001122";
  auto created = cmd({"repository::create", tree_.string(), "url=" + remote() + "/scenes", "id=" + id});
  ASSERT_EQ(created.code(), "0") << created.out;
  write("a.txt", "one\n");
  write("b.txt", "bee\n");
  const std::string first = commit_all(tree_, "first");
  ASSERT_FALSE(first.empty());
  // Offline, this copy's own second revision.
  write("a.txt", "one, here\n");
  const std::string here = commit_all(tree_, "here", /*offline=*/true);
  ASSERT_FALSE(here.empty());

  const stdfs::path other = root_.path() / "other";
  copy_repository(other, id);
  ASSERT_EQ(cmd({"revision::sync", other.string()}).code(), "0");
  write_in(other, "b.txt", "bee, there\n");
  const std::string there = commit_all(other, "there");
  ASSERT_FALSE(there.empty());

  // Onto the server's line, then back to the offline revision: the local
  // head stays on the server's line.
  auto forced = cmd({"revision::sync", tree_.string(), "--force"});
  ASSERT_EQ(forced.code(), "0") << forced.out;
  auto back = cmd({"revision::sync", tree_.string(), "revision=" + here});
  ASSERT_EQ(back.code(), "0") << back.out;
  ASSERT_EQ(read_synced_file(tree_ / "a.txt"), "one, here\n");

  write_in(other, "c.txt", "sea\n");
  const std::string third = commit_all(other, "third");
  ASSERT_FALSE(third.empty());

  auto merged = cmd({"revision::sync", tree_.string()});
  ASSERT_EQ(merged.code(), "0") << merged.out;
  std::vector<std::string> order;
  for (const auto& line : merged.lines) {
    for (const std::string tag : {"sync-target ", "merge-start ", "event 180", "merge-end ", "committed ", "synced "}) {
      if (line.starts_with(tag) && (order.empty() || order.back() != tag)) order.push_back(tag);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"sync-target ", "merge-start ", "event 180", "merge-end ", "committed ",
                                             "synced "}))
      << merged.out;
  EXPECT_EQ(merged.starting("merge-start "), std::vector<std::string>{"merge-start " + third + " number=3"})
      << merged.out;
  EXPECT_EQ(merged.starting("merge-end ").size(), 1u) << merged.out;
  EXPECT_NE(merged.value("merge-end ").find("conflict=0"), std::string::npos) << merged.out;
  // Committed once, on top of the server's head, and pushed there.
  ASSERT_EQ(merged.starting("committed ").size(), 1u) << merged.out;
  const std::string merge = remote_committed_hash(merged.starting("committed ")[0]);
  EXPECT_EQ(merged.starting("committed ")[0], "committed " + merge + " number=4") << merged.out;
  // The committed revision no longer carries the merge's flags.
  EXPECT_EQ(merged.starting("synced "), std::vector<std::string>{"synced " + merge + " number=4"}) << merged.out;
  EXPECT_EQ(pushed(), (std::vector<std::string>{first, there, third, merge}));
  // The tree holds both sides: this copy's a.txt, the server's b.txt and c.txt.
  EXPECT_EQ(read_synced_file(tree_ / "a.txt"), "one, here\n");
  EXPECT_EQ(read_synced_file(tree_ / "b.txt"), "bee, there\n");
  EXPECT_EQ(read_synced_file(tree_ / "c.txt"), "sea\n");

  // The merge carries a.txt from the offline revision, which only this copy
  // held: the other copy follows the server to the merge and reads it all.
  auto followed = cmd({"revision::sync", other.string()});
  ASSERT_EQ(followed.code(), "0") << followed.out;
  EXPECT_EQ(followed.starting("synced "), std::vector<std::string>{"synced " + merge + " number=4"}) << followed.out;
  EXPECT_EQ(read_synced_file(other / "a.txt"), "one, here\n");
  EXPECT_EQ(read_synced_file(other / "b.txt"), "bee, there\n");
  EXPECT_EQ(read_synced_file(other / "c.txt"), "sea\n");
}

// Revisions committed offline reach the server with the next commit made
// online on top of them: their records and the content they carry, so a
// fresh copy that syncs to the pushed head reads every file.
TEST_P(VornCommandRemoteProcess, OfflineRevisionsArePublishedWithTheNextCommit) {
  const std::string id = "66778899aabbccddeeff001122334455";
  auto created = cmd({"repository::create", tree_.string(), "url=" + remote() + "/scenes", "id=" + id});
  ASSERT_EQ(created.code(), "0") << created.out;
  write("a.txt", "one\n");
  write("keep/b.txt", "bee\n");
  const std::string first = commit_all(tree_, "first");
  ASSERT_FALSE(first.empty());
  write("a.txt", "one, offline\n");
  write("new/c.txt", "sea, offline\n");
  const std::string offline = commit_all(tree_, "offline", /*offline=*/true);
  ASSERT_FALSE(offline.empty());
  write("d.txt", "dee, online\n");
  const std::string online = commit_all(tree_, "online");
  ASSERT_FALSE(online.empty());
  EXPECT_EQ(pushed(), (std::vector<std::string>{first, online}));

  const stdfs::path other = root_.path() / "other";
  copy_repository(other, id);
  auto joined = cmd({"revision::sync", other.string()});
  ASSERT_EQ(joined.code(), "0") << joined.out;
  EXPECT_EQ(joined.starting("synced "), std::vector<std::string>{"synced " + online + " number=3"}) << joined.out;
  EXPECT_EQ(read_synced_file(other / "a.txt"), "one, offline\n");
  EXPECT_EQ(read_synced_file(other / "keep/b.txt"), "bee\n");
  EXPECT_EQ(read_synced_file(other / "new/c.txt"), "sea, offline\n");
  EXPECT_EQ(read_synced_file(other / "d.txt"), "dee, online\n");
  // The offline revision's own record is on the server too: the other copy
  // can go back to it.
  auto back = cmd({"revision::sync", other.string(), "revision=" + offline});
  ASSERT_EQ(back.code(), "0") << back.out;
  EXPECT_EQ(read_synced_file(other / "a.txt"), "one, offline\n");
  EXPECT_FALSE(stdfs::exists(other / "d.txt"));
}

// Obliterating a committed file removes its content in the working copy's
// store and on the server, through the server's administration service; a
// refusal there, after the local removal, fails the command.
TEST_P(VornCommandRemoteProcess, ObliterateReachesTheServer) {
  const std::string id = "8899aabbccddeeff0011223344556677";
  auto created = cmd({"repository::create", tree_.string(), "url=" + remote() + "/scenes", "id=" + id});
  ASSERT_EQ(created.code(), "0") << created.out;
  write("secret.txt", "not for keeping");
  write("other.txt", "kept");
  ASSERT_FALSE(commit_all(tree_, "both").empty());
  auto info = cmd({"file::info", tree_.string(), (tree_ / "secret.txt").string()});
  ASSERT_EQ(info.starting("file-info ").size(), 1u) << info.out;
  // "file-info secret.txt <address> untracked=0"
  std::istringstream fields(info.starting("file-info ")[0]);
  std::string tag, path, address;
  fields >> tag >> path >> address;

  auto gone = cmd({"file::obliterate", tree_.string(), "path=" + (tree_ / "secret.txt").string()});
  ASSERT_EQ(gone.code(), "0") << gone.out;
  EXPECT_EQ(gone.starting("obliterated ").size(), 1u) << gone.out;
  EXPECT_FALSE(stdfs::exists(tree_ / "secret.txt"));
  std::vector<std::string> asked;
  for (const auto& call : grpc_.calls()) {
    if (call.path != kObliterate || call.requests.empty()) continue;
    wyv::model::ObliterateRequest request;
    ASSERT_TRUE(request.ParseFromString(call.requests.front()));
    asked.push_back(remote_hex(request.address().hash()) + "-" + remote_hex(request.address().context()));
  }
  EXPECT_EQ(asked, std::vector<std::string>{address});
  if (!quic()) {
    // The gRPC front's storage dropped it, so no copy can read it back. (The
    // QUIC front of the fake keeps fragments of its own.)
    auto read_back =
        cmd({"file::write", tree_.string(), "address=" + address, "output=" + (root_.path() / "back.txt").string()});
    EXPECT_NE(read_back.code(), "0") << read_back.out;
    EXPECT_FALSE(stdfs::exists(root_.path() / "back.txt"));
  }

  grpc::Status refusal(grpc::StatusCode::PERMISSION_DENIED, "not yours");
  grpc_.answer_next(kObliterate, {{.status = refusal}});
  auto refused = cmd({"file::obliterate", tree_.string(), "path=" + (tree_ / "other.txt").string()});
  EXPECT_NE(refused.code(), "0") << refused.out;
  EXPECT_TRUE(refused.starting("obliterated ").empty()) << refused.out;
  EXPECT_EQ(grpc_.count(kObliterate), 2u);
}

INSTANTIATE_TEST_SUITE_P(Schemes, VornCommandRemoteProcess, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
