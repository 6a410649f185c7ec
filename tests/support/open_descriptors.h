#pragma once
// For tests that check whether this process still holds a file open, for
// instance one that a rename has already replaced.
//
//   struct stat old{};  ::stat(path, &old);  ...  EXPECT_EQ(test_support::descriptors_of(old), 1);
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace test_support {

// How many of this process's descriptors refer to the file `st` describes.
inline int descriptors_of(const struct ::stat& st) {
  int found = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    struct ::stat seen {};
    if (::stat(entry.path().c_str(), &seen) == 0 && seen.st_dev == st.st_dev && seen.st_ino == st.st_ino) ++found;
  }
  return found;
}

}  // namespace test_support
