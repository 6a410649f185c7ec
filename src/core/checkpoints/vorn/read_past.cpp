// Records of the store the history and every commit stand on, lost or
// damaged, read past where the project's own records name every checkpoint:
// an older checkpoint's own record, the newest one's, the head and
// current-branch records; and what the verify and the refusals tell of them.
#include "src/core/checkpoints/vorn/store_records_internal.h"

#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/checkpoints/vorn/engine_internal.h"
#include "src/core/checkpoints/vorn/scene_commit.h"
#include "src/core/checkpoints/vorn/store_opening.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/log.h"
#include "vorn-revision/src/store/keys.h"
#include "vorn-revision/src/store/record_files.h"
#include "vorn/src/revision/revision.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace {

namespace fs = std::filesystem;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;
namespace record_files = vorn_revision::store::record_files;

}  // namespace

std::optional<std::string> VornEngine::unreadable_older_revisions(std::string_view id,
                                                                  const std::set<std::string>* listed) const {
  const auto head = record_files::head_revision(vorn_dir(id));
  // A pruned checkpoint's revision stays in the chain the history walks,
  // though it is no checkpoint the user can restore: its record lost costs
  // none, and the stop it makes the walk is told as such.
  auto named = named_checkpoints(id);
  if (!named) return std::nullopt;
  // The project's own records name every checkpoint it kept, so a record of
  // one that the store cannot find was lost, not never written.
  std::vector<std::string> lost;
  std::string first;
  for (const auto& cid : *named) {
    if ((head && cid == head->to_string()) || (listed && listed->contains(cid))) continue;
    auto problem = verify_fragment_once(id, cid + "-" + std::string(32, '0'), /*heal=*/false);
    if (!problem || !*problem) continue;
    if (lost.empty()) first = **problem;
    lost.push_back(cid);
  }
  if (lost.empty()) return std::nullopt;
  return fmt::format(
      "The checkpoint{} {} {} damaged: {} own record cannot be read ({}); {} not listed and cannot be restored, "
      "while every other checkpoint whose record reads is listed and restores",
      lost.size() == 1 ? "" : "s", fmt::join(lost, ", "), lost.size() == 1 ? "is" : "are",
      lost.size() == 1 ? "its" : "their", first, lost.size() == 1 ? "it is" : "they are");
}

std::optional<std::string> VornEngine::unreadable_revision_record(std::string_view id, const VornError& e) const {
  if (auto problem = newest_record_loss(id, e))
    return fmt::format(
        "The newest checkpoint {} is damaged: its own record cannot be read ({}); every restore and every new "
        "checkpoint stands on it and is refused until it is repaired",
        record_files::head_revision(vorn_dir(id))->to_string(), *problem);
  if (!names_no_stored_revision(e) || e.op != "revision::history") return std::nullopt;
  const auto head = record_files::head_revision(vorn_dir(id));
  if (!head) return std::nullopt;
  auto problem = verify_fragment_once(id, head->to_string() + "-" + std::string(32, '0'), /*heal=*/false);
  // The head reads: the listing stopped at an older checkpoint.
  if (problem && !*problem) return unreadable_older_revisions(id);
  return std::nullopt;
}

std::optional<std::string> VornEngine::newest_record_loss(std::string_view id, const VornError& e) const {
  if (!names_no_stored_revision(e) || e.op != "revision::history") return std::nullopt;
  // The head record is read from its file, as the library cannot read the
  // revision it names; the revision's own record is a fragment of the store
  // like any other, and the store's check of it names the pack or index
  // file that lost it.
  const auto head = record_files::head_revision(vorn_dir(id));
  if (!head) return std::nullopt;
  const std::string revision = head->to_string();
  auto problem = verify_fragment_once(id, revision + "-" + std::string(32, '0'), /*heal=*/false);
  // A check that fails on a file of the store's index names the damage.
  if (!problem && problem.error().text().find((vorn_dir(id) / "immutable" / "index").string()) != std::string::npos)
    problem = std::optional<std::string>(problem.error().text());
  if (!problem || !*problem) return std::nullopt;
  // A revision the store's index never held is what a damaged head record
  // names, which the caller tells as such; unless the current-revision
  // record, written apart from it, names the same revision, or the project's
  // own records name it as one of its checkpoints: records kept apart do not
  // change alike, so the index lost it. After a restore the working copy
  // stands on another checkpoint than the head, and only the project's
  // records still vouch for the head.
  if ((*problem)->find(" is not in the store index") != std::string::npos &&
      record_files::current_revision(vorn_dir(id)) != head) {
    auto named = named_checkpoints(id);
    if (!named || !named->contains(revision)) return std::nullopt;
  }
  return **problem;
}

