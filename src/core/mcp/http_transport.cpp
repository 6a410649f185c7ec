#include "src/core/mcp/http_transport.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <mutex>

#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "platform/async/channel.h"
#include "platform/async/time.h"
#include "platform/mcp/sse.h"
#include "platform/text/ascii.h"
#include "src/core/runtime.h"

namespace app_lib::core::mcp::http_transport {

namespace asio = boost::asio;
using nlohmann::json;
using platform::mcp::InboundQueue;

namespace {

// The address an endpoint event names, of whichever origin; none when unusable.
std::optional<boost::urls::url> resolve_any(std::string_view stream_url, std::string_view endpoint);

bool tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

http::Timeouts timeouts_of(const HttpOptions& o) {
  // The session bounds each call itself; a stream may stay quiet for long.
  http::Timeouts t;
  t.connect = o.connect_limit ? std::chrono::duration_cast<std::chrono::milliseconds>(*o.connect_limit)
                              : std::chrono::milliseconds(INT_MAX);
  t.headers = std::chrono::milliseconds(0);
  t.idle = std::chrono::milliseconds(0);
  t.total = std::chrono::milliseconds(0);
  return t;
}

// The Content-Length of an answer, when it is a plain number.
std::optional<std::uint64_t> declared_length(const http::Response& head) {
  auto text = head.header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

bool is_event_stream(const http::Response& head) {
  auto type = head.header("Content-Type");
  return type && type->find("text/event-stream") != std::string_view::npos;
}

using platform::mcp::kMaxMessageBytes;
// What an SSE server's answer to a posted message may hold.
constexpr std::size_t kPostAnswerBytes = 1024 * 1024;

// A reply that is not JSON keeps its old text; one the reader refused for a
// bound says which.
std::string unreadable_text(const platform::json::ReadError& e) {
  if (e.kind == platform::json::ReadErrorKind::syntax) return "the server answered with text that is not JSON";
  return fmt::format("the server's answer was refused: {}", e.message);
}

// False once the queue refused a message: the connection must end. The
// event's text goes once parsed, so a message at its bound is held once more
// only while it is parsed.
bool push_event(InboundQueue& inbound, platform::mcp::SseEvent& ev) {
  if (ev.event != "message") return true;
  auto messages = platform::mcp::parse_messages(ev.data);
  const std::size_t bytes = ev.data.size();
  std::string().swap(ev.data);
  if (!messages) return true;
  return platform::mcp::push_messages(inbound, std::move(*messages), bytes);
}

// Whether an event stream's reading goes on. A stream past one of the
// parser's bounds fails as too large, naming the bound, so that the
// connection ends with it as its reason: a plain stop would leave the
// request it answered waiting out its own limit.
http::BodyAnswer sse_answer(const platform::mcp::SseParser& parser) {
  switch (parser.failure()) {
    case platform::mcp::SseFailure::none: return true;
    case platform::mcp::SseFailure::event_too_large: return http::BodyAnswer::too_large(parser.max_event_data());
    case platform::mcp::SseFailure::line_too_long:
      return http::BodyAnswer::too_large(platform::mcp::SseParser::kMaxLine, "an event-stream line");
  }
  return false;
}

// The id of a request we send; none for an answer or a notification.
std::optional<std::int64_t> request_id(const json& message) {
  if (!message.contains("method")) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return std::nullopt;
  return id->get<std::int64_t>();
}

std::string status_text(const http::Response& r, std::string_view body) {
  std::string shown(body.substr(0, 512));
  return fmt::format("HTTP status {}{}{}", r.status, shown.empty() ? "" : ": ", shown);
}

class StreamableTransport : public platform::mcp::Transport {
 public:
  StreamableTransport(std::string url, HttpOptions options)
      : url_(std::move(url)),
        options_(std::move(options)),
        client_(http::Client::create(async_runtime().executor())),
        state_(std::make_shared<State>()) {}
  ~StreamableTransport() override { abort(); }

  // Waits for the answer's head: an event stream goes on being read into
  // the queue after this returns (until it ends, the request is abandoned
  // or the connection closes); a JSON answer is read whole first.
  asio::awaitable<std::expected<void, std::string>> send(json message) override {
    auto state = state_;
    http::Request req{.method = "POST", .url = url_, .headers = options_.headers, .body = message.dump()};
    req.headers.push_back({"Content-Type", "application/json"});
    req.headers.push_back({"Accept", "application/json, text/event-stream"});
    {
      std::lock_guard lock(state->mu);
      if (state->closed) co_return std::unexpected(std::string("the MCP connection is closed"));
      if (state->session_id) req.headers.push_back({"Mcp-Session-Id", *state->session_id});
      if (state->protocol_version) req.headers.push_back({"MCP-Protocol-Version", *state->protocol_version});
    }
    req.timeouts = timeouts_of(options_);
    const std::optional<std::int64_t> id = request_id(message);
    http::StartedTransfer handle;
    // Each answer carries its own parser: streams of two POSTs never mix.
    auto reply = std::make_shared<Reply>();
    auto [tx, rx] = platform::async::oneshot<Outcome>();
    reply->first.emplace(std::move(tx));
    std::weak_ptr<http::Client> weak_client = client_;
    req.on_head = [state, reply, id, handle](const http::Response& head) {
      reply->stream = is_event_stream(head) && head.status < 400;
      if (auto sid = head.header("Mcp-Session-Id")) {
        std::lock_guard lock(state->mu);
        state->session_id = std::string(*sid);
      }
      if (reply->stream) {
        if (id) {
          std::lock_guard lock(state->mu);
          state->streams.insert_or_assign(*id, handle);
        }
        reply->tell(Outcome{.head = true, .result = {}});
      } else if (auto length = declared_length(head); length && !head.header("Content-Encoding")) {
        // A reply of known length is taken in one allocation: growing it
        // held a message near its bound once and a half more while it came.
        reply->body.reserve(std::min<std::uint64_t>(*length, kMaxMessageBytes));
      }
      return true;
    };
    auto consume = [state, reply, weak_client](std::string_view chunk) -> http::BodyAnswer {
      if (reply->stream) {
        for (auto& ev : reply->parser.feed(chunk)) {
          if (!push_event(state->inbound, ev)) {
            // The queue ended for the server's flood: so does the connection.
            end_connection(*state, weak_client);
            return false;
          }
        }
        return sse_answer(reply->parser);
      }
      if (reply->body.size() + chunk.size() > kMaxMessageBytes) return http::BodyAnswer::too_large(kMaxMessageBytes);
      reply->body.append(chunk);
      return true;
    };
    // A stream goes to the event parser, which bounds each event; a JSON reply is kept up to kMaxMessageBytes.
    client_->start(
        std::move(req), http::BodyConsumer{http::BodyLimit::passed_through(), std::move(consume)},
        [state, reply, id, weak_client](http::Result r) {
          if (reply->tell(Outcome{.head = false, .result = r})) return;
          // The event stream after a head that was handed on has ended.
          if (id) {
            std::lock_guard lock(state->mu);
            state->streams.erase(*id);
          }
          if (!r && r.error().code == http::HttpError::TooLarge) end_connection(*state, weak_client, r.error().message);
        },
        handle);
    // Leaving before the head (the limit, a cancelled task) ends the transfer.
    struct Cancel {
      http::StartedTransfer handle;
      bool keep = false;
      ~Cancel() {
        if (!keep) handle.cancel();
      }
    } cancel{handle};
    const bool initialize = message.value("method", "") == "initialize";
    auto got = co_await rx.recv();
    if (!got) co_return std::unexpected(std::string("the MCP connection is closed"));
    cancel.keep = true;
    if (got->head) co_return std::expected<void, std::string>{};
    auto& result = got->result;
    if (!result) {
      // A server that answers past the bound would do so again: its
      // connection ends, and what waits on it fails as for a failed read.
      if (result.error().code == http::HttpError::TooLarge) abort();
      co_return std::unexpected(result.error().message);
    }
    if (auto sid = result->header("Mcp-Session-Id")) {
      std::lock_guard lock(state->mu);
      state->session_id = std::string(*sid);
    }
    if (result->status >= 400) co_return std::unexpected(status_text(*result, reply->body));
    if (!reply->stream && !reply->body.empty()) {
      auto messages = platform::mcp::parse_messages(reply->body);
      const std::size_t bytes = reply->body.size();
      // The text goes once parsed: from here on a message at its bound costs its tree alone.
      std::string().swap(reply->body);
      if (!messages) co_return std::unexpected(unreadable_text(messages.error()));
      if (initialize) {
        for (auto& m : *messages) remember_version(m);
      }
      if (!platform::mcp::push_messages(state->inbound, std::move(*messages), bytes)) {
        abort();
        co_return std::unexpected(state->inbound.failure().value_or("the MCP connection is closed"));
      }
    }
    co_return std::expected<void, std::string>{};
  }

  void abandon(std::int64_t id) noexcept override {
    std::optional<http::StartedTransfer> stream;
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->streams.find(id);
      if (it == state_->streams.end()) return;
      stream = it->second;
      state_->streams.erase(it);
    }
    stream->cancel();
  }

  std::optional<std::string> failure() const override { return state_->inbound.failure(); }

  asio::awaitable<std::optional<json>> receive() override {
    auto state = state_;
    auto next = co_await state->inbound.next();
    if (next) remember_version(*next);
    co_return next;
  }

  asio::awaitable<void> close() override {
    std::optional<std::string> session;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) co_return;
      state_->closed = true;
      session = state_->session_id;
    }
    // Tells the server the session is over; never waits more than 2 seconds.
    if (session) {
      http::Request req{.method = "DELETE", .url = url_, .headers = options_.headers};
      req.headers.push_back({"Mcp-Session-Id", *session});
      req.timeouts = http::Timeouts{.connect = std::chrono::seconds(2),
                                    .headers = std::chrono::seconds(2),
                                    .idle = std::chrono::seconds(2),
                                    .total = std::chrono::seconds(2)};
      auto client = client_;
      // Only that the server heard it matters: its answer is dropped.
      auto deleted =
          co_await client->async_send(std::move(req), http::BodyLimit::passed_through(), asio::use_awaitable);
      (void)deleted;
    }
    client_->shutdown();
    state_->inbound.end();
  }

