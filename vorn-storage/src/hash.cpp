/*
 * Computes BLAKE3 digests for content and record keys, and an XXH3 hash for names without regard
 * to case. The BLAKE3 functions start a hasher, feed their parts in a fixed order and finish it,
 * so the order of the feed calls is part of the key. hash_string lower-cases on the stack or
 * through ICU.
 */
#include "vorn-storage/src/hash.h"

#include <blake3.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <string>

namespace vorn_storage::hash {

namespace {

constexpr std::string_view kMtimeLabel = "file-mtime";
// Short ASCII names (the common case) are lower-cased on the stack.
constexpr size_t kFastPathMax = 64;

Hash finish(blake3_hasher& hasher) noexcept {
  Hash out;
  blake3_hasher_finalize(&hasher, out.bytes.data(), out.bytes.size());
  return out;
}

void feed(blake3_hasher& hasher, const void* data, size_t size) noexcept {
  // An empty span or view may carry a null pointer; skipping it leaves the digest unchanged.
  if (size != 0) blake3_hasher_update(&hasher, data, size);
}

}  // namespace

Hash hash_slice(std::span<const uint8_t> bytes) noexcept {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  feed(hasher, bytes.data(), bytes.size());
  return finish(hasher);
}

Hash hash_function_arg(std::span<const uint8_t, 3> tag, std::string_view text,
                       std::span<const uint8_t> bytes) noexcept {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  feed(hasher, tag.data(), tag.size());
  feed(hasher, text.data(), text.size());
  feed(hasher, bytes.data(), bytes.size());
  return finish(hasher);
}

Hash hash_function_args_slice(std::span<const uint8_t, 3> tag, std::span<const uint8_t, 16> id,
                              std::span<const uint8_t> bytes) noexcept {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  feed(hasher, tag.data(), tag.size());
  // Tag, label and identifier have fixed lengths, 3 + 10 + 16 = 29 bytes, so the variable bytes
  // start at the same offset each time.
  feed(hasher, kMtimeLabel.data(), kMtimeLabel.size());
  feed(hasher, id.data(), id.size());
  feed(hasher, bytes.data(), bytes.size());
  return finish(hasher);
}

uint64_t hash_string(std::string_view text) {
  // Both paths must agree on ASCII, or a stored hash would depend on the path taken. Empty text
  // passes this test and hashes zero bytes.
  if (text.size() <= kFastPathMax &&
      std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::array<char, kFastPathMax> lower;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return XXH3_64bits(lower.data(), text.size());
  }
  // Root locale: no language-specific rules; a final capital sigma becomes ς.
  std::string lower;
  // Only a first guess: lower-casing can lengthen text, as U+0130 grows from 2 bytes to 3.
  lower.reserve(text.size());
  icu::StringByteSink<std::string> sink(&lower);
  // ICU returns without working if the status already holds a failure, so it must start at zero.
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) return XXH3_64bits(text.data(), text.size());
  return XXH3_64bits(lower.data(), lower.size());
}

}  // namespace vorn_storage::hash
