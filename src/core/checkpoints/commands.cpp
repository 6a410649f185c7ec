/*
 * Answers the interface's checkpoint commands and holds the store work behind them. A command row
 * reads its arguments, rejecting a bad one at once, and hands a job to the blocking pool;
 * answer_from_pool then sends the result back through the resolver. The functions that take a root
 * do the work itself, and the rows supply checkpoints_root(). set_retention, delete_project and
 * the recovery in verify change a project under the engine's repo_op_lock and report their final
 * failure after releasing it.
 */
#include "src/core/checkpoints/commands.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "platform/json/json_text.h"
#include "src/core/app/commands.h"
#include "src/core/blender/types.h"
#include "src/core/checkpoints/bridge.h"
#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/utf8.h"

namespace app_lib::core::checkpoints::commands {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
namespace engine = vorn::engine;
using boost::asio::awaitable;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = "app_lib::core::checkpoints::commands";
constexpr std::string_view kArea = "checkpoints";

// The qualified call reaches the six-argument form outside this namespace, which the name declared
// here would otherwise hide.
void capture_error(std::string_view code, std::string_view detail, const std::optional<std::string>& project) {
  commands::capture_error(checkpoints_root(), code, detail, project, std::nullopt, std::nullopt);
}

// The event carries no data, and a failed emit is ignored because the change it announces has
// already been made.
void emit(const desktop::AppHandle& app, std::string_view name) { (void)app.emit(name, nullptr); }

// Answers keep the member order their records are written in.
using Job = std::function<desktop::TextResult()>;

// The store phase runs on the blocking pool; the answer goes back from here.
awaitable<void> answer_from_pool(desktop::Resolver resolver, Job job) {
  auto handle = async_runtime().spawn_blocking(std::move(job));
  auto joined = co_await handle.join();
  // A job that did not finish has no answer of its own; without this rejection the caller would
  // wait for good.
  if (!joined) {
    resolver.reject(std::string("the checkpoint task did not complete"));
    co_return;
  }
  resolver.respond(std::move(*joined));
}

// Returns at once. The coroutine receives the resolver and the job but not the Invoke, which may
// be gone before the job runs, so a job has to capture what it needs by value.
void start(desktop::Invoke& inv, Job job) { async_runtime().spawn(answer_from_pool(inv.resolver, std::move(job))); }

// When this returns nothing the call has already been rejected, so the row must return without
// answering a second time.
template <class T>
std::optional<T> take(desktop::Invoke& inv, std::string_view key) {
  auto v = desktop::arg<T>(inv, key);
  if (!v) {
    inv.resolver.reject(v.error());
    return std::nullopt;
  }
  return std::move(*v);
}

template <class T>
desktop::TextResult written(const T& value) {
  return desktop::JsonText{platform::json::text(value)};
}

// Success has no value to send and answers JSON null; a failure is passed on as a JSON string.
desktop::TextResult unit(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(json(r.error()));
  return desktop::JsonText{"null"};
}

template <class T>
desktop::TextResult value(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(json(r.error()));
  return written(*r);
}

// "/a/Scene.blend" gives "Scene". A path without a file name, such as "/a/" or "", gives an empty
// text, and project_summary then shows the id instead.
std::string file_stem_lossy(const std::string& blend_path) {
  const fs::path p(blend_path);
  if (!p.has_filename()) return {};
  return utf8::path_text(p.stem());
}

}  // namespace

// With a project the tags start from what the engine knows of it, without one from the version
// alone. The checkpoint and Blender version are set afterwards, so they replace entries of the
// same name.
CaptureTags checkpoint_capture_tags(const fs::path& root, const std::optional<std::string>& project,
                                    const std::optional<std::string>& checkpoint,
                                    const std::optional<std::string>& blender_version) {
  CaptureTags tags;
  if (project)
    tags = engine::VornEngine(root).project_tags(*project);
  else
    tags["vorn-version"] = std::string(engine::kVornVersion);
  if (checkpoint) tags["checkpoint-id"] = *checkpoint;
  if (blender_version) tags["blender-version"] = *blender_version;
  return tags;
}

