/*
 * Takes one image request from origin check to saved file: the body is parsed and validated,
 * source pictures are loaded, the upstream service is called and the returned picture is stored as
 * a PNG in the chosen folder. prepare_request covers what can be refused before the upstream call,
 * and receive_and_save covers what follows a 2xx head. If that head carries a charge id, an
 * ApiSession travels along and the outcome is settled through post, as delivered or undelivered.
 * RouteClocks derives the body and save deadlines from one start time. SaveGate lets either the
 * saving worker or the deadline win, so no file appears after a timeout was answered.
 */
#include "src/core/server/media_image_request.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/http/status_text.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_text.h"
#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/ascii.h"
#include "src/core/auth/http_client.h"
#include "src/core/auth/scoped_token_session_revocation.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/server/cors.h"
#include "src/core/server/media_image_route.h"
#include "src/core/server/media_image_shrink.h"
#include "src/core/server/media_route.h"
#include "src/core/server/media_video_route.h"
#include "src/core/server/refused_requests.h"
#include "src/core/server/screenshot_transport.h"
#include "src/core/server/webp_transport_internal.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::media_image_route {

namespace pa = platform::async;
namespace fs = std::filesystem;
using boost::asio::awaitable;
using media_route::ValidatedOutputDir;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kGenerationFailed = "Image generation failed. Please try again.";
constexpr std::string_view kInvalidRequest = "Invalid image generation request.";
// Counted in characters after trimming, not in bytes: 2,000 pass and 2,001 are refused.
constexpr std::size_t kPromptCharLimit = 2'000;
// Used twice in post: as the cap on what the transfer keeps and as the cap on the body read.
constexpr std::size_t kSettleBodyLimit = 16'384;
// Largest refund count accepted from a settlement answer. A greater number is dropped, which also
// keeps the narrowing to 32 bits lossless.
constexpr std::uint32_t kRefundLimit = 100'000;
// A picture reply holds the image, its type and a few members of the
// service's own; a tree of this many values costs about a megabyte.
constexpr std::size_t kServiceImageValues = 10'000;
// The order is part of the input format: parse_request gives element i of an array body the name
// kKeys[i]. The list is also the set of names an object body may use, so adding an entry changes
// the array length that is accepted.
constexpr std::string_view kKeys[] = {"prompt", "output_dir", "source_image", "source_images", "exclude_source_sha256",
                                      "model",  "resolution", "aspect_ratio", "quality"};

// Both deadlines count from the moment handle starts, so time spent loading sources or waiting for
// the head is taken from the body read. A head that arrives at 150 s leaves 45 s for the body.
struct RouteClocks {
  Clock::time_point start;
  Clock::time_point body_deadline() const { return start + 195s; }
  Clock::time_point save_deadline() const { return start + 200s; }
  // Must be called right before the read it limits, because the second span is the time left at
  // the moment of the call: 25 s at start + 170 s, and zero, not a negative span, once 195 s have
  // passed.
  media_route::BodyTimeLimits body_timeouts() const {
    const Clock::time_point now = pa::now();
    return {60s, body_deadline() > now ? body_deadline() - now : Clock::duration::zero()};
  }
};

// Logs, captures and then builds the answer. The client sees code and message, while log_code goes
// to the log and the capture, so causes that share one public text can still be told apart.
// Account-state failures are logged but not captured.
http::Response error_response_at(std::string_view route, unsigned status, std::string_view code,
                                 std::string_view message, std::string_view log_code,
                                 std::optional<std::string_view> origin, CaptureDetails d = {},
                                 std::optional<std::uint32_t> refunded = std::nullopt) {
  media_route::log_failure(route, log_code, status, d.upstream_status);
  if (!media_route::is_account_state_failure(log_code)) capture_at(route, log_code, status, d, /*error=*/true);
  return media_route::media_error_json(status, code, message, refunded, origin);
}

http::Response error_response(unsigned status, std::string_view code, std::string_view message,
                              std::string_view log_code, std::optional<std::string_view> origin, CaptureDetails d = {},
                              std::optional<std::uint32_t> refunded = std::nullopt) {
  return error_response_at(kRoute, status, code, message, log_code, origin, std::move(d), refunded);
}

// A null gives no value and leaves ok alone; a wrong type gives no value and clears ok. The flag
// is not set back to true here, so one flag can gather the results of many fields and be tested
// once.
std::optional<std::string> optional_text(const json& v, bool& ok) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) {
    ok = false;
    return std::nullopt;
  }
  return v.get<std::string>();
}

