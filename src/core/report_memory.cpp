/*
 * Collects plain function pointers in one mutex-guarded list that lives until the process exits,
 * and runs them in the order they were registered.
 */
#include "src/core/report_memory.h"

#include <mutex>
#include <vector>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/report_memory_test_hooks.h"

namespace app_lib::core::report_memory {

namespace {

struct Forgets {
  std::mutex mu;
  std::vector<void (*)()> forgets;  // guarded by mu
};

Forgets& forgets() {
  static auto& f = *platform::lifetime::keep_until_exit<Forgets>();
  return f;
}

}  // namespace

bool on_forget(void (*forget)()) {
  std::lock_guard lock(forgets().mu);
  forgets().forgets.push_back(forget);
  return true;
}

namespace test_hooks {

void forget_all() {
  std::vector<void (*)()> all;
  {
    // Copied out so that the callbacks run unlocked: a forget that called on_forget would
    // otherwise deadlock on this mutex.
    std::lock_guard lock(forgets().mu);
    all = forgets().forgets;
  }
  for (auto* forget : all) forget();
}

}  // namespace test_hooks

}  // namespace app_lib::core::report_memory
