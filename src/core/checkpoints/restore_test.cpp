#include "src/core/checkpoints/restore.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "src/core/checkpoints/snapshot.h"
#include "src/core/checkpoints/variations.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/server/blender_route.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/change_time.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/expected.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/test_hooks.h"

namespace app_lib::core::checkpoints::restore {
namespace {

namespace fs = std::filesystem;
namespace engine = vorn::engine;
namespace sentry_init = logging::sentry_init;
using nlohmann::json;

std::string read_back(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string hash_of(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

class RecordingTransport : public logging::sentry::Transport {
 public:
  void send(std::string envelope) override {
    std::lock_guard lock(mu);
    sent.push_back(std::move(envelope));
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  std::vector<json> events() {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const auto& s : sent) out.push_back(fakes::parse_envelope(s)->event());
    return out;
  }
  void clear() {
    std::lock_guard lock(mu);
    sent.clear();
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

// Crash reports go to a recorder, so the tests read what was reported.
class Reports {
 public:
  Reports() {
    env.set("QUORREL_SENTRY_DSN", "https://0123456789abcdef0123456789abcdef@127.0.0.1/7");
    // Reporting may still be on from an earlier test (the shared recorder's).
    sentry_init::shutdown_sentry(std::chrono::milliseconds(100));
    sentry_init::init_sentry("inst-1", sentry_init::SentryInitOptions{.transport = transport});
  }
  ~Reports() { sentry_init::shutdown_sentry(std::chrono::milliseconds(100)); }
  // The "failure" tag of every report since the last call.
  std::vector<std::string> codes() {
    std::vector<std::string> out;
    for (const auto& e : transport->events()) out.push_back(e["tags"].value("failure", ""));
    transport->clear();
    return out;
  }
  json last() {
    auto all = transport->events();
    return all.empty() ? json() : all.back();
  }
  // The newest breadcrumb message, read through a probe report.
  std::string last_breadcrumb() {
    sentry_init::capture_handled_error_with_context("probe", "probe", std::nullopt, nullptr, nullptr);
    json e = last();
    transport->clear();
    if (!e.contains("breadcrumbs")) return {};
    return e["breadcrumbs"]["values"].back().value("message", "");
  }

  test_support::EnvOverride env;
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
};

// A project with two checkpoints: c1 holds "v1", c2 (the head) "v2".
struct Project {
  test_support::TempDir dir;
  fs::path root = dir.path() / "store";
  engine::VornEngine eng{root};
  std::string id = engine::project_id((dir.path() / "user.blend").string());
  std::string c1, c2;

  Project() {
    EXPECT_TRUE(eng.ensure_repo(id, (dir.path() / "user.blend").string(), std::nullopt));
    c1 = commit("v1");
    c2 = commit("v2");
  }
  std::string commit(std::string_view scene) {
    auto n = eng.next_revision_number(id);
    auto message = engine::commit_message(engine::CheckpointKind::turn, "p", std::nullopt, std::nullopt, n.value_or(1),
                                          "2025-01-01T00:00:00+00:00");
    write_file(dir.path() / "source.blend", scene);
    auto committed = eng.commit_scene(id, dir.path() / "source.blend", message.value_or(""));
    EXPECT_TRUE(committed.has_value());
    eng.record_content_hash(id, committed->id, eng.hash_repo_scene(id));
    return committed->id;
  }
  std::vector<std::string> history_ids() {
    std::vector<std::string> out;
    auto list = eng.history_checkpoints(id);
    if (list)
      for (const auto& c : *list) out.push_back(c.id);
    return out;
  }
};

TEST(TemporarySync, EachOutcomeWithItsReportAndText) {
  Reports reports;
  Project p;
  const std::string bogus(64, 'f');
  const fs::path out = p.dir.path() / "out.blend";
  const fs::path unwritable = p.dir.path() / "no-such-folder" / "out.blend";
  const engine::TemporarySyncNames names{"restore", "restore_anchor_restore_failed"};
  using Kind = engine::TemporarySyncError::Kind;
  struct Case {
    std::string name;
    std::string target, anchor;
    fs::path out;
    std::optional<Kind> kind;        // none: success
    std::vector<std::string> codes;  // reports made by the classification
    std::string breadcrumb;          // the newest breadcrumb afterwards
    std::string text_prefix;         // of the returned error's text
  };
  const std::vector<Case> cases{
      {"copied", p.c1, p.c2, out, std::nullopt, {}, "", ""},
      {"target", bogus, p.c2, out, Kind::target_sync, {}, "", "vorn op `revision::sync` failed with code "},
      {"copy",
       p.c1,
       p.c2,
       unwritable,
       Kind::operation,
       {},
       "vorn restore: operation failed; original anchor restored",
       ""},
      {"anchor",
       p.c1,
       bogus,
       out,
       Kind::anchor_sync,
       {"restore_anchor_restore_failed"},
       "",
       "vorn op `revision::sync` failed with code "},
      {"both",
       p.c1,
       bogus,
       unwritable,
       Kind::operation_and_anchor_sync,
       {"restore_anchor_restore_failed"},
       "",
       "operation failed: "},
  };
  // The hashed form goes through the same outcomes and gives the copy's hash.
  for (const bool hashed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (hashed ? " hashed" : ""));
      fs::remove(out);
      std::expected<void, engine::TemporarySyncError> copied;
      if (hashed) {
        auto with_hash = engine::temporary_sync_copy_hashed(p.eng, p.id, c.target, c.anchor, c.out);
        if (with_hash) {
          EXPECT_EQ(with_hash->hash, hash_of("v1"));
          EXPECT_TRUE(with_hash->flushed.has_value());
        } else {
          copied = std::unexpected(with_hash.error());
        }
      } else {
        copied = engine::temporary_sync_copy(p.eng, p.id, c.target, c.anchor, c.out);
      }
      if (!c.kind) {
        ASSERT_OK(copied);
        EXPECT_EQ(read_back(out), "v1");
        EXPECT_EQ(read_back(p.eng.repo_scene_path(p.id)), "v2") << "the working copy is back on the anchor";
        EXPECT_FALSE(fs::exists(engine::sync_anchor_path(p.root, p.id)));
        continue;
      }
      ASSERT_FALSE(copied.has_value());
      EXPECT_EQ(copied.error().kind, *c.kind);
      (void)reports.codes();
      const auto error = engine::map_temporary_sync_error(p.eng, p.id, names, c.target, c.anchor, copied.error());
      EXPECT_EQ(reports.codes(), c.codes);
      if (!c.breadcrumb.empty()) {
        EXPECT_EQ(reports.last_breadcrumb(), c.breadcrumb);
      }
      EXPECT_TRUE(error.text().starts_with(c.text_prefix)) << error.text();
      if (c.kind == Kind::operation_and_anchor_sync) {
        EXPECT_NE(error.text().find("; restoring the original revision also failed: "), std::string::npos);
      }
      if (c.kind == Kind::operation) {
        EXPECT_FALSE(fs::exists(engine::sync_anchor_path(p.root, p.id))) << "the sync back went well";
        EXPECT_EQ(read_back(p.eng.repo_scene_path(p.id)), "v2");
      } else if (c.kind == Kind::target_sync) {
        // Stopped before it wrote: the working copy never left the anchor.
        EXPECT_FALSE(fs::exists(engine::sync_anchor_path(p.root, p.id))) << "nothing to go back from";
        EXPECT_EQ(read_back(p.eng.repo_scene_path(p.id)), "v2");
      } else {
        // The record stays for the next locked operation, which mends it.
        EXPECT_TRUE(fs::exists(engine::sync_anchor_path(p.root, p.id)));
        write_file(engine::sync_anchor_path(p.root, p.id), json{{"anchorId", p.c2}}.dump());
        ASSERT_OK(engine::mend_interrupted_sync(p.eng, p.id));
        EXPECT_FALSE(fs::exists(engine::sync_anchor_path(p.root, p.id)));
        EXPECT_EQ(read_back(p.eng.repo_scene_path(p.id)), "v2");
      }
      (void)reports.codes();
    }
  }
  EXPECT_EQ(p.history_ids(), (std::vector<std::string>{p.c1, p.c2}));
}

// The copy out is a second name of the target's working scene and the
// anchor's own scene file is put back for the sync back, so neither scene is
// written twice; what the caller gets must still be a file of its own, and
// the working copy the anchor's scene, also when target and anchor hold the
// same scene (the sync back then leaves the shared file where it is).
TEST(TemporarySync, TheCopyIsAFileOfItsOwnAndTheAnchorsSceneComesBack) {
  Project p;
  const std::string again = p.commit("v1");  // the head holds c1's scene again
  const fs::path out = p.dir.path() / "out.blend";
  const fs::path scene = p.eng.repo_scene_path(p.id);
  struct Case {
    std::string name, target, anchor, expected, at_anchor;
  };
  const std::vector<Case> cases{
      {"another scene", p.c2, again, "v2", "v1"},
      {"the anchor's own scene", p.c1, again, "v1", "v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(out, "stale");
    struct stat before {};
    ASSERT_EQ(::stat(scene.c_str(), &before), 0);
    auto copied = engine::temporary_sync_copy_hashed(p.eng, p.id, c.target, c.anchor, out);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(copied->hash, hash_of(c.expected));
    EXPECT_TRUE(copied->flushed.has_value());
    EXPECT_EQ(fs::hard_link_count(out), 1u);
    EXPECT_EQ(fs::hard_link_count(scene), 1u);
    struct stat after {};
    ASSERT_EQ(::stat(scene.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the anchor's scene file is back, not written again";
    // The caller's copy is its own: writing it leaves the working copy alone.
    write_file(out, "edited by the caller");
    EXPECT_EQ(read_back(scene), c.at_anchor);
    EXPECT_EQ(p.eng.working_scene_holds(p.id, c.anchor).value_or(false), true);
    EXPECT_EQ(p.eng.current_revision(p.id).value_or(std::nullopt), std::optional<std::string>(c.anchor));
    EXPECT_TRUE(fs::is_empty(engine::paths::tmp_dir(p.root))) << "no second name is left behind";
  }
  // A snapshot of the anchor's scene afterwards finds nothing to commit.
  snapshot::Capture capture;
  capture.blend_path = (p.dir.path() / "user.blend").string();
  write_file(p.dir.path() / "staged.blend", "v1");
  capture.staged = p.dir.path() / "staged.blend";
  snapshot::SnapshotInputs in;
  in.prompt = "same scene";
  in.dedup = true;
  auto snap = snapshot::store_capture(p.root, in, capture);
  ASSERT_OK(snap);
  EXPECT_FALSE(snap->checkpoint.has_value());
  EXPECT_EQ(p.history_ids(), (std::vector<std::string>{p.c1, p.c2, again}));
}

// The copy's hash is taken while the target sync writes the scene, and
// counts only for the file the sync left: a scene changed once the sync
// wrote it, its size and times put back, is hashed as it then is, also on
// whole-second times.
TEST(TemporarySync, TheCopysHashIsTakenAsTheSyncWritesItOnlyOfTheFileTheSyncLeft) {
  std::string scene_1(6u << 20, '\0');
  std::mt19937_64 rng(11);
  for (std::size_t at = 0; at + 8 <= scene_1.size(); at += 8) {
    const std::uint64_t word = rng();
    std::memcpy(scene_1.data() + at, &word, sizeof word);
  }
  std::string scene_2 = scene_1;
  for (std::size_t i = 2u << 20; i < (2u << 20) + 4096; ++i) scene_2[i] = static_cast<char>(scene_2[i] ^ 0x20);
  std::string changed = scene_1;
  changed[5u << 20] = static_cast<char>(changed[5u << 20] ^ 1);
  constexpr std::string_view kHashedAgain = "the copy of {} was not hashed as it was written; hashing it again";
  struct Case {
    const char* name;
    bool changed_after_the_sync;
  };
  const Case cases[] = {
      {"as the sync left it", false},
      {"rewritten in place once the sync wrote it, its size and times put back", true},
  };
  // Where the inode keeps whole seconds, the sync's write ends within the
  // second the rewrite falls in, so the stamp it left vouches for nothing:
  // the copy is hashed again either way.
  for (const bool whole_seconds : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (whole_seconds ? ", on whole-second times" : ""));
      std::optional<vorn_io::testing::FaultHooks> hooks;
      if (whole_seconds)
        hooks.emplace([](vorn_io::testing::FaultHooks& h) { vorn_io::testing::answer_whole_seconds(h); });
      Project p;
      const std::string big_1 = p.commit(scene_1);
      const std::string big_2 = p.commit(scene_2);
      const fs::path out = p.dir.path() / "out.blend";
      const fs::path scene = p.eng.repo_scene_path(p.id);
      engine::test_hooks::set_store_step_hook([&](std::string_view step) {
        if (step != "target sync" || !c.changed_after_the_sync) return;
        struct stat placed {};
        ASSERT_EQ(::stat(scene.c_str(), &placed), 0);
        std::fstream f(scene, std::ios::binary | std::ios::in | std::ios::out);
        f.write(changed.data(), static_cast<std::streamsize>(changed.size()));
        f.close();
        const timespec times[2] = {placed.st_atim, placed.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, scene.c_str(), times, 0), 0);
      });
      auto& recorder = fakes::ReportRecorder::get();
      recorder.clear();
      auto copied = engine::temporary_sync_copy_hashed(p.eng, p.id, big_1, big_2, out, engine::Chain::kept);
      engine::test_hooks::set_store_step_hook(nullptr);
      ASSERT_TRUE(copied.has_value());
      ASSERT_TRUE(copied->hash.has_value()) << copied->hash.error().message();
      EXPECT_EQ(*copied->hash, hash_of(c.changed_after_the_sync ? changed : scene_1))
          << "the hash is of the bytes the copy holds";
      // Its chain takes the copy's hash again: of these bytes, and of no
      // others, wherever they differ.
      ASSERT_TRUE(copied->digest.has_value());
      EXPECT_EQ(copied->digest->hex, *copied->hash);
      const auto hashed_again = [&] {
        const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        auto again = engine::has_sha256_of(fd, *copied->digest);
        ::close(fd);
        return again.has_value() && *again;
      };
      EXPECT_TRUE(hashed_again());
      {
        std::fstream f(out, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(4u << 20);
        f.put('?');
      }
      EXPECT_FALSE(hashed_again());
      EXPECT_EQ(read_back(scene), scene_2) << "the working copy is back on the anchor";
      const std::string line = "DEBUG app_lib::core::checkpoints::vorn::engine [checkpoints] " +
                               fmt::format(fmt::runtime(kHashedAgain), p.id);
      const auto lines = recorder.targeted_log_lines();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), c.changed_after_the_sync || whole_seconds ? 1 : 0);
      // The hash as written is the follow's own, not a read of the whole file once it ended.
      const std::string whole = "DEBUG app_lib::core::checkpoints::vorn::engine [checkpoints] " + scene.string() +
                                " was not followed as it was written; hashing it whole";
      EXPECT_EQ(std::count(lines.begin(), lines.end(), whole), 0);
      // What the check then makes of it: the checkpoint's recorded hash.
      EXPECT_EQ(engine::verify_restored_hash(p.eng, p.id, big_1, copied->hash).has_value(), !c.changed_after_the_sync);
    }
}

// A sync killed while the anchor's scene was kept under its second name
// leaves that name behind; the mend that puts the working copy back drops it.
TEST(TemporarySync, TheMendDropsAKeptAnchorScene) {
  Project p;
  const fs::path kept = engine::kept_anchor_path(p.eng, p.id);
  write_file(kept, "v2");
  write_file(engine::sync_anchor_path(p.root, p.id), json{{"anchorId", p.c2}, {"targetId", p.c1}}.dump());
  ASSERT_OK(engine::sync_revision(p.eng, p.id, p.c1));
  ASSERT_OK(engine::mend_interrupted_sync(p.eng, p.id));
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(read_back(p.eng.repo_scene_path(p.id)), "v2");
}

TEST(TemporarySync, AnAnchorFailureReportCarriesOnlyTheIds) {
  Reports reports;
  Project p;
  const std::string bogus(64, 'e');
  engine::TemporarySyncError error{engine::TemporarySyncError::Kind::anchor_sync, vorn::VornError::io_text("x"),
                                   std::nullopt};
  (void)engine::map_temporary_sync_error(p.eng, p.id, {"variation_reset", "variation_reset_anchor_restore_failed"},
                                         p.c1, bogus, error);
  json e = reports.last();
  EXPECT_EQ(e["tags"]["failure"], "variation_reset_anchor_restore_failed");
  EXPECT_EQ(e["tags"]["operation"], "variation_reset");
  EXPECT_EQ(e["tags"]["target-id"], p.c1);
  EXPECT_EQ(e["tags"]["anchor-id"], bogus);
  EXPECT_FALSE(e.contains("breadcrumbs"));
  EXPECT_FALSE(e.dump().find("\"x\"") != std::string::npos) << e.dump();
}

TEST(TemporarySync, ContentCheckTable) {
  Reports reports;
  Project p;
  const fs::path copy = p.dir.path() / "copy.blend";
  const fs::path hashes = engine::paths::content_hashes_path(p.root, p.id);
  const std::string good = read_back(hashes);
  struct Case {
    std::string name;
    std::optional<std::string> copy_bytes;   // none: no copy to read
    std::optional<std::string> hashes_text;  // none: as recorded
    bool ok;
    std::vector<std::string> codes;
    std::string breadcrumb;
  };
  const std::vector<Case> cases{
      {"equal", "v1", std::nullopt, true, {}, ""},
      {"copy unreadable", std::nullopt, std::nullopt, false, {}, ""},
      {"copy unreadable, no entry", std::nullopt, "{}", true, {}, "vorn restore: no recorded content hash, unchecked"},
      {"differs", "v1-changed", std::nullopt, false, {"restore_content_mismatch"}, ""},
      {"no entry", "anything", "{}", true, {}, "vorn restore: no recorded content hash, unchecked"},
      // Set aside as content-hashes.json.damaged (the log names it), it
      // reads as no hashes.
      {"unreadable", "anything", "{not json", true, {}, "vorn restore: no recorded content hash, unchecked"},
      {"upper case",
       "v1",
       json{{p.c1,
             [&] {
               std::string h = hash_of("v1");
               for (auto& ch : h) ch = static_cast<char>(std::toupper(ch));
               return h;
             }()}}
           .dump(),
       false,
       {"restore_content_mismatch"},
       ""},
  };
  // A hash taken beforehand (temporary_sync_copy_hashed) is judged the same way.
  for (const bool hashed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (hashed ? " hashed" : ""));
      fs::remove(copy);
      if (c.copy_bytes) write_file(copy, *c.copy_bytes);
      write_file(hashes, c.hashes_text.value_or(good));
      (void)reports.codes();
      auto checked = hashed ? engine::verify_restored_hash(p.eng, p.id, p.c1, engine::sha256_file(copy))
                            : engine::verify_restored_content(p.eng, p.id, p.c1, copy);
      EXPECT_EQ(checked.has_value(), c.ok);
      if (!c.ok && c.copy_bytes) {
        EXPECT_EQ(checked.error().text(), "checkpoint_content_mismatch");
      }
      if (!c.ok && !c.copy_bytes) {
        EXPECT_EQ(checked.error().kind, vorn::VornError::Kind::io);
        EXPECT_EQ(checked.error().io, std::errc::no_such_file_or_directory);
      }
      EXPECT_EQ(reports.codes(), c.codes);
      if (c.name == "unreadable") {
        EXPECT_TRUE(fs::exists(fs::path(hashes.string() + (hashed ? ".damaged.1" : ".damaged"))));
      }
      if (!c.breadcrumb.empty()) {
        EXPECT_EQ(reports.last_breadcrumb(), c.breadcrumb);
      }
    }
  }
}

// The hash is of the file as it was opened: a rename over its name while it
// is taken (as the syncs do to the working scene) does not change it, also
// when the hash starts later; bytes added after the open fail it.
TEST(TemporarySync, AnOpenedFileHashIsOfTheFileAsOpened) {
  using Begin = engine::OpenedFileHash::Begin;
  for (const Begin begin : {Begin::now, Begin::deferred}) {
    SCOPED_TRACE(begin == Begin::now ? "now" : "deferred");
    test_support::TempDir dir;
    const fs::path scene = dir.path() / "scene.blend";
    const fs::path other = dir.path() / "other.blend";
    write_file(scene, std::string(3 << 20, 'a') + "anchor");
    write_file(other, "target");
    engine::OpenedFileHash hashing(scene, begin);
    fs::rename(other, scene);
    hashing.start();
    auto hash = hashing.get();
    ASSERT_OK(hash);
    EXPECT_EQ(*hash, hash_of(std::string(3 << 20, 'a') + "anchor"));
  }
  {
    test_support::TempDir dir;
    const fs::path scene = dir.path() / "scene.blend";
    write_file(scene, "anchor");
    engine::OpenedFileHash hashing(scene, Begin::deferred);
    std::ofstream(scene, std::ios::binary | std::ios::app) << " and more";
    auto hash = hashing.get();
    ASSERT_FALSE(hash.has_value());
    EXPECT_EQ(hash.error(), std::errc::resource_unavailable_try_again);
  }

  test_support::TempDir dir;
  engine::OpenedFileHash missing(dir.path() / "missing.blend");
  auto none = missing.get();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), std::errc::no_such_file_or_directory);
}

