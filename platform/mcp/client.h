#pragma once
// An MCP client session over any Transport: JSON-RPC 2.0 with request ids,
// the initialize handshake, tool listing (following nextCursor) and tool calls.
//
//   auto session = co_await ClientSession::connect(std::move(transport),
//                                                 {.name = "Vesk Streamable Client", .version = "0.0.1"}, 120s);
//   auto tools = co_await (*session)->list_all_tools();
//
// The session answers the server's "ping" and refuses every other server
// request with "method not found"; notifications from the server are ignored.
// A request whose id is not a string (of at most kMaxRequestIdBytes), a
// number or null is answered "invalid request" with the id null.
// A call that is abandoned (its task cancelled, or its limit passed) tells the
// server with "notifications/cancelled". One reader task per session runs on
// the runtime of the caller of connect(); it ends when the connection ends.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/mcp/transport.h"

namespace platform::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-03-26";
// JSON-RPC error codes we send.
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
// A JSON-RPC id is a string, a number or null; a string id longer than this
// is refused like an id of another kind, so that what an answer copies of
// its request stays small.
inline constexpr std::size_t kMaxRequestIdBytes = 1024;

// Whether `id` may be a request's id: a string of at most kMaxRequestIdBytes,
// a number or null. Servers and clients of ours refuse any other.
inline bool is_request_id(const nlohmann::json& id) {
  if (id.is_string()) return id.get_ref<const std::string&>().size() <= kMaxRequestIdBytes;
  return id.is_number() || id.is_null();
}
// How every failure of a request on a connection that has ended begins, so
// callers can tell a broken connection from a server's own error.
inline constexpr std::string_view kTransportClosed = "Transport closed";
// How long handing one message to the server may take when the message has
// no limit of its own (an answer to the server, a notification, a request
// without a limit): a server that reads takes a line or an HTTP 202 in
// milliseconds, and one that has not in 5 seconds is stuck. Past it the
// connection ends.
inline constexpr std::chrono::milliseconds kSendLimit{5'000};
// Answers to the server's own requests that may wait for the server to read
// them; a server that asks more than this without reading is dropped.
inline constexpr std::size_t kMaxUnsentAnswers = 256;
// The same answers weighed as the text they go out as.
inline constexpr std::size_t kMaxUnsentAnswerBytes = 256 * 1024;
// The most one server's tool list may hold, all its pages together, and the
// most pages it may take: real servers offer some dozens of tools, the
// largest a few thousand, in a page or a few.
inline constexpr std::size_t kMaxTools = 10'000;
inline constexpr std::size_t kMaxToolPages = 100;

struct ClientInfo {
  std::string name = "quorrel-mcp";
  std::string version = "0.0.1";
};

// The error of a request: a JSON-RPC error object from the server, or a
// failure of the connection (code 0).
struct CallError {
  int code = 0;
  std::string message;
  nlohmann::json data;
  std::string text() const;
};

class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  // Runs the handshake: initialize, then notifications/initialized. The
  // transport is closed when it fails.
  static boost::asio::awaitable<std::expected<std::shared_ptr<ClientSession>, std::string>> connect(
      std::shared_ptr<Transport> transport, ClientInfo info, std::chrono::milliseconds initialize_limit);

  ~ClientSession();

  // The result of one request. The limit covers handing it to the server
  // and its answer; none of a limit means kSendLimit for handing it over,
  // then wait for the answer.
  boost::asio::awaitable<std::expected<nlohmann::json, CallError>> request(
      std::string method, nlohmann::json params, std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Handing it over is bounded by `limit`, at most kSendLimit.
  boost::asio::awaitable<std::expected<void, std::string>> notify(std::string method, nlohmann::json params,
                                                                  std::chrono::milliseconds limit = kSendLimit);

  // Every tool of every page, all pages within `limit` when one is given.
  boost::asio::awaitable<std::expected<std::vector<nlohmann::json>, std::string>> list_all_tools(
      std::optional<std::chrono::milliseconds> limit = std::nullopt);
  boost::asio::awaitable<std::expected<nlohmann::json, CallError>> call_tool(
      std::string name, nlohmann::json arguments, std::optional<std::chrono::milliseconds> limit = std::nullopt);

  const nlohmann::json& initialize_result() const { return initialize_result_; }
  // False once the connection has ended.
  bool connected() const;
  // Closes the transport (about 2 seconds at most); pending calls fail.
  boost::asio::awaitable<void> close();
  // Ends the connection at once (a stdio child's group is killed); a close
  // under way finishes by itself.
  void abort() noexcept { transport_->abort(); }

 private:
  using Reply = std::expected<nlohmann::json, CallError>;
  // Shared with the reader task, which must not keep the session alive:
  // dropping the session is what ends the connection.
  struct Core {
    std::mutex mu;
    std::int64_t next_id = 1;                                     // guarded by mu
    std::map<std::int64_t, async::OneshotSender<Reply>> pending;  // guarded by mu
    bool ended = false;                                           // guarded by mu
    std::optional<std::string> broken;                            // guarded by mu; why we ended it
    std::size_t unsent_bytes = 0;  // guarded by mu; text of the answers not yet handed over
    void fail_all(const std::string& why);
    // Ends the connection for the server's conduct; the first reason stays.
    void break_off(Transport& transport, std::string why);
    std::string end_text(const Transport& transport);
  };
  ClientSession(std::shared_ptr<Transport> transport, std::shared_ptr<Core> core)
      : transport_(std::move(transport)), core_(std::move(core)) {}
  static boost::asio::awaitable<void> read_loop(std::shared_ptr<Transport> transport, std::shared_ptr<Core> core);
  static boost::asio::awaitable<void> write_answers(std::shared_ptr<Transport> transport, std::shared_ptr<Core> core,
                                                    async::Receiver<nlohmann::json> answers);
  // Hands one message over within `limit`; past it the connection ends.
  static boost::asio::awaitable<std::expected<void, std::string>> send_within(std::shared_ptr<Transport> transport,
                                                                              std::shared_ptr<Core> core,
                                                                              nlohmann::json message,
                                                                              std::chrono::milliseconds limit);

  std::shared_ptr<Transport> transport_;  // constant after construction
  std::shared_ptr<Core> core_;            // constant after construction
  nlohmann::json initialize_result_;      // set once, before connect() answers
};

}  // namespace platform::mcp
