#pragma once
// Connecting a plugin's outside account in the user's browser: OAuth 2.0
// authorization code with PKCE (S256) and a random state, redirected back to
// a short-lived loopback listener on the provider's fixed ports (8976 to 8979
// for Roblox, the redirect URIs the provider knows). The listener hands the
// first callback's outcome to the waiting sign-in exactly once and answers
// every request with a small page.
//
//   auto status = co_await connection::start_connection(request, std::move(ports));
//   // connected status, or {"code", "message"}
//
// One sign-in at a time is cancellable: `ConnectionCancel` holds the latest
// one's signal. The callback slot's mutex is held only for take-and-send.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/channel.h"
#include "platform/desktop/invoke.h"
#include "src/core/plugins/connection.h"
#include "src/core/server/http_server.h"
#include "src/core/server/http_types.h"

namespace app_lib::core::plugins::connection {

inline constexpr std::chrono::seconds kCallbackWait{300};

// --- The callback listener ------------------------------------------------------------

struct CallbackResult {
  std::string code;
  bool operator==(const CallbackResult&) const = default;
};
using CallbackOutcome = std::expected<CallbackResult, ConnectionError>;

// The query as a form: "+" is a blank, escapes decoded, bad UTF-8 replaced;
// the last "code" and "state" win; "error" or "error_description" marks it.
struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  bool error = false;
};
CallbackQuery parse_callback_query(std::string_view query);
// The state is judged first: a callback without this flow's state is a
// StateMismatch whatever else it carries.
CallbackOutcome decide_callback(const CallbackQuery& query, std::string_view expected_state);

// Shared by every request of one listener; the first callback with the flow's
// state takes the sender.
struct CallbackSlot {
  std::mutex mu;
  std::optional<platform::async::OneshotSender<CallbackOutcome>> sender;
};

// One request: 404 "Not found" off the callback path, else the page of its
// outcome. A callback without the flow's state gets the failure page and is
// not handed on: any page can send one to the fixed ports, and it must not end
// the flow, which keeps waiting for its own callback until its time limit.
server::http::Response handle_callback(std::string_view target, CallbackSlot& slot, std::string_view callback_path,
                                       std::string_view expected_state);

// Serves until dropped; dropping stops accepting (accepted requests finish).
class LoopbackServerHandle {
 public:
  explicit LoopbackServerHandle(std::vector<std::shared_ptr<server::http_server::LocalServer>> servers)
      : servers_(std::move(servers)) {}
  LoopbackServerHandle(LoopbackServerHandle&&) noexcept = default;
  LoopbackServerHandle& operator=(LoopbackServerHandle&&) = delete;
  ~LoopbackServerHandle();

 private:
  std::vector<std::shared_ptr<server::http_server::LocalServer>> servers_;
};
// One server per listener, all answering the one callback.
LoopbackServerHandle spawn_loopback_server(std::vector<server::http_server::Bound> listeners, std::string callback_path,
                                           std::string expected_state, std::shared_ptr<CallbackSlot> slot);

// The callback port on 127.0.0.1 and on ::1, so that a browser resolving
// "localhost" to either reaches this listener and no other account's; IPv4
// alone on a host without IPv6 loopback. Busy on either family: an error, and
// nothing stays bound.
std::expected<std::vector<server::http_server::Bound>, std::error_code> bind_callback_port(std::uint16_t port);

// --- The sign-in ------------------------------------------------------------------------

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode(std::string_view text);
std::string authorization_url(const ProviderConfig& provider, std::string_view redirect_uri,
                              std::string_view code_challenge, std::string_view state);

struct ConnectionFailure {
  std::string code;
  std::string message;
  nlohmann::json to_json() const;
};

using BrowserOpener = std::function<std::expected<void, std::string>(const std::string& url)>;
using HttpFactory = std::function<std::expected<std::unique_ptr<ConnectionHttp>, ConnectionError>()>;

// What the command found before the sign-in starts; the failures are the
// preconditions' texts, checked in this order: id, store root, resolved
// plugin, declaration, secret store.
struct ConnectionRequest {
  std::string id;
  std::expected<std::filesystem::path, std::string> root;
  std::expected<std::shared_ptr<secret_store::SecretStore>, std::string> store;
  ConnectionCancel* cancel = nullptr;  // the managed registry; outlives the sign-in
  BrowserOpener open_browser;
  HttpFactory make_http;  // live_connection_http in the application
};

// The connected status, or the failure object; warnings recorded as it goes.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, ConnectionFailure>> start_connection(
    ConnectionRequest request);

// IPC command `start_plugin_connection`.
void start_plugin_connection_command(platform::desktop::Invoke inv);

}  // namespace app_lib::core::plugins::connection
