#pragma once
// What the store-record parts of the engine share (store_records.cpp,
// store_mends.cpp, read_past.cpp, stopped_commit.cpp, foreign_store.cpp,
// prune_hold.cpp): the readers of the store's small files and records as
// they lie on disk, the damage each can show, and the one writer of a record
// into its file. Included only by those sources.
//
//   if (auto ids = working_copy_ids(dot)) auto branch = current_branch_record(dot, *ids);
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/checkpoints/vorn/engine.h"
#include "vorn-base/src/types.h"
#include "vorn-storage/src/local/mutable_store/bucket.h"

namespace app_lib::core::checkpoints::vorn::engine {

// The whole of a small file of the store, read without waiting on what is at
// its name; none when it is not a regular file of at most `limit` bytes.
std::optional<std::string> read_small(const std::filesystem::path& path, std::size_t limit);

// The level a group's marker reads as; none when it is missing or does not
// read.
std::optional<std::uint64_t> marker_level(const std::filesystem::path& marker);

// Whether a group of the store's index is between two levels: a commit
// writes its pending marker before it renames the group's new bucket files
// into place and removes it after the marker, so while it is there the
// bucket files are partly of either level. The store finishes such a
// commit itself (one that stopped, on its next opening), and this process's
// own write-back may be in the middle of one as the files are looked at.
bool level_in_transition(const std::filesystem::path& group_dir);

// Whether the error's message or one of its details holds `text`.
bool mentions(const VornError& e, std::string_view text);

// The newest copy of `file` that the store set aside for not reading as
// records ("<file>.corrupt", then ".corrupt.1", ...); none when there is none.
std::optional<std::filesystem::path> newest_set_aside(const std::filesystem::path& file);

// How a record whose file is missing came to be missing, for the answers:
// a file that did not read as records is set aside rather than lost.
std::string missing_how(const std::optional<std::filesystem::path>& file);

// A level marker of one of the store's index groups that does not read,
// and the level the group's bucket files show: the count of bucket files,
// when it is a level the store writes.
struct DamagedMarker {
  std::filesystem::path file;
  std::string why;
  std::optional<std::uint32_t> level;
};

std::vector<DamagedMarker> damaged_level_markers(const std::filesystem::path& dot);

// Whether a group of either store's index lacks its level marker: a look at
// each group's folder, cheap enough for every open, where
// damaged_level_markers reads every marker.
bool level_marker_missing(const std::filesystem::path& dot);

// The mutable store's version file, when it does not hold one of the
// versions its bucket files are written in (2 and 3), though the store has
// bucket files; with the version every bucket header records, when they
// agree on one.
struct DamagedVersion {
  std::filesystem::path file;
  std::string why;
  std::optional<std::uint32_t> agreed;
};

// The little-endian word of the first four bytes.
std::uint32_t le32(const std::string& bytes);

std::optional<DamagedVersion> damaged_version(const std::filesystem::path& dot);

// The working copy's instance file names the records the working copy
// stands on. This program's stores hold one working copy each, and the
// store finds it by its path when the file is missing; one of another size,
// or naming no instance the store registered under the repository's own id,
// lost bytes. What is wrong with it; none when it reads.
std::optional<std::string> damaged_instance(const std::filesystem::path& dot_dir);

struct DamagedRecordFile {
  std::filesystem::path file;
  RecordLayoutDamage damage;
};

std::vector<DamagedRecordFile> damaged_record_files(const std::filesystem::path& dot);

// A file of the store's own layout that is there but cannot be read as a
// file (a folder at its name, a mode that shuts this account out, a FIFO):
// the store cannot open over it, and nothing it held can be read.
struct UnusableFile {
  std::filesystem::path file;
  std::string why;
};

std::vector<UnusableFile> unusable_store_files(const std::filesystem::path& dot);

// What is wrong with the store's config.toml: missing, not TOML, not a
// configuration, or without the sections every store of this program is
// made with; none when it reads (or cannot be read as a file at all, which
// unusable_store_files tells).
std::optional<std::string> damaged_config(const std::filesystem::path& dot);

// A `.vorn/id` that holds another id than the one the store registers under
// this project's id (zeroes, changed bytes): the registration's id; none
// when they agree or either cannot be read.
std::optional<std::string> misnamed_id(const std::filesystem::path& dot);

// How a record that is not in its file came to be lost: with its file, which
// this program or the store set aside for not reading as records, or from a
// file that is there.
std::string lost_from(const std::filesystem::path& file);

// The bucket file `file` of the mutable store below `dot` with `entry` in
// it: added, or in place of the entry of its key and context. Only over a
// file that reads as the store writes it, or none, in a group whose level
// marker is there, in the layout the store's version file names. False,
// with nothing written, otherwise.
bool record_written_into(const std::filesystem::path& dot, const std::filesystem::path& file,
                         const vorn_storage::local::mutable_store::MutableStoreEntry& entry);

// The working copy's ids as its files hold them: the repository's (its
// records' partition) and the instance's; none when either does not read
// as an id.
struct WorkingCopyIds {
  vorn_base::types::Partition repository;
  std::array<std::uint8_t, kRepositoryIdSize> instance{};
};

std::optional<WorkingCopyIds> working_copy_ids(const std::filesystem::path& dot);

// What the working copy's record of the branch it follows says, as the
// store reads it: the branch, when the store holds that branch; otherwise
// why not. None when its file cannot be read at all, which is told as such.
struct BranchRecord {
  std::optional<vorn_base::types::Context> branch;
  // "lost ..." or "damaged: ..."; empty when the record is whole. With a
  // branch, the store still reads it.
  std::string why;
};

std::optional<BranchRecord> current_branch_record(const std::filesystem::path& dot, const WorkingCopyIds& ids);

// Whether the small records every other record is found by (the id and
// instance files, the level markers, the version file) are damaged: records
// that are there then read as lost, and are told and written again as such,
// never read past.
bool records_hidden(const std::filesystem::path& dot);

// The branch this program's stores keep their checkpoints on, as the store
// records it: the branch its name record names, and the one whose id follows
// from that name, when the store holds that branch's records and the two do
// not name different branches it holds; when it holds neither's, the named
// one, else the one that follows from the name.
std::optional<vorn_base::types::Context> checkpoints_branch(const std::filesystem::path& dot,
                                                            const WorkingCopyIds& ids);

}  // namespace app_lib::core::checkpoints::vorn::engine
