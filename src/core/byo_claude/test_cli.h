#pragma once
// Test helpers of the engine: the fake CLI placed where the search finds it,
// with its behaviour file, and the real CLI when the bootstrap installed it.
#include <filesystem>
#include <fstream>
#include <string>

namespace app_lib::core::byo_claude::test_cli {

// Copies the fake to `dir`/claude with `conf` as its behaviour file.
inline std::filesystem::path place_fake(const std::filesystem::path& dir, const std::string& conf = "") {
  std::filesystem::create_directories(dir);
  const auto target = dir / "claude";
  std::filesystem::copy_file(QUORREL_FAKE_CLAUDE_PATH, target, std::filesystem::copy_options::overwrite_existing);
  std::ofstream(target.string() + ".conf") << conf;
  return target;
}

// A small script as an executable.
inline std::filesystem::path place_script(const std::filesystem::path& file, const std::string& body) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  return file;
}

inline bool real_cli_present() { return std::filesystem::exists(QUORREL_CLAUDE_PEER_PATH); }

}  // namespace app_lib::core::byo_claude::test_cli
