#include "src/core/auth/brellix_broker.h"

#include "platform/text/ascii.h"
#include "src/core/auth/brellix_transport.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/utf8.h"

namespace app_lib::core::auth::brellix_broker {

namespace relay_auth = server::relay_auth;

bool validate_helper_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (brellix_transport::has_dot_dot_component(path)) return false;
  const std::string lossy = utf8::lossy(path);
  if (utf8::trim(lossy).empty() || brellix_transport::has_control(lossy)) return false;
  std::string_view rest = path;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto slash = rest.rfind('/');
  std::string last = platform::text::to_ascii_lower(rest.substr(slash == std::string_view::npos ? 0 : slash + 1));
  while (last.ends_with(".exe")) last.resize(last.size() - 4);
  return last == "brellix";
}

namespace {

// The Unicode white space outside ASCII, as UTF-8.
bool has_unicode_space(std::string_view t) {
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    const auto a = static_cast<unsigned char>(t[i]);
    const auto b = static_cast<unsigned char>(t[i + 1]);
    if (a == 0xC2 && (b == 0x85 || b == 0xA0)) return true;
    if (i + 2 >= t.size()) continue;
    const auto c = static_cast<unsigned char>(t[i + 2]);
    if (a == 0xE1 && b == 0x9A && c == 0x80) return true;
    if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF)) return true;
    if (a == 0xE2 && b == 0x81 && c == 0x9F) return true;
    if (a == 0xE3 && b == 0x80 && c == 0x80) return true;
  }
  return false;
}

}  // namespace

bool validate_token(std::string_view text) {
  if (text.empty() || brellix_transport::has_control(text)) return false;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return false;
  }
  return !has_unicode_space(text);
}

std::optional<BrellixBrokerPolicy> BrellixBrokerPolicy::create(std::string path) {
  if (!validate_helper_path(path)) return std::nullopt;
  return BrellixBrokerPolicy{std::move(path)};
}

CredentialFn serve_relay_key(std::shared_ptr<relay_auth::RelayKeyLease> lease) {
  return [lease]() -> CredentialOutcome {
    const agent_token::AgentTokenError no_session{agent_token::AgentTokenError::Kind::NoSession, {}};
    auto auth = lease->auth();
    if (!auth) return std::unexpected(no_session);
    const auto digest = relay_auth::sha256(lease->key());
    const bool live = auth->with_state([&](relay_auth::State& s) { return s.check(digest).has_value(); });
    if (!live) return std::unexpected(no_session);
    return std::optional(std::make_shared<const relay_auth::WipedText>(std::string(lease->key())));
  };
}

void report_credential_failure(const agent_token::AgentTokenError& error) {
  const auto code = agent_token::failure_code_view(error);
  log::warn(kLogTarget, "[brellix] no credential: {}", code);
  logging::sentry_init::capture_handled_error("brellix", code, error.to_string());
}

}  // namespace app_lib::core::auth::brellix_broker
