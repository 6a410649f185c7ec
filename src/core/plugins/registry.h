#pragma once
// The plugins a user can install: the ones shipped in the resource folder and
// the catalog on the release storage, a JSON document with a detached
// Ed25519 signature by the plugin publisher. The catalog is fetched and
// verified anew on every use; its signature is checked before a byte of it is
// parsed.
//
//   auto remote = co_await registry::fetch_catalog();            // entries or a RegistryError
//   auto shipped = registry::scan_bundled_plugins(resources_plugins);
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/http/http_client.h"
#include "src/core/plugins/signature.h"

namespace app_lib::core::plugins::registry {

inline constexpr std::size_t kCatalogLimit = 4'194'304;
inline constexpr std::size_t kSignatureLimit = 1'024;
inline constexpr std::size_t kBundleLimit = 67'108'864;
inline constexpr std::string_view kCatalogPath = "/version/plugins/catalog.json";
inline constexpr std::string_view kCatalogSignaturePath = "/version/plugins/catalog.json.sig";

enum class RegistryErrorKind {
  ClientUnavailable,
  CatalogDownloadFailed,
  CatalogTooLarge,
  CatalogSignatureDownloadFailed,
  CatalogSignatureTooLarge,
  Signature,
  CatalogMalformed,
  CatalogSchemaUnsupported,
  PluginNotFound,
  BundleDownloadFailed,
  BundleTooLarge,
  BundleDigestMismatch,
  ArchiveMalformed,
  ArchiveUnsafePath,
  ArchiveNestedPath,
  ArchiveSymlink,
  ArchiveUnsupportedEntry,
  ArchiveEntryTooLarge,
  ArchiveTooLarge,
  ArchiveWriteFailed,
  ArchiveTaskFailed,
};

struct RegistryError {
  RegistryErrorKind kind;
  // With kind Signature only.
  signature::SignatureFailure signature = signature::SignatureFailure::NotTrusted;

  std::string_view code() const;
  std::string_view reason() const;
  // Hands the code to the store warnings; returns the reason sentence.
  std::string report() const;
  bool operator==(const RegistryError&) const = default;
};

struct CatalogEntry {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string publisher;
  bool official = false;
  std::uint64_t size_bytes = 0;
  std::string bundle_url;
  std::string bundle_sha256;
  std::vector<std::string> requirements;
  bool bundled = false;
  std::optional<std::string> homepage;
  bool operator==(const CatalogEntry&) const = default;
};

// The members in the order the page reads them.
nlohmann::ordered_json to_json(const CatalogEntry& entry);

// The host of QUORREL_RELEASE_STORAGE_URL (shared with the updater), lower case.
std::string release_storage_host();

// The one client of the module: 30 s per request, no redirects, no headers of
// its own. QUORREL_HTTP_CA_FILE replaces the trust store and
// QUORREL_HTTP_CONNECT_TO (rules separated by ",") maps host:port to another
// peer; the URL rules still see the configured host.
std::expected<std::shared_ptr<http::Client>, RegistryError> registry_client();

// The whole body, or failed_kind / too_large_kind.
boost::asio::awaitable<std::expected<std::string, RegistryError>> download_bytes(std::shared_ptr<http::Client> client,
                                                                                 std::string url, std::size_t max_bytes,
                                                                                 RegistryErrorKind failed_kind,
                                                                                 RegistryErrorKind too_large_kind);

// Verifies `signature_body` over `catalog` with the publisher key, then parses.
std::expected<std::vector<CatalogEntry>, RegistryError> verify_and_parse(std::string_view catalog,
                                                                         std::string_view signature_body);
// Verified bytes to the valid entries in file order.
std::expected<std::vector<CatalogEntry>, RegistryError> parse_catalog(std::string_view bytes);
bool is_valid_catalog_entry(const CatalogEntry& entry, std::string_view release_host);

boost::asio::awaitable<std::expected<std::vector<CatalogEntry>, RegistryError>> fetch_catalog();

// The shipped plugins.
struct ProvenanceEntry {
  std::string publisher;
  bool official = false;
  std::optional<std::string> homepage;
  std::vector<std::string> requirements;
};
struct ProvenanceDocument {
  std::map<std::string, ProvenanceEntry> plugins;
};
std::string default_publisher();
// The compiled-in document, parsed once.
const ProvenanceDocument& bundled_provenance();
// Empty document when the text does not parse.
ProvenanceDocument parse_provenance(std::string_view text);
// Bytes under the folder, links not followed; 0 when the walk fails.
std::uint64_t bundle_size_bytes(const std::filesystem::path& folder);
// `folder` is "resources/plugins"; none: the empty list.
std::vector<CatalogEntry> scan_bundled_plugins(const std::optional<std::filesystem::path>& folder);

// The command's answer from both sources: {"plugins": [...]} with
// "remoteError" when the remote failed and something was shipped; an error
// string when both are empty-handed. Ordered, as the page reads it.
std::expected<nlohmann::ordered_json, std::string> merge_catalog(
    const std::vector<CatalogEntry>& shipped, const std::expected<std::vector<CatalogEntry>, RegistryError>& remote);

}  // namespace app_lib::core::plugins::registry
