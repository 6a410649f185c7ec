#pragma once
// A file's bytes, for a test to compare or parse: read as the program reads its
// own files (platform::facts::read_small_file), a few calls for a scene of many
// mebibytes where a stream iterator took a call a byte. A file that cannot be
// read (missing, a folder, a FIFO) reads as nothing, as an unopened stream did.
//
//   EXPECT_EQ(test_support::file_text(home / "settings.json"), expected);
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/facts/small_file.h"

namespace test_support {

// Far above any file a test writes or reads back.
inline constexpr std::size_t kFileTextCap = std::size_t{1} << 34;

inline std::string file_text(const std::filesystem::path& path) {
  return platform::facts::read_small_file(path, kFileTextCap).value_or(std::string());
}

}  // namespace test_support
