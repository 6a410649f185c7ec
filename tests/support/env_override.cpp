#include "tests/support/env_override.h"

#include <cstdlib>

namespace test_support {

namespace {
void apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
}  // namespace

EnvOverride& EnvOverride::set(const std::string& name, const std::optional<std::string>& value) {
  const char* prev = std::getenv(name.c_str());
  saved_.push_back({name, prev ? std::optional<std::string>(prev) : std::nullopt});
  apply(name, value);
  return *this;
}

EnvOverride::~EnvOverride() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    apply(it->name, it->previous);
  }
}

}  // namespace test_support
