/*
 * Turns the program's answers and the files on disk into a Verdict of counts and messages.
 * check_reading does the shared work: it looks at the scene file, has the probe process write the
 * checkpoints' scenes to a scratch folder, compares these with what the test expected, and weighs
 * the verify's answer last, once the other failures are known. check returns that result as it is.
 * check_whole goes on from it, reusing the scenes and hashes gathered in Read, and drives two more
 * runs of the program: one that takes a snapshot and one that restores each listed checkpoint. A
 * message in `why` does not by itself make a verdict fail; the local `failed` flags decide `held`.
 */
#include "tests/support/restore_check.h"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/support/file_text.h"
#include "tests/support/subprocess.h"

namespace test_support::restore_check {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string read_bytes(const fs::path& p) { return test_support::file_text(p); }

// Two lower-case hex digits a byte, 64 characters in all, so the result compares as plain text
// with an entry of content-hashes.json and with the first field sha256sum prints.
std::string sha256_hex(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// A short name for a scene the test gave, for the messages.
std::string shown(const std::string& bytes, const std::vector<std::string>& given) {
  // Scenes are numbered from 0 in the order given, so the second one reads "scene #1". Bytes given
  // twice take the number of the first.
  const auto it = std::find(given.begin(), given.end(), bytes);
  if (it != given.end()) return fmt::format("scene #{}", it - given.begin());
  return fmt::format("{} bytes of no scene the test gave", bytes.size());
}

// Each checkpoint's scene as the store gives it back, or why it does not.
std::map<std::string, std::optional<std::string>> scenes_from_store(const Expectations& before,
                                                                    const std::set<std::string>& ids,
                                                                    std::vector<std::string>& why) {
  std::map<std::string, std::optional<std::string>> out;
  // With no ids no process is started. A refused history comes this way, so its verdict does not
  // also carry messages about the store.
  if (ids.empty()) return out;
  const fs::path folder = before.home / "restore-check-scenes";
  std::error_code ec;
  // A folder left by an earlier call could hold a scene under the same id, which would then pass
  // for this call's answer.
  fs::remove_all(folder, ec);
  std::vector<std::string> argv{QUORREL_CHECKPOINT_PROBE_PATH, "scenes", before.root.string(), before.scene.string(),
                                folder.string()};
  argv.insert(argv.end(), ids.begin(), ids.end());
  const auto run = run_process(argv, {.timeout = std::chrono::seconds(300)});
  // The probe answers with one line an id. For "scene abc ok" the rest is "abc ok", the id is
  // "abc", and " ok" is found at 3, the id's own length, so the file named abc is read. Another
  // word after the id, or none, means the store did not give the scene back.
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
  // Each id asked for gets an entry, even when the probe crashed or ran out of time, so callers
  // can use at() on the result. The message added here does not fail the verdict; what the absence
  // means for each checkpoint is decided in check_reading.
  for (const auto& cid : ids)
    if (!out.contains(cid)) {
      out[cid] = std::nullopt;
      why.push_back(fmt::format("the store's reading of {} gave no answer ({})", cid, describe_end(run)));
    }
  // The bytes are in memory by now, so the copies can go. Left behind, they would lie under the
  // home the program runs in next.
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
    // The walk does not go down into these folders: a copy inside the store, or one the probe
    // wrote, is not one the user was told of.
    if (it->is_directory(ec) && (p.filename() == ".vorn" || p.filename() == "restore-check-scenes")) {
      it.disable_recursion_pending();
      continue;
    }
    // is_regular_file follows links, so links are turned away separately; one that points at the
    // scene is no second copy.
    if (p == before.scene || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    // The cheap tests come first, so a file's bytes are read only when its size fits and its full
    // path appears in what the runs wrote. A copy whose path was not written there does not count.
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
  // An answer without "ok" is taken as ok and so names nothing.
  if (v.value("ok", true)) return false;
  // The detail must hold both the checkpoint's id and the store's root path. A detail that is
  // missing or not a string counts as empty text and names nothing.
  const std::string detail = v.value("detail", json()).is_string() ? v["detail"].get<std::string>() : std::string();
  return detail.find(cid) != std::string::npos && detail.find(before.root.string()) != std::string::npos;
}

}  // namespace

std::map<std::string, std::optional<std::string>> scenes_in_store(const Expectations& before,
                                                                  const std::set<std::string>& ids) {
  // The messages are dropped here, so a caller sees a probe that gave no answer and a scene the
  // store refused alike, as an empty optional.
  std::vector<std::string> why;
  return scenes_from_store(before, ids, why);
}

// Keeps the order of the answer, which the comparisons of listings and of the topmost checkpoint
// rely on. Entries without a string id are passed over, and an answer that is not an array gives
// an empty list.
std::vector<std::string> listed_ids(const json& history) {
  std::vector<std::string> out;
  if (!history.is_array()) return out;
  for (const auto& entry : history)
    if (entry.is_object() && entry.value("id", json()).is_string()) out.push_back(entry["id"].get<std::string>());
  return out;
}

// Reads, for example, "did not hold (lost 1, hidden 0, wrong verdicts 1): first reason; second
// reason". The other-bytes count and "locked" appear only when they apply.
std::string Verdict::summary() const {
  return fmt::format("{} (lost {}, hidden {}, wrong verdicts {}{}{}){}{}", held ? "held" : "did not hold", lost, hidden,
                     wrong_verdicts, other_bytes > 0 ? fmt::format(", ok with other bytes {}", other_bytes) : "",
                     locked ? ", locked" : "", why.empty() ? "" : ": ", fmt::join(why, "; "));
}

namespace {

// What the one check read, for the whole check's next steps.
struct Read {
  std::map<std::string, std::optional<std::string>> scenes;  // from the store, by id
  json hashes = json::object();                              // content-hashes.json
};

// Two pairs that each begin with a string make nlohmann::json build an object here, not an array.
json invoke(std::string name, json args) { return {{"invoke", std::move(name)}, {"args", std::move(args)}}; }

// A history answer's entries by id, and their ids newest first.
struct Listing {
  std::vector<std::string> ids;
  std::map<std::string, json> entries;
};
Listing listing_of(const json& history) {
  Listing out;
  out.ids = listed_ids(history);
  // The same test as in listed_ids, so each id in `ids` has its entry and shown_listing can use
  // at().
  for (const auto& entry : history)
    if (entry.is_object() && entry.value("id", json()).is_string()) out.entries[entry["id"]] = entry;
  return out;
}

// 0 stands for no usable number: an entry that is no object, or a "seq" that is missing, negative
// or fractional. The callers' checks of a new snapshot's number therefore treat 0 as wrong.
std::uint64_t seq_of(const json& entry) {
  const json seq = entry.is_object() ? entry.value("seq", json()) : json();
  return seq.is_number_unsigned() ? seq.get<std::uint64_t>() : 0;
}

std::string answer_shown(const json& answer) {
  std::string text = answer.dump();
  if (text.size() > 600) text = text.substr(0, 600) + "…";
  return text;
}

// The listing for a message: each id's start, sequence number and kind.
std::string shown_listing(const Listing& l) {
  std::vector<std::string> parts;
  for (const auto& cid : l.ids)
    parts.push_back(
        fmt::format("{} #{} {}", cid.substr(0, 12), seq_of(l.entries.at(cid)), l.entries.at(cid).value("kind", "")));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

Verdict check_reading(const Expectations& before, const Told& told, Read& read) {
  Verdict out;
  bool failed = false;
  // Sets the flag and adds the message together. The counters are raised by the callers, since
  // some failures, such as a damaged checkpoint that is not listed, have none.
  const auto fail = [&](std::string why) {
    failed = true;
    out.why.push_back(std::move(why));
  };

  // 1. The user's scene.
  std::error_code ec;
  // symlink_status looks at the name itself, so a link whose target is gone still counts as
  // present. A name that is absent is compared as no bytes at all.
  const std::string scene = fs::exists(fs::symlink_status(before.scene, ec)) ? read_bytes(before.scene) : std::string();
  if (std::find(before.scene_may_hold.begin(), before.scene_may_hold.end(), scene) == before.scene_may_hold.end()) {
    std::optional<fs::path> kept;
    // Only the first entry, the old scene, may be excused by a copy kept aside; losing the new one
    // has no such excuse.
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
    // With no listing, every checkpoint that restored before is out of the user's reach, so all
    // count as hidden. `listed` and `asked` then stay empty and the checks of single checkpoints
    // below pass over them.
    out.hidden += before.restorable.size();
    out.locked = true;
    out.refusal = told.history_error;
    ++out.refusals;
    fail(fmt::format("the history was refused: {}", told.history_error));
  }
  const std::vector<std::string> listed = told.history ? listed_ids(*told.history) : std::vector<std::string>{};
  const std::set<std::string> listed_set(listed.begin(), listed.end());
  // Checkpoints that restored before are asked for even when unlisted: what the store gives for
  // them tells hidden from lost.
  std::set<std::string> asked(listed.begin(), listed.end());
  if (told.history)
    for (const auto& [cid, bytes] : before.restorable) asked.insert(cid);
  read.scenes = scenes_from_store(before, asked, out.why);
  const auto& scenes = read.scenes;
  json& hashes = read.hashes;
  {
    const std::string text = read_bytes(before.root / before.project_id / "content-hashes.json");
    // Parsing without exceptions gives a discarded value for a missing or broken file. `hashes`
    // then stays an empty object and the SHA-256 comparison is skipped.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_object()) hashes = std::move(parsed);
  }
  bool some_listed_fails = false;
  for (const auto& cid : listed) {
    const auto& got = scenes.at(cid);
    // The first fault found is the one told. Bytes known from before must match exactly; for a
    // checkpoint the test did not see made, any scene it gave will do. The recorded hash is
    // compared last, when the bytes are already right, and an absent record is no fault.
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
    // A checkpoint that restored before is lost even if the verify names it. A retention's victim,
    // or one not known to restore before, is excused when the verify names it.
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
      // For an unlisted checkpoint three outcomes are told apart. The same bytes still in the
      // store mean hidden, victim or not. Otherwise a victim was rightly removed, and anything
      // else is lost, including one the store gives back with other bytes.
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

  // 4. The next operation's own answers.
  std::vector<std::string> made;
  for (const auto& answer : told.snapshots) {
    const json body = answer.value("body", json());
    // A deduped answer is a failure too, since an edited scene must make a checkpoint of its own.
    // The body is tested for being an object before value() is called on it, because value()
    // throws on other types.
    if (answer.value("ok", false) != true || !body.is_object() || !body.value("checkpoint", json()).is_object() ||
        body.value("deduped", false)) {
      fail(fmt::format("a snapshot of an edited scene did not commit: {}", answer_shown(answer)));
      continue;
    }
    made.push_back(body["checkpoint"].value("id", ""));
  }
  if (told.history && !made.empty()) {
    const Listing now = listing_of(*told.history);
    // The highest number among the checkpoints these snapshots did not make. If it is 6, two
    // snapshots must have 7 and 8.
    std::uint64_t before_them = 0;
    for (const auto& [cid, entry] : now.entries)
      if (std::find(made.begin(), made.end(), cid) == made.end()) before_them = std::max(before_them, seq_of(entry));
    for (std::size_t i = 0; i < made.size(); ++i) {
      if (!now.entries.contains(made[i])) {
        fail(fmt::format("the snapshot's checkpoint {} is not listed: {}", made[i], shown_listing(now)));
        continue;
      }
      // A retention that took every earlier checkpoint leaves nothing to
      // count from: numbers go on from the pruned ones, one a snapshot.
      const std::uint64_t first =
          before_them == 0 && now.entries.contains(made.front()) ? seq_of(now.entries.at(made.front())) : 1;
      // With no earlier checkpoint listed, the first snapshot's own number sets the start: if it
      // has 41, the second must have 42.
      const std::uint64_t want = before_them == 0 ? first + i : before_them + 1 + i;
      // The test for 0 is needed beside the comparison: when the first snapshot has no number, the
      // number wanted from it is 0 as well and the two would agree.
      if (const std::uint64_t seq = seq_of(now.entries.at(made[i])); seq != want || seq == 0)
        fail(
            fmt::format("the snapshot's checkpoint {} has sequence number {}, not {}, the next after the newest "
                        "listed: {}",
                        made[i], seq, want, shown_listing(now)));
    }
    if (now.ids.empty() || now.ids.front() != made.back())
      fail(fmt::format("the last snapshot's checkpoint {} is not listed above every other: {}", made.back(),
                       shown_listing(now)));
  }
  // These answers may come from before the verify, but a refusal is still excused when the verify
  // names the checkpoint.
  for (const auto& [cid, answer] : told.restores)
    if (answer.value("ok", false) != true && !verify_names(told, before, cid))
      fail(
          fmt::format("the restore of {} was refused, and the verify does not name it: {}", cid, answer_shown(answer)));

  // 5. The verdict.
  if (!told.verify) {
    // A verify that gave no answer fails the verdict and counts as a refusal, but it does not lock
    // the user out.
    out.why.push_back(fmt::format("the verify failed: {}", told.verify_error));
    ++out.refusals;
    failed = true;
  } else if (told.verify->value("ok", false) && (failed || some_listed_fails)) {
    out.wrong_verdicts = 1;
    fail("the verify said ok");
  }
  out.held = !failed;
  return out;
}

}  // namespace

Verdict check(const Expectations& before, const Told& told) {
  Read read;
  return check_reading(before, told, read);
}

Verdict check_whole(const Expectations& before, const Told& told, const NextRuns& next) {
  Read read;
  Verdict out = check_reading(before, told, read);
  // Failures of the first part carry over, so `held` cannot turn true again in the steps below.
  bool failed = !out.held;
  const auto fail = [&](std::string why) {
    failed = true;
    out.why.push_back(std::move(why));
  };
  const bool said_ok = told.verify && told.verify->is_object() && told.verify->value("ok", false);
  // A step without an answer, as after a run that ended early, counts as not ok.
  const auto ok_of = [](const std::map<int, json>& answers, int at) {
    return answers.contains(at) && answers.at(at)["ok"] == true;
  };
  // Each refusal is counted, but the text kept is that of the first, which may be the history
  // refused in check_reading. The caller adds the message with fail.
  const auto refused = [&](const std::map<int, json>& answers, int at) {
    ++out.refusals;
    if (out.locked) return;
    out.locked = true;
    out.refusal = answers.contains(at) ? answers.at(at).dump() : "no answer";
  };

  // 5 and 6: a second start, then a snapshot of an edited scene.
  const std::string edited = next.edit_scene();
  // Answers are looked up by a step's place in this array: 0 the history, 1 the verify, 2 the
  // snapshot, 3 the history after it. The first two must come before the snapshot to be comparable
  // with what the first start told.
  const auto started = next.run(json::array(
      {invoke("checkpoints_history", {{"projectId", before.project_id}}),
       invoke("checkpoints_verify", {{"projectId", before.project_id}}),
       invoke("checkpoints_snapshot", {{"prompt", "the whole check's edit"}, {"executedCode", json::array()}}),
       invoke("checkpoints_history", {{"projectId", before.project_id}})}));
  const auto answers = started.tagged();
  std::optional<Listing> again;
  if (!ok_of(answers, 0)) {
    refused(answers, 0);
    fail(fmt::format("the second start's history was refused: {}",
                     answers.contains(0) ? answer_shown(answers.at(0)) : "no answer"));
  } else {
    again = listing_of(answers.at(0)["body"]);
    // Ids and their order must both agree; a checkpoint that only moved in the list is a failure.
    if (told.history && again->ids != listed_ids(*told.history))
      fail(fmt::format("the second start lists [{}] where the first listed [{}]", fmt::join(again->ids, ", "),
                       fmt::join(listed_ids(*told.history), ", ")));
  }
  if (!ok_of(answers, 1)) {
    ++out.refusals;
    fail(fmt::format("the second start's verify failed: {}",
                     answers.contains(1) ? answer_shown(answers.at(1)) : "no answer"));
  } else if (told.verify && told.verify->is_object() &&
             answers.at(1)["body"].value("ok", false) != told.verify->value("ok", false) &&
             // What the first verify said it healed is whole at the next.
             !(told.verify->value("healed", false) == true && answers.at(1)["body"].value("ok", false))) {
    fail(fmt::format("the second start's verify says {} where the first said {}", answer_shown(answers.at(1)["body"]),
                     answer_shown(*told.verify)));
  }
  std::string made;
  if (!ok_of(answers, 2) || !answers.at(2)["body"].is_object() ||
      !answers.at(2)["body"].value("checkpoint", json()).is_object()) {
    refused(answers, 2);
    out.locked_for_good = true;
    fail(fmt::format("a snapshot of an edited scene did not commit: {}",
                     answers.contains(2) ? answer_shown(answers.at(2)) : "no answer"));
  } else {
    made = answers.at(2)["body"]["checkpoint"].value("id", "");
  }
  std::optional<Listing> after;
  if (!ok_of(answers, 3)) {
    refused(answers, 3);
    out.locked_for_good = true;
    fail(fmt::format("the history after the snapshot was refused: {}",
                     answers.contains(3) ? answer_shown(answers.at(3)) : "no answer"));
  } else {
    after = listing_of(answers.at(3)["body"]);
  }
  // Needs the listing from before the snapshot as well as the one after it. Where either was
  // refused, that has been told already and there is nothing to count from.
  if (!made.empty() && after && again) {
    std::uint64_t newest = 0;
    // Taken from the earlier listing, so the new checkpoint's own number is not in it. If the
    // newest there is 12, the snapshot must have 13; after an empty listing it must have 1.
    for (const auto& [cid, entry] : again->entries) newest = std::max(newest, seq_of(entry));
    if (!after->entries.contains(made)) {
      fail(fmt::format("the snapshot's checkpoint {} is not listed", made));
    } else {
      if (after->ids.front() != made)
        fail(fmt::format("the snapshot's checkpoint {} is not listed above every other: {}", made,
                         shown_listing(*after)));
      if (const std::uint64_t seq = seq_of(after->entries.at(made)); seq != newest + 1)
        fail(
            fmt::format("the snapshot's checkpoint {} has sequence number {}, not {}, the next after the newest "
                        "listed: {}",
                        made, seq, newest + 1, shown_listing(*after)));
    }
  }

  // 7. Every checkpoint then listed, through the program's own restore.
  if (after) {
    json steps = json::array();
    for (const auto& cid : after->ids) {
      steps.push_back(invoke("checkpoints_restore", {{"projectId", before.project_id}, {"checkpointId", cid}}));
      // Each restore overwrites the scene, so its hash must be taken before the next restore runs.
      steps.push_back({{"run", json::array({"sha256sum", before.scene.string()})}});
    }
    const auto restored = next.run(steps);
    const auto got = restored.tagged();
    int at = 0;
    for (const auto& cid : after->ids) {
      // Each checkpoint has two steps: the third one's restore is step 4 and its hash step 5. `at`
      // moves on before any `continue` can skip the rest, which keeps ids and answers paired.
      const int step = at;
      at += 2;
      // What it must give: the bytes it restored before the fault, or the
      // new snapshot's, or what the store gives back (as content-hashes.json
      // records them, which the restore checks).
      std::optional<std::string> want;
      if (const auto known = before.restorable.find(cid); known != before.restorable.end())
        want = sha256_hex(known->second);
      else if (cid == made)
        want = sha256_hex(edited);
      else if (read.hashes.contains(cid) && read.hashes[cid].is_string())
        want = read.hashes[cid].get<std::string>();
      else if (const auto stored = read.scenes.find(cid); stored != read.scenes.end() && stored->second)
        want = sha256_hex(*stored->second);
      if (!want) continue;  // told by the one check: the store gives nothing back
      std::string problem;
      if (!ok_of(got, step)) {
        problem = fmt::format("the restore answers {}", got.contains(step) ? answer_shown(got.at(step)) : "nothing");
      } else if (!ok_of(got, step + 1)) {
        problem = "the scene could not be read after it";
      } else {
        const std::string out_text = got.at(step + 1)["body"].value("out", "");
        // The hash ends at the first space, before the file's name. The count is raised before the
        // verify's excuse below is considered, so it includes a named checkpoint that answered ok
        // with other bytes.
        if (out_text.substr(0, out_text.find(' ')) != *want) ++out.other_bytes;
        if (out_text.substr(0, out_text.find(' ')) != *want)
          problem = fmt::format("the scene's name then holds other bytes (SHA-256 {}, not {})",
                                out_text.substr(0, out_text.find(' ')), *want);
      }
      if (problem.empty()) continue;
      // Being named by the first verify excuses a checkpoint only if it is not among those that
      // restored before the fault.
      if (verify_names(told, before, cid) && !before.restorable.contains(cid)) continue;
      ++out.lost;
      fail(fmt::format("checkpoint {} does not restore through the program: {}", cid, problem));
    }
  }

  // Reached when the first part held and a later step failed; if the first part failed under an
  // ok, the wrong verdict is already counted and told.
  if (said_ok && failed && out.wrong_verdicts == 0) {
    out.wrong_verdicts = 1;
    fail("the verify said ok");
  }
  out.held = !failed;
  return out;
}

}  // namespace test_support::restore_check
