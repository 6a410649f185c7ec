// The project's side files found damaged: set aside, told, and written again
// from what the checkpoints themselves record.
#include "src/core/checkpoints/vorn/side_files.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/facts/small_file.h"
#include "src/core/checkpoints/vorn/listing_floor.h"
#include "src/core/checkpoints/vorn/own_files.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/log.h"
#include "src/core/utf8.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// What was set aside in this process, by project folder, until a verify of
// the project tells it.
std::mutex g_told_mu;
std::map<fs::path, std::vector<std::string>>& told_by_project() {
  static auto* told = new std::map<fs::path, std::vector<std::string>>();
  return *told;
}

std::vector<std::string> take_told(const fs::path& project) {
  std::lock_guard lock(g_told_mu);
  auto& told = told_by_project();
  auto it = told.find(project);
  if (it == told.end()) return {};
  std::vector<std::string> out = std::move(it->second);
  told.erase(it);
  return out;
}

// A name beside `file` that no earlier set-aside copy holds.
std::optional<fs::path> free_aside_name(const fs::path& file) {
  std::error_code ec;
  for (unsigned n = 0; n < 1000; ++n) {
    fs::path aside = paths::append_suffix(file, n == 0 ? std::string(".damaged") : fmt::format(".damaged.{}", n));
    if (!fs::exists(fs::symlink_status(aside, ec))) return aside;
  }
  return std::nullopt;
}

// A scan of a damaged record by hand, in one pass over its bytes: the
// library's regular expressions recurse once per character matched, so a
// long value in a damaged file would run the stack out.
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::size_t past_space(std::string_view text, std::size_t at) {
  while (at < text.size() && json_space(text[at])) ++at;
  return at;
}

bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The string value of the first `"<key>" : "<value>"` in `record` whose value
// holds no quote or escape (and, with `hex64`, is 64 lower-case hex digits).
std::optional<std::string> first_string_value(std::string_view record, std::string_view key, bool hex64) {
  const std::string quoted = fmt::format("\"{}\"", key);
  for (std::size_t at = record.find(quoted); at != std::string_view::npos; at = record.find(quoted, at + 1)) {
    std::size_t p = past_space(record, at + quoted.size());
    if (p >= record.size() || record[p] != ':') continue;
    p = past_space(record, p + 1);
    if (p >= record.size() || record[p] != '"') continue;
    const std::size_t from = p + 1;
    const std::size_t to = record.find_first_of("\"\\", from);
    if (to == std::string_view::npos || record[to] != '"') continue;
    const std::string_view value = record.substr(from, to - from);
    if (hex64 && (value.size() != 64 || !lower_hex(value))) continue;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::map<std::string, VariationRecord> tries_named_in(std::string_view damaged) {
  std::map<std::string, VariationRecord> out;
  const std::string_view text = damaged.substr(0, damaged.find("\"sets\""));
  // Each `"<64 hex>" : {` starts a try's record, which runs to the next.
  std::vector<std::pair<std::size_t, std::string_view>> keys;
  for (std::size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"', at + 1)) {
    if (at + 66 > text.size() || text[at + 65] != '"') continue;
    const std::string_view hash = text.substr(at + 1, 64);
    if (!lower_hex(hash)) continue;
    std::size_t p = past_space(text, at + 66);
    if (p >= text.size() || text[p] != ':') continue;
    p = past_space(text, p + 1);
    if (p >= text.size() || text[p] != '{') continue;
    keys.emplace_back(at, hash);
    at = p;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t from = keys[i].first;
    const std::size_t to = i + 1 < keys.size() ? keys[i + 1].first : text.size();
    const std::string_view record = text.substr(from, to - from);
    VariationRecord rec;
    rec.role = "variation";
    rec.set_id = first_string_value(record, "setId", false).value_or("");
    rec.set_label = first_string_value(record, "setLabel", false).value_or("");
    rec.base_id = first_string_value(record, "baseId", true).value_or("");
    out[std::string(keys[i].second)] = std::move(rec);
  }
  return out;
}

namespace {

// The variations' record the checkpoints' own commits give: each try with
// its set and base, and each set unresolved; with `named`, the older tries a
// damaged record still names.
Variations variations_recorded(const std::vector<Checkpoint>& list,
                               const std::map<std::string, VariationRecord>& named) {
  Variations out;
  for (const auto& c : list) {
    VariationRecord rec;
    if (c.variation) {
      rec.set_id = c.variation->set_id;
      rec.set_label = c.variation->set_label;
      rec.base_id = c.variation->base_id.value_or(c.id);
    } else if (auto it = named.find(c.id); it != named.end() && c.kind == CheckpointKind::turn) {
      // An older try, whose commit does not say so: the damaged record
      // still names it, and it stays no turn.
      rec = it->second;
      if (rec.base_id.empty()) rec.base_id = c.id;
    } else {
      continue;
    }
    rec.name = c.prompt;
    rec.role = "variation";
    out.sets.try_emplace(rec.set_id);
    out.checkpoints[c.id] = std::move(rec);
  }
  return out;
}

}  // namespace

void keep_told(const fs::path& project_dir, std::string told) {
  std::lock_guard lock(g_told_mu);
  told_by_project()[project_dir].push_back(std::move(told));
}

std::optional<std::string> set_aside_side_file(const fs::path& file, std::string_view raw_why, std::string_view then) {
  // A parser's text may quote the damaged bytes.
  const std::string why = utf8::lossy(raw_why);
  auto aside = free_aside_name(file);
  if (!aside) return std::nullopt;
  std::error_code ec;
  fs::rename(file, *aside, ec);
  if (ec) {
    log::warn(kEngineLogTarget, "[checkpoints] {} does not read ({}), and it could not be set aside as {}: {}",
              file.string(), why, aside->string(), ec.message());
    return std::nullopt;
  }
  std::string told =
      fmt::format("{} was damaged ({}) and was set aside as {}; {}", file.string(), why, aside->string(), then);
  log::warn(kEngineLogTarget, "[checkpoints] {}", told);
  std::lock_guard lock(g_told_mu);
  told_by_project()[file.parent_path()].push_back(told);
  return told;
}

std::expected<Variations, VornError> rebuild_variations(const VornEngine& engine, std::string_view id,
                                                        std::string_view raw_why) {
  const std::string why = utf8::lossy(raw_why);
  const fs::path file = engine.variations_path(id);
  const auto refused = [&](const std::string& what) {
    return std::unexpected(VornError::json_error(fmt::format(
        "{} is damaged ({}) and could not be written again from the checkpoints ({})", file.string(), why, what)));
  };
  auto list = engine.history_checkpoints(id);
  if (!list) return refused(list.error().text());
  std::map<std::string, VariationRecord> named;
  {
    // What is left of a record of tens of thousands of tries is read; the
    // search is bounded by what it reads.
    constexpr std::size_t kRead = 4 << 20;
    std::string bytes;
    if (auto opened = platform::facts::open_regular_file(file)) {
      bytes = platform::facts::read_opened_head(*opened, kRead).value_or(std::string());
    }
    named = tries_named_in(bytes);
  }
  Variations out = variations_recorded(*list, named);
  auto aside = free_aside_name(file);
  if (!aside) return refused("no free name to set it aside under");
  std::error_code ec;
  fs::rename(file, *aside, ec);
  if (ec) return refused(fmt::format("it could not be set aside as {}: {}", aside->string(), ec.message()));
  if (auto written = write_json_atomic(file, out.to_json()); !written) {
    std::error_code back;
    fs::rename(*aside, file, back);
    return refused(written.error().text());
  }
  const std::string told = fmt::format(
      "{} was damaged ({}) and was set aside as {}; it was written again from the checkpoints' own records, naming "
      "the {} tr{} they record",
      file.string(), why, aside->string(), out.checkpoints.size(), out.checkpoints.size() == 1 ? "y" : "ies");
  log::warn(kEngineLogTarget, "[checkpoints] {}", told);
  std::lock_guard lock(g_told_mu);
  told_by_project()[file.parent_path()].push_back(told);
  return out;
}

std::set<std::string> hidden_without_record(const VornEngine& engine, std::string_view id,
                                            const std::vector<Checkpoint>& listed) {
  std::error_code ec;
  const fs::path file = engine.obliterated_path(id);
  if (listed.size() < 2 || fs::exists(fs::symlink_status(file, ec))) return {};
  // Only a prune that removed checkpoints leaves the record of where the
  // history may stop; without it nothing was pruned here and the file is not
  // missing. A store that was never pruned is not read through on every
  // listing: checkpoints of older programs record no content hash.
  if (!fs::exists(fs::symlink_status(listing_floor_path(engine.root(), id), ec))) return {};
  // A prune drops the content hash of each checkpoint it removes; every
  // other commit records one.
  auto hashes = engine.read_content_hashes(id);
  if (!hashes || hashes->empty()) return {};
  const auto newest = std::max_element(listed.begin(), listed.end(),
                                       [](const Checkpoint& a, const Checkpoint& b) { return a.seq < b.seq; });
  std::set<std::string> gone;
  for (const auto& c : listed) {
    if (c.id == newest->id || hashes->contains(c.id)) continue;
    auto address = engine.checkpoint_content_address(id, c.id);
    if (!address) {
      gone.insert(c.id);
      continue;
    }
    auto problem = engine.verify_fragment_once(id, *address, /*heal=*/false);
    if (!problem) return {};
    if (*problem) gone.insert(c.id);
  }
  if (gone.empty()) return {};
  ordered_json list = ordered_json::array();
  for (const auto& cid : gone) list.push_back(cid);
  if (auto written = write_json_atomic(file, list); !written) {
    log::warn(kEngineLogTarget, "[checkpoints] {} was missing and could not be written again: {}", file.string(),
              written.error().text());
    return gone;
  }
  const std::string told = fmt::format(
      "{} was missing while the store holds {} checkpoint{} a prune removed, whose scene it no longer holds whole; "
      "it was written again from the store, hiding {}",
      file.string(), gone.size(), gone.size() == 1 ? "" : "s", gone.size() == 1 ? "it" : "them");
  log::warn(kEngineLogTarget, "[checkpoints] {}", told);
  std::lock_guard lock(g_told_mu);
  told_by_project()[file.parent_path()].push_back(told);
  return gone;
}

std::optional<std::string> mend_content_hash(const VornEngine& engine, std::string_view id, std::string_view cid,
                                             std::string_view stored, bool fragments_checked) {
  const fs::path file = paths::content_hashes_path(engine.root(), id);
  if (!fragments_checked) {
    // The record is the one check a restore has beyond the store's own: it
    // gives way only to content whose every fragment the store checks whole.
    auto address = engine.checkpoint_content_address(id, cid);
    if (!address) return std::nullopt;
    auto problem = engine.verify_fragment_once(id, *address, /*heal=*/false);
    if (!problem || *problem) return std::nullopt;
  }
  auto hashes = engine.read_content_hashes(id);
  if (!hashes) return std::nullopt;
  auto recorded = hashes->find(std::string(cid));
  if (recorded == hashes->end() || recorded->second == stored) return std::nullopt;
  const std::string was = utf8::lossy(recorded->second);
  recorded->second = std::string(stored);
  auto bytes = platform::facts::read_small_file(file, 256 << 20, platform::facts::LastLink::refuse);
  auto aside = free_aside_name(file);
  if (!bytes || !aside) return std::nullopt;
  // The record as it was is kept first: a kill in between leaves both.
  if (auto kept = write_atomic(*aside, *bytes); !kept) {
    log::warn(kEngineLogTarget, "[checkpoints] {} could not be kept as {}: {}", file.string(), aside->string(),
              kept.error().text());
    return std::nullopt;
  }
  ordered_json doc = ordered_json::object();
  for (const auto& [k, v] : *hashes) doc[k] = v;
  if (auto written = write_json_atomic(file, doc); !written) {
    log::warn(kEngineLogTarget, "[checkpoints] {} could not be written again: {}", file.string(),
              written.error().text());
    return std::nullopt;
  }
  const std::string told = fmt::format(
      "{} recorded {} as the content hash of checkpoint {}, while its scene, every fragment of which the store "
      "checks whole, has the SHA-256 {}: the record was written again from the store (the damaged copy is kept as {})",
      file.string(), was, cid, stored, aside->string());
  log::warn(kEngineLogTarget, "[checkpoints] {}", told);
  keep_told(file.parent_path(), told);
  return told;
}

std::optional<std::string> mend_project_scene(const VornEngine& engine, std::string_view id,
                                              std::string_view open_scene) {
  const fs::path file = paths::project_meta_path(engine.root(), id);
  auto meta = engine.load_project_meta(id);
  // A record that does not read, or that names another project by its id
  // too (a foreign record), is not this mend's: the scene's path alone is off.
  if (!meta || names_own_scene(*meta, id) || meta->project_id != id || project_id(open_scene) != id)
    return std::nullopt;
  auto bytes = platform::facts::read_small_file(file, 1 << 20, platform::facts::LastLink::refuse);
  auto aside = free_aside_name(file);
  if (!bytes || !aside) return std::nullopt;
  if (auto kept = write_atomic(*aside, *bytes); !kept) {
    log::warn(kEngineLogTarget, "[checkpoints] {} could not be kept as {}: {}", file.string(), aside->string(),
              kept.error().text());
    return std::nullopt;
  }
  const std::string was = utf8::lossy(meta->blend_path);
  meta->blend_path = utf8::lossy(open_scene);
  if (auto written = write_json_atomic(file, meta->to_json()); !written) {
    log::warn(kEngineLogTarget, "[checkpoints] {} could not be written again: {}", file.string(),
              written.error().text());
    return std::nullopt;
  }
  const std::string told = fmt::format(
      "The project record {} named the scene {}, whose project id is {}, not this project's {}: it was written "
      "again with the open scene {}, whose path is this project's (the damaged copy is kept as {})",
      file.string(), was, project_id(was), id, meta->blend_path, aside->string());
  log::warn(kEngineLogTarget, "[checkpoints] {}", told);
  keep_told(file.parent_path(), told);
  return told;
}

bool content_hash_mended(const VornEngine& engine, std::string_view id, std::string_view cid, const CopyHash& copy,
                         const VornError& refused) {
  if (!copy || refused.text().find(kContentMismatch) == std::string::npos) return false;
  // The copy may have been changed since the store wrote it (another
  // program at its name): only a scene the store writes out again, apart
  // from it, tells what the store gives back.
  prepare_tmp_dir(engine.root());
  const ScratchCopy again(paths::scratch_path(engine.root(), fmt::format("verify_scene_{}", id), ".blend"), ".check");
  auto written = engine.write_scene_at(id, cid, again.path());
  auto stored = written ? sha256_file(again.path()) : std::expected<std::string, std::error_code>();
  if (!written || !stored || *stored != *copy) return false;
  return mend_content_hash(engine, id, cid, *stored, /*fragments_checked=*/false).has_value();
}

std::optional<std::string> recorded_hashes_disagreeing(const VornEngine& engine, std::string_view id,
                                                       const std::map<std::string, std::vector<std::string>>& whole,
                                                       std::set<std::string>& disagreeing) {
  auto hashes = engine.read_content_hashes(id);
  if (!hashes || hashes->empty()) return std::nullopt;
  const fs::path scratch_dir = paths::tmp_dir(engine.root());
  std::vector<std::string> told;
  for (const auto& [address, checkpoints] : whole) {
    if (std::none_of(checkpoints.begin(), checkpoints.end(), [&](const auto& c) { return hashes->contains(c); }))
      continue;
    prepare_tmp_dir(engine.root());
    // Under the name the verify's other copies of a scene take, which a
    // stopped verify leaves to the scratch folder's sweep.
    const ScratchCopy copy(scratch_dir / fmt::format("verify_scene_{}.blend", id), ".check");
    auto written = engine.write_scene_at(id, checkpoints.front(), copy.path());
    auto stored = written ? sha256_file(copy.path()) : std::expected<std::string, std::error_code>();
    if (!written || !stored) {
      // Content that checked whole and cannot be read out is told by the
      // restore that meets it; the record is not what is wrong then.
      log::warn(kEngineLogTarget,
                "[checkpoints] the scene of checkpoint {} of {} could not be read to check its "
                "recorded content hash: {}",
                checkpoints.front(), id, written ? stored.error().message() : written.error().text());
      continue;
    }
    for (const auto& cid : checkpoints) {
      auto recorded = hashes->find(cid);
      if (recorded == hashes->end() || recorded->second == *stored) continue;
      // The store holds the scene whole: the record is what is wrong.
      if (mend_content_hash(engine, id, cid, *stored, /*fragments_checked=*/true)) continue;
      disagreeing.insert(cid);
      told.push_back(
          fmt::format("checkpoint {} is recorded as {}, while its scene, which the store holds whole, has "
                      "the SHA-256 {}",
                      cid, utf8::lossy(recorded->second), *stored));
    }
  }
  if (told.empty()) return std::nullopt;
  return fmt::format(
      "The content hashes {} records disagree with the store: {}; every restore of {} is refused ({}) while the "
      "record says so, and it was left as it is",
      paths::content_hashes_path(engine.root(), id).string(), fmt::join(told, "; "),
      told.size() == 1 ? "that checkpoint" : "those checkpoints", kContentMismatch);
}

void note_missing_instance(const fs::path& dot_dir) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dot_dir / "instance", ec)) || !fs::is_regular_file(dot_dir / "id", ec)) return;
  const std::string told = fmt::format(
      "The working copy's instance file {} was missing; the store wrote it again from its registration of this "
      "working copy",
      (dot_dir / "instance").string());
  log::warn(kEngineLogTarget, "[checkpoints] {}", told);
  std::lock_guard lock(g_told_mu);
  // The project's folder, two above the store's dot folder.
  auto& told_here = told_by_project()[dot_dir.parent_path().parent_path()];
  if (std::find(told_here.begin(), told_here.end(), told) == told_here.end()) told_here.push_back(told);
}

