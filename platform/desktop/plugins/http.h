#pragma once
// The HTTP plugin ("http"): the web interface's fetch. Each URL is checked
// against the scopes of the call (a "url" value is a URL pattern; an empty
// path, search or hash matches any) before anything is sent. The requests go
// through the application's one HTTP client, handed in as a FetchClient.
//
// Commands: fetch(clientConfig) -> rid; fetch_send(rid) -> {status,
// statusText, headers, url, rid}; fetch_read_body(rid) -> bytes;
// fetch_cancel(rid).
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/plugin.h"

namespace platform::desktop::plugins {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
  std::optional<std::uint64_t> connect_timeout_ms;
  std::optional<std::uint32_t> max_redirections;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string url;
  Bytes body;
};

class FetchClient {
 public:
  virtual ~FetchClient() = default;
  // Blocking; runs on the async runtime. `cancelled` turns true when the page
  // cancels the request.
  [[nodiscard]] virtual std::expected<HttpResponse, std::string> send(const HttpRequest& request,
                                                                      const std::atomic<bool>& cancelled) = 0;
};

class HttpPlugin final : public Plugin {
 public:
  explicit HttpPlugin(std::shared_ptr<FetchClient> client);
  std::string name() const override { return "http"; }
  bool invoke(Invoke& inv) override;
  static bool url_admitted(const ResolvedAccess& access, const std::string& url);

 private:
  std::shared_ptr<FetchClient> client_;
  CommandTable commands_;
};

std::shared_ptr<HttpPlugin> make_http_plugin(std::shared_ptr<FetchClient> client);

}  // namespace platform::desktop::plugins
