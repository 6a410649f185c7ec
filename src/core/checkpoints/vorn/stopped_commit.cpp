// A commit stopped once its stage landed leaves a staged state over which the
// store refuses every later sync: the next locked operation keeps the scene
// it held as a checkpoint of its own, or clears the staged state.
#include "src/core/checkpoints/vorn/store_records_internal.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/facts/small_file.h"
#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/checkpoints/vorn/engine_internal.h"
#include "src/core/checkpoints/vorn/scene_commit.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "src/core/log.h"
#include "src/core/utc_time.h"
#include "vorn-revision/src/store/record_files.h"
#include "vorn/src/revision/revision.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace {

namespace fs = std::filesystem;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;
namespace record_files = vorn_revision::store::record_files;

// Whether the working scene holds the newest checkpoint's scene: by the hash
// recorded for it when there is one, else by the store's own check.
bool working_scene_is_head(const VornEngine& eng, std::string_view id, const std::string& head) {
  if (auto hashes = eng.read_content_hashes(id); hashes) {
    if (auto it = hashes->find(head); it != hashes->end()) {
      auto hash = sha256_file(eng.repo_scene_path(id));
      return hash && *hash == it->second;
    }
  }
  auto holds = eng.working_scene_holds(id, head);
  return holds && *holds;
}

}  // namespace

std::expected<std::optional<std::string>, VornError> VornEngine::settle_stopped_commit(std::string_view id) const {
  const fs::path dot = vorn_dir(id);
  std::error_code ec;
  if (!fs::is_directory(dot, ec)) return std::nullopt;
  const auto staged = record_files::staged_revision(dot);
  if (!staged || record_files::current_revision(dot) == staged) return std::nullopt;
  // A store that cannot name its newest checkpoint is told by the
  // operation's own reading, which names the damaged record.
  auto head = latest_revision(id);
  if (!head) return std::nullopt;
  const auto sync_onto = [&](const std::string& revision, bool force, bool dry_run) {
    return sync_working_copy(*this, id, revision, {.force = force, .dry_run = dry_run});
  };
  // Only a staged state the store refuses to sync over needs settling: a
  // record that marks the scene for its file time alone does not.
  if (*head) {
    auto tried = sync_onto((*head)->id, /*force=*/false, /*dry_run=*/true);
    const bool refused =
        !tried && std::any_of(tried.error().details.begin(), tried.error().details.end(), [](const std::string& d) {
          return d.find("there is a staged state") != std::string::npos;
        });
    if (!refused) return std::nullopt;
  }
  const fs::path scene = repo_scene_path(id);
  const bool has_scene = fs::is_regular_file(scene, ec);
  std::optional<std::string> kept_aside;
  // A working copy in a temporary sync stands on an older checkpoint, and
  // its scene is that checkpoint's: nothing there is the stopped commit's.
  const bool in_sync = fs::exists(fs::symlink_status(sync_anchor_path(root_, id), ec));
  if (has_scene && !in_sync && (!*head || !working_scene_is_head(*this, id, (*head)->id))) {
    auto seq = next_revision_number(id);
    if (!seq) return std::unexpected(seq.error());
    const std::string stamp =
        utc_time::rfc3339(std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
    auto message = recovered_commit_message(*seq, stamp);
    if (!message) return std::unexpected(message.error());
    auto committed = stage_and_commit(id, *message, /*after_restore=*/false);
    if (committed) {
      record_content_hash(id, committed->id, hash_repo_scene(id));
      const std::string done = fmt::format(
          "A checkpoint stopped by an interruption had left its scene staged in {}; the scene was kept as "
          "checkpoint {} (\"{}\")",
          dot.string(), committed->id, kRecoveredPrompt);
      log::warn(kEngineLogTarget, "[checkpoints] {} of {}", done, id);
      return done;
    }
    const bool nothing =
        std::any_of(committed.error().details.begin(), committed.error().details.end(),
                    [](const std::string& d) { return d.find("Nothing staged") != std::string::npos; });
    if (!*head) return std::unexpected(committed.error());
    if (!nothing) {
      // A staged state left in place refuses every later sync: the scene is
      // kept aside as a file instead, and the staged state cleared.
      auto kept = keep_scene_aside(root_, id, scene);
      if (!kept) {
        VornError failed = committed.error();
        failed.details.push_back(fmt::format("the scene could not be kept aside either: {}", kept.error()));
        return std::unexpected(failed);
      }
      kept_aside = fmt::format(
          "A checkpoint stopped by an interruption had left its scene staged in {}, and it could not be kept as a "
          "checkpoint ({}); the scene was kept as {} and the staged state cleared onto the newest checkpoint {}",
          dot.string(), committed.error().text(), kept->string(), (*head)->id);
    }
  }
  if (!*head) return std::nullopt;
  const std::string cleared =
      kept_aside ? *kept_aside
                 : fmt::format(
                       "A checkpoint stopped by an interruption had left a staged state in {} that holds nothing the "
                       "newest checkpoint {} does not; it was cleared",
                       dot.string(), (*head)->id);
  // Forced, the sync leaves nothing staged; the working scene it puts back
  // is the newest checkpoint's, which it already held or which was kept aside.
  test_hooks::store_step("clear staged");
  if (auto synced = sync_onto((*head)->id, /*force=*/true, /*dry_run=*/false); !synced)
    return std::unexpected(synced.error());
  log::warn(kEngineLogTarget, "[checkpoints] {} of {}", cleared, id);
  return cleared;
}

}  // namespace app_lib::core::checkpoints::vorn::engine
