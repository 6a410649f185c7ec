/*
 * Carries commands to the Blender extension over TCP, each as one line of JSON answered by one
 * JSON value. connect_handshake_deliver runs the whole path on a new stream: connect, check which
 * user holds the port, compare protocols, write, read; on success it hands the stream back with
 * the reply. reusable_cached_stream tests a kept stream before its next use, and
 * may_retry_delivery judges a failure by its phase and text. The error texts are part of the
 * logic: may_retry_delivery and probe_bridge search them for phrases, so rewording a message can
 * change a decision.
 */
#include "src/core/blender/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/facts/socket_owner.h"
#include "platform/json/json_reader.h"
#include "platform/text/ascii.h"
#include "src/core/blender/sentry_facts.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/report_memory.h"

namespace app_lib::core::blender::connection {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// Makes asio operations return their error code in a tuple instead of throwing it into the
// coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs `op` within a time limit; none when the limit passed first (the
// operation is then cancelled).
template <class T>
awaitable<std::optional<T>> within(awaitable<T> op, Clock::duration limit) {
  auto done = co_await platform::async::with_timeout(limit, std::move(op));
  if (!done) co_return std::nullopt;
  co_return std::move(*done);
}

std::chrono::seconds secs(std::uint64_t n) { return std::chrono::seconds(static_cast<std::int64_t>(n)); }

// Resolving and connecting form one operation, so that a single time limit covers both.
// async_connect tries the resolved endpoints in turn until one accepts.
awaitable<std::tuple<boost::system::error_code, tcp::endpoint>> resolve_and_connect(tcp::socket& socket,
                                                                                    BlenderConfig config) {
  tcp::resolver resolver(socket.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(config.host, std::to_string(config.port), kTuple);
  if (rec) co_return std::tuple{rec, tcp::endpoint()};
  co_return co_await asio::async_connect(socket, endpoints, kTuple);
}

DeliveryError failure(std::string message, DeliveryPhase phase, DeliveryIoKind kind) {
  DeliveryError e;
  e.message = std::move(message);
  e.phase = phase;
  e.io_kind = kind;
  return e;
}

// message wins over error when a reply has both. do_handshake searches this text to recognise an
// extension that does not know the handshake.
std::string reply_detail(const BlenderResponse& r) {
  if (r.message) return *r.message;
  if (r.error) return *r.error;
  return "no detail provided";
}

// The pointer leads into result and is valid as long as that lives. Null stands for no result, a
// result that is no object, a missing key and a value that is no string alike.
const std::string* member_text(const std::optional<json>& result, const char* key) {
  if (!result || !result->is_object()) return nullptr;
  auto it = result->find(key);
  if (it == result->end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// probe_bridge recognises this case by the words "protocol mismatch".
std::string mismatch_text(std::string_view reported) {
  return fmt::format(
      "Blender extension protocol mismatch: bridge expects {}, extension reports {}. Close and reopen Blender to load "
      "the installed extension; if it still does not match, update the Quorrel app.",
      kBridgeProtocol, reported);
}

using platform::text::to_ascii_lower;

std::atomic<bool> g_reload_failure_reported{false};
// The variable exists for its initialiser, which registers the callback at program start. After a
// forget, the next reload failure is reported again.
[[maybe_unused]] const bool kConnectionReportsForgettable =
    report_memory::on_forget([] { g_reload_failure_reported = false; });

// Built outside the coroutines, so no braced JSON list meets a co_await
// (see "Coroutines and GCC 12" in docs/architecture.md).
BlenderCommand handshake_command() {
  json params = json::object();
  params["bridge_protocol"] = std::string(kBridgeProtocol);
  params["client_version"] = std::string(kClientVersion);
  return BlenderCommand{"handshake", std::move(params)};
}

BlenderCommand legacy_probe_command() { return BlenderCommand{"get_blender_info", json::object()}; }

}  // namespace

// --- Phases, kinds, progress --------------------------------------------------------

std::string_view as_tag(DeliveryPhase phase) {
  switch (phase) {
    case DeliveryPhase::serialize: return "serialize";
    case DeliveryPhase::connect: return "connect";
    case DeliveryPhase::handshake: return "handshake";
    case DeliveryPhase::write: return "write";
    case DeliveryPhase::read: return "read";
  }
  return "serialize";
}

// In the write phase some of the bytes may have left, in the read phase the whole command has.
// Before that nothing of it was sent, so there is no label.
std::optional<std::string_view> delivery_label(DeliveryPhase phase) {
  if (phase == DeliveryPhase::write) return "possibly_submitted";
  if (phase == DeliveryPhase::read) return "submitted";
  return std::nullopt;
}

std::string_view io_label(DeliveryIoKind kind) {
  switch (kind) {
    case DeliveryIoKind::timed_out: return "timed_out";
    case DeliveryIoKind::connection_reset: return "connection_reset";
    case DeliveryIoKind::connection_aborted: return "connection_aborted";
    case DeliveryIoKind::broken_pipe: return "broken_pipe";
    case DeliveryIoKind::unexpected_eof: return "unexpected_eof";
    case DeliveryIoKind::frame_decode: return "frame_decode";
    case DeliveryIoKind::other: return "other";
  }
  return "other";
}

DeliveryIoKind from_io(const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out) return DeliveryIoKind::timed_out;
  if (ec == asio::error::connection_reset) return DeliveryIoKind::connection_reset;
  if (ec == asio::error::connection_aborted) return DeliveryIoKind::connection_aborted;
  if (ec == asio::error::broken_pipe) return DeliveryIoKind::broken_pipe;
  if (ec == asio::error::eof) return DeliveryIoKind::unexpected_eof;
  return DeliveryIoKind::other;
}

// The phase can rise but never fall, whichever thread calls: raise(write) after read changes
// nothing. A failed exchange loads the newer value into current, so the loop ends as soon as
// someone else has reached the wanted phase. This relies on the enumerators growing in the order
// of delivery.
void DeliveryProgress::raise(DeliveryPhase phase) {
  auto wanted = static_cast<std::uint8_t>(phase);
  auto current = phase_.load(std::memory_order_acquire);
  while (current < wanted && !phase_.compare_exchange_weak(current, wanted, std::memory_order_acq_rel)) {
  }
}

// Returns a reference to this object. Called on a temporary, as below, the result has to be copied
// within the same expression.
DeliveryError& DeliveryError::with_timing(Clock::time_point started, std::uint64_t read_limit_secs) {
  elapsed = Clock::now() - started;
  read_timeout_s = read_limit_secs;
  return *this;
}

std::map<std::string, json> DeliveryError::telemetry_tags(std::string_view command_type) const {
  std::map<std::string, json> tags;
  tags["delivery_phase"] = as_tag(phase);
  tags["command_type"] = BlenderCommand::telemetry_type(command_type);
  if (auto label = delivery_label(phase)) tags["delivery"] = *label;
  tags["io_error_kind"] = io_label(io_kind);
  // Set by with_timing, so failures before the write carry neither of the two timing tags.
  if (elapsed) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(*elapsed).count();
    tags["elapsed_bucket"] = elapsed_bucket(s < 0 ? 0 : static_cast<std::uint64_t>(s));
    tags["read_timeout_s"] = read_timeout_s;
  }
  return tags;
}

// Upper bounds are exclusive: 4 gives 1_5s, 5 gives 5_15s and 120 already gives gt_120s.
std::string_view elapsed_bucket(std::uint64_t s) {
  if (s == 0) return "lt_1s";
  if (s < 5) return "1_5s";
  if (s < 15) return "5_15s";
  if (s < 30) return "15_30s";
  if (s < 60) return "30_60s";
  if (s < 120) return "60_120s";
  return "gt_120s";
}

// --- Reply decoding ------------------------------------------------------------------

bool ReplyEnd::feed(std::string_view more) {
  // Tells when the bytes so far are worth decoding, not that they are valid. The state lasts from
  // call to call, so each byte is to be fed once. In {"a":"}"} the first closing brace lies inside
  // a string and is skipped; the second brings the depth from 1 to 0 and decides. Once decided the
  // answer stays true, so each later chunk leads to another decoding attempt.
  for (char c : more) {
    if (decide_) return true;
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
      // A string as the whole reply has no bracket to wait for, so the decoder is asked from here
      // on.
      if (!started_) decide_ = true;
    } else if (c == '{' || c == '[') {
      started_ = true;
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (depth_ == 0) {
        // A closing bracket without an opening one can never become valid; the decoder gets to
        // name the error. The kinds of brackets are not matched here either.
        decide_ = true;
      } else if (--depth_ == 0) {
        decide_ = true;
      }
    } else if (!started_ && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      // A bare number, null or stray text: nothing that follows would mark its end, so the decoder
      // judges at once.
      decide_ = true;
    }
  }
  return decide_;
}

