#pragma once
// Reading an old checkpoint's scene out of a project without moving the
// project off its revision: the working copy is synced to the old revision,
// the scene is copied out, and the working copy is synced back to the
// revision it was on (the anchor).
//
//   auto copied = temporary_sync_copy(eng, id, target, anchor, out, {"restore", "restore_anchor_restore_failed"});
//   if (!copied) return map_temporary_sync_error(eng, id, names, target, anchor, copied.error());
//
// A process killed between the two syncs would leave the working copy on the
// old revision, hiding every later checkpoint from the history and putting the
// next commit on the wrong parent. So the anchor is written to
// <project>/sync-anchor.json before the first sync and removed only after a
// good sync back whose records the library has written back, and every
// locked store operation calls `mend_interrupted_sync` first, which syncs
// back to a recorded anchor.
//
// Callers hold repo_op_lock for the whole operation; nothing here locks.
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "src/core/checkpoints/vorn/engine.h"

namespace app_lib::core::checkpoints::vorn::engine {

// What a temporary sync that did not fully succeed went through.
struct TemporarySyncError {
  enum class Kind { target_sync, operation, anchor_sync, operation_and_anchor_sync };
  Kind kind = Kind::target_sync;
  VornError first;                  // the target sync's, the copy's or the anchor sync's error
  std::optional<VornError> second;  // operation_and_anchor_sync: the anchor sync's error
};

// The calling operation's name and the code reported when its anchor could
// not be restored: {"restore", "restore_anchor_restore_failed"} or
// {"variation_reset", "variation_reset_anchor_restore_failed"}.
struct TemporarySyncNames {
  std::string_view operation;
  std::string_view capture_code;
};

std::filesystem::path sync_anchor_path(const std::filesystem::path& root, std::string_view id);

// A free name for a scratch file of the program's own beside `beside`: the
// usual one (paths::scratch_beside with `suffix`) once a stale copy there is
// removed, which is done only when it is the user's own regular file;
// otherwise, when a link, a folder or another account's file holds it, a
// unique name beside it, so that what was planted is never opened, written
// or removed.
std::filesystem::path own_scratch_name(const std::filesystem::path& beside, std::string_view suffix);

// The restore's or the variation reset's copy beside the user's scene, at
// own_scratch_name. Dropped, it removes what stands at the name in the
// folder it was made in, never in one moved or swapped in since: the copy
// the program claimed, or, when none was claimed, a regular file of the
// user's own (after the install nothing stands there).
class ScratchCopy {
 public:
  ScratchCopy(const std::filesystem::path& scene, std::string_view suffix);
  ~ScratchCopy();
  ScratchCopy(const ScratchCopy&) = delete;
  ScratchCopy& operator=(const ScratchCopy&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // A name of the same kind beside the scene that nothing holds, unique to
  // this call ("-" and 16 hex digits): the start-up sweep knows it.
  std::filesystem::path unique_path() const;
  // The file the program made at path(); any other file there is left.
  void claim(dev_t device, ino_t inode) { made_.emplace(device, inode); }
  // The device and inode claimed; none before a claim.
  const std::optional<std::pair<dev_t, ino_t>>& made() const { return made_; }

 private:
  std::filesystem::path scene_;
  std::string suffix_;
  std::filesystem::path path_;
  int folder_ = -1;  // the scene's folder, opened when this was made
  std::optional<std::pair<dev_t, ino_t>> made_;
};

// Where a temporary sync keeps the anchor's working scene under a second
// name while the working copy is at the target. A commit just before the
// sync may give the scene that name itself (commit_scene's `also_named`);
// the sync then keeps it as it is.
std::filesystem::path kept_anchor_path(const VornEngine& eng, std::string_view id);

// How a sync finds what to write: from the library's record of the
// revision the working copy stands on, or by a scan of the working tree
// against the target (which also writes over what the record says is there).
enum class SyncScan { from_record, working_tree };

// How the library's sync moves the working copy, and when it returns.
struct SyncFlags {
  SyncScan scan = SyncScan::from_record;
  bool force = false;         // over a staged state or local changes, which it drops
  bool dry_run = false;       // only whether the sync would go through; nothing is written
  bool keep_changes = false;  // the working tree's files stay, as local changes
  // The library writes a sync's records (the revision the working copy
  // stands on first of all) back in the background once the sync returns.
  // Landed, the call returns once they are on disk, and fails when their
  // write-back failed; otherwise the write-back is left to the next command,
  // which waits for it first.
  bool landed = true;
};

// Moves the project's working copy to the revision (a checkpoint id), once
// the write-back of earlier commands has landed. Every sync of the working
// copy goes through here: a caller that drops what undoes the move, or
// answers, does so only after the library's records say where the working
// copy is.
[[nodiscard]] std::expected<void, VornError> sync_working_copy(const VornEngine& eng, std::string_view id,
                                                               std::string_view revision, SyncFlags flags = {});

// sync_working_copy, landed, reading the working tree as `scan` says.
[[nodiscard]] std::expected<void, VornError> sync_revision(const VornEngine& eng, std::string_view id,
                                                           std::string_view revision,
                                                           SyncScan scan = SyncScan::from_record);

// Syncs the working copy onto the revision and checks, by the store's
// content check, that the working scene then holds that revision's scene,
// syncing again from a scan of the working tree, and then writing the scene
// out of the store, when it does not. Whether the check found it held.
[[nodiscard]] std::expected<bool, VornError> put_back_on(const VornEngine& eng, std::string_view id,
                                                         std::string_view revision);

// Settles a commit that was stopped (VornEngine::settle_stopped_commit);
// then, when an earlier temporary sync did not finish, puts the working copy
// back on its recorded anchor (put_back_on) and removes the record; the
// anchor's hash, when none was recorded, is taken only of a working scene
// the check found to hold the anchor's scene. A failed sync back
// fails the caller's operation and keeps the record for the next one; a
// record that does not read is set aside (".damaged") and the working copy
// put back on the newest checkpoint. The text of what was settled or set
// aside, if anything was.
[[nodiscard]] std::expected<std::optional<std::string>, VornError> mend_interrupted_sync(const VornEngine& eng,
                                                                                         std::string_view id);

// Records the anchor, syncs to `target`, copies the scene to `out` (created or
// overwritten), syncs back to `anchor` whatever the copy did, and drops the
// record after a good sync back.
[[nodiscard]] std::expected<void, TemporarySyncError> temporary_sync_copy(const VornEngine& eng, std::string_view id,
                                                                          std::string_view target,
                                                                          std::string_view anchor,
                                                                          const std::filesystem::path& out);

// What temporary_sync_copy_hashed read back from the copy: its SHA-256 or
// the read error.
using CopyHash = std::expected<std::string, std::error_code>;

// The copy out through the program's own changes to it (its link or copy
// out, the working scene renamed off it, its separation): its device,
// inode, size, and modification and change times are recorded right after
// each, and checked before the next, so that a copy another program changed
// in between is never taken apart. It only refuses early: whether the copy
// may stand for the scene is install_copy's answer (scene_install.h).
class CopyWatch {
 public:
  // Right after one of the program's own changes: what is at the name now
  // (a link is taken as it is, never followed).
  void record(const std::filesystem::path& copy);
  // Before the next change: whether the name still shows the recorded
  // stamp; a difference is kept.
  void check(const std::filesystem::path& copy);
  void check(const struct stat& now);
  [[nodiscard]] bool moved() const { return moved_; }