// A process killed between the two syncs leaves the working copy on the old
// revision; the next snapshot mends it first and commits on the newest one.
TEST(TemporarySync, AKillBetweenTheSyncsThenASnapshotCommitsOnTheRightParent) {
  Project p;
  write_file(engine::sync_anchor_path(p.root, p.id), json{{"anchorId", p.c2}, {"targetId", p.c1}}.dump());
  ASSERT_OK(engine::sync_revision(p.eng, p.id, p.c1));
  ASSERT_EQ(read_back(p.eng.repo_scene_path(p.id)), "v1") << "the working copy is left on the old revision";

  write_file(p.dir.path() / "staged.blend", "v3");
  snapshot::Capture capture;
  capture.blend_path = (p.dir.path() / "user.blend").string();
  capture.staged = p.dir.path() / "staged.blend";
  snapshot::SnapshotInputs in;
  in.prompt = "after the crash";
  in.dedup = true;
  auto snap = snapshot::store_capture(p.root, in, capture);
  ASSERT_OK(snap);
  ASSERT_TRUE(snap->checkpoint.has_value());
  EXPECT_EQ(snap->checkpoint->seq, 3u);
  EXPECT_EQ(p.history_ids(), (std::vector<std::string>{p.c1, p.c2, snap->checkpoint->id}));
  EXPECT_FALSE(fs::exists(engine::sync_anchor_path(p.root, p.id)));
}

