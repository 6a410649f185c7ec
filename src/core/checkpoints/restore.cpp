/*
 * Puts a project's scene back to an earlier checkpoint, after keeping the present scene as a
 * checkpoint of its own. run_restore captures the scene open in Blender into a scratch file, has
 * restore_store_phase commit it and install the target on a blocking thread, then asks Blender to
 * reload and verifies the store. The open project is compared with the requested one before the
 * capture, before the store work and before the reload, because the user can open another file
 * during any of the waits. Errors up to the end of the store work end the restore; after that the
 * scene file is already replaced, so a failed reload or verification only shows in the result.
 * Store failures carry a stage name, from which the report tags are built.
 */
#include "src/core/checkpoints/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "platform/json/json_text.h"
#include "src/core/checkpoints/bridge.h"
#include "src/core/checkpoints/commands.h"
#include "src/core/checkpoints/vorn/scene_install.h"
#include "src/core/checkpoints/vorn/side_files.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/server/blender_route.h"
#include "src/core/utc_time.h"
#include "src/core/utf8.h"

namespace app_lib::core::checkpoints::restore {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
namespace engine = vorn::engine;
using boost::asio::awaitable;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using vorn::VornError;

namespace {

constexpr std::string_view kArea = "checkpoints";
// Log lines go out under the commands module's name, not under this namespace.
constexpr std::string_view kTarget = "app_lib::core::checkpoints::commands";
// Part of every scratch file name, so that two restores of one project in this process do not
// write to the same files. The first restore gets 0, the next 1.
std::atomic<std::uint64_t> g_nonce{0};

using commands::breadcrumb;

// Only ids the store made (hex forms) go into a report that carries no user data.
commands::CaptureTags privacy_minimal_tags(const std::string& project_id, const std::string& checkpoint_id,
                                           const std::optional<std::string>& extra) {
  return commands::privacy_minimal_checkpoint_tags(commands::checkpoints_root(), project_id, checkpoint_id, extra);
}

void capture_error(std::string_view code, std::string_view detail, const fs::path& root,
                   const std::optional<std::string>& project, const std::optional<std::string>& checkpoint) {
  commands::capture_error(root, code, detail, project, checkpoint, std::nullopt);
}

// Lets an operation name into a report only when it is on this list; for another name the caller
// leaves the tag out, so free text from an error does not get through.
std::optional<std::string> known_vorn_op(std::string_view op) {
  for (std::string_view known :
       {"revision::history", "revision::info", "revision::commit", "revision::sync", "file::stage"})
    if (op == known) return std::string(op);
  return std::nullopt;
}

// Comparing with std::errc goes through the portable error condition, so generic and system codes
// both match. EACCES and EPERM both give "PermissionDenied"; a code with no line here, such as
// ENOTEMPTY, gives "Other".
std::string io_kind_name(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return "NotFound";
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return "PermissionDenied";
  if (ec == std::errc::file_exists) return "AlreadyExists";
  if (ec == std::errc::invalid_argument) return "InvalidData";
  if (ec == std::errc::no_space_on_device) return "StorageFull";
  if (ec == std::errc::read_only_file_system) return "ReadOnlyFilesystem";
  if (ec == std::errc::is_a_directory) return "IsADirectory";
  if (ec == std::errc::not_a_directory) return "NotADirectory";
  return "Other";
}

// The class is set even when the error holds no code; the kind and the number are added only when
// there is one.
void read_io(const VornError& e, std::map<std::string, json>& tags) {
  tags["vorn-class"] = "io";
  if (e.io) {
    tags["io-kind"] = io_kind_name(e.io);
    // The number is an errno value only in these two categories. In another category the same
    // number would mean something else, so it is left out.
    if (e.io.category() == std::generic_category() || e.io.category() == std::system_category())
      tags["os-code"] = e.io.value();
  }
}

// Turns one store error into flat report tags. A failed rollback holds two further errors, which
// are read by calling this function again.
void read_vorn(const VornError& e, std::map<std::string, json>& tags) {
  switch (e.kind) {
    case VornError::Kind::op:
      tags["vorn-class"] = "op";
      if (auto op = known_vorn_op(e.op)) tags["vorn-op"] = *op;
      tags["vorn-code"] = e.code;
      break;
    case VornError::Kind::no_result:
      tags["vorn-class"] = "no_result";
      if (auto op = known_vorn_op(e.op)) tags["vorn-op"] = *op;
      break;
    case VornError::Kind::io: read_io(e, tags); break;
    case VornError::Kind::json: tags["vorn-class"] = "json"; break;
    case VornError::Kind::rollback_failed: {
      // The failed operation is read first so that its operation and code tags stay, and the class
      // it set is then overwritten. An operation with code 5 whose rollback failed with code 7
      // gives vorn-class "rollback", vorn-code 5 and rollback-vorn-code 7.
      if (e.operation) read_vorn(*e.operation, tags);
      tags["vorn-class"] = "rollback";
      if (e.rollback) {
        // Read into a map of its own: reading into tags would replace the operation's code with
        // the rollback's. Only the code is carried over.
        std::map<std::string, json> back;
        read_vorn(*e.rollback, back);
        if (auto it = back.find("vorn-code"); it != back.end()) tags["rollback-vorn-code"] = it->second;
      }
      break;
    }
    case VornError::Kind::fault: tags["vorn-class"] = "fault"; break;
  }
}

// Members in braces are initialised from left to right, so engine_error reads e before the last
// member takes it by move. Keep that order if StoreFailure changes.
StoreFailure staged(std::string stage, VornError e) {
  return StoreFailure{engine::engine_error(e), std::move(stage), std::move(e)};
}

// Goes by the library's wording in the details. If that text changes, restoring from an unchanged
// scene ends in an error instead of using the newest checkpoint as the anchor.
bool nothing_staged(const VornError& e) {
  for (const auto& d : e.details)
    if (d.find("Nothing staged for commit") != std::string::npos) return true;
  return false;
}

// Reported as the engine reports a scene it could not hash.
void capture_scene_hash_failed(const engine::VornEngine& eng, const std::string& project_id,
                               const std::error_code& error) {
  auto tags = eng.project_tags(project_id);
  logging::sentry_init::capture_handled_warning_with_context(kArea, "scene_hash_failed", error.message(), &tags,
                                                             nullptr);
}

// Reached at once after a commit that hashed the scene itself, or after both syncs when the hash
// ran beside them. The hash is none when it could not be taken.
void record_anchor_hash(const engine::VornEngine& eng, const std::string& project_id, const std::string& anchor,
                        const std::optional<std::string>& hash) {
  eng.record_content_hash(project_id, anchor, hash);
  engine::test_hooks::store_step("anchor hash");
}

// The parameters are taken by value because the coroutine's frame has to keep them while it is
// suspended; references to a caller's temporaries could dangle.
awaitable<std::expected<json, std::string>> send(blender::types::SharedBlenderConnection shared, std::string type,
                                                 json params) {
  auto op = server::blender_route::forward(std::move(shared),
                                           blender::types::BlenderCommand{std::move(type), std::move(params)});
  auto reply = co_await std::move(op);
  co_return bridge::unwrap_response(reply);
}

// Blender's copy of the open scene (with unsaved edits) and its thumbnail.
struct CurrentScene {
  std::optional<fs::path> staged;     // none: the extension cannot capture
  std::optional<fs::path> thumbnail;  // when captured
};

// Has three outcomes: a staged copy with perhaps a thumbnail, an empty CurrentScene when the
// extension does not know the command, or an error that ends the restore before the store is asked
// to commit.
awaitable<std::expected<CurrentScene, std::string>> capture_current(blender::types::SharedBlenderConnection shared,
                                                                    fs::path root, std::string project_id,
                                                                    std::string blend_path,
                                                                    std::optional<std::uint64_t> process_id,
                                                                    fs::path staged, fs::path graph, fs::path thumb) {
  json params = json::object();
  params["expected_filepath"] = blend_path;
  params["expected_process_id"] = process_id ? json(*process_id) : json(nullptr);
  params["managed_filepath"] = nullptr;
  params["staged_path"] = staged.string();
  params["scene_graph_path"] = graph.string();
  params["thumbnail_path"] = thumb.string();
  params["current_view"] = false;
  auto capturing = bridge::send(shared, "capture_checkpoint", std::move(params));
  auto reply = co_await std::move(capturing);
  if (!reply) {
    // An unknown command is not a failure. With the empty result run_restore takes the scene file
    // on disk and hands it over as a copy, so the pre-restore checkpoint keeps the scene as last
    // saved.
    if (reply.error().find("Unknown command type") != std::string::npos) {
      CurrentScene from_disk;
      co_return from_disk;
    }
    capture_error("restore_capture_failed", reply.error(), root, project_id, std::nullopt);
    co_return std::unexpected(reply.error());
  }
  const json& r = *reply;
  // Gives none for a reply that is no object and for a member that is absent or not a string, so
  // the comparisons below simply fail. The contains test must come first: operator[] on a const
  // json needs the key to exist.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!r.is_object() || !r.contains(key) || !r[key].is_string()) return std::nullopt;
    return r[key].get<std::string>();
  };
  // Another file may have been opened before Blender took the command. An absent path also
  // compares unequal, so a reply that names no scene is refused too.
  if (text("blend_filepath") != blend_path) co_return std::unexpected(std::string(kProjectChanged));
  std::error_code ec;
  // The reply must name exactly the path that was asked for, and the file must be there. This path
  // is later moved into the repository, so a different one must not be accepted.
  if (text("staged_path") != staged.string() || !fs::is_regular_file(staged, ec)) {
    capture_error("restore_capture_failed", "snapshot_staging_missing", root, project_id, std::nullopt);
    co_return std::unexpected(std::string("snapshot_staging_missing"));
  }
  engine::mark_capture_as_new(staged);
  CurrentScene scene;
  scene.staged = staged;
  // The thumbnail is optional: when the reply has none, holds an error for it or the file is
  // absent, the restore goes on without it.
  if (r.contains("thumbnail") && r["thumbnail"].is_object() && !r["thumbnail"].contains("error") &&
      fs::is_regular_file(thumb, ec))
    scene.thumbnail = thumb;
  co_return scene;
}

}  // namespace

