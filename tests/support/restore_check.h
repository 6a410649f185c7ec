#pragma once
// The one check of what the user can restore, asked after every fault a test
// makes in a checkpoint store (a kill, a damaged file, a race), once the
// application has run again:
//   1. the scene's name holds the old or the new bytes, or the user's earlier
//      scene is kept aside and named (a file under the home with those bytes
//      whose path the runs wrote);
//   2. every listed checkpoint restores byte for byte to its recorded content
//      (the bytes the test gave it, and the SHA-256 content-hashes.json
//      records for it), or the deep verify names it and a damaged file;
//   3. no checkpoint that restored before the fault is hidden or lost, but
//      the retention's victims once their content is gone;
//   4. the next operation's own answers: each snapshot committed, the last
//      listed above every other checkpoint, each with the next sequence
//      number; each restore answered ok unless the verify names its
//      checkpoint;
//   5. the verify says ok only when all of this holds.
// The listing and the verdict are the application's own answers; each
// checkpoint's bytes are read from the store by the engine in a process of
// its own (checkpoint_probe scenes), which changes nothing.
// The whole check (check_whole) then has the user go on, and the next
// operations' own answers are part of the verdict:
//   6. a second start lists the same history and gives the same verdict;
//   7. a snapshot of an edited scene commits, and is listed above every
//      listed checkpoint with the next sequence number;
//   8. every checkpoint then listed restores through the program's own
//      restore (the command the page sends), the scene's name then holding
//      its recorded bytes, unless the verify before named it;
// and a verify that said ok before any of this is a wrong verdict when any
// of it fails.
//
//   restore_check::Expectations before{.home = home.path(), .scene = blend, .project_id = id, ...};
//   const auto verdict = restore_check::check_whole(before, told, {.run = run, .edit_scene = edit});
//   EXPECT_TRUE(verdict.held) << verdict.summary();
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/media_probe.h"

namespace test_support::restore_check {

// What the test knew of the store before the fault, and what the operation
// may leave behind.
struct Expectations {
  std::filesystem::path home;   // the application's home
  std::filesystem::path root;   // the checkpoint store
  std::filesystem::path scene;  // the user's scene file
  std::string project_id;
  // The bytes the scene's name may hold afterwards: the old ones first (which
  // may instead be kept aside and named), then the new ones.
  std::vector<std::string> scene_may_hold;
  // Every checkpoint that restored before the fault, with its bytes.
  std::map<std::string, std::string> restorable;
  // The retention's victims the operation may have removed.
  std::set<std::string> victims;
  // Every scene the test ever gave the application: a checkpoint the test
  // did not see made holds one of them.
  std::vector<std::string> scenes_given;
  // Checkpoints the test damaged itself before the fault, with what
  // restored before: they must restore, or be named by the verify.
  std::set<std::string> damaged;
};

// What the application told afterwards: its answers to a deep verify and to
// a history (an answer's body, or the error it gave instead), and every text
// its runs wrote (answers, standard output and error, logs).
struct Told {
  std::optional<nlohmann::json> verify;
  std::string verify_error;
  std::optional<nlohmann::json> history;
  std::string history_error;
  std::string text;
  // The next operation's own answers ({"ok": …, "body": …}), given before
  // the verify and the history: each snapshot's, and each restore's with the
  // checkpoint it restored.
  std::vector<nlohmann::json> snapshots;
  std::vector<std::pair<std::string, nlohmann::json>> restores;
};

struct Verdict {
  bool held = true;
  // Checkpoints that restored before and do not now (or a listed one that
  // does not restore and that the verify does not name), and a user's scene
  // that holds neither the old nor the new bytes with nothing kept aside.
  std::size_t lost = 0;
  // Checkpoints that restored before, are not listed, and that the store
  // still gives back (a victim too: nothing hides before its removal); every
  // one when the history is refused.
  std::size_t hidden = 0;
  // 1 when the verify said ok while any of this failed.
  std::size_t wrong_verdicts = 0;
  // Restores that answered ok and left other bytes at the scene's name.
  std::size_t other_bytes = 0;
  // The user cannot go on: a history or the next snapshot refused; the
  // first such refusal, as the program answered it.
  bool locked = false;
  std::string refusal;
  // The snapshot after it refused too: the user cannot go on at all.
  bool locked_for_good = false;
  // How many of `why` are refusals (a history or a verify refused, a
  // snapshot not taken): with no other, a lock is all that failed.
  std::size_t refusals = 0;
  std::vector<std::string> why;
  std::string summary() const;
};

Verdict check(const Expectations& before, const Told& told);

// How the whole check runs the program on: each run a start of its own over
// the home, with the test's Blender.
struct NextRuns {
  std::function<ProbeRun(const nlohmann::json& steps)> run;
  // Gives the test's Blender a scene of its own, edited as a user edits, to
  // save next; its bytes (which the test counts among the scenes it gave).
  std::function<std::string()> edit_scene;
};

// check, then 6 to 8 above.
Verdict check_whole(const Expectations& before, const Told& told, const NextRuns& next);

// Each checkpoint's scene as the store gives it back (none when it does
// not), read by the engine in a process of its own, which changes nothing.
std::map<std::string, std::optional<std::string>> scenes_in_store(const Expectations& before,
                                                                  const std::set<std::string>& ids);

// The project's listing as the history's answer gives it: checkpoint ids, newest first.
std::vector<std::string> listed_ids(const nlohmann::json& history);

}  // namespace test_support::restore_check
