/*
 * Builds version-7 ids: one function gathers ten random bytes and the clock's milliseconds, the
 * other lays them out.
 */
#include "vorn-revision/src/util/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace vorn_revision::util::uuid {

std::array<uint8_t, 16> v7_from(uint64_t unix_millis, const std::array<uint8_t, 10>& random) noexcept {
  std::array<uint8_t, 16> id{};
  // Highest byte first, low 48 bits only: 0x0102 ends as id[4] = 1, id[5] = 2.
  for (int i = 0; i < 6; ++i) id[i] = static_cast<uint8_t>(unix_millis >> (8 * (5 - i)));
  for (int i = 0; i < 10; ++i) id[6 + i] = random[i];
  // Version and variant overwrite six random bits, so 74 of the 80 remain.
  id[6] = static_cast<uint8_t>(0x70 | (id[6] & 0x0F));
  id[8] = static_cast<uint8_t>(0x80 | (id[8] & 0x3F));
  return id;
}

std::array<uint8_t, 16> new_v7() {
  std::array<uint8_t, 10> random{};
  size_t filled = 0;
  while (filled < random.size()) {
    // Fewer bytes than asked for may arrive, so each call continues at `filled`.
    ssize_t n = getrandom(random.data() + filled, random.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's generator no id can be unique: nothing sensible is left to do.
      std::abort();
    }
    filled += static_cast<size_t>(n);
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  return v7_from(millis, random);
}

}  // namespace vorn_revision::util::uuid
