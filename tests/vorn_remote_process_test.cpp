// The transport's remote core in a child process against the fake revision
// server's gRPC front: the environment and an authorized call, over loopback
// plaintext and over TLS with a CA made for the run (named to the child by
// SSL_CERT_FILE), with a reconnect after the server drops a call.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/fakes/fake_revision_grpc.h"
#include "tests/support/file_text.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-proto/gen/vorn/environment/v1/environment.pb.h"

namespace {

using quorrel_fakes::FakeRevisionGrpc;
using test_support::ChildEnd;
using test_support::ProcessOptions;

using test_support::ProcessResult;
using test_support::run_process;

// Runs a fake revision server inside the test process and a probe binary as its client in a child.
// A test first scripts the server's answers, then runs one probe mode, and finally compares two
// views of the exchange: the key=value lines the child printed and the calls, metadata and streams
// the server recorded. One bool parameter picks TLS or plaintext for the server, the URL scheme
// and the CA file together, since client and server must agree on it.
const std::string kRemoteProbe = QUORREL_VORN_REMOTE_PROBE_PATH;
constexpr const char* kRemoteEnvironmentPath = "/vorn.environment.v1.EnvironmentService/EnvironmentGet";
constexpr const char* kObliteratePath = "/wyv.rpc.AdminService/Obliterate";
// Handed to the probe as 32 hex digits and expected back in the call metadata as 16 raw bytes.
const std::string kPartitionHex = "00112233445566778899aabbccddeeff";

// Matches a key only at the start of a line, so "bytes" is not found inside a longer key. For
// "same=1\nbytes=42\n" the search stops at the newline at 6, at moves to 7, end is 15, and the two
// characters from 13 on, "42", are returned. The first match wins, and an absent key gives an
// empty string just as an empty value does.
std::string remote_value_of(const std::string& out, const std::string& key) {
  size_t at = out.starts_with(key + "=") ? 0 : out.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  if (at != 0) ++at;
  size_t end = out.find('\n', at);
  return out.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

std::string environment_answer() {
  vorn::environment::v1::EnvironmentGetResponse answer;
  // Differs from the fake server's own address, so the test can tell the storage URL from the
  // endpoint in the child's output.
  answer.mutable_environment()->mutable_endpoint()->set_storage_url("vorn://storage.test:4000");
  return answer.SerializeAsString();
}

// Each pair of digits becomes one byte, "ff" giving 255. The first byte is zero, so the result has
// to be handled as a sized string and not as a C string.
std::string partition_bytes() {
  std::string out;
  for (size_t i = 0; i < kPartitionHex.size(); i += 2)
    out += static_cast<char>(std::stoi(kPartitionHex.substr(i, 2), nullptr, 16));
  return out;
}

class VornRemoteProcess : public ::testing::TestWithParam<bool> {
 protected:
  VornRemoteProcess() : server_(FakeRevisionGrpc::Options{.tls = GetParam()}) {
    // Standing answers for both calls. Tests put a single failure in front of them with
    // answer_next(), or replace one with another answer().
    server_.answer(kRemoteEnvironmentPath, {.messages = {environment_answer()}});
    // A protobuf message with no fields set serializes to zero bytes, so the empty string is a
    // complete, valid response.
    server_.answer(kObliteratePath, {.messages = {std::string()}});
  }

  ProcessResult probe(std::vector<std::string> args, const ChildEnd& expect = ChildEnd::exits_with(0)) {
    // The environment is built from nothing, with home, config and data under the temporary
    // directory, so the settings of whoever runs the tests do not reach the child.
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                           {"HOME", dir_.path().string()},
                                           {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                                           {"XDG_DATA_HOME", (dir_.path() / "data").string()}};
    // The server's certificate comes from a CA made for this run, so the child can verify it only
    // through this file, which must be written before the child starts.
    if (GetParam()) {
      const auto ca = dir_.path() / "test-ca.pem";
      std::ofstream(ca) << server_.ca_pem();
      env["SSL_CERT_FILE"] = ca.string();
    }
    ProcessOptions options;
    options.env = std::move(env);
    options.expect = expect;
    args.insert(args.begin(), kRemoteProbe);
    return run_process(args, options);
  }

  // "vorns" asks for TLS, "vorn" for plaintext.
  std::string remote() const { return std::string(GetParam() ? "vorns://" : "vorn://") + server_.address(); }
  std::string endpoint() const { return std::string(GetParam() ? "https://" : "http://") + server_.address() + "/"; }

  test_support::TempDir dir_;
  FakeRevisionGrpc server_;
};

TEST_P(VornRemoteProcess, TheEnvironmentIsReadAndADroppedCallReconnects) {
  // The first call fails as unavailable and the next one gets the standing answer. That one retry
  // is why the generation is 2, the server counts two calls and the log stops at attempt 1.
  server_.answer_next(kRemoteEnvironmentPath, {{.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "reset")}});
  auto result = probe({"environment", remote()});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(remote_value_of(result.out, "endpoint"), endpoint());
  EXPECT_EQ(remote_value_of(result.out, "storage_url"), "vorn://storage.test:4000");
  EXPECT_EQ(remote_value_of(result.out, "generation"), "2");
  EXPECT_EQ(server_.count(kRemoteEnvironmentPath), 2u);
  EXPECT_NE(result.err.find("Reconnecting to " + endpoint() + " attempt 1 / 10"), std::string::npos) << result.err;
  // Reading the environment carries no credentials, on the first attempt or on the retry.
  for (const auto& call : server_.calls()) EXPECT_EQ(call.metadata.count("authorization"), 0u);
}

TEST_P(VornRemoteProcess, AnAuthorizedCallCarriesTheTokenAndThePartition) {
  server_.answer_next(kObliteratePath, {{.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "reset")}});
  auto result = probe({"authorized", remote(), "alice", kPartitionHex});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(remote_value_of(result.out, "result"), "ok");
  EXPECT_EQ(remote_value_of(result.out, "generation"), "2");
  auto calls = server_.calls();
  // The dropped call and its retry are the only two. The loop checks both, so a reconnect that
  // lost the token or the partition would fail here.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.path, kObliteratePath);
    ASSERT_EQ(call.metadata.count("authorization"), 1u);
    // A JWT starts with a base64url-encoded JSON header, and a header opening with {" encodes to
    // "eyJ".
    EXPECT_TRUE(call.metadata.find("authorization")->second.starts_with("Bearer eyJ"));
    ASSERT_EQ(call.metadata.count("vorn-partition-bin"), 1u);
    // gRPC treats metadata keys ending in "-bin" as binary and undoes the wire encoding itself, so
    // the comparison is with raw bytes.
    EXPECT_EQ(call.metadata.find("vorn-partition-bin")->second, partition_bytes());
    ASSERT_EQ(call.metadata.count("wyv-repository-id-bin"), 1u);
    EXPECT_EQ(call.metadata.find("wyv-repository-id-bin")->second, partition_bytes());
  }
  // The token is never written to the log.
  EXPECT_EQ(result.err.find("eyJ"), std::string::npos) << result.err;
}

