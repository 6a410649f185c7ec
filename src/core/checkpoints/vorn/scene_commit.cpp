#include "src/core/checkpoints/vorn/scene_commit.h"

#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/facts/small_file.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/checkpoints/vorn/engine_internal.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "src/core/log.h"
#include "vorn/src/file/file.h"
#include "vorn/src/revision/revision.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace fs = std::filesystem;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;

namespace {

// The library's result code for a commit refused because the branch head is
// not the working copy's current revision.
constexpr std::int32_t kBranchAdvancedCode = 41;

// set by tests before any snapshot
test_hooks::StoreStepHook& store_step_hook_slot() {
  static auto& value = *platform::lifetime::keep_until_exit<test_hooks::StoreStepHook>();
  return value;
}

}  // namespace

void test_hooks::set_store_step_hook(test_hooks::StoreStepHook hook) { store_step_hook_slot() = std::move(hook); }

void test_hooks::store_step(std::string_view step) {
  if (store_step_hook_slot()) store_step_hook_slot()(step);
}

// The library writes each command's store changes back in the background
// once the command has returned, content first, then the records that name
// it. A writing command that runs while an earlier command's write-back is
// still under way can have its new records written back by that earlier
// write-back before its own content; a kill then leaves the records naming
// content that is gone. So a writing command first waits for the write-back
// of the ones before it.
void wait_for_write_back() {
  if (auto flushed = VornEngine::flush_vorn_runtime(); !flushed)
    log::warn(kEngineLogTarget, "[checkpoints] an earlier store write-back failed: {}", flushed.error().text());
}

std::expected<void, VornError> VornEngine::write_scene_at(std::string_view id, std::string_view cid,
                                                          const fs::path& out) const {
  auto g = std::make_shared<VornGlobalArgs>(globals(id));
  auto path = std::make_shared<std::string>(repo_scene_path(id).string());
  auto target = std::make_shared<std::string>(out.string());
  auto rev = std::make_shared<std::string>(cid);
  auto done = run_op<bool>("file::write",
                           [=](EventCallback cb) -> exec::Command {
                             return [=]() mutable {
                               ::vorn::file::VornFileWriteArgs args;
                               args.path = vstr(*path);
                               args.revision = vstr(*rev);
                               args.output = vstr(*target);
                               return ::vorn::file::write_blocking(*g, std::move(args), cb);
                             };
                           },
                           {});
  if (!done) {
    // The library names only the hash it could not find; a check of the
    // checkpoint's content names the file that lost or damaged it.
    VornError failed = done.error();
    if (failed.kind == VornError::Kind::op) {
      const std::size_t before = failed.details.size();
      tell_lost_records(id, failed);
      if (failed.details.size() == before) {
        if (auto address = checkpoint_content_address(id, cid)) {
          if (auto problem = verify_fragment_once(id, *address, /*heal=*/false); problem && *problem)
            failed.details.push_back("stored content damaged: " + **problem);
        }
      }
    }
    return std::unexpected(std::move(failed));
  }
  return {};
}

std::optional<VornEngine::LinkedScene> VornEngine::link_scene(std::string_view id, const fs::path& scene,
                                                              std::string_view cid) const {
  std::error_code ec;
  // The same files place_scene would move, for the same reason.
  if (fs::symlink_status(scene, ec).type() != fs::file_type::regular || fs::hard_link_count(scene, ec) != 1 || ec)
    return std::nullopt;
  const std::uint64_t size = fs::file_size(scene, ec);
  if (ec) return std::nullopt;
  // The second name is made in the store's scratch folder first, which tells
  // whether a link is possible before the working scene is touched, and which
  // a process killed before the rename below leaves to the start-up sweep
  // rather than to the repository's next stage.
  prepare_tmp_dir(root_);
  const fs::path link = paths::scratch_path(root_, fmt::format("scene_link_{}", id), ".blend");
  fs::remove(link, ec);
  fs::create_hard_link(scene, link, ec);
  if (ec) {
    fs::remove(link, ec);
    return std::nullopt;
  }
  const fs::path target = repo_scene_path(id);
  LinkedScene out{false, std::make_unique<HeldFile>(target)};
  // The stored size is read with no working scene in place: the library then
  // has nothing local to hash, which for a scene of another size would be
  // read whole for nothing. A kill before the rename leaves no working
  // scene, which the next commit puts back as it places its own.
  fs::remove(target, ec);
  auto stored = stored_scene_size(id, cid);
  fs::rename(link, target, ec);
  if (ec) {
    out.holds = std::unexpected(VornError::io_error(ec));
    fs::remove(link, ec);
    return out;
  }
  test_hooks::store_step("copy");
  if (!stored)
    out.holds = std::unexpected(std::move(stored).error());
  else if (*stored != size)
    out.holds = false;
  else
    out.holds = working_scene_holds(id, cid);
  return out;
}

