/*
 * Presets an environment variable that steers the library's allocator, remembers the outcome in an
 * atomic, and later combines it with the allocator really in use into a report. The preset must
 * run before the library's first request, because the choice is made there. A later preset call
 * still updates the stored state, but a report already built stays as it is.
 */
#include "src/core/allocator.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/allocator.h"

namespace app_lib::core::allocator {

namespace {

std::atomic<std::uint8_t> g_preset{static_cast<std::uint8_t>(Preset::not_applied)};

// Which allocator the library's switch took at its first request: anything
// but the system allocator is its allocator kit.
bool library_uses_allocator_kit() {
  return &vorn_base::allocator::default_allocator() !=
         static_cast<vorn_base::allocator::Allocator*>(&vorn_base::allocator::STANDARD_ALLOCATOR);
}

}  // namespace

void default_to_system_allocator() {
  const char* current = std::getenv("VORN_ALLOCATOR");
  const char* marker = std::getenv("QUORREL_VORN_ALLOCATOR_DEFAULT");
  Preset state;
  if (current != nullptr) {
    // The marker travels to child processes with the variable. A child that finds "system" and the
    // marker sees an inherited preset; "system" without the marker counts as the user's own
    // setting.
    state = (marker != nullptr && std::strcmp(current, "system") == 0) ? Preset::applied : Preset::left_to_env;
  } else if (::setenv("VORN_ALLOCATOR", "system", 1) != 0) {
    state = Preset::not_applied;
  } else {
    (void)::setenv("QUORREL_VORN_ALLOCATOR_DEFAULT", "1", 1);
    state = Preset::applied;
  }
  g_preset.store(static_cast<std::uint8_t>(state), std::memory_order_release);
}

Preset preset_state() { return static_cast<Preset>(g_preset.load(std::memory_order_acquire)); }

std::string source_for(Preset preset, bool rpmalloc) {
  switch (preset) {
    // A preset the library did not follow is reported as "not_applied".
    case Preset::applied: return rpmalloc ? "not_applied" : "default";
    case Preset::left_to_env: return "env";
    case Preset::not_applied: break;
  }
  return "not_applied";
}

Report startup() {
  static std::once_flag once;
  static auto& report = *platform::lifetime::keep_until_exit<Report>();
  std::call_once(once, [] {
    // Make sure the library has made its choice before asking about it.
    void* volatile probe = ::operator new(1);
    ::operator delete(probe);
    bool kit = library_uses_allocator_kit();
    report = Report{source_for(preset_state(), kit), kit};
  });
  return report;
}

}  // namespace app_lib::core::allocator
