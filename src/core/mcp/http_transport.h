#pragma once
// The two HTTP transports of the MCP client, over the application's one HTTP
// client: streamable HTTP (each message POSTed to the endpoint; the answer
// comes back as JSON or as an event stream, with the session id of the
// "Mcp-Session-Id" header sent on every later request) and SSE (a GET event
// stream whose "endpoint" event names, relative to the stream address, where
// messages are POSTed; answers arrive on the stream).
//
//   auto t = http_transport::streamable(url, headers, connect_limit);
//   auto session = co_await platform::mcp::ClientSession::connect(t, info, limit);
//
// Each transport owns its HTTP client; closing it fails the transfers in flight.
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/mcp/transport.h"
#include "src/core/http/http_client.h"

namespace app_lib::core::mcp::http_transport {

// True when the pair can be sent as an HTTP header (a token name; a value
// without control characters other than tab).
bool valid_header(std::string_view name, std::string_view value);

// The headers of a server entry: string members that are valid headers; a
// later member of the same name (case-insensitive) replaces an earlier one.
std::vector<http::Header> headers_from_entry(const nlohmann::json& headers);

struct HttpOptions {
  std::vector<http::Header> headers;
  // None: no connect limit of our own.
  std::optional<std::chrono::seconds> connect_limit;
};

std::shared_ptr<platform::mcp::Transport> streamable(std::string url, HttpOptions options);

// Opens the stream and waits, at most `limit`, for its "endpoint" event.
boost::asio::awaitable<std::expected<std::shared_ptr<platform::mcp::Transport>, std::string>> open_sse(
    std::string url, HttpOptions options, std::chrono::milliseconds limit);

// The message address of an "endpoint" event, resolved against the stream's;
// none unless it is of the stream's own scheme, host and port.
std::optional<std::string> resolve_endpoint(std::string_view stream_url, std::string_view endpoint);
// True when both addresses have one scheme, host and port.
bool same_origin(std::string_view stream_url, std::string_view address);

}  // namespace app_lib::core::mcp::http_transport
