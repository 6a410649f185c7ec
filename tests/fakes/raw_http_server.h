#pragma once
// A plain-TCP server on 127.0.0.1 that answers every request with bytes the
// test writes by hand (a reply cut short, a malformed head), then closes the
// connection. It reads the request head first so the client sees a reply,
// not a reset. It may serve on a listening socket the test made elsewhere (one
// another account owns), and counts every byte it received.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace fakes {

class RawHttpServer {
 public:
  explicit RawHttpServer(std::string reply);
  // Serves on `listen_fd`, a socket already listening on 127.0.0.1, which it owns from now on.
  RawHttpServer(std::string reply, int listen_fd);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::size_t connections() const { return connections_.load(); }
  std::size_t bytes_received() const { return bytes_received_.load(); }

 private:
  std::string reply_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> bytes_received_{0};
  std::thread thread_;

  void serve();
};

}  // namespace fakes
