/*
 * Keeps a plugin's provider sign-in as one JSON record in the secret store and hands out an access
 * token from it, refreshed when it is close to expiry. A token request takes the plugin's lock,
 * reads the record, and either returns the stored token or posts the refresh token to the
 * provider, checks the reply and saves the updated record before answering. The coroutines do
 * their store work on the blocking pool, and HTTP goes through an interface so that callers can
 * supply their own. A separate slot holds the sign-in flow that can currently be cancelled.
 * Failures travel as an error kind, which maps to a fixed warning code and a message.
 */
#include "src/core/plugins/connection.h"

#include <chrono>
#include <limits>
#include <map>
#include <mutex>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "platform/json/json_reader.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/http/http_client.h"
#include "src/core/log.h"
#include "src/core/plugins.h"
#include "src/core/runtime.h"
#include "src/core/strict_json.h"
#include "src/secret_store.h"

namespace app_lib::core::plugins {

std::expected<std::string, std::string> plugin_connection_key(std::string_view id) {
  // The id is checked before it goes into the key: "roblox" gives "plugin:roblox:__connection".
  if (!is_valid_plugin_id(id)) return std::unexpected(std::string("invalid plugin id"));
  return fmt::format("plugin:{}:__connection", id);
}

}  // namespace app_lib::core::plugins

