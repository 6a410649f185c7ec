/*
 * Fetches an update archive over HTTP into a part file and hands it back only once its size and
 * signature have been checked. download_verified_update prepares the partial left by an earlier
 * run, then loops over run_attempt, which sends one request and lets AttemptState judge the
 * response head and append the body. An attempt ends in success or in an AttemptError whose kind
 * tells the loop to stop, to wait and try again, or to drop the partial and begin at byte 0.
 * Download carries the metadata, counters and event sink from attempt to attempt, while the part
 * file's length on disk decides where the next one begins. After the loop the file is read into
 * memory, the partial is removed, and the checks run on that copy.
 */
#include "src/core/updater/resumable_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/facts/small_file.h"
#include "platform/text/ascii.h"
#include "src/core/http/http_client.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/utf8.h"
#include "src/lib/context.h"

namespace app_lib::core::updater::resumable_download {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sentry_init = core::logging::sentry_init;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLog = "app_lib::core::updater::resumable_download";
constexpr std::string_view kTag = "[updater-download]";

std::string fmt_opt(std::optional<std::uint64_t> v) { return v ? std::to_string(*v) : std::string("unknown"); }

// Why an attempt failed in a way that waiting may cure. The value picks the WaitReason shown to
// listeners, and its text goes into the logs and into the final GaveUp error.
enum class FailureClass {
  Connect,
  Timeout,
  IdleTimeout,
  BodyInterrupted,
  Request,
  Network,
  Http5xx,
  HttpThrottled,
  Truncated,
  PartOpen
};

std::string_view class_text(FailureClass c) {
  switch (c) {
    case FailureClass::Connect: return "connect";
    case FailureClass::Timeout: return "timeout";
    case FailureClass::IdleTimeout: return "idle_timeout";
    case FailureClass::BodyInterrupted: return "body_interrupted";
    case FailureClass::Request: return "request";
    case FailureClass::Network: return "network";
    case FailureClass::Http5xx: return "http_5xx";
    case FailureClass::HttpThrottled: return "http_throttled";
    case FailureClass::Truncated: return "truncated";
    case FailureClass::PartOpen: return "part_open";
  }
  return "network";
}

// Folds the failure classes into what a listener is told. Truncated counts as Server because the
// transfer ended without a client error, only with fewer bytes than announced.
WaitReason wait_reason(FailureClass c) {
  if (c == FailureClass::Http5xx || c == FailureClass::HttpThrottled || c == FailureClass::Truncated)
    return WaitReason::Server;
  if (c == FailureClass::PartOpen) return WaitReason::Local;
  return WaitReason::Network;
}

// The kind decides which other field counts: Fatal reads fatal, Transient reads failure, Restart
// reads restart. The remaining fields hold defaults and carry no meaning, so check kind first.
struct AttemptError {
  enum class Kind { Fatal, Transient, Restart } kind;
  DownloadError fatal{};
  FailureClass failure = FailureClass::Network;
  RestartReason restart = RestartReason::RangeMismatch;
};
using AttemptResult = std::expected<void, AttemptError>;

AttemptError fatal(DownloadError e) { return {AttemptError::Kind::Fatal, std::move(e)}; }
AttemptError transient(FailureClass c) { return {AttemptError::Kind::Transient, {}, c}; }
AttemptError restart(RestartReason r) { return {AttemptError::Kind::Restart, {}, FailureClass::Network, r}; }
DownloadError io_error(std::string text) { return {.kind = DownloadError::Kind::Io, .text = std::move(text)}; }

// A timeout before the response head means the server never answered, while one after it means the
// body stalled; head_seen separates the two.
FailureClass classify_client_error(const http::Failure& f, bool head_seen) {
  switch (f.code) {
    case http::HttpError::Connect:
    case http::HttpError::Resolve:
    case http::HttpError::Proxy: return FailureClass::Connect;
    case http::HttpError::Timeout: return head_seen ? FailureClass::IdleTimeout : FailureClass::Timeout;
    case http::HttpError::Send: return FailureClass::Request;
    case http::HttpError::Receive: return FailureClass::BodyInterrupted;
    default: return FailureClass::Network;
  }
}

// Accepts a decimal number only when it fills the whole trimmed text: " 42 " gives 42, while "",
// "-1", "12a" and a value beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  s = utf8::trim(s);
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Returns the trimmed value only when it consists of printable ASCII and tabs and is not blank.
// Callers treat an unusable header like an absent one.
std::optional<std::string> header_string(const http::Response& r, std::string_view name) {
  auto v = r.header(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v) {
    if (c < 0x20 || c > 0x7e) {
      if (c != ' ' && c != '\t') return std::nullopt;
    }
  }
  std::string_view t = utf8::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A weak tag (W/ prefix) gives nothing, because it does not promise identical bytes and so cannot
// vouch for appending to a partial. Surrounding quotes are dropped, so "abc" with and without them
// compares equal.
std::optional<std::string> strong_etag(std::string_view tag) {
  tag = utf8::trim(tag);
  if (tag.starts_with("W/")) return std::nullopt;
  while (tag.starts_with('"')) tag.remove_prefix(1);
  while (tag.ends_with('"')) tag.remove_suffix(1);
  return std::string(tag);
}

}  // namespace

ReportFields telemetry(std::string_view version, std::string_view failure_class, const DownloadMetrics& m,
                       std::uint64_t downloaded) {
  std::string bucket;
  if (m.total && *m.total > 0 && downloaded > 0) {
    // The product is taken in 128 bits because downloaded * 100 can exceed 64. The division rounds
    // down: 300 of 1000 bytes gives 30 and "25-49%", and 1 of 1000 gives 0, which still lands in
    // "1-24%".
    auto pct = static_cast<unsigned __int128>(downloaded) * 100 / *m.total;
    bucket = pct < 25 ? "1-24%" : pct < 50 ? "25-49%" : pct < 75 ? "50-74%" : pct < 100 ? "75-99%" : "100%";
  } else {
    // No bytes reads "0%" even when the total is unknown; "unknown_total" is left for bytes
    // received against a missing or zero total.
    bucket = downloaded == 0 ? "0%" : "unknown_total";
  }
  sentry_init::JsonMap tags{{"target_version", std::string(version)},
                            {"failure_class", std::string(failure_class)},
                            {"bytes_done_bucket", bucket},
                            {"http_status", m.http_status ? std::to_string(*m.http_status) : std::string("none")},
                            {"resume_supported", std::string(m.resume_supported)}};
  sentry_init::JsonMap extras{
      {"downloaded_bytes", downloaded}, {"total_bytes", m.total ? nlohmann::json(*m.total) : nlohmann::json(nullptr)},
      {"retries", m.retries},           {"resumes", m.resumes},
      {"restarts", m.restarts},         {"resumed_from_disk", m.resumed_from_disk},
      {"duration_ms", m.duration_ms}};
  return {std::move(tags), std::move(extras)};
}

namespace {

void report_download_failure(std::string_view version, const DownloadError& e, const DownloadMetrics& m,
                             std::uint64_t downloaded) {
  log::warn(kLog, "{} failed version={} class={} downloaded={} http_status={} resume_supported={}: {}", kTag, version,
            e.class_text(), downloaded, fmt_opt(m.http_status), m.resume_supported, e.message());
  auto [tags, extras] = telemetry(version, e.class_text(), m, downloaded);
  sentry_init::capture_handled_warning_with_context("updater", "resumable_download_failed", e.message(), &tags,
                                                    &extras);
}

// Counts and reports a return to byte 0, then fails once the limit is passed. The count goes up
// before the comparison, so with max_restarts at 5 the fifth restart still proceeds and the sixth
// ends the download. Deleting the partial is left to the caller, which must pass the discarded
// length while it is still known.
std::expected<void, DownloadError> record_restart(std::string_view version, DownloadMetrics& m, RestartReason reason,
                                                  std::uint64_t discarded, const DownloadPolicy& policy) {
  ++m.restarts;
  log::warn(kLog, "{} restart version={} reason={} discarded_bytes={} http_status={} resume_supported={}", kTag,
            version, restart_reason_text(reason), discarded, fmt_opt(m.http_status), m.resume_supported);
  auto [tags, extras] = telemetry(version, "resume_fallback", m, discarded);
  tags["fallback_reason"] = std::string(restart_reason_text(reason));
  sentry_init::capture_handled_warning_with_context(
      "updater", "resumable_download_fallback",
      "update download went back to byte 0: " + std::string(restart_reason_text(reason)), &tags, &extras);
  if (m.restarts > policy.max_restarts) {
    return std::unexpected(DownloadError{.kind = DownloadError::Kind::TooManyRestarts, .count = m.restarts});
  }
  return {};
}

// State of one download across all its attempts. It lives in download_verified_update's coroutine
// frame, and AttemptState points to it without owning it, so it must outlive every attempt.
struct Download {
  UpdateRequest req;
  PartialPaths paths;
  DownloadPolicy policy;
  EventSink on_event;
  std::shared_ptr<http::Client> client;
  std::optional<PartialMeta> meta;
  DownloadMetrics metrics;
  bool started = false;
  Clock::time_point last_data;

