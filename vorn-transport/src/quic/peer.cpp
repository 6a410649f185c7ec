/*
 * Runs a QUIC connection as a state machine under one mutex: a datagram, an expired timer or a
 * local call changes the ngtcp2 state, and flush_locked then turns that state into outgoing
 * datagrams and sets the timer again. The factories create the ngtcp2 connection first and attach
 * the GnuTLS session to it afterwards. Received stream data reaches the owner through ngtcp2
 * callbacks, which run inside the read call with the mutex already held. Outgoing bytes move from
 * a stream's pending queue to its unacked queue, and leave that as acknowledgements arrive.
 * Endings meet in end_locked, after which the peer sends nothing more.
 */
#include "vorn-transport/src/quic/peer.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <atomic>
#include <chrono>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace vorn_transport::quic {

namespace {

using vorn_base::types::Bytes;
namespace asio = boost::asio;

// TLS 1.3 only, with the cipher suites QUIC's packet protection can use.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// Atomic because peers may be constructed on several threads with no lock in common. The first
// peer gets 1.
std::atomic<uint64_t> next_peer_id{1};

void random_bytes(uint8_t* dest, size_t len) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// The path holds pointers into the two endpoints, not copies, so both must outlive its use. The
// casts only drop const, because ngtcp2's address fields are not const.
ngtcp2_path path_of(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote) {
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return path;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Size of the buffers packets are written into, and so the upper bound on a datagram this side
// sends.
constexpr size_t kMaxPacket = 1500;

}  // namespace

// Every timestamp given to ngtcp2 must come from this one clock. It is also the clock of timer_,
// so arm_timer_locked can turn an ngtcp2 expiry straight back into a time point. Being steady, it
// does not jump when the system time is changed.
uint64_t peer_now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// PeerApplication with code 256 and no reason gives "closed by the peer with application error
// 0x100"; with the reason "bye", ": bye" follows.
std::string CloseInfo::text() const {
  const char* what = "failed";
  switch (cause) {
    case Cause::Local: what = "closed by this side"; break;
    case Cause::PeerTransport: what = "closed by the peer with transport error"; break;
    case Cause::PeerApplication: what = "closed by the peer with application error"; break;
    case Cause::Idle: what = "idle time-out"; break;
    case Cause::HandshakeTimeout: what = "handshake time-out"; break;
    case Cause::Failed: what = "failed"; break;
  }
  if (reason.empty()) return fmt::format("{} {:#x}", what, code);
  return fmt::format("{} {:#x}: {}", what, code, reason);
}

std::string PeerStats::text() const {
  return fmt::format("ConnectionStats {{ smoothed_rtt_us: {}, cwnd: {}, bytes_in_flight: {} }}", smoothed_rtt_us, cwnd,
                     bytes_in_flight);
}

// The GnuTLS half of a connection. It lives on the heap behind tls_, so the address of ref, which
// the session stores, stays the same for the peer's lifetime.
struct QuicPeer::Tls {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  PeerHello hello;
  // The session refers to the credentials without owning them, so it must be released first. Both
  // checks are needed because init_tls can fail with only part of this set up.
  ~Tls() {
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

// Functions ngtcp2 calls back from inside calls the peer makes with mu_ held. They therefore use
// the peer's fields without locking, and locking here would deadlock. A return of 0 means success.
struct QuicPeer::Callbacks {
  static QuicPeer* self(void* user_data) { return static_cast<QuicPeer*>(user_data); }

  static int recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t offset,
                              const uint8_t* data, size_t datalen, void* user_data, void*) {
    QuicPeer* peer = self(user_data);
    // A frame without data matters only if it ends the stream, so an empty one without FIN is not
    // passed on.
    if (peer->hooks_.on_stream_data && (datalen > 0 || (flags & NGTCP2_STREAM_DATA_FLAG_FIN)))
      peer->hooks_.on_stream_data(stream_id, offset, Bytes::copy_from(std::span(data, datalen)),
                                  (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    // The hook has taken the bytes: the credit goes back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    // QUIC counts stream bytes against both the stream's window and the connection's. Returning
    // only the stream's credit would stall the whole connection once max_data bytes had arrived.
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }

  // Releases acknowledged bytes from the front of the queue; ngtcp2 reports them in stream order
  // without gaps. With buffers of 100 and 50 bytes and datalen 120, the first is dropped, 20
  // remain, and the second is cut to its last 30 bytes.
  static int acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t datalen, void* user_data,
                                      void*) {
    QuicPeer* peer = self(user_data);
    auto it = peer->streams_.find(stream_id);
    // The entry may already be gone, for example after reset_stream; there is nothing left to
    // release then.
    if (it == peer->streams_.end()) return 0;
    auto& unacked = it->second.unacked;
    while (datalen > 0 && !unacked.empty()) {
      Bytes& front = unacked.front();
      if (front.size() <= datalen) {
        datalen -= front.size();
        unacked.pop_front();
      } else {
        front = front.slice(static_cast<size_t>(datalen), front.size());
        datalen = 0;
      }
    }
    return 0;
  }

  static int stream_close(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t app_error_code, void* user_data,
                          void*) {
    QuicPeer* peer = self(user_data);
    peer->streams_.erase(stream_id);
    // Without the flag app_error_code carries no meaning, so the hook sees 0 for a stream that
    // ended without an application error.
    uint64_t code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? app_error_code : 0;
    if (peer->hooks_.on_stream_closed) peer->hooks_.on_stream_closed(stream_id, code);
    return 0;
  }

  // The other side has raised this stream's send limit. Nothing is written here; the flush that
  // follows the read in on_packet picks the stream up again.
  static int extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
    QuicPeer* peer = self(user_data);
    auto it = peer->streams_.find(stream_id);
    if (it != peer->streams_.end()) it->second.blocked = false;
    return 0;
  }

  static int handshake_completed(ngtcp2_conn* conn, void* user_data) {
    QuicPeer* peer = self(user_data);
    peer->handshake_done_ = true;
    // Only a server records the hello, so hello() on a client keeps its default values.
    if (peer->server_) {
      PeerHello& hello = peer->tls_->hello;
      gnutls_datum_t alpn{};
      if (gnutls_alpn_get_selected_protocol(peer->tls_->session, &alpn) == 0)
        hello.alpn.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
      // The name's length is bounded twice: by name_len as GnuTLS reports it, and by strnlen,
      // which stops at a terminator should one be counted in.
      std::array<char, 256> name{};
      size_t name_len = name.size();
      unsigned type = 0;
      if (gnutls_server_name_get(peer->tls_->session, name.data(), &name_len, &type, 0) == 0)
        hello.sni.assign(name.data(), strnlen(name.data(), name_len));
      const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn);
      if (params) {
        hello.initial_max_data = params->initial_max_data;
        hello.initial_max_stream_data_bidi_local = params->initial_max_stream_data_bidi_local;
        hello.initial_max_stream_data_bidi_remote = params->initial_max_stream_data_bidi_remote;
        hello.initial_max_streams_bidi = params->initial_max_streams_bidi;
        hello.initial_max_streams_uni = params->initial_max_streams_uni;
        // ngtcp2 keeps durations in nanoseconds: 30,000,000,000 becomes 30,000 ms.
        hello.max_idle_timeout_ms = params->max_idle_timeout / NGTCP2_MILLISECONDS;
        hello.max_datagram_frame_size = params->max_datagram_frame_size;
      }
    }
    if (peer->hooks_.on_handshake) peer->hooks_.on_handshake();
    return 0;
  }

