#include "src/core/checkpoints/vorn/history.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/core/checkpoints/vorn/engine_internal.h"
#include "src/core/checkpoints/vorn/listing_floor.h"
#include "src/core/checkpoints/vorn/project_files.h"
#include "src/core/checkpoints/vorn/side_files.h"
#include "src/core/checkpoints/vorn/store_opening.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/log.h"
#include "src/core/strict_json.h"
#include "vorn-base/src/types.h"
#include "vorn-revision/src/store/record_files.h"
#include "vorn/src/revision/revision.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;
namespace event = vorn_revision::event;

namespace {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The victims a stopped prune named in pruning.json, whose removal, record
// or clean-up it has still to end; none when the file is missing, or does not
// read (and is set aside).
std::set<std::string> pending_victims(const fs::path& root, std::string_view id) {
  return read_pruning_record(paths::project_dir(root, id) / "pruning.json").value_or(std::set<std::string>{});
}

// Whether the checkpoint's scene still reads whole from the store: what a
// prune removed does not.
bool scene_reads(const VornEngine& engine, std::string_view id, const std::string& cid) {
  auto address = engine.checkpoint_content_address(id, cid);
  if (!address) return false;
  auto problem = engine.verify_fragment_once(id, *address, /*heal=*/false);
  return problem && !*problem;
}

}  // namespace

ojson Checkpoint::to_json() const {
  ojson out = ojson::object();
  out["id"] = id;
  out["seq"] = seq;
  out["timestamp"] = timestamp;
  out["prompt"] = prompt;
  out["turn_id"] = turn_id ? ojson(*turn_id) : ojson(nullptr);
  out["chat_id"] = chat_id ? ojson(*chat_id) : ojson(nullptr);
  out["kind"] = kind == CheckpointKind::pre_restore ? "pre_restore" : "turn";
  if (restored_target) out["restored_target"] = *restored_target;
  return out;
}

std::optional<ParsedCommitTrailer> parse_trailer(std::string_view json_text) {
  auto parsed = strict_json::parse(json_text, {"kind", "turn_id", "chat_id", "prompt", "ts", "variation_set",
                                               "variation_label", "variation_base", "recovered"});
  if (!parsed) return std::nullopt;
  const json& v = *parsed;
  ParsedCommitTrailer t;
  auto text_of = [](const json& j, std::string& out) {
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
  };
  auto optional_of = [](const json& j, std::optional<std::string>& out) {
    if (j.is_null()) return true;
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
  };
  if (v.is_array()) {
    if (v.size() != 5) return std::nullopt;
    if (!text_of(v[0], t.kind) || !optional_of(v[1], t.turn_id) || !optional_of(v[2], t.chat_id) ||
        !text_of(v[3], t.prompt) || !text_of(v[4], t.ts))
      return std::nullopt;
    return t;
  }
  if (!v.is_object()) return std::nullopt;
  for (std::string_view key : {"kind", "prompt", "ts"}) {
    if (!v.contains(key)) return std::nullopt;
  }
  if (!text_of(v["kind"], t.kind) || !text_of(v["prompt"], t.prompt) || !text_of(v["ts"], t.ts)) return std::nullopt;
  if (auto it = v.find("turn_id"); it != v.end() && !optional_of(*it, t.turn_id)) return std::nullopt;
  if (auto it = v.find("chat_id"); it != v.end() && !optional_of(*it, t.chat_id)) return std::nullopt;
  // A try's own record of its set; one that does not read leaves the
  // checkpoint as the turn an older program took it for.
  if (auto it = v.find("variation_set"); it != v.end() && it->is_string() && !it->get<std::string>().empty()) {
    VariationTag tag;
    tag.set_id = it->get<std::string>();
    if (auto l = v.find("variation_label"); l != v.end() && l->is_string()) tag.set_label = l->get<std::string>();
    if (auto b = v.find("variation_base"); b != v.end() && b->is_string() && !b->get<std::string>().empty())
      tag.base_id = b->get<std::string>();
    t.variation = std::move(tag);
  }
  if (auto it = v.find("recovered"); it != v.end() && it->is_boolean()) t.recovered = it->get<bool>();
  return t;
}

