#pragma once
// Test seams of the plugin installer: a test changes the source folder in the
// window between the first read of its manifest and the copy, as another
// program writing to that folder could.
#include <filesystem>
#include <functional>

namespace app_lib::core::plugins::test_hooks {

// Runs after a folder install read the source manifest, before it copies the
// folder; empty: nothing runs.
using AfterManifestRead = std::function<void(const std::filesystem::path& source)>;
void set_after_manifest_read(AfterManifestRead hook);

}  // namespace app_lib::core::plugins::test_hooks
