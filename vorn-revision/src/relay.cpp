#include "vorn-revision/src/relay.h"

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/async/runtime.h"
#include "platform/async/sync.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"

namespace vorn_revision::relay {

namespace {

using Item = std::pair<VornEvent, std::optional<vorn_base::types::bytes::Bytes>>;

// The unbounded queue between the command's tasks and the forwarding task.
// It closes when the last sender is gone; items pushed while no receiver
// exists are released at once.
class Queue {
 public:
  // False when nobody receives any more: the item is released.
  bool push(Item item) {
    {
      std::lock_guard lock(mutex_);
      if (!receiving_) return false;
      items_.push_back(std::move(item));
    }
    notify_.notify_one();
    return true;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    notify_.notify_one();
  }
  void stop_receiving() {
    std::deque<Item> dropped;
    std::lock_guard lock(mutex_);
    receiving_ = false;
    dropped.swap(items_);
  }
  // The next item, or none once the queue is closed and empty.
  boost::asio::awaitable<std::optional<Item>> pop() {
    for (;;) {
      auto woken = notify_.notified();
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          Item item = std::move(items_.front());
          items_.pop_front();
          co_return std::optional<Item>(std::move(item));
        }
        if (closed_) co_return std::nullopt;
      }
      co_await woken.wait();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<Item> items_;
  bool closed_ = false;
  bool receiving_ = true;
  platform::async::Notify notify_;
};

// A strong sender: the queue closes when the last one is gone.
struct Sender {
  explicit Sender(std::shared_ptr<Queue> q) noexcept : queue(std::move(q)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { queue->close(); }
  std::shared_ptr<Queue> queue;
};

boost::asio::awaitable<void> forward_events(std::shared_ptr<Queue> queue, EventDispatcher::Callback callback,
                                            platform::async::CancellationToken token) {
  while (auto item = co_await queue->pop()) {
    callback(item->first);
  }
  VornEvent end = VornEvent::make<event::VornEventIndex::StreamEnd>(event::VornStreamEndEventData{0});
  callback(end);
  token.cancel();
}

}  // namespace

struct EventDispatcher::Hold::Holds {
  std::mutex mutex;
  uint64_t count = 0;
  bool settled = false;
};

struct EventDispatcher::State {
  platform::async::CancellationToken cancellation;
  std::shared_ptr<Hold::Holds> holds = std::make_shared<Hold::Holds>();
  std::weak_ptr<Sender> queue_weak_sender;
  platform::async::Mutex queue_sender_lock;
  std::shared_ptr<Sender> queue_sender;
  platform::async::Mutex forwarder_lock;
  std::optional<platform::async::JoinHandle<void>> forwarder_task;
};

EventDispatcher::EventDispatcher(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
EventDispatcher::EventDispatcher(EventDispatcher&&) noexcept = default;
EventDispatcher& EventDispatcher::operator=(EventDispatcher&&) noexcept = default;
EventDispatcher::~EventDispatcher() = default;

EventDispatcher EventDispatcher::make(std::optional<Callback> callback) {
  auto state = std::make_shared<State>();
  auto queue = std::make_shared<Queue>();
  state->queue_sender = std::make_shared<Sender>(queue);
  state->queue_weak_sender = state->queue_sender;
  if (callback && *callback) {
    auto task = vorn_base::runtime::spawned_task(forward_events(queue, std::move(*callback), state->cancellation));
    state->forwarder_task = vorn_base::runtime::core_runtime().spawn(std::move(task).into_awaitable());
  } else {
    state->cancellation.cancel();
    queue->stop_receiving();
  }
  return EventDispatcher(std::move(state));
}

EventDispatcher EventDispatcher::inert() { return EventDispatcher(std::make_shared<State>()); }

void EventDispatcher::send(VornEvent event) const { send_with_bytes_impl(std::move(event), std::nullopt); }

void EventDispatcher::send_with_bytes(VornEvent event, vorn_base::types::bytes::Bytes bytes) const {
  send_with_bytes_impl(std::move(event), std::move(bytes));
}

void EventDispatcher::send_with_bytes_impl(VornEvent event,
                                           std::optional<vorn_base::types::bytes::Bytes> bytes) const {
  if (!state_) return;
  std::shared_ptr<Sender> sender = state_->queue_weak_sender.lock();
  if (!sender) return;
  (void)sender->queue->push(Item(std::move(event), std::move(bytes)));
}

EventDispatcher::Hold::~Hold() {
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
  std::shared_ptr<State> state = state_;
  {
    auto guard = co_await state->queue_sender_lock.lock();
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
  return event::VornLogEventData{event::VornLogLevel::Error, 0, static_cast<uint64_t>(millis < 0 ? 0 : millis),
                                 interface::VornString(), interface::VornString::from_bytes(message)};
}

}  // namespace vorn_revision::relay
