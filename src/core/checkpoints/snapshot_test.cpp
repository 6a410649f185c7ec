#include "src/core/checkpoints/snapshot.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "src/core/checkpoints/commands.h"
#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/report_memory_test_hooks.h"
#include "src/core/runtime.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::checkpoints::snapshot {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

std::size_t entry_count(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// A store, the fake extension with a scene model, and a connection to it.
struct Scene {
  test_support::TempDir home;
  fs::path root = home.path() / "vorn-checkpoints";
  fs::path blend = home.path() / "scene.blend";
  fakes::FakeBlenderExtension ext;
  blender::types::SharedBlenderConnection shared;

  Scene()
      : ext([&] {
          fakes::FakeBlenderExtension::Options o;
          o.scene_path = blend.string();
          o.process_id = 4242;
          return o;
        }()) {
    ext.set_scene("BLENDER-v1");
    blender::types::BlenderConfig c;
    c.port = ext.port();
    c.retry_budget_secs = 5;
    c.read_timeout_secs = 5;
    shared = blender::types::make_shared_connection(c);
  }
  std::string id() const { return vorn::engine::project_id(blend.string()); }
  std::expected<SnapshotResult, std::string> snap(std::string prompt, std::vector<std::string> code = {},
                                                  std::optional<std::string> label = std::nullopt) {
    SnapshotInputs in;
    in.prompt = std::move(prompt);
    in.executed_code = std::move(code);
    in.label = std::move(label);
    in.turn_id = "turn-1";
    auto done = async_runtime().block_on(run_snapshot(std::move(in), shared, root));
    if (!done) return std::unexpected(std::string("runtime"));
    return std::move(*done);
  }
  // A per-turn snapshot with a preview owner: the images handed over.
  std::expected<SnapshotResult, std::string> snap_with_preview(std::vector<ScenePreviewImage>& seen) {
    SnapshotInputs in;
    in.prompt = "turn";
    in.turn_id = "turn-1";
    in.on_preview = [&seen](ScenePreviewImage image) { seen.push_back(std::move(image)); };
    auto done = async_runtime().block_on(run_snapshot(std::move(in), shared, root));
    if (!done) return std::unexpected(std::string("runtime"));
    return std::move(*done);
  }
  std::size_t history_size() const {
    auto list = vorn::engine::VornEngine(root).history_checkpoints(id());
    return list ? list->size() : 0;
  }
};

TEST(CheckpointSnapshot, CommitsThenSkipsUnchangedThenRelabelsTheHead) {
  Scene s;
  auto first = s.snap("Make the Cube RED!!", {"a = 1", "b = 2"});
  ASSERT_OK(first);
  ASSERT_FALSE(first->skipped);
  ASSERT_TRUE(first->checkpoint.has_value());
  EXPECT_EQ(first->project_id, s.id());
  EXPECT_FALSE(first->deduped);
  const std::string cid = first->checkpoint->id;
  EXPECT_EQ(first->checkpoint->seq, 1u);
  EXPECT_EQ(first->checkpoint->prompt, "Make the Cube RED!!");
  EXPECT_EQ(first->checkpoint->turn_id, "turn-1");
  EXPECT_EQ(first->to_json().dump().substr(0, 31), R"({"skipped":false,"checkpoint":{)");

  const auto project = s.root / s.id();
  EXPECT_EQ(slurp(project / "repo" / "scene.blend"), "BLENDER-v1");
  EXPECT_EQ(slurp(project / "thumbs" / (cid + ".png")), fakes::FakeBlenderExtension::tiny_png());
  EXPECT_EQ(json::parse(slurp(project / "graphs" / (cid + ".json")))["objects"][0]["name"], "Cube");
  EXPECT_EQ(json::parse(slurp(project / "content-hashes.json")), json({{cid, sha256_hex("BLENDER-v1")}}));
  std::vector<fs::path> turns;
  for (const auto& e : fs::directory_iterator(project / "repo" / "turns")) turns.push_back(e.path());
  ASSERT_EQ(turns.size(), 1u);
  const std::string name = turns[0].filename().string();
  EXPECT_TRUE(name.starts_with("1-")) << name;
  EXPECT_TRUE(name.ends_with("-make-the-cube-red.py")) << name;
  EXPECT_EQ(name.size(), std::string("1-20260101T000000-make-the-cube-red.py").size()) << name;
  EXPECT_EQ(slurp(turns[0]), "a = 1\n\n# ---\n\nb = 2");
  EXPECT_EQ(entry_count(s.root / ".tmp"), 0u) << "every scratch file goes with its guard";

  auto unchanged = s.snap("again");
  ASSERT_OK(unchanged);
  EXPECT_TRUE(unchanged->skipped);
  EXPECT_EQ(unchanged->reason, "unchanged");
  EXPECT_EQ(unchanged->to_json().dump(), R"({"skipped":true,"reason":"unchanged"})");
  EXPECT_EQ(s.history_size(), 1u);

  s.ext.set_thumbnail_bytes(std::string("\x89PNG\r\n\x1a\nother", 13));
  auto labeled = s.snap("ignored", {}, std::string("Blue cube"));
  ASSERT_OK(labeled);
  EXPECT_FALSE(labeled->skipped);
  EXPECT_TRUE(labeled->deduped);
  ASSERT_TRUE(labeled->checkpoint.has_value());
  EXPECT_EQ(labeled->checkpoint->id, cid);
  EXPECT_EQ(labeled->checkpoint->prompt, "Blue cube");
  EXPECT_EQ(json::parse(slurp(project / "labels.json")), json({{cid, "Blue cube"}}));
  EXPECT_EQ(slurp(project / "thumbs" / (cid + ".png")), fakes::FakeBlenderExtension::tiny_png())
      << "the head's thumbnail is not replaced";
  EXPECT_EQ(s.history_size(), 1u);

  s.ext.set_scene("BLENDER-v2");
  auto second = s.snap("Second", {});
  ASSERT_OK(second);
  ASSERT_TRUE(second->checkpoint.has_value());
  EXPECT_EQ(second->checkpoint->seq, 2u);
  EXPECT_EQ(slurp(project / "repo" / "scene.blend"), "BLENDER-v2");
  EXPECT_EQ(entry_count(project / "repo" / "turns"), 1u) << "no code, no turn file";
  EXPECT_EQ(s.history_size(), 2u);
}

// Without dedup an identical scene stages nothing: the answer is the head as
// it is, never a new checkpoint under the head's id with this turn's prompt.
TEST(CheckpointSnapshot, NothingStagedAnswersTheHeadUntouched) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "store";
  const fs::path staged = dir.path() / "staged.blend";
  const fs::path thumb = dir.path() / "thumb.png";
  std::ofstream(staged, std::ios::binary) << "SCENE";
  std::ofstream(thumb, std::ios::binary) << "first-thumb";
  Capture capture;
  capture.blend_path = "/scenes/same.blend";
  capture.staged = staged;
  capture.thumbnail = thumb;
  SnapshotInputs in;
  in.prompt = "first";
  in.dedup = false;
  auto first = store_capture(root, in, capture);
  ASSERT_OK(first);
  ASSERT_TRUE(first->checkpoint.has_value());
  const std::string id = vorn::engine::project_id(capture.blend_path);
  const std::string hashes = slurp(vorn::engine::paths::content_hashes_path(root, id));

  std::ofstream(thumb, std::ios::binary | std::ios::trunc) << "second-thumb";
  in.prompt = "second";
  in.turn_id = "turn-2";
  auto again = store_capture(root, in, capture);
  ASSERT_OK(again);
  EXPECT_FALSE(again->skipped);
  EXPECT_TRUE(again->deduped);
  ASSERT_TRUE(again->checkpoint.has_value());
  EXPECT_EQ(again->checkpoint->id, first->checkpoint->id);
  EXPECT_EQ(again->checkpoint->prompt, "first");
  EXPECT_EQ(again->checkpoint->turn_id, std::nullopt);
  EXPECT_EQ(slurp(vorn::engine::paths::thumb_path(root, id, first->checkpoint->id)), "first-thumb");
  EXPECT_EQ(slurp(vorn::engine::paths::content_hashes_path(root, id)), hashes);
}

