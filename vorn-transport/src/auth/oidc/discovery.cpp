/*
 * Turns an issuer URL into a checked set of endpoints and keeps the result in a process-wide map.
 * A call to discover looks the issuer up, validates it on a miss, then waits for that cell's
 * permit, so one coroutine fetches while the rest wait and reuse its document. The checks on the
 * provider's answer sit in fetch, ahead of the cache, so a document in the map has passed them.
 * Failures travel as DiscoveryError until to_protocol_error reduces them to the transport's own
 * errors.
 */
#include "vorn-transport/src/auth/oidc/discovery.h"

#include <map>
#include <mutex>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/async/sync.h"
#include "platform/json/strict_json.h"
#include "platform/text/ascii.h"
#include "vorn-base/src/log.h"
#include "vorn-credential/src/util.h"
#include "vorn-error-set/src/internal.h"
#include "vorn-transport/src/auth/net_task_internal.h"
#include "vorn-transport/src/auth/oidc.h"
#include "vorn-transport/src/auth/oidc_internal.h"
#include "vorn-transport/src/auth/oidc_test_hooks.h"

namespace vorn_transport::auth::oidc::discovery {

namespace {

namespace http = platform::http;
using nlohmann::json;
using vorn_base::log::Level;
using Kind = DiscoveryError::Kind;
using DocumentResult = std::expected<std::shared_ptr<const DiscoveryDocument>, DiscoveryError>;

constexpr std::string_view kWellKnown = "/.well-known/openid-configuration";

// One issuer's document once fetched; `permit` admits one filler at a time.
struct Cell {
  // Held by the filler across the whole fetch, so it has to be an async mutex: a waiter suspends
  // its coroutine and does not block a thread. The plain mutex below is held just long enough to
  // copy or set the pointer.
  platform::async::Mutex permit;
  std::mutex mu;
  std::shared_ptr<const DiscoveryDocument> document;  // guarded by mu; set once

