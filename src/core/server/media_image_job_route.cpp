/*
 * Answers two local routes for picture jobs run by a remote service: one submits a job, the other
 * checks it and, once it has succeeded, downloads the picture, turns it into a PNG and saves it in
 * the caller's output folder. Control enters at handle, which checks the origin, reads the body
 * and passes it to proxy_submit when the path equals kSubmitPath, otherwise to handle_status. Both
 * reach the service through exchange and turn its failures into a JobFailure, whose reply logs and
 * builds the error answer. Two process-wide tables, each behind its own mutex, remember saved
 * pictures by job id and failures already reported.
 */
#include "src/core/server/media_image_job_route.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "platform/json/json_text.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/auth/http_client.h"
#include "src/core/logging/sentry.h"
#include "src/core/runtime.h"
#include "src/core/server/cors.h"
#include "src/core/server/media_image_request.h"
#include "src/core/server/media_image_route.h"
#include "src/core/server/media_video_route.h"
#include "src/core/server/refused_requests.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::media_image_job_route {

namespace pa = platform::async;
namespace fs = std::filesystem;
using boost::asio::awaitable;
using media_route::MediaOperation;
using media_route::ValidatedOutputDir;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kJobGenerationFailed = "Image generation failed. Please try again.";
constexpr std::string_view kStatusFailed = "The image status could not be checked. Please try again.";
constexpr std::string_view kDownloadFailed = "The generated image could not be downloaded. Please try again.";
constexpr std::string_view kExpired = "The generated image expired before it was saved. Please try again.";
constexpr std::string_view kInterrupted = "The image service restarted before the image was ready. Please try again.";
constexpr std::uint32_t kJobRefundLimit = 100'000;
constexpr Clock::duration kStatusLimit = 30s;
constexpr Clock::duration kContentTimeLimit = 120s;
// Counted from entry into handle and passed on to submit only. The submit request must end
// kSubmitReserve earlier: if reading and preparing take 10s, it gets 200 - 30 - 10 = 160s.
constexpr Clock::duration kRouteDeadline = 200s;
constexpr Clock::duration kSubmitReserve = 30s;
constexpr Clock::duration kRecoveryAttemptLimit = 7s;
// Waits before each recovery attempt. Three attempts of at most 7s plus 0 + 2 + 5s of waiting come
// to 28s, which fits in the 30s kept by kSubmitReserve; check that sum when changing either value.
constexpr Clock::duration kRecoveryDelays[] = {0s, 2s, 5s};

// A count outside 1 to 100,000 is dropped, not clamped: 0 and 100,001 both give nullopt, so the
// reply carries no refund rather than a doubtful one.
std::optional<std::uint32_t> refund_in_range(std::optional<std::uint32_t> n) {
  if (n && *n >= 1 && *n <= kJobRefundLimit) return n;
  return std::nullopt;
}

// The cast truncates, so 400 microseconds would become 0ms; the floor of 1ms keeps a spent time
// budget from reaching the transport as a limit of zero.
std::chrono::milliseconds as_ms(Clock::duration d) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(d), 1ms);
}

// Gives the log detail for a body that could not be read. An oversized body shares its word with
// the fallback after the switch, which is there for values outside the enum.
std::string_view body_detail(media_route::BodyReadKind kind) {
  switch (kind) {
    case media_route::BodyReadKind::too_large: return "upstream_body_invalid";
    case media_route::BodyReadKind::interrupted: return "upstream_body_interrupted";
    case media_route::BodyReadKind::timed_out: return "upstream_body_timeout";
  }
  return "upstream_body_invalid";
}

// --- One bounded service exchange ----------------------------------------------------------

// What came back from one request: nothing (and whether the connection was
// never made), or a status with its body or the body's read failure.
struct Exchange {
  // Stays false both when the head timed out and when the transport failed; the remaining fields
  // then keep their defaults.
  bool answered = false;
  // True only when the transport reported that it failed before a connection existed. proxy_submit
  // relies on this to conclude that no job can have been created.
  bool while_connecting = false;
  unsigned status = 0;
  std::optional<std::string> content_type;
  // Starts as a failure so that a body nobody read is never taken for an empty but complete one.
  std::expected<std::string, media_route::BodyReadKind> body = std::unexpected(media_route::BodyReadKind::interrupted);
};

