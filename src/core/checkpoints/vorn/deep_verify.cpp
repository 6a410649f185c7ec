#include "src/core/checkpoints/vorn/deep_verify.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/sha.h>

#include "platform/json/json_reader.h"

#include "src/core/checkpoints/vorn/engine_internal.h"
#include "src/core/checkpoints/vorn/project_files.h"
#include "src/core/checkpoints/vorn/scene_commit.h"
#include "src/core/checkpoints/vorn/side_files.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "src/core/checkpoints/vorn/verify_checks.h"
#include "src/core/log.h"
#include "src/core/utf8.h"
#include "vorn-base/src/result_code.h"
#include "vorn-base/src/types.h"
#include "vorn-revision/src/store/record_files.h"
#include "vorn/src/repository/repository.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;
namespace record_files = vorn_revision::store::record_files;

ojson VerifyOutcome::to_json() const {
  ojson out = ojson::object();
  out["ok"] = ok;
  out["healed"] = healed;
  out["unrecoverable"] = unrecoverable;
  out["detail"] = detail ? ojson(*detail) : ojson(nullptr);
  return out;
}

std::expected<std::optional<std::string>, VornError> VornEngine::verify_fragment_once(std::string_view id,
                                                                                      std::string_view address,
                                                                                      bool heal) const {
  struct Seen {
    bool result_seen = false;
    std::optional<std::string> problem;
  };
  const auto dash = address.find('-');
  auto hash = std::make_shared<std::string>(address.substr(0, dash));
  auto context = std::make_shared<std::string>(dash == std::string_view::npos ? "" : address.substr(dash + 1));
  auto g = std::make_shared<VornGlobalArgs>(globals(id));
  auto seen = run_op<Seen>(
      "repository::verify_fragment",
      [g, hash, context, heal](EventCallback cb) -> exec::Command {
        return [g, hash, context, heal, cb]() mutable {
          ::vorn::repository::VornRepositoryVerifyFragmentArgs args;
          args.hash = VornString::from_bytes(*hash);
          args.context = VornString::from_bytes(*context);
          args.heal = heal;
          return ::vorn::repository::verify_fragment_blocking(*g, std::move(args), cb);
        };
      },
      [](const Event& e, Seen& slot) {
        if (auto p = e.get_if<148>()) {
          slot.result_seen = true;
          if (auto text = p->f8.to_string(); !text.empty()) slot.problem = std::move(text);
        }
      });
  if (!seen) return std::unexpected(seen.error());
  if (!seen->result_seen) {
    VornError e;
    e.kind = VornError::Kind::no_result;
    e.op = "repository::verify_fragment";
    return std::unexpected(e);
  }
  return seen->problem;
}

namespace {

// Whether the checkpoint's scene comes back whole, as a restore would bring
// it back now: the sync takes the leaves the working copy's file holds from
// that file (each checked against its hash), so content the store lost can
// still restore while the working copy holds it. The working copy stands on
// the head and is put back there. The error is that of a working copy that
// could not be put back.
std::expected<bool, VornError> restores_now(const VornEngine& eng, std::string_view id, std::string_view checkpoint,
                                            std::string_view head) {
  // A copy made over damaged content is told from a whole one by the hash
  // recorded for the checkpoint's scene; without one, only a working copy
  // that holds the whole scene vouches for it.
  auto hashes = eng.read_content_hashes(id);
  if (!hashes || !hashes->contains(std::string(checkpoint))) {
    auto holds = eng.working_scene_holds(id, checkpoint);
    if (!holds || !*holds) return false;
  }
  // The way back is a sync onto the head: where the head's own content does
  // not read, the check would leave the working copy off the head, holding
  // another checkpoint's scene, with no sync that brings it back.
  if (auto back = eng.working_scene_holds(id, head); !back) {
    log::info(kEngineLogTarget,
              "[checkpoints] checkpoint {} of {} is not synced to for the check: the way back, onto {}, does not read "
              "({})",
              std::string(checkpoint), std::string(id), std::string(head), back.error().text());
    return false;
  }
  prepare_tmp_dir(eng.root());
  const ScratchCopy copy(paths::scratch_path(eng.root(), fmt::format("verify_scene_{}", id), ".blend"), ".check");
  auto copied = temporary_sync_copy_hashed(eng, id, checkpoint, head, copy.path());
  if (!copied) {
    // A sync that stopped on the damage leaves its record for the way back.
    auto back = mend_interrupted_sync(eng, id);
    if (!back) return std::unexpected(back.error());
    return false;
  }
  return verify_restored_hash(eng, id, checkpoint, copied->hash).has_value();
}

}  // namespace

