/*
 * Serves the two local video routes: one submits a generation job to the service, the other checks
 * a job and saves the finished video into the chat's output folder. handle screens path, origin
 * and body size, then passes on to a submit or status half, which parses strictly, validates the
 * folder and needs a session token before calling the service. Failures become a RouteFailure that
 * is logged, reported unless exempt, and answered in one place. A process-wide table of saved
 * videos, with a lock for each job, lets repeated checks return the same file and not download it
 * again.
 */
#include "src/core/server/media_video_route.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/async/sync.h"
#include "platform/json/json_text.h"
#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/ascii.h"
#include "src/core/auth/http_client.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/server/cors.h"
#include "src/core/server/media_route.h"
#include "src/core/server/refused_requests.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::media_video_route {

namespace pa = platform::async;
namespace fs = std::filesystem;
using boost::asio::awaitable;
using media_route::MediaOperation;
using media_route::ValidatedOutputDir;
using nlohmann::json;

namespace {

// The service is sent file contents, but a local request carries only file names, so 16 KiB is
// enough for it.
constexpr std::size_t kRequestBodyLimit = 16'384;
constexpr std::size_t kPromptCharLimit = 2'000;
constexpr std::uint64_t kAudioLimit = 15'728'640;
constexpr std::uint64_t kImageLimit = 12'582'912;
// 30 MiB for all pictures together, while five at the single limit of 12 MiB would be 60 MiB. Two
// full-size pictures pass with 24 MiB; a third would make 36 and is refused.
constexpr std::uint64_t kImagesTotalLimit = 31'457'280;
constexpr std::size_t kMaxReferenceImages = 5;
constexpr std::uint64_t kReferenceVideoLimit = 67'108'864;
constexpr std::size_t kStatusBodyLimit = 262'144;
constexpr std::uint64_t kVideoLimit = 67'108'864;
// Given to each service request separately: the submit, the status check and the download.
constexpr std::chrono::seconds kServiceLimit{180};
// A threshold for clearing idle entries, not a cap: the table grows past it while all its entries
// are in use.
constexpr std::size_t kSavedVideosPruneAt = 256;
constexpr std::uint32_t kRefundLimit = 100'000;

constexpr std::string_view kGenerationFailed = "Video generation failed. Please try again.";
constexpr std::string_view kInvalidRequest = "Invalid video generation request.";
constexpr std::string_view kStatusFailed = "The video status could not be checked. Please try again.";
constexpr std::string_view kDownloadFailed = "The generated video could not be saved. Please try again.";

// --- Failures ------------------------------------------------------------------------

struct RouteFailure {
  // The status answered to the local client; what the service itself returned is kept apart in
  // upstream_status.
  unsigned status;
  std::string code;
  std::string message;
  // Goes to the log and the report, not into the answer, so it can be more exact than the public
  // code.
  std::string log_code;
  // Absent when the service was not reached, gave no answer, or had no part in the failure.
  std::optional<unsigned> upstream_status;
  std::optional<std::string> job_state;
  // Counted from 1, like the number in the message.
  std::optional<std::size_t> image_index;
  // The size that was refused first, then the limit it broke.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> bytes_and_limit;
  std::optional<std::uint32_t> refunded_prompts;  // only mapped service errors carry one
};

// Fills the four parts that every failure has; callers add the optional ones afterwards.
RouteFailure failure(unsigned status, std::string_view code, std::string_view message, std::string_view log_code) {
  return RouteFailure{
      .status = status, .code = std::string(code), .message = std::string(message), .log_code = std::string(log_code)};
}

// These failures are still logged and answered; they are just not sent as error reports.
bool exempt_from_reports(std::string_view log_code) {
  return log_code == "upstream_unsupported_duration" || log_code == "upstream_unsupported_resolution" ||
         log_code == "upstream_unsupported_aspect_ratio" || media_route::is_account_state_failure(log_code);
}

// Sends codes, numbers and the job state only. The message, the prompt and file names stay out of
// the context, and absent values get no key.
void capture_failure_with_index(std::string_view route, const RouteFailure& f) {
  logging::sentry_init::JsonMap context{
      {"diagnostic_schema", "desktop_media_video_v1"}, {"route", route}, {"http_status", f.status}};
  if (f.image_index) context["image_index"] = *f.image_index;
  if (f.bytes_and_limit) {
    context["bytes"] = f.bytes_and_limit->first;
    context["limit"] = f.bytes_and_limit->second;
  }
  if (f.upstream_status) context["upstream_http_status"] = *f.upstream_status;
  if (f.job_state) context["job_status"] = *f.job_state;
  logging::sentry_init::capture_handled_error_with_context_privacy_minimal("media_video_bridge", f.log_code,
                                                                           std::nullopt, &context, nullptr);
}

// Logs and reports as well as building the answer, so it should run once for a failed request. The
// client sees the code, the message and the refund count, not the log code or the service's
// status.
http::Response error_response(std::string_view route, const RouteFailure& f, std::optional<std::string_view> origin) {
  media_route::log_failure(route, f.log_code, f.status, f.upstream_status);
  if (!exempt_from_reports(f.log_code)) capture_failure_with_index(route, f);
  return media_route::media_error_json(f.status, f.code, f.message, f.refunded_prompts, origin);
}

RouteFailure from_check_error(const VideoJobCheckError& e) {
  RouteFailure f = failure(e.http_status, e.code, e.message, e.log_code);
  f.upstream_status = e.upstream_status;
  f.job_state = e.job_state;
  return f;
}

// For checks that could not learn how the job stands, hence no job state. The values are
// positional: message, code, log code, job state, service status, answered status.
VideoJobCheckError status_unavailable(std::string_view log_code, std::optional<unsigned> upstream) {
  return {std::string(kStatusFailed), "video_status_failed", std::string(log_code), std::nullopt, upstream, 502};
}

// For failures after the service has called the job succeeded. The state is recorded so that a
// report tells a lost download from a failed generation.
VideoJobCheckError saving(unsigned status, std::string_view code, std::string_view message, std::string_view log_code,
                          std::optional<unsigned> upstream) {
  return {std::string(message), std::string(code), std::string(log_code), std::string("succeeded"), upstream, status};
}

VideoJobCheckError download_failed(std::string_view log_code, std::optional<unsigned> upstream) {
  return saving(502, "video_download_failed", kDownloadFailed, log_code, upstream);
}

VideoJobCheckError too_large(std::optional<unsigned> upstream) {
  return saving(413, "generated_video_too_large", "The generated video is too large to save.", "content_too_large",
                upstream);
}

std::string_view body_log_code(media_route::BodyReadKind kind) {
  switch (kind) {
    case media_route::BodyReadKind::too_large: return "upstream_body_invalid";
    case media_route::BodyReadKind::interrupted: return "upstream_body_interrupted";
    case media_route::BodyReadKind::timed_out: return "upstream_body_timeout";
  }
  // Reached only by a value outside the enumeration.
  return "upstream_body_invalid";
}

// --- Requests ------------------------------------------------------------------------

struct SubmitRequest {
  std::string prompt;
  std::string model;
  std::string output_dir;
  // From here on an empty optional means the member was missing or null. Only types are checked
  // while parsing; settings such as the resolution are passed on for the service to judge.
  std::optional<std::uint32_t> duration_seconds;
  // Names of files in the output folder, not their contents; the same holds for the video, audio
  // and frame members.
  std::optional<std::vector<std::string>> reference_images;
  std::optional<std::string> reference_video;
  std::optional<std::string> first_frame;
  std::optional<std::string> last_frame;
  std::optional<std::string> resolution;
  std::optional<std::string> aspect_ratio;
  std::optional<bool> generate_audio;
  std::optional<bool> human_faces;
  std::optional<std::uint32_t> seed;
  std::optional<std::string> reference_audio;
  std::optional<std::string> task;
  std::optional<bool> draft;
  std::optional<std::string> final_of_job_id;
};

// Has to agree with the reads in parse_submit. A member read there but not listed here makes
// strict_object refuse the body, and one listed but not read is silently ignored.
constexpr std::string_view kSubmitKeys[] = {
    "prompt",          "model",          "output_dir", "duration_seconds", "reference_images",
    "reference_video", "first_frame",    "last_frame", "resolution",       "aspect_ratio",
    "generate_audio",  "human_faces",    "seed",       "reference_audio",  "task",
    "draft",           "final_of_job_id"};

// Typed access to an object's members with one shared error flag: a bad member clears ok, reading
// goes on, and the caller tests ok once at the end. It refers to the object without owning it, so
// the object must outlive the reader.
struct Reader {
  const json& object;
  bool ok = true;

