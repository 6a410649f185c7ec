/*
 * Builds the list of installable plugins from two sources: folders shipped with the application
 * and a signed catalog fetched over HTTPS. fetch_catalog downloads the catalog and its signature
 * side by side, then passes both to verify_and_parse, which lets parse_catalog run only after the
 * signature matches. scan_bundled_plugins reads manifests from disk and takes publisher facts from
 * a compiled-in text, and merge_catalog joins the two lists with shipped entries first. Failures
 * travel as RegistryError values until report turns one into a warning code and a sentence. The
 * HTTP client and the parsed provenance text are shared, and both are built on first use.
 */
#include "src/core/plugins/registry.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "platform/json/json_reader.h"
#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/ascii.h"
#include "src/core/log.h"
#include "src/core/plugins.h"
#include "src/core/runtime.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"

namespace app_lib::core::plugins::registry {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using nlohmann::json;
using SF = signature::SignatureFailure;

namespace {

constexpr std::string_view kDefaultReleaseStorageUrl = "https://releases.quorrel.app";

// Stated by the maker, never read from a plugin's own files: a plugin cannot
// give itself the official badge.
constexpr std::string_view kProvenanceText = R"json({
  "_comment": [
    "Who publishes each plugin shipped with the application, and what it needs.",
    "The catalog publisher writes the same statements into the signed catalog."
  ],
  "plugins": {
    "blenderkit": {"publisher": "Quorrel", "official": true, "homepage": "https://www.blenderkit.com", "requirements": ["Blender 4.2+"]},
    "polyhaven": {"publisher": "Quorrel", "official": true, "homepage": "https://polyhaven.com", "requirements": ["Blender 4.2+"]},
    "ambientcg": {"publisher": "Quorrel", "official": true, "homepage": "https://ambientcg.com", "requirements": ["Blender 4.2+"]},
    "renderqueue": {"publisher": "Quorrel", "official": true, "homepage": null, "requirements": ["Blender 4.2+"]},
    "roblox": {"publisher": "Quorrel", "official": true, "homepage": "https://www.roblox.com", "requirements": ["Blender 4.2+", "A connected Roblox account"]},
    "robloxstudio": {"publisher": "Quorrel", "official": true, "homepage": "https://create.roblox.com/docs/studio/mcp", "requirements": ["Roblox Studio (latest)"]},
    "imagegenerator": {"publisher": "Quorrel", "official": true, "homepage": null, "requirements": []},
    "videogenerator": {"publisher": "Quorrel", "official": true, "homepage": null, "requirements": []}
  }
})json";

std::string lower(std::string_view s) { return platform::text::to_ascii_lower(s); }

// One open that neither follows a link nor waits on a FIFO, within the manifest's limit.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = platform::facts::read_small_file(path, kManifestLimit, platform::facts::LastLink::refuse);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// An empty array passes, because all_of holds for no elements, so "requirements": [] is a valid
// list.
bool is_string_list(const json& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
}

// Call it after is_string_list has accepted the value: get<std::string> throws on an element of
// another type.
std::vector<std::string> string_list(const json& v) {
  std::vector<std::string> out;
  for (const json& e : v) out.push_back(e.get<std::string>());
  return out;
}