// A restore killed during its syncs has not yet recorded its pre-restore
// checkpoint's hash; the mend that puts the working copy back on that
// checkpoint records it, and leaves a recorded one alone.
TEST(TemporarySync, TheMendRecordsTheAnchorHashAKilledRestoreHadNotYet) {
  Project p;
  const fs::path hashes_file = engine::paths::content_hashes_path(p.root, p.id);
  write_file(hashes_file, json{{p.c1, hash_of("v1")}}.dump());
  write_file(engine::sync_anchor_path(p.root, p.id), json{{"anchorId", p.c2}, {"targetId", p.c1}}.dump());
  ASSERT_OK(engine::sync_revision(p.eng, p.id, p.c1));
  ASSERT_OK(engine::mend_interrupted_sync(p.eng, p.id));
  EXPECT_EQ(json::parse(read_back(hashes_file)), json({{p.c1, hash_of("v1")}, {p.c2, hash_of("v2")}}));

  const std::string kept(64, 'e');
  write_file(hashes_file, json{{p.c1, hash_of("v1")}, {p.c2, kept}}.dump());
  write_file(engine::sync_anchor_path(p.root, p.id), json{{"anchorId", p.c2}, {"targetId", p.c1}}.dump());
  ASSERT_OK(engine::sync_revision(p.eng, p.id, p.c1));
  ASSERT_OK(engine::mend_interrupted_sync(p.eng, p.id));
  EXPECT_EQ(json::parse(read_back(hashes_file)).value(p.c2, ""), kept);
}

// A sync to the target killed after it wrote the working scene but before
// the library's record of where the working copy stands landed leaves that
// record on the anchor over the target's bytes: a sync back onto the
// revision the record names moves nothing. The mend still puts the anchor's
// scene back, and the anchor's hash it records is of that scene, never of
// the bytes that stood there.
TEST(TemporarySync, TheMendPutsTheAnchorBackOverARecordThatAlreadyNamesIt) {
  Project p;
  const fs::path hashes_file = engine::paths::content_hashes_path(p.root, p.id);
  write_file(hashes_file, json{{p.c1, hash_of("v1")}}.dump());
  write_file(engine::sync_anchor_path(p.root, p.id), json{{"anchorId", p.c2}, {"targetId", p.c1}}.dump());
  write_file(p.eng.repo_scene_path(p.id), "v1");
  auto mended = engine::mend_interrupted_sync(p.eng, p.id);
  ASSERT_OK(mended);
  EXPECT_EQ(read_back(p.eng.repo_scene_path(p.id)), "v2") << "the working copy is back on the anchor";
  EXPECT_EQ(json::parse(read_back(hashes_file)), json({{p.c1, hash_of("v1")}, {p.c2, hash_of("v2")}}));
  EXPECT_FALSE(fs::exists(engine::sync_anchor_path(p.root, p.id)));
  auto holds = p.eng.working_scene_holds(p.id, p.c2);
  ASSERT_OK(holds);
  EXPECT_TRUE(*holds);
}

// --- the restore against the fake extension ---------------------------------------------

struct RestoreScene {
  test_support::TempDir home;
  fs::path root = home.path() / "vorn-checkpoints";
  fs::path blend = home.path() / "scene.blend";
  fakes::FakeBlenderExtension ext;
  blender::types::SharedBlenderConnection shared;

  // `scene` is the scene's path below the home folder.
  explicit RestoreScene(const fs::path& scene = "scene.blend")
      : blend(home.path() / scene), ext([&] {
          fs::create_directories(blend.parent_path());
          fakes::FakeBlenderExtension::Options o;
          o.scene_path = blend.string();
          o.process_id = 4242;
          o.unsaved_edits = true;
          return o;
        }()) {
    ext.set_scene("BLENDER-v1");
    blender::types::BlenderConfig c;
    c.port = ext.port();
    c.retry_budget_secs = 5;
    c.read_timeout_secs = 5;
    shared = blender::types::make_shared_connection(c);
  }
  std::string id() const { return engine::project_id(blend.string()); }
  std::string snap(std::string prompt) {
    snapshot::SnapshotInputs in;
    in.prompt = std::move(prompt);
    auto done = async_runtime().block_on(snapshot::run_snapshot(std::move(in), shared, root));
    EXPECT_TRUE(done && *done && (*done)->checkpoint) << (done && !*done ? done->error() : std::string());
    return done && *done && (*done)->checkpoint ? (*done)->checkpoint->id : std::string();
  }
  void edit(std::string code) {
    json params = json::object();
    params["code"] = std::move(code);
    auto reply = async_runtime().block_on(
        server::blender_route::forward(shared, blender::types::BlenderCommand{"execute_code", params}));
    ASSERT_TRUE(reply.has_value());
  }
  void save() {
    auto reply = async_runtime().block_on(
        server::blender_route::forward(shared, blender::types::BlenderCommand{"save_mainfile", json::object()}));
    ASSERT_TRUE(reply.has_value());
  }
  std::expected<RestoreResult, std::string> restore(const std::string& cid, int* updates = nullptr) {
    std::function<void()> updated = [updates] {
      if (updates) ++*updates;
    };
    auto done = async_runtime().block_on(run_restore(shared, root, id(), cid, updated));
    if (!done) return std::unexpected(std::string("runtime"));
    return std::move(*done);
  }
  std::string stored(const std::string& cid) {
    const fs::path out = home.path() / "stored.blend";
    fs::remove(out);  // the library writes no file over an existing one
    EXPECT_TRUE(engine::VornEngine(root).write_scene_at(id(), cid, out).has_value());
    return read_back(out);
  }
  json info_reply(const std::string& path) const {
    return {
        {"status", "success"},
        {"result",
         {{"blend_filepath", path}, {"blender_version_string", "4.2.1"}, {"is_saved", true}, {"process_id", 4242}}}};
  }
};

TEST(Restore, KeepsUnsavedEditsThenReplacesTheFileAndReloads) {
  RestoreScene s;
  const std::string c1 = s.snap("turn 1");
  s.edit("cube.color = 'red'");
  s.save();
  const std::string c2 = s.snap("turn 2");
  s.edit("cube.unsaved = 1");  // never saved: only the open scene has it
  write_file(s.blend.string() + ".restore-tmp", "stale");

  int updates = 0;
  auto result = s.restore(c1, &updates);
  ASSERT_OK(result);
  EXPECT_EQ(result->project_id, s.id());
  EXPECT_EQ(result->restored.id, c1);
  EXPECT_EQ(result->pre_restore.kind, engine::CheckpointKind::pre_restore);
  EXPECT_EQ(result->pre_restore.prompt, "Before restoring to " + c1);
  EXPECT_EQ(result->pre_restore.restored_target, c1);
  EXPECT_EQ(result->pre_restore.seq, 3u);
  EXPECT_TRUE(result->reverted);
  EXPECT_EQ(result->missing_external_images, std::optional<std::uint64_t>(0)) << "the fake reports none missing";
  EXPECT_TRUE(result->health.ok);
  EXPECT_EQ(updates, 1);

  EXPECT_EQ(read_back(s.blend), "BLENDER-v1") << "the user's file is turn 1's scene byte for byte";
  EXPECT_EQ(s.ext.open_scene(), "BLENDER-v1") << "Blender reloaded it";
  EXPECT_EQ(s.stored(result->pre_restore.id), "BLENDER-v1\ncube.color = 'red'\ncube.unsaved = 1")
      << "the unsaved edit is kept in the pre-restore checkpoint";
  auto hashes = engine::VornEngine(s.root).read_content_hashes(s.id());
  ASSERT_OK(hashes);
  EXPECT_EQ((*hashes)[result->pre_restore.id], hash_of("BLENDER-v1\ncube.color = 'red'\ncube.unsaved = 1"))
      << "the recorded hash is the pre-restore scene's, not the target's the working copy held meanwhile";
  EXPECT_FALSE(fs::exists(s.blend.string() + ".restore-tmp"));
  EXPECT_TRUE(fs::exists(engine::paths::thumb_path(s.root, s.id(), result->pre_restore.id)));
  auto list = engine::VornEngine(s.root).history_checkpoints(s.id());
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(list->back().kind, engine::CheckpointKind::pre_restore);
  EXPECT_EQ((*list)[1].id, c2);
  EXPECT_EQ(read_back(engine::VornEngine(s.root).repo_scene_path(s.id())),
            "BLENDER-v1\ncube.color = 'red'\ncube.unsaved = 1")
      << "the working copy is back on the anchor";

  // Restoring the pre-restore checkpoint brings the unsaved edit back.
  auto back = s.restore(result->pre_restore.id);
  ASSERT_OK(back);
  EXPECT_EQ(read_back(s.blend), "BLENDER-v1\ncube.color = 'red'\ncube.unsaved = 1");
}

