/*
 * Bodies and streams share one convention here: an empty chunk means the end. read_body pulls a
 * request's BodySource until that chunk or an error, while the base-class append_to and
 * next_chunks adapt a source that offers only next_chunk. Header lookups and path() return views
 * into the object they are called on, so they must not outlive it or a change to its strings.
 */
#include "src/core/server/http_types.h"

#include <fmt/format.h>

#include "src/core/log.h"

namespace app_lib::core::server::http {

namespace {

class MemoryBody final : public BodySource {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<std::expected<std::string, std::string>> next_chunk() override {
    // The exchange hands out the whole body and leaves an empty string, so the second call reports
    // the end.
    co_return std::exchange(bytes_, std::string());
  }

 private:
  std::string bytes_;
};

}  // namespace

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : items_) {
    if (iequals(k, name)) out.emplace_back(v);
  }
  return out;
}

std::shared_ptr<BodySource> memory_body(std::string bytes) { return std::make_shared<MemoryBody>(std::move(bytes)); }

std::string_view Request::path() const {
  std::string_view t = target;
  if (auto q = t.find('?'); q != std::string_view::npos) t = t.substr(0, q);
  // Either order of the marks works: "/a?b#c" and "/a#b?c" both give "/a".
  if (auto h = t.find('#'); h != std::string_view::npos) t = t.substr(0, h);
  return t;
}

boost::asio::awaitable<std::expected<std::size_t, std::string>> BodySource::append_to(std::string& out, std::size_t) {
  auto chunk = co_await next_chunk();
  if (!chunk) co_return std::unexpected(std::move(chunk.error()));
  out.append(*chunk);
  co_return chunk->size();
}

boost::asio::awaitable<std::vector<std::string>> ResponseStream::next_chunks() {
  std::vector<std::string> out;
  // The end's empty chunk is kept as an element, so the vector itself is never empty.
  out.push_back(co_await next_chunk());
  co_return out;
}

void log_peer_left(const Request& request, std::string_view work) {
  // Logs path() rather than target, which keeps the query string out of the log.
  log::info("app_lib::core::server::http_server", "[local-server] client left before its answer: method={} path={}; {}",
            request.method, request.path(), work);
}

Response peer_left_response() {
  Response r;
  r.status = 499;
  r.close_unanswered = true;
  return r;
}

std::optional<std::string_view> Response::find_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<std::string, BodyError>> read_body(Request& request, std::size_t limit) {
  std::string out;
  out.reserve(8192);
  for (;;) {
    auto chunk = co_await request.body->next_chunk();
    if (!chunk) {
      co_return std::unexpected(BodyError{400, fmt::format("Failed to read request body: {}", chunk.error())});
    }
    if (chunk->empty()) co_return out;
    // Checked before appending, so `out` never grows past `limit`: with a limit of 10 and 8 bytes
    // held, a chunk of 3 gives 413 and the rest stays unread.
    if (out.size() + chunk->size() > limit) {
      co_return std::unexpected(BodyError{413, fmt::format("Request body exceeds {} bytes", limit)});
    }
    out.append(*chunk);
  }
}

}  // namespace app_lib::core::server::http
