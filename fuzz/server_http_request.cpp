// Bytes a client sends to the loopback server: request heads, bodies (sized,
// chunked, "Expect: 100-continue"), pipelined requests and HTTP/2 frames after
// the preface, through the server's own connection code on a real loopback
// connection. The route table is left out: a stand-in dispatch reads each
// body to its end and answers with its size, so every input runs the parsers
// to the end of what the client sent. The client sends everything, closes its
// sending side and reads until the server closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "src/core/server/http_server.h"
#include "src/core/server/http_types.h"

namespace {

namespace asio = boost::asio;
namespace hs = app_lib::core::server::http_server;
namespace http = app_lib::core::server::http;

asio::awaitable<http::Response> echo_size(http::Request& request, const hs::LocalServerContext&) {
  auto body = co_await http::read_body(request, 1 << 20);
  http::Response r;
  if (!body) {
    r.status = body.error().status;
    r.body = body.error().message;
  } else {
    r.body = request.method + " " + request.target + " " + std::to_string(body->size());
  }
  co_return r;
}

// One server for the whole process, its loop on a thread of its own.
struct Server {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<hs::LocalServer> server;
  std::thread loop;

  Server() {
    auto bound = hs::bind_addr(io.get_executor(), "127.0.0.1:0");
    if (!bound) std::abort();
    hs::ServerLimits limits;
    limits.header_limit = 8 * 1024;
    // A client that stops sending has closed its side: nothing waits long.
    limits.idle_timeout = std::chrono::seconds(2);
    limits.write_timeout = std::chrono::seconds(2);
    server = hs::LocalServer::serve(std::move(*bound), hs::minimal_context(), limits, echo_size);
    loop = std::thread([this] { io.run(); });
  }
};

Server& server() {
  static Server* s = new Server();  // left running at exit: the loop thread never joins
  return *s;
}

int connect_client(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = connect_client(server().server->port());
  std::size_t sent = 0;
  bool write_closed = false;
  char sink[16384];
  // Writes and reads at once, so answers to pipelined requests never fill the
  // connection while the rest is still being sent.
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (write_closed ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 10'000) <= 0) std::abort();  // the server neither answered nor closed
    if (p.revents & POLLOUT) {
      if (sent < size) {
        ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN) write_closed = true;
      }
      if (sent == size && !write_closed) {
        ::shutdown(fd, SHUT_WR);
        write_closed = true;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    }
  }
  ::close(fd);
  return 0;
}