// The whole exchange within `limit` on the toolkit's clock (the request
// carries the same limit for the transport); a head outside 2xx is read too.
awaitable<Exchange> exchange(core::http::Request req, Clock::duration limit, std::size_t body_limit,
                             std::optional<std::vector<std::string_view>> accepted_types = std::nullopt) {
  // Fixed before the request is opened, so time spent waiting for the head is taken from the
  // body's share: with a 30s limit and a head after 12s, 18s remain for the body.
  const Clock::time_point deadline = pa::now() + limit;
  auto transfer = media_route::api_client()->open(std::move(req), core::http::BodyLimit::kept(body_limit));
  auto heading = pa::with_timeout(limit, transfer->head());
  auto head = co_await std::move(heading);
  Exchange out;
  // The outer result is the timeout, the inner one the transport. A timeout leaves
  // while_connecting false, because the request may already have arrived.
  if (!head || !*head) {
    out.while_connecting = head && !*head && head->error().while_connecting;
    transfer->abort();
    co_return out;
  }
  out.answered = true;
  out.status = static_cast<unsigned>((*head)->status);
  if (auto type = (*head)->header("content-type")) out.content_type = std::string(*type);
  // Only successful replies are filtered by type. An error reply keeps its body whatever its type,
  // since callers may parse an error code out of it.
  if (accepted_types && out.status >= 200 && out.status <= 299) {
    // The content's type decides before its bytes are read.
    std::string_view essence = out.content_type ? std::string_view(*out.content_type) : std::string_view();
    // Parameters are cut off before comparing, so "image/png; q=1" becomes "image/png". Without a
    // semicolon find returns npos and substr keeps the whole text.
    essence = utf8::trim(essence.substr(0, essence.find(';')));
    if (!out.content_type ||
        std::find(accepted_types->begin(), accepted_types->end(), essence) == accepted_types->end()) {
      transfer->abort();
      // An empty string counts as a body that was read, so the caller judges the content type and
      // does not report an interrupted transfer.
      out.body = std::string();
      co_return out;
    }
  }
  const Clock::time_point now = pa::now();
  // Clamped at zero, because the head may arrive just as the deadline passes and a negative
  // duration must not reach the body reader.
  const Clock::duration left = deadline > now ? deadline - now : Clock::duration::zero();
  auto reading = media_route::read_bounded_body(transfer, **head, media_route::BodyTimeLimits{left, left}, body_limit);
  auto body = co_await std::move(reading);
  if (body) {
    out.body = std::move(*body);
  } else {
    out.body = std::unexpected(body.error().kind);
  }
  co_return out;
}

// --- Saved pictures ------------------------------------------------------------------------

struct SavedRecord {
  // Holds just the name and hash, not the picture's bytes, so the table stays small; a later check
  // reads the file again.
  std::string file;
  std::string sha256;
};

// One per job id. The lock is awaited and stays held across suspension points during a download,
// which a std::mutex should not be; checks of the same job therefore queue while other jobs go on.
struct JobEntry {
  pa::Mutex lock;
  std::optional<SavedRecord> record;  // guarded by `lock`
};

// The mutex covers the map alone and is held for short lookups without suspending. Entries are
// shared pointers, so one that leaves the map lives on for the check still using it.
struct SavedImages {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<JobEntry>> entries;  // guarded by mu
};

SavedImages& saved_images() {
  static auto& table = *platform::lifetime::keep_until_exit<SavedImages>();
  return table;
}

// Finds or creates the entry for a job. The caller must keep the returned pointer for as long as
// it uses the entry's lock or record, as that reference is what protects the entry from pruning.
std::shared_ptr<JobEntry> job_entry(const std::string& job_id) {
  SavedImages& table = saved_images();
  std::lock_guard guard(table.mu);
  // Pruning happens only when a new id arrives and the table is already over the limit, so it can
  // exceed the limit while entries are in use. The use count can be relied on because new copies
  // are taken from the map only under the mutex. A pruned job loses its record, and its next
  // successful check downloads the picture again.
  if (table.entries.size() > kSavedImagesPruneAfter && !table.entries.contains(job_id)) {
    // Only entries no check holds any more: a running check keeps its lock.
    std::erase_if(table.entries, [](const auto& item) { return item.second.use_count() == 1; });
  }
  // For an unseen id operator[] inserts a null pointer, which the next line replaces before the
  // mutex is released.
  auto& slot = table.entries[job_id];
  if (!slot) slot = std::make_shared<JobEntry>();
  return slot;
}

// Carries the worker's result back to the coroutine. The kind starts as write_failed, so the early
// return after a failed write needs no assignment, and the PNG bytes travel along so the first
// answer need not read the file.
struct Normalised {
  enum class Kind { saved, normalize_failed, write_failed };
  Kind kind = Kind::write_failed;
  std::string file;
  std::string png;
  std::string sha256;
};

