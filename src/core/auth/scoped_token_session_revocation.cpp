#include "src/core/auth/scoped_token_session_revocation.h"

#include <sodium.h>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/json/json_reader.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/auth/http_client.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/utf8.h"

namespace app_lib::core::auth::scoped_token_session_revocation {

namespace {

namespace asio = boost::asio;
using secret_store::SessionIdentity;

// A string whose bytes are wiped when it goes.
struct WipedText {
  std::string text;
  explicit WipedText(std::string t) : text(std::move(t)) {}
  WipedText(const WipedText&) = delete;
  ~WipedText() {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
  }
};

std::mutex& observer_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void(const std::string&)>& observer_slot() {
  static auto& f = *platform::lifetime::keep_until_exit<std::function<void(const std::string&)>>();
  return f;
}

void observe(const std::string& line) {
  std::function<void(const std::string&)> f;
  {
    std::lock_guard lock(observer_mu());
    f = observer_slot();
  }
  if (f) f(line);
}

enum class Credential { scoped_token, session_jwt };
std::string_view credential_text(Credential c) {
  return c == Credential::scoped_token ? "scoped_token" : "session_jwt";
}

struct Outcome {
  enum Kind { revoked, unsupported, skipped, failed, timed_out } kind = skipped;
  Credential credential = Credential::session_jwt;
  std::string detail;
};

struct Attempt {
  Credential credential;
  std::shared_ptr<WipedText> token;
};

asio::awaitable<Outcome> revoke_session(std::string url, std::vector<Attempt> attempts) {
  std::optional<Outcome> remembered;
  for (const auto& a : attempts) {
    http::Request req{.method = "POST", .url = url};
    req.headers.push_back({"Authorization", "Bearer " + a.token->text});
    // The status is the answer: its body is read and dropped.
    auto op = send_abandonable(http_client(), std::move(req), http::BodyLimit::passed_through());
    http::Result r = co_await std::move(op);
    if (!r) co_return Outcome{Outcome::failed, a.credential, "network"};
    if (r->status >= 200 && r->status <= 299) co_return Outcome{Outcome::revoked, a.credential, {}};
    if (r->status == 401 || r->status == 403) {
      remembered = Outcome{Outcome::failed, a.credential, fmt::format("status={}", r->status)};
      continue;
    }
    if (r->status == 404) co_return Outcome{Outcome::unsupported, a.credential, {}};
    co_return Outcome{Outcome::failed, a.credential, fmt::format("status={}", r->status)};
  }
  if (remembered) co_return *remembered;
  co_return Outcome{Outcome::skipped, Credential::session_jwt, {}};
}

void report(RevocationTrigger trigger, const Outcome& o) {
  const auto t = to_string(trigger);
  std::string line;
  switch (o.kind) {
    case Outcome::revoked:
      line = fmt::format("[brellix] session revoked: trigger={} credential={}", t, credential_text(o.credential));
      log::info(kLogTarget, "{}", line);
      break;
    case Outcome::unsupported:
      line = fmt::format("[brellix] revoke_unsupported: trigger={}", t);
      log::info(kLogTarget, "{}", line);
      break;
    case Outcome::skipped:
      line = fmt::format("[brellix] revoke_skipped_no_live_credential: trigger={}", t);
      log::info(kLogTarget, "{}", line);
      break;
    case Outcome::failed:
    case Outcome::timed_out: {
      const std::string detail = o.kind == Outcome::timed_out ? fmt::format("trigger={} timeout", t)
                                                              : fmt::format("trigger={} credential={} {}", t,
                                                                            credential_text(o.credential), o.detail);
      line = "[brellix] revoke_failed: " + detail;
      log::warn(kLogTarget, "{}", line);
      logging::sentry_init::capture_handled_warning("brellix", "revoke_failed", detail);
      break;
    }
  }
  observe(line);
}

asio::awaitable<void> run_revocation(RevocationTrigger trigger, std::shared_ptr<WipedText> scoped,
                                     std::shared_ptr<WipedText> jwt, std::string url, std::chrono::milliseconds limit) {
  std::vector<Attempt> attempts;
  if (scoped) attempts.push_back({Credential::scoped_token, scoped});
  if (jwt && jwt_is_live(jwt->text, wall_clock_secs())) attempts.push_back({Credential::session_jwt, jwt});
  auto op = platform::async::with_timeout(limit, revoke_session(std::move(url), std::move(attempts)));
  auto r = co_await std::move(op);
  report(trigger, r ? *r : Outcome{Outcome::timed_out, Credential::session_jwt, {}});
}

}  // namespace

std::optional<nlohmann::json> jwt_claims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view piece = token.substr(first + 1);
  piece = piece.substr(0, piece.find('.'));
  while (piece.ends_with('=')) piece.remove_suffix(1);
  if (sodium_init() < 0) return std::nullopt;
  WipedText bytes(std::string(piece.size(), '\0'));
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.text.data()), bytes.text.size(), piece.data(),
                        piece.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  auto claims = platform::json::parse_or_discarded(std::string_view(bytes.text.data(), len));
  if (claims.is_discarded()) return std::nullopt;
  return claims;
}

