#pragma once
// Holding a downloaded update back while the person is in the middle of an
// agent answer: the install replaces the running bundle, so each page holds it
// while its answer runs and the download-and-install command waits, after the
// verified download, until no page holds it.
//
//   install_hold::set_hold("main", true);                 // an answer starts
//   co_await install_hold::wait_for_install_window();     // returns once released
//
// The hold set is a process-wide watch channel of page labels; only an actual
// change raises its version and wakes the waiters (set_hold's mutex orders the
// read and the send). The two flags are single atomics read without a lock.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/async/channel.h"
#include "platform/desktop/invoke.h"

namespace app_lib::core::updater::install_hold {

using HoldSet = std::set<std::string>;

inline constexpr std::chrono::seconds kReportAfter{3600};

platform::async::WatchSender<HoldSet>& hold_state();
void set_hold(std::string_view key, bool held);

void set_restart_waits_for_person(bool waits);
bool restart_waits_for_person();

// Set once the application has begun to exit; a closed window's hold is kept
// (with the person's put-off restart) only then.
void mark_application_exiting();
bool application_exiting();

// The main window's destroyed event. With the restart put off by the person
// and the application exiting, the hold stays so nothing installs during the
// shutdown; otherwise it is released, so an install never waits on a window
// that is gone.
void window_destroyed(std::string_view label, bool exiting);

void breadcrumb(std::string_view message, std::optional<std::uint64_t> waited_s);

// Returns at once when nothing holds the install; otherwise when the last
// hold is released. A wait past one hour is reported once.
boost::asio::awaitable<void> wait_for_install_window();

platform::desktop::CommandResult set_update_install_hold_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult set_update_restart_waits_for_person_command(platform::desktop::Invoke& inv);

}  // namespace app_lib::core::updater::install_hold
