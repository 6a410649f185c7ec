#include "src/core/logging/sentry.h"

#include <unistd.h>
#include <sodium.h>

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "platform/json/json_text.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/http/http_client.h"

namespace app_lib::core::logging::sentry {

namespace {

constexpr std::string_view kSdkName = "quorrel.native";
constexpr std::string_view kSdkVersion = "1.0.0";

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string iso_now() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

nlohmann::json sdk_info() { return {{"name", kSdkName}, {"version", kSdkVersion}}; }

nlohmann::json user_json(const User& u) {
  nlohmann::json j = nlohmann::json::object();
  if (u.id) j["id"] = *u.id;
  if (u.email) j["email"] = *u.email;
  if (u.ip_address) j["ip_address"] = *u.ip_address;
  if (u.username) j["username"] = *u.username;
  return j;
}

nlohmann::json breadcrumb_json(const Breadcrumb& b) {
  nlohmann::json j = {{"timestamp", b.timestamp}, {"type", b.type}, {"level", level_name(b.level)}};
  if (!b.category.empty()) j["category"] = b.category;
  if (b.message) j["message"] = *b.message;
  if (b.data.is_object() && !b.data.empty()) j["data"] = b.data;
  return j;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "error";
}

// ---------------------------------------------------------------------------
std::expected<Dsn, std::string> Dsn::parse(std::string_view text) {
  Dsn d;
  std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::unexpected("missing scheme");
  d.scheme = std::string(text.substr(0, colon));
  if (d.scheme != "https" && d.scheme != "http") return std::unexpected("unsupported scheme");
  std::string_view rest = text.substr(colon + 3);
  std::size_t at = rest.find('@');
  if (at == std::string_view::npos) return std::unexpected("missing public key");
  std::string_view creds = rest.substr(0, at);
  rest = rest.substr(at + 1);
  std::size_t c = creds.find(':');
  d.public_key = std::string(creds.substr(0, c));
  if (c != std::string_view::npos) d.secret_key = std::string(creds.substr(c + 1));
  if (d.public_key.empty()) return std::unexpected("missing public key");
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected("missing project id");
  std::string_view hostport = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);
  std::size_t pc = hostport.rfind(':');
  if (pc != std::string_view::npos && hostport.find(']') == std::string_view::npos) {
    std::uint16_t port = 0;
    auto sv = hostport.substr(pc + 1);
    auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), port);
    if (ec != std::errc{} || p != sv.data() + sv.size() || port == 0) return std::unexpected("invalid port");
    d.port = port;
    hostport = hostport.substr(0, pc);
  }
  if (hostport.empty()) return std::unexpected("missing host");
  d.host = std::string(hostport);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::size_t last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  if (d.project_id.empty() ||
      !std::all_of(d.project_id.begin(), d.project_id.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::unexpected("invalid project id");
  }
  return d;
}

std::string Dsn::envelope_url() const {
  std::string port_part = port ? fmt::format(":{}", *port) : "";
  return fmt::format("{}://{}{}{}/api/{}/envelope/", scheme, host, port_part, path, project_id);
}

std::string Dsn::auth_header(std::string_view client_name) const {
  std::string h = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client_name, public_key);
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

std::string Dsn::to_string() const {
  std::string creds = public_key + (secret_key.empty() ? "" : ":" + secret_key);
  std::string port_part = port ? fmt::format(":{}", *port) : "";
  return fmt::format("{}://{}@{}{}{}/{}", scheme, creds, host, port_part, path, project_id);
}

