/*
 * Answers gRPC calls on a loopback port through one generic service. It gives an unscripted
 * storage stream to a reactor that replies request by request, and every other call to one that
 * waits until the client closes its side. Reactors own the state of their call, while scripts,
 * recordings and stored fragments live in the server object behind its `mu_`. A reactor takes its
 * own lock first and the server's `mu_` second, so code holding that `mu_` must not enter a
 * reactor. A storage stream takes its script when it is created, so the script must be queued
 * before the client opens the stream.
 */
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
#include "vorn-proto/gen/vorn/storage/v1/storage.pb.h"

namespace quorrel_fakes {

namespace {

// A buffer may be split over several slices, so they are joined in order into one string. A buffer
// that can't be dumped gives the empty string, the same as an empty message.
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
  Reactor(FakeRevisionGrpc& owner, grpc::GenericCallbackServerContext* context) : owner_(owner), context_(context) {
    std::lock_guard lock(mu_);
    call_.path = context->method();
    // The metadata entries are views into memory gRPC owns for the call, while the recording
    // outlives the call, so key and value are copied into strings.
    for (const auto& [key, value] : context->client_metadata()) {
      call_.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    StartRead(&in_);
  }

  // Each successful read stores one message and asks for the next. The failed read is the signal
  // that no more requests come, and only there is the answer chosen and the call recorded.
  void OnReadDone(bool ok) override {
    std::lock_guard lock(mu_);
    if (ok) {
      call_.requests.push_back(bytes_of(in_));
      in_.Clear();
      StartRead(&in_);
      return;
    }
    // A script wins over the models, so a test can override any path. The service model is asked
    // next and returns nothing for a path it doesn't serve; the storage model comes last and
    // itself ends in UNIMPLEMENTED for an unknown path.
    if (owner_.has_script(call_.path)) {
      answer_ = owner_.scripted(call_.path);
    } else if (auto modelled = owner_.service_answer(call_)) {
      answer_ = std::move(*modelled);
    } else {
      answer_ = owner_.storage_unary_answer(call_.path, call_.requests);
    }
    // `record` takes `call_` by move, so the path is kept apart for the cancellation counts made
    // later. Recording before the first write means a client that has its answer will already find
    // the call in `calls()`.
    path_ = call_.path;
    owner_.record(std::move(call_));
    if (answer_.silent) {
      finish_silent(/*read_done=*/true, /*cancelled=*/false);
      return;
    }
    write_next();
  }

  // A silent call still ends once: when the client gives up on it.
  void OnCancel() override {
    {
      std::lock_guard lock(mu_);
      // `holding_` is set only after all messages went out, so a cancellation in that state is the
      // expected end of a held call and is counted. In any other state the call is left to
      // `finish_silent`, or to the write in flight.
      if (holding_) {
        holding_ = false;
        owner_.note_cancelled(path_);
        Finish(grpc::Status(grpc::StatusCode::CANCELLED, "client cancelled"));
        return;
      }
    }
    finish_silent(/*read_done=*/false, /*cancelled=*/true);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    // A failed write means the stream is gone, so the remaining messages are dropped. For an
    // answer meant to stay open this is also a client cancellation, and it is counted here because
    // `holding_` was never set and OnCancel won't count it.
    if (!ok) {
      if (answer_.hold_open) owner_.note_cancelled(path_);
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "client went away"));
      return;
    }
    write_next();
  }

  // gRPC calls this last, after Finish and all other reactions, so the object made with `new` in
  // `CreateReactor` can free itself here.
  void OnDone() override { delete this; }

 private:
  // A cancellation may come before or after the last read: finish once both are in.
  void finish_silent(bool read_done, bool cancelled) {
    // These flags have their own mutex because OnCancel comes here after letting go of `mu_`,
    // while OnReadDone comes here still holding it.
    std::lock_guard lock(silent_mu_);
    silent_read_done_ = silent_read_done_ || read_done;
    cancelled_ = cancelled_ || cancelled;
    // If the cancellation comes first, `cancelled_` is true but the read isn't done, so nothing
    // happens until OnReadDone reports the end of the requests. A call that isn't silent never
    // sets `silent_read_done_`, so its cancellation stops here and can't cause a second Finish.
    if (!silent_read_done_ || !cancelled_ || silent_finished_) return;
    silent_finished_ = true;
    Finish(grpc::Status(grpc::StatusCode::CANCELLED, "client gave up"));
  }