// Takes both letter cases, unlike validate_project_id, which takes lower case only.
bool is_hex_id(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Lets an id into the report only when it has the form of a store id: 32 hex digits for a project,
// 64 hex digits or four decimal digits for a checkpoint. "0012" is kept, while "12" or "final" is
// left out of the tags. The report itself is still made, with fewer tags.
CaptureTags privacy_minimal_checkpoint_tags(const fs::path& root, std::string_view project,
                                            const std::optional<std::string>& checkpoint,
                                            const std::optional<std::string>& third) {
  const bool four_digits =
      checkpoint && checkpoint->size() == 4 &&
      std::all_of(checkpoint->begin(), checkpoint->end(), [](char c) { return c >= '0' && c <= '9'; });
  const bool store_checkpoint = checkpoint && (is_hex_id(*checkpoint, 64) || four_digits);
  return checkpoint_capture_tags(
      root, is_hex_id(project, 32) ? std::optional<std::string>(std::string(project)) : std::nullopt,
      store_checkpoint ? checkpoint : std::nullopt, third);
}

void capture_error(const fs::path& root, std::string_view code, std::string_view detail,
                   const std::optional<std::string>& project, const std::optional<std::string>& checkpoint,
                   const std::optional<std::string>& blender_version) {
  const CaptureTags tags = checkpoint_capture_tags(root, project, checkpoint, blender_version);
  logging::sentry_init::capture_handled_error_with_context(kArea, code, detail, &tags, nullptr);
}

void capture_warning(const fs::path& root, std::string_view code, std::string_view message,
                     const std::optional<std::string>& project, const std::optional<std::string>& checkpoint,
                     const std::optional<std::string>& blender_version, const CaptureTags& extra) {
  CaptureTags tags = checkpoint_capture_tags(root, project, checkpoint, blender_version);
  // Extra tags come last and win over the ones gathered from the store.
  for (const auto& [name, value] : extra) tags[name] = value;
  logging::sentry_init::capture_handled_warning_with_context(kArea, code, message, &tags, nullptr);
}

void breadcrumb(std::string text) { logging::sentry::add_info_breadcrumb("checkpoints", std::move(text)); }

fs::path checkpoints_root() { return app::commands::get_vesk_data_folder_path() / "vorn-checkpoints"; }

// Exactly 32 lower-case hex digits pass. The id goes into the path of the folder that
// delete_project removes with all its contents, so a separator or ".." must not get that far.
std::expected<void, std::string> validate_project_id(std::string_view id) {
  const bool store_made = id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
                            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                          });
  if (store_made) return {};
  // Writing the id as JSON text puts it in quotes and escapes control characters, so a strange id
  // stays readable in the message.
  return std::unexpected("Invalid project id: " + platform::json::text(json(std::string(id))));
}

// The id is not checked here: callers pass one that was validated or that the engine derived from
// a path. Only missing project data gives no summary; a history or variations file that cannot be
// read counts as empty, and the project still shows up in the list.
std::optional<ojson> project_summary(const fs::path& root, const std::string& id) {
  engine::VornEngine eng(root);
  auto meta = eng.load_project_meta(id);
  if (!meta) return std::nullopt;
  auto list = eng.history(id);
  std::vector<engine::Checkpoint> checkpoints = list ? std::move(*list) : std::vector<engine::Checkpoint>{};
  auto variations = eng.read_variations(id);
  engine::Variations vars = variations ? std::move(*variations) : engine::Variations{};
  // Counts turn checkpoints that either have no variations record or have the role "variation". Of
  // three turns, one without a record, one with that role and one with another, two are counted.
  std::uint64_t count = 0;
  for (const auto& c : checkpoints) {
    if (c.kind != engine::CheckpointKind::turn) continue;
    auto rec = vars.checkpoints.find(c.id);
    if (rec == vars.checkpoints.end() || rec->second.role == "variation") ++count;
  }
  std::string name = file_stem_lossy(meta->blend_path);
  if (name.empty()) name = id;
  ojson out = ojson::object();
  out["project_id"] = id;
  out["name"] = name;
  out["blend_path"] = meta->blend_path;
  out["checkpoint_count"] = count;
  out["size_bytes"] = engine::dir_size(engine::paths::project_dir(root, id));
  // Taken from the last history entry of whatever kind, not only from turns, so it relies on
  // history listing the oldest first. Null means there are no checkpoints.
  out["last_edited"] = checkpoints.empty() ? ojson(nullptr) : ojson(checkpoints.back().timestamp);
  // The key is left out when the project has no limit of its own, so a reader must expect it to be
  // missing.
  if (meta->retention_keep) out["retention_keep"] = *meta->retention_keep;
  return out;
}

