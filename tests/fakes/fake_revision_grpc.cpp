#include "tests/fakes/fake_revision_grpc.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/slice.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/fakes/test_ca.h"

namespace quorrel_fakes {

namespace {

std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

// One call: read every request, then answer as scripted.
class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(FakeRevisionGrpc& owner, grpc::GenericCallbackServerContext* context) : owner_(owner) {
    std::lock_guard lock(mu_);
    call_.path = context->method();
    for (const auto& [key, value] : context->client_metadata()) {
      call_.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(mu_);
    if (ok) {
      call_.requests.push_back(bytes_of(in_));
      in_.Clear();
      StartRead(&in_);
      return;
    }
    answer_ = owner_.scripted(call_.path);
    owner_.record(std::move(call_));
    if (answer_.silent) {
      finish_silent(/*read_done=*/true, /*cancelled=*/false);
      return;
    }
    write_next();
  }

  // A silent call still ends once: when the client gives up on it.
  void OnCancel() override { finish_silent(/*read_done=*/false, /*cancelled=*/true); }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "client went away"));
      return;
    }
    write_next();
  }

  void OnDone() override { delete this; }

 private:
  // A cancellation may come before or after the last read: finish once both are in.
  void finish_silent(bool read_done, bool cancelled) {
    std::lock_guard lock(silent_mu_);
    silent_read_done_ = silent_read_done_ || read_done;
    cancelled_ = cancelled_ || cancelled;
    if (!silent_read_done_ || !cancelled_ || silent_finished_) return;
    silent_finished_ = true;
    Finish(grpc::Status(grpc::StatusCode::CANCELLED, "client gave up"));
  }

  void write_next() {
    if (next_ >= answer_.messages.size()) {
      Finish(answer_.status);
      return;
    }
    const std::string& bytes = answer_.messages[next_++];
    grpc::Slice slice(bytes.data(), bytes.size());
    out_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&out_);
  }

  // gRPC runs one reaction at a time, but hands the reactor between its
  // threads through synchronisation the thread checker cannot see; the lock
  // makes that order visible. Recursive: a reaction may run inline in a Start…
  std::recursive_mutex mu_;
  FakeRevisionGrpc& owner_;
  RecordedGrpcCall call_;
  ScriptedGrpcAnswer answer_;
  std::mutex silent_mu_;
  bool silent_read_done_ = false;  // guarded by silent_mu_
  bool cancelled_ = false;         // guarded by silent_mu_
  bool silent_finished_ = false;   // guarded by silent_mu_
  size_t next_ = 0;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
};

}  // namespace

class FakeRevisionGrpc::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(FakeRevisionGrpc& owner) : owner_(owner) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new Reactor(owner_, context);
  }

 private:
  FakeRevisionGrpc& owner_;
};

FakeRevisionGrpc::FakeRevisionGrpc(Options options) : service_(std::make_unique<Service>(*this)) {
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (options.tls) {
    const fakes::TestCa ca = fakes::make_test_ca({{.field = "CN", .bytes = "Fake Revision Server Test CA"}});
    const fakes::TlsIdentity identity = fakes::issue_identity(ca);
    ca_pem_ = ca.cert_pem;
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({identity.key_pem, identity.cert_pem});
    credentials = grpc::SslServerCredentials(ssl);
  }
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", credentials, &port_);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("fake revision gRPC server did not start");
}

FakeRevisionGrpc::~FakeRevisionGrpc() {
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_->Wait();
}

std::string FakeRevisionGrpc::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeRevisionGrpc::answer(const std::string& path, ScriptedGrpcAnswer answer) {
  std::lock_guard lock(mu_);
  scripts_[path] = std::move(answer);
}

std::vector<RecordedGrpcCall> FakeRevisionGrpc::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeRevisionGrpc::answer_next(const std::string& path, std::vector<ScriptedGrpcAnswer> answers) {
  std::lock_guard lock(mu_);
  for (auto& answer : answers) next_[path].push_back(std::move(answer));
}

size_t FakeRevisionGrpc::count(const std::string& path) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& call : calls_) n += call.path == path ? 1 : 0;
  return n;
}

int FakeRevisionGrpc::refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no loopback port could be bound");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

ScriptedGrpcAnswer FakeRevisionGrpc::scripted(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto queued = next_.find(path); queued != next_.end() && !queued->second.empty()) {
    ScriptedGrpcAnswer answer = std::move(queued->second.front());
    queued->second.pop_front();
    return answer;
  }
  auto it = scripts_.find(path);
  if (it == scripts_.end()) return {.status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no script for " + path)};
  return it->second;
}

void FakeRevisionGrpc::record(RecordedGrpcCall call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

}  // namespace quorrel_fakes
