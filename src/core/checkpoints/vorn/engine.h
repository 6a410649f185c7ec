#pragma once
// The checkpoint engine over one store root: one project (a Vorn repository
// tracking a copy of one Blender scene, with JSON side files beside it) per
// scene path, its checkpoints read back from the repository's history, and
// retention that prunes old checkpoints without losing content a remaining
// one needs.
//
//   VornEngine engine(root);
//   auto lock = repo_op_lock();
//   if (auto ok = engine.ensure_repo(id, blend_path, version); !ok) ...
//   auto list = engine.history_checkpoints(id);
//
// Layout below the root: settings.json, .tmp/, .quarantine/, and per project
// <id>/{repo/{scene.blend,.vorn,turns},project.json,labels.json,
// content-hashes.json,variations.json,obliterated.json,vorn-created-by,
// thumbs/<cid>.png,graphs/<cid>.json}.
//
// Locks: `repo_op_lock` is the one store-wide lock; every operation that reads
// or changes a project repository or its side files holds it for its whole
// store phase (never while waiting for Blender) and it is not re-entrant. The
// origin cache's mutex is an inner lock. Every library command runs on the
// executor (exec.h) and blocks the calling thread, so these functions run on
// blocking-pool threads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/async/runtime.h"
#include "src/core/checkpoints/vorn/deep_verify.h"
#include "src/core/checkpoints/vorn/exec.h"
#include "src/core/checkpoints/vorn/hashing.h"
#include "src/core/checkpoints/vorn/project_files.h"
#include "src/core/checkpoints/vorn/retention.h"
#include "vorn-revision/src/interface.h"