  static void rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) { random_bytes(dest, destlen); }

  // Issues a further ID for this side. IDs must keep the length kSourceIdLength, because
  // destination_id reads short headers with that fixed length.
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  // Lets the ngtcp2 crypto helper get from a TLS session to its connection. It reads conn_ at the
  // time of the call, through the peer stored in user_data.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicPeer*>(ref->user_data)->conn_; }

  // The two roles differ only in how Initial keys come about: a client derives them from the
  // destination ID it picked, and again after a Retry, while a server derives them from the
  // client's first packet.
  static ngtcp2_callbacks make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_close = stream_close;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.handshake_completed = handshake_completed;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    return cb;
  }
};

namespace {

// Fills the local settings and the transport parameters advertised to the other side. Times are
// scaled from milliseconds to nanoseconds, so 5,000 becomes 5,000,000,000.
void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const PeerTransport& transport) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = peer_now_ns();
  settings.cc_algo = transport.cubic ? NGTCP2_CC_ALGO_CUBIC : NGTCP2_CC_ALGO_BBR;
  // The ceilings for window auto-tuning equal the initial windows set below, so the receive
  // windows do not grow beyond what was configured.
  settings.max_window = transport.max_data;
  settings.max_stream_window = transport.max_stream_data;
  settings.handshake_timeout = transport.handshake_timeout_ms * NGTCP2_MILLISECONDS;
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = transport.max_data;
  params.initial_max_stream_data_bidi_local = transport.max_stream_data;
  params.initial_max_stream_data_bidi_remote = transport.max_stream_data;
  params.initial_max_stream_data_uni = transport.max_stream_data;
  params.initial_max_streams_bidi = transport.max_streams_bidi;
  params.initial_max_streams_uni = transport.max_streams_uni;
  params.max_idle_timeout = transport.idle_timeout_ms * NGTCP2_MILLISECONDS;
  // Zero tells the other side that DATAGRAM frames are not accepted.
  params.max_datagram_frame_size = 0;
}

}  // namespace

