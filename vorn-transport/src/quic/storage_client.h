// The QUIC storage client of a "vorn", "vorns", "wyv" or "wyvs" remote: one
// `QuicConnection` to the storage server, storage sessions authorized per
// partition (the authorize command), and the storage commands sent in them.
// Every command runs `send_with_reconnect`: a permit (10,000 per client),
// the session's binding (server id and connection generation), the send,
// and on a lost connection a reconnect, on a stale session one shared
// re-issue of that session, then another round.
//
//   auto client = co_await StorageClient::create(options);     // connected, identified
//   uint32_t key = *co_await (*client)->session_start(partition, "checkout");
//   auto fragment = co_await (*client)->get(key, address);
//   (*client)->session_stop(key);
//
// The session table is copied on write behind a short mutex, so a lookup
// holds it only to copy one pointer. Lock order: a session's re-issue permit,
// then its rebind slot's mutex, then the table's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/types.h"
#include "vorn-proto/src/storage.h"
#include "vorn-transport/src/auth.h"
#include "vorn-transport/src/quic/client.h"
#include "vorn-transport/src/session/storage_session.h"

namespace vorn_transport::connection {
class Connection;
class SuppliedCredentials;
}  // namespace vorn_transport::connection

namespace vorn_transport::quic {

inline constexpr std::string_view kStorageClientTarget = "vorn_transport::quic::storage_service::client";
inline constexpr uint32_t kNeverIssued = 0xFFFF'FFFE;
inline constexpr size_t kQueryBatchLimit = 1'365;
// Rounds of one command that follow a reconnect or re-issue before it gives
// up: a server that accepts and drops every connection would loop forever.
inline constexpr int kMaxRecoveredRounds = 3;

struct StorageClientOptions {
  std::string url;
  // Named in the connect's log line and errors; each session names its own.
  vorn_base::types::Partition partition{};
  TransportSettings settings;
  auth::AuthEndpoint auth;
  std::string identity;
  std::shared_ptr<connection::SuppliedCredentials> credentials;
  std::weak_ptr<connection::Connection> owner;
};

// The authorize command's payloads; none when a length does not fit its field.
std::expected<vorn_base::types::Bytes, ProtocolError> issue_payload(const vorn_base::types::Partition& partition,
                                                                    std::string_view correlation_id,
                                                                    std::string_view token);

class StorageClientAuth final : public AuthAdapter {
 public:
  explicit StorageClientAuth(std::string user_agent) : user_agent_(std::move(user_agent)) {}
  boost::asio::awaitable<std::expected<void, ProtocolError>> initial_authorize(
      std::shared_ptr<QuicConnection> connection) override;
  boost::asio::awaitable<std::expected<void, QuicClientError>> reconnect_authorize(
      std::shared_ptr<QuicConnection> connection) override;
  CertificateSettings client_certs() override { return {}; }

 private:
  boost::asio::awaitable<std::expected<void, QuicClientError>> announce(std::shared_ptr<QuicConnection> connection);
  const std::string user_agent_;
};

class StorageClient final : public session::SessionStorage, public std::enable_shared_from_this<StorageClient> {
 public:
  // Connects, opens the first stream and identifies the client.
  static boost::asio::awaitable<std::expected<std::shared_ptr<StorageClient>, ProtocolError>> create(
      StorageClientOptions options);
  StorageClient(StorageClientOptions options, std::shared_ptr<QuicConnection> connection,
                std::shared_ptr<StorageClientAuth> auth);

  boost::asio::awaitable<std::expected<uint32_t, ProtocolError>> session_start(vorn_base::types::Partition partition,
                                                                               std::string correlation_id);
  boost::asio::awaitable<void> session_stop(uint32_t key);
  boost::asio::awaitable<void> close();
  bool has_session(uint32_t key) const;

  traits::ProtocolResult<vorn_base::types::FragmentWithPayload> get(uint32_t key, vorn_base::types::Address address,
                                                                    bool priority = false);
  traits::ProtocolResult<vorn_base::types::Fragment> get_metadata(uint32_t key, vorn_base::types::Address address);
  traits::ProtocolResult<void> put(uint32_t key, vorn_base::types::Address address, vorn_base::types::Fragment fragment,
                                   std::optional<vorn_base::types::Bytes> payload);
  traits::ProtocolResult<void> copy(uint32_t key, vorn_base::types::Partition source, vorn_base::types::Address address,
                                    vorn_base::types::Context context);
  struct Resolved {
    vorn_base::types::Hash resolved;
    vorn_base::types::Fragment fragment;
    vorn_base::types::Bytes payload;
  };
  traits::ProtocolResult<Resolved> get_resolved(uint32_t key, vorn_base::types::Hash key_hash,
                                                vorn_base::types::Context context, uint32_t value);
  traits::ProtocolResult<void> put_resolved(uint32_t key, vorn_base::types::Hash key_hash,
                                            vorn_base::types::Address address, vorn_base::types::Fragment fragment,
                                            std::optional<vorn_base::types::Bytes> payload);
  traits::ProtocolResult<std::vector<uint8_t>> query(uint32_t key, std::vector<vorn_base::types::Address> addresses);
  traits::ProtocolResult<vorn_proto::storage::VerifyResult> verify(uint32_t key, vorn_base::types::Address address,
                                                                   bool heal);