  void abort() noexcept override {
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    client_->shutdown();
    state_->inbound.end();
  }

 private:
  struct State {
    std::mutex mu;
    std::optional<std::string> session_id;        // guarded by mu
    std::optional<std::string> protocol_version;  // guarded by mu
    bool closed = false;                          // guarded by mu
    // The event streams of requests still read, by request id.
    std::map<std::int64_t, http::StartedTransfer> streams;  // guarded by mu
    InboundQueue inbound;
  };
  // The head of an event stream, or the whole answer.
  struct Outcome {
    bool head = false;
    http::Result result;
  };
  // Used on the client's strand only.
  struct Reply {
    bool stream = false;
    platform::mcp::SseParser parser{kMaxMessageBytes};
    std::string body;
    std::optional<platform::async::OneshotSender<Outcome>> first;
    // True when this was the first word to the waiting send.
    bool tell(Outcome outcome) {
      if (!first) return false;
      auto tx = std::move(*first);
      first.reset();
      (void)tx.send(std::move(outcome));
      return true;
    }
  };

  static void end_connection(State& state, const std::weak_ptr<http::Client>& client,
                             std::optional<std::string> why = std::nullopt) {
    {
      std::lock_guard lock(state.mu);
      state.closed = true;
    }
    if (why) {
      state.inbound.fail(std::move(*why));
    } else {
      state.inbound.end();
    }
    if (auto c = client.lock()) c->shutdown();
  }

