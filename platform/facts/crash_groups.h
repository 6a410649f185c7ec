#pragma once
// Process groups a crash must not leave running: a child of the program's own
// whose tools would outlive a crash or a quit from the terminal, which end the
// program without its exit steps.
//
//   auto slot = platform::facts::crash_groups::hold(started.pid, started.pidfd.get());
//   ...                                       // the child runs
//   platform::facts::crash_groups::release(slot);  // once reaped, before its pidfd closes
//   platform::facts::crash_groups::kill_all();     // from the crash pass: async-signal-safe
//
// A group is killed only while its leader is not yet reaped (asked through its
// pidfd), so a group id the system has given to another process is never hit.
// The table has a fixed size and allocates nothing; a child past it is not
// held, and its group is left to the exit steps as before.
#include <sys/types.h>

#include <optional>

namespace platform::facts::crash_groups {

// The slot that holds the group, or none when every slot is taken. The pidfd
// stays the caller's and must stay open until release.
std::optional<int> hold(pid_t group, int leader_pidfd);
void release(std::optional<int> slot);

// Sends SIGKILL to every held group whose leader is not reaped. Allocates
// nothing and takes no lock.
void kill_all();

}  // namespace platform::facts::crash_groups