std::expected<std::uint64_t, VornError> VornEngine::stored_scene_size(std::string_view id, std::string_view cid) const {
  auto size = run_op<std::optional<std::uint64_t>>("file::info", scene_info_at(globals(id), repo_scene_path(id), cid),
                                                   [](const Event& e, std::optional<std::uint64_t>& slot) {
                                                     if (auto p = e.get_if<80>(); p && p->f3 == 1 && p->f7 == 0)
                                                       slot = p->f10;
                                                   });
  if (!size) return std::unexpected(size.error());
  if (!*size) {
    VornError e;
    e.kind = VornError::Kind::no_result;
    e.op = "file::info";
    return std::unexpected(e);
  }
  return **size;
}

std::expected<bool, VornError> VornEngine::working_scene_holds(std::string_view id, std::string_view cid) const {
  auto held =
      run_op<bool>("file::info", scene_info_at(globals(id), repo_scene_path(id), cid), [](const Event& e, bool& slot) {
        // The library's answer for a stored file and a local one of its size
        // that it found to hold the stored content: the local hash is the
        // stored one and not marked as differing.
        if (auto p = e.get_if<80>())
          slot = p->f3 == 1 && p->f6 == 0 && p->f7 == 0 && p->f5 == 0 && !p->f2.is_zero() && p->f12 == p->f2 &&
                 p->f10 == p->f11;
      });
  if (!held) return std::unexpected(held.error());
  return *held;
}

std::optional<std::string> VornEngine::content_hash_of(std::string_view id, BackgroundHash& hashing) const {
  auto hash = hashing.get();
  if (hash) return std::move(*hash);
  capture_content_hash_warning(*this, id, "scene_hash_failed", hash.error().message());
  return std::nullopt;
}

// Moves `from` to `to`, replacing the file there at once. The two are
// swapped and the replaced file removed under the moved file's old name,
// rather than `from` renamed over it: ext4 writes a file renamed over
// another out to the disk before the rename returns (auto_da_alloc), which
// for a just-written scene is a second spent on bytes the store keeps
// anyway, and those writes then hold up every flush after it. `to` shows
// one whole file throughout, the old one or the new. False, with `from` in
// place, when neither works (another file system, above all).
bool move_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Only a file is swapped out: anything else at `to` meets the plain rename and its refusal.
  const bool swappable = fs::symlink_status(to, ec).type() == fs::file_type::regular;
  if (swappable && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    std::error_code ignored;
    fs::remove(from, ignored);
    return true;
  }
  // No file at `to` to swap with, or a file system that cannot swap.
  if (swappable && errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  fs::rename(from, to, ec);
  return !ec;
}

