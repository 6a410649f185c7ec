/*
 * Builds each key record by hashing the tag, a record name and one last run of bytes, then pairing
 * the hash with a key type. Records addressed by ids go through `with_hex_ids`; those addressed by
 * a name or path hash that text directly. A change to any input or its order gives another hash,
 * so records stored under the old one are no longer found.
 */
#include "vorn-revision/src/store/keys.h"

#include <string>

#include "vorn-revision/src/util/path.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::store::keys {

namespace {

using vorn_storage::hash::hash_function_arg;

// Borrows the text without copying, so the string must outlive the hash call.
std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

KeyRecord with_hex_ids(std::string_view name, std::initializer_list<std::span<const uint8_t>> ids, uint32_t type) {
  std::string hex;
  // List order is part of the key: a branch key hashes 32 digits of repository id followed by 32
  // of branch id.
  for (auto id : ids) vorn_base::types::append_hex(hex, id);
  return {hash_function_arg(kKeyTag, name, text_bytes(hex)), type};
}

}  // namespace

uint32_t branch_key_type(std::string_view name) noexcept {
  if (name == "branch-metadata") return 1;
  if (name == "id") return 2;
  if (name == "branch-head") return 3;
  return 0;
}

uint32_t repository_key_type(std::string_view name) noexcept {
  if (name == "repository-metadata") return 4;
  if (name == "id") return 5;
  return 0;
}

KeyRecord anchor_key(std::string_view name, std::span<const uint8_t, 16> instance_id) {
  return with_hex_ids(name, {instance_id}, 0);
}

KeyRecord instance_key(std::span<const uint8_t, 16> instance_id) {
  return with_hex_ids("instance-metadata", {instance_id}, 6);
}

KeyRecord carry_key() { return {hash_function_arg(kKeyTag, "merge-dirty-tracking", {}), 0}; }

KeyRecord repository_key(std::string_view name, const vorn_base::types::Partition& repository_id) {
  return with_hex_ids(name, {repository_id.as_bytes()}, repository_key_type(name));
}

KeyRecord repository_name_key(std::string_view repository_name) {
  return {hash_function_arg(kKeyTag, "id", text_bytes(repository_name)), 5};
}

KeyRecord branch_key(std::string_view name, const vorn_base::types::Partition& repository_id,
                     const vorn_base::types::Context& branch_id) {
  return with_hex_ids(name, {repository_id.as_bytes(), branch_id.as_bytes()}, branch_key_type(name));
}

KeyRecord branch_name_key(std::string_view branch_name) {
  std::string lower;
  util::path::push_lowercase(lower, branch_name);
  // A branch and a repository both named "main" get the same hash here; only the key types, 2 and
  // 5, tell them apart.
  return {hash_function_arg(kKeyTag, "id", text_bytes(lower)), 2};
}

KeyRecord file_modified_time_key(std::span<const uint8_t, 16> instance_id, std::string_view lower_case_path) {
  // The path is hashed as given, so the caller must have lower-cased it.
  return {vorn_storage::hash::hash_function_args_slice(kKeyTag, instance_id, text_bytes(lower_case_path)), 0};
}

}  // namespace vorn_revision::store::keys
