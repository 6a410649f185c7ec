/*
 * Turns system clock times into whole milliseconds since the epoch, unsigned for a given time and
 * signed for the present.
 */
#include "vorn-revision/src/util/time.h"

namespace vorn_revision::util::time {

uint64_t modified_millis(std::optional<std::chrono::system_clock::time_point> time) {
  const auto since = time.value_or(std::chrono::system_clock::now()).time_since_epoch();
  // Tested before the cast, which would make a negative count huge.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

int64_t timestamp() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::milliseconds>(since).count();
}

}  // namespace vorn_revision::util::time
