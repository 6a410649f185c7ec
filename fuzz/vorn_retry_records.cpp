// The retry records of the older-layout upgrade ("<bb>.retry" beside the old
// pack files): whole 96-byte entries or nothing. Records that decode encode
// to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "vorn-storage/src/local/immutable_store/upgrade_records.h"

namespace store = vorn_storage::local::immutable_store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto entries = store::decode_retry_records(bytes);
  if (!entries) return 0;
  auto again = store::encode_retry_records(*entries);
  if (again.size() != size || !std::equal(again.begin(), again.end(), bytes.begin())) std::abort();
  return 0;
}
