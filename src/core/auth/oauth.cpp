/*
 * Signs users in and keeps their session alive against the account backend, by browser (PKCE over
 * a loopback listener), password, sign-up or refresh token. Each route posts to the backend,
 * screens the answer for a rejected API key, and only then reads a token reply or sorts the
 * failure into an OauthErrorKind. The browser flow and the refresh store their tokens here; the
 * password and sign-up calls hand them back to the caller, who has persist_tokens for that. A flow
 * can be stopped through the one handle held in OauthCancel, and refreshes queue on one
 * process-wide lock. Token and password strings are zeroed at several points once they have been
 * used, so the order of reading and wiping matters throughout.
 */
#include "src/core/auth/oauth.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <fmt/format.h>

#include "platform/async/channel.h"
#include "platform/async/time.h"
#include "platform/json/json_reader.h"
#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/ascii.h"
#include "src/core/auth/agent_token.h"
#include "src/core/auth/http_client.h"
#include "src/core/auth/oauth_callback.h"
#include "src/core/auth/scoped_token_session_revocation.h"
#include "src/core/auth/supabase_net.h"
#include "src/core/log.h"
#include "src/core/logging/link_email.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/server/agent_messages_retained.h"
#include "src/core/server/http_server.h"
#include "src/core/server/refused_requests.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"

namespace app_lib::core::auth::oauth {

namespace {

namespace asio = boost::asio;
namespace net = supabase_net;
namespace revocation = scoped_token_session_revocation;
using json = nlohmann::json;
using secret_store::Bytes;

// Zeroes the bytes in place through sodium_memzero, which the compiler may not drop as a dead
// store. The string keeps its length and then holds only NUL bytes, so whatever still needs its
// text must read it before this call. Copies made earlier are not touched.
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

// Holds a reference, so the string must outlive this object. In the coroutines below it guards a
// by-value parameter, which is destroyed after the locals, and it runs on each co_return and on an
// exception.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { wipe(s); }
};

// sodium's encoded length counts a closing NUL, which the last resize cuts off. 32 input bytes
// give a buffer of 44 and a result of 43 characters.
std::string base64url(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);
  return out;
}

// Strict base64url without padding: "=" is refused, as are non-zero trailing bits.
std::optional<std::string> decode_segment(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  // Decoded data is never longer than its base64 text, so a buffer of the input's size is enough.
  // An empty segment decodes to an empty string, not to a failure; a caller that needs content has
  // to test for that itself.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // No characters are given to ignore, so white space or a line break inside a segment is refused.
  // The end pointer is compared as well, so that a valid beginning followed by other text does not
  // pass.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

bool is_2xx(unsigned status) { return status >= 200 && status <= 299; }

std::string trim_slashes(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base;
}

}  // namespace

// --- Token reply ---------------------------------------------------------------------

SupabaseTokenResponse::~SupabaseTokenResponse() {
  // Each response object clears its own strings when it goes. A caller that copies a token out
  // owns that copy and has to wipe it itself.
  wipe(access_token);
  if (refresh_token) wipe(*refresh_token);
}

namespace {

// A real token is a few kilobytes; one far past that is a malformed reply,
// refused before it reaches the vault (which every start reads whole).
constexpr std::size_t kTokenBytes = 64 * 1024;

std::optional<std::string> oversized(std::string_view name, const std::string& token) {
  // Exactly 65536 bytes still pass and 65537 are refused. The text names the field and the limit
  // but never quotes the token, since it ends up in error reports.
  if (token.size() <= kTokenBytes) return std::nullopt;
  return fmt::format("{}: longer than {} bytes", name, kTokenBytes);
}

}  // namespace

// Turns a token reply into a response, or into a text saying which field was wrong. Only
// access_token is required; refresh_token and expires_in may be absent or null and then stay
// unset, but a value of the wrong type fails the whole reply instead of being skipped.
std::expected<SupabaseTokenResponse, std::string> parse_token_response(std::string_view body) {
  auto parsed = strict_json::parse(body, {"access_token", "refresh_token", "expires_in"},
                                   {.max_values = platform::json::kSmallReplyValues});
  if (!parsed) return std::unexpected(parsed.error());
  const json& v = *parsed;
  if (!v.is_object())
    return std::unexpected("invalid type: " + strict_json::describe(v) + ", expected struct SupabaseTokenResponse");
  SupabaseTokenResponse r;
  auto at = v.find("access_token");
  if (at == v.end()) return std::unexpected(std::string("missing field `access_token`"));
  if (!at->is_string())
    return std::unexpected("access_token: invalid type: " + strict_json::describe(*at) + ", expected a string");
  // The size is checked on a reference into the parsed value, so an oversized token is refused
  // before it is copied into the response.
  if (auto too_long = oversized("access_token", at->get_ref<const std::string&>())) return std::unexpected(*too_long);
  r.access_token = at->get<std::string>();
  if (auto rt = v.find("refresh_token"); rt != v.end() && !rt->is_null()) {
    if (!rt->is_string())
      return std::unexpected("refresh_token: invalid type: " + strict_json::describe(*rt) + ", expected a string");
    if (auto too_long = oversized("refresh_token", rt->get_ref<const std::string&>()))
      return std::unexpected(*too_long);
    r.refresh_token = rt->get<std::string>();
  }
  if (auto ex = v.find("expires_in"); ex != v.end() && !ex->is_null()) {
    // Only a non-negative whole number counts: 3600 is taken, while -1, 3600.5 and "3600" in
    // quotes are each refused.
    if (!ex->is_number_unsigned())
      return std::unexpected("expires_in: invalid type: " + strict_json::describe(*ex) + ", expected u64");
    r.expires_in = ex->get<std::uint64_t>();
  }
  return r;
}

