#pragma once
// Shared by the handshake and the relay of the WebSocket leg.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/async/channel.h"
#include "src/core/server/agent_messages_ws.h"
#include "src/core/server/otel_export.h"

namespace app_lib::core::server::agent_messages_ws {

// The agent's connection once the server wrote the 101: the socket and the
// bytes it had read past the request head.
struct Upgraded {
  boost::asio::ip::tcp::socket socket;
  std::string already_read;
};
// Closed without a value when the 101 was never written ("upgrade failed").
using PendingUpgrade = platform::async::OneshotReceiver<Upgraded>;

// The per-leg context the handshake hands to the relay.
struct WsLeg {
  std::string api_base;
  std::optional<std::string> thread_key;
  std::optional<std::string> chat_key;
  std::optional<upload_progress::UploadProgress> upload_counter;
  bool root_chat_request = true;
};

struct RelayStart {
  std::optional<PendingUpgrade> upgrade;  // none when the server offered no upgrade
  ApiConnection api;
  std::optional<std::string> turn_id;
  WsLeg leg;
  std::shared_ptr<otel_export::ProxySpanRecorder> span;
  std::optional<turn_admission::RegisteredTurnContext> context;
  std::optional<turn_admission::AdmissionProof> proof;
  std::optional<agent_messages_route::RetainedLeg> retained;
  std::optional<agent_messages_route::UpstreamAuth> auth;
};

boost::asio::awaitable<void> relay_after_upgrade(RelayStart start);

// Writes the close frame (errors ignored), then closes the socket's sending side.
boost::asio::awaitable<void> send_close(std::shared_ptr<ws_codec::WebSocket> socket,
                                        std::optional<ws_codec::CloseFrame> frame);
inline ws_codec::CloseFrame turn_admission_close() { return {1011, "turn_admission_protocol_failed"}; }

}  // namespace app_lib::core::server::agent_messages_ws