std::vector<ojson> scan_projects(const fs::path& root) {
  std::vector<ojson> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A root that does not exist yet or cannot be read means no projects, not a failure.
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code e;
    if (!entry.is_directory(e) || e) continue;
    const std::string name = utf8::path_text(entry.path().filename());
    if (name.starts_with(".")) continue;
    // A folder every command would refuse (an upper-case copy) is no project
    // the page could open or delete.
    if (!validate_project_id(name)) continue;
    if (auto summary = project_summary(root, name)) out.push_back(std::move(*summary));
  }
  // Newest first, projects without a time last and in the order they were found. Times are
  // compared as text, which is right only while their text order is their time order. Two missing
  // times must compare as equal, or the sort would have no consistent order.
  std::stable_sort(out.begin(), out.end(), [](const ojson& a, const ojson& b) {
    const bool ha = a["last_edited"].is_string(), hb = b["last_edited"].is_string();
    if (ha != hb) return ha;
    if (!ha) return false;
    return a["last_edited"].get<std::string>() > b["last_edited"].get<std::string>();
  });
  return out;
}

json get_enabled(const fs::path& root) { return engine::is_enabled(root); }

// The file is written whole from a new object, so afterwards it holds "enabled" and nothing else.
std::expected<void, std::string> set_enabled(const fs::path& root, bool enabled) {
  ojson settings = ojson::object();
  settings["enabled"] = enabled;
  if (auto written = engine::write_json_atomic(engine::paths::settings_path(root), settings); !written) {
    capture_error("settings_write_failed", written.error().text(), std::nullopt);
    return std::unexpected(written.error().text());
  }
  log::info(kTarget, "[checkpoints] creation {}", enabled ? "enabled" : "disabled");
  return {};
}

// Goes through the full scan, so it costs as much as listing every project, and folders the scan
// skips are not part of the total.
ojson storage_summary(const fs::path& root) {
  std::uint64_t total = 0;
  const auto projects = scan_projects(root);
  for (const auto& p : projects) total += p["size_bytes"].get<std::uint64_t>();
  ojson out = ojson::object();
  out["totalBytes"] = total;
  out["projectCount"] = projects.size();
  return out;
}

// Only stores the new limit; checkpoints beyond it stay until something prunes, as reclaim does.
std::expected<void, std::string> set_retention(const fs::path& root, const std::string& id, std::uint64_t keep) {
  if (auto valid = validate_project_id(id); !valid) return valid;
  engine::VornEngine eng(root);
  std::optional<std::string> failure;
  {
    // Loading, changing and writing happen under one lock. Otherwise another holder could write
    // the project data in between and have its change overwritten.
    auto held = engine::repo_op_lock();
    auto meta = eng.load_project_meta(id);
    if (!meta) {
      failure = meta.error().text();
    } else {
      // A limit of 0 is raised to 1, so the stored value never asks for an empty history.
      meta->retention_keep = std::max<std::uint64_t>(keep, 1);
      if (auto written = engine::write_json_atomic(engine::paths::project_meta_path(root, id), meta->to_json());
          !written)
        failure = engine::engine_error(written.error()).text();
    }
  }
  if (failure) {
    capture_error("retention_write_failed", *failure, id);
    return std::unexpected(*failure);
  }
  return {};
}

