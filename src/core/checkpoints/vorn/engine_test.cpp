/*
 * Runs the checkpoint engine against real stores in temporary folders and checks what callers see:
 * returned values, error texts, and the files left on disk. Most tests create a project with
 * ensure_repo, add checkpoints through the commit helper, then damage, prune, hash or verify the
 * store and read scenes back with scene_at_revision. A project id is derived from the scene path
 * text, and the project's files are found under the engine root by that id. Tests that touch store
 * files directly flush the library's runtime first, because its write-back can outlast the commit
 * that started it. Hooks and recorders are shared by the whole process, so each test that uses
 * them sets or clears them around its own steps.
 */
#include "src/core/checkpoints/vorn/engine.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <stop_token>

#include <fmt/format.h>

#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-storage/src/write_watch.h"
#include "vorn/src/file/file.h"

namespace app_lib::core::checkpoints::vorn::engine {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A file that cannot be opened gives an empty string, the same as an empty file. A test that must
// tell the two apart checks fs::exists as well.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders, so a test can plant a file in a project that was not created yet. An
// existing file is cut to nothing and written again under the same inode, so other hard links to
// it see the new bytes. The stream is a temporary, closed at the end of its statement, so the
// bytes are readable as soon as the call returns.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A folder that does not exist gives an empty list, because the error code overload then yields
// the end iterator. The order is whatever the directory gives, so callers check the count before
// they use an element by index.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// Commits the scene bytes as one checkpoint of the given kind.
CommittedRevision commit(VornEngine& eng, const std::string& id, std::string_view scene, CheckpointKind kind,
                         const std::string& prompt) {
  // The number is asked for before the commit because the message carries it in its title. The
  // value_or defaults below let the helper run to its end after a failed expectation, which is
  // reported without stopping the calling test.
  auto n = eng.next_revision_number(id);
  EXPECT_TRUE(n.has_value());
  // The revision number becomes the last digit of the seconds, so each early checkpoint has a
  // timestamp known in advance: number 3 gives a text ending in 00:00:03+00:00, which the history
  // test compares in full.
  auto message = commit_message(kind, prompt, std::nullopt, std::nullopt, n.value_or(1),
                                "2025-01-01T00:00:0" + std::to_string(n.value_or(1)) + "+00:00");
  EXPECT_TRUE(message.has_value());
  // One source path serves every commit of an engine. It is written anew each time, so it does not
  // matter whether the commit before left the file in place.
  const fs::path source = eng.root() / "source.blend";
  put(source, scene);
  auto committed = eng.commit_scene(id, source, message.value_or(""));
  EXPECT_TRUE(committed.has_value()) << (committed ? "" : committed.error().text());
  // A failed commit comes back as a default CommittedRevision. Tests that depend on the commit's
  // success assert that the id is not empty before they go on.
  return committed.value_or(CommittedRevision{});
}

// The scene as the checkpoint stored it.
std::expected<std::string, VornError> scene_at_revision(VornEngine& eng, const std::string& id,
                                                        const std::string& cid) {
  // The output is named after the checkpoint, so reads of different checkpoints do not write over
  // each other.
  const fs::path out = eng.root() / ("out-" + cid);
  // The arguments sit behind shared pointers because two nested closures capture them by value and
  // are stored as copyable function objects. Each copy then refers to the same arguments, which
  // live as long as the last closure that may still run.
  auto g = std::make_shared<vorn_revision::interface::VornGlobalArgs>(eng.globals(id));
  auto path = std::make_shared<std::string>(eng.repo_scene_path(id).string());
  auto target = std::make_shared<std::string>(out.string());
  auto rev = std::make_shared<std::string>(cid);
  // run_op is given a factory, not a command: it passes in the event callback, and the factory
  // returns the command that makes the blocking library call with it.
  auto done = run_op<bool>("file::write",
                           [=](EventCallback cb) -> exec::Command {
                             return [=]() mutable {
                               ::vorn::file::VornFileWriteArgs args;
                               args.path = vorn_revision::interface::VornString::from_bytes(*path);
                               args.revision = vorn_revision::interface::VornString::from_bytes(*rev);
                               args.output = vorn_revision::interface::VornString::from_bytes(*target);
                               return ::vorn::file::write_blocking(*g, std::move(args), cb);
                             };
                           },
                           {});
  // The library's failure is passed on as it is. The retention tests rely on this: no value for a
  // pruned checkpoint is their evidence that its content left the store.
  if (!done) return std::unexpected(done.error());
  std::string bytes = read_bytes(out);
  // Removed after reading, so that a later read of the same checkpoint cannot be answered by the
  // file this one left.
  fs::remove(out);
  return bytes;
}

// Walks one project through its first creation and a second call to ensure_repo. The second call
// passes another scene path and no version, and must still leave project.json byte for byte as it
// was.
TEST(CheckpointEngine, ANewProjectIsCreatedOnceWithItsMarkerAndMetadata) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/a.blend");
  ASSERT_EQ(id.size(), 32u);
  // The id comes from the path's text, which is not normalised: both spellings name the same file,
  // yet they give two projects. Callers have to hand in one spelling of a scene's path.
  EXPECT_NE(id, project_id("/scenes/./a.blend"));
  ASSERT_OK(eng.ensure_repo(id, "/scenes/a.blend", std::string("4.2.1")));

  EXPECT_EQ(read_bytes(paths::store_created_by_path(dir.path(), id)), "v0.13.0");
  EXPECT_TRUE(fs::is_directory(eng.vorn_dir(id)));
  EXPECT_TRUE(fs::is_directory(paths::turns_dir(dir.path(), id)));
  const std::string meta = read_bytes(paths::project_meta_path(dir.path(), id));
  // The record is compared as text, so key order, the indent of two spaces and the absent final
  // newline are all part of what is checked. The creation time differs from run to run, so the
  // text is matched from its start up to that value and again from the time's offset to the end.
  EXPECT_FALSE(meta.ends_with("\n"));
  EXPECT_TRUE(meta.starts_with("{\n  \"project_id\": \"" + id +
                               "\",\n  \"blend_path\": \"/scenes/a.blend\",\n"
                               "  \"blender_version\": \"4.2.1\",\n  \"created_at\": \""))
      << meta;
  EXPECT_TRUE(meta.ends_with("+00:00\",\n  \"retention_keep\": null\n}")) << meta;
  // The atomic write goes through a temporary name beside the target, and that name must be gone
  // once the write succeeded.
  EXPECT_FALSE(fs::exists(paths::atomic_temp_path(paths::project_meta_path(dir.path(), id))));

  // A store without commits is no error: the call succeeds with an empty optional, and numbering
  // starts at 1.
  auto latest = eng.latest_revision(id);
  ASSERT_OK(latest);
  EXPECT_FALSE(latest->has_value());
  EXPECT_EQ(eng.next_revision_number(id).value_or(0), 1u);
  EXPECT_EQ(eng.project_tags(id).at("store-created-by"), "v0.13.0");

  ASSERT_OK(eng.ensure_repo(id, "/scenes/other.blend", std::nullopt));
  EXPECT_EQ(read_bytes(paths::project_meta_path(dir.path(), id)), meta);
  // The quarantine folder itself must not exist, which shows that neither call took the project
  // for a damaged one.
  EXPECT_FALSE(fs::exists(paths::quarantine_dir(dir.path())));
}

// Plants damage in a project folder that holds no checkpoints. Nothing is lost with it, so
// ensure_repo moves the folder aside, creates a new project and succeeds. The same damage over
// recorded checkpoints makes the call fail, as a later test shows.
TEST(CheckpointEngine, DamageIsQuarantinedAndTheProjectCreatedAgain) {
  struct Case {
    std::string name;
    std::function<void(const VornEngine&, const std::string&)> damage;
  };
  const std::vector<Case> cases = {
      {"project.json is not JSON",
       [](const VornEngine& e, const std::string& id) {
         put(paths::project_meta_path(e.root(), id), "{\"project_id\":");
       }},
      {"project.json is not UTF-8",
       [](const VornEngine& e, const std::string& id) { put(paths::project_meta_path(e.root(), id), "\xff\xfe{}"); }},
      {".vorn is a file", [](const VornEngine& e, const std::string& id) { put(e.vorn_dir(id), "not a folder"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    VornEngine eng(dir.path());
    const std::string id = project_id("/scenes/" + c.name);
    // A file the engine knows nothing about. It shows below that the folder is moved whole, and
    // that the new project starts without anything from the old one.
    put(paths::project_dir(dir.path(), id) / "keep-me", "old");
    c.damage(eng, id);
    ASSERT_OK(eng.ensure_repo(id, "/scenes/x.blend", std::nullopt));
    const auto moved = entries(paths::quarantine_dir(dir.path()));
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(moved[0].filename().string().starts_with(id + "-"));
    // The name is the id, a dash and a timestamp of 8 digits, a T and 9 more digits: 32 + 1 + 18 =
    // 51 characters.
    EXPECT_EQ(moved[0].filename().string().size(), id.size() + 1 + 18);  // 20260115T093012123
    EXPECT_EQ(read_bytes(moved[0] / "keep-me"), "old");
    EXPECT_TRUE(fs::is_directory(eng.vorn_dir(id)));
    EXPECT_OK(eng.load_project_meta(id));
    EXPECT_FALSE(fs::exists(paths::project_dir(dir.path(), id) / "keep-me"));
  }
}

// A project with three checkpoints whose store cannot be opened for a reason
// that is no damage to the store's own files keeps every checkpoint in place:
// the error names the file, and nothing is moved aside.
TEST(CheckpointEngine, ARefusedRuleFileMovesNothingAndSaysWhy) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/rules.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/rules.blend", std::nullopt));
  for (int i = 0; i < 3; ++i) (void)commit(eng, id, "scene " + std::to_string(i), CheckpointKind::turn, "p");
  const fs::path rules = paths::repo_dir(dir.path(), id) / ".vornignore";
  // The length is given because the bytes hold zeros. Built from the pointer alone, the string
  // would end at the first zero and the file would hold two bytes instead of eight.
  put(rules, std::string("\xFF\xFE\x00\x00\x2A\x00\x00\x00", 8));  // UTF-32, which the filter refuses

  auto r = eng.ensure_repo(id, "/scenes/rules.blend", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("The rule file " + rules.string() + " exists but cannot be used"), std::string::npos)
      << r.error().text();
  EXPECT_NE(r.error().text().find("refused"), std::string::npos) << r.error().text();
  EXPECT_FALSE(fs::exists(paths::quarantine_dir(dir.path())));

  // Once the rule file is gone, the same engine object lists all three checkpoints. The refusal
  // therefore left nothing behind, on disk or in the engine, that blocks later calls.
  fs::remove(rules);
  auto listed = eng.history_checkpoints(id);
  ASSERT_OK(listed);
  EXPECT_EQ(listed->size(), 3u);
}

// Damage of a project that named checkpoints, which nothing can write again
// (a project record the request cannot rebuild: its scene path gives another
// id), moves it aside as before, but the call fails: the caller must not
// answer success over the lost history.
TEST(CheckpointEngine, DamageOverCheckpointsIsMovedAsideAndTheCallFails) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/damaged.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/damaged.blend", std::nullopt));
  for (int i = 0; i < 2; ++i) {
    const auto c = commit(eng, id, "scene " + std::to_string(i), CheckpointKind::turn, "p");
    eng.record_content_hash(id, c.id, std::string(64, 'a'));
  }
  put(paths::project_meta_path(dir.path(), id), "{\"project_id\":");
  // The scene path given here belongs to another id, so the record cannot be rebuilt from the
  // request. With the project's own path the engine rewrites project.json in place and keeps the
  // history, as the retention test of a rewritten project file shows.
  auto r = eng.ensure_repo(id, "/scenes/elsewhere.blend", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find(paths::project_meta_path(dir.path(), id).string() + " is not valid"),
            std::string::npos)
      << r.error().text();
  EXPECT_NE(r.error().text().find("with its 2 checkpoints"), std::string::npos) << r.error().text();
  // The call fails only after the move: the damaged project is already in quarantine, and its
  // error is what tells the caller that the history went with it.
  EXPECT_EQ(entries(paths::quarantine_dir(dir.path())).size(), 1u);
  // The new project is in place: the next call succeeds on it.
  EXPECT_OK(eng.ensure_repo(id, "/scenes/damaged.blend", std::nullopt));
  EXPECT_OK(eng.load_project_meta(id));
}

// A project.json that cannot be read or parsed is named in the error.
TEST(CheckpointEngine, ADamagedOrUnreadableProjectFileIsNamed) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/meta.blend");
  const fs::path meta = paths::project_meta_path(dir.path(), id);
  // One path goes through three states, each with its own wording: text that does not parse, a
  // folder where the file should be, and nothing at all.
  put(meta, "{\"project_id\":");
  auto damaged = eng.load_project_meta(id);
  ASSERT_FALSE(damaged);
  // Only the start is compared, because the rest is the JSON parser's own message.
  EXPECT_TRUE(damaged.error().text().starts_with("serialization error: " + meta.string() + " is damaged: "))
      << damaged.error().text();
  fs::remove(meta);
  fs::create_directories(meta);  // EISDIR
  auto unreadable = eng.load_project_meta(id);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "io error: " + meta.string() + " is unreadable: Is a directory");
  fs::remove(meta);
  // An absent record is worded as a project that does not exist, not as an I/O error, so callers
  // can tell it from one that is there but unreadable.
  EXPECT_EQ(eng.load_project_meta(id).error().text(), "project not found: " + id);
}

