// A client of the revision server's services for the cross-process wire
// tests: calls each path given on the command line over a real channel with
// the schema's sample requests, decodes every answer strictly, and prints one
// line per call:
//   <path> OK <kind> <hex of each answer, re-encoded, comma-separated>
//   <path> ERROR <the decode error's names, or "status N: text">
//
//   vorn_wire_probe [--ca <pem file>] 127.0.0.1:<port> <path>...
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/helpers/wire_samples.h"
#include "vorn-proto/src/rpc.h"

namespace {

namespace rpc = vorn_proto::rpc;

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

template <class M>
std::string call(const std::shared_ptr<grpc::Channel>& channel, int index) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  context.AddMetadata("x-tolv-correlation-id", "probe-" + std::to_string(index));
  context.AddMetadata("vorn-partition-bin", std::string("\x00\x01\xfe\xff", 4));
  rpc::BlockingCall<M> blocking(channel, context);
  const int requests = M::kind == rpc::CallKind::Bidirectional ? wire_samples::kRequestsBidirectional : 1;
  std::vector<typename M::Request> sent;
  for (int i = 0; i < requests; ++i) sent.push_back(wire_samples::sample<typename M::Request>(i));
  std::string line = std::string(M::path);
  if (M::kind == rpc::CallKind::Unary) {
    auto answer = blocking.unary(sent.front());
    if (!answer) return line + " ERROR " + rpc::to_string(answer.error());
    return line + " OK " + std::string(rpc::kind_name(M::kind)) + " " + hex(answer->SerializeAsString());
  }
  auto answers = blocking.exchange(sent);
  if (!answers) return line + " ERROR " + rpc::to_string(answers.error());
  line += " OK " + std::string(rpc::kind_name(M::kind)) + " ";
  for (size_t i = 0; i < answers->size(); ++i) {
    if (i != 0) line += ",";
    line += hex((*answers)[i].SerializeAsString());
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  if (args.size() >= 2 && args[0] == "--ca") {
    std::ifstream in(args[1]);
    std::stringstream pem;
    pem << in.rdbuf();
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = pem.str();
    credentials = grpc::SslCredentials(ssl);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    std::cerr << "usage: vorn_wire_probe [--ca <pem>] <address> <path>...\n";
    return 2;
  }
  auto channel = grpc::CreateChannel(args[0], credentials);
  for (size_t i = 1; i < args.size(); ++i) {
    bool known = false;
    rpc::for_each_method([&](auto method) {
      using M = decltype(method);
      if (M::path != args[i]) return;
      known = true;
      std::cout << call<M>(channel, int(i)) << "\n";
    });
    if (!known) std::cout << args[i] << " ERROR unknown path\n";
  }
  std::cout.flush();
  return 0;
}
