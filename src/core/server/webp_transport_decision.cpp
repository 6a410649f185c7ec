// Whether a request is rewritten, and what the relay has learned from refusals.
#include <atomic>
#include <cstdlib>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/raw_json.h"
#include "src/core/report_memory.h"
#include "src/core/server/webp_transport.h"
#include "src/core/server/webp_transport_internal.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::webp_transport {

namespace {

namespace rj = core::raw_json;

// Decides whether a request's PNG images go out as WebP, and records what replies teach about
// that. webp_decision asks the refused and suspended chats first, then the decision pinned to the
// turn, then the capability last observed for the API base and the environment switch. On the
// reply side observe_api_capability sets the capability, suspend_chat opens a trial that
// settle_suspension closes, and record_provider_rejection marks chats and digests. The process
// shares these tables and reaches them through with, whose empty result means the table is
// unusable; decisions then fall to off.
constexpr std::string_view kRefusalSentence = "The image data you provided does not represent a valid image";

// chats and chat_order hold the same keys, as do digests and digest_order, so the front of a queue
// names the oldest member to drop. suspended maps a chat to the digests its PNG retry will decide
// on.
struct Rejections {
  std::unordered_set<std::string> chats;
  std::deque<std::string> chat_order;  // insertion order, oldest first
  std::set<Digest> digests;
  std::deque<Digest> digest_order;
  std::unordered_map<std::string, std::vector<Digest>> suspended;
};

struct Pins {
  std::unordered_map<std::string, Decision> decisions;
  std::deque<std::string> order;
};

using Capabilities = std::unordered_map<std::string, bool>;
using SkipLog = std::unordered_map<std::string, WebpOff>;

internal::Guarded<Rejections>& rejections() {
  static auto& table = *platform::lifetime::keep_until_exit<internal::Guarded<Rejections>>();
  return table;
}
internal::Guarded<Pins>& pins() {
  static auto& table = *platform::lifetime::keep_until_exit<internal::Guarded<Pins>>();
  return table;
}
internal::Guarded<Capabilities>& capabilities() {
  static auto& table = *platform::lifetime::keep_until_exit<internal::Guarded<Capabilities>>();
  return table;
}
internal::Guarded<SkipLog>& skip_log() {
  static auto& table = *platform::lifetime::keep_until_exit<internal::Guarded<SkipLog>>();
  return table;
}

// Each flag lets its handled report out once per process, while the matching log line is written
// every time.
std::atomic<bool> g_over_ceiling_reported{false};
std::atomic<bool> g_resend_reported{false};
std::atomic<bool> g_png_refused_reported{false};
std::atomic<bool> g_chatless_reported{false};
// The refusals, pins, capabilities and logged skips are remembered for the
// process as well: a test program forgets them with the reports.
[[maybe_unused]] const bool kWebpTransportDecisionReportsForgettable = report_memory::on_forget([] {
  g_over_ceiling_reported = false;
  g_resend_reported = false;
  g_png_refused_reported = false;
  g_chatless_reported = false;
  rejections().with([](Rejections& r) { r = Rejections{}; });
  pins().with([](Pins& p) { p = Pins{}; });
  capabilities().with([](Capabilities& c) { c.clear(); });
  skip_log().with([](SkipLog& l) { l.clear(); });
});

// The writer and the reader of capabilities both go through this, so a base with and without
// trailing slashes shares one entry.
std::string_view trim_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

// Six digest bytes make twelve hex digits, so log lines can be matched without writing the hashed
// text itself.
std::string hash12(std::string_view text) {
  Digest d = internal::sha256(text);
  return internal::hex(d.data(), 6);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Decision fresh_decision(std::string_view api_base) {
  std::string key(trim_base(api_base));
  auto advertised = capabilities().with([&](Capabilities& table) {
    auto it = table.find(key);
    return it != table.end() && it->second;
  });
  // An unusable table, a base not yet observed and a base observed without the capability all read
  // as capability_off.
  if (!advertised || !*advertised) return {WebpOff::capability_off};
  const char* raw = std::getenv(std::string(kSwitchEnv).c_str());
  // The switch can only turn the feature off: unset, invalid UTF-8 or an unlisted word leaves it
  // on, while OFF is lowered to off and matches.
  if (raw == nullptr || !utf8::valid(raw)) return {};
  std::string value = ascii_lower(utf8::trim(raw));
  if (value == "0" || value == "off" || value == "false" || value == "no") return {WebpOff::switch_off};
  return {};
}

}  // namespace

namespace internal {

void reset_decision_for_tests() {
  rejections().reset();
  pins().reset();
  capabilities().reset();
  skip_log().reset();
}

void make_rejections_unusable_for_tests() { rejections().make_unusable(); }
void make_pins_unusable_for_tests() { pins().make_unusable(); }
void make_capabilities_unusable_for_tests() { capabilities().make_unusable(); }
void make_skip_log_unusable_for_tests() { skip_log().make_unusable(); }

}  // namespace internal

std::string_view as_str(WebpOff off) {
  switch (off) {
    case WebpOff::capability_off: return "capability_off";
    case WebpOff::switch_off: return "switch_off";
    case WebpOff::chat_refused: return "chat_refused";
    case WebpOff::chat_suspended: return "chat_suspended";
  }
  return "switch_off";
}

// The transport version is hashed in front of the URL, so other encoder settings give the same
// image another digest. The zero byte marks where the version ends.
Digest image_digest(std::string_view data_url) {
  Digest d{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const std::string& version = transport_version();
  const char zero = '\0';
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) &&
            EVP_DigestUpdate(ctx, version.data(), version.size()) && EVP_DigestUpdate(ctx, &zero, 1) &&
            EVP_DigestUpdate(ctx, data_url.data(), data_url.size()) && EVP_DigestFinal_ex(ctx, d.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("sha256 failed");
  return d;
}

std::string chat_hash(const std::optional<std::string>& chat) { return chat ? hash12(*chat) : "none"; }

Decision webp_decision(const std::optional<std::string>& turn_id, const std::optional<std::string>& chat,
                       std::string_view api_base) {
  // The outer optional is empty when the table is unusable, the inner one when the chat has no
  // mark. This runs before the pins, so a refusal in the middle of a turn overrides a pin that
  // said on.
  auto refusal = rejections().with([&](Rejections& r) -> std::optional<WebpOff> {
    if (!chat) return std::nullopt;
    if (r.chats.contains(*chat)) return WebpOff::chat_refused;
    if (r.suspended.contains(*chat)) return WebpOff::chat_suspended;
    return std::nullopt;
  });
  if (!refusal) return {WebpOff::switch_off};
  if (*refusal) return {**refusal};
  if (!turn_id) return fresh_decision(api_base);
  // The first call of a turn fixes its answer, so a capability or switch that changes midway does
  // not alter it while the pin lasts. fresh_decision enters the capabilities table from inside
  // this callback, so the nesting order is pins, then capabilities.
  auto pinned = pins().with([&](Pins& p) {
    if (auto it = p.decisions.find(*turn_id); it != p.decisions.end()) return it->second;
    Decision fresh = fresh_decision(api_base);
    while (p.order.size() >= kMaxPins) {
      p.decisions.erase(p.order.front());
      p.order.pop_front();
    }
    p.order.push_back(*turn_id);
    p.decisions.emplace(*turn_id, fresh);
    return fresh;
  });
  if (!pinned) return {WebpOff::switch_off};
  return *pinned;
}

bool webp_enabled(const std::optional<std::string>& turn_id, const std::optional<std::string>& chat,
                  std::string_view api_base) {
  return webp_decision(turn_id, chat, api_base).enabled();
}

bool webp_enabled_for(const std::optional<std::string>& turn_id, const std::optional<std::string>& chat,
                      std::string_view api_base, std::string_view payload) {
  const Decision decision = webp_decision(turn_id, chat, api_base);
  const std::string key = chat ? *chat : "none";
  // Asks for a log line only when the chat's reason changes. For capability_off, capability_off,
  // enabled, capability_off with PNG bodies, the first and fourth call log, because the enabled
  // one erases the entry. Requests without a chat share the key none.
  auto log_it = skip_log().with([&](SkipLog& last) {
    if (decision.enabled()) {
      last.erase(key);
      return false;
    }
    if (auto it = last.find(key); it != last.end() && it->second == *decision.off) return false;
    // The search first: it is a memchr stride, and most bodies hold no PNG at all.
    if (payload.find(kPngPrefix) == std::string_view::npos || !utf8::valid(payload)) return false;
    if (last.size() >= kMaxSkipLog) last.clear();
    last.insert_or_assign(key, *decision.off);
    return true;
  });
  if (log_it && *log_it) {
    log::info(kLogTarget, "[agent-messages] webp_transport skipped reason={} chat_hash={}", as_str(*decision.off),
              chat_hash(chat));
  }
  return decision.enabled();
}

void observe_api_capability(std::string_view api_base, std::uint16_t status, std::optional<std::string_view> header) {
  // Other statuses say nothing about the capability and leave the last observation in place. A
  // successful reply without the header counts as off and overwrites an earlier on.
  if (!(status == 101 || (status >= 200 && status <= 299))) return;
  bool advertised = false;
  if (header) {
    std::string_view rest = *header;
    for (;;) {
      auto comma = rest.find(',');
      // The header is a comma-separated list compared without regard to ASCII case:
      // x,WebP-Lossless is cut into two items and the second matches.
      if (ascii_lower(utf8::trim(rest.substr(0, comma))) == "webp-lossless") advertised = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::string key(trim_base(api_base));
  auto changed = capabilities().with([&](Capabilities& table) {
    auto [it, inserted] = table.try_emplace(key, advertised);
    if (inserted) return true;
    if (it->second == advertised) return false;
    it->second = advertised;
    return true;
  });
  if (changed && *changed) {
    log::info(kLogTarget, "[agent-messages] webp_capability state={} api={}", advertised ? "on" : "off", hash12(key));
  }
}

void record_provider_rejection(const std::optional<std::string>& chat, std::span<const Digest> digests,
                               std::string_view transport) {
  auto report = rejections().with([&](Rejections& r) {
    for (const Digest& d : digests) {
      // Queued only on first insertion, so that set and queue stay in step and each eviction
      // removes the digest at the front.
      if (r.digests.insert(d).second) r.digest_order.push_back(d);
    }
    while (r.digests.size() > kMaxRefusedDigests) {
      r.digests.erase(r.digest_order.front());
      r.digest_order.pop_front();
    }
    bool marked = false;
    if (chat) {
      // marked asks for a handled report: once for a chat while it stays in the set, and once per
      // process for all requests without a chat. A chat evicted by the limit reports again on its
      // next refusal.
      if (r.chats.insert(*chat).second) {
        r.chat_order.push_back(*chat);
        marked = true;
      }
    } else {
      marked = !g_chatless_reported.exchange(true);
    }
    while (r.chats.size() > kMaxRefusedChats) {
      r.chats.erase(r.chat_order.front());
      r.chat_order.pop_front();
    }
    return marked;
  });
  if (!report) return;
  const std::string detail =
      fmt::format("transport={} swapped={} chat_hash={}", transport, digests.size(), chat_hash(chat));
  log::warn(kLogTarget, "[agent-messages] webp_provider_rejected {}", detail);
  if (*report) logging::sentry_init::capture_handled_error("agent_proxy", "webp_provider_rejected", detail);
}

// Marks neither the chat nor a digest: when the PNG form fails too, the refusal does not speak
// against WebP.
void record_png_also_refused(const std::optional<std::string>& chat, std::string_view transport) {
  // Taking the table only to honour its unusable mark: a broken memory records nothing.
  if (!rejections().with([](Rejections&) {})) return;
  const std::string detail = fmt::format("transport={} chat_hash={}", transport, chat_hash(chat));
  log::warn(kLogTarget, "[agent-messages] png_provider_rejected {}", detail);
  if (!g_png_refused_reported.exchange(true)) {
    logging::sentry_init::capture_handled_warning("agent_proxy", "png_provider_rejected", detail);
  }
}

void record_refusal_unproven(const std::optional<std::string>& chat, bool original_over_ceiling, std::uint16_t status) {
  if (!rejections().with([](Rejections&) {})) return;
  // The status is left out when the original was over the ceiling. Each cause has its own flag
  // below, so one cannot use up the other's report.
  const std::string cause = original_over_ceiling ? "cause=original_over_ceiling" : fmt::format("status={}", status);
  const std::string detail = fmt::format("transport=http {} chat_hash={}", cause, chat_hash(chat));
  log::warn(kLogTarget, "[agent-messages] webp_refusal_unproven {}", detail);
  auto& flag = original_over_ceiling ? g_over_ceiling_reported : g_resend_reported;
  if (!flag.exchange(true))
    logging::sentry_init::capture_handled_warning("agent_proxy", "webp_refusal_unproven", detail);
}

void suspend_chat(const std::string& chat, std::span<const Digest> digests) {
  rejections().with([&](Rejections& r) {
    // At the limit a chat not yet listed pushes out an arbitrary one, as the map has no order; a
    // chat already listed only gains digests. The check comes first because the lookup below
    // inserts the chat.
    if (!r.suspended.contains(chat) && r.suspended.size() >= kMaxSuspendedChats) r.suspended.erase(r.suspended.begin());
    auto& list = r.suspended[chat];
    for (const Digest& d : digests) {
      if (std::find(list.begin(), list.end(), d) == list.end()) list.push_back(d);
    }
  });
}

void settle_suspension(const std::string& chat, bool png_retry_succeeded) {
  // The entry is taken out here and acted on after with returns, because the record functions
  // below enter the same table. Removing it also makes a second settle for the chat do nothing.
  auto entry = rejections().with([&](Rejections& r) -> std::optional<std::vector<Digest>> {
    auto it = r.suspended.find(chat);
    if (it == r.suspended.end()) return std::nullopt;
    std::vector<Digest> digests = std::move(it->second);
    r.suspended.erase(it);
    return digests;
  });
  if (!entry || !*entry) return;
  // A PNG that passes where the WebP was refused puts the blame on WebP, so the chat and its
  // digests become refused.
  if (png_retry_succeeded) {
    record_provider_rejection(chat, **entry, "websocket");
  } else {
    record_png_also_refused(chat, "websocket");
  }
}

bool digest_refused(const Digest& digest) { return !refused_digests(std::span(&digest, 1)).empty(); }

std::set<Digest> refused_digests(std::span<const Digest> digests) {
  auto found = rejections().with([&](Rejections& r) {
    std::set<Digest> out;
    for (const Digest& d : digests) {
      if (r.digests.contains(d)) out.insert(d);
    }
    return out;
  });
  // An unusable memory cannot tell: every image counts as refused.
  if (!found) return std::set<Digest>(digests.begin(), digests.end());
  return std::move(*found);
}

// An error that does not read, a missing or null message and one that is not a string all answer
// false.
bool error_message_refuses_image(std::string_view raw_error) {
  static constexpr std::string_view kError[] = {"message"};
  auto error = rj::read_object(raw_error, kError);
  if (!error) return false;
  const auto& message = (*error)[0];
  if (!message || rj::is_null(*message)) return false;
  auto text = rj::string_value(*message);
  return text && text->find(kRefusalSentence) != std::string::npos;
}

std::optional<FrameVerdict> api_frame_verdict(std::string_view frame) {
  // Two plain searches let a frame with neither text leave before its JSON is read. A hit is only
  // a hint, as generated text may contain the same words; the type field decides.
  const bool completed_token = frame.find("\"response.completed\"") != std::string_view::npos;
  const bool sentence = frame.find(kRefusalSentence) != std::string_view::npos;
  if (!completed_token && !sentence) return std::nullopt;
  static constexpr std::string_view kFrame[] = {"type", "error", "response"};
  auto record = rj::read_object(frame, kFrame);
  if (!record) return std::nullopt;
  std::optional<std::string> type;
  // Indexes follow the names in kFrame: 0 is type, 1 error, 2 response. A missing or null type
  // matches no case below, and one that is not a string ends the check.
  if (const auto& raw = (*record)[0]; raw && !rj::is_null(*raw)) {
    type = rj::string_value(*raw);
    if (!type) return std::nullopt;
  }
  if (type == "response.completed") return FrameVerdict::completed;
  if (type == "error" && sentence) {
    const auto& error = (*record)[1];
    if (error && error_message_refuses_image(*error)) return FrameVerdict::image_refused;
    return std::nullopt;
  }
  if (type == "response.failed" && sentence && (*record)[2] && !rj::is_null(*(*record)[2])) {
    static constexpr std::string_view kFailed[] = {"error"};
    auto failed = rj::read_object(*(*record)[2], kFailed);
    if (failed && (*failed)[0] && error_message_refuses_image(*(*failed)[0])) return FrameVerdict::image_refused;
  }
  return std::nullopt;
}

bool is_png_retry(const std::string& chat, std::string_view frame) {
  // Only a suspended chat can have a retry pending, so frames of other chats are not parsed. An
  // unusable table answers false.
  auto suspended = rejections().with([&](Rejections& r) { return r.suspended.contains(chat); });
  if (!suspended || !*suspended || frame.find(kPngPrefix) == std::string_view::npos) return false;
  static constexpr std::string_view kCreate[] = {"generate"};
  auto create = rj::read_object(frame, kCreate);
  if (!create) return false;
  if (const auto& generate = (*create)[0]; generate && !rj::is_null(*generate)) {
    if (*generate == "false") return false;
    if (*generate != "true") return false;  // not a boolean: the record does not read
  }
  auto ranges = image_url_ranges(frame);
  if (!ranges) return false;
  for (const ByteRange& r : *ranges) {
    // The prefix found earlier may sit in ordinary text; only an image URL that begins with it
    // makes the frame a retry.
    if (frame.substr(r.start, r.end - r.start).starts_with(kPngPrefix)) return true;
  }
  return false;
}

}  // namespace app_lib::core::server::webp_transport
