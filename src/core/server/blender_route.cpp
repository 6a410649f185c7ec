/*
 * Answers POST /v1/blender by passing one JSON command at a time to Blender over a shared
 * connection and returning its reply as JSON. A request passes the origin gate, is parsed, waits
 * for the connection lock, passes an admission check and is then delivered with reconnects inside
 * a time budget that starts when the lock is taken. In-process callers enter through forward,
 * which takes the same lock but skips the HTTP and screenshot work. Viewport screenshots get a
 * generated path before delivery, are checked and embedded in the reply after the lock is
 * released, and lose their file when the request ends.
 */
#include "src/core/server/blender_route.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "platform/async/time.h"
#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/ascii.h"
#include "src/core/blender/managed_admission.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/server/cors.h"
#include "src/core/server/screenshot_transport.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::blender_route {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using blender::connection::DeliveryError;
using blender::connection::DeliveryIoKind;
using blender::connection::DeliveryPhase;
using blender::types::SharedBlenderConnectionState;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// Runs `op` within a time limit; none when the limit passed first.
template <class T>
awaitable<std::optional<T>> within(awaitable<T> op, Clock::duration limit) {
  // The outer optional speaks only of the time limit. When T is itself an expected, as in the
  // delivery calls below, a failed operation still comes back as a filled optional holding the
  // error, so callers test two levels.
  auto done = co_await platform::async::with_timeout(limit, std::move(op));
  if (!done) co_return std::nullopt;
  co_return std::move(*done);
}

// Stops at zero, so an overspent budget reads as nothing left and not as a negative limit: 2s
// minus 3s gives 0, and callers compare with zero to detect exhaustion.
Clock::duration saturating_sub(Clock::duration a, Clock::duration b) { return a > b ? a - b : Clock::duration::zero(); }

// The phase says how far the delivery got when time ran out. It must be the real one, because
// terminal_bridge_response uses it to choose between a plain error and an uncertain delivery.
DeliveryError budget_error(std::string message, DeliveryPhase phase) {
  DeliveryError e;
  e.message = std::move(message);
  e.phase = phase;
  e.io_kind = DeliveryIoKind::timed_out;
  return e;
}

using platform::text::to_ascii_lower;

// Releases the lock, then closes a contention episode that a busy answer opened.
void release_delivery_lock(ConnectionGuard& guard, SharedBlenderConnectionState& shared) {
  guard.unlock();
  // The exchange both tests and clears the flag that bridge_busy_response sets, so each contention
  // episode logs one settled line, and the next busy answer can report again.
  if (shared.contention_reported.exchange(false, std::memory_order_acq_rel)) {
    log::info(
        kLogTarget,
        "diagnostic_schema=blender_bridge_reconnect_v1 event=connection_lock_contention_settled outcome=recovered");
  }
}

std::string trim_copy(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r' || s[b] == '\f' || s[b] == '\v')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r' || s[e - 1] == '\f' ||
                   s[e - 1] == '\v')) {
    --e;
  }
  return std::string(s.substr(b, e - b));
}

fs::path system_temp_folder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  // The error_code overload does not throw on a bad temporary folder setting; such a failure falls
  // back to /tmp.
  if (ec) tmp = "/tmp";
  return tmp;
}

// Generated screenshots go to a folder of ours alone inside the temporary
// folder: a name in the shared folder itself is one that another account can
// plant or read. A cleaner of the temporary folder may remove ours while we
// run, and then anyone may make a folder of that name, so it is looked at
// before each use and replaced by a new one when it is no longer ours.
struct ScreenshotFolder {
  std::mutex mu;
  std::optional<fs::path> made;  // guarded by mu
};

ScreenshotFolder& screenshot_folder_state() {
  static auto& folder = *platform::lifetime::keep_until_exit<ScreenshotFolder>();
  return folder;
}