std::expected<VerifyOutcome, EngineError> VornEngine::verify_pass(std::string_view id, bool deep,
                                                                  VerifyFindings& found) const {
  // A stopped commit settled on the way in is one repaired issue, told.
  // One that cannot be settled is the verdict, not a failure of the check,
  // which only reads.
  auto mended = mend_interrupted_sync(*this, id);
  std::optional<std::string> unsettled;
  if (!mended)
    unsettled = fmt::format(
        "An interrupted checkpoint or restore could not be settled, and the store refuses to move the working copy "
        "until it is: {}",
        mended.error().text());
  const std::optional<std::string> settled = mended ? std::move(*mended) : std::nullopt;
  std::optional<std::string> hidden_rebuilt;
  if (auto hidden = read_obliterated(id, &hidden_rebuilt); !hidden)
    return std::unexpected(engine_error(hidden.error()));
  if (settled) found.done.push_back(*settled);
  if (hidden_rebuilt) found.done.push_back(*hidden_rebuilt);
  // Told with the side records at the end of the verdict.
  if (deep) (void)mend_stray_labels(*this, id);
  std::uint64_t repaired = settled ? 1 : 0;
  // The checkpoints of each content that cannot be restored, in history
  // order, with what is wrong with it.
  struct Unrestorable {
    std::vector<std::string> checkpoints;
    std::string problem;
    bool record_lost = false;           // the scene's file record itself is gone
    bool held_by_working_copy = false;  // restores now from the working copy's file
    // Whether a restore brings it back depends on what the scene it stores
    // again first holds, which no check short of that storing can show.
    bool as_the_scene_holds = false;
  };
  std::vector<Unrestorable> unrestorable;
  // Told besides the content: a damaged current-revision record, and a
  // newest checkpoint whose own content is damaged, on which every commit
  // (and so every restore) stands.
  std::vector<std::string> head_told;
  // The newest checkpoint's own record lost: the listing reads on from the
  // others, and the verdict names it.
  bool newest_lost = false;
  if (deep) {
    // With the head's own record unreadable and no other that reads, nothing
    // can be listed; that is the verdict, not a failure of the check.
    if (auto head = stored_head_revision(id); !head) {
      auto stand_in = latest_revision(id);
      auto problem = stand_in && *stand_in ? newest_record_loss(id, head.error()) : std::nullopt;
      if (problem) {
        newest_lost = true;
        head_told.push_back(fmt::format(
            "The newest checkpoint {} is damaged: its own record cannot be read ({}); it is not listed and cannot be "
            "restored, and the next checkpoint stands on {}, the newest whose record reads",
            record_files::head_revision(vorn_dir(id))->to_string(), *problem, (*stand_in)->id));
      } else if (auto lost = unreadable_revision_record(id, head.error())) {
        VerifyOutcome out;
        out.ok = false;
        out.detail = *lost;
        tell_set_aside_buckets(id, out);
        return out;
      }
    }
    auto record = head_record_damage(id);
    if (!record) return std::unexpected(engine_error(record.error()));
    if (*record)
      head_told.push_back(std::move(**record));
    else if (auto apart = current_record_off_anchor(*this, id))
      head_told.push_back(std::move(*apart));
  }
  if (deep) {
    std::optional<std::string> walk_stopped;
    auto list = history_checkpoints(id, &walk_stopped);
    if (list) {
      // The store reads a record without checking it against its hash, so a
      // damaged one may still list, with what it says of the revision it
      // stands on changed: the store's check of each one's record names the
      // file that holds it.
      std::set<std::string> listed;
      std::vector<std::string> untitled, misread;
      for (const auto& c : *list) {
        listed.insert(c.id);
        auto problem = verify_fragment_once(id, c.id + "-" + std::string(32, '0'), /*heal=*/false);
        if (c.message_unread)
          untitled.push_back(problem && *problem ? fmt::format("{} ({})", c.id, **problem)
                             : !problem          ? fmt::format("{} ({})", c.id, problem.error().text())
                                                 : c.id);
        else if (problem && *problem)
          misread.push_back(fmt::format("{} ({})", c.id, **problem));
      }
      // A lost record of an older checkpoint costs that checkpoint only: the
      // listing read on past it, and the verdict names it and its file. A
      // stop at a record the project's records do not name (their own files
      // lost too) is told as well: what lies below it is not listed.
      // One the walk never meets, as a newest checkpoint lost under a later
      // one that stands on an older checkpoint, is among those the project's
      // records name that the listing lacks.
      const bool unlisted = [&] {
        auto named = named_checkpoints(id);
        return named && std::any_of(named->begin(), named->end(), [&](const auto& c) { return !listed.contains(c); });
      }();
      if (!walk_stopped && unlisted && !newest_lost) {
        if (auto lost = unreadable_older_revisions(id, &listed)) head_told.push_back(std::move(*lost));
      }
      if (walk_stopped) {
        if (auto lost = unreadable_older_revisions(id, &listed))
          head_told.push_back(std::move(*lost));
        else if (!newest_lost)
          head_told.push_back(fmt::format(
              "The history stops {}: the checkpoints below it that the project's records do not name are not "
              "listed and cannot be restored",
              *walk_stopped));
      }
      if (!misread.empty())
        head_told.push_back(
            fmt::format("The own record of checkpoint{} {} {} damaged: {} listed from what the store still reads of {}",
                        misread.size() == 1 ? "" : "s", fmt::join(misread, "; "), misread.size() == 1 ? "is" : "are",
                        misread.size() == 1 ? "it is" : "they are", misread.size() == 1 ? "it" : "them"));
      if (!untitled.empty()) {
        const auto files = short_index_files(vorn_dir(id));
        head_told.push_back(fmt::format(
            "The commit message of checkpoint{} {} cannot be read: {} listed without {} title, and no retention "
            "keeps or prunes {} as a turn{}",
            untitled.size() == 1 ? "" : "s", fmt::join(untitled, "; "), untitled.size() == 1 ? "it is" : "they are",
            untitled.size() == 1 ? "its" : "their", untitled.size() == 1 ? "it" : "them",
            files.empty() ? std::string()
                          : fmt::format(" (the store's index file{} that lost entries: {})",
                                        files.size() == 1 ? "" : "s", fmt::join(files, ", "))));
      }
    }
    if (!list) {
      if (auto lost = unreadable_older_revisions(id)) {
        VerifyOutcome out;
        out.ok = false;
        out.detail = *lost;
        // The store's check of the record names the pack it read; the
        // listing names the index entry that sent it there, which a damaged
        // index file may have changed.
        const auto& details = list.error().details;
        if (auto entry =
                std::find_if(details.begin(), details.end(),
                             [](const std::string& d) { return d.find("(the index entry of ") != std::string::npos; });
            entry != details.end())
          *out.detail += fmt::format(". The listing read it as: {}", *entry);
        tell_set_aside_buckets(id, out);
        return out;
      }
      return std::unexpected(engine_error(list.error()));
    }
    found.listed_all = true;
    for (const auto& c : *list) found.listed.insert(c.id);
    // Hash first, so the text order is the address order.
    std::map<std::string, std::vector<std::string>> addresses;
    for (const auto& c : *list) {
      // A checkpoint whose own record does not read in full may not restore
      // though its content does: what a restore brings back now decides.
      if (c.message_unread && !unsettled && !newest_lost) {
        auto head = latest_revision(id);
        if (!head) return std::unexpected(engine_error(head.error()));
        if (*head && (**head).id != c.id) {
          auto whole = restores_now(*this, id, c.id, (**head).id);
          if (!whole) return std::unexpected(engine_error(whole.error()));
          if (!*whole) {
            unrestorable.push_back({{c.id}, "its own record cannot be read in full", true});
            continue;
          }
        }
      }
      auto address = checkpoint_content_address(id, c.id);
      if (!address) {
        // A checkpoint whose file record is gone from the store (its index
        // entry lost or set aside) cannot be restored; the others still can.
        VornError e = address.error();
        // An index entry that points where no payload is: the store names
        // the entry and its index file, and the other checkpoints still
        // restore.
        if (e.kind == VornError::Kind::op && std::any_of(e.details.begin(), e.details.end(), [](const std::string& d) {
              return d.find("(the index entry of ") != std::string::npos;
            })) {
          unrestorable.push_back(
              {{c.id}, fmt::format("its file record cannot be read: {}", fmt::join(e.details, "; ")), true});
          continue;
        }
        if (e.kind != VornError::Kind::op || e.code != vorn_base::error::kResultCode<vorn_base::error::AddressNotFound>)
          return std::unexpected(engine_error(e));
        // The address alone names no file: the check of each address the
        // error gives names the index file that lost it.
        tell_lost_records(id, e);
        unrestorable.push_back(
            {{c.id}, fmt::format("its file record is not in the store: {}", fmt::join(e.details, "; ")), true});
        continue;
      }
      // A zero hash is what the store gives for a file record it lost; the
      // index file of a zero address would be a guess.
      if (address->starts_with(std::string(64, '0'))) {
        unrestorable.push_back(
            {{c.id}, "its file record is not in the store (the store gives no content address for its scene)", true});
        continue;
      }
      addresses[std::move(*address)].push_back(c.id);
    }
    // The versions of one scene share most of their fragments: one run reads
    // each of them once.
    const ::vorn::repository::FragmentCheckRun run;
    std::map<std::string, std::vector<std::string>> whole;
    for (const auto& [address, checkpoints] : addresses) {
      auto first = verify_fragment_once(id, address, /*heal=*/false);
      if (!first) return std::unexpected(engine_error(first.error()));
      if (!*first) {
        whole.emplace(address, checkpoints);
        continue;
      }
      found.damaged.push_back(address);
      unrestorable.push_back({checkpoints, **first});
    }
    // A restore checks the scene it brings back against the recorded hash:
    // one that is not the store's refuses a checkpoint the store holds whole.
    if (auto told = recorded_hashes_disagreeing(*this, id, whole, found.lost)) head_told.push_back(std::move(*told));
    // Content the store lost that a restore still brings back whole, from
    // what the working copy holds, is neither lost nor whole: it is told as
    // restorable only while the working copy holds it. A newest checkpoint
    // whose file record is gone is told below as what every restore stands
    // on; itself it comes back where the user's scene, which a restore
    // stores again first, holds its content, as is usual right after it.
    if (!unrestorable.empty()) {
      auto head = latest_revision(id);
      if (!head) return std::unexpected(engine_error(head.error()));
      const auto holds_head = [&](const Unrestorable& u) {
        return *head && u.record_lost &&
               std::find(u.checkpoints.begin(), u.checkpoints.end(), (**head).id) != u.checkpoints.end();
      };
      // With the newest checkpoint's own record or file record lost, the
      // working copy's revision cannot start a sync: a restore first stores
      // the user's scene again on the newest checkpoint that reads, and what
      // that gives back only a working scene holding the whole scene shows.
      const bool start_lost = newest_lost || std::any_of(unrestorable.begin(), unrestorable.end(), holds_head);
      // With the newest checkpoint's content damaged, a restore's first
      // checkpoint of the user's scene stores again what that scene holds of
      // it, and with it whatever an older checkpoint shares of the lost part:
      // a check of the store as it is cannot say which older ones that brings
      // back.
      const bool head_content_lost = std::any_of(unrestorable.begin(), unrestorable.end(), [&](const Unrestorable& u) {
        return *head && !u.record_lost &&
               std::find(u.checkpoints.begin(), u.checkpoints.end(), (**head).id) != u.checkpoints.end();
      });
      for (auto& u : unrestorable) {
        if (unsettled || !*head) continue;
        if (holds_head(u)) {
          u.as_the_scene_holds = true;
          continue;
        }
        if (start_lost) {
          auto holds = working_scene_holds(id, u.checkpoints.front());
          u.held_by_working_copy = holds && *holds;
          u.as_the_scene_holds = !u.held_by_working_copy;
          continue;
        }
        auto whole = restores_now(*this, id, u.checkpoints.front(), (**head).id);
        if (!whole) return std::unexpected(engine_error(whole.error()));
        u.held_by_working_copy = *whole;
        u.as_the_scene_holds = !*whole && head_content_lost;
      }
    }
    // Damaged content is told, never moved aside: setting the store aside
    // would hide the checkpoints that still restore, and a lost pack file
    // may come back from a backup.
    if (!list->empty()) {
      const std::string& newest =
          std::max_element(list->begin(), list->end(), [](const Checkpoint& a, const Checkpoint& b) {
            return a.seq < b.seq;
          })->id;
      auto head = latest_revision(id);
      const std::string& on = head && *head ? (*head)->id : newest;
      for (const auto& u : unrestorable)
        if (u.record_lost && std::find(u.checkpoints.begin(), u.checkpoints.end(), on) != u.checkpoints.end())
          head_told.push_back(fmt::format(
              "The newest checkpoint {} is damaged ({}): every restore and new checkpoint stands on it, going "
              "through only where the working scene can be stored again first",
              on, u.problem));
    }
  }
  auto state = check_state(id, /*heal=*/false);
  // With damaged content already told, a state check that fails on the same
  // damage adds nothing the answer does not say.
  if (unrestorable.empty() && head_told.empty()) {
    if (!state) return std::unexpected(engine_error(state.error()));
    if (!state->result_seen) {
      VornError e;
      e.kind = VornError::Kind::no_result;
      e.op = "repository::verify_state";
      return std::unexpected(engine_error(e));
    }
  }
  if (state && state->result_seen && state->repaired) ++repaired;
  found.repaired = repaired;
  for (const auto& u : unrestorable)
    (u.as_the_scene_holds     ? found.open
     : u.held_by_working_copy ? found.held
                              : found.lost)
        .insert(u.checkpoints.begin(), u.checkpoints.end());
  VerifyOutcome out;
  out.healed = repaired > 0;
  if (repaired > 0) out.detail = fmt::format("Repaired {} integrity issue{}", repaired, repaired == 1 ? "" : "s");
  if (settled) out.detail = *out.detail + ". " + *settled;
  if (!unrestorable.empty()) {
    out.ok = false;
    std::size_t lost = 0, held = 0, open = 0;
    std::vector<std::string> lost_parts, held_parts, open_parts;
    for (const auto& u : unrestorable) {
      (u.as_the_scene_holds ? open : u.held_by_working_copy ? held : lost) += u.checkpoints.size();
      (u.as_the_scene_holds     ? open_parts
       : u.held_by_working_copy ? held_parts
                                : lost_parts)
          .push_back(fmt::format("{} ({})", fmt::join(u.checkpoints, ", "), u.problem));
    }
    const auto tell = [&out](const std::string& said) { out.detail = out.detail ? *out.detail + ". " + said : said; };
    if (lost > 0)
      tell(fmt::format("{} checkpoint{} cannot be restored: {}", lost, lost == 1 ? "" : "s",
                       fmt::join(lost_parts, "; ")));
    if (held > 0)
      tell(
          fmt::format("{} checkpoint{} can be restored only while the working copy holds {} content, which the store "
                      "lost: {}",
                      held, held == 1 ? "" : "s", held == 1 ? "its" : "their", fmt::join(held_parts, "; ")));
    if (open > 0)
      tell(
          fmt::format("{} checkpoint{} lost content the store held: a restore first stores the user's scene again, "
                      "and brings {} back only where that scene holds what the store lost: {}",
                      open, open == 1 ? "" : "s", open == 1 ? "it" : "them", fmt::join(open_parts, "; ")));
  }
  if (!head_told.empty()) {
    out.ok = false;
    const std::string said = fmt::format("{}", fmt::join(head_told, ". "));
    out.detail = out.detail ? *out.detail + ". " + said : said;
  }
  if (hidden_rebuilt) {
    out.healed = true;
    out.detail = out.detail ? *out.detail + ". " + *hidden_rebuilt : *hidden_rebuilt;
  }
  if (unsettled) {
    out.ok = false;
    out.detail = out.detail ? *out.detail + ". " + *unsettled : *unsettled;
  }
  tell_set_aside_buckets(id, out);
  return out;
}

