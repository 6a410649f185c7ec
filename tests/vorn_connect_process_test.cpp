// `connect` end to end in child processes against the fake revision server's
// gRPC front: the revision, lock and repository services reached through the
// connection (plaintext and TLS under a test CA named by SSL_CERT_FILE), and
// the library's create command registering its repository on the server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/fake_revision_grpc.h"
#include "tests/support/file_text.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-proto/gen/vorn/environment/v1/environment.pb.h"
#include "vorn-proto/gen/vorn/model/v1/model.pb.h"

namespace {

using namespace std::chrono_literals;
using quorrel_fakes::FakeRevisionGrpc;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::run_process;

constexpr const char* kConnectEnvironmentPath = "/vorn.environment.v1.EnvironmentService/EnvironmentGet";

std::string connect_value_of(const std::string& out, const std::string& key) {
  size_t at = out.starts_with(key + "=") ? 0 : out.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  if (at != 0) ++at;
  size_t end = out.find('\n', at);
  return out.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

class VornConnectProcess : public ::testing::TestWithParam<bool> {
 protected:
  VornConnectProcess() : server_(FakeRevisionGrpc::Options{.tls = GetParam()}) {
    vorn::environment::v1::EnvironmentGetResponse plain;
    plain.mutable_environment();
    server_.answer(kConnectEnvironmentPath, {.messages = {plain.SerializeAsString()}});
  }

  ProcessResult probe(const std::string& path, std::vector<std::string> args) {
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                           {"HOME", dir_.path().string()},
                                           {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                                           {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                                           {"VORN_GLOBAL_PATH", (dir_.path() / "global").string()}};
    if (GetParam()) {
      const auto ca = dir_.path() / "test-ca.pem";
      std::ofstream(ca) << server_.ca_pem();
      env["SSL_CERT_FILE"] = ca.string();
    }
    ProcessOptions options;
    options.env = std::move(env);
    options.timeout = 120s;
    args.insert(args.begin(), path);
    return run_process(args, options);
  }

  std::string remote() const { return std::string(GetParam() ? "grpcs://" : "grpc://") + server_.address(); }

  test_support::TempDir dir_;
  FakeRevisionGrpc server_;
};

TEST_P(VornConnectProcess, TheRevisionLockAndRepositoryServicesAreReachedThroughTheConnection) {
  // The services speak gRPC whatever the scheme: the revision server's own
  // schemes reach them too (their storage is not asked for here).
  const std::string tls = GetParam() ? "s://" : "://";
  for (const std::string scheme : {"grpc", "vorn"}) {
    server_.change_model([](quorrel_fakes::FakeServiceModel& model) { model = {}; });
    const size_t calls_before = server_.calls().size();
    auto result = probe(QUORREL_VORN_REMOTE_PROBE_PATH, {"services", scheme + tls + server_.address()});
    ASSERT_EQ(result.exit_code, 0) << scheme << " signal " << result.term_signal << "\n"
                                   << result.out
                                   << result.err.substr(result.err.size() > 4000 ? result.err.size() - 4000 : 0);
    EXPECT_EQ(connect_value_of(result.out, "repository"), "probe-repo") << scheme;
    std::string pushed_last;
    for (int i = 0; i < 32; ++i) pushed_last += "03";
    EXPECT_EQ(connect_value_of(result.out, "latest"), pushed_last) << scheme;
    EXPECT_EQ(connect_value_of(result.out, "history"), "3,2,1") << scheme;
    EXPECT_EQ(connect_value_of(result.out, "branches"), "1") << scheme;
    EXPECT_EQ(connect_value_of(result.out, "owner"), "fake-user") << scheme;
    EXPECT_EQ(connect_value_of(result.out, "released"), "1") << scheme;

    const std::string partition(16, '\x5a');
    auto model = server_.model();
    ASSERT_EQ(model.repositories.count(partition), 1u) << scheme;
    ASSERT_EQ(model.history.size(), 1u) << scheme;
    EXPECT_EQ(model.history.begin()->first.first, partition) << "the branch lives in the connection's partition";
    EXPECT_TRUE(model.locks.empty()) << scheme;
    // Every revision and lock call carried the partition; the repository
    // service, which spans partitions, is asked without one.
    auto calls = server_.calls();
    for (size_t i = calls_before; i < calls.size(); ++i) {
      const auto& call = calls[i];
      const bool scoped = call.path.starts_with("/vorn.revision.") || call.path.starts_with("/wyv.lock.");
      const size_t expected = scoped ? 1u : 0u;
      ASSERT_EQ(call.metadata.count("vorn-partition-bin"), expected) << call.path;
      if (scoped) {
        EXPECT_EQ(call.metadata.find("vorn-partition-bin")->second, partition) << call.path;
      }
    }
  }
  EXPECT_EQ(server_.count(kConnectEnvironmentPath), 2u) << "one connect per process";
}

// The create command of the library's API registers the new repository on
// the server named by its URL, with the id, name and default branch it made;
// a commit in its tree then writes the content to the server.
TEST_P(VornConnectProcess, CreateWithARemoteRegistersTheRepositoryOnTheServer) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const auto tree = dir_.path() / "tree";
  std::filesystem::create_directories(tree);
  auto created = probe(QUORREL_VORN_PROBE_PATH,
                       {"cmd", "repository::create", tree.string(), "url=" + remote() + "/scenes", "id=" + id});
  ASSERT_NE(created.out.find("\ncode 0\n"), std::string::npos) << created.out << created.err.substr(0, 4000);

  auto model = server_.model();
  ASSERT_EQ(model.repositories.size(), 1u);
  vorn::model::v1::Repository record;
  ASSERT_TRUE(record.ParseFromString(model.repositories.begin()->second));
  EXPECT_EQ(record.name(), "scenes");
  EXPECT_EQ(record.default_branch_name(), "main");
  std::string id_bytes;
  for (size_t i = 0; i < id.size(); i += 2) id_bytes += static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16));
  EXPECT_EQ(record.id(), id_bytes);
  EXPECT_EQ(server_.count("/vorn.repository.v1.RepositoryService/RepositoryCreate"), 1u);

