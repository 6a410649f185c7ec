/*
 * Keeps one process-wide notice behind a mutex; setting replaces it, and telling copies it under
 * the lock and calls the copy afterwards.
 */
#include "platform/desktop/page_event_backlog.h"

#include "platform/lifetime/keep_until_exit.h"

#include <mutex>

namespace platform::desktop {

namespace {

std::mutex& notice_mu() {
  static std::mutex mu;
  return mu;
}
DroppedPageEventsNotice& notice() {
  static auto& n = *platform::lifetime::keep_until_exit<DroppedPageEventsNotice>();  // under notice_mu()
  return n;
}

}  // namespace

void set_dropped_page_events_notice(DroppedPageEventsNotice n) {
  std::lock_guard lock(notice_mu());
  notice() = std::move(n);
}

void tell_dropped_page_events(const DroppedPageEvents& dropped) {
  DroppedPageEventsNotice n;
  {
    // The copy stays callable even if another thread replaces the notice meanwhile.
    std::lock_guard lock(notice_mu());
    n = notice();
  }
  if (n) n(dropped);
}

}  // namespace platform::desktop