// Downloads, converts and saves the picture, then fills the entry's record. The caller must hold
// the entry's lock and keep every referenced argument alive until this finishes; check_image_job
// does both by awaiting it in its own frame. The refund count comes from the earlier status reply
// and is used only if the content has expired.
awaitable<std::expected<ImageJobCheck, JobFailure>> fetch_and_save_image(
    const ValidatedOutputDir& folder, const std::string& api_base, const std::string& token,
    const std::string& job_path, std::optional<std::uint32_t> refunded_from_status, JobEntry& entry) {
  auto req =
      media_route::authenticated_api_request("GET", api_base, job_path + "/content", token, as_ms(kContentTimeLimit));
  req.headers.push_back({"accept", "image/png, image/jpeg"});
  const std::vector<std::string_view> types{"image/png", "image/jpeg"};
  auto exchanging = exchange(std::move(req), kContentTimeLimit, kContentLimit, types);
  Exchange got = co_await std::move(exchanging);
  if (!got.answered) co_return std::unexpected(JobFailure::download_failed("content_transport_failed", std::nullopt));
  const unsigned upstream = got.status;
  // Gone is the end of the job, not a failed download, so it is returned as a value with the
  // refund already known. It must come before the general test for statuses outside 2xx, which
  // would swallow it.
  if (upstream == 410) co_return Ended{expired_job_failure(refunded_from_status), ImageJobStatus::expired};
  if (upstream < 200 || upstream > 299) {
    co_return std::unexpected(JobFailure::download_failed("content_http_failed", upstream));
  }
  std::string_view essence = got.content_type ? std::string_view(*got.content_type) : std::string_view();
  essence = utf8::trim(essence.substr(0, essence.find(';')));
  // This has to precede the body checks: exchange hands over an empty body for a refused type,
  // which would otherwise be reported as content_empty.
  if (!got.content_type || (essence != "image/png" && essence != "image/jpeg")) {
    co_return std::unexpected(JobFailure::download_failed("content_type_invalid", upstream));
  }
  if (!got.body) {
    switch (got.body.error()) {
      case media_route::BodyReadKind::too_large:
        co_return std::unexpected(JobFailure::make("content", 413, "generated_image_too_large", kJobGenerationFailed,
                                                   "content_too_large", upstream));
      case media_route::BodyReadKind::interrupted:
        co_return std::unexpected(JobFailure::download_failed("upstream_body_interrupted", upstream));
      case media_route::BodyReadKind::timed_out:
        co_return std::unexpected(JobFailure::download_failed("upstream_body_timeout", upstream));
    }
  }
  if (got.body->empty()) co_return std::unexpected(JobFailure::download_failed("content_empty", upstream));

  const bool declared_jpeg = essence == "image/jpeg";
  // The closure owns a copy of the folder and the moved bytes, so the worker does not depend on
  // the coroutine's frame. The JPEG flag is worked out beforehand because essence is only a view
  // into got.
  auto work = [folder, bytes = std::move(*got.body), declared_jpeg]() -> Normalised {
    Normalised out;
    auto png = media_image_route::normalize_to_png(bytes, declared_jpeg);
    if (!png) {
      out.kind = Normalised::Kind::normalize_failed;
      return out;
    }
    auto name = media_image_route::write_png_atomically(folder, *png);
    // The kind is still write_failed here, which is what this return reports.
    if (!name) return out;
    out.kind = Normalised::Kind::saved;
    out.file = std::move(*name);
    // The hash is of the converted PNG, not of the downloaded bytes, and must be taken before the
    // PNG is moved out below.
    out.sha256 = media_image_route::sha256_hex(*png);
    out.png = std::move(*png);
    return out;
  };
  // Converting, writing and hashing can all take a while, so they run on the blocking pool and
  // leave the coroutine threads free for other requests.
  auto task = async_runtime().spawn_blocking(std::move(work));
  auto joined = co_await task.join();
  // A worker that delivered no result at all is reported apart from one that ran and returned a
  // conversion or write failure.
  if (!joined) co_return std::unexpected(JobFailure::save_failed(500, "image_worker_failed"));
  Normalised done = std::move(*joined);
  if (done.kind == Normalised::Kind::normalize_failed) {
    co_return std::unexpected(JobFailure::save_failed(502, "image_normalize_failed"));
  }
  if (done.kind == Normalised::Kind::write_failed) {
    co_return std::unexpected(JobFailure::save_failed(500, "image_write_failed"));
  }
  // Set only after the file has been written, so any failure above leaves the record as it was and
  // the next check tries again. The strings are copied because the next line moves them away.
  entry.record = SavedRecord{done.file, done.sha256};
  co_return Saved{std::move(done.file), std::move(done.sha256), std::move(done.png)};
}

// --- Reported failures ---------------------------------------------------------------------

struct Reported {
  // Separate from the saved pictures' mutex; the two are never held together.
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> pairs;  // (job id, detail), guarded by mu
};

Reported& reported() {
  static auto& set = *platform::lifetime::keep_until_exit<Reported>();
  return set;
}

// True when this (job, detail) had not been reported yet.
bool first_report(const std::string& job_id, const std::string& detail) {
  Reported& r = reported();
  std::lock_guard guard(r.mu);
  // Once full, the whole set is forgotten. That bounds memory at the price of reporting some pairs
  // a second time.
  if (r.pairs.size() >= kReportedLimit) r.pairs.clear();
  return r.pairs.emplace(job_id, detail).second;
}

// --- Submit ----------------------------------------------------------------------------------

json running_body(std::string_view job_id) { return json{{"job_id", job_id}, {"status", "running"}}; }

// Outcome of asking about a submit whose fate is unclear. Only recovered lets the submit succeed;
// the others are added as a word to the original failure.
enum class Resolved { recovered, unsupported, limited, unavailable, abandoned };

std::string_view resolve_word(Resolved r) {
  switch (r) {
    case Resolved::recovered: return "recovered";
    case Resolved::unsupported: return "unsupported";
    case Resolved::limited: return "limited";
    case Resolved::unavailable: return "unavailable";
    case Resolved::abandoned: return "abandoned";
  }
  return "unavailable";
}