// missing_external_images is null when no count came, because the reload failed or its reply held
// none. A 0 means that Blender did report a count.
ojson RestoreResult::to_json() const {
  ojson out = ojson::object();
  out["project_id"] = project_id;
  out["restored"] = restored.to_json();
  out["pre_restore"] = pre_restore.to_json();
  out["blend_path"] = blend_path;
  out["reverted"] = reverted;
  out["missing_external_images"] = missing_external_images ? ojson(*missing_external_images) : ojson(nullptr);
  out["health"] = health.to_json();
  return out;
}

// Works in a fixed order: find the target, commit the present scene as the anchor, sync to the
// target and copy its scene out, sync back to the anchor, check the copy, install it. install_copy
// comes last, so the failures before it return while the scene's name still leads to the user's
// file.
std::expected<RestoreOutcome, StoreFailure> restore_store_phase(const fs::path& root, const std::string& project_id,
                                                                const std::string& checkpoint_id,
                                                                const fs::path& current_scene,
                                                                engine::SceneHandoff handoff) {
  engine::VornEngine eng(root);
  // Held until the function returns. Between the two syncs the working copy holds the target's
  // scene, and another store operation let in there would take it for the current one.
  auto held = engine::repo_op_lock();
  std::error_code ec;
  // Carries no stage, so restore_diagnostic_tags gives it the stage "unstaged".
  const auto not_found = StoreFailure{{engine::EngineError::Kind::project_not_found, project_id}, {}, {}};
  if (!fs::is_directory(eng.vorn_dir(project_id), ec)) return std::unexpected(not_found);
  auto meta = eng.load_project_meta(project_id);
  if (!meta) {
    if (meta.error().kind == engine::EngineError::Kind::project_not_found) return std::unexpected(not_found);
    return std::unexpected(StoreFailure{std::move(meta).error(), "project_meta", {}});
  }
  // The restored scene replaces the file that project.json names: a file
  // whose path is not this project's would be overwritten with another
  // scene's checkpoint.
  if (!engine::names_own_scene(*meta, project_id))
    return std::unexpected(StoreFailure{
        {engine::EngineError::Kind::io, std::string(kProjectUnavailable)}, std::string(kProjectTargetStage), {}});
  eng.rewrite_damaged_records(project_id);
  // Has to come before the history is read and the anchor committed, so that both start from a
  // mended repository and not from the middle of an earlier sync.
  if (auto mended = engine::mend_interrupted_sync(eng, project_id); !mended)
    return std::unexpected(staged("history", mended.error()));
  auto history = eng.history_checkpoints(project_id);
  if (!history) return std::unexpected(staged("history", history.error()));
  // Looked up before anything is committed, so an unknown id fails without adding a pre-restore
  // checkpoint.
  std::optional<engine::Checkpoint> target;
  for (const auto& c : *history)
    if (c.id == checkpoint_id) {
      target = c;
      break;
    }
  if (!target)
    return std::unexpected(StoreFailure{{engine::EngineError::Kind::checkpoint_not_found, checkpoint_id}, {}, {}});
  // Only a plain file is replaced (a missing one is made): a FIFO or a
  // device at the scene's name would be opened, or waited on, as the scene.
  if (struct stat st{}; ::lstat(meta->blend_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
                        !(S_ISLNK(st.st_mode) && fs::is_regular_file(meta->blend_path, ec)))
    return std::unexpected(
        staged("pre_restore_copy",
               VornError::io_error(std::make_error_code(std::errc::not_supported),
                                   fmt::format("the scene {} is not a regular file", utf8::lossy(meta->blend_path)))));

  // What the scene's name holds now is the one file the restore may replace.
  const engine::SceneSlot slot(meta->blend_path);
  breadcrumb("vorn restore: pre-restore commit");
  auto seq = eng.next_revision_number(project_id);
  if (!seq) return std::unexpected(staged("pre_restore_seq", seq.error()));
  // Cut to whole milliseconds. The same stamp and prompt go into the commit message and into pre
  // below, so the returned checkpoint agrees with what was committed.
  const std::string stamp =
      utc_time::rfc3339(std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
  const std::string prompt = std::string(engine::kRestorePromptPrefix) + checkpoint_id;
  auto message =
      engine::commit_message(engine::CheckpointKind::pre_restore, prompt, std::nullopt, std::nullopt, *seq, stamp);
  if (!message) return std::unexpected(staged("pre_restore_commit", message.error()));
  // The check above lets a missing scene file pass, but the scene to be kept must exist. This is
  // the capture when there is one and otherwise the working file itself, without which there would
  // be nothing to commit.
  if (!fs::is_regular_file(current_scene, ec))
    return std::unexpected(
        staged("pre_restore_copy", VornError::io_error(std::make_error_code(std::errc::no_such_file_or_directory))));
  engine::Checkpoint pre;
  // A capture handed over is hashed from its open file, which the commit
  // renames into the working copy and the target sync renames away again, so
  // the hash goes on through both syncs. It starts once the stage is done,
  // beside the commit, which only reads the scene (started after the commit,
  // it outlasted both syncs and the restore waited for it alone), and is
  // stopped when the commit finds nothing staged. The working scene it
  // replaces is held until the user's file is in place: freeing it inside
  // the rename, or beside the syncs, would make them wait (on a disk that
  // discards freed blocks, behind the discard of the whole scene). Once the
  // commit has replaced it, its cached pages go back at once, for the syncs'
  // writes.
  std::optional<engine::OpenedFileHash> anchor_hash;
  std::expected<engine::VornEngine::HashedCommit, VornError> committed;
  std::optional<engine::HeldFile> replaced;
  // The sync to the target keeps the committed scene under a second name;
  // given by the commit, before the library reads the scene, the name leaves
  // the file as the store last read it, and the sync takes the leaves the
  // two scenes share from it unread. Dropped here when no sync takes it over.
  const fs::path kept = engine::kept_anchor_path(eng, project_id);
  fs::create_directories(kept.parent_path(), ec);
  // Runs on every return below. It is declared after kept and after the lock, so it is destroyed
  // before them: the path it refers to is still alive and the name is removed under the lock. A
  // name already taken over by the sync gives an error that is ignored.
  struct DropKept {
    const fs::path& path;
    ~DropKept() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } const drop_kept{kept};
  if (handoff == engine::SceneHandoff::move) {
    // Opened before the commit, since afterwards the repository's path can lead to the capture
    // instead of the old working scene.
    replaced.emplace(eng.repo_scene_path(project_id));
    anchor_hash.emplace(current_scene, engine::OpenedFileHash::Begin::deferred);
    auto revision = eng.commit_scene(project_id, current_scene, *message, false, handoff, kept,
                                     [&anchor_hash] { anchor_hash->start(); });
    // When the path still leads to the held file, the commit replaced nothing and its pages are
    // left in the cache.
    if (!replaced->is_at(eng.repo_scene_path(project_id))) replaced->drop_cached_pages();
    if (revision) {
      // Asked for here as well, so the hash is under way even if the commit did not run the
      // callback. start therefore has to accept a second call.
      anchor_hash->start();
      committed = engine::VornEngine::HashedCommit{std::move(*revision), std::nullopt};
    } else
      committed = std::unexpected(std::move(revision).error());
  } else {
    committed = eng.commit_scene_hashed(project_id, current_scene, *message, false, handoff, kept);
  }
  if (committed) {
    // Without anchor_hash the commit has already taken the hash and it is recorded now. With it,
    // the hash may still be running and is recorded after the syncs.
    if (!anchor_hash) record_anchor_hash(eng, project_id, committed->revision.id, committed->content_hash);
    pre.id = committed->revision.id;
    pre.seq = committed->revision.number;
    pre.timestamp = stamp;
    pre.prompt = prompt;
    pre.kind = engine::CheckpointKind::pre_restore;
    pre.restored_target = checkpoint_id;
  } else if (nothing_staged(committed.error())) {
    // Without this, the block after the syncs would wait for the hash and record it again for an
    // older checkpoint.
    anchor_hash.reset();
    // The scene equals the newest checkpoint, which then already keeps it:
    // that checkpoint is the anchor (the library commits nothing empty).
    auto head = eng.latest_revision(project_id);
    if (!head) return std::unexpected(staged("pre_restore_commit", head.error()));
    if (!*head) return std::unexpected(staged("pre_restore_commit", committed.error()));
    // The history read earlier still holds the newest checkpoint, as nothing was added since. If
    // the scene is unchanged since checkpoint 7 and checkpoint 3 is restored, pre becomes 7 and no
    // checkpoint 8 is made. A head that is not in the history leaves pre.id empty, and the
    // commit's error is returned.
    for (const auto& c : *history)
      if (c.id == (*head)->id) pre = c;
    if (pre.id.empty()) return std::unexpected(staged("pre_restore_commit", committed.error()));
  } else {
    const VornError& e = committed.error();
    // The stage is narrowed by the kind of error: a full disk while copying gives
    // "pre_restore_copy", a failed "file::stage" gives "pre_restore_stage", and a failed
    // "revision::commit" keeps the default.
    std::string stage = "pre_restore_commit";
    if (e.kind == VornError::Kind::io) stage = "pre_restore_copy";
    if (e.kind == VornError::Kind::op && e.op == "file::stage") stage = "pre_restore_stage";
    return std::unexpected(staged(std::move(stage), e));
  }

  // The user's scene is about to be replaced: the checkpoint that keeps it
  // gives it back whole first, or it is kept aside.
  if (auto kept = eng.keep_last_good_copy(project_id, pre.id); !kept)
    return std::unexpected(staged("pre_restore_commit", kept.error()));
  const fs::path blend = meta->blend_path;
  // The user's scene is replaced once the copy is checked. Its cached pages
  // go back now, for the target sync's writes, as the working scene's do
  // once the commit has replaced it (when the commit replaced nothing, these
  // are the only ones); a page not yet written out is kept.
  engine::HeldFile(blend).drop_cached_pages();
  engine::ScratchCopy temp(blend, engine::paths::kRestoreSuffix);
  breadcrumb("vorn restore: sync target, copy, restore anchor");
  const engine::TemporarySyncNames names{"restore", "restore_anchor_restore_failed"};
  // The repository is at the target only while its scene is copied to temp, and then goes back to
  // pre.id. The history is not rewound: the anchor stays the newest checkpoint.
  auto copied =
      engine::temporary_sync_copy_hashed(eng, project_id, checkpoint_id, pre.id, temp.path(), engine::Chain::kept);
  // Done before the sync's result is looked at, because the anchor is committed either way and
  // should get its hash even when the sync failed. A failed hash is only a warning and does not
  // stop the restore.
  if (anchor_hash) {
    auto hash = anchor_hash->get();
    anchor_hash.reset();
    if (!hash) capture_scene_hash_failed(eng, project_id, hash.error());
    record_anchor_hash(eng, project_id, pre.id, hash ? std::optional<std::string>(*hash) : std::nullopt);
  }
  // The file whose hash the copy out took is the one its clean-up removes.
  if (copied && copied->hashed) temp.claim(copied->hashed->first, copied->hashed->second);
  if (!copied) {
    static constexpr std::string_view kStages[] = {"target_sync", "scene_copy", "anchor_sync",
                                                   "operation_and_anchor_sync"};
    // The enum's value is the index, so kStages must keep the order of the error kinds: value 0
    // gives "target_sync", value 2 "anchor_sync".
    const auto stage = kStages[static_cast<int>(copied.error().kind)];
    return std::unexpected(
        staged(std::string(stage),
               engine::map_temporary_sync_error(eng, project_id, names, checkpoint_id, pre.id, copied.error())));
  }
  // The copy is compared with the hash recorded for the target, and a mismatch passes only when
  // content_hash_mended accepts it. This stands before the install, so that a refused copy does
  // not replace the user's scene.
  if (auto ok = engine::verify_restored_hash(eng, project_id, checkpoint_id, copied->hash);
      !ok && !engine::content_hash_mended(eng, project_id, checkpoint_id, copied->hash, ok.error()))
    return std::unexpected(staged("content_verify", ok.error()));
  engine::test_hooks::store_step("content verify");
  // The copy's flush has already been tried; its error is looked at only now, so wrong content is
  // reported ahead of a failed flush.
  if (!copied->flushed) return std::unexpected(staged("scene_fsync", VornError::io_error(copied->flushed.error())));
  // The scene is the user's file: the copy takes its mode, not the store's.
  std::optional<mode_t> mode;
  // stat follows a symbolic link, so the mode is that of the file behind it. The mask drops the
  // file type and keeps the permission bits: 0100644 becomes 0644. When the scene file is missing,
  // mode stays none.
  if (struct stat st{}; ::stat(blend.c_str(), &st) == 0) mode = st.st_mode & 07777;
  {
    // Keeps the old scene open across the install, so its space is freed at the end of this block
    // and not inside the rename.
    const engine::HeldFile replaced(blend);
    auto installed = engine::install_copy(eng, project_id, checkpoint_id, slot, temp, mode, copied->digest);
    if (!installed) {
      static constexpr std::string_view kInstallStages[] = {"content_verify", "scene_fsync", "scene_rename"};
      // Indexed by the step's enum value, so kInstallStages must keep the order of the steps.
      return std::unexpected(staged(std::string(kInstallStages[static_cast<int>(installed.error().step)]),
                                    std::move(installed).error().error));
    }
  }
  engine::test_hooks::store_step("scene rename");
  return RestoreOutcome{std::move(pre), std::move(*target), blend};
}

// A stage outside the list, such as "project_meta" or "content_verify", is reported as "unstaged".
// A full disk during the pre-restore copy gives restore-stage "pre_restore_copy", vorn-class "io"
// and io-kind "StorageFull".
std::map<std::string, json> restore_diagnostic_tags(const StoreFailure& failure) {
  static constexpr std::string_view kReported[] = {
      "history",     "pre_restore_seq", "pre_restore_copy", "pre_restore_stage",         "pre_restore_commit",
      "target_sync", "scene_copy",      "anchor_sync",      "operation_and_anchor_sync", "scene_fsync",
      "scene_rename"};
  std::map<std::string, json> tags;
  std::string stage = "unstaged";
  if (failure.stage)
    for (auto s : kReported)
      if (*failure.stage == s) stage = std::string(s);
  tags["restore-stage"] = stage;
  // A serialization error is named without looking at the store's error. The kinds that are
  // neither this nor io get the stage alone.
  if (failure.error.kind == engine::EngineError::Kind::serialization) {
    tags["vorn-class"] = "json";
  } else if (failure.error.kind == engine::EngineError::Kind::io && failure.vorn) {
    read_vorn(*failure.vorn, tags);
  }
  return tags;
}

void capture_restore_engine_failure(std::string_view code, std::string_view operation, const StoreFailure& failure,
                                    const std::string& project_id, const std::string& checkpoint_id,
                                    const std::optional<std::string>& extra) {
  auto tags = privacy_minimal_tags(project_id, checkpoint_id, extra);
  tags["operation"] = std::string(operation);
  static constexpr std::string_view kClasses[] = {"io", "serialization", "project_not_found", "checkpoint_not_found",
                                                  "source_missing"};
  // kClasses is indexed by the engine error's kind and must follow the order of that enum; a new
  // kind needs its name here.
  tags["error-class"] = std::string(kClasses[static_cast<int>(failure.error.kind)]);
  if (operation == "restore")
    for (auto& [k, v] : restore_diagnostic_tags(failure)) tags[k] = v;
  // The message is left out because error texts can hold the scene's path, as the one for a scene
  // that is not a regular file does. The tags must say enough on their own.
  logging::sentry_init::capture_handled_error_with_context_privacy_minimal(kArea, code, std::nullopt, &tags, nullptr);
}

// For failures found outside the store's work, which have no stage. The phase names the step that
// was about to begin: "before_capture", "before_restore" or "before_reload".
void capture_restore_failure_privacy_minimal(std::string_view code, std::string_view phase,
                                             const std::string& project_id, const std::string& checkpoint_id) {
  auto tags = privacy_minimal_tags(project_id, checkpoint_id, std::nullopt);
  tags["operation"] = "restore";
  tags["restore-phase"] = std::string(phase);
  logging::sentry_init::capture_handled_error_with_context_privacy_minimal(kArea, code, std::nullopt, &tags, nullptr);
}

// Asks Blender afresh on each call and derives the project id from the open file's path. No
// answer, no path or a blank path counts as unavailable, another id as changed. The failure is
// reported here, so callers only pass the error on or go on without the reload.
awaitable<std::expected<void, std::string>> ensure_restore_project(blender::types::SharedBlenderConnection shared,
                                                                   std::string project_id, std::string checkpoint_id,
                                                                   std::string phase) {
  auto asking = bridge::get_blender_info(std::move(shared));
  auto info = co_await std::move(asking);
  std::string_view failure;
  if (!info || !info->blend_path || utf8::trim(*info->blend_path).empty())
    failure = kProjectUnavailable;
  else if (engine::project_id(*info->blend_path) != project_id)
    failure = kProjectChanged;
  if (failure.empty()) co_return std::expected<void, std::string>();
  capture_restore_failure_privacy_minimal(failure, phase, project_id, checkpoint_id);
  co_return std::unexpected(std::string(failure));
}

awaitable<std::expected<std::optional<std::uint64_t>, std::string>> revert_mainfile_if_project(
    blender::types::SharedBlenderConnection shared, std::string blend_path) {
  // The path has to travel as JSON text, which must be UTF-8, so another encoding is refused
  // before anything is sent.
  if (!utf8::valid(blend_path) || utf8::trim(blend_path).empty())
    co_return std::unexpected(std::string(kProjectUnavailable));
  logging::sentry::Breadcrumb crumb;
  crumb.category = "checkpoints.bridge";
  crumb.level = logging::sentry::Level::Info;
  crumb.message = "revert_mainfile_if_project";
  logging::sentry::add_breadcrumb(std::move(crumb));
  json params = json::object();
  params["expected_filepath"] = blend_path;
  auto sending = send(std::move(shared), "revert_mainfile_if_project", std::move(params));
  auto result = co_await std::move(sending);
  if (!result) co_return std::unexpected(std::move(result.error()));
  const json& r = *result;
  // Only a literal true counts as reloaded; false, another type or an absent member is a failed
  // reload.
  if (!r.is_object() || !r.contains("reverted") || r["reverted"] != json(true))
    co_return std::unexpected(std::string(kReloadFailed));
  std::optional<std::uint64_t> missing;
  // The parser stores a whole number from 0 up as unsigned. A reply with -1, 2.5 or text leaves
  // the count unknown and the reload still counts as done.
  if (auto it = r.find("missing_external_images"); it != r.end() && it->is_number_unsigned())
    missing = it->get<std::uint64_t>();
  co_return missing;
}

awaitable<std::expected<RestoreResult, std::string>> run_restore(blender::types::SharedBlenderConnection shared,
                                                                 fs::path root, std::string project_id,
                                                                 std::string checkpoint_id,
                                                                 std::function<void()> updated) {
  if (auto ok = commands::validate_project_id(project_id); !ok) co_return std::unexpected(ok.error());
  auto first = ensure_restore_project(shared, project_id, checkpoint_id, "before_capture");
  auto checked = co_await std::move(first);
  if (!checked) co_return std::unexpected(checked.error());
  // Paths below root are sent to Blender, a separate process with its own working directory, where
  // a relative path could lead elsewhere. If the current directory cannot be read, root stays as
  // it is.
  if (!root.is_absolute()) {
    std::error_code ec;
    auto here = fs::current_path(ec);
    if (!ec) root = here / root;
  }
  // The scene as Blender holds it, unsaved edits included, is what the
  // pre-restore checkpoint must keep; the file on disk may be older.
  auto asking = bridge::get_blender_info(shared);
  auto info = co_await std::move(asking);
  if (!info || !info->blend_path) {
    capture_restore_failure_privacy_minimal(kProjectUnavailable, "before_capture", project_id, checkpoint_id);
    co_return std::unexpected(std::string(kProjectUnavailable));
  }
  // Checked again under the store's lock; here so that nothing is captured
  // when the project's file is not this project's. A record whose scene's
  // path alone is off is written again from the open scene, which is this
  // project's (checked above).
  auto reading_meta = async_runtime().spawn_blocking([root, project_id, open = *info->blend_path] {
    const engine::VornEngine eng(root);
    {
      // The lock covers the mending alone and is let go before the record is read.
      // restore_store_phase takes it again for its own work.
      auto held = engine::repo_op_lock();
      (void)engine::mend_project_scene(eng, project_id, open);
    }
    auto meta = eng.load_project_meta(project_id);
    // A record that cannot be loaded counts as not foreign here, so that the store phase meets the
    // error itself and reports it with a stage. A task that did not complete is let through in the
    // same way.
    return meta && !engine::names_own_scene(*meta, project_id);
  });
  auto foreign = co_await reading_meta.join();
  if (foreign && *foreign) {
    capture_restore_failure_privacy_minimal(kProjectUnavailable, "before_capture", project_id, checkpoint_id);
    co_return std::unexpected(std::string(kProjectUnavailable));
  }
  engine::prepare_tmp_dir(root);
  const std::uint64_t nonce = g_nonce.fetch_add(1);
  const auto scratch = [&](std::string_view what, std::string_view extension) {
    return engine::paths::scratch_path(root, fmt::format("{}_{}_{}", what, project_id, nonce), extension);
  };
  // The guards live in the coroutine's frame, so the three scratch files are looked after through
  // every wait until run_restore ends.
  engine::paths::TempFileGuard staged(scratch("restore_scene", ".blend"));
  engine::paths::TempFileGuard graph(scratch("restore_graph", ".json"));
  engine::paths::TempFileGuard thumb(scratch("checkpoint_shot", ".png"));
  auto capturing = capture_current(shared, root, project_id, *info->blend_path, info->process_id, staged.path(),
                                   graph.path(), thumb.path());
  auto current = co_await std::move(capturing);
  if (!current) co_return std::unexpected(current.error());
  const fs::path scene = current->staged ? *current->staged : fs::path(*info->blend_path);

  // A capture can take a while, and this check covers the time it took: the store must not be
  // changed for a project that is no longer the open one.
  auto second = ensure_restore_project(shared, project_id, checkpoint_id, "before_restore");
  checked = co_await std::move(second);
  if (!checked) co_return std::unexpected(checked.error());

  // The capture is this restore's own scratch file: moving it into the
  // repository spares a large scene a full copy.
  const auto handoff = current->staged ? engine::SceneHandoff::move : engine::SceneHandoff::copy;
  // Everything is captured by value, since the job runs on another thread.
  auto job = [root, project_id, checkpoint_id, scene, handoff, thumbnail = current->thumbnail] {
    auto outcome = restore_store_phase(root, project_id, checkpoint_id, scene, handoff);
    // The picture shows the scene as it was before the restore, so it belongs to the anchor and
    // not to the target. When the commit found nothing new, it goes to the existing newest
    // checkpoint.
    if (outcome && thumbnail) engine::VornEngine(root).store_thumb(project_id, outcome->pre_restore.id, *thumbnail);
    return outcome;
  };
  auto storing = async_runtime().spawn_blocking(std::move(job));
  auto joined = co_await storing.join();
  if (!joined) co_return std::unexpected(std::string("the checkpoint task did not complete"));
  if (!*joined) {
    // A record found foreign only under the lock gets the same error text as the earlier check,
    // and is not reported as an engine failure.
    if (joined->error().stage == kProjectTargetStage) {
      capture_restore_failure_privacy_minimal(kProjectUnavailable, "before_restore", project_id, checkpoint_id);
      co_return std::unexpected(std::string(kProjectUnavailable));
    }
    capture_restore_engine_failure("restore_failed", "restore", joined->error(), project_id, checkpoint_id,
                                   std::nullopt);
    co_return std::unexpected(joined->error().error.text());
  }
  RestoreOutcome outcome = std::move(**joined);

  RestoreResult result;
  result.project_id = project_id;
  result.restored = outcome.restored;
  result.pre_restore = outcome.pre_restore;
  result.blend_path = utf8::path_text(outcome.blend_path);
  // The scene file is replaced by now, so a failure here no longer rejects the restore: the reload
  // is skipped and reverted keeps its default. ensure_restore_project has already reported why.
  auto third = ensure_restore_project(shared, project_id, checkpoint_id, "before_reload");
  checked = co_await std::move(third);
  if (checked) {
    auto reverting = revert_mainfile_if_project(shared, outcome.blend_path.string());
    auto reverted = co_await std::move(reverting);
    if (reverted) {
      result.reverted = true;
      result.missing_external_images = *reverted;
      // The outer value is the reload's success, the inner one the count. A count of 3 gives the
      // warning; 0 or an unknown count gives none.
      if (*reverted && **reverted > 0) {
        auto tags = engine::VornEngine(root).project_tags(project_id);
        tags["checkpoint-id"] = checkpoint_id;
        logging::sentry_init::capture_handled_warning_with_context(
            kArea, "missing_external_images", "Restored scene references missing image files", &tags, nullptr);
      }
    } else {
      capture_restore_failure_privacy_minimal("bridge_revert_failed", "before_reload", project_id, checkpoint_id);
    }
  }
  // Also called after a failed reload, since the scene on disk has changed and the checkpoint list
  // may have grown. The callback may be empty.
  if (updated) updated();

  auto verify_job = [root, project_id] {
    return engine::VornEngine(root).verify(project_id, /*deep=*/false, /*heal=*/false);
  };
  auto verifying = async_runtime().spawn_blocking(std::move(verify_job));
  auto verified = co_await verifying.join();
  // Set both when the task did not complete and when verify itself failed. A verification that ran
  // leaves it empty, whatever it found, and its outcome goes into health.
  std::optional<std::string> verify_error;
  if (!verified)
    verify_error = "the checkpoint task did not complete";
  else if (!*verified)
    verify_error = verified->error().text();
  else
    result.health = **verified;
  if (verify_error) {
    capture_error("restore_verify_failed", *verify_error, root, project_id, result.restored.id);
    // The restore still counts as done; the page learns from health that the store could not be
    // checked.
    result.health = engine::VerifyOutcome{false, false, false, *verify_error};
  }
  log::info(kTarget, "[checkpoints] restored {} (reverted: {})", checkpoint_id, result.reverted);
  co_return result;
}

namespace {

// Each path answers the page exactly once, by a reject or by the final resolve. inv is held by
// value, so its resolver lasts until the restore ends.
awaitable<void> restore_from_page(desktop::Invoke inv, std::string project_id, std::string checkpoint_id) {
  auto shared = inv.app().try_state<blender::types::SharedBlenderConnection>();
  if (!shared) {
    inv.resolver.reject(std::string("Blender connection is not available"));
    co_return;
  }
  auto app = inv.app();
  // The lambda holds its own copy of the app handle. A lost event is ignored, because it must not
  // turn a finished restore into an error.
  std::function<void()> updated = [app] { (void)app.emit("checkpoints:updated", nullptr); };
  auto restoring = run_restore(*shared, commands::checkpoints_root(), std::move(project_id), std::move(checkpoint_id),
                               std::move(updated));
  auto result = co_await std::move(restoring);
  if (!result) {
    inv.resolver.reject(result.error());
    co_return;
  }
  // Passed on as finished text, so the members reach the page in the order to_json wrote them.
  inv.resolver.resolve_text(desktop::JsonText{platform::json::text(result->to_json())});
}

}  // namespace

void checkpoints_restore_command(desktop::Invoke inv) {
  auto project = desktop::arg<std::string>(inv, "projectId");
  if (!project) return inv.resolver.reject(project.error());
  auto checkpoint = desktop::arg<std::string>(inv, "checkpointId");
  if (!checkpoint) return inv.resolver.reject(checkpoint.error());
  // Both arguments are read before inv is moved into the coroutine. The command returns at once,
  // and the page gets its answer later through the resolver.
  async_runtime().spawn(restore_from_page(std::move(inv), std::move(*project), std::move(*checkpoint)));
}

}  // namespace app_lib::core::checkpoints::restore
