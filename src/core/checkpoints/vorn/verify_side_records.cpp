// The verify's reading of what the project keeps beside its checkpoints'
// content: the side records and the store files set aside as not reading,
// told at the end of every verdict, and a labels record whose keys name no
// checkpoint of the store, mended from the store's own history. Each check
// reads, or names what the side records' own reading set aside; none
// changes the store.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/checkpoints/vorn/engine_internal.h"
#include "src/core/checkpoints/vorn/own_files.h"
#include "src/core/checkpoints/vorn/side_files.h"
#include "src/core/log.h"
#include "src/core/utf8.h"
#include "vorn/src/revision/revision.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace fs = std::filesystem;
using vorn_revision::interface::VornGlobalArgs;

namespace {

// Every revision the store holds, pruned ones included, as its whole walk
// from the head gives them; none when the walk stops short of the first,
// where what lies below it is not known.
std::optional<std::set<std::string>> stored_revisions(const VornEngine& eng, std::string_view id) {
  auto walked = every_revision_id(eng, id);
  if (!walked || walked->empty()) return std::nullopt;
  return std::set<std::string>(walked->begin(), walked->end());
}

// Index files of the project's immutable store that the library set aside
// as corrupt (".../index/<gg>/index_<bb>.corrupt", ".corrupt.<n>"), sorted.
// Their entries are unavailable until the user repairs the file and puts it
// back, which healing cannot do. A record file of the mutable store set
// aside is a file gone missing: what it held is written again or told lost
// as for a deleted one.
std::vector<std::string> set_aside_bucket_files(const fs::path& dot_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dot_dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (name.size() < 16 || !name.starts_with("index_") || name.compare(8, 8, ".corrupt") != 0) continue;
    if (p.parent_path().parent_path().filename() != "index" ||
        p.parent_path().parent_path().parent_path().filename() != "immutable")
      continue;
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec)) continue;
    out.push_back(utf8::path_text(p));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Record files of the project's mutable store set aside as not reading as
// records, by the library (".corrupt", ".corrupt.<n>") or by this program
// (".damaged", ".damaged.<n>"), sorted.
std::vector<std::string> set_aside_record_files(const fs::path& dot_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator g(dot_dir / "mutable" / "index", ec), end; !ec && g != end; g.increment(ec)) {
    std::error_code listed;
    for (fs::directory_iterator f(g->path(), listed), fend; !listed && f != fend; f.increment(listed)) {
      const std::string name = f->path().filename().string();
      if (name.size() < 16 || !name.starts_with("index_")) continue;
      const std::string_view rest = std::string_view(name).substr(8);
      if (rest.starts_with(".corrupt") || rest.starts_with(".damaged")) out.push_back(f->path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void tell_also(VerifyOutcome& out, const std::string& said) {
  out.detail = out.detail ? *out.detail + ". " + said : said;
}

}  // namespace

std::optional<std::string> mend_stray_labels(const VornEngine& eng, std::string_view id) {
  const fs::path file = eng.labels_path(id);
  auto labels = eng.read_checkpoint_labels(id);
  if (!labels || labels->empty()) return std::nullopt;
  // A label is given to a checkpoint as it is taken, so every key names a
  // revision the store holds, pruned or not; one the whole walk does not
  // meet names no checkpoint at all (a damaged key), not one the store lost.
  auto known = stored_revisions(eng, id);
  if (!known) return std::nullopt;
  std::vector<std::string> stray;
  for (const auto& [cid, label] : *labels)
    if (!known->contains(cid)) stray.push_back(cid);
  if (stray.empty()) return std::nullopt;
  for (const auto& cid : stray) labels->erase(cid);
  const std::string why =
      fmt::format("it holds a label for {}, which no checkpoint of the store is", fmt::join(stray, ", "));
  auto told = set_aside_side_file(file, why, "it was written again with the labels of the store's checkpoints only");
  if (!told) return std::nullopt;
  nlohmann::ordered_json kept = nlohmann::ordered_json::object();
  for (const auto& [cid, label] : *labels) kept[cid] = label;
  if (auto written = write_json_atomic(file, kept); !written) {
    log::warn(kEngineLogTarget, "[checkpoints] {} could not be written again: {}", file.string(),
              written.error().text());
    return std::nullopt;
  }
  return told;
}

void VornEngine::tell_set_aside_buckets(std::string_view id, VerifyOutcome& out) const {
  tell_side_files(*this, id, out);
  tell_own_files(*this, id, out);
  if (const auto packs = refused_pack_files(vorn_dir(id)); !packs.empty()) {
    out.ok = false;
    tell_also(out, fmt::format(
                       "The store cannot open {} as it opens its packs, for reading and appends: {}; new content goes "
                       "to other pack files, and nothing of {} changes until {} put right",
                       packs.size() == 1 ? "a pack file" : "pack files", fmt::join(packs, "; "),
                       packs.size() == 1 ? "it" : "them", packs.size() == 1 ? "it is" : "they are"));
  }
  if (const auto records = set_aside_record_files(vorn_dir(id)); !records.empty())
    tell_also(
        out, fmt::format("{} of the store {} set aside, kept as {}; what {} held that the store's other records do not "
                         "give back is lost",
                         records.size() == 1 ? "A record file" : "Record files", records.size() == 1 ? "was" : "were",
                         fmt::join(records, ", "), records.size() == 1 ? "it" : "they"));
  out.set_aside_buckets = set_aside_bucket_files(vorn_dir(id));
  if (out.set_aside_buckets.empty()) return;
  out.ok = false;
  const std::string said =
      fmt::format("{} set aside as corrupt; {} entries are unavailable until {} repaired and put back: {}",
                  out.set_aside_buckets.size() == 1 ? "A store index file is" : "Store index files are",
                  out.set_aside_buckets.size() == 1 ? "its" : "their",
                  out.set_aside_buckets.size() == 1 ? "it is" : "they are", fmt::join(out.set_aside_buckets, ", "));
  out.detail = out.detail ? *out.detail + ". " + said : said;
}

}  // namespace app_lib::core::checkpoints::vorn::engine