namespace {

// Whether `relative` (to the store's dot folder) is a file of an index
// folder of the store (".vorn/immutable/index", ".vorn/mutable/index") where
// healing rewrites what it drops. The pack files beside them only ever
// grow, and healing leaves them as they are.
bool in_index(const fs::path& relative) {
  if (relative.parent_path().filename() == "pack") return false;
  auto it = relative.begin();
  if (it == relative.end()) return false;
  for (++it; it != relative.end(); ++it)
    if (*it == "index") return true;
  return false;
}

// Where a healing keeps what it may have to put back.
fs::path healing_kept_path(const fs::path& root, std::string_view id) {
  return paths::project_dir(root, id) / "healing-kept";
}

std::string sha256_text(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return to_hex(d, sizeof d);
}

// The bytes, written whole at `path` (its folders made); the copy is told by
// the hash kept beside it, so it is not synced.
std::expected<void, std::string> write_copy(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", path.parent_path().string(), ec.message()));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return std::unexpected(fmt::format("{}: could not be written", path.string()));
  return {};
}

// Every index file of the store, relative to its dot folder, sorted.
std::expected<std::vector<fs::path>, std::string> index_files(const fs::path& dot) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dot, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec)) continue;
    fs::path relative = it->path().lexically_relative(dot);
    if (in_index(relative)) out.push_back(std::move(relative));
  }
  if (ec) return std::unexpected(fmt::format("{}: {}", dot.string(), ec.message()));
  std::sort(out.begin(), out.end());
  return out;
}