// Creates no connection yet: conn_ stays null until client or accept fills it in, which is why
// several methods check it.
QuicPeer::QuicPeer(asio::any_io_executor executor, SendDatagram send, asio::ip::udp::endpoint local,
                   asio::ip::udp::endpoint remote, PeerHooks hooks)
    : id_(next_peer_id.fetch_add(1)),
      executor_(executor),
      send_(std::move(send)),
      local_(local),
      remote_(remote),
      hooks_(std::move(hooks)),
      timer_(executor) {}

// This body runs before the members are destroyed, so the ngtcp2 connection goes while the TLS
// session it refers to still exists.
QuicPeer::~QuicPeer() {
  if (conn_) ngtcp2_conn_del(conn_);
}

// Needs conn_ to exist, since the last step attaches the session to it. On an error the half-built
// state is left in tls_, and it is released when the factory drops the peer.
std::expected<void, std::string> QuicPeer::init_tls(const PeerTls& tls, bool server) {
  tls_ = std::make_unique<Tls>();
  if (gnutls_certificate_allocate_credentials(&tls_->cred) != 0) return std::unexpected("allocating TLS credentials");
  if (!server && tls.verify_server) {
    if (tls.system_roots) (void)gnutls_certificate_set_x509_system_trust(tls_->cred);
    if (!tls.ca_pem.empty()) {
      gnutls_datum_t ca{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.ca_pem.data())),
                        static_cast<unsigned>(tls.ca_pem.size())};
      int rv = gnutls_certificate_set_x509_trust_mem(tls_->cred, &ca, GNUTLS_X509_FMT_PEM);
      // Success returns the number of certificates processed, so only a negative value is an
      // error.
      if (rv < 0) return std::unexpected(fmt::format("loading CA certificate: {}", gnutls_strerror(rv)));
    }
  }
  if (!tls.cert_pem.empty()) {
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.cert_pem.data())),
                        static_cast<unsigned>(tls.cert_pem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.key_pem.data())),
                       static_cast<unsigned>(tls.key_pem.size())};
    int rv = gnutls_certificate_set_x509_key_mem(tls_->cred, &cert, &key, GNUTLS_X509_FMT_PEM);
    if (rv < 0) return std::unexpected(fmt::format("building client auth certificate chain: {}", gnutls_strerror(rv)));
  }
  // QUIC has no EndOfEarlyData message, unlike TLS 1.3 over TCP, so GnuTLS is told to leave it
  // out.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&tls_->session, flags) != 0) return std::unexpected("starting a TLS session");
  if (gnutls_priority_set_direct(tls_->session, kPriority, nullptr) != 0)
    return std::unexpected("configuring QUIC client crypto");
  int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_->session)
                          : ngtcp2_crypto_gnutls_configure_client_session(tls_->session);
  if (configured != 0) return std::unexpected("configuring QUIC client crypto");
  tls_->ref.get_conn = &Callbacks::get_conn;
  tls_->ref.user_data = this;
  // The ngtcp2 crypto helper expects the session pointer to be an ngtcp2_crypto_conn_ref. Storing
  // anything else here, such as the peer itself, would break its callbacks during the handshake.
  gnutls_session_set_ptr(tls_->session, &tls_->ref);
  if (gnutls_credentials_set(tls_->session, GNUTLS_CRD_CERTIFICATE, tls_->cred) != 0)
    return std::unexpected("setting TLS credentials");
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.alpn.data())),
                      static_cast<unsigned>(tls.alpn.size())};
  // The server records what the client offered instead of refusing it.
  if (gnutls_alpn_set_protocols(tls_->session, &alpn, 1, server ? 0 : GNUTLS_ALPN_MANDATORY) != 0)
    return std::unexpected("setting the application protocol");
  if (!server) {
    // SNI carries DNS names only, so an address is left out.
    if (!tls.server_name.empty() && !is_ip_literal(tls.server_name))
      (void)gnutls_server_name_set(tls_->session, GNUTLS_NAME_DNS, tls.server_name.data(), tls.server_name.size());
    if (tls.verify_server) gnutls_session_set_verify_cert(tls_->session, tls.server_name.c_str(), 0);
  } else {
    // A server asks for no client certificate.
    gnutls_certificate_server_set_request(tls_->session, GNUTLS_CERT_IGNORE);
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->session);
  return {};
}

