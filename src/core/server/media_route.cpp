/*
 * Holds what the media routes share when they talk to the service: requests with the session
 * token, response bodies read under size and time limits, and service errors turned into answers
 * for the user. An error body is parsed into an UpstreamError, matched against a table by code,
 * status and operation, and judged by status alone when no row fits. The result feeds the JSON
 * answer and the log line. Body reading is layered: the loop works on a plain chunk source, and
 * the two wrappers around it add the transfer and a simpler error.
 */
#include "src/core/server/media_route.h"

#include <charconv>
#include <variant>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/json/json_text.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/auth/agent_token.h"
#include "src/core/auth/http_client.h"
#include "src/core/log.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::media_route {

namespace pa = platform::async;
using boost::asio::awaitable;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "app_lib::core::server::media_route";
// Counted in code points, not bytes.
constexpr std::size_t kMessageCharLimit = 200;
constexpr std::uint32_t kRefundedPromptsLimit = 100'000;

// One bit per operation, so a table row can serve several: kVideo is 2 | 4 = 6. A new operation
// needs its own bit, a case in op_bit and a place in kAll.
enum Ops : unsigned { kImage = 1, kSubmit = 2, kCheck = 4, kVideo = kSubmit | kCheck, kAll = 7 };

unsigned op_bit(MediaOperation op) {
  switch (op) {
    case MediaOperation::image_generation: return kImage;
    case MediaOperation::video_submit: return kSubmit;
    case MediaOperation::video_status_check: return kCheck;
  }
  // Zero shares no bit with any row, so a value outside the enum finds nothing in the table and is
  // mapped by its status.
  return 0;
}

// The first three fields select a row; the rest describe the answer and the log entry. The log
// code is kept apart from the public code, so several public codes can be logged as one.
struct CodeRow {
  std::string_view error_code;
  unsigned upstream;
  unsigned ops;
  std::uint16_t status;
  std::string_view code;  // empty: the service's code
  std::string_view log_code;
  std::string_view message;
  bool service_message = false;  // the service's bounded message wins when it has one
};

constexpr std::string_view kRefused = "upstream_content_refused";

