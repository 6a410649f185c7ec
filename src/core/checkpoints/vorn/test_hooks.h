#pragma once
// Test seams of the engine: hooks called after each durable prune step
// ("record <id>", "obliterate <id>", "gc") and after each durable step of a
// snapshot's store phase ("copy", "stage", "commit", "side files", "prune"),
// so a test can end the process there.
#include <functional>
#include <string_view>

namespace app_lib::core::checkpoints::vorn::engine::test_hooks {

using PruneStepHook = std::function<void(std::string_view step)>;
void set_prune_step_hook(PruneStepHook hook);

using StoreStepHook = std::function<void(std::string_view step)>;
void set_store_step_hook(StoreStepHook hook);
// Runs the store-step hook, when a test set one.
void store_step(std::string_view step);

}  // namespace app_lib::core::checkpoints::vorn::engine::test_hooks