// ---------------------------------------------------------------------------
nlohmann::json to_json(const Event& e) {
  nlohmann::json j = {
      {"event_id", e.event_id}, {"level", level_name(e.level)}, {"platform", e.platform}, {"timestamp", e.timestamp}};
  if (!e.fingerprint.empty()) j["fingerprint"] = e.fingerprint;
  if (e.message) j["message"] = *e.message;
  if (e.logentry) j["logentry"] = {{"message", e.logentry->message}, {"params", e.logentry->params}};
  if (e.culprit) j["culprit"] = *e.culprit;
  if (e.transaction) j["transaction"] = *e.transaction;
  if (e.server_name) j["server_name"] = *e.server_name;
  if (e.release) j["release"] = *e.release;
  if (e.environment) j["environment"] = *e.environment;
  if (e.user) j["user"] = user_json(*e.user);
  if (e.request) j["request"] = *e.request;
  if (!e.contexts.empty()) j["contexts"] = e.contexts;
  if (!e.breadcrumbs.empty()) {
    nlohmann::json values = nlohmann::json::array();
    for (const auto& b : e.breadcrumbs) values.push_back(breadcrumb_json(b));
    j["breadcrumbs"] = {{"values", values}};
  }
  if (!e.exceptions.empty()) j["exception"] = {{"values", e.exceptions}};
  if (e.stacktrace) j["stacktrace"] = *e.stacktrace;
  if (!e.threads.empty()) j["threads"] = {{"values", e.threads}};
  if (!e.tags.empty()) j["tags"] = e.tags;
  if (!e.extra.empty()) j["extra"] = e.extra;
  if (e.debug_meta) j["debug_meta"] = *e.debug_meta;
  if (!e.sdk.is_null()) j["sdk"] = e.sdk;
  return j;
}

std::string serialize_envelope(const Event& event, const std::vector<Attachment>& attachments, const Dsn& dsn) {
  auto dump = [](const nlohmann::json& j) { return platform::json::text(j); };
  std::string out =
      dump({{"event_id", event.event_id}, {"dsn", dsn.to_string()}, {"sent_at", iso_now()}, {"sdk", sdk_info()}});
  out += '\n';
  std::string payload = dump(to_json(event));
  out += dump({{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}});
  out += '\n';
  out += payload;
  out += '\n';
  for (const auto& a : attachments) {
    out += dump({{"type", "attachment"},
                 {"length", a.data.size()},
                 {"filename", a.filename},
                 {"content_type", a.content_type},
                 {"attachment_type", "event.attachment"}});
    out += '\n';
    out += a.data;
    out += '\n';
  }
  return out;
}

std::string uuid_v4() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// ---------------------------------------------------------------------------
void Scope::add_breadcrumb(Breadcrumb b, std::size_t max) {
  if (max == 0) return;
  if (b.timestamp == 0) b.timestamp = now_seconds();
  breadcrumbs.push_back(std::move(b));
  while (breadcrumbs.size() > max) breadcrumbs.pop_front();
}

void Scope::apply_to(Event& event) const {
  if (!event.user && user) event.user = user;
  for (const auto& [k, v] : tags) event.tags.emplace(k, v);
  for (const auto& [k, v] : extra) event.extra.emplace(k, v);
  for (const auto& [k, v] : contexts) event.contexts.emplace(k, v);
  if (event.fingerprint.empty() && !fingerprint.empty()) event.fingerprint = fingerprint;
  if (level) event.level = *level;
  event.breadcrumbs.insert(event.breadcrumbs.end(), breadcrumbs.begin(), breadcrumbs.end());
}

// ---------------------------------------------------------------------------
namespace {

class HttpTransport final : public Transport, public std::enable_shared_from_this<HttpTransport> {
 public:
  HttpTransport(std::shared_ptr<http::Client> client, const Dsn& dsn)
      : client_(std::move(client)),
        url_(dsn.envelope_url()),
        auth_(dsn.auth_header(fmt::format("{}/{}", kSdkName, kSdkVersion))) {}

  void send(std::string envelope) override {
    {
      std::lock_guard lock(mu_);
      auto now = std::chrono::steady_clock::now();
      if (paused_until_ && now < *paused_until_) return;
      if (in_flight_ >= kMaxInFlight) return;
      ++in_flight_;
    }
    http::Request req{.method = "POST", .url = url_, .body = std::move(envelope)};
    req.headers.push_back({"Content-Type", "application/x-sentry-envelope"});
    req.headers.push_back({"X-Sentry-Auth", auth_});
    req.timeouts = http::Timeouts{.connect = std::chrono::seconds(10),
                                  .headers = std::chrono::seconds(30),
                                  .idle = std::chrono::seconds(30),
                                  .total = std::chrono::seconds(60)};
    std::weak_ptr<HttpTransport> weak = weak_from_this();
    // Only the status and Retry-After are read; the body is dropped as it
    // comes, so however long it is the status still counts.
    client_->start(std::move(req), http::BodyLimit::passed_through(), [weak](http::Result r) {
      if (auto self = weak.lock()) self->done(r);
    });
  }