  // A null pointer means the member is missing; a member holding JSON null is still returned.
  const json* find(std::string_view key) const {
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
  }
  // Missing, null and wrongly typed are all errors here, and the empty text returned then is
  // meaningful only together with ok.
  std::string required_text(std::string_view key) {
    const json* v = find(key);
    if (v == nullptr || !v->is_string()) {
      ok = false;
      return {};
    }
    return v->get<std::string>();
  }
  // Missing and null both mean "not given"; only a value of another type is an error. The other
  // optional readers follow the same rule.
  std::optional<std::string> text(std::string_view key) {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      ok = false;
      return std::nullopt;
    }
    return v->get<std::string>();
  }
  std::optional<bool> boolean(std::string_view key) {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) {
      ok = false;
      return std::nullopt;
    }
    return v->get<bool>();
  }
  // Accepts whole numbers from 0 to 4294967295. -1, 4294967296, 5.0 and "5" all clear ok.
  std::optional<std::uint32_t> count(std::string_view key) {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > UINT32_MAX) {
      // Second chance for a non-negative number stored as signed. Unsigned values that were too
      // big also come through here and fail the upper bound.
      if (!(v->is_number_integer() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= UINT32_MAX)) {
        ok = false;
        return std::nullopt;
      }
    }
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }
  // One item that is not a string refuses the whole list. An empty array gives an empty list,
  // which differs from an absent one.
  std::optional<std::vector<std::string>> texts(std::string_view key) {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_array()) {
      ok = false;
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& item : *v) {
      if (!item.is_string()) {
        ok = false;
        return std::nullopt;
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }
};

// The object when it is one, has only the listed members and none twice.
template <std::size_t N>
std::optional<json> strict_object(std::string_view body, const std::string_view (&keys)[N]) {
  // The parser takes the names whose repetition it must refuse, here all the allowed ones.
  const std::vector<std::string> members(std::begin(keys), std::end(keys));
  auto parsed = strict_json::parse_top_level_unique(body, members);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // An unknown member refuses the request, so a misspelt setting is not dropped unnoticed. Answers
  // from the service are treated more leniently in parse_api_job.
  for (const auto& [key, value] : parsed->items()) {
    if (std::find(std::begin(keys), std::end(keys), key) == std::end(keys)) return std::nullopt;
  }
  return std::move(*parsed);
}

