#pragma once
// What an MCP client session needs of a connection: send one JSON-RPC message,
// receive the next message from the server (none once the connection has
// ended), and close. Transports push what arrives into an InboundQueue, which
// receive() drains.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/async/channel.h"
#include "platform/json/json_reader.h"

namespace platform::mcp {

// The most one message from a server may hold, on every transport: a reply
// body, one event of an event stream, one line of a child's output. Bytes:
// a tool result may carry images or a file as base64, a few of them tens of
// megabytes together. Values: a listing of hundreds of tools with their
// schemas holds tens of thousands, a structured result of a large query
// some hundreds of thousands; what costs memory is many small values, and a
// million of them stays near a hundred megabytes as a tree, where the bytes
// alone could make thirty million.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxMessageValues = 1'000'000;

// What may wait between a transport and the session's reader. The reader
// takes each message at once (it never waits on the server), so a queue
// this full means a server sending faster than it can be read, on purpose:
// ten thousand small messages, or two of the largest, and the connection
// ends. The values are weighed as well as the text: a tree of small values
// costs tens of times its text.
inline constexpr std::size_t kMaxQueuedMessages = 10'000;
inline constexpr std::size_t kMaxQueuedBytes = 2 * kMaxMessageBytes;
inline constexpr std::size_t kMaxQueuedValues = 2 * kMaxMessageValues;

// The values of a message as the reader counts them: scalars, arrays and
// objects, the top one included.
std::size_t count_values(const nlohmann::json& message);

class Transport {
 public:
  virtual ~Transport() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> send(nlohmann::json message) = 0;
  virtual boost::asio::awaitable<std::optional<nlohmann::json>> receive() = 0;
  // Ends the connection, waiting at most about 2 seconds; later sends fail.
  virtual boost::asio::awaitable<void> close() = 0;
  // Ends the connection at once without waiting (a dropped session).
  virtual void abort() noexcept = 0;
  // Why the connection ended, when the transport ended it itself for the
  // server's conduct; none otherwise.
  virtual std::optional<std::string> failure() const { return std::nullopt; }
  // The request of this id was given up: what still arrives for it only
  // (an HTTP answer's event stream) may be dropped.
  virtual void abandon(std::int64_t /*id*/) noexcept {}
};

// Messages that arrived and are not yet received, bounded in number, in the
// bytes of their text and in their values; ending it makes receive() answer
// none once drained.
class InboundQueue {
 public:
  InboundQueue() {
    auto [tx, rx] = async::unbounded_channel<Entry>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  // Thread-safe. `bytes` is the message's share of the text it came in.
  // False when the queue has ended, or ends now because this message would
  // pass a bound: the caller then ends the connection.
  bool push(nlohmann::json message, std::size_t bytes) {
    const std::size_t values = count_values(message);
    std::lock_guard lock(mu_);
    if (!tx_) return false;
    std::optional<std::string> why;
    if (messages_ + 1 > kMaxQueuedMessages) {
      why = fmt::format("the MCP server sent more than {} messages faster than they could be read", kMaxQueuedMessages);
    } else if (bytes_ + bytes > kMaxQueuedBytes) {
      why = fmt::format("the MCP server sent more than {} bytes of messages faster than they could be read",
                        kMaxQueuedBytes);
    } else if (values_ + values > kMaxQueuedValues) {
      why = fmt::format("the MCP server sent more than {} values of messages faster than they could be read",
                        kMaxQueuedValues);
    }
    if (why) {
      failure_ = std::move(why);
      tx_.reset();
      return false;
    }
    ++messages_;
    bytes_ += bytes;
    values_ += values;
    (void)tx_->send(Entry{std::move(message), bytes, values});
    return true;
  }
  // Dropping the only sender is what wakes a receive that waits: it answers
  // none once what was pushed before is drained.
  void end() {
    std::lock_guard lock(mu_);
    tx_.reset();
  }
  // Ends it for the server's conduct; the first reason stays.
  void fail(std::string why) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(why);
    tx_.reset();
  }
  std::optional<std::string> failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }
  boost::asio::awaitable<std::optional<nlohmann::json>> next() {
    auto entry = co_await rx_->recv();
    if (!entry) co_return std::nullopt;
    {
      std::lock_guard lock(mu_);
      --messages_;
      bytes_ -= entry->bytes;
      values_ -= entry->values;
    }
    co_return std::move(entry->message);
  }

 private:
  struct Entry {
    nlohmann::json message;
    std::size_t bytes = 0;
    std::size_t values = 0;
  };
  mutable std::mutex mu_;
  std::optional<async::UnboundedSender<Entry>> tx_;  // guarded by mu_
  std::size_t messages_ = 0;                         // guarded by mu_
  std::size_t bytes_ = 0;                            // guarded by mu_
  std::size_t values_ = 0;                           // guarded by mu_
  std::optional<std::string> failure_;               // guarded by mu_
  std::optional<async::Receiver<Entry>> rx_;         // constant after construction
};

// Text of a JSON body that may hold one message or a batch: each element.
// The reader's error for text that is not JSON, or that holds more than
// kMaxMessageValues values.
std::expected<std::vector<nlohmann::json>, platform::json::ReadError> parse_messages(std::string_view text);

// Queues the messages read from `text_bytes` of text, each with its share;
// false once the queue refused one (it has ended).
inline bool push_messages(InboundQueue& inbound, std::vector<nlohmann::json> messages, std::size_t text_bytes) {
  if (messages.empty()) return true;
  const std::size_t share = text_bytes / messages.size() + 1;
  for (auto& m : messages) {
    if (!inbound.push(std::move(m), share)) return false;
  }
  return true;
}

}  // namespace platform::mcp