 private:
  std::optional<struct stat> last_;
  bool moved_ = false;
};

// What temporary_sync_copy_hashed learned of the copy: its hash, the device
// and inode of the file that was hashed, the stamps of the program's own
// changes, and the outcome of the fsync it started as soon as the copy was
// written. A caller that flushes the copy again must still take `flushed`:
// an fsync error is reported once, and the early fsync may be the one that
// saw it.
struct CopyChecks {
  CopyHash hash;
  std::expected<void, std::error_code> flushed;
  std::optional<std::pair<dev_t, ino_t>> hashed;
  CopyWatch watch;
  // `hash` with its chain, when that was kept; none otherwise, or when the
  // hash failed.
  std::optional<FileDigest> digest;
};

// temporary_sync_copy that also hashes the copy as written, from the disk,
// and flushes it, both while the working copy is synced back; for
// verify_restored_hash, and with the `chain` kept for install_copy.
[[nodiscard]] std::expected<CopyChecks, TemporarySyncError> temporary_sync_copy_hashed(
    const VornEngine& eng, std::string_view id, std::string_view target, std::string_view anchor,
    const std::filesystem::path& out, Chain chain = Chain::none);

// The SHA-256 of a file as it stands when this is made: it is opened here and
// hashed from that open file on the blocking pool, so a rename over its name
// meanwhile changes nothing. A file whose size or modification time changed
// after it was opened fails with `errc::resource_unavailable_try_again`.
// Dropped unfinished, the hash stops at its next read. A deferred hash waits
// for `start` (or `get`), so that it does not take a core from work that
// comes first.
class OpenedFileHash {
 public:
  enum class Begin { now, deferred };
  explicit OpenedFileHash(const std::filesystem::path& path, Begin begin = Begin::now);
  ~OpenedFileHash();
  OpenedFileHash(const OpenedFileHash&) = delete;
  OpenedFileHash& operator=(const OpenedFileHash&) = delete;

  // Starts a deferred hash; nothing once started.
  void start();
  // Blocks until the hash is done; once only.
  [[nodiscard]] CopyHash get();

 private:
  struct Opened;
  std::shared_ptr<Opened> file_;
  std::stop_source stop_;
  std::optional<platform::async::JoinHandle<CopyHash>> job_;
  bool taken_ = false;
};

// Reports what the outcome calls for and gives the one error to return.
VornError map_temporary_sync_error(const VornEngine& eng, std::string_view id, TemporarySyncNames names,
                                   std::string_view target, std::string_view anchor, const TemporarySyncError& error);

void capture_anchor_restore_failure_privacy_minimal(const VornEngine& eng, std::string_view id,
                                                    TemporarySyncNames names, std::string_view target,
                                                    std::string_view anchor);

// Checks the copied scene against the content hash recorded for the
// checkpoint; a checkpoint without one is accepted unchecked.
[[nodiscard]] std::expected<void, VornError> verify_restored_content(const VornEngine& eng, std::string_view id,
                                                                     std::string_view cid,
                                                                     const std::filesystem::path& copy);

// verify_restored_content with the copy's hash already taken.
[[nodiscard]] std::expected<void, VornError> verify_restored_hash(const VornEngine& eng, std::string_view id,
                                                                  std::string_view cid, const CopyHash& copy_hash);

inline constexpr std::string_view kContentMismatch = "checkpoint_content_mismatch";

}  // namespace app_lib::core::checkpoints::vorn::engine
