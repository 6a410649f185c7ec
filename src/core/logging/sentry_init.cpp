#include "src/core/logging/sentry_init.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/json/json_reader.h"
#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/ascii.h"
#include "src/core/allocator.h"
#include "src/core/auth/scoped_token_session_revocation.h"
#include "src/core/log.h"
#include "src/core/logging/diagnostic_files.h"
#include "src/core/logging/redact.h"
#include "src/core/logging/sentry.h"
#include "src/core/utf8.h"
#include "src/lib/context.h"

// The crash-report address built into the program; empty means none. A
// release build passes it with -DQUORREL_BUILTIN_SENTRY_DSN="https://...".
#ifndef QUORREL_BUILTIN_SENTRY_DSN
#define QUORREL_BUILTIN_SENTRY_DSN ""
#endif

namespace app_lib::core::logging::sentry_init {
namespace {

constexpr std::string_view kBuiltinDsn = QUORREL_BUILTIN_SENTRY_DSN;

struct SentryState {
  std::optional<std::string> install_id;
  std::optional<std::string> user_email;
  std::shared_ptr<sentry::Client> guard;
};

struct Globals {
  std::mutex state_mu;
  SentryState state;
  std::mutex log_path_mu;
  std::optional<std::filesystem::path> app_log_path;
};

Globals& globals() {
  static auto* g = platform::lifetime::keep_until_exit<Globals>();  // never destroyed: captures may run during exit
  return *g;
}

std::atomic<bool> g_active{false};

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return non_empty_static(v);
}

}  // namespace

// ---------------------------------------------------------------------------
std::optional<std::string> non_empty_static(std::string_view text) {
  std::string_view t = utf8::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> resolve_dsn() {
  if (auto v = env_text("QUORREL_SENTRY_DSN")) return v;
  return non_empty_static(kBuiltinDsn);
}

std::string sentry_release() {
  std::string constant = "quorrel@" + std::string(context::kVersion);
  return non_empty_static(constant).value_or(constant);
}

std::string sentry_environment() { return env_text("QUORREL_SENTRY_ENVIRONMENT").value_or("production"); }

void init_sentry(const std::optional<std::string>& install_id, const SentryInitOptions& options) {
  auto address = resolve_dsn();
  if (!address) return;
  if (g_active.load()) return;
  auto dsn = sentry::Dsn::parse(*address);
  if (!dsn) {
    log::error(kLogTarget, "[logging] Sentry DSN invalid ({}) — capture disabled", dsn.error());
    return;
  }
  if (auto home = redact::LocalHome::from_environment()) redact::install_local_home(std::move(*home));

  std::shared_ptr<sentry::Transport> transport = options.transport;
  if (!transport && options.http) transport = sentry::make_http_transport(options.http, *dsn);
  if (!transport) {
    log::error(kLogTarget, "[logging] Sentry has no transport — capture disabled");
    return;
  }
  sentry::ClientOptions copts;
  copts.dsn = *dsn;
  copts.release = sentry_release();
  copts.environment = sentry_environment();
  copts.transport = std::move(transport);
  copts.before_send = [](sentry::Event e) -> std::optional<sentry::Event> {
    return prepare_event_for_send(std::move(e));
  };
  auto client = std::make_shared<sentry::Client>(std::move(copts));

  auto alloc = allocator::startup();
  std::optional<std::string> rarur_version;
  auto manifest = platform::json::parse_or_discarded(options.rarur_manifest);
  if (manifest.is_object() && manifest.contains("version") && manifest["version"].is_string()) {
    rarur_version = manifest["version"].get<std::string>();
  }
  sentry::configure_root_scope([&](sentry::Scope& s) {
    s.set_tag("runtime", std::string(kRuntimeName));
    if (rarur_version) s.set_tag("rarur_version", *rarur_version);
    s.set_tag("allocator", alloc.rpmalloc ? "rpmalloc" : "system");
    s.set_tag("allocator_source", alloc.source);
    if (install_id) s.set_user(sentry::User{.id = *install_id});
  });

  {
    std::lock_guard lock(globals().state_mu);
    globals().state.guard = client;
    globals().state.install_id = install_id;
  }
  sentry::bind_client(client);
  g_active.store(true);
  log::info(kLogTarget, "[logging] Sentry error capture enabled (runtime={})", kRuntimeName);
}

bool sentry_active() { return g_active.load(std::memory_order_acquire); }

void shutdown_sentry(std::chrono::milliseconds timeout) {
  std::shared_ptr<sentry::Client> client;
  {
    std::lock_guard lock(globals().state_mu);
    client = std::move(globals().state.guard);
    globals().state = SentryState{};
  }
  g_active.store(false);
  sentry::bind_client(nullptr);
  sentry::configure_root_scope([](sentry::Scope& s) { s.clear(); });
  if (client) {
    client->flush(timeout);
    client->close();
  }
}

std::optional<std::string> install_id() {
  std::lock_guard lock(globals().state_mu);
  return globals().state.install_id;
}

void set_user_email(std::string email) { set_scope_user(std::move(email)); }

void set_scope_user(std::optional<std::string> email) {
  std::optional<std::string> id;
  {
    std::lock_guard lock(globals().state_mu);
    if (!globals().state.guard) return;
    globals().state.user_email = email;
    id = globals().state.install_id;
  }
  sentry::configure_root_scope([&](sentry::Scope& s) {
    if (!id && !email) {
      s.set_user(std::nullopt);
    } else {
      s.set_user(sentry::User{.id = id, .email = email});
    }
  });
}

std::optional<std::string> email_from_jwt(std::string_view token) {
  auto payload = auth::scoped_token_session_revocation::jwt_claims(token);
  if (!payload || !payload->is_object() || !payload->contains("email") || !(*payload)["email"].is_string()) {
    return std::nullopt;
  }
  std::string email(utf8::trim((*payload)["email"].get_ref<const std::string&>()));
  std::string lower = utf8::to_lower(email);
  if (lower.empty()) return std::nullopt;
  return lower;
}

void set_app_log_path(std::filesystem::path path) {
  std::lock_guard lock(globals().log_path_mu);
  globals().app_log_path = std::move(path);
}

// ---------------------------------------------------------------------------
std::string stable_tag(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    if (c >= 0x80) {
      while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
    }
    bool keep = len == 1 && (std::isalnum(c) || c == '-' || c == '_');
    if (keep) {
      out.push_back(platform::text::ascii_lower(static_cast<char>(c)));
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
    i += len;
  }
  auto trim = [](std::string& s) {
    std::size_t b = s.find_first_not_of('_');
    if (b == std::string::npos) {
      s.clear();
      return;
    }
    s = s.substr(b, s.find_last_not_of('_') - b + 1);
  };
  trim(out);
  if (out.size() > 64) out.resize(64);
  trim(out);
  return out.empty() ? "unknown" : out;
}

std::string bounded(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "...[truncated]";
  return out;
}

std::string scrub_detail(std::string_view text) {
  return bounded(redact::scrub_home_paths(redact::redact(text)), kDetailLimit);
}

std::string redact_detail(std::string_view text) { return bounded(redact::redact(text), kDetailLimit); }

std::string extra_value_text(const nlohmann::json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_string()) return value.get<std::string>();
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (...) {
    return "(unserializable)";
  }
}

