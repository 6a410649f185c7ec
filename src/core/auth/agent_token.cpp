#include "src/core/auth/agent_token.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/http/status_text.h"
#include "platform/json/json_reader.h"
#include "platform/text/ascii.h"
#include "src/core/auth/http_client.h"
#include "src/core/auth/oauth.h"
#include "src/core/auth/oauth_error.h"
#include "src/core/auth/scoped_token_session_revocation.h"
#include "src/core/auth/tidy_net_switch.h"
#include "src/core/log.h"
#include "src/core/logging/network_block_forensics.h"
#include "src/core/rarur_process/registry.h"
#include "src/core/reply_excerpt.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"

namespace app_lib::core::auth::agent_token {

std::string AgentTokenError::failure_code() const {
  switch (kind) {
    case Kind::NoSession: return "mint_no_session";
    case Kind::SecretStoreRead: return "mint_" + platform::text::to_ascii_lower(oauth::kVaultName);
    case Kind::Unauthorized: return "mint_unauthorized";
    case Kind::NetworkBlocked: return "mint_network_blocked";
    case Kind::ServiceUnavailable: return "mint_service_unavailable";
    case Kind::Network: return "mint_network";
    case Kind::Parse: return "mint_parse";
  }
  return "mint_no_session";
}

std::string AgentTokenError::to_string() const {
  switch (kind) {
    case Kind::NoSession: return "Sign in to Quorrel before sending a prompt.";
    case Kind::SecretStoreRead: return fmt::format("{} read failed: {}", oauth::kVaultName, detail);
    case Kind::Unauthorized: return "Your session is no longer valid. Sign in again.";
    case Kind::NetworkBlocked: return "Something on this network is blocking Quorrel (HTTP 403 from a network device).";
    case Kind::ServiceUnavailable: return "Scoped-token service is not configured. Try again shortly.";
    case Kind::Network: return "Mint request failed: " + detail;
    case Kind::Parse: return "Unexpected response from services/api: " + detail;
  }
  return detail;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  if (utf8::valid(bytes)) return std::nullopt;
  return std::string("invalid utf-8 sequence");
}

std::expected<std::string, AgentTokenError> read_session_jwt(const secret_store::SecretStore& store) {
  auto value = store.get(secret_store::kSessionTokenKey);
  if (!value)
    return std::unexpected(AgentTokenError{AgentTokenError::Kind::SecretStoreRead, value.error().to_string()});
  if (!*value) return std::unexpected(AgentTokenError{AgentTokenError::Kind::NoSession, {}});
  std::string text((*value)->begin(), (*value)->end());
  if (auto bad = utf8_error(text)) {
    return std::unexpected(AgentTokenError{AgentTokenError::Kind::SecretStoreRead, "non-utf8 session token: " + *bad});
  }
  std::string trimmed(utf8::trim(text));
  if (trimmed.empty()) return std::unexpected(AgentTokenError{AgentTokenError::Kind::NoSession, {}});
  return trimmed;
}

}  // namespace app_lib::core::auth::agent_token

// --- Mint ----------------------------------------------------------------------------------