// The index files of a project's store that a healing rewrote, as they
// were before it and as it left them. Taken around the healing alone, after
// the check's own syncs and before the next check's: what those syncs write
// is theirs and is never put back.
//
// Kept on disk beside the store, under <project>/healing-kept/: a copy of
// every index file as it was (before/<relative>) and kept.json, written last,
// with each one's SHA-256 and where the healing stands ("healing" while it
// runs, then "checking" with the files it changed and their hashes after
// it), so that the next start (or verify) puts back a healing that a kill
// stopped before the check behind it kept it.
class KeptIndexFiles {
 public:
  static std::expected<KeptIndexFiles, std::string> take(const fs::path& dot, const fs::path& folder) {
    KeptIndexFiles kept;
    kept.dot_ = dot;
    kept.folder_ = folder;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
    auto files = index_files(dot);
    if (!files) return std::unexpected(files.error());
    for (const auto& relative : *files) {
      auto bytes = read_file(dot / relative);
      if (!bytes) return std::unexpected(fmt::format("{}: {}", (dot / relative).string(), bytes.error().message()));
      if (auto copied = write_copy(folder / "before" / relative, *bytes); !copied)
        return std::unexpected(copied.error());
      kept.before_.emplace(relative, std::move(*bytes));
    }
    if (auto noted = kept.note("healing"); !noted) return std::unexpected(noted.error());
    return kept;
  }