// Searched from the top, and the first match wins. A row is useless for status 401, or for 404 on
// a status check, because map_upstream_error does not consult the table for those.
constexpr CodeRow kCodeRows[] = {
    {"image_content_refused",
     400,
     kImage,
     400,
     {},
     kRefused,
     "The image provider refused this request under its content policy. Rewording the prompt or choosing another image "
     "model may help."},
    {"image_unreadable_image",
     400,
     kImage,
     400,
     {},
     kRefused,
     "The image model couldn't read a source picture. Save it as PNG or JPEG and add it again."},
    {"image_copyright",
     400,
     kImage,
     400,
     {},
     kRefused,
     "The image model can't use protected characters or brands. Describe it in your own words."},
    {"image_copyright_image",
     400,
     kImage,
     400,
     {},
     kRefused,
     "A source picture looks like protected work. Use a picture you made."},
    {"image_sensitive_prompt",
     400,
     kImage,
     400,
     {},
     kRefused,
     "The image model can't make this from these words. Reword the prompt."},
    {"image_sensitive_image",
     400,
     kImage,
     400,
     {},
     kRefused,
     "The image model can't use this picture. Choose a different one."},
    {"image_sensitive_output",
     400,
     kImage,
     400,
     {},
     kRefused,
     "The image model held back what it made. Change the prompt and try again."},
    {"video_content_refused",
     400,
     kSubmit,
     400,
     {},
     kRefused,
     "The video provider refused this request under its content policy. Rewording the prompt or choosing another video "
     "model may help."},
    {"video_copyright",
     400,
     kSubmit,
     400,
     {},
     kRefused,
     "Seedance can't use protected characters or brands. Describe the scene in your own words."},
    {"video_copyright_soundtrack",
     400,
     kSubmit,
     400,
     {},
     kRefused,
     "The soundtrack sounded like protected music. Turn audio off or describe a different sound."},
    {"video_copyright_image",
     400,
     kSubmit,
     400,
     {},
     kRefused,
     "An image looks like protected work. Use an image you made, or one made with Seedream."},
    {"video_copyright_video",
     400,
     kSubmit,
     400,
     {},
     kRefused,
     "The clip looks like protected work. Use a clip you made."},
    {"video_copyright_audio",
     400,
     kSubmit,
     400,
     {},
     kRefused,
     "The audio sounds like protected work. Use audio you made."},
    {"video_sensitive_prompt",
     400,
     kSubmit,
     400,
     {},
     kRefused,
     "Seedance can't make this from these words. Reword the prompt."},
    {"video_sensitive_image",
     400,
     kSubmit,
     400,
     {},
     kRefused,
     "Seedance can't use this image. Choose a different one."},
    {"video_sensitive_video", 400, kSubmit, 400, {}, kRefused, "Seedance can't use this clip. Choose a different one."},
    {"video_sensitive_audio",
     400,
     kSubmit,
     400,
     {},
     kRefused,
     "Seedance can't use this audio. Choose a different one."},
    {"video_sensitive_output",
     400,
     kSubmit,
     400,
     {},
     kRefused,
     "Seedance held back what it made. Change the prompt and try a different take."},
    {"video_unreadable_image",
     400,
     kSubmit,
     400,
     {},
     kRefused,
     "Seedance couldn't read an image. Save it as PNG or JPEG and add it again."},
    {"video_task_mismatch",
     400,
     kSubmit,
     400,
     {},
     kRefused,
     "Seedance read this as a different change. Say what to change in the clip."},
    {"unsupported_video_duration",
     400,
     kVideo,
     400,
     {},
     "upstream_unsupported_duration",
     "This video model does not support that clip length.",
     true},
    {"unsupported_video_resolution",
     400,
     kSubmit,
     400,
     {},
     "upstream_unsupported_resolution",
     "This video model does not support that resolution.",
     true},
    {"unsupported_video_aspect_ratio",
     400,
     kSubmit,
     400,
     {},
     "upstream_unsupported_aspect_ratio",
     "This video model does not support that aspect ratio.",
     true},
    {"invalid_request", 400, kSubmit, 400, {}, "upstream_invalid_request", "Invalid video generation request.", true},
    {"reference_video_real_person",
     400,
     kSubmit,
     400,
     {},
     "upstream_reference_video_real_person",
     "Seedance doesn't accept reference videos that show a real person"},
    {"reference_image_real_person",
     400,
     kSubmit,
     400,
     {},
     "upstream_reference_image_real_person",
     "Seedance doesn't accept pictures of real people. Make the person with Seedream 5.0, then use that picture."},
    {"unsupported_video_inputs",
     400,
     kSubmit,
     400,
     {},
     "upstream_unsupported_video_inputs",
     "Use frames or references, not both. A last frame needs a first frame."},
    {"unsupported_video_task",
     400,
     kSubmit,
     400,
     {},
     "upstream_unsupported_video_task",
     "Edit clip, Extend and Draft need Seedance 2.5."},
    {"reference_video_length",
     400,
     kSubmit,
     400,
     {},
     "upstream_reference_video_length",
     "An edit clip must be 4 to 30 seconds long."},
    {"reference_audio_invalid",
     400,
     kSubmit,
     400,
     {},
     "upstream_reference_audio_invalid",
     "The reference audio must be an MP3 or WAV file of the length this model takes."},
    {"draft_expired", 400, kSubmit, 400, {}, "upstream_draft_expired", "This draft has expired. Make a new one."},
    {"draft_not_found", 404, kSubmit, 404, {}, "upstream_draft_not_found", "This draft has expired. Make a new one."},
    {"image_insufficient_credit",
     402,
     kImage,
     402,
     {},
     "upstream_insufficient_credit",
     "Image generation is unavailable because the provider account has insufficient credit."},
    {"video_insufficient_credit",
     402,
     kVideo,
     402,
     {},
     "upstream_insufficient_credit",
     "Video generation is unavailable because the provider account has insufficient credit."},
    {"email_confirmation_required", 403, kAll, 403, "email_verification_required",
     "upstream_email_verification_required",
     "Quorrel is locked until you confirm your email. Open Quorrel and use the link we sent to your inbox. This task "
     "did not use a turn."},
    {"source_images_too_large",
     413,
     kImage,
     413,
     {},
     "upstream_source_images_too_large",
     "Source images exceed the 30 MiB total limit.",
     true},
    {"source_image_too_large",
     413,
     kImage,
     413,
     {},
     "upstream_source_image_too_large",
     "Source image exceeds the 12 MiB limit.",
     true},
    {"reference_images_too_large",
     413,
     kVideo,
     413,
     {},
     "upstream_reference_images_too_large",
     "Reference images exceed the 30 MiB total limit.",
     true},
    {"reference_image_too_large",
     413,
     kVideo,
     413,
     {},
     "upstream_reference_image_too_large",
     "Reference image exceeds the 12 MiB limit.",
     true},
    {"reference_video_too_large",
     413,
     kVideo,
     413,
     {},
     "upstream_reference_video_too_large",
     "The reference video is too large. Please use a shorter or smaller clip."},
    {"reference_audio_too_large",
     413,
     kSubmit,
     413,
     {},
     "upstream_reference_audio_too_large",
     "The reference audio is too large. Use a file up to 15 MB."},
    {"first_frame_too_large",
     413,
     kSubmit,
     413,
     {},
     "upstream_first_frame_too_large",
     "First-frame image exceeds the 12 MiB limit.",
     true},
    {"last_frame_too_large",
     413,
     kSubmit,
     413,
     {},
     "upstream_last_frame_too_large",
     "Last-frame image exceeds the 12 MiB limit.",
     true},
    {"image_provider_throttled",
     429,
     kImage,
     429,
     {},
     "upstream_provider_throttled",
     "The image provider is temporarily busy. Please try again shortly."},
    {"video_provider_throttled",
     429,
     kVideo,
     429,
     {},
     "upstream_provider_throttled",
     "The video provider is temporarily busy. Please try again shortly."},
    {"image_provider_timeout",
     504,
     kImage,
     504,
     {},
     "upstream_provider_timeout",
     "The image provider took too long to answer. Please try again."},
    {"video_provider_timeout",
     504,
     kSubmit,
     504,
     {},
     "upstream_provider_timeout",
     "The video provider took too long to answer. Please try again."},
};