  // Null means that no fetch has filled this cell yet. evict_one calls this while it holds the
  // cache's mutex, so code holding a cell's mu must not go on to take the cache's mutex.
  std::shared_ptr<const DiscoveryDocument> get() {
    std::lock_guard lock(mu);
    return document;
  }
};

// The stamp is the use_counter value of the last lookup, so a smaller one means less recently
// used. The cell is shared, so callers can go on using it after its slot has been evicted.
struct Slot {
  std::shared_ptr<Cell> cell;
  uint64_t stamp = 0;
};

struct Cache {
  std::mutex mu;
  std::map<std::string, Slot> slots;  // guarded by mu
  uint64_t use_counter = 0;           // guarded by mu
};

// Allocated once and not destroyed at exit, so the map stays valid for code that still runs during
// shutdown. C++ makes the initialisation of the local static thread-safe.
Cache& cache() {
  static auto* cell = new Cache();
  return *cell;
}

DiscoveryError error(Kind kind, std::string issuer, std::string detail = {}) {
  return DiscoveryError{.kind = kind, .issuer = std::move(issuer), .detail = std::move(detail)};
}

// Prefers the least recently used slot whose document is in; only when none
// is, the least recently used of all.
void evict_one(Cache& c) {
  // One pass finds both candidates. With stamps 3 (still fetching), 5 and 8 (both complete), any
  // ends as 3 and complete as 5, so the slot stamped 5 goes and the running fetch keeps its place.
  std::optional<uint64_t> complete;
  std::optional<uint64_t> any;
  for (auto& [issuer, slot] : c.slots) {
    if (!any || slot.stamp < *any) any = slot.stamp;
    if (slot.cell->get() && (!complete || slot.stamp < *complete)) complete = slot.stamp;
  }
  const std::optional<uint64_t> victim = complete ? complete : any;
  if (!victim) return;
  // Erasing by stamp removes exactly one slot, because each lookup or insert takes a fresh counter
  // value under the cache's mutex and no two slots share one.
  std::erase_if(c.slots, [&](const auto& entry) { return entry.second.stamp == *victim; });
}

std::optional<DiscoveryError> check_issuer(const std::string& issuer) {
  auto url = boost::urls::parse_absolute_uri(issuer);
  if (!url || url->has_userinfo() || url->has_query() || url->has_fragment()) return error(Kind::InvalidIssuer, issuer);
  if (!is_permitted_url(issuer, /*allow_loopback_http=*/true)) return error(Kind::InsecureIssuer, issuer);
  return std::nullopt;
}

}  // namespace

std::string DiscoveryError::to_string() const {
  switch (kind) {
    case Kind::InvalidIssuer: return "Invalid OIDC issuer URL";
    case Kind::InsecureIssuer: return fmt::format("OIDC issuer '{}' does not use https", issuer);
    case Kind::CrossOriginRedirect:
      return fmt::format("OIDC discovery for '{}' was redirected to another origin, '{}'", issuer, detail);
    case Kind::Oversized: return fmt::format("OIDC discovery document for '{}' exceeds {} bytes", issuer, kBodyLimit);
    case Kind::IssuerMismatch:
      return fmt::format("OIDC discovery document from '{}' names the issuer '{}'", issuer, detail);
    case Kind::InsecureEndpoint:
      return fmt::format("OIDC discovery document for '{}' advertises a {} that does not use https", issuer, detail);
    case Kind::Status: return fmt::format("OIDC discovery for '{}' answered HTTP {}", issuer, status);
    case Kind::Malformed: return fmt::format("OIDC discovery document for '{}' is malformed: {}", issuer, detail);
    case Kind::Request: return fmt::format("OIDC discovery request for '{}' failed: {}", issuer, detail);
    case Kind::Task: return fmt::format("OIDC discovery task for '{}' failed: {}", issuer, detail);
  }
  // Reached only if kind holds a value that has no case above.
  return {};
}

void DiscoveryError::debug(std::string& out) const {
  // Indexed by the enum's numeric value, so the names must stay in the order of
  // DiscoveryError::Kind. A kind inserted in the middle needs its name at the same position here.
  static constexpr std::string_view kNames[] = {
      "InvalidIssuer",    "InsecureIssuer", "CrossOriginRedirect", "Oversized", "IssuerMismatch",
      "InsecureEndpoint", "Status",         "Malformed",           "Request",   "Task"};
  out += kNames[static_cast<size_t>(kind)];
  out += "(\"";
  out += to_string();
  out += "\")";
}

std::expected<DiscoveryDocument, std::string> parse_document(std::string_view body) {
  // A member that is read below must also stand in this list, since the check for repeated members
  // covers the listed names.
  auto parsed = platform::json::strict_json::parse(
      body, {"issuer", "token_endpoint", "jwks_uri", "device_authorization_endpoint", "revocation_endpoint",
             "end_session_endpoint", "token_endpoint_auth_methods_supported"});
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object())
    return std::unexpected("expected a JSON object, found " + platform::json::strict_json::describe(*parsed));
  const json& object = *parsed;
  DiscoveryDocument out;
  // Both helpers return the fault's text, or nullopt when there is nothing to report. Null counts
  // as a wrong type for a required member but as absent for an optional one.
  auto required = [&](const char* name, std::string& field) -> std::optional<std::string> {
    auto it = object.find(name);
    if (it == object.end()) return fmt::format("missing field `{}`", name);
    if (!it->is_string())
      return fmt::format("field `{}` is {}, expected a string", name, platform::json::strict_json::describe(*it));
    field = it->get<std::string>();
    return std::nullopt;
  };
  auto optional = [&](const char* name, std::optional<std::string>& field) -> std::optional<std::string> {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
      return fmt::format("field `{}` is {}, expected a string", name, platform::json::strict_json::describe(*it));
    field = it->get<std::string>();
    return std::nullopt;
  };
  // All six readers run, in this order, before the loop looks at the first result. If both issuer
  // and jwks_uri are missing, the message therefore names issuer.
  for (auto fault : {required("issuer", out.issuer), required("token_endpoint", out.token_endpoint),
                     required("jwks_uri", out.jwks_uri),
                     optional("device_authorization_endpoint", out.device_authorization_endpoint),
                     optional("revocation_endpoint", out.revocation_endpoint),
                     optional("end_session_endpoint", out.end_session_endpoint)}) {
    if (fault) return std::unexpected(*fault);
  }
  // An absent or null list leaves the field unset, while an empty array is kept as an empty
  // vector. authenticate_client depends on the difference: without a list it uses
  // client_secret_basic, with an empty one it answers NotSupported.
  if (auto it = object.find("token_endpoint_auth_methods_supported"); it != object.end() && !it->is_null()) {
    if (!it->is_array())
      return std::unexpected(fmt::format("field `token_endpoint_auth_methods_supported` is {}, expected an array",
                                         platform::json::strict_json::describe(*it)));
    std::vector<std::string> methods;
    for (const auto& entry : *it) {
      if (!entry.is_string())
        return std::unexpected(
            fmt::format("an entry of `token_endpoint_auth_methods_supported` is {}, expected a string",
                        platform::json::strict_json::describe(entry)));
      methods.push_back(entry.get<std::string>());
    }
    out.token_endpoint_auth_methods_supported = std::move(methods);
  }
  return out;
}