// Same use of ok as optional_text. Null counts as an empty list, and a single item that is not a
// string discards the whole list.
std::vector<std::string> texts(const json& v, bool& ok) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    ok = false;
    return out;
  }
  for (const auto& item : v) {
    if (!item.is_string()) {
      ok = false;
      return {};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Without the header, or with a value that is no UUID, there is no charge to settle: handle then
// creates no ApiSession and neither kind of report is sent.
std::optional<std::string> charge_id_of(const core::http::Response& head) {
  auto value = head.header("x-quorrel-media-charge-id");
  if (!value) return std::nullopt;
  return media_video_route::parse_uuid(utf8::trim(*value));
}

}  // namespace

// Accepts an object with named members or an array with one value for each name in kKeys. An
// unknown name refuses the body; a missing optional member reads as null. Only types are checked
// here: prepare_request judges the prompt's length and the folder.
std::optional<MediaImageRequest> parse_request(std::string_view body) {
  const std::vector<std::string> members(std::begin(kKeys), std::end(kKeys));
  auto parsed = strict_json::parse_top_level_unique(body, members);
  if (!parsed) return std::nullopt;
  // Array bodies are copied into this object under their names, so the field reads below deal with
  // one shape only.
  json object = json::object();
  if (parsed->is_array()) {
    // An array has to hold all nine values, with null for the unused ones. A shorter array is
    // refused, not padded.
    if (parsed->size() != std::size(kKeys)) return std::nullopt;
    for (std::size_t i = 0; i < std::size(kKeys); ++i) object[std::string(kKeys[i])] = (*parsed)[i];
  } else if (parsed->is_object()) {
    for (const auto& [key, value] : parsed->items()) {
      if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) return std::nullopt;
    }
    object = std::move(*parsed);
  } else {
    return std::nullopt;
  }
  bool ok = true;
  MediaImageRequest r;
  auto field = [&](std::string_view key) -> const json& {
    static auto& null_value = *platform::lifetime::keep_until_exit<const json>();
    auto it = object.find(std::string(key));
    return it == object.end() ? null_value : *it;
  };
  // The two required members are tested first, since get<std::string> throws on any other type.
  if (!field("prompt").is_string() || !field("output_dir").is_string()) return std::nullopt;
  r.prompt = field("prompt").get<std::string>();
  r.output_dir = field("output_dir").get<std::string>();
  r.source_image = optional_text(field("source_image"), ok);
  r.source_images = texts(field("source_images"), ok);
  r.exclude_source_sha256 = texts(field("exclude_source_sha256"), ok);
  r.model = optional_text(field("model"), ok);
  r.resolution = optional_text(field("resolution"), ok);
  r.aspect_ratio = optional_text(field("aspect_ratio"), ok);
  r.quality = optional_text(field("quality"), ok);
  // One test covers the seven optional fields read above.
  if (!ok) return std::nullopt;
  return r;
}

// Loads all pictures or none: the first problem ends the loop, and its error carries the picture's
// position counted from 1. Position 0 means that the number of names was the problem. No names
// give an empty list. It blocks on file reads, so prepare_request runs it on a blocking thread.
std::expected<std::vector<SourceImage>, SourceImageError> load_source_images(const ValidatedOutputDir& folder,
                                                                             const std::vector<std::string>& names,
                                                                             const std::vector<std::string>& excluded) {
  using Kind = SourceImageError::Kind;
  if (names.size() > kMaxSourceImages) return std::unexpected(SourceImageError{Kind::too_many, 0, false});
  std::vector<SourceImage> out;
  std::uint64_t total = 0;
  for (std::size_t i = 1; i <= names.size(); ++i) {
    // The same limit goes to the open and to the read, and either of them can report too_large.
    auto opened = media_route::open_workspace_file(folder, names[i - 1], kSourceFileLimit);
    if (!opened) return std::unexpected(SourceImageError{Kind::refused, i, opened.error().too_large});
    auto bytes = media_route::read_workspace_file(std::move(opened->first), opened->second, kSourceFileLimit);
    if (!bytes) return std::unexpected(SourceImageError{Kind::refused, i, bytes.error().too_large});
    // The digest is taken before shrinking because it is compared with digests of whole files,
    // such as the sha256 that saved_image_json returns; a shrunken copy would not match. Excluded
    // digests may be in upper case, but sha256_hex has to give lower case for the comparison to
    // work.
    const std::string digest = sha256_hex(*bytes);
    for (const auto& e : excluded) {
      if (platform::text::to_ascii_lower(e) == digest) {
        return std::unexpected(SourceImageError{Kind::generated_in_message, i, false});
      }
    }
    // Judged by content, not by file name, and only after the exclusion check, so an excluded file
    // is reported as generated whatever it holds.
    if (!media_route::is_workspace_image(*bytes)) return std::unexpected(SourceImageError{Kind::refused, i, false});
    const std::string upload = shrink_source_image(std::move(*bytes), i);
    // The total counts the bytes after shrinking and before base64, so large files may still fit
    // together. The error names the picture that crossed the limit, not the largest one.
    total += upload.size();
    if (total > kSourceTotalLimit) return std::unexpected(SourceImageError{Kind::too_large_together, i, false});
    auto encoded = media_route::encode_workspace_file(folder, upload, &media_route::is_workspace_image);
    if (!encoded) return std::unexpected(SourceImageError{Kind::refused, i, false});
    // is_png describes the bytes being sent, not the file on disk; upstream_request_body picks the
    // member name by it.
    out.push_back(SourceImage{std::move(*encoded), media_route::is_png(upload)});
  }
  return out;
}

