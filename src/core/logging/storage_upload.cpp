/*
 * Sends the redacted tails of the diagnostic files to object storage, one POST per file. Forced,
 * periodic and directly awaited runs all end in upload_version_log_with, which checks the
 * throttle, takes the in-flight mutex, reads token and e-mail, collects the bodies, and spawns one
 * upload_object per body. It then joins them all, remembers the successes so that unchanged files
 * can be skipped next time, and reports the failures as a single warning. The std::mutex locks are
 * held only for short blocks without a co_await; the asynchronous mutex is the one that spans
 * suspensions.
 */
#include "src/core/logging/storage_upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/async/sync.h"
#include "platform/desktop/app.h"
#include "platform/json/json_reader.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/app/commands.h"
#include "src/core/auth/http_client.h"
#include "src/core/log.h"
#include "src/core/logging/bootstrap.h"
#include "src/core/logging/diagnostic_files.h"
#include "src/core/logging/redact.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/logging/test_hooks.h"
#include "src/core/logging/upload_internal.h"
#include "src/core/runtime.h"
#include "src/core/utf8.h"
#include "src/secret_store.h"

namespace app_lib::core::logging::storage_upload {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using platform::async::TimePoint;

namespace {

// The storage service's answer is read for its status and, when refused, for
// an expired token's "statusCode" and a short excerpt: a real one is a small
// JSON object.
constexpr std::size_t kAnswerBytes = 64 * 1024;

// An empty instant means that no upload has passed the throttle yet, and throttle_decision then
// lets the run through.
struct LastUpload {
  std::mutex mu;
  std::optional<TimePoint> at;  // guarded by mu
};
LastUpload& last_upload_at() {
  static auto* last = platform::lifetime::keep_until_exit<LastUpload>();
  return *last;
}

// Asynchronous because it stays held across co_await: a waiting run suspends instead of blocking a
// runtime thread.
platform::async::Mutex& upload_in_flight() {
  static auto* mutex = platform::lifetime::keep_until_exit<platform::async::Mutex>();
  return *mutex;
}

struct Uploads {
  std::mutex mu;
  std::map<fs::path, std::pair<WallTime, std::uint64_t>> files;  // guarded by mu
};
Uploads& successful_uploads() {
  static auto* uploads = platform::lifetime::keep_until_exit<Uploads>();
  return *uploads;
}

struct Metadata {
  std::optional<WallTime> created;
  std::uint64_t size = 0;
};

// Links are followed; the creation time is the file system's birth time when it keeps one.
std::optional<Metadata> read_metadata(const fs::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE | STATX_BTIME, &st) != 0) return std::nullopt;
  Metadata m;
  m.size = st.stx_size;
  // A file system may leave the birth time out even when asked. The size is still good then, but
  // created stays empty and the file is never treated as unchanged.
  if (st.stx_mask & STATX_BTIME) {
    m.created = WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(st.stx_btime.tv_sec) + std::chrono::nanoseconds(st.stx_btime.tv_nsec)));
  }
  return m;
}

std::optional<std::string> read_text(const DiagnosticFile& file) {
  switch (file.kind) {
    case DiagnosticFileKind::AppLog:
    case DiagnosticFileKind::ComponentLog: return bootstrap::read_redacted_tail(file.path, kLogTailBytes);
    case DiagnosticFileKind::RarurRollout: return bootstrap::read_redacted_rarur_rollout_tail(file.path, kLogTailBytes);
    case DiagnosticFileKind::CorruptThreadMap: return bootstrap::read_redacted_tail(file.path, kThreadMapTailBytes);
  }
  return std::nullopt;
}

// Both values must match. With (T, 1000) recorded, a log grown to 1200 bytes differs in size, and
// a new file of 1000 bytes at the same path differs in creation time. Without a birth time the
// second case could not be told apart, so such a file is sent on each run that gets this far.
bool unchanged_since_upload(const fs::path& path, const Metadata& m) {
  if (!m.created) return false;
  auto& uploads = successful_uploads();
  std::lock_guard lock(uploads.mu);
  auto it = uploads.files.find(path);
  return it != uploads.files.end() && it->second.first == *m.created && it->second.second == m.size;
}