std::expected<void, VornError> VornEngine::place_scene(std::string_view id, const fs::path& scene, SceneHandoff handoff,
                                                       const std::optional<fs::path>& also_named) const {
  std::error_code ec;
  const fs::path target = repo_scene_path(id);
  const auto name_it = [&] {
    if (!also_named) return;
    fs::remove(*also_named, ec);
    fs::create_hard_link(target, *also_named, ec);
    if (ec) fs::remove(*also_named, ec);
  };
  // Linked in already (link_scene) and not replaced since: a move only drops
  // the scene's own name.
  if (fs::equivalent(scene, target, ec)) {
    if (handoff == SceneHandoff::move) fs::remove(scene, ec);
    name_it();
    return {};
  }
  bool placed = false;
  // Only a plain file with no other name is moved: a link would make the
  // working copy share its bytes with a file outside the store. A failed
  // rename (another file system, above all) leaves the scene where it was,
  // so the copy below still has it.
  if (handoff == SceneHandoff::move && fs::symlink_status(scene, ec).type() == fs::file_type::regular &&
      fs::hard_link_count(scene, ec) == 1) {
    placed = move_over(scene, target);
  }
  if (!placed) {
    const fs::path temp = paths::atomic_temp_path(target);
    // The failure is kept apart from the clean-up's, which would otherwise
    // overwrite it with its own success.
    std::error_code failed;
    std::string step;
    // One open of the scene, checked on its descriptor: a FIFO at its name
    // fails the copy instead of holding the snapshot.
    if (auto copied = platform::facts::copy_regular_file(scene, temp); !copied) failed = copied.error();
    if (failed) {
      step = fmt::format("Failed to copy the scene to {}", temp.string());
    } else if (fs::rename(temp, target, failed); failed) {
      step = fmt::format("Failed to move the scene to {}", target.string());
    }
    if (failed) {
      fs::remove(temp, ec);
      return std::unexpected(VornError::io_error(failed, fmt::format("{}: {}", step, failed.message())));
    }
  }
  name_it();
  test_hooks::store_step("copy");
  return {};
}

namespace {

// The library's stage of the whole repository folder.
std::expected<bool, VornError> stage_repository(std::shared_ptr<VornGlobalArgs> g, std::shared_ptr<std::string> repo) {
  return run_op<bool>("file::stage",
                      [g, repo](EventCallback cb) -> exec::Command {
                        return [g, repo, cb]() mutable {
                          ::vorn::file::VornFileStageArgs args;
                          args.paths = one_path(*repo);
                          args.scan = 1;
                          return ::vorn::file::stage_blocking(*g, std::move(args), cb);
                        };
                      },
                      {});
}

}  // namespace

std::expected<void, VornError> VornEngine::store_unchanged_scene_again(std::string_view id,
                                                                       std::string_view head) const {
  auto current = current_revision(id);
  if (!current) return std::unexpected(current.error());
  // Another revision's scene would be staged as a change, not kept.
  if (!*current || **current != head) return {};
  wait_for_write_back();
  auto staged = stage_repository(std::make_shared<VornGlobalArgs>(globals(id)),
                                 std::make_shared<std::string>(paths::repo_dir(root_, id).string()));
  if (!staged) return std::unexpected(staged.error());
  return flush_vorn_runtime();
}

namespace {

std::expected<std::optional<std::string>, VornError> keep_whole_or_aside(const VornEngine& eng, std::string_view id,
                                                                         std::string_view cid) {
  auto address = eng.checkpoint_content_address(id, cid);
  if (!address) return std::unexpected(address.error());
  auto first = eng.verify_fragment_once(id, *address, /*heal=*/false);
  if (!first) return std::unexpected(first.error());
  if (!*first) return std::nullopt;
  // A stage stores only what the store no longer holds, not what it holds
  // damaged: the damaged entries of this scene's content go first (every
  // checkpoint sharing them was unrestorable already), then the working
  // scene, which holds all of it, is stored again.
  log::warn(kEngineLogTarget,
            "[checkpoints] the scene of checkpoint {} of {} does not read back whole from the store ({}); it is "
            "stored again from the user's scene before that scene is replaced",
            std::string(cid), std::string(id), **first);
  std::string stored_again;
  if (auto healed = eng.verify_fragment_once(id, *address, /*heal=*/true); !healed) {
    stored_again = healed.error().text();
  } else if (auto again = eng.store_unchanged_scene_again(id, cid); !again) {
    stored_again = again.error().text();
  } else if (auto after = eng.verify_fragment_once(id, *address, /*heal=*/false); !after) {
    stored_again = after.error().text();
  } else if (*after) {
    stored_again = **after;
  } else {
    const std::string done = fmt::format(
        "The scene of checkpoint {} did not read back whole from the store ({}); it was stored again from the "
        "user's scene before that scene was replaced",
        std::string(cid), **first);
    log::warn(kEngineLogTarget, "[checkpoints] {} ({})", done, std::string(id));
    return done;
  }
  // Still not whole: the user's scene, the one good copy, is kept as a file.
  auto kept = keep_scene_aside(eng.root(), id, eng.repo_scene_path(id));
  if (!kept)
    return std::unexpected(VornError::io_text(
        fmt::format("the scene of checkpoint {} does not read back whole from the store ({}), could not be stored "
                    "again ({}) and could not be kept aside ({}), so the user's scene was not replaced",
                    std::string(cid), **first, stored_again, kept.error())));
  const std::string done = fmt::format(
      "The scene of checkpoint {} does not read back whole from the store ({}) and could not be stored "
      "again ({}); the user's scene it holds was kept as {} before it was replaced",
      std::string(cid), **first, stored_again, kept->string());
  log::warn(kEngineLogTarget, "[checkpoints] {} ({})", done, std::string(id));
  return done;
}

}  // namespace

