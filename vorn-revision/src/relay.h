// The event relay of one command: carries the events that any task of the
// command sends, in the order they were queued, to the caller's callback on a
// forwarding task of the library's core runtime; then the completion event
// and the end-of-stream event. Sending never waits and never fails: without
// a callback, after the drain, or when the receiving side is gone, the event
// is released unseen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/types/bytes.h"
#include "vorn-revision/src/event.h"

namespace vorn_revision::relay {

using event::VornErrorDetail;
using event::VornEvent;

class EventDispatcher {
 public:
  // Receives each event by reference, one at a time, in queue order.
  using Callback = std::function<void(const VornEvent&)>;

  // With a callback the forwarding task starts at once, carrying the calling
  // task's execution context when it has one; without one, events are
  // released unseen.
  static EventDispatcher make(std::optional<Callback> callback);
  // No queue and no task: every event is released unseen; never drained.
  static EventDispatcher inert();

  EventDispatcher(EventDispatcher&&) noexcept;
  EventDispatcher& operator=(EventDispatcher&&) noexcept;
  ~EventDispatcher();

  const std::string& command_id() const noexcept { return command_id_; }
  void set_command_id(std::string id) { command_id_ = std::move(id); }

  void send(VornEvent event) const;
  // The bytes (an event received from the service process, say) live until
  // the callback has seen the event.
  void send_with_bytes(VornEvent event, vorn_base::types::bytes::Bytes bytes) const;

  // Work that must finish before the drain waits for the forwarding task.
  class Hold {
   public:
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&&) noexcept = default;
    ~Hold();

   private:
    friend class EventDispatcher;
    struct Holds;
    explicit Hold(std::shared_ptr<Holds> holds) noexcept : holds_(std::move(holds)) {}
    std::shared_ptr<Holds> holds_;
  };
  Hold hold() const;
  // Records and answers whether no hold is outstanding.
  bool settle() const;

  // Stops accepting events (those already queued are still delivered) and,
  // unless holds are outstanding, waits until the forwarding task has
  // delivered the end-of-stream event.
  boost::asio::awaitable<void> drain() const;
  // Logs a failed command's detail, sends the completion event, drains, and
  // answers the detail's code.
  boost::asio::awaitable<int32_t> complete(VornErrorDetail detail) const;

  // A log event of level 5 stamped now, with an empty target.
  static event::VornLogEventData make_log(std::string message);

  struct State;

 private:
  explicit EventDispatcher(std::shared_ptr<State> state) noexcept;
  void send_with_bytes_impl(VornEvent event, std::optional<vorn_base::types::bytes::Bytes> bytes) const;
  std::string command_id_;
  std::shared_ptr<State> state_;
};

}  // namespace vorn_revision::relay