// Writes at most one source member. A single PNG goes in source_image; a single picture of another
// type, or two PNGs, go in source_images_base64 in their given order. Without sources neither
// member appears.
json upstream_request_body(std::string_view prompt, const Settings& settings, const std::vector<SourceImage>& sources) {
  json body = media_route::prompt_request_json(prompt, settings);
  if (sources.size() == 1 && sources[0].is_png) {
    body["source_image"] = sources[0].base64;
  } else if (!sources.empty()) {
    json list = json::array();
    for (const auto& s : sources) list.push_back(s.base64);
    body["source_images_base64"] = std::move(list);
  }
  return body;
}

std::optional<ServiceImage> parse_service_image(std::string_view body) {
  // The byte limit is the picture's; the count keeps a body of small values
  // from costing twenty times its size as a tree.
  auto parsed = platform::json::parse_or_discarded(body, nullptr, {.max_values = kServiceImageValues});
  if (!parsed.is_object()) return std::nullopt;
  auto image = parsed.find("image_base64");
  auto mime = parsed.find("mime_type");
  if (image == parsed.end() || !image->is_string() || mime == parsed.end() || !mime->is_string()) return std::nullopt;
  // The strings are moved out of the parsed tree by reference, because get<std::string> would make
  // a second copy of the whole encoded picture.
  return ServiceImage{std::move(image->get_ref<std::string&>()), std::move(mime->get_ref<std::string&>())};
}

// The digest describes the PNG handed in, not the picture inside the data URL, which may have been
// transcoded. A transcode failure is only captured as a warning: the answer still goes out with
// the data URL the conversion returned.
json saved_image_json(std::string_view file, std::string_view png, std::string_view sha256) {
  auto image = screenshot_transport::transport_image_from_png(png, /*lossless=*/false);
  if (image.is_transcode_failure()) {
    logging::sentry_init::capture_handled_warning(
        "media_image_bridge", "generated_image_transcode_failed",
        image.png_kept_reason ? std::optional<std::string_view>(*image.png_kept_reason) : std::nullopt);
  }
  return json{{"file", file}, {"image_data_url", std::move(image.data_url)}, {"sha256", sha256}};
}

// --- Settlement --------------------------------------------------------------------------

std::string current_token(const ApiSession& session) {
  namespace claims = auth::scoped_token_session_revocation;
  // A settlement may be sent minutes after the request, when the first token may no longer be
  // accepted, so the store's present token is preferred. It is used only if its sub claim equals
  // that of the first token; otherwise a charge could be reported under another account that has
  // signed in meanwhile.
  auto now = media_route::session_jwt(session.store.get());
  if (!now) return session.token;
  if (claims::jwt_claim(*now, "sub") == claims::jwt_claim(session.token, "sub")) return *now;
  return session.token;
}

// Makes one attempt for each entry in delays, waiting that long beforehand, and returns the first
// answer that is neither a 401 nor a 5xx. Timeouts, transport failures and 5xx lead to the next
// attempt. A 401 does too, but it is remembered: 401, then 503, then a timeout gives 401, while
// three timeouts give no answer.
awaitable<std::optional<SettleAnswer>> post(ChargeSettle settle) {
  const std::string path = fmt::format("{}/charges/{}/{}", kRoute, settle.session.charge_id, settle.action);
  std::optional<SettleAnswer> remembered_401;
  for (auto delay : settle.delays) {
    if (delay > 0ms) co_await pa::sleep(delay);
    // The token is looked up again for each attempt, so one refreshed after a 401 is used by the
    // next.
    auto req = media_route::authenticated_api_request("POST", settle.session.api_base, path,
                                                      current_token(settle.session), settle.attempt_limit);
    if (settle.body) {
      req.headers.push_back({"content-type", "application/json"});
      req.body = settle.body->dump();
    }
    auto transfer = media_route::api_client()->open(std::move(req), core::http::BodyLimit::kept(kSettleBodyLimit));
    auto heading = pa::with_timeout(settle.attempt_limit, transfer->head());
    auto head = co_await std::move(heading);
    // The outer value is empty when the time ran out, the inner one when the transfer itself
    // failed. Both end this attempt.
    if (!head || !*head) {
      transfer->abort();
      continue;
    }
    const unsigned status = static_cast<unsigned>((*head)->status);
    if (status >= 500 && status <= 599) {
      transfer->abort();
      continue;
    }
    if (status == 401) {
      transfer->abort();
      remembered_401 = SettleAnswer{401, {}};
      continue;
    }
    auto reading = media_route::bounded_response_body(transfer, **head, kSettleBodyLimit);
    auto body = co_await std::move(reading);
    // A body that cannot be read becomes an empty one. The status already shows what the service
    // decided, so the request is not sent again.
    co_return SettleAnswer{status, body ? std::move(*body) : std::string()};
  }
  co_return remembered_401;
}