// The dedup compare goes by the head's recorded content hash; a head without
// a usable record is compared byte for byte against its stored scene. A
// record that disagrees with the capture sends it on to the commit, which
// stages nothing and answers the head.
TEST(CheckpointSnapshot, DedupComparesTheRecordedHashElseTheStoredScene) {
  enum class Record { as_committed, entry_missing, file_corrupt, other_hash };
  struct Case {
    Record record;
    bool skipped_unchanged;  // else the head comes back as deduped
  };
  const std::vector<Case> cases{{Record::as_committed, true},
                                {Record::entry_missing, true},
                                {Record::file_corrupt, true},
                                {Record::other_hash, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.record));
    test_support::TempDir dir;
    const fs::path root = dir.path() / "store";
    const fs::path staged = dir.path() / "staged.blend";
    std::ofstream(staged, std::ios::binary) << "SCENE-1";
    Capture capture;
    capture.blend_path = "/scenes/dedup.blend";
    capture.staged = staged;
    SnapshotInputs in;
    in.prompt = "first";
    auto first = store_capture(root, in, capture);
    ASSERT_OK(first);
    ASSERT_TRUE(first->checkpoint.has_value());
    const std::string id = vorn::engine::project_id(capture.blend_path);
    const fs::path hashes = vorn::engine::paths::content_hashes_path(root, id);
    ASSERT_EQ(json::parse(slurp(hashes)), json({{first->checkpoint->id, sha256_hex("SCENE-1")}}));
    switch (c.record) {
      case Record::as_committed: break;
      case Record::entry_missing: std::ofstream(hashes, std::ios::trunc) << "{}"; break;
      case Record::file_corrupt: std::ofstream(hashes, std::ios::trunc) << "{not json"; break;
      case Record::other_hash:
        std::ofstream(hashes, std::ios::trunc) << json({{first->checkpoint->id, sha256_hex("SCENE-0")}}).dump();
        break;
    }

    in.prompt = "second";
    auto again = store_capture(root, in, capture);
    ASSERT_OK(again);
    if (c.skipped_unchanged) {
      EXPECT_EQ(again->to_json().dump(), R"({"skipped":true,"reason":"unchanged"})");
    } else {
      EXPECT_TRUE(again->deduped);
      ASSERT_TRUE(again->checkpoint.has_value());
      EXPECT_EQ(again->checkpoint->id, first->checkpoint->id);
      EXPECT_EQ(again->checkpoint->prompt, "first");
    }
    EXPECT_EQ(entry_count(root / ".tmp"), 0u);

    std::ofstream(staged, std::ios::binary | std::ios::trunc) << "SCENE-2";
    auto changed = store_capture(root, in, capture);
    ASSERT_OK(changed);
    ASSERT_TRUE(changed->checkpoint.has_value());
    EXPECT_FALSE(changed->deduped);
    EXPECT_EQ(changed->checkpoint->seq, 2u);
    if (c.record != Record::file_corrupt) {
      EXPECT_EQ(json::parse(slurp(hashes)).value(changed->checkpoint->id, ""), sha256_hex("SCENE-2"));
    }
  }
}