// The answer when no table row applies. The refund is left empty here, since map_upstream_error
// fills it in for both paths.
MappedError by_status(MediaOperation op, unsigned upstream) {
  const bool image = op == MediaOperation::image_generation;
  // The code is the same for the three operations; only the wording follows what the user was
  // doing.
  if (upstream == 401) {
    std::string_view message = image                                ? "Sign in to use image generation."
                               : op == MediaOperation::video_submit ? "Sign in to use video generation."
                                                                    : "Sign in to check video generation.";
    return {401, "sign_in_required", std::string(message), "upstream_unauthorized", {}};
  }
  if (upstream == 429) {
    return {429,
            "rate_limited",
            image ? "Image generation is temporarily rate limited. Please try again later."
                  : "Video generation is temporarily rate limited. Please try again later.",
            "upstream_rate_limited",
            {}};
  }
  // Images only: a 413 for a video without a known code ends in the general 502 below.
  if (upstream == 413 && image) {
    return {413,
            "source_images_too_large",
            "The source pictures are too large together.",
            "upstream_request_too_large",
            {}};
  }
  // A 404 means a missing job only when a job was asked about. On a submission without a matching
  // row it becomes video_generation_failed.
  if (upstream == 404 && op == MediaOperation::video_status_check) {
    return {404, "video_job_not_found", "The video job was not found.", "job_not_found", {}};
  }
  // Anything else, a 500 or 503 included, is answered as 502, so the service's own status shows
  // only in the log.
  if (image)
    return {502, "image_generation_failed", "Image generation failed. Please try again.", "upstream_http_failed", {}};
  return {502, "video_generation_failed", "Video generation failed. Please try again.", "upstream_http_failed", {}};
}

// Accepts 1 to 100,000. A zero or a larger number counts as no refund at all; it is not clamped.
std::optional<std::uint32_t> refund_of(const UpstreamError& e) {
  if (e.refunded_prompts && *e.refunded_prompts >= 1 && *e.refunded_prompts <= kRefundedPromptsLimit)
    return e.refunded_prompts;
  return std::nullopt;
}

// Covers the control characters below space, DEL and the range 0x80 to 0x9f. It must be given
// decoded code points, because in raw UTF-8 those upper values are ordinary continuation bytes.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Null counts as absent; any other type clears ok. The flag is never set back to true, so one flag
// can gather the result of several calls.
std::optional<std::string> optional_string(const json& v, bool& ok) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_null()) ok = false;
  return std::nullopt;
}