// Tells a rejected API key from a rejected user. It looks only at 401 and 403 and searches the
// body without regard to ASCII case, so a 401 saying "Invalid API key" gives AuthConfigInvalid and
// a 401 about a wrong password gives nothing. Callers run it before their own status branches,
// which would otherwise report the key problem as bad credentials or an expired session.
std::optional<OauthError> check_auth_config_response(unsigned status, std::string_view body) {
  if (status != 401 && status != 403) return std::nullopt;
  const std::string lower = platform::text::to_ascii_lower(body);
  if (lower.find("api key") != std::string::npos || lower.find("apikey") != std::string::npos) {
    return OauthError::of(OauthErrorKind::AuthConfigInvalid);
  }
  return std::nullopt;
}

// --- Configuration status ------------------------------------------------------------

std::string_view json_name(SupabaseConfigStatus status) {
  switch (status) {
    case SupabaseConfigStatus::ok: return "ok";
    case SupabaseConfigStatus::missing_or_placeholder: return "missing_or_placeholder";
    case SupabaseConfigStatus::project_mismatch: return "project_mismatch";
  }
  // Reached only by a value that is none of the three enumerators.
  return "ok";
}

// Judges the key by its form alone, without a request: it must look like a JWT, and where the
// address allows the comparison, name the same project as the address. The signature is not
// verified; it only has to be non-empty base64url. The checks run from cheap to costly, and the
// first that fails decides the result.
SupabaseConfigStatus config_status_of(std::string_view anon_key, std::string_view url, std::string_view host_suffix) {
  using enum SupabaseConfigStatus;
  const std::string_view key = utf8::trim(anon_key);
  // The trimmed view serves only this length test, which counts characters and not bytes. The
  // segments below are cut from the key as given, so white space around it makes a segment fail to
  // decode.
  if (utf8::char_count(key) < 20) return missing_or_placeholder;
  if (platform::text::to_ascii_lower(anon_key).find("placeholder") != std::string::npos) return missing_or_placeholder;
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // Splits at each dot and keeps empty pieces: "a..c" gives three parts with an empty middle one,
  // and a text without a dot gives one part. The count after the loop therefore demands exactly
  // two dots.
  for (;;) {
    auto dot = anon_key.find('.', pos);
    parts.push_back(anon_key.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (parts.size() != 3) return missing_or_placeholder;
  auto header = decode_segment(parts[0]);
  if (!header) return missing_or_placeholder;
  auto header_json = platform::json::parse_or_discarded(*header);
  if (header_json.is_discarded() || !header_json.is_object()) return missing_or_placeholder;
  auto alg = header_json.find("alg");
  if (alg == header_json.end() || !alg->is_string() || alg->get_ref<const std::string&>().empty()) {
    return missing_or_placeholder;
  }
  // The explicit empty test is needed because an empty segment decodes successfully; without it a
  // key ending in its second dot would pass as signed.
  if (parts[2].empty() || !decode_segment(parts[2])) return missing_or_placeholder;
  auto payload = decode_segment(parts[1]);
  if (!payload) return missing_or_placeholder;
  auto claims = platform::json::parse_or_discarded(*payload);
  if (claims.is_discarded()) return missing_or_placeholder;
  if (url.starts_with("https://")) {
    std::string_view rest = url.substr(8);
    if (!host_suffix.empty() && rest.ends_with(host_suffix)) {
      rest.remove_suffix(host_suffix.size());
      if (claims.is_object()) {
        auto ref = claims.find("ref");
        if (ref != claims.end() && ref->is_string() && ref->get_ref<const std::string&>() != rest)
          return project_mismatch;
      }
    }
  }
  return ok;
}

SupabaseConfigStatus supabase_config_status() {
  // Worked out on the first call and kept for the life of the process, so a setting changed later
  // is not seen until a restart. The initialisation of a local static is thread-safe, so
  // concurrent first callers get the same result.
  static auto& status = *platform::lifetime::keep_until_exit<const SupabaseConfigStatus>(
      config_status_of(supabase_anon_key(), supabase_url(), supabase_host_suffix()));
  return status;
}

// Reports a bad key to the log and to the crash reporter but does not stop the start. The text
// carries only the status name, never the key itself.
void check_config_at_startup() {
  const auto status = supabase_config_status();
  if (status == SupabaseConfigStatus::ok) return;
  const std::string text =
      fmt::format("[auth-config] Supabase anon key is {}: sign-in, sign-up and session refresh will fail in this build",
                  json_name(status));
  log::error("sentry::auth_config", "{}", text);
  logging::sentry_init::JsonMap extras{{"auth_config_status", std::string(json_name(status))}};
  logging::sentry_init::capture_handled_error_with_context("desktop_auth", "auth_config_invalid", text, nullptr,
                                                           &extras);
}

// --- Cancel slot ---------------------------------------------------------------------

OauthCancel::Handle OauthCancel::register_flow() {
  // Registering replaces the handle of an earlier flow without cancelling it: that flow runs on,
  // but cancel() can no longer reach it. The token is made before the lock is taken, so the lock
  // covers only the assignment.
  auto handle = std::make_shared<platform::async::CancellationToken>();
  std::lock_guard lock(mu_);
  slot_ = handle;
  return handle;
}

void OauthCancel::cancel() {
  Handle taken;
  {
    std::lock_guard lock(mu_);
    // The handle is taken out under the lock and cancelled after the lock is released, so work set
    // off by the cancellation can call release() or register_flow() without meeting a held mutex.
    // A second cancel() finds the slot empty and does nothing.
    taken.swap(slot_);
  }
  if (taken) taken->cancel();
}

// An older flow that ends after a newer one registered must not clear the
// newer one's handle, or cancelling the newer flow would silently do nothing.
void OauthCancel::release(const Handle& mine) {
  std::lock_guard lock(mu_);
  // Handles are compared by identity. If flow A registered and then flow B, A's release finds B's
  // handle here and leaves it alone.
  if (slot_ == mine) slot_.reset();
}

bool OauthCancel::empty() const {
  std::lock_guard lock(mu_);
  return slot_ == nullptr;
}

// --- Storing a session ---------------------------------------------------------------

// Hands the new access token to the install–account link, so diagnostics can
// name the account the install belongs to.
void announce_access_token(std::string_view access_token) {
  core::logging::link_email::submit_access_token(std::string(access_token));
}

// Tells the install–account link that the account session ended.
void announce_signed_out() { core::logging::link_email::clear_access_token(); }

// Stores a new sign-in and then tells the rest of the program. The side effects come only after a
// successful write, so a failed one neither revokes the old session nor announces a token that was
// not kept.
std::expected<void, OauthError> persist_tokens(secret_store::SecretStore& store, const SupabaseTokenResponse& tokens) {
  std::optional<std::string> previous;
  // Must be read before the write below replaces it, because the account-switch check compares the
  // old token with the new one. A failed read counts as no previous session and does not stop the
  // sign-in.
  if (auto jwt = agent_token::read_session_jwt(store)) previous = std::move(*jwt);
  std::vector<std::pair<std::string, Bytes>> entries;
  entries.emplace_back("session_token", secret_store::to_bytes(tokens.access_token));
  // A reply without a refresh token adds no entry for it, so only session_token is handed to the
  // store.
  if (tokens.refresh_token) entries.emplace_back("refresh_token", secret_store::to_bytes(*tokens.refresh_token));
  auto written = store.set_session_many(std::move(entries));
  if (!written) return std::unexpected(OauthError::of(OauthErrorKind::SecretStoreWrite, written.error().to_string()));
  revocation::revoke_previous_session_on_account_switch(previous, tokens.access_token);
  if (*written) server::agent_messages_retained::notify_session_changed(tokens.access_token, (*written)->version);
  announce_access_token(tokens.access_token);
  return {};
}

// --- Browser sign-in -----------------------------------------------------------------

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest, sizeof digest);
}