bool is_raw_payload_extra(std::string_view key) {
  if (!key.starts_with("raw_")) return false;
  std::string_view rest = key.substr(4);
  for (std::string_view suffix : {std::string_view("_dump"), std::string_view("_json")}) {
    if (rest.ends_with(suffix) && rest.size() > suffix.size()) return true;
  }
  return false;
}

void attach_diagnostic_logs_to_scope(sentry::Scope& scope) {
  std::optional<std::string> email;
  {
    std::lock_guard lock(globals().state_mu);
    email = globals().state.user_email;
  }
  std::optional<std::filesystem::path> log_path;
  {
    std::lock_guard lock(globals().log_path_mu);
    log_path = globals().app_log_path;
  }
  std::optional<std::string> stem;
  if (log_path) {
    std::string s = log_path->stem().native();
    if (utf8::valid(s)) stem = std::move(s);
  }
  if (email && stem) {
    std::string version = stem->starts_with("app-") ? stem->substr(4) : *stem;
    auto names = diagnostic_log_object_names(*stem);
    names.push_back(version + ".rarur-rollout.jsonl");
    names.push_back(version + ".thread-map-corrupt.json");
    // The keys name the stored objects, which the log uploads file under the
    // address as written; the report's user already carries that address.
    auto keys = storage_log_object_keys(*email, names);
    scope.set_tag("diagnostic_logs", "storage");
    scope.set_extra("storage_log_objects", nlohmann::json(keys));
    scope.set_extra("storage_log_bucket", std::string(kStorageLogBucket));
    return;
  }
  if (!log_path) return;
  std::string file_name = log_path->filename().native();
  if (!utf8::valid(file_name)) return;
  // The records still queued for the file belong to the tail.
  log::flush();
  auto tail = read_tail_with_truncation(*log_path, kLogTailLimit);
  if (!tail) return;
  std::string_view text = redact::secret_safe_start(tail->text, tail->truncated);
  std::string scrubbed = redact::scrub_home_paths(redact::redact(text));
  auto cut = redact::utf8_tail(scrubbed, kLogTailLimit);
  std::string final_text(redact::drop_cut_first_line(cut.tail, cut.cut));
  if (final_text.empty()) return;
  scope.add_attachment(sentry::Attachment{file_name, "text/plain", std::move(final_text)});
  scope.set_tag("diagnostic_logs", "attached");
  scope.set_extra("diagnostic_log_files", file_name);
}

