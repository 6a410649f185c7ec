#pragma once
// An inode flag set for a test's life with the file system's own attribute
// call, as chattr does (root only): an append-only file (FS_APPEND_FL), or a
// folder whose entries cannot change (FS_IMMUTABLE_FL, the one form of a
// read-only folder that root meets). Taken off again at the end, so that the
// test's folder can be removed.
//
//   test_support::InodeFlag flag(dir / "app.log", FS_APPEND_FL);
//   ASSERT_TRUE(flag.set()) << std::strerror(errno);
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace test_support {

class InodeFlag {
 public:
  InodeFlag(std::filesystem::path path, int flag) : path_(std::move(path)), flag_(flag) { set_ = change(true); }
  ~InodeFlag() { clear(); }
  InodeFlag(const InodeFlag&) = delete;
  InodeFlag& operator=(const InodeFlag&) = delete;

  bool set() const { return set_; }
  void clear() {
    if (set_) set_ = !change(false);
  }

 private:
  bool change(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | flag_) : (flags & ~flag_);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path path_;
  int flag_;
  bool set_ = false;
};

}  // namespace test_support