TEST_P(VornRemoteProcess, ARefusedPortAndAnUnknownSchemeFailWithTheirTexts) {
  // Neither half talks to the fixture's server: the first remote names a port that refuses
  // connections, the second has a scheme that is rejected by name.
  auto refused = probe({"environment", std::string(GetParam() ? "vorns" : "vorn") +
                                           "://127.0.0.1:" + std::to_string(FakeRevisionGrpc::refused_port())},
                       ChildEnd::exits_with(1));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(remote_value_of(refused.out, "error"), "Disconnected from server");
  auto unknown = probe({"environment", "http://x.test"}, ChildEnd::exits_with(1));
  EXPECT_EQ(remote_value_of(unknown.out, "error"), "remote http://x.test is invalid: protocol http was not recognized");
}

// The content pipelines write a 100 MiB file through a pool of four gRPC
// storage sessions and read it back from an empty local store.
TEST_P(VornRemoteProcess, PipelinesWriteAndReadAFileThroughPooledStorageSessions) {
  const auto source = dir_.path() / "source.bin";
  const auto restored = dir_.path() / "restored.bin";
  {
    // The enclosing block closes the stream, so the whole file is flushed before the child opens
    // it.
    std::ofstream out(source, std::ios::binary);
    // A fixed xorshift seed gives the same noisy bytes on each run, leaving little to compress or
    // deduplicate. The seed must not be zero, since xorshift would then yield zeros forever. The
    // state carries on across blocks, so they do not repeat one another.
    uint64_t state = 0x9e3779b97f4a7c15ull;
    std::vector<char> block(1 << 20);
    for (int mib = 0; mib < 100; ++mib) {
      for (auto& byte : block) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string scheme = GetParam() ? "grpcs://" : "grpc://";
  auto result = probe({"storage", scheme + server_.address(), "4", source.string(), restored.string()});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err.substr(0, 4000);
  EXPECT_EQ(remote_value_of(result.out, "result"), "ok");
  EXPECT_EQ(remote_value_of(result.out, "bytes"), std::to_string(100u << 20));
  // The server must have seen at least the file's 104857600 bytes, which shows the content really
  // crossed the connection.
  EXPECT_GE(server_.payload_bytes(), 100u << 20);

  std::ifstream a(source, std::ios::binary);
  std::ifstream b(restored, std::ios::binary);
  std::vector<char> left(1 << 20);
  std::vector<char> right(1 << 20);
  // Comparing one MiB at a time keeps memory small and lets a failure name the block that differs.
  for (int mib = 0; mib < 100; ++mib) {
    a.read(left.data(), static_cast<std::streamsize>(left.size()));
    b.read(right.data(), static_cast<std::streamsize>(right.size()));
    ASSERT_TRUE(left == right) << "MiB " << mib;
  }
  // The loop reads exactly 100 MiB, so this check is what catches a restored file that is too
  // long.
  EXPECT_EQ(b.peek(), std::ifstream::traits_type::eof());

  // Every member of the pool carried puts and gets on streams of its own.
  size_t puts = 0;
  size_t gets = 0;
  for (const auto& stream : server_.streams()) {
    puts += stream.path == "/vorn.storage.v1.StorageService/Put" ? 1 : 0;
    gets += stream.path == "/vorn.storage.v1.StorageService/Get" ? 1 : 0;
  }
  // The pool size passed above is 4, and the exact count also fails if a session opens a second
  // stream for the same direction.
  EXPECT_EQ(puts, 4u);
  EXPECT_EQ(gets, 4u);
}

// `connect` establishes the connection on the server's environment, its
// storage module pools gRPC sessions, and a file goes through them and back.
// The revision and repository modules answer with their own outcome.
TEST_P(VornRemoteProcess, ConnectEstablishesStorageAndPoolsSessionsThroughTheConnection) {
  vorn::environment::v1::EnvironmentGetResponse plain;
  // mutable_environment() marks the environment as present but names no storage URL. This replaces
  // the constructor's answer, which pointed storage elsewhere; here the storage streams arrive at
  // this same server.
  plain.mutable_environment();
  server_.answer(kRemoteEnvironmentPath, {.messages = {plain.SerializeAsString()}});
  const auto source = dir_.path() / "source.bin";
  const auto restored = dir_.path() / "restored.bin";
  std::string content(3u << 20, '\0');
  uint64_t state = 0x2545f4914f6cdd1dull;
  for (auto& byte : content) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  std::ofstream(source, std::ios::binary) << content;

  const std::string scheme = GetParam() ? "grpcs://" : "grpc://";
  auto result = probe({"connect", scheme + server_.address(), "3", source.string(), restored.string()});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err.substr(0, 4000);
  EXPECT_EQ(remote_value_of(result.out, "same"), "1") << "the second connect finds the registered connection";
  EXPECT_EQ(remote_value_of(result.out, "result"), "ok");
  EXPECT_EQ(remote_value_of(result.out, "bytes"), std::to_string(content.size()));
  std::string read_back = test_support::file_text(restored);
  EXPECT_TRUE(read_back == content);
  // The child connects twice, yet the environment is fetched once, because the second connect
  // reuses the first connection.
  EXPECT_EQ(server_.count(kRemoteEnvironmentPath), 1u);
  EXPECT_EQ(remote_value_of(result.out, "obliterate"), "ok");
  EXPECT_EQ(server_.count(kObliteratePath), 1u);
  size_t puts = 0;
  for (const auto& stream : server_.streams()) puts += stream.path == "/vorn.storage.v1.StorageService/Put" ? 1 : 0;
  EXPECT_EQ(puts, 3u) << "one put stream per storage client of the pool";
  EXPECT_NE(result.err.find("Server environment config from " + scheme + server_.address()), std::string::npos);
}

// Bool() runs each test with false and true, and the lambda turns the value into a readable suffix
// for the test name.
INSTANTIATE_TEST_SUITE_P(PlaintextAndTls, VornRemoteProcess, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plaintext"; });

}  // namespace
