#include "src/lib/asset_table.h"

#include "platform/lifetime/keep_until_exit.h"

namespace app_lib::asset_table {

namespace {

template <class T>
const T* lookup(std::span<const T> slots, std::span<const phf::Displacement> displacements, std::uint64_t seed,
                std::string_view key) {
  if (slots.empty() || displacements.empty()) return nullptr;
  const T& candidate = slots[phf::slot(key, seed, displacements, static_cast<std::uint32_t>(slots.size()))];
  return candidate.key == key ? &candidate : nullptr;
}

}  // namespace

const AssetEntry* EmbeddedAssets::find(std::string_view key) const {
  return lookup(table_.assets, table_.asset_displacements, table_.asset_seed, key);
}

std::optional<std::span<const std::uint8_t>> EmbeddedAssets::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return std::span<const std::uint8_t>(entry->data, entry->size);
}

std::vector<std::string> EmbeddedAssets::csp_hashes(std::string_view key) const {
  std::vector<std::string> out(table_.script_hashes.begin(), table_.script_hashes.end());
  if (const DocumentHashes* doc = lookup(table_.documents, table_.document_displacements, table_.document_seed, key)) {
    out.insert(out.end(), doc->hashes.begin(), doc->hashes.end());
  }
  return out;
}

void EmbeddedAssets::for_each(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn) const {
  for (const auto& e : table_.assets) fn(e.key, std::span<const std::uint8_t>(e.data, e.size));
}

const EmbeddedAssets& embedded_assets() {
  static auto& assets = *platform::lifetime::keep_until_exit<const EmbeddedAssets>(embedded_table());
  return assets;
}

}  // namespace app_lib::asset_table