  // A commit in the tree writes its content through the connection's storage sessions.
  std::ofstream(tree / "notes.txt") << "hello";
  auto staged = probe(QUORREL_VORN_PROBE_PATH, {"cmd", "file::stage", tree.string(), "scan", tree.string()});
  ASSERT_NE(staged.out.find("\ncode 0\n"), std::string::npos) << staged.out << staged.err.substr(0, 4000);
  auto committed = probe(QUORREL_VORN_PROBE_PATH, {"cmd", "revision::commit", tree.string(), "message=first"});
  ASSERT_NE(committed.out.find("\ncode 0\n"), std::string::npos) << committed.out << committed.err.substr(0, 4000);
  EXPECT_GT(server_.fragment_count(), 0u);
  size_t puts = 0;
  for (const auto& stream : server_.streams()) {
    if (stream.path != "/vorn.storage.v1.StorageService/Put") continue;
    puts += stream.requests;
    ASSERT_EQ(stream.metadata.count("vorn-partition-bin"), 1u);
    EXPECT_EQ(stream.metadata.find("vorn-partition-bin")->second, id_bytes) << "the repository's own partition";
  }
  EXPECT_EQ(puts, server_.fragment_count());
}

// A commit in one process moves the server's branch head; another process,
// in a copy of the repository with empty stores of its own, resolves the
// branch's head from the server and writes the file out from the server's
// content. A copy that did not build on the server's head is refused.
TEST_P(VornConnectProcess, ASecondCopyResolvesTheHeadACommitLeftOnTheServer) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const auto first = dir_.path() / "first";
  const auto second = dir_.path() / "second";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  auto ok = [](const ProcessResult& r) { return r.out.find("\ncode 0\n") != std::string::npos; };
  auto shown = [](const ProcessResult& r) { return r.out + r.err.substr(0, 4000); };

  auto created = probe(QUORREL_VORN_PROBE_PATH,
                       {"cmd", "repository::create", first.string(), "url=" + remote() + "/scenes", "id=" + id});
  ASSERT_TRUE(ok(created)) << shown(created);
  std::ofstream(first / "notes.txt") << "hello";
  auto staged = probe(QUORREL_VORN_PROBE_PATH, {"cmd", "file::stage", first.string(), "scan", first.string()});
  ASSERT_TRUE(ok(staged)) << shown(staged);
  auto committed = probe(QUORREL_VORN_PROBE_PATH, {"cmd", "revision::commit", first.string(), "message=first"});
  ASSERT_TRUE(ok(committed)) << shown(committed);
  auto model = server_.model();
  ASSERT_EQ(model.history.size(), 1u) << "the commit moved one branch on the server";
  ASSERT_EQ(model.history.begin()->second.size(), 1u);

  // The second copy: same repository, its own empty stores, the same server.
  auto copied = probe(QUORREL_VORN_PROBE_PATH,
                      {"cmd", "repository::create", second.string(), "--offline", "url=scenes", "id=" + id});
  ASSERT_TRUE(ok(copied)) << shown(copied);
  {
    std::string text = test_support::file_text(second / ".vorn" / "config.toml");
    std::ifstream first_config(first / ".vorn" / "config.toml");
    std::string remote_line;
    for (std::string line; std::getline(first_config, line);)
      if (line.starts_with("remote_url")) remote_line = line;
    ASSERT_FALSE(remote_line.empty());
    std::string rewritten = remote_line + "\n";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with("remote_url")) rewritten += line + "\n";
    std::ofstream(second / ".vorn" / "config.toml", std::ios::trunc) << rewritten;
  }
  const auto out = dir_.path() / "notes-out.txt";
  auto wrote =
      probe(QUORREL_VORN_PROBE_PATH, {"cmd", "file::write", second.string(), "path=" + (second / "notes.txt").string(),
                                      "revision=main@HEAD", "output=" + out.string()});
  ASSERT_TRUE(ok(wrote)) << shown(wrote);
  EXPECT_EQ(test_support::file_text(out), "hello");
  // Searching the server alone: the branch and its head come from the
  // server, and a name the server does not know is a missing revision.
  const auto remote_out = dir_.path() / "notes-remote.txt";
  auto remote_only = probe(QUORREL_VORN_PROBE_PATH, {"cmd", "file::write", second.string(), "--remote",
                                                     "path=" + (second / "notes.txt").string(), "revision=main@HEAD",
                                                     "output=" + remote_out.string()});
  ASSERT_TRUE(ok(remote_only)) << shown(remote_only);
  EXPECT_EQ(test_support::file_text(remote_out), "hello");
  auto unknown = probe(QUORREL_VORN_PROBE_PATH,
                       {"cmd", "file::write", second.string(), "--remote", "path=" + (second / "notes.txt").string(),
                        "revision=elsewhere@HEAD", "output=" + (dir_.path() / "none.txt").string()});
  EXPECT_NE(unknown.out.find("\ncode 88\n"), std::string::npos) << shown(unknown);
  EXPECT_NE(unknown.out.find("revision not found: elsewhere@HEAD"), std::string::npos) << shown(unknown);

  // Its own head is empty while the server's is the first copy's commit.
  std::ofstream(second / "other.txt") << "second";
  auto staged_second = probe(QUORREL_VORN_PROBE_PATH, {"cmd", "file::stage", second.string(), "scan", second.string()});
  ASSERT_TRUE(ok(staged_second)) << shown(staged_second);
  auto refused = probe(QUORREL_VORN_PROBE_PATH, {"cmd", "revision::commit", second.string(), "message=second"});
  EXPECT_NE(refused.out.find("\ncode 41\n"), std::string::npos) << shown(refused);
  EXPECT_EQ(server_.model().history.begin()->second.size(), 1u) << "the server's head did not move";
}

INSTANTIATE_TEST_SUITE_P(PlaintextAndTls, VornConnectProcess, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plaintext"; });

}  // namespace