// Pseudo-random bytes, not a multiple of the compare's 64 KiB reads, so a
// change in the last, partial read is covered too.
std::string scene_bytes() {
  std::string bytes(3 * 65536 + 123, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

std::string stored_scene(const fs::path& root, const std::string& id, const std::string& cid, const fs::path& out) {
  auto written = vorn::engine::VornEngine(root).write_scene_at(id, cid, out);
  if (!written) return "<" + written.error().text() + ">";
  return slurp(out);
}

// A capture's mtime, set explicitly and a fresh one per capture, as a capture
// written later has; nothing may depend on the file system's time resolution.
void stamp(const fs::path& file, int n) {
  static const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1000);
  fs::last_write_time(file, base + std::chrono::hours(n));
}

// How the compare decides: a scratch copy is linked in and compared by the
// library, anything else by the head's recorded hash or, without one, by the
// head's stored bytes.
enum class Compare { library, recorded_hash, stored_bytes };

Capture compared_capture(const fs::path& staged, Compare how, std::string blend_path) {
  Capture capture;
  capture.blend_path = std::move(blend_path);
  capture.staged = staged;
  capture.staged_disposable = how == Compare::library;
  return capture;
}

// One byte changed anywhere in a scene of the same size is a new checkpoint,
// whichever way the compare goes; both checkpoints read back as they were
// captured and the new one's content hash is its scene's.
TEST(CheckpointSnapshot, OneChangedByteIsANewCheckpointByEveryCompare) {
  const std::string base = scene_bytes();
  struct Case {
    Compare how;
    std::size_t at;
  };
  std::vector<Case> cases;
  for (Compare how : {Compare::library, Compare::recorded_hash, Compare::stored_bytes})
    for (std::size_t at : {std::size_t{0}, base.size() / 2, base.size() - 1}) cases.push_back({how, at});
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("compare {} byte {}", static_cast<int>(c.how), c.at));
    test_support::TempDir dir;
    const fs::path root = dir.path() / "store";
    const fs::path staged = dir.path() / "staged.blend";
    const Capture capture = compared_capture(staged, c.how, "/scenes/one-byte.blend");
    const std::string id = vorn::engine::project_id(capture.blend_path);
    SnapshotInputs in;
    in.prompt = "first";
    std::ofstream(staged, std::ios::binary) << base;
    stamp(staged, 1);
    auto first = store_capture(root, in, capture);
    ASSERT_OK(first);
    ASSERT_TRUE(first->checkpoint.has_value());
    if (c.how == Compare::stored_bytes)
      std::ofstream(vorn::engine::paths::content_hashes_path(root, id), std::ios::trunc) << "{}";

    std::string changed = base;
    changed[c.at] = static_cast<char>(changed[c.at] ^ 0x01);
    std::ofstream(staged, std::ios::binary | std::ios::trunc) << changed;
    stamp(staged, 2);
    in.prompt = "second";
    auto second = store_capture(root, in, capture);
    ASSERT_OK(second);
    EXPECT_FALSE(second->skipped);
    EXPECT_FALSE(second->deduped);
    ASSERT_TRUE(second->checkpoint.has_value());
    EXPECT_EQ(second->checkpoint->seq, 2u);
    EXPECT_NE(second->checkpoint->id, first->checkpoint->id);
    EXPECT_TRUE(stored_scene(root, id, first->checkpoint->id, dir.path() / "first.out") == base);
    EXPECT_TRUE(stored_scene(root, id, second->checkpoint->id, dir.path() / "second.out") == changed);
    EXPECT_EQ(json::parse(slurp(vorn::engine::paths::content_hashes_path(root, id))).value(second->checkpoint->id, ""),
              sha256_hex(changed));
    EXPECT_EQ(entry_count(root / ".tmp"), 0u);
  }
}

// A tower of several MiB, cut into many chunks, most of them shared by the
// scenes of every number of floors.
std::string tower_scene(int floors) {
  std::string scene = "TOWER\n";
  for (unsigned i = 0; scene.size() < (3u << 20); ++i)
    scene += fmt::format("# storey {:08x} of the tower\n", i * 2654435761u);
  return scene + fmt::format("tower.floors = {}\n", floors);
}

// The checkpoint's stored scene, written out beside the store; "<error>"
// when it cannot be.
std::string stored_beside(const fs::path& root, const std::string& id, const std::string& cid) {
  // A name of its own beside the store folder, removed once read.
  const fs::path out = root.parent_path() / (root.filename().string() + "-" + cid + ".out");
  std::string got = stored_scene(root, id, cid, out);
  fs::remove(out);
  return got;
}

// The checkpoint's stored scene is `scene`; else what it was, or its error.
testing::AssertionResult restores(const fs::path& root, const std::string& id, const std::string& cid,
                                  const std::string& scene) {
  const std::string got = stored_beside(root, id, cid);
  if (got == scene) return testing::AssertionSuccess();
  return testing::AssertionFailure() << cid << " restores as "
                                     << (got.starts_with("<") ? got : fmt::format("{} other bytes", got.size()));
}

// One index file of the store that holds a fragment the first and the newest
// checkpoint's scenes share, and nothing of any checkpoint's own records (a
// group no checkpoint's id starts with), with one entry only, so that half of
// it holds none; none when the store has no such file.
std::optional<fs::path> shared_index_file(const fs::path& root, const std::string& id,
                                          const std::vector<std::string>& cids, const fs::path& scratch) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(vorn::engine::VornEngine(root).vorn_dir(id) / "immutable"))
    if (e.path().filename() == "index_00" && e.file_size() == 16 + 100) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::string group = file.parent_path().filename().string();
    if (std::any_of(cids.begin(), cids.end(), [&](const std::string& c) { return c.starts_with(group); })) continue;
    const fs::path copy = scratch / group;
    fs::copy(root, copy, fs::copy_options::recursive);
    fs::remove(copy / file.lexically_relative(root));
    const bool shared =
        stored_beside(copy, id, cids.front()).starts_with("<") && stored_beside(copy, id, cids.back()).starts_with("<");
    fs::remove_all(copy);
    if (shared) return file.lexically_relative(root);
  }
  return std::nullopt;
}