// One recovery attempt: none when it should be tried again.
awaitable<std::optional<Resolved>> resolve_once(std::string api_base, std::string token, std::string job_id, json model,
                                                Clock::duration limit) {
  auto req = media_route::authenticated_api_request("POST", api_base, fmt::format("{}/{}/resolve", kSubmitPath, job_id),
                                                    token, as_ms(limit));
  req.headers.push_back({"content-type", "application/json"});
  json body = json::object();
  body["model"] = std::move(model);
  req.body = platform::json::text(body);
  auto exchanging = exchange(std::move(req), limit, kJobBodyLimit);
  Exchange got = co_await std::move(exchanging);
  // No answer, an unread body and any 5xx say nothing about the job, so they ask for another
  // attempt. Every other outcome below is final and ends the retries.
  if (!got.answered || !got.body || (got.status >= 500 && got.status <= 599)) co_return std::nullopt;
  if (got.status == 400 || got.status == 404 || got.status == 405) co_return Resolved::unsupported;
  if (got.status == 429) co_return Resolved::limited;
  if (got.status < 200 || got.status > 299) co_return Resolved::unavailable;
  auto job = parse_api_job(*got.body);
  // A reply about a different id proves nothing about this job, so it is treated like an
  // unreadable one.
  if (!job || job->job_id != job_id) co_return Resolved::unavailable;
  if (job->error == "submission_abandoned") co_return Resolved::abandoned;
  // Any remaining state counts, even failed or expired: the job exists on the service, so the
  // client gets its id and learns the outcome from the status route.
  co_return Resolved::recovered;
}

// Repeats resolve_once until it gives a verdict, the delays run out or the deadline is reached.
// Arguments are taken by value, and each attempt gets its own copies because it may not be the
// last.
awaitable<Resolved> resolve_submit(std::string api_base, std::string token, std::string job_id, json model,
                                   Clock::time_point deadline) {
  for (Clock::duration delay : kRecoveryDelays) {
    // Gives up at once when the wait alone would reach the deadline: with 4s left and a 5s delay
    // there is no point in sleeping.
    if (pa::now() + delay >= deadline) co_return Resolved::unavailable;
    if (delay > Clock::duration::zero()) co_await pa::sleep(delay);
    // The clock is read again because the sleep used up time. The attempt then gets the smaller of
    // what remains and 7s: 3s left gives 3s, 20s left gives 7s.
    const Clock::time_point now = pa::now();
    if (now >= deadline) co_return Resolved::unavailable;
    const Clock::duration limit = std::min(deadline - now, kRecoveryAttemptLimit);
    auto attempting = resolve_once(api_base, token, job_id, model, limit);
    std::optional<Resolved> judged = co_await std::move(attempting);
    if (judged) co_return *judged;
  }
  co_return Resolved::unavailable;
}

// Answers that the service offers no jobs for this request. It logs but does not capture, unlike
// JobFailure::reply.
http::Response jobs_unavailable(std::string_view route, std::optional<unsigned> upstream,
                                std::optional<std::string_view> origin) {
  media_route::log_failure(route, "image_jobs_unavailable", 501, upstream);
  return media_route::json_response(
      501, json{{"code", "image_jobs_unavailable"}, {"message", "Image jobs are unavailable."}, {"status", "error"}},
      origin);
}

