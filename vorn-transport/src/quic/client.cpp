/*
 * Brings up a QUIC link and keeps a connection usable over it. `connect` resolves the host and
 * races attempts over its addresses. `QuicConnection` then sends each command as one frame on a
 * chosen stream and waits on the reply slot tied to its id. When a link is lost, `reconnect` swaps
 * in a new one and has it authorized. `streams_lock_` guards the link and its streams,
 * `generation_` tells old sessions from new, and `reconnect_epoch_` rises with each completed
 * reconnect, 0 meaning given up for good.
 */
#include "vorn-transport/src/quic/client.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/async/join_set.h"
#include "platform/async/time.h"
#include "vorn-base/src/error.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/retry.h"
#include "vorn-base/src/runtime.h"
#include "vorn-credential/src/util.h"
#include "vorn-error-set/src/internal.h"
#include "vorn-transport/src/tls.h"

namespace vorn_transport::quic {

namespace {

namespace asio = boost::asio;
namespace leaf = vorn_base::error;
using asio::ip::udp;
using vorn_base::log::Level;
using vorn_base::types::Bytes;
using vorn_base::types::BytesMut;
using vorn_error_set::internal::StringError;

// The largest value a QUIC variable-length integer can carry: 62 bits, as the other two encode its
// length.
constexpr uint64_t kVarIntMax = (uint64_t{1} << 62) - 1;
constexpr auto kAttemptDelay = std::chrono::milliseconds(250);
// While this many attempts run, `connect` ignores the timer and waits for one of them to end.
constexpr size_t kMaxRunningAttempts = 10;

ProtocolError with_context(std::string reason, std::string context) {
  return ProtocolError::internal_with_context(StringError{std::move(reason)}, std::move(context));
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("failed to read file");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string endpoint_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The shared settings of the attempts of one connect.
struct AttemptShared {
  std::string url;
  // The configured server name, or else the URL's host without IPv6 brackets.
  std::string tls_name;
  std::string roots_pem;
  std::string alpn;
  // True when the URL's scheme ends in "s".
  bool authenticates = false;
  CertificateSettings certs;
  // Both stay empty unless a client identity is configured.
  std::string client_cert_pem, client_key_pem;
  PeerTransport transport;
  LinkClock clock;
};

asio::awaitable<std::optional<std::shared_ptr<QuicLink>>> connect_to_addr(udp::endpoint address,
                                                                          std::shared_ptr<const AttemptShared> shared) {
  VORN_LOG(Level::Detail, kClientTarget, "QUIC connecting to {} at {}", shared->url, endpoint_text(address));
  LinkOptions options;
  // Built per address, because whether the server is verified depends on the address being
  // loopback.
  options.tls =
      attempt_tls(shared->authenticates, address.address(), shared->tls_name, shared->roots_pem, shared->alpn);
  options.tls.cert_pem = shared->client_cert_pem;
  options.tls.key_pem = shared->client_key_pem;
  options.transport = shared->transport;
  // Every link of a connection gets the same counter and epoch, so a receive time can be compared
  // with `elapsed_ms` even after a reconnect.
  options.last_recv_ms = shared->clock.last_recv_ms;
  options.epoch = shared->clock.epoch;
  auto op = QuicLink::connect(address, std::move(options));
  auto link = co_await std::move(op);
  // Each way a link fails to come up has logged its own line.
  if (!link) co_return std::nullopt;
  VORN_LOG(Level::Detail, kClientTarget, "Success QUIC connecting to {}", endpoint_text(address));
  co_return std::move(*link);
}

}  // namespace

PeerTransport transport_config(const TransportSettings& settings) {
  PeerTransport t;
  // The data one round trip can carry: a bandwidth of 1,000,000 and an `rtt_ms` of 200 give
  // 200,000 for the connection and, below, 75,000 for one stream.
  uint64_t bdp = (settings.bandwidth / 1000) * settings.rtt_ms;
  t.max_data = bdp;
  // Dividing before multiplying keeps the result at or below `bdp`, so this step cannot overflow.
  t.max_stream_data = (bdp / 8) * 3;
  t.max_streams_bidi = kMaxStreams;
  t.max_streams_uni = 0;
  t.idle_timeout_ms = 30'000;
  // Far shorter than the idle timeout, so a live link with no commands on it is not closed as
  // idle.
  t.keep_alive_ms = 500;
  t.handshake_timeout_ms = 5'000;
  t.cubic = settings.cubic;
  return t;
}

// Alternates the address families, beginning with that of the resolver's first answer, so an
// unreachable family does not hold back the whole of the other. The order v6a, v6b, v4a, v4b
// becomes v6a, v4a, v6b, v4b; order within a family is kept.
std::vector<asio::ip::address> order_addresses(const std::vector<asio::ip::address>& resolved) {
  if (resolved.empty()) return {};
  bool first_v6 = resolved.front().is_v6();
  std::vector<asio::ip::address> same, other, out;
  for (const auto& a : resolved) (a.is_v6() == first_v6 ? same : other).push_back(a);
  size_t i = 0, j = 0;
  while (i < same.size() || j < other.size()) {
    if (i < same.size()) out.push_back(same[i++]);
    if (j < other.size()) out.push_back(other[j++]);
  }
  return out;
}

PeerTls attempt_tls(bool authenticates_server, const asio::ip::address& address, const std::string& tls_name,
                    const std::string& roots_pem, std::string_view alpn) {
  PeerTls tls;
  tls.alpn = std::string(alpn);
  tls.server_name = tls_name;
  // A remote address is verified whatever the scheme says; only loopback without an authenticating
  // scheme goes unverified.
  tls.verify_server = authenticates_server || !address.is_loopback();
  tls.system_roots = false;  // the process root store below already holds them
  tls.ca_pem = roots_pem;
  return tls;
}

std::string seconds_text(uint64_t ms) { return fmt::format("{:.2f}", static_cast<double>(ms) / 1000.0); }

size_t select_stream(std::span<const uint64_t> in_flight, size_t streams, bool priority) {
  // With three or more streams, 0 and 1 are left to priority commands, so ordinary traffic cannot
  // hold those up. Loads of {0, 0, 3, 1} send an ordinary command to stream 3 and a priority one
  // to stream 0. With fewer streams all commands share them.
  size_t first = (!priority && streams >= 3) ? 2 : 0;
  size_t best = 0;
  bool found = false;
  for (size_t i = first; i < streams && i < in_flight.size(); ++i) {
    // The strict comparison gives a tie to the lowest index.
    if (!found || in_flight[i] < in_flight[best]) {
      best = i;
      found = true;
    }
  }
  // With no streams this is 0, which is then no valid index; the caller has to rule out an empty
  // set first.
  return found ? best : 0;
}

asio::awaitable<std::expected<std::shared_ptr<QuicLink>, ProtocolError>> connect(TransportSettings settings,
                                                                                 CertificateSettings certs,
                                                                                 EndpointConfig endpoint,
                                                                                 std::string alpn, LinkClock clock) {
  auto parsed = vorn_credential::util::whatwg_url(endpoint.url);
  if (!parsed)
    co_return std::unexpected(with_context(parsed.error(), fmt::format("remote {} is invalid", endpoint.url)));
  std::string host = parsed->host;
  // A URL writes an IPv6 host in brackets, which the resolver does not take: "[::1]" becomes
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  uint16_t port = parsed->port.value_or(endpoint.default_port);

  auto shared = std::make_shared<AttemptShared>();
  shared->url = endpoint.url;
  shared->tls_name = endpoint.server_name.value_or(host);
  shared->alpn = alpn;
  shared->clock = clock;
  shared->authenticates = parsed->scheme.ends_with("s");
  shared->roots_pem = tls::client_root_store()->pem;
  if (certs.ca_certificate) {
    auto ca = read_file(*certs.ca_certificate);
    if (!ca)
      co_return std::unexpected(with_context(ca.error(), "loading CA certificate from " + *certs.ca_certificate));
    // Added to the process's roots rather than replacing them, so servers under either are
    // accepted.
    shared->roots_pem += "\n" + *ca;
  }
  if (certs.client_identity) {
    auto cert = read_file(certs.client_identity->first);
    if (!cert)
      co_return std::unexpected(
          with_context(cert.error(), "loading client certificate from " + certs.client_identity->first));
    shared->client_cert_pem = *cert;
    // The CA file also serves as the rest of the client's chain. It goes after the client's own
    // certificate, since TLS expects the end certificate ahead of its issuers.
    if (certs.ca_certificate) {
      auto chain = read_file(*certs.ca_certificate);
      if (!chain)
        co_return std::unexpected(
            with_context(chain.error(), "loading certificate chain from " + *certs.ca_certificate));
      shared->client_cert_pem += "\n" + *chain;
    }
    auto key = read_file(certs.client_identity->second);
    // Looks only for the PEM marker and parses nothing. A file without a key is thus reported
    // once, with its path, instead of failing in every attempt.
    if (!key || key->find("PRIVATE KEY-----") == std::string::npos) {
      std::string reason = key ? "no private keys found" : "malformed private key: " + key.error();
      co_return std::unexpected(with_context(reason, "loading private key from " + certs.client_identity->second));
    }
    shared->client_key_pem = *key;
  }
  shared->transport = transport_config(settings);
  uint64_t bdp = (settings.bandwidth / 1000) * settings.rtt_ms;
  // QUIC sends flow-control limits as variable-length integers, so a larger window has no
  // encoding.
  if (bdp > kVarIntMax) {
    VORN_LOG(Level::Warn, kClientTarget, "recv_window {} exceeds VarInt max", bdp);
    co_return std::unexpected(ProtocolError::internal("client initialization failure"));
  }
  // Three eighths of a window that fits fits as well; kept so that a change of
  // that share cannot hand the QUIC library a window it cannot encode.
  if (shared->transport.max_stream_data > kVarIntMax) {
    VORN_LOG(Level::Warn, kClientTarget, "stream_recv_window {} exceeds VarInt max", shared->transport.max_stream_data);
    co_return std::unexpected(ProtocolError::internal("client initialization failure"));
  }
  VORN_LOG(Level::Detail, kClientTarget,
           "QUIC transport config: TransportConfig {{ receive_window: {}, send_window: {}, stream_receive_window: {}, "
           "max_idle_timeout: 30000ms, keep_alive_interval: 500ms, max_concurrent_bidi_streams: 8, "
           "max_concurrent_uni_streams: 0, congestion: {} }}",
           shared->transport.max_data, shared->transport.max_data, shared->transport.max_stream_data,
           settings.cubic ? "cubic" : "bbr");

  auto executor = co_await asio::this_coro::executor;
  udp::resolver resolver(executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  std::vector<asio::ip::address> resolved;
  if (ec) {
    co_return std::unexpected(with_context(ec.message(), fmt::format("remote {} is invalid", endpoint.url)));
  }
  for (const auto& entry : results) resolved.push_back(entry.endpoint().address());
  auto ordered = order_addresses(resolved);

  // The race: one attempt at once, the next after 250 ms or as soon as the
  // running ones have all failed; the first success wins and the set's end
  // abandons the rest.
  platform::async::JoinSet<std::optional<std::shared_ptr<QuicLink>>> attempts;
  // The attempts run here and not on the caller's executor; the caller only awaits their results.
  auto net = vorn_base::runtime::net_runtime();
  size_t next = 0, running = 0;
  // The timer runs from the start of the latest attempt: an attempt that
  // fails while others still run does not put the next address off.
  platform::async::TimePoint timer_at{};
  // Needs `next` below `ordered.size()`. If addresses A, B and C all hang, they start at 0, 250
  // and 500 ms; if A fails after 40 ms, B starts right then and C at 290 ms.
  auto start_next = [&] {
    auto op = connect_to_addr(udp::endpoint(ordered[next], port), shared);
    attempts.spawn(net, std::move(op));
    ++next;
    ++running;
    timer_at = platform::async::now() + kAttemptDelay;
  };
  if (!ordered.empty()) start_next();
  while (running > 0) {
    // Reading inward: set once a wait has ended, none if the join set is empty, an error if the
    // task itself broke, none if the attempt failed, and at last the link.
    std::optional<std::optional<std::expected<std::optional<std::shared_ptr<QuicLink>>, platform::async::JoinError>>>
        finished;
    if (next < ordered.size() && running < kMaxRunningAttempts) {
      // The timer may have run out while the last result was handled; the clamp turns that into a
      // zero wait.
      const auto left = std::max(timer_at - platform::async::now(), platform::async::Duration::zero());
      auto waited = co_await platform::async::with_timeout(left, attempts.join_next());
      // Only the wait timed out. The attempts already running go on and can still win.
      if (!waited) {
        start_next();
        continue;
      }
      finished = std::move(*waited);
    } else {
      finished = co_await attempts.join_next();
    }
    if (!*finished) break;
    --running;
    auto& outcome = **finished;
    // A failed attempt and a broken task count the same: neither has a link, so the race goes on.
    if (outcome && *outcome) co_return std::move(**outcome);
    if (running == 0 && next < ordered.size()) start_next();
  }
  // Also reached when there was no address to try, as the loop then never ran.
  VORN_LOG(Level::Detail, kClientTarget, "QUIC connect failed {}", endpoint.url);
  co_return std::unexpected(ProtocolError(leaf::Disconnected{}));
}

QuicConnection::QuicConnection(std::shared_ptr<QuicLink> link, LinkClock clock, EndpointConfig endpoint,
                               TransportSettings settings, uint32_t max_payload, bool session_headers)
    : clock_(std::move(clock)),
      endpoint_(std::move(endpoint)),
      settings_(settings),
      max_payload_(max_payload),
      session_headers_(session_headers) {
  set_.link = std::move(link);
}

QuicConnection::~QuicConnection() {
  if (set_.link) set_.link->close(0, "terminate");
}

uint64_t QuicConnection::elapsed_ms() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock_.epoch).count());
}

