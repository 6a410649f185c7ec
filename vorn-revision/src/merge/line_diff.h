// The line diff under the text merge: Myers' O(ND) shortest edit script in
// its linear-space divide-and-conquer form, over whole-number line
// identities, followed by compaction (each run of deleted lines, then each
// run of inserted lines, slid up and then down over identical neighbours, so
// that runs merge and settle in one place).
//
//   std::vector<uint32_t> base = {1, 2, 3}, side = {1, 4, 3};
//   auto ranges = diff_lines(base, side);   // equal 1, delete 1, insert 1, equal 1
//
// The ranges cover both sequences in order; at one base position a delete
// comes before an insert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorn_revision::merge::line_diff {

struct DiffRange {
  enum class Kind : uint8_t { Equal, Delete, Insert };
  Kind kind = Kind::Equal;
  size_t base_start = 0;
  size_t base_len = 0;  // 0 for an insert
  size_t side_start = 0;
  size_t side_len = 0;  // 0 for a delete

  bool operator==(const DiffRange&) const = default;
};

std::vector<DiffRange> diff_lines(std::span<const uint32_t> base, std::span<const uint32_t> side);

}  // namespace vorn_revision::merge::line_diff