// A record that cannot be read says nothing about whether it is damaged, so this case is kept
// apart from quarantine: the call fails with the system's error, moves nothing and creates no
// store beside the unreadable record.
TEST(CheckpointEngine, AProjectFileThatCannotBeReadFailsAndNothingMoves) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/unreadable.blend");
  fs::create_directories(paths::project_meta_path(dir.path(), id));  // a folder in its place: EISDIR
  auto r = eng.ensure_repo(id, "/scenes/unreadable.blend", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, VornError::Kind::io);
  EXPECT_EQ(r.error().text(),
            "Failed to read " + paths::project_meta_path(dir.path(), id).string() + ": Is a directory");
  EXPECT_FALSE(fs::exists(paths::quarantine_dir(dir.path())));
  EXPECT_TRUE(fs::is_directory(paths::project_meta_path(dir.path(), id)));
  EXPECT_FALSE(fs::exists(paths::repo_dir(dir.path(), id)));
}

// A rename into quarantine that fails is tried again after 50, 100, 150,
// 200, 250 and 300 ms: a third try that succeeds moves the project; seven
// failures leave it in place and return the rename's error.
TEST(CheckpointEngine, AQuarantineRenameIsTriedAgain) {
  struct Case {
    const char* name;
    int failures;
    std::vector<long> waits;
    bool moved;
  };
  // The waits lie between tries, so seven tries have six waits, and two failures have two waits
  // before the third try. The hook notes each wait instead of sleeping, which spares the 1050 ms
  // the failing case would otherwise add up to.
  const Case cases[] = {
      {"succeeds on the third try", 2, {50, 100}, true},
      {"fails every time", 7, {50, 100, 150, 200, 250, 300}, false},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    VornEngine eng(dir.path());
    const std::string id = project_id("/scenes/quarantine.blend");
    ASSERT_OK(eng.ensure_repo(id, "/scenes/quarantine.blend", std::nullopt));
    int tries = 0;
    std::vector<long> waits;
    // The first hook takes the place of the rename: it fails the given number of times and then
    // does the real rename, so the successful case moves a real folder. Both hooks refer to locals
    // of this loop body.
    test_hooks::set_quarantine_hooks(
        [&](const fs::path& from, const fs::path& to) {
          if (++tries <= c.failures) return std::make_error_code(std::errc::device_or_resource_busy);
          std::error_code ec;
          fs::rename(from, to, ec);
          return ec;
        },
        [&](std::chrono::milliseconds wait) { waits.push_back(long(wait.count())); });
    auto moved = eng.quarantine(id);
    // Cleared before any assertion can leave the loop body, since the hooks refer to locals that
    // end with it and would otherwise stay installed for later tests.
    test_hooks::set_quarantine_hooks(nullptr, nullptr);
    EXPECT_EQ(waits, c.waits) << c.name;
    const auto aside = entries(paths::quarantine_dir(dir.path()));
    if (c.moved) {
      ASSERT_OK(moved) << c.name;
      EXPECT_EQ(tries, 3) << c.name;
      EXPECT_FALSE(fs::exists(paths::project_dir(dir.path(), id))) << c.name;
      ASSERT_EQ(aside.size(), 1u) << c.name;
      EXPECT_TRUE(aside[0].filename().string().starts_with(id + "-")) << c.name;
      EXPECT_TRUE(fs::exists(aside[0] / "project.json")) << c.name;
    } else {
      ASSERT_FALSE(moved) << c.name;
      EXPECT_EQ(tries, 7) << c.name;
      EXPECT_EQ(moved.error().kind, VornError::Kind::io) << c.name;
      // The error keeps the system's code as well as its text, so a caller can still tell a busy
      // file from other failures.
      EXPECT_EQ(moved.error().io, std::make_error_code(std::errc::device_or_resource_busy)) << c.name;
      EXPECT_TRUE(fs::exists(paths::project_meta_path(dir.path(), id))) << c.name;
      EXPECT_TRUE(aside.empty()) << c.name;
    }
  }
}

// Fixes the exact text of a commit message, which is a stored format. It has a title with the
// kind, the number and the prompt as a JSON string, then an empty line, then a trailer line
// holding a JSON object. Each message is also parsed back, so that writer and reader are held to
// the same format.
TEST(CheckpointMessages, CommitMessageEscapesThePromptAndOrdersTheTrailer) {
  struct Case {
    std::string name;
    CheckpointKind kind;
    std::string prompt;
    std::optional<std::string> turn, chat;
    std::string expected;
  };
  // An absent turn or chat id leaves its key out instead of writing null. The title spells the
  // kind with a dash, pre-restore, while the trailer uses an underscore, pre_restore. Line breaks
  // and quotes in the prompt are escaped in both places, so a prompt cannot add a line that would
  // read as a trailer.
  const std::vector<Case> cases = {
      {"turn with turn id", CheckpointKind::turn, "Add a cube", "t1", std::nullopt,
       "turn 7: \"Add a cube\"\n\nx-checkpoint-v1: {\"kind\":\"turn\",\"turn_id\":\"t1\",\"prompt\":\"Add a "
       "cube\",\"ts\":\"TS\"}"},
      {"pre-restore with chat id", CheckpointKind::pre_restore, "p", std::nullopt, "c9",
       "pre-restore 7: \"p\"\n\nx-checkpoint-v1: {\"kind\":\"pre_restore\",\"chat_id\":\"c9\",\"prompt\":\"p\",\"ts\":"
       "\"TS\"}"},
      {"escapes", CheckpointKind::turn, "a\"b\\c\nd\x01/é", std::nullopt, std::nullopt,
       "turn 7: \"a\\\"b\\\\c\\nd\\u0001/é\"\n\nx-checkpoint-v1: "
       "{\"kind\":\"turn\",\"prompt\":\"a\\\"b\\\\c\\nd\\u0001/"
       "é\",\"ts\":\"TS\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = commit_message(c.kind, c.prompt, c.turn, c.chat, 7, "TS");
    ASSERT_OK(m);
    EXPECT_EQ(*m, c.expected);
    // What is written reads back the same.
    auto back = checkpoint_from_message({"id", 7}, *m);
    EXPECT_EQ(back.prompt, c.prompt);
    EXPECT_EQ(back.kind, c.kind);
    EXPECT_EQ(back.turn_id, c.turn);
    EXPECT_EQ(back.chat_id, c.chat);
  }
  // A lone 0xff byte is not valid UTF-8 and so cannot be put in JSON text. The message is refused
  // with a json error, not written with changed bytes.
  auto bad = commit_message(CheckpointKind::turn, "\xff", std::nullopt, std::nullopt, 1, "TS");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, VornError::Kind::json);
}

// Covers how a message becomes a checkpoint. The last trailer line decides. If it does not parse
// as a whole, the checkpoint falls back to the message's first line as its prompt, an empty
// timestamp and the kind turn.
TEST(CheckpointMessages, TrailersAreReadFromTheLastTrailerLineOrFallBack) {
  const std::string ok = R"({"kind":"turn","turn_id":"t","prompt":"P","ts":"T"})";
  struct Case {
    std::string name;
    std::string message;
    std::string prompt, timestamp;
    CheckpointKind kind;
    std::optional<std::string> turn_id, target;
  };
  // An array trailer is positional: kind, turn id, chat id, prompt, timestamp, so four or six
  // elements fail. A broken last trailer is not replaced by a good one before it. An unknown kind
  // reads as a turn, and an extra key is ignored, but a repeated key or text after the object
  // makes the trailer fail. The restore target is what follows "Before restoring to " in the
  // prompt, and an empty remainder gives none.
  const std::vector<Case> cases = {
      {"object", "turn 1: \"P\"\n\nx-checkpoint-v1: " + ok, "P", "T", CheckpointKind::turn, "t", std::nullopt},
      {"crlf line", "turn 1: \"P\"\r\n\r\nx-checkpoint-v1: " + ok + "\r\n", "P", "T", CheckpointKind::turn, "t",
       std::nullopt},
      {"five-element array", R"(x-checkpoint-v1: ["pre_restore",null,"c","Before restoring to abc","T"])",
       "Before restoring to abc", "T", CheckpointKind::pre_restore, std::nullopt, "abc"},
      {"prefix only gives no target",
       R"(x-checkpoint-v1: {"kind":"pre_restore","prompt":"Before restoring to ","ts":"T"})", "Before restoring to ",
       "T", CheckpointKind::pre_restore, std::nullopt, std::nullopt},
      {"extra key and null turn id", R"(x-checkpoint-v1: {"kind":"other","turn_id":null,"x":1,"prompt":"P","ts":"T"})",
       "P", "T", CheckpointKind::turn, std::nullopt, std::nullopt},
      {"last trailer broken", "first line\nx-checkpoint-v1: " + ok + "\nx-checkpoint-v1: {\"kind\":", "first line", "",
       CheckpointKind::turn, std::nullopt, std::nullopt},
      {"two trailers, last wins",
       "x-checkpoint-v1: " + ok + "\nx-checkpoint-v1: " + R"({"kind":"turn","prompt":"Q","ts":"U"})", "Q", "U",
       CheckpointKind::turn, std::nullopt, std::nullopt},
      {"four-element array", R"(x-checkpoint-v1: ["turn",null,null,"P"])", R"(x-checkpoint-v1: ["turn",null,null,"P"])",
       "", CheckpointKind::turn, std::nullopt, std::nullopt},
      {"six-element array", R"(x-checkpoint-v1: ["turn",null,null,"P","T",1])",
       R"(x-checkpoint-v1: ["turn",null,null,"P","T",1])", "", CheckpointKind::turn, std::nullopt, std::nullopt},
      {"no ts", "turn 3: \"P\"\n\nx-checkpoint-v1: {\"kind\":\"turn\",\"prompt\":\"P\"}", "turn 3: \"P\"", "",
       CheckpointKind::turn, std::nullopt, std::nullopt},
      {"text after the object", "x-checkpoint-v1: " + ok + " tail", "x-checkpoint-v1: " + ok + " tail", "",
       CheckpointKind::turn, std::nullopt, std::nullopt},
      {"duplicate key", R"(x-checkpoint-v1: {"kind":"turn","kind":"turn","prompt":"P","ts":"T"})",
       R"(x-checkpoint-v1: {"kind":"turn","kind":"turn","prompt":"P","ts":"T"})", "", CheckpointKind::turn,
       std::nullopt, std::nullopt},
      {"empty message", "", "", "", CheckpointKind::turn, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Checkpoint got = checkpoint_from_message({"abc", 4}, c.message);
    // The sequence number comes from the revision passed in, not from the message, so it is right
    // even when the trailer cannot be read.
    EXPECT_EQ(got.seq, 4u);
    EXPECT_EQ(got.prompt, c.prompt);
    EXPECT_EQ(got.timestamp, c.timestamp);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.turn_id, c.turn_id);
    EXPECT_EQ(got.restored_target, c.target);
  }
}

