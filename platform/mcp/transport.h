#pragma once
// What an MCP client session needs of a connection: send one JSON-RPC message,
// receive the next message from the server (none once the connection has
// ended), and close. Transports push what arrives into an InboundQueue, which
// receive() drains.
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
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

class Transport {
 public:
  virtual ~Transport() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> send(nlohmann::json message) = 0;
  virtual boost::asio::awaitable<std::optional<nlohmann::json>> receive() = 0;
  // Ends the connection, waiting at most about 2 seconds; later sends fail.
  virtual boost::asio::awaitable<void> close() = 0;
  // Ends the connection at once without waiting (a dropped session).
  virtual void abort() noexcept = 0;
};

// Messages that arrived and are not yet received; ending it makes receive()
// answer none once drained.
class InboundQueue {
 public:
  InboundQueue() {
    auto [tx, rx] = async::unbounded_channel<nlohmann::json>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  // Thread-safe.
  void push(nlohmann::json message) {
    std::lock_guard lock(mu_);
    if (tx_) (void)tx_->send(std::move(message));
  }
  // Dropping the only sender is what wakes a receive that waits: it answers
  // none once what was pushed before is drained.
  void end() {
    std::lock_guard lock(mu_);
    tx_.reset();
  }
  boost::asio::awaitable<std::optional<nlohmann::json>> next() { return rx_->recv(); }

 private:
  std::mutex mu_;
  std::optional<async::UnboundedSender<nlohmann::json>> tx_;  // guarded by mu_
  std::optional<async::Receiver<nlohmann::json>> rx_;         // constant after construction
};

// Text of a JSON body that may hold one message or a batch: each element.
// The reader's error for text that is not JSON, or that holds more than
// kMaxMessageValues values.
std::expected<std::vector<nlohmann::json>, platform::json::ReadError> parse_messages(std::string_view text);

}  // namespace platform::mcp
