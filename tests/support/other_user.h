#pragma once
// Sockets of another account of this machine, for the tests of what is
// refused to other users: a child process switches to "nobody" and opens the
// socket there, as another user's program would. Switching needs root (CI
// runs the tests as root); a test skips when it is not.
//
//   if (!test_support::can_switch_user()) GTEST_SKIP() << test_support::kNeedsRoot;
//   auto seen = test_support::exchange_as_other_user(port, "GET /health HTTP/1.1\r\n...");
//   EXPECT_EQ(seen.answer, "");
//
// The children of the socket helpers make only system calls before they
// exit, so a test program with threads may fork them.
//
// Code under test whose outcome depends on file modes (root reads and writes
// past them) runs as nobody in a child, on a tree handed to that account:
//
//   ASSERT_TRUE(test_support::give_to_other_user(dir.path()));
//   auto seen = test_support::run_as_other_user([&] { return describe(read_it(locked)); });
//   EXPECT_EQ(seen, "Permission denied");
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

inline constexpr uid_t kNobody = 65534;
inline constexpr std::string_view kNeedsRoot = "switching to another user needs root";

inline bool can_switch_user() { return ::geteuid() == 0; }

namespace detail {

inline bool become(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

inline bool become_nobody() { return become(kNobody); }

inline void write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w <= 0) return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace detail

struct OtherUserExchange {
  bool connected = false;
  // The connection ended (closed or reset) without the 30 s wait running out.
  bool ended = false;
  std::string answer;  // every byte the server sent
};

// What the other user's client does once its request is sent.
enum class AfterSending {
  keep_open,          // reads the answer on a socket it still sends on
  shut_down_sending,  // shuts its sending side down first (a half close)
};

// Connects to 127.0.0.1:`port` as nobody, sends `request` and reads until the
// server ends the connection.
inline OtherUserExchange exchange_as_other_user(std::uint16_t port, std::string_view request,
                                                AfterSending after = AfterSending::keep_open) {
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (!detail::become_nobody()) ::_exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (after == AfterSending::shut_down_sending) ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) ::_exit(2);
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) ::_exit(0);  // closed or reset
      detail::write_all(out[1], buf, static_cast<std::size_t>(n));
    }
  }
  ::close(out[1]);
  OtherUserExchange seen;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) seen.answer.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  seen.connected = code == 0 || code == 2;
  seen.ended = code == 0;
  return seen;
}

// Connects to 127.0.0.1:`port` as nobody, sends `request` and closes the
// socket at once, without waiting for the server to accept or answer: the
// server later finds the bytes queued on a connection whose far end no
// process holds. False when the child could not connect or send it all.
inline bool send_and_close_as_other_user(std::uint16_t port, std::string_view request) {
  pid_t child = ::fork();
  if (child == 0) {
    if (!detail::become_nobody()) ::_exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
    const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::close(fd);
    ::_exit(n == static_cast<ssize_t>(request.size()) ? 0 : 2);
  }
  if (child < 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A socket listening on 127.0.0.1 (a port of the system's choosing) that
// `uid` owns (nobody unless told; any uid, with or without an account),
// handed to this process; -1 when that failed.
inline int listener_of_other_user(uid_t uid = kNobody) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    if (!detail::become(uid)) ::_exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
      ::_exit(1);
    }
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ::_exit(::sendmsg(pair[1], &msg, 0) == 1 ? 0 : 1);
  }
  ::close(pair[1]);
  int received = -1;
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(pair[0], &msg, 0) == 1) {
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c != nullptr && c->cmsg_type == SCM_RIGHTS) std::memcpy(&received, CMSG_DATA(c), sizeof received);
  }
  ::close(pair[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return received;
}

// Makes nobody the owner of `root` and of everything below it; false when
// any of it could not be handed over.
inline bool give_to_other_user(const std::filesystem::path& root) {
  std::error_code ec;
  if (::lchown(root.c_str(), kNobody, kNobody) != 0) return false;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (::lchown(it->path().c_str(), kNobody, kNobody) != 0) return false;
  }
  return !ec;
}

// Runs `body` in a child process as nobody and answers what it returned;
// nothing when the child could not switch, or ended by a signal or without
// answering (a failed run of the case, never a pass). The child is forked
// while earlier cases' threads may live on, so `body` may use only what is
// safe after fork: the library's syscall pool is (it starts workers of the
// child's own); a runtime or lock that a thread of the parent serves is not.
inline std::optional<std::string> run_as_other_user(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (!detail::become_nobody()) ::_exit(3);
    const std::string answer = body();
    detail::write_all(out[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

}  // namespace test_support