// The distribution includes both ends, so the wait is 300 to 700 ms. The jitter spreads the
// retries of files uploaded side by side, and the generator is per thread so that it needs no
// lock.
std::chrono::milliseconds conflict_retry_delay() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> jitter(0, static_cast<int>(kConflictRetryJitter.count()));
  return kConflictRetryBase + std::chrono::milliseconds(jitter(rng));
}

http::Request object_request(const std::string& url, const std::string& token, const std::string& text) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"apikey", auth::supabase_anon_key()});
  request.headers.push_back({"Authorization", "Bearer " + token});
  request.headers.push_back({"x-upsert", "true"});
  request.headers.push_back({"content-type", "text/plain"});
  request.body = text;
  return request;
}

// The status decides the outcome, so a longer answer is read to its end and
// only its head kept; the client's overall timeout bounds the reading.
boost::asio::awaitable<http::Result> send(http::Request request) {
  auto client = auth::http_client();
  // Shared because the consumer is moved into the request operation, while this coroutine still
  // needs the text once the operation has finished.
  auto head = std::make_shared<std::string>();
  http::BodyConsumer keep_head{http::BodyLimit::passed_through(), [head](std::string_view chunk) {
                                 // head never exceeds kAnswerBytes, so the subtraction cannot
                                 // wrap. With 60 KiB held and a 10 KiB chunk, room is 4 KiB and
                                 // the rest is dropped; once full, room is 0 and further chunks
                                 // add nothing.
                                 const std::size_t room = kAnswerBytes - head->size();
                                 head->append(chunk.substr(0, std::min(room, chunk.size())));
                                 return http::BodyAnswer(true);
                               }};
  auto op = client->async_send(std::move(request), std::move(keep_head), asio::use_awaitable);
  http::Result result = co_await std::move(op);
  if (result) result->body = std::move(*head);
  co_return result;
}

// Makes one warning for the whole run: detail and tags come from the first failure, while the
// extras list every failed name and their number. An expired token is not a Failed outcome and so
// raises no warning.
void capture_upload_failures(const std::vector<UploadOutcome>& outcomes) {
  const Failed* first = nullptr;
  std::string names;
  std::size_t count = 0;
  for (const auto& o : outcomes) {
    const auto* f = std::get_if<Failed>(&o);
    if (!f) continue;
    if (!first) first = f;
    if (count++ > 0) names += ",";
    names += f->name;
  }
  if (!first) return;
  sentry_init::JsonMap tags;
  for (const auto& [k, v] : first->tags.items()) tags[k] = v;
  sentry_init::JsonMap extras{{"failed_objects", names}, {"failed_object_count", count}};
  sentry_init::capture_handled_warning_with_context_privacy_minimal("telemetry_upload", "storage_log_upload_failed",
                                                                    first->detail, &tags, &extras);
}

}  // namespace

// Drops unwanted characters rather than replacing them, so "app close!" becomes "appclose". The
// limit counts kept characters, not the input's length.
std::string sanitize_reason(std::string_view reason) {
  std::string out;
  for (char c : reason) {
    if (out.size() == kReasonChars) break;
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) out += c;
  }
  return out.empty() ? std::string("webview") : out;
}

bool throttle_decision(std::optional<TimePoint> last, TimePoint now, bool force) {
  if (force || !last) return true;
  // A last instant that is not before now counts as zero elapsed time, which refuses the run. The
  // cast cuts to whole seconds: 44.9 s becomes 44 and is refused, 45.0 s passes.
  const auto elapsed =
      now > *last ? std::chrono::duration_cast<std::chrono::seconds>(now - *last) : std::chrono::seconds(0);
  return elapsed >= kThrottle;
}

