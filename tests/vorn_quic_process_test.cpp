// QUIC storage in a child process: the fake revision server's gRPC front
// answers the environment with its QUIC front as the storage URL, so
// `connect` builds the QUIC storage client (by the storage URL's scheme).
// The content pipelines write a file through the pooled session, the server
// restarts (every connection and session gone), and the file is read back
// through the reconnected connection and a re-issued session. Plaintext
// ("vorn") and TLS under a test CA named by SSL_CERT_FILE ("vorns").
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_revision_grpc.h"
#include "tests/fakes/quic/fake_revision_quic.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-proto/gen/vorn/environment/v1/environment.pb.h"

namespace {

using quorrel_fakes::FakeRevisionGrpc;
using quorrel_fakes::FakeRevisionQuic;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::run_process;

const std::string kQuicProbe = QUORREL_VORN_QUIC_PROBE_PATH;
constexpr const char* kQuicEnvironmentPath = "/vorn.environment.v1.EnvironmentService/EnvironmentGet";

std::string quic_value_of(const std::string& out, const std::string& key) {
  size_t at = out.starts_with(key + "=") ? 0 : out.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  if (at != 0) ++at;
  size_t end = out.find('\n', at);
  return out.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

class VornQuicProcess : public ::testing::TestWithParam<bool> {
 protected:
  VornQuicProcess() : grpc_(FakeRevisionGrpc::Options{.tls = GetParam()}) {
    vorn::environment::v1::EnvironmentGetResponse answer;
    answer.mutable_environment()->mutable_endpoint()->set_storage_url(quic_.url(GetParam() ? "vorns" : "vorn"));
    grpc_.answer(kQuicEnvironmentPath, {.messages = {answer.SerializeAsString()}});
  }

  test_support::TempDir dir_;
  FakeRevisionQuic quic_;
  FakeRevisionGrpc grpc_;
};

TEST_P(VornQuicProcess, PipelinesWriteAndReadThroughAServerRestart) {
  const auto source = dir_.path() / "source.bin";
  const auto restored = dir_.path() / "restored.bin";
  const auto signals = dir_.path() / "signals";
  std::filesystem::create_directories(signals);
  std::string content(3u << 20, '\0');
  uint64_t state = 0x2545f4914f6cdd1dull;
  for (auto& byte : content) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  std::ofstream(source, std::ios::binary) << content;

  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                         {"HOME", dir_.path().string()},
                                         {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                                         {"XDG_DATA_HOME", (dir_.path() / "data").string()}};
  if (GetParam()) {
    // One CA file for both fronts: the gRPC front's CA, then the QUIC front's.
    const auto ca = dir_.path() / "test-ca.pem";
    std::ofstream(ca) << grpc_.ca_pem() << "\n" << quic_.ca_pem();
    env["SSL_CERT_FILE"] = ca.string();
  }
  ProcessOptions options;
  options.env = std::move(env);
  options.timeout = std::chrono::milliseconds(120'000);
  const std::string remote = std::string(GetParam() ? "vorns://" : "vorn://") + grpc_.address();
  ProcessResult result;
  std::thread child([&] {
    result =
        run_process({kQuicProbe, "roundtrip", remote, source.string(), restored.string(), signals.string()}, options);
  });
  bool written =
      test_support::eventually([&] { return std::filesystem::exists(signals / "written"); }, std::chrono::seconds(100));
  quic_.restart();
  std::ofstream(signals / "go") << "1";
  child.join();
  ASSERT_TRUE(written) << result.out << result.err.substr(0, 4000);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err.substr(0, 4000);
  EXPECT_EQ(quic_value_of(result.out, "result"), "ok");
  EXPECT_EQ(quic_value_of(result.out, "bytes"), std::to_string(content.size()));
  std::string read_back = test_support::file_text(restored);
  EXPECT_TRUE(read_back == content);
  // Two connections: the first, and the one after the restart, which
  // identified itself and issued the session again before the reads.
  EXPECT_EQ(quic_.connections(), 2u);
  std::vector<uint8_t> second;
  for (const auto& c : quic_.commands())
    if (c.connection == 2) second.push_back(c.cmd);
  ASSERT_GE(second.size(), 3u);
  EXPECT_EQ(second[0], 14);
  EXPECT_EQ(second[1], 0);
  EXPECT_GT(quic_.count(2), 0u);  // puts
  EXPECT_GT(quic_.count(1), 0u);  // gets
  EXPECT_NE(result.err.find("Reconnected to " + quic_.url(GetParam() ? "vorns" : "vorn")), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, VornQuicProcess, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "vorns" : "vorn"; });

}  // namespace
