#include "src/core/blender/installer.h"

#include <mutex>

#include "src/lib/log.h"
#include "src/lib/runtime.h"

namespace app_lib::core::blender::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_lib::core::blender::installer";

struct PendingCell {
  std::mutex mu;
  std::optional<PendingRestart> record;  // under mu
  std::uint64_t next_token = 1;          // under mu
};
PendingCell& pending_cell() {
  static PendingCell cell;
  return cell;
}

struct Coordinator {
  std::mutex mu;
  InstallCoordinatorState state;  // under mu
};
Coordinator& coordinator() {
  static Coordinator c;
  return c;
}

void clear_in_flight() {
  with_coordinator([](InstallCoordinatorState& s) { s.setup_in_flight = false; });
}

}  // namespace

std::optional<PendingRestart> pending_restart() {
  auto& cell = pending_cell();
  std::lock_guard lock(cell.mu);
  return cell.record;
}

void clear_pending_restart_if(std::uint64_t token) {
  auto& cell = pending_cell();
  std::lock_guard lock(cell.mu);
  if (cell.record && cell.record->token == token) cell.record.reset();
}

std::uint64_t record_pending_restart(std::uint32_t major, std::uint32_t minor) {
  auto& cell = pending_cell();
  std::lock_guard lock(cell.mu);
  cell.record = PendingRestart{major, minor, cell.next_token++};
  return cell.record->token;
}

bool InstallCoordinatorState::declines_status(const fs::path& identity, platform::async::TimePoint now) const {
  if (setup_in_flight || rerun_pending) return true;
  if (attempt_count > kMaxStatusAttempts) return true;
  if (handled_executables.contains(identity)) return true;
  return last_attempt && now - *last_attempt <= kStatusRetryGap;
}

void with_coordinator(const std::function<void(InstallCoordinatorState&)>& f) {
  auto& c = coordinator();
  std::lock_guard lock(c.mu);
  f(c.state);
}

fs::path executable_identity(const fs::path& executable) {
  std::error_code ec;
  auto canonical = fs::canonical(executable, ec);
  return ec ? executable : canonical;
}

void spawn_status_extension_setup() {
  auto task = []() -> boost::asio::awaitable<void> {
    // The extension install itself is not part of this build; the mark is
    // still cleared so a later status call may try again.
    log::info(kTarget, "[blender-installer] extension setup is not available in this build");
    clear_in_flight();
    co_return;
  };
  async_runtime().spawn(task());
}

namespace testing {
void reset() {
  {
    auto& cell = pending_cell();
    std::lock_guard lock(cell.mu);
    cell.record.reset();
  }
  with_coordinator([](InstallCoordinatorState& s) { s = InstallCoordinatorState{}; });
}
}  // namespace testing

}  // namespace app_lib::core::blender::installer