namespace app_lib::core::checkpoints::vorn::engine {

inline constexpr std::string_view kVornVersion = "v0.13.0";
inline constexpr std::string_view kPreV013Origin = "pre-v0.13.0";
inline constexpr std::string_view kEngineLogTarget = "app_lib::core::checkpoints::vorn::engine";
inline constexpr std::string_view kTrailerPrefix = "x-checkpoint-v1: ";
inline constexpr std::string_view kRestorePromptPrefix = "Before restoring to ";
// The bytes of a repository id in the store's `.vorn/id` file.
inline constexpr std::uintmax_t kRepositoryIdSize = 16;
// The size of a `.vorn/id` file that holds more or fewer bytes than an id;
// none when it holds an id's worth or cannot be looked at.
std::optional<std::uintmax_t> short_id_file(const std::filesystem::path& dot_dir);
// What is damaged of the store's records of its own layout (the level
// markers of its index groups, the record version file), for an answer that
// fails on them; none when they read.
std::optional<std::string> small_record_damage(const std::filesystem::path& dot_dir);
// Whether a file of the store's own layout is there but cannot be read as a
// file (a folder at its name, a FIFO, a mode that shuts this account out),
// which stops the store's own reading wherever it meets it.
bool unusable_store_file_found(const std::filesystem::path& dot_dir);
// What is wrong with the bytes of one record file of the mutable store
// (index/<gg>/index_<bb> of group `group`, bucket `bucket`, in a group of
// `level` buckets): a header word the store never writes, a count its size
// does not hold, an index that is not the records in key order, a record
// whose key belongs in another file; none when they read as the store
// writes them. `refused`: the store's own reader refuses them.
struct RecordLayoutDamage {
  std::string why;
  bool refused = false;
};
std::optional<RecordLayoutDamage> record_layout_damage(std::string_view bytes, std::uint32_t group,
                                                       std::uint32_t bucket, std::uint64_t level);
// Before the store is opened: each file of its layout that cannot be read as
// a file is set aside as "<name>.damaged", a damaged configuration and an id
// file that names another repository than the store registers for the
// project are written again. What was done, each also logged and kept for
// the project's next verify.
std::vector<std::string> mend_store_files(const std::filesystem::path& dot_dir);
// Before anything of the store is read by a check: each entry at a file
// name of its indexes (a bucket file, a level marker) that is no file at all
// (a link, a folder, a FIFO) set aside as "<name>.damaged", so that the
// store reads that file as missing, as one deleted, and the check goes on
// to name what only it held. What was done, each also logged and kept for
// the verify's answer.
std::vector<std::string> set_aside_store_entries(const std::filesystem::path& dot_dir);

// The prompt of a checkpoint that keeps the scene of a commit stopped by an interruption.
inline constexpr std::string_view kRecoveredPrompt = "Scene recovered after an interruption";
inline constexpr std::uint64_t kDefaultRetention = 30;

// The first 16 bytes of the SHA-256 of the path text, as 32 lower-case hex
// digits; the text is hashed exactly as given.
std::string project_id(std::string_view blend_path_text);

// --- errors of the engine interface ---------------------------------------------

struct EngineError {
  enum class Kind { io, serialization, project_not_found, checkpoint_not_found, source_blend_missing };
  Kind kind = Kind::io;
  std::string detail;  // the payload: the wrapped error's text, or the id or path
  std::string text() const;
  std::string to_string() const { return text(); }
};
EngineError engine_error(const VornError& e);

// --- records ----------------------------------------------------------------------

struct CommittedRevision {
  std::string id;  // 64 lower-case hex digits: the checkpoint id
  std::uint64_t number = 0;
  friend bool operator==(const CommittedRevision&, const CommittedRevision&) = default;
};

// How a scene reaches the repository's working copy.
enum class SceneHandoff { copy, move };

struct ProjectMeta {
  std::string project_id;
  std::string blend_path;
  std::optional<std::string> blender_version;
  std::string created_at;  // RFC 3339, UTC, "+00:00"
  std::optional<std::uint64_t> retention_keep;
  // Set when the file was written again after it was found damaged (RFC 3339).
  std::optional<std::string> recovered_at;
  nlohmann::ordered_json to_json() const;
};
[[nodiscard]] std::expected<ProjectMeta, std::string> parse_project_meta(std::string_view text);
// Whether the record's scene is project `id`'s own (its path gives that id):
// the one file a restore or a variation reset of the project may replace.
bool names_own_scene(const ProjectMeta& meta, std::string_view id);

enum class CheckpointKind { turn, pre_restore };

// What a variation's try records of itself in its commit: its set and the
// checkpoint it was tried on (none when the try is its own base).
struct VariationTag {
  std::string set_id;
  std::string set_label;
  std::optional<std::string> base_id;
};

struct Checkpoint {
  std::string id;
  std::uint64_t seq = 0;
  std::string timestamp;
  std::string prompt;
  std::optional<std::string> turn_id;
  std::optional<std::string> chat_id;
  CheckpointKind kind = CheckpointKind::turn;
  std::optional<std::string> restored_target;
  // A variation's try, as its own commit records it (never in the JSON form).
  std::optional<VariationTag> variation;
  // The store gave no commit message for it: listed as a turn without its
  // title, and never counted among the turns a retention keeps or prunes
  // (never in the JSON form).
  bool message_unread = false;
  // The scene of a commit stopped by an interruption, kept by the next
  // operation (kRecoveredPrompt): listed as a turn, and never counted among
  // the turns a retention keeps or prunes (never in the JSON form).
  bool recovered = false;
  nlohmann::ordered_json to_json() const;
};

// The checkpoint commit message: label, number, JSON prompt, blank line and
// the compact trailer; no line end at the end.
[[nodiscard]] std::expected<std::string, VornError> commit_message(CheckpointKind kind, std::string_view prompt,
                                                                   const std::optional<std::string>& turn_id,
                                                                   const std::optional<std::string>& chat_id,
                                                                   std::uint64_t n, std::string_view ts,
                                                                   const std::optional<VariationTag>& variation = {});
// The commit message of a scene recovered after an interruption: a turn of
// kRecoveredPrompt whose trailer also says "recovered", which an older
// program ignores.
[[nodiscard]] std::expected<std::string, VornError> recovered_commit_message(std::uint64_t n, std::string_view ts);

struct VariationRecord {
  std::string set_id, set_label, name, base_id;
  std::string role;  // "variation" or "internal"
  nlohmann::json recipe = nlohmann::json::array();
  // The recipe lost its oldest commands when it was recorded: replaying it
  // would not give this checkpoint's scene.
  bool recipe_truncated = false;
};
struct VariationSetState {
  bool resolved = false;
  std::optional<std::string> kept_id;
};
struct Variations {
  std::map<std::string, VariationRecord> checkpoints;
  std::map<std::string, VariationSetState> sets;
  nlohmann::ordered_json to_json() const;
};
[[nodiscard]] std::expected<Variations, std::string> parse_variations(std::string_view text);

// Whether the checkpoint is one of the turns a retention keeps or prunes:
// a turn, and none of a variation's tries (by its own commit or by
// `variations`), a checkpoint whose message the store lost, or a scene
// recovered after an interruption.
bool retention_counts(const Checkpoint& c, const Variations& variations);

// --- the engine ---------------------------------------------------------------------

[[nodiscard]] std::unique_lock<std::mutex> repo_op_lock();

class VornEngine {
 public:
  // A relative root is taken against the current folder.
  explicit VornEngine(std::filesystem::path root);
  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path vorn_dir(std::string_view id) const;
  std::filesystem::path repo_scene_path(std::string_view id) const;
  std::filesystem::path labels_path(std::string_view id) const;
  std::filesystem::path variations_path(std::string_view id) const;
  std::filesystem::path obliterated_path(std::string_view id) const;
  std::filesystem::path graph_path(std::string_view id, std::string_view cid) const;

