// A record file of the checkpoint store's mutable index, checked against the
// layout the store writes. The first three input bytes choose the group,
// the bucket and the group's level; the rest is the file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "src/core/checkpoints/vorn/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::array<std::uint64_t, 5> kLevels{1, 32, 64, 128, 256};
  quorrel_fuzz::Input in(data, size);
  const std::uint32_t group = in.byte();
  const std::uint32_t bucket = in.byte();
  const std::uint64_t level = kLevels[in.byte() % kLevels.size()];
  const auto rest = in.rest();
  const std::string_view bytes(reinterpret_cast<const char*>(rest.data()), rest.size());
  (void)app_lib::core::checkpoints::vorn::engine::record_layout_damage(bytes, group, bucket, level);
  return 0;
}