// Has three outcomes: a reply, an error with text for bytes that can't be a reply, and an error
// without text for a value that is not finished and may become one with more bytes.
std::expected<BlenderResponse, std::optional<std::string>> decode_reply(std::string_view bytes) {
  json value;
  std::string repeated;
  std::set<std::string> seen;
  json::parser_callback_t cb = [&](int d, json::parse_event_t ev, json& parsed) {
    // Depth 1 holds the members of the outermost object. The parser itself would quietly keep one
    // of two equal keys, so repeats are noted here; keys nested deeper are not checked.
    if (ev == json::parse_event_t::key && d == 1) {
      std::string key = parsed.get<std::string>();
      if (!seen.insert(key).second && repeated.empty()) repeated = key;
    }
    return true;
  };
  auto parsed = platform::json::parse(bytes, cb, {.max_values = platform::json::kSmallReplyValues});
  if (!parsed) {
    // An error found at the very end of the bytes means the value is not
    // finished yet: more bytes may complete it. (A number past a double's
    // range is refused while parsing too, with no byte.)
    if (parsed.error().byte > bytes.size()) return std::unexpected(std::nullopt);
    return std::unexpected(std::move(parsed.error().message));
  }
  value = std::move(*parsed);
  // Judged after a complete parse, so a reply with status twice is refused once it has fully
  // arrived.
  if (!repeated.empty()) return std::unexpected(fmt::format("duplicate field `{}`", repeated));
  auto reply = BlenderResponse::from_json(value);
  if (!reply) return std::unexpected(reply.error());
  return reply;
}

