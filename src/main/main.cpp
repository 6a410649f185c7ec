// quorrel: the application's process entry. The same executable is also the
// coding agent's hook program, so the hidden modes are answered before
// anything of the application starts.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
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

// A launcher or daemoniser may start us with standard input, output or error
// closed. The first descriptor made afterwards would then take that number,
// and whatever later writes "standard output" would write into it: the log
// into the wake pipe of the event loop, which reads a byte of it as a stop.
// So each closed one of the three is opened on /dev/null before anything of
// the program, or of a library it loads, makes a descriptor. Only calls that
// are safe this early: nothing here allocates.
void open_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: the one just found closed, as the lower ones are open.
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      (void)::dup2(null, fd);
      (void)::close(null);
    }
  }
}

// The revision library picks its allocator at its first allocation, and a C++
// shared library among ours allocates from its static initialiser, before any
// constructor of this program runs. So the default is handed to the library
// from a pre-initialiser (which runs before every shared library's
// initialisers but too early to change the environment: the C library sets its
// environment up afterwards), and the variable itself is set by the
// constructor, for the report and for child processes.
void hand_default_to_library(char** envp) {
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "VORN_ALLOCATOR=", 15) == 0) return;
  }
  vorn_base::allocator::set_unset_env_default("system");
}

// The first of the program's code to run.
void before_everything(int, char**, char** envp) {
  open_closed_standard_streams();
  hand_default_to_library(envp);
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const kBeforeEverything)(int, char**, char**) = &before_everything;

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