Checkpoint checkpoint_from_message(const CommittedRevision& revision, std::string_view message) {
  Checkpoint c;
  c.id = revision.id;
  c.seq = revision.number;
  const auto lines = split_lines(message);
  std::optional<ParsedCommitTrailer> trailer;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->starts_with(kTrailerPrefix)) {
      trailer = parse_trailer(std::string_view(*it).substr(kTrailerPrefix.size()));
      break;
    }
  }
  if (!trailer) {
    c.prompt = lines.empty() ? std::string() : lines.front();
    return c;
  }
  c.timestamp = trailer->ts;
  c.prompt = trailer->prompt;
  c.turn_id = trailer->turn_id;
  c.chat_id = trailer->chat_id;
  c.variation = trailer->variation;
  // An earlier program kept a recovered scene as a plain turn of that
  // prompt, with no turn of an agent or chat behind it.
  c.recovered = trailer->kind != "pre_restore" &&
                (trailer->recovered || (trailer->prompt == kRecoveredPrompt && !trailer->turn_id && !trailer->chat_id));
  if (trailer->kind == "pre_restore") {
    c.kind = CheckpointKind::pre_restore;
    if (c.prompt.starts_with(kRestorePromptPrefix) && c.prompt.size() > kRestorePromptPrefix.size())
      c.restored_target = c.prompt.substr(kRestorePromptPrefix.size());
  }
  return c;
}

namespace {

std::expected<std::string, VornError> message_of(CheckpointKind kind, std::string_view prompt,
                                                 const std::optional<std::string>& turn_id,
                                                 const std::optional<std::string>& chat_id, std::uint64_t n,
                                                 std::string_view ts, const std::optional<VariationTag>& variation,
                                                 bool recovered) {
  try {
    const std::string literal = json(std::string(prompt)).dump(-1, ' ', false, json::error_handler_t::strict);
    ojson trailer = ojson::object();
    trailer["kind"] = kind == CheckpointKind::pre_restore ? "pre_restore" : "turn";
    if (turn_id) trailer["turn_id"] = *turn_id;
    if (chat_id) trailer["chat_id"] = *chat_id;
    trailer["prompt"] = std::string(prompt);
    trailer["ts"] = std::string(ts);
    if (variation) {
      trailer["variation_set"] = variation->set_id;
      trailer["variation_label"] = variation->set_label;
      if (variation->base_id) trailer["variation_base"] = *variation->base_id;
    }
    if (recovered) trailer["recovered"] = true;
    return fmt::format("{} {}: {}\n\n{}{}", kind == CheckpointKind::pre_restore ? "pre-restore" : "turn", n, literal,
                       kTrailerPrefix, trailer.dump(-1, ' ', false, json::error_handler_t::strict));
  } catch (const json::exception& e) {
    return std::unexpected(VornError::json_error(e.what()));
  }
}

}  // namespace

std::expected<std::string, VornError> commit_message(CheckpointKind kind, std::string_view prompt,
                                                     const std::optional<std::string>& turn_id,
                                                     const std::optional<std::string>& chat_id, std::uint64_t n,
                                                     std::string_view ts,
                                                     const std::optional<VariationTag>& variation) {
  return message_of(kind, prompt, turn_id, chat_id, n, ts, variation, /*recovered=*/false);
}

std::expected<std::string, VornError> recovered_commit_message(std::uint64_t n, std::string_view ts) {
  return message_of(CheckpointKind::turn, kRecoveredPrompt, std::nullopt, std::nullopt, n, ts, std::nullopt,
                    /*recovered=*/true);
}

std::expected<std::optional<CommittedRevision>, VornError> VornEngine::latest_revision(std::string_view id) const {
  auto head = stored_head_revision(id);
  if (head && *head) return head;
  // A damaged small record of the store's layout hides records that are
  // still there, and the store's opening writes it again.
  const bool newest_lost = !head && !small_record_damage(vorn_dir(id)) && newest_record_loss(id, head.error());
  // No head record to read (lost or damaged, or the record of the branch it
  // is found by): the store still holds the checkpoints, which the listing
  // reads past it.
  const bool headless =
      !newest_lost && (head ? head_records_lost(id, std::nullopt)
                            : !small_record_damage(vorn_dir(id)) && head_records_lost(id, head.error()));
  if (!newest_lost && !headless) return head;
  auto list = history_checkpoints(id);
  if (!list || list->empty()) return head;
  std::stable_sort(list->begin(), list->end(), [](const Checkpoint& a, const Checkpoint& b) { return a.seq > b.seq; });
  // The revision the working copy stands on, which the next commit stands
  // on too, when it is the newest listed: the store's own record of it.
  if (headless) {
    const auto current = vorn_revision::store::record_files::current_revision(vorn_dir(id));
    if (current && current->to_string() == list->front().id)
      return std::optional<CommittedRevision>(CommittedRevision{list->front().id, list->front().seq});
  }
  // The newest checkpoint's own record is lost: every reader of the newest
  // checkpoint goes on from the newest one whose record reads, and whose
  // scene reads whole where one does, as the next commit's sync onto it
  // writes that scene.
  const auto whole =
      std::find_if(list->begin(), list->end(), [&](const Checkpoint& c) { return scene_reads(*this, id, c.id); });
  const Checkpoint& on = whole != list->end() ? *whole : list->front();
  return std::optional<CommittedRevision>(CommittedRevision{on.id, on.seq});
}

