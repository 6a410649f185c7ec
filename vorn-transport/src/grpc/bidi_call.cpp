#include "vorn-transport/src/grpc/bidi_call.h"

#include <deque>
#include <mutex>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include "platform/async/channel.h"
#include "vorn-transport/src/grpc_call.h"

namespace vorn_transport::grpc {

namespace {

class Reactor;

}  // namespace

struct BidiCall::State {
  explicit State(const std::shared_ptr<::grpc::Channel>& channel) : channel(channel), stub(channel) {}

  // Declared first so it is released last: the context's own copy is dropped
  // inside libgrpc++, whose reference counting the thread sanitizer cannot
  // see, and a last release there reads as an unsynchronized free.
  std::shared_ptr<::grpc::Channel> channel;
  ::grpc::ClientContext context;
  ::grpc::GenericStub stub;

  std::recursive_mutex mu;
  Reactor* reactor = nullptr;               // guarded by mu; null once grpc++ reported the call done
  std::deque<::grpc::ByteBuffer> outgoing;  // guarded by mu; the front is on the wire while `writing`
  bool writing = false;                     // guarded by mu
  bool half_close = false;                  // guarded by mu
  bool request_closed = false;              // guarded by mu; the reactor's hold is gone, no more writes
  ::grpc::Status final_status;              // guarded by mu; set before `answers_tx` closes

  std::optional<platform::async::UnboundedSender<::grpc::ByteBuffer>> answers_tx;  // guarded by mu
  std::optional<platform::async::Receiver<::grpc::ByteBuffer>> answers_rx;         // read by the owning task only
  std::optional<platform::async::OneshotSender<bool>> accepted_tx;                 // guarded by mu
  std::optional<platform::async::OneshotReceiver<bool>> accepted_rx;

  // The hold keeps grpc++ from finishing the call while writes may still
  // start; it goes once, when no more writes will be made.
  void close_request_locked();
  void start_next_write_locked();
};

namespace {

class Reactor final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
 public:
  explicit Reactor(std::shared_ptr<BidiCall::State> state) : state_(std::move(state)) {}

  void OnReadInitialMetadataDone(bool ok) override {
    std::lock_guard lock(state_->mu);
    if (state_->accepted_tx) {
      (void)state_->accepted_tx->send(ok);
      state_->accepted_tx.reset();
    }
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(state_->mu);
    if (!ok) {
      // The answers have ended: the status follows, and nothing more is sent.
      state_->close_request_locked();
      return;
    }
    if (state_->answers_tx) (void)state_->answers_tx->send(std::move(in_));
    in_ = ::grpc::ByteBuffer();
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(state_->mu);
    state_->writing = false;
    if (!state_->outgoing.empty()) state_->outgoing.pop_front();
    if (!ok) {
      state_->close_request_locked();
      return;
    }
    state_->start_next_write_locked();
  }

  void OnWritesDoneDone(bool) override {
    std::lock_guard lock(state_->mu);
    state_->writing = false;
    state_->close_request_locked();
  }

  void OnDone(const ::grpc::Status& status) override {
    {
      std::lock_guard lock(state_->mu);
      state_->final_status = status;
      state_->reactor = nullptr;
      state_->request_closed = true;
      state_->outgoing.clear();
      if (state_->accepted_tx) {
        (void)state_->accepted_tx->send(false);
        state_->accepted_tx.reset();
      }
      state_->answers_tx.reset();
    }
    delete this;
  }

  void read_first() { StartRead(&in_); }

 private:
  std::shared_ptr<BidiCall::State> state_;
  ::grpc::ByteBuffer in_;
};

}  // namespace

void BidiCall::State::close_request_locked() {
  if (request_closed || !reactor) return;
  request_closed = true;
  outgoing.clear();
  reactor->RemoveHold();
}

void BidiCall::State::start_next_write_locked() {
  if (writing || request_closed || !reactor) return;
  if (!outgoing.empty()) {
    writing = true;
    reactor->StartWrite(&outgoing.front());
    return;
  }
  if (half_close) {
    writing = true;
    reactor->StartWritesDone();
  }
}

std::shared_ptr<BidiCall> BidiCall::start(std::shared_ptr<::grpc::Channel> channel, std::string path,
                                          std::vector<std::pair<std::string, std::string>> metadata) {
  grpc_call::hold_callback_queue();
  auto state = std::make_shared<State>(channel);
  for (auto& [key, value] : metadata) state->context.AddMetadata(key, value);
  auto [answers_tx, answers_rx] = platform::async::unbounded_channel<::grpc::ByteBuffer>();
  state->answers_tx.emplace(std::move(answers_tx));
  state->answers_rx.emplace(std::move(answers_rx));
  auto [accepted_tx, accepted_rx] = platform::async::oneshot<bool>();
  state->accepted_tx.emplace(std::move(accepted_tx));
  state->accepted_rx.emplace(std::move(accepted_rx));

  auto* reactor = new Reactor(state);
  std::lock_guard lock(state->mu);
  state->reactor = reactor;
  state->stub.PrepareBidiStreamingCall(&state->context, path, ::grpc::StubOptions(), reactor);
  reactor->AddHold();
  reactor->read_first();
  reactor->StartCall();
  return std::shared_ptr<BidiCall>(new BidiCall(std::move(state)));
}

BidiCall::BidiCall(std::shared_ptr<State> state) : state_(std::move(state)) {}

BidiCall::~BidiCall() { writes_done(); }

boost::asio::awaitable<bool> BidiCall::accepted() {
  if (!state_->accepted_rx) co_return false;
  auto value = co_await state_->accepted_rx->recv();
  co_return value.value_or(false);
}

bool BidiCall::write(::grpc::ByteBuffer message) {
  std::lock_guard lock(state_->mu);
  if (state_->request_closed || state_->half_close || !state_->reactor) return false;
  state_->outgoing.push_back(std::move(message));
  state_->start_next_write_locked();
  return true;
}

void BidiCall::writes_done() {
  std::lock_guard lock(state_->mu);
  if (state_->half_close) return;
  state_->half_close = true;
  state_->start_next_write_locked();
}

void BidiCall::cancel() { state_->context.TryCancel(); }

boost::asio::awaitable<std::optional<::grpc::ByteBuffer>> BidiCall::read() {
  auto next = co_await state_->answers_rx->recv();
  co_return next;
}

::grpc::Status BidiCall::status() const {
  std::lock_guard lock(state_->mu);
  return state_->final_status;
}

}  // namespace vorn_transport::grpc
