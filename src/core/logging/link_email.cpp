/*
 * Posts the platform, version and architecture together with the install id and the current access
 * token to one service address, until the status header of an answer settles that token.
 * submit_access_token and clear_access_token only publish the desired state into a watch channel;
 * a single coordinator task reads it and makes the requests. Each token gets a retry window with
 * growing pauses, and a newer state interrupts the window whether it is waiting for an answer or
 * pausing. Failures are logged as milestones and, when they end the work on a token or the
 * coordinator itself, captured as crash reports without the user.
 */
#include "src/core/logging/link_email.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/time.h"
#include "platform/facts/facts.h"
#include "platform/json/json_text.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/auth/http_client.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/logging/test_hooks.h"
#include "src/core/logging/upload_internal.h"
#include "src/core/runtime.h"
#include "src/core/utf8.h"

namespace app_lib::core::logging::link_email {

namespace asio = boost::asio;
namespace async = platform::async;
using Receiver = async::WatchReceiver<DesiredState>;
using Sender = async::WatchSender<DesiredState>;
using Kind = AttemptOutcome::Kind;

namespace {

// The publishing end of the channel, shared by submit and clear calls. When the last reference
// goes, the sender goes with it, and the coordinator sees the channel as closed.
struct CoordinatorHandle {
  CoordinatorHandle(Registration r, Sender s) : registration(std::move(r)), sender(std::move(s)) {}
  const Registration registration;
  std::mutex publish_mu;  // makes compare-and-store of the desired state one step
  Sender sender;
  std::atomic<bool> closed_reported{false};
};

struct Cell {
  std::mutex mu;
  std::shared_ptr<CoordinatorHandle> handle;  // set at most once per run, under mu
};
Cell& coordinator() {
  static auto* cell = platform::lifetime::keep_until_exit<Cell>();
  return *cell;
}

// Copies the pointer under the lock, so callers work without holding mu and the handle outlives a
// reset that happens meanwhile.
std::shared_ptr<CoordinatorHandle> current_handle() {
  std::lock_guard lock(coordinator().mu);
  return coordinator().handle;
}

// Compares the token text and not the pointers, since each submit wraps its token in a new object.
// Two null states are equal; null and a token are not.
bool same(const DesiredState& a, const DesiredState& b) {
  if (!a || !b) return !a && !b;
  return a->text() == b->text();
}

// The milestone of an accepted change is written before the task is woken, so
// the log shows the hand-off ahead of the attempt it causes.
bool publish_desired(CoordinatorHandle& handle, DesiredState next, std::string_view status, std::string_view reason) {
  std::lock_guard lock(handle.publish_mu);
  // An equal state is dropped without a log line or a wake-up, so submitting the current token
  // again neither restarts a running window nor reopens a settled one.
  if (same(handle.sender.borrow(), next)) return false;
  log_milestone(handle.registration, "wait", status, reason, 0);
  handle.sender.send(std::move(next));
  return true;
}

// The job holds copies of the registration and the reason, because it may run after the caller has
// returned.
void spawn_channel_failure_capture(const Registration& registration, std::string reason) {
  auto job = [registration, reason] { capture_channel_failure(registration, reason); };
  async_runtime().spawn_blocking(std::move(job));
}

void spawn_coordinator_failure_capture(const Registration& registration, std::string reason) {
  auto job = [registration, reason] {
    // Attempt 0 marks a failure outside any retry window; attempts within a window count from 1.
    capture_coordinator_failure(registration, "coordinator_initialization_failed", reason, 0, std::nullopt, false);
  };
  async_runtime().spawn_blocking(std::move(job));
}

void report_closed_channel_once(CoordinatorHandle& handle) {
  if (handle.sender.receiver_count() > 0) return;
  // exchange returns the previous value, so only the first caller to find the channel closed goes
  // on to the capture, even when several arrive together.
  if (handle.closed_reported.exchange(true)) return;
  spawn_channel_failure_capture(handle.registration, "receiver_closed");
}

// Judges by the state as it is now: a token there means the old one was superseded, null means it
// was cleared. The receiver's seen version is left alone, so the coordinator still reads the
// change itself.
void log_interruption(const Registration& registration, const Receiver& receiver, std::uint32_t attempt) {
  if (receiver.borrow()) {
    log_milestone(registration, "wait", "superseded", "new_token", attempt);
  } else {
    log_milestone(registration, "wait", "cleared", "session_cleared", attempt);
  }
}

void capture_retry_exhaustion(const Registration& registration, std::uint32_t attempt) {
  log_milestone(registration, "exhaustion", "exhausted", "retry_window_elapsed", attempt);
  capture_coordinator_failure(registration, "retry_exhausted", "retry_window_elapsed", attempt, std::nullopt, true);
}

AttemptOutcome outcome(Kind kind, std::string_view status, std::string_view reason,
                       std::optional<std::uint16_t> http_status = std::nullopt) {
  return AttemptOutcome{kind, std::string(status), std::string(reason), http_status};
}

bool visible_ascii(std::string_view text) {
  // Space to tilde. Bytes above 0x7f fail whether char is signed or not: as signed they are
  // negative and below 0x20, as unsigned they are above 0x7e.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// initial × 2^min(attempt − 1, 31), at most the maximum; an overflow counts as the maximum.
std::chrono::milliseconds retry_delay(const RetryPolicy& policy, std::uint32_t attempt) {
  // With an initial delay of 500 ms, attempt 1 waits 500 ms and attempt 4 has shift 3 and waits
  // 4000 ms, unless max_delay is lower.
  const unsigned shift = std::min<std::uint32_t>(attempt - 1, 31);
  const auto initial = static_cast<std::uint64_t>(policy.initial_delay.count());
  const std::uint64_t limit = std::numeric_limits<std::int64_t>::max();
  // The limit is shifted down for the comparison instead of the delay up, so the overflow test
  // cannot itself overflow.
  std::uint64_t delay = initial > (limit >> shift) ? limit : initial << shift;
  return std::min(std::chrono::milliseconds(static_cast<std::int64_t>(delay)), policy.max_delay);
}

// Waits on a copy of the receiver, so the caller's seen version is untouched.
asio::awaitable<std::expected<void, async::RecvError>> wait_change(Receiver& probe) {
  auto r = co_await probe.changed();
  co_return r;
}

// Empty means that the end of the window came before the answer. An attempt whose task could not
// be joined counts as a transport error and may be retried.
asio::awaitable<std::optional<AttemptOutcome>> attempt_until(async::JoinHandle<AttemptOutcome>& attempt,
                                                             async::TimePoint end) {
  auto joined = attempt.join();
  auto deadline = async::sleep_until(end);
  auto first = co_await async::race(std::move(joined), std::move(deadline));
  if (first.index() == 1) co_return std::nullopt;
  auto& value = std::get<0>(first);
  // Named first: an aggregate in a co_return operand is destroyed twice by GCC 12.
  AttemptOutcome result = value ? std::move(*value) : outcome(Kind::retry, "transport-error", "transport_other");
  co_return result;
}

// The change wins when both are ready: the caller examines it first.
enum class Change { none, changed, sender_gone };
Change examine(const Receiver& receiver) {
  auto changed = receiver.has_changed();
  if (!changed) return Change::sender_gone;
  return *changed ? Change::changed : Change::none;
}

}  // namespace

AccessToken::~AccessToken() {
  // sodium_memzero is used because a compiler may drop an ordinary memset on memory that is about
  // to be freed.
  if (!text_.empty()) sodium_memzero(text_.data(), text_.size());
}

std::string_view reason_text(StartFailure failure) {
  switch (failure) {
    case StartFailure::already_initialized: return "already_initialized";
    case StartFailure::install_id_unavailable: return "install_id_unavailable";
    case StartFailure::invalid_services_api_base_url: return "invalid_services_api_base_url";
  }
  // Reached only by a value outside the enumeration, as the switch covers every enumerator.
  return "already_initialized";
}

// Makes a value fit for the space-separated key=value log line and for report tags. " 1.2 beta "
// is trimmed and becomes "1.2_beta"; text that is empty or only white space becomes "unknown".
std::string bounded_registration_value(std::string_view text) {
  const std::string valid = utf8::lossy(text);
  std::string_view trimmed = utf8::trim(valid);
  if (trimmed.empty()) return "unknown";
  std::string out;
  std::size_t pos = 0;
  // Counts code points and not bytes, so the limit of 64 does not cut a multi-byte character in
  // half.
  for (std::size_t n = 0; n < 64 && pos < trimmed.size(); ++n) {
    char32_t c = utf8::next(trimmed, pos);
    const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);
    utf8::append(out, control || utf8::is_white_space(c) ? U'_' : c);
  }
  return out;
}

// All milestones share this format, so they can be followed by event and attempt. Neither the
// token nor the install id is among its fields.
void log_milestone(const Registration& r, std::string_view event, std::string_view status, std::string_view reason,
                   std::uint32_t attempt) {
  log::info(kLogTarget,
            "[install-account-convergence] diagnostic_schema={} event={} status={} reason={} attempt={} platform={} "
            "app_version={} arch={}",
            kSchema, event, status, reason, attempt, r.os, r.app_version, r.arch);
}

// The warning flag is set for outcomes of a retry window, while start and channel failures go out
// as errors. The HTTP status is added only when the caller has one.
void capture_coordinator_failure(const Registration& r, std::string_view code, std::string_view reason,
                                 std::uint32_t attempt, std::optional<std::uint16_t> http_status, bool warning) {
  sentry_init::JsonMap tags{{"diagnostic_schema", std::string(kSchema)},
                            {"platform", r.os},
                            {"app_version", r.app_version},
                            {"reason", std::string(reason)}};
  sentry_init::JsonMap extras{{"attempt", attempt}, {"arch", r.arch}};
  if (http_status) extras["http_status"] = *http_status;
  auto capture = [&] {
    if (warning) {
      sentry_init::capture_handled_warning_with_context(kArea, code, std::nullopt, &tags, &extras);
    } else {
      sentry_init::capture_handled_error_with_context(kArea, code, std::nullopt, &tags, &extras);
    }
  };
  if (!sentry_init::sentry_active()) {
    capture();
    return;
  }
  // Neither the install identifier (user id) nor the e-mail travels with it.
  sentry::ScopeGuard without_user;
  // Runs after the guard has pushed a scope, so the user is removed for this capture alone and is
  // back once the function returns.
  sentry::configure_scope([](sentry::Scope& s) { s.set_user(std::nullopt); });
  capture();
}

// The log line always gives "coordinator_channel_closed"; which end was lost, "receiver_closed" or
// "sender_closed", is told only by the captured reason.
void capture_channel_failure(const Registration& registration, std::string_view reason) {
  log_milestone(registration, "wait", "disabled", "coordinator_channel_closed", 0);
  capture_coordinator_failure(registration, "coordinator_channel_failed", reason, 0, std::nullopt, false);
}

// The handle is installed only after the install id and the address have passed, so a start
// refused for either can be tried again. Each refusal is logged, captured on the blocking pool and
// returned.
std::expected<void, StartFailure> start_coordinator(std::string_view install_id, std::string_view app_version) {
  Registration registration{bounded_registration_value(platform::facts::os_name()),
                            bounded_registration_value(app_version),
                            bounded_registration_value(platform::facts::arch_name())};
  auto fail = [&](StartFailure failure) -> std::expected<void, StartFailure> {
    log_milestone(registration, "wait", "disabled", reason_text(failure), 0);
    spawn_coordinator_failure_capture(registration, std::string(reason_text(failure)));
    return std::unexpected(failure);
  };
  if (install_id.empty()) return fail(StartFailure::install_id_unavailable);
  std::string endpoint = upload_internal::join_base(auth::resolved_api_base_url(), kLinkPath);
  if (!boost::urls::parse_absolute_uri(endpoint)) return fail(StartFailure::invalid_services_api_base_url);
  // The channel starts with null, so the coordinator waits for a first token instead of sending a
  // request.
  auto [sender, receiver] = async::watch<DesiredState>(nullptr);
  auto handle = std::make_shared<CoordinatorHandle>(registration, std::move(sender));
  bool stored = false;
  {
    // Test and store happen under one lock, so of two starts at the same time only one installs
    // its handle. The other's channel is dropped without a coordinator ever having run on it.
    std::lock_guard lock(coordinator().mu);
    if (!coordinator().handle) {
      coordinator().handle = handle;
      stored = true;
    }
  }
  if (!stored) return fail(StartFailure::already_initialized);
  log_milestone(registration, "wait", "idle", "initialized", 0);
  CoordinatorConfig config{std::move(endpoint), std::string(install_id), registration};
  // The handle is already visible to submit calls here. A token that arrives before the task runs
  // is not lost, because run_coordinator reads the current state before it waits for a change.
  keep_for_process(async_runtime().spawn(run_coordinator(std::move(config), std::move(receiver), RetryPolicy{})));
  return {};
}

void submit_access_token(std::string token) {
  auto wrapped = std::make_shared<const AccessToken>(std::move(token));
  if (wrapped->text().empty()) {
    clear_access_token();
    return;
  }
  auto handle = current_handle();
  // A token submitted before a coordinator exists is dropped, not kept for a later start.
  if (!handle) return;
  publish_desired(*handle, std::move(wrapped), "queued", "new_token");
  // Called even when the state did not change, so a coordinator that has ended is also noticed
  // when the same token is submitted again.
  report_closed_channel_once(*handle);
}

void clear_access_token() {
  auto handle = current_handle();
  if (!handle) return;
  publish_desired(*handle, nullptr, "cleared", "session_cleared");
  report_closed_channel_once(*handle);
}

// Every transport failure may be retried; the cases differ only in the reason they leave in the
// log.
AttemptOutcome classify_failure(http::HttpError error) {
  switch (error) {
    case http::HttpError::Timeout: return outcome(Kind::retry, "transport-error", "transport_timeout");
    case http::HttpError::Connect:
    case http::HttpError::Resolve:
    case http::HttpError::Tls:
    case http::HttpError::Proxy: return outcome(Kind::retry, "transport-error", "transport_connect");
    case http::HttpError::Send: return outcome(Kind::retry, "transport-error", "transport_request");
    default: return outcome(Kind::retry, "transport-error", "transport_other");
  }
}

// 401, 403 and 429 are tested before the general 4xx range, because 429 has to be retried while
// the other client errors end the window. The header matters only for a 2xx answer, and there a
// missing, malformed or unknown value is retried instead of being taken for success. The HTTP code
// is attached to terminal outcomes only, the ones whose report carries it.
AttemptOutcome classify_response(long status, std::optional<std::string_view> link_status) {
  const auto code = static_cast<std::uint16_t>(status);
  if (status == 401) return outcome(Kind::terminal, "auth-rejected", "http_401", code);
  if (status == 429) return outcome(Kind::retry, "rate-limited", "rate_limited");
  if (status == 403) return outcome(Kind::terminal, "auth-rejected", "http_403", code);
  if (status >= 500 && status <= 599) return outcome(Kind::retry, "server-error", "server_error");
  if (status >= 400 && status <= 499)
    return outcome(Kind::terminal, "terminal-client-error", "terminal_client_error", code);
  if (status < 200 || status > 299) return outcome(Kind::retry, "unexpected-http-status", "unexpected_http_status");
  if (!link_status) return outcome(Kind::retry, "missing-link-status", "missing_status_header");
  if (!visible_ascii(*link_status)) return outcome(Kind::retry, "malformed-link-status", "malformed_status_header");
  if (*link_status == "linked") return outcome(Kind::success, "linked", "terminal_success");
  if (*link_status == "secondary-account") return outcome(Kind::success, "secondary-account", "terminal_success");
  if (*link_status == "pending-install") return outcome(Kind::retry, "pending-install", "server_pending");
  if (*link_status == "pending-user-mirror") return outcome(Kind::retry, "pending-user-mirror", "server_pending");
  return outcome(Kind::retry, "unknown-link-status", "unknown_status_header");
}

// Runs as a spawned task, so it takes the client, the configuration and the token by value and
// does not depend on the window that started it. The token must not be null: it is dereferenced
// for the Authorization header.
asio::awaitable<AttemptOutcome> send_link_attempt(std::shared_ptr<http::Client> client, CoordinatorConfig config,
                                                  DesiredState token) {
  nlohmann::ordered_json body;
  body["os"] = config.registration.os;
  body["app_version"] = config.registration.app_version;
  body["arch"] = config.registration.arch;
  http::Request request;
  request.method = "POST";
  request.url = config.endpoint;
  request.headers.push_back({"X-Install-Id", config.install_id});
  request.headers.push_back({"Authorization", "Bearer " + token->text()});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = platform::json::text(body);
  // The answer's body is never read: it is dropped as it comes.
  auto op = client->async_send(std::move(request), http::BodyLimit::passed_through(), asio::use_awaitable);
  http::Result result = co_await std::move(op);
  AttemptOutcome classified =
      result ? classify_response(result->status, result->header(kStatusHeader)) : classify_failure(result.error().code);
  co_return classified;
}

// Works on one token until an answer settles it, the time runs out or the state changes. "settled"
// tells the caller to wait for the next change, "interrupted" to read the new state at once, and
// "sender_gone" to stop for good.
asio::awaitable<WindowEnd> run_retry_window(const CoordinatorConfig& config, Receiver& receiver, DesiredState token,
                                            RetryPolicy policy) {
  const Registration& registration = config.registration;
  std::uint32_t attempt = 1;
  const async::TimePoint start = async::now();
  const async::TimePoint end = start + policy.window;
  // A margin longer than the window would put this before the start, so it is held at the start.
  // Every pause then lasts to the end, and the window makes a single attempt.
  const async::TimePoint last_start = std::max(end - policy.last_start_margin, start);
  for (;;) {
    if (async::now() >= end) {
      capture_retry_exhaustion(registration, attempt);
      co_return WindowEnd::settled;
    }
    log_milestone(registration, "attempt", "started", attempt == 1 ? "token_submitted" : "retry_due", attempt);
    // The request runs as a task of its own so that a change abandons it at
    // once; the client does not stop a transfer for a cancelled wait.
    auto running = async_runtime().spawn(send_link_attempt(auth::http_client(), config, token));
    // The wait runs on this copy, so a change stays unseen on receiver and can be found both by
    // the examine call below and by the coordinator afterwards.
    Receiver probe = receiver;
    auto change_op = wait_change(probe);
    auto attempt_op = attempt_until(running, end);
    auto first = co_await async::race(std::move(change_op), std::move(attempt_op));
    // Asked again after the race, because the attempt may have finished first while a change came
    // in. An answer for the old token is then dropped, even a successful one.
    const Change change = examine(receiver);
    if (change != Change::none || first.index() == 0) {
      running.abort();
      if (change == Change::sender_gone) co_return WindowEnd::sender_gone;
      log_interruption(registration, receiver, attempt);
      co_return WindowEnd::interrupted;
    }
    auto& result = std::get<1>(first);
    // No result means that the window ended while the request was still under way.
    if (!result) {
      capture_retry_exhaustion(registration, attempt);
      co_return WindowEnd::settled;
    }
    if (result->kind == Kind::success) {
      log_milestone(registration, "success", result->status, "terminal_success", attempt);
      co_return WindowEnd::settled;
    }
    if (result->kind == Kind::terminal) {
      log_milestone(registration, "wait", result->status, result->reason, attempt);
      // Only the general client error gets "terminal_http_4xx"; "http_401" and "http_403" both
      // become "auth_rejected".
      const std::string_view code = result->reason == "terminal_client_error" ? "terminal_http_4xx" : "auth_rejected";
      capture_coordinator_failure(registration, code, result->reason, attempt, result->http_status, true);
      co_return WindowEnd::settled;
    }
    if (async::now() >= end) {
      capture_retry_exhaustion(registration, attempt);
      co_return WindowEnd::settled;
    }
    const auto delay = retry_delay(policy, attempt);
    log_milestone(registration, "retry", result->status, result->reason, attempt);
    const async::TimePoint now = async::now();
    // A pause is cut short so that one more attempt can start at last_start, and after that point
    // it runs to the end. With a 60 s window and a 5 s margin, a failure at 50 s with a 20 s delay
    // wakes at 55 s, while a failure at 56 s waits until 60 s and ends as exhausted.
    const async::TimePoint wake = now >= last_start ? end : std::min<async::TimePoint>(now + delay, last_start);
    Receiver pause_probe = receiver;
    auto pause_change = wait_change(pause_probe);
    auto pause = async::sleep_until(wake);
    auto paused = co_await async::race(std::move(pause_change), std::move(pause));
    const Change during_pause = examine(receiver);
    if (during_pause != Change::none || paused.index() == 0) {
      if (during_pause == Change::sender_gone) co_return WindowEnd::sender_gone;
      log_interruption(registration, receiver, attempt);
      co_return WindowEnd::interrupted;
    }
    // Checked before the counter goes up, so the report names the last attempt that was made. The
    // check at the top of the loop would count one too many.
    if (async::now() >= end) {
      capture_retry_exhaustion(registration, attempt);
      co_return WindowEnd::settled;
    }
    // Stops at the maximum instead of wrapping round to 0, the value used outside a window.
    if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
  }
}

// Runs one window at a time for as long as the sender exists. A token that was settled, by
// success, refusal or exhaustion, is not tried again until the published state changes.
asio::awaitable<void> run_coordinator(CoordinatorConfig config, Receiver receiver, RetryPolicy policy) {
  for (;;) {
    // Marks the state as seen in the same step as reading it, so anything published later counts
    // as a change for the window that follows.
    DesiredState desired = receiver.borrow_and_update();
    if (desired) {
      auto window = co_await run_retry_window(config, receiver, desired, policy);
      // Skips the wait below, since the state that interrupted the window is already there to be
      // read.
      if (window == WindowEnd::interrupted) continue;
      if (window == WindowEnd::sender_gone) {
        capture_channel_failure(config.registration, "sender_closed");
        co_return;
      }
    }
    auto changed = co_await receiver.changed();
    if (!changed) {
      capture_channel_failure(config.registration, "sender_closed");
      co_return;
    }
    // A change published after the token was read: read it anew (the version
    // it carries is marked seen again by borrow_and_update).
  }
}

}  // namespace app_lib::core::logging::link_email

namespace app_lib::core::logging::test_hooks {
// Takes the handle out under the lock but releases it after the lock is gone. If no call still
// holds it, the sender is destroyed and the running coordinator ends with "sender_closed". Returns
// whether a coordinator had been installed.
bool reset_link_email_coordinator() {
  std::shared_ptr<link_email::CoordinatorHandle> dropped;
  {
    std::lock_guard lock(link_email::coordinator().mu);
    dropped.swap(link_email::coordinator().handle);
  }
  return dropped != nullptr;
}
}  // namespace app_lib::core::logging::test_hooks