  // Sends one message per call and is called again from OnWriteDone, since gRPC allows one write
  // at a time. With two messages `next_` goes 0, 1, 2, and the third entry finds nothing left and
  // ends or holds the call. An answer without messages goes straight to its status.
  void write_next() {
    if (next_ >= answer_.messages.size()) {
      if (answer_.hold_open) {
        // A cancellation that came while writing ends the call at once.
        if (context_->IsCancelled()) {
          owner_.note_cancelled(path_);
          Finish(grpc::Status(grpc::StatusCode::CANCELLED, "client cancelled"));
          return;
        }
        // From here OnCancel does the finishing. It needs `mu_` too, so a cancellation is either
        // seen by the check above or finds `holding_` set.
        holding_ = true;
        return;
      }
      // Trailing metadata travels with the status, so it must be added before Finish.
      for (const auto& [key, value] : answer_.trailers) context_->AddTrailingMetadata(key, value);
      Finish(answer_.status);
      return;
    }
    const std::string& bytes = answer_.messages[next_++];
    grpc::Slice slice(bytes.data(), bytes.size());
    // `out_` is a member because the buffer has to live until OnWriteDone.
    out_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&out_);
  }

  // gRPC runs one reaction at a time, but hands the reactor between its
  // threads through synchronisation the thread checker cannot see; the lock
  // makes that order visible. Recursive: a reaction may run inline in a Start…
  std::recursive_mutex mu_;
  FakeRevisionGrpc& owner_;
  grpc::GenericCallbackServerContext* context_;
  RecordedGrpcCall call_;
  ScriptedGrpcAnswer answer_;
  std::mutex silent_mu_;
  bool silent_read_done_ = false;  // guarded by silent_mu_
  bool cancelled_ = false;         // guarded by silent_mu_
  bool silent_finished_ = false;   // guarded by silent_mu_
  size_t next_ = 0;
  std::string path_;
  bool holding_ = false;  // guarded by mu_: messages sent, waiting for the client to cancel
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
};

// Lists the paths whose clients expect an answer while their request side is still open.
// `storage_stream_answer` treats whatever it doesn't recognise as Copy, so a path added here needs
// its own branch there.
bool is_storage_stream(const std::string& path) {
  return path == "/vorn.storage.v1.StorageService/Get" || path == "/vorn.storage.v1.StorageService/GetMetadata" ||
         path == "/vorn.storage.v1.StorageService/Put" || path == "/vorn.storage.v1.StorageService/Copy" ||
         path == "/vorn.storage.v1.StorageService/GetResolved" || path == "/vorn.storage.v1.StorageService/PutResolved";
}

// One storage stream: answers each request as it arrives (or as scripted).
class StreamReactor final : public grpc::ServerGenericBidiReactor {
 public:
  // What a release closure reaches; null once the call is done.
  struct Link {
    // Recursive because gRPC may run a reaction inline within a Start call that was made under the
    // lock.
    std::recursive_mutex mu;
    StreamReactor* reactor = nullptr;  // guarded by mu
  };

