/*
 * Runs a plugin's browser sign-in as an OAuth authorization-code flow with PKCE, from the page's
 * command to the stored token record. The command gathers its inputs into a request,
 * start_connection checks them, and run_authorization_flow binds a loopback port, opens the
 * browser and waits for a callback, a cancel or the timeout. The listener's handler and the
 * waiting flow share one CallbackSlot, whose one-shot sender carries the first callback bearing
 * the right state. The order matters: the cancel handle, the sender and the listener must all
 * exist before the browser opens, and the record is written only after the code has been exchanged
 * and a refresh token received.
 */
#include "src/core/plugins/connection_flow.h"

#include <sodium.h>

#include <cstdlib>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "platform/desktop/app.h"
#include "platform/desktop/plugins/opener.h"
#include "platform/json/json_reader.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/auth/oauth_callback.h"
#include "src/core/plugins.h"
#include "src/core/plugins/declarations.h"
#include "src/core/runtime.h"
#include "src/core/utf8.h"
#include "src/secret_store.h"

namespace app_lib::core::plugins::connection {

namespace {

namespace desktop = platform::desktop;
namespace pa = platform::async;
namespace fs = std::filesystem;
using boost::asio::awaitable;
using json = nlohmann::json;
using Kind = ConnectionErrorKind;

// The detail stays empty except for a failed port binding, where it lists the ports tried.
ConnectionError error_of(Kind kind, std::string detail = {}) { return ConnectionError{kind, std::move(detail)}; }

// Rendered on the first call and handed out by reference afterwards. Initialisation of a
// function-local static is thread-safe, so two requests arriving together still build one page.
const std::string& callback_page_ok() {
  static auto& page = *platform::lifetime::keep_until_exit<const std::string>(
      auth::oauth::render_callback_page({.title = "Account connected \xC2\xB7 Quorrel",
                                         .heading = "Account connected",
                                         .body = "Return to Quorrel.",
                                         .secondary = "",
                                         .hint = "Or just close this tab.",
                                         .success = true}));
  return page;
}

const std::string& callback_page_fail() {
  static auto& page = *platform::lifetime::keep_until_exit<const std::string>(
      auth::oauth::render_callback_page({.title = "Connection failed \xC2\xB7 Quorrel",
                                         .heading = "Connection failed",
                                         .body = "Something went wrong.",
                                         .secondary = "Return to Quorrel and try again.",
                                         .hint = "You can close this tab.",
                                         .success = false}));
  return page;
}

// Gives 0 to 15, or -1 for a character that is no hex digit, which form_decode uses to leave a
// malformed escape alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte, a stray "%" stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      // Example: "a%2Bb+c%" becomes "a+b c%". "%2B" is 2 * 16 + 11 = 43, the plus sign, while the
      // last "%" has no two digits after it and is copied.
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Done once over the joined bytes, since one UTF-8 character can arrive as several %XX groups
  // and would look invalid if checked byte by byte.
  return utf8::lossy(out);
}

std::string base64url(const unsigned char* data, std::size_t size) {
  // The length macro counts the closing NUL that sodium_bin2base64 writes: 32 bytes need 43
  // characters plus one. The resize below drops that NUL, so it does not end up inside the URL or
  // the form.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);
  return out;
}

// 32 random bytes give 43 characters, the shortest length PKCE accepts for a verifier. The raw
// bytes are wiped, but the returned text is an ordinary string. sodium_init must have succeeded
// first.
std::string random_token() {
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  std::string out = base64url(raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  return out;
}

std::string challenge_of(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The hash runs over the verifier's 43 characters as sent, not over the 32 bytes behind them,
  // because the provider hashes the text it receives in the token request.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest, sizeof digest);
}

// Stays at the maximum instead of wrapping: with a five below the maximum and b = 10 the result is
// the maximum, where a plain sum would give 4, a time long past. The lifetime comes from the
// provider's reply and can be any size.
std::uint64_t saturating_add_seconds(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The pointer leads into doc and is valid only while doc lives. Null stands for a missing key as
// well as for a document that is no object, so callers need no check of their own.
const json* member(const json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// Empties the cancel registry however the sign-in ends.
struct CancelGuard {
  ConnectionCancel* cancel;
  ~CancelGuard() {
    if (cancel != nullptr) cancel->clear();
  }
};

// All failures found before the flow starts share this one code and differ only in the message.
ConnectionFailure precondition(std::string message) {
  return ConnectionFailure{"connection_precondition_failed", std::move(message)};
}

awaitable<CallbackOutcome> receive_callback(pa::OneshotReceiver<CallbackOutcome>& rx) {
  auto op = rx.recv();
  auto got = co_await std::move(op);
  // The receiver ended without an outcome, so there is no callback to judge and the sign-in fails
  // as an invalid one.
  if (!got) co_return std::unexpected(error_of(Kind::CallbackInvalid));
  co_return std::move(*got);
}

// Steps 2 to 16 of a sign-in; the caller records the warning.
awaitable<std::expected<nlohmann::ordered_json, ConnectionError>> run_authorization_flow(
    std::string id, ManifestConnection declaration, std::shared_ptr<secret_store::SecretStore> store,
    ConnectionCancel* cancel, BrowserOpener open_browser, HttpFactory make_http) {
  auto provider = provider_config(declaration.provider);
  if (!provider) co_return std::unexpected(error_of(Kind::ProviderUnsupported));
  auto http = make_http();
  if (!http) co_return std::unexpected(error_of(Kind::TokenExchangeFailed));

  // Registered before the slow steps, so a cancel during port binding or browser start is kept by
  // the signal and ends the wait as soon as it begins. The guard comes right after, so every
  // return from here on empties the registry.
  ConnectionCancel::Handle cancel_signal = cancel->register_flow();
  CancelGuard guard{cancel};

  // A negative result means failure; libsodium returns 1 when it was already initialised, which is
  // fine here.
  if (sodium_init() < 0) co_return std::unexpected(error_of(Kind::TokenExchangeFailed));
  const std::string verifier = random_token();
  const std::string challenge = challenge_of(verifier);
  const std::string state = random_token();

  std::optional<std::vector<server::http_server::Bound>> bound;
  // Ports are tried in the provider's order and the first that binds is used. If none does, the
  // error names them all, for example "8001, 8002".
  for (std::uint16_t port : provider->callback_ports) {
    auto attempt = bind_callback_port(port);
    if (attempt) {
      bound.emplace(std::move(*attempt));
      break;
    }
  }
  if (!bound) {
    std::string ports;
    for (std::uint16_t port : provider->callback_ports) ports += (ports.empty() ? "" : ", ") + std::to_string(port);
    co_return std::unexpected(error_of(Kind::LoopbackBindFailed, ports));
  }
  // Built from the port that was really bound and read before bound is moved into the listener.
  // The same string is sent again in the token exchange, where the provider expects it to match.
  const std::string redirect_uri =
      fmt::format("http://{}:{}{}", provider->redirect_host, bound->front().port, provider->redirect_path);
  const std::string url = authorization_url(*provider, redirect_uri, challenge, state);

  auto [tx, rx] = pa::oneshot<CallbackOutcome>();
  auto slot = std::make_shared<CallbackSlot>();
  // The sender must be in place before the listener starts, or an early callback would find an
  // empty slot and its outcome would be lost.
  slot->sender.emplace(std::move(tx));
  std::optional<LoopbackServerHandle> listener;
  listener.emplace(spawn_loopback_server(std::move(*bound), provider->redirect_path, state, slot));

  // The listener is already serving here, since a browser with a live session may redirect back at
  // once. On failure the return destroys the listener handle, which stops the servers.
  if (auto opened = open_browser(url); !opened) co_return std::unexpected(error_of(Kind::BrowserOpenFailed));

  auto cancelled = cancel_signal->notified();
  // The result has three layers: index 0 means the cancel signal won, an empty value at index 1
  // means kCallbackWait ran out, and otherwise the callback's own outcome is inside, which may
  // itself be an error.
  auto waiting = pa::race(cancelled.wait(), pa::with_timeout(kCallbackWait, receive_callback(rx)));
  auto won = co_await std::move(waiting);
  if (won.index() == 0) co_return std::unexpected(error_of(Kind::Cancelled));
  auto& timed = std::get<1>(won);
  if (!timed) co_return std::unexpected(error_of(Kind::Timeout));
  CallbackOutcome& delivered = *timed;
  if (!delivered) co_return std::unexpected(std::move(delivered.error()));
  const std::string code = std::move(delivered->code);

  std::vector<std::pair<std::string, std::string>> form;
  form.emplace_back("grant_type", "authorization_code");
  form.emplace_back("client_id", provider->client_id);
  form.emplace_back("code", code);
  // The verifier leaves the process only now. The browser URL carried just its hash, so a code
  // picked up from the redirect cannot be exchanged without it.
  form.emplace_back("code_verifier", verifier);
  form.emplace_back("redirect_uri", redirect_uri);
  auto exchanging = (*http)->post_form(provider->token_url, std::move(form));
  auto reply = co_await std::move(exchanging);
  // Only a transport failure counts as temporary. A reply with any HTTP status goes to
  // parse_token_response, which decides what it means.
  if (!reply) co_return std::unexpected(error_of(Kind::TemporarilyUnavailable));
  auto token = parse_token_response(*reply, /*refresh=*/false);
  if (!token) co_return std::unexpected(std::move(token.error()));

  std::optional<std::string> account_id, account_name;
  // The account's id and name are optional. A failed request, a status of 400 or more or an
  // unreadable body leaves both empty and the sign-in goes on.
  auto asking = (*http)->get_bearer(provider->userinfo_url, token->access_token);
  auto userinfo = co_await std::move(asking);
  if (userinfo && userinfo->status < 400) {
    const json doc =
        platform::json::parse_or_discarded(userinfo->body, nullptr, {.max_values = platform::json::kSmallReplyValues});
    if (!doc.is_discarded()) {
      account_id = value_to_string(member(doc, "sub"));
      account_name = value_to_string(member(doc, "preferred_username"));
      // Shown to the page and kept in the vault: one far past a real one is left out.
      for (auto* text : {&account_id, &account_name}) {
        if (*text && (*text)->size() > kAccountTextBytes) text->reset();
      }
    }
  }
  // A first sign-in must bring a refresh token, as the stored record could not be renewed without
  // one. Nothing has been stored yet, so any earlier record stays as it was.
  if (!token->refresh_token || token->refresh_token->empty()) {
    co_return std::unexpected(error_of(Kind::TokenExchangeFailed));
  }
  StoredConnection record;
  record.provider = provider->id;
  record.access_token = token->access_token;
  record.refresh_token = *token->refresh_token;
  // The reply gives a lifetime and the record keeps a point in time: received at second 1000 with
  // 3600 to live, it expires at 4600.
  record.expires_at = saturating_add_seconds(unix_now(), token->expires_in);
  record.scopes = token->scopes.value_or(std::vector<std::string>{});
  record.account_id = std::move(account_id);
  record.account_name = std::move(account_name);

  // The callback has done its work, so the port is given up and the registry emptied before the
  // vault write. A cancel arriving from here on finds no handle.
  listener.reset();
  cancel->clear();
  // The record is passed as a copy because the status below is built from it. The page is told of
  // a connection only once the write has succeeded.
  auto persisting = persist_connection(id, std::move(store), record);
  auto persisted = co_await std::move(persisting);
  if (!persisted) co_return std::unexpected(error_of(Kind::StorageFailed));
  co_return status_from_stored(declaration, record);
}

// Wraps a finished response as the awaitable the server's dispatch returns; handle_callback itself
// never waits.
awaitable<server::http::Response> respond(server::http::Response response) { co_return response; }

// `keep` holds the cancel registry for the sign-in's whole life.
awaitable<void> answer_start(desktop::Resolver resolver, std::shared_ptr<ConnectionCancel> keep,
                             ConnectionRequest request) {
  auto flow = start_connection(std::move(request));
  auto done = co_await std::move(flow);
  if (done) {
    // As text: a JSON value would reach the page with its members sorted.
    resolver.resolve_text(desktop::JsonText{done->dump()});
  } else {
    resolver.reject(done.error().to_json());
  }
  // The request holds the registry as a raw pointer, so this reference may be dropped only after
  // the flow has ended.
  keep.reset();
}

}  // namespace

// --- Callback listener ---------------------------------------------------------------

CallbackQuery parse_callback_query(std::string_view query) {
  // Example: "code=a%2Bb&state=s&&error" gives code "a+b", state "s" and the error flag. The empty
  // piece is skipped, a name without "=" has an empty value, and of a repeated name the last one
  // counts. Splitting comes before decoding, so an encoded "&" stays inside its value.
  CallbackQuery out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string name = form_decode(piece.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    if (name == "code") {
      out.code = value;
    } else if (name == "state") {
      out.state = value;
    } else if (name == "error" || name == "error_description") {
      out.error = true;
    }
  }
  return out;
}

// The state is compared first, so a request without the expected state is a mismatch whatever else
// it carries. handle_callback relies on this to tell a foreign request from the provider's
// refusal, which has the right state and ends the sign-in.
CallbackOutcome decide_callback(const CallbackQuery& query, std::string_view expected_state) {
  if (!query.state || *query.state != expected_state) return std::unexpected(error_of(Kind::StateMismatch));
  if (query.error) return std::unexpected(error_of(Kind::CallbackInvalid));
  if (!query.code || query.code->empty()) return std::unexpected(error_of(Kind::CallbackInvalid));
  return CallbackResult{*query.code};
}

server::http::Response handle_callback(std::string_view target, CallbackSlot& slot, std::string_view callback_path,
                                       std::string_view expected_state) {
  server::http::Response resp;
  const auto q = target.find('?');
  // The path must match exactly. A browser's side request, such as one for a favicon, gets a 404
  // and leaves the slot alone.
  if (target.substr(0, q) != callback_path) {
    resp.status = 404;
    resp.body = "Not found";
    return resp;
  }
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  CallbackOutcome outcome = decide_callback(parse_callback_query(query), expected_state);
  const bool ok = outcome.has_value();
  // A callback with a wrong or missing state is answered with the failure page but does not use up
  // the sender, so the real one can still arrive. Any callback with the right state ends the wait,
  // even when it reports an error.
  const bool ours = ok || outcome.error().kind != Kind::StateMismatch;
  std::optional<pa::OneshotSender<CallbackOutcome>> sender;
  if (ours) {
    std::lock_guard lock(slot.mu);
    // Taking the sender out under the lock lets exactly one request deliver, even if the IPv4 and
    // IPv6 listeners are hit together. A reloaded page finds the slot empty and only gets its page
    // again.
    sender.swap(slot.sender);
    if (sender) (void)sender->send(std::move(outcome));
  }
  resp.status = ok ? 200 : 400;
  // The success page means the callback was accepted. The token exchange comes after it and can
  // still fail, which only the application shows.
  resp.body = ok ? callback_page_ok() : callback_page_fail();
  resp.header("content-type", "text/html; charset=utf-8");
  return resp;
}

LoopbackServerHandle::~LoopbackServerHandle() {
  if (servers_.empty()) return;
  // Accepted requests finish on their own; the sign-in does not wait for them.
  auto servers = std::move(servers_);
  (void)async_runtime().spawn_blocking([servers] {
    for (const auto& server : servers) server->shutdown(std::chrono::milliseconds(2000));
  });
}

LoopbackServerHandle spawn_loopback_server(std::vector<server::http_server::Bound> listeners, std::string callback_path,
                                           std::string expected_state, std::shared_ptr<CallbackSlot> slot) {
  // Each listener gets a copy of this handler, and all copies share the one slot. Holding it by
  // shared pointer keeps it alive for a request that finishes after the sign-in is gone.
  // handle_callback runs to its end before the coroutine is made, so its views into the request do
  // not outlive the call.
  auto dispatch = [slot, callback_path = std::move(callback_path), expected_state = std::move(expected_state)](
                      server::http::Request& request, const server::http_server::LocalServerContext&) {
    return respond(handle_callback(request.target, *slot, callback_path, expected_state));
  };
  std::vector<std::shared_ptr<server::http_server::LocalServer>> servers;
  for (auto& listener : listeners) {
    servers.push_back(server::http_server::LocalServer::serve(
        std::move(listener), server::http_server::LocalServerContext{}, server::http_server::ServerLimits{}, dispatch));
  }
  return LoopbackServerHandle(std::move(servers));
}

// IPv4 is required. IPv6 is bound as well because a host name such as localhost may resolve to
// either address.
std::expected<std::vector<server::http_server::Bound>, std::error_code> bind_callback_port(std::uint16_t port) {
  auto executor = async_runtime().executor();
  auto v4 = server::http_server::bind_addr(executor, fmt::format("127.0.0.1:{}", port));
  if (!v4) return std::unexpected(v4.error());
  std::vector<server::http_server::Bound> bound;
  bound.push_back(std::move(*v4));
  auto v6 = server::http_server::bind_addr(executor, fmt::format("[::1]:{}", port));
  if (v6) {
    bound.push_back(std::move(*v6));
  } else if (v6.error() != std::errc::address_not_available && v6.error() != std::errc::address_family_not_supported) {
    return std::unexpected(v6.error());
  }
  return bound;
}

// --- Sign-in -------------------------------------------------------------------------

std::string percent_encode(std::string_view text) {
  std::string out;
  // Read as unsigned, so a byte above 127 formats as two hex digits and not as a negative number.
  // A blank becomes "%20", and a two-byte character such as C3 A9 becomes "%C3%A9".
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string authorization_url(const ProviderConfig& provider, std::string_view redirect_uri,
                              std::string_view code_challenge, std::string_view state) {
  // Scopes "a" and "b" are joined to "a b" and then encoded as "a%20b". The authorize URL is
  // inserted as it is and followed by "?", so it must not bring a query of its own.
  std::string scopes;
  for (const auto& s : provider.scopes) scopes += (scopes.empty() ? "" : " ") + s;
  return fmt::format(
      "{}?response_type=code&client_id={}&redirect_uri={}&scope={}&code_challenge={}&code_challenge_method=S256&"
      "state={}",
      provider.authorize_url, percent_encode(provider.client_id), percent_encode(redirect_uri), percent_encode(scopes),
      percent_encode(code_challenge), percent_encode(state));
}

json ConnectionFailure::to_json() const { return json{{"code", code}, {"message", message}}; }

// Checks run from the id to the store, and the first failure is returned without recording a
// warning. Root and store arrive as results carrying their own error, so a failed lookup in the
// command is reported here in the same form as the other preconditions.
awaitable<std::expected<nlohmann::ordered_json, ConnectionFailure>> start_connection(ConnectionRequest request) {
  if (!is_valid_plugin_id(request.id)) co_return std::unexpected(precondition("invalid plugin id"));
  if (!request.root) co_return std::unexpected(precondition(request.root.error()));
  auto call = resolve_plugin_call(*request.root, request.id);
  if (!call) co_return std::unexpected(precondition("Plugin is not installed or its manifest is invalid"));
  if (!call->connection) co_return std::unexpected(precondition("Plugin does not declare a connection"));
  if (!request.store) co_return std::unexpected(precondition(request.store.error()));

  // The id is copied and not moved, as the warning below still needs it after the flow has ended.
  auto flow = run_authorization_flow(request.id, *call->connection, *request.store, request.cancel,
                                     std::move(request.open_browser), std::move(request.make_http));
  auto done = co_await std::move(flow);
  if (done) co_return std::move(*done);
  capture_store_warning(done.error().warning_code(), request.id);
  co_return std::unexpected(ConnectionFailure{std::string(done.error().warning_code()), done.error().to_string()});
}

void start_plugin_connection_command(desktop::Invoke inv) {
  auto id = desktop::arg<std::string>(inv, "id");
  if (!id) return inv.resolver.reject(json(id.error()));
  auto cancel = desktop::state<ConnectionCancel>(inv, "cancel");
  if (!cancel) return inv.resolver.reject(json(cancel.error()));
  const desktop::AppHandle app = inv.app();
  // The empty store error is only a placeholder for construction; both branches below replace it.
  ConnectionRequest request{.id = std::move(*id), .root = plugins_root(app), .store = std::unexpected(std::string())};
  auto state = app.try_state<secret_store::SecretStoreState>();
  auto store = state ? state->store() : nullptr;
  if (store) {
    request.store = std::move(store);
  } else {
    request.store = std::unexpected(state ? state->unavailable_error() : std::string("secret store is unavailable"));
  }
  request.cancel = cancel->get();
  auto opener = app.plugin_as<desktop::plugins::OpenerPlugin>("opener");
  // The opener is captured by value because the flow calls this after the command has returned.
  // Having none fails the sign-in as a browser that did not open.
  request.open_browser = [opener](const std::string& url) -> std::expected<void, std::string> {
    if (!opener) return std::unexpected(std::string("no system opener"));
    return opener->open_url(url);
  };
  request.make_http = [] { return live_connection_http(); };
  // The shared registry goes along with the request, which holds only a raw pointer to it, so it
  // stays alive until the flow has answered.
  async_runtime().spawn(answer_start(inv.resolver, *cancel, std::move(request)));
}

}  // namespace app_lib::core::plugins::connection