  void emit(const UpdateDownloadEvent& e) {
    if (on_event) on_event(e);
  }
  // Started goes out at most once per download, however many attempts or restarts follow.
  void send_started_once(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    if (started) return;
    started = true;
    emit(UpdateDownloadEvent::started(downloaded, total));
  }
};

// What one attempt's response decided while its body streamed.
struct AttemptState {
  Download* d;
  // offset is the file position the next body byte belongs to; requested is the first byte asked
  // for. They differ only when the kept file is already complete, where requested is one lower.
  std::uint64_t offset = 0;
  std::uint64_t requested = 0;
  bool complete = false;
  bool sent_range = false;
  bool head_done = false;
  std::optional<AttemptError> outcome;  // decided before the body ended
  bool finished_early = false;          // kept file confirmed current
  std::optional<std::uint64_t> total;
  // Stays -1 until a head has been accepted. The destructor closes it when the attempt is dropped
  // midway; run_attempt sets it back to -1 when it takes the descriptor over, so it is not closed
  // twice.
  int fd = -1;
  Clock::time_point last_progress;

  ~AttemptState() {
    if (fd >= 0) ::close(fd);
  }

  // Steps on the response head; false stops the transfer.
  bool on_head(const http::Response& r) {
    head_done = true;
    Download& dl = *d;
    dl.metrics.http_status = static_cast<std::uint16_t>(r.status);
    // Judged by status alone and only when a Range was sent. Other statuses leave the verdict of
    // an earlier attempt in place.
    if (sent_range) {
      if (r.status == 200) dl.metrics.resume_supported = "no";
      if (r.status == 206 || r.status == 416) dl.metrics.resume_supported = "yes";
    }
    std::uint64_t start = 0;
    if (r.status == 200) {
      auto len = r.header("Content-Length");
      // A missing or malformed Content-Length leaves the total unknown. The size limit is then
      // enforced chunk by chunk, and a body that ends early cannot be recognised as truncated.
      total = len ? parse_u64(*len) : std::nullopt;
    } else if (r.status == 206) {
      auto cr_text = header_string(r, "Content-Range");
      auto cr = cr_text ? parse_content_range(*cr_text) : std::nullopt;
      // Without a readable Content-Range there is no telling where the bytes belong in the file,
      // so nothing is appended.
      if (!cr) return stop(restart(RestartReason::RangeMismatch));
      start = cr->first;
      total = cr->size;
    } else if (r.status == 416) {
      return stop(restart(RestartReason::RangeNotSatisfiable));
    } else if (r.status >= 500 && r.status <= 599) {
      return stop(transient(FailureClass::Http5xx));
    } else if (r.status == 408 || r.status == 429) {
      // These two are the only 4xx answers worth waiting for; 416 was handled above and the rest
      // end the download.
      return stop(transient(FailureClass::HttpThrottled));
    } else {
      return stop(fatal({.kind = DownloadError::Kind::HttpStatus, .status = static_cast<std::uint16_t>(r.status)}));
    }
    if (total && *total > dl.policy.max_bytes) {
      // For TooLarge the seconds field carries the size limit, not a time, and bytes carries the
      // offending size.
      return stop(fatal({.kind = DownloadError::Kind::TooLarge, .seconds = dl.policy.max_bytes, .bytes = *total}));
    }
    const bool from_zero = start == 0;
    // The server sent the file from its first byte although a partial exists. The restart is
    // counted, but this response is used rather than a new request: offset returns to 0 and the
    // open below truncates the file.
    if (from_zero && offset > 0) {
      auto counted = record_restart(dl.req.version, dl.metrics, RestartReason::FullBodyReturned, offset, dl.policy);
      if (!counted) return stop(fatal(counted.error()));
      dl.emit(UpdateDownloadEvent::restarted(RestartReason::FullBodyReturned));
      offset = 0;
    } else if (!from_zero) {
      // Appending from any other position would leave a gap or repeat bytes: with 500 bytes kept,
      // a range starting at 400 would store 100 of them twice.
      if (start != requested) return stop(restart(RestartReason::RangeMismatch));
      if (!validators_hold(r)) return stop(restart(RestartReason::ValidatorChanged));
      // The first response may have lacked a length that the range answer now supplies. It is
      // saved so that later attempts and the final size check can use it. validators_hold has
      // already ruled out missing metadata.
      if (!dl.meta->total && total) {
        dl.meta->total = total;
        if (auto w = write_meta(dl.paths, *dl.meta); !w) return stop(fatal(w.error()));
      }
      // The kept file was whole and the one-byte probe confirmed it. Returning false stops the
      // transfer before that byte is appended a second time, and finished_early marks the stop as
      // a success.
      if (complete) {
        log::info(kLog, "{} kept file is still current version={} bytes={}", kTag, dl.req.version,
                  part_len(dl.paths.part));
        dl.send_started_once(part_len(dl.paths.part), dl.meta->total);
        finished_early = true;
        return false;
      }
    }
    // O_TRUNC drops stale bytes on a fresh start and O_APPEND continues a kept file. O_NONBLOCK
    // has no effect on a regular file but keeps the open from hanging if the path is a FIFO.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (from_zero ? O_TRUNC : O_APPEND);
    fd = ::open(dl.paths.part.c_str(), flags, 0666);
    if (fd < 0) return stop(transient(FailureClass::PartOpen));
    // The file is truncated before the new metadata is written. In the other order, a process
    // dying in between would leave new validators describing old bytes; this way it leaves an
    // empty part file, which the next start discards.
    if (from_zero) {
      PartialMeta m{dl.req.url, total, std::nullopt, header_string(r, "Last-Modified")};
      // A weak tag is not stored, so later comparisons fall back to Last-Modified.
      if (auto tag = header_string(r, "ETag"); tag && strong_etag(*tag)) m.etag = tag;
      if (auto w = write_meta(dl.paths, m); !w) return stop(fatal(w.error()));
      dl.meta = m;
    }
    dl.metrics.total = dl.meta ? dl.meta->total : std::nullopt;
    total = dl.metrics.total;
    if (!from_zero) {
      log::info(kLog, "{} resume accepted version={} status={} from_byte={} total={}", kTag, dl.req.version, r.status,
                offset, fmt_opt(total));
    }
    dl.send_started_once(offset, total);
    last_progress = platform::async::now();
    return true;
  }