  StreamReactor(FakeRevisionGrpc& owner, grpc::GenericCallbackServerContext* context)
      : owner_(owner), link_(std::make_shared<Link>()) {
    std::lock_guard lock(link_->mu);
    link_->reactor = this;
    path_ = context->method();
    std::multimap<std::string, std::string> metadata;
    for (const auto& [key, value] : context->client_metadata()) {
      metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    // Takes one queued script, or a default one that answers normally. The stream is recorded
    // before a refusal is looked at, so refused streams show up in `streams()` as well.
    script_ = owner_.next_stream_script(path_);
    index_ = owner_.open_stream(path_, std::move(metadata));
    if (script_.refuse) {
      // Finishing before any headers are sent makes the client see a refused call, not an
      // established stream that broke.
      finish(*script_.refuse);
      return;
    }
    // Must come before the first read, so that even the first answer lands in `kept_`.
    if (script_.hold) hold_answers();
    StartSendInitialMetadata();
    StartRead(&in_);
  }

  // An established stream is one whose headers went out: a scripted break
  // waits for them, else the client would see a refused call.
  void OnSendInitialMetadataDone(bool) override {
    std::lock_guard lock(link_->mu);
    metadata_sent_ = true;
    // The break was reached while the headers were still on their way. No read was started after
    // it, so this callback is what ends the call.
    if (pending_finish_) {
      auto status = std::move(*pending_finish_);
      pending_finish_.reset();
      finish(std::move(status));
    }
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(link_->mu);
    // After Finish no further operation may be started, so a read that completes late is dropped
    // without being recorded or answered.
    if (finished_) return;
    if (!ok) {
      reads_done_ = true;
      maybe_finish();
      return;
    }
    const std::string request = bytes_of(in_);
    in_.Clear();
    owner_.stream_request(index_, request);
    ++received_;
    // With `break_after` 3, requests one and two are recorded and left unanswered, and the third
    // is recorded and ends the call. Item codes, raw answers and the store are not used in this
    // mode.
    if (script_.break_after > 0) {
      if (received_ >= script_.break_after) {
        auto status = script_.end_ok ? grpc::Status::OK
                                     : grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream broken by the script");
        if (metadata_sent_) {
          finish(std::move(status));
        } else {
          pending_finish_ = std::move(status);
        }
        return;
      }
      StartRead(&in_);
      return;
    }
    int32_t code = 0;
    // One code is used up per request. With codes {0, 5}, the first request is answered normally,
    // the second carries 5, and later ones are normal again. The code is used up even when a raw
    // answer replaces the modelled one.
    if (!script_.item_codes.empty()) {
      code = script_.item_codes.front();
      script_.item_codes.erase(script_.item_codes.begin());
    }
    std::string answer;
    // A raw answer bypasses the store completely: the request is recorded, but a Put answered this
    // way stores nothing.
    if (!script_.raw_answers.empty()) {
      answer = std::move(script_.raw_answers.front());
      script_.raw_answers.erase(script_.raw_answers.begin());
    } else {
      answer = owner_.storage_stream_answer(path_, request, code);
    }
    // An empty answer means nothing goes back, either because the script says so or because the
    // request didn't parse. The stream still reads on.
    if (!answer.empty()) {
      const size_t copies = script_.duplicate ? 2 : 1;
      for (size_t i = 0; i < copies; ++i) (held_ ? kept_ : out_).push_back(answer);
    }
    write_next();
    // The next read doesn't wait for the write, so a client may send many requests ahead and the
    // answers queue up in `out_` in request order.
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(link_->mu);
    writing_ = false;
    // The front was left in the queue while it was being written, so `out_.empty()` also means
    // that nothing is in flight. It is removed only now.
    if (!out_.empty()) out_.pop_front();
    if (!ok) {
      finish(grpc::Status(grpc::StatusCode::CANCELLED, "client went away"));
      return;
    }
    write_next();
    maybe_finish();
  }

  void OnCancel() override {
    std::lock_guard lock(link_->mu);
    finish(grpc::Status(grpc::StatusCode::CANCELLED, "client cancelled"));
  }

  void OnDone() override {
    {
      // Clearing the pointer under the lock makes a release closure either finish its work before
      // this point or find null. The inner scope ends before `delete this`, because the mutex may
      // be destroyed along with the last `link_`.
      std::lock_guard lock(link_->mu);
      link_->reactor = nullptr;
    }
    owner_.stream_ended(index_);
    delete this;
  }

  void hold_answers() {
    held_ = true;
    std::weak_ptr<Link> weak = link_;
    // The closure stays with the server and may outlive this stream, so it holds only a weak
    // reference. `link` is declared before `lock`, so the mutex is released before the link can go
    // away.
    owner_.hold([weak] {
      auto link = weak.lock();
      if (!link) return;
      std::lock_guard lock(link->mu);
      if (link->reactor) link->reactor->release_locked();
    });
  }

 private:
  // Runs with the link's mutex held. Kept answers join the queue in their original order, and
  // clearing `held_` sends later answers straight to `out_`.
  void release_locked() {
    held_ = false;
    for (auto& answer : kept_) out_.push_back(std::move(answer));
    kept_.clear();
    write_next();
    maybe_finish();
  }

  void write_next() {
    // One write at a time: if one is in flight, OnWriteDone comes back here for the next answer.
    if (writing_ || finished_ || out_.empty()) return;
    writing_ = true;
    grpc::Slice slice(out_.front().data(), out_.front().size());
    buffer_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&buffer_);
  }

  void maybe_finish() {
    // A client that closed its side still gets everything it is owed. Answers in `kept_` count
    // too, so a held stream stays open until it is released or cancelled.
    if (reads_done_ && !writing_ && out_.empty() && kept_.empty()) finish(grpc::Status::OK);
  }

  // A break, a failed write, a cancellation and a drained queue can each end the call. The flag
  // lets the first one win, as Finish may be called only once.
  void finish(grpc::Status status) {
    if (finished_) return;
    finished_ = true;
    Finish(std::move(status));
  }