// Submits a job and sorts the outcome into accepted, refused or unclear. Only an unclear outcome
// goes on to resolve_submit; retrying the submit itself could start a second job.
awaitable<http::Response> proxy_submit(std::string route, std::string body, std::optional<fs::path> root,
                                       std::shared_ptr<secret_store::SecretStore> store,
                                       std::optional<std::string> origin, Clock::time_point deadline) {
  auto preparing = media_image_route::prepare_request(route, std::move(body), std::move(root), store, origin);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::move(prepared.error());
  json upstream_body =
      media_image_route::upstream_request_body(prepared->prompt, prepared->settings, prepared->sources);
  // Kept aside because recovery must name the model again; it is null when the request body has
  // none.
  json model = upstream_body.contains("model") ? upstream_body["model"] : json(nullptr);
  // The id is chosen here and sent with the request, so a job whose reply got lost can still be
  // asked about by name.
  const std::string job_id = logging::sentry::uuid_v4();
  const std::string api_base = auth::resolved_api_base_url();

  const Clock::time_point sent = pa::now();
  const Clock::time_point cutoff = deadline - kSubmitReserve;
  // Becomes zero when preparation has run past the cutoff; the reserve for recovery is not
  // touched.
  const Clock::duration limit = cutoff > sent ? cutoff - sent : Clock::duration::zero();
  auto req = media_route::authenticated_api_request("POST", api_base, kSubmitPath, prepared->token, as_ms(limit));
  req.headers.push_back({"content-type", "application/json"});
  req.headers.push_back({"x-quorrel-media-job-id", job_id});
  req.body = platform::json::text(upstream_body);
  auto exchanging = exchange(std::move(req), limit, kJobBodyLimit);
  Exchange got = co_await std::move(exchanging);

  auto submit_failure = [&](std::string_view detail, std::optional<unsigned> upstream) {
    return JobFailure::make("submit", 502, "image_generation_failed", kJobGenerationFailed, detail, upstream);
  };
  // Holds the failure of a submit that the service may nevertheless have accepted. Every branch
  // below either returns or sets it, so it is never empty once the recovery step is reached.
  std::optional<JobFailure> ambiguous;
  if (!got.answered) {
    JobFailure f = submit_failure("upstream_transport_failed", std::nullopt);
    // Without a connection the request was never delivered, so there is no job to recover and the
    // failure is final.
    if (got.while_connecting) co_return f.reply(route, origin, true);
    ambiguous = std::move(f);
  } else if (!got.body) {
    // Applies whatever the status was: without its body the reply does not settle whether a job
    // was made.
    ambiguous = submit_failure(body_detail(got.body.error()), got.status);
  } else if (got.status >= 200 && got.status <= 299) {
    auto job = parse_api_job(*got.body);
    if (!job) {
      ambiguous = submit_failure("upstream_payload_invalid", got.status);
    } else {
      // Uses the id from the service's reply. The recovery path below can answer with the local id
      // because resolve_once has checked that the two match.
      co_return media_route::json_response(202, running_body(job->job_id), origin);
    }
  } else {
    auto error = media_route::UpstreamError::parse(*got.body);
    if (got.status == 404 || got.status == 405 || error.error_code == "image_job_unsupported_model") {
      co_return jobs_unavailable(route, got.status, origin);
    }
    auto mapped = media_route::map_upstream_error(MediaOperation::image_generation, got.status, error);
    JobFailure f = JobFailure::from_mapped("submit", mapped, got.status);
    // A gateway can fail after the service has taken the job. A 503 without an error code is
    // therefore unclear, while a 503 with a code, or a plain 500, is taken as the final word.
    const bool gateway = got.status == 502 || got.status == 503 || got.status == 504;
    if (error.error_code || !gateway) co_return f.reply(route, origin, true);
    ambiguous = std::move(f);
  }

  auto resolving = resolve_submit(api_base, prepared->token, job_id, std::move(model), deadline);
  Resolved resolved = co_await std::move(resolving);
  if (resolved != Resolved::recovered) {
    // The client still receives the original submit failure; the recovery word goes only into the
    // capture.
    ambiguous->recovery = std::string(resolve_word(resolved));
    co_return ambiguous->reply(route, origin, true);
  }
  media_route::log_failure(route, "submit_recovered", 202, ambiguous->upstream_status);
  media_image_route::CaptureDetails d;
  d.upstream_status = ambiguous->upstream_status;
  d.job_phase = "submit";
  d.resolve = "recovered";
  d.submit_failure = ambiguous->detail;
  // Captured as a non-error event with the original detail, so lost replies stay visible although
  // the client sees a normal 202.
  media_image_route::capture_at(route, "submit_recovered", 202, d, /*error=*/false);
  co_return media_route::json_response(202, running_body(job_id), origin);
}

// --- Status ----------------------------------------------------------------------------------

std::optional<std::pair<std::string, std::string>> parse_status_request(std::string_view body) {
  static auto& kKeys = *platform::lifetime::keep_until_exit<const std::vector<std::string>>(
      std::vector<std::string>{"job_id", "output_dir"});
  auto parsed = strict_json::parse_top_level_unique(body, kKeys);
  // Exactly two members, together with both lookups below succeeding, means that any additional
  // member makes the request invalid.
  if (!parsed || !parsed->is_object() || parsed->size() != 2) return std::nullopt;
  auto id = parsed->find("job_id");
  auto dir = parsed->find("output_dir");
  if (id == parsed->end() || dir == parsed->end() || !id->is_string() || !dir->is_string()) return std::nullopt;
  return std::pair(id->get<std::string>(), dir->get<std::string>());
}

// The saved picture as the status answer; read again from the folder when an
// earlier check saved it.
std::expected<json, JobFailure> saved_answer(const ValidatedOutputDir& folder, const std::string& job_id, Saved saved) {
  // The bytes are present right after a download; only a picture saved by an earlier check has to
  // be read from disk.
  if (!saved.png) {
    auto opened = media_route::open_workspace_file(folder, saved.file, kContentLimit);
    if (opened) {
      auto bytes = media_route::read_workspace_file(std::move(opened->first), opened->second, kContentLimit);
      // The file may have been changed since it was saved, so its content must still be a PNG. A
      // missing, unreadable or foreign file ends in the same failure below.
      if (bytes && media_route::is_png(*bytes)) saved.png = std::move(*bytes);
    }
    if (!saved.png) return std::unexpected(JobFailure::save_failed(500, "saved_image_read_failed"));
  }
  json answer = media_image_route::saved_image_json(saved.file, *saved.png, saved.sha256);
  answer["job_id"] = job_id;
  answer["status"] = "succeeded";
  return answer;
}