std::string redact_and_truncate(std::string_view text) {
  // Redaction has to come before the cut, since a secret sliced at the limit might no longer be
  // recognised. Invalid UTF-8 is repaired first, so the loop below can step through whole code
  // points.
  const std::string redacted = redact::redact(utf8::lossy(text));
  std::string out;
  std::size_t pos = 0;
  // n counts code points while pos moves in bytes, so a multi-byte character is never split and
  // the result may be longer than 160 bytes.
  for (std::size_t n = 0; n < kErrorTextChars && pos < redacted.size(); ++n) {
    char32_t c = utf8::next(redacted, pos);
    utf8::append(out, c == U'\n' || c == U'\r' ? U' ' : c);
  }
  return out;
}

nlohmann::json failure_tags(std::string_view kind, std::optional<std::uint16_t> status) {
  nlohmann::json tags = nlohmann::json::object();
  tags["upload_error_kind"] = std::string(kind);
  // A transport failure has no HTTP status, so the tag is left out rather than filled with a
  // made-up number.
  if (status) tags["upload_error_status"] = *status;
  return tags;
}

// The service wraps this refusal in an HTTP 400 and puts "403" in the body as a string. Types are
// checked before get_ref, which throws on a mismatch; a body that does not parse to an object
// simply yields false.
bool is_expired_token_body(std::string_view body) {
  const auto doc = platform::json::parse_or_discarded(body, nullptr, {.max_values = platform::json::kSmallReplyValues});
  if (!doc.is_object()) return false;
  auto code = doc.find("statusCode");
  auto message = doc.find("message");
  return code != doc.end() && code->is_string() && code->get_ref<const std::string&>() == "403" &&
         message != doc.end() && message->is_string() && message->get_ref<const std::string&>() == kExpiredClaimMessage;
}

std::string object_url(std::string_view base_url, std::string_view email, std::string_view name) {
  std::string encoded;
  for (unsigned char c : email) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return upload_internal::join_base(base_url,
                                    fmt::format("/storage/v1/object/{}/{}/{}", kStorageLogBucket, encoded, name));
}

// Takes its arguments by value because it runs as a spawned task, and the coroutine frame must own
// what it reads after a suspension. Makes at most two requests, and only the last answer decides
// the outcome.
boost::asio::awaitable<UploadOutcome> upload_object(UploadBody body, std::string token, std::string email,
                                                    std::string reason) {
  // Requests and outcomes are built in statements of their own: see "Coroutines
  // and GCC 12" in docs/architecture.md.
  const std::string url = object_url(auth::supabase_url(), email, body.name);
  auto first_request = object_request(url, token, body.text);
  auto first_send = send(std::move(first_request));
  http::Result result = co_await std::move(first_send);
  bool retried = false;
  // A 400 is retried along with a 409, so an expired token also costs one wait and a second
  // request before it is recognised below. A transport failure is not retried.
  if (result && (result->status == 400 || result->status == 409)) {
    co_await platform::async::sleep(conflict_retry_delay());
    // The first request was moved away, so it is built again from body.text, which object_request
    // only copies.
    auto again = object_request(url, token, body.text);
    auto second_send = send(std::move(again));
    result = co_await std::move(second_send);
    retried = true;
  }
  // Starts as the expired-token outcome, which the branch for that case returns untouched; the
  // other branches assign their own.
  UploadOutcome outcome = TokenExpired{};
  if (!result) {
    const std::string text = redact_and_truncate(result.error().message);
    log::warn(kLogTarget, "[logging] storage upload failed ({}, {}): {}", reason, body.name, text);
    outcome =
        Failed{body.name, fmt::format("{}: {}: {}", reason, body.name, text), failure_tags("transport", std::nullopt)};
    co_return outcome;
  }
  const long status = result->status;
  if (status >= 200 && status <= 299) {
    if (retried)
      log::info(kLogTarget, "[logging] storage log uploaded after conflict retry ({}, {})", reason, body.name);
    log::info(kLogTarget, "[logging] storage log uploaded ({}, {}, {})", reason, body.name,
              upload_internal::status_text(status));
    outcome = Uploaded{body.path, body.created, body.size};
    co_return outcome;
  }
  if (status == 400 && is_expired_token_body(result->body)) {
    log::info(kLogTarget, "[logging] storage upload skipped ({}, {}): session token expired", reason, body.name);
    co_return outcome;
  }
  const std::string text = redact_and_truncate(result->body);
  const std::string status_line = upload_internal::status_text(status);
  log::warn(kLogTarget, "[logging] storage upload non-2xx ({}, {}): {} {}", reason, body.name, status_line, text);
  outcome = Failed{body.name, fmt::format("{}: {}: non-2xx {}: {}", reason, body.name, status_line, text),
                   failure_tags("http", static_cast<std::uint16_t>(status))};
  co_return outcome;
}

