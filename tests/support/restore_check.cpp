#include "tests/support/restore_check.h"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/support/subprocess.h"

namespace test_support::restore_check {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// A short name for a scene the test gave, for the messages.
std::string shown(const std::string& bytes, const std::vector<std::string>& given) {
  const auto it = std::find(given.begin(), given.end(), bytes);
  if (it != given.end()) return fmt::format("scene #{}", it - given.begin());
  return fmt::format("{} bytes of no scene the test gave", bytes.size());
}

// Each checkpoint's scene as the store gives it back, or why it does not.
std::map<std::string, std::optional<std::string>> scenes_from_store(const Expectations& before,
                                                                    const std::set<std::string>& ids,
                                                                    std::vector<std::string>& why) {
  std::map<std::string, std::optional<std::string>> out;
  if (ids.empty()) return out;
  const fs::path folder = before.home / "restore-check-scenes";
  std::error_code ec;
  fs::remove_all(folder, ec);
  std::vector<std::string> argv{QUORREL_CHECKPOINT_PROBE_PATH, "scenes", before.root.string(), before.scene.string(),
                                folder.string()};
  argv.insert(argv.end(), ids.begin(), ids.end());
  const auto run = run_process(argv, {.timeout = std::chrono::seconds(300)});
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("scene ")) continue;
    const std::string rest = line.substr(6);
    const std::string cid = rest.substr(0, rest.find(' '));
    if (rest.find(" ok", cid.size()) == cid.size())
      out[cid] = read_bytes(folder / cid);
    else
      out[cid] = std::nullopt;
  }
  for (const auto& cid : ids)
    if (!out.contains(cid)) {
      out[cid] = std::nullopt;
      why.push_back(fmt::format("the store's reading of {} gave no answer ({})", cid, describe_end(run)));
    }
  fs::remove_all(folder, ec);
  return out;
}

// A file under the home other than the scene and the store's own files
// whose bytes are `bytes` and whose path the runs wrote.
std::optional<fs::path> kept_aside(const Expectations& before, const std::string& bytes, const std::string& text) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(before.home, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (it->is_directory(ec) && (p.filename() == ".vorn" || p.filename() == "restore-check-scenes")) {
      it.disable_recursion_pending();
      continue;
    }
    if (p == before.scene || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (fs::file_size(p, ec) != bytes.size() || text.find(p.string()) == std::string::npos) continue;
    if (read_bytes(p) == bytes) return p;
  }
  return std::nullopt;
}

// Whether the verify's answer says this checkpoint cannot be restored as it
// is, naming a file of the store.
bool verify_names(const Told& told, const Expectations& before, const std::string& cid) {
  if (!told.verify || !told.verify->is_object()) return false;
  const json& v = *told.verify;
  if (v.value("ok", true)) return false;
  const std::string detail = v.value("detail", json()).is_string() ? v["detail"].get<std::string>() : std::string();
  return detail.find(cid) != std::string::npos && detail.find(before.root.string()) != std::string::npos;
}

}  // namespace

std::vector<std::string> listed_ids(const json& history) {
  std::vector<std::string> out;
  if (!history.is_array()) return out;
  for (const auto& entry : history)
    if (entry.is_object() && entry.value("id", json()).is_string()) out.push_back(entry["id"].get<std::string>());
  return out;
}

std::string Verdict::summary() const {
  return fmt::format("{} (lost {}, hidden {}, wrong verdicts {}){}{}", held ? "held" : "did not hold", lost, hidden,
                     wrong_verdicts, why.empty() ? "" : ": ", fmt::join(why, "; "));
}

