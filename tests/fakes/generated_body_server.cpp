/*
 * Serves HTTP/1.1 replies on a loopback port, over TLS if given an identity, with bodies produced
 * piece by piece so that a large one never has to exist in memory as a whole. One thread accepts,
 * and each connection gets its own thread, which reads a single request, picks a route, writes the
 * reply and closes. Routes, counters, open sockets and connection threads are shared under mu_,
 * which is not held during network reads and writes. Destruction stops the accepting thread first,
 * then wakes and joins the connections.
 */
#include "tests/fakes/generated_body_server.h"

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace fakes {

namespace {

// One accepted connection, over TLS when the server has an identity.
struct Peer {
  int fd = -1;
  SSL* ssl = nullptr;
  // Callers treat zero and below alike as the end of the connection, so a TLS close and a TLS
  // error can both be -1.
  ssize_t recv_some(char* buf, std::size_t size) const {
    if (ssl == nullptr) return ::recv(fd, buf, size, 0);
    const int n = SSL_read(ssl, buf, static_cast<int>(size));
    return n > 0 ? n : -1;
  }
  bool send_all(std::string_view bytes) const {
    // A write may take only part of the bytes, so the loop goes on with the rest. False means the
    // peer can no longer be written to.
    while (!bytes.empty()) {
      const ssize_t n = ssl != nullptr ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                                       : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

// The request's target, once its head and body are read; none when the client left.
std::optional<std::string> read_request(const Peer& peer) {
  std::string got;
  char buf[16384];
  std::size_t head_end = std::string::npos;
  while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = peer.recv_some(buf, sizeof buf);
    // Limits a head that never ends to about 1 MiB; the test comes before the append, so one more
    // buffer may be added.
    if (n <= 0 || got.size() > (1u << 20)) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = got.substr(0, head_end);
  std::string lower = head;
  // Lower case serves only the header search; the target is cut from the untouched head, as paths
  // are case-sensitive.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t length = 0;
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of the searched text with its leading line break, which ties the match to
    // the start of a line. The number's leading blanks are skipped by stoull.
    length = std::stoull(lower.substr(at + 17));
  }
  // Part of the body may have come with the head: 120 bytes read with the head ending at 96 leave
  // 20 after the 4-byte blank line. The rest is read and thrown away.
  std::size_t have = got.size() - head_end - 4;
  while (have < length) {
    ssize_t n = peer.recv_some(buf, std::min(sizeof buf, length - have));
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
  }
  const std::size_t sp = head.find(' ');
  const std::size_t sp2 = head.find(' ', sp + 1);
  if (sp == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from 4: "/a".
  return head.substr(sp + 1, sp2 - sp - 1);
}

SSL_CTX* server_context(const TlsIdentity& identity) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  const bool ok = ctx != nullptr && cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The rest of a chain the identity carries.
  while (ok) {
    X509* more = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    if (more == nullptr) break;
    // The context takes ownership of each chain certificate, so these are not freed here, while
    // the leaf and key below are, since the context holds its own references to them.
    SSL_CTX_add_extra_chain_cert(ctx, more);
  }
  // Reading past the last certificate leaves an error in this thread's OpenSSL queue.
  ERR_clear_error();
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("generated body server: unusable TLS identity");
  }
  return ctx;
}

}  // namespace

// Binding to port 0 lets the system choose a free port, which getsockname then reports. The thread
// starts last, since it uses the members set before it.
GeneratedBodyServer::GeneratedBodyServer(std::optional<TlsIdentity> tls) {
  if (tls) tls_ = server_context(*tls);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("generated body server could not listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

GeneratedBodyServer::~GeneratedBodyServer() {
  // Must be set before the shutdown: that makes accept4 fail, and serve leaves its loop only if it
  // then sees the flag.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor is joined no connection can be added, so the swap below gets them all. They
  // are joined outside the lock because each needs mu_ to finish.
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

std::string GeneratedBodyServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ != nullptr ? "https" : "http", port_);
}

void GeneratedBodyServer::route(const std::string& prefix, GeneratedReply reply) {
  std::lock_guard lock(mu_);
  routes_[prefix] = std::move(reply);
}

// Counts body bytes whose write succeeded, without the chunk framing added here or the trailers.
std::uint64_t GeneratedBodyServer::bytes_sent(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  auto it = sent_.find(prefix);
  return it == sent_.end() ? 0 : it->second;
}

std::uint64_t GeneratedBodyServer::requests(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  auto it = asked_.find(prefix);
  return it == asked_.end() ? 0 : it->second;
}

void GeneratedBodyServer::serve() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // The flag is checked and the connection registered under one lock, and the socket is listed
    // before its thread starts, so the thread finds it when it removes it.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { answer(fd); });
  }
}

void GeneratedBodyServer::answer(int fd) {
  // TLS writes cannot ask for MSG_NOSIGNAL: a client that left fails them
  // with EPIPE on this thread instead of ending the test program.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  Peer peer{.fd = fd};
  if (tls_ != nullptr) {
    peer.ssl = SSL_new(tls_);
    SSL_set_fd(peer.ssl, fd);
    if (SSL_accept(peer.ssl) != 1) {
      SSL_free(peer.ssl);
      peer.ssl = nullptr;
      ERR_clear_error();
      std::lock_guard lock(mu_);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
      return;
    }
  }
  std::optional<std::string> target = read_request(peer);
  std::optional<GeneratedReply> reply;
  std::string prefix;
  if (target) {
    std::lock_guard lock(mu_);
    for (const auto& [p, r] : routes_) {
      // The longest matching prefix wins: "/a/b/c" goes to "/a/b" before "/a". Equal length is
      // allowed so that an empty prefix can match as a catch-all. The reply is copied, so a later
      // change of the route leaves this answer alone.
      if (target->starts_with(p) && p.size() >= prefix.size()) {
        prefix = p;
        reply = r;
      }
    }
    if (reply) ++asked_[prefix];
  }
  if (target && !reply) peer.send_all("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  if (reply) {
    bool open = true;
    for (std::uint64_t i = 0; open && i < reply->interim_answers; ++i) {
      open = peer.send_all("HTTP/1.1 100 Continue\r\n\r\n");
    }
    std::string head = fmt::format("HTTP/1.1 {} Answer\r\nConnection: close\r\n", reply->status);
    for (const auto& [k, v] : reply->headers) head += fmt::format("{}: {}\r\n", k, v);
    head += reply->content_length ? fmt::format("Content-Length: {}\r\n\r\n", *reply->content_length)
                                  : std::string("Transfer-Encoding: chunked\r\n\r\n");
    open = open && peer.send_all(head);
    // When the pieces carry their own framing, the head still announces chunked encoding, but the
    // pieces go out untouched and no closing chunk is added.
    const bool chunked = !reply->content_length && !reply->pieces_are_framing;
    // What waits to go out in one write, and the body bytes in it.
    std::string out;
    std::uint64_t body_in_out = 0;
    // The lock is taken only after the write, so a slow client does not hold up the others. After
    // a failed write, open stays false and the loops stop asking for pieces.
    auto flush = [&] {
      if (!open || out.empty()) return;
      open = peer.send_all(out);
      if (open) {
        std::lock_guard lock(mu_);
        sent_[prefix] += body_in_out;
      }
      out.clear();
      body_in_out = 0;
    };
    for (std::uint64_t i = 0; open && i < reply->pieces; ++i) {
      const std::string piece = reply->piece(i);
      // An empty piece would be written as a chunk of size zero, which ends a chunked body.
      if (piece.empty()) continue;
      // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
      if (chunked) out += fmt::format("{:x}\r\n", piece.size());
      out += piece;
      if (chunked) out += "\r\n";
      body_in_out += piece.size();
      // With packed_bytes at 0 each piece goes out in a write of its own; larger values gather
      // pieces first.
      if (out.size() >= reply->packed_bytes) flush();
    }
    flush();
    if (open && chunked) {
      // The zero chunk opens the trailer section, and the empty line after the loop ends the
      // message.
      out = "0\r\n";
      for (std::uint64_t i = 0; open && i < reply->trailers; ++i) {
        out += reply->trailer(i);
        out += "\r\n";
        if (out.size() >= std::max<std::size_t>(reply->packed_bytes, 1)) flush();
      }
      out += "\r\n";
      flush();
    }
  }
  if (peer.ssl != nullptr) {
    SSL_shutdown(peer.ssl);
    SSL_free(peer.ssl);
    ERR_clear_error();
  }
  // Closing and unlisting happen under one lock, so the destructor cannot shut down a descriptor
  // number that has already been reused.
  std::lock_guard lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
}

}  // namespace fakes