// A catalog element read as an entry: an object by key or an array by
// position (without "bundled"); anything else reads as no entry.
std::optional<CatalogEntry> read_entry(const json& v) {
  // The order here is the position in the array form, and the index numbers below refer to it, so
  // a new or moved field means changing those numbers too. "bundled" is not looked up, which
  // leaves it false for a remote entry whatever the catalog says.
  static constexpr std::string_view kFields[] = {"id",           "name",         "version",   "description",
                                                 "publisher",    "official",     "sizeBytes", "bundleUrl",
                                                 "bundleSha256", "requirements", "homepage"};
  // The first ten fields must be present and homepage alone may be missing. An array of 10 or 11
  // elements can therefore be an entry, while one of 9 or 12 is refused.
  constexpr std::size_t kRequired = 10;
  // Borrowed pointers into v, with null for an absent field. Both input forms fill the same table,
  // so the type checks below are written once.
  std::vector<const json*> at(std::size(kFields), nullptr);
  if (v.is_object()) {
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
      auto it = v.find(kFields[i]);
      if (it != v.end()) at[i] = &*it;
    }
  } else if (v.is_array()) {
    if (v.size() < kRequired || v.size() > std::size(kFields)) return std::nullopt;
    for (std::size_t i = 0; i < v.size(); ++i) at[i] = &v[i];
  } else {
    return std::nullopt;
  }
  // Past this loop the slots 0 to 9 can be dereferenced without a null test; slot 10 still needs
  // one.
  for (std::size_t i = 0; i < kRequired; ++i) {
    if (at[i] == nullptr) return std::nullopt;
  }
  for (std::size_t i : {0, 1, 2, 3, 4, 7, 8}) {
    if (!at[i]->is_string()) return std::nullopt;
  }
  // The JSON parser stores a non-negative integer as unsigned, so 0 and 2048 pass for sizeBytes,
  // while -1 and 2048.0 make the whole entry unreadable.
  if (!at[5]->is_boolean() || !at[6]->is_number_unsigned() || !is_string_list(*at[9])) return std::nullopt;
  // A null homepage counts as an absent one, but a number or an object there rejects the entry.
  if (at[10] != nullptr && !at[10]->is_null() && !at[10]->is_string()) return std::nullopt;
  CatalogEntry e;
  e.id = at[0]->get<std::string>();
  e.name = at[1]->get<std::string>();
  e.version = at[2]->get<std::string>();
  e.description = at[3]->get<std::string>();
  e.publisher = at[4]->get<std::string>();
  e.official = at[5]->get<bool>();
  e.size_bytes = at[6]->get<std::uint64_t>();
  e.bundle_url = at[7]->get<std::string>();
  e.bundle_sha256 = at[8]->get<std::string>();
  e.requirements = string_list(*at[9]);
  if (at[10] != nullptr && at[10]->is_string()) e.homepage = at[10]->get<std::string>();
  return e;
}

// Thrown out of the parser callback to abandon the parse, and caught again at the end of
// parse_catalog_value.
struct Malformed {};

// Parses the catalog text. A key given twice in the top-level object makes
// the document malformed; one given twice anywhere inside an element of the
// entry array turns that element into null, which reads as no entry, so one
// bad entry never costs the others.
std::optional<json> parse_catalog_value(std::string_view text) {
  // One frame for each object or array still open, innermost last. The frames are needed because
  // the finished tree holds one value per key, so a repeated key can be seen only while the keys
  // arrive.
  struct Frame {
    bool is_object = false;
    bool is_entries = false;  // the array of entries
    bool is_entry = false;    // an element of it
    bool duplicate = false;   // a key twice here or below, inside an entry
    std::size_t index = 0;    // next element index (arrays)
    std::string key;          // current key (objects)
    std::set<std::string> seen;
  };
  std::vector<Frame> stack;
  // Runs before the new frame is pushed, so stack.back() is still the parent. A stack of size 1
  // here means that the parent is the root of the document.
  auto begin_child = [&](bool object) {
    Frame f;
    f.is_object = object;
    if (!stack.empty()) {
      Frame& parent = stack.back();
      if (parent.is_entries) f.is_entry = true;
      if (stack.size() == 1) {
        // Finds the entry array in both document forms: under the key "plugins", or as the second
        // element. For [1, [{...}]] the scalar 1 raises the root's index to 1, and the array that
        // opens next matches.
        f.is_entries = parent.is_object ? parent.key == "plugins" : parent.index == 1;
        f.is_entries = f.is_entries && !object;
      }
      // Must come after the test above, which needs the position of this child and not of the next
      // one.
      if (!parent.is_object) ++parent.index;
    }
    stack.push_back(std::move(f));
  };
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    using E = json::parse_event_t;
    switch (ev) {
      case E::object_start: begin_child(true); break;
      case E::array_start: begin_child(false); break;
      case E::key: {
        Frame& top = stack.back();
        top.key = parsed.get<std::string>();
        if (!top.seen.insert(top.key).second) {
          // With one open frame the key belongs to the root. No single entry can be blamed for a
          // repeat there, so the whole document is given up.
          if (stack.size() == 1) throw Malformed{};
          top.duplicate = true;
        }
        break;
      }
      case E::value:
        // Scalars alone arrive as this event; nested objects and arrays are counted in
        // begin_child. The stack is empty when the whole document is one scalar.
        if (!stack.empty() && !stack.back().is_object) ++stack.back().index;
        break;
      case E::object_end:
      case E::array_end: {
        // The frame is taken off first, so that stack.back() below is the parent, or the stack is
        // empty after the root closes.
        Frame done = std::move(stack.back());
        stack.pop_back();
        // The mark climbs one level at each closing bracket until it reaches an entry. In {"id":
        // "a", "x": {"k": 1, "k": 2}} the inner object marks its parent, and the parent, being the
        // entry, becomes null. A repeat outside the entries climbs to the root frame and ends
        // there without effect.
        if (done.duplicate) {
          if (done.is_entry) {
            parsed = nullptr;
          } else if (!stack.empty()) {
            stack.back().duplicate = true;
          }
        }
        break;
      }
    }
    return true;
  };
  try {
    auto parsed = platform::json::parse(text, cb);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  } catch (const Malformed&) {
    return std::nullopt;
  }
}

