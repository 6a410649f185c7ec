// The revision server's schema across a real gRPC channel: a child process
// calls every path of every service with its call kind against the fake's
// gRPC front; the requests must arrive byte-exact, the answers must come back
// strictly decoded and unchanged, and a malformed answer must fail with the
// decoder's names.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/fake_revision_grpc.h"
#include "tests/helpers/wire_samples.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-proto/src/rpc.h"

namespace {

namespace rpc = vorn_proto::rpc;
using quorrel_fakes::FakeRevisionGrpc;
using quorrel_fakes::ScriptedGrpcAnswer;

// Scripts a fake gRPC server with answers for the paths, has a child process call them, and
// compares both ends: the requests the server recorded and the one line the child printed per
// call. for_each_method supplies the method types, from which the call kind, the sample messages
// and the expected lines all derive. Message bytes travel in those lines as hex, because raw bytes
// could contain a newline and break the reading by line. The answers must be scripted before the
// child starts.
std::string wire_hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The reverse of wire_hex, for writing malformed messages by hand. It does not check its input,
// which must be hex digits; a last digit without a partner is dropped.
std::string unhex(std::string_view text) {
  std::string out;
  // Setting bit 0x20 lowers a letter's case, so 'A' and 'a' both give 10.
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += char(digit(text[i]) * 16 + digit(text[i + 1]));
  return out;
}

// Both lists hold serialized messages in sending order: the requests the server must receive and
// the answers the client must decode.
struct Expected {
  rpc::CallKind kind;
  std::vector<std::string> requests;
  std::vector<std::string> answers;
};

// Scripts every path with sample answers and returns what each call must show.
std::map<std::string, Expected> script_every_path(FakeRevisionGrpc& server) {
  std::map<std::string, Expected> out;
  rpc::for_each_method([&](auto method) {
    using M = decltype(method);
    // The unary counts stand unless the method is of one of the two streaming kinds below.
    int requests = wire_samples::kRequestsUnary, answers = wire_samples::kAnswersUnary;
    if (M::kind == rpc::CallKind::ServerStreaming) {
      requests = wire_samples::kRequestsServerStreaming;
      answers = wire_samples::kAnswersServerStreaming;
    } else if (M::kind == rpc::CallKind::Bidirectional) {
      requests = wire_samples::kRequestsBidirectional;
      answers = wire_samples::kAnswersBidirectional;
    }
    Expected e{.kind = M::kind};
    // Sample i is fixed by the type and the index, so the child can send the same messages without
    // being told their contents.
    for (int i = 0; i < requests; ++i) e.requests.push_back(wire_samples::sample_bytes<typename M::Request>(i));
    for (int i = 0; i < answers; ++i) e.answers.push_back(wire_samples::sample_bytes<typename M::Response>(i));
    // The server takes its copy of the answers before e is moved into the map; after the move the
    // list would be empty.
    server.answer(std::string(M::path), ScriptedGrpcAnswer{.messages = e.answers});
    out[std::string(M::path)] = std::move(e);
  });
  return out;
}

std::vector<std::string> run_wire_probe(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QUORREL_VORN_WIRE_PROBE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = test_support::run_process(argv, {.timeout = std::chrono::seconds(120)});
  // Calls that fail are reported as ERROR lines and still end in exit code 0, so this checks the
  // probe itself and not the calls.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(VornWireProcess, EveryPathCrossesTheChannelByteExact) {
  FakeRevisionGrpc server;
  const auto expected = script_every_path(server);
  std::vector<std::string> paths;
  // This order is also the order of the calls, so index i means the same method in paths, lines
  // and calls. The map expected is sorted by path and is looked up by name instead.
  rpc::for_each_method([&](auto method) { paths.emplace_back(decltype(method)::path); });
  // The later size checks compare against paths itself and would also pass with a shortened list;
  // the fixed number catches a lost method.
  ASSERT_EQ(paths.size(), 36u);

  std::vector<std::string> args{server.address()};
  args.insert(args.end(), paths.begin(), paths.end());
  const auto lines = run_wire_probe(args);
  ASSERT_EQ(lines.size(), paths.size());

  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const Expected& e = expected.at(paths[i]);
    // What the server received.
    EXPECT_EQ(calls[i].path, paths[i]);
    EXPECT_EQ(calls[i].requests, e.requests);
    auto correlation = calls[i].metadata.find("x-tolv-correlation-id");
    ASSERT_NE(correlation, calls[i].metadata.end());
    // The probe numbers its calls from 1, so the call at index 0 carries "probe-1".
    EXPECT_EQ(correlation->second, "probe-" + std::to_string(i + 1));
    auto partition = calls[i].metadata.find("vorn-partition-bin");
    ASSERT_NE(partition, calls[i].metadata.end());
    // The length is given because the value starts with a zero byte, at which a plain C string
    // would end. gRPC lets arbitrary bytes through only under keys ending in -bin.
    EXPECT_EQ(partition->second, std::string("\x00\x01\xfe\xff", 4));
    // What the client decoded, re-encoded.
    std::string want = paths[i] + " OK " + std::string(rpc::kind_name(e.kind)) + " ";
    // Several answers are joined by commas, so a stream of two ends in "<hex>,<hex>".
    for (size_t k = 0; k < e.answers.size(); ++k) want += (k ? "," : "") + wire_hex(e.answers[k]);
    EXPECT_EQ(lines[i], want);
  }
}