boost::asio::awaitable<void> upload_version_log_with(UploadSource source, std::string app_version, std::string reason,
                                                     bool force) {
  {
    // An early check that spares a throttled run the lock and the file reading. It reserves
    // nothing: the instant is set only by the second check.
    std::lock_guard lock(last_upload_at().mu);
    if (!throttle_decision(last_upload_at().at, platform::async::now(), force)) co_return;
  }
  // Declared at function level so that the guard lives until the coroutine ends, and every
  // co_return below releases the mutex.
  std::optional<platform::async::MutexGuard> in_flight;
  if (force) {
    auto guard = co_await upload_in_flight().lock();
    in_flight.emplace(std::move(guard));
  } else {
    in_flight = upload_in_flight().try_lock();
    if (!in_flight) {
      log::debug(kLogTarget, "[logging] storage upload skipped ({}): upload already in flight", reason);
      co_return;
    }
  }
  auto token = source.session_token ? source.session_token() : std::nullopt;
  if (!token) co_return;
  auto email = sentry_init::email_from_jwt(*token);
  if (!email) {
    log::debug(kLogTarget, "[logging] storage upload skipped ({}): no email claim", reason);
    co_return;
  }
  const fs::path data_folder = source.data_folder ? source.data_folder() : app::commands::get_vesk_data_folder_path();
  std::vector<UploadBody> bodies;
  // The records still queued for the file belong to the upload.
  log::flush();
  for (const auto& file : diagnostic_log_paths(data_folder, app_version)) {
    // Read before the text on purpose: if the log grows in between, the smaller size is what gets
    // recorded, and the next run sees a difference and sends the file again.
    const auto metadata = read_metadata(file.path);
    // A forced run sends unchanged files too. Without metadata nothing can be compared, so reading
    // is still tried.
    if (!force && metadata && unchanged_since_upload(file.path, *metadata)) continue;
    auto text = read_text(file);
    if (!text) {
      // The app log is essential: if it cannot be read the whole run stops, and bodies already
      // collected are dropped. Files of other kinds are just left out.
      if (file.kind == DiagnosticFileKind::AppLog) {
        log::debug(kLogTarget, "[logging] storage upload skipped ({}): app log unreadable", reason);
        co_return;
      }
      continue;
    }
    UploadBody body;
    body.name = file.name;
    body.path = file.path;
    body.text = std::move(*text);
    if (metadata) {
      body.created = metadata->created;
      body.size = metadata->size;
    }
    bodies.push_back(std::move(body));
  }
  if (bodies.empty()) {
    log::debug(kLogTarget, "[logging] storage upload skipped ({}): logs unchanged", reason);
    co_return;
  }
  {
    std::lock_guard lock(last_upload_at().mu);
    const TimePoint now = platform::async::now();
    // Another run may have set the instant after the first check, so it is tested again under the
    // same lock that sets it. Runs that stopped earlier leave the throttle untouched, whereas one
    // whose uploads later fail still counts.
    if (!throttle_decision(last_upload_at().at, now, force)) co_return;
    last_upload_at().at = now;
  }
  std::vector<platform::async::JoinHandle<UploadOutcome>> running;
  // All files go up concurrently, each task with its own copies. bodies is kept as it is, because
  // running[i] must stay paired with bodies[i] for the failure text below.
  for (const auto& body : bodies) running.push_back(async_runtime().spawn(upload_object(body, *token, *email, reason)));
  std::vector<UploadOutcome> outcomes;
  for (std::size_t i = 0; i < running.size(); ++i) {
    // Joining in index order keeps the outcomes in file order, whichever task ends first, so the
    // "first" failure reported is the first in the list.
    auto joined = co_await running[i].join();
    if (joined) {
      outcomes.push_back(std::move(*joined));
    } else {
      outcomes.push_back(Failed{bodies[i].name, fmt::format("{}: {}: upload task ended", reason, bodies[i].name),
                                failure_tags("transport", std::nullopt)});
    }
  }
  {
    auto& uploads = successful_uploads();
    std::lock_guard lock(uploads.mu);
    for (const auto& o : outcomes) {
      const auto* up = std::get_if<Uploaded>(&o);
      // Only successes with a known creation time are recorded; a failed file keeps its old entry,
      // or none, and is tried again if it differs from that.
      if (up && up->created) uploads.files[up->path] = {*up->created, up->size};
    }
  }
  capture_upload_failures(outcomes);
}

