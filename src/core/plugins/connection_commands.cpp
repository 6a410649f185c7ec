// The connection commands that need no browser: the listing of every
// installed plugin's connection state, cancelling the sign-in that waits, and
// forgetting a plugin's account.
#include <nlohmann/json.hpp>

#include "platform/desktop/app.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_text.h"
#include "src/core/plugins.h"
#include "src/core/plugins/commands.h"
#include "src/core/plugins/connection.h"
#include "src/core/plugins/declarations.h"
#include "src/core/runtime.h"
#include "src/secret_store.h"

namespace app_lib::core::plugins::commands {

namespace desktop = platform::desktop;
using boost::asio::awaitable;
using nlohmann::json;

namespace {

// What disconnecting needs before it touches the record: the declaration and
// the open secret store; else the error text.
struct ConnectionTarget {
  // Copied out of the resolved call, since that call ends with connection_target while the
  // declaration is still needed across the awaits of the disconnect.
  connection::ManifestConnection declaration;
  std::shared_ptr<secret_store::SecretStore> store;
};

// The id is checked before anything is looked up with it, and the first check that fails decides
// the text the page sees. A missing store gives one of two texts: the state's own reason when the
// state exists but holds no store, or the fixed sentence when there is no state at all.
std::expected<ConnectionTarget, std::string> connection_target(const desktop::AppHandle& app, const std::string& id) {
  if (!is_valid_plugin_id(id)) return std::unexpected(std::string("invalid plugin id"));
  auto root = plugins_root(app);
  if (!root) return std::unexpected(root.error());
  auto call = resolve_plugin_call(*root, id);
  if (!call) return std::unexpected(std::string("Plugin is not installed or its manifest is invalid"));
  if (!call->connection) return std::unexpected(std::string("Plugin does not declare a connection"));
  auto state = app.try_state<secret_store::SecretStoreState>();
  auto store = state ? state->store() : nullptr;
  if (!store) return std::unexpected(state ? state->unavailable_error() : std::string("secret store is unavailable"));
  return ConnectionTarget{*call->connection, std::move(store)};
}

}  // namespace

// One bad entry never fails the listing: a manifest that does not parse, has no valid id or
// declares no usable connection is skipped. Without a store, or when a record cannot be read, the
// plugin is still listed, with its status built from an empty record.
desktop::TextResult list_installed_plugin_connections_command(desktop::Invoke& inv) {
  // As text: each entry's "id" comes before its "connection", and a JSON
  // value would reach the page with its members sorted.
  auto out = nlohmann::ordered_json::array();
  auto root = plugins_root(inv.app());
  if (!root) {
    // With no plugins folder the page gets an empty array and the cause goes to the warnings, so
    // this command does not reject.
    capture_store_warning("root_unavailable", std::nullopt);
    return desktop::JsonText{platform::json::text(out)};
  }
  auto state = inv.app().try_state<secret_store::SecretStoreState>();
  auto store = state ? state->store() : nullptr;
  for (const std::string& text : list_installed_plugins_at(*root)) {
    auto manifest = platform::json::parse_or_discarded(text);
    if (manifest.is_discarded() || !manifest.is_object()) continue;
    auto id = manifest.find("id");
    // The type test must come before the get, which throws on a value that is not a string.
    if (id == manifest.end() || !id->is_string() || !is_valid_plugin_id(id->get<std::string>())) continue;
    auto declared = connection::declared_plugin_connection(manifest);
    auto* declaration = std::get_if<connection::ManifestConnection>(&declared);
    if (declaration == nullptr) continue;
    const std::string plugin = id->get<std::string>();
    std::optional<connection::StoredConnection> record;
    if (store) {
      auto read = connection::read_stored_connection_sync(plugin, *store);
      if (!read) {
        capture_store_warning(read.error().warning_code(), safe_plugin_detail(plugin));
      } else {
        record = std::move(*read);
      }
    }
    out.push_back(
        nlohmann::ordered_json{{"id", plugin}, {"connection", connection::status_from_stored(*declaration, record)}});
  }
  return desktop::JsonText{platform::json::text(out)};
}

// Only triggers the signal. The waiting sign-in then ends its own call as cancelled, and this one
// answers null even when no sign-in is registered.
desktop::CommandResult cancel_plugin_connection_command(desktop::Invoke& inv) {
  auto cancel = desktop::state<connection::ConnectionCancel>(inv, "cancel");
  if (!cancel) return std::unexpected(json(cancel.error()));
  (*cancel)->cancel();
  return json(nullptr);
}

void disconnect_plugin_connection_command(desktop::Invoke inv) {
  auto id = desktop::arg<std::string>(inv, "id");
  if (!id) return inv.resolver.reject(json(id.error()));
  // The lambda captures nothing and takes its values as parameters, which live in the coroutine
  // frame. A capture would dangle, because the lambda object is gone once the command returns.
  auto task = [](desktop::Resolver resolver, desktop::AppHandle app, std::string id) -> awaitable<void> {
    auto target = connection_target(app, id);
    if (!target) {
      resolver.reject(json(target.error()));
      co_return;
    }
    auto provider = connection::provider_config(target->declaration.provider);
    std::optional<connection::StoredConnection> record;
    {
      // Held over both read and clear, so a token refresh that takes the same lock cannot write
      // the record back in between. The block ends before the revocation, so a slow provider does
      // not keep the lock.
      auto lock = connection::refresh_lock(id);
      auto guard = co_await lock->lock();
      // Read before clearing because the revocation needs the refresh token. A failed read only
      // leaves the record empty: the clear still runs and the revocation is skipped.
      auto read = co_await connection::read_stored_connection(id, target->store);
      if (read) record = std::move(*read);
      auto cleared = co_await connection::clear_connection(id, target->store);
      if (!cleared) {
        capture_store_warning(cleared.error().warning_code(), id);
        resolver.reject(json(cleared.error().to_string()));
        co_return;
      }
    }
    // The provider comparison keeps a token issued by one provider from being sent to another
    // after the manifest has changed its declaration.
    if (provider && provider->revocation_url && record && record->provider == provider->id) {
      auto http = connection::live_connection_http();
      bool revoked = false;
      if (http) {
        std::vector<std::pair<std::string, std::string>> form;
        form.emplace_back("client_id", provider->client_id);
        form.emplace_back("token", record->refresh_token);
        form.emplace_back("token_type_hint", "refresh_token");
        auto reply = co_await (*http)->post_form(*provider->revocation_url, std::move(form));
        revoked = reply && reply->status >= 200 && reply->status <= 299;
      }
      // By now the local record is gone, so a failed revocation, meaning no client, no reply or a
      // status outside 200 to 299, is only recorded and the command still succeeds.
      if (!revoked) capture_store_warning("connection_revoke_failed", id);
    }
    resolver.resolve(json(nullptr));
  };
  async_runtime().spawn(task(inv.resolver, inv.app(), std::move(*id)));
}

}  // namespace app_lib::core::plugins::commands
