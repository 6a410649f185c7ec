#pragma once
// The records of the web interface's download sets: one file of a set
// (`DownloadItem`) with its proxy settings (`ProxyConfig`), read from the
// command's JSON, and the progress of a running set (`ProgressTracker`) that
// every file download of the set feeds.
//
//   auto items = models::parse_download_items(args["items"]);
//   if (!items) return reject(items.error());
//   auto tracker = std::make_shared<models::ProgressTracker>(total);
//   co_await tracker->update_progress(models::file_id(task_id, 0), written);
//   auto [transferred, all] = co_await tracker->get_total_progress();
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/sync.h"

namespace app_lib::core::downloads::models {

struct ProxyConfig {
  std::string url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::vector<std::string>> no_proxy;
  std::optional<bool> ignore_ssl;
};

struct DownloadItem {
  std::string url;
  std::string save_path;
  std::optional<ProxyConfig> proxy;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  std::optional<std::string> model_id;
};

// A JSON object (members with other names ignored) or an array of exactly
// the record's members in order. The error is the reason, worded for the
// framework's argument error.
std::expected<ProxyConfig, std::string> parse_proxy_config(const nlohmann::json& j);
std::expected<DownloadItem, std::string> parse_download_item(const nlohmann::json& j);
std::expected<std::vector<DownloadItem>, std::string> parse_download_items(const nlohmann::json& j);

// "{task id}-{index}".
std::string file_id(std::string_view task_id, std::size_t index);
// "download-{task id}".
std::string download_event_name(std::string_view task_id);
// {"transferred": …, "total": …}
nlohmann::ordered_json download_event(std::uint64_t transferred, std::uint64_t total);

inline constexpr std::string_view kValidationEvent = "onModelValidationStarted";
// {"downloadType": "Model", "modelId": …}
nlohmann::ordered_json validation_event(std::string_view model_id);

// One set's progress. The per-file map is behind its own async mutex, taken
// briefly per update and per sum; the total only grows, by atomic additions.
class ProgressTracker {
 public:
  explicit ProgressTracker(std::uint64_t total) : total_(total) {}

  boost::asio::awaitable<void> update_progress(std::string file_id, std::uint64_t bytes);
  // (sum of the files' bytes, current total)
  boost::asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> get_total_progress();
  void add_to_total(std::uint64_t bytes) { total_.fetch_add(bytes); }

 private:
  platform::async::Mutex mu_;
  std::map<std::string, std::uint64_t> files_;  // protected by mu_
  std::atomic<std::uint64_t> total_;
};

}  // namespace app_lib::core::downloads::models
