// Diffs as streams: a producer task walks two trees and sends one
// `NodeChange` per difference into a channel of 1,000; the consumer takes
// them one by one, or collects them all. `ChangeStream<S>` is the consumer's
// handle: the receiving end plus the producer task, whose result carries
// the walk's statistics `S` or its error.
//
//   auto stream = ChangeStream<DiffWalkStats>::spawn([=](ChangeSender tx) { return diff(..., std::move(tx), 0); });
//   auto changes = co_await ChangeStream<DiffWalkStats>::collect(std::move(stream));
//
// The producer owns the only sending end (subtree tasks hold clones); the
// channel closes when the last one is gone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/async/task_local.h"
#include "vorn-base/src/runtime.h"
#include "vorn-revision/src/change/change.h"

namespace vorn_revision::state {

inline constexpr size_t CHANGE_CHANNEL_CAPACITY = 1000;
inline constexpr size_t CHANGE_COLLECT_CHUNK = 65536;

using ChangeSender = platform::async::Sender<change::NodeChange>;
using ChangeReceiver = platform::async::Receiver<change::NodeChange>;

// Sends one change; a consumer that is gone ends the producer with "Diff receiver dropped".
boost::asio::awaitable<std::expected<void, StateErrors>> emit(const ChangeSender& sender, change::NodeChange change);

// Pairs Deletes and Adds of one move identity into Moves, in place (first in, first out).
void detect_and_coalesce_moves(std::vector<change::NodeChange>& changes);

template <class S>
class ChangeStream {
 public:
  using ProducerResult = std::expected<S, StateErrors>;

  ChangeStream(ChangeReceiver receiver, platform::async::JoinHandle<ProducerResult> producer)
      : receiver_(std::move(receiver)), producer_(std::move(producer)) {}
  ChangeStream(ChangeStream&&) noexcept = default;
  // A stream that yields nothing and whose producer reports empty statistics.
  static ChangeStream empty() {
    auto [tx, rx] = platform::async::channel<change::NodeChange>(1);
    { ChangeSender dropped = std::move(tx); }
    ChangeStream stream(std::move(rx));
    return stream;
  }
  ChangeStream& operator=(ChangeStream&&) noexcept = default;

  // Starts `make(sender)` on the library's runtime in the caller's task-local context.
  template <class Make>
  static ChangeStream spawn(Make&& make) {
    auto [tx, rx] = platform::async::channel<change::NodeChange>(CHANGE_CHANNEL_CAPACITY);
    auto handle = vorn_base::runtime::core_runtime().spawn(std::forward<Make>(make)(std::move(tx)),
                                                           platform::async::Locals::current());
    return ChangeStream(std::move(rx), std::move(handle));
  }

  boost::asio::awaitable<std::optional<change::NodeChange>> next() { return receiver_.recv(); }

  static boost::asio::awaitable<std::expected<std::vector<change::NodeChange>, StateErrors>> collect(
      ChangeStream stream) {
    std::vector<std::vector<change::NodeChange>> full;
    std::vector<change::NodeChange> current;
    current.reserve(64);
    for (;;) {
      auto receiving = stream.receiver_.recv();
      auto got = co_await std::move(receiving);
      if (!got) break;
      if (current.size() == CHANGE_COLLECT_CHUNK) {
        full.push_back(std::move(current));
        current = {};
        current.reserve(CHANGE_COLLECT_CHUNK);
      }
      current.push_back(std::move(*got));
    }
    auto joining = stream.joined();
    auto result = co_await std::move(joining);
    if (!result) co_return std::unexpected(std::move(result).error());
    if (full.empty()) co_return current;
    std::vector<change::NodeChange> all;
    all.reserve(full.size() * CHANGE_COLLECT_CHUNK + current.size());
    for (auto& chunk : full) std::move(chunk.begin(), chunk.end(), std::back_inserter(all));
    std::move(current.begin(), current.end(), std::back_inserter(all));
    co_return all;
  }

  static boost::asio::awaitable<ProducerResult> finish(ChangeStream stream) {
    for (;;) {
      auto receiving = stream.receiver_.recv();
      if (!(co_await std::move(receiving))) break;
    }
    auto joining = stream.joined();
    co_return co_await std::move(joining);
  }

  // Closes the channel first, so a producer waiting to send wakes and ends;
  // then waits for it and drops whatever it answered.
  static boost::asio::awaitable<void> abandon(ChangeStream stream) {
    { ChangeReceiver dropped = std::move(stream.receiver_); }
    if (stream.producer_) {
      auto joining = stream.producer_->join();
      (void)co_await std::move(joining);
      stream.producer_.reset();
    }
  }

  boost::asio::awaitable<ProducerResult> joined() {
    if (!producer_) co_return S{};
    auto handle = std::move(*producer_);
    producer_.reset();
    auto joining = handle.join();
    auto joined = co_await std::move(joining);
    if (!joined)
      co_return std::unexpected(StateErrors::internal_with_context(std::move(joined).error(), "Diff task failed"));
    co_return std::move(*joined);
  }

 private:
  explicit ChangeStream(ChangeReceiver receiver) : receiver_(std::move(receiver)) {}
  ChangeReceiver receiver_;
  std::optional<platform::async::JoinHandle<ProducerResult>> producer_;
};

}  // namespace vorn_revision::state