std::expected<std::optional<std::string>, VornError> VornEngine::keep_last_good_copy(std::string_view id,
                                                                                     std::string_view cid) const {
  test_hooks::store_step("last good copy");
  auto kept = keep_whole_or_aside(*this, id, cid);
  test_hooks::store_step("last good copy kept");
  return kept;
}

std::expected<CommittedRevision, VornError> VornEngine::stage_and_commit(std::string_view id,
                                                                         const std::string& message, bool after_restore,
                                                                         const std::function<void()>& on_staged) const {
  auto g = std::make_shared<VornGlobalArgs>(globals(id));
  g->force = after_restore;
  auto repo = std::make_shared<std::string>(paths::repo_dir(root_, id).string());
  wait_for_write_back();
  auto staged = stage_repository(g, repo);
  if (!staged) {
    // The stage reads the records of the checkpoint the scene stands on.
    VornError failed = staged.error();
    tell_lost_records(id, failed);
    return std::unexpected(std::move(failed));
  }
  test_hooks::store_step("stage");
  auto text = std::make_shared<std::string>(message);
  const auto commit = [&] {
    return run_op<std::optional<CommittedRevision>>(
        "revision::commit",
        [g, text](EventCallback cb) -> exec::Command {
          return [g, text, cb]() mutable {
            ::vorn::revision::VornRevisionCommitArgs args;
            args.message = VornString::from_bytes(*text);
            return ::vorn::revision::commit_blocking(*g, std::move(args), cb);
          };
        },
        [](const Event& e, std::optional<CommittedRevision>& slot) {
          if (auto p = e.get_if<161>()) slot = CommittedRevision{p->f2.to_string(), p->f3};
        });
  };
  // The stage's own records must be on disk before the commit reads them: a
  // write-back of them that failed leaves the commit with the records from
  // before the stage, which stage nothing, and the snapshot would answer the
  // edited scene as the unchanged head.
  if (auto landed = flush_vorn_runtime(); !landed)
    return std::unexpected(
        with_text(landed.error(), fmt::format("Failed to write the staged scene to the store in {}: {}",
                                              vorn_dir(id).string(), landed.error().text())));
  test_hooks::store_step("stage landed");
  if (on_staged) on_staged();
  auto committed = commit();
  // The library writes a commit's branch head and the working copy's current
  // revision back after the command, as separate records: a process killed
  // in between leaves them apart, and every later commit would be refused as
  // if another writer had moved the branch. Only this store's own snapshots
  // and restores write here, so the revision the working copy (and so the
  // history) stands on is the one to go on from.
  if (!committed && !g->force && committed.error().kind == VornError::Kind::op &&
      committed.error().code == kBranchAdvancedCode) {
    log::warn(kEngineLogTarget,
              "[checkpoints] branch head and working copy of {} had come apart; committing on "
              "the working copy's revision",
              id);
    g->force = true;
    committed = commit();
  }
  // A staged tree that shares a record the store holds damaged in place
  // (deduplicated against it, so not stored again) fails the commit's read,
  // which marks the record to be stored again; the stage then drops that
  // tree and stages the working files again, and the commit goes once more.
  const auto names_lost = [](const VornError& e) {
    return e.kind == VornError::Kind::op && std::any_of(e.details.begin(), e.details.end(), [](const std::string& d) {
             return d.find("Address not found: ") != std::string::npos;
           });
  };
  if (!committed && names_lost(committed.error())) {
    log::warn(kEngineLogTarget, "[checkpoints] the commit of {} did not read what it staged ({}); staging again", id,
              committed.error().text());
    auto again = stage_repository(g, repo);
    if (again) {
      if (auto landed = flush_vorn_runtime(); landed) committed = commit();
    }
  }
  if (!committed) {
    // The commit reads the records of the revision it goes on from as well.
    VornError failed = committed.error();
    tell_lost_records(id, failed);
    return std::unexpected(std::move(failed));
  }
  if (!*committed) {
    VornError e;
    e.kind = VornError::Kind::no_result;
    e.op = "revision::commit";
    return std::unexpected(e);
  }
  // The commit is only in memory until the library's write-back of it has
  // landed: a failed write-back leaves a history on disk (this process reads
  // the same, as the stores go with the write-back) that may not list it.
  if (auto landed = flush_vorn_runtime(); !landed)
    return settle_failed_write_back(id, **committed, std::move(landed).error());
  test_hooks::store_step("commit");
  return **committed;
}

