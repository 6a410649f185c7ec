// The library's command API in child processes against the fake revision
// server, as the checkpoint store will drive it with a remote: one
// vorn_probe process per command runs create, stage, commit, an edit and a
// second commit, a sync back to the first revision, a sync to the latest and
// a file write. The server ends up holding the content and the branch head,
// and a file whose local copy was damaged on disk is written out from the
// server's copy. Over grpc:// (loopback, plaintext) and over vorns:// (the
// services over TLS, the storage over QUIC, both under a test CA).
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
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-proto/gen/vorn/environment/v1/environment.pb.h"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using quorrel_fakes::FakeRevisionGrpc;
using quorrel_fakes::FakeRevisionQuic;
using test_support::ProcessOptions;
using test_support::run_process;

const std::string kProbe = QUORREL_VORN_PROBE_PATH;
constexpr const char* kEnvironmentPath = "/vorn.environment.v1.EnvironmentService/EnvironmentGet";
constexpr const char* kGrpcGet = "/vorn.storage.v1.StorageService/Get";
constexpr uint8_t kQuicGet = 1;

struct Outcome {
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

std::string read(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "committed <hash> number=N" -> "<hash>"
std::string hash_of(const std::string& committed_line) {
  const size_t start = std::string("committed ").size();
  return committed_line.substr(start, committed_line.find(' ', start) - start);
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

// The parameter: true for vorns:// (TLS services, QUIC storage), false for grpc://.
class VornCommandRemoteProcess : public ::testing::TestWithParam<bool> {
 protected:
  VornCommandRemoteProcess() : grpc_(FakeRevisionGrpc::Options{.tls = GetParam()}) {
    vorn::environment::v1::EnvironmentGetResponse answer;
    auto* environment = answer.mutable_environment();
    if (GetParam()) {
      quic_ = std::make_unique<FakeRevisionQuic>();
      environment->mutable_endpoint()->set_storage_url(quic_->url("vorns"));
      // One server behind both fronts: a branch head written through the
      // QUIC storage moves the branch the revision service reports.
      quic_->on_value_written(
          [this](const std::string& key, const std::string& value, const std::optional<std::string>& payload) {
            grpc_.storage_value_written(key.substr(0, 32), value, payload);
          });
    }
    grpc_.answer(kEnvironmentPath, {.messages = {answer.SerializeAsString()}});
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                           {"HOME", root_.path().string()},
                                           {"XDG_CONFIG_HOME", (root_.path() / "config").string()},
                                           {"XDG_DATA_HOME", (root_.path() / "data").string()},
                                           {"VORN_GLOBAL_PATH", (root_.path() / "global").string()}};
    if (GetParam()) {
      const auto ca = root_.path() / "test-ca.pem";
      std::ofstream(ca) << grpc_.ca_pem() << "\n" << quic_->ca_pem();
      env["SSL_CERT_FILE"] = ca.string();
    }
    opts_.env = std::move(env);
    opts_.timeout = 120s;
    stdfs::create_directories(tree_);
  }

  std::string remote() const { return std::string(GetParam() ? "vorns://" : "grpc://") + grpc_.address(); }
  size_t server_fragments() const { return GetParam() ? quic_->fragment_count() : grpc_.fragment_count(); }
  size_t server_gets() const {
    if (GetParam()) return quic_->count(kQuicGet);
    size_t gets = 0;
    for (const auto& stream : grpc_.streams())
      if (stream.path == kGrpcGet) gets += stream.requests;
    return gets;
  }

  Outcome cmd(std::vector<std::string> args) {
    args.insert(args.begin(), {kProbe, "cmd"});
    auto r = run_process(args, opts_);
    Outcome run;
    run.out = r.out + r.err.substr(0, 6000);
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) run.lines.push_back(line);
    return run;
  }
  void write(const std::string& path, const std::string& text) {
    stdfs::create_directories((tree_ / path).parent_path());
    std::ofstream(tree_ / path, std::ios::binary) << text;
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

  std::vector<std::string> hashes;
  for (const std::string version : {"first version", "second version"}) {
    write("scene/a.blend", version);
    if (version == "second version") write("scene/b.blend", "added later");
    auto staged = cmd({"file::stage", tree_.string(), "scan", tree_.string()});
    ASSERT_EQ(staged.code(), "0") << staged.out;
    auto committed = cmd({"revision::commit", tree_.string(), "message=" + version});
    ASSERT_EQ(committed.code(), "0") << committed.out;
    ASSERT_EQ(committed.starting("committed ").size(), 1u) << committed.out;
    hashes.push_back(hash_of(committed.starting("committed ")[0]));
  }

  // The server holds the content and a branch whose pushed history is the two commits.
  EXPECT_GT(server_fragments(), 0u);
  auto model = grpc_.model();
  ASSERT_EQ(model.history.size(), 1u);
  std::vector<std::string> pushed;
  for (const auto& signature : model.history.begin()->second) pushed.push_back(hex(signature));
  EXPECT_EQ(pushed, hashes);

  auto back = cmd({"revision::sync", tree_.string(), "revision=" + hashes[0]});
  ASSERT_EQ(back.code(), "0") << back.out;
  EXPECT_EQ(back.starting("synced "), std::vector<std::string>{"synced " + hashes[0] + " number=1"}) << back.out;
  EXPECT_EQ(read(tree_ / "scene/a.blend"), "first version");
  EXPECT_FALSE(stdfs::exists(tree_ / "scene/b.blend"));

  auto latest = cmd({"revision::sync", tree_.string()});
  ASSERT_EQ(latest.code(), "0") << latest.out;
  EXPECT_EQ(latest.starting("synced "), std::vector<std::string>{"synced " + hashes[1] + " number=2"}) << latest.out;
  EXPECT_EQ(read(tree_ / "scene/a.blend"), "second version");
  EXPECT_EQ(read(tree_ / "scene/b.blend"), "added later");

  const stdfs::path out = root_.path() / "out";
  stdfs::create_directories(out);
  auto written = cmd({"file::write", tree_.string(), "path=" + (tree_ / "scene/a.blend").string(),
                      "revision=" + hashes[0], "output=" + (out / "first.blend").string()});
  ASSERT_EQ(written.code(), "0") << written.out;
  EXPECT_EQ(read(out / "first.blend"), "first version");

  // The working copy of a.blend is damaged on disk (same size, same file
  // time, so nothing on the surface tells); writing the file of the current
  // revision over it, forced, restores it from the server's copy.
  const stdfs::path damaged = tree_ / "scene/a.blend";
  const auto time = stdfs::last_write_time(damaged);
  std::ofstream(damaged, std::ios::binary | std::ios::in | std::ios::out) << "DAMAGED";
  stdfs::last_write_time(damaged, time);
  ASSERT_EQ(read(damaged), "DAMAGEDversion");
  const size_t gets = server_gets();
  auto restored =
      cmd({"file::write", tree_.string(), "--force", "path=" + damaged.string(), "output=" + damaged.string()});
  ASSERT_EQ(restored.code(), "0") << restored.out;
  EXPECT_EQ(restored.starting("written "), std::vector<std::string>{"written " + damaged.string()}) << restored.out;
  EXPECT_EQ(read(damaged), "second version");
  EXPECT_GT(server_gets(), gets) << "the content came from the server";
}

INSTANTIATE_TEST_SUITE_P(GrpcAndVorns, VornCommandRemoteProcess, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Vorns" : "Grpc"; });

}  // namespace