// Blocks its thread while it waits between attempts, so it belongs on the blocking pool, where its
// command row runs it.
std::expected<void, std::string> delete_project(const fs::path& root, const std::string& id) {
  if (auto valid = validate_project_id(id); !valid) return valid;
  engine::VornEngine eng(root);
  std::error_code last;
  {
    auto held = engine::repo_op_lock();
    // The flush comes before the removal so that pending store work is finished first. Its failure
    // is logged and reported but does not stop the deletion, since the data is about to go anyway.
    if (auto flushed = engine::VornEngine::flush_vorn_runtime(); !flushed) {
      log::warn(kTarget, "[checkpoints] delete_project {} flush failed; proceeding with removal: {}", id,
                flushed.error().text());
      engine::capture_flush_failure(eng, id, flushed.error(), "delete_project_flush_failed");
    }
    // Seven attempts with six growing waits between them, 1050 ms in all at most. The lock is held
    // throughout, so no other holder can use the project between two attempts.
    constexpr int kWaitsMs[] = {50, 100, 150, 200, 250, 300};
    for (int attempt = 0; attempt < 7; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kWaitsMs[attempt - 1]));
      last.clear();
      fs::remove_all(engine::paths::project_dir(root, id), last);
      // A folder that is already gone counts as deleted, so deleting a project twice succeeds both
      // times.
      if (!last || last == std::errc::no_such_file_or_directory) {
        last.clear();
        break;
      }
    }
    // Done only once the folder is really gone and still under the lock; after a failed removal
    // the project exists and keeps its origin.
    if (!last) engine::VornEngine::forget_origin(id);
  }
  if (last) {
    log::warn(kTarget, "[checkpoints] delete_project {} failed after 6 retries: {}", id, last.message());
    capture_error("delete_project_failed", last.message(), id);
    return std::unexpected(last.message());
  }
  return {};
}

// Prunes to the limit already in force for the project, so set_retention has to come first if a
// new one is to apply.
std::expected<ojson, std::string> reclaim(const fs::path& root, const std::string& id) {
  if (auto valid = validate_project_id(id); !valid) return std::unexpected(valid.error());
  engine::VornEngine eng(root);
  auto keep = eng.get_retention(id);
  if (!keep) {
    capture_error("retention_read_failed", keep.error().text(), id);
    return std::unexpected(keep.error().text());
  }
  auto pruned = eng.prune_to_keep(id, *keep, engine::VornEngine::PruneMode::reclaim);
  if (!pruned) {
    capture_error("reclaim_failed", pruned.error().text(), id);
    return std::unexpected(pruned.error().text());
  }
  ojson out = ojson::object();
  out["projectId"] = id;
  out["reclaimedBytes"] = pruned->reclaimed;
  out["removed"] = pruned->removed;
  return out;
}

// An error means the check itself could not run. An unrecoverable store is still an ordinary
// result, whose detail then tells whether the recovery worked.
std::expected<ojson, std::string> verify(const fs::path& root, const std::string& id) {
  if (auto valid = validate_project_id(id); !valid) return std::unexpected(valid.error());
  engine::VornEngine eng(root);
  auto outcome = eng.verify(id, /*deep=*/true, /*heal=*/true);
  if (!outcome) {
    capture_error("verify_failed", outcome.error().text(), id);
    return std::unexpected(outcome.error().text());
  }
  // Entries in a set-aside index file come back when the user repairs it and
  // puts it back; moving the repository aside would only hide them further.
  if (!outcome->unrecoverable || !outcome->set_aside_buckets.empty()) return outcome->to_json();
  // Reported before the recovery starts, so the damage is on record even if the steps below
  // succeed.
  capture_error("verify_unrecoverable", outcome->detail.value_or("checkpoint integrity verification was unrecoverable"),
                id);
  std::optional<std::string> failure;
  {
    auto held = engine::repo_op_lock();
    // The project data is read before the repository is moved, because ensure_repo needs the blend
    // path and Blender version from it. Each step runs only if the one before succeeded: without
    // that data nothing is quarantined.
    auto meta = eng.load_project_meta(id);
    if (!meta) {
      failure = meta.error().text();
    } else if (auto moved = eng.quarantine(id); !moved) {
      failure = engine::engine_error(moved.error()).text();
    } else if (auto made = eng.ensure_repo(id, meta->blend_path, meta->blender_version); !made) {
      failure = engine::engine_error(made.error()).text();
    }
  }
  if (failure) {
    capture_error("verify_quarantine_failed", *failure, id);
    outcome->detail = "Checkpoint data could not be repaired, and recovery failed: " + *failure;
  } else {
    outcome->detail = "Checkpoint history was quarantined and the store was reinitialized";
  }
  return outcome->to_json();
}