// Accepts whole numbers that fit 32 bits. A negative number, 4294967296 or 3.0 clears ok, while
// null just means absent.
std::optional<std::uint32_t> optional_count(const json& v, bool& ok) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX)
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  // Covers a non-negative number that the JSON value holds as signed. Larger unsigned values also
  // get this far, and the range test turns them away.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= UINT32_MAX) {
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  }
  if (!v.is_null()) ok = false;
  return std::nullopt;
}

// Used for the log line: a status of 503 reads Some(503), no status reads None.
std::string upstream_text(std::optional<unsigned> upstream) {
  return upstream ? fmt::format("Some({})", *upstream) : std::string("None");
}

}  // namespace

// All or nothing: the result is either fully readable or empty. Callers need no separate error
// path, because an empty UpstreamError simply leads to the mapping by status.
UpstreamError UpstreamError::parse(std::string_view bytes) {
  // A member given twice is as unreadable as one of the wrong type.
  static auto& kMembers = *platform::lifetime::keep_until_exit<const std::vector<std::string>>(
      std::vector<std::string>{"error_code", "message", "refunded_prompts"});
  auto parsed = strict_json::parse_top_level_unique(bytes, kMembers);
  if (!parsed) return UpstreamError{};
  const json& v = *parsed;
  UpstreamError out;
  bool ok = true;
  if (v.is_object()) {
    // A missing member is fine and stays empty, and members with other names are ignored.
    if (auto it = v.find("error_code"); it != v.end()) out.error_code = optional_string(*it, ok);
    if (auto it = v.find("message"); it != v.end()) out.message = optional_string(*it, ok);
    if (auto it = v.find("refunded_prompts"); it != v.end()) out.refunded_prompts = optional_count(*it, ok);
  } else if (v.is_array() && v.size() == 3) {
    out.error_code = optional_string(v[0], ok);
    out.message = optional_string(v[1], ok);
    out.refunded_prompts = optional_count(v[2], ok);
  } else {
    ok = false;
  }
  // One wrong type discards the good fields too: {"error_code":"image_copyright","message":5}
  // yields an empty error, and a 400 for an image then becomes image_generation_failed.
  return ok ? out : UpstreamError{};
}

// Returns the service's message only when it can be shown as it is. A message that is too long is
// refused, not cut, so the user gets the table's sentence instead of half of another one.
std::optional<std::string> UpstreamError::bounded_message() const {
  // Validity comes first because the trimming and decoding below work on UTF-8 text.
  if (!message || !utf8::valid(*message)) return std::nullopt;
  std::string_view text = utf8::trim(*message);
  if (text.empty()) return std::nullopt;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // Spaces around the text are already gone, so a line break found here lies inside the message
    // and rules it out.
    if (is_control(utf8::next(text, pos))) return std::nullopt;
    // Exactly 200 characters pass and the 201st refuses the message. Two hundred two-byte letters,
    // 400 bytes, are still accepted.
    if (++count > kMessageCharLimit) return std::nullopt;
  }
  return std::string(text);
}

// Chooses status, code, texts and refund for one failed call. The table is tried first, except
// where the status alone settles the meaning.
MappedError map_upstream_error(MediaOperation operation, unsigned upstream_status, const UpstreamError& error) {
  // For these statuses the service's code is ignored: a 401 is sign_in_required whatever the body
  // says, and a 404 on a status check is a missing job.
  const bool status_only =
      upstream_status == 401 || (upstream_status == 404 && operation == MediaOperation::video_status_check);
  MappedError out;
  bool found = false;
  if (!status_only && error.error_code) {
    for (const CodeRow& row : kCodeRows) {
      // Code, status and operation must all agree. image_copyright with 400 on a video submission
      // gives kImage & kSubmit = 0, so it is passed over and ends as a general 502.
      if (row.error_code != *error.error_code || row.upstream != upstream_status || !(row.ops & op_bit(operation))) {
        continue;
      }
      out.status = row.status;
      // An empty code passes the service's own code on. email_confirmation_required has one set
      // and goes out as email_verification_required.
      out.code = std::string(row.code.empty() ? row.error_code : row.code);
      out.log_code = std::string(row.log_code);
      out.message = std::string(row.message);
      if (row.service_message) {
        // Only the wording is replaced. The log code stays the table's, so text from the service
        // does not enter the log by this route.
        if (auto m = error.bounded_message()) out.message = std::move(*m);
      }
      found = true;
      break;
    }
  }
  if (!found) out = by_status(operation, upstream_status);
  // Runs after both paths, so a refund is reported even when the error code was unknown or
  // missing.
  out.refunded_prompts = refund_of(error);
  return out;
}

