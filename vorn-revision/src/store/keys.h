// Derived keys of the repository's key/value records. Every key is one
// BLAKE3 hash over the tag "wyv", the record family's name and the
// identifiers the record belongs to (16-byte ids as 32 lower-case hex
// digits), with no separators; the key type travels beside it.
//
//   auto key = keys::anchor_key("anchor-current", instance_id);
//   co_await ReadHandle(store).load(repository_id, key.hash, key.key_type);
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "vorn-base/src/types.h"

namespace vorn_revision::store::keys {

inline constexpr std::array<uint8_t, 3> kKeyTag = {'w', 'y', 'v'};

struct KeyRecord {
  vorn_base::types::Hash hash;
  uint32_t key_type = 0;
  bool operator==(const KeyRecord&) const = default;
};

// The key type of a branch record name: "branch-metadata" 1, "id" 2, "branch-head" 3, others 0.
uint32_t branch_key_type(std::string_view name) noexcept;
// The key type of a repository record name: "repository-metadata" 4, "id" 5, others 0.
uint32_t repository_key_type(std::string_view name) noexcept;

// name: "anchor-current", "anchor-current-branch" or "anchor-staged".
KeyRecord anchor_key(std::string_view name, std::span<const uint8_t, 16> instance_id);
KeyRecord instance_key(std::span<const uint8_t, 16> instance_id);
// The same key for every instance; records differ by repository id.
KeyRecord carry_key();
KeyRecord repository_key(std::string_view name, const vorn_base::types::Partition& repository_id);
// The name's bytes unchanged: names differing in case are different keys.
KeyRecord repository_name_key(std::string_view repository_name);
KeyRecord branch_key(std::string_view name, const vorn_base::types::Partition& repository_id,
                     const vorn_base::types::Context& branch_id);
// The branch name lower-cased: names differing only in case share a key.
KeyRecord branch_name_key(std::string_view branch_name);
// The instance id as raw bytes and the lower-case path; key type 0.
KeyRecord file_modified_time_key(std::span<const uint8_t, 16> instance_id, std::string_view lower_case_path);

}  // namespace vorn_revision::store::keys