  // Narrows what is kept to the files that are not as they were taken
  // (rewritten, gone or new), with their bytes now; those files, sorted.
  std::vector<fs::path> keep_changed() {
    std::map<fs::path, std::optional<std::string>> before, after;
    auto now = index_files(dot_);
    std::set<fs::path> seen;
    if (now) seen.insert(now->begin(), now->end());
    for (auto& [relative, bytes] : before_) {
      auto current = read_file(dot_ / relative);
      if (current && *current == *bytes) continue;
      after.emplace(relative, current ? std::optional<std::string>(std::move(*current)) : std::nullopt);
      before.emplace(relative, std::move(bytes));
    }
    for (const auto& relative : seen) {
      if (before_.contains(relative)) continue;
      auto current = read_file(dot_ / relative);
      before.emplace(relative, std::nullopt);
      after.emplace(relative, current ? std::optional<std::string>(std::move(*current)) : std::nullopt);
    }
    before_ = std::move(before);
    after_ = std::move(after);
    if (auto noted = note("checking"); !noted)
      log::warn(kEngineLogTarget, "[checkpoints] {} could not be written: {}", (folder_ / kKeptFile).string(),
                noted.error());
    std::vector<fs::path> out;
    for (const auto& [relative, bytes] : before_) out.push_back(relative);
    return out;
  }

  // Writes every kept file back as it was before the healing (one the
  // healing made is removed), under each store's lock. A file written again
  // since the healing, by the check's own syncs, is left as it is: putting
  // it back would drop what they wrote. The files not put back, with why.
  std::vector<std::string> put_back() const { return put_back_files(dot_, before_, after_); }

  // The healing stays (or is put back): nothing is kept any longer.
  void drop() const { drop_kept(folder_); }

  static constexpr std::string_view kKeptFile = "kept.json";