std::shared_ptr<QuicLink> QuicConnection::current_link() {
  auto guard = streams_lock_.try_read();
  // Does not wait. Null means there is no link or that a writer holds the lock right now, so it
  // does not prove that the link is gone.
  if (!guard) return nullptr;
  return set_.link;
}

size_t QuicConnection::open_streams() {
  auto guard = streams_lock_.try_read();
  // Here too, 0 may only mean that the lock is held for writing.
  return guard ? set_.streams.size() : 0;
}

// Takes the write lock itself, so the caller must not hold `streams_lock_`. It leaves
// `stream_count_` alone; `reconnect` sets that to 1 after authorization.
asio::awaitable<std::expected<void, QuicClientError>> QuicConnection::create_initial_stream() {
  auto guard = co_await streams_lock_.write();
  if (!set_.link) co_return std::unexpected(QuicClientError::Kind::StreamOpen);
  auto opened = set_.link->open_stream();
  if (!opened) co_return std::unexpected(opened.error());
  set_.streams.push_back(std::move(*opened));
  co_return std::expected<void, QuicClientError>{};
}

asio::awaitable<std::expected<size_t, QuicClientError>> QuicConnection::add_stream() {
  auto guard = co_await streams_lock_.write();
  size_t n = set_.streams.size();
  // Counted again under the write lock, since other senders may have added streams after
  // `send_command` decided it needed one. At the maximum nothing is opened and the last index is
  // returned.
  if (n >= kMaxStreams) co_return n - 1;
  std::expected<LinkStream, QuicClientError> opened = std::unexpected(QuicClientError::Kind::StreamOpen);
  if (set_.link) opened = set_.link->open_stream();
  if (!opened) {
    if (n == 0) VORN_LOG(Level::Detail, kClientTarget, "Unable to open base stream: {}", opened.error().message());
    co_return std::unexpected(QuicClientError::Kind::StreamOpen);
  }
  set_.streams.push_back(std::move(*opened));
  stream_count_.store(static_cast<uint32_t>(n + 1));
  co_return n;
}

