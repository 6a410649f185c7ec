/*
 * Carries out a page's fetch in steps linked by resource ids. "fetch" parses the configuration,
 * checks the URL against the scopes and stores the request; "fetch_send" runs it through the
 * client and stores the body under a second id; "fetch_read_body" hands that body over once.
 * "fetch_cancel" can arrive at any point and sets a flag that the stored request shares with the
 * running client call. The scope check happens only in "fetch", so a request must not be stored by
 * any route that skips it.
 */
#include "platform/desktop/plugins/http.h"

#include <fmt/format.h>

#include "platform/desktop/acl.h"
#include "platform/desktop/command_error_internal.h"

namespace platform::desktop::plugins {

namespace {

// Held by shared_ptr, so it outlives the closing of its id while fetch_send still uses it. The
// flag is atomic because fetch_cancel may set it while another thread is inside send.
struct FetchRequest {
  HttpRequest request;
  std::atomic<bool> cancelled{false};
};

// The body waits here under its own id, so the reply to fetch_send carries only status and
// headers.
struct FetchBody {
  Bytes bytes;
};

// Entries that are not objects, have no string "url" or hold a pattern that does not parse are
// passed over. An empty list matches nothing.
bool any_url_matches(const std::vector<nlohmann::json>& values, const std::string& url) {
  for (const auto& v : values) {
    if (!v.is_object()) continue;
    auto it = v.find("url");
    if (it == v.end() || !it->is_string()) continue;
    auto p = UrlPattern::parse(it->get<std::string>());
    if (p && p->matches(url)) return true;
  }
  return false;
}

// Only the url is required. Malformed headers and limits are skipped, while a bad byte in the body
// fails the whole request.
std::expected<HttpRequest, std::string> parse_config(const nlohmann::json& c) {
  if (!c.is_object()) return std::unexpected("invalid fetch configuration");
  HttpRequest r;
  r.method = c.value("method", "GET");
  auto url = c.find("url");
  if (url == c.end() || !url->is_string()) return std::unexpected("invalid fetch configuration: missing url");
  r.url = url->get<std::string>();
  if (auto h = c.find("headers"); h != c.end() && h->is_array()) {
    for (const auto& pair : *h) {
      // Headers come as [name, value] pairs, so a name may occur more than once and order is kept.
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
        r.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  if (auto d = c.find("data"); d != c.end()) {
    // The body is either a list of byte values or a string: [104, 105] and "hi" give the same two
    // bytes.
    if (d->is_array()) {
      for (const auto& b : *d) {
        // The range is checked before the cast, which would otherwise turn 256 into 0.
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
          return std::unexpected("invalid fetch body");
        r.body.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
      }
    } else if (d->is_string()) {
      const auto& s = d->get_ref<const std::string&>();
      r.body.assign(s.begin(), s.end());
    }
  }
  // A negative or fractional number is not an unsigned one, so the field stays unset.
  if (auto t = c.find("connectTimeout"); t != c.end() && t->is_number_unsigned())
    r.connect_timeout_ms = t->get<std::uint64_t>();
  if (auto m = c.find("maxRedirections"); m != c.end() && m->is_number_unsigned())
    r.max_redirections = m->get<std::uint32_t>();
  return r;
}

}  // namespace

bool HttpPlugin::url_admitted(const ResolvedAccess& a, const std::string& url) {
  bool denied = any_url_matches(a.deny, url) || any_url_matches(a.global_deny, url);
  bool allowed = any_url_matches(a.allow, url) || any_url_matches(a.global_allow, url);
  // A URL needs at least one allow match, and a single deny match from either list overrules it.
  // With no entries at all, nothing is admitted.
  return allowed && !denied;
}

HttpPlugin::HttpPlugin(std::shared_ptr<FetchClient> client) : client_(std::move(client)) {
  commands_
      .sync("fetch",
            [](Invoke& inv) -> CommandResult {
              auto config = arg<nlohmann::json>(inv, "clientConfig");
              if (!config) return command_error(config.error());
              auto request = parse_config(*config);
              if (!request) return command_error(request.error());
              // Checked before the request is stored, so a refused URL never gets an id that
              // fetch_send could use.
              if (!url_admitted(inv.access, request->url))
                return command_error(fmt::format("url not allowed on the configured scope: {}", request->url));
              auto f = std::make_shared<FetchRequest>();
              f->request = std::move(*request);
              return nlohmann::json(inv.webview.resources().add(f));
            })
      .async("fetch_send",
             [this](Invoke& inv) -> CommandResult {
               auto rid = arg<std::uint32_t>(inv, "rid");
               if (!rid) return command_error(rid.error());
               auto f = inv.webview.resources().get_as<FetchRequest>(*rid);
               if (!f) return command_error(fmt::format("resource id {} is invalid", *rid));
               if (!client_) return command_error("no HTTP client is configured");
               // Covers a cancel that came between fetch and fetch_send; nothing is sent then.
               if (f->cancelled) return command_error("request cancelled");
               auto response = client_->send(f->request, f->cancelled);
               // Closed whether or not the send succeeded, so this id cannot be sent again
               // afterwards. f keeps the request alive for the checks and the URL below.
               inv.webview.resources().close(*rid);
               if (!response) return command_error(response.error());
               // A cancel during the send discards even a complete response, before a body is
               // stored that nobody would read.
               if (f->cancelled) return command_error("request cancelled");
               auto body = std::make_shared<FetchBody>();
               body->bytes = std::move(response->body);
               nlohmann::json headers = nlohmann::json::array();
               for (auto& [k, v] : response->headers) headers.push_back({k, v});
               // The url is the one the client reports, or the requested one if it reports none.
               // The rid here is the new id of the body, not the one passed in.
               return nlohmann::json{{"status", response->status},
                                     {"statusText", response->status_text},
                                     {"headers", headers},
                                     {"url", response->url.empty() ? f->request.url : response->url},
                                     {"rid", inv.webview.resources().add(body)}};
             })
      .deferred("fetch_read_body",
                [](Invoke inv) {
                  auto rid = arg<std::uint32_t>(inv, "rid");
                  if (!rid) return inv.resolver.reject(rid.error());
                  auto body = inv.webview.resources().get_as<FetchBody>(*rid);
                  if (!body) return inv.resolver.reject(fmt::format("resource id {} is invalid", *rid));
                  // The body can be read once: its id is closed first, and the bytes are then
                  // moved out, not copied.
                  inv.webview.resources().close(*rid);
                  inv.resolver.resolve_bytes(std::move(body->bytes));
                })
      .sync("fetch_cancel", [](Invoke& inv) -> CommandResult {
        auto rid = arg<std::uint32_t>(inv, "rid");
        if (!rid) return command_error(rid.error());
        // An unknown id is not an error, since the request may have finished and closed its id
        // just before the cancel arrived.
        if (auto f = inv.webview.resources().get_as<FetchRequest>(*rid)) f->cancelled = true;
        return nullptr;
      });
}

bool HttpPlugin::invoke(Invoke& inv) { return commands_.dispatch(inv.plugin_command(), inv); }

std::shared_ptr<HttpPlugin> make_http_plugin(std::shared_ptr<FetchClient> client) {
  return std::make_shared<HttpPlugin>(std::move(client));
}

}  // namespace platform::desktop::plugins