  // What a healing stopped by a kill left kept is put back: all of it while
  // the healing ran, the files it changed that nothing wrote since once it
  // had ended. Nothing kept, or a keeping never finished (no kept.json), is
  // nothing to do. What was put back, or could not be, for the verify to tell.
  static std::vector<std::string> finish(const fs::path& dot, const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) return {};
    std::vector<std::string> told;
    auto text = read_file(folder / kKeptFile);
    auto parsed = text ? platform::json::parse_or_discarded(*text) : nlohmann::json(nlohmann::json::value_t::discarded);
    if (text &&
        (parsed.is_discarded() || !parsed.is_object() || !parsed.value("files", nlohmann::json()).is_object())) {
      // A record that does not read says neither what the healing changed nor
      // what to put back: nothing is put back on a guess, and the copies it
      // kept stay, aside, for the user.
      for (unsigned n = 0; n < 1000; ++n) {
        const fs::path aside =
            paths::append_suffix(folder, n == 0 ? std::string(".damaged") : fmt::format(".damaged.{}", n));
        std::error_code looked;
        if (fs::exists(fs::symlink_status(aside, looked))) continue;
        fs::rename(folder, aside, looked);
        if (looked) break;
        told.push_back(fmt::format(
            "The record {} of a healing stopped by an interruption does not read, so nothing was put back; the "
            "copies of the store's index files it kept are kept as {}",
            (folder / kKeptFile).string(), aside.string()));
        return told;
      }
    }
    if (!parsed.is_discarded() && parsed.is_object() && parsed.value("files", nlohmann::json()).is_object()) {
      const std::string phase = parsed.value("phase", "");
      std::map<fs::path, std::optional<std::string>> before, after;
      std::vector<std::string> unusable, written_since;
      for (const auto& [name, hashes] : parsed["files"].items()) {
        const fs::path relative = fs::path(name).lexically_normal();
        // Only the store's own index files are ever put back.
        if (relative.is_absolute() || !in_index(relative) || *relative.begin() == "..") continue;
        std::optional<std::string> was;
        if (hashes.value("before", nlohmann::json()).is_string()) {
          auto copy = read_file(folder / "before" / relative);
          if (!copy || sha256_text(*copy) != hashes["before"].get<std::string>()) {
            unusable.push_back((dot / relative).string());
            continue;
          }
          was = std::move(*copy);
        }
        auto current = read_file(dot / relative);
        if (phase == "checking") {
          // Only a file still as the healing left it is put back: the
          // check's own syncs may have written one again since.
          const auto left = hashes.value("after", nlohmann::json());
          const bool as_left = left.is_string() ? current && sha256_text(*current) == left.get<std::string>()
                                                : !current && current.error() == std::errc::no_such_file_or_directory;
          if (!as_left) {
            written_since.push_back((dot / relative).string());
            continue;
          }
        }
        // While the healing ran nothing else wrote the index: all of it goes back.
        before.emplace(relative, std::move(was));
        after.emplace(relative, current ? std::optional(std::move(*current)) : std::nullopt);
      }
      if (phase == "healing") {
        // An index file the healing made is taken out again.
        if (auto now = index_files(dot))
          for (const auto& relative : *now)
            if (!before.contains(relative)) {
              auto current = read_file(dot / relative);
              before.emplace(relative, std::nullopt);
              after.emplace(relative, current ? std::optional(std::move(*current)) : std::nullopt);
            }
      }
      std::vector<std::string> changed;
      for (const auto& [relative, was] : before) {
        auto current = read_file(dot / relative);
        if (current ? !(was && *current == *was) : was.has_value()) changed.push_back((dot / relative).string());
      }
      const auto failed = put_back_files(dot, before, after);
      if (!changed.empty())
        told.push_back(
            fmt::format("A healing stopped by an interruption was undone: the store index file{} {} {} put "
                        "back as {} {} before it",
                        changed.size() == 1 ? "" : "s", fmt::join(changed, ", "), changed.size() == 1 ? "was" : "were",
                        changed.size() == 1 ? "it" : "they", changed.size() == 1 ? "was" : "were"));
      if (!written_since.empty())
        told.push_back(fmt::format("Written again since the healing, and left as {}: {}",
                                   written_since.size() == 1 ? "it is" : "they are", fmt::join(written_since, ", ")));
      if (!failed.empty()) told.push_back(fmt::format("These could not be put back: {}", fmt::join(failed, ", ")));
      if (!unusable.empty())
        told.push_back(fmt::format("The kept cop{} of {} did not match {} record and {} not used",
                                   unusable.size() == 1 ? "y" : "ies", fmt::join(unusable, ", "),
                                   unusable.size() == 1 ? "its" : "their", unusable.size() == 1 ? "was" : "were"));
      // What could not be put back stays kept for the next try.
      if (!failed.empty() || !unusable.empty()) return told;
    }
    drop_kept(folder);
    return told;
  }

 private:
  static void drop_kept(const fs::path& folder) {
    std::error_code ec;
    // The record first: a folder without one holds nothing to put back.
    fs::remove(folder / kKeptFile, ec);
    fs::remove_all(folder, ec);
    if (ec) log::warn(kEngineLogTarget, "[checkpoints] {} could not be removed: {}", folder.string(), ec.message());
  }

  std::expected<void, std::string> note(std::string_view phase) const {
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    for (const auto& [relative, was] : before_) {
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      entry["before"] = was ? nlohmann::ordered_json(sha256_text(*was)) : nlohmann::ordered_json(nullptr);
      if (auto it = after_.find(relative); it != after_.end())
        entry["after"] =
            it->second ? nlohmann::ordered_json(sha256_text(*it->second)) : nlohmann::ordered_json(nullptr);
      files[relative.generic_string()] = std::move(entry);
    }
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["phase"] = std::string(phase);
    record["files"] = std::move(files);
    if (auto written = write_json_atomic(folder_ / kKeptFile, record); !written)
      return std::unexpected(written.error().text());
    return {};
  }

  static std::vector<std::string> put_back_files(const fs::path& dot,
                                                 const std::map<fs::path, std::optional<std::string>>& before,
                                                 const std::map<fs::path, std::optional<std::string>>& after) {
    std::vector<std::string> failed;
    std::map<fs::path, std::vector<fs::path>> by_store;
    for (const auto& [relative, bytes] : before) by_store[*relative.begin()].push_back(relative);
    for (const auto& [store, in_store] : by_store) {
      const auto change = [&] {
        for (const auto& relative : in_store) {
          const fs::path file = dot / relative;
          const auto& was = before.at(relative);
          const auto& healed = after.at(relative);
          auto current = read_file(file);
          if (current ? was && *current == *was : !was) continue;
          if (current ? !healed || *current != *healed : healed.has_value()) {
            failed.push_back(fmt::format("{} (written again since by the check)", file.string()));
            continue;
          }
          if (!was) {
            std::error_code ec;
            fs::remove(file, ec);
            if (ec) failed.push_back(fmt::format("{} ({})", file.string(), ec.message()));
            continue;
          }
          if (auto written = write_atomic(file, *was); !written)
            failed.push_back(fmt::format("{} ({})", file.string(), written.error().text()));
        }
      };
      if (!changed_under_store_lock(dot / store, change))
        for (const auto& relative : in_store)
          failed.push_back(fmt::format("{} (its store could not be locked)", (dot / relative).string()));
    }
    return failed;
  }

  fs::path dot_;
  fs::path folder_;
  // Before keep_changed: every index file. After: the changed ones, none
  // where the file was not there.
  std::map<fs::path, std::optional<std::string>> before_;
  std::map<fs::path, std::optional<std::string>> after_;
};

