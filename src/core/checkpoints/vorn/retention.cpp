#include "src/core/checkpoints/vorn/retention.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/checkpoints/vorn/dependents.h"
#include "src/core/checkpoints/vorn/engine_internal.h"
#include "src/core/checkpoints/vorn/listing_floor.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "vorn/src/file/file.h"
#include "vorn/src/repository/repository.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using vorn_revision::interface::VornArray;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;

namespace {

// set by tests before any prune
test_hooks::PruneStepHook& prune_step_hook_slot() {
  static auto& value = *platform::lifetime::keep_until_exit<test_hooks::PruneStepHook>();
  return value;
}

void prune_step(std::string_view step) {
  if (prune_step_hook_slot()) prune_step_hook_slot()(step);
}

ojson map_json(const std::map<std::string, std::string>& m) {
  ojson out = ojson::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

}  // namespace

void test_hooks::set_prune_step_hook(test_hooks::PruneStepHook hook) { prune_step_hook_slot() = std::move(hook); }

bool retention_counts(const Checkpoint& c, const Variations& variations) {
  // A try is known by its own commit as well as by the variations' record,
  // which its capture writes only after the prune its snapshot runs. A
  // checkpoint whose message the store lost may be a pre-restore copy or a
  // try, and a recovered scene is no turn the user or an agent took:
  // counted, either would push a kept turn out.
  return c.kind == CheckpointKind::turn && !c.variation && !c.message_unread && !c.recovered &&
         !variations.checkpoints.contains(c.id);
}

std::expected<std::uint64_t, EngineError> VornEngine::get_retention(std::string_view id) const {
  auto meta = load_project_meta(id);
  if (!meta) return std::unexpected(meta.error());
  if (!meta->retention_keep) return kDefaultRetention;
  return std::max<std::uint64_t>(*meta->retention_keep, 1);
}

namespace {

// Victims recorded as hidden whose content a prune has still to remove.
fs::path pruning_path(const VornEngine& engine, std::string_view id) {
  return paths::project_dir(engine.root(), id) / "pruning.json";
}

std::expected<void, VornError> write_id_set(const fs::path& path, const std::set<std::string>& ids) {
  ojson list = ojson::array();
  for (const auto& cid : ids) list.push_back(cid);
  return write_json_atomic(path, list);
}

struct Unreached {
  std::uint64_t freed = 0;
  // Victims whose content could not all be read: it stays, and so does
  // their place in pruning.json.
  std::set<std::string> kept;
};

// The victims' content that no staying revision reaches, removed in one
// library call, which then compacts what that freed. Each removed fragment
// and the compaction are prune steps. `removed` counts the fragments gone so
// far, whatever the call answers: none when it refused before removing any.
std::expected<Unreached, VornError> remove_unreached(VornGlobalArgs globals, std::vector<std::string> victims,
                                                     std::vector<std::string> staying,
                                                     std::shared_ptr<std::atomic<std::uint64_t>> removed) {
  auto g = std::make_shared<VornGlobalArgs>(std::move(globals));
  auto gone = std::make_shared<std::vector<std::string>>(std::move(victims));
  auto kept = std::make_shared<std::vector<std::string>>(std::move(staying));
  return run_op<Unreached>(
      "file::obliterate_unreached",
      [g, gone, kept](EventCallback cb) -> exec::Command {
        return [g, gone, kept, cb]() mutable {
          auto texts = [](const std::vector<std::string>& ids) {
            std::vector<VornString> out;
            for (const auto& cid : ids) out.push_back(VornString::from_bytes(cid));
            return ::vorn_revision::interface::VornArray<VornString>::from_vec(std::move(out));
          };
          ::vorn::file::VornFileObliterateUnreachedArgs args;
          args.victims = texts(*gone);
          args.staying = texts(*kept);
          return ::vorn::file::obliterate_unreached_blocking(*g, std::move(args), cb);
        };
      },
      [gone, removed](const Event& e, Unreached& slot) {
        if (auto p = e.get_if<85>()) {
          removed->fetch_add(1);
          prune_step("obliterate " + p->f0.to_string());
        } else if (auto c = e.get_if<228>()) {
          slot.freed = c->f0;
          prune_step("compact");
        } else if (auto k = e.get_if<201>(); k && k->f0 < gone->size()) {
          const std::string& cid = (*gone)[static_cast<std::size_t>(k->f0)];
          slot.kept.insert(cid);
          log::warn(kEngineLogTarget,
                    "[checkpoints] the content of pruned checkpoint {} could not all be read and stays until a "
                    "later prune: {}",
                    cid, k->f6.message.to_string());
        }
      });
}

// The artefacts and side-file entries of one removed checkpoint; failures are
// logged and skipped.
void clean_up_victim(const VornEngine& engine, std::string_view id, const std::string& cid) {
  const fs::path project = paths::project_dir(engine.root(), id);
  for (const fs::path& p : {project / cid, project / "checkpoints" / cid, paths::thumb_path(engine.root(), id, cid),
                            engine.graph_path(id, cid)}) {
    if (auto ec = remove_all_quiet(p); ec && ec != std::errc::no_such_file_or_directory)
      log::warn(kEngineLogTarget, "[checkpoints] checkpoint artifact cleanup failed for {}: {}", p.string(),
                ec.message());
  }
  auto drop_entry = [&](const fs::path& file, std::string_view what) {
    auto map = read_string_map(file);
    if (!map) {
      log::warn(kEngineLogTarget, "[checkpoints] {} cleanup failed (non-fatal): {}", what, map.error().text());
      return;
    }
    if (map->erase(cid) == 0) return;
    if (auto written = write_json_atomic(file, map_json(*map)); !written)
      log::warn(kEngineLogTarget, "[checkpoints] {} cleanup failed (non-fatal): {}", what, written.error().text());
  };
  drop_entry(engine.labels_path(id), "label");
  drop_entry(paths::content_hashes_path(engine.root(), id), "content hash");
  auto variations = engine.read_variations(id);
  if (!variations) {
    log::warn(kEngineLogTarget, "[checkpoints] variation cleanup failed (non-fatal): {}", variations.error().text());
    return;
  }
  if (variations->checkpoints.erase(cid) == 0) return;
  for (auto& [set_id, state] : variations->sets) {
    if (state.kept_id == cid) {
      state.kept_id.reset();
      state.resolved = false;
    }
  }
  std::erase_if(variations->sets, [&](const auto& entry) {
    return std::none_of(variations->checkpoints.begin(), variations->checkpoints.end(),
                        [&](const auto& rec) { return rec.second.set_id == entry.first; });
  });
  if (auto written = write_json_atomic(engine.variations_path(id), variations->to_json()); !written)
    log::warn(kEngineLogTarget, "[checkpoints] variation cleanup failed (non-fatal): {}", written.error().text());
}

}  // namespace

namespace {

// Which checkpoints a prune takes: those the retention drops (with the ones
// kept for them), or only the victims a stopped prune left in pruning.json.
enum class Selection { retention, stopped_only };

// The prune under the caller's repo_op_lock.
std::expected<PruneResult, EngineError> prune_locked(const VornEngine& eng, std::string_view id, std::uint64_t keep,
                                                     VornEngine::PruneMode mode, Selection selection) {
  std::error_code ec;
  if (!fs::is_directory(eng.vorn_dir(id), ec)) return PruneResult{};
  const fs::path pending_file = pruning_path(eng, id);
  std::error_code listed_ec;
  const bool stopped_before = fs::exists(fs::symlink_status(pending_file, listed_ec));
  if (selection == Selection::stopped_only && !stopped_before) return PruneResult{};
  const auto held_back = eng.prune_held_back(id);
  if (auto mended = mend_interrupted_sync(eng, id); !mended) return std::unexpected(engine_error(mended.error()));
  auto history = eng.history_checkpoints(id);
  if (!history) return std::unexpected(engine_error(history.error()));
  auto variations = eng.read_variations(id);
  if (!variations) return std::unexpected(engine_error(variations.error()));
  auto head = eng.latest_revision(id);
  if (!head) return std::unexpected(engine_error(head.error()));

  std::set<std::string> removal;
  if (selection == Selection::retention) {
    std::vector<std::string> eligible;
    for (const auto& c : *history) {
      if (retention_counts(c, *variations)) eligible.push_back(c.id);
    }
    // However few turns there are now, the retention the user chose may have
    // kept more than the default: nothing is pruned on a guess of it.
    if (held_back) {
      log::info(kEngineLogTarget, "[checkpoints] {}", *held_back);
      return PruneResult{};
    }
    const std::uint64_t k = std::max<std::uint64_t>(keep, 1);
    std::set<std::string> prune;
    if (eligible.size() > k) prune.insert(eligible.begin(), eligible.end() - static_cast<std::ptrdiff_t>(k));
    // Read only when a listed checkpoint is kept for one the history does not list.
    std::optional<std::set<std::string>> hidden;
    const auto pruned_before = [&](const std::string& cid) {
      if (!hidden) hidden = eng.read_obliterated(id).value_or(std::set<std::string>{});
      return hidden->contains(cid);
    };
    removal = removal_with_dependents(*history, *variations, prune, *head ? std::optional((**head).id) : std::nullopt,
                                      pruned_before);
  }
  std::vector<const Checkpoint*> victims;
  for (const auto& c : *history) {
    if (removal.contains(c.id)) victims.push_back(&c);
  }
  auto recorded = eng.read_obliterated(id);
  if (!recorded) return std::unexpected(engine_error(recorded.error()));
  // Victims an earlier prune chose and was stopped before it had removed
  // them all, or recorded them: their removal ends with this prune's.
  auto pending = read_pruning_record(pending_file);
  if (!pending) return std::unexpected(engine_error(pending.error()));
  const std::set<std::string> pending_before = *pending;
  if (*head) pending->erase((**head).id);
  if (victims.empty()) note_listing_floor(eng.root(), id, *history, removal, *head, /*removed=*/false);
  if (victims.empty() && pending->empty() && !stopped_before && mode != VornEngine::PruneMode::reclaim)
    return PruneResult{};

  std::set<std::string> emptied = *pending;
  for (const Checkpoint* victim : victims) emptied.insert(victim->id);
  // Everything else stays, with all it reaches: every listed checkpoint that
  // is no victim (kept turns, pre-restore copies, variations, the head). The
  // library adds the instance's current and staged revisions.
  std::vector<std::string> staying;
  for (const auto& c : *history) {
    if (!emptied.contains(c.id)) staying.push_back(c.id);
  }
  if (*head && !emptied.contains((**head).id) &&
      std::find(staying.begin(), staying.end(), (**head).id) == staying.end())
    staying.push_back((**head).id);

  const std::uint64_t before = dir_size(paths::project_dir(eng.root(), id));
  // Nothing is hidden before the library has removed it: pruning.json names
  // the victims first, so that the next start (or prune) finishes a removal
  // a kill stopped, and obliterated.json names them once it has ended. In
  // between, the history hides a victim of pruning.json only once its
  // content is gone.
  if (!victims.empty() && emptied != pending_before) {
    if (auto written = write_id_set(pending_file, emptied); !written)
      return std::unexpected(engine_error(written.error()));
    prune_step("pending");
  }
  auto fragments = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto removed = remove_unreached(eng.globals(id), {emptied.begin(), emptied.end()}, staying, fragments);
  if (!removed) {
    log::warn(kEngineLogTarget, "[checkpoints] prune of {} stopped: {}", id, removed.error().text());
    // A removal refused before it removed anything leaves the history as it
    // was, and nothing pending that was not pending before.
    if (fragments->load() == 0 && emptied != pending_before) {
      std::expected<void, VornError> back;
      if (stopped_before)
        back = write_id_set(pending_file, pending_before);
      else if (auto ec = remove_all_quiet(pending_file); ec && ec != std::errc::no_such_file_or_directory)
        back = std::unexpected(VornError::io_error(ec));
      if (!back)
        log::warn(kEngineLogTarget, "[checkpoints] {} could not be written back: {}", pending_file.string(),
                  back.error().text());
    }
    return std::unexpected(engine_error(removed.error()));
  }
  // The removal's records are written back after the call: pruning.json,
  // which has the next start finish the removal, goes only once they are on
  // disk.
  if (auto landed = VornEngine::flush_vorn_runtime(); !landed) {
    log::warn(kEngineLogTarget, "[checkpoints] prune of {} stopped: {}", id, landed.error().text());
    return std::unexpected(engine_error(landed.error()));
  }
  std::set<std::string> gone;
  for (const auto& cid : emptied)
    if (!removed->kept.contains(cid)) gone.insert(cid);
  // What this prune chose and removed; a prune that only finishes a stopped
  // one counts what it finished.
  std::size_t removed_now = selection == Selection::stopped_only ? gone.size() : 0;
  for (const Checkpoint* victim : victims) removed_now += gone.contains(victim->id) ? 1 : 0;
  if (!gone.empty()) {
    std::set<std::string> hidden = *recorded;
    hidden.insert(gone.begin(), gone.end());
    if (hidden != *recorded) {
      if (auto written = write_id_set(eng.obliterated_path(id), hidden); !written)
        return std::unexpected(engine_error(written.error()));
    }
    for (const auto& cid : gone) prune_step("record " + cid);
  }
  if (removed_now > 0) {
    std::set<std::string> taken;
    for (const Checkpoint* victim : victims)
      if (gone.contains(victim->id)) taken.insert(victim->id);
    note_listing_floor(eng.root(), id, *history, taken, *head, /*removed=*/true);
  }
  for (const auto& cid : gone) {
    clean_up_victim(eng, id, cid);
    prune_step("clean up " + cid);
  }
  if (!removed->kept.empty()) {
    // Tried again by the next prune, which finds them listed.
    if (auto written = write_id_set(pending_file, removed->kept); !written)
      log::warn(kEngineLogTarget, "[checkpoints] {} could not be written: {}", pending_file.string(),
                written.error().text());
  } else if (auto ec = remove_all_quiet(pending_file); ec && ec != std::errc::no_such_file_or_directory) {
    log::warn(kEngineLogTarget, "[checkpoints] checkpoint artifact cleanup failed for {}: {}", pending_file.string(),
              ec.message());
  }
  auto g = std::make_shared<VornGlobalArgs>(eng.globals(id));
  auto collected = run_op<bool>("repository::gc",
                                [g](EventCallback cb) -> exec::Command {
                                  return [g, cb]() mutable { return ::vorn::repository::gc_blocking(*g, {}, cb); };
                                },
                                {});
  if (!collected) return std::unexpected(engine_error(collected.error()));
  // The compaction's records are on disk before the prune answers.
  if (auto landed = VornEngine::flush_vorn_runtime(); !landed) return std::unexpected(engine_error(landed.error()));
  prune_step("gc");
  if (auto after_head = eng.latest_revision(id); !after_head) {
    auto tags = eng.project_tags(id);
    if (after_head.error().kind == VornError::Kind::op) tags["vorn-code"] = after_head.error().code;
    logging::sentry_init::capture_handled_error_with_context(kArea, "gc_corrupted_repo", after_head.error().text(),
                                                             &tags, nullptr);
  }
  const std::uint64_t after = dir_size(paths::project_dir(eng.root(), id));
  const std::uint64_t reclaimed = before > after ? before - after : 0;
  breadcrumb(fmt::format("retention gc removed={} reclaimed_mb={} store_mb={}", removed_now, reclaimed / 1048576,
                         after / 1048576));
  if (reclaimed == 0 && after >= 1073741824ULL) {
    auto tags = eng.project_tags(id);
    tags["removed"] = removed_now;
    tags["store-size-gb"] = after / 1073741824ULL;
    logging::sentry_init::capture_handled_warning_with_context(kArea, "gc_reclaimed_nothing", std::nullopt, &tags,
                                                               nullptr);
  }
  return PruneResult{removed_now, reclaimed};
}

}  // namespace

std::expected<PruneResult, EngineError> VornEngine::prune_to_keep(std::string_view id, std::uint64_t keep,
                                                                  PruneMode mode) {
  auto held = repo_op_lock();
  return prune_locked(*this, id, keep, mode, Selection::retention);
}

std::expected<PruneResult, EngineError> VornEngine::finish_stopped_prune(std::string_view id) const {
  return prune_locked(*this, id, kDefaultRetention, PruneMode::after_snapshot, Selection::stopped_only);
}

}  // namespace app_lib::core::checkpoints::vorn::engine
