// Environment variables as the command being executed sees them. A command
// sent by a client of the out-of-process library service carries the client's
// values of the two path variables (`CallEnvironment`); inside that command
// those values replace the service process's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorn-base/src/runtime/context.h"

namespace vorn_base::env {

struct CallEnvironment {
  std::optional<std::string> vorn_global_path;  // VORN_GLOBAL_PATH
  std::optional<std::string> vorn_auth_path;    // VORN_AUTH_PATH

  bool operator==(const CallEnvironment&) const = default;
};

// Finds the call environment inside a context value, if it carries one.
using ContextEnvironmentFn = std::optional<CallEnvironment> (*)(const runtime::ContextValue& context);

// Fills the process-wide CONTEXT_ENVIRONMENT slot once; false when it was filled.
bool set_context_environment(ContextEnvironmentFn fn) noexcept;
ContextEnvironmentFn context_environment() noexcept;

// The variable as the running command sees it: a path variable comes from the
// command's call environment when it carries one (absent there means absent),
// everything else from the process environment.
std::optional<std::string> var(std::string_view name);

// The process environment only: the value when set and valid UTF-8.
std::optional<std::string> process_var(const char* name);

// Whether the text of a switch (an environment variable, a setting) turns it
// on: "1", or "true" in any ASCII case. Blanks around it leave it off.
bool switch_is_on(std::string_view value) noexcept;

}  // namespace vorn_base::env