asio::awaitable<std::expected<Bytes, QuicClientError>> QuicConnection::send_command(bool priority, CommandCode code,
                                                                                    std::vector<Bytes> parts, bool v4,
                                                                                    uint32_t session_id,
                                                                                    uint32_t expected_generation) {
  // Grows the set one stream at a time: with a count of 1, the command whose `k` is 1 opens the
  // second stream, and the one whose `k` is 2 the third. `k` wraps at `kMaxStreams`, so the growth
  // stops there. While the count is 0 no extra stream is opened.
  uint32_t k = commands_sent_.fetch_add(1) % kMaxStreams;
  uint32_t count = stream_count_.load();
  if (count >= 1 && k >= count) {
    auto added = co_await add_stream();
    if (!added) co_return std::unexpected(added.error());
  }
  last_send_ms_.store(elapsed_ms());
  auto guard = co_await streams_lock_.read();
  if (set_.streams.empty()) {
    VORN_LOG(Level::Detail, kClientTarget, "No quic stream available when sending command");
    co_return std::unexpected(QuicClientError::Kind::StreamOpen);
  }
  // `generation_` changes only under the write lock, so a match holds for as long as this read
  // lock does, and the stream picked below belongs to the session the caller meant.
  if (expected_generation != kAnyGeneration && expected_generation != generation_.load())
    co_return std::unexpected(QuicClientError::Kind::StaleSession);
  std::array<uint64_t, kMaxStreams> loads{};
  for (size_t i = 0; i < kMaxStreams; ++i) loads[i] = in_flight_[i].load();
  size_t index = select_stream(loads, set_.streams.size(), priority) % set_.streams.size();
  in_flight_[index].fetch_add(1);
  // Lowers the count on every way out, including when the awaiting task is dropped. The counters
  // belong to positions in the set and are not reset when `reconnect` replaces the streams.
  struct InFlight {
    std::atomic<uint64_t>& count;
    ~InFlight() { count.fetch_sub(1); }
  } in_flight_guard{in_flight_[index]};
  auto [slot, reply] = platform::async::oneshot<Reply>();
  LinkStream stream = set_.streams[index];
  std::shared_ptr<QuicLink> link = set_.link;
  // Registered before anything is sent, so even the fastest reply finds its waiter.
  auto id = stream.pending->wait_for(std::move(slot));
  // The rest works on the copies of stream and link. Holding the lock until the reply came would
  // make `add_stream` and `reconnect` wait for every outstanding command.
  guard.unlock();
  if (!id) co_return std::unexpected(id.error());

  uint64_t size = 0;
  // Slot 0 is reserved for the header and overwritten below, so the payload starts at 1.
  for (size_t i = 1; i < parts.size(); ++i) size += parts[i].size();
  if (size > max_payload_) {
    VORN_LOG(Level::Detail, kClientTarget, "Client '{}' message too big - message size '{}' exceeds {}",
             static_cast<unsigned>(code), size, max_payload_);
    // Nothing was written, so no reply can come for this id.
    (void)stream.pending->take(*id);
    co_return std::unexpected(QuicClientError::Kind::ClientMessageTooBig);
  }
  // Large commands take a larger share: 0 or 1023 bytes cost 1 unit, 1024 cost 2 and 5000 cost 5.
  // `budget` stays in scope until the reply is in, so it covers the whole exchange and not just
  // the write.
  auto budget = co_await send_budget_.acquire_many(static_cast<size_t>(size / 1024 + 1));
  if (!budget) co_return std::unexpected(QuicClientError::Kind::Terminated);
  CommandHeader header{.cmd = static_cast<uint8_t>(code),
                       .size_or_status = static_cast<uint32_t>(size),
                       .command_id = *id,
                       .session_id = session_id,
                       .v4 = v4};
  // A command without payload may come with no parts at all; the header still needs its slot.
  if (parts.empty()) parts.emplace_back();
  if (v4) {
    auto bytes = header.to_bytes_v4();
    parts[0] = Bytes::copy_from(bytes);
  } else {
    auto bytes = header.to_bytes();
    parts[0] = Bytes::copy_from(bytes);
  }
  // The frame is queued whole on the stream, so a sender that gives up
  // later never leaves half a frame behind.
  if (!link->send(stream.id, parts)) co_return std::unexpected(QuicClientError::Kind::Terminated);
  auto answer = co_await reply.recv();
  // The sending half went away without a reply. The frame was already queued, so the server may or
  // may not have carried out the command.
  if (!answer) {
    VORN_LOG(Level::Warn, kClientTarget, "{}: {}", QuicClientError(QuicClientError::Kind::Read).message(), "closed");
    co_return std::unexpected(QuicClientError::Kind::Read);
  }
  co_return std::move(*answer);
}