std::string joined_paths(const fs::path& dot, const std::vector<fs::path>& files) {
  std::vector<std::string> shown;
  for (const auto& f : files) shown.push_back(utf8::path_text(dot / f));
  return fmt::format("{}", fmt::join(shown, ", "));
}

void tell(VerifyOutcome& out, const std::string& said) { out.detail = out.detail ? *out.detail + ". " + said : said; }

// The checkpoints a healing left worse off than the check before it found
// them: no longer listed, or no longer restorable as they were. One the check
// found it cannot restore is worse off unlisted too: the verdict named it, and
// a healing that drops its record would leave the user nothing that says it
// was ever there (its pack may yet come back from a backup).
std::vector<std::string> made_worse(const VerifyFindings& before, const VerifyFindings& after) {
  // Whole, then restorable from the working copy, then only from what the
  // user's scene holds, then lost.
  const auto standing = [](const VerifyFindings& f, const std::string& c) {
    return f.lost.contains(c) ? 3 : f.open.contains(c) ? 2 : f.held.contains(c) ? 1 : 0;
  };
  std::vector<std::string> out;
  for (const auto& c : before.listed) {
    const bool unlisted = (after.listed_all && !after.listed.contains(c)) || (!after.listed_all && before.listed_all);
    if (unlisted || standing(after, c) > standing(before, c)) out.push_back(c);
  }
  return out;
}

bool same_findings(const VerifyFindings& a, const VerifyFindings& b) {
  return a.listed_all == b.listed_all && a.listed == b.listed && a.lost == b.lost && a.held == b.held &&
         a.open == b.open;
}

}  // namespace

std::expected<VornEngine::StateCheck, VornError> VornEngine::check_state(std::string_view id, bool heal) const {
  auto g = std::make_shared<VornGlobalArgs>(globals(id));
  return run_op<StateCheck>(
      "repository::verify_state",
      [g, heal](EventCallback cb) -> exec::Command {
        return [g, cb, heal]() mutable {
          ::vorn::repository::VornRepositoryVerifyStateArgs args;
          args.heal = heal;
          return ::vorn::repository::verify_state_blocking(*g, std::move(args), cb);
        };
      },
      [](const Event& e, StateCheck& slot) {
        if (auto p = e.get_if<147>()) {
          slot.result_seen = true;
          slot.repaired = !p->f0.is_zero();
        }
      });
}

std::expected<bool, VornError> VornEngine::heal_store(std::string_view id,
                                                      const std::vector<std::string>& damaged) const {
  for (const auto& address : damaged) {
    auto healed = verify_fragment_once(id, address, /*heal=*/true);
    if (!healed) return std::unexpected(healed.error());
  }
  auto state = check_state(id, /*heal=*/true);
  if (!state) return std::unexpected(state.error());
  return state->result_seen && state->repaired;
}

