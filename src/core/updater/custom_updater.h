#pragma once
// The update check: asks the release storage whether a newer version of the
// application exists. The first configured endpoint is asked with signed
// request headers (hmac_client.h), every later one without; the first
// manifest an endpoint delivers wins, and when all fail the last failure is
// reported.
//
//   auto updater = CustomUpdater::create(co_await boost::asio::this_coro::executor);
//   auto info = co_await updater->check_for_updates(endpoints, nonce_seed, "2.2.15");
//   bool newer = CustomUpdater::is_update_available("2.2.15", info->version);
//
// A checker belongs to one command call and keeps no state between checks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/http/http_client.h"

namespace app_lib::core::updater::custom_updater {

// The update manifest record. Absent and null read the same; written back,
// all seven members are present in this order, absent ones as null.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<nlohmann::json> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
  std::optional<bool> force_update;

  static std::expected<UpdateInfo, std::string> from_json_text(std::string_view text);
  nlohmann::ordered_json to_json() const;
};

// Where the version the client acts on came from; the names are the log form.
enum class SlotResolution { SlotVersion, TopLevelFallback, MalformedSlotVersion };
std::string_view slot_resolution_name(SlotResolution r);

struct ResolvedVersion {
  std::string version;
  std::optional<bool> force_update;
  SlotResolution source;
};
ResolvedVersion top_level_fallback(const UpdateInfo& info);

enum class UpdateErrorKind { Http, Parse, AllEndpointsFailed, InvalidResponse, NoEndpoints };

struct UpdateError {
  UpdateErrorKind kind;
  std::string detail;  // the client's error text, the parser's text or "Status ...: body"
  std::string message() const;
};

class CustomUpdater {
 public:
  // The request-signing key is the setting QUORREL_UPDATER_SIGNING_KEY (empty
  // unless the build or deployment supplies one); it is never logged.
  static std::expected<CustomUpdater, UpdateError> create(boost::asio::any_io_executor executor);
  CustomUpdater(std::string signing_key, std::shared_ptr<http::Client> client);

  boost::asio::awaitable<std::expected<UpdateInfo, UpdateError>> check_for_updates(std::vector<std::string> endpoints,
                                                                                   std::string nonce_seed,
                                                                                   std::string current_version);
  boost::asio::awaitable<std::expected<UpdateInfo, UpdateError>> check_with_signing(std::string url,
                                                                                    std::string current_version,
                                                                                    std::string nonce_seed);
  boost::asio::awaitable<std::expected<UpdateInfo, UpdateError>> check_without_signing(std::string url,
                                                                                       std::string current_version);

  // True when `candidate` ranks above `current` by semantic-version precedence:
  // leading "v"s stripped, up to four numeric core parts (missing ones 0, an
  // unreadable one 0), a pre-release below its release, build metadata ignored.
  static bool is_update_available(std::string_view current, std::string_view candidate);
  static std::string build_user_agent(std::string_view version);

 private:
  boost::asio::awaitable<std::expected<UpdateInfo, UpdateError>> request(http::Request req);

  std::string signing_key_;
  std::shared_ptr<http::Client> client_;
};

// Total limit of one manifest request, from sending until the body is read.
inline constexpr std::chrono::seconds kCheckTimeout{30};

}  // namespace app_lib::core::updater::custom_updater
