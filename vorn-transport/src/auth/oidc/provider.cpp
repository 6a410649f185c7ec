/*
 * Carries out device login, client credentials, refresh, revocation and token exchange against an
 * OpenID Connect provider. The login flows and revocation share one path: check that the endpoint
 * names the configured issuer, get its discovery document, post a form, and sort the answer into a
 * result or a ProtocolError. The exchanges for a repository or for custom resources pick a target
 * and hand over to authorize, which may turn to a second issuer and then first checks that the
 * login token may go there. The methods share only settings_, which they read and do not change.
 */
#include "vorn-transport/src/auth/oidc/provider.h"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/text/ascii.h"
#include "vorn-base/src/log.h"
#include "vorn-credential/src/jwt.h"
#include "vorn-credential/src/util.h"
#include "vorn-error-set/src/internal.h"
#include "vorn-transport/src/auth.h"
#include "vorn-transport/src/auth/net_task_internal.h"
#include "vorn-transport/src/auth/oidc.h"

namespace vorn_transport::auth::oidc {

namespace {

namespace jwt = vorn_credential::jwt;
namespace leaf = vorn_base::error;
using traits::ProtocolError;
using vorn_base::log::Level;
using vorn_error_set::internal::StringError;
using DocumentPtr = std::shared_ptr<const discovery::DiscoveryDocument>;

// Escapes quotes and backslashes so that a quote inside an id cannot look like its end in the log.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// OAuth token types are case-insensitive, so bearer and Bearer both pass.
bool is_bearer(std::string_view type) { return platform::text::eq_ignore_ascii_case(type, "bearer"); }

}  // namespace

// Names a refused target in authorize's log line, for example Resources(["a", "b"]). A target that
// is not a Scope is taken to be Resources and std::get throws otherwise, so a third alternative
// would need its own branch.
std::string debug_text(const Target& target) {
  if (const auto* scope = std::get_if<Scope>(&target)) return "Scope(" + quote_text(scope->value) + ")";
  std::string out = "Resources([";
  const auto& ids = std::get<Resources>(target).ids;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += quote_text(ids[i]);
  }
  return out + "])";
}

std::expected<std::string, ProtocolError> partition_target(const vorn_base::types::Partition& partition,
                                                           std::string_view field_name,
                                                           std::string_view template_text) {
  constexpr std::string_view kPlaceholder = "{id}";
  // A template without the placeholder is refused because it would yield the same target for each
  // partition, and the token would not be tied to the one asked for.
  if (template_text.find(kPlaceholder) == std::string_view::npos) {
    return std::unexpected(ProtocolError::internal(
        fmt::format("the server advertises a {} without {{id}}, so it names no partition", field_name)));
  }
  const std::string id = partition.to_string();
  std::string out;
  // The position moves through the template, not the output, so an id that itself contains {id} is
  // not expanded again. With the id acme/app, repo:{id}:pull becomes repo:acme/app:pull; the text
  // after the last placeholder is appended once the loop ends.
  size_t at = 0;
  for (size_t hit; (hit = template_text.find(kPlaceholder, at)) != std::string_view::npos;
       at = hit + kPlaceholder.size()) {
    out.append(template_text.substr(at, hit - at));
    out += id;
  }
  out.append(template_text.substr(at));
  return out;
}

std::expected<void, ProtocolError> may_receive_login_token(const std::vector<std::string>& root_domains,
                                                           std::string_view url) {
  // An empty host is refused as well, so a URL from which no host can be read does not pass.
  // authorize calls this for the exchange issuer and again for the token endpoint, since the two
  // may be on different hosts.
  const std::string host = vorn_credential::util::get_domain_or_empty(url);
  if (!host.empty() && jwt::domain_in_root_domains(host, root_domains)) return {};
  VORN_LOG(Level::Warn, kExchangeTarget,
           "Not sending the login token to token exchange host '{}': the token's 'root_domains' claim does not name it",
           host);
  return std::unexpected(ProtocolError::internal(fmt::format(
      "The login token may not be sent to token exchange host '{0}', which its 'root_domains' claim does not name: "
      "have the issuer add '{0}' to the token's 'root_domains' claim, or set the server's token_exchange_issuer to "
      "the login issuer",
      host)));
}