UploadSource source_of(const platform::desktop::AppHandle& app) {
  UploadSource source;
  source.data_folder = [] { return app::commands::get_vesk_data_folder_path(); };
  // Captures the handle by value, since the source is kept in a coroutine that may outlive the
  // caller's reference.
  source.session_token = [app]() -> std::optional<std::string> {
    auto state = app.try_state<secret_store::SecretStoreState>();
    if (!state) return std::nullopt;
    auto store = state->store();
    if (!store) return std::nullopt;
    auto value = store->get(secret_store::kSessionTokenKey);
    // Three cases end here: the read failed, there is no entry, or the entry is empty.
    if (!value || !*value || (*value)->empty()) return std::nullopt;
    std::string text((*value)->begin(), (*value)->end());
    if (!utf8::valid(text)) return std::nullopt;
    return text;
  };
  return source;
}

boost::asio::awaitable<void> upload_version_log(platform::desktop::AppHandle app, std::string app_version,
                                                std::string reason, bool force) {
  co_await upload_version_log_with(source_of(app), std::move(app_version), std::move(reason), force);
}

void spawn_upload(const platform::desktop::AppHandle& app, std::string app_version, std::string_view reason,
                  bool force) {
  // sanitize_reason returns an owned string before the task starts, so the caller's view need not
  // outlive this call.
  async_runtime().spawn(upload_version_log(app, std::move(app_version), sanitize_reason(reason), force));
}

boost::asio::awaitable<void> spawn_periodic_storage_uploads(platform::desktop::AppHandle app, std::string app_version) {
  for (;;) {
    // Sleeping first puts the first upload one interval after the start. Each run is awaited
    // before the next sleep, so periodic runs never overlap, and the real period is 900 s plus the
    // run's duration.
    co_await platform::async::sleep(kPeriodicInterval);
    co_await upload_version_log(app, app_version, "periodic", false);
  }
}

}  // namespace app_lib::core::logging::storage_upload

namespace app_lib::core::logging::test_hooks {
// Forgets the throttle instant and the recorded files, so the next run behaves like the first in
// the process. The two locks are taken one after the other, never nested; the in-flight mutex is
// left alone.
void reset_storage_upload_state() {
  {
    std::lock_guard lock(storage_upload::last_upload_at().mu);
    storage_upload::last_upload_at().at.reset();
  }
  std::lock_guard lock(storage_upload::successful_uploads().mu);
  storage_upload::successful_uploads().files.clear();
}
}  // namespace app_lib::core::logging::test_hooks
