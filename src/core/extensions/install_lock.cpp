/*
 * Takes an exclusive flock on the lock file by polling, so that install runs follow one another.
 * The result holds the open descriptor once the lock is granted; an open failure, a lock error or
 * a timeout is logged, captured and answered with an empty one.
 */
#include "src/core/extensions/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"

namespace app_lib::core::extensions::install_lock {

namespace {

constexpr std::string_view kTarget = "app_lib::core::extensions::install_lock";
constexpr std::string_view kArea = "desktop_extension_install";

}  // namespace

Held acquire(const std::filesystem::path& lock_file, const Options& options) {
  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started).count();
  };
  std::string_view code;
  bool waited = false;
  // O_NOFOLLOW refuses a symlink at this path, and O_NONBLOCK keeps a FIFO there from stalling the
  // open.
  integrity::Fd fd(::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd) {
    code = "install_lock_open_failed";
  } else {
    const auto deadline = clock::now() + options.timeout;
    for (;;) {
      // LOCK_NB returns at once, which is what lets the loop watch the deadline.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
      if (errno != EWOULDBLOCK) {
        code = "install_lock_failed";
        break;
      }
      // Tested after a failed try, so even a zero timeout makes one attempt.
      if (clock::now() >= deadline) {
        code = "install_lock_timed_out";
        break;
      }
      waited = true;
      std::this_thread::sleep_for(options.poll);
    }
  }
  if (!code.empty()) {
    fd = integrity::Fd();
    log::warn(kTarget, "Extension install lock unavailable ({}) after {} ms; installing unlocked", code, elapsed_ms());
    logging::sentry_init::capture_handled_warning(kArea, code, std::nullopt);
    return Held{};
  }
  if (waited) {
    log::info(kTarget, "Extension install waited {} ms for another app process", elapsed_ms());
    logging::sentry_init::capture_handled_warning(kArea, "install_lock_contended", std::nullopt);
  }
  return Held{std::move(fd), waited};
}

}  // namespace app_lib::core::extensions::install_lock
