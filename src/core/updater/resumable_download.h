#pragma once
// The update archive's download: kept across drops, stalls and restarts of the
// application in a partial file beside its metadata, and handed on only when
// its size matches and its minisign signature verifies.
//
//   auto bytes = co_await download_verified_update(record, pubkey, partials_dir, DownloadPolicy{}, on_event);
//
// Files live in the cache folder's "updater-downloads": "<stem>-<hash>.part"
// (the bytes received so far) and "<stem>-<hash>.json" (what the server said
// about the file), written through a ".json.tmp" sibling and a rename.
// Only one download runs per process: its record sits in the in-flight slot
// (commands::update_downloads()), whose mutex guards it; later callers attach
// to it and receive its events and its result.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/channel.h"

namespace app_lib::core::updater::resumable_download {

// --- Events -------------------------------------------------------------------------------

enum class WaitReason { Network, Server, Local };
std::string_view wait_reason_text(WaitReason r);

enum class RestartReason { ValidatorChanged, FullBodyReturned, RangeMismatch, RangeNotSatisfiable };
std::string_view restart_reason_text(RestartReason r);

struct UpdateDownloadEvent {
  enum class Kind { Started, Progress, Waiting, Resuming, Restarted, Finished };
  Kind kind = Kind::Finished;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::uint32_t attempt = 0;
  WaitReason wait_reason = WaitReason::Network;
  RestartReason restart_reason = RestartReason::ValidatorChanged;

  static UpdateDownloadEvent started(std::uint64_t downloaded, std::optional<std::uint64_t> total);
  static UpdateDownloadEvent progress(std::uint64_t downloaded, std::optional<std::uint64_t> total);
  static UpdateDownloadEvent waiting(std::uint32_t attempt, std::uint64_t downloaded,
                                     std::optional<std::uint64_t> total, WaitReason reason);
  static UpdateDownloadEvent resuming(std::uint32_t attempt, std::uint64_t downloaded,
                                      std::optional<std::uint64_t> total);
  static UpdateDownloadEvent restarted(RestartReason reason);
  static UpdateDownloadEvent finished();

  // The channel's wire form: {"event":"Progress","data":{"downloaded":1,"total":null}}.
  std::string to_wire() const;
};

using EventSink = std::function<void(const UpdateDownloadEvent&)>;

// The owner's final result: success, or the error text every attached caller
// receives.
using Outcome = std::expected<void, std::string>;
// Empty while the download runs.
using OutcomeReceiver = platform::async::WatchReceiver<std::optional<Outcome>>;

inline constexpr std::string_view kStoppedUnexpectedly = "the update download stopped unexpectedly";

// The running download as the in-flight slot holds it: the pages that follow
// it, each under its own key, the last event, replayed to a page that joins,
// and the channel through which the owner's result reaches every caller.
struct InFlight {
  InFlight();

  std::vector<std::pair<std::string, EventSink>> listeners;
  std::optional<UpdateDownloadEvent> last_event;
  platform::async::WatchSender<std::optional<Outcome>> outcome;

  // A page that joins again replaces its earlier listener and goes last.
  // Called with the slot's lock held; the receiver sees only a later result.
  OutcomeReceiver attach(std::string key, EventSink sink);
  // Keeps the snapshot and forwards the event to every listener in order.
  void publish(const UpdateDownloadEvent& event);
};

// The process-wide slot of the one download (commands::update_downloads()).
struct UpdateDownloads {
  std::mutex mu;
  std::optional<InFlight> in_flight;  // guarded by mu
};

// Held by the caller that stored its InFlight in the slot, until it publishes
// its result. Dropped unreleased (the task ended or was cancelled first), it
// publishes kStoppedUnexpectedly so no attached caller waits forever.
class DownloadOwner {
 public:
  explicit DownloadOwner(UpdateDownloads& slot) : slot_(&slot) {}
  DownloadOwner(const DownloadOwner&) = delete;
  DownloadOwner& operator=(const DownloadOwner&) = delete;
  ~DownloadOwner();

  // Empties the slot, stores the result, then closes the channel, so every
  // receiver attached before this sees the result. An already empty slot
  // publishes nothing.
  void release(Outcome outcome);