// Sets action and body itself, so whatever the caller put there is replaced. No answer gives a
// default Undelivered, a status outside 2xx gives rejected with that status, and a 2xx gives
// released.
awaitable<Undelivered> send_undelivered(ChargeSettle settle, std::string reason) {
  settle.action = "undelivered";
  settle.body = json{{"reason", reason}};
  auto posting = post(std::move(settle));
  auto answer = co_await std::move(posting);
  if (!answer) co_return Undelivered{};
  if (answer->status < 200 || answer->status > 299) {
    co_return Undelivered{Undelivered::Kind::rejected, std::nullopt, answer->status};
  }
  Undelivered out{Undelivered::Kind::released, std::nullopt, answer->status};
  auto released = platform::json::parse_or_discarded(answer->body);
  if (released.is_object()) {
    auto it = released.find("refunded_prompts");
    // The refund count is optional news: a missing, negative, fractional or out-of-range value
    // leaves it unset, but the charge still counts as released. For example 3 is kept, while 0 and
    // 100,001 are dropped.
    if (it != released.end() && it->is_number_unsigned()) {
      const auto n = it->get<std::uint64_t>();
      if (n >= 1 && n <= kRefundLimit) out.refunded_prompts = static_cast<std::uint32_t>(n);
    }
  }
  co_return out;
}