// Upper-case digits are refused and not converted, so a digest has exactly one accepted spelling.
bool is_lower_hex_64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A fixed ASCII set that does not depend on the locale and is defined for negative char values,
// which std::isspace is not.
bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and must not outlive it. Text made of spaces alone
// gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_trim_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trim_space(s.back())) s.remove_suffix(1);
  return s;
}

// Adds up file sizes by recursion; one failure anywhere makes the whole result empty instead of a
// partial sum. symlink_status looks at the link itself, so a link counts 0 and a link back to a
// parent folder cannot cause endless recursion. A folder with a 100-byte file, a link and a
// subfolder holding 50 bytes gives 150.
std::optional<std::uint64_t> visit(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return std::nullopt;
  if (fs::is_symlink(st)) return 0;
  if (fs::is_regular_file(st)) {
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(size);
  }
  // FIFOs, sockets and devices count as 0 and are not opened.
  if (!fs::is_directory(st)) return 0;
  fs::directory_iterator it(path, ec);
  if (ec) return std::nullopt;
  std::uint64_t total = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    auto child = visit(it->path());
    // The room left is compared before the addition, because an unsigned sum would wrap silently
    // to a small number.
    if (!child || *child > std::numeric_limits<std::uint64_t>::max() - total) return std::nullopt;
    total += *child;
  }
  // A failed increment also moves the iterator to the end, so the loop stops as if it were
  // finished. Only ec tells that case from a complete walk.
  if (ec) return std::nullopt;
  return total;
}

struct BundledManifest {
  std::string id, name, version, description;
};

