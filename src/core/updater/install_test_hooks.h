#pragma once
// Test seam: the file-system steps the plugin's install swaps the bundle with,
// so a test can fail a move on purpose inside the running application.
#include <optional>

#include "src/core/fs_staged_dir.h"

namespace app_lib::core::updater::install_test_hooks {

// Nothing: the real steps.
void set_plugin_install_ops(std::optional<fs_staged_dir::StagedDirOps> ops);
fs_staged_dir::StagedDirOps plugin_install_ops();

}  // namespace app_lib::core::updater::install_test_hooks