  // Repository path of the project, with offline and local-only set.
  vorn_revision::interface::VornGlobalArgs globals(std::string_view id) const;
  // "project-hash", "vorn-version" and, once known, "store-created-by".
  std::map<std::string, nlohmann::json> project_tags(std::string_view id) const;

  // Make the project usable: check it, quarantine it on evidence of damage
  // in the store's own files (metadata that is not valid, a library folder
  // that is not a folder, an identity that names no repository, records that
  // fail their checks), create what is missing. Any other failure (a
  // permission slip, an I/O error, a full disk, a refused rule file, a failed
  // creation) is the error, naming the file, and nothing moves. A project
  // moved aside that named checkpoints is recreated and the call fails, so
  // that no snapshot answers success over a history that lost checkpoints.
  [[nodiscard]] std::expected<void, VornError> ensure_repo(std::string_view id, std::string_view blend_path,
                                                           const std::optional<std::string>& blender_version);
  [[nodiscard]] std::expected<void, VornError> init_repo_and_meta(std::string_view id, std::string_view blend_path,
                                                                  const std::optional<std::string>& blender_version);
  [[nodiscard]] std::expected<void, VornError> quarantine(std::string_view id);

  // The checkpoint ids the project's own side files name (content hashes,
  // labels, scene graphs), less the obliterated ones.
  [[nodiscard]] std::expected<std::set<std::string>, VornError> named_checkpoints(std::string_view id) const;

  // Refuses, naming the record, when the store reports no head or no
  // current revision (a lost or damaged record) while the project's own
  // records name checkpoints: a commit then would start a new root, and a
  // listing would be empty, with every checkpoint still on disk. Every
  // commit runs it before it writes anything.
  [[nodiscard]] std::expected<void, VornError> check_head_records(std::string_view id) const;

  // Lists the index files the store set aside as corrupt in `out`, and says
  // in its detail that their entries are unavailable.
  void tell_set_aside_buckets(std::string_view id, VerifyOutcome& out) const;