Pkce make_pkce() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure. Without it the random source cannot be relied on, and a guessable verifier would
  // defeat PKCE, so the process ends instead.
  if (sodium_init() < 0) std::abort();
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  Pkce p;
  // 32 random bytes give 43 characters, the shortest verifier PKCE permits. The raw bytes are
  // cleared right after, while the text stays in the result for the later exchange.
  p.verifier = base64url(raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  p.challenge = pkce_challenge(p.verifier);
  return p;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  // Works byte by byte, so a UTF-8 character becomes several escapes: "é" gives "%C3%A9", and "/"
  // gives "%2F". The loop variable is unsigned because isalnum is undefined for negative values,
  // and a signed byte would also format wrongly in hexadecimal.
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string authorize_url(std::string_view base, std::string_view provider, std::string_view redirect,
                          std::string_view challenge) {
  return fmt::format("{}/auth/v1/authorize?provider={}&redirect_to={}&code_challenge={}&code_challenge_method=S256",
                     base, percent_encode(provider), percent_encode(redirect), percent_encode(challenge));
}

namespace {

// Codes the callbacks brought, waiting for the flow; a few are kept, so the
// browser's own still gets through behind a page's guesses.
constexpr std::size_t kPendingCodes = 4;
// How long a callback's page waits to be told whether its code was taken:
// the exchanges of the codes ahead of it and its own, each within the
// client's 15 s.
constexpr auto kVerdictWait = std::chrono::seconds(75);

// A callback's code, and where the flow tells its page whether the backend took it.
struct CallbackCode {
  std::string code;
  platform::async::OneshotSender<bool> taken;
};
using CodeSender = platform::async::Sender<CallbackCode>;

// The redirect carries no secret of the flow, and the listener's port can be
// found by any page: a callback without a code (a refusal, a guess) gets the
// failure page and does not end the flow. A code is handed on, and its page
// answered once the exchange told whether it was this flow's: the success
// page for the code the backend took, the failure page for any other.
asio::awaitable<server::http::Response> handle_callback(std::string target, CodeSender codes) {
  server::http::Response resp;
  const auto q = target.find('?');
  // Without a "?" the position is npos, and substr then gives the whole target as the path. Both
  // views point into the coroutine's own copy of the target, which lives as long as the coroutine
  // does.
  const std::string_view path = std::string_view(target).substr(0, q);
  if (path != "/callback") {
    resp.status = 404;
    resp.body = "Not found";
    co_return resp;
  }
  const std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
  auto parsed = parse_callback_query(query);
  bool ok = false;
  // A query that carries both an error and a code is treated as a refusal, and its code is not
  // passed on.
  if (!parsed.error && parsed.code) {
    auto [taken, verdict] = platform::async::oneshot<bool>();
    // try_send does not wait for room, so a code that cannot be queued gets the failure page at
    // once instead of holding its connection open.
    if (codes.try_send(CallbackCode{std::move(*parsed.code), std::move(taken)})) {
      auto told = co_await platform::async::with_timeout(kVerdictWait, verdict.recv());
      // Three layers have to hold: the wait did not time out, the flow sent a verdict, and the
      // verdict was true. Anything else leaves the failure page.
      ok = told && *told && **told;
    }
  } else {
    // Any page can call the listener without end: the refused requests' ten lines a minute.
    server::refused_requests::log_line(log::Level::info, kLogTarget,
                                       "[oauth] loopback callback without a code; still waiting");
  }
  resp.status = ok ? 200 : 400;
  resp.body = ok ? callback_page_ok() : callback_page_fail();
  resp.header("content-type", "text/html; charset=utf-8");
  co_return resp;
}

// Ends the loopback server without holding up the flow: requests already
// accepted finish on their own.
void stop_server(std::shared_ptr<server::http_server::LocalServer> server) {
  // Accepts null, so the caller need not check. The shutdown call blocks for up to the limit it is
  // given, so it runs on a blocking worker and not in the coroutine, and the lambda's shared
  // pointer keeps the server alive until it is done.
  if (!server) return;
  (void)async_runtime().spawn_blocking([server] { server->shutdown(std::chrono::milliseconds(2000)); });
}

asio::awaitable<std::expected<CallbackCode, OauthError>> receive_code(platform::async::Receiver<CallbackCode>& rx) {
  auto op = rx.recv();
  auto got = co_await std::move(op);
  // A channel that closes without a code is reported as Timeout, the same kind the flow uses when
  // its deadline passes.
  if (!got) co_return std::unexpected(OauthError::of(OauthErrorKind::Timeout));
  co_return std::move(*got);
}

asio::awaitable<std::expected<void, OauthError>> run_registered_flow(std::string provider, OauthFlowContext ctx,
                                                                     OauthCancel::Handle cancel) {
  // One verifier serves the whole flow. Its challenge goes out in the browser address and the
  // verifier itself only with the exchange, so a code issued for another challenge cannot be
  // redeemed here.
  const Pkce pkce = make_pkce();
  auto bound = server::http_server::bind_addr(async_runtime().executor(), "127.0.0.1:0");
  if (!bound) co_return std::unexpected(OauthError::of(OauthErrorKind::LoopbackBind, bound.error().message()));
  const std::string redirect = fmt::format("http://127.0.0.1:{}/callback", bound->port);
  const std::string url = authorize_url(supabase_url(), provider, redirect, pkce.challenge);

  auto [tx, rx] = platform::async::channel<CallbackCode>(kPendingCodes);
  // Serving starts before the browser is opened, so that a quick redirect finds a listener. The
  // lambda owns the sending end and copies it into each callback's coroutine.
  auto server = server::http_server::LocalServer::serve(
      std::move(*bound), server::http_server::LocalServerContext{}, server::http_server::ServerLimits{},
      [codes = std::move(tx)](server::http::Request& request, const server::http_server::LocalServerContext&) {
        return handle_callback(request.target, codes);
      });
  // Stops the listener on each way out from here: a browser that fails to open, a cancel, the time
  // limit, a store failure, success or an exception.
  struct StopOnExit {
    std::shared_ptr<server::http_server::LocalServer> server;
    ~StopOnExit() { stop_server(std::move(server)); }
  } stop_on_exit{server};

  if (auto opened = ctx.open_browser(url); !opened) {
    co_return std::unexpected(OauthError::of(OauthErrorKind::BrowserOpen, opened.error()));
  }
  const auto wait = auth_budgets().oauth_wait;
  log::info(kLogTarget, "[oauth] awaiting loopback callback (deadline {}s)",
            std::chrono::duration_cast<std::chrono::seconds>(wait).count());

  // Fixed once, outside the loop, so refused codes cannot stretch the wait. With the default limit
  // of 300 s, a refusal 100 s in leaves 200 s for the next code.
  const auto deadline = platform::async::now() + wait;
  std::optional<SupabaseTokenResponse> tokens;
  while (!tokens) {
    if (cancel->is_cancelled()) co_return std::unexpected(OauthError::of(OauthErrorKind::Cancelled));
    // An exchange can run past the deadline, which would make the difference negative; it is held
    // at zero, so the next wait gets no extra time.
    const auto left = std::max(platform::async::Duration::zero(), deadline - platform::async::now());
    auto waiting = platform::async::race(cancel->cancelled(), platform::async::with_timeout(left, receive_code(rx)));
    auto won = co_await std::move(waiting);
    // Index 0 is the cancel side of the race. The other side has two layers: an empty outer value
    // means the time ran out, and an error inside means the channel closed.
    if (won.index() == 0) co_return std::unexpected(OauthError::of(OauthErrorKind::Cancelled));
    auto& timed = std::get<1>(won);
    if (!timed) co_return std::unexpected(OauthError::of(OauthErrorKind::Timeout));
    if (!*timed) co_return std::unexpected(std::move(timed->error()));
    CallbackCode callback = std::move(**timed);

    // A page's guessed codes come this way too, each with these two lines.
    server::refused_requests::log_line(log::Level::info, kLogTarget,
                                       "[oauth] loopback returned auth code; exchanging for token");
    // The verifier is copied for each attempt, since a later code needs it again if this one is
    // refused.
    auto exchange = exchange_code_for_token(std::move(callback.code), pkce.verifier);
    auto exchanged = co_await std::move(exchange);
    (void)callback.taken.send(exchanged.has_value());
    if (exchanged) {
      tokens.emplace(std::move(*exchanged));
    } else {
      // Whatever the backend made of it (a refusal, a failure of its own, an
      // answer that is no session), the code was not one this flow can use:
      // any page can bring one, so none of them ends the flow, which waits
      // for its own until its limit or a cancel.
      server::refused_requests::log_line(
          log::Level::info, kLogTarget,
          fmt::format("[oauth] the backend refused a callback's code ({}); still waiting",
                      exchanged.error().report_text()));
    }
  }
  log::info(kLogTarget, "[oauth] token exchange ok; persisting to {}", kVaultName);
  // Reached only with a session in hand, as the loop has no other exit that does not return an
  // error.
  if (auto stored = persist_tokens(*ctx.store, *tokens); !stored) co_return std::unexpected(std::move(stored.error()));
  log::info(kLogTarget, "[oauth] persist_tokens ok; flow complete");
  co_return std::expected<void, OauthError>{};
}

}  // namespace

asio::awaitable<std::expected<void, OauthError>> run_oauth_flow(std::string provider, OauthFlowContext ctx) {
  // Compared exactly, so "Google" is refused. The test comes before registration, so an
  // unsupported name does not push a running flow's handle out of the cancel slot.
  if (provider != "google" && provider != "apple" && provider != "email") {
    co_return std::unexpected(OauthError::of(OauthErrorKind::UnsupportedProvider, provider));
  }
  auto handle = ctx.cancel->register_flow();
  CancelGuard guard(*ctx.cancel, handle);
  auto flow = run_registered_flow(std::move(provider), std::move(ctx), handle);
  co_return co_await std::move(flow);
}

// Trades a callback's code for tokens with a single send through the shared client, not through
// supabase_post_json as the password and refresh calls do. Both arguments are taken by value
// because the coroutine needs them after suspending, for the request and again for cleaning the
// failure text.
asio::awaitable<std::expected<SupabaseTokenResponse, OauthError>> exchange_code_for_token(std::string code,
                                                                                          std::string verifier) {
  json body = json::object();
  body["auth_code"] = code;
  body["code_verifier"] = verifier;
  log::info(kLogTarget, "[oauth] POST /auth/v1/token?grant_type=pkce");
  const std::string anon_key = supabase_anon_key();
  http::Request req{.method = "POST", .url = supabase_url() + "/auth/v1/token?grant_type=pkce", .body = body.dump()};
  req.headers.push_back({"apikey", anon_key});
  req.headers.push_back({"Content-Type", "application/json"});
  // The reply is read up to a fixed size limit. send_abandonable lets a caller that gives up stop
  // waiting at once, while the request itself ends on its own limits.
  auto op = send_abandonable(http_client(), std::move(req), http::BodyLimit::kept(net::kReplyBytes));
  http::Result r = co_await std::move(op);
  if (!r) {
    if (r.error().while_reading_body) {
      // The head was in before the body failed: its status is told as for any answer.
      log::info(kLogTarget, "[oauth] token endpoint returned {}",
                net::status_text(static_cast<unsigned>(r.error().status)));
      co_return std::unexpected(OauthError::of(OauthErrorKind::TokenExchange, "read body: " + r.error().message));
    }
    co_return std::unexpected(OauthError::of(OauthErrorKind::TokenExchange, "HTTP send: " + r.error().message));
  }
  const auto status = static_cast<unsigned>(r->status);
  log::info(kLogTarget, "[oauth] token endpoint returned {}", net::status_text(status));
  if (auto bad = check_auth_config_response(status, r->body)) co_return std::unexpected(std::move(*bad));
  if (is_2xx(status)) {
    auto tokens = parse_token_response(r->body);
    // The body holds the tokens in clear, so it is zeroed as soon as they are parsed. The failure
    // text below is made from the parser's message, not from the body.
    wipe(r->body);
    if (!tokens) {
      co_return std::unexpected(
          OauthError::from_peer(OauthErrorKind::TokenExchange, "parse response: " + net::body_excerpt(tokens.error())));
    }
    co_return std::move(*tokens);
  }
  // A backend may echo the request: the code and the verifier never reach the text.
  std::string excerpt = net::body_excerpt(r->body, {code, verifier});
  // The excerpt has to be taken before this line, as the body holds nothing but zeros afterwards.
  wipe(r->body);
  co_return std::unexpected(OauthError::from_peer(
      OauthErrorKind::TokenExchange, fmt::format("supabase returned {}: {}", net::status_text(status), excerpt),
      static_cast<std::uint16_t>(status)));
}

// --- Password flows ------------------------------------------------------------------

asio::awaitable<std::expected<SupabaseTokenResponse, OauthError>> signin_with_password(std::string email,
                                                                                       std::string password) {
  // Kept until the answer is read, to scrub an echo of it from a failure text.
  WipeOnExit wipe_password{password};
  json body = json::object();
  body["email"] = std::move(email);
  // Copied and not moved, unlike the e-mail: the original is still needed to find an echo of the
  // password in an error reply.
  body["password"] = password;
  auto op = net::supabase_post_json(supabase_url() + "/auth/v1/token?grant_type=password", supabase_anon_key(),
                                    std::move(body), net::SupabaseEndpoint::password, /*connect_failures_only=*/true);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(OauthError::supabase(std::move(r.error())));
  if (auto bad = check_auth_config_response(r->status, r->body)) co_return std::unexpected(std::move(*bad));
  // Both statuses count as wrong credentials whatever the body says, which is why the API-key
  // check has to come first.
  if (r->status == 400 || r->status == 401)
    co_return std::unexpected(OauthError::of(OauthErrorKind::InvalidCredentials));
  if (is_2xx(r->status)) {
    auto tokens = parse_token_response(r->body);
    wipe(r->body);
    if (!tokens) {
      co_return std::unexpected(OauthError::from_peer(OauthErrorKind::TokenExchange,
                                                      "parse password response: " + net::body_excerpt(tokens.error())));
    }
    co_return std::move(*tokens);
  }
  // Any status not handled above ends here, with the number of attempts made and with the password
  // passed along to be removed from the text.
  co_return std::unexpected(OauthError::supabase(
      net::status_failure(net::SupabaseEndpoint::password, r->attempts, r->status, r->body, {password})));
}

asio::awaitable<std::expected<SupabaseTokenResponse, OauthError>> exchange_signup_for_token(std::string email,
                                                                                            std::string password) {
  // Kept until the answer is read, to scrub an echo of it from a failure text.
  WipeOnExit wipe_password{password};
  json body = json::object();
  body["email"] = std::move(email);
  body["password"] = password;
  auto op = net::supabase_post_json(supabase_url() + "/auth/v1/signup", supabase_anon_key(), std::move(body),
                                    net::SupabaseEndpoint::signup, /*connect_failures_only=*/false);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(OauthError::supabase(std::move(r.error())));
  if (auto bad = check_auth_config_response(r->status, r->body)) co_return std::unexpected(std::move(*bad));
  // Sign-up refusals share these two statuses, so the body's wording has to tell them apart. The
  // comparison uses a lowercased copy, while the excerpts are taken from the original text.
  if (r->status == 400 || r->status == 422) {
    const std::string lower = platform::text::to_ascii_lower(r->body);
    // Matches either the sentence or the error code: a message "User already registered" and a
    // code "user_already_exists" give the same result.
    if (lower.find("already registered") != std::string::npos ||
        lower.find("user_already_exists") != std::string::npos) {
      co_return std::unexpected(OauthError::of(OauthErrorKind::EmailAlreadyRegistered));
    }
    // Both words are required: "Password is too weak" gives WeakPassword, while "Password is
    // required" falls through to the general failure below.
    if (lower.find("password") != std::string::npos && lower.find("weak") != std::string::npos) {
      co_return std::unexpected(
          OauthError::from_peer(OauthErrorKind::WeakPassword, net::body_excerpt(r->body, {password}), r->status));
    }
    co_return std::unexpected(OauthError::supabase(
        net::status_failure(net::SupabaseEndpoint::signup, r->attempts, r->status, r->body, {password})));
  }
  if (is_2xx(r->status)) {
    // An account that must confirm its e-mail first is created without a session; its reply lacks
    // "access_token" and ends here as a token-exchange failure like any other reply without one.
    auto tokens = parse_token_response(r->body);
    wipe(r->body);
    if (!tokens) {
      co_return std::unexpected(OauthError::from_peer(OauthErrorKind::TokenExchange,
                                                      "parse signup response: " + net::body_excerpt(tokens.error())));
    }
    co_return std::move(*tokens);
  }
  co_return std::unexpected(OauthError::supabase(
      net::status_failure(net::SupabaseEndpoint::signup, r->attempts, r->status, r->body, {password})));
}

// Reads the waiting time out of the backend's message, as there is no separate field for it here.
// With the error code over_email_send_rate_limit and the text "you can only request this after 42
// seconds", the result is 42. Another code, a missing message or a message without a digit gives
// nothing, and the caller then reports an ordinary failure.
std::optional<std::uint64_t> rate_limit_seconds(std::string_view body) {
  auto v = platform::json::parse_or_discarded(body, nullptr, {.max_values = platform::json::kSmallReplyValues});
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto code = v.find("error_code");
  auto msg = v.find("msg");
  if (code == v.end() || !code->is_string() || code->get_ref<const std::string&>() != "over_email_send_rate_limit") {
    return std::nullopt;
  }
  if (msg == v.end() || !msg->is_string()) return std::nullopt;
  const std::string& text = msg->get_ref<const std::string&>();
  // Only the first run of digits counts; later numbers in the text are ignored.
  auto first = std::find_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (first == text.end()) return std::nullopt;
  std::uint64_t n = 0;
  for (auto it = first; it != text.end() && *it >= '0' && *it <= '9'; ++it) {
    const std::uint64_t d = static_cast<std::uint64_t>(*it - '0');
    // Tests before multiplying, because n * 10 + d would silently wrap. With n at
    // 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and is accepted,
    // while a 6 would pass it, so the value is pinned to the maximum and the loop ends.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      n = std::numeric_limits<std::uint64_t>::max();
      break;
    }
    n = n * 10 + d;
  }
  // Keeps the wait between one second and five minutes: 0 becomes 1, 42 stays, and 900 or a pinned
  // maximum becomes 300.
  return std::clamp<std::uint64_t>(n, 1, 300);
}

