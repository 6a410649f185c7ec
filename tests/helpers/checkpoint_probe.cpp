// The checkpoint engine in a process of its own, for crash tests:
//   checkpoint_probe build <root> <blend path> <turns>
//       creates the project and commits <turns> turn checkpoints ("scene 1",
//       ...), then a pre-restore checkpoint holding "scene 1" again (a restore
//       of the first turn over the last); prints "id <checkpoint id>" per commit.
//   checkpoint_probe prune <root> <blend path> <keep> <step prefix>
//       prunes to <keep>; ends the process with SIGKILL right after the first
//       prune step that begins with the prefix ("record", "obliterate", "gc");
//       prints "pruned <removed>" when it gets to the end.
//   checkpoint_probe grow <root> <blend path> <first> <last> <bytes> [<keep>]
//       commits the turn checkpoints <first> to <last> of a scene of <bytes>
//       pseudo-random bytes with one more line appended per turn (see
//       grown_scene); with <keep>, prunes to it after each commit; prints
//       "id <checkpoint id>" per commit and "pruned <removed>" per prune
//       that removed any.
//   checkpoint_probe commit <root> <blend path> <turn> <bytes> <kind> <id>
//       commits grown_scene(<bytes>, <turn>) as a "pre_restore" checkpoint
//       restoring to <id>, or as a "variation" whose base is <id> (recorded
//       in variations.json), or as an "unrelated" turn whose scene shares
//       nothing with the others'; creates the project first when there is
//       none; prints "id <checkpoint id>".
//   checkpoint_probe prune-at <root> <blend path> <keep> <n>
//       prunes to <keep>, printing "step <name>" for every prune step, and
//       ends the process with SIGKILL right after the <n>th (0: never).
//   checkpoint_probe reclaim <root> <blend path> <keep>
//       the user's reclaim down to <keep>: "pruned <removed> reclaimed <bytes>".
//   checkpoint_probe sums <root> <blend path> [<part> <parts>]
//       lists the checkpoints and writes each one's scene out: "ok <id>
//       <size> <checksum>" or "missing <id> <error>"; with <parts>, only
//       those at the places <part>, <part> + <parts>, ... of the listing, so
//       that several processes can share a long listing.
//   checkpoint_probe verify <root> <blend path>
//       a deep verification with healing: "outcome <json>" or "error <text>".
//   checkpoint_probe snapshot <root> <blend path> <scene bytes> <keep> <step>
//       the store phase of a snapshot of a scene with those bytes (with one
//       block of code), after setting the project's retention to <keep> when
//       the project exists; ends the process with SIGKILL right after the
//       store step <step> ("copy", "stage", "commit", "side files", "prune");
//       prints "committed <id> <seq>", "skipped <reason>" or "error <text>".
//   checkpoint_probe restore <root> <blend path> <scene bytes> <checkpoint id> <step>
//       the store phase of a restore of the checkpoint over an open scene
//       with those bytes; ends the process with SIGKILL right after the
//       store step <step> (as snapshot); prints "restored <pre-restore id>"
//       or "error <text>".
//   checkpoint_probe history <root> <blend path>
//       the locked history: "cp <id> <turn|pre_restore> <prompt>" per
//       checkpoint, oldest first, or "error <text>".
//   checkpoint_probe check <root> <blend path>
//       lists the checkpoints and writes each one's scene out: "ok <id>
//       <bytes>" or "missing <id> <error>".
//   checkpoint_probe scenes <root> <blend path> <folder> <id>...
//       writes each named checkpoint's scene as the store gives it back to
//       <folder>/<id>, listing nothing: "scene <id> ok" or "scene <id> error
//       <text>".
//   checkpoint_probe start <root> <blend path>
//       what the application's start does to the store before anything else
//       (leftovers::finish_interrupted_work): "started".
// Every mode but a killed prune ends with the library's flush.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "src/core/checkpoints/commands.h"
#include "src/core/checkpoints/leftovers.h"
#include "src/core/checkpoints/restore.h"
#include "src/core/checkpoints/snapshot.h"
#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "vorn/src/file/file.h"