// The scene is the user's own file: a restore leaves its mode as the user set it.
TEST(Restore, TheRestoredSceneKeepsTheUsersMode) {
  RestoreScene s;
  const std::string c1 = s.snap("turn 1");
  s.edit("cube.color = 'red'");
  s.save();
  s.snap("turn 2");
  for (unsigned mode : {0640u, 0664u}) {
    ASSERT_EQ(::chmod(s.blend.c_str(), mode), 0);
    ASSERT_OK(s.restore(c1));
    struct stat st {};
    ASSERT_EQ(::stat(s.blend.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

TEST(Restore, AnUnchangedSceneKeepsTheHeadAsItsAnchor) {
  RestoreScene s;
  const std::string c1 = s.snap("turn 1");
  s.edit("more");
  const std::string c2 = s.snap("turn 2");
  auto result = s.restore(c1);
  ASSERT_OK(result);
  EXPECT_EQ(result->pre_restore.id, c2) << "nothing to commit: the head already keeps the scene";
  EXPECT_EQ(read_back(s.blend), "BLENDER-v1");
}

// The open scene equals the newest checkpoint, whose stored content is
// damaged (one byte of its own fragment flipped in the pack): a restore of an
// older checkpoint replaces the one good copy of that scene. It stores the
// scene again first, so that the newest checkpoint then reads back byte for
// byte, or keeps it aside.
TEST(Restore, TheOneGoodCopyOfACheckpointIsStoredAgainBeforeItIsReplaced) {
  RestoreScene s;
  const std::string c1 = s.snap("turn 1");
  // Bytes no compressor shrinks, so that they lie in the pack file as given.
  std::string newest(300000, '\0');
  std::uint64_t x = 0x2545f4914f6cdd1dull;
  for (auto& ch : newest) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = static_cast<char>(x);
  }
  const std::string mark = "THE-NEWEST-SCENE-ONLY";
  newest.replace(4096, mark.size(), mark);
  s.ext.set_scene(newest);
  const std::string c2 = s.snap("turn 2");
  ASSERT_OK(engine::VornEngine::flush_vorn_runtime());
  bool flipped = false;
  for (const auto& e : fs::recursive_directory_iterator(s.root)) {
    if (!e.is_regular_file() || e.path().parent_path().filename() != "pack") continue;
    const std::string bytes = read_back(e.path());
    const auto at = bytes.find(mark);
    if (at == std::string::npos) continue;
    std::fstream f(e.path(), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(bytes[at] ^ 0x5a));
    flipped = true;
  }
  ASSERT_TRUE(flipped);
  const fs::path damaged_out = s.home.path() / "damaged.blend";
  if (engine::VornEngine(s.root).write_scene_at(s.id(), c2, damaged_out)) {
    EXPECT_NE(read_back(damaged_out), newest) << "the newest checkpoint does not read back";
  }

  auto result = s.restore(c1);
  ASSERT_OK(result);
  EXPECT_EQ(result->pre_restore.id, c2);
  EXPECT_EQ(read_back(s.blend), "BLENDER-v1");
  EXPECT_EQ(s.stored(c2), newest) << "the newest checkpoint reads back byte for byte";
}

// The working scene that the capture replaces is freed only once the user's
// file is in place, so that freeing it (which on some disks waits for the
// disk to discard every block) does not run beside the syncs and the copy's
// flush. It is let go after the restore, and the restore's files are right.
TEST(Restore, TheReplacedWorkingSceneIsFreedOnlyOnceTheUsersFileIsInPlace) {
  RestoreScene s;
  const std::string c1 = s.snap("turn 1");
  s.edit("cube.color = 'red'");
  s.save();
  (void)s.snap("turn 2");
  s.edit("cube.unsaved = 1");
  struct stat old {};
  ASSERT_EQ(::stat(engine::VornEngine(s.root).repo_scene_path(s.id()).c_str(), &old), 0);
  std::map<std::string, int, std::less<>> held;
  engine::test_hooks::set_store_step_hook(
      [&](std::string_view step) { held[std::string(step)] = test_support::descriptors_of(old); });
  auto result = s.restore(c1);
  engine::test_hooks::set_store_step_hook(nullptr);
  ASSERT_OK(result);
  for (const char* step : {"target sync", "anchor sync", "scene fsync", "scene rename"}) {
    ASSERT_TRUE(held.contains(step)) << step;
    EXPECT_EQ(held[step], 1) << "still held at " << step;
  }
  EXPECT_TRUE(test_support::eventually([&] { return test_support::descriptors_of(old) == 0; }))
      << "let go after the restore";
  EXPECT_EQ(read_back(s.blend), "BLENDER-v1");
  EXPECT_EQ(read_back(engine::VornEngine(s.root).repo_scene_path(s.id())),
            "BLENDER-v1\ncube.color = 'red'\ncube.unsaved = 1");
}

// The sync to the target takes the stretches both checkpoints hold from the
// working scene the pre-restore commit has just read. Left as the commit
// read it, the file lends them unread, and a scene saved too recently for
// its time to vouch for it is found unchanged without a read as well; on a
// file system whose change time the kernel does not keep, the scene is read
// and each stretch it lends hashed first; either way the user's file gets
// the checkpoint's bytes. Rewritten in place, or swapped by rename, with its
// size and times put back, the working scene no longer holds the
// pre-restore checkpoint: what it lends is hashed, and the sync back refuses
// to write over it as over local work, so the user's file is left as it was.
// A scene unchanged since the newest checkpoint is read whole only by the
// commit's check for changes, which finds nothing to stage; that read lets it
// lend unread too.
TEST(Restore, TheCommittedSceneLendsWhatTheTargetSharesUnreadOnlyAsTheCommitLeftIt) {
  enum class Change { none, rewritten, swapped, no_change_time };
  struct Case {
    const char* name;
    Change change;
    bool saved_ahead;   // the scene's time ahead of the clock, which the store's time records never trust
    const char* line;   // the store's read line, after the working scene's path
    bool unread_check;  // the check for local changes found the scene unchanged without reading it
    bool restored;
    bool unchanged = false;  // the open scene is the newest checkpoint's
  };
  constexpr const char* kUnread = " is as the store last left it; the leaves it holds are copied unread";
  constexpr const char* kHashed =
      " may have changed since the store last left it; each leaf it holds is hashed as it is copied";
  const Case cases[] = {
      {"left as the commit read it", Change::none, false, kUnread, false, true},
      {"left as the commit read it, saved ahead of the clock", Change::none, true, kUnread, true, true},
      {"on a file system that keeps no change time", Change::no_change_time, false, kHashed, false, true},
      {"rewritten in place, its size and both times put back", Change::rewritten, false, kHashed, false, false},
      {"swapped by rename for a file of its size and times", Change::swapped, false, kHashed, false, false},
      {"unchanged since the newest checkpoint", Change::none, false, kUnread, false, true, true},
  };
  // Three versions of an 8 MiB scene, each changing a stretch of its own.
  std::string v1(8u << 20, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t at = 0; at + 8 <= v1.size(); at += 8) {
    const std::uint64_t word = rng();
    std::memcpy(v1.data() + at, &word, sizeof word);
  }
  const auto flipped = [](std::string bytes, std::size_t from) {
    for (std::size_t i = from; i < from + 4096; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x20);
    return bytes;
  };
  const std::string v2 = flipped(v1, 1u << 20);
  const std::string open_scene = flipped(v2, 6u << 20);
  // Held by every version: a stretch lent from here unread would show.
  const std::string changed_copy = flipped(open_scene, 3u << 20);

  for (const bool whole_seconds : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (whole_seconds ? ", on whole-second times" : ""));
      test_support::TempDir dir;
      const fs::path root = dir.path() / "store";
      const fs::path user = dir.path() / "user.blend";
      engine::VornEngine eng(root);
      const std::string id = engine::project_id(user.string());
      ASSERT_TRUE(eng.ensure_repo(id, user.string(), std::nullopt));
      std::vector<std::string> ids;
      for (const std::string* version : std::initializer_list<const std::string*>{&v1, &v2}) {
        write_file(user, *version);
        auto message = engine::commit_message(engine::CheckpointKind::turn, "turn", std::nullopt, std::nullopt,
                                              ids.size() + 1, "2025-01-01T00:00:00+00:00");
        auto committed = eng.commit_scene(id, user, message.value_or(""));
        ASSERT_OK(committed);
        eng.record_content_hash(id, committed->id, eng.hash_repo_scene(id));
        ids.push_back(committed->id);
      }
      const std::string& scene = c.unchanged ? v2 : open_scene;
      write_file(user, scene);
      engine::prepare_tmp_dir(root);
      const fs::path captured = engine::paths::tmp_dir(root) / "restore_scene.blend";
      write_file(captured, scene);
      // A time the store has long since passed, which it records with what the
      // commit reads of the scene, as for a scene saved a while ago; or one
      // ahead of its clock, which it never records.
      const time_t at = c.saved_ahead ? ::time(nullptr) + 86'400 : 1'700'000'000;
      const timespec saved[2] = {{at, 0}, {at, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, captured.c_str(), saved, 0), 0);
      const fs::path working = eng.repo_scene_path(id);

      vorn_io::testing::FaultHooks hooks;
      // The test's folder answered as ext4 (or FAT), whatever it is, with its
      // real times or in whole seconds.
      hooks.fstatfs = [no_change_time = c.change == Change::no_change_time](int fd, struct ::statfs* st) {
        const int rc = vorn_io::testing::FaultHooks::real().fstatfs(fd, st);
        if (rc == 0) st->f_type = no_change_time ? 0x4d44 : 0xEF53;
        return rc;
      };
      if (whole_seconds) vorn_io::testing::answer_whole_seconds(hooks);
      struct stat placed {};
      const auto put_times_back = [&](const fs::path& p) {
        const timespec times[2] = {placed.st_atim, placed.st_mtim};
        EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
      };
      vorn_base::testing::LogCapture log(vorn_base::log::Level::Debug);
      // What the check of the committed scene's content logs is its own, not
      // the commit's or the sync's check for local changes.
      std::size_t check_from = 0, check_to = 0;
      engine::test_hooks::set_store_step_hook([&](std::string_view step) {
        if (step == "last good copy") check_from = log.records().size();
        if (step == "last good copy kept") check_to = log.records().size();
        if (step == "copy") {
          // The store trusts what it reads from a file only once the file
          // system's clock has passed the file's change time by more than
          // the times' granularity.
          ASSERT_EQ(vorn_io::psync::sys().stat(working.c_str(), &placed), 0);
          EXPECT_TRUE(test_support::clock_settled(placed)) << "the clock did not pass the change time of " << working;
        } else if (step == "commit" && c.change == Change::rewritten) {
          std::fstream f(working, std::ios::binary | std::ios::in | std::ios::out);
          f.write(changed_copy.data(), static_cast<std::streamsize>(changed_copy.size()));
          f.close();
          put_times_back(working);
        } else if (step == "commit" && c.change == Change::swapped) {
          const fs::path other = working.string() + ".other";
          write_file(other, changed_copy);
          put_times_back(other);
          fs::rename(other, working);
        }
      });
      auto restored = restore_store_phase(root, id, ids.front(), captured, engine::SceneHandoff::move);
      engine::test_hooks::set_store_step_hook(nullptr);
      // The library writes its records back after the restore, through the
      // hooks: they stay until it has.
      EXPECT_TRUE(engine::VornEngine::flush_vorn_runtime().has_value());
      std::vector<std::string> lines;
      for (const auto& r : log.records())
        if (r.level == vorn_base::log::Level::Debug && r.target == "vorn_storage::read" &&
            r.message.starts_with(working.string()))
          lines.push_back(r.message);
      ASSERT_FALSE(lines.empty()) << "the target sync read from the working scene";
      EXPECT_EQ(lines.front(), working.string() + c.line);
      const std::string unread_check =
          working.string() + " is as the store last left it; it holds the stored content without a read";
      auto records = log.records();
      if (check_to > check_from && check_to <= records.size())
        records.erase(records.begin() + static_cast<std::ptrdiff_t>(check_from),
                      records.begin() + static_cast<std::ptrdiff_t>(check_to));
      const bool checked_unread = std::any_of(records.begin(), records.end(), [&](const auto& r) {
        return r.level == vorn_base::log::Level::Debug && r.target == "vorn_revision::fs::os" &&
               r.message == unread_check;
      });
      EXPECT_EQ(checked_unread, c.unread_check);
      if (c.restored) {
        ASSERT_TRUE(restored.has_value()) << restored.error().error.text();
        EXPECT_EQ(restored->pre_restore.id == ids.back(), c.unchanged) << "the newest checkpoint is the anchor";
        EXPECT_TRUE(read_back(user) == v1) << "the user's file holds the checkpoint's bytes";
      } else {
        ASSERT_FALSE(restored.has_value());
        EXPECT_NE(restored.error().error.text().find("Local modifications prevent synchronization"), std::string::npos)
            << restored.error().error.text();
        EXPECT_TRUE(read_back(user) == open_scene) << "the user's file is left as it was";
      }
    }
}

TEST(Restore, TheProjectCheckedAtEachPhase) {
  struct Case {
    std::string name;
    std::size_t normal_before;  // get_blender_info replies naming the project before the other file
    bool fails;
  };
  // The restore asks four times: before the capture, for the capture's
  // parameters, before the store, before the reload.
  const std::vector<Case> cases{{"before_capture", 0, true}, {"before_restore", 2, true}, {"before_reload", 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreScene s;
    const std::string c1 = s.snap("turn 1");
    s.edit("x");
    s.save();
    (void)s.snap("turn 2");
    s.edit("y");  // unsaved: the pre-restore checkpoint has something to keep
    for (std::size_t i = 0; i < c.normal_before; ++i)
      s.ext.script("get_blender_info", fakes::BlenderAction::reply(s.info_reply(s.blend.string())));
    s.ext.script("get_blender_info", fakes::BlenderAction::reply(s.info_reply((s.home / "other.blend").string())));
    auto result = s.restore(c1);
    auto list = engine::VornEngine(s.root).history_checkpoints(s.id());
    if (c.fails) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "restore_project_changed");
      EXPECT_EQ(read_back(s.blend), "BLENDER-v1\nx");
      EXPECT_EQ(list->size(), 2u) << "nothing written";
    } else {
      ASSERT_OK(result);
      EXPECT_FALSE(result->reverted);
      EXPECT_EQ(read_back(s.blend), "BLENDER-v1") << "the file is replaced";
      EXPECT_EQ(s.ext.open_scene(), "BLENDER-v1\nx\ny") << "Blender still shows the old scene";
      EXPECT_EQ(list->size(), 3u);
    }
  }
}

TEST(Restore, ReloadReplies) {
  struct Case {
    json result;
    bool reverted;
    std::optional<std::uint64_t> missing;
  };
  const std::vector<Case> cases{
      {{{"reverted", "true"}}, false, std::nullopt},
      {{{"reverted", true}}, true, std::nullopt},
      {{{"reverted", true}, {"missing_external_images", 0}}, true, 0},
      {{{"reverted", true}, {"missing_external_images", 3}}, true, 3},
  };
  RestoreScene s;
  const std::string c1 = s.snap("turn 1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    s.ext.script("revert_mainfile_if_project",
                 fakes::BlenderAction::reply({{"status", "success"}, {"result", c.result}}));
    auto result = s.restore(c1);
    ASSERT_OK(result);
    EXPECT_EQ(result->reverted, c.reverted);
    EXPECT_EQ(result->missing_external_images, c.missing);
  }
}