  // The store's records of the working copy's current revision, of the
  // branch it follows and of that branch's head, each kept in one file of
  // the library's record index.
  enum class StoreRecord { current_revision, current_branch, branch_head };
  // The file that holds (or would hold) the record; none when the ids it is
  // found by cannot be read.
  std::optional<std::filesystem::path> record_file(std::string_view id, StoreRecord record) const;
  // "the <record> in <file>", for answers that name a lost or damaged record.
  std::string record_shown(std::string_view id, StoreRecord record) const;
  // The store's registration of the working copy naming instance metadata
  // the store does not hold (its record's value changed): what is wrong,
  // naming the record's file; none when it reads, or is missing, which
  // small_record_damage tells.
  std::optional<std::string> registration_damage(std::string_view id) const;
  // The store's records of the repository and of the branch its checkpoints
  // are on (each metadata, the branch's name) that are lost or name metadata
  // the store does not hold, one text each naming the record's file. The
  // store goes on without them; the branch's name is written again where the
  // working copy's record of its branch gives it (`mend`).
  std::vector<std::string> repository_record_damage(std::string_view id, bool mend) const;
  // What the head records show of damage: none when both are whole; the
  // text names the record's file and what a snapshot or restore does.
  [[nodiscard]] std::expected<std::optional<std::string>, VornError> head_record_damage(std::string_view id) const;
  // A current-revision record that is lost, under an intact branch head, is
  // written again on the head's revision when that reads whole and no sync
  // of the working copy was interrupted; otherwise, and for a record that
  // names no stored revision (`damaged`), the refusal says why, naming the
  // record's file.
  [[nodiscard]] std::expected<void, VornError> rebuild_current_record(std::string_view id,
                                                                      const CommittedRevision& head,
                                                                      const std::optional<VornError>& damaged) const;
  // Writes again a store record that the failure shows damaged and that can
  // be rebuilt from what the store holds (the immutable store's info
  // record, the repository id file); the text of what was rewritten, none
  // when nothing was.
  std::optional<std::string> rewrite_store_record(std::string_view id, const VornError& failure) const;
  // The same for an operation that does not go through ensure_repo (a
  // restore): what the newest checkpoint's reading shows damaged and the
  // store gives back is written again, and logged. Nothing when it reads.
  void rewrite_damaged_records(std::string_view id) const;
  // The newest checkpoint, read once the store's files are mended
  // (mend_store_files) and the small records of its layout that its other
  // records rebuild are written again (a level marker whatever the reading
  // shows, the others as the reading's failure shows them damaged); read
  // again after anything was written.
  [[nodiscard]] std::expected<std::optional<CommittedRevision>, VornError> latest_revision_mended(
      std::string_view id, std::vector<std::string>* told = nullptr) const;
  // The same, for the history and the verify, which would otherwise be
  // refused until the next snapshot: when the newest checkpoint does not
  // read, or the caller's own reading was `refused`, what was written again
  // or set aside (each text names its file); none when nothing was.
  std::vector<std::string> unreadable_records_rebuilt(std::string_view id, bool refused = false) const;
  // A staged state left by a commit that was stopped (the process killed
  // once its stage had landed) makes the store refuse every later sync. The
  // first locked operation that finds one settles it: a working scene that
  // differs from the newest checkpoint's is committed as a turn checkpoint
  // of its own (kRecoveredPrompt), so the scene the stopped commit held is
  // kept; otherwise the staged state is cleared by a forced sync onto the
  // newest checkpoint. The text of what was done (also logged), none when
  // nothing was staged.
  [[nodiscard]] std::expected<std::optional<std::string>, VornError> settle_stopped_commit(std::string_view id) const;
  // A store in the project's folder whose repository the store registers
  // under another project's id (the folders swapped, or one linked to the
  // other): why it is refused, naming both; none for the project's own
  // store, or one whose owner cannot be told.
  std::optional<std::string> foreign_store(std::string_view id) const;
  // A project.json that was written again holds no retention the user
  // chose: pruning waits until one is set, however few turns the project
  // keeps. The reason, none when pruning may run.
  std::optional<std::string> prune_held_back(std::string_view id) const;
  // When project.json was written again without the retention chosen for
  // it, for as long as pruning waits for one: the time it was written.
  std::optional<std::string> retention_lost_at(std::string_view id) const;

  // The newest checkpoint: the branch head's, or, when the store lost the
  // head's own record, the newest one whose record reads.
  [[nodiscard]] std::expected<std::optional<CommittedRevision>, VornError> latest_revision(std::string_view id) const;
  // The branch head's checkpoint as the store reads it; an error when its own
  // record is lost.
  [[nodiscard]] std::expected<std::optional<CommittedRevision>, VornError> stored_head_revision(
      std::string_view id) const;
  [[nodiscard]] std::expected<std::uint64_t, VornError> next_revision_number(std::string_view id) const;

  // The revision the working copy is on; none when the library names none.
  [[nodiscard]] std::expected<std::optional<std::string>, VornError> current_revision(std::string_view id) const;

  // Copies the scene into the repository and commits it as one checkpoint.
  // `after_restore` stages and commits with the library's force flag, so the
  // first save after a restore is a checkpoint of its own even when its
  // content equals the pre-restore one. With `SceneHandoff::move` the caller
  // gives the file up: it is renamed into the repository when both lie on one
  // file system, which spares a large scene a second full write, and copied
  // otherwise. `also_named`, when given, becomes a second name (a hard link)
  // of the working scene once it is in place and before the library reads
  // it: a name added later moves the file's change time past the store's
  // record of it, and the next sync would then hash each leaf it takes from
  // the file. No second name is made when the file system refuses one.
  // `on_staged`, when given, is called once the scene is staged, before the
  // commit: work that only reads the working scene can go on beside the
  // commit from there.
  [[nodiscard]] std::expected<CommittedRevision, VornError> commit_scene(
      std::string_view id, const std::filesystem::path& scene, const std::string& message, bool after_restore = false,
      SceneHandoff handoff = SceneHandoff::copy, const std::optional<std::filesystem::path>& also_named = std::nullopt,
      const std::function<void()>& on_staged = {});