asio::awaitable<std::expected<void, OauthError>> request_password_reset(std::string email) {
  json body = json::object();
  body["email"] = std::move(email);
  // The redirect is itself an address inside a query, so it is escaped as a whole; its own "?" or
  // "&" would otherwise be read as part of this request.
  const std::string url =
      supabase_url() + "/auth/v1/recover?redirect_to=" + percent_encode(password_reset_redirect_url());
  auto op = net::supabase_post_json(url, supabase_anon_key(), std::move(body), net::SupabaseEndpoint::recover,
                                    /*connect_failures_only=*/true);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(OauthError::supabase(std::move(r.error())));
  if (auto bad = check_auth_config_response(r->status, r->body)) co_return std::unexpected(std::move(*bad));
  if (is_2xx(r->status)) co_return std::expected<void, OauthError>{};
  // A 429 whose body names no usable time falls through to the general failure, so the caller
  // never gets an invented wait.
  if (r->status == 429) {
    if (auto secs = rate_limit_seconds(r->body)) co_return std::unexpected(OauthError::rate_limited(*secs));
  }
  co_return std::unexpected(
      OauthError::supabase(net::status_failure(net::SupabaseEndpoint::recover, r->attempts, r->status, r->body)));
}

// --- Refresh -------------------------------------------------------------------------

