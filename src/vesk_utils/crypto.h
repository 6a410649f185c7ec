#pragma once
// File digests that a running job can stop: the file is read in 64 KiB
// pieces and the token is looked at before every read and once at the end.
//
//   auto digest = vesk_utils::crypto::compute_file_sha256_with_cancellation(path, token);
//   if (!digest) return digest.error();   // "Hash computation cancelled", ...
#include <expected>
#include <filesystem>
#include <string>

#include "platform/async/sync.h"

namespace vesk_utils::crypto {

inline constexpr std::size_t kHashReadSize = 65536;

// 64 lower-case hexadecimal digits, or the failure's text. Blocking: run it
// on the blocking pool.
std::expected<std::string, std::string> compute_file_sha256_with_cancellation(
    const std::filesystem::path& path, const platform::async::CancellationToken& token);

}  // namespace vesk_utils::crypto
