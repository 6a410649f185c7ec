// quorrel: the application's process entry. The same executable is also the
// coding agent's hook program, so the hidden modes are answered before
// anything of the application starts.
#include <string>
#include <vector>

#include "src/core/allocator.h"
#include "src/core/rarur_process/shell_guard.h"
#include "src/core/rarur_process/tidy_handback.h"
#include "src/core/utf8.h"
#include "src/lib/app.h"
#include "src/lib/shell_path.h"

namespace {

// Runs before main and before the revision library's first allocation, which
// is when it picks its allocator.
[[gnu::constructor(101)]] void preset_allocator() { app_lib::core::allocator::default_to_system_allocator(); }

// Uninstalling is done by the package manager on this platform; these modes
// only answer their status.
constexpr int kUninstallStatus = 87;

}  // namespace

int main(int argc, char** argv) {
  using namespace app_lib::core::rarur_process;
  const std::vector<std::string> args(argv, argv + argc);

  if (auto status = tidy_handback::exit_code_if_requested(args)) return *status;
  if (auto status = shell_guard::exit_code_if_requested(args)) return *status;
  if (args.size() >= 2) {
    const std::string first = app_lib::core::utf8::lossy(args[1]);
    if (first == "--uninstall" || first == "--uninstall-run") return kUninstallStatus;
  }

  app_lib::shell_path::import_login_shell_path();
  app_lib::run();
}