// An index file that held a fragment every checkpoint shares, lost (deleted,
// cut in half, emptied) on a copy of a store of three turns: the next capture,
// equal to the head, is still unchanged, and its stage stores again what the
// store lost, so that every checkpoint restores byte for byte; a changed one
// after it is a checkpoint of its own that restores too. The same scene
// committed without the snapshot's compare (as a restore commits the open
// scene first) stages nothing and stores it again the same way.
TEST(CheckpointSnapshot, AnUnchangedSceneStoresAgainWhatALostIndexFileHeld) {
  test_support::TempDir dir;
  const fs::path made = dir.path() / "made";
  const fs::path staged = dir.path() / "staged.blend";
  const Capture capture = compared_capture(staged, Compare::library, "/scenes/tower.blend");
  const std::string id = vorn::engine::project_id(capture.blend_path);
  const auto snap = [&](const fs::path& root, const std::string& scene, int n) {
    std::ofstream(staged, std::ios::binary | std::ios::trunc) << scene;
    stamp(staged, n);
    SnapshotInputs in;
    in.prompt = fmt::format("turn {}", n);
    return store_capture(root, in, capture);
  };
  std::vector<std::string> cids;
  for (int floors = 0; floors < 3; ++floors) {
    auto done = snap(made, tower_scene(floors), floors);
    ASSERT_OK(done);
    ASSERT_TRUE(done->checkpoint.has_value());
    cids.push_back(done->checkpoint->id);
  }
  ASSERT_OK(vorn::engine::VornEngine::flush_vorn_runtime());
  const fs::path scratch = dir.path() / "scratch";
  fs::create_directories(scratch);
  const auto file = shared_index_file(made, id, cids, scratch);
  ASSERT_TRUE(file) << "no index file holds a fragment the scenes share alone";

  enum class Loss { deleted, cut, emptied };
  enum class Path { snapshot, commit };
  int n = 0;
  for (const Loss loss : {Loss::deleted, Loss::cut, Loss::emptied})
    for (const Path path : {Path::snapshot, Path::commit}) {
      SCOPED_TRACE(fmt::format("{} loss {} path {}", file->string(), static_cast<int>(loss), static_cast<int>(path)));
      const fs::path root = dir.path() / fmt::format("lost-{}", n++);
      fs::copy(made, root, fs::copy_options::recursive);
      if (loss == Loss::deleted) fs::remove(root / *file);
      if (loss == Loss::cut) fs::resize_file(root / *file, fs::file_size(root / *file) / 2);
      if (loss == Loss::emptied) fs::resize_file(root / *file, 0);
      ASSERT_FALSE(restores(root, id, cids.back(), tower_scene(2))) << "the loss costs the head";

      if (path == Path::snapshot) {
        auto same = snap(root, tower_scene(2), 10);
        ASSERT_OK(same);
        EXPECT_TRUE(same->skipped);
        EXPECT_EQ(same->reason, "unchanged");
      } else {
        vorn::engine::VornEngine eng(root);
        auto message = vorn::engine::commit_message(vorn::engine::CheckpointKind::turn, "same", std::nullopt,
                                                    std::nullopt, 4, "2025-01-02T00:00:00+00:00");
        ASSERT_OK(message);
        std::ofstream(staged, std::ios::binary | std::ios::trunc) << tower_scene(2);
        auto same = eng.commit_scene(id, staged, *message);
        ASSERT_FALSE(same);
        EXPECT_NE(same.error().text().find("Nothing staged for commit"), std::string::npos) << same.error().text();
      }
      for (std::size_t i = 0; i < cids.size(); ++i)
        EXPECT_TRUE(restores(root, id, cids[i], tower_scene(static_cast<int>(i))));

      auto changed = snap(root, tower_scene(3), 11);
      ASSERT_OK(changed);
      ASSERT_TRUE(changed->checkpoint.has_value());
      EXPECT_FALSE(changed->skipped);
      EXPECT_EQ(changed->checkpoint->seq, 4u);
      EXPECT_TRUE(restores(root, id, changed->checkpoint->id, tower_scene(3)));
      EXPECT_TRUE(restores(root, id, cids.front(), tower_scene(0)));
      EXPECT_EQ(entry_count(root / ".tmp"), 0u);
    }
}

