// Where the mutable store keeps a repository's own records on disk, and what
// a record's file holds, read without opening the store: for telling a user
// which file lost or damaged a record, and for reading the records that
// remain when the store cannot be opened.
//
//   auto file = record_files::current_record_file(dot_dir);  // .../mutable/index/<gg>/index_<bb>
//
// Plain file reads; nothing is locked, written or cached.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-base/src/types.h"

namespace vorn_revision::store::record_files {

// The bucket file that holds, or would hold, the record of `key` of
// `key_type` in the mutable store below `dot_dir`; none when the group's
// level cannot be read.
std::optional<std::filesystem::path> mutable_record_file(const std::filesystem::path& dot_dir,
                                                         const vorn_base::types::Hash& key, uint32_t key_type);

// The value of the record in its bucket file: none when the file or the
// record is absent; the reason when the file cannot be read or parsed.
std::expected<std::optional<vorn_base::types::Hash>, std::string> read_record(
    const std::filesystem::path& dot_dir, const vorn_base::types::Context& partition, const vorn_base::types::Hash& key,
    uint32_t key_type);

// The file of the working copy's current-revision record; none when the
// instance file cannot be read.
std::optional<std::filesystem::path> current_record_file(const std::filesystem::path& dot_dir);

// The file of the working copy's record of the branch it follows; none when
// the instance file cannot be read.
std::optional<std::filesystem::path> current_branch_record_file(const std::filesystem::path& dot_dir);

// The file of the store's registration of the working copy's instance;
// none when the instance file cannot be read.
std::optional<std::filesystem::path> instance_record_file(const std::filesystem::path& dot_dir);

// Whether the current-revision record's file reads as a bucket of that one
// record alone, so that setting the file aside loses no other record.
bool current_record_alone(const std::filesystem::path& dot_dir);

// The file of the head record of the branch the working copy follows; none
// when the ids it is found by cannot be read.
std::optional<std::filesystem::path> head_record_file(const std::filesystem::path& dot_dir);

// Whether the branch the working copy's current-branch record names is one
// the store holds (its metadata record is there); none when the ids it is
// found by cannot be read.
std::optional<bool> current_branch_known(const std::filesystem::path& dot_dir);

// The revision the head record of the branch the working copy follows
// names; none when it or the ids it is found by cannot be read.
std::optional<vorn_base::types::Hash> head_revision(const std::filesystem::path& dot_dir);

// The revision the working copy's current-revision record names; none when
// it or the ids it is found by cannot be read.
std::optional<vorn_base::types::Hash> current_revision(const std::filesystem::path& dot_dir);

// The revision of the working copy's staged state, as its record names it;
// none when nothing is staged, or when it or the ids it is found by cannot
// be read.
std::optional<vorn_base::types::Hash> staged_revision(const std::filesystem::path& dot_dir);

// Whether the store holds the registration of the working copy's instance
// that the instance file names; none when the ids it is found by, or the
// record's file, cannot be read.
std::optional<bool> instance_registered(const std::filesystem::path& dot_dir);

// The instance metadata the store's registration of the working copy names;
// none when it, or the ids it is found by, cannot be read.
std::optional<vorn_base::types::Hash> instance_registration(const std::filesystem::path& dot_dir);

// The store's own records of the repository and of the branch the working
// copy follows, which no checkpoint writes again: the repository's metadata
// and the record of its name, the branch's metadata and the record of its
// name.
enum class RepositoryRecord { repository_metadata, repository_name, branch_metadata, branch_name };

// Where one of those records is kept, and what it holds: none when the
// record is not in its file (or the file is missing); the reason when the
// file cannot be read or parsed.
struct RepositoryRecordPlace {
  std::filesystem::path file;
  std::expected<std::optional<vorn_base::types::Hash>, std::string> value;
};

// The place of `which` in the mutable store below `dot_dir`; none when the
// ids it is found by (the repository id, the working copy's record of its
// branch) cannot be read. `name` is the name a name record is kept under:
// the repository's or the branch's.
std::optional<RepositoryRecordPlace> repository_record(const std::filesystem::path& dot_dir, RepositoryRecord which,
                                                       std::string_view name);

// The id of the branch the working copy's current-branch record names; none
// when it or the ids it is found by cannot be read.
std::optional<vorn_base::types::Context> current_branch_id(const std::filesystem::path& dot_dir);

// The repository id the store records for the repository name, found
// whatever id the dot directory names; none when no record, or more than
// one, agrees with itself.
std::optional<vorn_base::types::Partition> repository_id_named(const std::filesystem::path& dot_dir,
                                                               std::string_view name);

}  // namespace vorn_revision::store::record_files