  // commit_scene, with the SHA-256 of the working scene as committed, taken
  // while the library stages and commits it; none when it could not be read
  // (reported as by hash_repo_scene).
  struct HashedCommit {
    CommittedRevision revision;
    std::optional<std::string> content_hash;
  };
  [[nodiscard]] std::expected<HashedCommit, VornError> commit_scene_hashed(
      std::string_view id, const std::filesystem::path& scene, const std::string& message, bool after_restore = false,
      SceneHandoff handoff = SceneHandoff::copy, const std::optional<std::filesystem::path>& also_named = std::nullopt);

  // A scene linked in as the working scene and compared with a revision.
  struct LinkedScene {
    // Whether it holds the scene stored at the revision.
    std::expected<bool, VornError> holds;
    // The working scene it replaced, held open until the caller drops this,
    // so that its blocks are freed on the blocking pool then.
    std::unique_ptr<HeldFile> replaced;
  };
  // Makes `scene`, a plain file with no other name, the working scene under
  // a second name (a hard link), so the library can compare it with the
  // scene stored at `cid` while the file stays where it is; a later
  // commit_scene of the same file with SceneHandoff::move commits it without
  // copying and drops the scene's own name. A size other than the stored
  // one decides at once; an equal size goes to working_scene_holds. None when
  // no link was made (another file system, above all); the working scene is
  // then as it was. With `holds` failed the scene may not be linked in.
  [[nodiscard]] std::optional<LinkedScene> link_scene(std::string_view id, const std::filesystem::path& scene,
                                                      std::string_view cid) const;
  // The size of the scene stored at the revision, as the revision records it
  // (never the working scene's). The library also compares a working scene
  // it finds with the stored one, which reads it whole when they differ.
  [[nodiscard]] std::expected<std::uint64_t, VornError> stored_scene_size(std::string_view id,
                                                                          std::string_view cid) const;
  // Whether the working scene holds the scene stored at the revision, by the
  // library's content check (the stored chunk hashes, never file times),
  // which stops at the first chunk that differs.
  [[nodiscard]] std::expected<bool, VornError> working_scene_holds(std::string_view id, std::string_view cid) const;
  // Stages the working scene while it is the scene of `head`, the revision
  // the working copy is on, so that nothing is staged: the library stores
  // again whatever of its content the store lost (a damaged index or pack
  // file), which every checkpoint sharing that content then reads back.
  // Nothing is done while the working copy is on another revision.
  // Before an operation replaces the user's scene, which the working scene
  // then holds as the scene of `cid` (the revision the working copy is on):
  // the store's reading of that revision's scene is checked whole, and where
  // it does not read back (content the store holds damaged, which a stage
  // does not store again) the damaged entries are dropped and the working
  // scene stored again, then checked again. When it still does not read
  // back, the working scene is kept aside (keep_scene_aside). What was done,
  // also logged; none when the scene read back whole.
  [[nodiscard]] std::expected<std::optional<std::string>, VornError> keep_last_good_copy(std::string_view id,
                                                                                         std::string_view cid) const;
  [[nodiscard]] std::expected<void, VornError> store_unchanged_scene_again(std::string_view id,
                                                                           std::string_view head) const;
  // The hash taken; none when the file could not be read (reported as by
  // hash_repo_scene).
  std::optional<std::string> content_hash_of(std::string_view id, BackgroundHash& hashing) const;

  // Writes the project's scene as stored at the revision to `out`.
  [[nodiscard]] std::expected<void, VornError> write_scene_at(std::string_view id, std::string_view cid,
                                                              const std::filesystem::path& out) const;

