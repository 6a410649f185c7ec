#pragma once
// Running one download set: the per-item HTTP client with its proxy, the size
// probe, the download of one file into a ".tmp" sibling, the verification of
// that file by size and SHA-256, and the set as a whole.
//
//   auto placed = std::make_shared<helpers::PlacedFiles>();
//   auto done = co_await helpers::download_files_internal(env, items, headers, task_id, token, placed);
//   if (!done) reject(helpers::err_to_string(done.error()));
//
// A file reaches its save path only after it passed its checks: the download
// leaves it at "<save path>.tmp" (the URL in "<save path>.url" beside it), and
// the verification renames it over the save path or deletes it. A good file
// already at the save path therefore survives a failed or corrupted new copy.
//
// Every file download and every verification is a task of its own on the
// set's runtime; file-system work runs on its blocking pool. Tasks share the
// set's cancellation token; a set that fails leaves its other tasks running
// to their own end.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/runtime.h"
#include "platform/async/sync.h"
#include "platform/desktop/app.h"
#include "src/core/downloads/models.h"
#include "src/core/http/http_client.h"

namespace app_lib::core::downloads::helpers {

inline constexpr std::string_view kLogTarget = "app_lib::core::downloads::helpers";
inline constexpr std::chrono::seconds kProbeLimit{10};
// A progress event per this many bytes of one file, plus one at its end.
inline constexpr std::uint64_t kEventEvery = 10 * 1024 * 1024;
// What is read of an error answer's body for the message.
inline constexpr std::size_t kErrorBodyLimit = 1024 * 1024;

// What bounds one file's download. A download has no total time limit: a
// large model on a slow line may take hours, as long as bytes keep coming.
struct DownloadLimits {
  // Most bytes of a file whose size neither the item nor the answer states
  // (QUORREL_DOWNLOAD_MAX_BYTES); the largest models are some hundreds of GB.
  std::uint64_t ceiling = std::uint64_t{512} * 1024 * 1024 * 1024;
  // Free space the data folder's file system keeps whatever the bound
  // (QUORREL_DOWNLOAD_FREE_RESERVE_BYTES): a full disk stops the store and
  // the log too.
  std::uint64_t free_reserve = std::uint64_t{1} * 1024 * 1024 * 1024;
  // From the request to the answer's headers.
  std::chrono::milliseconds headers{60'000};
  // No byte for this long fails the download (QUORREL_DOWNLOAD_IDLE_SECONDS).
  std::chrono::milliseconds idle{60'000};
};

// The limits above, with the environment's overrides.
DownloadLimits default_limits();

// Removes the temporary file of every download still under way (the exit:
// a download that never ends leaves nothing behind).
void remove_unfinished_temporaries();

using HeaderMap = std::vector<core::http::Header>;
// Payloads go out as written: their members keep their order on the page.
using EventSink = std::function<void(std::string_view name, const platform::desktop::JsonText& payload)>;

// "Error: {}", also for texts that already start with it.
std::string err_to_string(std::string_view error);

// The set's "headers" checked as HTTP header names and values.
std::expected<HeaderMap, std::string> header_map(const std::map<std::string, std::string>& headers);

// Whether one "no_proxy" entry sends `host` around the proxy: "*" every host,
// "*.S" every host ending in S, anything else the host itself.
bool no_proxy_entry_matches(std::string_view host, std::string_view entry);

// The HTTP client of one item and what each of its requests carries.
struct ItemClient {
  std::shared_ptr<core::http::Client> client;
  HeaderMap headers;
  std::optional<core::http::RequestProxy> proxy;
  bool verify_tls = true;
  // Headers and idle limits; never a total one.
  core::http::Timeouts timeouts{.connect = std::chrono::milliseconds(0),
                                .headers = DownloadLimits{}.headers,
                                .idle = DownloadLimits{}.idle,
                                .total = std::chrono::milliseconds(0)};

  // Redirects followed, the limits above, bodies as the server sent them.
  core::http::Request request(std::string method, std::string url) const;
};

std::expected<ItemClient, std::string> get_client_for_item(const boost::asio::any_io_executor& executor,
                                                           const models::DownloadItem& item, const HeaderMap& headers);

// The size a HEAD request announces; 0 when it learns none (timed out after
// kProbeLimit, failed, not 2xx, no or bad Content-Length).
boost::asio::awaitable<std::uint64_t> get_file_size(ItemClient client, std::string url);

// What all downloads of one set share.
struct DownloadCtx {
  EventSink emit;
  HeaderMap headers;
  std::string event_name;
  platform::async::CancellationToken token;
  std::shared_ptr<models::ProgressTracker> tracker;
  platform::async::Handle runtime;
  DownloadLimits limits;
};

// "<save path>.tmp" and "<save path>.url": only the last extension counts,
// and a name without one gets these as its extension, so both cases append.
std::filesystem::path temp_path_of(const std::filesystem::path& save_path);
std::filesystem::path url_path_of(const std::filesystem::path& save_path);

struct DownloadedFile {
  std::filesystem::path save_path;
  std::filesystem::path temp_path;
  std::filesystem::path url_path;
  std::string url;
};

// Fetches the item into its temporary file; answers where it lies, or the
// failure's text ("Download cancelled" once the token is cancelled, which
// ends the transfer at once, also while it waits for the answer). The
// temporary file goes with every end but the answer: a failure, a cancel, or
// the task being dropped.
boost::asio::awaitable<std::expected<DownloadedFile, std::string>> download_single_file(
    std::shared_ptr<const DownloadCtx> ctx, models::DownloadItem item, std::filesystem::path save_path,
    std::string file_id, std::uint64_t probed_size);

// The item's "size" and "sha256" checks on the file at `path`. Blocking.
std::expected<void, std::string> validate_downloaded_file(const models::DownloadItem& item,
                                                          const std::filesystem::path& path,
                                                          const platform::async::CancellationToken& token);

// The save paths one call moved into place; any task may add.
class PlacedFiles {
 public:
  void add(std::filesystem::path path);
  std::vector<std::filesystem::path> list() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> paths_;  // protected by mu_
};

// Verifies the downloaded temporary file, then renames it over the save path
// and removes the URL file; a file that fails is deleted with its URL file
// (and the save path's folder when that is left empty). Blocking.
std::expected<void, std::string> verify_and_place(const models::DownloadItem& item, const DownloadedFile& file,
                                                  const platform::async::CancellationToken& token, PlacedFiles& placed);

struct SetEnv {
  EventSink emit;
  std::filesystem::path data_folder;
  platform::async::Handle runtime;
  DownloadLimits limits = default_limits();
};

// One set: headers, size probes, downloads, verifications, the last event.
boost::asio::awaitable<std::expected<void, std::string>> download_files_internal(
    SetEnv env, std::vector<models::DownloadItem> items, std::map<std::string, std::string> headers,
    std::string task_id, platform::async::CancellationToken token, std::shared_ptr<PlacedFiles> placed);

}  // namespace app_lib::core::downloads::helpers
