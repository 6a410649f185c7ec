#pragma once
// Serializes tests in different processes that share one thing of the whole
// machine. The Blender status scans every Blender of this user, so a test that
// expects to see none (or only its own) must not run while another test's
// Blender or render worker is up.
//
//   test_support::MachineLock blenders("blenders");   // held until the end of scope
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace test_support {

class MachineLock {
 public:
  // A fixed folder, not the temp folder: tests change TMPDIR for their own use.
  explicit MachineLock(std::string_view name)
      : fd_(::open(("/tmp/quorrel-test-" + std::string(name) + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666)) {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~MachineLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_;
};

}  // namespace test_support