  // Side files; a missing file reads empty.
  [[nodiscard]] std::expected<std::map<std::string, std::string>, VornError> read_checkpoint_labels(
      std::string_view id) const;
  [[nodiscard]] std::expected<std::map<std::string, std::string>, VornError> read_content_hashes(
      std::string_view id) const;
  [[nodiscard]] std::expected<Variations, VornError> read_variations(std::string_view id) const;
  // A file that does not read as a set of ids is set aside as
  // obliterated.json.damaged and written again from the store: every
  // checkpoint whose scene it no longer holds whole. `rebuilt`, when given,
  // is told what was done.
  [[nodiscard]] std::expected<std::set<std::string>, VornError> read_obliterated(
      std::string_view id, std::optional<std::string>* rebuilt = nullptr) const;
  [[nodiscard]] std::expected<ProjectMeta, EngineError> load_project_meta(std::string_view id) const;

  // Never fail: a problem is reported as a warning and the caller goes on.
  void record_content_hash(std::string_view id, std::string_view cid, const std::optional<std::string>& hash) const;
  std::optional<std::string> hash_repo_scene(std::string_view id) const;
  void store_thumb(std::string_view id, std::string_view cid, const std::filesystem::path& source) const;

  // The checkpoints ascending by seq, labels applied, obliterated ones left
  // out. Takes no lock.
  [[nodiscard]] std::expected<std::vector<Checkpoint>, VornError> history_checkpoints(std::string_view id) const;
  // The same; a walk from the head that stops at an older checkpoint whose
  // own record cannot be read reads on from every checkpoint the project's
  // records name that it did not reach, and sets `stopped` to where it
  // stopped and why ("below checkpoint … (…)").
  [[nodiscard]] std::expected<std::vector<Checkpoint>, VornError> history_checkpoints(
      std::string_view id, std::optional<std::string>* stopped) const;
  // The same under repo_op_lock.
  [[nodiscard]] std::expected<std::vector<Checkpoint>, EngineError> history(std::string_view id) const;

  // "{hash}-{context}" of the fragment that stores the checkpoint's scene.
  [[nodiscard]] std::expected<std::string, VornError> checkpoint_content_address(std::string_view id,
                                                                                 std::string_view cid) const;

  // One fragment check; the library's problem text, none when intact.
  [[nodiscard]] std::expected<std::optional<std::string>, VornError> verify_fragment_once(std::string_view id,
                                                                                          std::string_view address,
                                                                                          bool heal) const;
  // A call that found no record at an address names only the address: each
  // one its error names is checked against the store, and what the check
  // finds is added as "stored content damaged: <problem>", naming the file.
  void tell_lost_records(std::string_view id, VornError& failed) const;
  // Checks (deep: every checkpoint's stored scene, then) the repository
  // state. Without `heal` nothing of the store is changed. With it, the
  // damage found is healed and the store checked again: a healing that
  // leaves a checkpoint the first check found restorable unlisted or
  // unrestorable is undone, the index files the healing alone rewrote put
  // back as they were; every rewrite is told. Takes repo_op_lock.
  [[nodiscard]] std::expected<VerifyOutcome, EngineError> verify(std::string_view id, bool deep, bool heal) const;
  // A healing that a kill stopped, found by what it kept aside on disk, is
  // put back (verify and the start-up sweep call this). What was done, each
  // also logged; nothing when nothing was kept. Under the caller's
  // repo_op_lock.
  std::vector<std::string> finish_interrupted_healing(std::string_view id) const;

  [[nodiscard]] std::expected<std::uint64_t, EngineError> get_retention(std::string_view id) const;
  // Takes repo_op_lock itself. A reclaim compacts what earlier prunes freed
  // even when it removes nothing, as does a prune that finds one stopped.
  enum class PruneMode { after_snapshot, reclaim };
  [[nodiscard]] std::expected<PruneResult, EngineError> prune_to_keep(std::string_view id, std::uint64_t keep,
                                                                      PruneMode mode = PruneMode::after_snapshot);
  // Ends the removal a stopped prune left in pruning.json, and nothing
  // more: no other checkpoint is chosen. Under the caller's repo_op_lock.
  [[nodiscard]] std::expected<PruneResult, EngineError> finish_stopped_prune(std::string_view id) const;

  // Waits for the library's background work of this process.
  [[nodiscard]] static std::expected<void, VornError> flush_vorn_runtime();
  // Drops the cached origin (after quarantine or deletion).
  static void forget_origin(std::string_view id);