// Reads the labels, the variations and the on/off setting from planted texts, to fix which shapes
// each reader accepts. A missing labels file reads as an empty map.
TEST(CheckpointSideFiles, ReadersAndTheSwitchFollowTheFileRules) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id(32, 'a');
  auto labels = eng.read_checkpoint_labels(id);
  ASSERT_OK(labels);
  EXPECT_TRUE(labels->empty());
  put(eng.labels_path(id), "[]");
  EXPECT_EQ(eng.read_checkpoint_labels(id).error().kind, VornError::Kind::json);
  put(eng.variations_path(id), "{}");
  ASSERT_OK(eng.read_variations(id));
  // The role is matched with its case: "Variation" fails here, while the lower-case "internal"
  // reads below. The absent sets member is not the reason, since an empty object reads without
  // error just above.
  put(eng.variations_path(id),
      R"({"checkpoints":{"c":{"setId":"s","setLabel":"L","name":"n","baseId":"b","role":"Variation"}}})");
  EXPECT_EQ(eng.read_variations(id).error().kind, VornError::Kind::json);
  put(eng.variations_path(id),
      R"({"checkpoints":{"c":{"setId":"s","setLabel":"L","name":"n","baseId":"b","role":"internal"}},"sets":{"s":{"resolved":true}}})");
  auto vars = eng.read_variations(id);
  ASSERT_OK(vars);
  // Optional members have defaults: a record without a recipe gets an empty one, and a set without
  // a kept id has none. Written out again, the kept id appears as an explicit null.
  EXPECT_TRUE(vars->checkpoints.at("c").recipe.empty());
  EXPECT_FALSE(vars->sets.at("s").kept_id.has_value());
  EXPECT_NE(vars->to_json().dump().find(R"("keptId":null)"), std::string::npos);

  // Checkpoints are off only for a text that parses whole and holds the JSON value false under
  // enabled. The string "false", an absent key, an empty file and text after the object all leave
  // them on, so a damaged settings file does not switch checkpoints off.
  const std::vector<std::pair<std::string, bool>> switches = {
      {R"({"enabled": false, "x": 1})", false}, {R"({"enabled": "false"})", true}, {"{}", true}, {"", true},
      {R"({"enabled": false} x)", true},        {R"({"enabled": true})", true}};
  EXPECT_TRUE(is_enabled(dir.path()));  // no file
  for (const auto& [text, expected] : switches) {
    SCOPED_TRACE(text);
    put(paths::settings_path(dir.path()), text);
    EXPECT_EQ(is_enabled(dir.path()), expected);
  }
}

// Checks the age limit with a fixed clock and birth times supplied by the test, so neither the
// machine's clock nor the file system's support for birth times affects the result.
TEST(CheckpointSideFiles, TheScratchSweepDropsOnlyEntriesBornADayAgo) {
  test_support::TempDir dir;
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(1'000'000));
  const fs::path tmp = paths::tmp_dir(dir.path());
  put(tmp / "old.png", "x");
  put(tmp / "young.png", "x");
  put(tmp / "old-folder" / "inner", "x");
  put(tmp / "unknown", "x");
  // Entries on both sides of a day: 25 hours is past it and 23 hours is not. The file called
  // unknown is left out of the table, so the lookup below reports no birth time for it.
  const std::map<std::string, std::chrono::hours> ages = {{"old.png", std::chrono::hours(25)},
                                                          {"young.png", std::chrono::hours(23)},
                                                          {"old-folder", std::chrono::hours(25)}};
  sweep_tmp_dir(dir.path(), now, [&](const fs::path& p) -> std::optional<std::chrono::system_clock::time_point> {
    auto it = ages.find(p.filename().string());
    if (it == ages.end()) return std::nullopt;  // no birth time: kept
    return now - it->second;
  });
  EXPECT_FALSE(fs::exists(tmp / "old.png"));
  // The folder goes with the file inside it, judged by the folder's own birth time: the inner file
  // is not in the table.
  EXPECT_FALSE(fs::exists(tmp / "old-folder"));
  EXPECT_TRUE(fs::exists(tmp / "young.png"));
  EXPECT_TRUE(fs::exists(tmp / "unknown"));
}

// Checks how the listing joins the commits with two side files: labels.json replaces the prompt
// that is shown, and obliterated.json hides entries.
TEST(CheckpointHistory, ListsCheckpointsWithLabelsAndWithoutObliteratedOnes) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/history.blend");
  auto empty = eng.history_checkpoints(id);  // no repository: nothing runs
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_OK(eng.ensure_repo(id, "/scenes/history.blend", std::nullopt));
  const auto c1 = commit(eng, id, "one", CheckpointKind::turn, "first");
  const auto c2 = commit(eng, id, "two", CheckpointKind::turn, "second");
  // The prompt's wording ties this checkpoint to the first one: the id after the fixed prefix
  // becomes its restored_target.
  const auto c3 = commit(eng, id, "three", CheckpointKind::pre_restore, "Before restoring to " + c1.id);
  EXPECT_EQ(c1.number + 2, c3.number);
  ASSERT_OK(write_json_atomic(eng.labels_path(id), nlohmann::ordered_json{{c3.id, "my label"}}));
  ASSERT_OK(write_json_atomic(eng.obliterated_path(id), nlohmann::ordered_json::array({c2.id})));
  auto list = eng.history_checkpoints(id);
  ASSERT_OK(list);
  // Oldest first, with the second checkpoint left out. Hiding does not renumber: the two entries
  // left keep revision numbers that differ by 2.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, c1.id);
  EXPECT_EQ((*list)[0].prompt, "first");
  EXPECT_EQ((*list)[0].seq, c1.number);
  EXPECT_EQ((*list)[1].id, c3.id);
  EXPECT_EQ((*list)[1].prompt, "my label");
  EXPECT_EQ((*list)[1].kind, CheckpointKind::pre_restore);
  // The target survives the label, so it is taken from the commit's own prompt before the label
  // replaces what is shown.
  EXPECT_EQ((*list)[1].restored_target, c1.id);
  // Compared as text, which fixes the key order and the explicit nulls. The leading substr(0, 0)
  // adds no characters; it supplies a std::string for the literals after it to be joined to.
  EXPECT_EQ(
      (*list)[1].to_json().dump(),
      json({{"id", c3.id}}).dump().substr(0, 0) + R"({"id":")" + c3.id + R"(","seq":)" + std::to_string(c3.number) +
          R"(,"timestamp":"2025-01-01T00:00:03+00:00","prompt":"my label","turn_id":null,"chat_id":null,"kind":"pre_restore","restored_target":")" +
          c1.id + R"("})");
}