std::expected<std::string, OauthError> stored_refresh_token(const secret_store::SecretStore& store) {
  auto value = store.get("refresh_token");
  if (!value) return std::unexpected(OauthError::of(OauthErrorKind::SecretStoreWrite, value.error().to_string()));
  if (!*value) return std::unexpected(OauthError::of(OauthErrorKind::NoCode));
  std::string text((*value)->begin(), (*value)->end());
  // The token goes into a JSON body next, and nlohmann::json by default throws when it serialises
  // a string that is not UTF-8. Testing here turns that into an ordinary error.
  if (auto bad = agent_token::utf8_error(text)) {
    return std::unexpected(OauthError::of(OauthErrorKind::SecretStoreWrite, "non-utf8 refresh token: " + *bad));
  }
  return text;
}

// Decides whether a failed refresh means the backend rejected the session itself. Both the status
// and a JSON body in the backend's own shape are required, so a proxy's HTML page with status 404,
// a 429 or a 500 does not count as an expired session.
bool is_refresh_refusal(unsigned status, std::string_view body) {
  if (status != 400 && status != 401 && status != 403 && status != 404) return false;
  auto v = platform::json::parse_or_discarded(body, nullptr, {.max_values = platform::json::kSmallReplyValues});
  if (v.is_discarded() || !v.is_object()) return false;
  // The first of the two fields that holds a string settles the answer. A body with
  // "error_code":"bad_json" and a "msg" returns false here and never reaches the looser test at
  // the end, since it complains about the request and not about the token.
  if (auto code = v.find("error_code"); code != v.end() && code->is_string()) {
    return code->get_ref<const std::string&>() != "bad_json";
  }
  if (auto err = v.find("error"); err != v.end() && err->is_string()) {
    return err->get_ref<const std::string&>() != "bad_json";
  }
  // With neither field present as a string, a message key alone is enough, whatever its value.
  return v.contains("msg") || v.contains("error_description");
}