std::expected<VerifyOutcome, EngineError> verdict_over_unusable_files(const VornEngine& engine, std::string_view id,
                                                                      EngineError failed) {
  const fs::path dot = engine.vorn_dir(id);
  auto damaged = small_record_damage(dot);
  if (!unusable_store_file_found(dot) || !damaged) {
    // The store reads the working copy with every file record it gives, so
    // one it cannot read stops the check at the first; the next snapshot or
    // restore writes it again, which the verify only names.
    if (!unusable_working_scene(engine.repo_scene_path(id))) return std::unexpected(std::move(failed));
    VerifyOutcome out;
    out.ok = false;
    out.detail = fmt::format("The check could not go on past the store's working copy: {}", failed.text());
    engine.tell_set_aside_buckets(id, out);
    return out;
  }
  VerifyOutcome out;
  out.ok = false;
  // The failure's own words may already name the damage.
  out.detail = failed.detail.find(*damaged) != std::string::npos
                   ? failed.detail
                   : fmt::format("{}. The check could not go on past it: {}", *damaged, failed.text());
  engine.tell_set_aside_buckets(id, out);
  return out;
}

void tell_side_files(const VornEngine& engine, std::string_view id, VerifyOutcome& out) {
  // A missing variations' record while the checkpoints' commits record
  // tries: the record is written again from them.
  std::error_code ec;
  const fs::path variations = engine.variations_path(id);
  if (!fs::exists(fs::symlink_status(variations, ec)) && fs::is_directory(engine.vorn_dir(id), ec)) {
    if (auto list = engine.history_checkpoints(id)) {
      Variations rebuilt = variations_recorded(*list, {});
      if (!rebuilt.checkpoints.empty() && write_json_atomic(variations, rebuilt.to_json())) {
        const std::string told = fmt::format(
            "{} was missing; it was written again from the checkpoints' own records, naming the {} tr{} they record",
            variations.string(), rebuilt.checkpoints.size(), rebuilt.checkpoints.size() == 1 ? "y" : "ies");
        log::warn(kEngineLogTarget, "[checkpoints] {}", told);
        std::lock_guard lock(g_told_mu);
        told_by_project()[variations.parent_path()].push_back(told);
      }
    }
  }
  // A damaged one is set aside (and the variations' record written again)
  // by its reading.
  std::vector<std::string> told_tries;
  if (auto read = engine.read_variations(id); read && !read->checkpoints.empty()) {
    // Each try records its set and base in its own commit too: where both
    // say, they must agree.
    if (auto list = engine.history_checkpoints(id)) {
      for (const auto& c : *list) {
        auto it = read->checkpoints.find(c.id);
        if (!c.variation || it == read->checkpoints.end()) continue;
        const std::string base = c.variation->base_id.value_or(c.id);
        if (it->second.set_id == c.variation->set_id && it->second.base_id == base) continue;
        told_tries.push_back(fmt::format("try {} is recorded in set {} on {}, while its commit records set {} on {}",
                                         c.id, utf8::lossy(it->second.set_id), utf8::lossy(it->second.base_id),
                                         c.variation->set_id, base));
      }
    }
  }
  (void)engine.read_content_hashes(id);
  (void)engine.read_checkpoint_labels(id);
  std::vector<std::string> told = take_told(paths::project_dir(engine.root(), id));
  if (!told.empty()) out.healed = true;
  if (!told_tries.empty()) {
    out.ok = false;
    told.push_back(
        fmt::format("The variations' record {} disagrees with the checkpoints' own commits: {}; it was left "
                    "as it is",
                    variations.string(), fmt::join(told_tries, "; ")));
  }
  // Every restore reads the project record for the scene's path; the next
  // checkpoint writes it again from the open scene's. Until then no restore
  // goes through, which is no sound store.
  const fs::path meta_path = paths::project_meta_path(engine.root(), id);
  if (auto meta = engine.load_project_meta(id); !meta) {
    out.ok = false;
    told.push_back(meta.error().kind == EngineError::Kind::project_not_found
                       ? fmt::format("The project record {} is missing: every restore is refused until the next "
                                     "checkpoint writes it again from the scene's path",
                                     meta_path.string())
                       : fmt::format("The project record {} does not read ({}): every restore is refused until the "
                                     "next checkpoint writes it again from the scene's path",
                                     meta_path.string(), meta.error().text()));
  } else if (!names_own_scene(*meta, id)) {
    // Read as it is by every restore, which then has no scene to put the
    // checkpoint in; what the record should say is not the store's to know.
    out.ok = false;
    told.push_back(fmt::format(
        "The project record {} names the scene {}, whose project id is {}, not this project's {}: every restore "
        "and variation reset is refused (restore_project_unavailable) until it names this project's scene again, "
        "as the next restore or snapshot of this project's open scene writes it, and the verify left it as it is",
        meta_path.string(), meta->blend_path, project_id(meta->blend_path), id));
  } else if (meta->project_id != id) {
    out.ok = false;
    told.push_back(
        fmt::format("The project record {} gives the project id {}, while its folder and its scene {} are project "
                    "{}: it was left as it is",
                    meta_path.string(), meta->project_id, meta->blend_path, id));
  }
  // A retention lost with a damaged project record holds every prune back
  // until one is set: told here, not only in the log.
  if (auto held = engine.prune_held_back(id)) told.push_back(std::move(*held));
  // The store's records of its own layout, which the next checkpoint
  // writes again.
  if (auto damaged = small_record_damage(engine.vorn_dir(id))) {
    out.ok = false;
    if (!out.detail || out.detail->find(*damaged) == std::string::npos) told.push_back(std::move(*damaged));
  }
  if (auto registration = engine.registration_damage(id)) {
    out.ok = false;
    told.push_back(std::move(*registration));
  }
  for (auto& lost : engine.repository_record_damage(id, /*mend=*/false)) {
    out.ok = false;
    told.push_back(std::move(lost));
  }
  if (told.empty()) return;
  const std::string said = fmt::format("{}", fmt::join(told, ". "));
  out.detail = out.detail ? *out.detail + ". " + said : said;
}

}  // namespace app_lib::core::checkpoints::vorn::engine