// Hashes the whole text in one call, as the reference for the engine's hashes of files read in
// blocks or followed as they are written.
std::string sha256_of(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// The hash taken beside the stage and commit is the committed scene's, and a
// commit that fails leaves the same error and history as commit_scene.
TEST(CheckpointCommit, AHashedCommitGivesTheHashOfWhatItCommitted) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/hashed.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/hashed.blend", std::nullopt));
  (void)commit(eng, id, "one", CheckpointKind::turn, "first");
  const fs::path source = dir.path() / "capture.blend";
  const std::string large = std::string(300'000, 'x') + "tail";
  struct Case {
    std::string name;
    std::optional<std::string> scene;  // none: no file to commit
    SceneHandoff handoff;
    std::optional<VornError::Kind> failure;  // none: it commits
    std::string error_part;                  // of the failure's text
  };
  // In order: each case starts from the head the one before left.
  const std::vector<Case> cases{
      {"changed", large, SceneHandoff::copy, std::nullopt, ""},
      {"the same again", large, SceneHandoff::copy, VornError::Kind::op, "Nothing staged for commit"},
      {"moved in", large + "moved", SceneHandoff::move, std::nullopt, ""},
      {"missing", std::nullopt, SceneHandoff::copy, VornError::Kind::io, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = eng.history_checkpoints(id);
    ASSERT_OK(before);
    // A copied source stays after its case, so it is removed first. Without this the last case
    // would find the file of an earlier one and not fail as missing.
    fs::remove(source);
    if (c.scene) put(source, *c.scene);
    auto committed = eng.commit_scene_hashed(id, source, "hashed", false, c.handoff);
    auto after = eng.history_checkpoints(id);
    ASSERT_OK(after);
    if (c.failure) {
      ASSERT_FALSE(committed.has_value());
      EXPECT_EQ(committed.error().kind, *c.failure);
      EXPECT_NE(committed.error().text().find(c.error_part), std::string::npos) << committed.error().text();
      EXPECT_EQ(after->size(), before->size());
      continue;
    }
    ASSERT_OK(committed);
    EXPECT_EQ(committed->content_hash, sha256_of(*c.scene));
    // The handoff decides who owns the source afterwards: copy leaves it to the caller, and move
    // takes it away.
    EXPECT_EQ(fs::exists(source), c.handoff == SceneHandoff::copy);
    EXPECT_EQ(read_bytes(eng.repo_scene_path(id)), *c.scene);
    // A link count of 1 means the working scene shares its inode with no other name, so a later
    // write to the caller's file cannot reach into the store's working copy.
    EXPECT_EQ(fs::hard_link_count(eng.repo_scene_path(id)), 1u);
    // Numbers have no gaps here, because the failed commit between used none up and nothing is
    // hidden: with one checkpoint before, the first case gets number 2.
    EXPECT_EQ(committed->revision.number, before->size() + 1);
    auto stored = scene_at_revision(eng, id, committed->revision.id);
    ASSERT_OK(stored);
    EXPECT_EQ(*stored, *c.scene);
  }
}

// The stored size is the revision's, whatever the working scene holds, and a
// linked scene is compared with the revision: another size differs at once,
// the same size by content. The link replaces the working scene, which stays
// readable through the hold the caller gets; a scene with a second name is
// not linked and the working scene is left as it was.
TEST(CheckpointCommit, ALinkedSceneIsComparedWithTheStoredSceneNotTheWorkingOne) {
  const std::string older = std::string(70'000, 'o');
  const std::string head = std::string(100'000, 'h') + "tail";
  // Same size as the head's scene with one byte changed in the middle, so a comparison of sizes
  // cannot tell them apart and the content has to be read.
  std::string one_byte = head;
  one_byte[50'000] = 'x';
  // What lies at the working scene's path before the link: the committed bytes, longer ones, other
  // bytes of the same size, or no file.
  enum class Working { as_committed, longer, same_size, missing };
  struct Case {
    Working working;
    std::string scene;
    bool linked;  // false: the scene has a second name
    bool holds;
  };
  // The holds column follows the scene and the revision alone: the head's bytes hold for each
  // state of the working scene. In the last case the scene has a second name, so the link itself
  // is refused and its holds value is not looked at.
  const std::vector<Case> cases{
      {Working::as_committed, head, true, true},     {Working::longer, head, true, true},
      {Working::same_size, head, true, true},        {Working::missing, head, true, true},
      {Working::longer, head + "more", true, false}, {Working::missing, older, true, false},
      {Working::same_size, one_byte, true, false},   {Working::longer, head, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("working {} scene size {} linked {}", static_cast<int>(c.working), c.scene.size(), c.linked));
    test_support::TempDir dir;
    VornEngine eng(dir.path() / "store");
    const std::string id = project_id("/scenes/linked.blend");
    ASSERT_OK(eng.ensure_repo(id, "/scenes/linked.blend", std::nullopt));
    const CommittedRevision first = commit(eng, id, older, CheckpointKind::turn, "first");
    const CommittedRevision second = commit(eng, id, head, CheckpointKind::turn, "second");
    const fs::path working = eng.repo_scene_path(id);
    const std::string before = c.working == Working::longer      ? head + "left over"
                               : c.working == Working::same_size ? one_byte
                                                                 : head;
    // Removing the file first gives the working scene a fresh inode, so the bytes put there do not
    // reach another name the committed file might have.
    fs::remove(working);
    if (c.working != Working::missing) put(working, before);
    // Both sizes stay right with the working scene longer, changed or gone, which shows that they
    // are read from the revisions: 100,004 bytes for the head and 70,000 for the older one.
    EXPECT_EQ(eng.stored_scene_size(id, second.id), head.size());
    EXPECT_EQ(eng.stored_scene_size(id, first.id), older.size());
    EXPECT_EQ(fs::exists(working), c.working != Working::missing) << "reading the size leaves the working scene";

    const fs::path scene = dir.path() / "capture.blend";
    put(scene, c.scene);
    if (!c.linked) fs::create_hard_link(scene, dir.path() / "other-name.blend");
    auto linked = eng.link_scene(id, scene, second.id);
    if (!c.linked) {
      // The refusal is an absent result, not a comparison that failed, and the working scene keeps
      // its bytes. A scene with a second name could still be changed through that other name.
      EXPECT_FALSE(linked.has_value());
      EXPECT_EQ(read_bytes(working), before);
      continue;
    }
    ASSERT_TRUE(linked.has_value());
    // Two results are checked in turn: the outer one says that the link was made, and the inner
    // one that the comparison could be carried out. Only then does its value say whether the scene
    // matches the revision.
    ASSERT_OK(linked->holds);
    EXPECT_EQ(*linked->holds, c.holds);
    // Same device and inode, so the scene was linked into place and not copied.
    EXPECT_TRUE(fs::equivalent(scene, working));
    ASSERT_NE(linked->replaced, nullptr);
    if (c.working == Working::missing) {
      // With no working scene to replace, the hold object still exists, but its descriptor is -1.
      EXPECT_EQ(linked->replaced->fd(), -1);
    } else {
      // The buffer is one byte longer than expected, so a held file with extra bytes would show up
      // as a larger read count. It is cut back before the contents are compared.
      std::string held(before.size() + 1, '\0');
      EXPECT_EQ(::pread(linked->replaced->fd(), held.data(), held.size(), 0), static_cast<ssize_t>(before.size()));
      held.resize(before.size());
      EXPECT_TRUE(held == before) << "the replaced working scene is held open";
    }
    // No temporary name may be left in the scratch folder, whether the scene matched the revision
    // or not.
    EXPECT_TRUE(entries(paths::tmp_dir(eng.root())).empty());
  }
}

// A process killed while the library wrote a commit's records back can leave
// the branch head ahead of the working copy's revision (made here by moving
// the working copy back). Commits go on from the working copy's revision,
// which the history shows, instead of being refused from then on.
TEST(CheckpointCommit, CommitsGoOnWhenTheBranchHeadAndTheWorkingCopyCameApart) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/apart.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/apart.blend", std::nullopt));
  const auto c1 = commit(eng, id, "one", CheckpointKind::turn, "first");
  (void)commit(eng, id, "two", CheckpointKind::turn, "second");
  // Takes the working copy back to the first checkpoint while the branch head stays at the second,
  // the state in which the two have come apart.
  ASSERT_OK(sync_revision(eng, id, c1.id));
  const auto c3 = commit(eng, id, "three", CheckpointKind::turn, "third");
  ASSERT_FALSE(c3.id.empty());
  const auto c4 = commit(eng, id, "four", CheckpointKind::turn, "fourth");
  ASSERT_FALSE(c4.id.empty());
  auto list = eng.history_checkpoints(id);
  ASSERT_OK(list);
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  // The list follows the line of the working copy: first, third, fourth. The second checkpoint
  // lies on the line that was left and is not shown, while both later commits were accepted.
  EXPECT_EQ(ids, (std::vector<std::string>{c1.id, c3.id, c4.id}));
  for (const auto& [cid, scene] : {std::pair{c3.id, "three"}, std::pair{c4.id, "four"}}) {
    auto stored = scene_at_revision(eng, id, cid);
    ASSERT_OK(stored);
    EXPECT_EQ(*stored, scene);
  }
}

// A store that names no head while the project's own records name
// checkpoints lost its head record: the history says so instead of listing
// nothing, and no commit starts a new root over the lost ones. Ids the
// project obliterated name nothing.
TEST(CheckpointCommit, NoHeadWhileTheProjectNamesCheckpointsIsRefused) {
  const std::string cid(64, 'c');
  struct Case {
    std::string name;
    std::string file;  // relative to the project folder
    std::string bytes;
    bool refused;
  } cases[] = {
      {"content hash", "content-hashes.json", "{\"" + cid + "\": \"" + std::string(64, 'a') + "\"}", true},
      {"label", "labels.json", "{\"" + cid + "\": \"kept\"}", true},
      {"scene graph", "graphs/" + cid + ".json", "{}", true},
      {"obliterated", "obliterated.json", "[\"" + cid + "\"]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    VornEngine eng(dir.path());
    const std::string id = project_id("/scenes/lost.blend");
    ASSERT_OK(eng.ensure_repo(id, "/scenes/lost.blend", std::nullopt));
    // The id has to be recorded somewhere besides the obliterated list. Otherwise nothing would
    // name a checkpoint, and the case would pass without showing that obliterated ids are taken
    // out of the count.
    if (c.name == "obliterated") put(paths::content_hashes_path(dir.path(), id), "{\"" + cid + "\": \"x\"}");
    put(paths::project_dir(dir.path(), id) / c.file, c.bytes);
    // The record's file is the bucket of the record index that holds it.
    const auto head_file = eng.record_file(id, VornEngine::StoreRecord::branch_head);
    ASSERT_TRUE(head_file);
    // A record's path is the store folder, index, a group folder and then the bucket file, so two
    // steps up from the bucket file lead to the index folder.
    EXPECT_EQ(head_file->parent_path().parent_path(), eng.vorn_dir(id) / "mutable" / "index");
    EXPECT_TRUE(head_file->filename().string().starts_with("index_")) << *head_file;
    // The whole sentence is compared, with the bucket file's path and the project folder, because
    // a user needs both to find what was lost. The count is 1 in each refused case, since each one
    // records the same single id.
    const std::string refusal = fmt::format(
        "The checkpoint store of this scene lost its head record, which holds the newest checkpoint id (the branch "
        "head record in {} is missing or damaged), while 1 checkpoint is recorded in {}; nothing was written, so "
        "that no checkpoint is hidden or cut off from the history",
        head_file->string(), paths::project_dir(dir.path(), id).string());

    // No commit was made, so the store really names no head. Listing, raw history and committing
    // each have to notice this for themselves, and all three are called before the case's result
    // is looked at.
    auto list = eng.history_checkpoints(id);
    auto listed = eng.history(id);
    const fs::path source = dir / "source.blend";
    put(source, "scene");
    auto committed = eng.commit_scene(id, source, "turn 1: \"p\"");
    if (!c.refused) {
      ASSERT_OK(list);
      EXPECT_TRUE(list->empty());
      ASSERT_OK(committed);
      continue;
    }
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text(), refusal);
    ASSERT_FALSE(listed);
    // The raw history carries the prefix of an I/O error, while the listing and the commit give
    // the refusal's sentence alone.
    EXPECT_EQ(listed.error().text(), "io error: " + refusal);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().text(), refusal);
    EXPECT_FALSE(fs::exists(eng.repo_scene_path(id))) << "nothing was written";
    // latest_revision does not refuse: it succeeds with no revision. A caller that asks only for
    // the head cannot tell a lost head record from a new store by this answer.
    auto latest = eng.latest_revision(id);
    ASSERT_OK(latest);
    EXPECT_FALSE(latest->has_value());
  }
}

// The constructor takes a path and does not report a failure; the result of the hash or its read
// error comes out of get. That lets a caller start the hash, do other work and deal with the error
// when it needs the result.
TEST(CheckpointCommit, ABackgroundHashGivesTheFileHashOrItsReadError) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "scene.blend";
  const std::string bytes(200'000, 'q');
  put(file, bytes);
  BackgroundHash present(file);
  BackgroundHash missing(dir.path() / "none.blend");
  EXPECT_EQ(present.get(), sha256_of(bytes));
  auto failed = missing.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
  { BackgroundHash untaken(file); }  // stops and lets go of the file without being asked
  // The file hashes as before, after an object on it was destroyed without its result being asked
  // for.
  EXPECT_EQ(sha256_file(file), sha256_of(bytes));
}

// Files around the read-ahead's block size and its ring of blocks, hashed
// as one piece of memory hashes them; the descriptor's offset is left alone.
TEST(CheckpointCommit, AnOpenFileHashCoversEveryBlockOnce) {
  constexpr std::size_t kBlock = 1 << 20;
  const struct {
    const char* name;
    std::size_t size;
  } cases[] = {
      {"empty", 0},
      {"one byte", 1},
      {"a block short of a byte", kBlock - 1},
      {"one block", kBlock},
      {"a block and a byte", kBlock + 1},
      {"more blocks than the ring holds", 9 * kBlock + 7},
      {"whole blocks past the ring", 12 * kBlock},
  };
  test_support::TempDir dir;
  std::string bytes(12 * kBlock + 7, '\0');
  // Pseudo-random content makes the blocks differ, so a block skipped, repeated or taken out of
  // order changes the hash. With uniform bytes, two swapped blocks would go unnoticed. The state
  // must not be zero, because these shifts and xors would keep it at zero.
  std::uint64_t state = 88172645463325252ull;
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  // Keeps the processors this thread was given, so they can be restored at the end.
  cpu_set_t given;
  CPU_ZERO(&given);
  ASSERT_EQ(::sched_getaffinity(0, sizeof given, &given), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first processor the thread is allowed to use. Processor 0 may lie outside the
  // allowed set, as in a container with limited processors.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &given)) {
      CPU_SET(cpu, &one);
      break;
    }
  // With one processor the hash reads every block itself.
  for (const bool alone : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (alone ? " on one processor" : ""));
      // Applied to the calling thread, and inherited by threads started from it afterwards, so it
      // has to come before the hash calls. It is set again for each case, either to the one
      // processor or back to all of them.
      ASSERT_EQ(::sched_setaffinity(0, sizeof(cpu_set_t), alone ? &one : &given), 0);
      const std::string_view content(bytes.data(), c.size);
      const fs::path file = dir.path() / "scene.blend";
      put(file, content);
      EXPECT_EQ(sha256_file(file), sha256_of(content));
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // The offset is put in the middle of the file. A hash that read from the current offset
      // would miss the first half, and one that moved the offset would be caught by the check
      // after it.
      ASSERT_EQ(::lseek(fd, static_cast<off_t>(c.size / 2), SEEK_SET), static_cast<off_t>(c.size / 2));
      auto digest = sha256_open_file(fd);
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(c.size / 2));
      ::close(fd);
      ASSERT_TRUE(digest.has_value()) << digest.error().message();
      EXPECT_EQ(digest->hex, sha256_of(content));
      // The byte count comes from the same pass as the hash, so a caller can compare it with the
      // size it expects without asking the file system again.
      EXPECT_EQ(digest->bytes, c.size);
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof given, &given), 0);
}