std::expected<VerifyOutcome, EngineError> VornEngine::verify(std::string_view id, bool deep, bool heal) const {
  auto held = repo_op_lock();
  std::error_code ec;
  if (!fs::is_directory(vorn_dir(id), ec))
    return std::unexpected(EngineError{EngineError::Kind::io, fmt::format("checkpoint project {} not found", id)});
  if (auto foreign = foreign_store(id)) return std::unexpected(EngineError{EngineError::Kind::io, *foreign});
  // Told with the side records at the end of the verdict: an entry that
  // holds nothing of the store stops every reading that meets it, while the
  // same file deleted is read past and what only it held named.
  (void)set_aside_store_entries(vorn_dir(id));
  if (deep) (void)mend_lost_level_markers(*this, id);
  // A small record the store writes again itself as it opens (a zeroed
  // instance file, a lost info record) is gone by the end of the check:
  // what the store's files showed before it is told then.
  const std::optional<std::string> first_seen = small_record_damage(vorn_dir(id));
  const auto told_first = [&](std::expected<VerifyOutcome, EngineError> r) {
    if (r && first_seen && !small_record_damage(vorn_dir(id))) {
      tell(*r, fmt::format("When the check began, {}; the store wrote it again as it opened", *first_seen));
      r->healed = true;
    }
    return r;
  };
  // A state-only check lists nothing itself; the listing is what a healing
  // of the state must leave whole.
  const auto listing = [&](VerifyFindings& found) {
    if (deep) return;
    if (auto list = history_checkpoints(id); list) {
      found.listed_all = true;
      for (const auto& c : *list) found.listed.insert(c.id);
    }
  };
  // A healing a kill stopped is put back before anything is checked. Then a
  // record of the store's own that refuses every reading and that its other
  // records rebuild is written again, as the next snapshot would, and told
  // with the side records (kept, as every mend is, for the verify).
  const std::vector<std::string> undone = finish_interrupted_healing(id);
  (void)unreadable_records_rebuilt(id);
  const auto told_undone = [&](std::expected<VerifyOutcome, EngineError> r) {
    if (r && !undone.empty()) {
      for (const auto& line : undone) tell(*r, line);
      r->healed = true;
    }
    return told_first(std::move(r));
  };
  VerifyFindings before;
  if (heal) listing(before);
  auto checked = verify_pass(id, deep, before);
  // A store file that cannot be read as a file stops the check wherever the
  // store meets it: that is the verdict, naming the file, and no healing is
  // tried over it.
  if (!checked) checked = verdict_over_unusable_files(*this, id, std::move(checked).error());
  if (!heal || !checked || unusable_store_file_found(vorn_dir(id))) return told_undone(std::move(checked));
  // The check's own syncs land first, so that what the healing rewrites is
  // told apart from what they wrote.
  const auto settle = [&] {
    wait_for_write_back();
    if (auto flushed = flush_vorn_runtime(); !flushed)
      log::warn(kEngineLogTarget, "[checkpoints] the store of {} could not be flushed: {}", id, flushed.error().text());
  };
  settle();
  const fs::path dot = vorn_dir(id);
  const fs::path kept_folder = healing_kept_path(root_, id);
  auto kept = KeptIndexFiles::take(dot, kept_folder);
  if (!kept) {
    // A healing that could not be put back is not run.
    KeptIndexFiles::finish(dot, kept_folder);
    tell(*checked,
         fmt::format("Nothing was healed: the store's index could not be kept aside first ({})", kept.error()));
    return told_undone(std::move(checked));
  }
  test_hooks::store_step("heal kept");
  auto healing = heal_store(id, before.damaged);
  settle();
  const std::vector<fs::path> rewritten = kept->keep_changed();
  test_hooks::store_step("healed");
  const bool state_written = healing && *healing;
  if (rewritten.empty() && !state_written) {
    kept->drop();
    if (!healing) log::warn(kEngineLogTarget, "[checkpoints] the healing of {} failed: {}", id, healing.error().text());
    return told_undone(std::move(checked));
  }
  VerifyFindings after;
  listing(after);
  std::expected<VerifyOutcome, EngineError> now = std::unexpected(EngineError{});
  if (healing)
    now = verify_pass(id, deep, after);
  else
    now = std::unexpected(engine_error(healing.error()));
  // A check of the healed store that fails outright names what healing
  // broke: the healing is undone as for a checkpoint it would lose.
  std::vector<std::string> worse = now ? made_worse(before, after) : std::vector<std::string>{};
  if (now && worse.empty()) {
    // The first check's words name the damage as found; a healing that
    // changed what restores answers with what the store now holds.
    VerifyOutcome out = same_findings(before, after) && now->ok == checked->ok ? std::move(*checked) : std::move(*now);
    if (!rewritten.empty())
      tell(out, fmt::format("Healing rewrote the store index file{} {}, dropping the entries of damaged content; every "
                            "checkpoint found restorable still lists and restores",
                            rewritten.size() == 1 ? "" : "s", joined_paths(dot, rewritten)));
    if (state_written) tell(out, "Healing wrote the working state again without its damaged entries");
    out.healed = true;
    kept->drop();
    return told_undone(std::move(out));
  }
  std::vector<std::string> failed = kept->put_back();
  // What a store still held in memory may land after the files were put
  // back: a healed file written again then is put back again.
  for (int round = 0; round < 3 && failed.empty(); ++round) {
    settle();
    auto again = kept->put_back();
    if (again.empty()) break;
    failed = std::move(again);
  }
  kept->drop();
  test_hooks::store_step("heal undone");
  VerifyFindings put_back;
  auto back = verify_pass(id, deep, put_back);
  VerifyOutcome out;
  std::optional<std::string> rest;
  if (back) {
    out = std::move(*back);
    rest = std::move(out.detail);
    out.detail.reset();
  } else {
    out.ok = false;
    rest = fmt::format("The store's check then failed: {}", back.error().text());
  }
  for (const auto& d : before.done) tell(out, d);
  out.healed = !before.done.empty();
  const std::string lost_by_healing = now ? fmt::format("it would have left checkpoint{} {} unlisted or unrestorable",
                                                        worse.size() == 1 ? "" : "s", fmt::join(worse, ", "))
                                          : fmt::format("the store's check failed after it ({})", now.error().text());
  tell(out, fmt::format("Healing was undone: {}, so the store index file{} it rewrote {} put back as {} {} ({})",
                        lost_by_healing, rewritten.size() == 1 ? "" : "s", rewritten.size() == 1 ? "was" : "were",
                        rewritten.size() == 1 ? "it" : "they", rewritten.size() == 1 ? "was" : "were",
                        joined_paths(dot, rewritten)));
  if (!failed.empty()) {
    out.ok = false;
    tell(out, fmt::format("These could not be put back: {}", fmt::join(failed, ", ")));
  }
  if (rest) tell(out, *rest);
  return told_undone(std::move(out));
}

std::vector<std::string> VornEngine::finish_interrupted_healing(std::string_view id) const {
  auto told = KeptIndexFiles::finish(vorn_dir(id), healing_kept_path(root_, id));
  for (const auto& line : told) log::warn(kEngineLogTarget, "[checkpoints] {} ({})", line, id);
  return told;
}

}  // namespace app_lib::core::checkpoints::vorn::engine