std::expected<void, VornError> VornEngine::stand_on(std::string_view id, const CommittedRevision& revision) const {
  if (auto current = current_revision(id); current && *current && **current == revision.id) return {};
  // Nothing of the working tree is known as the lost revision's: its files
  // stay as local changes, so that the move writes no scene the store may
  // have lost with that revision's record; a working tree the move cannot
  // keep is written over with the revision's.
  const auto sync_onto = [&](bool keep_changes) {
    return sync_working_copy(*this, id, revision.id, {.force = !keep_changes, .keep_changes = keep_changes});
  };
  auto synced = sync_onto(/*keep_changes=*/true);
  if (!synced) {
    log::warn(kEngineLogTarget, "[checkpoints] the working copy of {} could not keep its files moving onto {}: {}", id,
              revision.id, synced.error().text());
    synced = sync_onto(/*keep_changes=*/false);
  }
  if (!synced) return std::unexpected(open_error(id, std::move(synced).error()));
  log::warn(kEngineLogTarget,
            "[checkpoints] the newest checkpoint of {} lost its own record; the working copy now stands on {}, the "
            "newest whose record reads",
            id, revision.id);
  return {};
}

bool VornEngine::head_record_damaged(std::string_view id) const {
  // The working copy stands on the head between operations: a head that
  // names the same revision is asked nothing further.
  const auto head = record_files::head_revision(vorn_dir(id));
  if (!head || record_files::current_revision(vorn_dir(id)) == head) return false;
  auto named = named_checkpoints(id);
  if (!named || named->contains(head->to_string())) return false;
  auto problem = verify_fragment_once(id, head->to_string() + "-" + std::string(32, '0'), /*heal=*/false);
  return problem && *problem && (*problem)->find(" is not in the store index") != std::string::npos;
}

bool VornEngine::head_records_lost(std::string_view id, const std::optional<VornError>& stopped) const {
  if (records_hidden(vorn_dir(id))) return false;
  if (stopped) {
    // The library's words for a working copy whose record of its branch is
    // gone.
    if (mentions(*stopped, "anchor branch is missing")) return true;
    return names_no_stored_revision(*stopped) && head_record_damaged(id);
  }
  // No head at all, where the store holds checkpoints: the branch's head
  // record lost, or the working copy's record of its branch naming another
  // branch. A store that never committed records none.
  if (record_files::current_revision(vorn_dir(id))) return true;
  auto named = named_checkpoints(id);
  return named && !named->empty();
}

