#pragma once
// Sets or clears environment variables for the life of the object and puts the
// previous values back afterwards. Tests use it to point HOME and XDG_* at
// temporary folders and service addresses at fakes.
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class EnvOverride {
 public:
  EnvOverride() = default;
  EnvOverride(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

  // nullopt unsets the variable.
  EnvOverride& set(const std::string& name, const std::optional<std::string>& value);

 private:
  struct Saved {
    std::string name;
    std::optional<std::string> previous;
  };
  std::vector<Saved> saved_;
};

}  // namespace test_support
