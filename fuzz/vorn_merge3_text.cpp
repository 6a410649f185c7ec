// The line merge of three working-file versions and the two content tests:
// the input is cut into base, ours and theirs at its first two NUL bytes
// (missing cuts give empty sides). A side merged against an unchanged base
// comes back byte for byte, and a conflicted merge always holds a marker the
// conflict test finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "vorn-revision/src/infer/infer.h"
#include "vorn-revision/src/merge/merge3.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_revision;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\0');
  const size_t second = first == std::string_view::npos ? first : input.find('\0', first + 1);
  const std::string_view base = input.substr(0, first);
  const std::string_view ours =
      first == std::string_view::npos ? std::string_view() : input.substr(first + 1, second - first - 1);
  const std::string_view theirs = second == std::string_view::npos ? std::string_view() : input.substr(second + 1);

  const auto one_sided = merge::merge3_text(base, ours, base);
  if (one_sided.conflicted || one_sided.text != ours) std::abort();
  const auto other_sided = merge::merge3_text(base, base, theirs);
  if (other_sided.conflicted || other_sided.text != theirs) std::abort();
  const auto merged = merge::merge3_text(base, ours, theirs);
  if (merged.conflicted && !infer::infer_is_conflicted_by_str(merged.text)) std::abort();

  (void)infer::infer_is_diffable_by_slice(std::span<const uint8_t>(data, size));
  for (std::string_view line : {base, ours, theirs}) {
    (void)infer::scan_line(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  }
  return 0;
}