std::expected<std::shared_ptr<QuicPeer>, std::string> QuicPeer::client(
    asio::any_io_executor executor, SendDatagram send, asio::ip::udp::endpoint local, asio::ip::udp::endpoint remote,
    const PeerTls& tls, const PeerTransport& transport, PeerHooks hooks) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<QuicPeer> peer(new QuicPeer(executor, std::move(send), local, remote, std::move(hooks)));
  ngtcp2_cid dcid{}, scid{};
  // The client invents the server's first connection ID. QUIC requires it to be unpredictable and
  // at least 8 bytes long; the server's own choice replaces it during the handshake.
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kSourceIdLength;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, transport);
  ngtcp2_path path = path_of(peer->local_, peer->remote_);
  ngtcp2_callbacks callbacks = Callbacks::make(/*server=*/false);
  int rv = ngtcp2_conn_client_new(&peer->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                  &params, nullptr, peer.get());
  if (rv != 0) return std::unexpected(fmt::format("client initialization failure: {}", ngtcp2_strerror(rv)));
  auto tls_ready = peer->init_tls(tls, /*server=*/false);
  if (!tls_ready) return std::unexpected(tls_ready.error());
  if (transport.keep_alive_ms > 0)
    ngtcp2_conn_set_keep_alive_timeout(peer->conn_, transport.keep_alive_ms * NGTCP2_MILLISECONDS);
  return peer;
}

