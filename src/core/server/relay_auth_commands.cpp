// The web interface's two relay-key commands.
#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"
#include "platform/json/json_text.h"
#include "src/core/server/relay_auth.h"

namespace app_lib::core::server::relay_auth {

namespace desktop = platform::desktop;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

ordered_json refused(std::string_view code) {
  return ordered_json{{"ok", false}, {"launch", nullptr}, {"error_code", code}};
}

std::shared_ptr<RelayAuth> broker_of(const secret_store::SecretStoreState& state) {
  auto store = state.store();
  return store ? store->relay_auth() : nullptr;
}

}  // namespace

ordered_json begin_rarur_launch(const secret_store::SecretStoreState& state) {
  auto auth = broker_of(state);
  if (!auth) return refused("store_unavailable");
  auto launch = auth->begin_identified_launch();
  if (!launch) return refused(as_str(launch.error()));
  return ordered_json{{"ok", true}, {"launch", launch->ticket.encode()}};
}

bool revoke_relay_key(const secret_store::SecretStoreState& state, std::string_view key) {
  auto auth = broker_of(state);
  if (!auth) return false;
  Now at = auth->now();
  Digest digest = sha256(key);
  return auth->with_state([&](State& s) { return s.remove_key(digest, RevokeReason::revoked_by_owner, at.instant); });
}

desktop::TextResult begin_rarur_launch_command(desktop::Invoke& inv) {
  auto state = desktop::state<secret_store::SecretStoreState>(inv);
  if (!state) return std::unexpected(json(state.error()));
  // As text: a JSON value would reach the page with its members sorted.
  return desktop::JsonText{platform::json::text(begin_rarur_launch(**state))};
}

std::expected<json, json> revoke_relay_key_command(desktop::Invoke& inv) {
  auto key = desktop::arg<std::string>(inv, "key");
  if (!key) return std::unexpected(json(key.error()));
  auto state = desktop::state<secret_store::SecretStoreState>(inv);
  if (!state) return std::unexpected(json(state.error()));
  return json(revoke_relay_key(**state, *key));
}

}  // namespace app_lib::core::server::relay_auth
