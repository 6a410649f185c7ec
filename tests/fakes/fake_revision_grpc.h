// The gRPC front of the fake revision server, as a skeleton: a grpc++ server
// on 127.0.0.1 (a free port; plaintext, or TLS under a test CA made when it
// starts) with one generic handler for every path. Each call is recorded
// (path, client metadata, the raw bytes of every request) once the client
// has closed its request side; it is then answered as scripted for its path:
// raw answer messages in order, then a status (one-shot answers queued for
// a path come first). A path with no script is answered UNIMPLEMENTED.
//
//   FakeRevisionGrpc server;
//   server.answer("/vorn.revision.v1.RevisionService/BranchGet", {.messages = {bytes}});
//   auto channel = grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials());
//   ... server.calls()[0].requests[0] == expected bytes ...
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorrel_fakes {

struct RecordedGrpcCall {
  std::string path;
  std::multimap<std::string, std::string> metadata;  // binary entries as their raw bytes
  std::vector<std::string> requests;                 // each request message's bytes, in order
};

struct ScriptedGrpcAnswer {
  std::vector<std::string> messages;  // raw bytes, sent as they are
  grpc::Status status = grpc::Status::OK;
  // Never answers: the call ends only when the client cancels it or its deadline passes.
  bool silent = false;
};

struct FakeRevisionGrpcOptions {
  bool tls = false;
};

class FakeRevisionGrpc {
 public:
  using Options = FakeRevisionGrpcOptions;
  FakeRevisionGrpc() : FakeRevisionGrpc(Options{}) {}
  explicit FakeRevisionGrpc(Options options);
  ~FakeRevisionGrpc();
  FakeRevisionGrpc(const FakeRevisionGrpc&) = delete;
  FakeRevisionGrpc& operator=(const FakeRevisionGrpc&) = delete;

  // "127.0.0.1:<port>"
  std::string address() const;
  // The test CA's certificate, for the client's roots; empty without TLS.
  const std::string& ca_pem() const { return ca_pem_; }

  // Every later call of `path` gets this answer.
  void answer(const std::string& path, ScriptedGrpcAnswer answer);
  // The next calls of `path` get these, in order, before the standing answer.
  void answer_next(const std::string& path, std::vector<ScriptedGrpcAnswer> answers);
  // The recorded calls of one path.
  size_t count(const std::string& path) const;

  // A loopback port nothing listens on (bound once, then closed).
  static int refused_port();
  std::vector<RecordedGrpcCall> calls() const;

  // Used by the handler.
  ScriptedGrpcAnswer scripted(const std::string& path);
  void record(RecordedGrpcCall call);

 private:
  class Service;

  std::string ca_pem_;
  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;

  mutable std::mutex mu_;
  std::map<std::string, ScriptedGrpcAnswer> scripts_;           // guarded by mu_
  std::map<std::string, std::deque<ScriptedGrpcAnswer>> next_;  // guarded by mu_
  std::vector<RecordedGrpcCall> calls_;                         // guarded by mu_
};

}  // namespace quorrel_fakes