// The compare is with the head as committed, never with the repository's
// working scene, which a snapshot killed after its copy-in leaves holding a
// capture it never committed (of the head's size or another), and one killed
// inside the copy-in leaves without any. A capture equal to the head is
// unchanged even then and leaves the head's bytes as the working scene; one
// equal to that leftover, or of another size, or one byte apart from the
// head, is committed with its own content hash; and a scratch copy given up
// leaves no name of its own behind.
TEST(CheckpointSnapshot, TheCompareIsWithTheHeadNotTheWorkingScene) {
  const std::string head = scene_bytes();
  std::string same_size = head;
  same_size[head.size() / 3] = static_cast<char>(same_size[head.size() / 3] ^ 0x40);
  const std::string longer = head.substr(0, 1000) + "inserted" + head.substr(1000);
  std::string one_byte = head;
  one_byte[7] = static_cast<char>(one_byte[7] ^ 0x01);
  enum class Working { as_committed, same_size_leftover, longer_leftover, missing };
  enum class Next { head, leftover, longer, shorter, one_byte };
  struct Case {
    Compare how;
    Working working;
    Next next;
  };
  const std::vector<Case> cases{
      {Compare::library, Working::as_committed, Next::head},
      {Compare::library, Working::same_size_leftover, Next::head},
      {Compare::library, Working::longer_leftover, Next::head},
      {Compare::library, Working::missing, Next::head},
      {Compare::library, Working::same_size_leftover, Next::leftover},
      {Compare::library, Working::longer_leftover, Next::leftover},
      {Compare::library, Working::as_committed, Next::longer},
      {Compare::library, Working::as_committed, Next::shorter},
      {Compare::library, Working::missing, Next::shorter},
      {Compare::library, Working::same_size_leftover, Next::one_byte},
      {Compare::library, Working::longer_leftover, Next::one_byte},
      {Compare::recorded_hash, Working::same_size_leftover, Next::head},
      {Compare::recorded_hash, Working::longer_leftover, Next::head},
      {Compare::recorded_hash, Working::same_size_leftover, Next::leftover},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("compare {} working {} next {}", static_cast<int>(c.how), static_cast<int>(c.working),
                             static_cast<int>(c.next)));
    test_support::TempDir dir;
    const fs::path root = dir.path() / "store";
    const fs::path staged = dir.path() / "staged.blend";
    const Capture capture = compared_capture(staged, c.how, "/scenes/working.blend");
    const std::string id = vorn::engine::project_id(capture.blend_path);
    const vorn::engine::VornEngine eng(root);
    SnapshotInputs in;
    in.prompt = "first";
    in.executed_code = {"a = 1"};
    std::ofstream(staged, std::ios::binary) << head;
    stamp(staged, 1);
    auto first = store_capture(root, in, capture);
    ASSERT_OK(first);
    ASSERT_TRUE(first->checkpoint.has_value());
    const fs::path working = eng.repo_scene_path(id);
    const std::string leftover = c.working == Working::longer_leftover ? longer : same_size;
    if (c.working == Working::missing) {
      fs::remove(working);
    } else if (c.working != Working::as_committed) {
      fs::remove(working);  // as a copy-in links a new file in
      std::ofstream(working, std::ios::binary) << leftover;
      stamp(working, 2);
    }

    const std::string next = c.next == Next::head       ? head
                             : c.next == Next::leftover ? leftover
                             : c.next == Next::longer   ? longer
                             : c.next == Next::shorter  ? head.substr(0, head.size() - 1)
                                                        : one_byte;
    std::ofstream(staged, std::ios::binary | std::ios::trunc) << next;
    stamp(staged, 3);
    in.prompt = "second";
    in.executed_code = {"b = 2"};
    auto second = store_capture(root, in, capture);
    ASSERT_OK(second);
    auto list = eng.history_checkpoints(id);
    ASSERT_OK(list);
    if (c.next == Next::head) {
      EXPECT_EQ(second->to_json().dump(), R"({"skipped":true,"reason":"unchanged"})");
      EXPECT_EQ(list->size(), 1u);
      EXPECT_EQ(entry_count(working.parent_path() / "turns"), 1u) << "no turn file for a skip";
      if (c.how == Compare::library) {
        EXPECT_TRUE(slurp(working) == head);
      }
    } else {
      EXPECT_FALSE(second->skipped);
      EXPECT_FALSE(second->deduped);
      ASSERT_TRUE(second->checkpoint.has_value());
      EXPECT_EQ(second->checkpoint->seq, 2u);
      EXPECT_EQ(list->size(), 2u);
      EXPECT_TRUE(stored_scene(root, id, second->checkpoint->id, dir.path() / "second.out") == next);
      EXPECT_TRUE(slurp(working) == next);
      EXPECT_EQ(json::parse(slurp(vorn::engine::paths::content_hashes_path(root, id))),
                json({
                    {first->checkpoint->id, sha256_hex(head)},
                    {second->checkpoint->id, sha256_hex(next)},
                }));
    }
    EXPECT_TRUE(stored_scene(root, id, first->checkpoint->id, dir.path() / "first.out") == head);
    EXPECT_EQ(fs::exists(staged), c.how != Compare::library) << "a scratch copy is given up, a caller's file kept";
    EXPECT_EQ(entry_count(root / ".tmp"), 0u);
  }
}

// A capture's scratch copy is moved into the repository rather than written
// again. Anything else is copied and left as it was: a caller's own file, and
// a scratch copy that is a link or has another name, since the working copy
// would then share its bytes with a file outside the store.
TEST(CheckpointSnapshot, OnlyALoneScratchCopyIsMovedIntoTheRepository) {
  enum class Staged { scratch, callers_file, hard_linked, symlink };
  struct Case {
    Staged staged;
    bool moved;
  };
  for (const Case c : {Case{Staged::scratch, true}, Case{Staged::callers_file, false}, Case{Staged::hard_linked, false},
                       Case{Staged::symlink, false}}) {
    SCOPED_TRACE(static_cast<int>(c.staged));
    test_support::TempDir dir;
    const fs::path root = dir.path() / "store";
    const fs::path staged = dir.path() / "staged.blend";
    const fs::path other = dir.path() / "other-name.blend";
    std::ofstream(c.staged == Staged::symlink ? other : staged, std::ios::binary) << "SCENE-A";
    if (c.staged == Staged::hard_linked) fs::create_hard_link(staged, other);
    if (c.staged == Staged::symlink) fs::create_symlink(other, staged);
    Capture capture;
    capture.blend_path = "/scenes/handoff.blend";
    capture.staged = staged;
    capture.staged_disposable = c.staged != Staged::callers_file;
    const std::string id = vorn::engine::project_id(capture.blend_path);
    SnapshotInputs in;
    in.prompt = "turn";
    auto done = store_capture(root, in, capture);
    ASSERT_OK(done);
    ASSERT_TRUE(done->checkpoint.has_value());
    const fs::path working = vorn::engine::VornEngine(root).repo_scene_path(id);
    EXPECT_EQ(slurp(working), "SCENE-A");
    EXPECT_EQ(fs::exists(fs::symlink_status(staged)), !c.moved);
    EXPECT_FALSE(fs::is_symlink(working));
    if (c.moved) continue;
    EXPECT_EQ(slurp(staged), "SCENE-A");
    if (c.staged == Staged::callers_file) continue;
    // The other name is written to: the store keeps what it captured.
    std::ofstream(other, std::ios::binary | std::ios::trunc) << "SCENE-B";
    EXPECT_EQ(slurp(working), "SCENE-A");
    EXPECT_EQ(stored_scene(root, id, done->checkpoint->id, dir.path() / "out.blend"), "SCENE-A");
  }
}