asio::awaitable<std::expected<SupabaseTokenResponse, OauthError>> exchange_refresh_for_access(
    std::string base_url, std::string anon_key, std::string refresh_token) {
  // Kept until the answer is read, to scrub an echo of it from a failure text.
  WipeOnExit wipe_refresh{refresh_token};
  json body = json::object();
  body["refresh_token"] = refresh_token;
  // The address comes from the caller, so trailing slashes are removed before the path is added.
  auto op = net::supabase_post_json(trim_slashes(std::move(base_url)) + "/auth/v1/token?grant_type=refresh_token",
                                    std::move(anon_key), std::move(body), net::SupabaseEndpoint::refresh,
                                    /*connect_failures_only=*/true);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(OauthError::supabase(std::move(r.error())));
  // Has to run before the refusal test: a 401 about the API key could otherwise look like an
  // expired session, although the stored token may still be good.
  if (auto bad = check_auth_config_response(r->status, r->body)) co_return std::unexpected(std::move(*bad));
  if (is_2xx(r->status)) {
    auto tokens = parse_token_response(r->body);
    wipe(r->body);
    if (!tokens) {
      co_return std::unexpected(OauthError::from_peer(OauthErrorKind::TokenExchange,
                                                      "parse refresh response: " + net::body_excerpt(tokens.error())));
    }
    co_return std::move(*tokens);
  }
  // Built once for both outcomes, with the refresh token given as text to remove, so the
  // SessionExpired branch reuses a message that has already been through that step.
  auto failure = net::status_failure(net::SupabaseEndpoint::refresh, r->attempts, r->status, r->body, {refresh_token});
  if (is_refresh_refusal(r->status, r->body)) {
    co_return std::unexpected(OauthError::from_peer(OauthErrorKind::SessionExpired, failure.message, r->status));
  }
  co_return std::unexpected(OauthError::supabase(std::move(failure)));
}

