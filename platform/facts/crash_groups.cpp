#include "platform/facts/crash_groups.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>

namespace platform::facts::crash_groups {
namespace {

// A slot's group is 0 when free, kClaiming while its pidfd is being written,
// else the group id, published after the pidfd.
constexpr pid_t kClaiming = -1;

struct Slot {
  std::atomic<pid_t> group{0};
  std::atomic<int> pidfd{-1};
};

constexpr std::size_t kSlots = 256;
std::array<Slot, kSlots> g_slots;

bool leader_unreaped(int pidfd) {
  siginfo_t info{};
  // WNOWAIT: a crash must not reap what another thread is waiting for.
  return ::syscall(SYS_waitid, P_PIDFD, pidfd, &info, WEXITED | WNOHANG | WNOWAIT, nullptr) == 0;
}

}  // namespace

std::optional<int> hold(pid_t group, int leader_pidfd) {
  if (group <= 0 || leader_pidfd < 0) return std::nullopt;
  for (std::size_t i = 0; i < kSlots; ++i) {
    pid_t free = 0;
    if (!g_slots[i].group.compare_exchange_strong(free, kClaiming, std::memory_order_acq_rel)) continue;
    g_slots[i].pidfd.store(leader_pidfd, std::memory_order_relaxed);
    g_slots[i].group.store(group, std::memory_order_release);
    return static_cast<int>(i);
  }
  return std::nullopt;
}

void release(std::optional<int> slot) {
  if (!slot || *slot < 0 || static_cast<std::size_t>(*slot) >= kSlots) return;
  g_slots[*slot].group.store(kClaiming, std::memory_order_release);
  g_slots[*slot].pidfd.store(-1, std::memory_order_relaxed);
  g_slots[*slot].group.store(0, std::memory_order_release);
}

void kill_all() {
  for (auto& slot : g_slots) {
    const pid_t group = slot.group.load(std::memory_order_acquire);
    if (group <= 0) continue;
    const int pidfd = slot.pidfd.load(std::memory_order_relaxed);
    if (pidfd >= 0 && leader_unreaped(pidfd)) ::kill(-group, SIGKILL);
  }
}

}  // namespace platform::facts::crash_groups