// --- Connect, deliver, handshake ---------------------------------------------------

awaitable<std::expected<Stream, std::string>> connect(BlenderConfig config) {
  // Gives a stream on which nothing has been sent yet. Refused, timed out and held by another user
  // all come back as text.
  std::string address = config.address();
  tcp::socket socket(co_await asio::this_coro::executor);
  auto done = co_await within(resolve_and_connect(socket, config), secs(config.connect_timeout_secs));
  if (!done) {
    co_return std::unexpected(
        fmt::format("Connection to Blender at {} timed out after {}s", address, config.connect_timeout_secs));
  }
  auto [ec, endpoint] = *done;
  if (ec) {
    co_return std::unexpected(
        fmt::format("Cannot reach Blender at {}: {}. Start Blender 4.2+ with the quorrel_addon extension enabled.",
                    address, ec.message()));
  }
  // Done before the first byte is written, so not even the handshake goes to a port that another
  // user holds.
  if (!same_user_listener(socket)) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return std::unexpected(
        fmt::format("Cannot reach Blender at {}: {}. Start Blender 4.2+ with the quorrel_addon extension enabled.",
                    address, kForeignListener));
  }
  // Sends small frames at once instead of letting the system gather them. A failure costs speed
  // alone and is ignored.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::make_unique<BridgeStream>(std::move(socket));
}