std::expected<std::optional<CommittedRevision>, VornError> VornEngine::stored_head_revision(std::string_view id) const {
  auto g = std::make_shared<VornGlobalArgs>(globals(id));
  return run_op<std::optional<CommittedRevision>>(
      "revision::history",
      [g](EventCallback cb) -> exec::Command {
        return [g, cb]() mutable {
          ::vorn::revision::VornRevisionHistoryArgs args;
          args.length = 1;
          return ::vorn::revision::history_blocking(*g, std::move(args), cb);
        };
      },
      [](const Event& e, std::optional<CommittedRevision>& slot) {
        if (auto p = e.get_if<167>()) slot = CommittedRevision{p->f0.to_string(), p->f1};
      });
}

std::expected<std::uint64_t, VornError> VornEngine::next_revision_number(std::string_view id) const {
  auto latest = latest_revision(id);
  if (!latest) return std::unexpected(latest.error());
  if (!*latest) return 1;
  if ((*latest)->number == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(VornError::io_text("Vorn revision number overflow"));
  return (*latest)->number + 1;
}

std::expected<std::optional<std::string>, VornError> VornEngine::current_revision(std::string_view id) const {
  auto g = std::make_shared<VornGlobalArgs>(globals(id));
  return run_op<std::optional<std::string>>(
      "revision::info",
      [g](EventCallback cb) -> exec::Command {
        return [g, cb]() mutable {
          return ::vorn::revision::info_blocking(*g, ::vorn::revision::VornRevisionInfoArgs{}, cb);
        };
      },
      [](const Event& e, std::optional<std::string>& slot) {
        if (auto p = e.get_if<162>()) slot = p->f1.to_string();
      });
}

std::expected<std::vector<Checkpoint>, VornError> VornEngine::history_checkpoints(std::string_view id) const {
  return history_checkpoints(id, nullptr);
}

std::expected<std::vector<Checkpoint>, VornError> VornEngine::history_checkpoints(
    std::string_view id, std::optional<std::string>* stopped) const {
  std::error_code ec;
  if (!fs::is_directory(vorn_dir(id), ec)) return std::vector<Checkpoint>{};
  auto labels = read_checkpoint_labels(id);
  if (!labels) return std::unexpected(labels.error());
  using Entries = std::vector<std::pair<CommittedRevision, std::optional<std::string>>>;
  // What a walk read before it stopped, and why it stopped.
  struct Walk {
    Entries entries;
    std::optional<VornError> stopped;
    std::string last_parent;  // the revision the oldest entry stands on
  };
  auto g = std::make_shared<VornGlobalArgs>(globals(id));
  const auto walk = [&](std::uint32_t length, std::string from) {
    auto read = std::make_shared<Entries>();
    auto parent = std::make_shared<std::string>();
    auto done = run_op<bool>(
        "revision::history",
        [g, length, from](EventCallback cb) -> exec::Command {
          return [g, length, from, cb]() mutable {
            ::vorn::revision::VornRevisionHistoryArgs args;
            args.length = length;
            if (!from.empty()) args.revision = VornString::from_bytes(from);
            return ::vorn::revision::history_blocking(*g, std::move(args), cb);
          };
        },
        [read, parent](const Event& e, bool&) {
          if (auto p = e.get_if<167>()) {
            read->emplace_back(CommittedRevision{p->f0.to_string(), p->f1}, std::nullopt);
            *parent = p->f2.to_string();
          } else if (auto m = e.get_if<event::VornEventIndex::Metadata>()) {
            if (read->empty() || m->key.to_string() != "message") return;
            if (const auto* text = m->value.as_string()) read->back().second = text->to_string();
          }
        });
    Walk out{std::move(*read), std::nullopt, std::move(*parent)};
    if (!done) out.stopped = std::move(done).error();
    return out;
  };
  // Every revision down to the oldest that was not pruned: a retention may
  // keep more checkpoints than any fixed length would show, and a store used
  // for long holds far more pruned revisions than kept ones.
  auto obliterated = read_obliterated(id);
  if (!obliterated) return std::unexpected(obliterated.error());
  // The side records that let the walk stop early, or hide checkpoints, are
  // checked against the project's own records of what it keeps: an id those
  // hold, that no stopped prune is still clearing, was never pruned.
  auto recorded = recorded_checkpoints(*this, id);
  if (!recorded) return std::unexpected(recorded.error());
  const auto pending = pending_victims(root_, id);
  std::set<std::string> kept_named, hidden_named;
  for (const auto& cid : *recorded) {
    if (pending.contains(cid)) continue;
    (obliterated->contains(cid) ? hidden_named : kept_named).insert(cid);
  }
  const auto floor = read_listing_floor(root_, id);
  Walk first = walk(floor ? listing_length(*floor) : kWholeHistory, {});
  std::set<std::string> above_floor;
  if (!first.stopped && floor) {
    for (const auto& entry : first.entries) above_floor.insert(entry.first.id);
    const bool reaches = listing_reaches(first.entries, *floor);
    const bool short_of_records =
        std::any_of(kept_named.begin(), kept_named.end(), [&](const auto& c) { return !above_floor.contains(c); }) ||
        std::any_of(hidden_named.begin(), hidden_named.end(), [&](const auto& c) { return !above_floor.contains(c); });
    if (!reaches || short_of_records) first = walk(kWholeHistory, {});
    if (reaches && first.entries.size() == above_floor.size()) above_floor.clear();
  }
  Entries entries = std::move(first.entries);
  // No head to walk from: the branch's head record, or the working copy's
  // record of the branch it follows, lost or naming what the store does not
  // hold. The revision the working copy stands on and every checkpoint the
  // project's records name are read from themselves, as past any lost record.
  if (entries.empty() && head_records_lost(id, first.stopped)) {
    std::vector<std::string> starts;
    if (auto current = vorn_revision::store::record_files::current_revision(vorn_dir(id)))
      starts.push_back(current->to_string());
    starts.insert(starts.end(), kept_named.begin(), kept_named.end());
    std::set<std::string> seen;
    for (const auto& start : starts) {
      if (seen.contains(start)) continue;
      Walk from = walk(kWholeHistory, start);
      if (from.stopped && !names_no_stored_revision(*from.stopped))
        return std::unexpected(open_error(id, std::move(*from.stopped)));
      for (auto& entry : from.entries)
        if (seen.insert(entry.first.id).second) entries.push_back(std::move(entry));
    }
    if (!entries.empty()) {
      log::warn(kEngineLogTarget,
                "[checkpoints] the history of {} has no head record to start from ({}); it was read from the working "
                "copy's current revision and the checkpoints the project's records name",
                id, first.stopped ? first.stopped->text() : std::string("the head record names no revision"));
      first.stopped.reset();
    }
  }
  // A kept checkpoint the walk did not reach, as one a commit left aside
  // when it stood on an older checkpoint over a newest one whose own record
  // was lost, is read from itself. With no head at all the listing below
  // names the lost head record instead.
  if (!first.stopped && !entries.empty()) {
    std::set<std::string> seen;
    for (const auto& entry : entries) seen.insert(entry.first.id);
    for (const auto& cid : kept_named) {
      if (seen.contains(cid)) continue;
      Walk aside = walk(kWholeHistory, cid);
      for (auto& entry : aside.entries)
        if (seen.insert(entry.first.id).second) entries.push_back(std::move(entry));
    }
  }
  // Hidden by obliterated.json, though the project's records hold it and
  // its scene reads whole: the record is wrong, and written again without it.
  std::set<std::string> wrongly_hidden;
  for (const auto& entry : entries)
    if (hidden_named.contains(entry.first.id) && scene_reads(*this, id, entry.first.id))
      wrongly_hidden.insert(entry.first.id);
  if (!wrongly_hidden.empty()) {
    const fs::path file = obliterated_path(id);
    std::set<std::string> kept_hidden = *obliterated;
    for (const auto& cid : wrongly_hidden) kept_hidden.erase(cid);
    const std::string why =
        fmt::format("it hides {}, which the project's records hold as kept and whose scene the store holds whole",
                    fmt::join(wrongly_hidden, ", "));
    if (set_aside_side_file(file, why, "it was written again without them")) {
      ojson list = ojson::array();
      for (const auto& cid : kept_hidden) list.push_back(cid);
      if (auto written = write_json_atomic(file, list); !written)
        log::warn(kEngineLogTarget, "[checkpoints] {} could not be written again: {}", file.string(),
                  written.error().text());
    }
    *obliterated = std::move(kept_hidden);
  }
  // A floor below which the walk found a checkpoint the project keeps: the
  // record is wrong, and the history reads every revision until the next
  // prune writes it again.
  bool floor_kept = floor.has_value();
  if (!above_floor.empty()) {
    std::vector<std::string> below;
    for (const auto& entry : entries) {
      const std::string& cid = entry.first.id;
      if (!above_floor.contains(cid) && (kept_named.contains(cid) || wrongly_hidden.contains(cid)))
        below.push_back(cid);
    }
    if (!below.empty()) {
      floor_kept = false;
      (void)set_aside_side_file(
          listing_floor_path(root_, id),
          fmt::format("it names revision {} as the oldest kept, while the project's records keep {} below it",
                      floor->below, fmt::join(below, ", ")),
          "the history reads every revision until the next prune writes it again");
    }
  }
  // Below a floor the walk reached, a prune removed every revision: one that
  // obliterated.json does not hide, while it names others (an id in it
  // changed), is hidden, and the record written again hiding it too.
  if (floor_kept && !obliterated->empty() && listing_reaches(entries, *floor)) {
    std::set<std::string> unhidden;
    for (const auto& entry : entries)
      if (entry.first.number < floor->below && !obliterated->contains(entry.first.id) &&
          !kept_named.contains(entry.first.id))
        unhidden.insert(entry.first.id);
    if (!unhidden.empty()) {
      const fs::path file = obliterated_path(id);
      std::set<std::string> hidden = *obliterated;
      hidden.insert(unhidden.begin(), unhidden.end());
      const std::string why = fmt::format("it does not hide {}, which {} says a prune removed",
                                          fmt::join(unhidden, ", "), listing_floor_path(root_, id).string());
      if (set_aside_side_file(file, why, "it was written again hiding them as well")) {
        ojson list = ojson::array();
        for (const auto& cid : hidden) list.push_back(cid);
        if (auto written = write_json_atomic(file, list); !written)
          log::warn(kEngineLogTarget, "[checkpoints] {} could not be written again: {}", file.string(),
                    written.error().text());
      }
      *obliterated = std::move(hidden);
    }
  }
  if (first.stopped) {
    // A walk that read the newest checkpoints and stopped at an older one
    // whose own record is lost: that record costs only its own checkpoint.
    // The project's records name every checkpoint it keeps, and a walk from
    // each one the first did not reach lists what lies below the loss.
    // With the newest checkpoint's own record lost the walk read nothing,
    // and the others are read the same way.
    const std::optional<std::string> newest_lost =
        entries.empty() && !small_record_damage(vorn_dir(id)) ? newest_record_loss(id, *first.stopped) : std::nullopt;
    if ((entries.empty() && !newest_lost) || !names_no_stored_revision(*first.stopped))
      return std::unexpected(open_error(id, std::move(*first.stopped)));
    const std::string above = entries.empty() ? std::string() : entries.back().first.id;
    const std::string lost_parent = first.last_parent;
    auto named = named_checkpoints(id);
    if (!named) return std::unexpected(std::move(named).error());
    std::set<std::string> seen;
    for (const auto& entry : entries) seen.insert(entry.first.id);
    for (const auto& cid : *named) {
      if (seen.contains(cid)) continue;
      Walk below = walk(kWholeHistory, cid);
      if (below.stopped && !names_no_stored_revision(*below.stopped))
        return std::unexpected(open_error(id, std::move(*below.stopped)));
      for (auto& entry : below.entries)
        if (seen.insert(entry.first.id).second) entries.push_back(std::move(entry));
    }
    if (entries.empty()) return std::unexpected(open_error(id, std::move(*first.stopped)));
    // A walk that reached the floor, below which a prune removed every
    // revision, and stopped under it costs no checkpoint: the record it could
    // not read is a pruned one's, read only on the way down.
    const bool below_floor = floor && !above.empty() && listing_reaches(entries, *floor) &&
                             std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
                               return entry.first.id == above && entry.first.number <= floor->below;
                             });
    if (below_floor) {
      log::info(kEngineLogTarget,
                "[checkpoints] the history of {} stopped below its oldest kept checkpoint {}, at the record of the "
                "pruned revision {} ({})",
                id, above, lost_parent, first.stopped->text());
    } else if (stopped && newest_lost) {
      const auto head = vorn_revision::store::record_files::head_revision(vorn_dir(id));
      *stopped = fmt::format("at the newest checkpoint {}: its own record cannot be read ({})",
                             head ? head->to_string() : std::string("?"), *newest_lost);
    } else if (stopped) {
      // The store's check of the record names the file that lost it.
      std::string why = first.stopped->text();
      if (auto problem = verify_fragment_once(id, lost_parent + "-" + std::string(32, '0'), /*heal=*/false);
          problem && *problem)
        why = **problem;
      *stopped = fmt::format("below checkpoint {}: the record of revision {}, which it stands on, cannot be read ({})",
                             above, lost_parent, why);
    }
    if (!below_floor)
      log::warn(kEngineLogTarget,
                "[checkpoints] the history of {} stopped at a revision whose record cannot be read ({}); it was read "
                "on from the checkpoints the project's records name",
                id, first.stopped->text());
  }
  std::vector<Checkpoint> out;
  out.reserve(entries.size());
  for (const auto& [revision, message] : entries) {
    Checkpoint c = checkpoint_from_message(revision, message.value_or(""));
    c.message_unread = !message;
    if (auto it = labels->find(c.id); it != labels->end()) c.prompt = it->second;
    out.push_back(std::move(c));
  }
  if (obliterated->empty()) *obliterated = hidden_without_record(*this, id, out);
  std::erase_if(out, [&](const Checkpoint& c) { return obliterated->contains(c.id); });
  // A stopped prune's victim is retention's to hide once its removal has
  // taken its content, before obliterated.json records it; a victim whose
  // content the store still holds whole stays listed.
  std::erase_if(out, [&](const Checkpoint& c) { return pending.contains(c.id) && !scene_reads(*this, id, c.id); });
  std::stable_sort(out.begin(), out.end(), [](const Checkpoint& a, const Checkpoint& b) { return a.seq < b.seq; });
  // No head, while the project's records name checkpoints: the listing would
  // say the scene has none.
  if (entries.empty()) {
    auto named = named_checkpoints(id);
    if (!named) return std::unexpected(std::move(named).error());
    if (!named->empty()) return std::unexpected(lost_head_record(*this, id, StoreRecord::branch_head, named->size()));
  }
  return out;
}

