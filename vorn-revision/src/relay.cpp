/*
 * Passes events through an unbounded queue to a single coroutine that calls the callback, and ends
 * the stream by dropping the stored strong sender. Sends reach the queue through a weak reference,
 * so a send either holds the channel open for its own duration or finds it gone. Completion queues
 * its event first and drains afterwards, while the end-of-stream event comes from the forwarding
 * coroutine once the queue has run empty.
 */
#include "vorn-revision/src/relay.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/async/sync.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"

namespace vorn_revision::relay {

namespace {

using Item = std::pair<VornEvent, std::optional<vorn_base::types::bytes::Bytes>>;

using QueueReceiver = platform::async::Receiver<Item>;
// The one long-lived strong sender is shared; `send` upgrades a weak
// reference to it, so the queue closes once the drain has dropped it and the
// last send in flight is done.
using Sender = platform::async::UnboundedSender<Item>;

boost::asio::awaitable<void> forward_events(QueueReceiver queue, EventDispatcher::Callback callback,
                                            platform::async::CancellationToken token) {
  // The item lives for the whole loop pass, so the bytes paired with an event outlast the callback
  // that reads it.
  while (auto item = co_await queue.recv()) {
    callback(item->first);
  }
  VornEvent end = VornEvent::make<event::VornEventIndex::StreamEnd>(event::VornStreamEndEventData{0});
  callback(end);
  // Cancelled after the last callback, so a drain that waits on the token instead of joining the
  // task also returns only after the end event.
  token.cancel();
}

}  // namespace

// Owned jointly by the dispatcher's state and its holds, so a hold that outlives the dispatcher
// still has a counter to lower. The mutex guards both fields.
struct EventDispatcher::Hold::Holds {
  std::mutex mutex;
  uint64_t count = 0;
  bool settled = false;
};

struct EventDispatcher::State {
  platform::async::CancellationToken cancellation;
  std::shared_ptr<Hold::Holds> holds = std::make_shared<Hold::Holds>();
  // Set once in make and not reassigned, which lets sends read it without taking
  // queue_sender_lock.
  std::weak_ptr<Sender> queue_weak_sender;
  platform::async::Mutex queue_sender_lock;
  std::shared_ptr<Sender> queue_sender;
  platform::async::Mutex forwarder_lock;
  // Empty without a callback, and again once a drain has taken the handle.
  std::optional<platform::async::JoinHandle<void>> forwarder_task;
};

EventDispatcher::EventDispatcher(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
EventDispatcher::EventDispatcher(EventDispatcher&&) noexcept = default;
EventDispatcher& EventDispatcher::operator=(EventDispatcher&&) noexcept = default;
EventDispatcher::~EventDispatcher() = default;

EventDispatcher EventDispatcher::make(std::optional<Callback> callback) {
  auto state = std::make_shared<State>();
  auto [sender, receiver] = platform::async::unbounded_channel<Item>();
  state->queue_sender = std::make_shared<Sender>(std::move(sender));
  state->queue_weak_sender = state->queue_sender;
  // An optional that holds an empty function counts as no callback, since calling it would throw.
  if (callback && *callback) {
    auto task = vorn_base::runtime::spawned_task(
        forward_events(std::move(receiver), std::move(*callback), state->cancellation));
    state->forwarder_task = vorn_base::runtime::core_runtime().spawn(std::move(task).into_awaitable());
  } else {
    // Nobody receives: every event is released as it is sent.
    state->cancellation.cancel();
    { QueueReceiver dropped = std::move(receiver); }
  }
  return EventDispatcher(std::move(state));
}

EventDispatcher EventDispatcher::inert() { return EventDispatcher(std::make_shared<State>()); }

void EventDispatcher::send(VornEvent event) const { send_with_bytes_impl(std::move(event), std::nullopt); }

void EventDispatcher::send_with_bytes(VornEvent event, vorn_base::types::bytes::Bytes bytes) const {
  send_with_bytes_impl(std::move(event), std::move(bytes));
}

void EventDispatcher::send_with_bytes_impl(VornEvent event, std::optional<vorn_base::types::bytes::Bytes> bytes) const {
  if (!state_) return;
  std::shared_ptr<Sender> sender = state_->queue_weak_sender.lock();
  if (!sender) return;
  // A failed send hands the item back; it is released here.
  (void)sender->send(Item(std::move(event), std::move(bytes)));
}

EventDispatcher::Hold::~Hold() {
  // A moved-from hold has a null pointer and must not lower the count again.
  if (!holds_) return;
  std::lock_guard lock(holds_->mutex);
  --holds_->count;
}

EventDispatcher::Hold EventDispatcher::hold() const {
  {
    std::lock_guard lock(state_->holds->mutex);
    ++state_->holds->count;
  }
  return Hold(state_->holds);
}

bool EventDispatcher::settle() const {
  std::lock_guard lock(state_->holds->mutex);
  state_->holds->settled = state_->holds->count == 0;
  return state_->holds->settled;
}

boost::asio::awaitable<void> EventDispatcher::drain() const {
  // The local copy keeps the state alive across the suspension points below.
  std::shared_ptr<State> state = state_;
  {
    auto guard = co_await state->queue_sender_lock.lock();
    // The strong reference must go at the end of this block: held until the join, it would keep
    // the queue open and the forwarding task would never finish.
    std::shared_ptr<Sender> sender = std::exchange(state->queue_sender, nullptr);
  }
  if (!settle()) co_return;
  std::optional<platform::async::JoinHandle<void>> task;
  {
    auto guard = co_await state->forwarder_lock.lock();
    task = std::exchange(state->forwarder_task, std::nullopt);
  }
  if (task) {
    (void)co_await task->join();
  } else {
    co_await state->cancellation.cancelled();
  }
}

boost::asio::awaitable<int32_t> EventDispatcher::complete(VornErrorDetail detail) const {
  // Read before detail is moved into the event. The event carries the code as unsigned, so -1
  // appears there as 4294967295 while the caller still gets -1.
  const int32_t code = detail.code;
  if (code != 0 && vorn_base::log::enabled(vorn_base::log::Level::Error))
    vorn_base::log::dispatch_log(vorn_base::log::Level::Error, "vorn_revision::relay", detail.message_with_trace());
  send(VornEvent::make<event::VornEventIndex::Complete>(
      event::VornCompleteEventData{static_cast<uint32_t>(code), std::move(detail)}));
  co_await drain();
  co_return code;
}

event::VornLogEventData EventDispatcher::make_log(std::string message) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A clock set before the epoch gives 0 instead of wrapping to a huge unsigned value.
  return event::VornLogEventData{event::VornLogLevel::Error, 0, static_cast<uint64_t>(millis < 0 ? 0 : millis),
                                 interface::VornString(), interface::VornString::from_bytes(message)};
}

}  // namespace vorn_revision::relay
