// A State's link list blob and link merge state blob: any bytes read as whole
// records only, and the records written back read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vorn-revision/src/state/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_revision::state;
  std::span<const std::uint8_t> bytes(data, size);
  auto links = parse_link_list(bytes);
  if (links.size() != size / sizeof(LinkReference)) std::abort();
  if (parse_link_list(link_list_bytes(links)) != links) std::abort();
  auto merged = parse_link_merge_state(bytes);
  if (size >= 8 && merged.size() > (size - 8) / sizeof(LinkMergeEntry)) std::abort();
  if (parse_link_merge_state(link_merge_state_bytes(merged)) != merged) std::abort();
  return 0;
}
