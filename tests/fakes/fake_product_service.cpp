/*
 * Serves scripted HTTP/1.1 replies on a loopback port, with a single thread driving the
 * io_context. The accept loop starts one coroutine per connection, and that coroutine reads a
 * request, picks its reply, records the request and writes the answer, then reads the next one.
 * Test threads share the state under its mutex, and the condition variable wakes their waits when
 * a request is recorded or an answer has ended. The list of hold timers has no lock, so releasing
 * held replies is posted to the io thread.
 */
#include "tests/fakes/fake_product_service.h"
#include "platform/text/ascii.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

namespace fakes {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct FakeProductService::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<ReceivedRequest> requests;
  std::map<std::string, std::deque<ScriptedReply>> scripts;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;
  std::size_t held = 0;
  std::list<asio::steady_timer*> holds;  // touched on the io thread only

  // The longest matching prefix wins: with "/v1" and "/v1/logs" scripted, "/v1/logs/x" is answered
  // from the second. A prefix with an empty queue is passed over, and no match at all gives the
  // default 200 without a body.
  ScriptedReply next_reply(const std::string& target) {
    std::lock_guard lock(mu);
    const std::string* best = nullptr;
    for (auto& [prefix, queue] : scripts) {
      if (target.starts_with(prefix) && !queue.empty() && (!best || prefix.size() > best->size())) best = &prefix;
    }
    if (!best) return ScriptedReply{};
    auto& queue = scripts[*best];
    ScriptedReply reply = queue.front();
    // The last reply stays queued so that it repeats: a script of 503, 200 answers 503, 200, 200
    // and so on.
    if (queue.size() > 1) queue.pop_front();
    return reply;
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    // Lives as long as the connection, because a read may already take in bytes of the next
    // request.
    boost::beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // Beast's default limit for a request body is 1 MiB. A body above this one fails the read,
      // which ends the connection without recording the request.
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await bhttp::async_read(sock, buf, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto msg = parser.release();
      ReceivedRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) {
        std::string name(f.name_string());
        platform::text::make_ascii_lower(name);
        req.headers[name] = std::string(f.value());
      }
      req.body = std::move(msg.body());
      ScriptedReply reply = next_reply(req.target);
      {
        std::lock_guard lock(mu);
        requests.push_back(std::move(req));
        ++in_flight;
        max_in_flight = std::max(max_in_flight, in_flight);
        // The coroutine does not suspend between this count and the wait below, so a
        // release_held() called after held() rose finds the timer already in the list.
        if (reply.hold) ++held;
        cv.notify_all();
      }
      if (reply.hold) {
        // A gate rather than a clock: the expiry is out of reach, so the wait ends through
        // cancel(). as_tuple hands back the cancellation as a value instead of throwing.
        asio::steady_timer gate(io, asio::steady_timer::time_point::max());
        auto it = holds.insert(holds.end(), &gate);
        co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
        holds.erase(it);
        std::lock_guard lock(mu);
        --held;
      }
      std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n", reply.status, reply.body.size());
      for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
      head += "\r\n" + reply.body;
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard lock(mu);
        // Counted down only once the write has ended, even in failure, so held replies count as in
        // flight.
        --in_flight;
        cv.notify_all();
      }
      if (wec) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }
};

// Port 0 lets the system choose a free port. The socket is listening before the constructor
// returns, so a client may connect at once.
FakeProductService::FakeProductService() : state_(std::make_shared<State>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  thread_ = std::thread([s = state_] { s->io.run(); });
}

// stop() makes run() return without finishing held replies, so a test may end without releasing
// them.
FakeProductService::~FakeProductService() {
  state_->io.stop();
  thread_.join();
}

std::string FakeProductService::base_url() const { return fmt::format("http://127.0.0.1:{}", state_->port); }

// Replaces what is left of an earlier script for the same prefix.
void FakeProductService::script(const std::string& prefix, std::vector<ScriptedReply> replies) {
  std::lock_guard lock(state_->mu);
  state_->scripts[prefix] = std::deque<ScriptedReply>(replies.begin(), replies.end());
}

void FakeProductService::release_held() {
  // A plain pointer: a post the stopped loop never runs stays in the queue
  // the state owns, and a shared one there would keep the state, and every
  // held request's frame, alive for ever. The loop's thread is joined
  // before the state goes.
  asio::post(state_->io, [s = state_.get()] {
    // cancel() only queues the completions. The coroutines erase their list entries later, so the
    // list does not change during this loop.
    for (auto* timer : s->holds) timer->cancel();
  });
}

std::vector<ReceivedRequest> FakeProductService::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<ReceivedRequest> FakeProductService::requests_to(const std::string& prefix) const {
  std::lock_guard lock(state_->mu);
  std::vector<ReceivedRequest> out;
  for (const auto& r : state_->requests) {
    if (r.target.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

// Counts from the start of the service, so requests recorded before the call count too. False
// means the timeout passed first.
bool FakeProductService::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

bool FakeProductService::wait_for_requests_to(const std::string& prefix, std::size_t n,
                                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(state_->requests.begin(), state_->requests.end(),
                                                  [&](const auto& r) { return r.target.starts_with(prefix); })) >= n;
  });
}

std::size_t FakeProductService::held() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

bool FakeProductService::wait_for_held(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->held >= n; });
}

std::size_t FakeProductService::max_in_flight() const {
  std::lock_guard lock(state_->mu);
  return state_->max_in_flight;
}

}  // namespace fakes
