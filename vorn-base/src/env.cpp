/*
 * Looks up environment variables, letting the running command's context override the two path
 * variables. A function installed once in an atomic slot extracts the overriding values from the
 * current context; if the slot, the context or the values are missing, the lookup falls through to
 * the process environment.
 */
#include "vorn-base/src/env.h"

#include <atomic>
#include <cstdlib>

#include "platform/text/ascii.h"
#include "vorn-base/src/text.h"

namespace vorn_base::env {

namespace {
std::atomic<ContextEnvironmentFn> CONTEXT_ENVIRONMENT{nullptr};
}  // namespace

bool set_context_environment(ContextEnvironmentFn fn) noexcept {
  ContextEnvironmentFn expected = nullptr;
  // The exchange succeeds only while the slot is null, so a second caller gets false and the first
  // function stays installed.
  return CONTEXT_ENVIRONMENT.compare_exchange_strong(expected, fn, std::memory_order_acq_rel);
}

ContextEnvironmentFn context_environment() noexcept { return CONTEXT_ENVIRONMENT.load(std::memory_order_acquire); }

std::optional<std::string> process_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool switch_is_on(std::string_view value) noexcept {
  return value == "1" || platform::text::eq_ignore_ascii_case(value, "true");
}

std::optional<std::string> var(std::string_view name) {
  const bool global = name == "VORN_GLOBAL_PATH";
  const bool auth = name == "VORN_AUTH_PATH";
  if (global || auth) {
    if (ContextEnvironmentFn fn = context_environment()) {
      if (runtime::SharedContext ctx = runtime::try_vorn_context()) {
        if (std::optional<CallEnvironment> call = fn(*ctx)) {
          // Returned even when empty, so a variable the client lacks never picks up the service
          // process's value.
          return global ? std::move(call->vorn_global_path) : std::move(call->vorn_auth_path);
        }
      }
    }
  }
  // A string_view need not end in a NUL, which getenv requires, hence the temporary string.
  return process_var(std::string(name).c_str());
}

}  // namespace vorn_base::env