  // The storage sessions' calls.
  traits::ProtocolResult<uint32_t> start_session(vorn_base::types::Partition partition, std::string name) override;
  void stop_session(uint32_t key) override;
  traits::ProtocolResult<vorn_base::types::FragmentWithPayload> session_get(uint32_t key,
                                                                            vorn_base::types::Address address,
                                                                            bool priority) override;
  traits::ProtocolResult<vorn_base::types::Fragment> session_get_metadata(uint32_t key,
                                                                          vorn_base::types::Address address) override;
  traits::ProtocolResult<void> session_put(uint32_t key, vorn_base::types::Address address,
                                           vorn_base::types::Fragment fragment,
                                           std::optional<vorn_base::types::Bytes> payload) override;
  traits::ProtocolResult<void> session_copy(uint32_t key, vorn_base::types::Partition source,
                                            vorn_base::types::Address address,
                                            vorn_base::types::Context context) override;
  traits::ProtocolResult<std::vector<uint8_t>> session_query(uint32_t key,
                                                             std::vector<vorn_base::types::Address> addresses) override;
  traits::ProtocolResult<vorn_proto::storage::VerifyResult> session_verify(uint32_t key,
                                                                           vorn_base::types::Address address,
                                                                           bool heal) override;
  traits::ProtocolResult<vorn_base::types::Hash> mutable_load(uint64_t key, vorn_base::types::Hash hash,
                                                              uint32_t key_type) override;
  traits::ProtocolResult<void> mutable_store(uint64_t key, vorn_base::types::Hash hash, vorn_base::types::Hash value,
                                             uint32_t key_type) override;
  traits::ProtocolResult<vorn_base::types::Hash> mutable_compare_and_swap(uint64_t key, vorn_base::types::Hash hash,
                                                                          vorn_base::types::Hash expected,
                                                                          vorn_base::types::Hash new_value,
                                                                          uint32_t key_type) override;

  const std::shared_ptr<QuicConnection>& connection() const { return connection_; }

 private:
  struct Session;
  struct Authorization {
    std::string token;
    std::optional<std::string> exchanged_from;
  };
  using PartsBuilder = std::function<std::vector<vorn_base::types::Bytes>()>;

  std::shared_ptr<Session> find(uint32_t key) const;
  void insert(std::shared_ptr<Session> session);
  std::shared_ptr<Session> remove(uint32_t key);

  boost::asio::awaitable<std::expected<vorn_base::types::Bytes, ProtocolError>> send_with_reconnect(
      CommandCode code, uint32_t key, PartsBuilder build, bool priority = false);
  boost::asio::awaitable<std::expected<void, ProtocolError>> rebind_session(CommandCode code, uint32_t key);
  boost::asio::awaitable<std::expected<void, ProtocolError>> issue(std::shared_ptr<Session> session);
  boost::asio::awaitable<std::expected<void, ProtocolError>> reissue(std::shared_ptr<Session> session);
  boost::asio::awaitable<Authorization> authorization(vorn_base::types::Partition partition);
  boost::asio::awaitable<std::expected<void, ProtocolError>> send_issue(std::shared_ptr<Session> session,
                                                                        Authorization authorization);
  boost::asio::awaitable<void> forget_refused_authorization(vorn_base::types::Partition partition, std::string refused);
  ProtocolError map_send_error(QuicClientError error, CommandCode code);
  ProtocolError reconnect_failed();

  // Constant after construction.
  const StorageClientOptions options_;
  const std::string domain_;
  const std::shared_ptr<QuicConnection> connection_;
  const std::shared_ptr<StorageClientAuth> auth_;
  platform::async::Semaphore command_permits_{10'000};
  std::atomic<uint32_t> next_session_key_{0};

  mutable std::mutex sessions_mu_;
  std::shared_ptr<const std::vector<std::shared_ptr<Session>>> sessions_;  // guarded by sessions_mu_; sorted by key
};

}  // namespace vorn_transport::quic