  // The version the server agreed to goes with every later request.
  void remember_version(const json& m) {
    if (!m.is_object()) return;
    auto r = m.find("result");
    if (r == m.end() || !r->is_object()) return;
    auto v = r->find("protocolVersion");
    if (v == r->end() || !v->is_string() || !r->contains("serverInfo")) return;
    std::lock_guard lock(state_->mu);
    if (!state_->protocol_version) state_->protocol_version = v->get<std::string>();
  }

  const std::string url_;
  const HttpOptions options_;
  const std::shared_ptr<http::Client> client_;
  const std::shared_ptr<State> state_;
};

class SseTransport : public platform::mcp::Transport {
 public:
  struct State {
    std::mutex mu;
    std::optional<std::string> endpoint;  // guarded by mu
    bool closed = false;                  // guarded by mu
    InboundQueue inbound;
    platform::mcp::SseParser parser{kMaxMessageBytes};  // used on the client's strand only
    std::optional<platform::async::OneshotSender<std::expected<std::string, std::string>>> announced;  // guarded by mu
  };

  SseTransport(std::string url, HttpOptions options)
      : url_(std::move(url)),
        options_(std::move(options)),
        client_(http::Client::create(async_runtime().executor())),
        state_(std::make_shared<State>()) {}
  ~SseTransport() override { abort(); }