void capture_handled(std::string_view area, std::string_view code, std::optional<std::string_view> detail,
                     const JsonMap* tags, const JsonMap* extras, bool privacy_minimal, sentry::Level level,
                     std::string_view label) {
  std::string a = stable_tag(area);
  std::string c = stable_tag(code);
  std::string message = std::string(label) + ": " + a + "." + c;
  std::optional<std::string> d;
  if (detail) d = scrub_detail(*detail);
  if (!sentry_active()) {
    sentry::capture_message(message, level);
    return;
  }
  sentry::ScopeGuard guard;
  sentry::configure_scope([&](sentry::Scope& s) {
    if (privacy_minimal) s.clear();
    s.set_tag("handled", "true");
    s.set_tag("area", a);
    s.set_tag("failure", c);
    if (!privacy_minimal) attach_diagnostic_logs_to_scope(s);
    s.set_fingerprint({"handled", a, c});
    if (tags) {
      for (const auto& [k, v] : *tags) s.set_tag(stable_tag(k), stable_tag(scrub_detail(extra_value_text(v))));
    }
    if (d) s.set_extra("detail", *d);
    if (extras) {
      for (const auto& [k, v] : *extras) {
        std::string key = stable_tag(k);
        if (key == "unknown") continue;
        std::string t = extra_value_text(v);
        s.set_extra(key, is_raw_payload_extra(key) ? bounded(redact::redact(t), kRawPayloadLimit) : scrub_detail(t));
      }
    }
  });
  sentry::capture_message(message, level);
}

void capture_handled_warning(std::string_view area, std::string_view code, std::optional<std::string_view> detail) {
  capture_handled(area, code, detail, nullptr, nullptr, false, sentry::Level::Warning, "handled warning");
}

void capture_handled_error(std::string_view area, std::string_view code, std::optional<std::string_view> detail) {
  capture_handled(area, code, detail, nullptr, nullptr, false, sentry::Level::Error, "handled error");
}

void capture_handled_warning_with_context(std::string_view area, std::string_view code,
                                          std::optional<std::string_view> detail, const JsonMap* tags,
                                          const JsonMap* extras) {
  capture_handled(area, code, detail, tags, extras, false, sentry::Level::Warning, "handled warning");
}

void capture_handled_error_with_context(std::string_view area, std::string_view code,
                                        std::optional<std::string_view> detail, const JsonMap* tags,
                                        const JsonMap* extras) {
  capture_handled(area, code, detail, tags, extras, false, sentry::Level::Error, "handled error");
}

void capture_handled_warning_with_context_privacy_minimal(std::string_view area, std::string_view code,
                                                          std::optional<std::string_view> detail, const JsonMap* tags,
                                                          const JsonMap* extras) {
  capture_handled(area, code, detail, tags, extras, true, sentry::Level::Warning, "handled warning");
}

void capture_handled_error_with_context_privacy_minimal(std::string_view area, std::string_view code,
                                                        std::optional<std::string_view> detail, const JsonMap* tags,
                                                        const JsonMap* extras) {
  capture_handled(area, code, detail, tags, extras, true, sentry::Level::Error, "handled error");
}

namespace windows_events {

void capture_with_event_context(CaptureFn capture, std::string_view area, std::string code,
                                std::optional<std::string> detail) {
  std::optional<std::string_view> d;
  if (detail) d = *detail;
  capture(area, code, d, nullptr, nullptr);
}

void capture_warning_with_event_context(std::string_view area, std::string code, std::optional<std::string> detail) {
  capture_with_event_context(&capture_handled_warning_with_context, area, std::move(code), std::move(detail));
}

void capture_error_with_event_context(std::string_view area, std::string code, std::optional<std::string> detail) {
  capture_with_event_context(&capture_handled_error_with_context, area, std::move(code), std::move(detail));
}

}  // namespace windows_events

}  // namespace app_lib::core::logging::sentry_init