namespace {

awaitable<bool> resolves_to_our_listener(BlenderConfig config) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto resolved = co_await resolver.async_resolve(config.host, std::to_string(config.port), kTuple);
  if (std::get<0>(resolved)) co_return false;
  for (const auto& entry : std::get<1>(resolved)) {
    const tcp::endpoint at = entry.endpoint();
    platform::facts::SocketEndpoint local;
    local.port = at.port();
    if (at.address().is_v4()) {
      local.family = AF_INET;
      const auto bytes = at.address().to_v4().to_bytes();
      std::copy(bytes.begin(), bytes.end(), local.address.begin());
    } else {
      local.family = AF_INET6;
      const auto bytes = at.address().to_v6().to_bytes();
      std::copy(bytes.begin(), bytes.end(), local.address.begin());
    }
    // An owner that can't be determined counts as not ours, and the next address is tried.
    auto owner = platform::facts::tcp_listener_owner(local);
    if (owner && *owner == ::geteuid()) co_return true;
  }
  co_return false;
}

}  // namespace

// Running out of time is answered like a foreign listener, with false.
awaitable<bool> bridge_listener_is_ours(BlenderConfig config) {
  auto found = co_await within(resolves_to_our_listener(config), secs(config.connect_timeout_secs));
  co_return found.value_or(false);
}

// Here too an owner that can't be determined means false. The one-minute limit concerns the log
// line and not the answer, and its state is shared by the callers on all threads, hence the mutex.
bool same_user_listener(tcp::socket& socket) {
  auto owner = platform::facts::tcp_peer_listener_owner(socket.native_handle());
  if (owner && *owner == ::geteuid()) return true;
  // Status checks come back to the port every few seconds: a line a minute tells it.
  static std::mutex mu;
  static std::optional<platform::async::TimePoint> logged_at;
  {
    std::lock_guard lock(mu);
    const auto now = platform::async::now();
    if (logged_at && now - *logged_at < std::chrono::minutes(1)) return false;
    logged_at = now;
  }
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  log::warn(kLogTarget, "[blender] bridge port {} is not held by this user ({}); no command sent", ec ? 0 : peer.port(),
            owner ? fmt::format("uid {}", *owner) : std::string(platform::facts::failure_name(owner.error())));
  return false;
}