// All four fields must be present and be strings, or the manifest is refused as a whole. Empty
// strings pass here, and other keys in the manifest are ignored.
std::optional<BundledManifest> parse_bundled_manifest(std::string_view text) {
  auto v = strict_json::parse_top_level_all_unique(text);
  if (!v || !v->is_object()) return std::nullopt;
  BundledManifest m;
  // Pairs each key with the member it fills, so one loop body does both the check and the copy.
  for (auto [key, out] : {std::pair{"id", &m.id}, std::pair{"name", &m.name}, std::pair{"version", &m.version},
                          std::pair{"description", &m.description}}) {
    auto it = v->find(key);
    if (it == v->end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return m;
}

}  // namespace

// The returned views point at string literals and stay valid for the life of the program. The
// switch has no default, which lets a compiler warn when a new kind is not handled; the last
// return covers values outside the enumerators.
std::string_view RegistryError::code() const {
  switch (kind) {
    case RegistryErrorKind::ClientUnavailable: return "registry_client_unavailable";
    case RegistryErrorKind::CatalogDownloadFailed: return "catalog_download_failed";
    case RegistryErrorKind::CatalogTooLarge: return "catalog_too_large";
    case RegistryErrorKind::CatalogSignatureDownloadFailed: return "catalog_signature_download_failed";
    case RegistryErrorKind::CatalogSignatureTooLarge: return "catalog_signature_too_large";
    case RegistryErrorKind::Signature:
      // The signature member is read for this kind alone. Text that cannot be read as a signature
      // is reported as malformed, while a readable one that does not fit is invalid. For example,
      // kind Signature with KeyUnusable gives "publisher_key_unusable".
      switch (signature) {
        case SF::NotSigned:
        case SF::Unreadable: return "catalog_signature_malformed";
        case SF::FilesDoNotMatch:
        case SF::NotTrusted:
        case SF::FileNotCovered: return "catalog_signature_invalid";
        case SF::KeyUnusable: return "publisher_key_unusable";
      }
      return "catalog_signature_invalid";
    case RegistryErrorKind::CatalogMalformed: return "catalog_malformed";
    case RegistryErrorKind::CatalogSchemaUnsupported: return "catalog_schema_unsupported";
    case RegistryErrorKind::PluginNotFound: return "registry_plugin_not_found";
    case RegistryErrorKind::BundleDownloadFailed: return "registry_bundle_download_failed";
    case RegistryErrorKind::BundleTooLarge: return "registry_bundle_too_large";
    case RegistryErrorKind::BundleDigestMismatch: return "registry_bundle_digest_mismatch";
    case RegistryErrorKind::ArchiveMalformed: return "registry_archive_malformed";
    case RegistryErrorKind::ArchiveUnsafePath: return "registry_archive_unsafe_path";
    case RegistryErrorKind::ArchiveNestedPath: return "registry_archive_nested_path";
    case RegistryErrorKind::ArchiveSymlink: return "registry_archive_symlink";
    case RegistryErrorKind::ArchiveUnsupportedEntry: return "registry_archive_unsupported_entry";
    case RegistryErrorKind::ArchiveEntryTooLarge: return "registry_archive_entry_too_large";
    case RegistryErrorKind::ArchiveTooLarge: return "registry_archive_too_large";
    case RegistryErrorKind::ArchiveWriteFailed: return "registry_archive_write_failed";
    case RegistryErrorKind::ArchiveTaskFailed: return "registry_archive_task_failed";
  }
  return "registry_client_unavailable";
}

// Coarser than code(): several kinds share one sentence, for example the four about archive
// entries, and the code keeps them apart in the warnings.
std::string_view RegistryError::reason() const {
  switch (kind) {
    case RegistryErrorKind::ClientUnavailable: return "The plugin registry is unavailable.";
    case RegistryErrorKind::CatalogDownloadFailed:
    case RegistryErrorKind::CatalogSignatureDownloadFailed: return "The plugin catalog could not be downloaded.";
    case RegistryErrorKind::CatalogTooLarge:
    case RegistryErrorKind::CatalogSignatureTooLarge: return "The plugin catalog response is too large.";
    case RegistryErrorKind::Signature:
      // KeyUnusable has its own sentence because the cause lies in this build and not in the
      // catalog.
      return signature == SF::KeyUnusable ? "This build cannot verify the plugin catalog."
                                          : "The plugin catalog is not signed by a trusted publisher.";
    case RegistryErrorKind::CatalogMalformed: return "The plugin catalog is unreadable.";
    case RegistryErrorKind::CatalogSchemaUnsupported: return "This plugin catalog requires a newer app version.";
    case RegistryErrorKind::PluginNotFound: return "That plugin is not available in the catalog.";
    case RegistryErrorKind::BundleDownloadFailed: return "The plugin bundle could not be downloaded.";
    case RegistryErrorKind::BundleTooLarge: return "The plugin bundle is too large.";
    case RegistryErrorKind::BundleDigestMismatch: return "The plugin bundle does not match the signed catalog.";
    case RegistryErrorKind::ArchiveMalformed: return "The plugin bundle archive is unreadable.";
    case RegistryErrorKind::ArchiveUnsafePath:
    case RegistryErrorKind::ArchiveNestedPath:
    case RegistryErrorKind::ArchiveSymlink:
    case RegistryErrorKind::ArchiveUnsupportedEntry: return "The plugin bundle archive contains an unsafe entry.";
    case RegistryErrorKind::ArchiveEntryTooLarge:
    case RegistryErrorKind::ArchiveTooLarge: return "The plugin bundle expands beyond the allowed size.";
    case RegistryErrorKind::ArchiveWriteFailed:
    case RegistryErrorKind::ArchiveTaskFailed: return "The plugin bundle could not be unpacked safely.";
  }
  return "The plugin registry is unavailable.";
}

// Has a side effect: each call hands over another warning, so call it once per failure, as
// merge_catalog does.
std::string RegistryError::report() const {
  capture_store_warning(code(), std::nullopt);
  return std::string(reason());
}

// A shipped entry still carries bundleUrl and bundleSha256, as empty strings, since
// scan_bundled_plugins leaves them unset.
nlohmann::ordered_json to_json(const CatalogEntry& e) {
  nlohmann::ordered_json out = {{"id", e.id},
                                {"name", e.name},
                                {"version", e.version},
                                {"description", e.description},
                                {"publisher", e.publisher},
                                {"official", e.official},
                                {"sizeBytes", e.size_bytes},
                                {"bundleUrl", e.bundle_url},
                                {"bundleSha256", e.bundle_sha256},
                                {"requirements", e.requirements},
                                {"bundled", e.bundled}};
  // An absent homepage leaves the key out; it is not written as null.
  if (e.homepage) out["homepage"] = *e.homepage;
  return out;
}

// Only the host survives: scheme, port and path of the setting are dropped. An unusable setting
// gives an empty string, which is_valid_catalog_entry matches with no bundle, so no catalog entry
// can pass.
std::string release_storage_host() {
  const std::string url =
      platform::facts::env_or("QUORREL_RELEASE_STORAGE_URL", std::string(kDefaultReleaseStorageUrl));
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority()) return {};
  return lower(parsed->host());
}