std::expected<std::vector<Checkpoint>, EngineError> VornEngine::history(std::string_view id) const {
  auto held = repo_op_lock();
  if (auto foreign = foreign_store(id)) return std::unexpected(EngineError{EngineError::Kind::io, *foreign});
  (void)mend_lost_level_markers(*this, id);
  // The history only reads: a stopped sync that cannot be settled is left
  // for the commands that move the working copy, which name it.
  if (auto mended = mend_interrupted_sync(*this, id); !mended)
    log::warn(kEngineLogTarget,
              "[checkpoints] the history of {} is read over an interruption that could not be "
              "settled: {}",
              id, mended.error().text());
  auto list = history_checkpoints(id);
  // A record the store rebuilds from its others is written again here, as the
  // next snapshot would, rather than the history refused until then.
  if (!list && !unreadable_records_rebuilt(id, /*refused=*/true).empty()) list = history_checkpoints(id);
  if (!list) return std::unexpected(engine_error(list.error()));
  return std::move(*list);
}

std::expected<std::string, VornError> VornEngine::checkpoint_content_address(std::string_view id,
                                                                             std::string_view cid) const {
  auto found = run_op<std::optional<std::string>>("file::info", scene_info_at(globals(id), repo_scene_path(id), cid),
                                                  [](const Event& e, std::optional<std::string>& slot) {
                                                    if (auto p = e.get_if<80>())
                                                      slot = p->f2.to_string() + "-" +
                                                             vorn_base::types::Context{p->f1.bytes}.to_string();
                                                  });
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    VornError e;
    e.kind = VornError::Kind::no_result;
    e.op = "file::info";
    return std::unexpected(e);
  }
  return **found;
}

}  // namespace app_lib::core::checkpoints::vorn::engine
