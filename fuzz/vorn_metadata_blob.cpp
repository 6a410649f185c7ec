// Stored metadata blobs: the structural check, then the lookups and the
// inheritance filter run on whatever passed it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn-revision/src/interface.h"
#include "vorn-revision/src/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vorn_revision::metadata::Metadata;
  std::span<const std::uint8_t> bytes(data, size);
  if (!Metadata::check_buffer(bytes)) return 0;
  Metadata m = Metadata::from_checked(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  for (const char* key : {"message", "timestamp", "branch", "protect", "branch-point", "K", ""}) {
    (void)m.get_typed(key);
    (void)m.get_string(key);
    (void)m.get_u64(key);
  }
  if (!m.set_string("message", "replaced")) std::abort();
  (void)m.retain_inherited(std::nullopt);
  if (!Metadata::check_buffer(m.bytes())) std::abort();  // what set and the filter leave is well formed
  (void)m.retain_inherited(std::vector<std::string>{"owner"});
  if (!Metadata::check_buffer(m.bytes())) std::abort();
  return 0;
}
