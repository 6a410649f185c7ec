// Dependency blobs found in a file's metadata: any bytes parse to entries or
// one of the fixed errors without reading past the end; parsed entries never
// claim more than the blob holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vorn-revision/src/dependency/dependency.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vorn_revision::dependency::DependencyData;
  auto parsed = DependencyData::deserialize(std::span<const std::uint8_t>(data, size));
  if (parsed) {
    std::size_t needed = 16;
    for (const auto& entry : parsed->entries) {
      needed += 8;
      for (const auto& tag : entry.tags) needed += 2 + tag.size() + (tag.size() & 1);
    }
    if (needed > size) std::abort();
  }
  return 0;
}
