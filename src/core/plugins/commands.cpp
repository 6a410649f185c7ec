/*
 * Turns calls from the app's page into plugin operations and answers them in JSON, with errors
 * sent as plain strings. The quick commands borrow the call and return their answer directly. The
 * installs and the catalog fetch take the call by value, start a coroutine on the shared runtime
 * and return at once; the coroutine answers later through the resolver. The three secret commands
 * share one preamble that checks the arguments and finds the store, so each of them adds just its
 * own store operation.
 */
#include "src/core/plugins/commands.h"

#include <nlohmann/json.hpp>

#include "platform/desktop/app.h"
#include "platform/json/json_text.h"
#include "src/core/plugins.h"
#include "src/core/plugins/installer.h"
#include "src/core/plugins/registry.h"
#include "src/core/plugins/registry_install.h"
#include "src/core/runtime.h"
#include "src/secret_store.h"

namespace app_lib::core::plugins::commands {

namespace desktop = platform::desktop;
using boost::asio::awaitable;
using nlohmann::json;

namespace {

std::unexpected<json> reject(std::string text) { return std::unexpected(json(std::move(text))); }

// Holds the store by shared pointer, so it stays alive for the whole command.
struct SecretCall {
  std::string id;
  std::string key;
  std::shared_ptr<secret_store::SecretStore> store;
};

// The preamble of the three secret commands; the value is never part of an answer.
// Every argument is taken before any is judged, so a missing one is named first.
std::expected<SecretCall, json> secret_call(desktop::Invoke& inv, std::string* value = nullptr) {
  auto id = desktop::arg<std::string>(inv, "id");
  if (!id) return std::unexpected(json(id.error()));
  auto name = desktop::arg<std::string>(inv, "name");
  if (!name) return std::unexpected(json(name.error()));
  // Only the set command passes a place for the value; clearing and checking don't ask the page
  // for one.
  if (value != nullptr) {
    auto given = desktop::arg<std::string>(inv, "value");
    if (!given) return std::unexpected(json(given.error()));
    *value = std::move(*given);
  }
  // The key is built before the store is looked up, so a bad id or name is refused without
  // touching the store.
  auto key = plugin_secret_key(*id, *name);
  if (!key) return reject(key.error());
  auto state = inv.app().try_state<secret_store::SecretStoreState>();
  auto store = state ? state->store() : nullptr;
  // Two cases end here. With a state but no store, the state explains why; with no state at all,
  // the fixed text is used.
  if (!store) {
    capture_store_warning("secret_store_unavailable", *id);
    return reject(state ? state->unavailable_error() : std::string("secret store is unavailable"));
  }
  return SecretCall{std::move(*id), std::move(*key), std::move(store)};
}

}  // namespace

desktop::CommandResult list_installed_plugins_command(desktop::Invoke& inv) {
  return json(list_installed_plugins(inv.app()));
}

desktop::CommandResult uninstall_plugin_command(desktop::Invoke& inv) {
  auto id = desktop::arg<std::string>(inv, "id");
  if (!id) return std::unexpected(json(id.error()));
  // Checked before the root is looked up, so a malformed id never reaches the code that removes
  // files.
  if (!is_valid_plugin_id(*id)) return reject("invalid plugin id");
  auto root = plugins_root(inv.app());
  if (!root) {
    // Reported without an id, because a missing root concerns the whole plugin store.
    capture_store_warning("root_unavailable", std::nullopt);
    return reject(root.error());
  }
  auto removed = uninstall_plugin_at(*root, *id);
  if (!removed) return reject(removed.error());
  // Null is the answer of a success that has nothing to return.
  return json(nullptr);
}

desktop::CommandResult set_plugin_secret_command(desktop::Invoke& inv) {
  std::string value;
  auto call = secret_call(inv, &value);
  if (!call) return std::unexpected(call.error());
  // The store's own error is dropped: the page gets a fixed text and the report gets the plugin
  // id, so neither carries the value.
  if (!call->store->set(call->key, secret_store::to_bytes(value))) {
    capture_store_warning("secret_write_failed", call->id);
    return reject("failed to store plugin secret");
  }
  return json(nullptr);
}

desktop::CommandResult clear_plugin_secret_command(desktop::Invoke& inv) {
  auto call = secret_call(inv);
  if (!call) return std::unexpected(call.error());
  if (!call->store->clear(call->key)) {
    capture_store_warning("secret_clear_failed", call->id);
    return reject("failed to clear plugin secret");
  }
  return json(nullptr);
}

desktop::CommandResult plugin_secret_is_set_command(desktop::Invoke& inv) {
  auto call = secret_call(inv);
  if (!call) return std::unexpected(call.error());
  auto stored = call->store->get(call->key);
  if (!stored) {
    capture_store_warning("secret_read_failed", call->id);
    return reject("failed to check plugin secret");
  }
  // Three outcomes are kept apart: a failed read was rejected above, nothing stored is false, and
  // a stored but empty secret is false as well.
  return json(stored->has_value() && !(*stored)->empty());
}

void install_plugin_from_path_command(desktop::Invoke inv) {
  auto source = desktop::arg<std::string>(inv, "source");
  // Answers at once, without starting a task.
  if (!source) return inv.resolver.reject(json(source.error()));
  // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns
  // them. The closure is gone when the command returns, while the coroutine may still be running;
  // a capture would dangle.
  auto task = [](desktop::Resolver resolver, desktop::AppHandle app, std::string source) -> awaitable<void> {
    auto installed = co_await installer::install_plugin_from_path(app, source);
    if (!installed) {
      resolver.reject(json(installed.error()));
    } else {
      resolver.resolve(json(*installed));
    }
  };
  async_runtime().spawn(task(inv.resolver, inv.app(), std::move(*source)));
}

void fetch_plugin_catalog_command(desktop::Invoke inv) {
  auto task = [](desktop::Resolver resolver, desktop::AppHandle app) -> awaitable<void> {
    // The shipped plugins come first and need no network.
    const std::vector<registry::CatalogEntry> shipped =
        registry::scan_bundled_plugins(installer::bundled_plugins_folder_of(app));
    auto remote = co_await registry::fetch_catalog();
    // The fetch result goes into the merge unexamined, and the merge alone decides whether the
    // page gets a catalog or an error.
    auto answer = registry::merge_catalog(shipped, remote);
    if (!answer) {
      resolver.reject(json(answer.error()));
    } else {
      // As text: a JSON value would reach the page with its members sorted.
      resolver.resolve_text(desktop::JsonText{platform::json::text(*answer)});
    }
  };
  async_runtime().spawn(task(inv.resolver, inv.app()));
}

void install_plugin_from_registry_command(desktop::Invoke inv) {
  auto id = desktop::arg<std::string>(inv, "id");
  if (!id) return inv.resolver.reject(json(id.error()));
  // Without captures for the same reason as in the install from a path: the coroutine outlives
  // this function.
  auto task = [](desktop::Resolver resolver, desktop::AppHandle app, std::string id) -> awaitable<void> {
    auto installed = co_await registry::install_plugin_from_registry(app, std::move(id));
    if (!installed) {
      resolver.reject(json(installed.error()));
    } else {
      resolver.resolve(json(*installed));
    }
  };
  async_runtime().spawn(task(inv.resolver, inv.app(), std::move(*id)));
}

void spawn_refresh_bundled_plugins(const desktop::AppHandle& app) {
  // The task's handle is dropped, so start-up neither waits for the refresh nor learns its
  // outcome.
  async_runtime().spawn(installer::refresh_bundled_plugins(app));
}

}  // namespace app_lib::core::plugins::commands
