/*
 * Starts a virtual X server as a child process, learns over a pipe which display number it took,
 * and ends it in the destructor. start() forks and leaves the child's pid in pid_, which holds one
 * child, so an object is for one start. display() is empty until start() has returned true.
 */
#pragma once
// An X server on a display number of its own choosing, ended with the test:
// a window backend's tests run the program under it.
//
//   test_support::Xvfb x;
//   ASSERT_TRUE(x.start());
//   env["DISPLAY"] = x.display();
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/subprocess.h"

namespace test_support {

class Xvfb {
 public:
  Xvfb() = default;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 3);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[32];
      auto n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return false;
    // The server writes its number and a newline: "99\n" becomes ":99".
    display_ = ":" + number.substr(0, number.find('\n'));
    return true;
  }
  ~Xvfb() {
    // pid_ is -1 before start() and after a failed fork, and kill(-1) would signal every process
    // this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      await_child(pid_, "Xvfb");
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace test_support
