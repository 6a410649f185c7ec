// A commit answers once the library's write-back of it has landed: a failed
// write-back answers its error, and the history (in this process and for a
// fresh engine) is the one from before; a good one leaves the head on disk.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/checkpoints/vorn/engine_test_support.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-revision/src/store/record_files.h"

namespace app_lib::core::checkpoints::vorn::engine {
namespace {

namespace fs = std::filesystem;

void write_source(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> listed_ids(const VornEngine& eng, const std::string& id) {
  auto list = eng.history_checkpoints(id);
  EXPECT_TRUE(list.has_value()) << (list ? "" : list.error().text());
  std::vector<std::string> ids;
  if (list)
    for (const auto& c : *list) ids.push_back(c.id);
  return ids;
}

std::string raw_bytes_of(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Whether a mutable-store bucket file on disk holds the revision id.
bool a_bucket_names(const fs::path& dot_dir, const std::string& revision) {
  const std::string raw = raw_bytes_of(revision);
  for (const auto& e : fs::recursive_directory_iterator(dot_dir / "mutable")) {
    if (!e.is_regular_file() || !e.path().filename().string().starts_with("index_")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.find(raw) != std::string::npos) return true;
  }
  return false;
}

// Clears the store-step hook however the test ends.
struct StepHook {
  explicit StepHook(test_hooks::StoreStepHook hook) { test_hooks::set_store_step_hook(std::move(hook)); }
  ~StepHook() { test_hooks::set_store_step_hook(nullptr); }
};

TEST(CheckpointWriteBack, AFailedWriteBackAnswersItsErrorAndTheHistoryStaysAsItWas) {
  struct Case {
    std::string name;
    std::string files;  // below the dot directory: the temporary files whose creation fails
    int error;
    std::string text;
    std::string named;  // below the dot directory: what the error names
  } cases[] = {
      {"a record's bucket refused", "/mutable/index/", EACCES, "Permission denied",
       "writing mutable store bucket {}/mutable/index/"},
      {"a full disk under the content's index", "/immutable/index/", ENOSPC, "No space left on device",
       "to the store in {}: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    VornEngine eng(dir.path());
    const std::string id = project_id("/scenes/write-back.blend");
    ASSERT_OK(eng.ensure_repo(id, "/scenes/write-back.blend", std::nullopt));
    const fs::path source = dir / "source.blend";
    write_source(source, "one");
    auto first = eng.commit_scene(id, source, "turn 1: \"a\"");
    ASSERT_OK(first);

    // Armed once the stage's own write-back is through, so that only the
    // commit's write-back meets the fault.
    std::atomic<bool> armed = false;
    std::atomic<int> refused = 0;
    vorn_io::testing::FaultHooks hooks;
    hooks.open = [&](const char* path, int flags, mode_t mode) {
      const std::string_view p(path);
      if (armed && (flags & O_CREAT) != 0 && p.find("/.vorn" + c.files) != std::string_view::npos &&
          p.ends_with(".tmp")) {
        ++refused;
        errno = c.error;
        return -1;
      }
      return vorn_io::testing::FaultHooks::real().open(path, flags, mode);
    };
    {
      StepHook step([&](std::string_view name) {
        if (name != "stage") return;
        ASSERT_OK(VornEngine::flush_vorn_runtime());
        armed = true;
      });
      write_source(source, "two");
      auto second = eng.commit_scene(id, source, "turn 2: \"b\"");
      armed = false;
      ASSERT_FALSE(second);
      EXPECT_GT(refused.load(), 0);
      const std::string text = second.error().text();
      EXPECT_NE(text.find(fmt::format(fmt::runtime(c.named), eng.vorn_dir(id).string())), std::string::npos) << text;
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }

    EXPECT_EQ(listed_ids(eng, id), std::vector<std::string>{first->id});
    VornEngine fresh(dir.path());
    EXPECT_EQ(listed_ids(fresh, id), std::vector<std::string>{first->id});
    auto head = fresh.latest_revision(id);
    ASSERT_OK(head);
    ASSERT_TRUE(head->has_value());
    EXPECT_EQ((*head)->id, first->id) << "the head record was not rewritten";
    auto current = fresh.current_revision(id);
    ASSERT_OK(current);
    EXPECT_EQ(*current, first->id);

    // The unwritten checkpoint does not come back as the next one's parent.
    write_source(source, "three");
    auto third = fresh.commit_scene(id, source, "turn 3: \"c\"");
    ASSERT_OK(third);
    EXPECT_EQ(listed_ids(fresh, id), (std::vector<std::string>{first->id, third->id}));
  }
}

TEST(CheckpointWriteBack, ACommitAnswersWithItsHeadOnDisk) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/landed.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/landed.blend", std::nullopt));
  const fs::path source = dir / "source.blend";
  write_source(source, "one");
  ASSERT_OK(eng.commit_scene(id, source, "turn 1: \"a\""));
  write_source(source, "two");
  auto second = eng.commit_scene(id, source, "turn 2: \"b\"");
  ASSERT_OK(second);
  // Read before anything else runs: no later command waits for a write-back.
  EXPECT_TRUE(a_bucket_names(eng.vorn_dir(id), second->id));
  VornEngine fresh(dir.path());
  auto head = fresh.latest_revision(id);
  ASSERT_OK(head);
  ASSERT_TRUE(head->has_value());
  EXPECT_EQ(**head, *second);
}

// A commit stopped with its stage on disk, whose recovery commit then fails
// too: the history and the verify still answer, the next command keeps the
// stopped commit's scene aside in the store's scratch folder (named in its
// message) and clears the staged state, and every checkpoint restores.
TEST(CheckpointWriteBack, ARecoveryCommitThatFailsKeepsTheSceneAsideAndLocksNothing) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/recovery.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/recovery.blend", std::nullopt));
  const fs::path source = dir / "source.blend";
  write_source(source, "one");
  auto first = eng.commit_scene(id, source, "turn 1: \"a\"");
  ASSERT_OK(first);
  write_source(source, "two");
  auto second = eng.commit_scene(id, source, "turn 2: \"b\"");
  ASSERT_OK(second);

  // Every commit's record write-back is refused while armed; the clearing of
  // the staged state is not.
  std::atomic<bool> armed = false;
  vorn_io::testing::FaultHooks hooks;
  hooks.open = [&](const char* path, int flags, mode_t mode) {
    const std::string_view p(path);
    if (armed && (flags & O_CREAT) != 0 && p.find("/.vorn/mutable/index/") != std::string_view::npos &&
        p.ends_with(".tmp")) {
      errno = EACCES;
      return -1;
    }
    return vorn_io::testing::FaultHooks::real().open(path, flags, mode);
  };
  const fs::path dot = eng.vorn_dir(id);
  bool refuse_clear = true;
  {
    StepHook step([&](std::string_view name) {
      if (name == "stage") {
        ASSERT_OK(VornEngine::flush_vorn_runtime());
        armed = true;
      }
      if (name == "clear staged" && !refuse_clear) armed = false;
    });
    write_source(source, "three");
    ASSERT_FALSE(eng.commit_scene(id, source, "turn 3: \"c\""));
    ASSERT_NE(::vorn_revision::store::record_files::staged_revision(dot),
              ::vorn_revision::store::record_files::current_revision(dot))
        << "the failed commit left no staged state: the case shows nothing";

    // While the clearing fails as well, the history and the verify still
    // answer, the verify naming why.
    armed = true;
    auto unsettled = eng.verify(id, /*deep=*/true, /*heal=*/true);
    ASSERT_OK(unsettled);
    EXPECT_FALSE(unsettled->ok);
    ASSERT_TRUE(unsettled->detail);
    EXPECT_NE(unsettled->detail->find("could not be settled"), std::string::npos) << *unsettled->detail;
    EXPECT_NE(unsettled->detail->find("Permission denied"), std::string::npos) << *unsettled->detail;
    armed = true;
    auto read = eng.history(id);
    ASSERT_OK(read);
    EXPECT_EQ(read->size(), 2u);

    // The verify settles: its recovery commit fails, the scene is kept aside.
    refuse_clear = false;
    armed = true;
    auto verified = eng.verify(id, /*deep=*/true, /*heal=*/true);
    ASSERT_OK(verified);
    ASSERT_TRUE(verified->detail) << verified->to_json().dump();
    const std::string said = *verified->detail;
    const std::string lead = "the scene was kept as " + paths::tmp_dir(dir.path()).string() + "/kept-scene-" + id;
    const auto at = said.find(lead);
    ASSERT_NE(at, std::string::npos) << said;
    const std::string kept = said.substr(at + 22, said.find(".blend", at) + 6 - at - 22);
    EXPECT_EQ(read_bytes(kept), "three") << kept;
    EXPECT_NE(said.find("cleared onto the newest checkpoint " + second->id), std::string::npos) << said;
    // The history answers after it, on the cleared stage.
    armed = true;
    auto listed = eng.history(id);
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[1].id, second->id);
    armed = false;
  }
  // Nothing is left to settle.
  auto again = eng.verify(id, /*deep=*/true, /*heal=*/true);
  ASSERT_OK(again);
  EXPECT_EQ(again->to_json().dump(), R"({"ok":true,"healed":false,"unrecoverable":false,"detail":null})");
  for (const auto& [cid, scene] : {std::pair{first->id, "one"}, std::pair{second->id, "two"}}) {
    const fs::path out = dir / ("restored-" + cid);
    ASSERT_OK(eng.write_scene_at(id, cid, out));
    EXPECT_EQ(read_bytes(out), scene);
  }
  write_source(source, "four");
  auto next = eng.commit_scene(id, source, "turn 3: \"d\"");
  ASSERT_OK(next);
  EXPECT_EQ(listed_ids(eng, id), (std::vector<std::string>{first->id, second->id, next->id}));
}

}  // namespace
}  // namespace app_lib::core::checkpoints::vorn::engine
