#pragma once
// A relayed request's credential towards the product's AI service. A coding
// agent presents a relay key; the relay then never sends that key upstream but
// a token minted from the account session, shared by every key of the session
// and cached until shortly before it expires. Any other valid scoped token is
// passed through unchanged. Every wait of a relay-key request is raced against
// the key's revocation, which wins whenever it is ready.
//
//   auto auth = UpstreamAuth::relay_key(grant, RelayUpstream{broker, mint});
//   auto bearer = co_await auth.bearer();            // AttemptBearer or MintFailure
//   if (status == 401) auth.reject(*bearer);         // then one retry, reject_retry on a second 401
//   auto body = co_await auth.guard(read_body());    // Revoked when the key ends first
//
// An UpstreamAuth lives for one request and holds shared handles only;
// dropping it revokes nothing. Broker state is touched only under the broker's
// lock, never across a wait.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "platform/async/time.h"
#include "src/core/server/relay_auth.h"

namespace app_lib::core::server::agent_messages_route {

// The live key a request presented.
struct RelayGrant {
  relay_auth::SessionIdentity identity;
  platform::async::CancellationToken token;  // cancelled when the broker revokes the key
  relay_auth::Digest digest;
};

struct RelayUpstream {
  std::shared_ptr<relay_auth::RelayAuth> auth;
  relay_auth::MintFn mint;  // turns the session identity into a minted token
};

struct MintedBearer {
  std::shared_ptr<const relay_auth::WipedText> token;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
};
struct PassThroughBearer {
  std::string token;
};

// The bearer of one upstream attempt; sent as "Bearer " + value().
class AttemptBearer {
 public:
  explicit AttemptBearer(std::variant<MintedBearer, PassThroughBearer> v) : v_(std::move(v)) {}
  std::string_view value() const;
  const MintedBearer* minted() const { return std::get_if<MintedBearer>(&v_); }

 private:
  std::variant<MintedBearer, PassThroughBearer> v_;
};

// The key was revoked while the guarded operation waited.
struct Revoked {};

// Route-specific log of a refused request: stage word, route and transport.
struct RefusalSite {
  std::string_view stage;
  std::string_view route;
  std::string_view transport;
};

class UpstreamAuth {
 public:
  static UpstreamAuth relay_key(RelayGrant grant, RelayUpstream upstream);
  static UpstreamAuth pass_through(std::string token);

  bool is_relay_key() const { return grant_ != nullptr; }
  // The relay key was revoked (never for a pass-through token).
  bool is_revoked() const { return grant_ && grant_->token.is_cancelled(); }

  // A cached or freshly minted token (waiting at most 20 seconds), or the pass-through token.
  boost::asio::awaitable<std::expected<AttemptBearer, relay_auth::MintFailure>> bearer() const;
  // Completes when the relay key is revoked; never for a pass-through token.
  boost::asio::awaitable<void> revoked() const;
  // The operation's value, or Revoked when the revocation came first (or is
  // ready at the same time).
  template <typename T>
  boost::asio::awaitable<std::expected<T, Revoked>> guard(boost::asio::awaitable<T> operation) const;
  // Live, or why the key is not.
  std::expected<void, relay_auth::KeyRejection> check() const;

  // After a first 401: drops the cached token the attempt used.
  void reject(const AttemptBearer& bearer) const;
  // After a 401 to the retry: also pauses minting for 30 seconds when the
  // token belongs to the current session epoch.
  void reject_retry(const AttemptBearer& bearer) const;

  void report_refused(const RefusalSite& site, relay_auth::KeyRejection rejection) const;
  // The revocation won a race.
  void report_identity_changed(const RefusalSite& site) const;

 private:
  std::shared_ptr<const RelayGrant> grant_;        // relay key only
  std::shared_ptr<const RelayUpstream> upstream_;  // relay key only
  std::string pass_through_;
};

// Not empty, no byte below 33 and no byte 127 (bytes from 128 up are allowed).
bool is_valid_scoped_token(std::string_view text);

template <typename T>
boost::asio::awaitable<std::expected<T, Revoked>> UpstreamAuth::guard(boost::asio::awaitable<T> operation) const {
  if (!grant_) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      co_return std::expected<void, Revoked>{};
    } else {
      auto value = co_await std::move(operation);
      co_return std::move(value);
    }
  }
  const platform::async::CancellationToken token = grant_->token;
  if (token.is_cancelled()) co_return std::unexpected(Revoked{});
  auto raced = platform::async::race(token.cancelled(), std::move(operation));
  auto first = co_await std::move(raced);
  if (token.is_cancelled() || first.index() == 0) co_return std::unexpected(Revoked{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Revoked>{};
  } else {
    co_return std::move(std::get<1>(first));
  }
}

}  // namespace app_lib::core::server::agent_messages_route
