#include "src/core/updater/custom_updater.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <charconv>

#include <fmt/format.h>

#include "platform/facts/facts.h"
#include "src/core/log.h"
#include "src/core/reply_excerpt.h"
#include "src/core/strict_json.h"
#include "src/core/updater/hmac_client.h"

namespace app_lib::core::updater::custom_updater {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Outcome = std::expected<UpdateInfo, UpdateError>;

constexpr std::string_view kCustomUpdaterLog = "app_lib::core::updater::custom_updater";

// A manifest is a few kilobytes: the version, release notes and one slot of
// four members per platform. A mebibyte leaves room for long notes; a host
// that answers more is not sending a manifest.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
// The top level's seven members and a handful per slot make tens of values;
// ten thousand leaves room for many more platforms, and a tree of that many
// small values stays near a megabyte.
constexpr std::size_t kMaxManifestValues = 10'000;

std::optional<std::uint64_t> parse_version_number(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

struct SemVer {
  std::array<std::uint64_t, 4> core{};
  std::vector<std::string_view> pre;  // empty: a release
};

SemVer parse_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  SemVer v;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    v.pre = split(text.substr(dash + 1), '.');
  }
  auto parts = split(core, '.');
  for (std::size_t i = 0; i < parts.size() && i < v.core.size(); ++i)
    v.core[i] = parse_version_number(parts[i]).value_or(0);
  return v;
}

// Pre-release identifiers: numbers compare numerically and rank below words,
// words compare in ASCII order, and a shorter list that agrees so far is lower.
int compare_pre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    auto na = parse_version_number(a[i]);
    auto nb = parse_version_number(b[i]);
    if (na && nb) {
      if (*na != *nb) return *na < *nb ? -1 : 1;
    } else if (na || nb) {
      return na ? -1 : 1;
    } else if (int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// A header value may carry no control character: one line break would end the
// header early and let the rest pass as another header.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

template <class T>
std::expected<std::optional<T>, std::string> optional_member(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<T>{};
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::unexpected(fmt::format("\"{}\" must be a boolean", key));
  } else {
    if (!it->is_string()) return std::unexpected(fmt::format("\"{}\" must be a string", key));
  }
  return std::optional<T>(it->get<T>());
}

}  // namespace

std::expected<UpdateInfo, std::string> UpdateInfo::from_json_text(std::string_view text) {
  auto doc = strict_json::parse(
      text,
      {"version", "notes", "pub_date", "platforms", "url", "signature", "force_update", "platforms.*.url",
       "platforms.*.signature", "platforms.*.version", "platforms.*.force_update"},
      {.max_values = kMaxManifestValues});
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected("expected an object, found " + strict_json::describe(*doc));
  auto version = doc->find("version");
  if (version == doc->end()) return std::unexpected("missing field `version`");
  if (!version->is_string()) return std::unexpected("\"version\" must be a string");
  UpdateInfo info;
  info.version = version->get<std::string>();
  auto notes = optional_member<std::string>(*doc, "notes");
  auto pub_date = optional_member<std::string>(*doc, "pub_date");
  auto url = optional_member<std::string>(*doc, "url");
  auto signature = optional_member<std::string>(*doc, "signature");
  auto force = optional_member<bool>(*doc, "force_update");
  if (!notes) return std::unexpected(notes.error());
  if (!pub_date) return std::unexpected(pub_date.error());
  if (!url) return std::unexpected(url.error());
  if (!signature) return std::unexpected(signature.error());
  if (!force) return std::unexpected(force.error());
  info.notes = *notes;
  info.pub_date = *pub_date;
  info.url = *url;
  info.signature = *signature;
  info.force_update = *force;
  if (auto p = doc->find("platforms"); p != doc->end() && !p->is_null()) info.platforms = *p;
  return info;
}

