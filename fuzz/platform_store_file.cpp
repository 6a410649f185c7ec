// A key-value store file such as "store.json" in the data folder: written by
// an earlier run, by another version, or damaged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/scratch_file.h"
#include "platform/desktop/plugins/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace plugins = platform::desktop::plugins;
  auto file = quorrel_fuzz::scratch_file("store.json", data, size);
  auto store = plugins::Store::load(file);
  if (!store) return 0;
  for (const auto& key : (*store)->keys()) {
    if (!(*store)->get(key)) std::abort();
  }
  // A loaded store saves and reloads to the same pairs.
  auto before = (*store)->entries();
  if (!(*store)->save()) return 0;
  if (!(*store)->reload() || (*store)->entries() != before) std::abort();
  return 0;
}
