/*
 * Answers each TCP client in turn with one fixed byte string, all on a single thread. Both
 * constructors end in serve(), which asks the socket for its port and starts the accept loop. The
 * destructor shuts the listening socket down, which makes accept fail and so ends the loop before
 * the join.
 */
#include "tests/fakes/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace fakes {

RawHttpServer::RawHttpServer(std::string reply) : reply_(std::move(reply)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero here, so the kernel picks a free one and serve() reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("raw server could not listen");
  }
  serve();
}

RawHttpServer::RawHttpServer(std::string reply, int listen_fd) : reply_(std::move(reply)), listen_fd_(listen_fd) {
  if (listen_fd_ < 0) throw std::runtime_error("raw server got no listening socket");
  serve();
}

void RawHttpServer::serve() {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      std::string head;
      char buf[4096];
      // The blank line may arrive split over two reads, so the search covers everything received
      // so far.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        bytes_received_ += static_cast<std::size_t>(n);
        head.append(buf, static_cast<std::size_t>(n));
      }
      ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      // Draining until the client closes matters: closing with unread bytes can send a reset and
      // cost the client the reply.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) bytes_received_ += static_cast<std::size_t>(n);
      ::close(fd);
    }
  });
}

RawHttpServer::~RawHttpServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  thread_.join();
}

std::string RawHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace fakes