// Only the header of the first packet is read here. The owner must still pass that packet to
// on_packet, or the handshake never begins.
std::expected<std::shared_ptr<QuicPeer>, std::string> QuicPeer::accept(
    asio::any_io_executor executor, SendDatagram send, asio::ip::udp::endpoint local, asio::ip::udp::endpoint remote,
    std::span<const uint8_t> first_packet, const PeerTls& tls, const PeerTransport& transport, PeerHooks hooks) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, first_packet.data(), first_packet.size()) != 0) return std::unexpected("not a first packet");
  std::shared_ptr<QuicPeer> peer(new QuicPeer(executor, std::move(send), local, remote, std::move(hooks)));
  peer->server_ = true;
  ngtcp2_cid scid{};
  scid.datalen = kSourceIdLength;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, transport);
  // A server must echo the destination ID of the client's first packet in its transport
  // parameters. The client compares it with the one it chose and gives up the connection on a
  // mismatch.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN);
  ngtcp2_path path = path_of(peer->local_, peer->remote_);
  ngtcp2_callbacks callbacks = Callbacks::make(/*server=*/true);
  // The client's source ID becomes the ID this side sends to, while the fresh scid is the one the
  // client will use from then on.
  int rv = ngtcp2_conn_server_new(&peer->conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params,
                                  nullptr, peer.get());
  if (rv != 0) return std::unexpected(fmt::format("server initialization failure: {}", ngtcp2_strerror(rv)));
  auto tls_ready = peer->init_tls(tls, /*server=*/true);
  if (!tls_ready) return std::unexpected(tls_ready.error());
  return peer;
}

void QuicPeer::start() {
  std::lock_guard lock(mu_);
  flush_locked();
}

void QuicPeer::on_packet(std::span<const uint8_t> packet, const asio::ip::udp::endpoint& from) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  ngtcp2_path path = path_of(local_, from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), peer_now_ns());
  if (rv != 0) {
    // The other side has sent a close. QUIC forbids answering once draining, so the reason is only
    // read out and reported.
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr{};
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      CloseInfo info;
      info.cause = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseInfo::Cause::PeerApplication
                                                                                     : CloseInfo::Cause::PeerTransport;
      info.code = ccerr.error_code;
      if (ccerr.reason) info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      end_locked(std::move(info));
      return;
    }
    // ngtcp2 asks for the connection to be dropped silently, so no close packet is written.
    if (rv == NGTCP2_ERR_DROP_CONN) {
      end_locked(CloseInfo{CloseInfo::Cause::Failed, 0, "connection dropped"});
      return;
    }
    // Handled apart from fail_locked so that the other side learns the TLS alert. QUIC maps alerts
    // into the codes from 0x100 up: alert 40 (handshake_failure) is reported as 0x128.
    if (rv == NGTCP2_ERR_CRYPTO) {
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error ccerr{};
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      std::array<uint8_t, kMaxPacket> buf{};
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info out_pi{};
      auto n =
          ngtcp2_conn_write_connection_close(conn_, &ps.path, &out_pi, buf.data(), buf.size(), &ccerr, peer_now_ns());
      if (n > 0) send_(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), remote_);
      end_locked(CloseInfo{CloseInfo::Cause::Failed, NGTCP2_CRYPTO_ERROR + alert, "TLS handshake failed"});
      return;
    }
    fail_locked(rv);
    return;
  }
  // Sends acknowledgements, handshake replies, and whatever the hooks queued with send_from_hook
  // during the read.
  flush_locked();
}

std::expected<int64_t, std::string> QuicPeer::open_stream() {
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected("connection closed");
  int64_t id = -1;
  // Fails while the other side's stream limit leaves no room, which includes the time before its
  // transport parameters are known. The caller can try again later.
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv != 0) return std::unexpected(ngtcp2_strerror(rv));
  streams_[id];
  return id;
}

// Appends without writing; the caller decides when to flush. Empty data counts as success but is
// not stored, so a non-empty pending queue always means there are bytes to send.
bool QuicPeer::queue_locked(int64_t stream, Bytes data) {
  if (closed_) return false;
  if (data.empty()) return true;
  streams_[stream].pending.push_back(std::move(data));
  return true;
}

bool QuicPeer::send(int64_t stream, Bytes data) {
  std::lock_guard lock(mu_);
  if (!queue_locked(stream, std::move(data))) return false;
  flush_locked();
  return true;
}

