/*
 * Answers the diagnostics commands of the web interface. The synchronous handlers read their
 * argument where they have one, hand the work to the install-identifier, crash-report or upload
 * module, and return JSON, with failures as a JSON error through `std::unexpected`. The network
 * environment goes another way: its handler takes over the call and resolves it later from a
 * blocking worker.
 */
#include "src/core/logging/commands.h"

#include <cstdlib>

#include "platform/json/json_text.h"
#include "src/core/logging/install_id.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/logging/storage_upload.h"
#include "src/core/logging/system_proxy.h"
#include "src/core/runtime.h"
#include "src/core/utf8.h"

namespace app_lib::core::logging::commands {

namespace {

namespace desktop = platform::desktop;
using nlohmann::json;

// Only a test: callers keep the untrimmed value.
bool blank(std::string_view text) { return utf8::trim(text).empty(); }

}  // namespace

// A variable that is set but empty comes back as an empty text, not as nothing; `host_no_proxy`
// then drops it as blank.
VariableReader process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // `getenv` needs a terminated string, which a `string_view` does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string> host_no_proxy(const VariableReader& read) {
  std::string joined;
  bool any = false;
  for (std::string_view name : {"NO_PROXY", "no_proxy"}) {
    auto value = read(name);
    // Invalid UTF-8 has to stop here, since nlohmann's `dump` throws on it by default.
    if (!value || !utf8::valid(*value) || blank(*value)) continue;
    if (any) joined += ',';
    joined += *value;
    any = true;
  }
  // The limit counts the comma: 8,191 bytes plus "," plus one byte is 8,193 and gives nothing. An
  // overlong list is dropped whole, as a cut could leave half a host name.
  if (joined.empty() || joined.size() > kNoProxyMaxBytes) return std::nullopt;
  return joined;
}

nlohmann::ordered_json rarur_network_env(std::string_view system_proxy, std::optional<std::string> host_no_proxy) {
  nlohmann::ordered_json env;
  env["systemProxy"] = std::string(system_proxy);
  // The member stays present as null when there is no value.
  env["hostNoProxy"] = host_no_proxy ? nlohmann::ordered_json(*host_no_proxy) : nlohmann::ordered_json(nullptr);
  return env;
}

desktop::CommandResult request_log_upload_command(desktop::Invoke& inv) {
  auto reason = desktop::arg<std::string>(inv, "reason");
  if (!reason) return std::unexpected(json(reason.error()));
  const desktop::AppHandle app = inv.app();
  storage_upload::spawn_upload(app, app.config().version, *reason, /*force=*/false);
  // Null says only that the request was taken; the upload's outcome does not reach the page.
  return json(nullptr);
}

desktop::CommandResult get_install_id_command(desktop::Invoke& inv) {
  auto id = install_id::ensure_install_id(inv.app());
  if (!id) return std::unexpected(json(id.error()));
  return json(std::move(*id));
}

desktop::CommandResult get_sentry_dsn_command(desktop::Invoke&) {
  auto dsn = sentry_init::resolve_dsn();
  // No address is a normal answer, null, and not an error.
  if (!dsn) return json(nullptr);
  return json(std::move(*dsn));
}

desktop::CommandResult get_sentry_release_command(desktop::Invoke&) { return json(sentry_init::sentry_release()); }

desktop::CommandResult set_sentry_user_email_command(desktop::Invoke& inv) {
  // Two layers: the outer one fails when the argument cannot be read, the inner one is empty for a
  // missing address. An empty text clears the user just as a missing one does.
  auto email = desktop::arg<std::optional<std::string>>(inv, "email");
  if (!email) return std::unexpected(json(email.error()));
  if (*email && !(*email)->empty()) {
    sentry_init::set_user_email(std::move(**email));
  } else {
    sentry_init::set_scope_user(std::nullopt);
  }
  return json(nullptr);
}

desktop::CommandResult debug_trigger_panic_command(desktop::Invoke&) {
  return std::unexpected(json(std::string(kDebugDisabled)));
}

desktop::CommandResult debug_trigger_sidecar_error_command(desktop::Invoke&) {
  return std::unexpected(json(std::string(kDebugDisabled)));
}

void get_rarur_network_env_deferred(desktop::Invoke inv) {
  // Reading the desktop's proxy settings may start a settings back end: off
  // the page's thread.
  async_runtime().spawn_blocking([call = std::move(inv)]() mutable {
    auto env =
        rarur_network_env(system_proxy::as_str(system_proxy::system_proxy()), host_no_proxy(process_environment()));
    // Sent as finished text because a plain `json` object would sort "hostNoProxy" before
    // "systemProxy".
    call.resolver.resolve_text(desktop::JsonText{platform::json::text(env)});
  });
}

}  // namespace app_lib::core::logging::commands