  // Starts the stream; the receiver answers with the message address.
  platform::async::OneshotReceiver<std::expected<std::string, std::string>> open() {
    auto [tx, rx] = platform::async::oneshot<std::expected<std::string, std::string>>();
    {
      std::lock_guard lock(state_->mu);
      state_->announced.emplace(std::move(tx));
    }
    http::Request req{.method = "GET", .url = url_, .headers = options_.headers};
    req.headers.push_back({"Accept", "text/event-stream"});
    req.headers.push_back({"Cache-Control", "no-cache"});
    req.timeouts = timeouts_of(options_);
    req.accept_encoding = false;
    auto state = state_;
    const std::string base = url_;
    req.on_head = [state](const http::Response& head) {
      if (head.status >= 200 && head.status < 300 && is_event_stream(head)) return true;
      announce(*state, std::unexpected(fmt::format("the stream answered with HTTP status {} and type {}", head.status,
                                                   head.header("Content-Type").value_or("none"))));
      return false;
    };
    auto consume = [state, base](std::string_view chunk) -> http::BodyAnswer {
      for (auto& ev : state->parser.feed(chunk)) {
        if (ev.event == "endpoint") {
          auto resolved = resolve_endpoint(base, ev.data);
          if (!resolved) {
            auto any = resolve_any(base, ev.data);
            if (any && !same_origin(base, any->buffer())) {
              announce(*state, std::unexpected(fmt::format(
                                   "the endpoint event named an address of another origin than the stream's: {}",
                                   std::string(any->buffer()))));
              return false;
            }
            announce(*state, std::unexpected(fmt::format("the endpoint event named an unusable address: {}", ev.data)));
            return false;
          }
          {
            std::lock_guard lock(state->mu);
            state->endpoint = *resolved;
          }
          announce(*state, *resolved);
        } else if (!push_event(state->inbound, ev)) {
          return false;
        }
      }
      // The stream then fails, and with it the connection (below).
      return sse_answer(state->parser);
    };
    // The event parser bounds each event of the stream.
    client_->start(std::move(req), http::BodyConsumer{http::BodyLimit::passed_through(), std::move(consume)},
                   [state](http::Result r) {
                     if (!r) {
                       announce(*state, std::unexpected(r.error().message));
                     } else {
                       announce(*state, std::unexpected(fmt::format("the stream ended (HTTP status {})", r->status)));
                     }
                     // A stream past a bound ends the connection with that bound as its reason.
                     if (!r && r.error().code == http::HttpError::TooLarge) {
                       state->inbound.fail(r.error().message);
                     } else {
                       state->inbound.end();
                     }
                   });
    return std::move(rx);
  }