std::optional<SubmitRequest> parse_submit(std::string_view body) {
  auto object = strict_object(body, kSubmitKeys);
  if (!object) return std::nullopt;
  Reader r{*object};
  SubmitRequest s;
  s.prompt = r.required_text("prompt");
  // Read apart from the other members: a missing model leaves the text empty, to be replaced by
  // the default later, but null is refused.
  if (const json* model = r.find("model"); model != nullptr) {
    if (!model->is_string()) return std::nullopt;
    s.model = model->get<std::string>();
  }
  s.output_dir = r.required_text("output_dir");
  s.duration_seconds = r.count("duration_seconds");
  s.reference_images = r.texts("reference_images");
  s.reference_video = r.text("reference_video");
  s.first_frame = r.text("first_frame");
  s.last_frame = r.text("last_frame");
  s.resolution = r.text("resolution");
  s.aspect_ratio = r.text("aspect_ratio");
  s.generate_audio = r.boolean("generate_audio");
  s.human_faces = r.boolean("human_faces");
  s.seed = r.count("seed");
  s.reference_audio = r.text("reference_audio");
  s.task = r.text("task");
  s.draft = r.boolean("draft");
  s.final_of_job_id = r.text("final_of_job_id");
  // Covers all the reads above; until this point s may hold placeholder values.
  if (!r.ok) return std::nullopt;
  return s;
}

struct StatusRequest {
  std::string job_id;
  std::string output_dir;
};

constexpr std::string_view kStatusKeys[] = {"job_id", "output_dir"};

std::optional<StatusRequest> parse_status(std::string_view body) {
  auto object = strict_object(body, kStatusKeys);
  if (!object) return std::nullopt;
  Reader r{*object};
  StatusRequest s{r.required_text("job_id"), r.required_text("output_dir")};
  if (!r.ok) return std::nullopt;
  return s;
}

// --- Attachments ---------------------------------------------------------------------

struct EncodedAttachments {
  // Base64 text in the order of the request.
  std::vector<std::string> reference_images;
  std::optional<std::string> reference_audio;
  std::optional<std::string> reference_video;
  std::optional<std::string> first_frame;
  std::optional<std::string> last_frame;
};

// Loads audio, pictures, video and frames in that order and stops at the first failure, so a
// request with several bad files reports one of them. It blocks on the disk, and handle_submit
// runs it on the blocking pool.
std::expected<EncodedAttachments, RouteFailure> load_video_attachments(const ValidatedOutputDir& dir,
                                                                       const SubmitRequest& s) {
  EncodedAttachments out;
  auto picture = [](std::string_view b) { return media_route::is_workspace_image(b); };
  auto audio = media_route::load_optional_workspace_file(dir, s.reference_audio, kAudioLimit, is_workspace_audio);
  if (!audio) {
    if (audio.error().too_large) {
      return std::unexpected(failure(413, "reference_audio_too_large",
                                     "This reference audio is too large. Use a file up to 15 MB.",
                                     "reference_audio_too_large"));
    }
    return std::unexpected(failure(400, "reference_audio_invalid",
                                   "The reference audio must be an MP3 or WAV file in the current workspace.",
                                   "reference_audio_invalid"));
  }
  // Still empty when the request named no audio: that case is a success without a value.
  out.reference_audio = std::move(*audio);

  if (s.reference_images) {
    // The count is checked before a single file is opened.
    if (s.reference_images->size() > kMaxReferenceImages) {
      return std::unexpected(
          failure(400, "invalid_reference_images", "Too many reference images.", "invalid_reference_images"));
    }
    std::uint64_t total = 0;
    std::size_t n = 0;
    for (const std::string& name : *s.reference_images) {
      // Advanced before use, so that the first picture is number 1 in messages and reports.
      ++n;
      auto image_failure = [&](bool is_too_large) {
        RouteFailure f = is_too_large
                             ? failure(413, "reference_image_too_large",
                                       fmt::format("Reference image {} is too large.", n), "reference_image_too_large")
                             : failure(400, "invalid_reference_image",
                                       fmt::format("Reference image {} must be a PNG, JPEG or WebP file in "
                                                   "the current workspace.",
                                                   n),
                                       "reference_image_invalid");
        f.image_index = n;
        return std::unexpected(std::move(f));
      };
      auto together_too_large = [&](std::uint64_t bytes) {
        RouteFailure f = failure(413, "reference_images_too_large", "The reference images are too large together.",
                                 "reference_images_too_large");
        f.image_index = n;
        f.bytes_and_limit = std::pair(bytes, kImagesTotalLimit);
        return std::unexpected(std::move(f));
      };
      auto opened = media_route::open_workspace_file(dir, name, kImageLimit);
      if (!opened) return image_failure(opened.error().too_large);
      // Tested with the size found on opening, which refuses a set that is too big before this
      // file is read into memory.
      if (total + opened->second > kImagesTotalLimit) return together_too_large(total + opened->second);
      auto bytes = media_route::read_workspace_file(std::move(opened->first), opened->second, kImageLimit);
      if (!bytes) return image_failure(bytes.error().too_large);
      // The sum uses the bytes really read, since the file may have changed size after it was
      // opened; that is why the total is tested a second time.
      total += bytes->size();
      if (total > kImagesTotalLimit) return together_too_large(total);
      // Checks the folder once more and the picture's signature before encoding. Size is already
      // settled, so a failure here is reported as an invalid picture.
      auto encoded = media_route::encode_workspace_file(dir, *bytes, picture);
      if (!encoded) return image_failure(false);
      out.reference_images.push_back(std::move(*encoded));
    }
  }

  // No content check is given, so a regular file within the limit is accepted whatever its format.
  auto video = media_route::load_optional_workspace_file(dir, s.reference_video, kReferenceVideoLimit, nullptr);
  if (!video) {
    if (video.error().too_large) {
      return std::unexpected(failure(413, "reference_video_too_large",
                                     "This reference video is too large to upload. Use a shorter or lower-resolution "
                                     "clip.",
                                     "reference_video_too_large"));
    }
    return std::unexpected(failure(400, "invalid_reference_video",
                                   "The reference video must be a file in the current workspace.",
                                   "reference_video_invalid"));
  }
  out.reference_video = std::move(*video);

  // Both frames share one path; the word chosen here forms the codes, for example
  // "first_frame_too_large" or "invalid_last_frame".
  for (bool first : {true, false}) {
    const std::string_view which = first ? "first" : "last";
    auto frame =
        media_route::load_optional_workspace_file(dir, first ? s.first_frame : s.last_frame, kImageLimit, picture);
    if (!frame) {
      if (frame.error().too_large) {
        return std::unexpected(failure(413, fmt::format("{}_frame_too_large", which),
                                       fmt::format("The {}-frame image is too large.", which),
                                       fmt::format("{}_frame_too_large", which)));
      }
      return std::unexpected(
          failure(400, fmt::format("invalid_{}_frame", which),
                  fmt::format("The {}-frame image must be a PNG, JPEG or WebP file in the current workspace.", which),
                  fmt::format("{}_frame_invalid", which)));
    }
    (first ? out.first_frame : out.last_frame) = std::move(*frame);
  }
  return out;
}