namespace {

// Reports the fate of a settlement, where no HTTP answer of this route is involved. The tags hold
// neither the charge id nor the token, and optional ones are left out when unset.
void capture_settle_report(std::string_view code, bool error, std::optional<unsigned> upstream,
                           std::optional<std::string_view> reason) {
  logging::sentry_init::JsonMap tags{{"diagnostic_schema", "desktop_media_image_v1"}, {"route", kRoute}};
  if (upstream) tags["upstream_http_status"] = *upstream;
  if (reason) tags["undelivered_reason"] = *reason;
  if (error) {
    logging::sentry_init::capture_handled_error_with_context_privacy_minimal("media_image_bridge", code, std::nullopt,
                                                                             &tags, nullptr);
  } else {
    logging::sentry_init::capture_handled_warning_with_context_privacy_minimal("media_image_bridge", code, std::nullopt,
                                                                               &tags, nullptr);
  }
}

// Runs detached from the request, so its outcome reaches only the log and the captures. The four
// waits add up to 455 s before the last attempt starts. A refusal is captured as a warning, a
// report that never got an answer as an error.
awaitable<void> undelivered_retry(ApiSession session, std::string reason) {
  ChargeSettle settle{std::move(session), 10'000ms, "undelivered", {5'000ms, 30'000ms, 120'000ms, 300'000ms}, {}};
  // reason is copied here, not moved, because the captures below still need it.
  auto sending = send_undelivered(std::move(settle), reason);
  Undelivered outcome = co_await std::move(sending);
  switch (outcome.kind) {
    case Undelivered::Kind::released:
      log::info(kRouteLogTarget, "[media] {} undelivered report landed on retry", kRoute);
      break;
    case Undelivered::Kind::rejected:
      log::warn(kRouteLogTarget, "[media] {} undelivered retry refused (upstream {})", kRoute,
                core::http::status_text(outcome.status));
      capture_settle_report("image_undelivered_retry_refused", false, outcome.status, reason);
      break;
    case Undelivered::Kind::no_answer:
      log::error(kRouteLogTarget, "[media] {} undelivered report never landed", kRoute);
      capture_settle_report("image_undelivered_report_lost", true, std::nullopt, reason);
      break;
  }
}

// Makes up to three attempts, after 0, 500 and 1,000 ms. A 409 ends the report quietly, just as a
// 2xx does. Other outcomes only warn, since the picture is already saved.
awaitable<void> delivered_report(ApiSession session) {
  ChargeSettle settle{std::move(session), 10'000ms, "delivered", {0ms, 500ms, 1'000ms}, std::nullopt};
  auto posting = post(std::move(settle));
  auto answer = co_await std::move(posting);
  if (answer && ((answer->status >= 200 && answer->status <= 299) || answer->status == 409)) co_return;
  log::warn(kRouteLogTarget, "[media] {} delivered report failed (upstream {})", kRoute,
            answer ? fmt::format("Some({})", answer->status) : std::string("None"));
  capture_settle_report("image_delivered_report_failed", false,
                        answer ? std::optional<unsigned>(answer->status) : std::nullopt, std::nullopt);
}

// status and code go to the client, log_code to the log and capture, and reason to the service.
// The views are not copied, so they have to point at text that outlives the coroutine, such as the
// literals used below.
struct Failure {
  unsigned status;
  std::string_view code;
  std::string_view log_code;
  std::string_view reason;
  std::optional<std::pair<std::size_t, std::int64_t>> received_and_elapsed;
};

// Every failure after the service's 2xx: a charged image is reported
// undelivered before the answer leaves.
awaitable<http::Response> undelivered_reply(Failure f, std::optional<ApiSession> session,
                                            std::optional<std::string> origin) {
  // Stays unset unless the service released the charge and named a valid count; the answer then
  // carries no refund.
  std::optional<std::uint32_t> refunded;
  CaptureDetails d;
  d.received_and_elapsed = f.received_and_elapsed;
  if (session) {
    // A single attempt of 8 s, because the client is waiting for its answer. The session is copied
    // since a background retry may need it afterwards.
    ChargeSettle settle{*session, 8'000ms, "undelivered", {0ms}, {}};
    auto sending = send_undelivered(std::move(settle), std::string(f.reason));
    Undelivered outcome = co_await std::move(sending);
    // Set only when there was a charge, so a missing tag means nothing had to be settled, while
    // false means the report did not succeed.
    d.undelivered_reported = outcome.kind == Undelivered::Kind::released;
    if (outcome.kind == Undelivered::Kind::released) {
      refunded = outcome.refunded_prompts;
    } else if (outcome.kind == Undelivered::Kind::no_answer || outcome.status == 401) {
      // A retry makes sense without an answer, or after a 401 that a newer token may cure. Any
      // other refusal, such as a 404, is taken as final.
      spawn_undelivered_retry(*session, std::string(f.reason));
    }
  }
  media_route::log_failure(kRoute, f.log_code, f.status, std::nullopt);
  capture_at(kRoute, f.log_code, f.status, d, /*error=*/true);
  co_return media_route::media_error_json(f.status, f.code, kGenerationFailed, refunded, origin);
}

struct SaveResult {
  std::optional<json> saved;  // none: normalising or writing failed
  bool expired = false;       // the route's deadline came first; nothing was published
};

// Takes over once a 2xx head has arrived. Every failure exit goes through fail, which settles the
// charge before answering; a new early return has to do the same, or a charged picture would stay
// unreported.
awaitable<http::Response> receive_and_save(RouteClocks clocks, std::shared_ptr<core::http::PulledTransfer> transfer,
                                           core::http::Response head, ValidatedOutputDir folder,
                                           std::optional<ApiSession> session, std::optional<std::string> origin) {
  // Each call copies session and origin into the coroutine it starts. The session must therefore
  // still be intact, and it is moved away only on the success path at the end.
  auto fail = [&](Failure f) { return undelivered_reply(f, session, origin); };
  auto reading = media_route::read_bounded_body(transfer, head, clocks.body_timeouts(), kSuccessBodyLimit);
  auto body = co_await std::move(reading);
  if (!body) {
    const auto& e = body.error();
    // The bytes and milliseconds reached go into the capture, which tells a body that stalled at
    // the start from one cut off near its end.
    auto detail = std::make_pair(
        e.received,
        static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(e.elapsed).count()));
    // An interruption is the default; the two more specific kinds replace it below.
    Failure f{502, "image_generation_failed", "upstream_body_interrupted", "body_interrupted", detail};
    if (e.kind == media_route::BodyReadKind::too_large) {
      f = Failure{413, "generated_image_too_large", "upstream_body_too_large", "body_too_large", detail};
    } else if (e.kind == media_route::BodyReadKind::timed_out) {
      f = Failure{502, "image_generation_failed", "upstream_body_timeout", "body_timeout", detail};
    }
    co_return co_await fail(f);
  }
  auto answer = parse_service_image(*body);
  if (!answer) {
    co_return co_await fail({502, "image_generation_failed", "upstream_payload_invalid", "payload_invalid", {}});
  }
  const std::string& mime_type = answer->mime_type;
  // The comparison is exact, so image/webp and even image/PNG are refused. The accepted type is
  // passed on to normalize_to_png as declared_jpeg.
  if (mime_type != "image/png" && mime_type != "image/jpeg") {
    co_return co_await fail({502, "image_generation_failed", "upstream_mime_invalid", "payload_invalid", {}});
  }
  const std::string& text = answer->image_base64;
  // Tested before decoding, so an oversized text costs no second buffer.
  if (text.size() > kBase64Limit) {
    co_return co_await fail({413, "generated_image_too_large", "encoded_image_too_large", "body_too_large", {}});
  }
  auto decoded = webp_transport::internal::base64_decode(text);
  if (!decoded) {
    co_return co_await fail({502, "image_generation_failed", "image_base64_invalid", "payload_invalid", {}});
  }
  // An empty image is no size problem: it fails as a picture, at the save.
  if (decoded->size() > kDecodedLimit) {
    co_return co_await fail({413, "generated_image_too_large", "decoded_image_too_large", "body_too_large", {}});
  }

  // Shared ownership is needed because the worker may still be running after this coroutine has
  // answered with a timeout. For the same reason the worker's lambda holds its own folder and
  // bytes.
  auto gate = std::make_shared<SaveGate>();
  const bool declared_jpeg = mime_type == "image/jpeg";
  // The order matters: normalise, claim the gate, then write. Writing before the claim could leave
  // a file behind after a timeout was reported, and claiming before normalising would make the
  // route wait for that work past its deadline.
  auto work = [gate, folder, bytes = std::move(*decoded), declared_jpeg]() -> SaveResult {
    auto png = normalize_to_png(bytes, declared_jpeg);
    if (!png) return SaveResult{};
    if (!gate->begin_publish()) return SaveResult{std::nullopt, true};
    auto name = write_png_atomically(folder, *png);
    if (!name) return SaveResult{};
    const std::string digest = sha256_hex(*png);
    return SaveResult{saved_image_json(*name, *png, digest), false};
  };
  auto task = async_runtime().spawn_blocking(std::move(work));
  const Clock::time_point now = pa::now();
  // A body that finishes at 190 s leaves 10 s for the save. Past the deadline the wait is zero,
  // and the gate then decides the outcome.
  const Clock::duration left = clocks.save_deadline() > now ? clocks.save_deadline() - now : Clock::duration::zero();
  auto waiting = pa::with_timeout(left, task.join());
  auto joined = co_await std::move(waiting);
  if (!joined) {
    // A worker that already began publishing finishes under its final name:
    // its file is the answer, so nothing is left behind unreported.
    if (gate->expire()) {
      // expire won, so the worker's begin_publish will fail and it will write nothing. That makes
      // it correct to report the picture as undelivered.
      co_return co_await fail({500, "image_save_failed", "image_save_timed_out", "save_failed", {}});
    }
    // This second wait has no time limit; it covers what the worker does after claiming the gate,
    // namely the write, the digest and the data URL.
    auto finishing = task.join();
    joined = co_await std::move(finishing);
  }
  // The join succeeded in time but holds no result, so the worker ended without returning one.
  if (!*joined) co_return co_await fail({500, "image_save_failed", "image_worker_failed", "save_failed", {}});
  SaveResult result = std::move(**joined);
  if (result.expired) co_return co_await fail({500, "image_save_failed", "image_save_timed_out", "save_failed", {}});
  if (!result.saved) {
    co_return co_await fail({500, "image_save_failed", "image_normalize_or_write_failed", "save_failed", {}});
  }
  // Sent only after the file exists, and in the background so that the reply does not wait for the
  // service. The move empties session, so fail must not be called after it.
  if (session) spawn_delivered_report(std::move(*session));
  co_return media_route::json_response(200, *result.saved, origin);
}

}  // namespace