namespace {

namespace fs = std::filesystem;
namespace cv = app_lib::core::checkpoints::vorn;
namespace engine = cv::engine;

void say(const std::string& line) { std::cout << line << std::endl; }

int build(engine::VornEngine& eng, const std::string& id, const std::string& blend, int turns) {
  if (auto made = eng.ensure_repo(id, blend, std::nullopt); !made) {
    say("error " + made.error().text());
    return 1;
  }
  const fs::path source = eng.root() / "source.blend";
  std::string last_id;
  for (int i = 1; i <= turns + 1; ++i) {
    const bool pre = i == turns + 1;
    std::ofstream(source, std::ios::binary | std::ios::trunc) << "scene " << (pre ? 1 : i);
    auto message = engine::commit_message(pre ? engine::CheckpointKind::pre_restore : engine::CheckpointKind::turn,
                                          pre ? "Before restoring to " + last_id : "turn " + std::to_string(i),
                                          std::nullopt, std::nullopt, static_cast<std::uint64_t>(i), "ts");
    auto committed = eng.commit_scene(id, source, message.value_or(""));
    if (!committed) {
      say("error " + committed.error().text());
      return 1;
    }
    last_id = committed->id;
    say("id " + committed->id);
  }
  return 0;
}

std::expected<std::string, cv::VornError> scene_of(const engine::VornEngine& eng, const std::string& id,
                                                   const std::string& cid);

// The scene of turn `turn` of a grown project: `bytes` pseudo-random bytes
// (the same for every turn), then one line per turn so far.
std::string grown_scene(std::size_t bytes, int turn, std::uint64_t seed = 0x9e3779b97f4a7c15ULL) {
  std::string out(bytes, '\0');
  std::uint64_t x = seed;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x & 0xff);
  }
  for (int i = 1; i <= turn; ++i) out += "edit " + std::to_string(i) + "\n";
  return out;
}

std::string checksum(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
  return std::to_string(bytes.size()) + " " + std::to_string(h);
}

int commit_one(engine::VornEngine& eng, const std::string& id, const std::string& blend, int turn, std::size_t bytes,
               const std::string& kind, const std::string& other) {
  // The first commit of a project creates it.
  if (auto made = eng.ensure_repo(id, blend, std::nullopt); !made) {
    say("error " + made.error().text());
    return 1;
  }
  const fs::path source = eng.root() / "source.blend";
  // "unrelated": a scene that shares nothing with the other turns'.
  std::ofstream(source, std::ios::binary | std::ios::trunc)
      << (kind == "unrelated" ? grown_scene(bytes, turn, 0x2545f4914f6cdd1dULL * static_cast<std::uint64_t>(turn))
                              : grown_scene(bytes, turn));
  const bool pre = kind == "pre_restore";
  auto message = engine::commit_message(pre ? engine::CheckpointKind::pre_restore : engine::CheckpointKind::turn,
                                        pre ? "Before restoring to " + other : "variation of " + other, std::nullopt,
                                        std::nullopt, static_cast<std::uint64_t>(turn), "ts");
  auto committed = eng.commit_scene(id, source, message.value_or(""));
  if (!committed) {
    say("error " + committed.error().text());
    return 1;
  }
  if (kind == "variation") {
    auto variations = eng.read_variations(id);
    if (!variations) {
      say("error " + variations.error().text());
      return 1;
    }
    variations->checkpoints[committed->id] = engine::VariationRecord{
        .set_id = "set-1", .set_label = "roof", .name = "red", .base_id = other, .role = "variation"};
    variations->sets["set-1"] = engine::VariationSetState{};
    if (auto written = engine::write_json_atomic(eng.variations_path(id), variations->to_json()); !written) {
      say("error " + written.error().text());
      return 1;
    }
  }
  say("id " + committed->id);
  return 0;
}

int grow(engine::VornEngine& eng, const std::string& id, const std::string& blend, int first, int last,
         std::size_t bytes, std::optional<std::uint64_t> keep) {
  if (auto made = eng.ensure_repo(id, blend, std::nullopt); !made) {
    say("error " + made.error().text());
    return 1;
  }
  const fs::path source = eng.root() / "source.blend";
  for (int i = first; i <= last; ++i) {
    std::ofstream(source, std::ios::binary | std::ios::trunc) << grown_scene(bytes, i);
    auto message = engine::commit_message(engine::CheckpointKind::turn, "turn " + std::to_string(i), std::nullopt,
                                          std::nullopt, static_cast<std::uint64_t>(i), "ts");
    auto committed = eng.commit_scene(id, source, message.value_or(""));
    if (!committed) {
      say("error " + committed.error().text());
      return 1;
    }
    say("id " + committed->id);
    if (keep) {
      auto pruned = eng.prune_to_keep(id, *keep);
      if (!pruned) {
        say("error " + pruned.error().text());
        return 1;
      }
      if (pruned->removed != 0) say("pruned " + std::to_string(pruned->removed));
    }
  }
  return 0;
}

