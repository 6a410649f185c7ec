#include "vorn-transport/src/auth/oidc.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>

#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json/strict_json.h"
#include "platform/text/ascii.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-credential/src/jwt.h"
#include "vorn-error-set/src/internal.h"
#include "vorn-transport/src/auth.h"
#include "vorn-transport/src/auth/exchange.h"
#include "vorn-transport/src/auth/net_task_internal.h"
#include "vorn-transport/src/auth/oidc_internal.h"
#include "vorn-transport/src/auth/oidc_test_hooks.h"
#include "vorn-transport/src/tls.h"
#include "vorn-transport/src/user_agent.h"

namespace vorn_transport::auth::oidc {

namespace {

namespace http = platform::http;
namespace jwt = vorn_credential::jwt;
using nlohmann::json;
using vorn_base::log::Level;
using vorn_error_set::internal::StringError;
using namespace std::chrono_literals;

struct Limits {
  // Held to change the limits and to store a client; a reader of the client takes no lock.
  std::mutex mu;
  std::chrono::milliseconds connect = 5s;             // guarded by mu
  std::chrono::milliseconds request = 10s;            // guarded by mu
  std::uint64_t generation = 0;                       // guarded by mu; counts changes of the limits
  std::atomic<std::shared_ptr<http::Client>> client;  // stored under mu, once per limits
};

Limits& limits() {
  static auto* cell = new Limits();
  return *cell;
}

std::expected<std::shared_ptr<http::Client>, std::string> build_client(std::chrono::milliseconds connect,
                                                                       std::chrono::milliseconds request) {
  http::ClientOptions options;
  options.user_agent = std::string(user_agent());
  options.timeouts = http::Timeouts{.connect = connect, .headers = request, .idle = request, .total = request};
  // The library's built-in web roots and the system's file (SSL_CERT_FILE,
  // else Debian's bundle), read when the client is made.
  options.ca_pem = tls::read_root_store()->pem;
  try {
    return http::Client::create(vorn_base::runtime::net_runtime().executor(), std::move(options));
  } catch (const std::exception& e) {
    // libcurl refused to set up: the caller reports why and the next call tries again.
    return std::unexpected(std::string(e.what()));
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  platform::text::make_ascii_lower(out);
  return out;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The target of a Location header, resolved against the URL that answered.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  auto base_url = boost::urls::parse_absolute_uri(base);
  auto reference = boost::urls::parse_uri_reference(location);
  if (!base_url || !reference) return std::nullopt;
  boost::urls::url target;
  if (!boost::urls::resolve(*base_url, *reference, target)) return std::nullopt;
  target.remove_fragment();
  return std::string(target.buffer());
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string detail::utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 2;
    if (ok && len == 2) ok = c >= 0xc2;
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(bytes[i + 1]);
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    }
    if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(bytes[i + 1]);
      ok = c <= 0xf4 && !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (!ok) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

namespace {

PostError failed_send(const std::string& label, std::string message, bool sent) {
  return PostError{ProtocolError::internal_with_context(StringError{std::move(message)}, label), sent};
}

// --- strict documents ----------------------------------------------------------

class Reader {
 public:
  explicit Reader(const json& object) : object_(object) {}

  bool string(const char* name, std::string& out) {
    auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return fail(fmt::format("missing field `{}`", name));
    if (!it->is_string()) return wrong(name, *it, "a string");
    out = it->get<std::string>();
    return true;
  }
  bool string(const char* name, std::optional<std::string>& out) {
    auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return true;
    if (!it->is_string()) return wrong(name, *it, "a string");
    out = it->get<std::string>();
    return true;
  }
  bool number(const char* name, uint64_t& out) {
    auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return fail(fmt::format("missing field `{}`", name));
    return read_number(name, *it, out);
  }
  bool number(const char* name, std::optional<uint64_t>& out) {
    auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return true;
    uint64_t value = 0;
    if (!read_number(name, *it, value)) return false;
    out = value;
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  bool read_number(const char* name, const json& value, uint64_t& out) {
    if (value.is_number_unsigned()) {
      out = value.get<uint64_t>();
      return true;
    }
    if (value.is_number_integer() && value.get<int64_t>() >= 0) {
      out = static_cast<uint64_t>(value.get<int64_t>());
      return true;
    }
    return wrong(name, value, "an unsigned 64-bit integer");
  }
  bool wrong(const char* name, const json& value, std::string_view expected) {
    return fail(
        fmt::format("field `{}` is {}, expected {}", name, platform::json::strict_json::describe(value), expected));
  }
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  const json& object_;
  std::string error_;
};

// The document as an object; an array holding every member's value in the
// listed order (null for an absent optional one) is read as that object.
std::expected<json, std::string> parse_object(std::string_view body, std::initializer_list<std::string_view> members) {
  auto parsed = platform::json::strict_json::parse(body, members);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->is_array()) {
    if (parsed->size() != members.size())
      return std::unexpected(
          fmt::format("invalid length {}, expected an array of {} values", parsed->size(), members.size()));
    json object = json::object();
    size_t i = 0;
    for (std::string_view name : members) object[std::string(name)] = (*parsed)[i++];
    return object;
  }
  if (!parsed->is_object())
    return std::unexpected("expected a JSON object, found " + platform::json::strict_json::describe(*parsed));
  return parsed;
}

template <class T>
std::expected<T, std::string> parse_document(std::string_view body);

template <>
std::expected<TokenResponse, std::string> parse_document<TokenResponse>(std::string_view body) {
  return parse_token_response(body);
}
template <>
std::expected<AuthorizationResponse, std::string> parse_document<AuthorizationResponse>(std::string_view body) {
  return parse_authorization_response(body);
}
template <>
std::expected<ExchangeResponse, std::string> parse_document<ExchangeResponse>(std::string_view body) {
  return parse_exchange_response(body);
}

template <class T>
boost::asio::awaitable<std::expected<Outcome<T>, PostError>> request_body(std::string label, std::string endpoint,
                                                                          FormFields fields,
                                                                          std::optional<std::string> authorization) {
  auto posted = co_await post_form(label, std::move(endpoint), std::move(fields), std::move(authorization));
  if (!posted) co_return std::unexpected(std::move(posted).error());
  const FormResponse& response = *posted;
  if (response.status >= 200 && response.status <= 299) {
    auto document = parse_document<T>(response.body);
    if (!document) {
      VORN_LOG(Level::Warn, kTokenTarget, "OIDC {} response is malformed: {}", label, document.error());
      co_return std::unexpected(
          PostError{ProtocolError::internal_with_context(StringError{document.error()},
                                                         "reading the identity provider's response"),
                    true});
    }
    co_return Outcome<T>(std::in_place_index<0>, std::move(*document));
  }
  if (response.status >= 400 && response.status <= 499) {
    auto refusal = parse_error_response(response.body);
    if (refusal) co_return Outcome<T>(std::in_place_index<1>, std::move(*refusal));
  }
  VORN_LOG(Level::Warn, kTokenTarget, "OIDC {} answered HTTP {}: {}", label, response.status, response.body_text());
  co_return std::unexpected(
      PostError{ProtocolError::internal(fmt::format("OIDC {} answered HTTP {}", label, response.status)), true});
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

}  // namespace

// --- the shared client -------------------------------------------------------------

std::expected<std::shared_ptr<http::Client>, std::string> http_client() {
  auto& cell = limits();
  if (auto ready = cell.client.load()) return ready;
  std::chrono::milliseconds connect;
  std::chrono::milliseconds request;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(cell.mu);
    connect = cell.connect;
    request = cell.request;
    generation = cell.generation;
  }
  // Built outside the lock, as it reads the root certificates from disk: two
  // first callers may both build one, and the first one stored serves everyone.
  auto built = build_client(connect, request);
  if (!built) return std::unexpected(std::move(built.error()));
  std::lock_guard lock(cell.mu);
  // The limits changed meanwhile (a test): this client is not kept.
  if (cell.generation != generation) return std::move(*built);
  std::shared_ptr<http::Client> stored;
  if (cell.client.compare_exchange_strong(stored, *built)) return std::move(*built);
  return stored;
}

namespace test_hooks {
void set_http_limits(std::chrono::milliseconds connect, std::chrono::milliseconds request) {
  auto& cell = limits();
  std::lock_guard lock(cell.mu);
  cell.connect = connect;
  cell.request = request;
  cell.client.store(nullptr);
  ++cell.generation;
}
void reset_http_client() { set_http_limits(5s, 10s); }
}  // namespace test_hooks

std::string FormResponse::body_text() const { return body_excerpt(detail::utf8_lossy(body)); }

std::string body_excerpt(std::string_view text) {
  constexpr size_t kChars = 512;
  size_t chars = 0;
  size_t cut = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (chars == kChars) {
      cut = i;
      break;
    }
    ++chars;
  }
  if (cut == text.size()) return std::string(text);
  return fmt::format("{}\u2026 ({} bytes total)", text.substr(0, cut), text.size());
}

bool is_permitted_url(std::string_view text, bool allow_loopback_http) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || url->has_userinfo()) return false;
  std::string scheme = lower(url->scheme());
  if (scheme == "https") return true;
  return scheme == "http" && allow_loopback_http && is_loopback_http_url(text);
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string encode_form(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

std::string origin_of(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || !url->has_authority()) return {};
  std::string scheme = lower(url->scheme());
  std::string port = std::string(url->port());
  // The default port is left out, so an explicit ":443" names the same origin.
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  std::string out = fmt::format("{}://{}", scheme, lower(url->encoded_host().decode()));
  if (!port.empty()) out += ":" + port;
  return out;
}

boost::asio::awaitable<std::expected<FormResponse, PostError>> post_form(std::string label, std::string url,
                                                                         FormFields fields,
                                                                         std::optional<std::string> authorization) {
  auto client = http_client();
  if (!client) co_return std::unexpected(failed_send(label, std::move(client.error()), /*sent=*/false));
  if (!boost::urls::parse_absolute_uri(url)) {
    VORN_LOG(Level::Warn, kTarget, "OIDC {} request failed: {}", label, "the URL does not parse");
    co_return std::unexpected(failed_send(label, "the URL does not parse", /*sent=*/false));
  }
  if (authorization && !valid_header_value(*authorization)) {
    VORN_LOG(Level::Warn, kTarget, "OIDC {} request failed: {}", label, "invalid Authorization header value");
    co_return std::unexpected(failed_send(label, "invalid Authorization header value", /*sent=*/false));
  }

  auto sent = co_await detail::send(std::move(*client), "POST", url, encode_form(fields), std::move(authorization));
  if (!sent) {
    const detail::SendFailure& failed = sent.error();
    if (failed.kind == detail::SendFailure::Kind::TooLarge) {
      std::string text = fmt::format("OIDC {} response exceeds {} bytes", label, kBodyLimit);
      VORN_LOG(Level::Warn, kTarget, "{}", text);
      co_return std::unexpected(PostError{ProtocolError::internal(text), true});
    }
    if (failed.kind == detail::SendFailure::Kind::TooManyRedirects) {
      VORN_LOG(Level::Warn, kTarget, "OIDC {} request failed: {}", label, "too many redirects");
      co_return std::unexpected(failed_send(label, "too many redirects", /*sent=*/true));
    }
    const http::Failure& failure = failed.failure;
    if (failure.while_reading_body) {
      VORN_LOG(Level::Warn, kTarget, "OIDC {} response could not be read: {}", label, failure.message);
      co_return std::unexpected(PostError{ProtocolError(vorn_base::error::Disconnected{}), true});
    }
    VORN_LOG(Level::Warn, kTarget, "OIDC {} request failed: {}", label, failure.message);
    if (failure.code == http::HttpError::InvalidRequest)
      co_return std::unexpected(failed_send(label, failure.message, /*sent=*/false));
    if (failure.while_connecting)
      co_return std::unexpected(PostError{ProtocolError(vorn_base::error::Disconnected{}), false});
    if (failure.code == http::HttpError::Timeout)
      co_return std::unexpected(PostError{ProtocolError(vorn_base::error::Disconnected{}), true});
    co_return std::unexpected(failed_send(label, failure.message, /*sent=*/true));
  }
  co_return FormResponse{.status = static_cast<uint16_t>(sent->status), .body = std::move(sent->body)};
}

namespace detail {

boost::asio::awaitable<std::expected<http::Response, SendFailure>> send(std::shared_ptr<http::Client> client,
                                                                        std::string method, std::string url,
                                                                        std::string body,
                                                                        std::optional<std::string> authorization) {
  const std::string first_origin = origin_of(url);
  std::string current = std::move(url);
  size_t requested = 0;
  for (;;) {
    http::Request request;
    request.method = method;
    request.url = current;
    request.body = body;
    request.follow_redirects = false;
    if (method == "POST") request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    if (authorization) request.headers.push_back({"Authorization", *authorization});
    // A stated length over the cap is refused before any byte of the body is read.
    auto stated_too_large = std::make_shared<std::atomic<bool>>(false);
    request.on_head = [stated_too_large](const http::Response& head) {
      auto length = head.header("Content-Length");
      if (!length) return true;
      uint64_t value = 0;
      for (char c : *length) {
        if (c < '0' || c > '9') return true;
        value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + static_cast<uint64_t>(c - '0');
      }
      if (value <= kBodyLimit) return true;
      stated_too_large->store(true);
      return false;
    };
    ++requested;
    auto sent =
        co_await client->async_send(std::move(request), http::BodyLimit::kept(kBodyLimit), boost::asio::use_awaitable);
    if (!sent) {
      if (sent.error().code == http::HttpError::TooLarge || stated_too_large->load())
        co_return std::unexpected(SendFailure{.kind = SendFailure::Kind::TooLarge, .failure = {}});
      co_return std::unexpected(SendFailure{.kind = SendFailure::Kind::Client, .failure = std::move(sent.error())});
    }
    http::Response& response = *sent;
    if (is_redirect(response.status)) {
      auto location = response.header("Location");
      auto target = location ? resolve_location(current, *location) : std::nullopt;
      // Another origin (or no usable target): the redirect itself is the answer.
      if (target && origin_of(*target) == first_origin) {
        if (requested > kMaxRedirects)
          co_return std::unexpected(SendFailure{.kind = SendFailure::Kind::TooManyRedirects, .failure = {}});
        if (response.status == 303 || ((response.status == 301 || response.status == 302) && method == "POST")) {
          method = "GET";
          body.clear();
        }
        current = std::move(*target);
        continue;
      }
    }
    co_return std::move(response);
  }
}

}  // namespace detail

// --- documents -----------------------------------------------------------------------

std::string ErrorResponse::describe() const {
  if (error_description && !error_description->empty())
    return body_excerpt(error) + ": " + body_excerpt(*error_description);
  return body_excerpt(error);
}

std::expected<TokenResponse, std::string> parse_token_response(std::string_view body) {
  auto object = parse_object(body, {"access_token", "token_type", "expires_in", "refresh_token",
                                    "refresh_token_expires_in", "refresh_expires_in", "scope", "id_token"});
  if (!object) return std::unexpected(object.error());
  TokenResponse out;
  Reader r(*object);
  bool ok = r.string("access_token", out.access_token) && r.string("token_type", out.token_type) &&
            r.number("expires_in", out.expires_in) && r.string("refresh_token", out.refresh_token) &&
            r.number("refresh_token_expires_in", out.refresh_token_expires_in) &&
            r.number("refresh_expires_in", out.refresh_expires_in) && r.string("scope", out.scope) &&
            r.string("id_token", out.id_token);
  if (!ok) return std::unexpected(r.error());
  return out;
}

std::expected<ErrorResponse, std::string> parse_error_response(std::string_view body) {
  auto object = parse_object(body, {"error", "error_description"});
  if (!object) return std::unexpected(object.error());
  ErrorResponse out;
  Reader r(*object);
  if (!(r.string("error", out.error) && r.string("error_description", out.error_description)))
    return std::unexpected(r.error());
  return out;
}

std::expected<AuthorizationResponse, std::string> parse_authorization_response(std::string_view body) {
  auto object = parse_object(
      body, {"device_code", "user_code", "verification_uri", "verification_uri_complete", "expires_in", "interval"});
  if (!object) return std::unexpected(object.error());
  AuthorizationResponse out;
  Reader r(*object);
  bool ok = r.string("device_code", out.device_code) && r.string("user_code", out.user_code) &&
            r.string("verification_uri", out.verification_uri) &&
            r.string("verification_uri_complete", out.verification_uri_complete) &&
            r.number("expires_in", out.expires_in) && r.number("interval", out.interval);
  if (!ok) return std::unexpected(r.error());
  return out;
}

std::expected<ExchangeResponse, std::string> parse_exchange_response(std::string_view body) {
  auto object = parse_object(body, {"access_token", "issued_token_type", "token_type"});
  if (!object) return std::unexpected(object.error());
  ExchangeResponse out;
  Reader r(*object);
  bool ok = r.string("access_token", out.access_token) && r.string("issued_token_type", out.issued_token_type) &&
            r.string("token_type", out.token_type);
  if (!ok) return std::unexpected(r.error());
  return out;
}

// --- requests --------------------------------------------------------------------------

template <class T>
boost::asio::awaitable<std::expected<Outcome<T>, PostError>> request_once(std::string label, std::string endpoint,
                                                                          FormFields fields,
                                                                          std::optional<std::string> authorization) {
  auto body = request_body<T>(std::move(label), std::move(endpoint), std::move(fields), std::move(authorization));
  auto joined = co_await auth::detail::run_on_net(std::move(body));
  if (!joined) {
    co_return std::unexpected(
        PostError{ProtocolError::internal_with_context(StringError{auth::detail::join_error_text(joined.error())},
                                                       "requesting from the identity provider"),
                  true});
  }
  co_return std::move(*joined);
}

template <class T>
boost::asio::awaitable<std::expected<Outcome<T>, ProtocolError>> request_authorized(
    std::string label, std::string endpoint, FormFields fields, std::optional<std::string> authorization) {
  auto answer =
      co_await request_once<T>(std::move(label), std::move(endpoint), std::move(fields), std::move(authorization));
  if (!answer) co_return std::unexpected(std::move(answer.error().error));
  co_return std::move(*answer);
}

template <class T>
boost::asio::awaitable<std::expected<Outcome<T>, ProtocolError>> request(std::string label, std::string endpoint,
                                                                         FormFields fields) {
  auto answer = co_await request_authorized<T>(std::move(label), std::move(endpoint), std::move(fields), std::nullopt);
  co_return answer;
}

#define VORN_OIDC_INSTANTIATE(T)                                                                                 \
  template boost::asio::awaitable<std::expected<Outcome<T>, PostError>> request_once<T>(                         \
      std::string, std::string, FormFields, std::optional<std::string>);                                         \
  template boost::asio::awaitable<std::expected<Outcome<T>, ProtocolError>> request_authorized<T>(               \
      std::string, std::string, FormFields, std::optional<std::string>);                                         \
  template boost::asio::awaitable<std::expected<Outcome<T>, ProtocolError>> request<T>(std::string, std::string, \
                                                                                       FormFields);
VORN_OIDC_INSTANTIATE(TokenResponse)
VORN_OIDC_INSTANTIATE(AuthorizationResponse)
VORN_OIDC_INSTANTIATE(ExchangeResponse)
#undef VORN_OIDC_INSTANTIATE

std::expected<traits::LoginToken, ProtocolError> authentication_token(const TokenResponse& response) {
  if (!platform::text::eq_ignore_ascii_case(response.token_type, "bearer")) {
    return std::unexpected(
        ProtocolError::internal(fmt::format("OIDC token endpoint issued a token of type '{}'; only Bearer is supported",
                                            body_excerpt(response.token_type))));
  }
  auto decoded = jwt::insecure_decode_token(response.access_token);
  if (!decoded)
    return std::unexpected(ProtocolError::internal("OIDC access token is not a JWT carrying the standard claims"));
  auto access = jwt::user_info_from_token(response.access_token);
  if (!access) {
    return std::unexpected(ProtocolError::internal(
        fmt::format("OIDC access token names no one: its identity claim '{}' is empty, null or not a string",
                    decoded->claims.identity_source().first)));
  }
  std::optional<jwt::UserInfo> id;
  if (response.id_token) id = jwt::user_info_from_token(*response.id_token);

  std::string name;
  for (const std::string* candidate :
       {id ? &id->name : nullptr, id ? &id->preferred_username : nullptr, &access->name, &access->preferred_username}) {
    if (candidate && !candidate->empty()) {
      name = *candidate;
      break;
    }
  }

  uint64_t refresh_expires = 0;
  if (response.refresh_token) {
    uint64_t lifetime = response.refresh_token_expires_in.value_or(response.refresh_expires_in.value_or(0));
    if (lifetime != 0) {
      constexpr uint64_t kCeiling = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      uint64_t now = exchange::now_ms();
      uint64_t add = saturating_mul(lifetime, 1000);
      refresh_expires = add > kCeiling - std::min(now, kCeiling) ? kCeiling : now + add;
    }
  }

  return traits::LoginToken{
      .token = response.access_token,
      .identity = access->identity,
      .name = std::move(name),
      .root_domains = {},
      .refresh_token = response.refresh_token,
      .scope = response.scope,
      .expires_at_ms = access->expires_at_ms,
      .refresh_expires_at_ms = refresh_expires,
  };
}

}  // namespace vorn_transport::auth::oidc