// Takes the attachments by value so that their Base64 text, which can be many megabytes, is moved
// into the body and not copied.
json upstream_body(const SubmitRequest& s, std::string_view prompt, std::string_view model, EncodedAttachments a) {
  const std::pair<std::string, std::optional<std::string>> settings[] = {{"model", std::string(model)}};
  json body = media_route::prompt_request_json(prompt, settings);
  if (a.reference_video) body["reference_video_base64"] = std::move(*a.reference_video);
  if (a.reference_audio) body["reference_audio_base64"] = std::move(*a.reference_audio);
  // An empty list is left out, so "reference_images": [] sends the same body as no list at all.
  // Absent settings below are omitted in the same way and not sent as null.
  if (!a.reference_images.empty()) body["reference_images_base64"] = std::move(a.reference_images);
  if (s.duration_seconds) body["duration_seconds"] = *s.duration_seconds;
  if (a.first_frame) body["first_frame_base64"] = std::move(*a.first_frame);
  if (a.last_frame) body["last_frame_base64"] = std::move(*a.last_frame);
  if (s.resolution) body["resolution"] = *s.resolution;
  if (s.aspect_ratio) body["aspect_ratio"] = *s.aspect_ratio;
  if (s.generate_audio) body["generate_audio"] = *s.generate_audio;
  if (s.human_faces) body["human_faces"] = *s.human_faces;
  if (s.seed) body["seed"] = *s.seed;
  if (s.task) body["task"] = *s.task;
  if (s.draft) body["draft"] = *s.draft;
  if (s.final_of_job_id) body["final_of_job_id"] = *s.final_of_job_id;
  return body;
}

// --- Saved videos --------------------------------------------------------------------

struct JobEntry {
  // Held across the whole download, with suspensions in between, so it is an asynchronous mutex
  // and not a std::mutex like the one of the table.
  pa::Mutex lock;
  // The bare name of the published file. It is empty until a video has been saved, and stays so
  // when the download fails.
  std::optional<std::string> file;  // guarded by `lock`
};

struct SavedVideos {
  // Protects the map alone and is held briefly; waiting for a download is done on the entry's own
  // lock, so one job does not hold up the others.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<JobEntry>> entries;  // guarded by mu
};

SavedVideos& saved_videos() {
  static auto& table = *platform::lifetime::keep_until_exit<SavedVideos>();
  return table;
}

// Returns the one entry that concurrent checks of a job share, creating it on first use. The
// caller must keep the pointer while it works, because that is what protects the entry from
// pruning.
std::shared_ptr<JobEntry> job_entry(const std::string& job_id) {
  SavedVideos& table = saved_videos();
  std::lock_guard guard(table.mu);
  if (table.entries.size() >= kSavedVideosPruneAt) {
    // A count of 1 means that only the table holds the entry. New holders can copy it from the
    // table only under mu, so none can appear during the sweep. A pruned job loses its remembered
    // name, and a later check downloads the video again.
    std::erase_if(table.entries, [](const auto& item) { return item.second.use_count() == 1; });
  }
  // Indexing inserts a null pointer for a new job, which the next line fills.
  auto& slot = table.entries[job_id];
  if (!slot) slot = std::make_shared<JobEntry>();
  return slot;
}

std::optional<std::string_view> header_value(const core::http::Response& head, std::string_view name) {
  return head.header(name);
}

// fetch_and_save_video turns these into answers: the first and last are local causes and carry no
// service status, the middle two do.
enum class StreamFailure { folder_changed, too_large, stream_error, write_failed };