// Gets an access token for signing out without storing anything: no vault write, no revocation and
// no announcement.
asio::awaitable<std::expected<std::string, OauthError>> access_token_for_sign_out(std::string base_url,
                                                                                  std::string anon_key,
                                                                                  std::string refresh_token) {
  auto op = exchange_refresh_for_access(std::move(base_url), std::move(anon_key), std::move(refresh_token));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  // A copy, because the response zeroes its own strings when it is destroyed at the end of this
  // coroutine.
  co_return std::string(r->access_token);
}

namespace {

// One lock for the whole process, kept until exit so that a task still running during shutdown
// does not find it destroyed. Waiting for it suspends the coroutine and does not block a thread.
platform::async::Mutex& refresh_flight() {
  static auto& mu = *platform::lifetime::keep_until_exit<platform::async::Mutex>();  // REFRESH_FLIGHT
  return mu;
}

// Does the exchange and the store write for refresh_access_token, which runs it as a task of its
// own. It differs from persist_tokens in the write, which goes through only if the session is
// still the same.
asio::awaitable<std::expected<void, OauthError>> refresh_once(std::shared_ptr<secret_store::SecretStore> store,
                                                              std::string refresh_token) {
  auto op = exchange_refresh_for_access(supabase_url(), supabase_anon_key(), std::move(refresh_token));
  auto tokens = co_await std::move(op);
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));
  std::optional<std::string> previous;
  // Read after the network call and just before the write, so the account-switch check sees what
  // the vault holds now and not what it held when the refresh began.
  if (auto jwt = agent_token::read_session_jwt(*store)) previous = std::move(*jwt);
  std::vector<std::pair<std::string, Bytes>> entries;
  entries.emplace_back("session_token", secret_store::to_bytes(tokens->access_token));
  if (tokens->refresh_token) entries.emplace_back("refresh_token", secret_store::to_bytes(*tokens->refresh_token));
  // The exchange takes time, and the user may sign out or sign in to another account meanwhile.
  // The condition keeps a late result from overwriting that newer state.
  auto written = store->write_session_entries(std::move(entries), /*only_if_same_session=*/true);
  if (!written)
    co_return std::unexpected(OauthError::of(OauthErrorKind::SecretStoreWrite, written.error().to_string()));
  // An empty result is not a store failure: the write was declined because the session had
  // changed. It returns before the revocation and the announcements, which would otherwise act on
  // tokens that were never stored.
  if (!*written) {
    log::info(kLogTarget, "[oauth] refresh result dropped: the session changed meanwhile");
    co_return std::unexpected(OauthError::of(OauthErrorKind::SessionChanged));
  }
  revocation::revoke_previous_session_on_account_switch(previous, tokens->access_token);
  server::agent_messages_retained::notify_session_changed(tokens->access_token, (*written)->version);
  announce_access_token(tokens->access_token);
  co_return std::expected<void, OauthError>{};
}

}  // namespace