  FakeRevisionGrpc& owner_;
  std::shared_ptr<Link> link_;  // its mutex orders every reaction
  std::string path_;
  StorageStreamScript script_;
  size_t index_ = 0;
  size_t received_ = 0;
  bool reads_done_ = false;
  bool writing_ = false;
  bool finished_ = false;
  bool held_ = false;
  bool metadata_sent_ = false;
  std::optional<grpc::Status> pending_finish_;  // a break waiting for the headers
  std::deque<std::string> out_;                 // the front is on the wire while writing_
  std::deque<std::string> kept_;                // held answers
  grpc::ByteBuffer in_;
  grpc::ByteBuffer buffer_;
};

}  // namespace

// Chooses the reactor for each incoming call. The choice is made when the call begins, so a script
// added later doesn't change how an open storage stream behaves.
class FakeRevisionGrpc::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(FakeRevisionGrpc& owner) : owner_(owner) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    // A scripted path keeps the recorded, answer-after-close behaviour, so wire
    // tests can pin every path's bytes, storage streams included.
    if (is_storage_stream(context->method()) && !owner_.has_script(context->method())) {
      return new StreamReactor(owner_, context);
    }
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
    // The pair takes the private key first, then the certificate chain.
    ssl.pem_key_cert_pairs.push_back({identity.key_pem, identity.cert_pem});
    credentials = grpc::SslServerCredentials(ssl);
  }
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port. gRPC fills in `port_` during BuildAndStart, which is
  // why it is checked only after that.
  builder.AddListeningPort("127.0.0.1:0", credentials, &port_);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("fake revision gRPC server did not start");
}

FakeRevisionGrpc::~FakeRevisionGrpc() {
  // By now every call of the case has its answer; what is still open is a
  // storage stream the client keeps for its next command and never ends
  // itself. A grace period would only be waited out to the end (5 s a case),
  // so those are cancelled at once, and Wait returns once their handlers are done.
  server_->Shutdown(std::chrono::system_clock::now());
  // Reactors use this object through `owner_` up to their last reaction, so they must be done
  // before the members are destroyed.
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

size_t FakeRevisionGrpc::cancelled(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto found = cancelled_.find(path);
  return found == cancelled_.end() ? 0 : found->second;
}

void FakeRevisionGrpc::note_cancelled(const std::string& path) {
  std::lock_guard lock(mu_);
  ++cancelled_[path];
}

size_t FakeRevisionGrpc::count(const std::string& path) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& call : calls_) n += call.path == path ? 1 : 0;
  return n;
}

// Binds to port 0 so that the system assigns a free port, reads the number back with getsockname
// and closes the socket. The port isn't reserved afterwards.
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

// Queued answers are used up first, then the standing one repeats. With A and B queued and C
// standing, four calls get A, B, C, C.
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

bool FakeRevisionGrpc::has_script(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto queued = next_.find(path);
  // A used-up queue stays in the map as an empty deque, so finding the path isn't enough. Once the
  // queue is empty and no standing answer exists, the path goes back to the models.
  return scripts_.contains(path) || (queued != next_.end() && !queued->second.empty());
}

void FakeRevisionGrpc::script_streams(const std::string& path, std::vector<StorageStreamScript> scripts) {
  std::lock_guard lock(mu_);
  for (auto& script : scripts) stream_scripts_[path].push_back(std::move(script));
}

StorageStreamScript FakeRevisionGrpc::next_stream_script(const std::string& path) {
  std::lock_guard lock(mu_);
  auto queued = stream_scripts_.find(path);
  if (queued == stream_scripts_.end() || queued->second.empty()) return {};
  StorageStreamScript script = std::move(queued->second.front());
  queued->second.pop_front();
  return script;
}

// Returns the stream's position in `streams_`. Entries are only ever appended, so the index stays
// valid for the reactor's lifetime, which a reference into the vector would not.
size_t FakeRevisionGrpc::open_stream(std::string path, std::multimap<std::string, std::string> metadata) {
  std::lock_guard lock(mu_);
  streams_.push_back({.path = std::move(path), .metadata = std::move(metadata)});
  return streams_.size() - 1;
}

void FakeRevisionGrpc::stream_request(size_t stream, std::string bytes) {
  std::lock_guard lock(mu_);
  ++streams_.at(stream).requests;
  streams_.at(stream).messages.push_back(std::move(bytes));
}

