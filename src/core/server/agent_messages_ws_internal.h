#pragma once
// Shared by the handshake and the relay of the WebSocket leg.
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/async/channel.h"
#include "platform/async/sync.h"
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

// A wait that only cancellation ends.
inline boost::asio::awaitable<void> forever() {
  platform::async::Notify never;
  auto waiter = never.notified();
  co_await waiter.wait();
}

// Writes the close frame (errors ignored), then closes the socket's sending side.
boost::asio::awaitable<void> send_close(std::shared_ptr<ws_codec::WebSocket> socket,
                                        std::optional<ws_codec::CloseFrame> frame);
inline ws_codec::CloseFrame turn_admission_close() { return {1011, "turn_admission_protocol_failed"}; }

// The relay's fast guess of a "response.create" request's kind: "full",
// "delta", "skip", or none when the request is not the chat's root request.
std::optional<std::string_view> guess_replay_kind(std::string_view text, bool root_chat_request);

// The service's frame against the turn's admission proof: an admission
// control frame (dropped), a denial (relayed as `cleaned`), a frame that
// misuses the proof (the leg ends), or a plain frame.
enum class AdmissionVerdict { plain, admitted, denied, violation };
struct AdmissionChecked {
  AdmissionVerdict verdict = AdmissionVerdict::plain;
  std::optional<turn_admission::AdmissionReceipt> receipt;
  std::optional<turn_admission::TreatmentDenialReceipt> denial;
  std::string cleaned;
};
AdmissionChecked check_admission_frame(const ws_codec::Message& m, const turn_admission::AdmissionProof& proof);

// --- The relay's event feed ----------------------------------------------------------------

// Every source of the relay posts into one channel; the relay takes what is
// ready and handles it in a fixed order. Each socket's reader reads one message
// ahead and waits for a credit before reading the next.
enum class Source : std::uint8_t { leg_ended, revoked, written, agent, api, tick, progress };
using ReadResult = std::expected<std::optional<ws_codec::Message>, ws_codec::Error>;
struct Event {
  Source source = Source::tick;
  std::optional<ReadResult> got;                                // agent, api
  std::optional<std::expected<void, ws_codec::Error>> written;  // written
  std::uint64_t upload = 0;                                     // written, progress: the upload's number
};

struct Feed {
  platform::async::Receiver<Event> rx;
  platform::async::UnboundedSender<Event> tx;
  platform::async::Sender<char> agent_credit;
  bool agent_reading = false;  // a credit is out and its message not yet taken
  // Taken from the channel, not yet handled.
  std::optional<ReadResult> agent_slot;
  std::optional<ReadResult> api_slot;
  bool tick = false;
  bool revoked = false;
  bool ended = false;
  std::optional<std::expected<void, ws_codec::Error>> written;
  bool progress = false;
  std::uint64_t upload = 0;  // the upload under way; events of another are dropped

  void take(Event e);
  // Waits for one event unless `ready`, then takes everything already queued.
  // False when the channel closed.
  boost::asio::awaitable<bool> pull(bool ready);
  // Lets the agent's reader read its next message, unless one is under way.
  boost::asio::awaitable<void> credit_agent();
};

void post(platform::async::UnboundedSender<Event>& tx, Source source, std::optional<ReadResult> got = std::nullopt);

// --- Heavy uploads -------------------------------------------------------------------------

inline constexpr std::uint64_t kHeavyFrameBytes = 1'048'576;
inline constexpr std::size_t kHeavyBufferedFrames = 32;
inline constexpr std::uint64_t kHeavyBufferedBytes = 1'048'576;
inline constexpr auto kHeavyProgressPeriod = std::chrono::seconds(5);
inline constexpr auto kHeavyStalledAfter = std::chrono::seconds(120);

enum class HeavyUploadOutcome : std::uint8_t { sent, failed, stalled, rarur_left, turn_ended, key_revoked };
std::string_view as_str(HeavyUploadOutcome outcome);

struct HeavyUploadLeg {
  std::shared_ptr<ws_codec::WebSocket> api;
  upload_progress::UploadProgress counter;
  std::optional<std::string> turn_id;
  bool root_chat_request = true;
};

struct HeavyUploadResult {
  HeavyUploadOutcome outcome = HeavyUploadOutcome::sent;
  std::deque<ws_codec::Message> buffered;  // agent messages read during the upload, in order
  std::optional<ws_codec::Error> agent_error;
  std::uint64_t sent_bytes = 0;
  platform::async::Duration elapsed{};
};

// Writes one large frame to the service while it watches the upload counter,
// keeps reading (and buffering) the agent, and watches the retained leg's end
// and the revocation through the feed. Logs and reports the upload's end.
boost::asio::awaitable<HeavyUploadResult> send_heavy_frame(Feed& feed, HeavyUploadLeg leg, ws_codec::Message frame);

// The crash report of an upload's end: none, or the code with its facts.
struct HeavyUploadReport {
  std::string code;
  std::map<std::string, std::string> tags;
  std::map<std::string, std::uint64_t> extras;
};
std::optional<HeavyUploadReport> heavy_upload_report(HeavyUploadOutcome outcome, std::uint64_t frame_bytes,
                                                     std::uint64_t sent_bytes, platform::async::Duration elapsed,
                                                     bool cancelled, bool exiting);
// The report of a turn's first send of 16 MiB or more.
HeavyUploadReport heavy_first_send_report(HeavyUploadOutcome outcome, std::uint64_t frame_bytes,
                                          platform::async::Duration elapsed, bool cancelled);

}  // namespace app_lib::core::server::agent_messages_ws
