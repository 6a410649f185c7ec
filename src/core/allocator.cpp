#include "src/core/allocator.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace app_lib::core::allocator {

namespace {

std::atomic<std::uint8_t> g_preset{static_cast<std::uint8_t>(Preset::not_applied)};

// The library selects the system allocator when VORN_ALLOCATOR contains
// "system" (case-sensitive, anywhere), otherwise its allocator kit; reading the
// variable after the first allocation tells which one it took.
bool library_uses_allocator_kit() {
  const char* v = std::getenv("VORN_ALLOCATOR");
  return v == nullptr || std::strstr(v, "system") == nullptr;
}

}  // namespace

void default_to_system_allocator() {
  const char* current = std::getenv("VORN_ALLOCATOR");
  const char* marker = std::getenv("QUORREL_VORN_ALLOCATOR_DEFAULT");
  Preset state;
  if (current != nullptr) {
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
    case Preset::applied: return rpmalloc ? "not_applied" : "default";
    case Preset::left_to_env: return "env";
    case Preset::not_applied: break;
  }
  return "not_applied";
}

Report startup() {
  static std::once_flag once;
  static Report report;
  std::call_once(once, [] {
    // Make sure the library has made its choice before asking about it.
    void* volatile probe = std::malloc(1);
    std::free(probe);
    bool kit = library_uses_allocator_kit();
    report = Report{source_for(preset_state(), kit), kit};
  });
  return report;
}

}  // namespace app_lib::core::allocator
