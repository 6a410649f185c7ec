/*
 * Builds an installable desktop extension in memory, writes it to the data folder and has it
 * opened. setup drives the rest: it fills the embedded manifest template with the port, token and
 * product address, takes the embedded relay program, draws the icon, zips the three and writes the
 * archive in one step. Only after the opener succeeds is the app marked as configured. The
 * builders report failure by an empty or missing result, which setup turns into an error code.
 */
#include "src/core/server/claude_desktop_bundle.h"

#include <png.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "platform/facts/facts.h"
#include "src/core/server/agent_setup.h"
#include "src/core/server/connections.h"
#include "src/lib/asset_table.h"

namespace app_lib::asset_table {
// Only declared here; the definition comes from the embedded asset table at link time.
const TableDescriptor& agent_files_table();
}  // namespace app_lib::asset_table

namespace app_lib::core::server::claude_desktop_bundle {

namespace fs = std::filesystem;
using commands::ExternalAgentSetupError;
using commands::setup_error;
using nlohmann::json;

namespace {

// Names the app both in the errors and in the registry, so the two stay in step.
constexpr std::string_view kApp = "claudeDesktop";
constexpr int kIconSize = 256;

// An unknown key gives an empty view, which the callers take as a missing payload. The view is
// used after the local lookup object is gone, so it relies on the bytes belonging to the table.
std::string_view embedded(std::string_view key) {
  asset_table::EmbeddedAssets files(asset_table::agent_files_table());
  auto bytes = files.get(key);
  if (!bytes) return {};
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::string product_url() { return platform::facts::env_or("QUORREL_PRODUCT_URL", "https://quorrel.app"); }

// One RFC 6901 reference token, unescaped.
std::string unescape_token(std::string_view token) {
  // The order of the two passes matters: "~1" is replaced before "~0". The token "~01" has no "~1"
  // in the first pass and becomes "~1" in the second, as it should; the other order would turn it
  // into "/".
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
      out += '/';
      ++i;
    } else {
      out += token[i];
    }
  }
  std::string final;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '~' && i + 1 < out.size() && out[i + 1] == '0') {
      final += '~';
      ++i;
    } else {
      final += out[i];
    }
  }
  return final;
}

void png_append(png_structp png, png_bytep data, png_size_t length) {
  // libpng hands over the encoded file in pieces, and each is appended to the vector registered
  // through png_set_write_fn.
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

}  // namespace

// Walks the pointer one token at a time and writes only at the very end, so every early return
// leaves the manifest untouched. "/a/b~1c/1" goes through member "a", member "b/c" and element 1.
// The empty pointer, which would mean the whole document, is refused.
bool replace_manifest_placeholder(json& manifest, std::string_view pointer, std::string_view placeholder,
                                  std::string_view replacement) {
  if (!pointer.starts_with('/')) return false;
  json* at = &manifest;
  std::string_view rest = pointer.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    std::string token = unescape_token(rest.substr(0, slash));
    if (at->is_array()) {
      if (token.empty() || !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
      }
      // At most nine digits keeps the number at or below 999999999, so std::stoul cannot overflow
      // even where unsigned long has 32 bits.
      if (token.size() > 9) return false;
      std::size_t index = std::stoul(token);
      if (index >= at->size()) return false;
      at = &(*at)[index];
    } else if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return false;
      at = &*it;
    } else {
      return false;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The whole string has to equal the placeholder. This catches a template whose layout has
  // changed, and a value that is already filled is not overwritten.
  if (!at->is_string() || at->get_ref<const std::string&>() != placeholder) return false;
  *at = std::string(replacement);
  return true;
}

std::optional<std::string> manifest_text(std::uint16_t port, std::string_view token, std::string_view url) {
  // With exceptions off, a missing or broken template yields a discarded value instead of a throw.
  json manifest = json::parse(embedded("/claude-desktop/manifest.json"), nullptr, /*allow_exceptions=*/false);
  if (manifest.is_discarded() || !manifest.is_object()) return std::nullopt;
  const std::pair<std::string_view, std::string_view> product[] = {
      {"/author/url", url}, {"/homepage", url}, {"/documentation", url}, {"/support", url}};
  for (const auto& [pointer, value] : product) {
    // One placeholder that is not found fails the whole manifest, so a half-filled one is never
    // returned.
    if (!replace_manifest_placeholder(manifest, pointer, "__QUORREL_PRODUCT_URL__", value)) return std::nullopt;
  }
  if (!replace_manifest_placeholder(manifest, "/server/mcp_config/env/QUORREL_MCP_URL", "__QUORREL_MCP_URL__",
                                    agent_setup::mcp_url(port)) ||
      !replace_manifest_placeholder(manifest, "/server/mcp_config/env/QUORREL_MCP_TOKEN", "__QUORREL_MCP_TOKEN__",
                                    token)) {
    return std::nullopt;
  }
  // nlohmann's objects keep their members sorted by name.
  return manifest.dump(2);
}

std::string_view relay_source() { return embedded("/claude-desktop/server/index.js"); }

