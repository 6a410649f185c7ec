#pragma once
// The custom URI scheme that serves the embedded asset table to the webview
// under the application's page origin ("app://localhost"). HTML documents get
// the content-security policy of the configuration with fresh nonces and the
// table's script hashes.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop/app.h"

namespace platform::desktop {

// The placeholders a page writes where the framework puts its nonces.
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUORREL_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUORREL_STYLE_NONCE__";

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // The bytes of the entry with this key ("/index.html"), as a view.
  virtual std::optional<std::span<const std::uint8_t>> get(std::string_view key) const = 0;
  // Script hashes for an HTML document: the table's hash list followed by the
  // document's own list.
  virtual std::vector<std::string> csp_hashes(std::string_view key) const {
    (void)key;
    return {};
  }
  virtual std::vector<std::string> style_hashes(std::string_view key) const {
    (void)key;
    return {};
  }
  virtual void for_each(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn) const = 0;
};

// An in-memory table for tests and for the built-in page.
class MemoryAssets final : public AssetProvider {
 public:
  MemoryAssets& add(std::string key, std::string content);
  MemoryAssets& hashes(std::string key, std::vector<std::string> hashes);
  std::optional<std::span<const std::uint8_t>> get(std::string_view key) const override;
  std::vector<std::string> csp_hashes(std::string_view key) const override;
  void for_each(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn) const override;

 private:
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> entries_;
  std::vector<std::pair<std::string, std::vector<std::string>>> hashes_;
};

// The page shown until the application embeds its own interface.
const AssetProvider& builtin_assets();

struct AssetResponse {
  int status = 200;
  std::string key;  // the entry that answered
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> owned;  // HTML documents, edited for nonces
  std::span<const std::uint8_t> body;
  std::span<const std::uint8_t> bytes() const { return owned.empty() ? body : std::span<const std::uint8_t>(owned); }
};

// Told of every key a request looked up in vain and the key tried next, in
// order; set once at start-up (the application logs them at debug).
using AssetMissNotice = std::function<void(std::string_view missing, std::string_view fallback)>;
void set_asset_miss_notice(AssetMissNotice notice);

// Answers one request of the webview under the page origin. Every request is
// answered: a path that names nothing gets the entry document.
AssetResponse serve_asset(const AssetProvider& assets, const std::vector<CspDirective>& csp, std::string_view url);

// "name src1 src2; name2 ..." in the directives' order.
std::string render_csp(const std::vector<CspDirective>& csp);
std::string content_type_for(std::string_view key);
// Percent-decoding: each "%" with two hex digits becomes its byte; a "%"
// without them stays as it is, as browsers and URL libraries read it.
std::string percent_decode(std::string_view in);
// Percent-decoding; bytes that do not form UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view in);

}  // namespace platform::desktop
