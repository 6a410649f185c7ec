#include "src/lib/fetch_client.h"

#include <pthread.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <charconv>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

namespace app_lib::fetch_client {

namespace asio = boost::asio;
namespace http = core::http;
namespace plugins = platform::desktop::plugins;
using namespace std::chrono_literals;

struct HttpFetchClient::Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<http::Client> client;
  std::thread thread;

  explicit Loop(const http::ClientOptions& options) : client(http::Client::create(io.get_executor(), options)) {
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "page-fetch");
      io.run();
    });
  }
  ~Loop() {
    // Transfers in flight fail with the shutdown before the loop ends.
    client->shutdown();
    work.reset();
    asio::post(io, [this] { io.stop(); });
    if (thread.joinable()) thread.join();
  }
};

namespace {

// What the transfer and the waiting caller share; the transfer may outlive a
// cancelled caller.
struct Transfer {
  std::atomic<bool> stop{false};
  // Written by the client's loop only, moved out after the result: the one
  // copy of the body the program keeps until the page takes it.
  platform::desktop::Bytes body;
  bool declared_too_large = false;  // set from the head, before any body byte, on the client's loop
  std::promise<http::Result> done;
};

constexpr std::size_t kSmallBody = 1024 * 1024;

// The length a response head declares, when it declares one.
std::optional<std::uint64_t> declared_length(const http::Response& head) {
  auto text = head.header("content-length");
  if (!text) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

}  // namespace

HttpFetchClient::HttpFetchClient(http::ClientOptions options) : options_(std::move(options)) {}
HttpFetchClient::~HttpFetchClient() = default;

std::shared_ptr<http::Client> HttpFetchClient::client() {
  std::lock_guard lock(mu_);
  if (!loop_) loop_ = std::make_unique<Loop>(options_);
  return loop_->client;
}

std::expected<plugins::HttpResponse, std::string> HttpFetchClient::send(const plugins::HttpRequest& request,
                                                                        const std::atomic<bool>& cancelled) {
  if (cancelled) return std::unexpected("request cancelled");
  auto c = client();

  http::Request req;
  req.method = request.method.empty() ? std::string("GET") : request.method;
  req.url = request.url;
  for (const auto& [name, value] : request.headers) req.headers.push_back(http::Header{name, value});
  req.body.assign(request.body.begin(), request.body.end());
  if (request.connect_timeout_ms) {
    http::Timeouts t = c->options().timeouts;
    t.connect = std::chrono::milliseconds(*request.connect_timeout_ms);
    req.timeouts = t;
  }
  // Pages follow redirects unless they ask for none.
  req.follow_redirects = !request.max_redirections || *request.max_redirections > 0;

  auto transfer = std::make_shared<Transfer>();
  // A declared length past the limit is refused before a byte is kept; one
  // within it is taken in one allocation, so that growing never holds the
  // body twice. A compressed body's declared length is not its decoded one,
  // so it decides neither.
  req.on_head = [transfer](const http::Response& head) {
    auto n = declared_length(head);
    if (n && !head.header("content-encoding")) {
      if (*n > kMaxFetchBody) {
        transfer->declared_too_large = true;
      } else {
        transfer->body.reserve(*n);
      }
    } else {
      // Of a body of no known length the limit is reserved: memory the body
      // does not reach is never touched, and growing would copy it.
      transfer->body.reserve(kMaxFetchBody);
    }
    return true;
  };
  http::BodyConsumer into_body{http::BodyLimit::kept(kMaxFetchBody),
                               [transfer](std::string_view chunk) -> http::BodyAnswer {
                                 if (transfer->stop) return false;
                                 if (transfer->declared_too_large) return http::BodyAnswer::too_large(kMaxFetchBody);
                                 transfer->body.insert(transfer->body.end(), chunk.begin(), chunk.end());
                                 return true;
                               }};
  auto result = transfer->done.get_future();
  c->start(std::move(req), std::move(into_body),
           [transfer](http::Result r) { transfer->done.set_value(std::move(r)); });

  while (result.wait_for(50ms) != std::future_status::ready) {
    if (cancelled) {
      transfer->stop = true;
      return std::unexpected("request cancelled");
    }
  }
  http::Result r = result.get();
  if (!r) {
    if (cancelled) return std::unexpected("request cancelled");
    return std::unexpected(r.error().message.empty() ? std::string(http::error_name(r.error().code))
                                                     : r.error().message);
  }
  plugins::HttpResponse out;
  out.status = static_cast<int>(r->status);
  for (auto& h : r->headers) out.headers.emplace_back(std::move(h.name), std::move(h.value));
  // A small body of no declared length gives back the limit it reserved, for
  // the page may hold many answers; a copy of at most 1 MiB does that.
  if (transfer->body.size() <= kSmallBody && transfer->body.capacity() > kSmallBody) transfer->body.shrink_to_fit();
  out.body = std::move(transfer->body);
  return out;
}

}  // namespace app_lib::fetch_client
