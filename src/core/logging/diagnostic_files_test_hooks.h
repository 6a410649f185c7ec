#pragma once
// Test seam of the diagnostic log set: the creation (birth) times that the
// rollout search orders by. No file system lets a test set a birth time, so a
// test answers them here instead.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace app_lib::core::logging::diagnostic_files_test_hooks {

// A path's creation time; none when it cannot be read.
using CreationTimeReader =
    std::function<std::optional<std::chrono::system_clock::time_point>(const std::filesystem::path&)>;
// Empty: the file system's birth times.
void set_creation_time_reader(CreationTimeReader reader);

}  // namespace app_lib::core::logging::diagnostic_files_test_hooks
