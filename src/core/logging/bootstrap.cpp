/*
 * Gathers the redacted ends of four diagnostic logs, shrinks them towards a size limit and posts
 * them as one JSON body, either once or from an endless timed loop. Both ways in end at
 * `upload_logs_in`, where a flag picks the tail size, the label and the failure code. That
 * coroutine reads the logs, claims a pending acquisition receipt on a blocking thread, sends, and
 * then settles the receipt by the service's answer. The claim has to come before the send and the
 * settling after it. Sends share one mutex, so a startup and a periodic upload never post at the
 * same time.
 */
#include "src/core/logging/bootstrap.h"

#include <array>
#include <chrono>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "platform/desktop/app.h"
#include "platform/json/json_text.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/acquisition/receipt_store.h"
#include "src/core/app/commands.h"
#include "src/core/auth/http_client.h"
#include "src/core/log.h"
#include "src/core/logging/diagnostic_files.h"
#include "src/core/logging/redact.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/logging/upload_internal.h"
#include "src/core/runtime.h"

namespace app_lib::core::logging::bootstrap {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace receipt_store = acquisition::receipt_store;

namespace {

// What differs between the two sorts of upload. The label goes into the body's metadata and the
// log lines, `tail_bytes` limits each log file separately, and the failure code goes with the
// reported warning.
struct Kind {
  std::string_view label;
  std::uint64_t tail_bytes;
  std::string_view failure_code;
};

constexpr Kind kStartup{"desktop-bootstrap", kStartupTailBytes, "bootstrap_post_failed"};
constexpr Kind kPeriodic{"desktop-periodic", kPeriodicTailBytes, "periodic_snapshot_post_failed"};

// The result refers to a namespace constant, so coroutines may keep the reference across
// suspension points.
const Kind& kind_of(bool periodic) { return periodic ? kPeriodic : kStartup; }

// The function-local static makes the mutex on the first call, and later callers get the same one.
platform::async::Mutex& installation_upload_in_flight() {
  static platform::async::Mutex* mutex = platform::lifetime::keep_until_exit<platform::async::Mutex>();
  return *mutex;
}

// A log that could not be read becomes JSON null, so its key stays in the body and differs from an
// empty log, which is an empty string.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json body_of(std::string_view os, std::string_view arch, std::string_view app_version, const Kind& kind,
                       const LogSnapshot& s) {
  nlohmann::json body = nlohmann::json::object();
  body["app_log"] = text_or_null(s.app_log);
  body["app_version"] = std::string(app_version);
  body["arch"] = std::string(arch);
  body["blender_ext_log"] = text_or_null(s.blender_ext_log);
  body["rarur_rollout_log"] = text_or_null(s.rarur_rollout_log);
  nlohmann::json metadata = nlohmann::json::object();
  metadata["diagnostic_schema"] = std::string(kSchema);
  metadata["source"] = std::string(kind.label);
  metadata["tail_bytes_per_file"] = kind.tail_bytes;
  body["metadata"] = std::move(metadata);
  body["openai_sdk_log"] = text_or_null(s.openai_sdk_log);
  body["os"] = std::string(os);
  return body;
}

// The size check and the send both serialise through here, so the measured text has the same form
// as the posted one.
std::string compact(const nlohmann::json& body) { return platform::json::text(body); }

// The status and "X-Acquisition-Receipt-Status" of an answered upload.
struct Answer {
  long status = 0;
  std::optional<std::string> receipt_status;
};

// Takes the body and id by value because the coroutine can suspend on the lock before it uses
// them.
boost::asio::awaitable<std::optional<Answer>> send_ordinary_snapshot(std::string body, std::string install_id,
                                                                     const Kind& kind) {
  // Held until the coroutine ends, so the next upload waits for this one's response and not just
  // for its request to go out.
  auto guard = co_await installation_upload_in_flight().lock();
  http::Request request;
  request.method = "POST";
  request.url = upload_internal::join_base(auth::resolved_api_base_url(), kIntakePath);
  request.headers.push_back({"X-Install-Id", install_id});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  auto client = auth::http_client();
  // The status and one header are the answer: its body is read and dropped.
  auto op = client->async_send(std::move(request), http::BodyLimit::passed_through(), asio::use_awaitable);
  http::Result result = co_await std::move(op);
  if (!result) {
    log::warn(kLogTarget, "[logging] {} upload failed: {}", kind.label, result.error().message);
    sentry_init::capture_handled_warning("telemetry_upload", kind.failure_code, result.error().message);
  } else if (result->status < 200 || result->status > 299) {
    const std::string status = upload_internal::status_text(result->status);
    log::warn(kLogTarget, "[logging] {} upload non-2xx: {}", kind.label, status);
    sentry_init::capture_handled_warning("telemetry_upload", kind.failure_code, "non-2xx: " + status);
  } else {
    log::info(kLogTarget, "[logging] {} logs uploaded ({})", kind.label, upload_internal::status_text(result->status));
  }
  // Only a request that got no response yields nullopt. A non-2xx response, say 503, was reported
  // above but is still returned, because the caller classifies the receipt by the status too.
  if (!result) co_return std::nullopt;
  Answer answer{.status = result->status};
  if (auto header = result->header("X-Acquisition-Receipt-Status")) answer.receipt_status = std::string(*header);
  co_return answer;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Publishes the installer's receipt when there is one and answers the record
// when this send is to carry it; every failure is reported on the way.
std::optional<receipt_store::PendingRecord> receipt_for_send(const fs::path& root, const std::string& app_version) {
  auto publication = receipt_store::publish(root, app_version, unix_now());
  // Failures do not rule out a record: all are reported first, then the record alone decides
  // whether to go on.
  for (auto failure : publication.failures) capture_pending_failure(failure);
  if (!publication.record) return std::nullopt;
  // Each upload run makes one send.
  auto claimed = receipt_store::claim_send(root, *publication.record, unix_now(), /*first_send_of_run=*/true);
  if (!claimed) {
    capture_pending_failure(claimed.error());
    return std::nullopt;
  }
  // The claim has two layers: an error was handled above, while a plain false means this send goes
  // without the receipt and nothing is reported.
  if (!*claimed) return std::nullopt;
  return std::move(publication.record);
}

boost::asio::awaitable<void> periodic_uploads(std::string install_id, std::string os, std::string arch,
                                              std::string app_version) {
  // Sleeps before the first upload, so nothing is sent at launch from here. The next interval
  // starts only when the upload has finished, so rounds of this loop cannot overlap. The strings
  // are copied each round because later rounds need them again.
  for (;;) {
    co_await platform::async::sleep(kPeriodicInterval);
    co_await upload_logs_in(app::commands::get_vesk_data_folder_path(), install_id, os, arch, app_version, true);
  }
}

}  // namespace

// Passes on whether the read was truncated, so the redactor knows that the text may start partway
// through the file. The answer is nullopt when the read fails or the redactor gives nothing.
std::optional<std::string> read_redacted_tail(const fs::path& path, std::uint64_t limit) {
  auto read = read_tail_with_truncation(path, limit);
  if (!read) return std::nullopt;
  return redact::redacted_utf8_tail(read->text, static_cast<std::size_t>(limit), read->truncated);
}

// This log goes through the JSON Lines credential redactor instead of the plain text one.
// `build_upload_body` has to use the same redactor when it cuts this tail again.
std::optional<std::string> read_redacted_rarur_rollout_tail(const fs::path& path, std::uint64_t limit) {
  auto read = read_tail_with_truncation(path, limit);
  if (!read) return std::nullopt;
  return redact::redacted_credentials_jsonl_tail(read->text, static_cast<std::size_t>(limit), read->truncated);
}

// A nullopt from the redactor becomes an empty string, so a tail being cut ends up empty, not
// null.
std::string truncate_tail(std::string_view text, std::size_t limit) {
  return redact::redacted_utf8_tail(text, limit).value_or(std::string());
}

LogSnapshot read_snapshot(const fs::path& data_folder, std::string_view app_version, std::uint64_t limit) {
  const auto files = diagnostic_log_paths(data_folder, app_version);
  // Returns a pointer into the local `files`, valid only within this function. When several files
  // match, the order of `diagnostic_log_paths` decides; when none does, the field stays nullopt.
  auto first = [&](auto pred) -> const DiagnosticFile* {
    for (const auto& f : files) {
      if (pred(f)) return &f;
    }
    return nullptr;
  };
  LogSnapshot s;
  // The records still queued for the file belong to the upload.
  log::flush();
  if (auto* f = first([](const DiagnosticFile& d) { return d.kind == DiagnosticFileKind::AppLog; })) {
    s.app_log = read_redacted_tail(f->path, limit);
  }
  if (auto* f = first([](const DiagnosticFile& d) { return d.name.ends_with("openai-sdk.log"); })) {
    s.openai_sdk_log = read_redacted_tail(f->path, limit);
  }
  if (auto* f = first([](const DiagnosticFile& d) { return d.name.ends_with("blender-extension.log"); })) {
    s.blender_ext_log = read_redacted_tail(f->path, limit);
  }
  if (auto* f = first([](const DiagnosticFile& d) { return d.kind == DiagnosticFileKind::RarurRollout; })) {
    s.rarur_rollout_log = read_redacted_rarur_rollout_tail(f->path, limit);
  }
  return s;
}

// Halves the longest tail until the serialised body fits. The snapshot is taken by value because
// it is cut in place. The body is rebuilt and measured each round, since JSON escaping can make it
// longer than the raw tails.
nlohmann::json build_upload_body(std::string_view os, std::string_view arch, std::string_view app_version,
                                 bool periodic, LogSnapshot snapshot) {
  const Kind& kind = kind_of(periodic);
  for (;;) {
    nlohmann::json body = body_of(os, arch, app_version, kind, snapshot);
    if (compact(body).size() <= kMaxBodyBytes) return body;
    // The order of the fields is the tie-break order: the later of equals is cut.
    std::array<std::optional<std::string>*, 4> tails = {&snapshot.app_log, &snapshot.openai_sdk_log,
                                                        &snapshot.blender_ext_log, &snapshot.rarur_rollout_log};
    std::size_t longest = 0;
    std::size_t length = 0;
    for (std::size_t i = 0; i < tails.size(); ++i) {
      const std::size_t n = *tails[i] ? (*tails[i])->size() : 0;
      // With `>=` a later equal wins. For lengths 800, 300, 800 and 100, index 0 is picked first,
      // then index 2 replaces it and is cut to a limit of 400.
      if (n >= length) {
        length = n;
        longest = i;
      }
    }
    // This also guards the dereference below: if all four tails are nullopt, `longest` ends as 3
    // with length 0, and there is no string to refer to.
    if (length == 0) return body;  // nothing left to cut: sent oversized
    std::string& text = **tails[longest];
    // Index 3 is the rollout log's place in `tails`, so reordering that array means changing this
    // test.
    if (longest == 3) {
      text = redact::redacted_credentials_jsonl_tail(text, length / 2, false).value_or(std::string());
    } else {
      text = truncate_tail(text, length / 2);
    }
  }
}

boost::asio::awaitable<void> upload_logs_in(fs::path data_folder, std::string install_id, std::string os,
                                            std::string arch, std::string app_version, bool periodic) {
  const Kind& kind = kind_of(periodic);
  LogSnapshot snapshot = read_snapshot(data_folder, app_version, kind.tail_bytes);
  nlohmann::json body = build_upload_body(os, arch, app_version, periodic, std::move(snapshot));
  const fs::path root = receipt_store::receipt_root();
  // Captures copies, as the lambda runs on another thread; the store calls go there to keep
  // blocking work off the coroutine's executor.
  auto take = [root, app_version] { return receipt_for_send(root, app_version); };
  auto taking = async_runtime().spawn_blocking(std::move(take));
  auto taken = co_await taking.join();
  std::optional<receipt_store::PendingRecord> record;
  // If the blocking task gave no result, the logs are still sent, just without a receipt.
  if (taken) record = std::move(*taken);
  if (record) {
    body["acquisition_receipt"] = record->receipt.text();
    body["acquisition_artifact_version"] = record->original_artifact_version;
  }
  auto answer = co_await send_ordinary_snapshot(compact(body), std::move(install_id), kind);
  // Without a claimed record there is nothing to settle, and without a response there is no
  // verdict to settle by.
  if (!record || !answer) co_return;
  const auto verdict = receipt_store::classify_answer(static_cast<int>(answer->status), answer->receipt_status);
  if (verdict == receipt_store::ServiceAnswer::unrecognised) {
    log::warn(kLogTarget, "[logging] acquisition receipt answer not recognised: status={} receipt_status={}",
              answer->status, answer->receipt_status.value_or("none"));
    // An answer that can't be classified leaves the store as the claim left it.
    co_return;
  }
  auto settle = [root, verdict] {
    if (auto settled = receipt_store::settle(root, verdict); !settled) capture_pending_failure(settled.error());
  };
  auto settling = async_runtime().spawn_blocking(std::move(settle));
  // Waits for the settling, so the upload counts as finished only after the receipt's state has
  // been dealt with.
  co_await settling.join();
}

void capture_pending_failure(receipt_store::PendingFailure failure) {
  const std::string_view code = receipt_store::as_str(failure);
  log::warn(kLogTarget, "[logging] acquisition receipt state failure code={}", code);
  sentry_init::capture_handled_warning("installation_acquisition", code, std::nullopt);
}

boost::asio::awaitable<void> upload_logs(platform::desktop::AppHandle, std::string install_id, std::string os,
                                         std::string arch, std::string app_version, bool periodic) {
  co_await upload_logs_in(app::commands::get_vesk_data_folder_path(), std::move(install_id), std::move(os),
                          std::move(arch), std::move(app_version), periodic);
}

boost::asio::awaitable<void> upload_bootstrap_logs(platform::desktop::AppHandle app, std::string install_id,
                                                   std::string os, std::string arch, std::string app_version) {
  co_await upload_logs(std::move(app), std::move(install_id), std::move(os), std::move(arch), std::move(app_version),
                       false);
}

void spawn_periodic_log_uploads(const platform::desktop::AppHandle&, std::string install_id, std::string os,
                                std::string arch, std::string app_version) {
  // The strings move into the coroutine's own parameters, so the loop does not depend on the
  // caller's data after this function returns.
  spawn_for_process(periodic_uploads(std::move(install_id), std::move(os), std::move(arch), std::move(app_version)));
}

}  // namespace app_lib::core::logging::bootstrap