// The coroutine owns the session it is given, so the report can outlive the request that caused
// it.
void spawn_delivered_report(ApiSession session) { async_runtime().spawn(delivered_report(std::move(session))); }

void spawn_undelivered_retry(ApiSession session, std::string reason) {
  async_runtime().spawn(undelivered_retry(std::move(session), std::move(reason)));
}

// Called by the worker just before it writes. The state leaves waiting only once: if the worker
// gets here first, it may publish and a later expire returns false; if the deadline came first,
// this returns false and the worker must not write.
bool SaveGate::begin_publish() {
  int expected = waiting;
  return state_.compare_exchange_strong(expected, publishing, std::memory_order_acq_rel);
}

// The route's side of the same race. True means no file will be published and a timeout may be
// answered; false means the worker has claimed the gate and its result has to be awaited.
bool SaveGate::expire() {
  int expected = waiting;
  return state_.compare_exchange_strong(expected, expired, std::memory_order_acq_rel);
}

// Adds a tag only for the details that are set, so a missing tag means unknown or not applicable.
// Sizes and times go into a separate context, which exists only for failures while reading a body.
void capture_at(std::string_view route, std::string_view code, unsigned status, const CaptureDetails& d, bool error) {
  logging::sentry_init::JsonMap tags{
      {"diagnostic_schema", "desktop_media_image_v1"}, {"route", route}, {"http_status", status}};
  if (d.upstream_status) tags["upstream_http_status"] = *d.upstream_status;
  if (d.image_index) tags["image_index"] = *d.image_index;
  if (d.job_phase) tags["job_phase"] = *d.job_phase;
  if (d.code) tags["code"] = *d.code;
  if (d.undelivered_reported) tags["undelivered_reported"] = *d.undelivered_reported;
  if (d.resolve) tags["resolve"] = *d.resolve;
  if (d.submit_failure) tags["submit_failure"] = *d.submit_failure;
  logging::sentry_init::JsonMap context;
  if (d.received_and_elapsed) {
    context["received_bytes"] = d.received_and_elapsed->first;
    context["elapsed_ms"] = d.received_and_elapsed->second;
  }
  // Passes null instead of an empty map when there is nothing to add.
  const logging::sentry_init::JsonMap* extras = context.empty() ? nullptr : &context;
  if (error) {
    logging::sentry_init::capture_handled_error_with_context_privacy_minimal("media_image_bridge", code, std::nullopt,
                                                                             &tags, extras);
  } else {
    logging::sentry_init::capture_handled_warning_with_context_privacy_minimal("media_image_bridge", code, std::nullopt,
                                                                               &tags, extras);
  }
}