asio::awaitable<std::expected<void, ReconnectError>> QuicConnection::reconnect(std::shared_ptr<AuthAdapter> auth,
                                                                               uint32_t observed_epoch) {
  // Held until this function returns, retries and sleeps included, so callers that lose the link
  // together wait for one reconnect.
  auto permit = co_await reconnect_lock_.acquire();
  if (!permit) co_return std::unexpected(ReconnectError::Disconnected);
  uint32_t epoch = reconnect_epoch_.load();
  if (epoch == 0) co_return std::unexpected(ReconnectError::Disconnected);
  // Someone else has reconnected since the caller saw the failure. If two commands fail at epoch
  // 3, the first raises it to 4; the second then finds 4 above 3 and returns at once, leaving the
  // new link alone.
  if (epoch > observed_epoch) co_return std::expected<void, ReconnectError>{};
  {
    // This scope must end before the write lock is taken below, or the function would wait for
    // itself.
    auto guard = co_await streams_lock_.read();
    uint64_t now_ms = elapsed_ms();
    // A receive time may be newer than `now_ms`, and the unsigned difference would then wrap to a
    // huge number; it is shown as 0 instead.
    auto secs = [&](uint64_t at) { return seconds_text(now_ms > at ? now_ms - at : 0); };
    std::shared_ptr<QuicLink> old = set_.link;
    if (old) {
      auto info = old->close_info();
      VORN_LOG(Level::Warn, kClientTarget,
               "QUIC lost connection {} to {} after {}s: {} (last send: {}s, last recv: {}s)", old->id(), endpoint_.url,
               secs(0), info ? fmt::format("Some({})", info->text()) : std::string("None"), secs(last_send_ms_.load()),
               secs(clock_.last_recv_ms->load()));
      VORN_LOG(Level::Detail, kClientTarget, "QUIC connection {} stats: {}", old->id(), old->stats().text());
      old->close(0, "lost connection");
    }
  }
  // A limit of 2 lets epochs 1 and 2 reconnect and stops at 3. Storing 0 makes later calls fail
  // straight away.
  if (const uint64_t limit = reconnect_limit_.load(); limit != kNoLimit && limit < epoch) {
    VORN_LOG(Level::Info, kClientTarget, "Total reconnects to {} exhausted - not reconnecting", endpoint_.url);
    reconnect_epoch_.store(0);
    co_return std::unexpected(ReconnectError::Disconnected);
  }
  vorn_base::retry::Retry retry = vorn_base::retry::Retry::reconnect();
  // Has no bound of its own: it ends on success, on a final refusal, or when `retry` has no
  // further interval.
  for (size_t attempt = 1;; ++attempt) {
    VORN_LOG(Level::Info, kClientTarget, "Reconnecting to {} attempt {} / {}", endpoint_.url, attempt,
             kReconnectMaxAttempts);
    auto started = std::chrono::steady_clock::now();
    // Asked for in each attempt, so a change of certificates between attempts is picked up.
    auto certs = auth->client_certs();
    auto op = connect(settings_, certs, endpoint_, std::string(kStorageAlpn), clock_);
    auto connected = co_await std::move(op);
    auto took = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    };
    if (connected) {
      VORN_LOG(Level::Detail, kClientTarget, "QUIC reconnected to {} in {}ms", endpoint_.url, took());
      for (;;) {
        {
          // Streams, link and generation change under one write lock, so `send_command` never sees
          // a new link with old streams. The lock is released before `create_initial_stream`,
          // which takes it again.
          auto guard = co_await streams_lock_.write();
          set_.streams.clear();
          set_.link = *connected;
          generation_.fetch_add(1);
        }
        auto first = co_await create_initial_stream();
        std::expected<void, QuicClientError> authorized = std::unexpected(QuicClientError::Kind::StreamOpen);
        if (first) {
          // Runs without the streams lock, so the adapter can send commands over this connection.
          // `shared_from_this` requires the connection to be owned by a `shared_ptr`.
          auto op_auth = auth->reconnect_authorize(shared_from_this());
          authorized = co_await std::move(op_auth);
        } else {
          authorized = std::unexpected(first.error());
        }
        if (authorized) {
          stream_count_.store(1);
          // Raised only after authorization, so callers queued on `reconnect_lock_` do not take an
          // unauthorized link for a finished reconnect.
          uint32_t next_epoch = reconnect_epoch_.fetch_add(1) + 1;
          VORN_LOG(Level::Detail, kClientTarget, "QUIC reconnection {} to {} complete in {}ms ({} -> {})",
                   (*connected)->id(), endpoint_.url, took(), observed_epoch, next_epoch);
          VORN_LOG(Level::Info, kClientTarget, "Reconnected to {}", endpoint_.url);
          co_return std::expected<void, ReconnectError>{};
        }
        // These three kinds are taken as passing trouble with the link or the server's load and
        // lead to another attempt. Any other kind is final, as retrying would meet the same
        // refusal.
        auto kind = authorized.error().kind();
        if (kind == QuicClientError::Kind::StreamOpen || kind == QuicClientError::Kind::Terminated ||
            kind == QuicClientError::Kind::SlowDown) {
          VORN_LOG(Level::Detail, kClientTarget, "Reconnect authorization failed, retry");
          // Leaves only the inner loop; after the delay below, the outer one connects afresh.
          break;
        }
        (*connected)->close(0, "failed authorization");
        // With the epoch at 0, callers waiting for the permit fail too instead of repeating the
        // refused authorization.
        reconnect_epoch_.store(0);
        VORN_LOG(Level::Error, kClientTarget, "Failed to reconnect, authorization failed: {}",
                 authorized.error().message());
        co_return std::unexpected(ReconnectError::AuthorizationFailed);
      }
    } else {
      VORN_LOG(Level::Detail, kClientTarget, "Reconnect attempt failed: {}", connected.error().to_string());
    }
    auto delay = retry.next_interval();
    if (!delay) {
      VORN_LOG(Level::Detail, kClientTarget, "Reconnect attempts exhausted, giving up");
      auto guard = co_await streams_lock_.write();
      if (set_.link) set_.link->close(0, "failed connect");
      reconnect_epoch_.store(0);
      co_return std::unexpected(ReconnectError::Disconnected);
    }
    // Sleeps with the reconnect permit held but no streams lock, so other commands are not blocked
    // by the pause.
    co_await platform::async::sleep(std::chrono::milliseconds(*delay));
  }
}

// Waits for the write lock, then empties the set, so a command that finds no stream fails with
// `StreamOpen`. The closed link stays in `set_`, and `current_link` can still return it.
asio::awaitable<void> QuicConnection::close() {
  auto guard = co_await streams_lock_.write();
  if (set_.link) {
    VORN_LOG(Level::Detail, kClientTarget, "QUIC connection {} stats: {}", set_.link->id(), set_.link->stats().text());
    set_.streams.clear();
    set_.link->close(0, "terminate");
  }
}

}  // namespace vorn_transport::quic