// The two ways to get no digest carry different codes, so a caller can tell its own stop from a
// file that failed to read.
TEST(CheckpointCommit, AStoppedOrUnreadableFileGivesNoHash) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "scene.blend";
  put(file, std::string(3 << 20, 'q'));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::stop_source stop;
  // The stop is requested before the call, so the result does not depend on how fast the three
  // mebibytes are read.
  stop.request_stop();
  auto stopped = sha256_open_file(fd, stop.get_token());
  ::close(fd);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), std::errc::operation_canceled);
  // A folder opens but cannot be read.
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  auto unreadable = sha256_open_file(folder);
  ::close(folder);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), std::errc::is_a_directory);
}

// A hash taken as the store writes a file covers the last pass of a write
// that ended whole, and only while the file shows what the store left: a
// file the store wrote again from nothing is hashed from its first byte.
TEST(CheckpointCommit, AHashAsWrittenIsOfTheLastWholePassOfTheFileTheStoreLeft) {
  // What happens around the store's last pass: nothing, a write that failed, bytes appended after
  // the store left the file, or a rewrite after the hash was found to cover it. The first three
  // are settled by left_at, the last one only by get.
  enum class After { nothing, failed, appended, rewritten_once_covered };
  struct Case {
    const char* name;
    After after;
    bool left;
    std::optional<std::errc> error;  // of the hash, once covered
  };
  const Case cases[] = {
      {"written again from nothing", After::nothing, true, std::nullopt},
      {"the write failed", After::failed, false, std::nullopt},
      {"appended to once the store left it", After::appended, false, std::nullopt},
      {"rewritten once covered", After::rewritten_once_covered, true, std::errc::resource_unavailable_try_again},
  };
  // The first content is what the file holds when the write starts. Its bytes must not find their
  // way into the final hash.
  const std::string first(3u << 20, 'a');
  // Longer, and not of whole mebibytes: the last block read back is short.
  std::string second((3u << 20) + 12345, 'b');
  second[12345] = 'x';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path file = dir.path() / "scene.blend";
    put(file, first);
    // Made before the write, because it registers a watcher for this path that the writing side
    // looks up. The test then plays the store's part and calls that watcher itself.
    HashAsWritten as_written(file);
    auto watcher = vorn_storage::write_watch::watcher_of(file);
    ASSERT_NE(watcher, nullptr);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A first pass that reports one mebibyte and is then given up. The second started call below
    // means the file is written again from nothing, so whatever was hashed up to there has to be
    // dropped.
    watcher->started(fd, first.size());
    watcher->written(1u << 20);
    ASSERT_EQ(::pwrite(fd, second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
    watcher->started(fd, second.size());
    // The counts are totals since the pass started, not the sizes of single writes: first 2 MiB,
    // then the full size. The bytes are in the file before they are reported, since the follower
    // may read them back as soon as it is told.
    watcher->written(2u << 20);
    watcher->written(second.size());
    // False means that the write did not end whole, so the hash may not be used even though all
    // the bytes were reported.
    watcher->ended(c.after != After::failed);
    ::close(fd);
    as_written.stop_watching();
    // After stop_watching the path has no watcher, so later writes to the file go unreported. That
    // is why left_at has to examine the file itself to notice the appended bytes.
    EXPECT_EQ(vorn_storage::write_watch::watcher_of(file), nullptr);
    if (c.after == After::appended) std::ofstream(file, std::ios::binary | std::ios::app) << "more";
    EXPECT_EQ(as_written.left_at(file), c.left);
    if (!c.left) continue;
    ASSERT_TRUE(as_written.covers(file));
    EXPECT_FALSE(as_written.covers(dir.path() / "missing.blend"));
    if (c.after == After::rewritten_once_covered) {
      // The new content has the same size, so the size alone cannot give the rewrite away.
      put(file, std::string(second.size(), 'c'));
      // Sets both file times to a fixed value far from that of the write, so the change shows even
      // where the file system's clock is too coarse to tell two quick writes apart.
      const timespec later[2] = {{2'000'000'000, 0}, {2'000'000'000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
    }
    auto& recorder = fakes::ReportRecorder::get();
    recorder.clear();
    auto hash = as_written.get();
    if (c.error) {
      ASSERT_FALSE(hash.has_value());
      // The caller gets a code that means try again, not the hash of either content: the file no
      // longer is what was followed.
      EXPECT_EQ(hash.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(hash.has_value()) << hash.error().message();
    EXPECT_EQ(*hash, sha256_of(second));
    // Taken as the bytes were told written, not by reading the file whole at the end.
    const auto lines = recorder.targeted_log_lines();
    // A correct hash alone would not show how it was made, since hashing the whole file afterwards
    // gives the same value. That fallback logs this line, so its absence shows that the bytes were
    // followed.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "DEBUG app_lib::core::checkpoints::vorn::engine [checkpoints] " + file.string() +
                             " was not followed as it was written; hashing it whole"),
              0);
  }
}

// Prunes five turns to three. The oldest two go, while the pre-restore copy stays with its target
// t3. It shares its content with the pruned t1, so removing t1 must not take the shared bytes out
// of the store.
TEST(CheckpointRetention, KeepsTheNewestAndContentAStayingCheckpointShares) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/retention.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/retention.blend", std::nullopt));
  const auto t1 = commit(eng, id, "scene A", CheckpointKind::turn, "t1");
  const auto t2 = commit(eng, id, "scene B", CheckpointKind::turn, "t2");
  const auto t3 = commit(eng, id, "scene C", CheckpointKind::turn, "t3");
  // The scene of t1 restored over t3: the pre-restore copy shares t1's content.
  const auto pre = commit(eng, id, "scene A", CheckpointKind::pre_restore, "Before restoring to " + t3.id);
  const auto t4 = commit(eng, id, "scene D", CheckpointKind::turn, "t4");
  const auto t5 = commit(eng, id, "scene E", CheckpointKind::turn, "t5");
  // A thumbnail and a label are given to a checkpoint that will be pruned, and a second label to
  // one that stays, to show that the prune cleans the side files for its victims alone.
  put(paths::thumb_path(dir.path(), id, t1.id), "png");
  ASSERT_OK(write_json_atomic(eng.labels_path(id), nlohmann::ordered_json{{t1.id, "L1"}, {t5.id, "L5"}}));

  auto pruned = eng.prune_to_keep(id, 3);
  ASSERT_OK(pruned);
  EXPECT_EQ(pruned->removed, 2u);

  auto list = eng.history_checkpoints(id);
  ASSERT_OK(list);
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{t3.id, pre.id, t4.id, t5.id}));
  auto recorded = eng.read_obliterated(id);
  ASSERT_OK(recorded);
  EXPECT_EQ(*recorded, (std::set<std::string>{t1.id, t2.id}));
  EXPECT_FALSE(fs::exists(paths::thumb_path(dir.path(), id, t1.id)));
  EXPECT_EQ(eng.read_checkpoint_labels(id).value_or(std::map<std::string, std::string>{}),
            (std::map<std::string, std::string>{{t5.id, "L5"}}));

  // Every checkpoint that stays reads back byte for byte, the shared one too.
  const std::vector<std::pair<CommittedRevision, std::string>> staying = {
      {t3, "scene C"}, {pre, "scene A"}, {t4, "scene D"}, {t5, "scene E"}};
  for (const auto& [rev, bytes] : staying) {
    auto scene = scene_at_revision(eng, id, rev.id);
    ASSERT_OK(scene) << rev.id;
    EXPECT_EQ(*scene, bytes);
  }
  // t2's content was not shared: it is gone from the store.
  EXPECT_FALSE(scene_at_revision(eng, id, t2.id).has_value());

  // Nothing more to prune: no collection, nothing removed.
  auto again = eng.prune_to_keep(id, 3);
  ASSERT_OK(again);
  EXPECT_EQ(again->removed, 0u);
  // The count passed to prune_to_keep is not stored as the project's retention, which still reads
  // as the default.
  EXPECT_EQ(eng.get_retention(id).value_or(0), kDefaultRetention);
}

// A project record found damaged over a store that reads is written again
// from the scene path: the history stays where it is, the damaged copy is
// kept, and no prune runs, whatever keep it is asked for, until the user
// sets a retention again.
TEST(CheckpointRetention, ARewrittenProjectFilePrunesNothingUntilARetentionIsSet) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string scene = "/scenes/rewritten.blend";
  const std::string id = project_id(scene);
  ASSERT_OK(eng.ensure_repo(id, scene, std::nullopt));
  const auto t1 = commit(eng, id, "scene A", CheckpointKind::turn, "t1");
  const auto t2 = commit(eng, id, "scene B", CheckpointKind::turn, "t2");
  const auto t3 = commit(eng, id, "scene C", CheckpointKind::turn, "t3");
  const fs::path meta = paths::project_meta_path(dir.path(), id);
  // Cut-off JSON over a store that is in order. The scene path in the next call matches the
  // project id, which is what allows the record to be written again.
  put(meta, "{\"project_id\":");

  ASSERT_OK(eng.ensure_repo(id, scene, std::string("4.2.0")));
  EXPECT_FALSE(fs::exists(paths::quarantine_dir(dir.path())));
  EXPECT_EQ(read_bytes(paths::append_suffix(meta, ".damaged")), "{\"project_id\":");
  auto loaded = eng.load_project_meta(id);
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->blend_path, scene);
  EXPECT_EQ(loaded->blender_version, std::optional<std::string>("4.2.0"));
  EXPECT_FALSE(loaded->retention_keep);
  // The recovery mark is what holds back the prune. The user's retention was lost with the damaged
  // record, and pruning to another value could remove checkpoints the user meant to keep.
  EXPECT_TRUE(loaded->recovered_at);

  auto held = eng.prune_to_keep(id, 1);
  ASSERT_OK(held);
  // Asked to keep one of three turns, a prune would normally remove two. The hold makes it a
  // successful call that removes nothing.
  EXPECT_EQ(held->removed, 0u);
  auto list = eng.history_checkpoints(id);
  ASSERT_OK(list);
  EXPECT_EQ(list->size(), 3u);
  // Three turns are within the default retention: the hold ended, and the
  // default retention now applies.
  auto ended = eng.load_project_meta(id);
  ASSERT_OK(ended);
  EXPECT_FALSE(ended->recovered_at);
  EXPECT_FALSE(ended->retention_keep);
  loaded = ended;

  // Setting a retention in the record lets the next prune do its work: with one turn kept out of
  // three, the two oldest go.
  loaded->retention_keep = 1;
  ASSERT_OK(write_json_atomic(meta, loaded->to_json()));
  auto pruned = eng.prune_to_keep(id, 1);
  ASSERT_OK(pruned);
  EXPECT_EQ(pruned->removed, 2u);
  auto recorded = eng.read_obliterated(id);
  ASSERT_OK(recorded);
  EXPECT_EQ(*recorded, (std::set<std::string>{t1.id, t2.id}));
  EXPECT_NE(t3.id, t1.id);
}