// Writes one command and reads its reply. The stream is borrowed and must outlive the coroutine.
// After a failure it should not serve again: the late reply to a command that timed out would be
// taken for the answer to the next one.
awaitable<std::expected<BlenderResponse, DeliveryError>> deliver_command(BridgeStream& stream, BlenderConfig config,
                                                                         BlenderCommand command,
                                                                         SharedProgress progress) {
  std::string frame;
  try {
    frame = command.to_json_text();
  } catch (const std::exception& e) {
    co_return std::unexpected(failure(fmt::format("Failed to serialize command: {}", e.what()),
                                      DeliveryPhase::serialize, DeliveryIoKind::other));
  }
  frame.push_back('\n');
  // Raised before the first byte goes out, so a caller that gives up during the write learns that
  // the command may have been submitted.
  progress->raise(DeliveryPhase::write);
  const auto write_start = Clock::now();
  const std::uint64_t read_limit = config.read_timeout_secs;

  auto written =
      co_await within(asio::async_write(stream.socket(), asio::buffer(frame), kTuple), secs(config.write_timeout_secs));
  if (!written) {
    co_return std::unexpected(failure("Send to Blender timed out", DeliveryPhase::write, DeliveryIoKind::timed_out)
                                  .with_timing(write_start, read_limit));
  }
  if (auto [ec, n] = *written; ec) {
    co_return std::unexpected(
        failure(fmt::format("Failed to send command: {}", ec.message()), DeliveryPhase::write, from_io(ec))
            .with_timing(write_start, read_limit));
  }

  // Reached once the whole frame was handed to the system, which is what the label submitted
  // stands for.
  progress->raise(DeliveryPhase::read);
  const auto read_start = platform::async::now();
  // One deadline for the whole reply, so bytes that trickle in do not extend it. With a limit of
  // 30 s, a chunk after 20 s leaves 10 s for the rest.
  const auto read_deadline = read_start + secs(read_limit);
  auto read_failure = [&](std::string message, DeliveryIoKind kind) {
    return failure(std::move(message), DeliveryPhase::read, kind).with_timing(write_start, read_limit);
  };
  auto timed_out = [&] {
    return read_failure(fmt::format("Blender response timed out after {}s", read_limit), DeliveryIoKind::timed_out);
  };

  std::string buffer;
  buffer.reserve(kReadChunk);
  std::vector<char> chunk(kReadChunk);
  ReplyEnd end;
  for (;;) {
    auto now = platform::async::now();
    if (now >= read_deadline) co_return std::unexpected(timed_out());
    auto got = co_await within(stream.socket().async_read_some(asio::buffer(chunk), kTuple), read_deadline - now);
    if (!got) co_return std::unexpected(timed_out());
    auto [ec, n] = *got;
    // Blender keeps the connection open after a reply, so an end met in this loop means the reply
    // is missing or cut short. Both texts contain "Connection closed by Blender", which
    // probe_bridge and may_retry_delivery look for.
    if (ec == asio::error::eof || (!ec && n == 0)) {
      if (buffer.empty()) {
        co_return std::unexpected(
            read_failure("Connection closed by Blender before response", DeliveryIoKind::unexpected_eof));
      }
      co_return std::unexpected(
          read_failure(fmt::format("Connection closed by Blender mid-response after {} bytes", buffer.size()),
                       DeliveryIoKind::unexpected_eof));
    }
    if (ec) {
      co_return std::unexpected(read_failure(fmt::format("Failed to read response: {}", ec.message()), from_io(ec)));
    }
    // Tested before appending, so the buffer never grows past the limit.
    if (buffer.size() + n > kMaxReplyBytes) {
      co_return std::unexpected(read_failure(fmt::format("Blender response exceeded {} bytes", kMaxReplyBytes),
                                             DeliveryIoKind::frame_decode));
    }
    buffer.append(chunk.data(), n);
    // The scanner gets just the new bytes, the decoder the whole buffer.
    if (!end.feed(std::string_view(chunk.data(), n))) continue;
    auto reply = decode_reply(buffer);
    if (reply) co_return std::move(*reply);
    // An error without text means the value is unfinished, so reading goes on until the deadline.
    if (!reply.error()) continue;
    co_return std::unexpected(read_failure(fmt::format("Failed to parse Blender response: {}", *reply.error()),
                                           DeliveryIoKind::frame_decode));
  }
}

awaitable<std::expected<BlenderResponse, std::string>> send_command(BridgeStream& stream, BlenderConfig config,
                                                                    BlenderCommand command) {
  // Uses a progress of its own. The handshake goes through here, and its write and read must not
  // raise the caller's progress, which would then claim that the real command was on its way.
  auto r = co_await deliver_command(stream, config, command, new_progress());
  if (!r) co_return std::unexpected(std::move(r.error().message));
  co_return std::move(*r);
}