 private:
  UpdateDownloads* slot_;
  bool released_ = false;
};

// The owner's result once published; kStoppedUnexpectedly when the channel
// closes without one.
boost::asio::awaitable<Outcome> wait_for_outcome(OutcomeReceiver receiver);

// --- Policy and errors ----------------------------------------------------------------------

struct DownloadPolicy {
  std::chrono::milliseconds initial_backoff{1'000};
  std::chrono::milliseconds max_backoff{15'000};
  std::chrono::milliseconds give_up_after{600'000};  // waiting without progress before giving up
  std::chrono::milliseconds stall_timeout{30'000};   // response head, and each body chunk
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds progress_interval{150};
  std::uint32_t min_retries = 5;
  std::uint32_t max_restarts = 5;
  // Largest archive accepted, announced or received (QUORREL_UPDATE_MAX_BYTES).
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
};

// The policy the application uses; max_bytes from its setting.
DownloadPolicy default_policy();

struct DownloadError {
  enum class Kind { GaveUp, HttpStatus, TooManyRestarts, Io, Client, TooLarge };
  Kind kind;
  std::uint32_t count = 0;    // GaveUp: retries; TooManyRestarts: restarts
  std::uint64_t seconds = 0;  // GaveUp: waited
  std::uint64_t bytes = 0;    // GaveUp: kept; TooLarge: the size
  std::uint16_t status = 0;   // HttpStatus
  std::string text;           // GaveUp: failure class; Io, Client: the cause
  std::string_view class_text() const;
  std::string message() const;
};

struct FinalizeError {
  enum class Kind { SizeMismatch, SignatureRejected, Read };
  Kind kind;
  std::uint64_t expected = 0;
  std::uint64_t got = 0;
  std::string text;
  std::string_view class_text() const;
  std::string message() const;
};

// --- Partial files --------------------------------------------------------------------------

struct PartialPaths {
  std::filesystem::path dir;
  std::string base;
  std::filesystem::path part;
  std::filesystem::path meta;
  static PartialPaths make(const std::filesystem::path& dir, std::string_view version, std::string_view url);
};

struct PartialMeta {
  std::string url;
  std::optional<std::uint64_t> total;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::string to_json_text() const;
  // Nothing when the text is not the record.
  static std::optional<PartialMeta> from_json_text(std::string_view text);
};

// A "Content-Range" value "bytes first-last/size" ("*" for an unknown size);
// nothing when malformed or when last comes before first.
struct ContentRange {
  std::uint64_t first, last;
  std::optional<std::uint64_t> size;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

char file_name_char(char c);
std::optional<PartialMeta> read_meta(const std::filesystem::path& meta);
std::expected<void, DownloadError> write_meta(const PartialPaths& paths, const PartialMeta& meta);
std::uint64_t part_len(const std::filesystem::path& part);
void discard_partial(const PartialPaths& paths);
// Removes every file of the partial naming in a folder named "updater-downloads",
// except the kept download's pair.
void cleanup_stale_partials(const std::filesystem::path& dir, const PartialPaths* keep);

// --- The download ---------------------------------------------------------------------------

struct UpdateRequest {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string version;
  std::string url;
  std::string signature;  // the minisign signature file, base64
  std::optional<std::string> proxy;
};

struct DownloadMetrics {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> first_resume_from;
  std::uint64_t duration_ms = 0;
  std::uint64_t resumed_from_disk = 0;
  std::optional<std::uint16_t> http_status;
  std::uint32_t resumes = 0;
  std::uint32_t retries = 0;
  std::uint32_t restarts = 0;
  std::string_view resume_supported = "untested";  // "untested", "yes", "no"
};

// The tags and the extra values every report of a download carries: the
// version, the failure class, how far it got ("bytes_done_bucket"), the latest
// HTTP status ("none" before any answer), and the counters.
struct ReportFields {
  std::map<std::string, nlohmann::json> tags;
  std::map<std::string, nlohmann::json> extras;
};
ReportFields telemetry(std::string_view version, std::string_view failure_class, const DownloadMetrics& metrics,
                       std::uint64_t downloaded);

// Downloads, checks the size and verifies the signature; the verified archive
// or the error's message. `on_event` runs on the download's task, in order.
boost::asio::awaitable<std::expected<std::string, std::string>> download_verified_update(
    UpdateRequest request, std::string public_key_base64, std::filesystem::path partials_dir, DownloadPolicy policy,
    EventSink on_event);

// Standard padded base64 decoded and read as UTF-8.
std::expected<std::string, std::string> base64_to_string(std::string_view text);

// Verifies `data` against a minisign public key file and signature file (as
// texts, not base64). The error is the verifier's message.
std::expected<void, std::string> minisign_verify(std::string_view public_key_file, std::string_view signature_file,
                                                 std::string_view data);

}  // namespace app_lib::core::updater::resumable_download