void FakeRevisionGrpc::stream_ended(size_t stream) {
  std::lock_guard lock(mu_);
  streams_.at(stream).ended = true;
}

std::vector<RecordedStream> FakeRevisionGrpc::streams() const {
  std::lock_guard lock(mu_);
  return streams_;
}

void FakeRevisionGrpc::hold(std::function<void()> release) {
  std::lock_guard lock(mu_);
  held_.push_back(std::move(release));
}

void FakeRevisionGrpc::release_held() {
  std::vector<std::function<void()>> releases;
  {
    std::lock_guard lock(mu_);
    // The closures are taken out under `mu_` but run without it. Each one locks its stream's link,
    // and a stream holding that lock calls back into this object for `mu_`; running them here
    // would take the two locks in opposite order and could deadlock. Streams that begin holding
    // later wait for the next release.
    releases.swap(held_);
  }
  for (auto& release : releases) release();
}

size_t FakeRevisionGrpc::fragment_count() const {
  std::lock_guard lock(mu_);
  return fragments_.size();
}

uint64_t FakeRevisionGrpc::payload_bytes() const {
  std::lock_guard lock(mu_);
  uint64_t total = 0;
  for (const auto& [address, fragment] : fragments_) total += fragment.second.size();
  return total;
}

namespace {
namespace v1 = vorn::storage::v1;
namespace model = vorn::model::v1;

// The hash comes first and the context after it, 48 bytes together. GetResolved relies on this
// order to cut the hash back out.
std::string address_key(const model::Address& address) { return address.hash() + address.context(); }

void set_code(model::ItemStatus* status, int32_t code) {
  status->set_code(code);
  status->set_message("scripted item status");
}
}  // namespace

// Plays one streamed request against the store and returns the serialized answer, or an empty
// string if the request doesn't parse. Failures are reported as an item status within the answer,
// so the stream itself goes on. A non-zero `item_code` replaces the normal outcome: nothing is
// looked up for the client and nothing is stored.
std::string FakeRevisionGrpc::storage_stream_answer(const std::string& path, const std::string& request,
                                                    int32_t item_code) {
  std::lock_guard lock(mu_);
  const bool get = path == "/vorn.storage.v1.StorageService/Get";
  if (get || path == "/vorn.storage.v1.StorageService/GetMetadata") {
    model::Address address;
    if (!address.ParseFromString(request)) return {};
    v1::GetResponse answer;
    *answer.mutable_address() = address;
    auto found = fragments_.find(address_key(address));
    if (item_code != 0) {
      set_code(answer.mutable_status(), item_code);
    } else if (found == fragments_.end()) {
      // 5 is the item code this model gives for an address it doesn't hold.
      set_code(answer.mutable_status(), 5);
    } else {
      answer.mutable_fragment()->ParseFromString(found->second.first);
      // GetMetadata shares this branch and differs only in leaving out the payload.
      if (get) answer.set_payload(found->second.second);
    }
    return answer.SerializeAsString();
  }
  if (path == "/vorn.storage.v1.StorageService/Put") {
    v1::PutRequest put;
    if (!put.ParseFromString(request)) return {};
    v1::PutResponse answer;
    *answer.mutable_address() = put.address();
    if (item_code != 0) {
      set_code(answer.mutable_status(), item_code);
    } else {
      fragments_[address_key(put.address())] = {put.fragment().SerializeAsString(), put.payload()};
    }
    return answer.SerializeAsString();
  }
  if (path == "/vorn.storage.v1.StorageService/PutResolved") {
    v1::PutResolvedRequest put;
    if (!put.ParseFromString(request)) return {};
    v1::PutResolvedResponse answer;
    // The request id is echoed, also on failures, so the client can match the answer to its
    // request.
    answer.set_request_id(put.request_id());
    if (item_code != 0) {
      set_code(answer.mutable_status(), item_code);
    } else {
      fragments_[address_key(put.address())] = {put.fragment().SerializeAsString(), put.payload()};
      resolved_[put.key()] = address_key(put.address());
    }
    return answer.SerializeAsString();
  }
  if (path == "/vorn.storage.v1.StorageService/GetResolved") {
    v1::GetResolvedRequest get;
    if (!get.ParseFromString(request)) return {};
    v1::GetResolvedResponse answer;
    answer.set_request_id(get.request_id());
    auto key = resolved_.find(get.key().hash());
    if (item_code != 0) {
      // The lookup has two steps, from key to address and from address to fragment. A key can
      // outlast its fragment, so both are checked before `at` is used.
      set_code(answer.mutable_status(), item_code);
    } else if (key == resolved_.end() || !fragments_.contains(key->second)) {
      set_code(answer.mutable_status(), 5);
    } else {
      const auto& stored = fragments_.at(key->second);
      // The stored value is the 48-byte address key; its first 32 bytes are the hash.
      answer.set_resolved(key->second.substr(0, 32));
      answer.mutable_fragment()->ParseFromString(stored.first);
      answer.set_payload(stored.second);
    }
    return answer.SerializeAsString();
  }
  v1::CopyRequest copy;
  if (!copy.ParseFromString(request)) return {};
  v1::CopyResponse answer;
  answer.set_source_repository_id(copy.source_repository_id());
  *answer.mutable_source_address() = copy.source_address();
  auto found = fragments_.find(address_key(copy.source_address()));
  if (item_code != 0) {
    set_code(answer.mutable_status(), item_code);
  } else if (found == fragments_.end()) {
    set_code(answer.mutable_status(), 5);
  } else {
    // Copying hash H from context A to B adds an entry under H+B that shares no state with the old
    // one. An empty target context keeps A, so the entry is written back onto itself.
    const std::string context = copy.target_context().empty() ? copy.source_address().context() : copy.target_context();
    fragments_[copy.source_address().hash() + context] = found->second;
  }
  return answer.SerializeAsString();
}

