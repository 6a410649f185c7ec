/*
 * Streams a regular file through libsodium's incremental SHA-256, so memory use stays at one
 * buffer whatever the file's size. Cancellation, a failed open and a failed read each leave early
 * with a text as the error, and the descriptor is closed on each of these paths by its owner.
 */
#include "src/vesk_utils/crypto.h"

#include <fcntl.h>
#include <unistd.h>
#include <sodium.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/facts/small_file.h"
#include "src/core/filesystem/helpers.h"

namespace vesk_utils::crypto {

namespace {

constexpr std::string_view kCancelled = "Hash computation cancelled";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<std::string, std::string> compute_file_sha256_with_cancellation(
    const std::filesystem::path& path, const platform::async::CancellationToken& token) {
  using app_lib::core::filesystem::helpers::os_error_text;
  if (token.is_cancelled()) return std::unexpected(std::string(kCancelled));
  // A regular file only, never waited on: a FIFO at the name would hold the hash for good.
  auto opened = platform::facts::open_regular_file(path);
  if (!opened) {
    return std::unexpected(fmt::format("Failed to open file for hashing: {}", os_error_text(opened.error().value())));
  }
  // release() hands the descriptor over, so that it has one owner and is closed once.
  Fd file{opened->fd.release()};
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buffer(kHashReadSize);
  for (;;) {
    if (token.is_cancelled()) return std::unexpected(std::string(kCancelled));
    ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    // A signal arrived before any data did. Trying again passes the token check first, so a cancel
    // is still noticed.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("Failed to read file for hashing: {}", os_error_text(errno)));
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  // Catches a cancel that came during the last read.
  if (token.is_cancelled()) return std::unexpected(std::string(kCancelled));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  std::string hex;
  hex.reserve(2 * sizeof digest);
  // Two digits per byte keep leading zeros, so 0x0a becomes "0a" and 32 bytes give 64 digits.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace vesk_utils::crypto
