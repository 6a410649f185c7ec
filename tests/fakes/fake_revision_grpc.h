// The gRPC front of the fake revision server, as a skeleton: a grpc++ server
// on 127.0.0.1 (a free port; plaintext, or TLS under a test CA made when it
// starts) with one generic handler for every path. Each call is recorded
// (path, client metadata, the raw bytes of every request) once the client
// has closed its request side; it is then answered as scripted for its path:
// raw answer messages in order, then a status (one-shot answers queued for
// a path come first). A path with no script is answered UNIMPLEMENTED, except
// the storage service: its Get, GetMetadata, Put, Copy, GetResolved and
// PutResolved streams answer each
// request as it comes, and its Query, Verify and Mutable* calls, unscripted,
// from an in-memory fragment and key store; the repository, revision and lock
// services answer, unscripted, from an in-memory model of repositories,
// branches with their pushed history, and locks; the administration
// service's Obliterate drops the fragment at the address. Scripts per new stream refuse
// the call, break it after N requests, give item statuses, hold answers
// until released, or answer an address twice.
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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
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
  std::multimap<std::string, std::string> trailers;  // sent with the status
  // Never answers: the call ends only when the client cancels it or its deadline passes.
  bool silent = false;
  // After the messages the call stays open (no status) until the client
  // cancels it, which `cancelled` then counts.
  bool hold_open = false;
};

// What one new storage stream of a path does; streams without a script
// answer every request.
struct StorageStreamScript {
  std::optional<grpc::Status> refuse;    // the call is refused with this status
  size_t break_after = 0;                // >0: no answers; the call ends UNAVAILABLE at this request
  std::vector<int32_t> item_codes;       // the first answers carry these item status codes (0: a normal answer)
  bool hold = false;                     // answers wait for `release_held`
  bool duplicate = false;                // every answer is sent twice
  bool end_ok = false;                   // with break_after: the call ends OK instead
  std::vector<std::string> raw_answers;  // the first requests get these bytes as their answers
};

struct RecordedStream {
  std::string path;
  std::multimap<std::string, std::string> metadata;
  size_t requests = 0;
  std::vector<std::string> messages;  // each request's bytes
  bool ended = false;                 // the call is over
};

// What the repository, revision and lock services hold. Keys are raw
// bytes: a partition is the call's "vorn-partition-bin" (16 zero bytes
// without one).
struct FakeServiceModel {
  std::map<std::string, std::string> repositories;  // id -> Repository message
  // (partition, branch id) -> Branch message; (partition, branch id) ->
  // the signatures pushed, oldest first (number n is entry n-1).
  std::map<std::pair<std::string, std::string>, std::string> branches;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> history;
  // (partition, branch, hash, description) -> Lock message
  std::map<std::tuple<std::string, std::string, std::string, std::string>, std::string> locks;
  // revision signature -> its state record, sent with history pages
  std::map<std::string, std::string> states;
  std::string strategy = "fake-walk";  // the revision list's strategy header
  size_t page_size = 100;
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
  // Calls of `path` the client cancelled while the fake held them open.
  size_t cancelled(const std::string& path) const;
  void note_cancelled(const std::string& path);

  // Scripts for the next streams of `path`, one per stream, in order.
  void script_streams(const std::string& path, std::vector<StorageStreamScript> scripts);
  // Sends the answers held streams kept back, and stops holding.
  void release_held();
  std::vector<RecordedStream> streams() const;
  // Fragments held by the storage service, and the bytes of their payloads.
  size_t fragment_count() const;
  uint64_t payload_bytes() const;

  // A loopback port nothing listens on (bound once, then closed).
  static int refused_port();
  std::vector<RecordedGrpcCall> calls() const;

  // Used by the handler.
  ScriptedGrpcAnswer scripted(const std::string& path);
  void record(RecordedGrpcCall call);
  bool has_script(const std::string& path) const;
  StorageStreamScript next_stream_script(const std::string& path);
  size_t open_stream(std::string path, std::multimap<std::string, std::string> metadata);
  void stream_request(size_t stream, std::string bytes);
  void stream_ended(size_t stream);
  // The answer of one streamed request ("" when none goes back), with `item_code` forced when non-zero.
  std::string storage_stream_answer(const std::string& path, const std::string& request, int32_t item_code);
  ScriptedGrpcAnswer storage_unary_answer(const std::string& path, const std::vector<std::string>& requests);
  // The repository, revision and lock services' answer of an unscripted call; none for another path.
  std::optional<ScriptedGrpcAnswer> service_answer(const RecordedGrpcCall& call);
  // A key/value record changed: a branch head record moves that branch in
  // the model. `payload`: what the storage holds at the value's address,
  // when known (else the fake's own fragments are asked). Called with mu_ held.
  void note_mutable_value(const std::string& key, const std::string& value,
                          std::optional<std::string> payload = std::nullopt);
  // A key/value record written through another front of the same server
  // (its QUIC storage), with the payload that front holds at the value's
  // address: the model follows it as it follows this front's own writes.
  void storage_value_written(const std::string& key, const std::string& value,
                             const std::optional<std::string>& payload);
  // A copy of what the services hold, or a change to it.
  FakeServiceModel model() const;
  void change_model(const std::function<void(FakeServiceModel&)>& change);
  void hold(std::function<void()> release);

 private:
  class Service;

  std::string ca_pem_;
  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;

  mutable std::mutex mu_;
  std::map<std::string, ScriptedGrpcAnswer> scripts_;                      // guarded by mu_
  std::map<std::string, std::deque<ScriptedGrpcAnswer>> next_;             // guarded by mu_
  std::vector<RecordedGrpcCall> calls_;                                    // guarded by mu_
  std::map<std::string, size_t> cancelled_;                                // guarded by mu_
  std::map<std::string, std::deque<StorageStreamScript>> stream_scripts_;  // guarded by mu_
  std::vector<RecordedStream> streams_;                                    // guarded by mu_
  std::vector<std::function<void()>> held_;                                // guarded by mu_
  // address bytes (48) -> (fragment message bytes, payload)
  std::map<std::string, std::pair<std::string, std::string>> fragments_;  // guarded by mu_
  std::map<std::string, std::string> mutable_values_;                     // guarded by mu_
  std::map<std::string, std::string> resolved_;  // guarded by mu_; key hash (32 bytes) -> address bytes (48)
  FakeServiceModel model_;                       // guarded by mu_
};

}  // namespace quorrel_fakes
