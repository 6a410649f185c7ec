/*
 * Keeps a process-wide set of page labels that hold back an update install, and lets the install
 * coroutine sleep until that set is empty. Pages add and remove their label through the hold
 * command, a closing window drops its own through window_destroyed, and both end in set_hold,
 * which publishes the new set on a watch channel. wait_for_install_window subscribes to that
 * channel. The restart flag decides whether a closing window keeps its hold and how a long wait is
 * reported.
 */
#include "src/core/updater/install_hold.h"

#include <atomic>
#include <mutex>

#include "platform/async/time.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"

namespace app_lib::core::updater::install_hold {

namespace {

namespace desktop = platform::desktop;
namespace async = platform::async;
using nlohmann::json;

constexpr std::string_view kInstallHoldLog = "app_lib::core::updater::install_hold";

struct Holds {
  std::mutex mu;  // orders each read-change-send of the set
  async::WatchSender<HoldSet> sender;
  // Only the sender half is kept; each waiter makes its own receiver with subscribe().
  Holds() : sender(async::watch(HoldSet{}).first) {}
};

Holds& holds() {
  static Holds* h = platform::lifetime::keep_until_exit<Holds>();
  return *h;
}

std::atomic<bool> g_restart_waits{false};
std::atomic<bool> g_exiting{false};

}  // namespace

async::WatchSender<HoldSet>& hold_state() { return holds().sender; }

void set_hold(std::string_view key, bool held) {
  auto& h = holds();
  std::lock_guard lock(h.mu);
  // A copy is edited, so receivers keep seeing the old set until send publishes the new one.
  HoldSet set = h.sender.borrow();
  // emplace reports false for a label already held and erase returns 0 for an absent one, so a
  // repeated call sends nothing and wakes nobody.
  const bool changed = held ? set.emplace(key).second : set.erase(std::string(key)) > 0;
  if (changed) h.sender.send(std::move(set));
}

void set_restart_waits_for_person(bool waits) { g_restart_waits.store(waits, std::memory_order_relaxed); }
bool restart_waits_for_person() { return g_restart_waits.load(std::memory_order_relaxed); }

void mark_application_exiting() { g_exiting.store(true, std::memory_order_relaxed); }
bool application_exiting() { return g_exiting.load(std::memory_order_relaxed); }

void window_destroyed(std::string_view label, bool exiting) {
  if (restart_waits_for_person() && exiting) {
    log::info(kInstallHoldLog,
              "[updater] window {} closed with a restart the person put off; not installing during shutdown", label);
    return;
  }
  set_hold(label, false);
}

void breadcrumb(std::string_view message, std::optional<std::uint64_t> waited_s) {
  logging::sentry::Breadcrumb b;
  b.category = "updater";
  b.message = std::string(message);
  b.level = logging::sentry::Level::Info;
  if (waited_s) b.data = json{{"waited_s", *waited_s}};
  logging::sentry::add_breadcrumb(std::move(b));
}

boost::asio::awaitable<void> wait_for_install_window() {
  auto receiver = hold_state().subscribe();
  if (receiver.borrow_and_update().empty()) co_return;

  log::info(kInstallHoldLog, "[updater] update downloaded; holding the install until the running answer ends");
  breadcrumb("update_install_waiting_for_answer", std::nullopt);
  const auto started = async::now();

  auto released = [](const HoldSet& set) { return set.empty(); };
  auto within_hour = co_await async::with_timeout(kReportAfter, receiver.wait_for(released));
  if (!within_hour) {
    // The flag is read when the hour runs out, not when the wait began, so a change made during
    // that hour decides which report is sent.
    if (restart_waits_for_person()) {
      breadcrumb("update_install_waiting_for_person_over_1h", std::nullopt);
    } else {
      logging::sentry_init::capture_handled_warning("updater", "update_install_hold_over_1h",
                                                    "downloaded update still waiting for the running answer to end");
    }
    // This second wait has no time limit, which is why one wait reports at most once.
    auto later = co_await receiver.wait_for(released);
    (void)later;  // the set lives for the process: the wait ends only with a release
  }

  // The cast drops fractions: 90.9 seconds on hold is reported as 90.
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(async::now() - started).count();
  log::info(kInstallHoldLog, "[updater] answer ended after {}s on hold; installing now", waited);
  breadcrumb("update_install_hold_released", static_cast<std::uint64_t>(waited));
}

desktop::CommandResult set_update_install_hold_command(desktop::Invoke& inv) {
  auto hold = desktop::arg<bool>(inv, "hold");
  if (!hold) return std::unexpected(json(hold.error()));
  // The key is the calling webview's label, so a page changes only its own hold, and
  // window_destroyed must receive the same label to release it.
  set_hold(inv.webview.label(), *hold);
  return json(nullptr);
}

desktop::CommandResult set_update_restart_waits_for_person_command(desktop::Invoke& inv) {
  auto waits = desktop::arg<bool>(inv, "waits");
  if (!waits) return std::unexpected(json(waits.error()));
  set_restart_waits_for_person(*waits);
  return json(nullptr);
}

}  // namespace app_lib::core::updater::install_hold
