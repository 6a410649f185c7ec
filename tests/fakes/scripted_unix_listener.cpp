/*
 * Plays the same list of steps to each client, one connection at a time, on its own thread. Every
 * wait also watches the wake_ pipe, so the destructor can end an idle accept, a pause or a held
 * connection at once. The byte written there is never read, which keeps the pipe readable for all
 * later waits.
 */
#include "tests/fakes/scripted_unix_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace fakes {

ScriptedUnixListener::ScriptedUnixListener(std::filesystem::path socket_path, std::vector<Step> script,
                                           bool read_request)
    : path_(std::move(socket_path)), script_(std::move(script)), read_request_(read_request) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing zero, hence >= and not >.
  if (listen_fd_ < 0 || path_.string().size() >= sizeof addr.sun_path) throw std::runtime_error("socket");
  std::strcpy(addr.sun_path, path_.c_str());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0) {
    throw std::runtime_error("bind/listen failed");
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { serve(); });
}

ScriptedUnixListener::~ScriptedUnixListener() {
  // Set before the pipe is written, so a step woken by the byte already finds the flag up.
  stopping_ = true;
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

std::string ScriptedUnixListener::last_request() const {
  std::lock_guard lock(mu_);
  return last_request_;
}

void ScriptedUnixListener::serve() {
  // Waits for readability of fd or a stop; false on stop or timeout.
  auto wait_readable = [this](int fd, int timeout_ms) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    // A hang-up counts as readable: the read that follows then returns 0 and ends the request
    // loop.
    return n > 0 && !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP));
  };
  while (!stopping_) {
    if (!wait_readable(listen_fd_, -1)) return;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    if (read_request_) {
      std::string req;
      char c;
      // Reads single bytes so that nothing after the newline is taken; "GET\n" stops after 4
      // bytes, newline kept. The 5000 ms limit starts anew for each byte.
      while (req.size() < 18 && req.find('\n') == std::string::npos && wait_readable(conn, 5000)) {
        if (::read(conn, &c, 1) != 1) break;
        req.push_back(c);
      }
      std::lock_guard lock(mu_);
      last_request_ = req;
    }
    for (const auto& step : script_) {
      if (stopping_) break;
      if (auto* s = std::get_if<Send>(&step)) {
        (void)!::send(conn, s->bytes.data(), s->bytes.size(), MSG_NOSIGNAL);
      } else if (auto* p = std::get_if<Pause>(&step)) {
        // Polling the pipe works as a sleep that a stop cuts short.
        pollfd fd{wake_[0], POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(p->duration.count()));
      } else {
        pollfd fd{wake_[0], POLLIN, 0};
        ::poll(&fd, 1, -1);
      }
    }
    ::close(conn);
  }
}

}  // namespace fakes
