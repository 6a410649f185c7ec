#include "vorn-transport/src/grpc_call.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/async/channel.h"
#include "platform/lifetime/keep_until_exit.h"

namespace vorn_transport::grpc_call {

namespace {

// Owned jointly by the awaiting task and the gRPC callback, which may come
// after the task was dropped.
struct Call {
  explicit Call(const std::shared_ptr<::grpc::Channel>& channel) : channel(channel), stub(channel) {}
  // Declared first so it is released last: the context's own copy is dropped
  // inside libgrpc++, whose reference counting the thread sanitizer cannot
  // see, and a last release there reads as an unsynchronized free.
  std::shared_ptr<::grpc::Channel> channel;
  ::grpc::ClientContext context;
  ::grpc::GenericStub stub;
  ::grpc::ByteBuffer request;
  ::grpc::ByteBuffer response;
};

class CancelOnDrop {
 public:
  explicit CancelOnDrop(std::shared_ptr<Call> call) : call_(std::move(call)) {}
  ~CancelOnDrop() {
    if (call_) call_->context.TryCancel();
  }
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  void release() { call_ = nullptr; }

 private:
  std::shared_ptr<Call> call_;
};

// One watch of a channel's state: completed by the watch queue's thread,
// which also frees it. It holds the channel, so a waiter that was dropped
// never leaves a watch on a channel already gone.
struct StateWatch {
  StateWatch(std::shared_ptr<::grpc::Channel> channel, platform::async::OneshotSender<bool> sender)
      : channel(std::move(channel)), sender(std::move(sender)) {}
  std::shared_ptr<::grpc::Channel> channel;
  platform::async::OneshotSender<bool> sender;
  // The completion queue hands the watch to its thread inside libgrpc, whose
  // synchronisation the thread sanitizer cannot see; this pair makes the
  // hand-off visible to it (and costs one fenced store per watch).
  std::atomic<bool> handed_over{false};
};

// The completion queue of every state watch, drained by its own thread for
// the life of the process; the async runtime's threads never wait on it.
::grpc::CompletionQueue& watch_queue() {
  static ::grpc::CompletionQueue* queue = [] {
    auto* made = new ::grpc::CompletionQueue();
    std::thread([made] {
      void* tag = nullptr;
      bool ok = false;
      while (made->Next(&tag, &ok)) {
        auto* watch = static_cast<StateWatch*>(tag);
        (void)watch->handed_over.load(std::memory_order_acquire);
        (void)watch->sender.send(ok);
        delete watch;
      }
    }).detach();
    return made;
  }();
  return *queue;
}

// A watch ends at least this often, so one whose waiter was dropped does not
// keep its channel for long.
constexpr auto kWatchStep = std::chrono::seconds(1);

}  // namespace

::grpc::Status not_ready(std::string_view reason) {
  return ::grpc::Status(::grpc::StatusCode::UNKNOWN, fmt::format("Service was not ready: {}", reason));
}

boost::asio::awaitable<std::expected<void, std::string>> wait_ready(std::shared_ptr<::grpc::Channel> channel,
                                                                    std::optional<std::chrono::milliseconds> limit) {
  const auto deadline =
      limit ? std::chrono::system_clock::now() + *limit : std::chrono::system_clock::time_point::max();
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  for (;;) {
    if (state == GRPC_CHANNEL_READY) co_return std::expected<void, std::string>{};
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) co_return std::unexpected(std::string("the connection failed"));
    if (state == GRPC_CHANNEL_SHUTDOWN) co_return std::unexpected(std::string("the channel was shut down"));
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) co_return std::unexpected(fmt::format("no connection within {} ms", limit->count()));
    auto [sender, receiver] = platform::async::oneshot<bool>();
    auto* watch = new StateWatch(channel, std::move(sender));
    const auto step = deadline - now > kWatchStep ? now + kWatchStep : deadline;
    watch->handed_over.store(true, std::memory_order_release);
    channel->NotifyOnStateChange(state, step, &watch_queue(), watch);
    (void)co_await receiver.recv();
    state = channel->GetState(/*try_to_connect=*/state == GRPC_CHANNEL_IDLE);
  }
}

std::expected<void, std::string> check_metadata_value(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c > 0x7e)
      return std::unexpected(fmt::format("byte {:#04x} at offset {} is not printable ASCII", c, i));
  }
  return {};
}

void hold_callback_queue() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The queue is taken when a channel's first callback call is made. This
    // call goes nowhere: its deadline has passed, so it ends at once without
    // a connection, and the channel stays idle.
    auto* channel = platform::lifetime::keep_until_exit<std::shared_ptr<::grpc::Channel>>(
        ::grpc::CreateChannel("unix:/nonexistent/quorrel-callback-queue", ::grpc::InsecureChannelCredentials()));
    auto call = std::make_shared<Call>(*channel);
    call->context.set_deadline(std::chrono::system_clock::time_point{});
    ::grpc::Slice empty;
    call->request = ::grpc::ByteBuffer(&empty, 1);
    call->stub.UnaryCall(&call->context, "/quorrel.Hold/Hold", ::grpc::StubOptions(), &call->request, &call->response,
                         [call](const ::grpc::Status&) {});
  });
}

boost::asio::awaitable<std::pair<::grpc::Status, ::grpc::ByteBuffer>> unary_raw(
    std::shared_ptr<::grpc::Channel> channel, std::string path, ::grpc::ByteBuffer request, CallOptions options) {
  const auto started = std::chrono::steady_clock::now();
  auto waiting = wait_ready(channel, options.limit);
  auto ready = co_await std::move(waiting);
  if (!ready) co_return std::pair(not_ready(ready.error()), ::grpc::ByteBuffer());
  if (options.limit) {
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    options.limit = *options.limit > spent ? *options.limit - spent : std::chrono::milliseconds(0);
  }
  hold_callback_queue();
  auto call = std::make_shared<Call>(channel);
  call->request = std::move(request);
  if (options.limit) call->context.set_deadline(std::chrono::system_clock::now() + *options.limit);
  for (auto& [key, value] : options.metadata) call->context.AddMetadata(key, value);
  auto [sender, receiver] = platform::async::oneshot<::grpc::Status>();
  auto shared_sender = std::make_shared<platform::async::OneshotSender<::grpc::Status>>(std::move(sender));
  auto received = options.received;
  call->stub.UnaryCall(
      &call->context, path, ::grpc::StubOptions(), &call->request, &call->response,
      [call, shared_sender, received](::grpc::Status status) {
        if (received) {
          // Read here, on the call's own thread, once grpc++ has both sets.
          for (const auto& [key, value] : call->context.GetServerInitialMetadata())
            received->emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
          for (const auto& [key, value] : call->context.GetServerTrailingMetadata())
            received->emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
        }
        (void)shared_sender->send(std::move(status));
      });
  CancelOnDrop guard(call);
  auto status = co_await receiver.recv();
  guard.release();
  if (!status)
    co_return std::pair(::grpc::Status(::grpc::StatusCode::INTERNAL, "the call ended without a status"),
                        ::grpc::ByteBuffer());
  co_return std::pair(std::move(*status), std::move(call->response));
}

}  // namespace vorn_transport::grpc_call
