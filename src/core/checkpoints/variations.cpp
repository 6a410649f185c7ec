/*
 * Captures named tries of a Blender scene as checkpoints grouped into sets, and later replays the
 * try the user keeps. A capture takes a snapshot, drains the commands run since the last drain
 * into a recipe, records both in the project's variations sidecar, then puts the scene file back
 * to the set's base and has Blender reload it. A switch works the other way: safety snapshot,
 * replay of the recipe, save, then the set is marked resolved. The sidecar is the state both
 * share, and it is rewritten only under the repo operation lock after a fresh read. Blocking store
 * work runs on worker tasks, while talks with Blender are awaited in the coroutines.
 */
#include "src/core/checkpoints/variations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/sha.h>

#include <functional>
#include <utility>

#include <fmt/format.h>

#include "platform/json/json_text.h"
#include "src/core/checkpoints/bridge.h"
#include "src/core/checkpoints/commands.h"
#include "src/core/checkpoints/restore.h"
#include "src/core/checkpoints/snapshot.h"
#include "src/core/checkpoints/vorn/scene_install.h"
#include "src/core/checkpoints/vorn/side_files.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/server/blender_route.h"
#include "src/core/utf8.h"

namespace app_lib::core::checkpoints::variations {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
namespace engine = vorn::engine;
using boost::asio::awaitable;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using vorn::VornError;

namespace {

constexpr std::string_view kArea = "checkpoints";
// Log lines go out under the commands namespace as their target, not under this one.
constexpr std::string_view kTarget = "app_lib::core::checkpoints::commands";

using commands::breadcrumb;

void capture_error(std::string_view code, std::string_view detail, const fs::path& root,
                   const std::optional<std::string>& project, const std::optional<std::string>& checkpoint,
                   const std::optional<std::string>& version) {
  commands::capture_error(root, code, detail, project, checkpoint, version);
}

// Folds two failure layers into one: the forwarded reply is passed through unwrap_response, so a
// caller sees either the JSON result or an error text and never has to look at the reply's status.
awaitable<std::expected<json, std::string>> send(blender::types::SharedBlenderConnection shared, std::string type,
                                                 json params) {
  auto op = server::blender_route::forward(std::move(shared),
                                           blender::types::BlenderCommand{std::move(type), std::move(params)});
  auto reply = co_await std::move(op);
  co_return bridge::unwrap_response(reply);
}

// Carries the base that was settled on back to the caller, which compares it with the new
// variation's id to decide whether the scene must be reset.
struct Recorded {
  std::string base_id;
};

// Finds the set's base (outside the lock) and records the variation (under it).
// `base` is what the try's own commit records, when it does.
std::expected<Recorded, std::pair<std::string, std::string>> record_variation(const fs::path& root,
                                                                              const std::string& id,
                                                                              const std::string& variation_id,
                                                                              engine::VariationRecord record,
                                                                              std::optional<std::string> base) {
  // Failures come back as a pair of error code and text, so the caller can report the code and
  // show the user the text.
  engine::VornEngine eng(root);
  // Without a base from the commit, the set's earlier records decide it. Every try in a set should
  // return to the same starting point, so a base already recorded under this set id wins over a
  // newly chosen one.
  if (!base) {
    auto known = eng.read_variations(id);
    if (!known) return std::unexpected(std::pair{std::string("variation_sidecar_read_failed"), known.error().text()});
    for (const auto& [key, r] : known->checkpoints)
      if (r.set_id == record.set_id) {
        base = r.base_id;
        break;
      }
  }
  // Still no base means no recorded checkpoint belongs to this set yet, so one is picked from the
  // history. The sidecar goes along because choose_base must pass over checkpoints recorded as
  // variations of other sets.
  if (!base) {
    auto again = eng.read_variations(id);
    if (!again) return std::unexpected(std::pair{std::string("variation_sidecar_read_failed"), again.error().text()});
    auto listed = eng.history(id);
    if (!listed) return std::unexpected(std::pair{std::string("variation_history_failed"), listed.error().text()});
    base = choose_base(*listed, *again, variation_id);
  }
  record.base_id = *base;
  // The sidecar is read again once the lock is held, because the write below replaces the whole
  // document. Writing back the copy read before the lock would drop whatever another task had
  // recorded in between.
  auto held = engine::repo_op_lock();
  auto fresh = eng.read_variations(id);
  if (!fresh) return std::unexpected(std::pair{std::string("variation_sidecar_write_failed"), fresh.error().text()});
  // A set entry that already exists is left as it is, so adding a try does not clear the set's
  // resolved state or its kept id.
  if (!fresh->sets.contains(record.set_id)) fresh->sets[record.set_id] = engine::VariationSetState{};
  fresh->checkpoints[variation_id] = std::move(record);
  if (auto ok = engine::write_json_atomic(eng.variations_path(id), fresh->to_json()); !ok)
    return std::unexpected(std::pair{std::string("variation_sidecar_write_failed"), ok.error().text()});
  return Recorded{*base};
}

}  // namespace

// Derives a stable id from project and label, so the same label in the same project always lands
// in the same set with no lookup. The first 12 bytes of the SHA-256 digest are written as two hex
// digits each, which gives 24 characters.
std::string set_id(std::string_view project_id, std::string_view label) {
  std::string bytes(project_id);
  // The zero byte keeps the two parts apart. Without it, project "ab" with label "c" and project
  // "a" with label "bc" would hash the same bytes and share a set.
  bytes.push_back('\0');
  bytes.append(label);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  for (int i = 0; i < 12; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// The two shapes are exclusive: a skipped result carries only its reason, and a kept one carries
// the ids and name. resetError appears only when the try was recorded but the scene could not be
// put back to its base.
json VariationResult::to_json() const {
  if (skipped) return json{{"skipped", true}, {"reason", reason}};
  json out{{"skipped", false}, {"setId", set_id}, {"variationId", variation_id}, {"name", name}};
  if (reset_error) out["resetError"] = *reset_error;
  return out;
}

VariationResult VariationResult::skip(std::string reason) {
  VariationResult r;
  r.skipped = true;
  r.reason = std::move(reason);
  return r;
}

// Picks the checkpoint with the highest seq that is not a variation, whether its own tag or the
// sidecar says so. With a plain checkpoint at seq 3, another variation at 4 and the new try at 5,
// the one at 3 is chosen.
std::string choose_base(const std::vector<engine::Checkpoint>& listed, const engine::Variations& known,
                        const std::string& variation_id) {
  const engine::Checkpoint* best = nullptr;
  for (const auto& c : listed) {
    if (c.id == variation_id || c.variation || known.checkpoints.contains(c.id)) continue;
    // On equal seq values the later entry in the list wins.
    if (!best || c.seq >= best->seq) best = &c;
  }
  // With no plain checkpoint left, the try becomes its own base. run_variation reads that equality
  // as nothing to reset to.
  return best ? best->id : variation_id;
}

// Replaces the project's scene file with the content of base_id. The lock is held for the whole
// call, because the anchor, the temporary sync and the install all depend on the store staying as
// it was read. The checks on metadata, history and the copied content all come before
// install_copy.
std::expected<void, engine::EngineError> reset_scene_to_base(const fs::path& root, const std::string& project_id,
                                                             const std::string& base_id) {
  engine::VornEngine eng(root);
  auto held = engine::repo_op_lock();
  std::error_code ec;
  const engine::EngineError not_found{engine::EngineError::Kind::project_not_found, project_id};
  // The error_code overload keeps a filesystem error from throwing; such an error, like a missing
  // directory or unreadable metadata, is reported as project_not_found.
  if (!fs::is_directory(eng.vorn_dir(project_id), ec)) return std::unexpected(not_found);
  auto meta = eng.load_project_meta(project_id);
  if (!meta) return std::unexpected(not_found);
  // The reset replaces the file that project.json names: one that is not
  // this project's scene would be overwritten with this project's base.
  if (!engine::names_own_scene(*meta, project_id))
    return std::unexpected(engine::EngineError{
        engine::EngineError::Kind::io,
        fmt::format("{} names the scene {}, which is not this project's, so nothing was written",
                    utf8::path_text(engine::paths::project_meta_path(root, project_id)), meta->blend_path)});
  // A sync that an earlier run left half done is mended first, since the history and newest
  // revision read below are taken from the same store.
  if (auto mended = engine::mend_interrupted_sync(eng, project_id); !mended)
    return std::unexpected(engine::engine_error(mended.error()));
  auto history = eng.history_checkpoints(project_id);
  if (!history) return std::unexpected(engine::engine_error(history.error()));
  // One error serves two cases: a base that is not in this project's history, and a store with no
  // newest revision to use as anchor.
  const engine::EngineError missing{engine::EngineError::Kind::checkpoint_not_found, base_id};
  if (std::none_of(history->begin(), history->end(), [&](const auto& c) { return c.id == base_id; }))
    return std::unexpected(missing);
  // The newest revision is the anchor: the copy out syncs the store to the base for a moment and
  // then has to return to this revision.
  auto anchor = eng.latest_revision(project_id);
  if (!anchor) return std::unexpected(engine::engine_error(anchor.error()));
  if (!*anchor) return std::unexpected(missing);
  // The reset replaces the user's scene, which the newest checkpoint keeps:
  // that checkpoint gives it back whole first, or it is kept aside.
  if (auto kept = eng.keep_last_good_copy(project_id, (*anchor)->id); !kept)
    return std::unexpected(engine::engine_error(kept.error()));
  const fs::path blend = meta->blend_path;
  // What the scene's name holds now is the one file the reset may replace.
  const engine::SceneSlot slot(blend);
  engine::ScratchCopy temp(blend, engine::paths::kVariationResetSuffix);
  breadcrumb("vorn variation reset: sync base, copy, restore anchor");
  const std::string anchor_id = (*anchor)->id;
  auto copied =
      engine::temporary_sync_copy_hashed(eng, project_id, base_id, anchor_id, temp.path(), engine::Chain::kept);
  // The file whose hash the copy out took is the one its clean-up removes.
  if (copied && copied->hashed) temp.claim(copied->hashed->first, copied->hashed->second);
  // A failed copy may have failed on the way out or on the way back to the anchor. The two names
  // let the mapping report these apart.
  if (!copied) {
    const engine::TemporarySyncNames names{"variation_reset", "variation_reset_anchor_restore_failed"};
    return std::unexpected(engine::engine_error(
        engine::map_temporary_sync_error(eng, project_id, names, base_id, anchor_id, copied.error())));
  }
  // A hash that differs from the recorded one stops the reset unless content_hash_mended accepts
  // it. The && matters: the mending is tried only after the check has failed.
  if (auto ok = engine::verify_restored_hash(eng, project_id, base_id, copied->hash);
      !ok && !engine::content_hash_mended(eng, project_id, base_id, copied->hash, ok.error()))
    return std::unexpected(engine::engine_error(ok.error()));
  engine::test_hooks::store_step("content verify");
  // The flush result travels inside the copy result and is looked at only here, so a content
  // mismatch is reported ahead of a flush error. A copy that was not flushed is never installed.
  if (!copied->flushed) return std::unexpected(engine::engine_error(VornError::io_error(copied->flushed.error())));
  // The scene keeps its own mode, not the store's.
  std::optional<mode_t> mode;
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so
  // a stat mode of 0100644 becomes 0644. When stat fails, mode stays empty and install_copy gets
  // no mode to apply.
  if (struct stat st{}; ::stat(blend.c_str(), &st) == 0) mode = st.st_mode & 07777;
  auto installed = engine::install_copy(eng, project_id, base_id, slot, temp, mode, copied->digest);
  if (!installed) return std::unexpected(engine::engine_error(installed.error().error));
  return {};
}

// Steps run in a fixed order: capture the try, record it, reset the file, then reload Blender. The
// capture has to come first because the reset overwrites the scene holding the try. Problems are
// answered as a skipped result with a reason, except a failed reset, which is answered as kept
// with a reset error.
awaitable<VariationResult> run_variation(std::string set_label, std::string variation_name,
                                         blender::types::SharedBlenderConnection shared,
                                         server::http_server::RecipeBuffer buffer, fs::path root,
                                         std::function<void()> notify) {
  if (!engine::is_enabled(root)) co_return VariationResult::skip("disabled");
  auto asking = bridge::get_blender_info(shared);
  auto info = co_await std::move(asking);
  if (!info) {
    capture_error("variation_bridge_get_info_failed", info.error(), root, std::nullopt, std::nullopt, std::nullopt);
    co_return VariationResult::skip(info.error());
  }
  // Kept only so that later error reports can name the Blender version.
  const auto version = info->blender_version;
  snapshot::SnapshotInputs in;
  in.prompt = variation_name;
  in.label = variation_name;
  in.dedup = false;
  in.variation_label = set_label;
  auto snapping = snapshot::run_snapshot(std::move(in), shared, root);
  auto snap = co_await std::move(snapping);
  if (!snap) co_return VariationResult::skip(snap.error());
  // A snapshot can succeed and still have no project or no checkpoint. Its own reason is passed on
  // when it has one, with a fixed word as the fallback.
  if (!snap->project_id) co_return VariationResult::skip(snap->reason.value_or("no_project"));
  if (!snap->checkpoint) co_return VariationResult::skip(snap->reason.value_or("capture_failed"));
  // The library commits nothing empty: a try identical to the newest
  // checkpoint is that checkpoint, not a new variation.
  if (snap->deduped) co_return VariationResult::skip("unchanged");
  const std::string id = *snap->project_id;
  const std::string variation_id = snap->checkpoint->id;

  // The recipe is the list of commands that run_variation_switch later replays. With no buffer it
  // stays an empty array.
  json recipe = json::array();
  bool truncated = false;
  if (buffer) {
    std::deque<json> taken;
    {
      // Swapping out the queue keeps the lock short and leaves the buffer empty, so the next try's
      // recipe starts from here. The truncated flag is taken and cleared in the same locked step
      // because it describes exactly the commands being taken.
      std::lock_guard lock(buffer->mu);
      taken.swap(buffer->commands);
      truncated = std::exchange(buffer->truncated, false);
    }
    for (auto& c : taken) recipe.push_back(std::move(c));
  }
  engine::VariationRecord record;
  record.set_id = set_id(id, set_label);
  record.set_label = set_label;
  record.name = variation_name;
  record.role = "variation";
  record.recipe = std::move(recipe);
  record.recipe_truncated = truncated;
  const std::string sid = record.set_id;
  // The commit's own tag is used only when it names the same set. A tag without a base id means
  // that the try is its own base, so the fallback is the variation's id.
  std::optional<std::string> tagged_base;
  if (const auto& tag = snap->checkpoint->variation; tag && tag->set_id == sid)
    tagged_base = tag->base_id.value_or(variation_id);

  // Sidecar reads, the lock and the file write can block, so they run on a worker task. The
  // captures are copies or moves, and the lambda is mutable so that the record can be moved on.
  auto recording =
      async_runtime().spawn_blocking([root, id, variation_id, record = std::move(record), tagged_base]() mutable {
        return record_variation(root, id, variation_id, std::move(record), std::move(tagged_base));
      });
  auto recorded = co_await recording.join();
  // Two layers are checked here and at the other joins: the outer one says whether the task
  // finished at all, the inner one whether its work succeeded.
  if (!recorded) co_return VariationResult::skip("the checkpoint task did not complete");
  if (!*recorded) {
    capture_error(recorded->error().first, recorded->error().second, root, id, variation_id, version);
    co_return VariationResult::skip(recorded->error().second);
  }
  const std::string base_id = (*recorded)->base_id;
  // Equal ids mean that the try is its own base. The scene already shows it, so both the reset and
  // the reload are left out.
  if (base_id != variation_id) {
    auto resetting =
        async_runtime().spawn_blocking([root, id, base_id] { return reset_scene_to_base(root, id, base_id); });
    auto reset = co_await resetting.join();
    if (!reset) co_return VariationResult::skip("the checkpoint task did not complete");
    if (!*reset) {
      restore::StoreFailure failure{reset->error(), std::nullopt, std::nullopt};
      restore::capture_restore_engine_failure("variation_reset_failed", "variation_reset", failure, id, base_id,
                                              version);
      // The try is committed and recorded: it is answered as kept, with why
      // the scene still shows it.
      if (notify) notify();
      VariationResult kept;
      kept.set_id = sid;
      kept.variation_id = variation_id;
      kept.name = variation_name;
      kept.reset_error = reset->error().text();
      co_return kept;
    }
    logging::sentry::Breadcrumb crumb;
    crumb.category = "checkpoints.bridge";
    crumb.level = logging::sentry::Level::Info;
    crumb.message = "revert_mainfile";
    logging::sentry::add_breadcrumb(std::move(crumb));
    // Blender still has the try in memory after the file on disk was replaced, so it is told to
    // reload. Sent before the reset, this would only load the try again.
    auto reverting = send(shared, "revert_mainfile", json::object());
    auto reverted = co_await std::move(reverting);
    if (!reverted) {
      capture_error("variation_bridge_revert_failed", reverted.error(), root, id, base_id, version);
      co_return VariationResult::skip(reverted.error());
    }
  }
  breadcrumb("variation captured and reset to set base");
  // The callback is optional, and calling an empty std::function would throw.
  if (notify) notify();
  VariationResult r;
  r.set_id = sid;
  r.variation_id = variation_id;
  r.name = variation_name;
  co_return r;
}

// ordered_json keeps the keys in the order they are inserted here.
ojson VariationSwitchResult::to_json() const {
  ojson out = ojson::object();
  out["projectId"] = project_id;
  out["safetyCheckpointId"] = safety_checkpoint_id;
  out["keptId"] = kept_id;
  return out;
}

namespace {

std::string not_a_member(const std::string& kept_id, const std::string& set_id) {
  return fmt::format("checkpoint {} is not a variation in set {}", kept_id, set_id);
}

// Looks a checkpoint up and accepts it only if it belongs to this set and has the role
// "variation"; otherwise the answer is null. The pointer refers into v, so it must not outlive
// that object.
const engine::VariationRecord* member(const engine::Variations& v, const std::string& kept_id,
                                      const std::string& set_id) {
  auto it = v.checkpoints.find(kept_id);
  if (it == v.checkpoints.end() || it->second.set_id != set_id || it->second.role != "variation") return nullptr;
  return &it->second;
}

// The set resolved with the kept member, under the lock: a failure's code and text.
std::expected<void, std::pair<std::string, std::string>> resolve_set(const fs::path& root, const std::string& id,
                                                                     const std::string& set_id,
                                                                     const std::string& kept_id) {
  engine::VornEngine eng(root);
  auto held = engine::repo_op_lock();
  const std::string code = "variation_resolve_failed";
  auto v = eng.read_variations(id);
  if (!v) return std::unexpected(std::pair{code, v.error().text()});
  // Membership is checked again although the switch checked it earlier, because the replay ran
  // without the lock and the sidecar may have changed meanwhile.
  if (!member(*v, kept_id, set_id)) return std::unexpected(std::pair{code, not_a_member(kept_id, set_id)});
  auto it = v->sets.find(set_id);
  if (it == v->sets.end()) return std::unexpected(std::pair{code, "variation set not found: " + set_id});
  // Both fields go out in one atomic write, so a reader does not find a resolved set without its
  // kept id.
  it->second.resolved = true;
  it->second.kept_id = kept_id;
  if (auto ok = engine::write_json_atomic(eng.variations_path(id), v->to_json()); !ok)
    return std::unexpected(std::pair{code, ok.error().text()});
  return {};
}

}  // namespace

// Rebuilds the kept variation by replaying its recipe onto the scene now open in Blender, not by
// restoring its checkpoint. The safety checkpoint comes before the first replayed command, so its
// id can lead the user back. The set is resolved only after every step succeeded and the scene was
// saved.
awaitable<std::expected<VariationSwitchResult, std::string>> run_variation_switch(
    fs::path root, blender::types::SharedBlenderConnection shared, std::string project_id, std::string set_id,
    std::string kept_id) {
  if (auto ok = commands::validate_project_id(project_id); !ok) co_return std::unexpected(ok.error());
  // A recipe that lost its oldest commands would replay into a different
  // scene than the kept one: refused before anything is touched, so the
  // user can restore the variation's checkpoint itself instead.
  auto checking = async_runtime().spawn_blocking(
      [root, project_id] { return engine::VornEngine(root).read_variations(project_id); });
  auto checked = co_await checking.join();
  // This early look refuses only a truncated recipe. A failed read or an unknown member falls
  // through on purpose: the second read after the safety snapshot reports those.
  if (checked && *checked) {
    if (const engine::VariationRecord* record = member(**checked, kept_id, set_id); record && record->recipe_truncated)
      co_return std::unexpected(fmt::format(
          "variation_recipe_truncated: variation \"{}\" ran more Blender commands than the {} a recipe keeps, so "
          "replaying it would not rebuild its scene; nothing was changed. Restore its checkpoint {} instead.",
          record->name, server::http_server::RecipeBufferState::kCapacity, kept_id));
  }
  snapshot::SnapshotInputs safety;
  safety.prompt = "Before using variation " + kept_id;
  safety.dedup = false;
  auto snapping = snapshot::run_snapshot(std::move(safety), shared, root);
  auto snap = co_await std::move(snapping);
  if (!snap) co_return std::unexpected(snap.error());
  if (!snap->project_id || !snap->checkpoint)
    co_return std::unexpected(snap->reason.value_or("safety_checkpoint_failed"));
  const std::string safety_id = snap->checkpoint->id;
  // Replaying into another project's scene would alter the wrong file. The open project is known
  // only from the snapshot's result, so this comparison has to follow the snapshot.
  if (*snap->project_id != project_id)
    co_return std::unexpected(
        fmt::format("current Blender project {} does not match variation project {}", *snap->project_id, project_id));

  auto reading = async_runtime().spawn_blocking(
      [root, project_id] { return engine::VornEngine(root).read_variations(project_id); });
  auto read = co_await reading.join();
  if (!read) co_return std::unexpected(std::string("the checkpoint task did not complete"));
  if (!*read) {
    capture_error("variation_sidecar_read_failed", read->error().text(), root, project_id, kept_id, std::nullopt);
    co_return std::unexpected(read->error().text());
  }
  const engine::VariationRecord* kept = member(**read, kept_id, set_id);
  if (!kept) co_return std::unexpected(not_a_member(kept_id, set_id));
  const std::string kept_name = kept->name;
  // A recipe that is not an array counts as empty: no step runs, none fails, and the switch goes
  // on to save and resolve.
  const json recipe = kept->recipe.is_array() ? kept->recipe : json::array();

  std::size_t failed = 0;
  // Commands are sent one at a time, each awaited before the next, since later ones may build on
  // earlier ones. A step that cannot be decoded or fails in Blender is reported and counted, and
  // the loop carries on. With 5 steps, one undecodable and one refused, failed ends at 2 and the
  // user reads "2 of 5".
  for (std::size_t i = 0; i < recipe.size(); ++i) {
    auto command = blender::types::BlenderCommand::from_json(recipe[i]);
    if (!command) {
      capture_error("variation_recipe_decode_failed", fmt::format("recipe op {} is invalid: {}", i, command.error()),
                    root, project_id, kept_id, std::nullopt);
      ++failed;
      continue;
    }
    auto forwarding = server::blender_route::forward(shared, std::move(*command));
    auto reply = co_await std::move(forwarding);
    if (reply.status != "success") {
      // The reply's message is preferred, then its error, then a fixed text, so the report is
      // never left without a cause.
      const std::string text = reply.message ? *reply.message : reply.error ? *reply.error : "Blender command failed";
      capture_error("variation_replay_op_failed", fmt::format("recipe op {} failed: {}", i, text), root, project_id,
                    kept_id, std::nullopt);
      ++failed;
    }
  }
  // The save is tried even when steps failed. The failed count is still checked first below, so an
  // incomplete replay is what the user hears about when both went wrong.
  auto saving = bridge::save_mainfile(shared);
  auto saved = co_await std::move(saving);
  if (!saved) capture_error("variation_replay_save_failed", saved.error(), root, project_id, kept_id, std::nullopt);
  // A replay that skipped steps or was not saved did not give the user the
  // variation they kept: the set stays open so they can keep it again.
  if (failed > 0)
    co_return std::unexpected(
        fmt::format("variation_replay_incomplete: {} of {} recipe steps failed", failed, recipe.size()));
  if (!saved) co_return std::unexpected(saved.error());

  auto resolving = async_runtime().spawn_blocking(
      [root, project_id, set_id, kept_id] { return resolve_set(root, project_id, set_id, kept_id); });
  auto resolved = co_await resolving.join();
  if (!resolved) co_return std::unexpected(std::string("the checkpoint task did not complete"));
  if (!*resolved) {
    capture_error(resolved->error().first, resolved->error().second, root, project_id, kept_id, std::nullopt);
    co_return std::unexpected(resolved->error().second);
  }

  // By now the variation is rebuilt, saved and resolved, so this last checkpoint is an extra. Its
  // failure or skip is only logged and does not turn the switch into an error.
  snapshot::SnapshotInputs after;
  after.prompt = "Using " + kept_name;
  after.dedup = false;
  auto final_snap = snapshot::run_snapshot(std::move(after), shared, root);
  auto result_snap = co_await std::move(final_snap);
  if (!result_snap)
    log::warn(kTarget, "[checkpoints] variation switch snapshot failed: {}", result_snap.error());
  else if (result_snap->skipped || !result_snap->checkpoint)
    log::info(kTarget, "[checkpoints] variation switch snapshot skipped: {}", result_snap->reason.value_or("unknown"));
  else
    log::info(kTarget, "[checkpoints] variation switch snapshot committed");
  breadcrumb("variation recipe replayed and set resolved");
  VariationSwitchResult done;
  done.project_id = project_id;
  done.safety_checkpoint_id = safety_id;
  done.kept_id = kept_id;
  co_return done;
}

namespace {

// The arguments are taken by value because this coroutine runs on after the command that spawned
// it has returned. Each path answers the resolver once, by rejecting or resolving it.
awaitable<void> keep_from_page(desktop::Invoke inv, std::optional<std::string> project, std::string set,
                               std::string kept) {
  auto shared = inv.app().try_state<blender::types::SharedBlenderConnection>();
  if (!shared) {
    inv.resolver.reject(std::string("Blender connection is not available"));
    co_return;
  }
  const fs::path root = commands::checkpoints_root();
  // When the page names no project, the id is derived from the .blend file open in Blender. An
  // unsaved scene has no path to derive it from, so the request is rejected.
  if (!project) {
    auto asking = bridge::get_blender_info(*shared);
    auto info = co_await std::move(asking);
    if (!info) {
      capture_error("bridge_get_info_failed", info.error(), root, std::nullopt, std::nullopt, std::nullopt);
      inv.resolver.reject(info.error());
      co_return;
    }
    if (!info->blend_path) {
      inv.resolver.reject(std::string("No saved .blend file is open in Blender"));
      co_return;
    }
    project = engine::project_id(*info->blend_path);
  }
  if (auto ok = commands::validate_project_id(*project); !ok) {
    inv.resolver.reject(ok.error());
    co_return;
  }
  auto switching = run_variation_switch(root, *shared, *project, std::move(set), std::move(kept));
  // The update event goes out before the result is looked at, because a switch that fails partway
  // may already have committed its safety checkpoint, and the page should then refresh its list
  // too.
  auto result = co_await std::move(switching);
  (void)inv.app().emit("checkpoints:updated", nullptr);
  if (!result) {
    inv.resolver.reject(result.error());
    co_return;
  }
  inv.resolver.resolve_text(desktop::JsonText{platform::json::text(result->to_json())});
}

}  // namespace

void checkpoints_keep_variation_command(desktop::Invoke inv) {
  // Two layers again: the outer one fails on a bad argument, while an empty inner value is allowed
  // and means the project open in Blender.
  auto project = desktop::arg<std::optional<std::string>>(inv, "projectId");
  if (!project) return inv.resolver.reject(project.error());
  auto set = desktop::arg<std::string>(inv, "setId");
  if (!set) return inv.resolver.reject(set.error());
  auto kept = desktop::arg<std::string>(inv, "keptId");
  if (!kept) return inv.resolver.reject(kept.error());
  // Arguments are checked before the spawn, so bad input is rejected at once. The command then
  // returns without waiting, and the page gets its answer later through the resolver that moved
  // along with inv.
  async_runtime().spawn(keep_from_page(std::move(inv), std::move(*project), std::move(*set), std::move(*kept)));
}

}  // namespace app_lib::core::checkpoints::variations