boost::asio::awaitable<std::expected<DiscoveryDocument, DiscoveryError>> fetch(std::string issuer,
                                                                               bool allow_loopback_http) {
  // Trailing slashes are cut for the URL only, to avoid a double slash before the well-known path.
  // The issuer itself stays as given for the comparison further down.
  const std::string url = std::string(vorn_credential::util::trim_trailing_slashes(issuer)) + std::string(kWellKnown);
  auto client = http_client();
  if (!client) co_return std::unexpected(error(Kind::Request, issuer, std::move(client.error())));
  auto sent = co_await detail::send(std::move(*client), "GET", url, {}, std::nullopt);
  if (!sent) {
    const detail::SendFailure& failed = sent.error();
    if (failed.kind == detail::SendFailure::Kind::TooLarge) {
      VORN_LOG(Level::Warn, kTarget, "OIDC discovery document for {} exceeds {} bytes", issuer, kBodyLimit);
      co_return std::unexpected(error(Kind::Oversized, issuer));
    }
    if (failed.kind == detail::SendFailure::Kind::TooManyRedirects)
      co_return std::unexpected(error(Kind::Request, issuer, "too many redirects"));
    DiscoveryError request_error = error(Kind::Request, issuer, failed.failure.message);
    request_error.connect_or_timeout =
        failed.failure.while_connecting || failed.failure.code == http::HttpError::Timeout;
    co_return std::unexpected(std::move(request_error));
  }
  const http::Response& response = *sent;
  if (response.status >= 300 && response.status <= 399) {
    if (auto location = response.header("Location")) {
      const std::string target = detail::utf8_lossy(*location);
      if (boost::urls::parse_absolute_uri(target)) {
        // The client hands back only the 3xx it would not follow: one leaving the origin.
        const std::string target_origin = origin_of(target);
        if (target_origin != origin_of(url)) {
          VORN_LOG(Level::Warn, kTarget, "OIDC discovery for {} was redirected to another origin: {}", issuer,
                   target_origin);
          co_return std::unexpected(error(Kind::CrossOriginRedirect, issuer, body_excerpt(target_origin)));
        }
      }
    }
  }
  // For the log lines only; parse_document gets the raw, uncut body.
  const std::string body_text = body_excerpt(detail::utf8_lossy(response.body));
  if (response.status < 200 || response.status > 299) {
    VORN_LOG(Level::Warn, kTarget, "OIDC discovery for {} answered HTTP {}: {}", issuer, response.status, body_text);
    DiscoveryError status_error = error(Kind::Status, issuer);
    status_error.status = static_cast<uint16_t>(response.status);
    co_return std::unexpected(std::move(status_error));
  }
  auto document = parse_document(response.body);
  if (!document) {
    VORN_LOG(Level::Warn, kTarget, "OIDC discovery document for {} is malformed: {}", issuer, body_text);
    co_return std::unexpected(error(Kind::Malformed, issuer, document.error()));
  }
  if (document->issuer != issuer) {
    VORN_LOG(Level::Warn, kTarget, "OIDC discovery document from {} names the issuer {}", issuer, document->issuer);
    co_return std::unexpected(error(Kind::IssuerMismatch, issuer, body_excerpt(document->issuer)));
  }
  // Required and optional members are held alike as optionals so that one loop checks them. A
  // single insecure endpoint rejects the whole document, even if the caller would not have used
  // it.
  const std::pair<const char*, const std::optional<std::string>> endpoints[] = {
      {"token_endpoint", document->token_endpoint},
      {"jwks_uri", document->jwks_uri},
      {"device_authorization_endpoint", document->device_authorization_endpoint},
      {"revocation_endpoint", document->revocation_endpoint},
      {"end_session_endpoint", document->end_session_endpoint},
  };
  for (const auto& [field, value] : endpoints) {
    if (!value || is_permitted_url(*value, allow_loopback_http)) continue;
    VORN_LOG(Level::Warn, kTarget, "OIDC discovery document for {} advertises an insecure {}", issuer, field);
    co_return std::unexpected(error(Kind::InsecureEndpoint, issuer, field));
  }
  co_return std::move(*document);
}