nlohmann::ordered_json UpdateInfo::to_json() const {
  auto opt = [](const auto& v) -> nlohmann::ordered_json {
    if (!v) return nullptr;
    return nlohmann::ordered_json(*v);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = version;
  out["notes"] = opt(notes);
  out["pub_date"] = opt(pub_date);
  out["platforms"] = platforms ? nlohmann::ordered_json::parse(platforms->dump()) : nlohmann::ordered_json(nullptr);
  out["url"] = opt(url);
  out["signature"] = opt(signature);
  out["force_update"] = opt(force_update);
  return out;
}

std::string_view slot_resolution_name(SlotResolution r) {
  switch (r) {
    case SlotResolution::SlotVersion: return "SlotVersion";
    case SlotResolution::TopLevelFallback: return "TopLevelFallback";
    case SlotResolution::MalformedSlotVersion: return "MalformedSlotVersion";
  }
  return "TopLevelFallback";
}

ResolvedVersion top_level_fallback(const UpdateInfo& info) {
  return {info.version, info.force_update, SlotResolution::TopLevelFallback};
}

std::string UpdateError::message() const {
  switch (kind) {
    case UpdateErrorKind::Http: return "HTTP request failed: " + detail;
    case UpdateErrorKind::Parse: return "Failed to parse update response: " + detail;
    case UpdateErrorKind::AllEndpointsFailed: return "All endpoints failed";
    case UpdateErrorKind::InvalidResponse: return "Invalid response from server: " + detail;
    case UpdateErrorKind::NoEndpoints: return "No endpoints configured";
  }
  return detail;
}

std::expected<CustomUpdater, UpdateError> CustomUpdater::create(asio::any_io_executor executor) {
  http::ClientOptions options;
  options.timeouts.total = kCheckTimeout;
  auto client = http::Client::create(std::move(executor), std::move(options));
  if (!client) return std::unexpected(UpdateError{UpdateErrorKind::Http, "the HTTP client could not be built"});
  return CustomUpdater(platform::facts::env_or("QUORREL_UPDATER_SIGNING_KEY", ""), std::move(client));
}

CustomUpdater::CustomUpdater(std::string signing_key, std::shared_ptr<http::Client> client)
    : signing_key_(std::move(signing_key)), client_(std::move(client)) {}

bool CustomUpdater::is_update_available(std::string_view current, std::string_view candidate) {
  SemVer a = parse_version(current);
  SemVer b = parse_version(candidate);
  if (a.core != b.core) return b.core > a.core;
  return compare_pre(a.pre, b.pre) < 0;
}

std::string CustomUpdater::build_user_agent(std::string_view version) {
  return fmt::format("Vesk/{} ({}; {})", version, platform::facts::os_name(), platform::facts::arch_name());
}

asio::awaitable<Outcome> CustomUpdater::request(http::Request req) {
  for (const auto& h : req.headers) {
    if (!valid_header_value(h.value)) {
      co_return std::unexpected(
          UpdateError{UpdateErrorKind::Http, fmt::format("invalid HTTP header value for {}", h.name)});
    }
  }
  auto op = client_->async_send(std::move(req), http::BodyLimit::kept(kMaxManifestBytes), asio::use_awaitable);
  http::Result r = co_await std::move(op);
  // Once the status is in, a body that breaks off (or runs past the bound)
  // belongs to the answer: a manifest that cannot be read, or a refusal
  // whose text is lost.
  const bool answered = r || r.error().while_reading_body;
  if (!answered) co_return std::unexpected(UpdateError{UpdateErrorKind::Http, r.error().message});
  const long status = r ? r->status : r.error().status;
  const std::string_view body = r ? std::string_view(r->body) : std::string_view();
  if (status >= 200 && status <= 299) {
    if (!r) co_return std::unexpected(UpdateError{UpdateErrorKind::Parse, r.error().message});
    auto info = UpdateInfo::from_json_text(body);
    if (!info) co_return std::unexpected(UpdateError{UpdateErrorKind::Parse, info.error()});
    co_return std::move(*info);
  }
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  co_return std::unexpected(
      UpdateError{UpdateErrorKind::InvalidResponse,
                  fmt::format("Status {} {}: {}", status, std::string_view(reason), reply_excerpt::of(body))});
}

asio::awaitable<Outcome> CustomUpdater::check_with_signing(std::string url, std::string current_version,
                                                           std::string nonce_seed) {
  auto signed_headers = hmac_client::SignedRequestHeaders::create(signing_key_, nonce_seed, current_version);
  if (!signed_headers) co_return std::unexpected(UpdateError{UpdateErrorKind::Http, signed_headers.error()});
  http::Request req{.method = "GET", .url = std::move(url)};
  for (auto& [name, value] : signed_headers->to_header_pairs()) req.headers.push_back({name, value});
  req.headers.push_back({"Accept", "application/json"});
  req.headers.push_back({"User-Agent", build_user_agent(current_version)});
  auto op = request(std::move(req));
  co_return co_await std::move(op);
}

asio::awaitable<Outcome> CustomUpdater::check_without_signing(std::string url, std::string current_version) {
  http::Request req{.method = "GET", .url = std::move(url)};
  req.headers.push_back({"Accept", "application/json"});
  req.headers.push_back({"User-Agent", build_user_agent(current_version)});
  auto op = request(std::move(req));
  co_return co_await std::move(op);
}

asio::awaitable<Outcome> CustomUpdater::check_for_updates(std::vector<std::string> endpoints, std::string nonce_seed,
                                                          std::string current_version) {
  if (endpoints.empty()) co_return std::unexpected(UpdateError{UpdateErrorKind::NoEndpoints, ""});
  log::debug(kCustomUpdaterLog, "Checking for updates (current version: {}, {} endpoints configured)", current_version,
             endpoints.size());
  std::optional<UpdateError> last;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const std::string& url = endpoints[i];
    Outcome outcome;
    if (i == 0) {
      log::debug(kCustomUpdaterLog, "Trying primary endpoint with signing: {}", url);
      auto op = check_with_signing(url, current_version, nonce_seed);
      outcome = co_await std::move(op);
    } else {
      log::info(kCustomUpdaterLog, "Trying fallback endpoint: {}", url);
      auto op = check_without_signing(url, current_version);
      outcome = co_await std::move(op);
    }
    if (outcome) {
      log::debug(kCustomUpdaterLog, "Successfully fetched update info from endpoint {}: version {}", url,
                 outcome->version);
      co_return outcome;
    }
    log::warn(kCustomUpdaterLog, "Endpoint {} failed: {}", url, outcome.error().message());
    last = outcome.error();
  }
  log::error(kCustomUpdaterLog, "All {} endpoints failed", endpoints.size());
  co_return std::unexpected(last.value_or(UpdateError{UpdateErrorKind::AllEndpointsFailed, ""}));
}

}  // namespace app_lib::core::updater::custom_updater