TEST(VornWireProcess, MalformedAnswersFailWithTheDecodersNames) {
  FakeRevisionGrpc server;
  // Gives each path a valid answer first; the five below are then replaced one by one.
  script_every_path(server);
  const std::string get = std::string(rpc::storage::Get::path);
  const std::string list = std::string(rpc::revision::BranchList::path);
  const std::string branch_get = std::string(rpc::revision::BranchGet::path);
  const std::string environment = std::string(rpc::environment::EnvironmentGet::path);
  const std::string lock = std::string(rpc::lock::Query::path);
  // 0a 02 opens field 1 with two bytes, and 08 01 inside is field 1 again but as a varint, where
  // Address.hash has to be length-delimited.
  server.answer(get, {.messages = {unhex("0a020801")}});
  // A good branch first, then one whose id runs past its end.
  server.answer(
      list, {.messages = {wire_samples::sample_bytes<vorn::revision::v1::BranchListResponse>(0), unhex("0a030a0500")}});
  server.answer(branch_get, {.status = grpc::Status(grpc::StatusCode::NOT_FOUND, "no such branch")});
  server.answer(environment, {});  // OK without an answer message
  // Three nested lengths: 5 and 3 fit, but the innermost field claims 5 bytes with one left. The
  // error must name the whole chain of fields.
  server.answer(lock, {.messages = {unhex("0a050a030a0500")}});

  const auto lines = run_wire_probe({server.address(), get, list, branch_get, environment, lock});
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], get +
                          " ERROR decoding Address.hash in GetResponse.address: wire type 0 (varint) where 2 "
                          "(length-delimited) belongs");
  // The good first branch leaves no trace in the line: one bad message turns the whole call into
  // an error.
  EXPECT_EQ(lines[1], list + " ERROR decoding Branch.id in BranchListResponse.branch: length past the end");
  EXPECT_EQ(lines[2], branch_get + " ERROR status 5: no such branch");
  // The server ended with OK, yet the client reports 13, INTERNAL in gRPC, since the answer
  // message never came.
  EXPECT_EQ(lines[3], environment + " ERROR status 13: Missing response message.");
  EXPECT_EQ(lines[4], lock +
                          " ERROR decoding Resource.branch in Lock.resource in QueryResponse.result: length past "
                          "the end");
}

TEST(VornWireProcess, TlsUnderATestCa) {
  FakeRevisionGrpc server({.tls = true});
  const auto expected = script_every_path(server);
  test_support::TempDir dir;
  const auto ca = dir.path() / "ca.pem";
  // The stream is closed at the end of this statement, so the child finds the complete
  // certificate.
  std::ofstream(ca) << server.ca_pem();
  const std::string path = std::string(rpc::revision::RevisionList::path);
  const auto lines = run_wire_probe({"--ca", ca.string(), server.address(), path});
  ASSERT_EQ(lines.size(), 1u);
  // A unary call has one answer, so no comma list is needed here.
  EXPECT_EQ(lines[0], path + " OK unary " + wire_hex(expected.at(path).answers[0]));
  ASSERT_EQ(server.calls().size(), 1u);
  EXPECT_EQ(server.calls()[0].requests, expected.at(path).requests);
}

}  // namespace