std::expected<std::string, cv::VornError> scene_of(const engine::VornEngine& eng, const std::string& id,
                                                   const std::string& cid) {
  const fs::path out = eng.root() / ("out-" + cid);
  auto g = std::make_shared<vorn_revision::interface::VornGlobalArgs>(eng.globals(id));
  auto path = std::make_shared<std::string>(eng.repo_scene_path(id).string());
  auto target = std::make_shared<std::string>(out.string());
  auto rev = std::make_shared<std::string>(cid);
  auto done = cv::run_op<bool>("file::write",
                               [=](cv::EventCallback cb) -> cv::exec::Command {
                                 return [=]() mutable {
                                   vorn::file::VornFileWriteArgs args;
                                   args.path = vorn_revision::interface::VornString::from_bytes(*path);
                                   args.revision = vorn_revision::interface::VornString::from_bytes(*rev);
                                   args.output = vorn_revision::interface::VornString::from_bytes(*target);
                                   return vorn::file::write_blocking(*g, std::move(args), cb);
                                 };
                               },
                               {});
  if (!done) return std::unexpected(done.error());
  std::ifstream in(out, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  fs::remove(out);
  return bytes.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  engine::VornEngine eng(argv[2]);
  const std::string blend = argv[3];
  const std::string id = engine::project_id(blend);
  int rc = 0;
  if (mode == "build" && argc == 5) {
    rc = build(eng, id, blend, std::stoi(argv[4]));
  } else if (mode == "prune" && argc == 6) {
    const std::string prefix = argv[5];
    engine::test_hooks::set_prune_step_hook([prefix](std::string_view step) {
      if (step.starts_with(prefix)) {
        std::cout << "killed " << step << std::endl;
        ::kill(::getpid(), SIGKILL);
      }
    });
    auto pruned = eng.prune_to_keep(id, std::stoull(argv[4]));
    if (!pruned) {
      say("error " + pruned.error().text());
      rc = 1;
    } else {
      say("pruned " + std::to_string(pruned->removed));
    }
  } else if (mode == "grow" && (argc == 7 || argc == 8)) {
    std::optional<std::uint64_t> keep;
    if (argc == 8) keep = std::stoull(argv[7]);
    rc = grow(eng, id, blend, std::stoi(argv[4]), std::stoi(argv[5]), std::stoull(argv[6]), keep);
  } else if (mode == "commit" && argc == 8) {
    rc = commit_one(eng, id, blend, std::stoi(argv[4]), std::stoull(argv[5]), argv[6], argv[7]);
  } else if (mode == "prune-at" && argc == 6) {
    const int at = std::stoi(argv[5]);
    auto seen = std::make_shared<int>(0);
    engine::test_hooks::set_prune_step_hook([at, seen](std::string_view step) {
      std::cout << "step " << step << std::endl;
      if (++*seen == at) ::kill(::getpid(), SIGKILL);
    });
    auto pruned = eng.prune_to_keep(id, std::stoull(argv[4]));
    if (!pruned) {
      say("error " + pruned.error().text());
      rc = 1;
    } else {
      say("pruned " + std::to_string(pruned->removed));
    }
  } else if (mode == "reclaim" && argc == 5) {
    auto pruned = eng.prune_to_keep(id, std::stoull(argv[4]), engine::VornEngine::PruneMode::reclaim);
    if (!pruned) {
      say("error " + pruned.error().text());
      rc = 1;
    } else {
      say("pruned " + std::to_string(pruned->removed) + " reclaimed " + std::to_string(pruned->reclaimed));
    }
  } else if (mode == "sums" && (argc == 4 || argc == 6)) {
    const std::size_t part = argc == 6 ? std::stoul(argv[4]) : 0;
    const std::size_t parts = argc == 6 ? std::stoul(argv[5]) : 1;
    auto list = eng.history_checkpoints(id);
    if (!list) {
      say("error " + list.error().text());
      rc = 1;
    } else {
      for (std::size_t at = part; at < list->size(); at += parts) {
        const auto& c = (*list)[at];
        auto scene = scene_of(eng, id, c.id);
        say(scene ? "ok " + c.id + " " + checksum(*scene) : "missing " + c.id + " " + scene.error().text());
      }
    }
  } else if (mode == "snapshot" && argc == 7) {
    const std::string step = argv[6];
    engine::test_hooks::set_store_step_hook([step](std::string_view at) {
      if (at == step) {
        std::cout << "killed " << at << std::endl;
        ::kill(::getpid(), SIGKILL);
      }
    });
    if (fs::exists(engine::paths::project_meta_path(eng.root(), id))) {
      if (auto kept = app_lib::core::checkpoints::commands::set_retention(eng.root(), id, std::stoull(argv[5])); !kept)
        say("error " + kept.error());
    }
    const fs::path staged = eng.root().parent_path() / "staged.blend";
    std::ofstream(staged, std::ios::binary | std::ios::trunc) << argv[4];
    namespace snap = app_lib::core::checkpoints::snapshot;
    snap::SnapshotInputs in;
    in.prompt = std::string("turn ") + argv[4];
    in.executed_code = {std::string("scene = '") + argv[4] + "'"};
    snap::Capture capture;
    capture.blend_path = blend;
    capture.staged = staged;
    auto done = snap::store_capture(eng.root(), in, capture);
    if (!done) {
      say("error " + done.error());
      rc = 1;
    } else if (done->skipped) {
      say("skipped " + done->reason.value_or(""));
    } else {
      say("committed " + done->checkpoint->id + " " + std::to_string(done->checkpoint->seq));
    }
  } else if (mode == "restore" && argc == 7) {
    const std::string step = argv[6];
    engine::test_hooks::set_store_step_hook([step](std::string_view at) {
      if (at == step) {
        std::cout << "killed " << at << std::endl;
        ::kill(::getpid(), SIGKILL);
      }
    });
    const fs::path open_scene = eng.root().parent_path() / "open.blend";
    std::ofstream(open_scene, std::ios::binary | std::ios::trunc) << argv[4];
    auto done = app_lib::core::checkpoints::restore::restore_store_phase(eng.root(), id, argv[5], open_scene);
    if (!done) {
      say("error " + done.error().error.text());
      rc = 1;
    } else {
      say("restored " + done->pre_restore.id);
    }
  } else if (mode == "history") {
    auto list = eng.history(id);
    if (!list) {
      say("error " + list.error().text());
      rc = 1;
    } else {
      for (const auto& c : *list)
        say("cp " + c.id + " " + (c.kind == engine::CheckpointKind::turn ? "turn " : "pre_restore ") + c.prompt);
    }
  } else if (mode == "verify") {
    auto outcome = eng.verify(id, /*deep=*/true, /*heal=*/true);
    say(outcome ? "outcome " + outcome->to_json().dump() : "error " + outcome.error().text());
  } else if (mode == "scenes" && argc >= 5) {
    // Each named checkpoint's scene as the store gives it back, written to
    // <folder>/<id>; no listing, no lock, nothing mended first.
    const fs::path folder = argv[4];
    fs::create_directories(folder);
    for (int at = 5; at < argc; ++at) {
      const std::string cid = argv[at];
      auto written = eng.write_scene_at(id, cid, folder / cid);
      say(written ? "scene " + cid + " ok" : "scene " + cid + " error " + written.error().text());
    }
  } else if (mode == "start") {
    app_lib::core::checkpoints::leftovers::finish_interrupted_work(eng.root());
    say("started");
  } else if (mode == "check") {
    auto list = eng.history_checkpoints(id);
    if (!list) {
      say("error " + list.error().text());
      rc = 1;
    } else {
      for (const auto& c : *list) {
        auto scene = scene_of(eng, id, c.id);
        say(scene ? "ok " + c.id + " " + *scene : "missing " + c.id + " " + scene.error().text());
      }
    }
  } else {
    return 2;
  }
  if (auto flushed = engine::VornEngine::flush_vorn_runtime(); !flushed) say("flush " + flushed.error().text());
  return rc;
}
