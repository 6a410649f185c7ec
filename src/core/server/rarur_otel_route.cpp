#include "src/core/server/rarur_otel_route.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/report_memory.h"

#include <sodium.h>

#include <atomic>
#include <map>

#include <fmt/format.h>

#include "platform/json/json_reader.h"
#include "src/core/logging/sentry_init.h"

namespace app_lib::core::server::rarur_otel_route {

namespace pa = platform::async;
using nlohmann::json;

namespace {

std::atomic<bool> g_poison_reported{false};
[[maybe_unused]] const bool kRarurOtelRouteReportsForgettable =
    report_memory::on_forget([] { g_poison_reported = false; });

// Every use of the registry goes through here: an unusable registry is
// reported the first time only.
template <typename F>
auto lock_registry(F&& f) {
  auto r = token_registry().with(std::forward<F>(f));
  if (!r && !g_poison_reported.exchange(true)) {
    logging::sentry_init::capture_handled_error("prompt", "rarur_otel_registry_poisoned",
                                                "Rarur OTLP token registry unavailable");
  }
  return r;
}

std::string hex_text(const unsigned char* bytes, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

http::Response json_response(unsigned status) {
  http::Response r;
  r.status = status;
  r.header("content-type", "application/json");
  r.body = "{}";
  return r;
}

bool visible_header_ascii(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool lower_hex_64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

const json& array_field(const json& value, const char* name) {
  static auto& kEmpty = *platform::lifetime::keep_until_exit<const json>(json::array());
  if (!value.is_object()) return kEmpty;
  auto it = value.find(name);
  return it != value.end() && it->is_array() ? *it : kEmpty;
}

std::map<std::string, std::string> event_attributes(const json& event) {
  std::map<std::string, std::string> out;
  for (const json& a : array_field(event, "attributes")) {
    if (!a.is_object()) continue;
    auto k = a.find("key");
    auto v = a.find("value");
    if (k == a.end() || !k->is_string() || v == a.end() || !v->is_object()) continue;
    auto s = v->find("stringValue");
    if (s == v->end() || !s->is_string()) continue;
    out[k->get<std::string>()] = s->get<std::string>();
  }
  return out;
}

bool has_failed_success(const json& event) {
  for (const json& a : array_field(event, "attributes")) {
    if (!a.is_object()) continue;
    auto k = a.find("key");
    if (k == a.end() || *k != "success") continue;
    auto v = a.find("value");
    if (v == a.end() || !v->is_object()) continue;
    auto b = v->find("boolValue");
    if (b != v->end() && b->is_boolean() && !b->get<bool>()) return true;
    auto s = v->find("stringValue");
    if (s != v->end() && s->is_string() && *s == "false") return true;
  }
  return false;
}

void report(const FailedApplyPatch& f, const Digest& turn_digest) {
  using logging::sentry_init::JsonMap;
  JsonMap tags{{"rarur_version", "0.169.1"},
               {"diagnostic_schema", "rarur_tool_failure_v1"},
               {"failure_stage", "tool_result"},
               {"permission_wire_mode", "legacy"},
               {"signal_source", "rarur_otel_trace"},
               {"tool_name", "apply_patch"},
               {"tool_success", "false"},
               {"windows_sandbox_mode", "not_applicable"}};
  JsonMap extras{{"call_id_hash", f.call_id_hash},
                 {"conversation_id_hash", f.conversation_id_hash},
                 {"turn_id_hash", hash_digest_128(turn_digest)}};
  logging::sentry_init::capture_handled_error_with_context_privacy_minimal(
      "prompt", "rarur_apply_patch_failed", "structured Rarur apply_patch tool failure", &tags, &extras);
}

}  // namespace

Digest sha256(std::string_view text) {
  Digest d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return d;
}

std::string hash128(std::string_view text) { return hash_digest_128(sha256(text)); }
std::string hash_digest_128(const Digest& digest) { return hex_text(digest.data(), 16); }

bounded_table::Guarded<TokenRegistry>& token_registry() {
  static auto& registry = *platform::lifetime::keep_until_exit<bounded_table::Guarded<TokenRegistry>>();
  return registry;
}

void TokenRegistry::sweep(pa::TimePoint now) {
  tokens.erase_if([&](const Digest&, const TokenEntry& e) { return e.expires_at <= now; });
}

void TokenRegistry::insert(const Digest& token_digest, const Digest& turn_digest, pa::TimePoint now) {
  sweep(now);
  for (const auto& [d, e] : tokens.items()) {
    if (e.turn_digest == turn_digest) {
      tokens.take(Digest(d));
      break;
    }
  }
  tokens.put(token_digest, TokenEntry{turn_digest, {}, now + kTokenLife});
}

void TokenRegistry::retire_turn(const Digest& turn_digest, pa::TimePoint now) {
  sweep(now);
  for (const auto& [d, e] : tokens.items()) {
    if (e.turn_digest == turn_digest) {
      tokens.find(d)->expires_at = now + kRetiredLife;
      return;
    }
  }
}

std::optional<Digest> TokenRegistry::reserve_capture(pa::TimePoint now, const Digest& token_digest, const Digest& key) {
  sweep(now);
  while (!captures.empty() && now - captures.front() >= kReportWindow) captures.pop_front();
  if (captures.size() >= kReportsPerWindow) return std::nullopt;
  TokenEntry* entry = tokens.find(token_digest);
  if (entry == nullptr) return std::nullopt;
  if (entry->reported.size() >= kReportsPerToken) return std::nullopt;
  if (!entry->reported.insert(key).second) return std::nullopt;
  captures.push_back(now);
  return entry->turn_digest;
}

std::string issue_token(std::string_view turn_id) {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  std::string token = hex_text(bytes, sizeof bytes);
  Digest token_digest = sha256(token);
  Digest turn_digest = sha256(turn_id);
  auto done = lock_registry([&](TokenRegistry& r) { r.insert(token_digest, turn_digest, pa::now()); });
  return done ? token : std::string();
}

void retire_turn(std::string_view turn_id) {
  Digest turn_digest = sha256(turn_id);
  lock_registry([&](TokenRegistry& r) { r.retire_turn(turn_digest, pa::now()); });
}

std::vector<FailedApplyPatch> failed_apply_patches(const json& body) {
  std::vector<FailedApplyPatch> out;
  for (const json& rs : array_field(body, "resourceSpans")) {
    for (const json& ss : array_field(rs, "scopeSpans")) {
      for (const json& span : array_field(ss, "spans")) {
        for (const json& event : array_field(span, "events")) {
          auto attrs = event_attributes(event);
          if (attrs["event.name"] != "rarur.tool_result" || attrs["tool_name"] != "apply_patch") continue;
          if (!has_failed_success(event)) continue;
          const std::string& conversation = attrs["conversation.id"];
          const std::string& call = attrs["call_id"];
          if (conversation.empty() || call.empty()) continue;
          std::string keyed = conversation;
          keyed.push_back('\0');
          keyed += call;
          out.push_back(FailedApplyPatch{hash128(call), hash128(conversation), sha256(keyed)});
        }
      }
    }
  }
  return out;
}

boost::asio::awaitable<http::Response> handle(http::Request& request) {
  auto token = request.headers.get(kTokenHeader);
  if (!token || !visible_header_ascii(*token)) co_return json_response(401);
  pa::TimePoint now = pa::now();
  auto known = lock_registry([&](TokenRegistry& r) -> std::optional<Digest> {
    r.sweep(now);
    if (!lower_hex_64(*token)) return std::nullopt;
    Digest d = sha256(*token);
    if (!r.tokens.contains(d)) return std::nullopt;
    return d;
  });
  if (!known || !*known) co_return json_response(401);
  const Digest token_digest = **known;

  auto content_type = request.headers.get("content-type");
  if (!content_type || !visible_header_ascii(*content_type)) co_return json_response(415);
  std::string_view media = content_type->substr(0, content_type->find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  if (media != "application/json") co_return json_response(415);

  auto body = co_await http::read_body(request, kBodyLimit);
  if (!body) co_return json_response(body.error().status == 413 ? 413 : 400);
  json parsed = platform::json::parse_or_discarded(*body);
  if (parsed.is_discarded()) co_return json_response(400);

  for (const FailedApplyPatch& f : failed_apply_patches(parsed)) {
    auto reserved = lock_registry([&](TokenRegistry& r) { return r.reserve_capture(pa::now(), token_digest, f.key); });
    if (reserved && *reserved) report(f, **reserved);
  }
  co_return json_response(200);
}

void reset_for_tests() {
  token_registry().reset_for_tests(TokenRegistry{});
  g_poison_reported = false;
}

}  // namespace app_lib::core::server::rarur_otel_route