std::optional<std::string> VornEngine::head_records_told(std::string_view id) const {
  const fs::path dot = vorn_dir(id);
  auto ids = working_copy_ids(dot);
  if (!ids || records_hidden(dot)) return std::nullopt;
  std::vector<std::string> told;
  auto branch = current_branch_record(dot, *ids);
  if (branch && !branch->branch)
    told.push_back(fmt::format(
        "The checkpoint store's {} is {}: the history is read from the working copy's current revision and the "
        "checkpoints the project's records name, and the next checkpoint or restore writes it again with the branch "
        "the store records for its checkpoints",
        record_shown(id, StoreRecord::current_branch), branch->why));
  else if (branch && !branch->why.empty())
    told.push_back(
        fmt::format("The checkpoint store's {} is {}; the store reads the branch from its first bytes, and "
                    "the next checkpoint or restore writes it again",
                    record_shown(id, StoreRecord::current_branch), branch->why));
  // A lost record of the branch hides no loss of the head's: the head is
  // looked for on the branch the store records for its checkpoints.
  const auto held = !branch ? std::nullopt : branch->branch ? branch->branch : checkpoints_branch(dot, *ids);
  if (held) {
    namespace keys = vorn_revision::store::keys;
    const auto key = keys::branch_key("branch-head", ids->repository, *held);
    auto value = record_files::read_record(dot, vorn_base::types::context_of(ids->repository), key.hash, key.key_type);
    const auto file = record_files::mutable_record_file(dot, key.hash, key.key_type);
    if (value && (!*value || (*value)->is_zero()) && head_records_lost(id, std::nullopt))
      told.push_back(fmt::format(
          "The checkpoint store's {} is {}: the history is read from the working copy's current revision and the "
          "checkpoints the project's records name, and the next checkpoint writes it again on the checkpoint it "
          "stands on",
          file ? "branch head record in " + file->string() : record_shown(id, StoreRecord::branch_head),
          file ? lost_from(*file) : std::string("missing")));
    else if (value && *value && head_record_damaged(id))
      told.push_back(fmt::format(
          "The checkpoint store's {} is damaged: it names {}, which the store does not hold; the history is read "
          "from the working copy's current revision and the checkpoints the project's records name, and the next "
          "checkpoint sets it aside and writes it again on the checkpoint it stands on",
          record_shown(id, StoreRecord::branch_head), (*value)->to_string()));
  }
  if (told.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(told, ". "));
}

std::expected<std::optional<std::string>, VornError> VornEngine::head_record_damage(std::string_view id) const {
  // The records every listing starts from, read past when lost.
  if (auto told = head_records_told(id)) return told;
  // A current-revision record naming the newest checkpoint, whose own record
  // the store lost, is whole: that loss is told by the listing's check.
  if (auto stored = stored_head_revision(id); !stored && newest_record_loss(id, stored.error())) return std::nullopt;
  auto latest = latest_revision(id);
  if (!latest) return std::unexpected(open_error(id, std::move(latest).error()));
  // Without a head the listing itself tells what is lost.
  if (!*latest) return std::nullopt;
  auto current = current_revision(id);
  if (!current && !names_no_stored_revision(current.error()))
    return std::unexpected(open_error(id, std::move(current).error()));
  if (current && *current && **current != std::string(64, '0')) return std::nullopt;
  if (current)
    return fmt::format(
        "The checkpoint store's {} is {}, while the branch head is checkpoint {}: the next checkpoint or restore "
        "writes it again on that checkpoint when it reads whole",
        record_shown(id, StoreRecord::current_revision), missing_how(record_file(id, StoreRecord::current_revision)),
        (*latest)->id);
  if (record_files::current_record_alone(vorn_dir(id)))
    return fmt::format(
        "The checkpoint store's {} is damaged ({}), while the branch head is checkpoint {}: the next checkpoint or "
        "restore sets it aside and writes it again on that checkpoint when it reads whole",
        record_shown(id, StoreRecord::current_revision), current.error().text(), (*latest)->id);
  return fmt::format(
      "The checkpoint store's {} is damaged ({}), while the branch head is checkpoint {}: every checkpoint and "
      "restore is refused until the record is repaired",
      record_shown(id, StoreRecord::current_revision), current.error().text(), (*latest)->id);
}

void VornEngine::tell_lost_records(std::string_view id, VornError& failed) const {
  // A file's sync gives its lost address inside its own failure's text, with
  // the code of that failure, not the lost address's.
  if (failed.kind != VornError::Kind::op) return;
  // The library's text for the kind: "Address not found: " then the
  // address, 64 hex digits of the hash, "-" and 32 of the context.
  constexpr std::string_view kLead = "Address not found: ";
  constexpr std::size_t kAddressSize = 64 + 1 + 32;
  std::vector<std::string> found;
  for (const std::string& detail : failed.details) {
    const auto at = detail.find(kLead);
    if (at == std::string::npos) continue;
    auto address = vorn_base::types::Address::parse(std::string_view(detail).substr(at + kLead.size(), kAddressSize));
    // A zero hash is no stored fragment: its index file would be a guess.
    if (!address || address->hash.is_zero()) continue;
    if (auto problem = verify_fragment_once(id, address->to_string(), /*heal=*/false); problem && *problem)
      found.push_back("stored content damaged: " + **problem);
  }
  failed.details.insert(failed.details.end(), found.begin(), found.end());
}

