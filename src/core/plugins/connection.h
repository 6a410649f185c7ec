#pragma once
// A plugin's connected outside account: the token record kept in the secret
// store under "plugin:<id>:__connection", the classification of token
// replies, and a fresh access token for each plugin call, refreshed shortly
// before it expires. Refreshes of one plugin run one at a time and the record
// is read only under that lock, so two calls near expiry make one request.
//
//   auto token = co_await connection::access_token_for(id, declaration, store);
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/sync.h"
#include "src/core/plugins/declarations.h"

namespace app_lib::secret_store {
class SecretStore;
}

namespace app_lib::core::plugins {
// "plugin:<id>:__connection", or "invalid plugin id".
std::expected<std::string, std::string> plugin_connection_key(std::string_view id);
}  // namespace app_lib::core::plugins

namespace app_lib::core::plugins::connection {

inline constexpr std::uint64_t kRefreshSkewSeconds = 60;

enum class ConnectionErrorKind {
  NeedsSetup,
  TemporarilyUnavailable,
  Cancelled,
  Timeout,
  StateMismatch,
  CallbackInvalid,
  BrowserOpenFailed,
  LoopbackBindFailed,
  TokenExchangeFailed,
  StorageFailed,
  ProviderUnsupported,
};

struct ConnectionError {
  ConnectionErrorKind kind;
  std::string detail;  // LoopbackBindFailed only

  std::string_view warning_code() const;
  std::string to_string() const;  // the user text
  bool operator==(const ConnectionError&) const = default;
};

struct StoredConnection {
  std::string provider;
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;
  std::vector<std::string> scopes;
  std::optional<std::string> account_id;
  std::optional<std::string> account_name;
  bool operator==(const StoredConnection&) const = default;
};

// Compact JSON, the seven keys in order.
std::string serialize_stored_connection(const StoredConnection& c);
// The object or the seven-value array; none when unreadable.
std::optional<StoredConnection> parse_stored_connection(std::string_view bytes);

std::expected<std::optional<StoredConnection>, ConnectionError> read_stored_connection_sync(
    std::string_view id, const secret_store::SecretStore& store);
boost::asio::awaitable<std::expected<std::optional<StoredConnection>, ConnectionError>> read_stored_connection(
    std::string id, std::shared_ptr<secret_store::SecretStore> store);
boost::asio::awaitable<std::expected<void, ConnectionError>> persist_connection(
    std::string id, std::shared_ptr<secret_store::SecretStore> store, StoredConnection record);
boost::asio::awaitable<std::expected<void, ConnectionError>> clear_connection(
    std::string id, std::shared_ptr<secret_store::SecretStore> store);

std::shared_ptr<platform::async::Mutex> refresh_lock(const std::string& id);

// The cancel signal of the sign-in that started last, registered as managed
// state at start-up. A trigger before the sign-in waits is kept, so it still
// ends as cancelled.
class ConnectionCancel {
 public:
  using Handle = std::shared_ptr<platform::async::Notify>;
  // Installs a new handle, dropping any earlier one.
  Handle register_flow();
  // Takes the handle out and triggers it; nothing when there is none.
  void cancel();
  // Empties the registry, whatever it holds (a sign-in has ended).
  void clear();
  bool empty() const;

 private:
  mutable std::mutex mu_;
  Handle slot_;
};

bool is_stored_connection_usable(const StoredConnection& c, std::string_view provider_id);
// The members in the order the page reads them.
nlohmann::ordered_json status_from_stored(const ManifestConnection& declaration,
                                          const std::optional<StoredConnection>& stored);

// What the provider's answers may hold, and what of them is kept, each at the
// size a real one has: a token is a few kilobytes, an account's id or name
// some dozens of bytes. An answer past kReplyBytes fails as a transport
// failure; a token, or the scopes together, past kTokenBytes make the token
// reply malformed, so nothing reaches the vault; an id or a name past
// kAccountTextBytes is left out, as one the provider did not send.
inline constexpr std::size_t kReplyBytes = 1024 * 1024;
inline constexpr std::size_t kTokenBytes = 64 * 1024;
inline constexpr std::size_t kAccountTextBytes = 1024;

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};
struct TransportFailure {};

class ConnectionHttp {
 public:
  virtual ~ConnectionHttp() = default;
  virtual boost::asio::awaitable<std::expected<HttpReply, TransportFailure>> post_form(
      std::string url, std::vector<std::pair<std::string, std::string>> form) = 0;
  virtual boost::asio::awaitable<std::expected<HttpReply, TransportFailure>> get_bearer(std::string url,
                                                                                        std::string token) = 0;
};

// Over the application's HTTP client: 15 s per request, no headers of its own.
std::expected<std::unique_ptr<ConnectionHttp>, ConnectionError> live_connection_http();

struct ParsedToken {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::vector<std::string>> scopes;
  std::uint64_t expires_in = 0;
};
std::expected<ParsedToken, ConnectionError> parse_token_response(const HttpReply& reply, bool refresh);

std::optional<std::string> value_to_string(const nlohmann::json* value);
std::uint64_t unix_now();

boost::asio::awaitable<std::expected<std::string, ConnectionError>> access_token_for_with(
    std::string id, ManifestConnection declaration, std::shared_ptr<secret_store::SecretStore> store,
    ConnectionHttp& http, std::uint64_t now);
boost::asio::awaitable<std::expected<std::string, ConnectionError>> access_token_for(
    std::string id, ManifestConnection declaration, std::shared_ptr<secret_store::SecretStore> store);

}  // namespace app_lib::core::plugins::connection