// A try known only by its own commit (its capture records it in
// variations.json after the prune its snapshot runs) is no turn: the prune
// keeps every turn the retention keeps, and the try goes with its base.
TEST(CheckpointRetention, ATryRecordedOnlyInItsCommitIsNoTurn) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/try.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/try.blend", std::nullopt));
  const auto t1 = commit(eng, id, "scene A", CheckpointKind::turn, "t1");
  const auto t2 = commit(eng, id, "scene B", CheckpointKind::turn, "t2");
  const auto t3 = commit(eng, id, "scene C", CheckpointKind::turn, "t3");
  const VariationTag tag{.set_id = "0123456789abcdef01234567", .set_label = "roof", .base_id = t1.id};
  auto message = commit_message(CheckpointKind::turn, "Red", std::nullopt, std::nullopt, 4, "ts", tag);
  ASSERT_OK(message);
  EXPECT_NE(message->find("\"variation_set\":\"0123456789abcdef01234567\""), std::string::npos) << *message;
  put(eng.root() / "source.blend", "scene red");
  // Committed directly, because the commit helper has no parameter for the variation tag.
  auto tried = eng.commit_scene(id, eng.root() / "source.blend", *message);
  ASSERT_OK(tried);
  auto listed = eng.history_checkpoints(id);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 4u);
  ASSERT_TRUE(listed->back().variation);
  EXPECT_EQ(listed->back().variation->set_id, tag.set_id);
  EXPECT_EQ(listed->back().variation->set_label, "roof");
  EXPECT_EQ(listed->back().variation->base_id, t1.id);
  EXPECT_EQ(listed->back().to_json()["kind"], "turn") << "answered as before";
  EXPECT_FALSE(listed->back().to_json().contains("variation"));

  auto kept = eng.prune_to_keep(id, 3);
  ASSERT_OK(kept);
  // Four checkpoints are listed, but the tag in its commit keeps the try out of the count of
  // turns. Counted as a turn, it would have pushed t1 out here.
  EXPECT_EQ(kept->removed, 0u) << "three turns at a retention of three, and the try";
  const auto t4 = commit(eng, id, "scene D", CheckpointKind::turn, "t4");
  auto pruned = eng.prune_to_keep(id, 3);
  ASSERT_OK(pruned);
  // The fourth turn makes t1 the one too many. The try names t1 as its base and goes with it, so
  // one turn over the limit removes two checkpoints.
  EXPECT_EQ(pruned->removed, 2u) << "the oldest turn, and the try on it";
  auto after = eng.history_checkpoints(id);
  ASSERT_OK(after);
  std::vector<std::string> ids;
  for (const auto& c : *after) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{t2.id, t3.id, t4.id}));
}

// A hidden checkpoint whose content a stopped prune left, and which cannot
// be read now (here the store holds no such revision at all): the prune
// removes what it can and keeps that one listed in pruning.json, and the
// next prune tries it again, saying so each time.
TEST(CheckpointRetention, AVictimThatCouldNotBeReadStaysListedForTheNextPrune) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/unread.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/unread.blend", std::nullopt));
  const auto t1 = commit(eng, id, "scene A", CheckpointKind::turn, "t1");
  const auto t2 = commit(eng, id, "scene B", CheckpointKind::turn, "t2");
  const auto t3 = commit(eng, id, "scene C", CheckpointKind::turn, "t3");
  const std::string unread(64, 'a');
  const fs::path pending = paths::project_dir(dir.path(), id) / "pruning.json";
  // The id is put in both records: hidden in obliterated.json and listed as unfinished in
  // pruning.json. Together they give the state a prune leaves when it stops after hiding a
  // checkpoint and before removing its content.
  ASSERT_OK(write_json_atomic(eng.obliterated_path(id), nlohmann::ordered_json::array({unread})));
  ASSERT_OK(write_json_atomic(pending, nlohmann::ordered_json::array({unread})));
  const std::string told = "[checkpoints] the content of pruned checkpoint " + unread + " could not all be read";
  const auto told_count = [&] {
    const auto lines = fakes::ReportRecorder::get().targeted_log_lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with("WARN app_lib::core::checkpoints::vorn::engine ") && l.find(told) != std::string::npos;
    });
  };

  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  auto pruned = eng.prune_to_keep(id, 2);
  ASSERT_OK(pruned);
  // One of three turns is over the limit of two. The unreadable id is not part of the count,
  // because it was hidden before this prune ran.
  EXPECT_EQ(pruned->removed, 1u);
  EXPECT_EQ(json::parse(read_bytes(pending)), json::array({unread})) << "the turn pruned now is not listed";
  EXPECT_EQ(told_count(), 1);
  auto listed = eng.history_checkpoints(id);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->front().id, t2.id);
  EXPECT_EQ(listed->back().id, t3.id);
  EXPECT_FALSE(scene_at_revision(eng, id, t1.id)) << "the pruned turn's content went";

  // The recorder is cleared between the prunes, so the count below covers the second one alone and
  // shows that it tried the victim again.
  recorder.clear();
  auto again = eng.prune_to_keep(id, 2);
  ASSERT_OK(again);
  EXPECT_EQ(again->removed, 0u);
  EXPECT_EQ(told_count(), 1) << "tried again";
  EXPECT_EQ(json::parse(read_bytes(pending)), json::array({unread}));
  auto still = eng.history_checkpoints(id);
  ASSERT_OK(still);
  EXPECT_EQ(still->size(), 2u);
}

// More turns than the default retention keeps: the hold stays, and the
// record keeps its mark.
TEST(CheckpointRetention, ARewrittenProjectFileAboveTheDefaultRetentionStaysHeld) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string scene = "/scenes/held.blend";
  const std::string id = project_id(scene);
  ASSERT_OK(eng.ensure_repo(id, scene, std::nullopt));
  for (std::uint64_t i = 1; i <= kDefaultRetention + 1; ++i)
    commit(eng, id, "scene " + std::to_string(i), CheckpointKind::turn, "t" + std::to_string(i));
  put(paths::project_meta_path(dir.path(), id), "{\"project_id\":");
  ASSERT_OK(eng.ensure_repo(id, scene, std::nullopt));
  // One turn more than the default is present, so without the hold this call would remove one.
  // Compare the test with three turns, where the same situation ends the hold because the default
  // retention would remove nothing.
  auto held = eng.prune_to_keep(id, kDefaultRetention);
  ASSERT_OK(held);
  EXPECT_EQ(held->removed, 0u);
  auto meta = eng.load_project_meta(id);
  ASSERT_OK(meta);
  EXPECT_TRUE(meta->recovered_at);
  auto list = eng.history_checkpoints(id);
  ASSERT_OK(list);
  EXPECT_EQ(list->size(), kDefaultRetention + 1);
}

// Builds a chain of dependents on the oldest turn: a variation of it, a copy made before restoring
// to it, a copy made before restoring to that copy, and one more. Following a single level would
// leave the last two behind with no target.
TEST(CheckpointRetention, DependentsOfPrunedTurnsGoWithThemAtAnyDepth) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/dependents.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/dependents.blend", std::nullopt));
  const auto t1 = commit(eng, id, "one", CheckpointKind::turn, "t1");
  const auto var = commit(eng, id, "variation of one", CheckpointKind::turn, "v");
  const auto pre = commit(eng, id, "before going to one", CheckpointKind::pre_restore, "Before restoring to " + t1.id);
  const auto second = commit(eng, id, "before going to pre", CheckpointKind::pre_restore,
                             "Before restoring to " + pre.id);  // a dependent of a dependent
  const auto third = commit(eng, id, "before going to second", CheckpointKind::pre_restore,
                            "Before restoring to " + second.id);  // and of that one
  const auto t2 = commit(eng, id, "two", CheckpointKind::turn, "t2");
  const auto t3 = commit(eng, id, "three", CheckpointKind::turn, "t3");
  Variations vars;
  // This record is what makes the second commit a variation of t1. Its commit message has the kind
  // turn and no tag, so without the record it would count as a turn of its own.
  vars.checkpoints[var.id] =
      VariationRecord{.set_id = "s", .set_label = "L", .name = "n", .base_id = t1.id, .role = "variation"};
  vars.sets["s"] = VariationSetState{.resolved = true, .kept_id = var.id};
  ASSERT_OK(write_json_atomic(eng.variations_path(id), vars.to_json()));

  // Keeping one turn leaves t3. The victims are t1 with its four dependents, which makes five, and
  // t2 as the sixth.
  auto pruned = eng.prune_to_keep(id, 0);  // 0 keeps one, like 1
  ASSERT_OK(pruned);
  EXPECT_EQ(pruned->removed, 6u);  // t1, its variation and its three pre-restores, then t2
  auto list = eng.history_checkpoints(id);
  ASSERT_OK(list);
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{t3.id}));
  EXPECT_EQ(eng.read_obliterated(id).value_or(std::set<std::string>{}),
            (std::set<std::string>{t1.id, var.id, pre.id, second.id, third.id, t2.id}));
  auto left = eng.read_variations(id);
  ASSERT_OK(left);
  EXPECT_TRUE(left->checkpoints.empty());
  EXPECT_TRUE(left->sets.empty());  // its last record went, so the set went
}

// A store pruned by a program that followed one level of dependents keeps a
// copy of a copy whose checkpoint is gone: the next prune removes it, and a
// copy kept for a turn that stays stays, with the copy kept for that copy.
TEST(CheckpointRetention, ACopyKeptForACheckpointAnEarlierPruneRemovedGoesAtTheNext) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/left.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/left.blend", std::nullopt));
  const auto t1 = commit(eng, id, "one", CheckpointKind::turn, "t1");
  const auto pre = commit(eng, id, "before one", CheckpointKind::pre_restore, "Before restoring to " + t1.id);
  const auto left = commit(eng, id, "before pre", CheckpointKind::pre_restore, "Before restoring to " + pre.id);
  const auto t2 = commit(eng, id, "two", CheckpointKind::turn, "t2");
  const auto kept = commit(eng, id, "before two", CheckpointKind::pre_restore, "Before restoring to " + t2.id);
  const auto kept2 = commit(eng, id, "before kept", CheckpointKind::pre_restore, "Before restoring to " + kept.id);
  const auto t3 = commit(eng, id, "three", CheckpointKind::turn, "t3");
  // What the earlier prune of t1 left: t1 and its copy hidden, the copy of
  // the copy still listed.
  ASSERT_OK(write_json_atomic(eng.obliterated_path(id), nlohmann::ordered_json::array({t1.id, pre.id})));

  // Two turns are still listed and two are kept, so no turn is over the limit. The one removal is
  // the copy whose target was hidden earlier, which shows that dependents of hidden checkpoints
  // are looked for even when no turn has to go.
  auto pruned = eng.prune_to_keep(id, 2);
  ASSERT_OK(pruned);
  EXPECT_EQ(pruned->removed, 1u);
  auto list = eng.history_checkpoints(id);
  ASSERT_OK(list);
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  // The copy made for t2 and the copy made for that copy both stay, because their chain ends at a
  // turn that is kept.
  EXPECT_EQ(ids, (std::vector<std::string>{t2.id, kept.id, kept2.id, t3.id}));
  EXPECT_FALSE(scene_at_revision(eng, id, left.id)) << "its content went";
  auto again = eng.prune_to_keep(id, 2);
  ASSERT_OK(again);
  EXPECT_EQ(again->removed, 0u);
}