  bool flush(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return in_flight_ == 0; });
  }

 private:
  static constexpr std::size_t kMaxInFlight = 64;

  void done(const http::Result& r) {
    std::lock_guard lock(mu_);
    if (r && r->status == 429) {
      long secs = 60;
      if (auto h = r->header("Retry-After")) {
        long v = 0;
        auto [p, ec] = std::from_chars(h->data(), h->data() + h->size(), v);
        if (ec == std::errc{} && v > 0) secs = v;
      }
      paused_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    }
    --in_flight_;
    cv_.notify_all();
  }

  std::shared_ptr<http::Client> client_;
  std::string url_;
  std::string auth_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t in_flight_ = 0;
  std::optional<std::chrono::steady_clock::time_point> paused_until_;
};

}  // namespace

std::shared_ptr<Transport> make_http_transport(std::shared_ptr<http::Client> client, const Dsn& dsn) {
  return std::make_shared<HttpTransport>(std::move(client), dsn);
}

// ---------------------------------------------------------------------------
Client::Client(ClientOptions options) : options_(std::move(options)) {
  server_name_ = options_.server_name ? *options_.server_name : host_name();
}

Client::~Client() { close(); }

std::string Client::capture_event(Event event, const Scope& scope) {
  if (closed_ || !options_.transport) return {};
  if (event.event_id.empty()) {
    std::string id = uuid_v4();
    std::erase(id, '-');
    event.event_id = id;
  }
  if (event.timestamp == 0) event.timestamp = now_seconds();
  scope.apply_to(event);
  if (!event.release && !options_.release.empty()) event.release = options_.release;
  if (!event.environment && !options_.environment.empty()) event.environment = options_.environment;
  if (!event.server_name && !server_name_.empty()) event.server_name = server_name_;
  if (event.sdk.is_null()) event.sdk = sdk_info();
  if (options_.before_send) {
    auto kept = options_.before_send(std::move(event));
    if (!kept) return {};
    event = std::move(*kept);
  }
  std::string id = event.event_id;
  options_.transport->send(serialize_envelope(event, scope.attachments, options_.dsn));
  return id;
}

bool Client::flush(std::chrono::milliseconds timeout) {
  return options_.transport ? options_.transport->flush(timeout) : true;
}

void Client::close() {
  if (closed_.exchange(true)) return;
  flush(options_.shutdown_timeout);
}

// ---------------------------------------------------------------------------
namespace {

struct Hub {
  std::mutex mu;
  std::shared_ptr<Client> client;
  Scope root;
};

Hub& hub() {
  static auto* h = platform::lifetime::keep_until_exit<Hub>();  // never destroyed: captures may run during exit
  return *h;
}

thread_local std::vector<Scope> t_stack;

Scope snapshot() {
  if (!t_stack.empty()) return t_stack.back();
  std::lock_guard lock(hub().mu);
  return hub().root;
}

}  // namespace

void bind_client(std::shared_ptr<Client> client) {
  std::lock_guard lock(hub().mu);
  hub().client = std::move(client);
}

std::shared_ptr<Client> current_client() {
  std::lock_guard lock(hub().mu);
  return hub().client;
}

void configure_root_scope(const std::function<void(Scope&)>& f) {
  std::lock_guard lock(hub().mu);
  f(hub().root);
}

void configure_scope(const std::function<void(Scope&)>& f) {
  if (!t_stack.empty()) {
    f(t_stack.back());
    return;
  }
  std::lock_guard lock(hub().mu);
  f(hub().root);
}

ScopeGuard::ScopeGuard() { t_stack.push_back(snapshot()); }
ScopeGuard::~ScopeGuard() { t_stack.pop_back(); }

void add_breadcrumb(Breadcrumb breadcrumb) {
  auto client = current_client();
  if (!client) return;
  std::size_t max = client->options().max_breadcrumbs;
  configure_scope([&](Scope& s) { s.add_breadcrumb(std::move(breadcrumb), max); });
}

void add_info_breadcrumb(std::string_view category, std::string message) {
  Breadcrumb crumb;
  crumb.category = std::string(category);
  crumb.level = Level::Info;
  crumb.message = std::move(message);
  add_breadcrumb(std::move(crumb));
}

std::string capture_message(std::string_view message, Level level) {
  Event e;
  e.message = std::string(message);
  e.level = level;
  return capture_event(std::move(e));
}

std::string capture_event(Event event) {
  auto client = current_client();
  if (!client) return {};
  return client->capture_event(std::move(event), snapshot());
}

}  // namespace app_lib::core::logging::sentry