std::string device_scope(const std::vector<std::string>& scopes) {
  // Empty entries are skipped to avoid double blanks. offline_access is the scope that asks for a
  // refresh token, so it is added unless already listed: openid, an empty entry and email give
  // "openid email offline_access", and an empty list gives offline_access alone.
  std::vector<std::string_view> parts;
  for (const auto& scope : scopes)
    if (!scope.empty()) parts.push_back(scope);
  if (std::find(scopes.begin(), scopes.end(), "offline_access") == scopes.end()) parts.push_back("offline_access");
  return fmt::format("{}", fmt::join(parts, " "));
}

std::string basic_authorization(std::string_view client_id, std::string_view client_secret) {
  // Each half is form-encoded before they are joined, as OAuth 2.0 requires for Basic client
  // authentication. A colon inside the client id becomes %3A, so the only plain colon is the
  // separator.
  const std::string plain = form_encode(client_id) + ":" + form_encode(client_secret);
  std::string encoded(sodium_base64_ENCODED_LEN(plain.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The buffer length includes the terminating NUL that libsodium writes, which must not end up in
  // the header. For the 5 bytes of id:pw the buffer is 9 long and is cut to the 8 characters of
  // Base64.
  encoded.resize(std::strlen(encoded.c_str()));
  return "Basic " + encoded;
}

// --- the common first step -------------------------------------------------------------

std::expected<void, ProtocolError> OidcAuthentication::check_endpoint(std::string_view endpoint) const {
  std::string_view rest = endpoint;
  if (rest.starts_with("oidc+")) rest.remove_prefix(5);
  if (rest == settings_.issuer) return {};
  return std::unexpected(ProtocolError::internal(
      fmt::format("auth URL names OIDC issuer {}, but the selected provider is {}", rest, settings_.issuer)));
}

boost::asio::awaitable<std::expected<DocumentPtr, ProtocolError>> OidcAuthentication::discover(
    std::string endpoint) const {
  auto checked = check_endpoint(endpoint);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  // The configured issuer is looked up, not the endpoint text. The namespace qualifier is needed,
  // since a plain discover would name this method itself.
  auto document = co_await discovery::discover(settings_.issuer);
  if (!document) co_return std::unexpected(discovery::to_protocol_error(std::move(document).error()));
  co_return std::move(*document);
}

// --- device login ----------------------------------------------------------------------------

traits::ProtocolResult<traits::AuthSession> OidcAuthentication::start_auth_session(std::string endpoint,
                                                                                   std::string /*client_context*/) {
  auto document = co_await discover(std::move(endpoint));
  if (!document) co_return std::unexpected(std::move(document).error());
  // The shared pointer keeps the document valid across the awaits below, even if the cache evicts
  // the issuer in the meantime.
  if (!(*document)->device_authorization_endpoint) {
    co_return std::unexpected(ProtocolError(leaf::NotSupported{fmt::format(
        "login against OIDC issuer {}: the provider advertises no device authorization endpoint", settings_.issuer)}));
  }
  FormFields fields;
  fields.emplace_back("client_id", settings_.client_id);
  fields.emplace_back("scope", device_scope(settings_.scopes));
  auto answer = co_await request<AuthorizationResponse>("device authorization",
                                                        *(*document)->device_authorization_endpoint, std::move(fields));
  // There are three outcomes to separate: an error when no usable answer came, an ErrorResponse
  // when the provider refused, and otherwise the requested document. std::get further down is
  // valid only after the first two are ruled out.
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (auto* refused = std::get_if<ErrorResponse>(&*answer)) {
    co_return std::unexpected(
        ProtocolError::internal(fmt::format("OIDC device authorization refused: {}", refused->describe())));
  }
  auto& authorization = std::get<AuthorizationResponse>(*answer);
  // The complete URI is preferred because it already carries the user code, which spares the user
  // from typing it.
  std::string verification = authorization.verification_uri_complete.value_or(authorization.verification_uri);
  // The URL is meant to be opened by a person, so it has to pass the same test as an endpoint
  // before it is handed out. Loopback http is allowed only when the issuer itself is http; any
  // scheme other than these two is refused.
  const bool allow_http = platform::text::starts_with_ignore_ascii_case(settings_.issuer, "http:");
  if (!is_permitted_url(verification, allow_http)) {
    VORN_LOG(Level::Warn, kDeviceTarget,
             "OIDC device authorization for {} answered with a verification URL that is not a web page",
             settings_.issuer);
    co_return std::unexpected(
        ProtocolError::internal("OIDC device authorization answered with a verification URL that is not https"));
  }
  // Without an interval from the provider, 5 seconds is used, the default of the device
  // authorization standard.
  co_return traits::AuthSession{
      .device_code = std::move(authorization.device_code),
      .user_code = std::move(authorization.user_code),
      .verification_url = std::move(verification),
      .interval_seconds = authorization.interval.value_or(5),
      .expires_in_seconds = authorization.expires_in,
  };
}

traits::ProtocolResult<traits::AuthSessionStatus> OidcAuthentication::poll_auth_session(std::string endpoint,
                                                                                        std::string /*client_context*/,
                                                                                        std::string device_code) {
  auto document = co_await discover(std::move(endpoint));
  if (!document) co_return std::unexpected(std::move(document).error());
  // Makes one attempt and does not wait or loop; the time between polls is up to the caller.
  FormFields fields;
  fields.emplace_back("grant_type", std::string(kDeviceCodeGrant));
  fields.emplace_back("device_code", std::move(device_code));
  fields.emplace_back("client_id", settings_.client_id);
  auto answer = co_await request<TokenResponse>("token request", (*document)->token_endpoint, std::move(fields));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (auto* refused = std::get_if<ErrorResponse>(&*answer)) {
    // These two refusals are normal while the user has not yet decided, so they come back as a
    // status and the caller can keep polling. The refusals after them end the session.
    if (refused->error == "authorization_pending") co_return traits::AuthSessionStatus(traits::Pending{});
    if (refused->error == "slow_down") co_return traits::AuthSessionStatus(traits::SlowDownRequested{});
    if (refused->error == "access_denied") co_return std::unexpected(ProtocolError(leaf::NotAuthenticated{}));
    if (refused->error == "expired_token")
      co_return std::unexpected(ProtocolError::internal("Login session expired before it was approved"));
    co_return std::unexpected(ProtocolError::internal(
        fmt::format("OIDC token endpoint refused the device code grant: {}", refused->describe())));
  }
  auto token = authentication_token(std::get<TokenResponse>(*answer));
  if (!token) co_return std::unexpected(std::move(token).error());
  co_return traits::AuthSessionStatus(traits::Authenticated{std::move(*token)});
}

// --- client credentials, refresh, revocation --------------------------------------------------

traits::ProtocolResult<traits::LoginToken> OidcAuthentication::authenticate_client(std::string endpoint,
                                                                                   std::string client_id,
                                                                                   std::string client_secret) {
  auto document = co_await discover(std::move(endpoint));
  if (!document) co_return std::unexpected(std::move(document).error());
  // Without a published list, client_secret_basic is the default that OpenID Connect Discovery
  // defines. The lambda dereferences methods, so it may run only when there is a list; the
  // short-circuit in both conditions below sees to that.
  const auto& methods = (*document)->token_endpoint_auth_methods_supported;
  auto lists = [&](std::string_view name) {
    return std::find(methods->begin(), methods->end(), name) != methods->end();
  };
  const bool basic = !methods || lists("client_secret_basic");
  if (!basic && !lists("client_secret_post")) {
    co_return std::unexpected(ProtocolError(leaf::NotSupported{
        fmt::format("login with a client secret against OIDC issuer {}: its token endpoint accepts neither {} nor {}",
                    (*document)->issuer, "client_secret_basic", "client_secret_post")}));
  }
  FormFields fields;
  fields.emplace_back("grant_type", "client_credentials");
  std::optional<std::string> authorization;
  if (basic) {
    authorization = basic_authorization(client_id, client_secret);
  } else {
    // The credentials go into the form or into the header, not both. The id is copied because the
    // log line for a refused client still needs it, while the secret can be moved.
    fields.emplace_back("client_id", client_id);
    fields.emplace_back("client_secret", std::move(client_secret));
  }
  auto answer = co_await request_authorized<TokenResponse>("token request", (*document)->token_endpoint,
                                                           std::move(fields), std::move(authorization));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (auto* refused = std::get_if<ErrorResponse>(&*answer)) {
    // invalid_client means that the id or secret was not accepted, so the caller gets
    // NotAuthenticated and the provider's text goes to the log. Other refusals keep that text in
    // the returned error.
    if (refused->error == "invalid_client") {
      VORN_LOG(Level::Detail, kClientCredentialsTarget,
               "OIDC token endpoint at {} refused the credentials of client {}: {}", (*document)->issuer, client_id,
               refused->describe());
      co_return std::unexpected(ProtocolError(leaf::NotAuthenticated{}));
    }
    co_return std::unexpected(
        ProtocolError::internal(fmt::format("OIDC token endpoint at {} refused the client credentials grant: {}",
                                            (*document)->issuer, refused->describe())));
  }
  auto token = authentication_token(std::get<TokenResponse>(*answer));
  if (!token) co_return std::unexpected(std::move(token).error());
  co_return std::move(*token);
}

traits::ProtocolResult<traits::LoginToken> OidcAuthentication::refresh_authentication(std::string endpoint,
                                                                                      std::string refresh_token) {
  auto document = co_await discover(std::move(endpoint));
  // Each discovery failure is reported as Disconnected, whatever its kind, because the refresh
  // token has not been sent and is still unused. The log line keeps the real cause.
  if (!document) {
    VORN_LOG(Level::Warn, kTarget, "OIDC refresh grant not sent, the provider was not discovered: {}",
             document.error().to_string());
    co_return std::unexpected(ProtocolError(leaf::Disconnected{}));
  }
  FormFields fields;
  fields.emplace_back("grant_type", "refresh_token");
  fields.emplace_back("refresh_token", std::move(refresh_token));
  fields.emplace_back("client_id", settings_.client_id);
  // request_once is used because its PostError tells whether the form may have left the process,
  // which the plain ProtocolError from request does not.
  auto answer = co_await request_once<TokenResponse>("token request", (*document)->token_endpoint, std::move(fields),
                                                     std::nullopt);
  if (!answer) {
    PostError& failed = answer.error();
    // Disconnected is kept for the case where the token was certainly not presented. If the
    // connection breaks after sending, the provider may already have used up the token and issued
    // its successor, so that case becomes Internal and does not look like a simple loss of
    // connection.
    if (!failed.sent) co_return std::unexpected(ProtocolError(leaf::Disconnected{}));
    if (failed.error.is<leaf::Disconnected>())
      co_return std::unexpected(ProtocolError::internal("the refresh token grant was interrupted after it was sent"));
    co_return std::unexpected(std::move(failed.error));
  }
  if (auto* refused = std::get_if<ErrorResponse>(&*answer)) {
    // Here invalid_grant means that the refresh token is expired, revoked or otherwise not
    // accepted, so only a new login helps.
    if (refused->error == "invalid_grant") {
      VORN_LOG(Level::Detail, kRefreshTarget, "OIDC token endpoint at {} refused the refresh token: {}",
               settings_.issuer, refused->describe());
      co_return std::unexpected(ProtocolError(leaf::NotAuthenticated{}));
    }
    co_return std::unexpected(ProtocolError::internal(fmt::format(
        "OIDC token endpoint at {} refused the refresh token grant: {}", settings_.issuer, refused->describe())));
  }
  auto token = authentication_token(std::get<TokenResponse>(*answer));
  if (!token) co_return std::unexpected(std::move(token).error());
  co_return std::move(*token);
}

traits::ProtocolResult<void> OidcAuthentication::revoke_refresh_token(std::string endpoint, std::string refresh_token) {
  auto document = co_await discover(std::move(endpoint));
  if (!document) co_return std::unexpected(std::move(document).error());
  // Revocation is an optional part of the discovery document, so its absence is NotSupported
  // rather than a malformed provider.
  if (!(*document)->revocation_endpoint) {
    co_return std::unexpected(ProtocolError(leaf::NotSupported{
        fmt::format("token revocation at OIDC issuer {}: it advertises no revocation endpoint", settings_.issuer)}));
  }
  FormFields fields;
  fields.emplace_back("token", std::move(refresh_token));
  // Only a hint that lets the provider search its refresh tokens first.
  fields.emplace_back("token_type_hint", "refresh_token");
  fields.emplace_back("client_id", settings_.client_id);
  // Posted directly rather than through request, because a successful revocation has no document
  // to parse.
  auto post = post_form("revocation", *(*document)->revocation_endpoint, std::move(fields), std::nullopt);
  auto joined = co_await auth::detail::run_on_net(std::move(post));
  // The outer error means that the task on the network runtime did not finish; the inner one,
  // handled next, is the post's own failure.
  if (!joined) {
    co_return std::unexpected(ProtocolError::internal_with_context(
        StringError{auth::detail::join_error_text(joined.error())}, "requesting from the identity provider"));
  }
  if (!*joined) co_return std::unexpected(std::move(joined->error().error));
  const FormResponse& response = **joined;
  // A 2xx status alone counts as success; the body is not read.
  if (response.status >= 200 && response.status <= 299) co_return std::expected<void, ProtocolError>{};
  VORN_LOG(Level::Detail, kRevocationTarget, "OIDC revocation request answered HTTP {}: {}", response.status,
           response.body_text());
  // A body that parses as an OAuth error supplies the reason. Otherwise the caller learns only the
  // status, and the excerpt of the body stays in the log.
  if (auto refused = parse_error_response(response.body)) {
    co_return std::unexpected(ProtocolError::internal(
        fmt::format("OIDC revocation endpoint at {} refused the request: {}", settings_.issuer, refused->describe())));
  }
  co_return std::unexpected(
      ProtocolError::internal(fmt::format("OIDC revocation request answered HTTP {}", response.status)));
}

// --- token exchange ------------------------------------------------------------------------------

traits::ProtocolResult<traits::LoginToken> OidcAuthentication::exchange_external_token(std::string endpoint,
                                                                                       std::string subject_token,
                                                                                       std::string subject_token_type) {
  auto document = co_await discover(std::move(endpoint));
  if (!document) co_return std::unexpected(std::move(document).error());
  FormFields fields;
  fields.emplace_back("grant_type", std::string(kTokenExchangeGrant));
  fields.emplace_back("client_id", settings_.client_id);
  fields.emplace_back("subject_token", std::move(subject_token));
  // Copied, not moved, because the refusal messages below name the type.
  fields.emplace_back("subject_token_type", subject_token_type);
  fields.emplace_back("requested_token_type", std::string(kAccessTokenType));
  auto answer = co_await request<TokenResponse>("token exchange", (*document)->token_endpoint, std::move(fields));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (auto* refused = std::get_if<ErrorResponse>(&*answer)) {
    if (refused->error == "invalid_grant") {
      VORN_LOG(Level::Detail, kExchangeTarget, "OIDC token exchange at {} refused the {} credential: {}",
               settings_.issuer, subject_token_type, refused->describe());
      co_return std::unexpected(ProtocolError(leaf::NotAuthenticated{}));
    }
    co_return std::unexpected(
        ProtocolError::internal(fmt::format("OIDC token exchange at {} refused the {} credential: {}", settings_.issuer,
                                            body_excerpt(subject_token_type), refused->describe())));
  }
  // The result is a login token and passes the same checks as one from the other login flows,
  // unlike authorize, which returns a token for a single target.
  auto token = authentication_token(std::get<TokenResponse>(*answer));
  if (!token) co_return std::unexpected(std::move(token).error());
  co_return std::move(*token);
}

traits::ProtocolResult<types::AuthorizationToken> OidcAuthentication::exchange_for_repository(
    std::string endpoint, std::string login_token, vorn_base::types::Partition partition) {
  const auto& resource = settings_.resource_template;
  const auto& scope = settings_.scope_template;
  // Stays empty when the server advertises neither template; authorize then hands back the login
  // token itself.
  std::optional<Target> target;
  if (resource && scope) {
    co_return std::unexpected(ProtocolError::internal(
        "the server advertises both resource_template and scope_template; exactly one names a partition"));
  }
  if (resource) {
    auto id = partition_target(partition, "resource_template", *resource);
    if (!id) co_return std::unexpected(std::move(id).error());
    target = Target(Resources{.ids = {std::move(*id)}});
  } else if (scope) {
    auto value = partition_target(partition, "scope_template", *scope);
    if (!value) co_return std::unexpected(std::move(value).error());
    target = Target(Scope{.value = std::move(*value)});
  }
  auto authorized = co_await authorize(std::move(target), std::move(endpoint), std::move(login_token));
  co_return authorized;
}

traits::ProtocolResult<types::AuthorizationToken> OidcAuthentication::exchange_for_custom_resources(
    std::string endpoint, std::string login_token, std::vector<std::string> resources) {
  auto required = require_custom_resources(resources);
  if (!required) co_return std::unexpected(std::move(required).error());
  std::optional<Target> target;
  // Here the templates only show whether the server expects an exchanged token; their text is not
  // used, since the caller names the resources. With neither set the target stays empty and the
  // list is dropped.
  if (settings_.resource_template || settings_.scope_template) target = Target(Resources{.ids = std::move(resources)});
  auto authorized = co_await authorize(std::move(target), std::move(endpoint), std::move(login_token));
  co_return authorized;
}

traits::ProtocolResult<types::AuthorizationToken> OidcAuthentication::authorize(std::optional<Target> target,
                                                                                std::string endpoint,
                                                                                std::string login_token) {
  // Checked here because authorize looks up the exchange issuer directly and so bypasses the
  // discover method that does this for the other flows.
  auto checked = check_endpoint(endpoint);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  // With no target the login token is returned unchanged and no request is made; it is decoded
  // only to learn when it expires.
  if (!target) {
    auto decoded = jwt::insecure_decode_token(login_token);
    if (!decoded)
      co_return std::unexpected(
          ProtocolError::internal_with_context(std::move(decoded).error(), "reading the login token"));
    // Converts seconds to milliseconds and caps the result instead of letting the product wrap
    // round to an early time. An exp of 1,700,000,000 gives 1,700,000,000,000; one above
    // 18,446,744,073,709,551 gives UINT64_MAX.
    const uint64_t expires = decoded->claims.exp > UINT64_MAX / 1000 ? UINT64_MAX : decoded->claims.exp * 1000;
    co_return types::AuthorizationToken{.token = std::move(login_token), .scopes = {}, .expires_at_ms = expires};
  }
  const std::string exchange_issuer = settings_.token_exchange_issuer.value_or(settings_.issuer);
  // Set only when the exchange goes to an issuer other than the login issuer. It therefore also
  // tells the code after discovery whether the token endpoint's host has to be checked.
  std::optional<std::vector<std::string>> allowed;
  if (exchange_issuer != settings_.issuer) {
    auto decoded = jwt::insecure_decode_token(login_token);
    if (!decoded)
      co_return std::unexpected(
          ProtocolError::internal_with_context(std::move(decoded).error(), "reading the login token"));
    allowed = decoded->claims.acceptable_root_domains();
    const std::string issuer_domain = vorn_credential::util::get_domain_or_empty(settings_.issuer);
    // The login issuer's own domain is accepted even if the claim does not list it, as the login
    // token comes from there.
    if (!issuer_domain.empty()) allowed->push_back(issuer_domain);
    auto may = may_receive_login_token(*allowed, exchange_issuer);
    if (!may) co_return std::unexpected(std::move(may).error());
  }
  auto found = co_await discovery::discover(exchange_issuer);
  if (!found) co_return std::unexpected(discovery::to_protocol_error(std::move(found).error()));
  const DocumentPtr document = std::move(*found);
  // Discovery checks an endpoint's scheme but not that its host belongs to the issuer, so a
  // permitted issuer can still name a token endpoint elsewhere. This has to come before the login
  // token is moved into the form and posted.
  if (allowed) {
    auto may = may_receive_login_token(*allowed, document->token_endpoint);
    if (!may) co_return std::unexpected(std::move(may).error());
  }
  FormFields fields;
  fields.emplace_back("grant_type", std::string(kTokenExchangeGrant));
  fields.emplace_back("client_id", settings_.client_id);
  fields.emplace_back("subject_token", std::move(login_token));
  fields.emplace_back("subject_token_type", std::string(kAccessTokenType));
  fields.emplace_back("requested_token_type", std::string(kAccessTokenType));
  if (const auto* scope = std::get_if<Scope>(&*target)) {
    fields.emplace_back("scope", scope->value);
  } else {
    // The field is repeated for each id, so a and b are sent as resource=a&resource=b. This works
    // because FormFields is a list of pairs and not a map.
    for (const auto& id : std::get<Resources>(*target).ids) fields.emplace_back("resource", id);
  }
  auto answer = co_await request_once<ExchangeResponse>("token exchange", document->token_endpoint, std::move(fields),
                                                        std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error().error));
  if (auto* refused = std::get_if<ErrorResponse>(&*answer)) {
    const std::string description = refused->describe();
    // The kinds of refusal are kept apart: invalid_grant is about the login token and calls for a
    // new login, while the next group is about the requested target and means that this user may
    // not have it.
    if (refused->error == "invalid_grant") {
      VORN_LOG(Level::Detail, kExchangeTarget, "OIDC token exchange at {} refused the login token: {}", exchange_issuer,
               description);
      co_return std::unexpected(ProtocolError(leaf::NotAuthenticated{}));
    }
    if (refused->error == "access_denied" || refused->error == "invalid_target" || refused->error == "invalid_scope") {
      VORN_LOG(Level::Detail, kExchangeTarget, "OIDC token exchange at {} refused {}: {}", exchange_issuer,
               debug_text(*target), description);
      co_return std::unexpected(ProtocolError(leaf::NotAuthorized{}));
    }
    co_return std::unexpected(ProtocolError::internal(
        fmt::format("OIDC token exchange at {} refused the request: {}", exchange_issuer, description)));
  }
  auto& exchanged = std::get<ExchangeResponse>(*answer);
  // The provider may leave the type out. If it is given, the JWT type is accepted beside the
  // access token type, since the token has to decode as a JWT below in either case.
  if (exchanged.issued_token_type && *exchanged.issued_token_type != kAccessTokenType &&
      *exchanged.issued_token_type != kJwtTokenType) {
    co_return std::unexpected(ProtocolError::internal(
        fmt::format("OIDC token exchange issued a token of type '{}'; an access token was requested",
                    body_excerpt(*exchanged.issued_token_type))));
  }
  if (!is_bearer(exchanged.token_type)) {
    co_return std::unexpected(
        ProtocolError::internal(fmt::format("OIDC token exchange issued a token of type '{}'; only Bearer is supported",
                                            body_excerpt(exchanged.token_type))));
  }
  // The expiry is taken from the token's own claims, so a token that cannot be decoded is refused
  // instead of being returned without a known end.
  auto decoded = jwt::insecure_decode_token(exchanged.access_token);
  if (!decoded) {
    co_return std::unexpected(ProtocolError::internal(
        "OIDC token exchange issued an access token that is not a JWT carrying the standard claims"));
  }
  // Capped in the same way as for the login token above.
  const uint64_t expires = decoded->claims.exp > UINT64_MAX / 1000 ? UINT64_MAX : decoded->claims.exp * 1000;
  co_return types::AuthorizationToken{
      .token = std::move(exchanged.access_token), .scopes = {}, .expires_at_ms = expires};
}

}  // namespace vorn_transport::auth::oidc