// The record beside obliterated.json lets the history stop at the oldest
// checkpoint a prune left. Whatever that record says, and however many
// commits came after it, the history lists what a walk of every revision
// lists, and obliterated.json still names every pruned checkpoint.
TEST(CheckpointRetention, TheHistoryListsTheSameWhateverTheRecordOfThePrunedRevisionsSays) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& record, const std::string& other_id)> change;
    int commits_after = 0;
  };
  // Each case changes the record after the prunes, except the first, which leaves it as written,
  // and the last, which adds 40 commits instead. In the case of another revision the number no
  // longer matches the id, and the text cut to 9 bytes does not parse.
  const std::vector<Case> cases{
      {"as the prune wrote it", [](const fs::path&, const std::string&) {}},
      {"missing", [](const fs::path& r, const std::string&) { fs::remove(r); }},
      {"naming another revision",
       [](const fs::path& r, const std::string& other) {
         auto v = nlohmann::ordered_json::parse(read_bytes(r));
         v["first"] = other;
         put(r, v.dump());
       }},
      {"a floor above the head",
       [](const fs::path& r, const std::string&) {
         auto v = nlohmann::ordered_json::parse(read_bytes(r));
         v["below"] = 1000;
         v["head"] = 1000;
         put(r, v.dump());
       }},
      {"cut short", [](const fs::path& r, const std::string&) { put(r, read_bytes(r).substr(0, 9)); }},
      {"more commits since than it covers", [](const fs::path&, const std::string&) {}, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    VornEngine eng(dir.path());
    const std::string id = project_id("/scenes/floor.blend");
    ASSERT_OK(eng.ensure_repo(id, "/scenes/floor.blend", std::nullopt));
    std::vector<CommittedRevision> turns;
    // A prune after each of twelve turns, keeping three, removes turns 1 to 9 over time. Counted
    // from zero, turns[9] is the oldest one left and turns[11] is the head.
    for (int i = 1; i <= 12; ++i) {
      turns.push_back(commit(eng, id, "scene " + std::to_string(i), CheckpointKind::turn, "t" + std::to_string(i)));
      ASSERT_OK(eng.prune_to_keep(id, 3));
    }
    const fs::path record = paths::project_dir(dir.path(), id) / "obliterated-below.json";
    auto written = nlohmann::json::parse(read_bytes(record));
    // The record names the number and id of the oldest checkpoint left, and the head's number at
    // the time of the prune. Below that number every revision is pruned, which is what lets a
    // listing stop there.
    EXPECT_EQ(written,
              (nlohmann::json{{"below", turns[9].number}, {"first", turns[9].id}, {"head", turns[11].number}}));
    // The added commits are copies tied to the newest turn. They move the head away from the one
    // the record names while the first three entries of the listing stay the same.
    for (int i = 1; i <= c.commits_after; ++i)
      commit(eng, id, "copy " + std::to_string(i), CheckpointKind::pre_restore,
             "Before restoring to " + turns.back().id);
    c.change(record, turns[10].id);
    auto listed = eng.history_checkpoints(id);
    ASSERT_OK(listed);
    std::vector<std::string> ids;
    for (const auto& cp : *listed) ids.push_back(cp.id);
    EXPECT_EQ(ids.size(), 3u + static_cast<std::size_t>(c.commits_after));
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3),
              (std::vector<std::string>{turns[9].id, turns[10].id, turns[11].id}));
    // What a walk of every revision lists.
    fs::remove(record);
    // With the record gone the listing has to walk every revision. Its result is the reference
    // that the shortened listing is compared with.
    auto whole = eng.history_checkpoints(id);
    ASSERT_OK(whole);
    std::vector<std::string> whole_ids;
    for (const auto& cp : *whole) whole_ids.push_back(cp.id);
    EXPECT_EQ(ids, whole_ids);
    std::set<std::string> pruned;
    for (int i = 0; i < 9; ++i) pruned.insert(turns[static_cast<std::size_t>(i)].id);
    EXPECT_EQ(eng.read_obliterated(id).value_or(std::set<std::string>{}), pruned);
  }
}

// Right after a restore the head is the pre-restore checkpoint, a dependent
// of the turn it restored to. When retention drops that turn, the head would
// go with it as a dependent; it stays, and the other victims go.
TEST(CheckpointRetention, TheHeadStaysWhenItDependsOnAPrunedTurn) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/head.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/head.blend", std::nullopt));
  const auto t1 = commit(eng, id, "scene 1", CheckpointKind::turn, "t1");
  const auto t2 = commit(eng, id, "scene 2", CheckpointKind::turn, "t2");
  const auto t3 = commit(eng, id, "scene 3", CheckpointKind::turn, "t3");
  const auto t4 = commit(eng, id, "scene 4", CheckpointKind::turn, "t4");
  // The newest revision depends on the oldest turn, so the rule that dependents go with their turn
  // and the rule that the head stays pull in opposite directions.
  const auto head =
      commit(eng, id, "scene before the restore", CheckpointKind::pre_restore, "Before restoring to " + t1.id);
  auto latest = eng.latest_revision(id);
  ASSERT_OK(latest);
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->id, head.id);

  auto pruned = eng.prune_to_keep(id, 2);
  ASSERT_OK(pruned);
  // Keeping two turns makes t1 and t2 the victims. The head depends on t1 and would be the third,
  // but it is left out of the removal.
  EXPECT_EQ(pruned->removed, 2u);
  auto list = eng.history_checkpoints(id);
  ASSERT_OK(list);
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{t3.id, t4.id, head.id}));
  EXPECT_EQ(eng.read_obliterated(id).value_or(std::set<std::string>{}), (std::set<std::string>{t1.id, t2.id}));
  // Staying in the list is not enough: the head's content must still be there after the content of
  // its target was removed.
  auto scene = scene_at_revision(eng, id, head.id);
  ASSERT_OK(scene);
  EXPECT_EQ(*scene, "scene before the restore");
}

// A project that does not exist is an error of the call, while the state of an existing store is
// reported in the outcome. The two depths must give the same answer for a store in order.
TEST(CheckpointVerify, AHealthyStoreIsOkAndAMissingOneIsAnError) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/verify.blend");
  auto missing = eng.verify(id, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "io error: checkpoint project " + id + " not found");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/verify.blend", std::nullopt));
  commit(eng, id, "same", CheckpointKind::turn, "a");
  commit(eng, id, "other", CheckpointKind::turn, "b");
  for (bool deep : {true, false}) {
    auto outcome = eng.verify(id, deep);
    ASSERT_OK(outcome);
    EXPECT_EQ(outcome->to_json().dump(), R"({"ok":true,"healed":false,"unrecoverable":false,"detail":null})");
  }
}

// A bucket file set aside makes the store not ok without making it unrecoverable, and the answer
// returns to ok once the file is gone. The report gives the path twice: in a list for callers and
// in the text for the user.
TEST(CheckpointVerify, ABucketFileSetAsideIsNamed) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/aside.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/aside.blend", std::nullopt));
  commit(eng, id, "scene", CheckpointKind::turn, "a");
  // Buckets are written back after the commit returns. Without the flush the search below could
  // run before the files are on disk.
  ASSERT_OK(VornEngine::flush_vorn_runtime());
  // A copy left beside a bucket file, as the library leaves a corrupt one.
  std::vector<fs::path> buckets;
  for (const auto& e : fs::recursive_directory_iterator(eng.vorn_dir(id))) {
    // A bucket file has a name of 8 characters that starts with index_ and lies in a group folder
    // directly under a folder named index. The exact length keeps out names with a suffix, such as
    // the copy made below.
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.size() == 8 && name.starts_with("index_") &&
        e.path().parent_path().parent_path().filename() == "index")
      buckets.push_back(e.path());
  }
  ASSERT_FALSE(buckets.empty());
  std::sort(buckets.begin(), buckets.end());
  // The bucket file itself stays in place and only a copy gets the suffix, so no entry is lost:
  // the verify answers to the name alone.
  const std::string aside = buckets.front().string() + ".corrupt";
  fs::copy_file(buckets.front(), aside);
  auto outcome = eng.verify(id, true);
  ASSERT_OK(outcome);
  EXPECT_EQ(outcome->set_aside_buckets, std::vector<std::string>{aside});
  EXPECT_EQ(outcome->to_json().dump(),
            nlohmann::ordered_json({{"ok", false},
                                    {"healed", false},
                                    {"unrecoverable", false},
                                    {"detail",
                                     "A store index file is set aside as corrupt; its entries are "
                                     "unavailable until it is repaired and put back: " +
                                         aside}})
                .dump());
  fs::remove(aside);
  auto repaired = eng.verify(id, true);
  ASSERT_OK(repaired);
  EXPECT_TRUE(repaired->set_aside_buckets.empty());
  EXPECT_EQ(repaired->detail, std::nullopt);
  EXPECT_TRUE(repaired->ok);
}

// Bytes no compressor shrinks, so that they lie in the pack file as given.
std::string noise(std::size_t size, std::uint64_t seed) {
  // The same seed gives the same bytes, so a test can build a scene again to compare it, and
  // different seeds give scenes with no content in common. The high byte of each step is taken
  // because the low bits of such a sequence repeat after few steps.
  std::string out(size, '\0');
  for (auto& c : out) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(seed >> 56);
  }
  return out;
}

