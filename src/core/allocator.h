#pragma once
// The revision library picks its allocator on its first allocation from
// VORN_ALLOCATOR. The application wants the system allocator unless the user
// chose otherwise, so a load-time initialiser presets the variable before
// anything allocates; the start-up report then says which choice took effect.
#include <cstdint>
#include <string>

namespace app_lib::core::allocator {

// Preset state written once by the initialiser.
enum class Preset : std::uint8_t {
  not_applied = 0,  // the initialiser did not run, or setting the variable failed
  applied = 1,      // the system allocator is the default for this process (set now or by our parent)
  left_to_env = 2,  // VORN_ALLOCATOR was already set by someone else
};

struct Report {
  std::string source;     // "default", "env" or "not_applied"
  bool rpmalloc = false;  // the library's own allocator kit took over instead of the system allocator
};

// Runs before main (registered as a load-time initialiser); safe to call again.
void default_to_system_allocator();

Preset preset_state();

// Computed once per process, then returned unchanged.
Report startup();

// The rule that maps the preset and the library's choice to a source.
std::string source_for(Preset preset, bool rpmalloc);

}  // namespace app_lib::core::allocator
