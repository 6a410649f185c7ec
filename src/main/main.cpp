// quorrel: the application's process entry. The same executable is also the
// coding agent's hook program, so the hidden modes are answered before
// anything of the application starts.
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/core/allocator.h"
#include "src/core/rarur_process/shell_guard.h"
#include "src/core/rarur_process/tidy_handback.h"
#include "src/core/updater/uninstall.h"
#include "src/lib/app.h"
#include "src/lib/shell_path.h"
#include "vorn-base/src/allocator.h"

namespace {

// The revision library picks its allocator at its first allocation, and a C++
// shared library among ours allocates from its static initialiser, before any
// constructor of this program runs. So the default is handed to the library
// from a pre-initialiser (which runs before every shared library's
// initialisers but too early to change the environment: the C library sets its
// environment up afterwards), and the variable itself is set by the
// constructor, for the report and for child processes.
void hand_default_to_library(int, char**, char** envp) {
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "VORN_ALLOCATOR=", 15) == 0) return;
  }
  vorn_base::allocator::set_unset_env_default("system");
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const kHandDefaultToLibrary)(int, char**,
                                                                                  char**) = &hand_default_to_library;

[[gnu::constructor(101)]] void preset_allocator() { app_lib::core::allocator::default_to_system_allocator(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace app_lib::core::rarur_process;
  const std::vector<std::string> args(argv, argv + argc);

  if (auto status = tidy_handback::exit_code_if_requested(args)) return *status;
  if (auto status = shell_guard::exit_code_if_requested(args)) return *status;
  if (auto status = app_lib::core::updater::uninstall::exit_code_if_requested(args)) return *status;

  // Each runtime thread that parses a large peer message would otherwise
  // keep a malloc arena of its own holding the freed tree: with 8 per core,
  // a busy many-core machine keeps gigabytes it no longer uses, and even four
  // arenas keep four worst messages. One arena keeps one; each thread's own
  // cache takes the small allocations, so threads do not queue on its lock
  // (the benchmarks show no difference). The user's MALLOC_ARENA_MAX wins.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 1);
  app_lib::shell_path::import_login_shell_path();
  app_lib::run();
}