namespace app_lib::core::plugins::connection {

namespace pa = platform::async;
using boost::asio::awaitable;
using nlohmann::json;

namespace {

// Leaves the detail empty, which suits every kind except the failed port binding, whose message
// appends it.
std::unexpected<ConnectionError> fail(ConnectionErrorKind kind) { return std::unexpected(ConnectionError{kind, {}}); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing with the maximum minus `b` keeps the check itself from wrapping. With `a` ten below
  // the maximum and `b` 60, the result is the maximum instead of 49, so a huge lifetime can't turn
  // into a time in the past.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// An empty array passes.
bool is_string_list(const json& v) {
  if (!v.is_array()) return false;
  for (const json& e : v) {
    if (!e.is_string()) return false;
  }
  return true;
}

// Call this only after `is_string_list` has accepted the value, since `get` throws on an element
// that isn't a string.
std::vector<std::string> string_list(const json& v) {
  std::vector<std::string> out;
  for (const json& e : v) out.push_back(e.get<std::string>());
  return out;
}

// Reads an object with these keys, or an array with every value in this
// order; `at[i]` is null when absent.
std::optional<std::vector<const json*>> fields(const json& v, std::initializer_list<std::string_view> keys) {
  // The pointers lead into `v`, so the parsed document must outlive them. Keys that aren't asked
  // for are ignored.
  std::vector<const json*> at(keys.size(), nullptr);
  if (v.is_object()) {
    std::size_t i = 0;
    for (std::string_view k : keys) {
      if (auto it = v.find(k); it != v.end()) at[i] = &*it;
      ++i;
    }
  } else if (v.is_array() && v.size() == keys.size()) {
    // An array has no names to go by, so it is accepted only when its length equals the number of
    // keys, and its position decides which field a value is.
    for (std::size_t i = 0; i < v.size(); ++i) at[i] = &v[i];
  } else {
    return std::nullopt;
  }
  return at;
}

// Secret-store access runs on the blocking pool so that runtime workers never
// wait on the vault. Not a coroutine itself: GCC 12 mishandles a lambda
// passed by value into a coroutine frame.
template <class F>
auto start_blocking(F f) {
  // Uses the runtime the caller is already on, and the app's shared one when there is none.
  auto handle = pa::Handle::try_current().value_or(async_runtime());
  return handle.spawn_blocking(std::move(f));
}

std::string form_encode(std::string_view s) {
  std::string out;
  // Works on unsigned bytes, so a non-ASCII character becomes one escape for each UTF-8 byte: "é"
  // turns into "%C3%A9". A space becomes "%20" rather than "+", and a literal "+" becomes "%2B".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Shares one client between the form post and the bearer request; both end in `send`, which bounds
// the kept reply and turns failures into a single type.
class LiveConnectionHttp final : public ConnectionHttp {
 public:
  explicit LiveConnectionHttp(std::shared_ptr<http::Client> client) : client_(std::move(client)) {}

  awaitable<std::expected<HttpReply, TransportFailure>> post_form(
      std::string url, std::vector<std::pair<std::string, std::string>> form) override {
    http::Request req{.method = "POST", .url = std::move(url)};
    for (const auto& [name, value] : form) {
      // The separator goes in front of each pair but the first, giving "a=1&b=2".
      if (!req.body.empty()) req.body += '&';
      req.body += form_encode(name) + "=" + form_encode(value);
    }
    req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    co_return co_await send(std::move(req));
  }

  awaitable<std::expected<HttpReply, TransportFailure>> get_bearer(std::string url, std::string token) override {
    http::Request req{.method = "GET", .url = std::move(url)};
    // The token travels in a header, which keeps it out of the URL.
    req.headers.push_back({"Authorization", "Bearer " + token});
    co_return co_await send(std::move(req));
  }

 private:
  awaitable<std::expected<HttpReply, TransportFailure>> send(http::Request req) {
    req.accept_encoding = false;
    http::Result r =
        co_await client_->async_send(std::move(req), http::BodyLimit::kept(kReplyBytes), boost::asio::use_awaitable);
    if (!r) {
      // The failure reaches the flow without its detail: the log keeps what
      // ended the request (a bound the provider passed among them).
      log::warn(kLogTarget, "[plugins] connection request to the provider failed: {}", r.error().message);
      co_return std::unexpected(TransportFailure{});
    }
    // The status is passed on without being judged; for token replies `parse_token_response` does
    // that, since an error status can come with a body that explains it.
    co_return HttpReply{static_cast<std::uint16_t>(r->status), std::move(r->body)};
  }
  std::shared_ptr<http::Client> client_;
};

}  // namespace

std::string_view ConnectionError::warning_code() const {
  // There is no default case, so a compiler that checks enum switches can point out a new kind
  // without a code. The return after the switch covers a value outside the enum.
  switch (kind) {
    case ConnectionErrorKind::NeedsSetup: return "connection_needs_setup";
    case ConnectionErrorKind::TemporarilyUnavailable: return "connection_temporarily_unavailable";
    case ConnectionErrorKind::Cancelled: return "connection_cancelled";
    case ConnectionErrorKind::Timeout: return "connection_timeout";
    case ConnectionErrorKind::StateMismatch: return "connection_state_mismatch";
    case ConnectionErrorKind::CallbackInvalid: return "connection_callback_invalid";
    case ConnectionErrorKind::BrowserOpenFailed: return "connection_browser_open_failed";
    case ConnectionErrorKind::LoopbackBindFailed: return "connection_loopback_bind_failed";
    case ConnectionErrorKind::TokenExchangeFailed: return "connection_token_exchange_failed";
    case ConnectionErrorKind::StorageFailed: return "connection_storage_failed";
    case ConnectionErrorKind::ProviderUnsupported: return "connection_provider_unsupported";
  }
  return "connection_token_exchange_failed";
}

std::string ConnectionError::to_string() const {
  switch (kind) {
    case ConnectionErrorKind::NeedsSetup: return "Plugin connection needs setup";
    case ConnectionErrorKind::TemporarilyUnavailable: return "Plugin connection is temporarily unavailable";
    case ConnectionErrorKind::Cancelled: return "Plugin connection flow was cancelled";
    // The five minutes are fixed text, not taken from a constant, so a change to the flow's limit
    // has to be repeated here.
    case ConnectionErrorKind::Timeout: return "Plugin connection flow timed out after 5 minutes";
    case ConnectionErrorKind::StateMismatch: return "Plugin connection callback state mismatch";
    case ConnectionErrorKind::CallbackInvalid: return "Plugin connection callback was invalid";
    case ConnectionErrorKind::BrowserOpenFailed: return "Plugin connection could not open the browser";
    // The one message that uses `detail`.
    case ConnectionErrorKind::LoopbackBindFailed: return "Plugin connection could not bind callback ports: " + detail;
    case ConnectionErrorKind::TokenExchangeFailed: return "Plugin connection token exchange failed";
    case ConnectionErrorKind::StorageFailed: return "Plugin connection storage is unavailable";
    case ConnectionErrorKind::ProviderUnsupported: return "Plugin connection provider is unsupported";
  }
  return "Plugin connection token exchange failed";
}

std::string serialize_stored_connection(const StoredConnection& c) {
  // Written by hand so the keys keep their order; nlohmann sorts them.
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v).dump() : std::string("null"); };
  // Doubled braces are literal ones to fmt. Each string goes through `dump`, which quotes and
  // escapes it and throws on text that isn't valid UTF-8. A missing account id or name is written
  // as null, which the parser reads back as absent.
  return fmt::format(
      R"({{"provider":{},"access_token":{},"refresh_token":{},"expires_at":{},"scopes":{},"account_id":{},"account_name":{}}})",
      json(c.provider).dump(), json(c.access_token).dump(), json(c.refresh_token).dump(), c.expires_at,
      json(c.scopes).dump(), opt(c.account_id), opt(c.account_name));
}

std::optional<StoredConnection> parse_stored_connection(std::string_view bytes) {
  auto v = strict_json::parse_top_level_all_unique(bytes);
  if (!v) return std::nullopt;
  auto at =
      fields(*v, {"provider", "access_token", "refresh_token", "expires_at", "scopes", "account_id", "account_name"});
  if (!at) return std::nullopt;
  const auto& f = *at;
  // The first five fields are required; the two account fields may be missing.
  for (int i = 0; i < 5; ++i) {
    if (f[i] == nullptr) return std::nullopt;
  }
  // nlohmann stores a non-negative integer as unsigned, so an expiry of 0 or 4600 passes while -1
  // and 1.5 make the record unreadable.
  if (!f[0]->is_string() || !f[1]->is_string() || !f[2]->is_string() || !f[3]->is_number_unsigned() ||
      !is_string_list(*f[4])) {
    return std::nullopt;
  }
  StoredConnection c{.provider = f[0]->get<std::string>(),
                     .access_token = f[1]->get<std::string>(),
                     .refresh_token = f[2]->get<std::string>(),
                     .expires_at = f[3]->get<std::uint64_t>(),
                     .scopes = string_list(*f[4])};
  // Missing and null both leave the account field empty, but a value of another type rejects the
  // whole record.
  for (int i : {5, 6}) {
    if (f[i] == nullptr || f[i]->is_null()) continue;
    if (!f[i]->is_string()) return std::nullopt;
    (i == 5 ? c.account_id : c.account_name) = f[i]->get<std::string>();
  }
  return c;
}

// Keeps three outcomes apart: a store that fails is a storage error, a key with no value is a
// success holding nothing, and a value that can't be parsed asks for a new sign-in.
std::expected<std::optional<StoredConnection>, ConnectionError> read_stored_connection_sync(
    std::string_view id, const secret_store::SecretStore& store) {
  auto key = plugin_connection_key(id);
  if (!key) return fail(ConnectionErrorKind::NeedsSetup);
  auto value = store.get(*key);
  if (!value) return fail(ConnectionErrorKind::StorageFailed);
  if (!value->has_value()) return std::optional<StoredConnection>{};
  const auto& bytes = **value;
  // The view points into `value`, which stays alive until the parse has copied what it needs.
  auto record = parse_stored_connection(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!record) return fail(ConnectionErrorKind::NeedsSetup);
  return record;
}

awaitable<std::expected<std::optional<StoredConnection>, ConnectionError>> read_stored_connection(
    std::string id, std::shared_ptr<secret_store::SecretStore> store) {
  // A bad id is refused before a job is started, with the same error the synchronous read gives.
  if (!plugin_connection_key(id)) co_return fail(ConnectionErrorKind::NeedsSetup);
  // The job has its own copies of the id and the store pointer, so it doesn't depend on this
  // coroutine's frame.
  auto job = start_blocking([id, store] { return read_stored_connection_sync(id, *store); });
  auto got = co_await job.join();
  // This is the job itself failing to deliver a result; an error of the read is inside `*got` and
  // passes through unchanged.
  if (!got) co_return fail(ConnectionErrorKind::StorageFailed);
  co_return std::move(*got);
}

awaitable<std::expected<void, ConnectionError>> persist_connection(std::string id,
                                                                   std::shared_ptr<secret_store::SecretStore> store,
                                                                   StoredConnection record) {
  auto key = plugin_connection_key(id);
  // A bad id counts as a storage failure when writing or clearing, whereas reading reports it as
  // needing setup.
  if (!key) co_return fail(ConnectionErrorKind::StorageFailed);
  auto bytes = secret_store::to_bytes(serialize_stored_connection(record));
  // The store's answer is reduced to yes or no on the pool, so its error text goes no further.
  auto job = start_blocking([key = *key, store, bytes] { return store->set(key, bytes).has_value(); });
  auto done = co_await job.join();
  if (!done || !*done) co_return fail(ConnectionErrorKind::StorageFailed);
  co_return std::expected<void, ConnectionError>{};
}

awaitable<std::expected<void, ConnectionError>> clear_connection(std::string id,
                                                                 std::shared_ptr<secret_store::SecretStore> store) {
  auto key = plugin_connection_key(id);
  if (!key) co_return fail(ConnectionErrorKind::StorageFailed);
  // As with saving, a job that didn't finish and a store that refused give the same error.
  auto job = start_blocking([key = *key, store] { return store->clear(key).has_value(); });
  auto done = co_await job.join();
  if (!done || !*done) co_return fail(ConnectionErrorKind::StorageFailed);
  co_return std::expected<void, ConnectionError>{};
}

// Returns the same mutex for the same id. The inner guard covers just the map lookup and is
// released on return; the returned mutex is the one held across awaits. Entries are never removed,
// so ids should be validated before they get here.
std::shared_ptr<pa::Mutex> refresh_lock(const std::string& id) {
  static std::mutex guard;
  static auto& locks = *platform::lifetime::keep_until_exit<std::map<std::string, std::shared_ptr<pa::Mutex>>>();
  std::lock_guard lock(guard);
  auto& m = locks[id];
  // `operator[]` inserts a null pointer for an id seen for the first time, and it is filled while
  // the guard is still held, so two callers can't create different mutexes.
  if (!m) m = std::make_shared<pa::Mutex>();
  return m;
}

// There is one slot, so a new flow replaces the one before it. The earlier flow still owns its
// handle, but `cancel` no longer reaches it.
ConnectionCancel::Handle ConnectionCancel::register_flow() {
  auto handle = std::make_shared<pa::Notify>();
  std::lock_guard lock(mu_);
  slot_ = handle;
  return handle;
}

void ConnectionCancel::cancel() {
  Handle taken;
  {
    std::lock_guard lock(mu_);
    // Taking the handle out makes a second cancel do nothing, as does a cancel with no flow
    // waiting. The flow is notified after the lock is released, so it may use this object straight
    // away.
    taken = std::exchange(slot_, nullptr);
  }
  if (taken) taken->notify_one();
}

// Empties the slot without notifying anyone, for a flow that has ended by itself.
void ConnectionCancel::clear() {
  std::lock_guard lock(mu_);
  slot_.reset();
}

bool ConnectionCancel::empty() const {
  std::lock_guard lock(mu_);
  return slot_ == nullptr;
}

// Expiry is left out on purpose of the check's result: an expired access token can still be
// renewed. A record with an empty refresh token is unusable even while its access token is valid.
bool is_stored_connection_usable(const StoredConnection& c, std::string_view provider_id) {
  return c.provider == provider_id && !c.access_token.empty() && !c.refresh_token.empty();
}

// Builds the status from the declaration and the account fields alone, so no token gets into it.
// The help link and the account are omitted when absent rather than sent as null, and the ordered
// type keeps the members in the order they are added.
nlohmann::ordered_json status_from_stored(const ManifestConnection& d, const std::optional<StoredConnection>& stored) {
  nlohmann::ordered_json out = {{"name", d.name}, {"label", d.label}, {"provider", d.provider}};
  if (d.help_url) out["helpUrl"] = *d.help_url;
  // A record saved for a different provider shows as not connected, which happens when the
  // plugin's declaration has changed provider.
  const bool connected = stored && is_stored_connection_usable(*stored, d.provider);
  out["connected"] = connected;
  if (connected && (stored->account_id || stored->account_name)) {
    auto account = nlohmann::ordered_json::object();
    if (stored->account_id) account["id"] = *stored->account_id;
    if (stored->account_name) account["name"] = *stored->account_name;
    out["account"] = std::move(account);
  }
  return out;
}

std::expected<std::unique_ptr<ConnectionHttp>, ConnectionError> live_connection_http() {
  http::ClientOptions options;
  options.user_agent.clear();
  // A refresh posts while holding the plugin's lock, so this bound also limits how long that
  // request keeps other callers of the same plugin waiting.
  options.timeouts.total = std::chrono::seconds(15);
  auto client = http::Client::create(async_runtime().executor(), std::move(options));
  if (!client) return fail(ConnectionErrorKind::TokenExchangeFailed);
  return std::make_unique<LiveConnectionHttp>(std::move(client));
}

std::expected<ParsedToken, ConnectionError> parse_token_response(const HttpReply& reply, bool refresh) {
  // Judged before the body is read, because an overloaded server may answer with something other
  // than JSON: a 503 with an HTML page is a temporary failure, not a failed exchange.
  if (reply.status == 0 || reply.status == 408 || reply.status == 429 || reply.status >= 500) {
    return fail(ConnectionErrorKind::TemporarilyUnavailable);
  }
  auto v = strict_json::parse_top_level_all_unique(reply.body, {.max_values = platform::json::kSmallReplyValues});
  if (!v) return fail(ConnectionErrorKind::TokenExchangeFailed);
  auto at = fields(*v, {"access_token", "refresh_token", "expires_in", "scope", "scopes", "error"});
  if (!at) return fail(ConnectionErrorKind::TokenExchangeFailed);
  // A copy of the pointers, so that the loop can blank the null fields without changing the parsed
  // document.
  auto f = *at;
  for (auto& field : f) {
    if (field != nullptr && field->is_null()) field = nullptr;  // null reads as absent
  }
  // These are the access token, the refresh token, the single-string scope and the error; each may
  // be absent but must be a string when present.
  for (int i : {0, 1, 3, 5}) {
    if (f[i] != nullptr && !f[i]->is_string()) return fail(ConnectionErrorKind::TokenExchangeFailed);
  }
  // A lifetime of 3600 is accepted; "3600" in quotes, -1 and 3600.5 are not.
  if (f[2] != nullptr && !f[2]->is_number_unsigned()) return fail(ConnectionErrorKind::TokenExchangeFailed);
  if (f[4] != nullptr && !is_string_list(*f[4])) return fail(ConnectionErrorKind::TokenExchangeFailed);
  // The error field comes before the status check, since OAuth providers send it with a 4xx
  // status. A 400 with "invalid_grant" asks for a new sign-in during a refresh, but is an ordinary
  // failed exchange otherwise.
  if (f[5] != nullptr) {
    const std::string error = f[5]->get<std::string>();
    if (refresh && error == "invalid_grant") return fail(ConnectionErrorKind::NeedsSetup);
    if (error == "server_error" || error == "temporarily_unavailable") {
      return fail(ConnectionErrorKind::TemporarilyUnavailable);
    }
    return fail(ConnectionErrorKind::TokenExchangeFailed);
  }
  if (reply.status < 200 || reply.status > 299) return fail(ConnectionErrorKind::TokenExchangeFailed);
  // The lifetime is required along with the token, because without it no expiry could be stored.
  if (f[0] == nullptr || f[0]->get<std::string>().empty() || f[2] == nullptr) {
    return fail(ConnectionErrorKind::TokenExchangeFailed);
  }
  // A token of exactly `kTokenBytes` still passes.
  if (f[0]->get_ref<const std::string&>().size() > kTokenBytes ||
      (f[1] != nullptr && f[1]->get_ref<const std::string&>().size() > kTokenBytes)) {
    return fail(ConnectionErrorKind::TokenExchangeFailed);
  }
  // The list takes precedence over the single string, as it does below. It is measured as JSON
  // text, quotes and commas included, so the list of "a" and "b" counts nine bytes.
  const std::size_t scope_bytes = f[4] != nullptr   ? f[4]->dump().size()
                                  : f[3] != nullptr ? f[3]->get_ref<const std::string&>().size()
                                                    : 0;
  if (scope_bytes > kTokenBytes) return fail(ConnectionErrorKind::TokenExchangeFailed);
  ParsedToken token{.access_token = f[0]->get<std::string>(), .expires_in = f[2]->get<std::uint64_t>()};
  // Left unset when the provider sent none, which tells a refresh to keep the token it already
  // has.
  if (f[1] != nullptr) token.refresh_token = f[1]->get<std::string>();
  if (f[4] != nullptr) {
    token.scopes = string_list(*f[4]);
  } else if (f[3] != nullptr) {
    std::vector<std::string> scopes;
    const std::string text = f[3]->get<std::string>();
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    // Splits on runs of whitespace without producing empty entries: " read  write " gives "read"
    // and "write". A blank string gives an empty list, which still counts as present and replaces
    // the stored scopes on a refresh.
    while (i < text.size()) {
      while (i < text.size() && space(text[i])) ++i;
      std::size_t start = i;
      while (i < text.size() && !space(text[i])) ++i;
      if (i > start) scopes.push_back(text.substr(start, i - start));
    }
    token.scopes = std::move(scopes);
  }
  return token;
}

// Accepts an id sent as text or as a number: "42" and 42 both give "42". A negative number, a
// fraction, a boolean or null gives nothing.
std::optional<std::string> value_to_string(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  // Parsed non-negative integers were taken by the line above; this one serves a JSON value built
  // in code from a signed integer.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return std::to_string(value->get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives zero, where the unsigned cast would give an enormous time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The caller supplies the HTTP object and the current time. The object is held by reference and
// must outlive the awaitable.
awaitable<std::expected<std::string, ConnectionError>> access_token_for_with(
    std::string id, ManifestConnection declaration, std::shared_ptr<secret_store::SecretStore> store,
    ConnectionHttp& http, std::uint64_t now) {
  // The id and the provider are checked before the lock is requested, so a bad id never adds an
  // entry to the lock map.
  if (!is_valid_plugin_id(id)) co_return fail(ConnectionErrorKind::NeedsSetup);
  auto provider = provider_config(declaration.provider);
  if (!provider) co_return fail(ConnectionErrorKind::ProviderUnsupported);

  auto lock = refresh_lock(id);
  // Held from the read through the request to the save. A second caller waits, then reads the
  // refreshed record and can return its token without another request. Without the lock both would
  // send the same refresh token, and a provider that replaces it on use could refuse the second,
  // which would clear the connection.
  auto guard = co_await lock->lock();
  auto stored = co_await read_stored_connection(id, store);
  if (!stored) co_return std::unexpected(stored.error());
  if (!stored->has_value() || !is_stored_connection_usable(**stored, provider->id)) {
    co_return fail(ConnectionErrorKind::NeedsSetup);
  }
  StoredConnection record = std::move(**stored);
  // The margin keeps a token from expiring on its way to use. The comparison is strict, so a token
  // that ends exactly at now plus the margin is refreshed.
  if (record.expires_at > saturating_add(now, kRefreshSkewSeconds)) co_return record.access_token;

  std::vector<std::pair<std::string, std::string>> form;
  form.emplace_back("grant_type", "refresh_token");
  form.emplace_back("client_id", provider->client_id);
  form.emplace_back("refresh_token", record.refresh_token);
  auto reply = co_await http.post_form(provider->token_url, std::move(form));
  // No answer from the provider says nothing about the refresh token, so the record stays as it is
  // for a later attempt.
  if (!reply) co_return fail(ConnectionErrorKind::TemporarilyUnavailable);
  auto token = parse_token_response(*reply, true);
  if (!token) {
    // Only a refused refresh token erases the record; after other failures it is kept. The outcome
    // of the clearing is ignored, as the caller is told to reconnect either way.
    if (token.error().kind == ConnectionErrorKind::NeedsSetup) {
      // The provider no longer accepts the refresh token: the account must be connected again.
      (void)co_await clear_connection(id, store);
    }
    co_return std::unexpected(token.error());
  }
  record.access_token = token->access_token;
  // A provider may leave the refresh token out or send it empty; the old one then stays, since an
  // empty one would make the record unusable.
  if (token->refresh_token && !token->refresh_token->empty()) record.refresh_token = *token->refresh_token;
  // Turns the lifetime into a point in time: at 1000 with a lifetime of 3600 the record expires at
  // 4600.
  record.expires_at = saturating_add(now, token->expires_in);
  if (token->scopes) record.scopes = *token->scopes;
  // The new token is handed out only after it is saved, so a failed save is reported to the caller
  // instead of being hidden behind a working token.
  auto persisted = co_await persist_connection(id, store, record);
  if (!persisted) co_return std::unexpected(persisted.error());
  co_return record.access_token;
}

awaitable<std::expected<std::string, ConnectionError>> access_token_for(
    std::string id, ManifestConnection declaration, std::shared_ptr<secret_store::SecretStore> store) {
  auto http = live_connection_http();
  if (!http) co_return std::unexpected(http.error());
  const std::uint64_t now = unix_now();
  // Awaited here rather than passed on, because the HTTP object belongs to this coroutine's frame
  // and has to last until the inner call is done.
  co_return co_await access_token_for_with(std::move(id), std::move(declaration), std::move(store), **http, now);
}

}  // namespace app_lib::core::plugins::connection