// After a restore the newest checkpoint is the pre-restore one and the
// working copy is on it. A save without agent code checks that and commits
// even a scene equal to it; a working copy found elsewhere refuses the save.
// A save with agent code is not checked and commits as any turn does.
TEST(CheckpointSnapshot, ASaveAfterARestoreLandsOnThePreRestoreCheckpoint) {
  enum class Case { forced, off_anchor, with_code };
  for (const bool disposable : {false, true})
    for (const Case c : {Case::forced, Case::off_anchor, Case::with_code}) {
      SCOPED_TRACE(fmt::format("case {} scratch copy {}", static_cast<int>(c), disposable));
      test_support::TempDir dir;
      const fs::path root = dir.path() / "store";
      const fs::path staged = dir.path() / "staged.blend";
      vorn::engine::VornEngine eng(root);
      Capture capture;
      capture.blend_path = "/scenes/restored.blend";
      capture.staged = staged;
      capture.staged_disposable = disposable;
      const std::string id = vorn::engine::project_id(capture.blend_path);
      SnapshotInputs in;
      in.prompt = "turn";
      std::ofstream(staged, std::ios::binary) << "TURN-1";
      auto turn = store_capture(root, in, capture);
      ASSERT_OK(turn);
      ASSERT_TRUE(turn->checkpoint.has_value());
      std::ofstream(staged, std::ios::binary | std::ios::trunc) << "BEFORE-RESTORE";
      auto message = vorn::engine::commit_message(vorn::engine::CheckpointKind::pre_restore,
                                                  "Before restoring to " + turn->checkpoint->id, std::nullopt,
                                                  std::nullopt, 2, "2026-01-01T00:00:00+00:00");
      ASSERT_OK(message);
      auto pre = eng.commit_scene(id, staged, *message);
      ASSERT_OK(pre);
      eng.record_content_hash(id, pre->id, eng.hash_repo_scene(id));
      if (c == Case::off_anchor) {
        ASSERT_OK(vorn::engine::sync_revision(eng, id, turn->checkpoint->id));
      }
      if (c == Case::with_code) in.executed_code = {"bpy.ops.object.select_all()"};

      in.prompt = "after the restore";
      auto saved = store_capture(root, in, capture);
      auto list = eng.history_checkpoints(id);
      ASSERT_OK(list);
      switch (c) {
        case Case::forced:
          ASSERT_OK(saved);
          ASSERT_TRUE(saved->checkpoint.has_value());
          EXPECT_FALSE(saved->deduped);
          EXPECT_EQ(saved->checkpoint->seq, 3u);
          EXPECT_NE(saved->checkpoint->id, pre->id);
          EXPECT_EQ(list->size(), 3u);
          EXPECT_EQ(list->back().kind, vorn::engine::CheckpointKind::turn);
          EXPECT_EQ(list->back().prompt, "after the restore");
          break;
        case Case::off_anchor:
          ASSERT_FALSE(saved.has_value());
          EXPECT_EQ(saved.error(), "io error: checkpoint_visible_save_anchor_mismatch");
          EXPECT_EQ(list->size(), 2u);
          break;
        case Case::with_code:
          ASSERT_OK(saved);
          EXPECT_FALSE(saved->deduped);
          ASSERT_TRUE(saved->checkpoint.has_value());
          EXPECT_EQ(saved->checkpoint->seq, 3u) << "the turn's code file is the change";
          EXPECT_EQ(list->size(), 3u);
          break;
      }
    }
}

TEST(CheckpointSnapshot, SkipsAndFailuresLeaveTheStoreAlone) {
  using Mode = fakes::FakeBlenderExtension::CaptureMode;
  struct Case {
    Mode mode;
    std::optional<std::string> reason;  // none: the snapshot fails
  };
  const std::vector<Case> cases{
      {Mode::unsupported, "extension_outdated"},
      {Mode::unsupported, "extension_outdated"},  // every time, reported once
      {Mode::other_file, "project_changed"},
      {Mode::drop_after_write, std::nullopt},
  };
  Scene s;
  for (const auto& c : cases) {
    s.ext.set_capture_mode(c.mode);
    auto result = s.snap("p");
    if (c.reason) {
      ASSERT_OK(result);
      EXPECT_TRUE(result->skipped);
      EXPECT_EQ(result->reason, *c.reason);
    } else {
      EXPECT_FALSE(result.has_value());
    }
    EXPECT_FALSE(fs::exists(s.root / s.id())) << static_cast<int>(c.mode);
    EXPECT_EQ(entry_count(s.root / ".tmp"), 0u) << static_cast<int>(c.mode);
  }
}

TEST(CheckpointSnapshot, DisabledAsksBlenderNothing) {
  Scene s;
  ASSERT_OK(commands::set_enabled(s.root, false));
  auto result = s.snap("p");
  ASSERT_OK(result);
  EXPECT_EQ(result->to_json().dump(), R"({"skipped":true,"reason":"disabled"})");
  EXPECT_TRUE(s.ext.received().empty());
}

std::string png_of_size(std::size_t n) {
  std::string bytes = fakes::FakeBlenderExtension::tiny_png();
  bytes.resize(n, '\0');
  return bytes;
}

