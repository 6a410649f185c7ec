/*
 * Serves the desktop calls that store, read, list and remove provider configurations in the map
 * held by AppState. Each command fetches the state and its arguments first and rejects the call at
 * once if either fails. The remaining work runs in a coroutine spawned on the shared runtime,
 * which resolves the call when it ends. A registration passes through the JSON checks into a
 * RegisterProviderRequest, from there into a ProviderConfig with merged keys, and then into the
 * map under its lock.
 */
#include "src/core/server/remote_provider_commands.h"

#include <fmt/format.h>

#include "platform/json/json_text.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::remote_provider_commands {

namespace desktop = platform::desktop;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "app_lib::core::server::remote_provider_commands";

// Null counts as a wrong type here, not as a missing member: {"provider":null} gives "invalid type
// for `provider`: null, expected a string". An empty string is accepted as it is.
std::expected<std::string, std::string> required_string(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string())
    return std::unexpected(fmt::format("invalid type for `{}`: {}, expected a string", key, it->type_name()));
  return it->get<std::string>();
}

// Absent and null both give nullopt, while "" stays a present, empty string. Another type is an
// error: 7 for `base_url` gives "invalid type for `base_url`: number, expected a string".
std::expected<std::optional<std::string>, std::string> nullable_string(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return std::unexpected(fmt::format("invalid type for `{}`: {}, expected a string", key, it->type_name()));
  return std::optional<std::string>(it->get<std::string>());
}

// `required` decides only what an absent member means: an error, or an empty list. Null is an
// error in both cases, unlike in nullable_string. One item that is not a string fails the whole
// list; order, blanks and repeats pass through untouched.
std::expected<std::vector<std::string>, std::string> string_list(const json& v, const char* key, bool required) {
  auto it = v.find(key);
  if (it == v.end()) {
    if (required) return std::unexpected(fmt::format("missing field `{}`", key));
    return std::vector<std::string>{};
  }
  if (!it->is_array())
    return std::unexpected(fmt::format("invalid type for `{}`: {}, expected a sequence", key, it->type_name()));
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string())
      return std::unexpected(fmt::format("invalid type in `{}`: {}, expected a string", key, item.type_name()));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Resolves the call with whatever JSON the body returns, and only after the body has finished. An
// Asio awaitable does not start until it is awaited, so none of the body runs on the calling
// thread before the spawn.
void run_and_resolve(desktop::Resolver resolver, boost::asio::awaitable<json> body) {
  // The lambda captures nothing and takes both objects as parameters, because a coroutine frame
  // keeps its parameters but not the captures of a lambda that has already been destroyed.
  auto task = [](desktop::Resolver resolver, boost::asio::awaitable<json> body) -> boost::asio::awaitable<void> {
    auto answer = co_await std::move(body);
    resolver.resolve(std::move(answer));
  };
  async_runtime().spawn(task(std::move(resolver), std::move(body)));
}

}  // namespace