// Unset choices stay in the result as empty optionals; they are neither dropped nor given defaults
// here.
Settings settings_of(const MediaImageRequest& r) {
  return Settings{
      {"model", r.model}, {"resolution", r.resolution}, {"aspect_ratio", r.aspect_ratio}, {"quality", r.quality}};
}

// Checks run in a fixed order: JSON, prompt, workspace root, folder, source pictures, sign-in. The
// first failure comes back as a finished response, and nothing has been sent upstream by then.
// Arguments are taken by value because the coroutine suspends during the load. route serves only
// to label logs and captures.
awaitable<std::expected<PreparedImageRequest, http::Response>> prepare_request(
    std::string route, std::string body, std::optional<fs::path> root, std::shared_ptr<secret_store::SecretStore> store,
    std::optional<std::string> origin) {
  auto refuse = [&](unsigned status, std::string_view code, std::string_view message, std::string_view log_code) {
    return std::unexpected(error_response_at(route, status, code, message, log_code, origin));
  };
  auto parsed = parse_request(body);
  if (!parsed) co_return refuse(400, "invalid_request", kInvalidRequest, "request_json_invalid");
  // The trimmed text is what gets measured and what is sent, so a prompt of spaces counts as
  // empty.
  std::string prompt(utf8::trim(parsed->prompt));
  if (prompt.empty() || utf8::char_count(prompt) > kPromptCharLimit) {
    co_return refuse(400, "invalid_request", kInvalidRequest, "prompt_invalid");
  }
  if (!root) co_return refuse(503, "workspace_unavailable", kGenerationFailed, "workspaces_root_unavailable");
  auto folder = media_route::validate_output_dir(*root, parsed->output_dir);
  if (!folder) {
    co_return refuse(400, "invalid_output_dir", "The image output folder is invalid.", "output_dir_invalid");
  }
  std::vector<std::string> names;
  // The single source comes first, which fixes the numbers used in error texts: with source_image
  // and two source_images, the last one is picture 3.
  if (parsed->source_image) names.push_back(*parsed->source_image);
  names.insert(names.end(), parsed->source_images.begin(), parsed->source_images.end());
  // The lambda holds copies because it runs on another thread, and the folder is needed again
  // below.
  auto load = [dir = *folder, names, excluded = parsed->exclude_source_sha256] {
    return load_source_images(dir, names, excluded);
  };
  auto loading = async_runtime().spawn_blocking(std::move(load));
  auto loaded = co_await loading.join();
  if (!loaded) {
    co_return refuse(500, "image_generation_failed", kGenerationFailed, "source_image_load_task_failed");
  }
  if (!*loaded) {
    using Kind = SourceImageError::Kind;
    const SourceImageError e = loaded->error();
    CaptureDetails d;
    // Position 0 stands for the whole set, so no picture is named in the capture.
    if (e.index > 0) d.image_index = e.index;
    // Differs from refuse in two ways: it attaches the picture's position to the capture, and it
    // logs a refused generated source without capturing it.
    auto answer = [&](unsigned status, std::string_view code, std::string message, std::string_view log_code) {
      media_route::log_failure(route, log_code, status, std::nullopt);
      if (log_code != "generated_source_refused") capture_at(route, log_code, status, d, /*error=*/true);
      return std::unexpected(media_route::media_error_json(status, code, message, std::nullopt, origin));
    };
    switch (e.kind) {
      case Kind::too_many:
        // The text spells out the limit, so it has to be changed together with kMaxSourceImages.
        co_return answer(400, "invalid_source_images", "An image takes up to 3 source pictures.",
                         "invalid_source_images");
      case Kind::refused:
        if (e.too_large) {
          co_return answer(413, "source_image_too_large", fmt::format("Source picture {} is too large.", e.index),
                           "source_image_too_large");
        }
        co_return answer(
            400, "invalid_source_image",
            fmt::format("Source picture {} must be a PNG, JPEG or WebP file in the current workspace.", e.index),
            "source_image_invalid");
      case Kind::too_large_together:
        co_return answer(413, "source_images_too_large", "The source pictures are too large together.",
                         "source_images_too_large");
      case Kind::generated_in_message:
        co_return answer(409, "generated_source_needs_followup",
                         fmt::format("Source picture {} was generated in this message. Using it as a source needs "
                                     "the user's follow-up message.",
                                     e.index),
                         "generated_source_refused");
    }
  }
  // Read after the pictures are loaded, so the token is as recent as possible when the upstream
  // call starts. It also means a faulty request gets its own error even when nobody is signed in.
  auto token = media_route::session_jwt(store.get());
  if (!token) {
    co_return refuse(401, "sign_in_required", "Sign in to use image generation.", "session_token_unavailable");
  }
  PreparedImageRequest prepared{std::move(prompt), settings_of(*parsed), std::move(**loaded), std::move(*folder),
                                std::move(*token)};
  co_return std::move(prepared);
}

