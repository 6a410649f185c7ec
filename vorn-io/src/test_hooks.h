// Fault injection for the driver's tests: while a `FaultHooks` is alive,
// every system call of the positional backend goes through it, and a test
// replaces the calls it cares about; the rest go to the system.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <concepts>
#include <functional>
#include <mutex>
#include <thread>

#include "vorn-io/src/psync.h"

namespace vorn_io::testing {

struct FaultHooks {
  std::function<int(const char*, int, mode_t)> open;
  std::function<int(int, struct ::stat*)> fstat;
  std::function<ssize_t(int, void*, size_t, off_t)> pread;
  std::function<ssize_t(int, const void*, size_t, off_t)> pwrite;
  std::function<ssize_t(int, const iovec*, int, off_t)> preadv;
  std::function<ssize_t(int, const iovec*, int, off_t)> pwritev;
  // The cache-only read tried on the calling thread. Unset while `pread` or
  // `preadv` is set, it declines (EAGAIN), so every read meets those hooks on
  // the pool as before.
  std::function<ssize_t(int, const iovec*, int, off_t, int)> preadv2;
  std::function<int(int)> fsync;
  std::function<int(int)> fdatasync;
  std::function<int(const char*, const char*)> rename;
  std::function<int(const char*, struct ::stat*)> stat;
  std::function<int(const char*, struct ::stat*)> lstat;
  std::function<int(int, const char*, struct ::stat*, int)> fstatat;
  // The cache-only path lookup tried on the calling thread before an open or
  // a status read. Unset while `open`, `fstat`, `stat`, `lstat` or `fstatat`
  // is set, it declines (EAGAIN), so those hooks meet their calls on the
  // pool as before.
  std::function<int(int, const char*, const struct ::open_how*, size_t)> openat2;
  std::function<int(int, int)> set_status_flags;
  std::function<ssize_t(int, void*, size_t)> getdents64;
  std::function<int(int, struct ::statfs*)> fstatfs;
  std::function<int(int, off_t, off_t, unsigned int)> sync_file_range;
  std::function<int(int, int, off_t, off_t)> fallocate;
  std::function<ssize_t(int, off_t*, int, off_t*, size_t, unsigned int)> copy_file_range;
  std::function<int(int, const char*, int, const char*, unsigned int)> renameat2;
  std::function<int(int, const char*, int, const char*, int)> linkat;
  std::function<int(int, const char*, int)> unlinkat;