// The refusal over a head record that is gone: what is missing, what still
// names checkpoints, and where the records are kept.
VornError lost_head_record(const VornEngine& engine, std::string_view id, VornEngine::StoreRecord record,
                           std::size_t named) {
  const bool head = record == VornEngine::StoreRecord::branch_head;
  // The head record is found by the branch the working copy's record names:
  // a branch the store never held is that record's damage, not the head's.
  if (head && vorn_revision::store::record_files::current_branch_known(engine.vorn_dir(id)) == false)
    return VornError::io_text(fmt::format(
        "The checkpoint store's {} names a branch the store does not hold, so that record or the branch's own "
        "records (beside {}) are damaged and the newest checkpoint is not known, while {} checkpoint{} {} recorded in "
        "{}; nothing was written, so that no checkpoint is hidden or cut off from the history",
        engine.record_shown(id, VornEngine::StoreRecord::current_branch),
        engine.record_shown(id, VornEngine::StoreRecord::branch_head), named, named == 1 ? "" : "s",
        named == 1 ? "is" : "are", paths::project_dir(engine.root(), id).string()));
  return VornError::io_text(fmt::format(
      "The checkpoint store of this scene lost its {} record, which holds {} (the {} is missing or damaged), while {} "
      "checkpoint{} {} recorded in {}; nothing was written, so that no checkpoint is hidden or cut off from the "
      "history",
      head ? "head" : "current-revision", head ? "the newest checkpoint id" : "the checkpoint the scene is on",
      engine.record_shown(id, record), named, named == 1 ? "" : "s", named == 1 ? "is" : "are",
      paths::project_dir(engine.root(), id).string()));
}

std::expected<void, VornError> VornEngine::check_head_records(std::string_view id) const {
  std::error_code ec;
  if (!fs::is_directory(vorn_dir(id), ec)) return {};
  (void)head_records_mended(id);
  auto latest = stored_head_revision(id);
  if (!latest) {
    // The newest checkpoint's own record is lost: the next commit stands on
    // the newest one whose record reads.
    if (auto stand_in = latest_revision(id); stand_in && *stand_in) return stand_on(id, **stand_in);
    return std::unexpected(open_error(id, std::move(latest).error()));
  }
  auto current = current_revision(id);
  if (!current && !(*latest && names_no_stored_revision(current.error())))
    return std::unexpected(open_error(id, std::move(current).error()));
  const bool current_named = current && *current && **current != std::string(64, '0');
  if (*latest && current_named) return {};
  if (*latest)
    return rebuild_current_record(id, **latest, current ? std::nullopt : std::optional<VornError>(current.error()));
  // No head record, while the working copy stands on the newest checkpoint
  // the listing reads past it: the commit stands on that one and writes the
  // head record anew, which is the store's own record of where the working
  // copy is, never a guess. A sync that was interrupted leaves the working
  // copy elsewhere.
  if (current_named && !fs::exists(fs::symlink_status(sync_anchor_path(root_, id), ec))) {
    auto stand_in = latest_revision(id);
    if (stand_in && *stand_in && (*stand_in)->id == **current) return {};
  }
  auto named = named_checkpoints(id);
  if (!named) return std::unexpected(std::move(named).error());
  if (named->empty()) return {};
  return std::unexpected(
      lost_head_record(*this, id, *latest ? StoreRecord::current_revision : StoreRecord::branch_head, named->size()));
}

}  // namespace app_lib::core::checkpoints::vorn::engine