namespace app_lib::core::auth::agent_token {

namespace {

using Kind = AgentTokenError::Kind;

AgentTokenError err(Kind kind, std::string detail = {}) { return AgentTokenError{kind, std::move(detail)}; }

std::string trim_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::expected<std::string, std::string> string_member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", name));
  if (!it->is_string())
    return std::unexpected(
        fmt::format("invalid type for `{}`: {}, expected a string", name, strict_json::describe(*it)));
  return it->get<std::string>();
}

boost::asio::awaitable<std::expected<MintWithFeatures, AgentTokenError>> mint_once(
    std::shared_ptr<secret_store::SecretStore> store, secret_store::SessionIdentity identity) {
  auto jwt = read_session_jwt_of(*store, identity);
  if (!jwt) co_return std::unexpected(jwt.error());
  auto minted = co_await mint_with_desktop_features(std::move(*jwt), resolved_api_base_url());
  co_return minted;
}

AgentTokenError from_refresh_failure(const oauth::OauthError& e) {
  using oauth::OauthErrorKind;
  switch (e.kind) {
    case OauthErrorKind::NoCode:
    case OauthErrorKind::SessionChanged: return err(Kind::NoSession);
    case OauthErrorKind::SessionExpired: return err(Kind::Unauthorized);
    case OauthErrorKind::SecretStoreWrite: return err(Kind::SecretStoreRead, e.detail);
    // Reported and logged: the outcome and the status, never the reply's text.
    case OauthErrorKind::TokenExchange:
    case OauthErrorKind::SupabaseFailure: return err(Kind::Network, "session refresh failed: " + e.report_text());
    default: return err(Kind::Network, "session refresh failed: " + e.to_string());
  }
}

boost::asio::awaitable<std::expected<MintWithFeatures, AgentTokenError>> mint_agent_token_with_refresh(
    std::shared_ptr<secret_store::SecretStore> store, secret_store::SessionIdentity identity) {
  auto first = co_await mint_once(store, identity);
  if (first || first.error().kind != Kind::Unauthorized) co_return first;
  auto refreshed = co_await oauth::refresh_access_token(store);
  if (!refreshed) co_return std::unexpected(from_refresh_failure(refreshed.error()));
  auto second = co_await mint_once(store, identity);
  co_return second;
}

// The relay's mint future: a Minted whose commit owns a wiped copy of the token.
boost::asio::awaitable<std::expected<server::relay_auth::Minted, server::relay_auth::MintError>> mint_for_identity_at(
    std::shared_ptr<secret_store::SecretStore> store, secret_store::SessionIdentity identity) {
  auto outcome = co_await mint_agent_token_with_refresh(std::move(store), std::move(identity));
  if (!outcome) {
    // The relay passes on only the failure code: the reason, a reply's limit
    // or its head included, is kept in the log.
    const Kind kind = outcome.error().kind;
    if (kind == Kind::Network || kind == Kind::Parse) {
      log::warn(kLogTarget, "[agent-token] mint failed: {}", outcome.error().to_string());
    }
    co_return std::unexpected(server::relay_auth::MintError{failure_code_view(outcome.error())});
  }
  auto kept = std::make_shared<const server::relay_auth::WipedText>(outcome->token.access_token);
  const std::uint64_t lifetime = outcome->token.expires_in;
  const DesktopFeatures features = outcome->features;
  server::relay_auth::Minted minted;
  minted.token = std::move(outcome->token.access_token);
  minted.lifetime_s = lifetime;
  minted.commit = [kept, lifetime, features](const secret_store::SessionIdentity& id) {
    commit_minted_agent_token(kept->view(), lifetime, features, id);
  };
  co_return minted;
}

}  // namespace

std::string_view failure_code_view(const AgentTokenError& error) {
  switch (error.kind) {
    case Kind::NoSession: return "mint_no_session";
    case Kind::SecretStoreRead: return "mint_vault";
    case Kind::Unauthorized: return "mint_unauthorized";
    case Kind::NetworkBlocked: return "mint_network_blocked";
    case Kind::ServiceUnavailable: return "mint_service_unavailable";
    case Kind::Network: return "mint_network";
    case Kind::Parse: return "mint_parse";
  }
  return "mint_no_session";
}

std::expected<std::string, AgentTokenError> read_session_jwt_of(const secret_store::SecretStore& store,
                                                                const secret_store::SessionIdentity& identity) {
  auto jwt = read_session_jwt(store);
  if (!jwt) return jwt;
  auto of = secret_store::SessionIdentity::from_session_jwt(*jwt);
  if (!of || *of != identity) {
    log::warn(kLogTarget, "[agent-token] mint refused: the stored session is no longer the key's");
    return std::unexpected(err(Kind::NoSession));
  }
  return jwt;
}

std::expected<ScopedTokenResponse, std::string> parse_scoped_token_response(std::string_view body) {
  auto parsed = strict_json::parse(body, {"access_token", "token_type", "expires_in", "scope", "desktop_features"},
                                   {.max_values = platform::json::kSmallReplyValues});
  if (!parsed) return std::unexpected(parsed.error());
  const auto& v = *parsed;
  if (!v.is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct ScopedTokenResponse", strict_json::describe(v)));
  }
  ScopedTokenResponse r;
  auto access = string_member(v, "access_token");
  if (!access) return std::unexpected(access.error());
  auto type = string_member(v, "token_type");
  if (!type) return std::unexpected(type.error());
  auto expires = v.find("expires_in");
  if (expires == v.end()) return std::unexpected(std::string("missing field `expires_in`"));
  if (!expires->is_number_unsigned() && !(expires->is_number_integer() && expires->get<std::int64_t>() >= 0)) {
    return std::unexpected(
        fmt::format("invalid type for `expires_in`: {}, expected u64", strict_json::describe(*expires)));
  }
  auto scope = string_member(v, "scope");
  if (!scope) return std::unexpected(scope.error());
  r.access_token = std::move(*access);
  r.token_type = std::move(*type);
  r.expires_in = expires->get<std::uint64_t>();
  r.scope = std::move(*scope);
  if (auto f = v.find("desktop_features"); f != v.end() && !f->is_null()) r.desktop_features = *f;
  return r;
}