std::expected<std::shared_ptr<http::Client>, RegistryError> registry_client() {
  // Built once; a failed build stays failed for the process. Never destroyed,
  // like the runtime its transfers run on.
  static const std::shared_ptr<http::Client>* client = [] {
    http::ClientOptions options;
    options.user_agent.clear();  // curl sends no User-Agent for an empty one
    options.timeouts.total = std::chrono::seconds(30);
    options.timeouts.headers = std::chrono::seconds(30);
    options.timeouts.idle = std::chrono::seconds(30);
    options.timeouts.connect = std::chrono::seconds(30);
    std::shared_ptr<http::Client> built;
    // A CA file that is named but cannot be read ends the build with a null client. Falling back
    // to the default trust store would hide the wrong setting.
    if (std::string ca = platform::facts::env_or("QUORREL_HTTP_CA_FILE", ""); !ca.empty()) {
      if (::access(ca.c_str(), R_OK) != 0)
        return platform::lifetime::keep_until_exit<std::shared_ptr<http::Client>>(built);
      options.ca_file = std::move(ca);
    }
    std::string rules = platform::facts::env_or("QUORREL_HTTP_CONNECT_TO", "");
    // The comma position becomes the end of the text when none is left, and start then moves past
    // it and stops the loop. "a, ,b" yields the rules "a" and "b"; an empty setting runs the loop
    // once and adds nothing.
    for (std::size_t start = 0; start <= rules.size();) {
      std::size_t comma = rules.find(',', start);
      if (comma == std::string::npos) comma = rules.size();
      if (std::string_view rule = trim(std::string_view(rules).substr(start, comma - start)); !rule.empty()) {
        options.connect_to.emplace_back(rule);
      }
      start = comma + 1;
    }
    built = http::Client::create(async_runtime().executor(), std::move(options));
    return platform::lifetime::keep_until_exit<std::shared_ptr<http::Client>>(std::move(built));
  }();
  // The null pointer from a failed build becomes the same ClientUnavailable error on every call.
  if (!*client) return std::unexpected(RegistryError{RegistryErrorKind::ClientUnavailable});
  return *client;
}