// Flips one byte where `marker` lies in the store's pack files; the file.
fs::path damage_where(const fs::path& dot_dir, const std::string& marker) {
  for (const auto& e : fs::recursive_directory_iterator(dot_dir)) {
    if (!e.is_regular_file() || e.path().parent_path().filename() != "pack") continue;
    std::fstream file(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    // The iterator reads through the stream's buffer and does not set the stream's end flag, so
    // the seek below works without clearing any state. That seek is also what a file stream needs
    // between reading and writing.
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    const std::size_t at = bytes.find(marker);
    if (at == std::string::npos) continue;
    file.seekp(static_cast<std::streamoff>(at));
    // The xor with a value other than zero is sure to change the byte. The file keeps its length,
    // so only a check of the content can find the damage. The marker must lie unbroken in the pack
    // file, which is why callers use scenes that do not compress.
    file.put(static_cast<char>(bytes[at] ^ 0x5a));
    return e.path();
  }
  // An empty path says that no pack file holds the marker. The caller asserts on this, since the
  // test would otherwise verify an undamaged store.
  return {};
}

// A damaged leaf deep in one checkpoint's content: the verify names that
// checkpoint and the pack file, moves nothing and leaves the other
// checkpoint restorable; restoring the damaged one names the file too.
TEST(CheckpointVerify, ADamagedLeafUnderACheckpointIsNamedAndTheOthersStay) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/leaf.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/leaf.blend", std::nullopt));
  const std::string first = noise(1 << 20, 1);
  const std::string second = noise(1 << 20, 2);
  const CommittedRevision a = commit(eng, id, first, CheckpointKind::turn, "a");
  const CommittedRevision b = commit(eng, id, second, CheckpointKind::turn, "b");
  ASSERT_OK(VornEngine::flush_vorn_runtime());
  // Verified before the damage as well, so that what is reported afterwards can come only from the
  // changed byte.
  auto clean = eng.verify(id, true);
  ASSERT_OK(clean);
  EXPECT_EQ(clean->to_json().dump(), R"({"ok":true,"healed":false,"unrecoverable":false,"detail":null})");

  // The marker is 64 bytes from the middle of the first scene. The second scene shares no content
  // with the first, so the damage touches one checkpoint alone.
  const fs::path pack = damage_where(eng.vorn_dir(id), first.substr(600000, 64));
  ASSERT_FALSE(pack.empty());
  auto outcome = eng.verify(id, true);
  ASSERT_OK(outcome);
  EXPECT_FALSE(outcome->ok);
  EXPECT_FALSE(outcome->unrecoverable);
  EXPECT_FALSE(outcome->healed);
  ASSERT_TRUE(outcome->detail);
  EXPECT_TRUE(outcome->detail->starts_with("1 checkpoint cannot be restored: " + a.id + " (fragment "))
      << *outcome->detail;
  EXPECT_NE(outcome->detail->find("hash mismatch"), std::string::npos) << *outcome->detail;
  EXPECT_NE(outcome->detail->find("(pack file " + pack.string() + ")"), std::string::npos) << *outcome->detail;
  // The undamaged checkpoint must not appear in the text, and its scene is read back in full
  // below.
  EXPECT_EQ(outcome->detail->find(b.id), std::string::npos) << *outcome->detail;
  EXPECT_TRUE(fs::is_directory(eng.vorn_dir(id)));

  auto intact = scene_at_revision(eng, id, b.id);
  ASSERT_OK(intact);
  EXPECT_EQ(*intact, second);
  // Healing dropped the damaged entry: the restore names where it is missing.
  auto lost = eng.write_scene_at(id, a.id, dir.path() / "lost.blend");
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().text().find("stored content damaged: fragment "), std::string::npos) << lost.error().text();
  EXPECT_NE(lost.error().text().find("is not in the store index (index file " + eng.vorn_dir(id).string()),
            std::string::npos)
      << lost.error().text();
  // The failed restore leaves no partial scene at the path the caller asked for.
  EXPECT_FALSE(fs::exists(dir.path() / "lost.blend"));
  // The answer stays until the content is stored again.
  auto again = eng.verify(id, true);
  ASSERT_OK(again);
  // The entry was dropped from the index by the first verify, so the second one reports the
  // content as not indexed, not as a hash mismatch. The store still counts as damaged, not as
  // healed.
  EXPECT_FALSE(again->ok);
  EXPECT_FALSE(again->unrecoverable);
  ASSERT_TRUE(again->detail);
  EXPECT_TRUE(again->detail->starts_with("1 checkpoint cannot be restored: " + a.id + " (fragment ")) << *again->detail;
  EXPECT_NE(again->detail->find("is not in the store index (index file "), std::string::npos) << *again->detail;
}

// Whichever pack file is lost, a next checkpoint whose stage fails names the
// file that lost what it read: the stage reads records of the checkpoint the
// scene stands on, which the library names only by their address. Each pack
// is lost in a copy of the store of its own.
TEST(CheckpointVerify, ALostPackThatFailsTheNextStageIsNamed) {
  test_support::TempDir dir;
  // The store is built once and then copied for each pack, so every loss is tried on the same
  // undamaged state.
  const fs::path kept = dir / "kept";
  const std::string id = project_id("/scenes/lost.blend");
  const std::string scene = noise(1 << 20, 3);
  {
    // The engine lives in its own block and its writes are flushed, so the folder is complete on
    // disk before it is listed and copied.
    VornEngine eng(kept);
    ASSERT_OK(eng.ensure_repo(id, "/scenes/lost.blend", std::nullopt));
    commit(eng, id, scene, CheckpointKind::turn, "a");
    ASSERT_OK(VornEngine::flush_vorn_runtime());
  }
  std::vector<fs::path> packs;
  // Empty pack files are left out, since removing one loses no content. Paths are kept relative to
  // the root, so they can be applied to each copy.
  for (const auto& e : fs::recursive_directory_iterator(kept))
    if (e.is_regular_file() && e.path().parent_path().filename() == "pack" && e.file_size() > 0)
      packs.push_back(fs::relative(e.path(), kept));
  std::sort(packs.begin(), packs.end());
  std::string changed = scene;
  // One changed byte makes the next scene differ from the stored one, so the stage has something
  // to do and has to read the stored content.
  changed[10] ^= 1;
  auto message = commit_message(CheckpointKind::turn, "b", std::nullopt, std::nullopt, 2, "2025-01-01T00:00:02+00:00");
  ASSERT_TRUE(message);
  int failed_stages = 0;
  for (std::size_t i = 0; i < packs.size(); ++i) {
    SCOPED_TRACE(packs[i].string());
    const fs::path root = dir / ("lost-" + std::to_string(i));
    fs::copy(kept, root, fs::copy_options::recursive);
    fs::remove(root / packs[i]);
    VornEngine eng(root);
    const fs::path source = root / "source.blend";
    put(source, changed);
    auto next = eng.commit_scene(id, source, *message);
    // Losing some packs does not stop the commit, or stops it in another operation. Those cases
    // are skipped, because this test is about failures of the stage.
    if (next || next.error().text().find("`file::stage`") == std::string::npos) continue;
    ++failed_stages;
    const std::string text = next.error().text();
    EXPECT_NE(text.find("stored content damaged: "), std::string::npos) << text;
    // A pack lies in the pack folder of its group, so two steps up give the group folder, where
    // the index file lies too. The slash at the end keeps a group whose name merely starts the
    // same from matching.
    EXPECT_NE(text.find((root / packs[i]).parent_path().parent_path().string() + "/"), std::string::npos) << text;
  }
  // Each pack may be skipped above, so without this count the test could pass with no failed stage
  // at all.
  EXPECT_GT(failed_stages, 0) << "no lost pack failed the stage: the case shows nothing";
}

}  // namespace
}  // namespace app_lib::core::checkpoints::vorn::engine

namespace app_lib::core::checkpoints::vorn::engine {
namespace {

// A full disk under the copy of an old scene reaches the user as the
// system's own "No space left on device", not as an I/O error of any kind,
// and the copy leaves nothing beside the user's file.
TEST(TemporarySyncCopy, AFullDiskIsToldAsSuch) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/full.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/full.blend", std::nullopt));
  const CommittedRevision first = commit(eng, id, "same", CheckpointKind::turn, "a");
  commit(eng, id, "other", CheckpointKind::turn, "b");
  // The anchor holds the target's scene, so the copy out is copied apart.
  const CommittedRevision anchor = commit(eng, id, "same", CheckpointKind::turn, "c");
  const fs::path out = dir.path() / "out.blend";
  // The commits' write-back runs on I/O threads after they return; it ends
  // before the hooks change under it.
  ASSERT_OK(VornEngine::flush_vorn_runtime());
  vorn_io::testing::FaultHooks hooks;
  // Fails just the opens that create a file whose name ends in .apart, with the code for a full
  // disk; every other open goes to the real call. The store itself goes on working, so the error
  // can come only from the copy.
  hooks.open = [](const char* path, int flags, mode_t mode) {
    if ((flags & O_CREAT) != 0 && std::string_view(path).ends_with(".apart")) {
      errno = ENOSPC;
      return -1;
    }
    return vorn_io::testing::FaultHooks::real().open(path, flags, mode);
  };
  auto copied = temporary_sync_copy(eng, id, first.id, anchor.id, out);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, TemporarySyncError::Kind::operation);
  EXPECT_EQ(copied.error().first.kind, VornError::Kind::io);
  // The system's code is compared as well as the text, so the failure can be told from other I/O
  // errors without reading the message.
  EXPECT_EQ(copied.error().first.io, std::error_code(ENOSPC, std::generic_category()));
  EXPECT_NE(copied.error().first.text().find("No space left on device"), std::string::npos)
      << copied.error().first.text();
  EXPECT_FALSE(fs::exists(dir.path() / "out.blend.apart"));
  // The copy's own write-back ends before the hooks it may meet go.
  ASSERT_OK(VornEngine::flush_vorn_runtime());
}

// A scratch name beside a scene fits a file name's 255 bytes whatever the
// scene is called, cuts no UTF-8 character in two, and tells two long names
// that share their first bytes apart.
TEST(ScratchBeside, EveryScratchNameFitsTheFileNameLimit) {
  struct Case {
    const char* name;
    std::string scene;
  };
  const std::string e_acute = "\xc3\xa9";  // two bytes
  // The lengths lie around the point where a suffix no longer fits: 235 bytes leave room for a
  // suffix of 20, and 255 bytes for none. In the last case the leading x shifts the two-byte
  // characters to odd offsets, so a cut at an even offset would fall inside one.
  const Case cases[] = {
      {"a short name", "scene.blend"},
      {"236 bytes", std::string(230, 's') + ".blend"},
      {"one that just fits", std::string(255 - 20, 'f')},
      {"244 bytes", std::string(238, 's') + ".blend"},
      {"255 bytes", std::string(249, 's') + ".blend"},
      {"255 bytes of two-byte characters and one more", "x" +
                                                            [&] {
                                                              std::string t;
                                                              for (int i = 0; i < 127; ++i) t += e_acute;
                                                              return t;
                                                            }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path scene = fs::path("/scenes") / c.scene;
    for (std::string_view suffix : {paths::kRestoreSuffix, paths::kVariationResetSuffix, std::string_view(".apart")}) {
      const fs::path scratch = paths::scratch_beside(scene, suffix);
      const std::string name = scratch.filename().string();
      EXPECT_EQ(scratch.parent_path(), scene.parent_path());
      EXPECT_LE(name.size(), 255u) << suffix;
      EXPECT_TRUE(name.ends_with(suffix));
      EXPECT_EQ(scratch, paths::scratch_beside(scene, suffix)) << "the same name every time";
      // A name that fits is the scene's name with the suffix added: scene.blend has 11 bytes and
      // .apart has 6, which gives scene.blend.apart. Only longer names are cut.
      if (c.scene.size() + suffix.size() <= 255) {
        EXPECT_EQ(name, c.scene + std::string(suffix));
        continue;
      }
      // A cut name is made of the scene's first bytes, 17 bytes that tell names apart, and the
      // suffix. With .apart that leaves at most 255 - 6 - 17 = 232 bytes of the scene's name. For
      // the two-byte characters offset 232 is the second half of one, so the stem has to end
      // earlier.
      const std::string stem = name.substr(0, name.size() - suffix.size() - 17);
      EXPECT_TRUE(c.scene.starts_with(stem));
      // In UTF-8 the bytes that continue a character have 10 as their top two bits. If the first
      // byte left out is not one of these, the cut lies between two characters.
      EXPECT_NE((static_cast<unsigned char>(c.scene[stem.size()]) & 0xC0), 0x80) << "cut between characters";
      // A name with the same first bytes and another end gets another scratch name.
      std::string twin = c.scene;
      // Changes just the last byte, which lies beyond the stem. The two scratch names can then
      // differ only if the 17 bytes depend on the part that was cut off.
      twin.back() = twin.back() == 'q' ? 'r' : 'q';
      EXPECT_NE(paths::scratch_beside(fs::path("/scenes") / twin, suffix), scratch);
    }
  }
}

}  // namespace
}  // namespace app_lib::core::checkpoints::vorn::engine