// Answers calls that carry a single request, so only the first message is read, and a call without
// one is treated as an empty message. `mu_` is held throughout, as `note_mutable_value` requires,
// so nothing called from here may lock it again.
ScriptedGrpcAnswer FakeRevisionGrpc::storage_unary_answer(const std::string& path,
                                                          const std::vector<std::string>& requests) {
  const std::string request = requests.empty() ? std::string() : requests.front();
  std::lock_guard lock(mu_);
  if (path == "/vorn.storage.v1.StorageService/Query") {
    v1::QueryRequest query;
    query.ParseFromString(request);
    v1::QueryResponse answer;
    // One result per address, in the order asked: 0 if it is held, 2 if not. Asking for a held and
    // an unknown address gives 0, 2.
    for (const auto& address : query.addresses()) answer.add_results(fragments_.contains(address_key(address)) ? 0 : 2);
    return {.messages = {answer.SerializeAsString()}};
  }
  if (path == "/vorn.storage.v1.StorageService/Verify") {
    v1::VerifyRequest verify;
    verify.ParseFromString(request);
    if (!fragments_.contains(address_key(verify.address())))
      return {.status = grpc::Status(grpc::StatusCode::NOT_FOUND, "no such fragment")};
    return {.messages = {v1::VerifyResponse().SerializeAsString()}};
  }
  if (path == "/vorn.storage.v1.StorageService/MutableLoad") {
    v1::MutableLoadRequest load;
    load.ParseFromString(request);
    auto found = mutable_values_.find(load.key());
    if (found == mutable_values_.end()) return {.status = grpc::Status(grpc::StatusCode::NOT_FOUND, "no such key")};
    v1::MutableLoadResponse answer;
    answer.set_value(found->second);
    return {.messages = {answer.SerializeAsString()}};
  }
  if (path == "/vorn.storage.v1.StorageService/MutableStore") {
    v1::MutableStoreRequest store;
    store.ParseFromString(request);
    mutable_values_[store.key()] = store.value();
    // Tells the model about the write, so that a branch head record also moves its branch there.
    note_mutable_value(store.key(), store.value());
    return {.messages = {v1::MutableStoreResponse().SerializeAsString()}};
  }
  if (path == "/vorn.storage.v1.StorageService/MutableCompareAndSwap") {
    v1::MutableCompareAndSwapRequest cas;
    cas.ParseFromString(request);
    std::string& current = mutable_values_[cas.key()];
    // An absent or empty record counts as 32 zero bytes, which is what a caller has to expect in
    // order to create it.
    if (current.empty()) current = std::string(32, '\0');
    v1::MutableCompareAndSwapResponse answer;
    // The answer carries the value from before the swap, so it must be set before `current`
    // changes. A caller sees that it won when this equals what it expected; a second caller with
    // the same expectation gets the new value back and changes nothing.
    answer.set_current_value(current);
    if (current == cas.expected() && current != cas.value()) {
      current = cas.value();
      note_mutable_value(cas.key(), cas.value());
    }
    return {.messages = {answer.SerializeAsString()}};
  }
  return {.status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no script for " + path)};
}

}  // namespace quorrel_fakes