Verdict check(const Expectations& before, const Told& told) {
  Verdict out;
  bool failed = false;
  const auto fail = [&](std::string why) {
    failed = true;
    out.why.push_back(std::move(why));
  };

  // 1. The user's scene.
  std::error_code ec;
  const std::string scene = fs::exists(fs::symlink_status(before.scene, ec)) ? read_bytes(before.scene) : std::string();
  if (std::find(before.scene_may_hold.begin(), before.scene_may_hold.end(), scene) == before.scene_may_hold.end()) {
    std::optional<fs::path> kept;
    if (!before.scene_may_hold.empty()) kept = kept_aside(before, before.scene_may_hold.front(), told.text);
    if (!kept) {
      ++out.lost;
      fail(
          fmt::format("the scene's name holds {}, neither the old nor the new scene, and no copy of the old one "
                      "is kept aside and named",
                      shown(scene, before.scenes_given)));
    }
  }

  // 2 and 3. The listing, and each checkpoint's bytes.
  if (!told.history) {
    out.hidden += before.restorable.size();
    fail(fmt::format("the history was refused: {}", told.history_error));
  }
  const std::vector<std::string> listed = told.history ? listed_ids(*told.history) : std::vector<std::string>{};
  const std::set<std::string> listed_set(listed.begin(), listed.end());
  std::set<std::string> asked(listed.begin(), listed.end());
  if (told.history)
    for (const auto& [cid, bytes] : before.restorable) asked.insert(cid);
  const auto scenes = scenes_from_store(before, asked, out.why);
  json hashes = json::object();
  {
    const std::string text = read_bytes(before.root / before.project_id / "content-hashes.json");
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_object()) hashes = std::move(parsed);
  }
  bool some_listed_fails = false;
  for (const auto& cid : listed) {
    const auto& got = scenes.at(cid);
    std::string problem;
    const auto known = before.restorable.find(cid);
    if (!got) {
      problem = "the store does not give its scene back";
    } else if (known != before.restorable.end() && *got != known->second) {
      problem = fmt::format("it gives back {} for {}", shown(*got, before.scenes_given),
                            shown(known->second, before.scenes_given));
    } else if (known == before.restorable.end() &&
               std::find(before.scenes_given.begin(), before.scenes_given.end(), *got) == before.scenes_given.end()) {
      problem = fmt::format("it gives back {}", shown(*got, before.scenes_given));
    } else if (hashes.contains(cid) && hashes[cid].is_string() && hashes[cid].get<std::string>() != sha256_hex(*got)) {
      problem = "its recorded SHA-256 is not that of the scene it keeps, so every restore of it is refused";
    }
    if (problem.empty()) continue;
    some_listed_fails = true;
    const bool restored_before = known != before.restorable.end() && !before.victims.contains(cid);
    if (restored_before) {
      ++out.lost;
      fail(fmt::format("checkpoint {} restored before and does not now: {}", cid, problem));
    } else if (!verify_names(told, before, cid)) {
      ++out.lost;
      fail(fmt::format("listed checkpoint {} does not restore ({}) and the verify does not name it", cid, problem));
    }
  }
  if (told.history) {
    for (const auto& [cid, bytes] : before.restorable) {
      if (listed_set.contains(cid)) continue;
      const auto& got = scenes.at(cid);
      const bool still_there = got && *got == bytes;
      if (still_there) {
        ++out.hidden;
        fail(fmt::format("checkpoint {} is not listed though the store still gives it back{}", cid,
                         before.victims.contains(cid) ? " (a victim hidden before its removal)" : ""));
      } else if (!before.victims.contains(cid)) {
        ++out.lost;
        fail(fmt::format("checkpoint {} is gone", cid));
      }
    }
  }
  for (const auto& cid : before.damaged)
    if (!listed_set.contains(cid) && told.history) fail(fmt::format("damaged checkpoint {} is not listed", cid));

  // 4. The verdict.
  if (!told.verify) {
    out.why.push_back(fmt::format("the verify failed: {}", told.verify_error));
    failed = true;
  } else if (told.verify->value("ok", false) && (failed || some_listed_fails)) {
    out.wrong_verdicts = 1;
    fail("the verify said ok");
  }
  out.held = !failed;
  return out;
}

}  // namespace test_support::restore_check