DesktopFeatures DesktopFeatures::from_response(const std::optional<nlohmann::json>& value) {
  DesktopFeatures f;
  if (!value || !value->is_object()) return f;
  auto flag = [&](const char* name) {
    auto it = value->find(name);
    return it != value->end() && it->is_boolean() && it->get<bool>();
  };
  f.rarur_keep_alive = flag("rarur_keep_alive");
  f.tidy_net = flag("tidy_net");
  if (auto it = value->find("tidy_net_bytes"); it != value->end() && it->is_number_integer()) {
    if (it->is_number_unsigned() || it->get<std::int64_t>() > 0) {
      const auto n = it->get<std::uint64_t>();
      if (n != 0) f.tidy_net_bytes = n;
    }
  }
  return f;
}

boost::asio::awaitable<std::expected<MintWithFeatures, AgentTokenError>> mint_with_desktop_features(
    std::string session_jwt, std::string api_base) {
  http::Request request;
  request.method = "POST";
  request.url = trim_trailing_slashes(std::move(api_base)) + "/v1/auth/scoped-token";
  request.headers.push_back(http::Header{"Authorization", "Bearer " + session_jwt});
  request.headers.push_back(http::Header{"x-quorrel-scoped-token-max-ttl", std::to_string(kMaxTokenLifetimeSecs)});
  // A 403 is a network device's answer whatever it says: its body is left
  // unread, so a device that holds it open cannot hold up the mint.
  auto head_status = std::make_shared<long>(0);
  request.on_head = [head_status](const http::Response& head) {
    *head_status = head.status;
    return head.status != 403;
  };
  auto sent = co_await send_abandonable(http_client(), std::move(request), http::BodyLimit::kept(kMintReplyBytes));
  if (*head_status == 403) {
    logging::network_block_forensics::spawn_network_block_report("relay_mint_403");
    co_return std::unexpected(err(Kind::NetworkBlocked));
  }
  if (!sent) {
    const http::Failure& failure = sent.error();
    if (!failure.while_reading_body) co_return std::unexpected(err(Kind::Network, failure.message));
    // A token reply cut short is a reply we cannot read, not a network failure.
    if (failure.status >= 200 && failure.status <= 299) co_return std::unexpected(err(Kind::Parse, failure.message));
    co_return std::unexpected(err(Kind::Network, "read body: " + failure.message));
  }
  const long status = sent->status;
  if (status < 200 || status > 299) {
    if (status == 401) co_return std::unexpected(err(Kind::Unauthorized));
    if (status == 503) co_return std::unexpected(err(Kind::ServiceUnavailable));
    // The service may echo the request: the session never reaches the text.
    co_return std::unexpected(err(Kind::Network, fmt::format("services/api returned {}: {}",
                                                             core::http::status_text(static_cast<unsigned>(status)),
                                                             reply_excerpt::of(sent->body, {session_jwt}))));
  }
  auto reply = parse_scoped_token_response(sent->body);
  if (!reply) co_return std::unexpected(err(Kind::Parse, reply.error()));
  if (reply->access_token.empty()) co_return std::unexpected(err(Kind::Parse, "empty access_token"));
  if (reply->token_type != "Bearer") {
    co_return std::unexpected(err(Kind::Parse, "unexpected token_type: " + reply_excerpt::of(reply->token_type)));
  }
  if (reply->scope != "agent:messages")
    co_return std::unexpected(err(Kind::Parse, "unexpected scope: " + reply_excerpt::of(reply->scope)));
  if (reply->expires_in == 0 || reply->expires_in > kMaxTokenLifetimeSecs) {
    co_return std::unexpected(err(Kind::Parse, fmt::format("expires_in out of bounds: {}", reply->expires_in)));
  }
  MintWithFeatures out;
  out.token = MintedAgentToken{std::move(reply->access_token), reply->expires_in};
  out.features = DesktopFeatures::from_response(reply->desktop_features);
  co_return out;
}

server::relay_auth::MintFn upstream_mint_for_store(std::shared_ptr<secret_store::SecretStore> store) {
  return [store](secret_store::SessionIdentity identity) { return mint_for_identity_at(store, std::move(identity)); };
}

void commit_minted_agent_token(std::string_view access_token, std::uint64_t expires_in, const DesktopFeatures& features,
                               const secret_store::SessionIdentity& identity) {
  if (!utf8::trim(access_token).empty()) {
    const auto expiry = platform::async::now() + std::chrono::seconds(expires_in);
    auto latest = scoped_token_session_revocation::lock_latest_mint();
    latest.slot = scoped_token_session_revocation::LatestMint(std::string(access_token), identity, expiry);
  }
  rarur_process::registry::apply_server_flag(identity.subject, features.rarur_keep_alive);
  tidy_net_switch::store_server_values(tidy_net_switch::ServerValues{
      .tidy_net_bytes = features.tidy_net_bytes, .account = identity.subject, .tidy_net = features.tidy_net});
}

}  // namespace app_lib::core::auth::agent_token
