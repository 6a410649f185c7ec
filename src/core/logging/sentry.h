#pragma once
// A client for the Sentry crash-report protocol: address (DSN) parsing, the
// event model, scopes, breadcrumbs, attachments and envelopes posted through
// the shared HTTP client.
//
// Scopes: one process-wide root scope (tags, user, breadcrumbs, ...) that every
// thread sees, plus a per-thread stack of pushed copies. `ScopeGuard` pushes a
// copy of the thread's current scope and pops it when it goes away; while it
// lives, configure_scope, add_breadcrumb and captures on that thread use the
// copy, so tags set for one report never leak into another.
//
//   sentry::ScopeGuard guard;
//   sentry::configure_scope([](sentry::Scope& s) { s.set_tag("area", "network"); });
//   sentry::capture_message("handled error: network.timeout", sentry::Level::Error);
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {
class Client;
}
namespace app_lib::core {
namespace http = ::platform::http;
}

namespace app_lib::core::logging::sentry {

enum class Level { Debug, Info, Warning, Error, Fatal };
std::string_view level_name(Level level);

struct Dsn {
  std::string scheme;  // "https" or "http"
  std::string public_key;
  std::string secret_key;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // prefix before the project id, without a trailing "/"
  std::string project_id;

  // scheme://public_key[:secret]@host[:port][/path]/project_id
  [[nodiscard]] static std::expected<Dsn, std::string> parse(std::string_view text);
  std::string envelope_url() const;
  std::string auth_header(std::string_view client_name) const;
  std::string to_string() const;
};

struct User {
  std::optional<std::string> id;
  std::optional<std::string> email;
  std::optional<std::string> ip_address;
  std::optional<std::string> username;
  bool operator==(const User&) const = default;
};

struct Breadcrumb {
  std::string type = "default";
  std::string category;
  Level level = Level::Info;
  std::optional<std::string> message;
  nlohmann::json data = nlohmann::json::object();  // key -> value
  double timestamp = 0;                            // seconds since the epoch; 0: now
};

struct Attachment {
  std::string filename;
  std::string content_type;
  std::string data;
};

struct LogEntry {
  std::string message;
  std::vector<nlohmann::json> params;
};

struct Event {
  std::string event_id;  // 32 lower-case hex digits; filled when empty
  Level level = Level::Error;
  std::vector<std::string> fingerprint;  // empty: the service's default grouping
  std::optional<std::string> message;
  std::optional<LogEntry> logentry;
  std::optional<std::string> culprit;
  std::optional<std::string> transaction;
  std::string platform = "native";
  double timestamp = 0;  // 0: now
  std::optional<std::string> server_name;
  std::optional<std::string> release;
  std::optional<std::string> environment;
  std::optional<User> user;
  std::optional<nlohmann::json> request;  // object with "url", ...
  std::map<std::string, nlohmann::json> contexts;
  std::vector<Breadcrumb> breadcrumbs;
  std::vector<nlohmann::json> exceptions;  // {type, value, stacktrace, raw_stacktrace}
  std::optional<nlohmann::json> stacktrace;
  std::vector<nlohmann::json> threads;  // {id, stacktrace, raw_stacktrace}
  std::map<std::string, std::string> tags;
  std::map<std::string, nlohmann::json> extra;
  std::optional<nlohmann::json> debug_meta;  // {"images": [...]}
  nlohmann::json sdk;                        // {name, version}
};

nlohmann::json to_json(const Event& event);
std::string serialize_envelope(const Event& event, const std::vector<Attachment>& attachments, const Dsn& dsn);

// A version-4 UUID in canonical lower-case text (8-4-4-4-12).
std::string uuid_v4();

class Scope {
 public:
  void set_tag(std::string key, std::string value) { tags[std::move(key)] = std::move(value); }
  void remove_tag(const std::string& key) { tags.erase(key); }
  void set_extra(std::string key, nlohmann::json value) { extra[std::move(key)] = std::move(value); }
  void set_user(std::optional<User> u) { user = std::move(u); }
  void set_fingerprint(std::vector<std::string> f) { fingerprint = std::move(f); }
  void set_level(std::optional<Level> l) { level = l; }
  void add_attachment(Attachment a) { attachments.push_back(std::move(a)); }
  void add_breadcrumb(Breadcrumb b, std::size_t max);
  // Drops everything: user, tags, extras, breadcrumbs, attachments, fingerprint, level.
  void clear() { *this = Scope{}; }
  // Fills what the event leaves open from this scope.
  void apply_to(Event& event) const;

  std::map<std::string, std::string> tags;
  std::map<std::string, nlohmann::json> extra;
  std::map<std::string, nlohmann::json> contexts;
  std::optional<User> user;
  std::vector<std::string> fingerprint;
  std::optional<Level> level;
  std::deque<Breadcrumb> breadcrumbs;
  std::vector<Attachment> attachments;
};

// Carries finished envelopes to the service.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void send(std::string envelope) = 0;
  // Waits until everything handed over was sent (or failed); false on timeout.
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
};

// Posts envelopes to the DSN's envelope endpoint. At most 64 envelopes wait at
// once (more are dropped); a 429 answer pauses sending for its Retry-After.
std::shared_ptr<Transport> make_http_transport(std::shared_ptr<http::Client> client, const Dsn& dsn);

struct ClientOptions {
  Dsn dsn;
  std::string release;
  std::string environment;
  // Sees every event before it is sent; nothing drops it.
  std::function<std::optional<Event>(Event)> before_send;
  std::size_t max_breadcrumbs = 100;
  std::shared_ptr<Transport> transport;
  std::optional<std::string> server_name;  // the host name when absent
  std::chrono::milliseconds shutdown_timeout{2000};
};

class Client {
 public:
  explicit Client(ClientOptions options);
  // Flushes (bounded by the shutdown timeout) and closes.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Applies the scope, fills defaults, runs before_send and hands the envelope
  // to the transport. Returns the event id, empty when nothing was sent.
  std::string capture_event(Event event, const Scope& scope);
  bool flush(std::chrono::milliseconds timeout);
  void close();
  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
  std::string server_name_;
  std::atomic<bool> closed_{false};
};

// --- The process-wide hub ----------------------------------------------------
void bind_client(std::shared_ptr<Client> client);
std::shared_ptr<Client> current_client();

// Runs f on the process-wide root scope, whatever the thread has pushed.
void configure_root_scope(const std::function<void(Scope&)>& f);

// Runs f on the thread's current scope (its innermost pushed copy, else the
// process-wide root scope).
void configure_scope(const std::function<void(Scope&)>& f);

class ScopeGuard {
 public:
  ScopeGuard();
  ~ScopeGuard();
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
};

// Into the current scope, keeping the client's most recent max_breadcrumbs;
// nothing without a client.
void add_breadcrumb(Breadcrumb breadcrumb);
// An Info breadcrumb of the category with the message.
void add_info_breadcrumb(std::string_view category, std::string message);
std::string capture_message(std::string_view message, Level level);
std::string capture_event(Event event);

}  // namespace app_lib::core::logging::sentry