// The store damaged between Blender's reload and the check after it (an
// unreadable record of an interrupted sync): the restore still succeeds, and
// its health tells that the record was set aside and the working copy put
// back on the newest checkpoint; every checkpoint then reads back and the
// next save commits after the pre-restore checkpoint.
TEST(Restore, AFailedVerifyIsTheHealthAndTheStoreStaysUsable) {
  Reports reports;
  RestoreScene s;
  const std::string c1 = s.snap("turn 1");
  s.edit("x");
  s.save();
  const std::string c2 = s.snap("turn 2");
  s.edit("y");
  const fs::path record = engine::sync_anchor_path(s.root, s.id());
  s.ext.before_answering("revert_mainfile_if_project", [&] { write_file(record, "{\"anchorId\":"); });
  (void)reports.codes();

  auto result = s.restore(c1);
  ASSERT_OK(result);
  EXPECT_TRUE(result->reverted);
  EXPECT_EQ(result->health.to_json(),
            (engine::VerifyOutcome{true, true, false,
                                   "Repaired 1 integrity issue. unreadable sync anchor record " + record.string() +
                                       "; the working copy was put back on the newest checkpoint (the damaged "
                                       "record is kept as " +
                                       record.string() + ".damaged)"})
                .to_json());
  EXPECT_EQ(reports.codes(), std::vector<std::string>{});
  EXPECT_EQ(read_back(s.blend), "BLENDER-v1");
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(read_back(record.string() + ".damaged"), "{\"anchorId\":");

  auto verified = engine::VornEngine(s.root).verify(s.id(), /*deep=*/true, /*heal=*/true);
  ASSERT_OK(verified);
  EXPECT_TRUE(verified->ok);
  EXPECT_FALSE(verified->healed);
  EXPECT_EQ(s.stored(c2), "BLENDER-v1\nx");
  EXPECT_EQ(s.stored(result->pre_restore.id), "BLENDER-v1\nx\ny");
  s.edit("z");
  const std::string next = s.snap("after");
  auto list = engine::VornEngine(s.root).history_checkpoints(s.id());
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ(list->back().id, next);
  EXPECT_EQ(list->back().seq, result->pre_restore.seq + 1);
  EXPECT_EQ(s.stored(next), "BLENDER-v1\nz");
}

TEST(Restore, RefusedIdsAndAMissingCheckpoint) {
  RestoreScene s;
  const std::string only = s.snap("turn 1");
  const auto asked = s.ext.received_types();
  for (const std::string bad : {"abc/def", "a\\b", "..", "x..y", ""}) {
    auto done = async_runtime().block_on(run_restore(s.shared, s.root, bad, std::string(64, 'a'), {}));
    ASSERT_TRUE(done.has_value());
    ASSERT_FALSE(done->has_value());
    EXPECT_TRUE(done->error().starts_with("Invalid project id: \"")) << done->error();
  }
  EXPECT_EQ(s.ext.received_types(), asked) << "a refused id reaches no Blender";
  auto missing = s.restore(std::string(64, 'a'));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "checkpoint not found: " + std::string(64, 'a'));
  engine::VornEngine eng(s.root);
  auto list = eng.history_checkpoints(s.id());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u) << "no pre-restore checkpoint";
  EXPECT_EQ(list->front().id, only);
  auto head = eng.latest_revision(s.id());
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->id, only) << "nothing was committed";
}

// A FIFO or a device that another program put at the scene's name is
// refused at once with an error that names it, under the store's lock
// without waiting on it; with the scene put back, the next restore of the
// project answers and replaces it.
TEST(Restore, AFifoOrADeviceAtTheScenesNameIsRefusedAndTheNextRestoreAnswers) {
  RestoreScene s;
  const std::string c1 = s.snap("turn 1");
  s.edit("cube.color = 'red'");
  s.save();
  s.snap("turn 2");
  const std::string saved = read_back(s.blend);
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(s.blend.c_str(), 0600), 0); }},
      {"link to a device", [&] { fs::create_symlink("/dev/zero", s.blend); }},
  };
  for (const auto& c : cases) {
    fs::remove(s.blend);
    c.make();
    auto refused = s.restore(c1);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error(), "io error: the scene " + s.blend.string() + " is not a regular file") << c.name;
    EXPECT_FALSE(fs::exists(s.blend.string() + ".restore-tmp")) << c.name;
    fs::remove(s.blend);
    write_file(s.blend, saved);
    auto next = s.restore(c1);
    ASSERT_OK(next) << c.name;
    EXPECT_EQ(read_back(s.blend), "BLENDER-v1") << c.name;
  }
}