// The lock is held from the first part to the last, so a concurrent send on the same stream cannot
// slip in between.
bool QuicPeer::send_parts(int64_t stream, const std::vector<Bytes>& parts) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  for (const Bytes& part : parts)
    if (!queue_locked(stream, part)) return false;
  flush_locked();
  return true;
}

// Takes no lock, because the hook's thread already holds mu_ and std::mutex is not recursive. It
// does not flush either: ngtcp2 must not be asked to write from within its own callback. The bytes
// leave with the flush at the end of on_packet.
bool QuicPeer::send_from_hook(int64_t stream, Bytes data) { return queue_locked(stream, std::move(data)); }

// Gives up the stream's queued and unacknowledged bytes. The shutdown call only schedules the
// reset; the flush puts it on the wire.
void QuicPeer::reset_stream(int64_t stream, uint64_t app_error) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  (void)ngtcp2_conn_shutdown_stream_write(conn_, stream, app_error);
  streams_.erase(stream);
  flush_locked();
}

void QuicPeer::write_close_locked(bool application, uint64_t code, const std::string& reason) {
  ngtcp2_connection_close_error ccerr{};
  auto* text = reinterpret_cast<const uint8_t*>(reason.data());
  if (application) {
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, text, reason.size());
  } else {
    ngtcp2_connection_close_error_set_transport_error(&ccerr, code, text, reason.size());
  }
  std::array<uint8_t, kMaxPacket> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, peer_now_ns());
  // Zero or a negative result means no close packet could be produced. The callers end the
  // connection locally all the same.
  if (n > 0) send_(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), remote_);
}

// The closed hook runs before this returns, on the caller's thread. Closing again does nothing, so
// the first code and reason stand.
void QuicPeer::close(uint64_t code, const std::string& reason) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  write_close_locked(/*application=*/true, code, reason);
  end_locked(CloseInfo{CloseInfo::Cause::Local, code, reason});
}

void QuicPeer::close_transport(uint64_t code, const std::string& reason) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  write_close_locked(/*application=*/false, code, reason);
  end_locked(CloseInfo{CloseInfo::Cause::Local, code, reason});
}

// Ends the connection on an ngtcp2 library error, telling the other side unless a close is already
// under way. Library errors are negative, so the reported code is the value negated: -220 becomes
// 220.
void QuicPeer::fail_locked(int liberr) {
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    std::array<uint8_t, kMaxPacket> buf{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, peer_now_ns());
    if (n > 0) send_(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), remote_);
  }
  end_locked(CloseInfo{CloseInfo::Cause::Failed, static_cast<uint64_t>(-static_cast<int64_t>(liberr)),
                       ngtcp2_strerror(liberr)});
}

// The single place where closed_ is set; its check makes the closed hook run at most once. conn_
// is kept until the destructor, so stats and addressed_ids still answer afterwards.
void QuicPeer::end_locked(CloseInfo info) {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  // ngtcp2 may still hold pointers into these buffers, so it must not be asked to write packets
  // from here on. The closed_ checks in the other methods ensure that.
  streams_.clear();
  // Taken out first, because the hooks are emptied before the call. The others stay alive in a
  // local until this function returns, and so does what they hold while on_closed runs.
  auto on_closed = std::move(hooks_.on_closed);
  // The hooks hold their owner, which holds this peer: dropping them here
  // breaks the cycle once the connection is over.
  PeerHooks gone = std::move(hooks_);
  hooks_ = PeerHooks{};
  if (on_closed) on_closed(info);
}

