/*
 * Sends checkpoint commands to Blender over the shared connection and turns each reply into a
 * value or an error text. The named operations go through send(), except the capture, which calls
 * send_with_diagnostics() directly to learn the kind of failure. That function holds the
 * connection lock for the whole exchange: it tests whether the port can be reached, asks the
 * managed guard, tries the cached stream and then, if allowed, a new one. A stream goes back into
 * the shared state after a complete exchange, and every way out releases the lock through
 * release().
 */
#include "src/core/checkpoints/bridge.h"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/facts/facts.h"
#include "src/core/blender/connection_lock.h"
#include "src/core/blender/managed_admission.h"
#include "src/core/blender/managed_status.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/utf8.h"

namespace app_lib::core::checkpoints::bridge {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using nlohmann::json;

namespace {

void breadcrumb(std::string text) { logging::sentry::add_info_breadcrumb("checkpoints.bridge", std::move(text)); }

std::string_view phase_name(blender::connection::DeliveryPhase phase) {
  using P = blender::connection::DeliveryPhase;
  switch (phase) {
    case P::serialize: return "Serialize";
    case P::connect: return "Connect";
    case P::handshake: return "Handshake";
    case P::write: return "Write";
    case P::read: return "Read";
  }
  // Reached for a value outside the enum, so the log line still gets a name.
  return "Serialize";
}

// The lock is released, and a contention episode another caller reported ends with it.
void release(blender::ConnectionLock<blender::types::BlenderConnectionState>::Guard& guard,
             blender::types::SharedBlenderConnectionState& shared) {
  guard.unlock();
  shared.contention_reported.exchange(false, std::memory_order_acq_rel);
}

// For a reply that did arrive. A failure counts as blender_error unless its text is one that the
// classifier knows; on success the cause is left alone.
std::expected<json, std::string> unwrap_delivered(const blender::types::BlenderResponse& reply,
                                                  CaptureFailureCause& cause) {
  auto result = unwrap_response(reply);
  if (!result) cause = classify_capture_failure(result.error(), CaptureFailureCause::blender_error);
  return result;
}

// A text of nothing but blanks counts as no text, the same as a value of another type.
std::optional<std::string> trimmed_text(const json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string t(utf8::trim(v.get<std::string>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// The user's documents folder as the desktop names it, else none.
fs::path documents_dir() { return platform::facts::user_dir("XDG_DOCUMENTS_DIR").value_or(fs::path()); }

// Why the bridge port cannot be reached, when it plainly cannot: nothing
// listens there (or only another account's listener), so no Blender of ours
// runs and no managed work can be interleaved with. The managed guard would
// instead keep asking until the process scan has shown Blender absent for
// ten seconds and answer with its own code; the connect failure tells the
// user what to start. With a reservation held, or a cached connection that is
// still usable, the guard decides as always. Whether a listener of ours is
// there is read from the kernel's table, so a Blender that listens sees no
// connection before the exchange's own; only when none is there is a connect
// tried, for its reason, and one that opens after all (a Blender that began
// listening just now) is handed on to the exchange.
awaitable<std::expected<std::optional<blender::connection::Stream>, std::string>> unreachable_bridge(
    blender::types::BlenderConnectionState& state) {
  namespace conn = blender::connection;
  using Early = std::optional<conn::Stream>;
  // An empty Early means go on without a stream. With no admission state, with admission switched
  // off or with a reservation held, the choice is left to the guard.
  if (!state.admission || !state.admission->enabled || state.admission->reservation) co_return Early();
  if (state.cached_stream) {
    // The stream is handed over and comes back only if it can still be used, so a dead one is
    // dropped from the shared state here.
    state.cached_stream = conn::reusable_cached_stream(std::move(state.cached_stream), "[checkpoints]");
    if (state.cached_stream) co_return Early();
  }
  auto looking = conn::bridge_listener_is_ours(state.config);
  const bool ours = co_await std::move(looking);
  if (ours) co_return Early();
  auto connecting = conn::connect(state.config);
  auto opened = co_await std::move(connecting);
  if (opened) co_return Early(std::move(*opened));
  // A connect that timed out may still reach a Blender that is slow to accept.
  if (!opened.error().starts_with("Cannot reach Blender at ")) co_return Early();
  co_return std::unexpected(std::move(opened.error()));
}

}  // namespace

std::string_view cause_tag(CaptureFailureCause cause) {
  switch (cause) {
    case CaptureFailureCause::delivery_uncertain: return "delivery_uncertain";
    case CaptureFailureCause::blender_error: return "blender_error";
    case CaptureFailureCause::connect_failed: return "connect_failed";
    case CaptureFailureCause::timeout: return "timeout";
    case CaptureFailureCause::other: return "other";
  }
  return "other";
}

// Works on the exact wording: two messages are matched by their beginning, the other two as a
// whole. Rewording one of them where it is produced changes the cause to the fallback without any
// error.
CaptureFailureCause classify_capture_failure(std::string_view message, CaptureFailureCause fallback) {
  if (message == "blender_delivery_uncertain") return CaptureFailureCause::delivery_uncertain;
  if (message.starts_with("Connection to Blender at ") || message.starts_with("Blender response timed out after ") ||
      message == "Send to Blender timed out")
    return CaptureFailureCause::timeout;
  return fallback;
}

CaptureFailureCause cause_from_delivery(const blender::connection::DeliveryError& error) {
  // The phase goes before the text: if it has a delivery label, the result is delivery_uncertain
  // even when the message speaks of a timeout.
  if (blender::connection::delivery_label(error.phase)) return CaptureFailureCause::delivery_uncertain;
  return classify_capture_failure(error.message, CaptureFailureCause::other);
}

// Returns the error's message unchanged. For an uncertain delivery it first logs a warning and
// reports the event, so it should be called once for each failure that is final.
std::string terminal_error(const blender::types::BlenderCommand& command,
                           const blender::connection::DeliveryError& error) {
  if (blender::connection::delivery_label(error.phase)) {
    const auto type = blender::types::BlenderCommand::telemetry_type(command.type);
    log::warn(kLogTarget, "[checkpoints-bridge] delivery_uncertain command={} phase={}", type, phase_name(error.phase));
    const auto tags = error.telemetry_tags(type);
    logging::sentry_init::capture_handled_error_with_context("checkpoints_bridge", "delivery_uncertain", std::nullopt,
                                                             nullptr, &tags);
  }
  return error.message;
}

// The cause is written on failure only, so the caller sets a starting value. It is a reference
// used across suspensions and must live until the coroutine ends.
awaitable<std::expected<json, std::string>> send_with_diagnostics(blender::types::SharedBlenderConnection shared,
                                                                  std::string type, json params,
                                                                  CaptureFailureCause& cause) {
  namespace conn = blender::connection;
  const blender::types::BlenderCommand command{std::move(type), std::move(params)};
  // No time limit on the wait: the exchange's own limits end it.
  auto guard = co_await shared->conn.lock();
  auto checking = unreachable_bridge(*guard);
  auto early = co_await std::move(checking);
  if (!early) {
    // The lock is released before the cause is set and the error returned, here and on the later
    // ways out, so another caller can go ahead.
    release(guard, *shared);
    cause = CaptureFailureCause::connect_failed;
    co_return std::unexpected(std::move(early.error()));
  }
  auto refusal = co_await blender::managed_admission::managed_legacy_guard(*guard);
  if (refusal) {
    release(guard, *shared);
    // The guard answers with a whole reply, which is unwrapped like one from Blender. If it
    // reports success, its result is this call's result and nothing is sent.
    auto refused = unwrap_response(*refusal);
    if (refused) co_return refused;
    cause = classify_capture_failure(refused.error(), CaptureFailureCause::other);
    co_return refused;
  }
  const blender::types::BlenderConfig config = guard->config;
  // Moved out of the shared state, which then holds no stream during the exchange. A failure
  // therefore cannot leave a broken stream behind for the next caller.
  auto stream = conn::reusable_cached_stream(std::move(guard->cached_stream), "[checkpoints]");
  if (stream) {
    auto progress = conn::new_progress();
    auto delivering = conn::deliver_command(*stream, config, command, progress);
    auto done = co_await std::move(delivering);
    if (done) {
      guard->cached_stream = std::move(stream);
      release(guard, *shared);
      co_return unwrap_delivered(*done, cause);
    }
    stream.reset();
    // Blender may have received the command before the stream failed, and sending it again could
    // run it twice. When a second try is not allowed, the first error is final.
    if (!conn::may_retry_delivery(command.type, done.error())) {
      release(guard, *shared);
      cause = cause_from_delivery(done.error());
      co_return std::unexpected(terminal_error(command, done.error()));
    }
    log::warn(kLogTarget, "[checkpoints] dropping stale Blender stream: {}", done.error().message);
  }
  std::expected<conn::Stream, std::string> opened = std::unexpected(std::string());
  // A stream opened by the reachability test is used here instead of connecting a second time.
  if (*early) {
    opened = std::move(**early);
  } else {
    auto connecting = conn::connect(config);
    opened = co_await std::move(connecting);
  }
  if (!opened) {
    release(guard, *shared);
    cause = classify_capture_failure(opened.error(), CaptureFailureCause::connect_failed);
    co_return std::unexpected(std::move(opened.error()));
  }
  // A new connection shakes hands before its first command. A stream cached by this function has
  // done so already.
  auto shaking = conn::do_handshake(**opened, config);
  auto shaken = co_await std::move(shaking);
  if (!shaken) {
    release(guard, *shared);
    cause = classify_capture_failure(shaken.error(), CaptureFailureCause::other);
    co_return std::unexpected(std::move(shaken.error()));
  }
  auto progress = conn::new_progress();
  auto delivering = conn::deliver_command(**opened, config, command, progress);
  auto done = co_await std::move(delivering);
  if (done) {
    // Kept even if Blender answers with an error, because the exchange itself was complete and the
    // stream is ready for the next command.
    guard->cached_stream = std::move(*opened);
    release(guard, *shared);
    co_return unwrap_delivered(*done, cause);
  }
  // This was the attempt on a new connection, so there is no further retry and the stream is
  // closed with the local variable.
  release(guard, *shared);
  cause = cause_from_delivery(done.error());
  co_return std::unexpected(terminal_error(command, done.error()));
}

awaitable<std::expected<json, std::string>> send(blender::types::SharedBlenderConnection shared, std::string type,
                                                 json params) {
  // Lives in this coroutine's frame until the inner call is done, which keeps the reference valid.
  CaptureFailureCause discarded = CaptureFailureCause::other;
  auto op = send_with_diagnostics(std::move(shared), std::move(type), std::move(params), discarded);
  co_return co_await std::move(op);
}

// Success without a result gives null. Otherwise message comes before error, and a fixed text is
// used when the reply has neither.
std::expected<json, std::string> unwrap_response(const blender::types::BlenderResponse& reply) {
  if (reply.status == "success") return reply.result.value_or(json(nullptr));
  if (reply.message) return std::unexpected(*reply.message);
  if (reply.error) return std::unexpected(*reply.error);
  return std::unexpected(std::string("Blender command failed"));
}

BlenderInfo info_from_result(const json& result) {
  BlenderInfo info;
  if (!result.is_object()) return info;
  if (auto it = result.find("process_id"); it != result.end())
    info.process_id = blender::managed_status::as_unsigned(*it);
  // If blend_filepath is present it decides alone, even when blank: an empty blend_filepath beside
  // a filepath of /a.blend gives no path.
  if (auto it = result.find("blend_filepath"); it != result.end()) {
    info.blend_path = trimmed_text(*it);
  } else if (auto f = result.find("filepath"); f != result.end()) {
    info.blend_path = trimmed_text(*f);
  }
  if (auto it = result.find("blender_version_string");
      it != result.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    info.blender_version = it->get<std::string>();
  }
  // Derived from the cleaned path, so a blank one counts as an unsaved name.
  info.has_blend_path = info.blend_path.has_value();
  // A value that is not a boolean leaves the default in place.
  if (auto it = result.find("is_saved"); it != result.end() && it->is_boolean()) info.is_saved = it->get<bool>();
  return info;
}

awaitable<std::expected<BlenderInfo, std::string>> get_blender_info(blender::types::SharedBlenderConnection shared) {
  breadcrumb("get_info");
  auto op = send(std::move(shared), "get_blender_info", json::object());
  auto result = co_await std::move(op);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return info_from_result(*result);
}

awaitable<std::expected<void, std::string>> save_mainfile(blender::types::SharedBlenderConnection shared) {
  breadcrumb("save_mainfile");
  auto op = send(std::move(shared), "save_mainfile", json::object());
  auto result = co_await std::move(op);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::expected<void, std::string>();
}

awaitable<std::expected<void, std::string>> save_as_mainfile(blender::types::SharedBlenderConnection shared,
                                                             fs::path target) {
  breadcrumb("save_as_mainfile");
  const std::string text = target.string();
  // The path travels inside JSON, whose writer throws on bytes that are not UTF-8, so such a path
  // is refused before anything is sent. The error shows a repaired form of it.
  if (!utf8::valid(text)) {
    std::string why = "blend path is not valid UTF-8: " + utf8::lossy(text);
    co_return std::unexpected(std::move(why));
  }
  json params = json::object();
  params["filepath"] = text;
  auto op = send(std::move(shared), "save_as_mainfile", std::move(params));
  auto result = co_await std::move(op);
  if (!result) co_return std::unexpected(std::move(result.error()));
  std::error_code ec;
  // Blender's word is not enough: the file has to be there. A lookup that fails counts as no file
  // instead of throwing.
  if (!fs::exists(target, ec)) {
    std::string why = "Blender reported success but no file was written to " + text;
    co_return std::unexpected(std::move(why));
  }
  co_return std::expected<void, std::string>();
}

awaitable<std::expected<std::optional<std::uint64_t>, std::string>> revert_mainfile_if_project(
    blender::types::SharedBlenderConnection shared, fs::path expected) {
  const std::string text = expected.string();
  // Without a usable path Blender could not tell which project is meant, so nothing is sent.
  if (!utf8::valid(text) || utf8::trim(text).empty())
    co_return std::unexpected(std::string("restore_project_unavailable"));
  breadcrumb("revert_mainfile_if_project");
  json params = json::object();
  params["expected_filepath"] = text;
  auto op = send(std::move(shared), "revert_mainfile_if_project", std::move(params));
  auto result = co_await std::move(op);
  if (!result) co_return std::unexpected(std::move(result.error()));
  const json& r = *result;
  // The value must be the boolean true; a 1, a text or an absent member is treated as a failed
  // reload although the command itself succeeded.
  if (!r.is_object() || !r.contains("reverted") || r["reverted"] != json(true))
    co_return std::unexpected(std::string("restore_reload_failed"));
  std::optional<std::uint64_t> missing;
  // A reply without this member still counts as a good reload, and the caller gets no number
  // rather than zero.
  if (auto it = r.find("missing_external_images"); it != r.end()) missing = blender::managed_status::as_unsigned(*it);
  co_return missing;
}

json capture_params_json(const CaptureParams& p) {
  json params = json::object();
  params["expected_filepath"] = p.expected_path;
  // The two optional members are sent as null when unset, so the command has the same set of
  // members each time.
  params["expected_process_id"] = p.expected_process_id ? json(*p.expected_process_id) : json(nullptr);
  params["managed_filepath"] = p.managed_path ? json(*p.managed_path) : json(nullptr);
  params["staged_path"] = p.staged_path.string();
  params["scene_graph_path"] = p.scene_graph_path.string();
  params["thumbnail_path"] = p.thumbnail_path.string();
  params["current_view"] = p.current_view;
  return params;
}

awaitable<std::expected<json, std::string>> capture_checkpoint_with_diagnostics(
    blender::types::SharedBlenderConnection shared, CaptureParams params, CaptureFailureCause& cause) {
  auto op = send_with_diagnostics(std::move(shared), "capture_checkpoint", capture_params_json(params), cause);
  co_return co_await std::move(op);
}

std::optional<fs::path> managed_untitled_blend_path() {
  fs::path base = documents_dir();
  if (base.empty()) base = platform::facts::home_dir();
  // With neither a documents nor a home folder there is no place to suggest.
  if (base.empty()) return std::nullopt;
  const fs::path folder = base / "Quorrel";
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path candidate = folder / "Untitled Scene.blend";
  // Counts up until a name is free: Untitled Scene.blend, then Untitled Scene 2.blend, then 3. The
  // folder is created but the file is not, so a second call before saving gives the same name.
  for (unsigned n = 2; fs::exists(candidate, ec); ++n) {
    candidate = folder / fmt::format("Untitled Scene {}.blend", n);
  }
  return candidate;
}

}  // namespace app_lib::core::checkpoints::bridge