// Refreshes the stored session, with callers taking turns. The token is read before and after
// waiting for the lock: if A and B both start with token r1 and A stores r2, B then finds r2, sees
// the difference and returns success without a second exchange. Without the second read B would
// send r1 again, which the backend may already have retired.
asio::awaitable<std::expected<void, OauthError>> refresh_access_token(
    std::shared_ptr<secret_store::SecretStore> store) {
  auto seen = stored_refresh_token(*store);
  if (!seen) co_return std::unexpected(std::move(seen.error()));
  auto locking = refresh_flight().lock();
  auto guard = co_await std::move(locking);
  // A session removed during the wait shows up here as NoCode, so no request is sent for a user
  // who has signed out.
  auto current = stored_refresh_token(*store);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // Any different token counts, whether another refresh or a new sign-in stored it. The comparison
  // has to come before the wipe below, which destroys the text it needs.
  const bool changed = *current != *seen;
  wipe(*seen);
  if (changed) {
    wipe(*current);
    co_return std::expected<void, OauthError>{};
  }
  // Its own task: a caller that stops waiting does not cancel the exchange or
  // the store write.
  auto task = async_runtime().spawn(refresh_once(store, std::move(*current)));
  auto joining = task.join();
  auto joined = co_await std::move(joining);
  // No value here means the task itself ended without an answer. The outcome of the refresh, good
  // or bad, is the inner result returned below.
  if (!joined) {
    co_return std::unexpected(
        OauthError::of(OauthErrorKind::TokenExchange, "the session refresh task ended without a result"));
  }
  co_return std::move(*joined);
}

}  // namespace app_lib::core::auth::oauth