std::optional<std::string> jwt_claim(std::string_view token, std::string_view name) {
  auto claims = jwt_claims(token);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto it = claims->find(name);
  if (it == claims->end() || !it->is_string()) return std::nullopt;
  std::string value(utf8::trim(it->get_ref<const std::string&>()));
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> jwt_sub(std::string_view token) { return jwt_claim(token, "sub"); }

bool jwt_is_live(std::string_view token, std::uint64_t now_secs) {
  auto claims = jwt_claims(token);
  if (!claims || !claims->is_object()) return false;
  auto it = claims->find("exp");
  if (it == claims->end() || !it->is_number_unsigned()) return false;
  const auto exp = it->get<std::uint64_t>();
  const std::uint64_t limit = now_secs > UINT64_MAX - 5 ? UINT64_MAX : now_secs + 5;
  return exp > limit;
}

std::uint64_t wall_clock_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string_view to_string(RevocationTrigger trigger) {
  switch (trigger) {
    case RevocationTrigger::sign_out: return "sign_out";
    case RevocationTrigger::account_switch: return "account_switch";
    case RevocationTrigger::session_switch: return "session_switch";
  }
  return "sign_out";
}

LatestMint& LatestMint::operator=(LatestMint&& other) noexcept {
  if (this != &other) {
    if (!access_token.empty()) sodium_memzero(access_token.data(), access_token.size());
    access_token = std::move(other.access_token);
    identity = std::move(other.identity);
    expires_at = other.expires_at;
  }
  return *this;
}

LatestMint::~LatestMint() {
  if (!access_token.empty()) sodium_memzero(access_token.data(), access_token.size());
}

LatestMintGuard lock_latest_mint() {
  static std::mutex mu;
  static auto& slot = *platform::lifetime::keep_until_exit<std::optional<LatestMint>>();
  return LatestMintGuard{std::unique_lock<std::mutex>(mu), slot};
}

void set_revocation_observer(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(observer_mu());
  observer_slot() = std::move(observer);
}

void revoke_previous_session_on_account_switch(const std::optional<std::string>& previous_jwt,
                                               std::string_view new_jwt) {
  if (!previous_jwt) return;
  std::optional<RevocationTrigger> trigger;
  auto before = SessionIdentity::from_session_jwt(*previous_jwt);
  auto after = SessionIdentity::from_session_jwt(new_jwt);
  if (before && after) {
    if (*before == *after) return;
    trigger = before->subject == after->subject ? RevocationTrigger::session_switch : RevocationTrigger::account_switch;
  } else {
    auto a = jwt_sub(*previous_jwt);
    auto b = jwt_sub(new_jwt);
    if (a && b && *a != *b) trigger = RevocationTrigger::account_switch;
  }
  if (!trigger) return;
  revoke_previous_session(*trigger, previous_jwt);
}

void revoke_previous_session(RevocationTrigger trigger, const std::optional<std::string>& previous_jwt) {
  std::optional<SessionIdentity> previous;
  if (previous_jwt) previous = SessionIdentity::from_session_jwt(*previous_jwt);
  const auto now = platform::async::now();
  std::shared_ptr<WipedText> scoped;
  {
    auto guard = lock_latest_mint();
    std::optional<LatestMint> taken;
    if (!previous || !guard.slot) {
      taken.swap(guard.slot);
    } else if (guard.slot->identity == *previous) {
      taken.swap(guard.slot);
    }
    if (taken && taken->expires_at - now > std::chrono::seconds(5)) {
      scoped = std::make_shared<WipedText>(std::move(taken->access_token));
    }
  }
  std::shared_ptr<WipedText> jwt;
  if (previous_jwt) jwt = std::make_shared<WipedText>(*previous_jwt);

  std::string base = resolved_api_base_url();
  while (base.ends_with('/')) base.pop_back();
  std::string url = base + "/v1/auth/scoped-token/revoke-session";
  const auto limit = auth_budgets().revoke_limit;

  async_runtime().spawn(run_revocation(trigger, scoped, jwt, std::move(url), limit));
}

}  // namespace app_lib::core::auth::scoped_token_session_revocation