  // Work a test left running (an abandoned write on an I/O thread) may still
  // make calls while the hooks go away: each call reads the hooks once,
  // atomically, and finds either them or none.
  // A call that found these hooks just before they went away is waited for,
  // so the next test's hooks, often at the same address, are never read
  // half made; a hook the test left blocked is waited for a few seconds only.
  FaultHooks() { publish(); }
  // Hooks set before any call can find them: work still running from an
  // earlier step (the library's own threads) reads them the moment they are
  // published, so a hook set afterwards races with it.
  template <typename Fill>
  requires std::invocable<Fill&, FaultHooks&>
  explicit FaultHooks(Fill&& fill) {
    fill(*this);
    publish();
  }
  ~FaultHooks() {
    psync::set_syscalls_for_testing(nullptr);
    current().store(nullptr, std::memory_order_seq_cst);
    for (int i = 0; i < 5000 && calls_in().load(std::memory_order_seq_cst) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  FaultHooks(const FaultHooks&) = delete;
  FaultHooks& operator=(const FaultHooks&) = delete;

  static const psync::Syscalls& real() { return psync::real_syscalls(); }

 private:
  void publish() {
    current().store(this, std::memory_order_seq_cst);
    psync::set_syscalls_for_testing(&table());
  }
  static std::atomic<FaultHooks*>& current() {
    static std::atomic<FaultHooks*> hooks{nullptr};
    return hooks;
  }
  static std::atomic<int>& calls_in() {
    static std::atomic<int> n{0};
    return n;
  }
  // Counted before the hooks are read, so that a destructor which finds no
  // call counted knows no call holds the old hooks.
  class Use {
   public:
    Use() : h_((calls_in().fetch_add(1, std::memory_order_seq_cst), current().load(std::memory_order_seq_cst))) {}
    ~Use() { calls_in().fetch_sub(1, std::memory_order_seq_cst); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    explicit operator bool() const { return h_ != nullptr; }
    FaultHooks* operator->() const { return h_; }

   private:
    FaultHooks* h_;
  };
  static const psync::Syscalls& table() {
    static const psync::Syscalls t{
        .open =
            [](const char* p, int f, mode_t m) {
              const Use h;
              return h && h->open ? h->open(p, f, m) : real().open(p, f, m);
            },
        .close = [](int fd) { return real().close(fd); },
        .fstat =
            [](int fd, struct ::stat* st) {
              const Use h;
              return h && h->fstat ? h->fstat(fd, st) : real().fstat(fd, st);
            },
        .pread =
            [](int fd, void* b, size_t n, off_t o) {
              const Use h;
              return h && h->pread ? h->pread(fd, b, n, o) : real().pread(fd, b, n, o);
            },
        .pwrite =
            [](int fd, const void* b, size_t n, off_t o) {
              const Use h;
              return h && h->pwrite ? h->pwrite(fd, b, n, o) : real().pwrite(fd, b, n, o);
            },
        .preadv =
            [](int fd, const iovec* v, int n, off_t o) {
              const Use h;
              return h && h->preadv ? h->preadv(fd, v, n, o) : real().preadv(fd, v, n, o);
            },
        .pwritev =
            [](int fd, const iovec* v, int n, off_t o) {
              const Use h;
              return h && h->pwritev ? h->pwritev(fd, v, n, o) : real().pwritev(fd, v, n, o);
            },
        .preadv2 = [](int fd, const iovec* v, int n, off_t o, int f) -> ssize_t {
          const Use h;
          if (h && h->preadv2) return h->preadv2(fd, v, n, o, f);
          if (h && (h->pread || h->preadv)) {
            errno = EAGAIN;
            return -1;
          }
          return real().preadv2(fd, v, n, o, f);
        },
        .fsync =
            [](int fd) {
              const Use h;
              return h && h->fsync ? h->fsync(fd) : real().fsync(fd);
            },
        .fdatasync =
            [](int fd) {
              const Use h;
              return h && h->fdatasync ? h->fdatasync(fd) : real().fdatasync(fd);
            },
        .ftruncate = [](int fd, off_t l) { return real().ftruncate(fd, l); },
        .rename =
            [](const char* a, const char* b) {
              const Use h;
              return h && h->rename ? h->rename(a, b) : real().rename(a, b);
            },
        .unlink = [](const char* p) { return real().unlink(p); },
        .stat =
            [](const char* p, struct ::stat* st) {
              const Use h;
              return h && h->stat ? h->stat(p, st) : real().stat(p, st);
            },
        .lstat =
            [](const char* p, struct ::stat* st) {
              const Use h;
              return h && h->lstat ? h->lstat(p, st) : real().lstat(p, st);
            },
        .fstatat =
            [](int d, const char* n, struct ::stat* st, int f) {
              const Use h;
              return h && h->fstatat ? h->fstatat(d, n, st, f) : real().fstatat(d, n, st, f);
            },
        .openat2 = [](int d, const char* p, const struct ::open_how* how, size_t size) -> int {
          const Use h;
          if (h && h->openat2) return h->openat2(d, p, how, size);
          if (h && (h->open || h->fstat || h->stat || h->lstat || h->fstatat)) {
            errno = EAGAIN;
            return -1;
          }
          return real().openat2(d, p, how, size);
        },
        .set_status_flags =
            [](int fd, int flags) {
              const Use h;
              return h && h->set_status_flags ? h->set_status_flags(fd, flags) : real().set_status_flags(fd, flags);
            },
        .getdents64 =
            [](int fd, void* b, size_t n) {
              const Use h;
              return h && h->getdents64 ? h->getdents64(fd, b, n) : real().getdents64(fd, b, n);
            },
        .fstatfs =
            [](int fd, struct ::statfs* st) {
              const Use h;
              return h && h->fstatfs ? h->fstatfs(fd, st) : real().fstatfs(fd, st);
            },
        .sync_file_range =
            [](int fd, off_t o, off_t n, unsigned int f) {
              const Use h;
              return h && h->sync_file_range ? h->sync_file_range(fd, o, n, f) : real().sync_file_range(fd, o, n, f);
            },
        .fallocate =
            [](int fd, int mode, off_t o, off_t n) {
              const Use h;
              return h && h->fallocate ? h->fallocate(fd, mode, o, n) : real().fallocate(fd, mode, o, n);
            },
        .copy_file_range =
            [](int from, off_t* from_offset, int to, off_t* to_offset, size_t n, unsigned int f) {
              const Use h;
              return h && h->copy_file_range ? h->copy_file_range(from, from_offset, to, to_offset, n, f)
                                             : real().copy_file_range(from, from_offset, to, to_offset, n, f);
            },
        .renameat2 =
            [](int from_dir, const char* from, int to_dir, const char* to, unsigned int f) {
              const Use h;
              return h && h->renameat2 ? h->renameat2(from_dir, from, to_dir, to, f)
                                       : real().renameat2(from_dir, from, to_dir, to, f);
            },
        .linkat =
            [](int from_dir, const char* from, int to_dir, const char* to, int f) {
              const Use h;
              return h && h->linkat ? h->linkat(from_dir, from, to_dir, to, f)
                                    : real().linkat(from_dir, from, to_dir, to, f);
            },
        .unlinkat =
            [](int dir, const char* name, int f) {
              const Use h;
              return h && h->unlinkat ? h->unlinkat(dir, name, f) : real().unlinkat(dir, name, f);
            },
    };
    return t;
  }
};

// Status reads answered as a file system whose inodes keep whole seconds
// (ext2/3/4 made with 128-byte inodes) answers them: every time without its
// sub-second part. Set on `hooks` beside whatever else a test replaces.
inline void answer_whole_seconds(FaultHooks& hooks) {
  const auto whole = [](int rc, struct ::stat* st) {
    if (rc == 0) st->st_atim.tv_nsec = st->st_mtim.tv_nsec = st->st_ctim.tv_nsec = 0;
    return rc;
  };
  hooks.fstat = [whole](int fd, struct ::stat* st) { return whole(FaultHooks::real().fstat(fd, st), st); };
  hooks.stat = [whole](const char* p, struct ::stat* st) { return whole(FaultHooks::real().stat(p, st), st); };
  hooks.lstat = [whole](const char* p, struct ::stat* st) { return whole(FaultHooks::real().lstat(p, st), st); };
  hooks.fstatat = [whole](int dir, const char* p, struct ::stat* st, int flags) {
    return whole(FaultHooks::real().fstatat(dir, p, st, flags), st);
  };
}

}  // namespace vorn_io::testing