// Compares protocols on a new stream before any other command. An extension that does not know the
// handshake is asked for its information instead, on the same stream. A missing, outdated or
// different protocol is an error whose text tells the user what to do and lets probe_bridge choose
// a kind.
awaitable<std::expected<void, std::string>> do_handshake(BridgeStream& stream, BlenderConfig config) {
  auto reply = co_await send_command(stream, config, handshake_command());
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  if (reply->status == "success") {
    // Noted before the protocol is judged, so the extension's version is on record even when the
    // handshake then fails.
    if (reply->result) sentry_facts::note_addon_version(&*reply->result, "server_version");
    const std::string* protocol = member_text(reply->result, "protocol");
    if (protocol == nullptr) {
      co_return std::unexpected(std::string(
          "Blender's Quorrel extension did not report its protocol version — Blender is running an out-of-date copy "
          "of the extension in memory. Close and reopen Blender to load the installed extension."));
    }
    if (*protocol != kBridgeProtocol) co_return std::unexpected(mismatch_text(*protocol));
    observe_reload_failure(reply->result ? &*reply->result : nullptr);
    co_return std::expected<void, std::string>();
  }

  std::string detail = reply_detail(*reply);
  // This one refusal leads on to the older probe; a different one ends the handshake.
  if (detail.find("Unknown command type: handshake") == std::string::npos) {
    co_return std::unexpected(fmt::format(
        "Blender extension handshake failed: {}. Close and reopen Blender — the extension only reloads after Blender "
        "restarts. If it still fails after restarting, ensure Quorrel and the extension are compatible versions.",
        detail));
  }

  log::warn(kLogTarget, "Blender extension does not support handshake; falling back to legacy get_blender_info probe");
  auto legacy = co_await send_command(stream, config, legacy_probe_command());
  if (!legacy) co_return std::unexpected(std::move(legacy.error()));
  if (legacy->status != "success") {
    co_return std::unexpected(fmt::format(
        "Blender legacy compatibility probe failed: {}. Close and reopen Blender — it is running an out-of-date "
        "Quorrel extension in memory. If it still fails after a full restart, reinstall the Quorrel extension from "
        "settings.",
        reply_detail(*legacy)));
  }
  // The lines after this read the result without asking again.
  if (!legacy->result) {
    co_return std::unexpected(std::string(
        "Blender legacy compatibility probe returned no version information — Blender is running an out-of-date "
        "extension in memory. Close and reopen Blender."));
  }
  sentry_facts::note_addon_version(&*legacy->result, "addon_version");
  // The older command names its fields differently: protocol_version here, protocol in the
  // handshake.
  const std::string* protocol = member_text(legacy->result, "protocol_version");
  if (protocol == nullptr) {
    co_return std::unexpected(std::string(
        "Blender legacy compatibility probe returned no protocol_version — Blender is running an out-of-date "
        "extension in memory. Close and reopen Blender."));
  }
  if (*protocol != kBridgeProtocol) co_return std::unexpected(mismatch_text(*protocol));
  observe_reload_failure(&*legacy->result);
  co_return std::expected<void, std::string>();
}

// Raises the shared progress step by step, so a caller that cancels can still tell how far the
// command got. On failure the stream is dropped with this coroutine; on success it moves into the
// result.
awaitable<std::expected<Delivered, DeliveryError>> connect_handshake_deliver(BlenderConfig config,
                                                                             BlenderCommand command,
                                                                             SharedProgress progress) {
  progress->raise(DeliveryPhase::connect);
  auto stream = co_await connect(config);
  if (!stream)
    co_return std::unexpected(failure(std::move(stream.error()), DeliveryPhase::connect, DeliveryIoKind::other));
  progress->raise(DeliveryPhase::handshake);
  auto shaken = co_await do_handshake(**stream, config);
  if (!shaken) {
    // The handshake reports text alone, so the kind is other even when the cause was a timeout.
    co_return std::unexpected(failure(std::move(shaken.error()), DeliveryPhase::handshake, DeliveryIoKind::other));
  }
  auto reply = co_await deliver_command(**stream, config, command, progress);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Delivered{std::move(*reply), std::move(*stream)};
}