// Writes packets until ngtcp2 has nothing more it may send, then sets the timer. Each turn offers
// one stream's data, or none, in which case ngtcp2 writes acknowledgements, handshake data and
// other control frames.
void QuicPeer::flush_locked() {
  if (closed_ || !conn_) return;
  // A blocked mark lasts for one flush only: each flush tries every stream again, as limits may
  // have changed since.
  for (auto& [id, stream] : streams_) stream.blocked = false;
  std::array<uint8_t, kMaxPacket> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  uint64_t ts = peer_now_ns();
  // The bound counts turns, including those that only add to a packet or skip a stream, so one
  // flush cannot hold the mutex without end.
  for (int packets = 0; packets < 4096; ++packets) {
    int64_t stream_id = -1;
    std::array<ngtcp2_vec, 16> vec{};
    size_t count = 0;
    if (!streams_.empty()) {
      // Round robin over the streams with data, so one long frame does not
      // hold back the others.
      size_t n = streams_.size();
      auto it = streams_.begin();
      // Streams come and go between flushes, so the saved position is reduced to the present count
      // before use.
      std::advance(it, static_cast<std::ptrdiff_t>(next_stream_pick_ % n));
      for (size_t tried = 0; tried < n; ++tried) {
        if (it == streams_.end()) it = streams_.begin();
        if (!it->second.blocked && !it->second.pending.empty()) {
          stream_id = it->first;
          for (const Bytes& b : it->second.pending) {
            if (count == vec.size()) break;
            vec[count].base = const_cast<uint8_t*>(b.data());
            vec[count].len = b.size();
            ++count;
          }
          // The next turn starts after the stream just chosen. With three streams and position 1,
          // if the second has no data and the third does, tried is 1 and the new position is (1 +
          // 1 + 1) % 3 = 0.
          next_stream_pick_ = (next_stream_pick_ + tried + 1) % n;
          break;
        }
        ++it;
      }
    }
    ngtcp2_ssize written = -1;
    // With the MORE flag ngtcp2 may keep a packet open for further streams. The next turn must
    // therefore pass the same buffer, and a turn without stream data completes the packet.
    auto n =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &written, NGTCP2_WRITE_STREAM_FLAG_MORE,
                                  stream_id, count ? vec.data() : nullptr, count, ts);
    // Moves the bytes ngtcp2 accepted from pending to unacked. They must be kept because ngtcp2
    // retransmits from the pointers it was given. With pending buffers of 1000 and 800 bytes and
    // 1200 written, the first moves whole, the second gives up 200 bytes and keeps 600.
    auto consume = [&] {
      if (stream_id < 0 || written <= 0) return;
      auto found = streams_.find(stream_id);
      if (found == streams_.end()) return;
      auto left = static_cast<size_t>(written);
      auto& stream = found->second;
      while (left > 0 && !stream.pending.empty()) {
        Bytes& front = stream.pending.front();
        if (front.size() <= left) {
          left -= front.size();
          stream.unacked.push_back(std::move(front));
          stream.pending.pop_front();
        } else {
          stream.unacked.push_back(front.slice(0, left));
          front = front.slice(left, front.size());
          left = 0;
        }
      }
    };
    if (n < 0) {
      // The data went into a packet that still has room. There is nothing to send yet, but the
      // bytes must be accounted for now, or the next turn would offer them twice.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        consume();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
        // Without the mark, the following turns could keep choosing this stream and use up the
        // loop.
        streams_[stream_id].blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        streams_.erase(stream_id);
        continue;
      }
      // Clears streams_ and runs the closed hook, so nothing here may be used afterwards.
      fail_locked(static_cast<int>(n));
      return;
    }
    consume();
    // Nothing left to write, or congestion control and pacing forbid more for now. Remaining data
    // waits in pending for a later flush.
    if (n == 0) break;
    send_(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), remote_);
  }
  // Tells ngtcp2 when this burst left, from which it paces the next one. This comes before arming
  // the timer because it can change the expiry.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer_locked();
}