// One write may take only part of the data, so the loop goes on with the rest and repeats a call
// that a signal interrupted. A result of zero counts as failure, as retrying it could loop without
// end.
bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the pulled chunks to a hidden temporary file, syncs it and only then publishes it, so a
// reader of the folder does not see a partial video under its final name. Every early return
// destroys the created value, which removes the temporary file.
awaitable<std::expected<std::string, StreamFailure>> stream_video_atomically_with_limit(
    const ValidatedOutputDir& folder, std::shared_ptr<core::http::PulledTransfer> transfer, std::uint64_t limit) {
  if (!folder.recheck()) co_return std::unexpected(StreamFailure::folder_changed);
  auto created = media_route::AtomicWorkspaceFile::create(folder, "mp4");
  if (!created) co_return std::unexpected(StreamFailure::write_failed);
  // References into created, which therefore has to live until publish has run.
  auto& [file, out] = *created;
  std::uint64_t written = 0;
  for (;;) {
    auto pulling = transfer->next_chunk();
    auto chunk = co_await std::move(pulling);
    if (!chunk) {
      // The transfer has a limit of its own; reaching it counts as too large, like the test
      // further down.
      co_return std::unexpected(chunk.error().code == core::http::HttpError::TooLarge ? StreamFailure::too_large
                                                                                      : StreamFailure::stream_error);
    }
    // An empty chunk is the end of the body, not a pause.
    if (chunk->empty()) break;
    // With a limit of 10 and 8 bytes written, 2 remain and a chunk of 3 is refused before any of
    // it is written. The comparison keeps the unsigned subtraction from wrapping.
    const std::uint64_t room = limit > written ? limit - written : 0;
    if (chunk->size() > room) {
      // The service may still be sending, so the transfer is stopped and not left to run on.
      transfer->abort();
      co_return std::unexpected(StreamFailure::too_large);
    }
    if (!write_fully(out.get(), *chunk)) {
      transfer->abort();
      co_return std::unexpected(StreamFailure::write_failed);
    }
    written += chunk->size();
  }
  // The descriptor passes to the closure, which closes it once. close stands first in the return,
  // so it runs even when fsync has failed, and either failure counts.
  auto sync = [fd = out.release()] {
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
  };
  // fsync can wait long for the disk, so it runs on the blocking pool.
  auto syncing = async_runtime().spawn_blocking(std::move(sync));
  auto synced = co_await syncing.join();
  if (!synced || !*synced) co_return std::unexpected(StreamFailure::write_failed);
  // The folder may have been replaced during a long download. publish would refuse it as well, but
  // testing here reports folder_changed and not the less exact write_failed.
  if (!folder.recheck()) co_return std::unexpected(StreamFailure::folder_changed);
  auto name = file.publish(folder);
  if (!name) co_return std::unexpected(StreamFailure::write_failed);
  co_return std::move(*name);
}

// Checks the head of the answer before a file is created: status, content type, declared length.
// An answer refused on one of these is aborted without reading its body.
awaitable<std::expected<std::string, VideoJobCheckError>> fetch_and_save_video(const ValidatedOutputDir& folder,
                                                                               const std::string& token,
                                                                               const std::string& base,
                                                                               const std::string& status_path) {
  auto req = media_route::authenticated_api_request("GET", base, status_path + "/content", token, kServiceLimit);
  req.headers.push_back({"accept", "video/mp4"});
  req.accept_encoding = false;
  auto transfer = media_route::api_client()->open(std::move(req), core::http::BodyLimit::kept(kVideoLimit));
  auto heading = transfer->head();
  auto head = co_await std::move(heading);
  if (!head) co_return std::unexpected(download_failed("content_transport_failed", std::nullopt));
  const auto upstream = static_cast<unsigned>(head->status);
  if (head->status < 200 || head->status > 299) {
    transfer->abort();
    co_return std::unexpected(download_failed("content_http_failed", upstream));
  }
  auto content_type = header_value(*head, "content-type");
  // Cuts parameters off, so "video/mp4; codecs=avc1" is compared as "video/mp4"; without a
  // semicolon the whole value stays.
  std::string_view essence = content_type ? content_type->substr(0, content_type->find(';')) : std::string_view();
  essence = utf8::trim(essence);
  // A general byte stream is accepted too, but a missing header is not.
  if (!content_type || (essence != "video/mp4" && essence != "application/octet-stream")) {
    transfer->abort();
    co_return std::unexpected(download_failed("content_type_invalid", upstream));
  }
  // Spares a download that is bound to fail. An answer without a declared length goes on, and the
  // limit is then enforced while streaming.
  if (auto length = media_route::declared_length(*head); length && *length > kVideoLimit) {
    transfer->abort();
    co_return std::unexpected(too_large(upstream));
  }
  auto streaming = stream_video_atomically_with_limit(folder, transfer, kVideoLimit);
  auto streamed = co_await std::move(streaming);
  if (streamed) co_return std::move(*streamed);
  switch (streamed.error()) {
    case StreamFailure::folder_changed:
      co_return std::unexpected(saving(400, "invalid_output_dir",
                                       "The video output folder changed while the video was downloading.",
                                       "output_dir_recheck_failed", std::nullopt));
    case StreamFailure::too_large: co_return std::unexpected(too_large(upstream));
    case StreamFailure::stream_error:
      co_return std::unexpected(saving(502, "video_download_failed",
                                       "The generated video could not be downloaded. Please try again.",
                                       "content_stream_failed", upstream));
    // A local disk failure: answered below with 500, where trouble with the service gives 502.
    case StreamFailure::write_failed: break;
  }
  co_return std::unexpected(saving(500, "video_save_failed", kDownloadFailed, "content_write_failed", std::nullopt));
}

// --- Route halves --------------------------------------------------------------------

