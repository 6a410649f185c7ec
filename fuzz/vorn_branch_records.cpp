// Stored branch values: the "stack" entry of a branch's metadata and a head
// history entry. Any length decodes; whole entries round-trip.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vorn-revision/src/branch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_revision::branch;
  std::span<const std::uint8_t> bytes(data, size);
  auto points = stack_from_bytes(bytes);
  if (points.size() != size / 48) std::abort();
  auto again = stack_to_bytes(points);
  if (again.size() != points.size() * 48 || !std::equal(again.begin(), again.end(), bytes.begin())) std::abort();
  auto entry = BranchLatestHistory::from_bytes(bytes);
  if (size == 64) {
    auto out = entry.to_bytes();
    if (!std::equal(out.begin(), out.end(), bytes.begin())) std::abort();
  }
  return 0;
}