// Compares the log code, not the public one, so it must change together with the
// email_confirmation_required row.
bool is_account_state_failure(std::string_view log_code) { return log_code == "upstream_email_verification_required"; }

// Allows 1 to 64 lower-case letters and underscores. Digits, capitals and hyphens fail, so
// "job_404" is refused although it looks like a code.
bool is_safe_code(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

http::Response json_response(unsigned status, const json& value, std::optional<std::string_view> origin) {
  http::Response r;
  // Set before the body is written, so the caller's status also stands when the fixed body
  // replaces the value.
  r.status = status;
  try {
    r.body = platform::json::text(value);
  } catch (const json::exception&) {
    // Text that is not UTF-8 cannot be written; the fixed body stands in.
    r.body = R"({"skipped":true,"reason":"failed","error":"serialize_failed"})";
  }
  r.header("content-type", "application/json");
  // Without this header a browser does not let a page of another origin read the answer, so a
  // caller that serves one has to pass the origin.
  if (origin) r.header("access-control-allow-origin", std::string(*origin));
  return r;
}

http::Response media_error_json(unsigned status, std::string_view code, std::string_view message,
                                std::optional<std::uint32_t> refunded_prompts, std::optional<std::string_view> origin) {
  json body = {{"code", code}, {"message", message}, {"status", "error"}};
  // The member is left out when there is no refund, so a reader must test for its presence, not
  // for null.
  if (refunded_prompts) body["refunded_prompts"] = *refunded_prompts;
  return json_response(status, body, origin);
}

// Builds the text without logging it. Route "image" with upstream_rate_limited gives "[media]
// image failed: upstream_rate_limited (http 429, upstream Some(429))".
std::string failure_line(std::string_view route, std::string_view log_code, unsigned status,
                         std::optional<unsigned> upstream_status) {
  return fmt::format("[media] {} failed: {} (http {}, upstream {})", route, log_code, status,
                     upstream_text(upstream_status));
}

void log_failure(std::string_view route, std::string_view log_code, unsigned status,
                 std::optional<unsigned> upstream_status) {
  // The finished line goes in as an argument, not as the format, so braces in it are not taken for
  // placeholders.
  log::warn(kLogTarget, "{}", failure_line(route, log_code, status, upstream_status));
}

json prompt_request_json(std::string_view prompt,
                         std::span<const std::pair<std::string, std::optional<std::string>>> settings) {
  json out = json::object();
  out["prompt"] = std::string(prompt);
  for (const auto& [key, value] : settings) {
    // A setting without a value is left out, not sent as null. Settings are written after the
    // prompt, so one named "prompt" would replace it.
    if (value) out[key] = *value;
  }
  return out;
}

std::shared_ptr<core::http::Client> api_client() { return auth::http_client(); }

core::http::Request authenticated_api_request(std::string method, std::string_view base, std::string_view path,
                                              std::string_view session_token, std::chrono::milliseconds limit) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  core::http::Request req;
  req.method = std::move(method);
  // Slashes at the end of the base are gone by now and none is added here, so the path has to
  // begin with its own.
  req.url = fmt::format("{}{}", base, path);
  req.headers.push_back({"authorization", fmt::format("Bearer {}", session_token)});
  // Starts from the shared client's timeouts, so those not overwritten below keep their configured
  // values.
  core::http::Timeouts timeouts = api_client()->options().timeouts;
  timeouts.total = limit;
  // The whole-request limit is the one that binds: a slow generation may keep
  // the headers or the next byte waiting for most of it.
  timeouts.headers = limit;
  timeouts.idle = limit;
  req.timeouts = timeouts;
  return req;
}

// A null store and a token that cannot be read both give nullopt; callers treat either as signed
// out.
std::optional<std::string> session_jwt(const secret_store::SecretStore* store) {
  if (store == nullptr) return std::nullopt;
  auto token = auth::agent_token::read_session_jwt(*store);
  if (!token) return std::nullopt;
  return std::move(*token);
}

std::optional<std::uint64_t> declared_length(const core::http::Response& head) {
  return declared_length(head.header("content-length"));
}

