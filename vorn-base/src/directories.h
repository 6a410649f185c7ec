// The library's per-user folders, named by the identifier "com.tolvrunde.vorn".
// They sit in the XDG base folders that platform/facts answers: caches under
// the cache home, configuration (and preferences) under the configuration
// home, data under the data home. The library keeps no runtime or state
// files of its own, so those two stay empty.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_base::directories {

struct ProjectDirs {
  std::filesystem::path project_path;  // the identifier itself
  std::filesystem::path cache_dir;
  std::filesystem::path config_dir;
  std::filesystem::path config_local_dir;
  std::filesystem::path data_dir;
  std::filesystem::path data_local_dir;
  std::filesystem::path preference_dir;
  std::optional<std::filesystem::path> runtime_dir;
  std::optional<std::filesystem::path> state_dir;
};

// The names joined with ".", blanks in the organisation and application names
// replaced by "-", empty names left out.
std::string project_identifier(std::string_view qualifier, std::string_view organization, std::string_view application);

// None when the user's home folder cannot be found (HOME empty or unset and no
// entry in the password database).
std::optional<ProjectDirs> project_directory();

}  // namespace vorn_base::directories