// A coroutine, so its parameters are taken by value: they live in its frame and stay valid while
// it is suspended.
awaitable<std::expected<std::string, RegistryError>> download_bytes(std::shared_ptr<http::Client> client,
                                                                    std::string url, std::size_t max_bytes,
                                                                    RegistryErrorKind failed_kind,
                                                                    RegistryErrorKind too_large_kind) {
  struct Verdict {
    bool too_large = false;
  };
  // The callback moves away with the request, so it shares the verdict with this coroutine by
  // shared_ptr and not through a reference to a local.
  auto verdict = std::make_shared<Verdict>();
  http::Request request;
  request.method = "GET";
  // Copied and not moved, because the log line below still needs the address.
  request.url = url;
  request.accept_encoding = false;
  request.follow_redirects = false;
  request.on_head = [verdict, max_bytes](const http::Response& head) {
    if (head.status < 200 || head.status > 299) return false;
    // Lets an oversized body be refused before it is read. With max_bytes 1024, a length of "2048"
    // is too large, and so is a number beyond 64 bits. Text that is no number is passed over here,
    // leaving the limit given to async_send to decide.
    if (auto length = head.header("content-length")) {
      std::uint64_t announced = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
      if (ec == std::errc::result_out_of_range || (ec == std::errc() && announced > max_bytes)) {
        verdict->too_large = true;
        return false;
      }
    }
    return true;
  };
  http::Result result =
      co_await client->async_send(std::move(request), http::BodyLimit::kept(max_bytes), boost::asio::use_awaitable);
  // Asked before the result is looked at, because a transfer refused in on_head would otherwise be
  // reported under failed_kind.
  if (verdict->too_large) co_return std::unexpected(RegistryError{too_large_kind});
  if (!result) {
    // The page gets the kind alone: the log keeps what ended the download.
    log::warn(kLogTarget, "[plugins] download of {} failed: {}", url, result.error().message);
    // Covers a body that passes the limit without having announced it.
    if (result.error().code == http::HttpError::TooLarge) co_return std::unexpected(RegistryError{too_large_kind});
    co_return std::unexpected(RegistryError{failed_kind});
  }
  // Repeats the status test on the finished response, so a redirect or an error page cannot be
  // returned as a body.
  if (result->status < 200 || result->status > 299) co_return std::unexpected(RegistryError{failed_kind});
  co_return std::move(result->body);
}

// The order of the steps decides which failure is reported: an unusable key is named even when the
// signature text is malformed too. Spaces are trimmed from the signature alone. The catalog is
// verified byte for byte as received, so it must not be trimmed or re-encoded on the way here.
std::expected<std::vector<CatalogEntry>, RegistryError> verify_and_parse(std::string_view catalog,
                                                                         std::string_view signature_body) {
  auto signature_failure = [](SF f) { return std::unexpected(RegistryError{RegistryErrorKind::Signature, f}); };
  if (!utf8::valid(signature_body)) return signature_failure(SF::Unreadable);
  const std::string_view text = trim(signature_body);
  auto key = signature::publisher_key();
  if (!key) return signature_failure(SF::KeyUnusable);
  auto sig = signature::parse_signature_hex(text);
  if (!sig) return signature_failure(SF::Unreadable);
  if (!signature::verify_detached(*key, catalog, *sig)) return signature_failure(SF::NotTrusted);
  return parse_catalog(catalog);
}

// Accepts an object with schemaVersion and plugins, or an array of exactly these two in that
// order. Problems with the document itself are errors, but a bad entry is merely left out, so
// success with an empty list is possible.
std::expected<std::vector<CatalogEntry>, RegistryError> parse_catalog(std::string_view bytes) {
  const RegistryError malformed{RegistryErrorKind::CatalogMalformed};
  auto doc = parse_catalog_value(bytes);
  if (!doc) return std::unexpected(malformed);
  const json* schema = nullptr;
  const json* plugins = nullptr;
  if (doc->is_object()) {
    auto s = doc->find("schemaVersion");
    auto p = doc->find("plugins");
    if (s == doc->end() || p == doc->end()) return std::unexpected(malformed);
    schema = &*s;
    plugins = &*p;
  } else if (doc->is_array() && doc->size() == 2) {
    // These positions must agree with the index test in parse_catalog_value, which looks for the
    // entries in the second element.
    schema = &(*doc)[0];
    plugins = &(*doc)[1];
  } else {
    return std::unexpected(malformed);
  }
  // The version must be an integer that fits in 32 bits before it is compared. So 2 is reported as
  // unsupported below, while -1, "1" and 4294967296 are malformed.
  if (!schema->is_number_unsigned() || schema->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max() ||
      !plugins->is_array()) {
    return std::unexpected(malformed);
  }
  if (schema->get<std::uint64_t>() != 1)
    return std::unexpected(RegistryError{RegistryErrorKind::CatalogSchemaUnsupported});
  // Read once per parse, so every entry is measured against the same host.
  const std::string host = release_storage_host();
  std::vector<CatalogEntry> out;
  for (const json& element : *plugins) {
    auto entry = read_entry(element);
    // Repeated ids are kept here; merge_catalog later takes the first of them.
    if (entry && is_valid_catalog_entry(*entry, host)) out.push_back(std::move(*entry));
  }
  return out;
}

