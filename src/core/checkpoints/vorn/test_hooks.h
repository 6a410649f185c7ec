#pragma once
// Test seams of the engine: hooks called after each durable prune step
// ("record <id>", "obliterate <fragment address>" per removed fragment,
// "compact", "clean up <id>", "gc") and after each durable step of a
// snapshot's store phase ("copy", "stage", "stage landed" once the stage is
// on disk, "commit", "side files", "prune"; "clear staged" before a stopped
// commit's staged state is cleared; "last good copy" and "last good copy
// kept" around the check that the checkpoint keeping the user's scene reads
// back whole, ahead of a restore or variation reset),
// so a test can end the process there; "compare" marks the end of the
// snapshot's compare with the newest checkpoint, for timing. And the rename of a damaged project
// into quarantine with the waits between its tries, so a test can make a
// rename fail and see the waits without spending them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace app_lib::core::checkpoints::vorn::engine::test_hooks {

using PruneStepHook = std::function<void(std::string_view step)>;
void set_prune_step_hook(PruneStepHook hook);

using StoreStepHook = std::function<void(std::string_view step)>;
void set_store_step_hook(StoreStepHook hook);
// Runs the store-step hook, when a test set one.
void store_step(std::string_view step);

// Empty hooks restore the real rename and sleep.
using QuarantineRenameHook =
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
using QuarantineWaitHook = std::function<void(std::chrono::milliseconds)>;
void set_quarantine_hooks(QuarantineRenameHook rename, QuarantineWaitHook wait);

}  // namespace app_lib::core::checkpoints::vorn::engine::test_hooks