// Takes the stream over and returns it if it is idle, else closes it and returns null; a null
// stream passes through. The one-byte look neither waits nor removes anything.
Stream reusable_cached_stream(Stream stream, std::string_view log_label) {
  if (!stream) return nullptr;
  char byte = 0;
  ssize_t n = ::recv(stream->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  std::string_view reason;
  if (n == 0) {
    reason = "peer_closed";
  } else if (n > 0) {
    // No command is open, so waiting bytes belong to nothing asked for now and would be read as
    // the start of the next reply.
    reason = "unexpected_data";
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    // Nothing to read on an open connection is the state wanted. An interrupted call says nothing
    // against the stream, so it is kept as well.
    return stream;
  } else {
    reason = "socket_error";
  }
  log::warn(kLogTarget, "{} dropping cached Blender stream before write: {}", log_label, reason);
  boost::system::error_code ignored;
  stream->socket().close(ignored);
  return nullptr;
}

// Needs a passing fault and a command that can bear repeating. "Connection closed by Blender
// mid-response" matches "connection closed", so a read-only command goes again while one that
// changes the scene does not, since Blender may have run it. A reply that can't be parsed matches
// nothing and is not retried.
bool may_retry_delivery(std::string_view command_type, const DeliveryError& error) {
  static constexpr std::string_view kTransient[] = {
      "connection refused", "connection reset", "broken pipe",
      "timed out",          "timeout",          "connection closed",
      "not connected",      "would block",      "unknown command type: handshake",
      "os error 10053",     "os error 10054",   "os error 10057",
      "os error 10060",     "os error 10061",   "os error 32",
      "os error 104",       "os error 110",     "os error 111",
      "os error 54",        "os error 60",      "os error 61",
  };
  // The phrases above are in lower case, so the message has to be as well.
  std::string text = to_ascii_lower(error.message);
  bool transient = false;
  for (auto needle : kTransient) {
    if (text.find(needle) != std::string::npos) {
      transient = true;
      break;
    }
  }
  if (!transient) return false;
  // Before the write phase Blender has not seen the command, so it may be repeated whatever it
  // does.
  if (error.phase < DeliveryPhase::write) return true;
  return BlenderCommand::is_read_only_type(command_type);
}

// Connects and shakes hands but delivers no command of its own, then closes the stream. A port
// held by another user comes out as unreachable, since connect refuses it.
awaitable<std::expected<void, BridgeProbeFailure>> probe_bridge(BlenderConfig config) {
  using Kind = BridgeProbeFailure::Kind;
  auto stream = co_await connect(config);
  if (!stream) co_return std::unexpected(BridgeProbeFailure{Kind::unreachable, std::move(stream.error())});
  auto shaken = co_await do_handshake(**stream, config);
  boost::system::error_code ignored;
  (*stream)->socket().close(ignored);
  if (shaken) co_return std::expected<void, BridgeProbeFailure>();
  const std::string& t = shaken.error();
  Kind kind = Kind::handshake_failed;
  // The kind is read off the wording of do_handshake and deliver_command; text that matches none
  // of the phrases stays handshake_failed.
  if (t.find("did not report its protocol version") != std::string::npos ||
      t.find("no protocol_version") != std::string::npos || t.find("no version information") != std::string::npos) {
    kind = Kind::extension_stale;
  } else if (t.find("protocol mismatch") != std::string::npos) {
    kind = Kind::protocol_mismatch;
  } else if (t.find("Failed to parse Blender response") != std::string::npos ||
             t.find("Connection closed by Blender") != std::string::npos) {
    // Something accepted the connection but closed it or answered with bytes that are no reply.
    kind = Kind::foreign_listener;
  }
  co_return std::unexpected(BridgeProbeFailure{kind, t});
}

// Needs reload_failed to be the boolean true; another type counts as no failure. A missing, empty
// or non-text reload_error is reported as unknown.
void observe_reload_failure(const json* result) {
  if (result == nullptr || !result->is_object()) return;
  auto flag = result->find("reload_failed");
  if (flag == result->end() || !flag->is_boolean() || !flag->get<bool>()) return;
  std::string text = "unknown";
  if (auto e = result->find("reload_error"); e != result->end() && e->is_string() && !e->get<std::string>().empty()) {
    text = e->get<std::string>();
  }
  // exchange sets the flag and returns its former value in one step, so of several handshakes at
  // once one reports. It comes after the checks above, so a healthy reply does not use up the
  // report.
  if (g_reload_failure_reported.exchange(true)) return;
  log::warn(kLogTarget, "[blender] extension hot-reload failed on the Blender side: {}", text);
  logging::sentry_init::capture_handled_error("blender_bridge", "extension_reload_failed", text);
}

}  // namespace app_lib::core::blender::connection