  // Tells whether a partial answer belongs to the same file as the kept bytes. A known total must
  // be repeated, so a size of "*" fails against it. A stored ETag must then be matched by a strong
  // one, and a response without any fails. Last-Modified counts only when no ETag was stored; with
  // neither, the total is all there is to compare.
  bool validators_hold(const http::Response& r) const {
    const auto& m = d->meta;
    if (!m) return false;
    if (m->total && total != m->total) return false;
    if (m->etag) {
      auto mine = strong_etag(*m->etag);
      auto theirs = header_string(r, "ETag");
      auto strong = theirs ? strong_etag(*theirs) : std::nullopt;
      return mine && strong && *mine == *strong;
    }
    if (m->last_modified) return header_string(r, "Last-Modified") == m->last_modified;
    return true;
  }

  // Records the verdict before the transfer is cut, so run_attempt can prefer it to whatever error
  // the client reports for the interruption.
  bool stop(AttemptError e) {
    outcome = std::move(e);
    return false;
  }

  bool on_body(std::string_view chunk) {
    // More bytes than announced means the body is not the expected file. The check comes before
    // the write: at offset 900 of 1000, a chunk of 200 is refused whole and the download restarts.
    if (total && offset + chunk.size() > *total) return stop(restart(RestartReason::RangeMismatch));
    // Catches bodies whose length was never announced, for which the check on the head had nothing
    // to compare.
    if (offset + chunk.size() > d->policy.max_bytes) {
      return stop(fatal(
          {.kind = DownloadError::Kind::TooLarge, .seconds = d->policy.max_bytes, .bytes = offset + chunk.size()}));
    }
    const char* p = chunk.data();
    std::size_t left = chunk.size();
    while (left > 0) {
      // write may take only part of the chunk, hence the loop. A real error, such as a full disk,
      // is fatal, but the bytes already written stay, and the next download continues from the
      // file's length.
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return stop(fatal(io_error(std::strerror(errno))));
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    offset += chunk.size();
    d->last_data = platform::async::now();
    if (d->last_data - last_progress >= d->policy.progress_interval) {
      d->emit(UpdateDownloadEvent::progress(offset, total));
      last_progress = d->last_data;
    }
    return true;
  }
};

// Runs one request and turns its end into success or an AttemptError. The client's callbacks share
// ownership of the state, so it lasts as long as they do.
asio::awaitable<AttemptResult> run_attempt(Download& d) {
  auto st = std::make_shared<AttemptState>();
  st->d = &d;
  // The length is read from disk each time, not carried over, so it includes bytes from a write
  // that failed halfway and from an earlier run.
  st->offset = part_len(d.paths.part);
  st->requested = st->offset;
  http::Request req{.method = "GET", .url = d.req.url};
  bool has_accept = false;
  for (const auto& [k, v] : d.req.headers) {
    req.headers.push_back({k, v});
    if (platform::text::eq_ignore_ascii_case(k, "Accept")) has_accept = true;
  }
  if (!has_accept) req.headers.push_back({"Accept", "application/octet-stream"});
  if (st->offset > 0 && d.meta) {
    // A whole file is probed by its last byte: with 1000 of 1000 bytes kept the request is
    // "bytes=999-999". Asking from 1000 would be out of range and earn a 416, which would throw
    // the finished file away.
    if (d.meta->total && *d.meta->total == st->offset) {
      st->complete = true;
      st->requested = st->offset - 1;
    }
    // With 400 of 1000 bytes kept this gives "bytes=400-999"; with an unknown total it gives the
    // open form "bytes=400-".
    std::string range = d.meta->total && *d.meta->total > 0
                            ? fmt::format("bytes={}-{}", st->requested, *d.meta->total - 1)
                            : fmt::format("bytes={}-", st->requested);
    req.headers.push_back({"Range", range});
    st->sent_range = true;
    std::optional<std::string> if_range;
    // If-Range asks the server to send the full file when the validator no longer matches, which
    // on_head handles as a restart within the same response. An ETag stored without quotes is not
    // valid here, so the date is used if there is one.
    if (d.meta->etag && d.meta->etag->size() >= 2 && d.meta->etag->front() == '"' && d.meta->etag->back() == '"') {
      if_range = d.meta->etag;
    } else if (d.meta->last_modified) {
      if_range = d.meta->last_modified;
    }
    // The value may come from the metadata file, and a line break or NUL would corrupt the request
    // head. The explicit length 3 keeps the NUL in the searched set. If the header is left out,
    // validators_hold still compares the answer.
    if (if_range && if_range->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos)
      req.headers.push_back({"If-Range", *if_range});
  }
  // Offsets, total and signature all refer to the archive's own bytes, which a compressed body
  // would not line up with.
  req.accept_encoding = false;
  req.timeouts = http::Timeouts{.connect = d.policy.connect_timeout,
                                .headers = d.policy.stall_timeout,
                                .idle = d.policy.stall_timeout,
                                .total = std::chrono::milliseconds(0)};
  req.on_head = [st](const http::Response& r) { return st->on_head(r); };
  // Written to the part file as it comes, under the policy's size limit.
  http::BodyConsumer to_part_file{http::BodyLimit::passed_through(),
                                  [st](std::string_view chunk) { return st->on_body(chunk); }};
  auto op = d.client->async_send(std::move(req), std::move(to_part_file), asio::use_awaitable);
  http::Result r = co_await std::move(op);

  AttemptResult outcome;
  // Checked first because the stop was deliberate and the client may report it as an error. For
  // the same reason a recorded outcome takes precedence over the client's error below.
  if (st->finished_early) co_return AttemptResult{};
  if (!r && !st->outcome) {
    outcome = std::unexpected(transient(classify_client_error(r.error(), st->head_done)));
  } else if (st->outcome) {
    outcome = std::unexpected(*st->outcome);
  } else if (!st->head_done) {
    // A response without a body: its head decides alone.
    if (!st->on_head(*r)) {
      outcome = st->finished_early ? AttemptResult{} : AttemptResult(std::unexpected(*st->outcome));
    }
  }
  // A connection that breaks after the last byte has done its work, so 1000 of 1000 bytes counts
  // as success. Conversely, a clean end at 900 of 1000 becomes Truncated and is retried. With no
  // known total a clean end is accepted, and the signature has to decide.
  if (!outcome && outcome.error().kind == AttemptError::Kind::Transient && st->total && st->offset == *st->total) {
    outcome = {};
  } else if (outcome && st->total && st->offset < *st->total) {
    outcome = std::unexpected(transient(FailureClass::Truncated));
  }
  if (st->fd >= 0) {
    // The bytes of an attempt that did not finish are kept for the next one,
    // so they are put on disk first; a failed sync only costs a later resume.
    // The blocking job owns the descriptor, so a cancelled wait still closes it.
    const int fd = std::exchange(st->fd, -1);
    // A finished file is read back by this process and then deleted, so it need not reach the disk
    // first.
    if (outcome) {
      ::close(fd);
    } else {
      auto sync = async_runtime().spawn_blocking([fd] {
        (void)::fsync(fd);
        ::close(fd);
      });
      auto synced = co_await sync.join();
      (void)synced;
    }
  }
  co_return outcome;
}

std::string verify_failure_message(const FinalizeError& e) { return e.message(); }

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view v) {
  v = utf8::trim(v);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = v.substr(0, slash), size = utf8::trim(v.substr(slash + 1));
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = parse_u64(range.substr(0, dash));
  auto last = parse_u64(range.substr(dash + 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange cr{*first, *last, std::nullopt};
  if (size != "*") {
    auto n = parse_u64(size);
    if (!n) return std::nullopt;
    cr.size = n;
  }
  return cr;
}

// Coroutine entry point; the arguments are taken by value because they must survive its
// suspensions. Failures come back as message text after being logged and reported, either through
// fail or in the final checks.
asio::awaitable<std::expected<std::string, std::string>> download_verified_update(UpdateRequest request,
                                                                                  std::string public_key_base64,
                                                                                  fs::path partials_dir,
                                                                                  DownloadPolicy policy,
                                                                                  EventSink on_event) {
  Download d{.req = std::move(request), .policy = policy, .on_event = std::move(on_event)};
  d.paths = PartialPaths::make(partials_dir, d.req.version, d.req.url);
  cleanup_stale_partials(partials_dir, &d.paths);
  http::ClientOptions options;
  options.user_agent = fmt::format("quorrel-updater/{}", context::kVersion);
  options.timeouts.connect = policy.connect_timeout;
  options.proxy = d.req.proxy;
  d.client = http::Client::create(co_await asio::this_coro::executor, std::move(options));
  const auto began = platform::async::now();

  // Measures the partial before possibly deleting it, so the report shows how far the download
  // got. Only too many restarts and an oversized archive delete it; after any other failure the
  // next call can resume.
  auto fail = [&](DownloadError e) -> std::string {
    const std::uint64_t kept = part_len(d.paths.part);
    if (e.kind == DownloadError::Kind::TooManyRestarts || e.kind == DownloadError::Kind::TooLarge)
      discard_partial(d.paths);
    d.metrics.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::async::now() - began).count());
    report_download_failure(d.req.version, e, d.metrics, kept);
    return e.message();
  };

  std::error_code ec;
  fs::create_directories(partials_dir, ec);
  if (ec) co_return std::unexpected(fail(io_error(ec.message())));
  d.meta = read_meta(d.paths.meta);
  if (d.meta && d.meta->url != d.req.url) d.meta.reset();
  std::uint64_t kept = part_len(d.paths.part);
  // Bytes are of use only with metadata for the same address and a length within the known total.
  // A length equal to the total is kept, and the first attempt then probes it.
  if (!d.meta || kept == 0 || (d.meta->total && kept > *d.meta->total)) {
    if (kept > 0) log::info(kLog, "{} discarding unusable partial version={} bytes={}", kTag, d.req.version, kept);
    discard_partial(d.paths);
    d.meta.reset();
    kept = 0;
  }
  d.metrics.resumed_from_disk = kept;
  d.metrics.total = d.meta ? d.meta->total : std::nullopt;
  log::info(kLog, "{} start version={} resume_from={} total={}", kTag, d.req.version, kept, fmt_opt(d.metrics.total));

  d.last_data = platform::async::now();
  auto waited = std::chrono::milliseconds(0);
  std::uint32_t since_progress = 0;
  auto delay = policy.initial_backoff;
  std::uint32_t attempt = 0;
  std::string last_error_class = "none";
  for (;;) {
    ++attempt;
    const std::uint64_t before = part_len(d.paths.part);
    // The first attempt counts as a resume only if a usable partial was found at the start; later
    // ones count whenever bytes are on disk.
    if (before > 0 && !(attempt == 1 && d.metrics.resumed_from_disk == 0)) {
      ++d.metrics.resumes;
      if (!d.metrics.first_resume_from) d.metrics.first_resume_from = before;
      log::info(kLog, "{} resuming version={} attempt={} from_byte={} total={}", kTag, d.req.version, attempt, before,
                fmt_opt(d.metrics.total));
      d.emit(UpdateDownloadEvent::resuming(attempt, before, d.metrics.total));
    }
    const auto attempt_start = platform::async::now();
    auto op = run_attempt(d);
    AttemptResult r = co_await std::move(op);
    // Growth of the file clears the backoff and the give-up budget, so a slow connection that
    // keeps delivering is not abandoned. The comparison is with the length before the attempt: a
    // full body that replaced 500 bytes and broke off at 300 does not count.
    if (part_len(d.paths.part) > before) {
      delay = policy.initial_backoff;
      waited = std::chrono::milliseconds(0);
      since_progress = 0;
    }
    if (r) {
      // Progress events are throttled while the body streams, so a last one reports the final
      // length.
      d.emit(UpdateDownloadEvent::progress(part_len(d.paths.part), d.metrics.total));
      log::info(kLog,
                "{} complete version={} bytes={} retries={} resumes={} restarts={} resumed_from_disk={} "
                "first_resume_from={} last_error_class={} resume_supported={}",
                kTag, d.req.version, part_len(d.paths.part), d.metrics.retries, d.metrics.resumes, d.metrics.restarts,
                d.metrics.resumed_from_disk, fmt_opt(d.metrics.first_resume_from), last_error_class,
                d.metrics.resume_supported);
      break;
    }
    const AttemptError& e = r.error();
    if (e.kind == AttemptError::Kind::Fatal) co_return std::unexpected(fail(e.fatal));
    // The restart is recorded while the old length can still be read. Clearing file and metadata
    // together makes the next request a plain one without Range. It follows without a pause and is
    // bounded by max_restarts, not by the retry budget.
    if (e.kind == AttemptError::Kind::Restart) {
      auto counted = record_restart(d.req.version, d.metrics, e.restart, part_len(d.paths.part), policy);
      if (!counted) co_return std::unexpected(fail(counted.error()));
      discard_partial(d.paths);
      d.meta.reset();
      d.emit(UpdateDownloadEvent::restarted(e.restart));
      continue;
    }
    ++d.metrics.retries;
    ++since_progress;
    last_error_class = class_text(e.failure);
    // Idle time runs from the last received data, or from the attempt's start if that is later, so
    // earlier waits are not counted twice. The cap, 60 s with the default policy, keeps one very
    // long gap from using up the whole budget.
    const auto since = platform::async::now() - std::max(d.last_data, attempt_start);
    waited += std::min(std::chrono::duration_cast<std::chrono::milliseconds>(since), 2 * policy.stall_timeout);
    const std::uint64_t now_len = part_len(d.paths.part);
    // Both limits must be reached, so a few long stalls alone do not end the download. With the
    // defaults and connections refused at once, the pauses of 1, 2, 4, 8 and then 15 s add up to
    // 600 s after 43 of them, and the 44th failure in a row gives up.
    if (waited >= policy.give_up_after && since_progress >= policy.min_retries) {
      co_return std::unexpected(fail({.kind = DownloadError::Kind::GaveUp,
                                      .count = d.metrics.retries,
                                      .seconds = static_cast<std::uint64_t>(waited.count() / 1000),
                                      .bytes = now_len,
                                      .text = std::string(class_text(e.failure))}));
    }
    log::info(kLog, "{} waiting version={} attempt={} class={} downloaded={} total={} backoff_ms={}", kTag,
              d.req.version, attempt, class_text(e.failure), now_len, fmt_opt(d.metrics.total), delay.count());
    // Sent before the sleep, so listeners can show the reason while the pause lasts.
    d.emit(UpdateDownloadEvent::waiting(attempt, now_len, d.metrics.total, wait_reason(e.failure)));
    co_await platform::async::sleep(delay);
    waited += delay;
    delay = std::min(delay * 2, policy.max_backoff);
  }
  d.metrics.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::async::now() - began).count());