// --- IPC rows -----------------------------------------------------------------------------

void checkpoints_get_enabled_command(desktop::Invoke inv) {
  start(inv, [] { return written(get_enabled(checkpoints_root())); });
}

// The event follows only a successful write, so listeners that read the setting again find the new
// value.
void checkpoints_set_enabled_command(desktop::Invoke inv) {
  auto enabled = take<bool>(inv, "enabled");
  if (!enabled) return;
  start(inv, [app = inv.app(), on = *enabled] {
    auto done = set_enabled(checkpoints_root(), on);
    if (done) emit(app, "checkpoints:settings-changed");
    return unit(done);
  });
}

void checkpoints_projects_command(desktop::Invoke inv) {
  start(inv, [] {
    ojson list = ojson::array();
    for (auto& p : scan_projects(checkpoints_root())) list.push_back(std::move(p));
    return written(list);
  });
}

namespace {

// Asks Blender on the coroutine and sends only the store work to the pool. The answer is null, not
// an error, when there is no shared connection, the exchange fails, the scene has no path or the
// store has no such project.
awaitable<void> current_project(desktop::Invoke inv) {
  std::optional<std::string> blend_path;
  if (auto shared = inv.app().try_state<blender::types::SharedBlenderConnection>()) {
    auto asking = bridge::get_blender_info(*shared);
    auto info = co_await std::move(asking);
    if (info && info->blend_path) blend_path = *info->blend_path;
  }
  if (!blend_path) {
    inv.resolver.resolve(nullptr);
    co_return;
  }
  auto answering = answer_from_pool(inv.resolver, [path = *blend_path] {
    // The id is derived from the open file's path, not taken from the caller, so it is not
    // validated here.
    auto summary = project_summary(checkpoints_root(), engine::project_id(path));
    return summary ? written(*summary) : desktop::TextResult(desktop::JsonText{"null"});
  });
  co_await std::move(answering);
}

}  // namespace

void checkpoints_current_project_command(desktop::Invoke inv) {
  async_runtime().spawn(current_project(std::move(inv)));
}

void checkpoints_storage_summary_command(desktop::Invoke inv) {
  start(inv, [] { return written(storage_summary(checkpoints_root())); });
}

// The arguments are read one at a time, with a return after each, so two bad ones still lead to a
// single rejection.
void checkpoints_set_retention_command(desktop::Invoke inv) {
  auto id = take<std::string>(inv, "projectId");
  if (!id) return;
  auto keep = take<std::uint64_t>(inv, "keep");
  if (!keep) return;
  start(inv, [id = *id, keep = *keep] { return unit(set_retention(checkpoints_root(), id, keep)); });
}

void checkpoints_delete_project_command(desktop::Invoke inv) {
  auto id = take<std::string>(inv, "projectId");
  if (!id) return;
  start(inv, [app = inv.app(), id = *id] {
    auto done = delete_project(checkpoints_root(), id);
    if (done) emit(app, "checkpoints:updated");
    return unit(done);
  });
}

void checkpoints_reclaim_command(desktop::Invoke inv) {
  auto id = take<std::string>(inv, "projectId");
  if (!id) return;
  // The job captures a copy of the app handle, because the event is sent from the pool after this
  // function has returned.
  start(inv, [app = inv.app(), id = *id] {
    auto done = reclaim(checkpoints_root(), id);
    if (done) emit(app, "checkpoints:updated");
    return value(std::move(done));
  });
}

void checkpoints_verify_command(desktop::Invoke inv) {
  auto id = take<std::string>(inv, "projectId");
  if (!id) return;
  start(inv, [id = *id] { return value(verify(checkpoints_root(), id)); });
}

// A failed flush can only be logged at this point, as no caller is left to receive an error.
void flush_at_exit() {
  // Nothing of the library ran in this process: nothing to wait for.
  if (!vorn::exec::started()) return;
  if (auto flushed = engine::VornEngine::flush_vorn_runtime(); !flushed)
    log::warn(kTarget, "[checkpoints] flush at exit failed: {}", flushed.error().text());
}

}  // namespace app_lib::core::checkpoints::commands