boost::asio::awaitable<DocumentResult> discover(std::string issuer) {
  Cache& c = cache();
  for (;;) {
    std::shared_ptr<Cell> cell;
    {
      std::lock_guard lock(c.mu);
      if (auto it = c.slots.find(issuer); it != c.slots.end()) {
        it->second.stamp = ++c.use_counter;
        cell = it->second.cell;
      }
    }
    if (!cell) {
      // Runs on a miss only, so a refused issuer neither takes a slot nor evicts one. The cache's
      // mutex was released after the lookup, so another caller may have added the issuer since;
      // contains and try_emplace below allow for that.
      if (auto refused = check_issuer(issuer)) co_return std::unexpected(std::move(*refused));
      std::lock_guard lock(c.mu);
      ++c.use_counter;
      if (c.slots.size() >= kCacheCapacity && !c.slots.contains(issuer)) evict_one(c);
      auto [it, inserted] = c.slots.try_emplace(issuer, Slot{std::make_shared<Cell>(), 0});
      it->second.stamp = c.use_counter;
      cell = it->second.cell;
    }
    if (auto document = cell->get()) co_return document;
    auto permit = co_await cell->permit.lock();
    // Looked at again under the permit, because the previous holder may have filled the cell
    // during the wait.
    if (auto document = cell->get()) co_return document;
    bool current = false;
    {
      std::lock_guard lock(c.mu);
      auto it = c.slots.find(issuer);
      current = it != c.slots.end() && it->second.cell == cell;
    }
    // Evicted, or removed after a failure and replaced: start over.
    if (!current) continue;

    const bool allow_loopback_http = platform::text::starts_with_ignore_ascii_case(issuer, "http:");
    auto joined = co_await auth::detail::run_on_net(fetch(issuer, allow_loopback_http));
    // There are two layers of failure: the outer one means that the task did not finish, the inner
    // one is fetch's own error.
    std::optional<DiscoveryError> failure;
    if (!joined) {
      failure = error(Kind::Task, issuer, auth::detail::join_error_text(joined.error()));
    } else if (!*joined) {
      failure = std::move(joined->error());
    }
    if (failure) {
      std::lock_guard lock(c.mu);
      // Only the slot that still holds this cell is erased; after an eviction the issuer may have
      // a newer cell that another caller is filling. Coroutines waiting on this permit then find
      // their cell gone and start over, so the error reaches only the caller whose fetch failed.
      if (auto it = c.slots.find(issuer); it != c.slots.end() && it->second.cell == cell) c.slots.erase(it);
      co_return std::unexpected(std::move(*failure));
    }
    auto document = std::make_shared<const DiscoveryDocument>(std::move(**joined));
    {
      // The cell is filled even if its slot was evicted during the fetch, so those waiting on its
      // permit still get the document. Later lookups just do not find it.
      std::lock_guard lock(cell->mu);
      cell->document = document;
    }
    co_return document;
  }
}

traits::ProtocolError to_protocol_error(DiscoveryError error) {
  if (error.kind == Kind::Request && error.connect_or_timeout) {
    // Logged here because Disconnected is built without any detail, so the issuer and the cause
    // would otherwise be lost.
    VORN_LOG(Level::Warn, oidc::kTarget, "{}", error.to_string());
    return traits::ProtocolError(vorn_base::error::Disconnected{});
  }
  return traits::ProtocolError::internal_with_context(std::move(error), "discovering the provider's endpoints");
}

size_t cached_issuers() {
  std::lock_guard lock(cache().mu);
  return cache().slots.size();
}

}  // namespace vorn_transport::auth::oidc::discovery

namespace vorn_transport::auth::oidc::test_hooks {
// Drops the slots, not the cells: a fetch in progress keeps its own cell alive and still returns
// its document. The counter is not reset, so later stamps stay larger than earlier ones.
void reset_discovery_cache() {
  auto& c = discovery::cache();
  std::lock_guard lock(c.mu);
  c.slots.clear();
}
}  // namespace vorn_transport::auth::oidc::test_hooks
