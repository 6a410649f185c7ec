// The library's TOML configuration records as found on disk (hand-edited,
// cut short, written by another version): the repository, layer, shared
// store, shared store registry and global records. The first input byte
// picks the record; the rest is the file. A record that reads writes a text
// that reads back and writes the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "vorn-revision/src/global.h"
#include "vorn-revision/src/repository/config.h"
#include "vorn-revision/src/shared_store.h"
#include "vorn-revision/src/shared_store/registry.h"
#include "vorn-revision/src/util/config.h"
#include "vorn-revision/src/util/config/layer.h"

namespace {

namespace config = vorn_revision::util::config;

template <class T>
void read(std::span<const std::uint8_t> bytes) {
  const std::filesystem::path path = "config.toml";
  auto record = config::parse<T>(bytes, path);
  if (!record) return;
  auto text = record->to_toml();
  if (!text) return;
  auto again = config::parse<T>(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()), path);
  if (!again) std::abort();
  auto text_again = again->to_toml();
  if (!text_again || *text_again != *text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: read<vorn_revision::repository::config::RepositoryConfig>(rest); break;
    case 1: read<config::layer::LayerConfig>(rest); break;
    case 2: read<vorn_revision::shared_store::SharedStoreConfig>(rest); break;
    case 3: read<vorn_revision::shared_store::registry::SharedStoreRegistry>(rest); break;
    default: read<vorn_revision::global::GlobalConfig>(rest); break;
  }
  return 0;
}