std::vector<std::uint8_t> icon_png() {
  // The product mark: a rounded square in the product colour with a white
  // ring, drawn with soft edges.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kIconSize) * kIconSize * 4);
  const double radius = 56.0, half = kIconSize / 2.0;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      // The distance to a rounded square: the straight part reaches 72 pixels from the centre (128
      // - 56) and the corners curve beyond it. For pixel (0, 0), dx and dy are 55.5, the
      // hypotenuse is about 78.5 and outside about 22.5, so cover is 0 and the corner is
      // transparent.
      const double dx = std::max(std::abs(px - half) - (half - radius), 0.0);
      const double dy = std::max(std::abs(py - half) - (half - radius), 0.0);
      const double outside = std::hypot(dx, dy) - radius;
      // The clamp makes a ramp one pixel wide around the edge, from full cover at -0.5 to none at
      // 0.5, which gives the soft outline.
      const double cover = std::clamp(0.5 - outside, 0.0, 1.0);
      // The ring is centred on radius 64 and reaches 14 pixels to each side, so it runs from 50 to
      // 78.
      const double ring = std::abs(std::hypot(px - half, py - half) - 64.0) - 14.0;
      const double white = std::clamp(0.5 - ring, 0.0, 1.0);
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(0xDB + (255 - 0xDB) * white));
      p[1] = static_cast<std::uint8_t>(std::lround(0x58 + (255 - 0x58) * white));
      p[2] = static_cast<std::uint8_t>(std::lround(0x2C + (255 - 0x2C) * white));
      p[3] = static_cast<std::uint8_t>(std::lround(255 * cover));
    }
  }
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return {};
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this setjmp, which then returns non-zero. The branch
  // frees both structs and returns an empty vector, the sign of failure for setup.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, png_append, nullptr);
  png_set_IHDR(png, info, kIconSize, kIconSize, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < kIconSize; ++y) png_write_row(png, &rgba[static_cast<std::size_t>(y) * kIconSize * 4]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::optional<std::vector<std::uint8_t>> bundle_bytes(std::string_view manifest, std::string_view relay,
                                                      const std::vector<std::uint8_t>& icon) {
  zip_error_t error;
  zip_error_init(&error);
  // The archive is built in memory and written in one step by the caller.
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) return std::nullopt;
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    zip_source_free(buffer);
    return std::nullopt;
  }
  // The archive owns the source once opened, and closing it drops that reference. The extra one
  // taken here keeps the buffer alive so the finished bytes can be read back; each path below must
  // release it.
  zip_source_keep(buffer);
  struct Entry {
    const char* name;
    const void* data;
    std::size_t size;
    zip_int32_t method;
  };
  // The entries point into the caller's data without copying. libzip reads them only in zip_close,
  // so the arguments must live until then. The icon is stored because PNG data is already
  // deflated.
  const Entry entries[] = {
      {"manifest.json", manifest.data(), manifest.size(), ZIP_CM_DEFLATE},
      {"server/index.js", relay.data(), relay.size(), ZIP_CM_DEFLATE},
      {"icon.png", icon.data(), icon.size(), ZIP_CM_STORE},
  };
  bool ok = true;
  for (const auto& e : entries) {
    zip_source_t* source = zip_source_buffer(archive, e.data, e.size, 0);
    if (source == nullptr) {
      ok = false;
      break;
    }
    zip_int64_t index = zip_file_add(archive, e.name, source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // A source belongs to the archive only after zip_file_add succeeds; until then it has to be
      // freed here.
      zip_source_free(source);
      ok = false;
      break;
    }
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), e.method, 0) != 0) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    zip_discard(archive);
    zip_source_free(buffer);
    return std::nullopt;
  }
  // A failed zip_close leaves the archive open, so it still has to be discarded.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    zip_source_free(buffer);
    return std::nullopt;
  }
  std::optional<std::vector<std::uint8_t>> out;
  if (zip_source_open(buffer) == 0) {
    if (zip_source_seek(buffer, 0, SEEK_END) == 0) {
      zip_int64_t size = zip_source_tell(buffer);
      if (size >= 0 && zip_source_seek(buffer, 0, SEEK_SET) == 0) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
        // A short read leaves the result empty rather than returning a truncated archive.
        if (zip_source_read(buffer, bytes.data(), bytes.size()) == size) out = std::move(bytes);
      }
    }
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  return out;
}

std::expected<void, ExternalAgentSetupError> setup(const commands::SetupContext& context,
                                                   connections::ConnectionRegistry& registry,
                                                   const std::function<bool(const fs::path&)>& open) {
  auto manifest = manifest_text(context.port, context.token, product_url());
  // Both payloads are checked before the disk is touched, so a missing one leaves no folder or
  // file behind.
  if (!manifest || relay_source().empty()) return std::unexpected(setup_error(kApp, "extension_payload_missing"));
  const fs::path bundle = context.data_folder / kBundlePath;
  std::error_code ec;
  fs::create_directories(bundle.parent_path(), ec);
  if (ec) return std::unexpected(setup_error(kApp, "extension_write_failed"));
  auto icon = icon_png();
  auto bytes = icon.empty() ? std::nullopt : bundle_bytes(*manifest, relay_source(), icon);
  if (!bytes) return std::unexpected(setup_error(kApp, "extension_write_failed"));
  if (!commands::write_atomic(bundle, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
    return std::unexpected(setup_error(kApp, "extension_write_failed"));
  }
  // When opening fails, the written bundle stays on disk but the app is not marked. Calling setup
  // again replaces the file and tries once more.
  if (!open(bundle)) return std::unexpected(setup_error(kApp, "extension_open_failed"));
  if (!registry.mark_configured(kApp)) return std::unexpected(setup_error(kApp, "connection_state_unavailable"));
  return {};
}

}  // namespace app_lib::core::server::claude_desktop_bundle