// The caller passes release_host in lower case, as release_storage_host returns it; only the host
// from the entry is lowered here.
bool is_valid_catalog_entry(const CatalogEntry& e, std::string_view release_host) {
  if (!is_valid_plugin_id(e.id) || !is_lower_hex_64(e.bundle_sha256)) return false;
  auto bundle = boost::urls::parse_absolute_uri(e.bundle_url);
  if (!bundle || lower(bundle->scheme()) != "https" || !bundle->has_authority()) return false;
  // The empty test comes first so that a missing host setting refuses the entry instead of
  // matching a URL with an empty host.
  if (release_host.empty() || lower(bundle->host()) != release_host) return false;
  // An explicit port is accepted if it is the HTTPS default: 443 passes and 8443 does not.
  if (bundle->has_port() && !(bundle->port() == "443" || bundle->port_number() == 443)) return false;
  // A bare "@" with nothing before it passes, but a user name or a password part, even an empty
  // one after a colon, refuses the entry.
  if (bundle->has_userinfo() && (!bundle->user().empty() || bundle->has_password())) return false;
  // An absent homepage is fine, but a bad one drops the whole entry. It may be on any host and
  // port, unlike the bundle.
  if (e.homepage) {
    auto home = boost::urls::parse_absolute_uri(*e.homepage);
    if (!home || lower(home->scheme()) != "https" || !home->has_authority() || home->host().empty()) return false;
    if (home->has_userinfo() && (!home->user().empty() || home->has_password())) return false;
  }
  return true;
}

awaitable<std::expected<std::vector<CatalogEntry>, RegistryError>> fetch_catalog() {
  using namespace boost::asio::experimental::awaitable_operators;
  auto client = registry_client();
  if (!client) co_return std::unexpected(client.error());
  // The scheme is fixed here, so the catalog is requested over HTTPS even if the setting names
  // another scheme.
  const std::string base = "https://" + release_storage_host();
  // Operator && runs both downloads concurrently and waits for both. Their failures are returned
  // as values and not thrown, so one failing does not cancel the other.
  auto both = co_await (download_bytes(*client, base + std::string(kCatalogPath), kCatalogLimit,
                                       RegistryErrorKind::CatalogDownloadFailed, RegistryErrorKind::CatalogTooLarge) &&
                        download_bytes(*client, base + std::string(kCatalogSignaturePath), kSignatureLimit,
                                       RegistryErrorKind::CatalogSignatureDownloadFailed,
                                       RegistryErrorKind::CatalogSignatureTooLarge));
  auto& [catalog, sig] = both;
  // When both downloads fail, the catalog's error is the one passed on.
  if (!catalog) co_return std::unexpected(catalog.error());
  if (!sig) co_return std::unexpected(sig.error());
  co_return verify_and_parse(*catalog, *sig);
}

std::string default_publisher() { return "Unknown"; }

// All or nothing: a field of the wrong type in one plugin gives an empty document, not a partly
// filled one. A missing field is no error and keeps its default, such as official = false, and
// unknown keys such as "_comment" are ignored.
ProvenanceDocument parse_provenance(std::string_view text) {
  auto v = strict_json::parse(text);
  if (!v || !v->is_object()) return {};
  ProvenanceDocument doc;
  auto plugins = v->find("plugins");
  if (plugins == v->end()) return doc;
  if (!plugins->is_object()) return {};
  for (auto it = plugins->begin(); it != plugins->end(); ++it) {
    const json& e = it.value();
    if (!e.is_object()) return {};
    ProvenanceEntry entry{.publisher = default_publisher()};
    if (auto p = e.find("publisher"); p != e.end()) {
      if (!p->is_string()) return {};
      entry.publisher = p->get<std::string>();
    }
    if (auto o = e.find("official"); o != e.end()) {
      if (!o->is_boolean()) return {};
      entry.official = o->get<bool>();
    }
    // Null is accepted for homepage and means none; a null in one of the other fields fails its
    // type test.
    if (auto h = e.find("homepage"); h != e.end() && !h->is_null()) {
      if (!h->is_string()) return {};
      entry.homepage = h->get<std::string>();
    }
    if (auto r = e.find("requirements"); r != e.end()) {
      if (!is_string_list(*r)) return {};
      entry.requirements = string_list(*r);
    }
    doc.plugins[it.key()] = std::move(entry);
  }
  return doc;
}