  // Finalize: from here on the next download of this update starts at byte 0.
  const auto expected = read_meta(d.paths.meta).and_then([](const PartialMeta& m) { return m.total; });
  // The download itself stopped at the policy's cap.
  auto reading = async_runtime().spawn_blocking([part = d.paths.part, cap = policy.max_bytes] {
    return platform::facts::read_small_file(part, static_cast<std::size_t>(cap));
  });
  auto joined = co_await reading.join();
  // Removed whatever the checks below decide, so rejected bytes are not resumed. The expected size
  // had to be read before this, since the metadata goes too. The checks use the copy in memory,
  // which is also what the caller receives.
  discard_partial(d.paths);
  std::expected<std::string, std::string> read =
      !joined    ? std::expected<std::string, std::string>(std::unexpected(std::string("background task failed")))
      : !*joined ? std::expected<std::string, std::string>(std::unexpected(joined->error().message()))
                 : std::expected<std::string, std::string>(std::move(**joined));
  std::string bytes = read ? std::move(*read) : std::string();
  std::optional<FinalizeError> failure;
  if (!read) {
    failure = FinalizeError{FinalizeError::Kind::Read, 0, 0, read.error()};
  } else if (expected && bytes.size() != *expected) {
    failure = FinalizeError{FinalizeError::Kind::SizeMismatch, *expected, bytes.size()};
  } else {
    auto key = base64_to_string(public_key_base64);
    // When the key did not decode, sig only repeats its error; the chain below tests the key
    // first, so that message is the one reported. A key or signature that cannot be decoded counts
    // as SignatureRejected.
    auto sig = key ? base64_to_string(d.req.signature) : key;
    std::expected<void, std::string> verified = !key   ? std::expected<void, std::string>(std::unexpected(key.error()))
                                                : !sig ? std::expected<void, std::string>(std::unexpected(sig.error()))
                                                       : minisign_verify(*key, *sig, bytes);
    if (!verified) failure = FinalizeError{FinalizeError::Kind::SignatureRejected, 0, 0, verified.error()};
  }
  if (!failure) {
    log::info(kLog, "{} verified version={} bytes={} resumes={} retries={}", kTag, d.req.version, bytes.size(),
              d.metrics.resumes, d.metrics.retries);
    // Finished is sent only after the signature has been verified, so a listener may take it to
    // mean an accepted archive.
    d.emit(UpdateDownloadEvent::finished());
    co_return bytes;
  }
  log::warn(kLog, "{} rejected version={} class={} resumes={} restarts={}; partial discarded", kTag, d.req.version,
            failure->class_text(), d.metrics.resumes, d.metrics.restarts);
  // The partial is already gone, so the known total stands in for the downloaded length; when it
  // is unknown, 0 is passed and the bucket reads "0%".
  auto [tags, extras] = telemetry(d.req.version, failure->class_text(), d.metrics, d.metrics.total.value_or(0));
  tags["resumed"] = d.metrics.resumes > 0;
  const std::string message = verify_failure_message(*failure);
  sentry_init::capture_handled_error_with_context("updater", "download_verification_failed", message, &tags, &extras);
  co_return std::unexpected(message);
}

}  // namespace app_lib::core::updater::resumable_download
