// Fault injection for the driver's tests: while a `FaultHooks` is alive,
// every system call of the positional backend goes through it, and a test
// replaces the calls it cares about; the rest go to the system.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "vorn-io/src/psync.h"

namespace vorn_io::testing {

struct FaultHooks {
  std::function<int(const char*, int, mode_t)> open;
  std::function<int(int, struct ::stat*)> fstat;
  std::function<ssize_t(int, void*, size_t, off_t)> pread;
  std::function<ssize_t(int, const void*, size_t, off_t)> pwrite;
  std::function<ssize_t(int, const iovec*, int, off_t)> preadv;
  std::function<ssize_t(int, const iovec*, int, off_t)> pwritev;
  std::function<int(int)> fsync;
  std::function<int(int)> fdatasync;
  std::function<int(const char*, const char*)> rename;
  std::function<int(const char*, struct ::stat*)> stat;
  std::function<int(const char*, struct ::stat*)> lstat;
  std::function<int(int, const char*, struct ::stat*, int)> fstatat;

  FaultHooks() {
    current() = this;
    psync::set_syscalls_for_testing(&table());
  }
  ~FaultHooks() {
    psync::set_syscalls_for_testing(nullptr);
    current() = nullptr;
  }
  FaultHooks(const FaultHooks&) = delete;
  FaultHooks& operator=(const FaultHooks&) = delete;

  static const psync::Syscalls& real() { return psync::real_syscalls(); }

 private:
  static FaultHooks*& current() {
    static FaultHooks* hooks = nullptr;
    return hooks;
  }
  static const psync::Syscalls& table() {
    static const psync::Syscalls t{
        .open = [](const char* p, int f, mode_t m) { return current()->open ? current()->open(p, f, m) : real().open(p, f, m); },
        .close = [](int fd) { return real().close(fd); },
        .fstat = [](int fd, struct ::stat* st) { return current()->fstat ? current()->fstat(fd, st) : real().fstat(fd, st); },
        .pread = [](int fd, void* b, size_t n, off_t o) { return current()->pread ? current()->pread(fd, b, n, o) : real().pread(fd, b, n, o); },
        .pwrite = [](int fd, const void* b, size_t n, off_t o) { return current()->pwrite ? current()->pwrite(fd, b, n, o) : real().pwrite(fd, b, n, o); },
        .preadv = [](int fd, const iovec* v, int n, off_t o) { return current()->preadv ? current()->preadv(fd, v, n, o) : real().preadv(fd, v, n, o); },
        .pwritev = [](int fd, const iovec* v, int n, off_t o) { return current()->pwritev ? current()->pwritev(fd, v, n, o) : real().pwritev(fd, v, n, o); },
        .fsync = [](int fd) { return current()->fsync ? current()->fsync(fd) : real().fsync(fd); },
        .fdatasync = [](int fd) { return current()->fdatasync ? current()->fdatasync(fd) : real().fdatasync(fd); },
        .ftruncate = [](int fd, off_t l) { return real().ftruncate(fd, l); },
        .rename = [](const char* a, const char* b) { return current()->rename ? current()->rename(a, b) : real().rename(a, b); },
        .unlink = [](const char* p) { return real().unlink(p); },
        .stat = [](const char* p, struct ::stat* st) { return current()->stat ? current()->stat(p, st) : real().stat(p, st); },
        .lstat = [](const char* p, struct ::stat* st) { return current()->lstat ? current()->lstat(p, st) : real().lstat(p, st); },
        .fstatat = [](int d, const char* n, struct ::stat* st, int f) { return current()->fstatat ? current()->fstatat(d, n, st, f) : real().fstatat(d, n, st, f); },
    };
    return t;
  }
};

}  // namespace vorn_io::testing