awaitable<http::Response> handle_submit(std::string_view route, std::string_view body, const fs::path& root,
                                        const std::shared_ptr<secret_store::SecretStore>& store,
                                        std::optional<std::string_view> origin) {
  auto fail = [&](RouteFailure f) { return error_response(route, f, origin); };
  // The checks run from cheap to costly: JSON, prompt, folder, files, token, and the service last.
  auto submit = parse_submit(body);
  if (!submit) co_return fail(failure(400, "invalid_request", kInvalidRequest, "request_json_invalid"));
  const std::string prompt(utf8::trim(submit->prompt));
  // Measured in characters after trimming, so 2,000 two-byte letters pass and blanks around the
  // prompt do not count.
  if (prompt.empty() || utf8::char_count(prompt) > kPromptCharLimit) {
    co_return fail(failure(400, "invalid_request", kInvalidRequest, "prompt_invalid"));
  }
  std::string model(utf8::trim(submit->model));
  // Covers both a missing model and one made of blanks.
  if (model.empty()) model = kDefaultModel;
  auto dir = media_route::validate_output_dir(root, submit->output_dir);
  if (!dir) {
    co_return fail(failure(400, "invalid_output_dir", "The video output folder is invalid.", "output_dir_invalid"));
  }
  // Reading the reference files blocks on the disk: the blocking pool.
  auto load = [dir = *dir, submit = *submit] { return load_video_attachments(dir, submit); };
  // The closure has its own copies of the folder and the request, so it does not depend on this
  // coroutine's variables.
  auto loading = async_runtime().spawn_blocking(std::move(load));
  auto loaded = co_await loading.join();
  // The outer result tells whether the task ran to its end, the inner one whether the files were
  // acceptable; only the inner one carries a ready failure.
  if (!loaded) co_return fail(failure(500, "video_generation_failed", kGenerationFailed, "attachment_task_failed"));
  if (!*loaded) co_return fail(std::move(loaded->error()));
  // Fetched after the files are loaded, so a bad attachment is reported before a missing sign-in.
  auto token = media_route::session_jwt(store.get());
  if (!token) {
    co_return fail(failure(401, "sign_in_required", "Sign in to use video generation.", "session_token_unavailable"));
  }
  // The trimmed prompt and the resolved model are passed separately, as submit still holds the raw
  // texts. The attachments are moved out and loaded must not be used for them afterwards.
  json upstream = upstream_body(*submit, prompt, model, std::move(**loaded));
  auto req =
      media_route::authenticated_api_request("POST", auth::resolved_api_base_url(), kSubmitPath, *token, kServiceLimit);
  req.headers.push_back({"content-type", "application/json"});
  req.body = platform::json::text(upstream);
  auto transfer = media_route::api_client()->open(std::move(req), core::http::BodyLimit::kept(kStatusBodyLimit));
  auto heading = transfer->head();
  auto head = co_await std::move(heading);
  if (!head) co_return fail(failure(502, "video_generation_failed", kGenerationFailed, "upstream_transport_failed"));
  const auto upstream_status = static_cast<unsigned>(head->status);
  // Read before the status is judged, because an error answer names its code in the body.
  auto reading = media_route::bounded_response_body(transfer, *head, kStatusBodyLimit);
  auto answer = co_await std::move(reading);
  if (!answer) {
    RouteFailure f = failure(502, "video_generation_failed", kGenerationFailed, body_log_code(answer.error()));
    // The head did arrive, so its status is kept for the log although the body was lost.
    f.upstream_status = upstream_status;
    co_return fail(std::move(f));
  }
  if (upstream_status < 200 || upstream_status > 299) {
    // The mapping decides status, code and message for the client; the service's own status goes
    // only to the log and the report.
    auto mapped = media_route::map_upstream_error(MediaOperation::video_submit, upstream_status,
                                                  media_route::UpstreamError::parse(*answer));
    RouteFailure f = failure(mapped.status, mapped.code, mapped.message, mapped.log_code);
    f.upstream_status = upstream_status;
    f.refunded_prompts = mapped.refunded_prompts;
    co_return fail(std::move(f));
  }
  // A 2xx status alone is not enough: without a valid id the client would have nothing to ask
  // about later.
  auto job = parse_api_job(*answer);
  if (!job) {
    RouteFailure f = failure(502, "video_generation_failed", kGenerationFailed, "upstream_payload_invalid");
    f.upstream_status = upstream_status;
    co_return fail(std::move(f));
  }
  // 202 says that the job was accepted and not that a video exists; the client follows it with
  // status requests.
  co_return media_route::json_response(202, json{{"job_id", job->job_id}, {"status", as_str(job->status)}}, origin);
}

awaitable<http::Response> handle_status(std::string_view route, std::string_view body, const fs::path& root,
                                        const std::shared_ptr<secret_store::SecretStore>& store,
                                        std::optional<std::string_view> origin) {
  auto fail = [&](RouteFailure f) { return error_response(route, f, origin); };
  auto status = parse_status(body);
  if (!status) {
    co_return fail(failure(400, "invalid_request", "Invalid video status request.", "request_json_invalid"));
  }
  // From here on the id has one spelling, lower case with dashes. It goes into the service path,
  // is the key of the saved videos table and is compared with the id in the answer, and it can
  // hold no other character that would alter the path.
  auto job_id = parse_uuid(status->job_id);
  if (!job_id) {
    co_return fail(failure(400, "invalid_job_id", "The video job identifier is invalid.", "job_id_invalid"));
  }
  auto dir = media_route::validate_output_dir(root, status->output_dir);
  if (!dir) {
    co_return fail(failure(400, "invalid_output_dir", "The video output folder is invalid.", "output_dir_invalid"));
  }
  auto token = media_route::session_jwt(store.get());
  if (!token) {
    co_return fail(failure(401, "sign_in_required", "Sign in to check video generation.", "session_token_unavailable"));
  }
  // The outcome is either an error or one of four states, which the rest of the function turns
  // into answers.
  auto checking = check_video_job(*dir, std::move(*token), auth::resolved_api_base_url(), *job_id);
  auto checked = co_await std::move(checking);
  if (!checked) co_return fail(from_check_error(checked.error()));
  if (auto* pending = std::get_if<Pending>(&*checked)) {
    // A job still under way is a normal 200 answer with its state, so the client can ask again.
    co_return media_route::json_response(200, json{{"job_id", *job_id}, {"status", as_str(pending->status)}}, origin);
  }
  if (auto* saved = std::get_if<Saved>(&*checked)) {
    co_return media_route::json_response(
        200, json{{"file", saved->file}, {"job_id", *job_id}, {"path", saved->path}, {"status", "succeeded"}}, origin);
  }
  // The service's error text is not passed on; the client gets the fixed message. The recorded
  // state goes into the report.
  if (std::holds_alternative<Failed>(*checked)) {
    RouteFailure f = failure(422, "video_generation_failed", kGenerationFailed, "generation_failed");
    f.job_state = "failed";
    co_return fail(std::move(f));
  }
  // Only the expired state is left at this point.
  RouteFailure f =
      failure(410, "video_generation_expired",
              "Video generation expired before a result was available. Please try again.", "generation_expired");
  f.job_state = "expired";
  co_return fail(std::move(f));
}

}  // namespace