// The clock starts before the body is read, so a slow upload also uses up the deadlines. request
// is held by reference and must stay alive while this coroutine runs; it is last used while
// waiting for the upstream head.
awaitable<http::Response> handle(http::Request& request, std::optional<fs::path> root,
                                 std::shared_ptr<secret_store::SecretStore> store) {
  RouteClocks clocks{pa::now()};
  std::optional<std::string> header = cors::origin_header(request);
  std::optional<std::string_view> allowed = cors::allowed_cors_origin(header);
  // Refuses only a header that is present and not allowed; a request without one goes on.
  // report_due decides whether this refusal is captured, but the 403 is the same either way.
  if (header && !allowed) {
    if (refused_requests::report_due("media_image_bridge", "cors_origin_denied")) {
      capture_at(kRoute, "cors_origin_denied", 403, {}, /*error=*/true);
    }
    co_return cors::cors_empty_response(403, std::nullopt);
  }
  // Copied into an owned string because it is handed to coroutines, while allowed is only a view.
  std::optional<std::string> origin = allowed ? std::optional<std::string>(std::string(*allowed)) : std::nullopt;
  // An OPTIONS request ends here, before any body is read: 204 for an allowed origin, 403 when no
  // origin was sent.
  if (request.method == "OPTIONS") co_return cors::cors_empty_response(allowed ? 204 : 403, allowed);

  auto reading = http::read_body(request, kRequestBodyLimit);
  auto body = co_await std::move(reading);
  if (!body) {
    co_return error_response(body.error().status, "invalid_request", kInvalidRequest, "request_body_invalid", origin);
  }
  auto preparing = prepare_request(std::string(kRoute), std::move(*body), std::move(root), store, origin);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::move(prepared.error());

  // proxy_and_save
  const std::string api_base = auth::resolved_api_base_url();
  // 225 s is longer than both of the route's deadlines, so its own clocks act first and choose the
  // error that is answered.
  auto req = media_route::authenticated_api_request("POST", api_base, kRoute, prepared->token, 225'000ms);
  req.headers.push_back({"content-type", "application/json"});
  req.headers.push_back({"x-quorrel-media-delivery", "confirm"});
  // The picture comes as JSON text the service compresses when asked; what it
  // inflates to counts against the kept limit below as it is decoded.
  req.accept_encoding = true;
  req.body = platform::json::text(upstream_request_body(prepared->prompt, prepared->settings, prepared->sources));
  // The larger of the two reads below: the error body's and the image's.
  auto transfer = media_route::api_client()->open(
      std::move(req), core::http::BodyLimit::kept(std::max(kErrorBodyLimit, kSuccessBodyLimit)));
  const Clock::time_point sent = pa::now();
  // The head gets 180 s, but never beyond the body deadline. Sending at 5 s gives a limit of 185
  // s; sending at 30 s would give 210 s, so 195 s applies.
  const Clock::time_point head_deadline = std::min(sent + 180s, clocks.body_deadline());
  auto heading =
      pa::with_timeout(head_deadline > sent ? head_deadline - sent : Clock::duration::zero(), transfer->head());
  // No image was delivered before the head: an agent that leaves ends the request there.
  auto answered =
      co_await http::unless_peer_left(request, "its upstream image request was cancelled", std::move(heading));
  // Empty means the client left. The upstream request is aborted, and no settlement is sent
  // because no head, and so no charge id, has been seen. Once the head is in, this function no
  // longer watches for the client leaving.
  if (!answered) {
    transfer->abort();
    co_return http::peer_left_response();
  }
  auto& head = *answered;
  if (!head || !*head) {
    transfer->abort();
    co_return error_response(502, "image_generation_failed", kGenerationFailed, "upstream_transport_failed", origin);
  }
  const auto upstream_status = static_cast<unsigned>((*head)->status);
  if (upstream_status < 200 || upstream_status > 299) {
    // Reading the error body is a best effort within the same deadlines; if it fails, the mapping
    // has only the status to go by. No settlement follows: any refund count comes from the mapped
    // error.
    auto error_reading = media_route::read_bounded_body(transfer, **head, clocks.body_timeouts(), kErrorBodyLimit);
    auto error_body = co_await std::move(error_reading);
    auto mapped = media_route::map_upstream_error(media_route::MediaOperation::image_generation, upstream_status,
                                                  media_route::UpstreamError::parse(error_body ? *error_body : ""));
    CaptureDetails d;
    d.upstream_status = upstream_status;
    co_return error_response(mapped.status, mapped.code, mapped.message, mapped.log_code, origin, d,
                             mapped.refunded_prompts);
  }
  std::optional<ApiSession> session;
  // Keeps the token the request was made with, so current_token can later check that a newer one
  // belongs to the same account.
  if (auto charge = charge_id_of(**head)) session = ApiSession{api_base, store, prepared->token, *charge};
  auto saving =
      receive_and_save(clocks, transfer, std::move(**head), std::move(prepared->folder), std::move(session), origin);
  co_return co_await std::move(saving);
}

}  // namespace app_lib::core::server::media_image_route
