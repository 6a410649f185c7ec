#pragma once
// Test seam of the engine: a hook called after each durable prune step, so a
// test can end the process there ("record <id>", "obliterate <id>", "gc").
#include <functional>
#include <string_view>

namespace app_lib::core::checkpoints::vorn::engine::test_hooks {

using PruneStepHook = std::function<void(std::string_view step)>;
void set_prune_step_hook(PruneStepHook hook);

}  // namespace app_lib::core::checkpoints::vorn::engine::test_hooks