void QuicPeer::arm_timer_locked() {
  if (closed_) return;
  uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  // UINT64_MAX means nothing is scheduled. An hour stands in for it, since adding it to a time
  // point would not give a usable one.
  if (expiry == UINT64_MAX) expiry = peer_now_ns() + uint64_t{3600} * NGTCP2_SECONDS;
  // Setting the timer is a system call: keep a pending one unless the new
  // expiry comes sooner. One that fires early only finds nothing due.
  if (timer_pending_ && expiry >= armed_ns_) return;
  timer_pending_ = true;
  armed_ns_ = expiry;
  // Moving the expiry cancels the wait still pending, whose handler then runs with
  // operation_aborted.
  timer_.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(expiry))));
  // A weak pointer, so that a pending wait does not keep a peer alive that its owner has let go.
  std::weak_ptr<QuicPeer> weak = weak_from_this();
  timer_.async_wait([weak](const boost::system::error_code& ec) {
    if (auto self = weak.lock()) self->on_timer(ec);
  });
}

void QuicPeer::on_timer(const boost::system::error_code& ec) {
  // Must return before timer_pending_ is touched: after a re-arm that flag already describes the
  // newer wait.
  if (ec == asio::error::operation_aborted) return;  // re-armed sooner, or closed
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Cleared before the flush, because arm_timer_locked would otherwise take the wait that just
  // fired for a pending one and set no new timer.
  timer_pending_ = false;
  int rv = ngtcp2_conn_handle_expiry(conn_, peer_now_ns());
  // An idle connection ends silently in QUIC, so no close packet is written.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end_locked(CloseInfo{CloseInfo::Cause::Idle, 0, "idle time-out"});
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    end_locked(CloseInfo{CloseInfo::Cause::HandshakeTimeout, 0, "handshake time-out"});
    return;
  }
  if (rv != 0) {
    fail_locked(rv);
    return;
  }
  // Handling the expiry only updates ngtcp2's state; retransmissions and keep-alives are written
  // here. After an early wake-up this also sets the timer for the real expiry.
  flush_locked();
}

// Reads the ID without any connection state. A short header does not state the length of its ID,
// so the fixed kSourceIdLength is supplied.
std::optional<std::string> QuicPeer::destination_id(std::span<const uint8_t> packet) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kSourceIdLength) != 0) return std::nullopt;
  // A short header carries no version; a long one must be ours.
  if (vc.version != 0 && vc.version != NGTCP2_PROTO_VER_V1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
}

// Returns raw bytes in the same form as destination_id, so the two can be compared directly. The
// set changes as IDs are issued and retired, so an earlier result can be out of date.
std::vector<std::string> QuicPeer::addressed_ids() const {
  std::lock_guard lock(mu_);
  if (!conn_) return {};
  std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(conn_));
  ids.resize(ngtcp2_conn_get_scid(conn_, ids.data()));
  if (server_) ids.push_back(*ngtcp2_conn_get_client_initial_dcid(conn_));
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const ngtcp2_cid& id : ids) out.emplace_back(reinterpret_cast<const char*>(id.data), id.datalen);
  return out;
}

bool QuicPeer::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool QuicPeer::handshake_done() const {
  std::lock_guard lock(mu_);
  return handshake_done_;
}

PeerHello QuicPeer::hello() const {
  std::lock_guard lock(mu_);
  return tls_ ? tls_->hello : PeerHello{};
}

// All zero while there is no connection. The round-trip time is scaled from nanoseconds:
// 25,000,000 becomes 25,000 µs.
PeerStats QuicPeer::stats() const {
  std::lock_guard lock(mu_);
  PeerStats out;
  if (!conn_) return out;
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  out.smoothed_rtt_us = stat.smoothed_rtt / 1000;
  out.cwnd = stat.cwnd;
  out.bytes_in_flight = stat.bytes_in_flight;
  return out;
}

// Counts both queues of every stream. It is also zero once the connection has ended, because
// end_locked clears the streams, so zero alone does not prove delivery.
uint64_t QuicPeer::unacknowledged() const {
  std::lock_guard lock(mu_);
  uint64_t total = 0;
  for (const auto& [id, stream] : streams_) {
    for (const auto& b : stream.pending) total += b.size();
    for (const auto& b : stream.unacked) total += b.size();
  }
  return total;
}

}  // namespace vorn_transport::quic
