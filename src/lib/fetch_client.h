#pragma once
// The web interface's fetch ("http" plugin) over the application's outgoing
// HTTP client. The plugin waits for each answer on a thread of the async
// runtime; the client therefore runs on an event loop of its own, so a page
// that keeps every runtime thread waiting on fetches cannot starve the very
// loop those fetches need. The loop's thread starts with the first request.
#include <memory>
#include <mutex>

#include "platform/desktop/plugins/http.h"
#include "src/core/http/http_client.h"

namespace app_lib::fetch_client {

class HttpFetchClient final : public platform::desktop::plugins::FetchClient {
 public:
  explicit HttpFetchClient(core::http::ClientOptions options = {});
  ~HttpFetchClient() override;
  HttpFetchClient(const HttpFetchClient&) = delete;
  HttpFetchClient& operator=(const HttpFetchClient&) = delete;

  // Blocks until the response (body included) is in, the request failed, or
  // `cancelled` turned true ("request cancelled"; the transfer is stopped).
  [[nodiscard]] std::expected<platform::desktop::plugins::HttpResponse, std::string> send(
      const platform::desktop::plugins::HttpRequest& request, const std::atomic<bool>& cancelled) override;

  struct Loop;

 private:
  std::shared_ptr<core::http::Client> client();

  core::http::ClientOptions options_;
  std::mutex mu_;
  std::unique_ptr<Loop> loop_;
};

// Largest response body handed to a page.
inline constexpr std::size_t kMaxFetchBody = 64u * 1024 * 1024;

}  // namespace app_lib::fetch_client