 private:
  // What a failure to open the repository shows of damage to the store's own
  // files; none when it shows none.
  std::optional<std::string> damage_shown_by(std::string_view id, const VornError& e) const;
  // The open failure, worded for the user with the file it concerns.
  VornError open_error(std::string_view id, VornError e) const;
  // When a listing fails because the own record of the newest checkpoint,
  // or of one before it, is not readable: what the user is told, naming the
  // store file.
  std::optional<std::string> unreadable_revision_record(std::string_view id, const VornError& e) const;
  // When a listing's failure `e` is the newest checkpoint's own record lost
  // from the store: the store's check of it, naming its file; none otherwise.
  std::optional<std::string> newest_record_loss(std::string_view id, const VornError& e) const;
  // Moves the working copy onto `revision` (forced), unless it is there.
  [[nodiscard]] std::expected<void, VornError> stand_on(std::string_view id, const CommittedRevision& revision) const;
  // Whether the branch head record names a revision the store's index never
  // held, which neither the current-revision record nor the project's own
  // records name: the record's value is damaged, not the checkpoint lost.
  bool head_record_damaged(std::string_view id) const;
  // Whether a walk from the branch head that read nothing (`stopped`: why;
  // none when it found no head at all) stands on a lost or damaged head
  // record, or on a lost or damaged record of the branch the working copy
  // follows, while the store holds checkpoints: the records to read past.
  bool head_records_lost(std::string_view id, const std::optional<VornError>& stopped) const;
  // What the head records show lost or damaged, naming each one's file;
  // none when both read.
  std::optional<std::string> head_records_told(std::string_view id) const;
  // The working copy's record of the branch it follows, lost or naming a
  // branch the store holds no record of, is written again with the branch
  // the store records for this program's stores; a branch head record that
  // is damaged (head_record_damaged) is cleared, so that the next commit
  // writes it on the revision it commits. Neither is written from a guess:
  // each damaged copy is kept beside as "<file>.damaged". What was done,
  // logged and kept for the next verify.
  std::vector<std::string> head_records_mended(std::string_view id) const;
  // The checkpoints other than the newest whose own record the store cannot
  // read, with the first one's store file; none when every one reads. Those
  // in `listed` were read, however damaged, and are told apart.
  std::optional<std::string> unreadable_older_revisions(std::string_view id,
                                                        const std::set<std::string>* listed = nullptr) const;
  // One pass of verify, under the caller's repo_op_lock; `found` gets what
  // the pass found of each checkpoint.
  [[nodiscard]] std::expected<VerifyOutcome, EngineError> verify_pass(std::string_view id, bool deep,
                                                                      VerifyFindings& found) const;
  // Heals the store's index of the content at `damaged` (fragment
  // addresses), then the repository state; whether the state was written
  // again. Under the caller's repo_op_lock.
  [[nodiscard]] std::expected<bool, VornError> heal_store(std::string_view id,
                                                          const std::vector<std::string>& damaged) const;
  // One check of the repository state, healing it when `heal`: whether the
  // library gave its result, and whether it wrote the state again.
  struct StateCheck {
    bool result_seen = false;
    bool repaired = false;
  };
  [[nodiscard]] std::expected<StateCheck, VornError> check_state(std::string_view id, bool heal) const;
  [[nodiscard]] std::expected<void, VornError> place_scene(
      std::string_view id, const std::filesystem::path& scene, SceneHandoff handoff,
      const std::optional<std::filesystem::path>& also_named) const;
  [[nodiscard]] std::expected<CommittedRevision, VornError> stage_and_commit(
      std::string_view id, const std::string& message, bool after_restore,
      const std::function<void()>& on_staged = {}) const;
  // The answer of a commit whose write-back failed, matching what the store
  // on disk now lists: the commit when its head record landed (the failure
  // logged), else the failure, with the working copy put back on the head.
  [[nodiscard]] std::expected<CommittedRevision, VornError> settle_failed_write_back(std::string_view id,
                                                                                     const CommittedRevision& committed,
                                                                                     VornError failure) const;

  std::filesystem::path root_;
};

// Reports a failed flush of the store's background writes under `code`, with
// the project's tags and the library's error code.
void capture_flush_failure(const VornEngine& engine, std::string_view id, const VornError& e, std::string_view code);

}  // namespace app_lib::core::checkpoints::vorn::engine