// Validates the body, job id, workspace root, folder and session in that order, so a bad request
// is refused before the service is contacted. Then it runs check_image_job and turns its result
// into a reply.
awaitable<http::Response> handle_status(std::string route, std::string body, std::optional<fs::path> root,
                                        std::shared_ptr<secret_store::SecretStore> store,
                                        std::optional<std::string> origin) {
  auto refuse = [&](std::uint16_t status, std::string_view code, std::string_view message, std::string_view detail) {
    return JobFailure::make("status", status, code, message, detail, std::nullopt).reply(route, origin, true);
  };
  auto request = parse_status_request(body);
  if (!request) co_return refuse(400, "invalid_request", "Invalid image status request.", "request_json_invalid");
  // From here on the parsed form is used for the request path, the table key and the reply, not
  // the text the client sent.
  auto job_id = media_video_route::parse_uuid(request->first);
  if (!job_id) co_return refuse(400, "invalid_job_id", "The image job identifier is invalid.", "job_id_invalid");
  if (!root) co_return refuse(503, "workspace_unavailable", kJobGenerationFailed, "workspaces_root_unavailable");
  auto folder = media_route::validate_output_dir(*root, request->second);
  if (!folder) {
    co_return refuse(400, "invalid_output_dir", "The image output folder is invalid.", "output_dir_invalid");
  }
  auto token = media_route::session_jwt(store.get());
  if (!token)
    co_return refuse(401, "sign_in_required", "Sign in to use image generation.", "session_token_unavailable");

  auto checking = check_image_job(*job_id, *folder, auth::resolved_api_base_url(), std::move(*token));
  auto checked = co_await std::move(checking);
  // Each branch below either returns a success or sets this, which is why it can be dereferenced
  // at the end without a test.
  std::optional<JobFailure> failure;
  if (!checked) {
    failure = std::move(checked.error());
  } else if (std::holds_alternative<Running>(*checked)) {
    co_return media_route::json_response(200, running_body(*job_id), origin);
  } else if (auto* ended = std::get_if<Ended>(&*checked)) {
    failure = std::move(ended->failure);
  } else {
    // Reading the file and making the data URL block: the blocking pool.
    auto answer = [dir = *folder, id = *job_id, saved = std::get<Saved>(std::move(*checked))]() mutable {
      return saved_answer(dir, id, std::move(saved));
    };
    auto answering = async_runtime().spawn_blocking(std::move(answer));
    auto answered = co_await answering.join();
    // Two layers: the outer result says whether the worker delivered anything, the inner one
    // whether the picture could be read.
    if (!answered) {
      failure = JobFailure::save_failed(500, "saved_image_read_failed");
    } else if (!*answered) {
      failure = std::move(answered->error());
    } else {
      co_return media_route::json_response(200, **answered, origin);
    }
  }
  // Checking an ended job again yields the same failure each time. Only the first pair of job and
  // detail is captured, while every one is logged.
  const bool first = first_report(*job_id, failure->detail);
  co_return failure->reply(route, origin, first);
}

}  // namespace

// --- JobFailure --------------------------------------------------------------------------------

JobFailure JobFailure::make(std::string_view stage, std::uint16_t status, std::string_view code,
                            std::string_view message, std::string_view detail,
                            std::optional<unsigned> upstream_status) {
  // The refund count and the recovery word stay unset here; the callers that have them add them
  // afterwards.
  JobFailure f;
  f.message = std::string(message);
  f.code = std::string(code);
  f.detail = std::string(detail);
  f.stage = std::string(stage);
  f.upstream_status = upstream_status;
  f.status = status;
  return f;
}

JobFailure JobFailure::status_unavailable(std::string_view detail, std::optional<unsigned> upstream_status) {
  return make("status", 502, "image_status_failed", kStatusFailed, detail, upstream_status);
}

JobFailure JobFailure::download_failed(std::string_view detail, std::optional<unsigned> upstream_status) {
  return make("content", 502, "image_download_failed", kDownloadFailed, detail, upstream_status);
}

// Carries no upstream status, because these failures arise while handling the picture locally.
JobFailure JobFailure::save_failed(std::uint16_t status, std::string_view detail) {
  return make("save", status, "image_save_failed", kJobGenerationFailed, detail, std::nullopt);
}

// Takes code, message and status from the mapping and its log code as the detail. The refund
// passes the range check here, so callers may hand over the raw count.
JobFailure JobFailure::from_mapped(std::string_view stage, const media_route::MappedError& mapped,
                                   std::optional<unsigned> upstream_status) {
  JobFailure f = make(stage, mapped.status, mapped.code, mapped.message, mapped.log_code, upstream_status);
  f.refunded_prompts = refund_in_range(mapped.refunded_prompts);
  return f;
}

http::Response JobFailure::reply(std::string_view route, std::optional<std::string_view> origin, bool capture) const {
  media_route::log_failure(route, detail, status, upstream_status);
  // Failures that come from the state of the user's account are logged but never captured, even
  // when the caller asks for it.
  if (capture && !media_route::is_account_state_failure(detail)) {
    media_image_route::CaptureDetails d;
    d.upstream_status = upstream_status;
    d.job_phase = stage;
    d.code = code;
    d.resolve = recovery;
    media_image_route::capture_at(route, detail, status, d, /*error=*/true);
  }
  return media_route::media_error_json(status, code, message, refunded_prompts, origin);
}

// --- The job object ------------------------------------------------------------------------