// The length must be a plain decimal number once surrounding spaces are trimmed. "12, 12", "-1"
// and a number beyond 64 bits give nullopt, which means unknown, not zero; the reader then relies
// on its running count alone.
std::optional<std::uint64_t> declared_length(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view text = utf8::trim(*value);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Requiring end to reach the end of the text refuses input that only starts with digits, such as
  // "12abc".
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// Collects chunks until the source ends, and returns either the whole body or a failure with its
// kind, the elapsed time and the bytes kept so far. A partial body is never handed out.
awaitable<std::expected<std::string, BodyReadFailure>> read_bounded_body(std::optional<std::uint64_t> content_length,
                                                                         ChunkSource next,
                                                                         std::optional<BodyTimeLimits> limits,
                                                                         std::size_t limit) {
  const pa::TimePoint start = pa::now();
  std::string body;
  // Starts with at most 8 KiB whatever length was declared, so a large declared value costs no
  // memory before data arrives.
  body.reserve(std::min<std::size_t>(8192, limit));
  // Reads body.size() at the moment of failure, so a chunk refused for its size is not counted as
  // received.
  auto failure = [&](BodyReadKind kind) {
    return std::unexpected(BodyReadFailure{.kind = kind, .elapsed = pa::now() - start, .received = body.size()});
  };
  // A declared length above the limit fails before the first chunk is requested. A length equal to
  // the limit is allowed.
  if (content_length && *content_length > limit) co_return failure(BodyReadKind::too_large);
  for (;;) {
    std::expected<std::string, core::http::Failure> piece;
    if (limits) {
      // The idle limit starts anew with each chunk, the total does not. With 30 s idle and 120 s
      // in total, a wait begun at 100 s ends at 120 s, not at 130 s.
      const pa::TimePoint deadline = std::min(pa::now() + limits->idle, start + limits->total);
      auto waiting = pa::race(next(), pa::sleep_until(deadline));
      auto raced = co_await std::move(waiting);
      // Index 1 is the sleep, so the deadline passed before a chunk arrived.
      if (raced.index() == 1) co_return failure(BodyReadKind::timed_out);
      piece = std::move(std::get<0>(raced));
    } else {
      // With no limits given, only the transfer's own timeouts can end this wait; they arrive as
      // HttpError::Timeout below.
      auto waiting = next();
      piece = co_await std::move(waiting);
    }
    if (!piece) {
      switch (piece.error().code) {
        case core::http::HttpError::Timeout: co_return failure(BodyReadKind::timed_out);
        // The transfer's own limit, named where it was opened.
        case core::http::HttpError::TooLarge: co_return failure(BodyReadKind::too_large);
        default: co_return failure(BodyReadKind::interrupted);
      }
    }
    // An empty chunk marks the end of the body, so a chunk source must not return one in the
    // middle.
    if (piece->empty()) co_return std::move(body);
    // Comparing with the remaining room avoids adding sizes that could overflow. With a limit of
    // 10 and 8 bytes kept, a chunk of 2 fits and one of 3 fails as too_large. This also covers
    // bodies whose declared length was missing or too low.
    const std::size_t room = limit > body.size() ? limit - body.size() : 0;
    if (piece->size() > room) co_return failure(BodyReadKind::too_large);
    body.append(*piece);
  }
}

// Reads from a transfer. head is held by reference and looked at only once the coroutine runs, so
// the caller must keep it alive while awaiting.
awaitable<std::expected<std::string, BodyReadFailure>> read_bounded_body(
    std::shared_ptr<core::http::PulledTransfer> transfer, const core::http::Response& head,
    std::optional<BodyTimeLimits> limits, std::size_t limit) {
  // The lambda holds its own shared pointer, so the transfer lives as long as the chunk source and
  // is still at hand for the abort below.
  ChunkSource next = [transfer]() { return transfer->next_chunk(); };
  auto reading = read_bounded_body(declared_length(head), std::move(next), limits, limit);
  auto body = co_await std::move(reading);
  // After any failure the rest of the body is unwanted, and the transfer is told to stop. A body
  // read to its end needs no abort.
  if (!body) transfer->abort();
  co_return body;
}

// For callers that need only the kind of failure: elapsed time and byte count are dropped. It sets
// no time limits, so a slow body is bounded by the request's own timeouts.
awaitable<std::expected<std::string, BodyReadKind>> bounded_response_body(
    std::shared_ptr<core::http::PulledTransfer> transfer, const core::http::Response& head, std::size_t limit) {
  auto reading = read_bounded_body(std::move(transfer), head, std::nullopt, limit);
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(body.error().kind);
  co_return std::move(*body);
}

}  // namespace app_lib::core::server::media_route