// The preview asks for the current view and hands the screenshot over once;
// 8 MiB is the most a preview (and its thumbnail) may be.
TEST(CheckpointSnapshot, ThePreviewComesFromTheCurrentViewUpToEightMebibytes) {
  Scene s;
  std::vector<ScenePreviewImage> seen;
  auto first = s.snap_with_preview(seen);
  ASSERT_OK(first);
  ASSERT_EQ(seen.size(), 1u);
  const std::string png = fakes::FakeBlenderExtension::tiny_png();
  EXPECT_EQ(seen[0].byte_count, png.size());
  EXPECT_EQ(seen[0].image_hash, sha256_hex(png).substr(0, 16));
  EXPECT_TRUE(seen[0].data_url.starts_with("data:image/png;base64,iVBORw0KGgo")) << seen[0].data_url;
  json capture;
  for (const auto& c : s.ext.received())
    if (c["type"] == "capture_checkpoint") capture = c;
  EXPECT_EQ(capture["params"]["current_view"], true);

  struct Case {
    std::size_t size;
    bool kept;
  };
  for (const Case c : {Case{kPreviewLimit, true}, Case{kPreviewLimit + 1, false}}) {
    s.ext.set_scene("BLENDER-" + std::to_string(c.size));
    s.ext.set_thumbnail_bytes(png_of_size(c.size));
    seen.clear();
    auto r = s.snap_with_preview(seen);
    ASSERT_OK(r);
    ASSERT_TRUE(r->checkpoint.has_value());
    const auto thumb = vorn::engine::paths::thumb_path(s.root, s.id(), r->checkpoint->id);
    EXPECT_EQ(seen.size(), c.kept ? 1u : 0u) << c.size;
    EXPECT_EQ(fs::exists(thumb), c.kept) << c.size;
  }

  // A screenshot that is not acknowledged as the current view is no preview.
  s.ext.set_scene("BLENDER-grey");
  s.ext.set_thumbnail_bytes(png);
  s.ext.set_thumbnail_report({{"color_managed", false}});
  seen.clear();
  auto grey = s.snap_with_preview(seen);
  ASSERT_OK(grey);
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(fs::exists(vorn::engine::paths::thumb_path(s.root, s.id(), grey->checkpoint->id)));
  EXPECT_EQ(entry_count(s.root / ".tmp"), 0u);
}

// Each way a scene preview can fail is logged every time, with its stage and
// reason, and reported once in the process's life.
TEST(CheckpointSnapshot, APreviewFailureIsLoggedEachTimeAndReportedOnce) {
  const std::string turn_hash = "974cad2dd603827b06e9e6affa3de03d";  // of "turn-1"
  const std::string chat_hash = "e3b0c44298fc1c149afbf4c8996fb924";  // of no chat id
  struct Case {
    const char* name;
    std::function<void(Scene&)> arrange;
    std::string stage;
    std::string reason;
    std::uint64_t byte_count;
  };
  // Puts something other than a file where Blender is asked to write the screenshot.
  auto in_place_of_the_screenshot = [](Scene& s, std::function<void(const fs::path&)> make) {
    s.ext.before_answering("capture_checkpoint", [&s, make] {
      for (const auto& c : s.ext.received())
        if (c["type"] == "capture_checkpoint") make(c["params"]["thumbnail_path"].get<std::string>());
    });
  };
  const Case cases[] = {
      {"not_the_current_view",
       [](Scene& s) {
         s.ext.set_thumbnail_report({{"color_managed", false}});
       },
       "capture", "snapshot_thumbnail_failed", 0},
      {"cannot_open",
       [&](Scene& s) {
         in_place_of_the_screenshot(s, [](const fs::path& p) {
           // A socket exists but opens for nobody, root included. It is made
           // under a short name (the screenshot's is too long for a socket) and moved.
           const std::string made = (fs::temp_directory_path() / ("qsock-" + std::to_string(::getpid()))).string();
           fs::remove(made);
           int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
           sockaddr_un addr{};
           addr.sun_family = AF_UNIX;
           ASSERT_LT(made.size(), sizeof addr.sun_path);
           std::memcpy(addr.sun_path, made.c_str(), made.size() + 1);
           ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << made;
           ::close(fd);
           fs::rename(made, p);
         });
       },
       "read", "open_failed", 0},
      {"cannot_read",
       [&](Scene& s) { in_place_of_the_screenshot(s, [](const fs::path& p) { fs::create_directory(p); }); }, "read",
       "read_failed", 0},
      {"too_large", [](Scene& s) { s.ext.set_thumbnail_bytes(png_of_size(kPreviewLimit + 1)); }, "read", "too_large",
       8'388'609},
      {"not_a_png", [](Scene& s) { s.ext.set_thumbnail_bytes("GIF89a not a png"); }, "read", "invalid_png", 16},
  };
  auto& recorder = fakes::ReportRecorder::get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    report_memory::test_hooks::forget_all();  // as in a new process
    recorder.clear();
    Scene s;
    c.arrange(s);
    std::vector<ScenePreviewImage> seen;
    (void)s.snap_with_preview(seen);
    EXPECT_TRUE(seen.empty());
    const std::string line = fmt::format(
        "WARN app_lib::core::checkpoints::commands [checkpoints] diagnostic_schema=scene_preview_v1 scene preview "
        "failed: turn_id_hash={} chat_id_hash={} stage={} reason={} byte_count={} duration_ms=",
        turn_hash, chat_hash, c.stage, c.reason, c.byte_count);
    auto lines = recorder.targeted_log_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(line); }), 1)
        << testing::PrintToString(lines);
    ASSERT_EQ(recorder.count("scene_preview", "preview_capture_failed"), 1u);
    for (const auto& r : recorder.reports()) {
      if (!r.message.ends_with("scene_preview.preview_capture_failed")) continue;
      EXPECT_EQ(r.level, "error");
      EXPECT_EQ(r.tags.at("diagnostic_schema"), "scene_preview_v1");
      EXPECT_EQ(r.tags.at("failure_stage"), c.stage);
      EXPECT_EQ(r.tags.at("reason"), c.reason);
      // Context entries arrive as text.
      EXPECT_EQ(r.extra["byte_count"], std::to_string(c.byte_count));
      const std::string duration = r.extra.value("duration_ms", std::string());
      EXPECT_TRUE(!duration.empty() && duration.find_first_not_of("0123456789") == std::string::npos) << duration;
      EXPECT_EQ(r.extra["turn_id_hash"], turn_hash);
      EXPECT_EQ(r.extra["chat_id_hash"], chat_hash);
      EXPECT_FALSE(r.extra.contains("detail"));
    }
  }
  // A second failure in the same process: logged again, not reported again.
  Scene s;
  s.ext.set_thumbnail_bytes("GIF89a not a png");
  std::vector<ScenePreviewImage> seen;
  (void)s.snap_with_preview(seen);
  EXPECT_EQ(recorder.log_count("scene preview failed: "), 2u);
  EXPECT_EQ(recorder.count("scene_preview", "preview_capture_failed"), 1u);
}