std::optional<ImageJobStatus> parse_image_job_status(std::string_view text) {
  // A job still being submitted is shown as running, as in both cases the client has to check
  // again.
  if (text == "submitting" || text == "running") return ImageJobStatus::running;
  if (text == "succeeded") return ImageJobStatus::succeeded;
  if (text == "failed") return ImageJobStatus::failed;
  if (text == "expired") return ImageJobStatus::expired;
  // An unknown word makes parse_api_job reject the whole object, so a new state is never mistaken
  // for a known one.
  return std::nullopt;
}

std::string_view as_str(ImageJobStatus status) {
  switch (status) {
    case ImageJobStatus::running: return "running";
    case ImageJobStatus::succeeded: return "succeeded";
    case ImageJobStatus::failed: return "failed";
    case ImageJobStatus::expired: return "expired";
  }
  return "failed";
}

std::optional<ApiImageJob> parse_api_job(std::string_view bytes) {
  // Other members are the service's business and are ignored.
  static auto& kKeys = *platform::lifetime::keep_until_exit<const std::vector<std::string>>(
      std::vector<std::string>{"job_id", "status", "error", "refunded_prompts"});
  auto parsed = strict_json::parse_top_level_unique(bytes, kKeys);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& o = *parsed;
  auto id = o.find("job_id");
  auto status = o.find("status");
  if (id == o.end() || status == o.end() || !id->is_string() || !status->is_string()) return std::nullopt;
  ApiImageJob job;
  auto uuid = media_video_route::parse_uuid(id->get_ref<const std::string&>());
  auto state = parse_image_job_status(status->get_ref<const std::string&>());
  if (!uuid || !state) return std::nullopt;
  job.job_id = std::move(*uuid);
  job.status = *state;
  // A missing member and null mean the same; any other type than a string rejects the whole
  // object.
  if (auto error = o.find("error"); error != o.end() && !error->is_null()) {
    if (!error->is_string()) return std::nullopt;
    job.error = error->get<std::string>();
  }
  if (auto refunded = o.find("refunded_prompts"); refunded != o.end() && !refunded->is_null()) {
    // Negative, fractional or over 32-bit counts reject the object. A count such as 200,000 passes
    // here and is dropped later by refund_in_range, so the job itself stays usable.
    if (!refunded->is_number_unsigned() || refunded->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
    job.refunded_prompts = static_cast<std::uint32_t>(refunded->get<std::uint64_t>());
  }
  return job;
}

JobFailure expired_job_failure(std::optional<std::uint32_t> refunded_prompts) {
  JobFailure f = JobFailure::make("job", 410, "image_generation_expired", kExpired, "job_expired", std::nullopt);
  f.refunded_prompts = refund_in_range(refunded_prompts);
  return f;
}

// Turns the error code of an ended job into a failure for the client. Expiry and interruption get
// their own messages; the rest goes through the same mapping as HTTP errors from the service.
JobFailure ended_job_failure(std::optional<std::string> error, std::optional<std::uint32_t> refunded_prompts) {
  // A missing code, or one that is_safe_code rejects, is replaced, so arbitrary service text does
  // not reach the reply or the log.
  const std::string code = error && media_route::is_safe_code(*error) ? *error : "generation_unavailable";
  if (code == "result_window_expired") return expired_job_failure(refunded_prompts);
  if (code == "submission_interrupted" || code == "job_interrupted") {
    JobFailure f = JobFailure::make("job", 502, "image_job_interrupted", kInterrupted, "job_interrupted", std::nullopt);
    f.refunded_prompts = refund_in_range(refunded_prompts);
    return f;
  }
  // The job object carries no HTTP status but the mapping needs one, so it is derived from the
  // code: image_provider_throttled gives 429, and a code not listed here keeps 400.
  unsigned status = 400;
  if (code == "image_provider_timeout") {
    status = 504;
  } else if (code == "image_insufficient_credit") {
    status = 402;
  } else if (code == "image_provider_throttled") {
    status = 429;
  } else if (code == "image_generation_failed" || code == "generation_unavailable") {
    status = 502;
  }
  media_route::UpstreamError body;
  body.error_code = code;
  body.refunded_prompts = refunded_prompts;
  auto mapped = media_route::map_upstream_error(MediaOperation::image_generation, status, body);
  return JobFailure::from_mapped("job", mapped, std::nullopt);
}

// --- The check -------------------------------------------------------------------------------

awaitable<std::expected<ImageJobCheck, JobFailure>> check_image_job(std::string job_id, ValidatedOutputDir folder,
                                                                    std::string api_base, std::string session_token) {
  // The id goes into the path as it is and is later compared with the parsed one, so callers must
  // pass the form that parse_uuid returns.
  const std::string job_path = fmt::format("{}/{}", kSubmitPath, job_id);
  auto req = media_route::authenticated_api_request("GET", api_base, job_path, session_token, as_ms(kStatusLimit));
  auto exchanging = exchange(std::move(req), kStatusLimit, kJobBodyLimit);
  Exchange got = co_await std::move(exchanging);
  if (!got.answered)
    co_return std::unexpected(JobFailure::status_unavailable("upstream_transport_failed", std::nullopt));
  const unsigned upstream = got.status;
  if (!got.body) co_return std::unexpected(JobFailure::status_unavailable(body_detail(got.body.error()), upstream));
  // A server error says nothing about the job, so it is reported as a failed status check and its
  // body is not searched for a code.
  if (upstream >= 500 && upstream <= 599) {
    co_return std::unexpected(JobFailure::status_unavailable("upstream_http_failed", upstream));
  }
  if (upstream == 404) {
    co_return std::unexpected(JobFailure::make("status", 404, "image_job_not_found", "The image job was not found.",
                                               "job_not_found", upstream));
  }
  if (upstream < 200 || upstream > 299) {
    auto mapped = media_route::map_upstream_error(MediaOperation::image_generation, upstream,
                                                  media_route::UpstreamError::parse(*got.body));
    co_return std::unexpected(JobFailure::from_mapped("status", mapped, upstream));
  }
  auto job = parse_api_job(*got.body);
  if (!job || job->job_id != job_id) {
    co_return std::unexpected(JobFailure::status_unavailable("upstream_payload_invalid", upstream));
  }
  // Only a succeeded job continues past this switch, so running and ended jobs never create an
  // entry in the table.
  switch (job->status) {
    case ImageJobStatus::running: co_return Running{};
    case ImageJobStatus::failed:
      co_return Ended{ended_job_failure(job->error, job->refunded_prompts), ImageJobStatus::failed};
    case ImageJobStatus::expired:
      // An expired job whose submission was interrupted gets the interruption message instead of
      // the expiry one, while its state stays expired.
      if (job->error == "submission_interrupted") {
        co_return Ended{ended_job_failure(job->error, job->refunded_prompts), ImageJobStatus::expired};
      }
      co_return Ended{expired_job_failure(job->refunded_prompts), ImageJobStatus::expired};
    case ImageJobStatus::succeeded: break;
  }

  // Held until the end of this coroutine, which keeps the use count above one and the entry out of
  // reach of pruning.
  std::shared_ptr<JobEntry> entry = job_entry(job_id);
  auto locking = entry->lock.lock();
  // Covers the record check, the download and the save. A second check of the same job waits here,
  // then finds the record and downloads nothing.
  auto guard = co_await std::move(locking);
  // The record counts only if this folder yields a path for its file; otherwise the picture is
  // fetched again and the record replaced.
  if (entry->record && folder.saved_path(entry->record->file)) {
    co_return Saved{entry->record->file, entry->record->sha256, std::nullopt};
  }
  auto fetching = fetch_and_save_image(folder, api_base, session_token, job_path, job->refunded_prompts, *entry);
  // Awaited here rather than handed on, because the fetch uses references to locals and needs the
  // guard held until it is done.
  co_return co_await std::move(fetching);
}

// --- Entry -----------------------------------------------------------------------------------

awaitable<http::Response> handle(http::Request& request, std::optional<fs::path> workspaces_root,
                                 std::shared_ptr<secret_store::SecretStore> store) {
  // Taken before the body is read, so a slow upload shortens the time left for the submit.
  const Clock::time_point deadline = pa::now() + kRouteDeadline;
  const std::string route(request.path());
  const bool submit = route == kSubmitPath;
  std::optional<std::string> header = cors::origin_header(request);
  std::optional<std::string_view> allowed = cors::allowed_cors_origin(header);
  // A request without an Origin header passes and simply gets no allowed origin in its reply; only
  // an origin that is present but not allowed is refused.
  if (header && !allowed) {
    // Limits the captures alone; the 403 is sent either way.
    if (refused_requests::report_due("media_image_bridge", "cors_origin_denied")) {
      media_image_route::capture_at(route, "cors_origin_denied", 403, {}, /*error=*/true);
    }
    co_return cors::cors_empty_response(403, std::nullopt);
  }
  // Preflight is answered before any body is read. Without an Origin header it gets 403, since
  // there is nothing to allow.
  if (request.method == "OPTIONS") co_return cors::cors_empty_response(allowed ? 204 : 403, allowed);
  std::optional<std::string> origin = allowed ? std::optional<std::string>(std::string(*allowed)) : std::nullopt;
  auto reading = http::read_body(request, media_image_route::kRequestBodyLimit);
  auto body = co_await std::move(reading);
  if (!body) {
    JobFailure f = JobFailure::make(submit ? "submit" : "status", body.error().status, "invalid_request",
                                    "Invalid image generation request.", "request_body_invalid", std::nullopt);
    co_return f.reply(route, origin, true);
  }
  // Only submit is given the deadline; the status path relies on the separate limits of its status
  // and content exchanges.
  if (submit) {
    auto submitting = proxy_submit(route, std::move(*body), std::move(workspaces_root), store, origin, deadline);
    co_return co_await std::move(submitting);
  }
  auto checking = handle_status(route, std::move(*body), std::move(workspaces_root), store, origin);
  co_return co_await std::move(checking);
}

// Takes the table's mutex like any other reader, so a test may call it while checks are running.
std::size_t saved_image_entries_for_tests() {
  SavedImages& table = saved_images();
  std::lock_guard guard(table.mu);
  return table.entries.size();
}

// Makes every failure count as new again, so one test's reports do not silence those of the next.
void reset_reported_for_tests() {
  Reported& r = reported();
  std::lock_guard guard(r.mu);
  r.pairs.clear();
}

}  // namespace app_lib::core::server::media_image_job_route