// In a scene folder that every account may write (sticky, world-writable),
// another account plants the copy's name first: as a link to a file of the
// user's own, or as a plain file of its own. The restore makes a file of its
// own beside them and leaves the planted name, and the link's target, as
// they were.
TEST(Restore, ACopysNamePlantedByAnotherAccountIsLeftAsItIs) {
  ASSERT_TRUE(test_support::can_switch_user()) << test_support::kNeedsRoot;
  RestoreScene s;
  const std::string c1 = s.snap("turn 1");
  s.edit("cube.color = 'red'");
  s.save();
  s.snap("turn 2");
  ASSERT_EQ(::chmod(s.home.path().c_str(), 01777), 0);
  const fs::path planted = s.blend.string() + ".restore-tmp";
  const fs::path victim = s.home.path() / "notes.txt";
  struct Case {
    std::string name;
    std::function<std::string()> plant;  // run as the other account
    std::string planted_bytes;           // read through the planted name
  };
  const Case cases[] = {
      {"a link to the user's file", [&] { return ::symlink(victim.c_str(), planted.c_str()) == 0 ? "ok" : "failed"; },
       "the user's notes"},
      {"another account's plain file",
       [&] {
         std::ofstream(planted, std::ios::binary) << "planted";
         return fs::exists(planted) ? "ok" : "failed";
       },
       "planted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(victim, "the user's notes");
    ASSERT_EQ(test_support::run_as_other_user(c.plant), std::optional<std::string>("ok"));
    struct stat before {};
    ASSERT_EQ(::lstat(planted.c_str(), &before), 0);
    ASSERT_EQ(before.st_uid, test_support::kNobody);

    auto restored = s.restore(c1);
    ASSERT_OK(restored);
    EXPECT_EQ(read_back(s.blend), "BLENDER-v1");
    struct stat after {};
    ASSERT_EQ(::lstat(planted.c_str(), &after), 0) << "the planted name is still there";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, test_support::kNobody);
    EXPECT_EQ(read_back(planted), c.planted_bytes);
    EXPECT_EQ(read_back(victim), "the user's notes") << "the link's target is untouched";
    for (const auto& entry : fs::directory_iterator(s.home.path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with("scene.blend.restore-tmp-"))
          << "the restore's own copy is gone: " << entry.path();
    ASSERT_EQ(::unlink(planted.c_str()), 0);
  }
}

// A folder on a tmpfs, removed with what it holds: below /dev/shm where that
// is one, else on a tmpfs mounted for it (root, in the test's own mount
// namespace).
class TmpfsDir {
 public:
  TmpfsDir() {
    struct statfs fs_info {};
    if (::statfs("/dev/shm", &fs_info) == 0 && fs_info.f_type == TMPFS_MAGIC) {
      std::string tmpl = "/dev/shm/q-XXXXXX";
      if (::mkdtemp(tmpl.data()) != nullptr) {
        path_ = tmpl;
        return;
      }
    }
    if (::mount("quorrel-test", mounted_.path().c_str(), "tmpfs", 0, "mode=0700") != 0) {
      why_ = std::string("no tmpfs at /dev/shm and none mounted: ") + std::strerror(errno);
      return;
    }
    path_ = mounted_.path();
  }
  ~TmpfsDir() {
    std::error_code ec;
    if (path_.empty()) return;
    if (path_ == mounted_.path()) {
      ::umount2(path_.c_str(), MNT_DETACH);
      return;
    }
    fs::remove_all(path_, ec);
  }
  TmpfsDir(const TmpfsDir&) = delete;
  TmpfsDir& operator=(const TmpfsDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& why() const { return why_; }
  const fs::path& path() const { return path_; }

 private:
  test_support::TempDir mounted_;
  fs::path path_;
  std::string why_;
};

// Another program's change, made from a hook on the restore's own thread.
// An open for writing while the restore holds its read lease on the copy
// waits until the lease is let go, which the restore does once it has its
// answer: made on the restore's thread, the change would wait out the
// system's whole lease-break time. So it runs on a thread of its own, and
// the step goes on once the change is done or waits on the lease.
class ChangeBeside {
 public:
  ChangeBeside() = default;
  ChangeBeside(const ChangeBeside&) = delete;
  ChangeBeside& operator=(const ChangeBeside&) = delete;
  ~ChangeBeside() { join(); }
  void make(const std::function<void(const fs::path&)>& change, const fs::path& copy) {
    join();
    done_ = false;
    tid_ = 0;
    thread_ = std::thread([this, &change, copy] {
      tid_ = static_cast<pid_t>(::gettid());
      change(copy);
      done_ = true;
    });
    while (!done_ && !waits_on_a_lease()) std::this_thread::yield();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  bool waits_on_a_lease() const {
    const pid_t tid = tid_;
    if (tid == 0) return false;
    std::ifstream wchan(fmt::format("/proc/self/task/{}/wchan", tid));
    std::string at;
    std::getline(wchan, at);
    if (at == "__break_lease") return true;
    // Where the kernel hides where a thread waits, a lease being broken
    // still shows in the table of locks.
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
      if (line.find("LEASE") != std::string::npos && line.find("BREAKING") != std::string::npos) return true;
    return false;
  }
  std::thread thread_;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
};

// Whatever another program does to the copy between the steps of a restore
// or a variation reset, the user's scene is replaced only by a file whose
// bytes matched the checkpoint's recorded hash: each change at each step
// fails with the mismatch error and leaves the user's scene as it was, also
// where the file system keeps whole-second times, so that a rewrite within
// the second keeps every time, for a writer through a mapping that stamps
// the copy no more, with the scene's folder moved or replaced at every step
// from the sync back on, and with the store on another file system than the
// scene. A checkpoint without a recorded hash is restored unchecked.
TEST(Restore, AnotherProgramsChangeToTheCopyAtAnyStepFailsTheRestore) {
  // In a folder of its own, so that a row can move the folder away.
  RestoreScene s("scenes/scene.blend");
  const std::string c1 = s.snap("turn 1");
  s.edit("cube.color = 'red'");
  s.save();
  s.snap("turn 2");
  const fs::path same_bytes = s.home.path() / "same.blend";
  write_file(same_bytes, "BLENDER-v1");
  const fs::path folder = s.blend.parent_path();
  const fs::path moved = s.home.path() / "scenes.moved";
  enum class Op { restore, variation_reset };
  // What another program does, and what the user then finds: the mismatch
  // error with the scene as it was, or another error with another
  // program's file at the scene's name (none of the program's own).
  struct Change {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error = "io error: checkpoint_content_mismatch";
    std::optional<std::string> scene;  // none: the scene as it was
    std::function<void()> tidy = [] {};
    // Run at the row's earlier step, when it names one.
    std::function<void()> prime = [] {};
    // The bytes of another program's file left at the copy's name, which
    // stays there.
    std::optional<std::string> left_at_copy = std::nullopt;
    // Another program's file at the copy's name once the install looks:
    // set aside as "<copy>.damaged" (holding `left_at_copy`), named by the
    // error instead of the checkpoint's content.
    bool set_aside = false;
  };
  const auto rewrite_at = [](const fs::path& copy, off_t at) {
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "X", 1, at), 1);
    ::close(fd);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  };
  const auto rewrite_in_place = [&](const fs::path& copy) { rewrite_at(copy, 0); };
  const Change rewrite{"rewritten in place with its times put back", rewrite_in_place};
  // For a scene of several mebibytes: a byte of its third.
  const Change rewrite_further{"rewritten in place past its first mebibytes with its times put back",
                               [&](const fs::path& copy) { rewrite_at(copy, (2 << 20) + 17); }};
  // Once exchanged, the copy is at the scene's name.
  const Change rewrite_in_the_scenes_place{"rewritten in the scene's place with its times put back",
                                           [&](const fs::path&) { rewrite_in_place(s.blend); }};
  const Change changes[] = {
      rewrite,
      {"another file renamed over it",
       [&](const fs::path& copy) {
         write_file(s.home.path() / "other.blend", "BLENDER-v2");
         fs::rename(s.home.path() / "other.blend", copy);
       },
       "", std::nullopt, [] {}, [] {}, "BLENDER-v2", true},
      {"a link to the same bytes put in its place",
       [&](const fs::path& copy) {
         fs::remove(copy);
         fs::create_symlink(same_bytes, copy);
       },
       "", std::nullopt, [] {}, [] {}, std::nullopt, true},
  };
  // The copy taken away: nothing of another program's to set aside, and
  // nothing said of the checkpoint's content.
  const Change removed{"removed", [](const fs::path& copy) { fs::remove(copy); }, "removed"};
  // A writer that touches no time: a shared mapping of the copy in the
  // scene's place, written once (which stamps the file) and put back, then
  // written again through the page it already dirtied, which the system
  // stamps no more.
  struct Mapping {
    char* at = nullptr;
    std::size_t size = 0;
  } mapping;
  const Change mapped{"written through a mapping it dirtied before",
                      [&](const fs::path&) {
                        ASSERT_NE(mapping.at, nullptr);
                        mapping.at[0] = 'X';
                        ::munmap(mapping.at, mapping.size);
                        mapping = {};
                      },
                      "io error: checkpoint_content_mismatch",
                      std::nullopt,
                      [] {},
                      [&] {
                        const int fd = ::open(s.blend.c_str(), O_RDWR | O_CLOEXEC);
                        ASSERT_GE(fd, 0);
                        struct stat st {};
                        ASSERT_EQ(::fstat(fd, &st), 0);
                        void* at = ::mmap(nullptr, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                        ::close(fd);
                        ASSERT_NE(at, MAP_FAILED);
                        mapping = {static_cast<char*>(at), static_cast<std::size_t>(st.st_size)};
                        const char first = mapping.at[0];
                        mapping.at[0] = 'X';
                        mapping.at[0] = first;
                      }};
  const std::string changed_scene =
      "io error: another program changed the scene during the restore; the file it put there was left in place";
  const std::string folder_gone =
      "io error: the scene's folder was moved or replaced during the restore; nothing was put in place";
  // A save as Blender makes it: a new file renamed over the scene.
  const Change saved{"a save renamed over the scene",
                     [&](const fs::path&) {
                       write_file(s.home.path() / "saving.blend", "BLENDER-saved");
                       fs::rename(s.home.path() / "saving.blend", s.blend);
                     },
                     changed_scene, "BLENDER-saved"};
  const std::string scene_bytes = read_back(s.blend);
  const auto tidy_folder = [&] {
    EXPECT_EQ(read_back(moved / "scene.blend"), scene_bytes) << "the moved scene is as it was";
    // The copy left in the folder that moved away is the owner's alone.
    for (const auto& entry : fs::directory_iterator(moved)) {
      if (entry.path().filename() == "scene.blend") continue;
      struct stat st {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
      fs::remove(entry.path());
    }
    fs::remove_all(folder);
    fs::rename(moved, folder);
  };
  const Change folder_swapped{"the scene's folder swapped for another with the same scene",
                              [&](const fs::path&) {
                                fs::rename(folder, moved);
                                fs::create_directories(folder);
                                fs::copy_file(moved / "scene.blend", s.blend);
                              },
                              folder_gone, std::nullopt, tidy_folder};
  const Change folder_moved{"the scene's folder moved away", [&](const fs::path&) { fs::rename(folder, moved); },
                            folder_gone, "", tidy_folder};
  // A folder swapped in that holds a file of the user's own at the copy's
  // name: the copy's clean-up leaves it, as it is no file the program made.
  const Change folder_with_a_copy_name{"the scene's folder swapped for another with a file at the copy's name",
                                       [&](const fs::path& copy) {
                                         fs::rename(folder, moved);
                                         write_file(s.blend, "BLENDER-elsewhere");
                                         write_file(copy, "BLENDER-theirs");
                                       },
                                       folder_gone,
                                       "BLENDER-elsewhere",
                                       tidy_folder,
                                       [] {},
                                       "BLENDER-theirs"};
  const Change folder_replaced{"the scene's folder swapped for another with another scene",
                               [&](const fs::path&) {
                                 fs::rename(folder, moved);
                                 write_file(s.blend, "BLENDER-elsewhere");
                               },
                               folder_gone, "BLENDER-elsewhere", tidy_folder};
  struct Row {
    std::string name;
    Op op;
    std::string
        step;  // a store step, or "sync back": the library's first opening of a file of the repository as it syncs back
    const Change* change;
    bool whole_seconds = false;
    bool unrecorded = false;       // the checkpoint has no recorded hash
    std::string primed_at = {};    // the step the change's `prime` runs at
    bool store_elsewhere = false;  // the scene of `elsewhere`, whose store is on a tmpfs
    bool large = false;            // the scene of `large`, of several mebibytes
    // A file system that cannot exchange two files, and one with no second
    // names of a file either.
    bool no_exchange = false;
    bool no_links = false;
  };
  std::vector<Row> rows;
  const auto op_name = [](Op op) { return std::string(op == Op::restore ? "restore" : "variation reset"); };
  for (Op op : {Op::restore, Op::variation_reset}) {
    for (std::string step : {"scene copy", "sync back", "anchor sync", "content verify", "scene fsync"})
      for (const auto& change : changes)
        rows.push_back({op_name(op) + ", " + step + ": " + change.name, op, step, &change});
    // The copy in place of the scene: only a change to it in place is the copy's.
    for (std::string step : {"scene exchange", "copy hash"})
      rows.push_back({op_name(op) + ", " + step + ": " + rewrite_in_the_scenes_place.name, op, step,
                      &rewrite_in_the_scenes_place});
    for (std::string step : {"content verify", "scene exchange", "copy hash"})
      rows.push_back({op_name(op) + ", " + step + ": " + saved.name, op, step, &saved});
    for (const Change* change : {&folder_swapped, &folder_moved, &folder_with_a_copy_name})
      rows.push_back({op_name(op) + ", content verify: " + change->name, op, "content verify", change});
    for (std::string step : {"scene fsync", "scene exchange", "copy hash"})
      rows.push_back(
          {op_name(op) + ", " + step + ": " + folder_with_a_copy_name.name, op, step, &folder_with_a_copy_name});
    for (std::string step : {"sync back rename", "scene fsync", "scene exchange", "copy hash"})
      for (const Change* change : {&folder_replaced, &folder_moved})
        rows.push_back({op_name(op) + ", " + step + ": " + change->name, op, step, change});
    // "sync back rename": as the library's sync back renames a file of the
    // repository into place, once the copy is out.
    for (const auto& change : changes)
      rows.push_back({op_name(op) + ", sync back rename: " + change.name, op, "sync back rename", &change});
    // "hash read": once the final hash has read the copy's bytes, before it
    // takes its second stamp.
    for (std::string step : {"copy hash", "hash read"})
      rows.push_back(
          {op_name(op) + ", " + step + ": " + mapped.name, op, step, &mapped, false, false, "scene exchange"});
    rows.push_back({op_name(op) + ", hash read: " + rewrite_in_the_scenes_place.name, op, "hash read",
                    &rewrite_in_the_scenes_place});
    // "last look": right after the install's last look at the copy's name,
    // before anything is renamed.
    for (const auto& change : changes)
      if (&change != &changes[0])
        rows.push_back({op_name(op) + ", last look: " + change.name, op, "last look", &change});
    for (std::string step : {"scene fsync", "last look"})
      rows.push_back({op_name(op) + ", " + step + ": " + removed.name, op, step, &removed});
    // Where the file system refuses the exchange, the earlier scene is kept
    // aside until the copy is checked, and put back when it is refused.
    for (const bool links : {true, false}) {
      const std::string fs_name = links ? " on a file system that cannot exchange two files, "
                                        : " on a file system with neither exchanges nor second names, ";
      for (std::string step : {"scene exchange", "copy hash"})
        rows.push_back({op_name(op) + fs_name + step + ": " + rewrite_in_the_scenes_place.name, op, step,
                        &rewrite_in_the_scenes_place, false, false, "", false, false, true, !links});
      rows.push_back({op_name(op) + fs_name + "copy hash: " + saved.name, op, "copy hash", &saved, false, false, "",
                      false, false, true, !links});
    }
  }
  for (Op op : {Op::restore, Op::variation_reset}) {
    rows.push_back(
        {op_name(op) + " on whole-second times, scene fsync: " + rewrite.name, op, "scene fsync", &rewrite, true});
    rows.push_back({op_name(op) + " on whole-second times, copy hash: " + rewrite_in_the_scenes_place.name, op,
                    "copy hash", &rewrite_in_the_scenes_place, true});
  }
  rows.push_back({"restore of a checkpoint without a recorded hash, scene fsync: " + rewrite.name, Op::restore,
                  "scene fsync", &rewrite, false, true});
  // The scene on another file system than the store: the copy cannot be a
  // link of the store's working scene.
  const TmpfsDir tmpfs;
  ASSERT_TRUE(tmpfs.ok()) << tmpfs.why();
  RestoreScene elsewhere("scenes/scene.blend");
  elsewhere.root = tmpfs.path() / "vorn-checkpoints";
  const std::string elsewhere_c1 = elsewhere.snap("turn 1");
  elsewhere.edit("cube.color = 'red'");
  elsewhere.save();
  elsewhere.snap("turn 2");
  struct stat store_st {
  }, scene_st{};
  ASSERT_EQ(::stat(elsewhere.root.c_str(), &store_st), 0);
  ASSERT_EQ(::stat(elsewhere.blend.c_str(), &scene_st), 0);
  ASSERT_NE(store_st.st_dev, scene_st.st_dev) << "the store and the scene on two file systems";
  for (Op op : {Op::restore, Op::variation_reset})
    for (std::string step : {"scene copy", "sync back", "scene fsync"})
      for (const auto& change : changes)
        rows.push_back({op_name(op) + " with the store on a tmpfs, " + step + ": " + change.name, op, step, &change,
                        false, false, "", true});

  // A scene of several mebibytes, whose copy's hash is taken again block by
  // block: a change past its first block is found too.
  RestoreScene large("scenes/scene.blend");
  std::string large_scene((3u << 20) + 5, '\0');
  std::mt19937_64 rng(179);
  for (std::size_t at = 0; at + 8 <= large_scene.size(); at += 8) {
    const std::uint64_t word = rng();
    std::memcpy(large_scene.data() + at, &word, sizeof word);
  }
  large.ext.set_scene(large_scene);
  const std::string large_c1 = large.snap("turn 1");
  large.edit("cube.color = 'red'");
  large.save();
  large.snap("turn 2");
  for (Op op : {Op::restore, Op::variation_reset})
    for (std::string step : {"scene copy", "sync back rename", "scene fsync"})
      rows.push_back({op_name(op) + " of several mebibytes, " + step + ": " + rewrite_further.name, op, step,
                      &rewrite_further, false, false, "", false, true});

  const std::string settling = "DEBUG app_lib::core::checkpoints::vorn::engine [checkpoints] the copy of " + s.id() +
                               " keeps whole-second times; it is hashed once its change time is settled";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreScene& at = row.large ? large : row.store_elsewhere ? elsewhere : s;
    const std::string& target = row.large ? large_c1 : row.store_elsewhere ? elsewhere_c1 : c1;
    const fs::path hashes = engine::paths::content_hashes_path(at.root, at.id());
    const std::string recorded = read_back(hashes);
    const fs::path repo = engine::paths::repo_dir(at.root, at.id());
    const fs::path copy = at.blend.string() + (row.op == Op::restore ? ".restore-tmp" : ".variation-reset-tmp");
    if (row.unrecorded) {
      auto without = json::parse(recorded);
      ASSERT_TRUE(without.contains(target));
      without.erase(target);
      write_file(hashes, without.dump());
    }
    const std::string before = read_back(at.blend);
    // The library's I/O threads meet the hooks side by side: the change is
    // made once, by the first.
    std::atomic<bool> changed{false};
    std::atomic<bool> copied{false};
    std::optional<vorn_io::testing::FaultHooks> hooks;
    // A row's hooks are whole before they are in place.
    std::function<void(vorn_io::testing::FaultHooks&)> fill;
    if (row.whole_seconds) fill = [](vorn_io::testing::FaultHooks& h) { vorn_io::testing::answer_whole_seconds(h); };
    std::atomic<bool> exchanged{false};
    std::atomic<bool> fsynced{false};
    std::atomic<bool> exchange_refused{false};
    ChangeBeside beside;
    if (row.step == "last look") {
      // The install's last look at the copy's name follows its fsync.
      const std::string copy_name = copy.filename().string();
      fill = [&, copy_name](vorn_io::testing::FaultHooks& h) {
        h.fstatat = [&, copy_name](int dir, const char* name, struct ::stat* st, int flags) {
          const int rc = vorn_io::testing::FaultHooks::real().fstatat(dir, name, st, flags);
          if (fsynced && copy_name == name && !changed.exchange(true)) beside.make(row.change->make, copy);
          return rc;
        };
      };
    }
    const auto refuse_exchanges = [&](vorn_io::testing::FaultHooks& h) {
      h.renameat2 = [&](int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
        if ((flags & RENAME_EXCHANGE) != 0) {
          exchange_refused = true;
          errno = EINVAL;
          return -1;
        }
        return vorn_io::testing::FaultHooks::real().renameat2(from_dir, from, to_dir, to, flags);
      };
      if (row.no_links)
        h.linkat = [](int, const char*, int, const char*, int) {
          errno = EPERM;
          return -1;
        };
    };
    if (row.no_exchange) {
      fill = [fill, refuse_exchanges](vorn_io::testing::FaultHooks& h) {
        if (fill) fill(h);
        refuse_exchanges(h);
      };
    }
    if (row.step == "hash read") {
      fill = [&](vorn_io::testing::FaultHooks& h) {
        h.pread = [&](int fd, void* into, size_t n, off_t offset) {
          const ssize_t got = vorn_io::testing::FaultHooks::real().pread(fd, into, n, offset);
          if (exchanged && !changed.exchange(true)) {
            beside.make(row.change->make, copy);
          }
          return got;
        };
      };
    }
    if (row.step == "sync back rename") {
      fill = [&](vorn_io::testing::FaultHooks& h) {
        h.rename = [&](const char* from, const char* to) {
          if (copied && std::string_view(to).starts_with(repo.string()) && !changed.exchange(true)) {
            beside.make(row.change->make, copy);
          }
          return vorn_io::testing::FaultHooks::real().rename(from, to);
        };
      };
    }
    if (row.step == "sync back") {
      // Inside the library's sync back, once the copy is out.
      fill = [&](vorn_io::testing::FaultHooks& h) {
        h.open = [&](const char* path, int flags, mode_t mode) {
          if (copied && std::string_view(path).starts_with(repo.string()) && !changed.exchange(true)) {
            beside.make(row.change->make, copy);
          }
          return vorn_io::testing::FaultHooks::real().open(path, flags, mode);
        };
      };
    }
    if (fill) hooks.emplace(fill);
    fakes::ReportRecorder::get().clear();
    engine::test_hooks::set_store_step_hook([&](std::string_view step) {
      if (step == "scene copy") copied = true;
      if (step == "scene exchange") exchanged = true;
      if (step == "scene fsync") fsynced = true;
      if (!row.primed_at.empty() && step == row.primed_at) row.change->prime();
      if (step != row.step || changed.exchange(true)) return;
      beside.make(row.change->make, copy);
    });
    std::expected<void, std::string> done;
    if (row.op == Op::restore) {
      auto restored = at.restore(target);
      if (!restored) done = std::unexpected(restored.error());
    } else {
      auto reset = variations::reset_scene_to_base(at.root, at.id(), target);
      if (!reset) done = std::unexpected(reset.error().text());
    }
    engine::test_hooks::set_store_step_hook({});
    hooks.reset();
    beside.join();
    // A mapping the restore refused before its second write is written now:
    // were the copy at the scene's name, the scene would show it.
    if (mapping.at != nullptr) {
      changed = true;
      row.change->make(copy);
    }
    EXPECT_TRUE(changed) << "the step was reached";
    if (row.whole_seconds) {
      const auto lines = fakes::ReportRecorder::get().targeted_log_lines();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), settling), 1) << "a stamp within the second stands for nothing";
    }
    if (row.unrecorded) {
      EXPECT_TRUE(done.has_value()) << done.error();
      write_file(hashes, recorded);
      write_file(at.blend, before);
    } else {
      EXPECT_FALSE(done.has_value());
      if (!done.has_value()) {
        EXPECT_EQ(done.error(),
                  row.change->set_aside
                      ? "io error: another program put a file at the name of the checkpoint's copy (" + copy.string() +
                            "); it was set aside as " + copy.string() + ".damaged, and nothing was put in place"
                  : row.change->error == "removed" ? "io error: another program removed the checkpoint's copy (" +
                                                         copy.string() + "); nothing was put in place"
                                                   : row.change->error);
      }
      EXPECT_EQ(read_back(at.blend), row.change->scene.value_or(before)) << "nothing of the program's at the scene";
    }
    if (row.no_exchange) {
      EXPECT_TRUE(exchange_refused) << "the exchange was asked for";
    }
    // Nothing of the program's own is left: another program's file renamed
    // over the copy's name stays there as that program put it, or, once the
    // install met it, beside it under a name no sweep removes.
    struct stat st {};
    const fs::path aside = copy.string() + ".damaged";
    if (row.change->set_aside) {
      EXPECT_EQ(::lstat(aside.c_str(), &st), 0) << "another program's file is set aside";
      if (row.change->left_at_copy) {
        EXPECT_EQ(read_back(aside), *row.change->left_at_copy) << "another program's file stays as it was";
      }
      EXPECT_NE(::lstat(copy.c_str(), &st), 0) << "nothing is left at the copy's name";
    } else if (::lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      EXPECT_TRUE(row.change->left_at_copy.has_value()) << "no copy of ours is left";
      EXPECT_EQ(read_back(copy), row.change->left_at_copy.value_or("")) << "another program's file stays as it was";
    } else {
      EXPECT_FALSE(row.change->left_at_copy.has_value()) << "another program's file at the copy's name stays";
    }
    std::error_code listed;
    for (const auto& entry : fs::directory_iterator(at.blend.parent_path(), listed)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == at.blend.filename().string() || entry.path() == copy ||
                  (row.change->set_aside && entry.path() == aside))
          << "left beside the scene: " << name;
    }
    fs::remove(copy);
    fs::remove(aside);
    row.change->tidy();
    write_file(at.blend, before);
  }
  EXPECT_EQ(read_back(same_bytes), "BLENDER-v1");
  // Untouched, on sub-second times, the installed copy is hashed at once.
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  ASSERT_OK(s.restore(c1)) << "untouched, the restore goes through";
  EXPECT_EQ(read_back(s.blend), "BLENDER-v1");
  write_file(s.blend, "BLENDER-v2");
  ASSERT_OK(variations::reset_scene_to_base(s.root, s.id(), c1)) << "untouched, the reset goes through";
  EXPECT_EQ(read_back(s.blend), "BLENDER-v1");
  const auto lines = recorder.targeted_log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), settling), 0) << ::testing::PrintToString(lines);
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename(), "scene.blend") << "nothing is left beside the scene";
  // Untouched where the file system can neither exchange two files nor give
  // one a second name: the restore and the reset go through all the same.
  for (const bool links : {true, false}) {
    SCOPED_TRACE(links ? "no exchanges" : "no exchanges and no second names");
    std::atomic<int> refused{0};
    vorn_io::testing::FaultHooks no_exchange([&](vorn_io::testing::FaultHooks& h) {
      h.renameat2 = [&](int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
        if ((flags & RENAME_EXCHANGE) != 0) {
          ++refused;
          errno = EINVAL;
          return -1;
        }
        return vorn_io::testing::FaultHooks::real().renameat2(from_dir, from, to_dir, to, flags);
      };
      if (!links)
        h.linkat = [](int, const char*, int, const char*, int) {
          errno = EPERM;
          return -1;
        };
    });
    write_file(s.blend, "BLENDER-v2");
    ASSERT_OK(s.restore(c1)) << "untouched, the restore goes through";
    EXPECT_EQ(read_back(s.blend), "BLENDER-v1");
    write_file(s.blend, "BLENDER-v2");
    ASSERT_OK(variations::reset_scene_to_base(s.root, s.id(), c1)) << "untouched, the reset goes through";
    EXPECT_EQ(read_back(s.blend), "BLENDER-v1");
    EXPECT_EQ(refused, 2);
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_EQ(entry.path().filename(), "scene.blend") << "nothing is left beside the scene";
  }
  ASSERT_OK(large.restore(large_c1)) << "untouched, a scene of several mebibytes is restored";
  EXPECT_EQ(read_back(large.blend), large_scene);
  write_file(large.blend, "BLENDER-v2");
  ASSERT_OK(variations::reset_scene_to_base(large.root, large.id(), large_c1)) << "and reset";
  EXPECT_EQ(read_back(large.blend), large_scene);
}