TEST(CheckpointSnapshot, TheSceneGraphIsReadUpToSixtyFourMebibytes) {
  constexpr std::size_t kLimit = 64ull * 1024 * 1024;
  Scene s;
  const std::string graph = json{{"objects", json::array({{{"name", "Sphere"}}})}}.dump();
  for (const std::size_t size : {kLimit, kLimit + 1}) {
    std::string bytes = graph;
    bytes.resize(size, ' ');
    s.ext.set_graph_bytes(std::move(bytes));
    s.ext.set_scene("BLENDER-" + std::to_string(size));
    auto r = s.snap("p");
    ASSERT_OK(r);
    ASSERT_TRUE(r->checkpoint.has_value());
    const auto kept = s.root / s.id() / "graphs" / (r->checkpoint->id + ".json");
    EXPECT_EQ(fs::exists(kept), size == kLimit) << size;
  }
}

// A capture that failed after the write reports the bridge's cause.
TEST(CheckpointSnapshot, ACaptureLostInDeliveryIsReportedWithItsCause) {
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  Scene s;
  s.ext.set_capture_mode(fakes::FakeBlenderExtension::CaptureMode::drop_after_write);
  auto r = s.snap("p");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Connection closed by Blender before response");
  std::optional<fakes::RecordedReport> report;
  for (const auto& rep : recorder.reports())
    if (rep.message.ends_with("checkpoints.snapshot_capture_failed")) report = rep;
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->tags["cause"], "delivery_uncertain");
  EXPECT_EQ(report->tags["blend_size_bucket"], "lt_10mb");
  EXPECT_TRUE(report->tags.contains("capture_elapsed_bucket"));
  const auto types = s.ext.received_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "capture_checkpoint"), 1) << "a capture is never sent twice";
}

// An unsaved scene is checkpointed under the first free managed name, in the
// Documents folder the environment or the desktop's user-dirs file names.
TEST(CheckpointSnapshot, AnUnsavedSceneUsesTheNextFreeManagedPath) {
  for (bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "user-dirs file" : "environment");
    test_support::TempDir home;
    const fs::path docs = home.path() / "Documents";
    fs::create_directories(docs / "Quorrel");
    std::ofstream(docs / "Quorrel" / "Untitled Scene.blend") << "1";
    std::ofstream(docs / "Quorrel" / "Untitled Scene 2.blend") << "2";
    test_support::EnvOverride env;
    if (from_file) {
      // The file is read as the shell reads it and comes before the variable.
      fs::create_directories(home.path() / "config");
      std::ofstream(home.path() / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
      env.set("HOME", home.path().string())
          .set("XDG_CONFIG_HOME", (home.path() / "config").string())
          .set("XDG_DOCUMENTS_DIR", (home.path() / "elsewhere").string());
    } else {
      env.set("XDG_DOCUMENTS_DIR", docs.string());
    }
    fakes::FakeBlenderExtension::Options o;
    o.scene_path = (home.path() / "open.blend").string();
    o.unsaved = true;
    fakes::FakeBlenderExtension ext(o);
    ext.set_scene("UNSAVED");
    blender::types::BlenderConfig c;
    c.port = ext.port();
    const fs::path root = home.path() / "vorn-checkpoints";
    SnapshotInputs in;
    in.prompt = "p";
    auto done = async_runtime().block_on(run_snapshot(std::move(in), blender::types::make_shared_connection(c), root));
    ASSERT_TRUE(done.has_value());
    ASSERT_OK(*done);
    const std::string managed = (docs / "Quorrel" / "Untitled Scene 3.blend").string();
    EXPECT_EQ((*done)->project_id, vorn::engine::project_id(managed));
    json capture;
    for (const auto& cmd : ext.received())
      if (cmd["type"] == "capture_checkpoint") capture = cmd["params"];
    EXPECT_EQ(capture["expected_filepath"], "");
    EXPECT_EQ(capture["managed_filepath"], managed);
    EXPECT_EQ(capture["expected_process_id"], nullptr);
  }
}

TEST(CheckpointSnapshot, TurnFileSlugs) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Make the Cube RED!!", "make-the-cube-red"},
      {"Café au lait", "caf-au-lait"},
      {"!!!", "turn"},
      {"", "turn"},
      {std::string(60, 'a'), std::string(40, 'a')},
      {"--a--b--", "a-b"},
  };
  for (const auto& [prompt, slug] : cases) EXPECT_EQ(turn_slug(prompt), slug) << prompt;
}

}  // namespace
}  // namespace app_lib::core::checkpoints::snapshot
