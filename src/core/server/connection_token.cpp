/*
 * Keeps one secret in a file under the data folder and compares presented values with it. Reading
 * turns whatever is unusable into none, and load_or_mint takes that as the sign to mint, after
 * moving aside whatever occupies the name. Nothing is cached or locked here: the file is the
 * shared state, replaced whole on each write.
 */
#include "src/core/server/connection_token.h"

#include <sodium.h>

#include <cstdint>
#include <span>

#include "platform/facts/small_file.h"
#include "src/core/fs_atomic.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::connection_token {

namespace fs = std::filesystem;

fs::path token_path(const fs::path& data_folder) { return data_folder / kFileName; }

std::optional<std::string> read(const fs::path& path) {
  // A token is a few dozen characters; anything this large is not one.
  auto text = platform::facts::read_small_file(path, 64u << 10);
  if (!text || !utf8::valid(*text)) return std::nullopt;
  std::string_view trimmed = utf8::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string mint() {
  // libsodium must be initialised before its first use; the static runs this once, even with
  // several threads, and a repeated sodium_init is not an error.
  [[maybe_unused]] static const bool ready = sodium_init() >= 0;
  std::uint8_t bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : bytes) {
    // High half first: the byte 0xA7 becomes "a7", so 32 bytes give 64 characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  sodium_memzero(bytes, sizeof bytes);
  return out;
}

std::expected<void, std::error_code> write_private(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  auto written = fs_atomic::replace_file_private(
      path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!written) return std::unexpected(std::error_code(written.error(), std::generic_category()));
  return {};
}

std::expected<std::string, std::error_code> load_or_mint(const fs::path& data_folder) {
  const fs::path path = token_path(data_folder);
  if (auto existing = read(path)) return *existing;
  // What stands there may be the user's; the fresh token does not replace it.
  std::error_code ec;
  // The link itself is examined, so a dangling link also counts as something standing there.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
    if (auto moved = platform::facts::set_aside_corrupt(path); !moved) return std::unexpected(moved.error());
  }
  std::string fresh = mint();
  auto written = write_private(path, fresh);
  if (!written) return std::unexpected(written.error());
  return fresh;
}

bool verify(std::string_view expected, std::optional<std::string_view> presented) {
  // The loop indexes the presented value by the expected length, so the sizes must match first.
  // Two empty strings would compare equal; read never yields an empty token.
  if (!presented || presented->size() != expected.size()) return false;
  // Differences are gathered over all bytes, and volatile keeps the compiler from leaving the loop
  // early.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff = diff | static_cast<std::uint8_t>(static_cast<std::uint8_t>(expected[i]) ^
                                            static_cast<std::uint8_t>((*presented)[i]));
  }
  return diff == 0;
}

}  // namespace app_lib::core::server::connection_token