// Used in both directions: these words go to the client, and parse_api_job finds a status by
// comparing against them, so changing one also changes what is accepted from the service.
std::string_view as_str(VideoStatus status) {
  switch (status) {
    case VideoStatus::submitting: return "submitting";
    case VideoStatus::queued: return "queued";
    case VideoStatus::running: return "running";
    case VideoStatus::succeeded: return "succeeded";
    case VideoStatus::failed: return "failed";
    case VideoStatus::expired: return "expired";
  }
  return "failed";
}

// Accepts the dashed form, 32 plain digits, the dashed form in braces and the one after
// "urn:uuid:", and returns lower case with dashes. The lengths tell them apart: 36, 32, 38, and 9
// + 36 = 45. Version and variant digits are not examined.
std::optional<std::string> parse_uuid(std::string_view text) {
  std::string_view body = text;
  if (body.size() == 45 && platform::text::to_ascii_lower(body.substr(0, 9)) == "urn:uuid:") body.remove_prefix(9);
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
  std::string hex;
  if (body.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Demands a dash at the four positions and forbids one elsewhere.
      if (dash != (body[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(body[i]);
    }
  } else if (body.size() == 32) {
    hex = body;
  } else {
    return std::nullopt;
  }
  for (char& c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = platform::text::ascii_lower(c);
  }
  // All forms have been reduced to 32 digits here, split again as 8, 4, 4, 4 and 12.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::optional<ApiVideoJob> parse_api_job(std::string_view bytes) {
  // Other members are the service's business and are ignored.
  static auto& kKeys = *platform::lifetime::keep_until_exit<const std::vector<std::string>>(
      std::vector<std::string>{"job_id", "status", "created_at", "error", "refunded_prompts"});
  // The listed names must not occur twice. Unlike strict_object, nothing refuses further names, so
  // the service can add members.
  auto parsed = strict_json::parse_top_level_unique(bytes, kKeys);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Reader r{*parsed};
  const std::string id_text = r.required_text("job_id");
  const std::string status_text = r.required_text("status");
  ApiVideoJob job;
  job.created_at = r.text("created_at");
  job.error = r.text("error");
  job.refunded_prompts = r.count("refunded_prompts");
  if (!r.ok) return std::nullopt;
  // A count outside 1 to 100,000 is dropped and the job is kept, while a value of the wrong type
  // has already refused the whole answer above.
  if (job.refunded_prompts && (*job.refunded_prompts < 1 || *job.refunded_prompts > kRefundLimit)) {
    job.refunded_prompts.reset();
  }
  auto id = parse_uuid(id_text);
  if (!id) return std::nullopt;
  job.job_id = std::move(*id);
  // A status missing from this list refuses the answer, so a new enumerator has to be added here
  // as well as in as_str.
  constexpr VideoStatus kAll[] = {VideoStatus::submitting, VideoStatus::queued, VideoStatus::running,
                                  VideoStatus::succeeded,  VideoStatus::failed, VideoStatus::expired};
  auto match = std::find_if(std::begin(kAll), std::end(kAll), [&](VideoStatus s) { return as_str(s) == status_text; });
  if (match == std::end(kAll)) return std::nullopt;
  job.status = *match;
  return job;
}

// Looks at the leading bytes only: a RIFF container marked WAVE, an ID3 tag, or the eleven set
// bits that begin an MPEG audio frame. FF FB passes, while FF D8, the start of a JPEG, is below E0
// in its second byte and fails.
bool is_workspace_audio(std::string_view b) {
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WAVE") return true;
  if (b.starts_with("ID3")) return true;
  return b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) >= 0xE0;
}

// Asks the service for the state and, once the job has succeeded, makes sure the video lies in the
// folder. Unfinished, failed and expired jobs return before the folder or the table is touched.
// job_id must be in the form parse_uuid returns.
awaitable<std::expected<VideoJobCheck, VideoJobCheckError>> check_video_job(const ValidatedOutputDir& folder,
                                                                            std::string session_token,
                                                                            std::string api_base, std::string job_id) {
  const std::string status_path = fmt::format("{}/{}", kSubmitPath, job_id);
  auto req = media_route::authenticated_api_request("GET", api_base, status_path, session_token, kServiceLimit);
  auto transfer = media_route::api_client()->open(std::move(req), core::http::BodyLimit::kept(kStatusBodyLimit));
  auto heading = transfer->head();
  auto head = co_await std::move(heading);
  if (!head) co_return std::unexpected(status_unavailable("upstream_transport_failed", std::nullopt));
  const auto upstream = static_cast<unsigned>(head->status);
  auto reading = media_route::bounded_response_body(transfer, *head, kStatusBodyLimit);
  auto body = co_await std::move(reading);
  // A lost body leaves the state unknown, so the check fails without claiming anything about the
  // job.
  if (!body) co_return std::unexpected(status_unavailable(body_log_code(body.error()), upstream));
  if (upstream < 200 || upstream > 299) {
    auto mapped = media_route::map_upstream_error(MediaOperation::video_status_check, upstream,
                                                  media_route::UpstreamError::parse(*body));
    co_return std::unexpected(
        VideoJobCheckError{mapped.message, mapped.code, mapped.log_code, std::nullopt, upstream, mapped.status});
  }
  auto job = parse_api_job(*body);
  // The parsed id is normalised, so an argument in another spelling would not match. An answer
  // about a different job is treated as invalid.
  if (!job || job->job_id != job_id)
    co_return std::unexpected(status_unavailable("upstream_payload_invalid", upstream));
  switch (job->status) {
    case VideoStatus::submitting:
    case VideoStatus::queued:
    case VideoStatus::running: co_return Pending{job->status, job->created_at};
    case VideoStatus::failed: co_return Failed{job->error, job->refunded_prompts};
    case VideoStatus::expired: co_return Expired{job->refunded_prompts};
    case VideoStatus::succeeded: break;
  }

  // The folder was validated before the service was asked; this catches a change in between and
  // avoids starting a download.
  if (!folder.recheck()) {
    co_return std::unexpected(saving(400, "invalid_output_dir",
                                     "The video output folder changed while generation was running.",
                                     "output_dir_recheck_failed", std::nullopt));
  }
  std::shared_ptr<JobEntry> entry = job_entry(job_id);
  auto locking = entry->lock.lock();
  // Checks of one job queue here. If two arrive together, the first downloads and the second then
  // finds the file name and returns the same video; the guard is held until this function returns.
  auto guard = co_await std::move(locking);
  if (entry->file) {
    // The name is used only if it is a file in this request's folder. If the video was deleted, or
    // the check names another folder, the function goes on and downloads again.
    if (auto path = folder.saved_path(*entry->file)) co_return Saved{*entry->file, std::move(*path), job->created_at};
  }
  auto fetching = fetch_and_save_video(folder, session_token, api_base, status_path);
  auto name = co_await std::move(fetching);
  // The entry stays as it was, so the next check tries the download again.
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto path = folder.saved_path(*name);
  if (!path) {
    co_return std::unexpected(saving(500, "video_save_failed",
                                     "The generated video was saved, but its path could not be verified.",
                                     "saved_path_recheck_failed", std::nullopt));
  }
  // Recorded only after the path was confirmed, and copied because the next line moves the name
  // away.
  entry->file = *name;
  co_return Saved{std::move(*name), std::move(*path), job->created_at};
}

// Screens a request before either half sees it, in this order: path, origin, preflight, body size,
// workspace root. Both halves therefore receive a bounded body and an origin already allowed.
awaitable<http::Response> handle(http::Request& request, std::optional<fs::path> workspaces_root,
                                 std::shared_ptr<secret_store::SecretStore> store) {
  const std::string route(request.path());
  if (route != kSubmitPath && route != kStatusPath) {
    co_return media_route::json_response(
        404, json{{"code", "not_found"}, {"message", "Not found."}, {"status", "error"}}, std::nullopt);
  }
  std::optional<std::string> origin = cors::origin_header(request);
  std::optional<std::string_view> allowed = cors::allowed_cors_origin(origin);
  // A request without an Origin header is not refused here, only one whose origin is not on the
  // list. The refusal carries no allowed origin.
  if (origin && !allowed) {
    // Built for the report alone, which uses the status and the log code; the empty code and
    // message are not sent to the client.
    RouteFailure denied = failure(403, "", "", "cors_origin_denied");
    if (refused_requests::report_due("media_video_bridge", "cors_origin_denied")) {
      capture_failure_with_index(route, denied);
    }
    co_return cors::cors_empty_response(403, std::nullopt);
  }
  // A preflight needs an allowed origin, so one without the header gets 403 although a plain
  // request would go on.
  if (request.method == "OPTIONS") co_return cors::cors_empty_response(allowed ? 204 : 403, allowed);
  auto reading = http::read_body(request, kRequestBodyLimit);
  auto body = co_await std::move(reading);
  if (!body) {
    co_return error_response(
        route, failure(body.error().status, "invalid_request", kInvalidRequest, "request_body_invalid"), allowed);
  }
  if (!workspaces_root) {
    co_return error_response(
        route, failure(503, "workspace_unavailable", kGenerationFailed, "workspaces_root_unavailable"), allowed);
  }
  if (route == kSubmitPath) {
    auto submitting = handle_submit(route, *body, *workspaces_root, store, allowed);
    // The halves take views and references to route, body and root. These live in this coroutine,
    // which has to wait for the half to finish and not return its awaitable.
    co_return co_await std::move(submitting);
  }
  auto checking = handle_status(route, *body, *workspaces_root, store, allowed);
  co_return co_await std::move(checking);
}

std::size_t saved_video_entries_for_tests() {
  SavedVideos& table = saved_videos();
  std::lock_guard guard(table.mu);
  // Jobs whose download failed are counted too, as the entry is created before the download
  // starts.
  return table.entries.size();
}

}  // namespace app_lib::core::server::media_video_route
