/*
 * Signs a session out at the backend in one background task. spawn_sign_out moves the tokens into
 * a shared holder, run_sign_out puts the time limit around sign_out, and sign_out picks a
 * credential and hands it to logout. Each way out gives a SignOutOutcome, which report turns into
 * a log line, a warning for failures and timeouts, and a call to the observer. The observer slot
 * is the state that tasks share, and it has a mutex of its own.
 */
#include "src/core/auth/supabase_sign_out.h"

#include <sodium.h>

#include <memory>
#include <mutex>
#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

#include "platform/async/time.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/auth/http_client.h"
#include "src/core/auth/oauth.h"
#include "src/core/auth/scoped_token_session_revocation.h"
#include "src/core/auth/supabase_net.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"

namespace app_lib::core::auth::supabase_sign_out {

namespace {

namespace asio = boost::asio;
namespace revocation = scoped_token_session_revocation;
using oauth::OauthErrorKind;

// The tokens live here for as long as a holder of the shared pointer does; the destructor then
// overwrites their bytes with sodium_memzero, which the compiler may not drop as a dead store.
// Absent and empty tokens are skipped.
struct Wiped {
  SignedOutSession s;
  ~Wiped() {
    for (auto* v : {&s.session_jwt, &s.refresh_token}) {
      if (*v && !(*v)->empty()) sodium_memzero((*v)->data(), (*v)->size());
    }
  }
};

// `reason` is filled for `failed` only; for `timed_out` the text comes from report. `refreshed`
// tells whether the credential came from a refresh rather than from the session JWT.
struct SignOutOutcome {
  enum Kind { signed_out, already_ended, skipped, failed, timed_out } kind = skipped;
  bool refreshed = false;
  std::string reason;
};

std::mutex& observer_mu() {
  static std::mutex mu;
  return mu;
}
// Read or replace the slot only with observer_mu held.
std::function<void(const std::string&)>& observer_slot() {
  static auto& f = *platform::lifetime::keep_until_exit<std::function<void(const std::string&)>>();
  return f;
}

asio::awaitable<SignOutOutcome> logout(std::string url, std::string anon_key, std::string credential, bool refreshed) {
  http::Request req{.method = "POST", .url = std::move(url)};
  req.headers.push_back({"apikey", std::move(anon_key)});
  req.headers.push_back({"Authorization", "Bearer " + credential});
  // The header has its own copy by now, so this string is zeroed before the wait instead of living
  // on in the coroutine frame.
  sodium_memzero(credential.data(), credential.size());
  // The status is the answer: its body is read and dropped.
  auto op = send_abandonable(http_client(), std::move(req), http::BodyLimit::passed_through());
  http::Result r = co_await std::move(op);
  if (!r)
    co_return SignOutOutcome{SignOutOutcome::failed, refreshed,
                             "logout network " + supabase_net::net_error_kind(r.error())};
  if (r->status >= 200 && r->status <= 299) co_return SignOutOutcome{SignOutOutcome::signed_out, refreshed, {}};
  // The backend no longer knows the session, which is what a sign-out wants, so this ends as an
  // info line and not as a warning.
  if (r->status == 401 || r->status == 403 || r->status == 404)
    co_return SignOutOutcome{SignOutOutcome::already_ended, refreshed, {}};
  // Whatever is left, redirects included, is a failure: a 500 gives "logout status=500".
  co_return SignOutOutcome{SignOutOutcome::failed, refreshed, fmt::format("logout status={}", r->status)};
}

asio::awaitable<SignOutOutcome> sign_out(std::shared_ptr<Wiped> session, std::string base, std::string anon_key) {
  std::string credential;
  bool refreshed = false;
  const auto& s = session->s;
  // A live JWT saves the refresh round trip. An expired one falls through to the refresh token,
  // and with neither the outcome is `skipped` and no request is sent.
  if (s.session_jwt && revocation::jwt_is_live(*s.session_jwt, revocation::wall_clock_secs())) {
    credential = *s.session_jwt;
  } else if (s.refresh_token) {
    auto op = oauth::access_token_for_sign_out(base, anon_key, *s.refresh_token);
    auto access = co_await std::move(op);
    if (!access) {
      const auto& e = access.error();
      // An expired session has nothing left to end. For a backend failure the most exact reason
      // wins: the HTTP status, then the network kind, then the bare text.
      switch (e.kind) {
        case OauthErrorKind::SessionExpired: co_return SignOutOutcome{SignOutOutcome::already_ended, false, {}};
        case OauthErrorKind::SupabaseFailure:
          if (e.failure && e.failure->http_status) {
            co_return SignOutOutcome{SignOutOutcome::failed, false,
                                     fmt::format("refresh status={}", *e.failure->http_status)};
          }
          if (e.failure && e.failure->net_error_kind) {
            co_return SignOutOutcome{SignOutOutcome::failed, false, "refresh network " + *e.failure->net_error_kind};
          }
          co_return SignOutOutcome{SignOutOutcome::failed, false, "refresh network"};
        case OauthErrorKind::AuthConfigInvalid:
          co_return SignOutOutcome{SignOutOutcome::failed, false, "refresh auth_config_invalid"};
        default: co_return SignOutOutcome{SignOutOutcome::failed, false, "refresh error"};
      }
    }
    credential = std::move(*access);
    refreshed = true;
  } else {
    co_return SignOutOutcome{SignOutOutcome::skipped, false, {}};
  }
  while (base.ends_with('/')) base.pop_back();
  // Trailing slashes are gone by now, so a base ending in "//" still gives one slash before
  // "auth". The local scope ends this session and leaves the user's other ones alone.
  auto op = logout(base + "/auth/v1/logout?scope=local", std::move(anon_key), std::move(credential), refreshed);
  co_return co_await std::move(op);
}

void report(const SignOutOutcome& o) {
  std::string line;
  switch (o.kind) {
    case SignOutOutcome::signed_out:
      line = fmt::format("[supabase-auth] session signed out upstream: refreshed={}", o.refreshed);
      log::info(kLogTarget, "{}", line);
      break;
    case SignOutOutcome::already_ended:
      line = "[supabase-auth] sign_out: session already ended upstream";
      log::info(kLogTarget, "{}", line);
      break;
    case SignOutOutcome::skipped:
      line = "[supabase-auth] sign_out skipped: no live credential";
      log::info(kLogTarget, "{}", line);
      break;
    case SignOutOutcome::failed:
    case SignOutOutcome::timed_out: {
      const std::string reason = o.kind == SignOutOutcome::timed_out ? std::string("timeout") : o.reason;
      line = "[supabase-auth] sign_out_failed: " + reason;
      log::warn(kLogTarget, "{}", line);
      logging::sentry_init::capture_handled_warning("supabase_auth", "sign_out_failed", reason);
      break;
    }
  }
  // The observer is copied under the lock and called after its release, so one that calls
  // set_sign_out_observer does not deadlock.
  std::function<void(const std::string&)> f;
  {
    std::lock_guard lock(observer_mu());
    f = observer_slot();
  }
  if (f) f(line);
}

asio::awaitable<void> run_sign_out(std::shared_ptr<Wiped> session, std::string base, std::string anon_key,
                                   std::chrono::milliseconds limit) {
  // An empty result means that the limit ran out; the inner outcome is lost then, so `refreshed`
  // is reported as false.
  auto op = platform::async::with_timeout(limit, sign_out(std::move(session), std::move(base), std::move(anon_key)));
  auto r = co_await std::move(op);
  report(r ? *r : SignOutOutcome{SignOutOutcome::timed_out, false, {}});
}

}  // namespace

void spawn_sign_out(SignedOutSession session) {
  // Wiped declares a destructor and so has no implicit move: the temporary is copied into the
  // shared object and wipes its own tokens as it goes.
  auto held = std::make_shared<Wiped>(Wiped{std::move(session)});
  async_runtime().spawn(
      run_sign_out(std::move(held), supabase_url(), supabase_anon_key(), auth_budgets().sign_out_limit));
}

// An empty function turns the observer off.
void set_sign_out_observer(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(observer_mu());
  observer_slot() = std::move(observer);
}

}  // namespace app_lib::core::auth::supabase_sign_out