  asio::awaitable<std::expected<void, std::string>> send(json message) override {
    std::string endpoint;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) co_return std::unexpected(std::string("the MCP connection is closed"));
      if (!state_->endpoint) co_return std::unexpected(std::string("the server has not named its message address"));
      endpoint = *state_->endpoint;
    }
    http::Request req{.method = "POST", .url = endpoint, .headers = options_.headers, .body = message.dump()};
    req.headers.push_back({"Content-Type", "application/json"});
    req.timeouts = timeouts_of(options_);
    auto client = client_;
    // The answers come on the stream: this one says only whether the message
    // was taken, and what of it is shown is a short excerpt.
    auto result =
        co_await client->async_send(std::move(req), http::BodyLimit::kept(kPostAnswerBytes), asio::use_awaitable);
    if (!result) co_return std::unexpected(result.error().message);
    if (result->status >= 400) co_return std::unexpected(status_text(*result, result->body));
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<std::optional<json>> receive() override {
    auto state = state_;
    auto next = co_await state->inbound.next();
    co_return next;
  }

  std::optional<std::string> failure() const override { return state_->inbound.failure(); }

  asio::awaitable<void> close() override {
    abort();
    co_return;
  }

  void abort() noexcept override {
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    client_->shutdown();
    state_->inbound.end();
  }

 private:
  static void announce(State& state, std::expected<std::string, std::string> value) {
    std::optional<platform::async::OneshotSender<std::expected<std::string, std::string>>> tx;
    {
      std::lock_guard lock(state.mu);
      if (!state.announced) return;
      tx.emplace(std::move(*state.announced));
      state.announced.reset();
    }
    (void)tx->send(std::move(value));
  }

  const std::string url_;
  const HttpOptions options_;
  const std::shared_ptr<http::Client> client_;
  const std::shared_ptr<State> state_;
};

}  // namespace

bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), tchar)) return false;
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::vector<http::Header> headers_from_entry(const json& headers) {
  std::vector<http::Header> out;
  if (!headers.is_object()) return out;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (!it.value().is_string()) continue;
    const std::string& value = it.value().get_ref<const std::string&>();
    if (!valid_header(it.key(), value)) continue;
    std::erase_if(out, [&](const http::Header& h) { return platform::text::eq_ignore_ascii_case(h.name, it.key()); });
    out.push_back({it.key(), value});
  }
  return out;
}

namespace {

std::optional<boost::urls::url> resolve_any(std::string_view stream_url, std::string_view endpoint) {
  auto base = boost::urls::parse_uri(stream_url);
  auto ref = boost::urls::parse_uri_reference(endpoint);
  if (!base || !ref) return std::nullopt;
  boost::urls::url dest;
  auto resolved = boost::urls::resolve(*base, *ref, dest);
  if (!resolved) return std::nullopt;
  if (dest.scheme() != "http" && dest.scheme() != "https") return std::nullopt;
  return dest;
}

std::string effective_port(const boost::urls::url_view& u) {
  if (u.has_port() && !u.port().empty()) return std::string(u.port());
  return u.scheme() == "https" ? "443" : "80";
}

}  // namespace

bool same_origin(std::string_view stream_url, std::string_view address) {
  auto base = boost::urls::parse_uri(stream_url);
  auto dest = boost::urls::parse_uri(address);
  if (!base || !dest) return false;
  return platform::text::eq_ignore_ascii_case(base->scheme(), dest->scheme()) &&
         platform::text::eq_ignore_ascii_case(base->encoded_host(), dest->encoded_host()) &&
         effective_port(*base) == effective_port(*dest);
}

std::optional<std::string> resolve_endpoint(std::string_view stream_url, std::string_view endpoint) {
  auto dest = resolve_any(stream_url, endpoint);
  if (!dest) return std::nullopt;
  // The messages carry the entry's headers, its credentials among them: they
  // go only where the stream itself came from.
  if (!same_origin(stream_url, dest->buffer())) return std::nullopt;
  return std::string(dest->buffer());
}

std::shared_ptr<platform::mcp::Transport> streamable(std::string url, HttpOptions options) {
  return std::make_shared<StreamableTransport>(std::move(url), std::move(options));
}

asio::awaitable<std::expected<std::shared_ptr<platform::mcp::Transport>, std::string>> open_sse(
    std::string url, HttpOptions options, std::chrono::milliseconds limit) {
  auto transport = std::make_shared<SseTransport>(std::move(url), std::move(options));
  auto rx = transport->open();
  auto waited = co_await platform::async::with_timeout(limit, rx.recv());
  if (!waited) {
    transport->abort();
    co_return std::unexpected(fmt::format("no endpoint event within {} ms", limit.count()));
  }
  if (!*waited) co_return std::unexpected(std::string("the stream ended before naming its message address"));
  if (!**waited) co_return std::unexpected((**waited).error());
  co_return std::shared_ptr<platform::mcp::Transport>(transport);
}

}  // namespace app_lib::core::mcp::http_transport