std::expected<CommittedRevision, VornError> VornEngine::settle_failed_write_back(std::string_view id,
                                                                                 const CommittedRevision& committed,
                                                                                 VornError failure) const {
  const auto failed = [&] {
    return std::unexpected(with_text(failure, fmt::format("Failed to write checkpoint {} to the store in {}: {}",
                                                          committed.id, vorn_dir(id).string(), failure.text())));
  };
  auto head = latest_revision(id);
  if (!head) return failed();
  // The library writes a head only after the content it names, so a head
  // on the new checkpoint makes it reachable: what failed is a record beside
  // it.
  if (*head && (*head)->id == committed.id) {
    log::warn(kEngineLogTarget, "[checkpoints] checkpoint {} of {} is committed, but part of its write-back failed: {}",
              committed.id, id, failure.text());
    return committed;
  }
  // The head stayed. A working copy left on the new checkpoint would make it
  // the parent of the next one, and so bring it back into the history.
  auto current = current_revision(id);
  if (*head && current && *current && **current == committed.id) {
    auto back = sync_revision(*this, id, (*head)->id);
    if (!back)
      log::warn(kEngineLogTarget, "[checkpoints] the working copy of {} stays on the unwritten checkpoint {}: {}", id,
                committed.id, back.error().text());
  }
  return failed();
}

std::expected<CommittedRevision, VornError> VornEngine::commit_scene(std::string_view id, const fs::path& scene,
                                                                     const std::string& message, bool after_restore,
                                                                     SceneHandoff handoff,
                                                                     const std::optional<fs::path>& also_named,
                                                                     const std::function<void()>& on_staged) {
  if (auto checked = check_head_records(id); !checked) return std::unexpected(std::move(checked).error());
  if (auto placed = place_scene(id, scene, handoff, also_named); !placed) return std::unexpected(placed.error());
  return stage_and_commit(id, message, after_restore, on_staged);
}

std::expected<VornEngine::HashedCommit, VornError> VornEngine::commit_scene_hashed(
    std::string_view id, const fs::path& scene, const std::string& message, bool after_restore, SceneHandoff handoff,
    const std::optional<fs::path>& also_named) {
  if (auto checked = check_head_records(id); !checked) return std::unexpected(std::move(checked).error());
  if (auto placed = place_scene(id, scene, handoff, also_named); !placed) return std::unexpected(placed.error());
  // Staging and committing only read the working scene.
  BackgroundHash hashing(repo_scene_path(id));
  auto committed = stage_and_commit(id, message, after_restore);
  if (!committed) return std::unexpected(committed.error());
  HashedCommit out{std::move(*committed), std::nullopt};
  auto hash = hashing.get();
  if (hash)
    out.content_hash = std::move(*hash);
  else
    capture_content_hash_warning(*this, id, "scene_hash_failed", hash.error().message());
  return out;
}

}  // namespace app_lib::core::checkpoints::vorn::engine
