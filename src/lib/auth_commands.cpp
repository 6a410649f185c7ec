#include "src/lib/auth_commands.h"

#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/desktop/plugins/opener.h"
#include "platform/json/json_text.h"
#include "src/core/auth/agent_token.h"
#include "src/core/auth/scoped_token_session_revocation.h"
#include "src/core/auth/supabase_sign_out.h"
#include "src/core/log.h"
#include "src/core/logging/device_events.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/server/agent_messages_retained.h"
#include "src/core/setup.h"

namespace app_lib {

namespace {

namespace asio = boost::asio;
namespace desktop = platform::desktop;
namespace oauth = core::auth::oauth;
namespace revocation = core::auth::scoped_token_session_revocation;
namespace sentry_init = core::logging::sentry_init;
using json = nlohmann::json;
using nlohmann::ordered_json;
using oauth::OauthError;
using oauth::OauthErrorKind;

constexpr std::string_view kTarget = "app_lib";

using TokenResult = std::expected<oauth::SupabaseTokenResponse, OauthError>;

// Announces a completed sign-in to the device-event log ("login").
void announce_sign_in(const desktop::AppHandle& app, std::optional<std::string> session_token) {
  core::logging::device_events::spawn("login", app, std::move(session_token));
}

ordered_json on_auth_success(const desktop::AppHandle& app, secret_store::SecretStore& store,
                             const std::string& email) {
  announce_sign_in(app, session_token(store));
  sentry_init::set_user_email(email);
  return ordered_json{{"ok", true}, {"error", nullptr}};
}

// As text: a JSON value would reach the page with its members sorted.
void answer(const desktop::Resolver& resolver, const ordered_json& value) {
  resolver.resolve_text(desktop::JsonText{platform::json::text(value)});
}

std::shared_ptr<secret_store::SecretStore> ready_store(const desktop::Invoke& inv, std::string* unavailable) {
  auto state = desktop::state<secret_store::SecretStoreState>(inv);
  if (!state) {
    *unavailable = state.error();
    return nullptr;
  }
  auto store = (*state)->store();
  if (!store) *unavailable = (*state)->unavailable_error();
  return store;
}

// The managed values a sign-in command declares, taken in their order like
// its named arguments: the first that is not managed refuses the call.
std::optional<std::string> unmanaged(const desktop::Invoke& inv, bool with_cancel) {
  if (auto state = desktop::state<secret_store::SecretStoreState>(inv); !state) return state.error();
  if (!with_cancel) return std::nullopt;
  if (auto slot = desktop::state<oauth::OauthCancel>(inv, "cancel"); !slot) return slot.error();
  return std::nullopt;
}

std::shared_ptr<oauth::OauthCancel> cancel_slot(const desktop::AppHandle& app) {
  return app.try_state<oauth::OauthCancel>();
}

// Races a password body against the cancel handle; the body runs as its own
// task so a cancel answers at once and abandons the request.
asio::awaitable<TokenResult> cancellable(asio::awaitable<TokenResult> body, oauth::OauthCancel::Handle cancel) {
  auto task = async_runtime().spawn(std::move(body));
  if (cancel->is_cancelled()) co_return std::unexpected(OauthError::of(OauthErrorKind::Cancelled));
  auto op = platform::async::race(cancel->cancelled(), task.join());
  auto won = co_await std::move(op);
  if (won.index() == 0) co_return std::unexpected(OauthError::of(OauthErrorKind::Cancelled));
  auto& joined = std::get<1>(won);
  if (!joined)
    co_return std::unexpected(OauthError::of(OauthErrorKind::TokenExchange, "the sign-in task ended without a result"));
  co_return std::move(*joined);
}

enum class PasswordFlow { signin, registration };

asio::awaitable<void> run_password_flow(desktop::Invoke inv, PasswordFlow flow) {
  const std::string_view name = flow == PasswordFlow::signin ? "signin_with_password" : "register_with_password";
  auto email = desktop::arg<std::string>(inv, "email");
  if (!email) co_return inv.resolver.reject(email.error());
  auto password = desktop::arg<std::string>(inv, "password");
  if (!password) co_return inv.resolver.reject(password.error());
  if (auto refused = unmanaged(inv, true)) co_return inv.resolver.reject(*refused);
  std::string unavailable;
  auto store = ready_store(inv, &unavailable);
  if (!store) co_return answer(inv.resolver, ordered_json{{"ok", false}, {"error", unavailable}});

  auto slot = cancel_slot(inv.app());
  auto handle = slot->register_flow();
  std::expected<void, OauthError> outcome;
  {
    oauth::CancelGuard guard(*slot, handle);
    auto body = flow == PasswordFlow::signin ? oauth::signin_with_password(*email, std::move(*password))
                                             : oauth::exchange_signup_for_token(*email, std::move(*password));
    auto op = cancellable(std::move(body), handle);
    auto tokens = co_await std::move(op);
    if (!tokens) {
      outcome = std::unexpected(std::move(tokens.error()));
    } else {
      outcome = oauth::persist_tokens(*store, *tokens);
    }
  }
  if (outcome) co_return answer(inv.resolver, on_auth_success(inv.app(), *store, *email));
  capture_auth_failure(name, outcome.error());
  answer(inv.resolver, password_flow_failed(outcome.error()));
}

asio::awaitable<void> run_password_reset(desktop::Invoke inv) {
  auto email = desktop::arg<std::string>(inv, "email");
  if (!email) co_return inv.resolver.reject(email.error());
  auto op = oauth::request_password_reset(std::move(*email));
  auto r = co_await std::move(op);
  if (r) co_return answer(inv.resolver, ordered_json{{"ok", true}, {"error", nullptr}, {"retry_after_secs", nullptr}});
  if (r.error().kind == OauthErrorKind::EmailRateLimited) {
    const auto n = r.error().seconds;
    core::logging::sentry::Breadcrumb crumb;
    crumb.category = "desktop_auth";
    crumb.message = "request_password_reset rate limited";
    crumb.level = core::logging::sentry::Level::Info;
    crumb.data = json{{"retry_after_secs", n}};
    core::logging::sentry::add_breadcrumb(std::move(crumb));
    co_return answer(inv.resolver, ordered_json{{"ok", false}, {"error", nullptr}, {"retry_after_secs", n}});
  }
  capture_auth_failure("request_password_reset", r.error());
  answer(inv.resolver, ordered_json{{"ok", false}, {"error", r.error().to_string()}, {"retry_after_secs", nullptr}});
}

oauth::BrowserOpener browser_of(const desktop::AppHandle& app) {
  if (auto managed = app.try_state<OauthBrowser>()) return managed->open;
  auto opener = app.plugin_as<desktop::plugins::OpenerPlugin>("opener");
  return [opener](const std::string& url) -> std::expected<void, std::string> {
    if (!opener) return std::unexpected(std::string("no system opener"));
    return opener->open_url(url);
  };
}

asio::awaitable<void> run_start_oauth_flow(desktop::Invoke inv) {
  auto provider = desktop::arg<std::string>(inv, "provider");
  if (!provider) co_return inv.resolver.reject(provider.error());
  if (auto refused = unmanaged(inv, true)) co_return inv.resolver.reject(*refused);
  std::string unavailable;
  auto store = ready_store(inv, &unavailable);
  if (!store) co_return answer(inv.resolver, ordered_json{{"ok", false}, {"error", unavailable}});
  auto app = inv.app();
  auto slot = cancel_slot(app);
  auto op = oauth::run_oauth_flow(
      std::move(*provider),
      oauth::OauthFlowContext{.store = store, .cancel = slot.get(), .open_browser = browser_of(app)});
  auto r = co_await std::move(op);
  if (r) {
    core::setup::focus_main_window(app, "oauth_success");
    co_return answer(inv.resolver, ordered_json{{"ok", true}, {"error", nullptr}});
  }
  capture_auth_failure("start_oauth_flow", r.error());
  answer(inv.resolver, ordered_json{{"ok", false}, {"error", r.error().to_string()}});
}

asio::awaitable<void> run_refresh(desktop::Invoke inv) {
  if (auto refused = unmanaged(inv, false)) co_return inv.resolver.reject(*refused);
  std::string unavailable;
  auto store = ready_store(inv, &unavailable);
  if (!store) co_return answer(inv.resolver, ordered_json{{"ok", false}, {"error", unavailable}, {"denied", false}});
  auto op = oauth::refresh_access_token(store);
  auto r = co_await std::move(op);
  if (r) co_return answer(inv.resolver, ordered_json{{"ok", true}, {"error", nullptr}, {"denied", false}});
  const auto& e = r.error();
  const bool denied = e.kind == OauthErrorKind::NoCode || e.kind == OauthErrorKind::SessionExpired;
  const auto kind = e.net_error_kind();
  log::warn(kTarget, "[auth] session refresh failed (denied={}, net_error_kind={}): {}", denied, kind.value_or("none"),
            e.report_text());
  ordered_json refused{{"ok", false}, {"error", e.to_string()}, {"denied", denied}};
  if (kind) refused["netErrorKind"] = *kind;
  answer(inv.resolver, refused);
}

void spawn_answering(asio::awaitable<void> body) { async_runtime().spawn(std::move(body)); }

std::shared_ptr<secret_store::SecretStore> sync_store(const desktop::Invoke& inv, json* error) {
  std::string unavailable;
  auto store = ready_store(inv, &unavailable);
  if (!store) *error = unavailable;
  return store;
}

}  // namespace

void capture_auth_failure(std::string_view flow, const OauthError& error) {
  auto code = error.report_code();
  if (!code) return;
  log::warn(kTarget, "[auth] {} failed: {}", flow, *code);
  sentry_init::JsonMap context;
  if (error.kind == OauthErrorKind::SupabaseFailure && error.failure) {
    const auto& f = *error.failure;
    context["endpoint"] = std::string(core::auth::supabase_net::as_str(f.endpoint));
    context["attempts"] = std::to_string(f.attempts);
    if (f.net_error_kind) context["net_error_kind"] = *f.net_error_kind;
    if (f.http_status) context["http_status"] = std::to_string(*f.http_status);
  }
  // The outcome and the status only: a reply's text may carry what the request sent.
  const std::string detail = fmt::format("{}: {}", flow, error.report_text());
  sentry_init::capture_handled_error_with_context("desktop_auth", *code, detail, nullptr,
                                                  context.empty() ? nullptr : &context);
}

ordered_json password_flow_failed(const OauthError& error) {
  ordered_json r{{"ok", false}, {"error", error.to_string()}};
  if (error.kind == OauthErrorKind::AuthConfigInvalid) r["errorCode"] = "auth_config_invalid";
  if (auto kind = error.net_error_kind()) {
    r["errorCode"] = "network";
    r["netErrorKind"] = *kind;
  }
  return r;
}

std::optional<std::string> session_token(const secret_store::SecretStore& store) {
  auto value = store.get("session_token");
  if (!value || !*value || (*value)->empty()) return std::nullopt;
  std::string text((*value)->begin(), (*value)->end());
  if (core::auth::agent_token::utf8_error(text)) return std::nullopt;
  return text;
}

desktop::CommandResult get_supabase_config_status_command(desktop::Invoke& /*inv*/) {
  return json(std::string(oauth::json_name(oauth::supabase_config_status())));
}

desktop::CommandResult cancel_oauth_flow_command(desktop::Invoke& inv) {
  auto slot = desktop::state<oauth::OauthCancel>(inv, "cancel");
  if (!slot) return std::unexpected(json(slot.error()));
  (*slot)->cancel();
  return json(nullptr);
}

desktop::CommandResult get_session_token_command(desktop::Invoke& inv) {
  json error;
  auto store = sync_store(inv, &error);
  if (!store) return std::unexpected(error);
  auto value = store->get("session_token");
  if (!value) return std::unexpected(json(value.error().to_string()));
  if (!*value) return json(nullptr);
  std::string text((*value)->begin(), (*value)->end());
  if (auto bad = core::auth::agent_token::utf8_error(text)) return std::unexpected(json(*bad));
  if (!text.empty()) oauth::announce_access_token(text);
  return json(std::move(text));
}

desktop::CommandResult set_session_token_command(desktop::Invoke& inv) {
  auto token = desktop::arg<std::string>(inv, "token");
  if (!token) return std::unexpected(json(token.error()));
  json error;
  auto store = sync_store(inv, &error);
  if (!store) return std::unexpected(error);
  std::optional<std::string> previous;
  if (auto jwt = core::auth::agent_token::read_session_jwt(*store)) previous = std::move(*jwt);
  std::vector<std::pair<std::string, secret_store::Bytes>> entries;
  entries.emplace_back("session_token", secret_store::to_bytes(*token));
  auto written = store->set_session_many(std::move(entries));
  if (!written) return std::unexpected(json(written.error().to_string()));
  revocation::revoke_previous_session_on_account_switch(previous, *token);
  // The same session stored again is no news for the agents' bindings; the
  // link coordinator still takes every token it is handed.
  if (*written && (*written)->identity_changed) {
    core::server::agent_messages_retained::notify_session_changed(*token, (*written)->version);
  }
  oauth::announce_access_token(*token);
  return json(nullptr);
}

desktop::CommandResult clear_session_token_command(desktop::Invoke& inv) {
  json error;
  auto store = sync_store(inv, &error);
  if (!store) return std::unexpected(error);
  std::optional<std::string> jwt;
  if (auto read = core::auth::agent_token::read_session_jwt(*store)) jwt = std::move(*read);
  std::optional<std::string> refresh;
  if (auto read = oauth::stored_refresh_token(*store)) refresh = std::move(*read);
  auto cleared = store->clear_session_many({"session_token", "refresh_token"});
  if (!cleared) return std::unexpected(json(cleared.error().to_string()));
  if (jwt || refresh) {
    core::auth::supabase_sign_out::spawn_sign_out({.session_jwt = jwt, .refresh_token = refresh});
  }
  revocation::revoke_previous_session(revocation::RevocationTrigger::sign_out, jwt);
  if (*cleared && (*cleared)->identity_changed) {
    core::server::agent_messages_retained::notify_session_changed(std::nullopt, (*cleared)->version);
  }
  oauth::announce_signed_out();
  return json(nullptr);
}

void start_oauth_flow_deferred(desktop::Invoke inv) { spawn_answering(run_start_oauth_flow(std::move(inv))); }
void signin_with_password_deferred(desktop::Invoke inv) {
  spawn_answering(run_password_flow(std::move(inv), PasswordFlow::signin));
}
void register_with_password_deferred(desktop::Invoke inv) {
  spawn_answering(run_password_flow(std::move(inv), PasswordFlow::registration));
}
void request_password_reset_deferred(desktop::Invoke inv) { spawn_answering(run_password_reset(std::move(inv))); }
void refresh_session_token_deferred(desktop::Invoke inv) { spawn_answering(run_refresh(std::move(inv))); }

}  // namespace app_lib
