#include "tests/support/env_override.h"

#include "platform/facts/facts.h"

namespace test_support {

namespace {
// Through the facts' lock: work of an earlier case may still be reading HOME
// or an XDG folder on another thread.
void change(const std::string& name, const std::optional<std::string>& value) { platform::facts::set_env(name, value); }
}  // namespace

EnvOverride& EnvOverride::set(const std::string& name, const std::optional<std::string>& value) {
  saved_.push_back({name, platform::facts::env(name.c_str())});
  change(name, value);
  return *this;
}

EnvOverride::~EnvOverride() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    change(it->name, it->previous);
  }
}

}  // namespace test_support
