/*
 * Asks Blender over the bridge for a scene thumbnail, then turns the reply into a captured
 * screenshot or a failure kind. capture_screenshot reserves a temporary path, sends the command,
 * checks that a file appeared and passes the outcome to finish_screenshot_capture, which logs and
 * reports it. Replies go through parse_thumbnail_capture, and current-view ones also through
 * validate_current_view_capture; errors travel as text whose prefix finish_failure reads back into
 * a kind. The label functions reduce strategy names and reasons from the extension to a fixed
 * vocabulary for those messages. Two process-wide atomics are shared between captures: the
 * sequence behind temporary names and the latch that limits fall-through reports.
 */
#include "src/core/checkpoints/thumbnail.h"

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "src/core/checkpoints/bridge.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/report_memory.h"
#include "src/core/utf8.h"

namespace app_lib::core::checkpoints::thumbnail {

namespace fs = std::filesystem;
namespace paths = vorn::engine::paths;
using boost::asio::awaitable;
using nlohmann::json;

namespace {

// Indexed by ThumbnailCaptureFailure, so the order must match the enum exactly. as_str reads by
// enum value and finish_failure casts a matching index back to the enum; reordering one side alone
// would give every moved kind a wrong name.
constexpr std::array<std::string_view, 16> kFailureTexts = {
    "ambiguous_viewport",      "viewport_unavailable",     "invalid_viewport_context", "invalid_output_path",
    "capture_target_exists",   "screenshot_failed",        "screenshot_cancelled",     "screenshot_no_output",
    "screenshot_invalid_png",  "screenshot_decode_failed", "screenshot_resize_failed", "unsupported_addon",
    "invalid_acknowledgement", "not_color_managed",        "transport_failed",         "legacy_capture_failed",
};
// thumbnail_strategy_label returns views of these literals, so a strategy missing here shows up as
// "unknown" in logs and is dropped from failure lists.
constexpr std::array<std::string_view, 4> kStrategies = {"_thumbnail_viewport_screenshot", "_thumbnail_offscreen_gpu",
                                                         "_thumbnail_render_opengl", "_thumbnail_camera_render"};
// First words that thumbnail_reason_label accepts as a measured verdict, which may be followed by
// key=value metrics from kMetricKeys.
constexpr std::array<std::string_view, 5> kReasonWords = {"near_black", "uniform", "flat", "transparent",
                                                          "load_failed"};
constexpr std::array<std::string_view, 5> kMetricKeys = {"mean_luma", "max_channel_spread", "alpha_min", "alpha_max",
                                                         "structured_samples"};
constexpr std::string_view kRenderFailedPrefix = "scene thumbnail render failed: ";

// Forms the low half of the temporary-file nonce, so two captures in the same millisecond still
// get different numbers.
std::atomic<std::uint64_t> g_capture_temp_sequence{0};
// Set by the first fall-through report; later fall-throughs are still logged but send no further
// report until the latch is cleared.
std::atomic<bool> g_fallthrough_reported{false};
// The initialiser matters, not the value: it registers the hook during static initialisation. Once
// the hook has run, the next fall-through is reported again.
[[maybe_unused]] const bool kThumbnailReportsForgettable =
    report_memory::on_forget([] { g_fallthrough_reported = false; });

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  for (auto w : list)
    if (w == word) return true;
  return false;
}

// A missing key and a value of another type give the same result, so callers can't tell them
// apart.
std::optional<std::string> text_of(const json& report, const char* key) {
  auto it = report.find(key);
  if (it == report.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts integers only, so 600.0 counts as absent. A non-negative number may still be stored as
// signed when the JSON was built in code, hence the second branch, which refuses negatives instead
// of letting -1 wrap to a huge value.
std::optional<std::uint64_t> unsigned_of(const json& report, const char* key) {
  auto it = report.find(key);
  if (it == report.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// Values past 32 bits become absent instead of being truncated: 4294967296 would otherwise turn
// into 0.
std::optional<std::uint32_t> u32_of(const json& report, const char* key) {
  auto v = unsigned_of(report, key);
  if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Lower-cases the digits so that the same hash compares equal whichever case the extension wrote.
// A wrong length or one non-hex character discards the whole value.
std::optional<std::string> view_hash_of(const json& report) {
  auto text = text_of(report, "view_hash");
  if (!text || text->size() != 16) return std::nullopt;
  for (char& c : *text) {
    // The cast to unsigned char is needed because isxdigit and tolower have undefined behaviour
    // for negative char values, which non-ASCII bytes can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// Splits on runs of whitespace. The views point into `text`, so they are valid only while its
// characters are.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t b = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Trailing whitespace leaves i equal to b at the end of the text; without this test "flat "
    // would yield an extra empty word.
    if (i > b) out.push_back(text.substr(b, i - b));
  }
  return out;
}

// The whole text must be one number: "0.5x" stops strtod early and is refused. strtod also accepts
// "nan" and "inf", which the isfinite test removes.
std::optional<double> finite_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // strtod needs a terminating zero, which a string_view cut from the middle of a reason doesn't
  // have.
  const std::string s(text);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The separators let one function serve both messages: ": " and "" give "label: reason", while "
// (" and ")" give "label (reason)". Names and reasons pass through the label functions, so raw
// extension text isn't copied in.
std::string attempts_text(const std::vector<ThumbnailAttempt>& attempts, std::string_view open,
                          std::string_view close) {
  std::string out;
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("{}{}{}{}", thumbnail_strategy_label(attempts[i].name), open,
                       thumbnail_reason_label(attempts[i].reason), close);
  }
  return out;
}

// Asks the engine for project tags only when both the id and the root are known; otherwise the
// version is the single tag.
logging::sentry_init::JsonMap project_tags(const std::optional<std::string>& project_id,
                                           const std::optional<fs::path>& root) {
  if (project_id && root) return vorn::engine::VornEngine(*root).project_tags(*project_id);
  return {{"vorn-version", std::string(vorn::engine::kVornVersion)}};
}

void breadcrumb(std::string_view category, std::string text) {
  logging::sentry::Breadcrumb crumb;
  crumb.category = std::string(category);
  crumb.level = logging::sentry::Level::Info;
  crumb.message = std::move(text);
  logging::sentry::add_breadcrumb(std::move(crumb));
}

// Takes over the file and hands it on inside the result, so the PNG outlives this call. Problems
// found here are only reported; the capture still succeeds.
CapturedScreenshot finish_success(paths::TempFileGuard file, ThumbnailCapture capture,
                                  const std::optional<std::string>& project_id, const std::optional<fs::path>& root) {
  // A report with no strategy and one with an unrecognised strategy both end up as "unknown".
  const std::string label(thumbnail_strategy_label(capture.strategy.value_or("unknown")));
  std::string line =
      fmt::format("[checkpoints] thumbnail captured via {} after {} fall-through(s)", label, capture.attempts.size());
  if (!capture.attempts.empty()) line += " [" + attempts_text(capture.attempts, ": ", "") + "]";
  log::info(kLogTarget, "{}", line);
  breadcrumb("checkpoints", "thumbnail captured via " + label);
  if (!capture.attempts.empty()) {
    const std::string detail = fmt::format("winner={}; skipped={}", label, attempts_text(capture.attempts, " (", ")"));
    log::warn(kLogTarget, "[checkpoints] thumbnail capture fell through: {}", detail);
    // exchange sets the latch and returns its old value in one step, so of two captures finishing
    // together only one sees false and sends the report.
    if (!g_fallthrough_reported.exchange(true)) {
      auto tags = project_tags(project_id, root);
      tags["thumbnail-strategy"] = label;
      tags["thumbnail-fallthrough-count"] = capture.attempts.size();
      logging::sentry_init::capture_handled_warning_with_context("checkpoints", "thumbnail_capture_fell_through",
                                                                 detail, &tags, nullptr);
    }
  }
  // Compares an optional with false, so it holds only when the extension explicitly said false. An
  // absent flag isn't reported.
  if (capture.color_managed == false) {
    const auto tags = project_tags(project_id, root);
    const std::string detail =
        fmt::format("thumbnail strategy {} produced a non-colour-managed image", capture.strategy.value_or("unknown"));
    logging::sentry_init::capture_handled_error_with_context("checkpoints", "thumbnail_not_color_managed", detail,
                                                             &tags, nullptr);
  }
  return CapturedScreenshot{std::move(capture), std::move(file)};
}

// Chooses the kind, then logs and reports it. `text` is only matched against known prefixes and
// words; the detail is built from fixed phrases and labels, so unrecognised error text doesn't
// reach the log line.
ThumbnailCaptureFailure finish_failure(const std::string& text, const std::optional<std::string>& project_id,
                                       const std::optional<fs::path>& root, bool current_view) {
  ThumbnailCaptureFailure kind = ThumbnailCaptureFailure::legacy_capture_failed;
  std::string detail;
  std::string_view intent = "legacy";
  if (current_view) {
    intent = "current_view";
    // The default for a current-view error without the prefix, or with an unknown kind after it,
    // such as a connection error passed on from the bridge.
    kind = ThumbnailCaptureFailure::transport_failed;
    if (text.starts_with(kCurrentViewPrefix)) {
      const std::string_view rest = std::string_view(text).substr(kCurrentViewPrefix.size());
      // Stops at not_color_managed, so the last two kinds can't be claimed by text:
      // "legacy_capture_failed" after the prefix matches nothing and stays transport_failed.
      for (std::size_t i = 0; i <= static_cast<std::size_t>(ThumbnailCaptureFailure::not_color_managed); ++i) {
        if (kFailureTexts[i] == rest) kind = static_cast<ThumbnailCaptureFailure>(i);
      }
    }
    detail = fmt::format("capture_intent=current_view failure={}", as_str(kind));
  } else if (!text.starts_with(kRenderFailedPrefix)) {
    detail = "thumbnail capture did not complete";
  } else {
    const auto items = thumbnail_failure_context(text);
    // Empty when the text names no known strategy, in which case the generic phrase is used.
    if (items.empty()) {
      detail = "thumbnail command returned an error";
    } else {
      detail = "strategies failed: ";
      for (std::size_t i = 0; i < items.size(); ++i) detail += (i == 0 ? "" : ", ") + items[i];
    }
  }
  log::warn(kLogTarget, "[checkpoints] thumbnail capture failed: capture_intent={} failure={} detail={}", intent,
            as_str(kind), detail);
  breadcrumb("checkpoints", "thumbnail capture skipped");
  // The current-view report carries neither detail nor tags, just three fixed context entries, and
  // project_tags isn't called. The legacy branch sends both.
  if (current_view) {
    const logging::sentry_init::JsonMap context{{"diagnostic_schema", "scene_preview_v1"},
                                                {"capture_intent", "current_view"},
                                                {"capture_failure", std::string(as_str(kind))}};
    logging::sentry_init::capture_handled_error_with_context_privacy_minimal("checkpoints", "thumbnail_capture_failed",
                                                                             std::nullopt, nullptr, &context);
  } else {
    const auto tags = project_tags(project_id, root);
    logging::sentry_init::capture_handled_error_with_context("checkpoints", "thumbnail_capture_failed", detail, &tags,
                                                             nullptr);
  }
  return kind;
}

}  // namespace

// There is no range check; `kind` must be one of the declared enumerators.
std::string_view as_str(ThumbnailCaptureFailure kind) { return kFailureTexts[static_cast<std::size_t>(kind)]; }

unsigned __int128 capture_temp_nonce() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Casting a negative count to unsigned would wrap to a huge number, so a clock set before the
  // epoch gives 0 and the sequence alone tells captures apart.
  const std::uint64_t high = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  const std::uint64_t low = g_capture_temp_sequence.fetch_add(1);
  return (static_cast<unsigned __int128>(high) << 64) | low;
}

ThumbnailCapture parse_thumbnail_capture(const json& report) {
  ThumbnailCapture c;
  // An empty capture is returned here, which a later current-view validation turns into
  // unsupported_addon.
  if (!report.is_object()) return c;
  if (auto it = report.find("attempts"); it != report.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (!a.is_object()) continue;
      auto name = text_of(a, "name");
      auto reason = text_of(a, "reason");
      // An attempt needs both strings; one without a reason is dropped, so attempts.size() counts
      // complete entries only.
      if (name && reason) c.attempts.push_back({std::move(*name), std::move(*reason)});
    }
  }
  c.capture_intent = text_of(report, "capture_intent");
  c.strategy = text_of(report, "strategy");
  if (auto it = report.find("color_managed"); it != report.end() && it->is_boolean()) c.color_managed = it->get<bool>();
  c.selection_provenance = text_of(report, "selection_provenance");
  c.shading_mode = text_of(report, "shading_mode");
  c.width = u32_of(report, "width");
  c.height = u32_of(report, "height");
  c.duration_ms = unsigned_of(report, "duration_ms");
  c.view_hash = view_hash_of(report);
  return c;
}

// Checks intent, then strategy, then colour management, and the first problem decides the kind. A
// missing field means unsupported_addon, while a present but different intent or strategy means
// invalid_acknowledgement. The prefix must stay, since finish_failure needs it to recover the
// kind.
std::expected<ThumbnailCapture, std::string> validate_current_view_capture(ThumbnailCapture capture) {
  auto fail = [](std::string_view kind) {
    return std::unexpected(std::string(kCurrentViewPrefix) + std::string(kind));
  };
  if (!capture.capture_intent) return fail("unsupported_addon");
  if (*capture.capture_intent != "current_view") return fail("invalid_acknowledgement");
  if (!capture.strategy) return fail("unsupported_addon");
  if (*capture.strategy != kViewportStrategy) return fail("invalid_acknowledgement");
  if (!capture.color_managed) return fail("unsupported_addon");
  if (!*capture.color_managed) return fail("not_color_managed");
  return capture;
}

// Returns the table's own literal, not the argument, so the result stays valid after the caller's
// string is gone.
std::string_view thumbnail_strategy_label(std::string_view strategy) {
  for (auto s : kStrategies)
    if (s == strategy) return s;
  return "unknown";
}

// Keeps a known first word and its known finite metrics, and replaces free text with a fixed
// phrase. "flat alpha_max=1 size=9 alpha_min=inf" becomes "flat alpha_max=1.000000": size isn't a
// known key and inf isn't finite.
std::string thumbnail_reason_label(std::string_view reason) {
  const auto words = words_of(reason);
  if (!words.empty() && one_of(words[0], kReasonWords)) {
    std::string out(words[0]);
    for (std::size_t i = 1; i < words.size(); ++i) {
      const auto eq = words[i].find('=');
      if (eq == std::string_view::npos) continue;
      const auto key = words[i].substr(0, eq);
      if (!one_of(key, kMetricKeys)) continue;
      if (auto v = finite_number(words[i].substr(eq + 1))) out += fmt::format(" {}={:.6f}", key, *v);
    }
    return out;
  }
  if (reason == "produced blank image" || reason == "produced no file") return std::string(reason);
  if (reason.find("do_color_management unsupported") != std::string_view::npos)
    return "do_color_management unsupported";
  return "strategy failed";
}

// Expects "strategy: reason" pieces joined by "; " after the prefix. A reason that itself contains
// "; " is cut there, and its tail is dropped unless it begins with a known strategy and a colon.
std::vector<std::string> thumbnail_failure_context(std::string_view text) {
  std::vector<std::string> items;
  if (!text.starts_with(kRenderFailedPrefix)) return items;
  std::string_view rest = text.substr(kRenderFailedPrefix.size());
  for (;;) {
    const auto cut = rest.find("; ");
    const std::string_view piece = rest.substr(0, cut);
    if (const auto colon = piece.find(": "); colon != std::string_view::npos) {
      const auto label = thumbnail_strategy_label(piece.substr(0, colon));
      if (label != "unknown")
        items.push_back(fmt::format("{} ({})", label, thumbnail_reason_label(piece.substr(colon + 2))));
    }
    // Has to come before the next substr: npos + 2 wraps round to 1, which would restart the scan
    // one character into the last piece.
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 2);
  }
  return items;
}

std::expected<CapturedScreenshot, ThumbnailCaptureFailure> finish_screenshot_capture(
    paths::TempFileGuard file, std::expected<ThumbnailCapture, std::string> outcome,
    const std::optional<std::string>& project_id, const std::optional<fs::path>& root, bool current_view) {
  if (outcome) return finish_success(std::move(file), std::move(*outcome), project_id, root);
  // `file` goes when this returns, and the PNG with it.
  return std::unexpected(finish_failure(outcome.error(), project_id, root, current_view));
}

// Parameters are taken by value, so they live in the coroutine frame and stay valid across the
// co_await.
awaitable<std::optional<CapturedScreenshot>> capture_screenshot(blender::types::SharedBlenderConnection shared,
                                                                fs::path root, std::optional<std::string> project_id,
                                                                bool current_view) {
  vorn::engine::prepare_tmp_dir(root);
  // The guard exists before the command is sent, so a leave by error or exception also removes
  // whatever was written to the path.
  paths::TempFileGuard file(paths::thumbnail_temp_path(root, project_id.value_or("preview"), capture_temp_nonce()));
  const std::string text = file.path().string();
  // A placeholder; each path below assigns the real outcome before it is used.
  std::expected<ThumbnailCapture, std::string> outcome = std::unexpected(std::string());
  std::error_code ec;
  if (current_view) {
    breadcrumb("checkpoints.bridge", "get_scene_thumbnail_current_view");
    // JSON text must be UTF-8, and nlohmann::json throws by default when it serialises an invalid
    // string. Checking first turns that into an ordinary failure.
    if (!utf8::valid(text)) {
      outcome = std::unexpected(std::string(kCurrentViewPrefix) + "invalid_output_path");
    } else {
      json params = json::object();
      params["filepath"] = text;
      params["max_size"] = 800;
      params["capture_intent"] = "current_view";
      auto op = bridge::send(shared, "get_scene_thumbnail", std::move(params));
      auto reply = co_await std::move(op);
      // The bridge's error is passed on unchanged, so a kind that the extension put after the
      // current-view prefix reaches finish_failure intact.
      if (!reply)
        outcome = std::unexpected(std::move(reply.error()));
      else if (!fs::exists(file.path(), ec))
        outcome = std::unexpected(std::string(kCurrentViewPrefix) + "screenshot_no_output");
      else
        outcome = validate_current_view_capture(parse_thumbnail_capture(*reply));
    }
  } else {
    // The legacy request sends no capture_intent, and its reply is parsed but not validated, so a
    // missing strategy or colour flag is accepted.
    breadcrumb("checkpoints.bridge", "get_scene_thumbnail");
    if (!utf8::valid(text)) {
      outcome = std::unexpected("thumbnail path is not valid UTF-8: " + utf8::lossy(text));
    } else {
      json params = json::object();
      params["filepath"] = text;
      params["max_size"] = 800;
      auto op = bridge::send(shared, "get_scene_thumbnail", std::move(params));
      auto reply = co_await std::move(op);
      if (!reply)
        outcome = std::unexpected(std::move(reply.error()));
      else if (!fs::exists(file.path(), ec))
        outcome = std::unexpected("Blender reported success but no thumbnail was written to " + text);
      else
        outcome = parse_thumbnail_capture(*reply);
    }
  }
  // Every path that gets here goes through this one call, which does the logging and reporting;
  // the caller of a failed capture just receives none.
  auto finished = finish_screenshot_capture(std::move(file), std::move(outcome), project_id, root, current_view);
  if (!finished) co_return std::nullopt;
  co_return std::move(*finished);
}

}  // namespace app_lib::core::checkpoints::thumbnail
