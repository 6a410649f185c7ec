#pragma once
// One private temporary folder per harness process, for parsers that read a
// file by path. Removed when the process ends.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace quorrel_fuzz {

inline const std::filesystem::path& scratch_folder() {
  // Never destroyed: the removal is registered before the path is complete,
  // so it runs after every static destructor, and a static path would be
  // gone by then and every run would leave its folder behind.
  static const std::filesystem::path* const folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorrel-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_folder(), ec);
    });
    return new std::filesystem::path(pattern);
  }();
  return *folder;
}

// Writes the input as the file `name` in the scratch folder and returns its path.
inline std::filesystem::path scratch_file(const char* name, const std::uint8_t* data, std::size_t size) {
  auto file = scratch_folder() / name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
  return file;
}

}  // namespace quorrel_fuzz
