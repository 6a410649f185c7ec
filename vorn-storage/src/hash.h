// The storage hash functions: BLAKE3 content addresses, the derived keys of
// key/value records, and the 64-bit case-insensitive name hash.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "vorn-base/src/types.h"

namespace vorn_storage::hash {

using vorn_base::types::Hash;

// BLAKE3 of the bytes.
Hash hash_slice(std::span<const uint8_t> bytes) noexcept;

// BLAKE3 of the tag, the text's UTF-8 bytes and the bytes, fed back to back
// with no separators or lengths. Keys of key/value records are made with it.
Hash hash_function_arg(std::span<const uint8_t, 3> tag, std::string_view text, std::span<const uint8_t> bytes) noexcept;

// BLAKE3 of the tag, the text "file-mtime", the identifier and the bytes, in
// that order: the key of a file's modification-time record.
Hash hash_function_args_slice(std::span<const uint8_t, 3> tag, std::span<const uint8_t, 16> id,
                              std::span<const uint8_t> bytes) noexcept;

// XXH3 (64 bits, seed 0) of the text lower-cased with the full Unicode
// mapping, so names that differ only in case hash alike.
uint64_t hash_string(std::string_view text);

}  // namespace vorn_storage::hash
