#pragma once
// The web interface compiled into the program: every file of the frontend
// folder, byte for byte, keyed by its path ("/index.html"), with the policy
// hashes of its scripts. The build's generator (tools/asset_table_gen) embeds
// the bytes and writes the descriptor below; lookups hand out views of the
// executable's data and never allocate.
//
//   const auto& table = asset_table::embedded_assets();
//   auto bytes = table.get("/index.html");          // a view, or nothing
//   auto hashes = table.csp_hashes("/index.html");  // script hashes + the document's own
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/desktop/assets.h"
#include "src/lib/asset_table/phf.h"

namespace app_lib::asset_table {

struct AssetEntry {
  std::string_view key;
  const std::uint8_t* data;
  std::size_t size;
};

struct DocumentHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;  // of the scripts written inline in the document
};

// What the generator writes: both maps in slot order with their displacement
// pairs, and the hash of every script file ("'sha256-<Base64>'").
struct TableDescriptor {
  std::uint64_t asset_seed;
  std::span<const phf::Displacement> asset_displacements;
  std::span<const AssetEntry> assets;
  std::uint64_t document_seed;
  std::span<const phf::Displacement> document_displacements;
  std::span<const DocumentHashes> documents;
  std::span<const std::string_view> script_hashes;
};

class EmbeddedAssets final : public platform::desktop::AssetProvider {
 public:
  explicit EmbeddedAssets(const TableDescriptor& table) : table_(table) {}

  // Exact bytes of the key: a key that differs in letter case is absent.
  std::optional<std::span<const std::uint8_t>> get(std::string_view key) const override;
  const AssetEntry* find(std::string_view key) const;
  // The script hash list followed by the document's own list.
  std::vector<std::string> csp_hashes(std::string_view key) const override;
  void for_each(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn) const override;

  const TableDescriptor& descriptor() const { return table_; }

 private:
  const TableDescriptor& table_;
};

// The table of this build's frontend folder.
const TableDescriptor& embedded_table();
// The application's icons ("/32x32.png", ...).
const TableDescriptor& icon_table();
const EmbeddedAssets& embedded_assets();

}  // namespace app_lib::asset_table
