#include "src/core/server/upstream_auth.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"

namespace app_lib::core::server::agent_messages_route {

namespace pa = platform::async;
namespace ra = relay_auth;
namespace sentry_init = logging::sentry_init;

namespace {

constexpr auto kMinimumLife = std::chrono::seconds(120);
constexpr std::string_view kRetryRefused = "upstream_refused_retry";

template <typename D>
D not_negative(D d) {
  return d < D::zero() ? D::zero() : d;
}

bool is_owner_reason(ra::RevokeReason r) {
  return r == ra::RevokeReason::owner_dropped || r == ra::RevokeReason::revoked_by_owner ||
         r == ra::RevokeReason::owner_not_found || r == ra::RevokeReason::owner_pid_reused ||
         r == ra::RevokeReason::owner_unknown;
}

}  // namespace

std::string_view AttemptBearer::value() const {
  if (const auto* m = std::get_if<MintedBearer>(&v_)) return m->token ? m->token->view() : std::string_view();
  return std::get<PassThroughBearer>(v_).token;
}

UpstreamAuth UpstreamAuth::relay_key(RelayGrant grant, RelayUpstream upstream) {
  UpstreamAuth a;
  a.grant_ = std::make_shared<const RelayGrant>(std::move(grant));
  a.upstream_ = std::make_shared<const RelayUpstream>(std::move(upstream));
  return a;
}

UpstreamAuth UpstreamAuth::pass_through(std::string token) {
  UpstreamAuth a;
  a.pass_through_ = std::move(token);
  return a;
}

boost::asio::awaitable<void> UpstreamAuth::revoked() const {
  if (!grant_) {
    // A pass-through token is never revoked: wait on a token nobody cancels.
    pa::CancellationToken never;
    co_await never.cancelled();
    co_return;
  }
  const pa::CancellationToken token = grant_->token;
  co_await token.cancelled();
}

std::expected<void, ra::KeyRejection> UpstreamAuth::check() const {
  if (!grant_) return {};
  if (grant_->token.is_cancelled()) return std::unexpected(ra::KeyRejection{ra::KeyRejectionKind::revoked_key, {}, {}});
  return upstream_->auth->with_state([&](ra::State& s) -> std::expected<void, ra::KeyRejection> {
    auto outcome = s.check(grant_->digest);
    if (!outcome) return std::unexpected(outcome.error());
    return {};
  });
}

boost::asio::awaitable<std::expected<AttemptBearer, ra::MintFailure>> UpstreamAuth::bearer() const {
  using Result = std::expected<AttemptBearer, ra::MintFailure>;
  if (!grant_) co_return AttemptBearer(PassThroughBearer{pass_through_});
  const auto grant = grant_;
  const auto upstream = upstream_;
  auto& auth = *upstream->auth;

  auto refuse = [&](ra::MintFailure failure) -> Result {
    if (failure.cls == ra::MintClass::unauthorized) {
      ra::Now at = auth.now();
      auth.with_state([&](ra::State& s) { s.note_refusal(grant->digest, at.instant); });
    }
    return std::unexpected(failure);
  };

  std::optional<Result> early;
  std::shared_ptr<ra::SharedMint> shared;
  const ra::Now at = auth.now();
  auth.with_state([&](ra::State& s) {
    auto live = s.check(grant->digest);
    if (!live) {
      early = std::unexpected(ra::MintFailure{ra::MintClass::unauthorized, ra::as_str(live.error().kind)});
      return;
    }
    if (const auto& cached = s.upstream.cached) {
      auto left =
          std::min(std::chrono::duration_cast<std::chrono::nanoseconds>(not_negative(cached->expires_at - at.instant)),
                   std::chrono::duration_cast<std::chrono::nanoseconds>(not_negative(cached->expires_wall - at.wall)));
      if (left >= kMinimumLife) {
        early = AttemptBearer(MintedBearer{cached->token, cached->generation, cached->epoch});
        return;
      }
    }
    if (auto& pause = s.upstream.pause) {
      if (pause->until > at.instant) {
        early = std::unexpected(ra::MintFailure{ra::MintClass::unauthorized, pause->reason});
        return;
      }
      pause.reset();
    }
    if (s.upstream.in_flight) {
      shared = s.upstream.in_flight->mint;
      return;
    }
    std::uint64_t flight = ++s.mint_counter;
    shared = auth.start_mint(grant->identity, upstream->mint(grant->identity), flight, s.session_epoch);
    s.upstream.in_flight = ra::InFlight{shared, flight};
  });
  if (early) {
    if (!*early) co_return refuse(early->error());
    co_return std::move(*early);
  }

  const pa::CancellationToken token = grant->token;
  auto waiting = pa::race(token.cancelled(), pa::race(shared->wait(), pa::sleep(ra::kMintDeadline)));
  auto first = co_await std::move(waiting);
  // The revocation is looked at first; at the deadline a ready result still wins.
  if (token.is_cancelled()) co_return refuse(ra::MintFailure{ra::MintClass::unauthorized, "key_revoked"});
  std::optional<ra::MintResult> result;
  if (first.index() == 1 && std::get<1>(first).index() == 0) {
    result = std::move(std::get<0>(std::get<1>(first)));
  } else {
    result = shared->peek();
  }
  if (!result) {
    constexpr std::string_view kWord = "mint_deadline";
    log::warn(ra::kLogTarget, "[relay-auth] upstream token wait failed reason={}", kWord);
    if (ra::once_per_window("relay_mint_wait_failed", kWord, auth.now().instant)) {
      sentry_init::capture_handled_warning("brellix", "relay_mint_wait_failed",
                                           fmt::format("reason={} class=transient", kWord));
    }
    co_return std::unexpected(ra::MintFailure{ra::MintClass::transient, kWord});
  }
  if (!*result) co_return refuse(result->error());
  co_return AttemptBearer(MintedBearer{(*result)->token, (*result)->generation, (*result)->epoch});
}

void UpstreamAuth::reject(const AttemptBearer& bearer) const {
  if (!grant_) return;
  if (const auto* m = bearer.minted()) upstream_->auth->evict(m->generation);
}

void UpstreamAuth::reject_retry(const AttemptBearer& bearer) const {
  if (!grant_) return;
  const auto* m = bearer.minted();
  if (m == nullptr) return;
  auto& auth = *upstream_->auth;
  const ra::Now at = auth.now();
  auth.with_state([&](ra::State& s) {
    if (s.upstream.cached && s.upstream.cached->generation == m->generation) s.upstream.cached.reset();
    if (m->epoch != s.session_epoch) return;
    if (s.upstream.pause && s.upstream.pause->until > at.instant) return;  // a running pause stays as it is
    if (at.instant > ra::Instant::max() - ra::kRefusalPause) return;
    s.upstream.pause = ra::MintPause{at.instant + ra::kRefusalPause, kRetryRefused};
  });
}

void UpstreamAuth::report_refused(const RefusalSite& site, ra::KeyRejection rejection) const {
  ra::Instant now = upstream_ ? upstream_->auth->now().instant : pa::now();
  if (grant_) {
    upstream_->auth->with_state([&](ra::State& s) {
      s.note_refusal(grant_->digest, now);
      if (rejection.kind == ra::KeyRejectionKind::revoked_key && !rejection.reason) {
        if (auto remembered = s.revoked_key(grant_->digest)) {
          rejection.revoked_at = remembered->at;
          rejection.reason = remembered->reason;
        }
      }
    });
  }
  std::string detail = fmt::format("stage={} route={} transport={}", site.stage, site.route, site.transport);
  if (rejection.kind == ra::KeyRejectionKind::revoked_key && rejection.reason && is_owner_reason(*rejection.reason)) {
    // The key simply ended with its agent process.
    if (ra::once_per_window("relay_key_ended", site.stage, now)) {
      log::info(ra::kLogTarget, "[relay-auth] key ended with its process {} revoke_reason={}", detail,
                ra::as_str(*rejection.reason));
    }
    return;
  }
  ra::report_refusal("relay_identity_changed", site.stage, "identity changed mid-request", detail,
                     std::unexpected(rejection), now);
}

void UpstreamAuth::report_identity_changed(const RefusalSite& site) const {
  report_refused(site, ra::KeyRejection{ra::KeyRejectionKind::revoked_key, {}, {}});
}

bool is_valid_scoped_token(std::string_view text) {
  if (text.empty()) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 33 || b == 127;
  });
}

}  // namespace app_lib::core::server::agent_messages_route
