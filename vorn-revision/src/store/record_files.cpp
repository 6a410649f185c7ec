/*
 * Finds single records in the mutable store's bucket files from nothing but the dot directory. The
 * instance file and the "id" file give the 16-byte ids from which a record's key is derived; the
 * typed key then selects a group directory, the group's level selects the bucket file, and the
 * entries of that file are scanned for the key and partition. Each lookup starts again from the
 * files, so two calls may see different states if the store is written in between. Most lookups
 * reduce failures to an empty result, while read_record() and repository_record() keep the reason.
 */
#include "vorn-revision/src/store/record_files.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/facts/small_file.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/store/keys.h"
#include "vorn-storage/src/local/fan_out.h"
#include "vorn-storage/src/local/mutable_store/bucket.h"

namespace vorn_revision::store::record_files {

namespace {

namespace fs = std::filesystem;
namespace fan_out = vorn_storage::local::fan_out;
namespace ms = vorn_storage::local::mutable_store;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_base::types::Partition;

// A bucket holds one entry per record; no store of a repository comes near
// this, and a file claiming more is damaged.
constexpr std::uintmax_t kMaxBucketFile = 64u << 20;

// The file's bytes, up to `limit`; none when it does not exist.
std::expected<std::optional<std::vector<uint8_t>>, std::string> read_bytes(const fs::path& path, std::uintmax_t limit) {
  // Opened without waiting: a FIFO under a record file's name is no record.
  auto opened = platform::facts::open_regular_file(path);
  // Absence is told apart from failure: the outer result carries a reason, and an empty optional
  // inside it means there is no such file. Callers rely on this to treat a missing bucket as one
  // without records.
  if (!opened && opened.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  if (!opened) return std::unexpected(fmt::format("{}: {}", path.string(), opened.error().message()));
  // Checked before reading, so an oversized file is refused without its contents being loaded.
  if (opened->size > limit)
    return std::unexpected(fmt::format("{} is {} bytes, more than a record file holds", path.string(), opened->size));
  auto read = platform::facts::read_opened_file(*opened, static_cast<std::size_t>(limit));
  if (!read) return std::unexpected(fmt::format("{}: {}", path.string(), read.error().message()));
  return std::vector<uint8_t>(read->begin(), read->end());
}

// Missing, unreadable and short files all give none. Bytes past the sixteenth are ignored: a
// 20-byte file yields its first 16, a 15-byte file yields nothing.
std::optional<std::array<uint8_t, 16>> read_id16(const fs::path& path) {
  auto bytes = read_bytes(path, 4096);
  if (!bytes || !*bytes || (*bytes)->size() < 16) return std::nullopt;
  std::array<uint8_t, 16> out{};
  std::copy_n((*bytes)->begin(), 16, out.begin());
  return out;
}

// The number of buckets the group's records are spread over, as the store
// reads it when it opens.
std::optional<uint64_t> group_level(const fs::path& group_dir) {
  auto marker = read_bytes(group_dir / "level", 4096);
  // A marker that exists but cannot be read or parsed gives none rather than a guess, since a
  // wrong level would point at the wrong bucket file.
  if (!marker) return std::nullopt;
  if (*marker) {
    auto level = fan_out::parse_level_header(**marker);
    if (!level) return std::nullopt;
    return *level;
  }
  // Without a marker the directory decides: one bucket file name means 256 buckets, none means 1.
  // The error_code overloads do not throw, so a group directory that does not exist ends the loop
  // at once and gives 1, and the caller still gets the path the record would have.
  std::error_code ec;
  for (fs::directory_iterator it(group_dir, ec), end; !ec && it != end; it.increment(ec))
    if (fan_out::is_bucket_file_name(it->path().filename().string())) return 256;
  return 1;
}

// Copied rather than cast, because the pointer goes into a byte buffer and need not be aligned for
// a 32-bit read. The bytes are taken in host order.
std::uint32_t le32(const uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Each whole entry of a bucket file's bytes.
std::expected<std::vector<ms::MutableStoreEntry>, std::string> entries_of(const fs::path& file,
                                                                          std::span<const uint8_t> bytes) {
  // Must come first: the count below is read from inside the header.
  if (bytes.size() < ms::BUCKET_HEADER_SIZE)
    return std::unexpected(fmt::format("{} is shorter than its header", file.string()));
  // Widened to 64 bits so that the multiplication in the next check cannot wrap for any 32-bit
  // count.
  const std::uint64_t count = le32(bytes.data() + 8);
  // This bounds both the allocation and the copy below, so a damaged count is refused before
  // memory is taken for it. Bytes beyond the counted entries are tolerated.
  if (ms::BUCKET_HEADER_SIZE + count * ms::BUCKET_RECORD_SIZE > bytes.size())
    return std::unexpected(fmt::format("{} holds fewer entries than its header counts", file.string()));
  std::vector<ms::MutableStoreEntry> out(static_cast<std::size_t>(count));
  // Skips the index, one 32-bit slot per entry. With three entries the first one starts 12 bytes
  // after the header. The index is not consulted, so entries come out in file order, not key
  // order.
  const uint8_t* first = bytes.data() + ms::BUCKET_HEADER_SIZE + count * sizeof(std::uint32_t);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes. The copy also needs MutableStoreEntry to match the stored entry byte for byte.
  if (count > 0) std::memcpy(out.data(), first, out.size() * sizeof(ms::MutableStoreEntry));
  return out;
}

// Returns the whole bucket, other keys and partitions included, so callers have to filter. A
// missing file gives an empty list, while an unreadable level or a damaged file gives a reason.
std::expected<std::vector<ms::MutableStoreEntry>, std::string> entries_for(const fs::path& dot_dir, const Hash& key,
                                                                           uint32_t key_type) {
  auto file = mutable_record_file(dot_dir, key, key_type);
  if (!file) return std::unexpected(fmt::format("the level of {} cannot be read", (dot_dir / "mutable").string()));
  auto bytes = read_bytes(*file, kMaxBucketFile);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::vector<ms::MutableStoreEntry>{};
  return entries_of(*file, **bytes);
}

}  // namespace

std::optional<fs::path> mutable_record_file(const fs::path& dot_dir, const Hash& key, uint32_t key_type) {
  // `key` must be the untyped one, since the type is folded in here. It has to happen before the
  // bucket is chosen, because the bucket is computed from the typed key.
  const Hash typed = ms::typed_key(key, key_type);
  const fs::path root = dot_dir / "mutable";
  const auto level = group_level(fan_out::root_group_dir(root, typed.bytes[0]));
  if (!level) return std::nullopt;
  return ms::format_bucket_path(root, typed.bytes[0], fan_out::bucket_of_hash(*level, typed));
}

std::expected<std::optional<Hash>, std::string> read_record(const fs::path& dot_dir, const Context& partition,
                                                            const Hash& key, uint32_t key_type) {
  auto entries = entries_for(dot_dir, key, key_type);
  if (!entries) return std::unexpected(entries.error());
  const Hash typed = ms::typed_key(key, key_type);
  for (const auto& entry : *entries)
    if (entry.key == typed && entry.context == partition) return entry.value;
  return std::nullopt;
}

namespace {

// Needs the instance id but not the repository id, because the partition plays no part in which
// file a record is in.
std::optional<fs::path> anchor_record_file(const fs::path& dot_dir, std::string_view anchor) {
  auto instance = read_id16(dot_dir / instance::kInstanceFile);
  if (!instance) return std::nullopt;
  const auto key = keys::anchor_key(anchor, *instance);
  return mutable_record_file(dot_dir, key.hash, key.key_type);
}

}  // namespace

std::optional<fs::path> current_record_file(const fs::path& dot_dir) {
  return anchor_record_file(dot_dir, instance::kAnchorCurrent);
}

std::optional<fs::path> current_branch_record_file(const fs::path& dot_dir) {
  return anchor_record_file(dot_dir, instance::kAnchorCurrentBranch);
}

std::optional<fs::path> instance_record_file(const fs::path& dot_dir) {
  auto instance = read_id16(dot_dir / instance::kInstanceFile);
  if (!instance) return std::nullopt;
  const auto key = keys::instance_key(*instance);
  return mutable_record_file(dot_dir, key.hash, key.key_type);
}

bool current_record_alone(const fs::path& dot_dir) {
  auto instance = read_id16(dot_dir / instance::kInstanceFile);
  if (!instance) return false;
  const auto key = keys::anchor_key(instance::kAnchorCurrent, *instance);
  auto entries = entries_for(dot_dir, key.hash, key.key_type);
  // An unreadable level, a damaged file, a missing file (no entries) and a bucket with a second
  // entry all give false, so true is given just when the one entry was really read and has this
  // key. The partition is not compared.
  return entries && entries->size() == 1 && entries->front().key == ms::typed_key(key.hash, key.key_type);
}

namespace {

// Carries the partition along so that callers look up further records under the same id this one
// was found with.
struct CurrentBranch {
  Partition partition;
  Context id;
};

// The branch the working copy follows, as its record names it.
std::optional<CurrentBranch> current_branch(const fs::path& dot_dir) {
  auto instance = read_id16(dot_dir / instance::kInstanceFile);
  auto repository = read_id16(dot_dir / "id");
  if (!instance || !repository) return std::nullopt;
  const Partition partition{*repository};
  const auto branch_key = keys::anchor_key(instance::kAnchorCurrentBranch, *instance);
  auto branch = read_record(dot_dir, vorn_base::types::context_of(partition), branch_key.hash, branch_key.key_type);
  // A failed read, an absent record and a stored zero are one case here: no branch is known.
  if (!branch || !*branch || (*branch)->is_zero()) return std::nullopt;
  CurrentBranch out{partition, {}};
  // The record's value is 32 bytes, of which the leading Context::SIZE are the branch id.
  std::copy_n((*branch)->bytes.begin(), Context::SIZE, out.id.bytes.begin());
  return out;
}

struct HeadKey {
  Partition partition;
  keys::KeyRecord key;
};

// The key of the head record of the branch the working copy follows.
std::optional<HeadKey> head_key(const fs::path& dot_dir) {
  // The head is two lookups away: the current-branch record gives the branch id, and that id
  // together with the partition gives the head record's key.
  auto branch = current_branch(dot_dir);
  if (!branch) return std::nullopt;
  return HeadKey{branch->partition, keys::branch_key("branch-head", branch->partition, branch->id)};
}

}  // namespace

std::optional<fs::path> head_record_file(const fs::path& dot_dir) {
  auto head = head_key(dot_dir);
  if (!head) return std::nullopt;
  return mutable_record_file(dot_dir, head->key.hash, head->key.key_type);
}

// Three answers: none when the branch cannot be determined or the bucket cannot be read, false
// when the bucket was read or is missing and has no usable metadata record, true otherwise.
std::optional<bool> current_branch_known(const fs::path& dot_dir) {
  auto branch = current_branch(dot_dir);
  if (!branch) return std::nullopt;
  const auto key = keys::branch_key("branch-metadata", branch->partition, branch->id);
  auto value = read_record(dot_dir, vorn_base::types::context_of(branch->partition), key.hash, key.key_type);
  if (!value) return std::nullopt;
  return *value && !(*value)->is_zero();
}

std::optional<Hash> head_revision(const fs::path& dot_dir) {
  auto head = head_key(dot_dir);
  if (!head) return std::nullopt;
  auto value = read_record(dot_dir, vorn_base::types::context_of(head->partition), head->key.hash, head->key.key_type);
  // Unlike current_branch_known(), an absent or zero record gives none here, the same as one that
  // could not be read.
  if (!value || !*value || (*value)->is_zero()) return std::nullopt;
  return **value;
}

std::optional<Hash> current_revision(const fs::path& dot_dir) {
  auto instance = read_id16(dot_dir / instance::kInstanceFile);
  auto repository = read_id16(dot_dir / "id");
  if (!instance || !repository) return std::nullopt;
  const auto key = keys::anchor_key(instance::kAnchorCurrent, *instance);
  auto value = read_record(dot_dir, vorn_base::types::context_of(Partition{*repository}), key.hash, key.key_type);
  if (!value || !*value || (*value)->is_zero()) return std::nullopt;
  return **value;
}

std::optional<Hash> staged_revision(const fs::path& dot_dir) {
  auto instance = read_id16(dot_dir / instance::kInstanceFile);
  auto repository = read_id16(dot_dir / "id");
  if (!instance || !repository) return std::nullopt;
  // Differs from current_revision() in the anchor alone; the anchor is part of the key, so the two
  // records may lie in different files.
  const auto key = keys::anchor_key(instance::kAnchorStaged, *instance);
  auto value = read_record(dot_dir, vorn_base::types::context_of(Partition{*repository}), key.hash, key.key_type);
  if (!value || !*value || (*value)->is_zero()) return std::nullopt;
  return **value;
}

std::optional<bool> instance_registered(const fs::path& dot_dir) {
  auto instance = read_id16(dot_dir / instance::kInstanceFile);
  auto repository = read_id16(dot_dir / "id");
  if (!instance || !repository) return std::nullopt;
  const auto key = keys::instance_key(*instance);
  auto value = read_record(dot_dir, vorn_base::types::context_of(Partition{*repository}), key.hash, key.key_type);
  // Just a failed read gives none. An absent or zero record goes on to the next line and answers
  // false, which instance_registration() does not tell apart from a failure.
  if (!value) return std::nullopt;
  return *value && !(*value)->is_zero();
}

std::optional<Hash> instance_registration(const fs::path& dot_dir) {
  auto instance = read_id16(dot_dir / instance::kInstanceFile);
  auto repository = read_id16(dot_dir / "id");
  if (!instance || !repository) return std::nullopt;
  const auto key = keys::instance_key(*instance);
  auto value = read_record(dot_dir, vorn_base::types::context_of(Partition{*repository}), key.hash, key.key_type);
  if (!value || !*value || (*value)->is_zero()) return std::nullopt;
  return **value;
}

// `name` is used for the two name records and ignored for the metadata ones. Branch metadata also
// needs the current-branch record, so it can give none where the other three still succeed.
std::optional<RepositoryRecordPlace> repository_record(const fs::path& dot_dir, RepositoryRecord which,
                                                       std::string_view name) {
  auto repository = read_id16(dot_dir / "id");
  if (!repository) return std::nullopt;
  const Partition partition{*repository};
  keys::KeyRecord key;
  switch (which) {
    case RepositoryRecord::repository_metadata: key = keys::repository_key("repository-metadata", partition); break;
    case RepositoryRecord::repository_name: key = keys::repository_name_key(name); break;
    case RepositoryRecord::branch_name: key = keys::branch_name_key(name); break;
    case RepositoryRecord::branch_metadata: {
      auto branch = current_branch(dot_dir);
      if (!branch) return std::nullopt;
      key = keys::branch_key("branch-metadata", partition, branch->id);
      break;
    }
  }
  // Resolved apart from the value, so that a bucket that cannot be parsed still comes back with
  // its path and the reason side by side.
  auto file = mutable_record_file(dot_dir, key.hash, key.key_type);
  if (!file) return std::nullopt;
  auto value = read_record(dot_dir, vorn_base::types::context_of(partition), key.hash, key.key_type);
  // A stored zero reads as absent to the store.
  if (value && *value && (*value)->is_zero()) value = std::optional<Hash>();
  return RepositoryRecordPlace{std::move(*file), std::move(value)};
}

std::optional<Context> current_branch_id(const fs::path& dot_dir) {
  auto branch = current_branch(dot_dir);
  if (!branch) return std::nullopt;
  return branch->id;
}

std::optional<Partition> repository_id_named(const fs::path& dot_dir, std::string_view name) {
  const auto key = keys::repository_name_key(name);
  // The partition is what is being looked for, so the bucket is scanned across all contexts
  // instead of going through read_record().
  auto entries = entries_for(dot_dir, key.hash, key.key_type);
  if (!entries) return std::nullopt;
  const Hash typed = ms::typed_key(key.hash, key.key_type);
  std::optional<Partition> found;
  for (const auto& entry : *entries) {
    if (entry.key != typed) continue;
    // The record is kept in the repository's own partition and holds its id.
    if (!std::equal(entry.context.bytes.begin(), entry.context.bytes.end(), entry.value.bytes.begin())) continue;
    // A second matching entry makes the answer ambiguous, so none is returned rather than
    // whichever came first.
    if (found) return std::nullopt;
    found = vorn_base::types::partition_of(entry.context);
  }
  return found;
}

}  // namespace vorn_revision::store::record_files