// Still the folder we made: a folder, not a link, of this user, 0700.
bool still_ours(const fs::path& folder) {
  struct stat st {};
  // lstat looks at the name itself, so a link to a folder fails the S_ISDIR test even when its
  // target would pass. The mask 07777 also covers the setuid, setgid and sticky bits: a mode of
  // 01700 is not accepted.
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

// A failed attempt is tried again by the next screenshot.
std::expected<fs::path, std::string> screenshot_folder() {
  ScreenshotFolder& folder = screenshot_folder_state();
  // Held across both the check and the creation, so two screenshots that start together share one
  // folder and do not each make their own.
  std::lock_guard lock(folder.mu);
  if (folder.made && still_ours(*folder.made)) return *folder.made;
  // Whatever has the old name now is not ours to touch.
  folder.made.reset();
  std::error_code ec;
  // Made absolute because screenshot_refusal later turns down any path that does not start with a
  // slash. mkdtemp replaces the six X characters in this string in place, which is why it must be
  // a writable string and not a path.
  std::string name = fs::absolute(system_temp_folder() / "quorrel-screenshots-XXXXXX", ec).native();
  if (ec) return std::unexpected(ec.message());
  // mkdtemp creates the folder with mode 0700 and fails if the name already exists, which gives
  // exactly the state that still_ours tests for.
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  folder.made = fs::path(name);
  return *folder.made;
}

// Removes a generated screenshot file when the request ends, whatever its
// outcome; a path the caller named is never one of these.
class GeneratedScreenshot {
 public:
  explicit GeneratedScreenshot(fs::path path) : path_(std::move(path)) {}
  // The source is left with an empty path, which its destructor skips, so one object alone owns
  // the file however often it is moved.
  GeneratedScreenshot(GeneratedScreenshot&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}
  GeneratedScreenshot& operator=(GeneratedScreenshot&&) = delete;
  ~GeneratedScreenshot() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  fs::path path_;
};

// Gives a screenshot command a fresh output path in the program's private
// temporary folder unless the caller named one; the generated file, if any.
std::expected<std::optional<GeneratedScreenshot>, std::string> prepare_screenshot(BlenderCommand& command) {
  // A named member can be stored only in an object; params that are an array or a string are
  // replaced by an empty object before filepath is set below.
  if (!command.params.is_object()) command.params = json::object();
  auto it = command.params.find("filepath");
  // Missing, null and whitespace-only values all count as unnamed. A value of another type, such
  // as the number 5, does not: it stays in the command, no file is generated, and
  // screenshot_refusal later answers "filepath_missing" for it.
  bool blank = it == command.params.end() || it->is_null() ||
               (it->is_string() && trim_copy(it->get_ref<const std::string&>()).empty());
  if (!blank) return std::nullopt;
  auto folder = screenshot_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The prefix and the extension must agree with the name test in screenshot_refusal; change one
  // without the other and generated screenshots are no longer embedded.
  fs::path file = *folder / fmt::format("blender_viewport_{}_{}.png", ::getpid(), ms);
  // Blender writes to this name: it goes exactly, or the command is refused as not encodable.
  command.params["filepath"] = file.native();
  return GeneratedScreenshot(std::move(file));
}

// Compares whole components and not characters: for the folder /tmp, the path /tmp/a.png is under
// it, while /tmpx/a.png is not, since "tmpx" differs from "tmp". A path equal to the folder also
// counts as under it.
bool under(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the trailing "" of a folder written with a final slash
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

void post_process_screenshot(json& result, const json& params) {
  std::string resized = "-";
  // The resized and file_bytes members are taken out of the reply in every case. The first
  // survives only as a log field, with "-" standing for a missing or non-boolean value.
  if (auto it = result.find("resized"); it != result.end()) {
    if (it->is_boolean()) resized = it->get<bool>() ? "true" : "false";
    result.erase(it);
  }
  result.erase("file_bytes");
  if (auto reason = screenshot_refusal(result, params)) {
    mark_screenshot_not_embedded(result, *reason);
    return;
  }
  const bool lossless = params.is_object() && params.contains("lossless") && params["lossless"].is_boolean() &&
                        params["lossless"].get<bool>();
  // Reading path as a string cannot throw here, because screenshot_refusal has already answered
  // "path_missing" for anything else.
  embed_png(result, result["path"].get<std::string>(), lossless, "tool_screenshot", resized);
}

}  // namespace

bool matches(const http::Request& request) { return request.path() == "/v1/blender"; }

void remove_screenshot_folder() {
  ScreenshotFolder& folder = screenshot_folder_state();
  std::lock_guard lock(folder.mu);
  if (!folder.made) return;
  // A folder that no longer passes the test is left alone, as it may belong to someone else.
  if (still_ours(*folder.made)) {
    std::error_code ec;
    fs::remove_all(*folder.made, ec);
    if (ec) log::warn(kLogTarget, "[blender] could not remove the screenshot folder: {}", ec.message());
  }
  // Forgotten even when the removal failed, so a later screenshot starts with a new folder.
  folder.made.reset();
}

// Writes a duration in the largest unit that gives a whole part of at least one, without trailing
// zeros: 1'500'000'000 ns becomes "1.5s" and 999 ns stays "999ns". Negative durations are shown as
// "0ns".
std::string duration_text(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) ns = 0;
  auto fixed = [](long long whole, long long frac, int digits, std::string_view unit) {
    std::string text = fmt::format("{}", whole);
    if (frac > 0) {
      // The fraction is padded to the full width of its unit before zeros are cut from the end.
      // For 1'050'000 ns the fraction 50'000 becomes "050000" and then "05", giving "1.05ms";
      // without the padding it would read "1.5ms".
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      text += "." + f;
    }
    return text + std::string(unit);
  };
  if (ns >= 1'000'000'000) return fixed(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return fixed(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return fixed(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

http::Response json_response(unsigned status, const BlenderResponse& reply, std::optional<std::string_view> origin) {
  http::Response r;
  r.status = status;
  r.header("content-type", "application/json");
  if (origin) r.header("access-control-allow-origin", std::string(*origin));
  try {
    // Turning the reply into text can throw, for example on a string that is not valid UTF-8. The
    // fixed body keeps the answer valid JSON, and the HTTP status chosen by the caller stays as it
    // was.
    r.body = reply.to_json_text();
  } catch (const std::exception&) {
    r.body = R"({"status":"error","message":"Failed to serialize response"})";
  }
  return r;
}

http::Response json_error(unsigned status, std::string message, std::optional<std::string_view> origin) {
  return json_response(status, BlenderResponse::error_reply(std::move(message)), origin);
}

BlenderResponse bridge_busy_response(SharedBlenderConnectionState& shared) {
  bool expected = false;
  // Only the caller that turns the flag from false to true logs and reports. Further busy answers
  // stay quiet until release_delivery_lock clears it, so a crowd of waiting requests yields one
  // report.
  if (shared.contention_reported.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    log::warn(kLogTarget,
              "diagnostic_schema=blender_bridge_reconnect_v1 event=connection_lock_contended "
              "outcome=terminal_tool_error failure=bridge_busy failure_stage=lock_acquire retry_scheduled=false");
    logging::sentry_init::JsonMap tags{{"diagnostic_schema", "blender_bridge_reconnect_v1"},
                                       {"event", "connection_lock_contended"},
                                       {"outcome", "terminal_tool_error"},
                                       {"failure_stage", "lock_acquire"}};
    logging::sentry_init::JsonMap extras{{"retry_scheduled", false}};
    logging::sentry_init::capture_handled_error_with_context("blender_bridge", "bridge_busy", std::nullopt, &tags,
                                                             &extras);
  }
  return BlenderResponse::error_reply("Blender bridge is busy with another command; retry after it finishes");
}

// Sorts an error message into a short code for telemetry by looking for known phrases, without
// regard to ASCII case. The first match wins, so the order matters: "Handshake failed: timed out"
// gives "timeout", not "handshake_failed". Rewording an error message elsewhere can silently turn
// its code into "unknown".
std::string_view terminal_code(std::string_view message) {
  std::string m = to_ascii_lower(message);
  auto has = [&](std::string_view needle) { return m.find(needle) != std::string::npos; };
  if (has("retry budget exhausted")) return "retry_budget_exhausted";
  if (has("did not report its protocol version") || has("no protocol_version") || has("no version information")) {
    return "extension_stale";
  }
  if (has("protocol mismatch")) return "protocol_mismatch";
  if (has("timed out") || has("timeout")) return "timeout";
  if (has("cannot reach blender")) return "unreachable";
  if (has("handshake failed")) return "handshake_failed";
  if (has("failed to parse blender response")) return "parse_failed";
  if (has("connection closed")) return "connection_closed";
  return "unknown";
}

BlenderResponse terminal_bridge_response(std::string_view command_type, const DeliveryError& error) {
  auto tags = error.telemetry_tags(command_type);
  std::string_view code = terminal_code(error.message);
  // These two codes are reported as warnings, and the rest as errors; the reply to the caller does
  // not depend on this choice.
  if (code == "unreachable" || code == "extension_stale") {
    logging::sentry_init::capture_handled_warning_with_context("blender_bridge", code, error.message, &tags, nullptr);
  } else {
    logging::sentry_init::capture_handled_error_with_context("blender_bridge", code, error.message, &tags, nullptr);
  }
  // A phase with a label means that the outcome of the command in Blender is not known, and the
  // reply says so; a plain error is used for the other phases.
  if (auto label = blender::connection::delivery_label(error.phase)) {
    return BlenderResponse::uncertain_delivery(error.message, *label);
  }
  return BlenderResponse::error_reply(error.message);
}

void buffer_variation_recipe_command(const http_server::RecipeBuffer& buffer, BlenderCommand command) {
  if (!buffer || command.type != "execute_code") return;
  json entry;
  try {
    // The copy is built before the lock is taken, which keeps the time under the mutex short. An
    // entry that cannot be built is dropped, since recording must not make the command itself
    // fail.
    entry = json{{"type", command.type}, {"params", command.params}};
  } catch (const std::exception&) {
    return;
  }
  std::lock_guard lock(buffer->mu);
  buffer->commands.push_back(std::move(entry));
  // The oldest entries go first. The truncated mark tells a reader of the buffer that the recorded
  // commands no longer reach back to the start.
  while (buffer->commands.size() > http_server::RecipeBufferState::kCapacity) {
    buffer->commands.pop_front();
    buffer->truncated = true;
  }
}

// The caller must hold the connection lock and release it afterwards; this function does neither.
// It tries the cached stream once, then loops over fresh connections with growing pauses. All
// attempts and pauses draw on one budget counted from acquired_at, so time already spent in the
// admission check is gone.
awaitable<BlenderResponse> forward_locked(ConnectionGuard& guard, BlenderCommand command,
                                          Clock::time_point acquired_at) {
  const blender::types::BlenderConfig config = guard->config;
  const Clock::duration budget = std::chrono::seconds(static_cast<std::int64_t>(config.retry_budget_secs));
  auto elapsed = [&] {
    auto now = platform::async::now();
    return now > acquired_at ? now - acquired_at : Clock::duration::zero();
  };
  auto exhausted_after = [&](DeliveryPhase phase) {
    return budget_error(fmt::format("Blender bridge retry budget exhausted after {}", duration_text(elapsed())), phase);
  };

  // The stream is taken out of the guard and put back only after a completed delivery. One that
  // failed or was cut off midway is never reused, as a late reply on it could be taken for the
  // answer to the next command.
  auto stream = blender::connection::reusable_cached_stream(std::move(guard->cached_stream), "[blender]");
  if (stream) {
    DeliveryError err;
    Clock::duration remaining = saturating_sub(budget, elapsed());
    // Nothing has been sent at this point, hence the connect phase.
    if (remaining == Clock::duration::zero()) {
      err = budget_error("Blender bridge retry budget exhausted before command submission", DeliveryPhase::connect);
    } else {
      // The progress object outlives the delivery, so after a timeout its phase still tells how
      // far the cut-off attempt had got.
      auto progress = blender::connection::new_progress();
      auto done = co_await within(blender::connection::deliver_command(*stream, config, command, progress), remaining);
      if (!done) {
        err = exhausted_after(progress->phase());
      } else if (*done) {
        guard->cached_stream = std::move(stream);
        co_return std::move(**done);
      } else {
        err = std::move(done->error());
      }
    }
    // Whether another attempt is allowed depends on both the command type and the error, since
    // repeating a command that Blender may already have run could apply it twice.
    if (!blender::connection::may_retry_delivery(command.type, err)) {
      log::warn(kLogTarget, "[blender] bridge command failed: {}", err.message);
      co_return terminal_bridge_response(command.type, err);
    }
    log::warn(kLogTarget, "[blender] dropping stale TCP stream: {}", err.message);
    stream.reset();
  }

  Clock::duration delay = kFirstReconnectDelay;
  std::optional<DeliveryPhase> last_phase;
  for (;;) {
    Clock::duration remaining = saturating_sub(budget, elapsed());
    if (remaining == Clock::duration::zero()) {
      // Reached when the budget ran out between attempts, for instance during a pause. The phase
      // of the last failed attempt is reported, or connect when this loop has made none.
      DeliveryError err = exhausted_after(last_phase.value_or(DeliveryPhase::connect));
      log::warn(kLogTarget, "[blender] {}", err.message);
      co_return terminal_bridge_response(command.type, err);
    }
    auto progress = blender::connection::new_progress();
    auto done = co_await within(blender::connection::connect_handshake_deliver(config, command, progress), remaining);
    DeliveryError err;
    if (!done) {
      err = exhausted_after(progress->phase());
    } else if (*done) {
      // The new stream is kept for the next command, which then skips the connection and
      // handshake.
      guard->cached_stream = std::move((*done)->stream);
      co_return std::move((*done)->response);
    } else {
      err = std::move(done->error());
    }
    remaining = saturating_sub(budget, elapsed());
    // A pause that would use up the rest of the budget is not begun: with 3s left and a delay of
    // 4s the caller gets the real error now and not a budget error 3s later.
    if (!blender::connection::may_retry_delivery(command.type, err) || remaining <= delay) {
      log::warn(kLogTarget, "[blender] terminal bridge failure: {}", err.message);
      co_return terminal_bridge_response(command.type, err);
    }
    log::warn(kLogTarget, "[blender] transient connect/handshake error after {}, retrying in {}: {}",
              duration_text(elapsed()), duration_text(delay), err.message);
    co_await platform::async::sleep(delay);
    // Doubles after each pause up to the cap, so the first pause is kFirstReconnectDelay itself.
    delay = std::min<Clock::duration>(delay * 2, kMaxReconnectDelay);
    last_phase = err.phase;
  }
}

awaitable<BlenderResponse> forward(SharedBlenderConnection shared, BlenderCommand command) {
  auto guard = co_await shared->conn.lock_for(kLockWait);
  if (!guard) co_return bridge_busy_response(*shared);
  // The budget bounds how long the lock is held, the guard's wait included.
  const Clock::time_point acquired_at = platform::async::now();
  auto refusal = co_await blender::managed_admission::managed_legacy_guard(**guard);
  if (refusal) {
    release_delivery_lock(*guard, *shared);
    co_return std::move(*refusal);
  }
  BlenderResponse reply = co_await forward_locked(*guard, command, acquired_at);
  // Called on each path that holds the lock, and not left to the guard alone, because it also
  // closes the contention episode.
  release_delivery_lock(*guard, *shared);
  co_return reply;
}

awaitable<http::Response> handle(http::Request& request, SharedBlenderConnection shared,
                                 http_server::SceneTouchedFlag scene_touched, http_server::RecipeBuffer recipe_buffer,
                                 blender_render::TrustedBlenders trusted) {
  // Only the web interface (which always sends its Origin) and in-process
  // callers use this route; a local program without an Origin is refused.
  auto gate = cors::origin_gate(request, cors::MissingOrigin::refuse, &cors::capture_denied_cors_origin);
  if (auto* answer = std::get_if<http::Response>(&gate)) co_return std::move(*answer);
  // When the gate lets the request through, it yields the origin that each later answer repeats in
  // its CORS header, error answers included; without it a browser would hide the answer from the
  // page.
  std::optional<std::string> origin = std::get<std::optional<std::string>>(std::move(gate));

  if (request.method != "POST") co_return json_error(405, "Use POST /v1/blender", origin);

  auto body = co_await http::read_body(request, kBodyLimit);
  if (!body) co_return json_error(body.error().status, std::move(body.error().message), origin);

  auto parsed = BlenderCommand::parse(*body);
  if (!parsed) co_return json_error(400, fmt::format("Invalid command JSON: {}", parsed.error()), origin);
  BlenderCommand command = std::move(*parsed);

  if (command.type == "plugin_call") {
    co_return json_error(400, "plugin_call must use POST /v1/plugins/<id>", origin);
  }
  // Declared at this level so that the generated file lives until the coroutine ends, past the
  // delivery and the embedding that reads it.
  std::optional<GeneratedScreenshot> generated;
  if (command.type == "get_viewport_screenshot") {
    auto prepared = prepare_screenshot(command);
    if (!prepared) {
      // From here on, failures are answered with status 200 and an error inside the JSON body; the
      // 4xx codes above are for requests that are malformed or not allowed.
      co_return json_response(
          200,
          BlenderResponse::error_reply(fmt::format("Failed to create the screenshot folder: {}", prepared.error())),
          origin);
    }
    if (*prepared) generated.emplace(std::move(**prepared));
  }
  if (command.type == "render_preview") {
    // Rendered in a hidden Blender: the connection lock is held only for the scene copy.
    co_return json_response(
        200, co_await blender_render::render_preview(std::move(command), shared, std::move(trusted)), origin);
  }

  auto guard = co_await shared->conn.lock_for(kLockWait);
  if (!guard) co_return json_response(200, bridge_busy_response(*shared), origin);
  const Clock::time_point acquired_at = platform::async::now();
  auto refusal = co_await blender::managed_admission::managed_legacy_guard(**guard);
  if (refusal) {
    release_delivery_lock(*guard, *shared);
    co_return json_response(200, *refusal, origin);
  }
  // The flag is set and the recipe entry added before delivery, so a command that fails on the way
  // is recorded too, while one turned away as busy or refused is not.
  if (scene_touched) scene_touched->exchange(true, std::memory_order_acq_rel);
  buffer_variation_recipe_command(recipe_buffer, command);
  BlenderResponse reply = co_await forward_locked(*guard, command, acquired_at);
  // Released before the screenshot work below, so that reading and transcoding an image does not
  // keep other commands waiting.
  release_delivery_lock(*guard, *shared);

  if (command.type == "get_viewport_screenshot" && reply.status == "success" && reply.result &&
      reply.result->is_object()) {
    // Transcoding an image is heavy work: keep it off the runtime's workers.
    if (auto rt = platform::async::Handle::try_current()) {
      // The job owns the result and a copy of the params, so it holds no references into this
      // coroutine while it runs on another thread.
      auto job = rt->spawn_blocking([result = std::move(*reply.result), params = command.params]() mutable {
        post_process_screenshot(result, params);
        return result;
      });
      auto done = co_await job.join();
      if (done) reply.result = std::move(*done);
    } else {
      // Without a current runtime there is nowhere to hand the work, so it runs in place.
      post_process_screenshot(*reply.result, command.params);
    }
  }
  co_return json_response(200, reply, origin);
}

// Returns the reason why a screenshot may not be embedded, or nothing when it may. The path comes
// from Blender's reply, so it must equal the requested filepath and also be a generated-style PNG
// name inside the temporary folder. A caller who named some other file therefore gets the reply
// without an image.
std::optional<std::string_view> screenshot_refusal(const json& result, const json& params) {
  auto path_it = result.find("path");
  if (path_it == result.end() || !path_it->is_string()) return "path_missing";
  const json* filepath = params.is_object() && params.contains("filepath") ? &params["filepath"] : nullptr;
  if (filepath == nullptr || !filepath->is_string()) return "filepath_missing";
  const std::string& path = path_it->get_ref<const std::string&>();
  if (path != filepath->get_ref<const std::string&>()) return "path_mismatch";
  if (path.empty() || path[0] != '/') return "path_not_absolute";
  fs::path p(path);
  fs::path normal;
  for (const auto& part : p) {
    // Parent components are refused and not resolved, because removing them from the text can give
    // a different file than the system would open when a link lies on the way. Plain "." parts are
    // dropped: /tmp/./a.png becomes /tmp/a.png.
    if (part == "..") return "path_has_relative_component";
    if (part == "." || part.empty()) continue;
    normal /= part;
  }
  if (!under(normal, system_temp_folder().lexically_normal())) return "path_outside_temp";
  std::string name = normal.filename().string();
  if (name.empty() || !utf8::valid(name) || !name.starts_with("blender_viewport_") || !name.ends_with(".png")) {
    return "path_not_generated";
  }
  std::error_code ec;
  // symlink_status does not follow a link in the last component, which lets the next test see the
  // link itself.
  auto status = fs::symlink_status(normal, ec);
  if (ec) return "metadata_error";
  if (fs::is_symlink(status)) return "path_symlink";
  if (!fs::is_regular_file(status)) return "path_not_file";
  return std::nullopt;
}

// Only a regular file of ours is read; any other is "read_error".
void embed_png(json& result, const std::string& path, bool lossless, std::string_view provenance,
               std::string_view resized) {
  constexpr std::size_t kMaxEmbedded = 8'388'608;
  // One descriptor from the check to the last byte: a name that changes
  // between a look and a read cannot put another file in its place. Not
  // blocking, so that a planted FIFO cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return mark_screenshot_not_embedded(result, "read_error");
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // fstat asks about the opened file, not the name, so the answer holds for the bytes read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return mark_screenshot_not_embedded(result, "read_error");
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxEmbedded) {
    return mark_screenshot_not_embedded(result, "screenshot_too_large");
  }
  // One byte more than the limit: the file may grow after the size check, and filling that extra
  // byte proves it too large without reading the rest.
  std::string bytes(kMaxEmbedded + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    // A signal can interrupt a read before it delivers data; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return mark_screenshot_not_embedded(result, "read_error");
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  if (bytes.size() > kMaxEmbedded) return mark_screenshot_not_embedded(result, "screenshot_too_large");
  // The eight-byte PNG signature is tested on the content, since the .png name proves nothing
  // about it. A shorter or empty file fails here as well.
  if (!bytes.starts_with("\x89PNG\r\n\x1a\n")) return mark_screenshot_not_embedded(result, "not_png");
  auto image = screenshot_transport::transport_image_from_png(bytes, lossless);
  // A failed transcode is reported but does not stop the embedding; the image in its transport
  // form still goes into the reply below.
  if (image.is_transcode_failure()) {
    logging::sentry_init::capture_handled_warning("blender_bridge", "screenshot_transcode_failed",
                                                  *image.png_kept_reason);
  }
  // Width and height come from Blender's reply and serve only the log line; a missing or
  // non-integer value is shown as -1.
  auto int_member = [&](const char* name) -> std::string {
    auto it = result.find(name);
    return it != result.end() && it->is_number_integer() ? std::to_string(it->get<std::int64_t>()) : "-1";
  };
  log::info(kLogTarget,
            "[blender] screenshot_embedded diagnostic_schema=payload_bytes_v1 provenance={} file_bytes={} "
            "data_url_bytes={} width={} height={} resized={} transport_format={} transport_bytes={} "
            "transport_quality={} png_kept_reason={}",
            provenance, bytes.size(), image.data_url.size(), int_member("width"), int_member("height"), resized,
            image.format, image.bytes, image.quality ? std::to_string(*image.quality) : "-",
            image.png_kept_reason.value_or("-"));
  result["image_data_url"] = std::move(image.data_url);
}

void mark_screenshot_not_embedded(json& result, std::string_view reason) {
  log::warn(kLogTarget, "[blender] screenshot_not_embedded diagnostic_schema=payload_bytes_v1 reason={}", reason);
  logging::sentry_init::capture_handled_warning("blender_bridge", "screenshot_not_embedded", reason);
  // The reply keeps its success status: the screenshot command itself worked, and these two
  // members tell the client why no image_data_url came with it.
  result["image_embedded"] = false;
  result["image_embed_reason"] = reason;
}

}  // namespace app_lib::core::server::blender_route