// The returned reference stays valid until the process ends, so callers may hold on to it.
const ProvenanceDocument& bundled_provenance() {
  static auto& doc = *platform::lifetime::keep_until_exit<const ProvenanceDocument>(parse_provenance(kProvenanceText));
  return doc;
}

// A result of 0 can mean a failed walk as well as a folder without content.
std::uint64_t bundle_size_bytes(const fs::path& folder) { return visit(folder).value_or(0); }

// A folder that does not qualify is skipped without an error, so one broken plugin does not hide
// the others. No folder, or one that cannot be opened, gives an empty list.
std::vector<CatalogEntry> scan_bundled_plugins(const std::optional<fs::path>& folder) {
  std::vector<CatalogEntry> out;
  if (!folder) return out;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return out;
  std::vector<fs::path> dirs;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code st_ec;
    // Looks at the link itself, so a link to a plugin folder is not listed.
    const fs::file_status st = it->symlink_status(st_ec);
    if (!st_ec && fs::is_directory(st)) dirs.push_back(it->path());
  }
  // Directory iteration has no defined order. Sorting by the bytes of the name makes the list
  // repeatable, with upper-case ASCII before lower case.
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const fs::path& dir : dirs) {
    const std::string name = dir.filename().native();
    // The name ends up as the id in JSON output, and the JSON library throws when it writes
    // invalid UTF-8.
    if (!utf8::valid(name) || !is_valid_plugin_id(name)) continue;
    const fs::path manifest_path = dir / kManifestFile;
    std::error_code mec;
    // The status call runs before mec is read, since || evaluates from left to right.
    if (!fs::is_regular_file(fs::symlink_status(manifest_path, mec)) || mec) continue;
    auto text = read_text(manifest_path);
    if (!text || !utf8::valid(*text)) continue;
    auto manifest = parse_bundled_manifest(*text);
    // The id must equal the folder name. This keeps ids unique within the list and makes the
    // provenance lookup by name below fit the entry.
    if (!manifest || manifest->id != name) continue;
    CatalogEntry e{.id = manifest->id,
                   .name = manifest->name,
                   .version = manifest->version,
                   .description = manifest->description,
                   .publisher = default_publisher(),
                   .size_bytes = bundle_size_bytes(dir),
                   .bundled = true};
    const auto& provenance = bundled_provenance().plugins;
    // The only place where a shipped entry can become official. Without a provenance entry it
    // keeps the default publisher and no requirements.
    if (auto p = provenance.find(name); p != provenance.end()) {
      e.publisher = p->second.publisher;
      e.official = p->second.official;
      e.requirements = p->second.requirements;
      e.homepage = p->second.homepage;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<nlohmann::ordered_json, std::string> merge_catalog(
    const std::vector<CatalogEntry>& shipped, const std::expected<std::vector<CatalogEntry>, RegistryError>& remote) {
  auto plugins = nlohmann::ordered_json::array();
  // Shared by both loops, so a shipped plugin wins over a remote one with the same id. If
  // "polyhaven" is shipped as 1.0 and the catalog offers 1.2, the answer lists 1.0.
  std::set<std::string> ids;
  for (const CatalogEntry& e : shipped) {
    if (ids.insert(e.id).second) plugins.push_back(to_json(e));
  }
  if (!remote) {
    // Called before the test for shipped plugins, so the warning is recorded whether the answer is
    // a list or an error.
    std::string reason = remote.error().report();
    if (shipped.empty()) return std::unexpected(std::move(reason));
    return nlohmann::ordered_json{{"plugins", std::move(plugins)}, {"remoteError", std::move(reason)}};
  }
  for (const CatalogEntry& e : *remote) {
    if (ids.insert(e.id).second) plugins.push_back(to_json(e));
  }
  // A remote list that arrived but is empty is a success, even with nothing shipped: the answer is
  // then an empty "plugins" array without "remoteError".
  return nlohmann::ordered_json{{"plugins", std::move(plugins)}};
}

}  // namespace app_lib::core::plugins::registry