// A private scene stays private through a restore and a variation reset:
// its copy beside it is the owner's alone from the moment it has a name
// there until it is in place, and another account cannot open it at any
// step; the scene keeps its own mode afterwards, whatever the store's
// working scene had.
TEST(Restore, TheScenesModeIsKeptAndItsCopyIsTheOwnersAloneAtEveryStep) {
  ASSERT_TRUE(test_support::can_switch_user()) << test_support::kNeedsRoot;
  RestoreScene s;
  const std::string c1 = s.snap("turn 1");
  s.edit("cube.color = 'red'");
  s.save();
  s.snap("turn 2");
  // Every account may look into the folder: only the files' modes keep them out.
  ASSERT_EQ(::chmod(s.home.path().c_str(), 0755), 0);
  const fs::path open_file = s.home.path() / "open.txt";
  write_file(open_file, "anyone may read this");
  ASSERT_EQ(::chmod(open_file.c_str(), 0644), 0);
  const auto read_as_other = [](const fs::path& path) {
    return test_support::run_as_other_user([&] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return std::string(errno == EACCES ? "refused" : "failed");
      ::close(fd);
      return std::string("read");
    });
  };
  ASSERT_EQ(read_as_other(open_file), std::optional<std::string>("read")) << "the folder lets every account in";
  enum class Op { restore, variation_reset };
  struct Row {
    std::string name;
    Op op;
    mode_t mode;
  };
  const Row rows[] = {
      {"restore of a 0600 scene", Op::restore, 0600},
      {"restore of a 0640 scene", Op::restore, 0640},
      {"variation reset of a 0600 scene", Op::variation_reset, 0600},
      {"variation reset of a 0640 scene", Op::variation_reset, 0640},
  };
  const std::string before = read_back(s.blend);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path copy = s.blend.string() + (row.op == Op::restore ? ".restore-tmp" : ".variation-reset-tmp");
    write_file(s.blend, before);
    ASSERT_EQ(::chmod(s.blend.c_str(), row.mode), 0);
    std::vector<std::string> seen;
    engine::test_hooks::set_store_step_hook([&](std::string_view at) {
      // Once exchanged, the copy's name holds the scene's earlier file.
      static constexpr std::string_view kSteps[] = {"scene copy", "anchor sync", "content verify", "scene fsync"};
      struct stat st {};
      if (std::find(std::begin(kSteps), std::end(kSteps), at) == std::end(kSteps) || ::lstat(copy.c_str(), &st) != 0)
        return;
      seen.push_back(fmt::format("{}: {:o} {}", at, st.st_mode & 07777, read_as_other(copy).value_or("no answer")));
    });
    std::expected<void, std::string> done;
    if (row.op == Op::restore) {
      auto restored = s.restore(c1);
      if (!restored) done = std::unexpected(restored.error());
    } else {
      auto reset = variations::reset_scene_to_base(s.root, s.id(), c1);
      if (!reset) done = std::unexpected(reset.error().text());
    }
    engine::test_hooks::set_store_step_hook({});
    ASSERT_TRUE(done.has_value()) << done.error();
    const std::vector<std::string> expected = {"scene copy: 600 refused", "anchor sync: 600 refused",
                                               "content verify: 600 refused",
                                               fmt::format("scene fsync: {:o} refused", row.mode)};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(read_back(s.blend), "BLENDER-v1");
    struct stat st {};
    ASSERT_EQ(::stat(s.blend.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, row.mode);
    EXPECT_EQ(read_as_other(s.blend), std::optional<std::string>("refused"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
  }
}

// project.json names the file the restore replaces: one that names another
// project's scene, or cannot be read, is refused before anything is written.
// One that names this project by its id and another scene only has its scene
// written again by the restore from the scene open in Blender, whose path is
// this project's; the other scene is never written.
TEST(Restore, AProjectFileNamingAnotherSceneOrDamagedIsRefused) {
  RestoreScene s;
  const std::string first = s.snap("turn 1");
  const fs::path meta = engine::paths::project_meta_path(s.root, s.id());
  const std::string good = read_back(meta);
  const fs::path other = s.home.path() / "other.blend";
  std::ofstream(other, std::ios::binary) << "OTHER";
  auto foreign = json::parse(good);
  foreign["blend_path"] = other.string();
  std::ofstream(meta, std::ios::binary | std::ios::trunc) << foreign.dump();
  const std::string named_other = read_back(meta);
  const std::string scene_before = read_back(s.blend);

  // The variation reset has no open scene to go by: refused, naming the record.
  auto reset = variations::reset_scene_to_base(s.root, s.id(), first);
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().text(), "io error: " + meta.string() + " names the scene " + other.string() +
                                      ", which is not this project's, so nothing was written");
  EXPECT_EQ(read_back(other), "OTHER");
  EXPECT_EQ(read_back(s.blend), scene_before);
  EXPECT_EQ(read_back(meta), named_other);

  auto restored = s.restore(first);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(read_back(other), "OTHER");
  EXPECT_EQ(read_back(s.blend), scene_before);
  EXPECT_EQ(json::parse(read_back(meta))["blend_path"], s.blend.string());
  EXPECT_EQ(json::parse(read_back(meta))["project_id"], s.id());
  EXPECT_EQ(read_back(fs::path(meta.string() + ".damaged")), named_other);
  const auto listed = engine::VornEngine(s.root).history_checkpoints(s.id())->size();

  // A record whose project id is another project's too is no record of
  // this project's scene: refused, and nothing is written.
  auto elsewhere = foreign;
  elsewhere["project_id"] = engine::project_id(other.string());
  std::ofstream(meta, std::ios::binary | std::ios::trunc) << elsewhere.dump();
  const auto asked = s.ext.received_types().size();
  auto refused = s.restore(first);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(read_back(other), "OTHER");
  EXPECT_EQ(read_back(s.blend), scene_before);
  EXPECT_EQ(read_back(meta), elsewhere.dump());
  EXPECT_EQ(engine::VornEngine(s.root).history_checkpoints(s.id())->size(), listed) << "no pre-restore checkpoint";
  const auto types = s.ext.received_types();
  for (std::size_t i = asked; i < types.size(); ++i)
    EXPECT_NE(types[i], "capture_checkpoint") << "no capture for a refused restore";

  std::ofstream(meta, std::ios::binary | std::ios::trunc) << good.substr(0, good.size() / 2);
  auto damaged = s.restore(first);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(damaged.error().starts_with("serialization error: " + meta.string() + " is damaged: "))
      << damaged.error();
  EXPECT_EQ(engine::VornEngine(s.root).history_checkpoints(s.id())->size(), listed);
}

}  // namespace
}  // namespace app_lib::core::checkpoints::restore
