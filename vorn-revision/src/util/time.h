// Millisecond times of the revision layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vorn_revision::util::time {

// The time (now when none) in whole milliseconds since 1970-01-01 UTC; 0 before 1970.
uint64_t modified_millis(std::optional<std::chrono::system_clock::time_point> time = std::nullopt);
// Now in whole milliseconds since 1970-01-01 UTC.
int64_t timestamp();

}  // namespace vorn_revision::util::time