// Members are checked in a fixed order and the first failure is the one reported, so a request
// lacking both `provider` and `models` names `provider`. Members not read here are ignored.
std::expected<RegisterProviderRequest, std::string> parse_register_request(const json& value) {
  if (!value.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct RegisterProviderRequest", value.type_name()));
  RegisterProviderRequest r;
  auto provider = required_string(value, "provider");
  if (!provider) return std::unexpected(provider.error());
  r.provider = std::move(*provider);
  auto key = nullable_string(value, "api_key");
  if (!key) return std::unexpected(key.error());
  r.api_key = std::move(*key);
  auto keys = string_list(value, "api_keys", /*required=*/false);
  if (!keys) return std::unexpected(keys.error());
  r.api_keys = std::move(*keys);
  auto base = nullable_string(value, "base_url");
  if (!base) return std::unexpected(base.error());
  r.base_url = std::move(*base);
  // The header list must be present even when there are no headers; [] is the way to say none.
  // Names and values are stored in the given order, without trimming or removal of repeats.
  auto headers = value.find("custom_headers");
  if (headers == value.end()) return std::unexpected(std::string("missing field `custom_headers`"));
  if (!headers->is_array())
    return std::unexpected(
        fmt::format("invalid type for `custom_headers`: {}, expected a sequence", headers->type_name()));
  for (const auto& h : *headers) {
    if (!h.is_object())
      return std::unexpected(
          fmt::format("invalid type in `custom_headers`: {}, expected struct ProviderCustomHeader", h.type_name()));
    auto name = required_string(h, "header");
    if (!name) return std::unexpected(name.error());
    auto v = required_string(h, "value");
    if (!v) return std::unexpected(v.error());
    r.custom_headers.push_back({std::move(*name), std::move(*v)});
  }
  auto models = string_list(value, "models", /*required=*/true);
  if (!models) return std::unexpected(models.error());
  r.models = std::move(*models);
  return r;
}

std::expected<RegisterProviderRequest, std::string> parse_register_request_text(std::string_view text) {
  // The paths mirror the members parse_register_request reads, with * standing for an array
  // element. A new request member needs its path here and, with the "payload.request." prefix, in
  // register_provider_config_command.
  auto value = strict_json::parse(text, {"provider", "api_key", "api_keys", "base_url", "custom_headers", "models",
                                         "custom_headers.*.header", "custom_headers.*.value"});
  if (!value) return std::unexpected(value.error());
  return parse_register_request(*value);
}

std::vector<std::string> merge_register_api_keys(const std::optional<std::string>& api_key,
                                                 const std::vector<std::string>& api_keys) {
  std::vector<std::string> out;
  // Trimming comes before both tests, so "  " counts as blank and " k1 " as a repeat of "k1". With
  // api_key "k1" and api_keys [" k1 ", "k2"] the result is ["k1", "k2"]. The comparison is
  // case-sensitive.
  auto offer = [&](std::string_view key) {
    std::string trimmed(utf8::trim(key));
    if (trimmed.empty()) return;
    if (std::find(out.begin(), out.end(), trimmed) != out.end()) return;
    out.push_back(std::move(trimmed));
  };
  if (api_key) offer(*api_key);
  for (const auto& k : api_keys) offer(k);
  return out;
}

// The single api_key is always derived from the merged list: no api_key with api_keys ["  ", "k2"]
// gives api_key "k2". If nothing usable was offered, it stays unset and the list is empty.
state::ProviderConfig build_provider_config(const RegisterProviderRequest& request) {
  state::ProviderConfig c;
  c.provider = request.provider;
  c.api_keys = merge_register_api_keys(request.api_key, request.api_keys);
  if (!c.api_keys.empty()) c.api_key = c.api_keys.front();
  c.base_url = request.base_url;
  c.custom_headers = request.custom_headers;
  c.models = request.models;
  return c;
}

// Replaces the provider's entry as a whole, so nothing from an earlier registration survives. The
// state is taken by reference and must outlive the coroutine; the command's body ensures this by
// holding a shared_ptr.
boost::asio::awaitable<void> register_provider_config(state::AppState& state, RegisterProviderRequest request) {
  auto configs = co_await state.provider_configs->lock();
  auto config = build_provider_config(request);
  (*configs)[request.provider] = std::move(config);
  log::info(kTarget, "Registered provider config: {}", request.provider);
}

boost::asio::awaitable<bool> unregister_provider_config(state::AppState& state, std::string provider) {
  // The lock object lives until the coroutine ends, so the erase and the log line both happen
  // under it. An unknown provider gives false and no log line.
  auto configs = co_await state.provider_configs->lock();
  bool removed = configs->erase(provider) > 0;
  if (removed) log::info(kTarget, "Unregistered provider config: {}", provider);
  co_return removed;
}

void register_provider_config_command(desktop::Invoke inv) {
  auto state = desktop::state<state::AppState>(inv);
  if (!state) return inv.resolver.reject(state.error());
  auto value = desktop::arg<json>(inv, "request");
  if (!value) return inv.resolver.reject(value.error());
  // The parsed arguments kept only the last of a repeated member; the page's
  // own text tells whether one was given twice.
  if (inv.message_text) {
    // This parse serves only as a check: its value is dropped and the request is built from
    // `value`. When the call carries no message text, the check is skipped.
    auto written = strict_json::parse(
        *inv.message_text, {"payload.request.provider", "payload.request.api_key", "payload.request.api_keys",
                            "payload.request.base_url", "payload.request.custom_headers", "payload.request.models",
                            "payload.request.custom_headers.*.header", "payload.request.custom_headers.*.value"});
    if (!written) return inv.resolver.reject(desktop::detail::invalid_args(inv, "request", written.error()));
  }
  auto request = parse_register_request(*value);
  if (!request) return inv.resolver.reject(desktop::detail::invalid_args(inv, "request", request.error()));
  // The shared_ptr parameter sits in the coroutine frame and keeps the AppState alive after this
  // function has returned.
  auto body = [](std::shared_ptr<state::AppState> state,
                 RegisterProviderRequest request) -> boost::asio::awaitable<json> {
    co_await register_provider_config(*state, std::move(request));
    co_return nullptr;
  };
  run_and_resolve(inv.resolver, body(*state, std::move(*request)));
}

void get_provider_config_command(desktop::Invoke inv) {
  auto state = desktop::state<state::AppState>(inv);
  if (!state) return inv.resolver.reject(state.error());
  auto provider = desktop::arg<std::string>(inv, "provider");
  if (!provider) return inv.resolver.reject(provider.error());
  auto body = [](std::shared_ptr<state::AppState> state, std::string provider,
                 desktop::Resolver resolver) -> boost::asio::awaitable<void> {
    auto found = co_await state->get_provider_config(std::move(provider));
    // An unknown provider is a normal answer, the text "null", and not a rejection.
    resolver.resolve_text(desktop::JsonText{found ? platform::json::text(state::to_json(*found)) : "null"});
  };
  async_runtime().spawn(body(*state, std::move(*provider), inv.resolver));
}

void list_provider_configs_command(desktop::Invoke inv) {
  auto state = desktop::state<state::AppState>(inv);
  if (!state) return inv.resolver.reject(state.error());
  auto body = [](std::shared_ptr<state::AppState> state, desktop::Resolver resolver) -> boost::asio::awaitable<void> {
    auto all = co_await state->list_provider_configs();
    // An ordered_json keeps members in insertion order, where plain json would sort them by name.
    // With no provider registered the answer is an empty array.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& c : all) out.push_back(state::to_json(c));
    resolver.resolve_text(desktop::JsonText{platform::json::text(out)});
  };
  async_runtime().spawn(body(*state, inv.resolver));
}

void unregister_provider_config_command(desktop::Invoke inv) {
  auto state = desktop::state<state::AppState>(inv);
  if (!state) return inv.resolver.reject(state.error());
  auto provider = desktop::arg<std::string>(inv, "provider");
  if (!provider) return inv.resolver.reject(provider.error());
  auto body = [](std::shared_ptr<state::AppState> state, std::string provider) -> boost::asio::awaitable<json> {
    // The bool is dropped, so the caller gets null whether or not the provider existed.
    co_await unregister_provider_config(*state, std::move(provider));
    co_return nullptr;
  };
  run_and_resolve(inv.resolver, body(*state, std::move(*provider)));
}

}  // namespace app_lib::core::server::remote_provider_commands
