#pragma once
// One accepted connection of the loopback server: HTTP/1.1 (Beast), or
// HTTP/2 when the client opens with the HTTP/2 preface (nghttp2, each stream
// its own task). Every request goes through the server's dispatch function.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>

#include "src/core/server/http_server.h"

namespace app_lib::core::server::connection {

// The live connections of one server, so shutdown can close idle ones and
// wait for the rest.
class Registry {
 public:
  struct Hooks {
    std::function<void()> stop;   // close when idle, else after the request under way
    std::function<void()> force;  // close now
  };
  std::uint64_t add(Hooks hooks);
  void remove(std::uint64_t id);
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // What the connections hold of their peers' bytes together: unparsed heads
  // and framing, request heads, unread request bodies and queued output.
  void hold(std::size_t n, std::size_t limit) {
    if (held_.fetch_add(n, std::memory_order_relaxed) + n > limit / 2) trim_due_.store(true);
  }
  void release(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  // True once, after what they hold has fallen from past half `limit` to
  // under an eighth of it: time to give the freed pages back.
  bool trim_due(std::size_t limit) { return held() < limit / 8 && trim_due_.load() && trim_due_.exchange(false); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // Stops every connection and waits until all have ended (at most `grace`,
  // then closes what is left).
  void drain(std::chrono::milliseconds grace);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Hooks> live_;
  std::uint64_t next_ = 1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> trim_due_{false};
};

void start(boost::asio::ip::tcp::socket socket, std::shared_ptr<Registry> registry, http_server::ServerLimits limits,
           const http_server::LocalServerContext& context, const http_server::LocalServer::Dispatch& dispatch);

}  // namespace app_lib::core::server::connection
