#include "src/core/checkpoints/vorn/store_opening.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stop_token>

#include <fmt/format.h>

#include "src/core/checkpoints/vorn/engine_test_support.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/runtime.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-revision/src/repository/stores.h"
#include "vorn-revision/src/store/record_files.h"
#include "vorn-storage/src/write_watch.h"
#include "vorn/src/file/file.h"

namespace app_lib::core::checkpoints::vorn::engine {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(CheckpointEngine, ANewProjectIsCreatedOnceWithItsMarkerAndMetadata) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/a.blend");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_NE(id, project_id("/scenes/./a.blend"));
  ASSERT_OK(eng.ensure_repo(id, "/scenes/a.blend", std::string("4.2.1")));

  EXPECT_EQ(read_bytes(paths::store_created_by_path(dir.path(), id)), "v0.13.0");
  EXPECT_TRUE(fs::is_directory(eng.vorn_dir(id)));
  EXPECT_TRUE(fs::is_directory(paths::turns_dir(dir.path(), id)));
  const std::string meta = read_bytes(paths::project_meta_path(dir.path(), id));
  EXPECT_FALSE(meta.ends_with("\n"));
  EXPECT_TRUE(meta.starts_with("{\n  \"project_id\": \"" + id +
                               "\",\n  \"blend_path\": \"/scenes/a.blend\",\n"
                               "  \"blender_version\": \"4.2.1\",\n  \"created_at\": \""))
      << meta;
  EXPECT_TRUE(meta.ends_with("+00:00\",\n  \"retention_keep\": null\n}")) << meta;
  EXPECT_FALSE(fs::exists(paths::atomic_temp_path(paths::project_meta_path(dir.path(), id))));

  auto latest = eng.latest_revision(id);
  ASSERT_OK(latest);
  EXPECT_FALSE(latest->has_value());
  EXPECT_EQ(eng.next_revision_number(id).value_or(0), 1u);
  EXPECT_EQ(eng.project_tags(id).at("store-created-by"), "v0.13.0");

  ASSERT_OK(eng.ensure_repo(id, "/scenes/other.blend", std::nullopt));
  EXPECT_EQ(read_bytes(paths::project_meta_path(dir.path(), id)), meta);
  EXPECT_FALSE(fs::exists(paths::quarantine_dir(dir.path())));
}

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
    put(paths::project_dir(dir.path(), id) / "keep-me", "old");
    c.damage(eng, id);
    ASSERT_OK(eng.ensure_repo(id, "/scenes/x.blend", std::nullopt));
    const auto moved = entries(paths::quarantine_dir(dir.path()));
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(moved[0].filename().string().starts_with(id + "-"));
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
  put(rules, std::string("\xFF\xFE\x00\x00\x2A\x00\x00\x00", 8));  // UTF-32, which the filter refuses

  auto r = eng.ensure_repo(id, "/scenes/rules.blend", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("The rule file " + rules.string() + " exists but cannot be used"), std::string::npos)
      << r.error().text();
  EXPECT_NE(r.error().text().find("refused"), std::string::npos) << r.error().text();
  EXPECT_FALSE(fs::exists(paths::quarantine_dir(dir.path())));

  fs::remove(rules);
  auto listed = eng.history_checkpoints(id);
  ASSERT_OK(listed);
  EXPECT_EQ(listed->size(), 3u);
}

// Every file below `dir`, by path, with its bytes (links not followed).
std::map<fs::path, std::string> files_below(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && !e.is_symlink()) out.emplace(e.path(), read_bytes(e.path()));
  return out;
}

// Another project's store in a project's folder (the two swapped, or one a
// link to the other) is refused by every command, naming both projects,
// and nothing of either store is written; put back, both answer again.
TEST(CheckpointEngine, AnotherProjectsStoreIsRefusedAndNothingIsWritten) {
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked" : "swapped");
    test_support::TempDir dir;
    VornEngine eng(dir.path());
    const std::string a = project_id("/scenes/a.blend"), b = project_id("/scenes/b.blend");
    ASSERT_OK(eng.ensure_repo(a, "/scenes/a.blend", std::nullopt));
    ASSERT_OK(eng.ensure_repo(b, "/scenes/b.blend", std::nullopt));
    (void)commit(eng, a, "scene a", CheckpointKind::turn, "pa");
    (void)commit(eng, b, "scene b", CheckpointKind::turn, "pb");
    ASSERT_OK(VornEngine::flush_vorn_runtime());
    const fs::path repo_a = paths::repo_dir(dir.path(), a), repo_b = paths::repo_dir(dir.path(), b);
    const fs::path aside = dir / "aside";
    fs::rename(repo_a, aside);
    if (linked) {
      fs::create_directory_symlink(repo_b, repo_a);
    } else {
      fs::rename(repo_b, repo_a);
      fs::rename(aside, repo_b);
    }
    const auto before = files_below(dir.path());
    const std::string told = "is the store of project " + (linked ? b : b);
    auto history = eng.history(a);
    ASSERT_FALSE(history);
    EXPECT_NE(history.error().text().find(told), std::string::npos) << history.error().text();
    EXPECT_NE(history.error().text().find("of project " + a), std::string::npos) << history.error().text();
    auto verified = eng.verify(a, /*deep=*/true, /*heal=*/true);
    ASSERT_FALSE(verified);
    EXPECT_NE(verified.error().text().find(told), std::string::npos) << verified.error().text();
    auto opened = eng.ensure_repo(a, "/scenes/a.blend", std::nullopt);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().text().find(told), std::string::npos) << opened.error().text();
    auto mended = mend_interrupted_sync(eng, a);
    ASSERT_FALSE(mended);
    EXPECT_NE(mended.error().text().find(told), std::string::npos) << mended.error().text();
    EXPECT_TRUE(files_below(dir.path()) == before) << "a file was written";
    if (!linked) {
      auto other = eng.history(b);
      ASSERT_FALSE(other);
      EXPECT_NE(other.error().text().find("is the store of project " + a), std::string::npos) << other.error().text();
    }

    // Put back, each lists its own checkpoint.
    if (linked) {
      fs::remove(repo_a);
      fs::rename(aside, repo_a);
    } else {
      fs::rename(repo_a, dir / "swap");
      fs::rename(repo_b, repo_a);
      fs::rename(dir / "swap", repo_b);
    }
    for (const auto& [project, prompt] : {std::pair{a, "pa"}, std::pair{b, "pb"}}) {
      auto listed = eng.history(project);
      ASSERT_OK(listed);
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ(listed->front().prompt, prompt);
    }
  }
}

// A store copied in from another root, whose owner is no project here: it
// registers its repository under another project's id, and every command
// refuses it, naming both, with nothing written.
TEST(CheckpointEngine, AStoreOfAProjectOutsideTheRootIsRefused) {
  test_support::TempDir dir, elsewhere;
  VornEngine eng(dir.path()), other(elsewhere.path());
  const std::string a = project_id("/scenes/a.blend"), b = project_id("/scenes/b.blend");
  ASSERT_OK(eng.ensure_repo(a, "/scenes/a.blend", std::nullopt));
  ASSERT_OK(other.ensure_repo(b, "/scenes/b.blend", std::nullopt));
  (void)commit(eng, a, "scene a", CheckpointKind::turn, "pa");
  (void)commit(other, b, "scene b", CheckpointKind::turn, "pb");
  ASSERT_OK(VornEngine::flush_vorn_runtime());
  const fs::path repo_a = paths::repo_dir(dir.path(), a);
  fs::rename(repo_a, dir / "aside");
  fs::copy(paths::repo_dir(elsewhere.path(), b), repo_a, fs::copy_options::recursive);
  const auto before = files_below(dir.path());
  const std::string told = "of project " + a + " is the store of another project";
  auto history = eng.history(a);
  ASSERT_FALSE(history);
  EXPECT_NE(history.error().text().find(told), std::string::npos) << history.error().text();
  auto verified = eng.verify(a, /*deep=*/true, /*heal=*/true);
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().text().find(told), std::string::npos) << verified.error().text();
  auto opened = eng.ensure_repo(a, "/scenes/a.blend", std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().text().find(told), std::string::npos) << opened.error().text();
  EXPECT_TRUE(files_below(dir.path()) == before) << "a file was written";
  fs::remove_all(repo_a);
  fs::rename(dir / "aside", repo_a);
  auto listed = eng.history(a);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().prompt, "pa");
}

// Another project's project.json in a project's folder (copied or swapped
// in) names another scene: every restore would write this project's
// checkpoints over it. Every command refuses naming both projects, and
// nothing is written; put back, the project answers again.
TEST(CheckpointEngine, AnotherProjectsRecordIsRefusedAndNothingIsWritten) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string a = project_id("/scenes/a.blend"), b = project_id("/scenes/b.blend");
  ASSERT_OK(eng.ensure_repo(a, "/scenes/a.blend", std::nullopt));
  ASSERT_OK(eng.ensure_repo(b, "/scenes/b.blend", std::nullopt));
  (void)commit(eng, a, "scene a", CheckpointKind::turn, "pa");
  ASSERT_OK(VornEngine::flush_vorn_runtime());
  const fs::path meta = paths::project_meta_path(dir.path(), a);
  const std::string own = read_bytes(meta);
  fs::copy_file(paths::project_meta_path(dir.path(), b), meta, fs::copy_options::overwrite_existing);
  const auto before = files_below(dir.path());
  const std::string told = meta.string() + " of project " + a + " is the record of project " + b +
                           " (scene /scenes/b.blend): the project is refused and nothing is written";
  const auto names_both = [&](const std::string& text) { EXPECT_NE(text.find(told), std::string::npos) << text; };
  auto history = eng.history(a);
  ASSERT_FALSE(history);
  names_both(history.error().text());
  auto verified = eng.verify(a, /*deep=*/true, /*heal=*/true);
  ASSERT_FALSE(verified);
  names_both(verified.error().text());
  auto opened = eng.ensure_repo(a, "/scenes/a.blend", std::nullopt);
  ASSERT_FALSE(opened);
  names_both(opened.error().text());
  EXPECT_TRUE(files_below(dir.path()) == before) << "a file was written";
  put(meta, own);
  auto listed = eng.history(a);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().prompt, "pa");
}

// A side file that cannot be read (here a folder at its name) would refuse
// every command that reads it, for good: it is set aside under a name of its
// own, its reader answers as for a missing file, and the verify names it. A
// label written over a folder fails naming the file.
TEST(CheckpointEngine, ASideFileThatCannotBeReadIsNamed) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/side.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/side.blend", std::nullopt));
  const auto c = commit(eng, id, "scene", CheckpointKind::turn, "p");
  struct Case {
    const char* name;
    fs::path file;
    std::function<std::optional<std::string>()> read;
  };
  const auto error_of = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error().text();
  };
  const Case cases[] = {
      {"labels", eng.labels_path(id), [&] { return error_of(eng.read_checkpoint_labels(id)); }},
      {"content hashes", paths::content_hashes_path(dir.path(), id),
       [&] { return error_of(eng.read_content_hashes(id)); }},
      {"variations", eng.variations_path(id), [&] { return error_of(eng.read_variations(id)); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(k.file);
    fs::create_directories(k.file / "inner");
    const auto failed = k.read();
    EXPECT_FALSE(failed) << *failed;
    const fs::path aside = k.file.string() + ".damaged";
    EXPECT_TRUE(fs::is_directory(aside / "inner")) << aside;
    auto verified = eng.verify(id, /*deep=*/false, /*heal=*/false);
    ASSERT_OK(verified);
    ASSERT_TRUE(verified->detail);
    EXPECT_NE(verified->detail->find(k.file.string() +
                                     " was damaged (it cannot be read: Is a directory) and was set "
                                     "aside as " +
                                     aside.string()),
              std::string::npos)
        << *verified->detail;
    fs::remove_all(aside);
    fs::remove_all(k.file);
  }
  fs::create_directories(eng.labels_path(id) / "inner");
  auto labelled = write_json_atomic(eng.labels_path(id), nlohmann::json{{c.id, "kept"}});
  ASSERT_FALSE(labelled);
  EXPECT_NE(labelled.error().text().find("Failed to write " + eng.labels_path(id).string() + ": "), std::string::npos)
      << labelled.error().text();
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
  auto r = eng.ensure_repo(id, "/scenes/elsewhere.blend", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find(paths::project_meta_path(dir.path(), id).string() + " is not valid"),
            std::string::npos)
      << r.error().text();
  EXPECT_NE(r.error().text().find("with its 2 checkpoints"), std::string::npos) << r.error().text();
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
  put(meta, "{\"project_id\":");
  auto damaged = eng.load_project_meta(id);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().text().starts_with("serialization error: " + meta.string() + " is damaged: "))
      << damaged.error().text();
  fs::remove(meta);
  fs::create_directories(meta);  // EISDIR
  auto unreadable = eng.load_project_meta(id);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "io error: " + meta.string() + " is unreadable: Is a directory");
  fs::remove(meta);
  EXPECT_EQ(eng.load_project_meta(id).error().text(), "project not found: " + id);
}

// A project record that cannot be read as a file (a folder in its place)
// would refuse every snapshot for good: it is damage like a garbled one.
// Over a store it is set aside and written again, the history kept; with
// no store the project holds nothing and is made again.
TEST(CheckpointEngine, AProjectFileThatCannotBeReadIsSetAsideAndWrittenAgain) {
  for (const bool with_store : {false, true}) {
    SCOPED_TRACE(with_store ? "over a store" : "no store");
    test_support::TempDir dir;
    VornEngine eng(dir.path());
    const std::string id = project_id("/scenes/unreadable.blend");
    const fs::path meta = paths::project_meta_path(dir.path(), id);
    if (with_store) {
      ASSERT_OK(eng.ensure_repo(id, "/scenes/unreadable.blend", std::nullopt));
      (void)commit(eng, id, "scene", CheckpointKind::turn, "kept");
      fs::remove(meta);
    }
    fs::create_directories(meta / "inner");  // a folder in its place: EISDIR
    ASSERT_OK(eng.ensure_repo(id, "/scenes/unreadable.blend", std::nullopt));
    auto loaded = eng.load_project_meta(id);
    ASSERT_OK(loaded);
    EXPECT_EQ(loaded->blend_path, "/scenes/unreadable.blend");
    if (with_store) {
      EXPECT_TRUE(fs::is_directory(paths::append_suffix(meta, ".damaged") / "inner"));
      EXPECT_TRUE(loaded->recovered_at);
      EXPECT_FALSE(fs::exists(paths::quarantine_dir(dir.path())));
      auto listed = eng.history_checkpoints(id);
      ASSERT_OK(listed);
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ(listed->front().prompt, "kept");
      // The retention lost with it holds pruning back, and the verify says so.
      auto verified = eng.verify(id, /*deep=*/false, /*heal=*/false);
      ASSERT_OK(verified);
      ASSERT_TRUE(verified->detail);
      EXPECT_NE(verified->detail->find(meta.string() + " was written again on "), std::string::npos)
          << *verified->detail;
      EXPECT_NE(verified->detail->find("no checkpoint is pruned until a retention is set"), std::string::npos)
          << *verified->detail;
    } else {
      EXPECT_EQ(entries(paths::quarantine_dir(dir.path())).size(), 1u);
    }
  }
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
    test_hooks::set_quarantine_hooks(
        [&](const fs::path& from, const fs::path& to) {
          if (++tries <= c.failures) return std::make_error_code(std::errc::device_or_resource_busy);
          std::error_code ec;
          fs::rename(from, to, ec);
          return ec;
        },
        [&](std::chrono::milliseconds wait) { waits.push_back(long(wait.count())); });
    auto moved = eng.quarantine(id);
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
      EXPECT_EQ(moved.error().io, std::make_error_code(std::errc::device_or_resource_busy)) << c.name;
      EXPECT_TRUE(fs::exists(paths::project_meta_path(dir.path(), id))) << c.name;
      EXPECT_TRUE(aside.empty()) << c.name;
    }
  }
}

// The project's two stores, opened as a command opens them, with the
// claims of their opening held: a command's flush that goes on after it
// holds the stores so, and the commands that follow join its tenure.
struct HeldStores {
  std::shared_ptr<vorn_revision::repository::stores::ImmutableStore> immutable;
  std::shared_ptr<vorn_revision::repository::stores::LocalMutableStore> mutable_store;
  std::vector<vorn_storage::local::store_lock::StoreGuard> claims;
};

HeldStores open_stores(const fs::path& dot) {
  namespace stores = vorn_revision::repository::stores;
  HeldStores held;
  auto opened = exec::block_on([&]() -> std::int32_t {
    auto both =
        vorn_base::runtime::core_runtime().block_on([](fs::path dot, HeldStores& out) -> boost::asio::awaitable<bool> {
          auto immutable = co_await stores::create_immutable_store_at_path(dot, {}, false);
          if (!immutable || !immutable->opening_claim) co_return false;
          auto mutable_store = co_await stores::create_mutable_store_at_path(dot, immutable->store);
          if (!mutable_store || !mutable_store->opening_claim) co_return false;
          out.immutable = immutable->store;
          out.mutable_store = mutable_store->store;
          out.claims.push_back(std::move(*immutable->opening_claim));
          out.claims.push_back(std::move(*mutable_store->opening_claim));
          co_return true;
        }(dot, held));
    return both && *both ? 0 : 1;
  });
  EXPECT_TRUE(opened && *opened == 0);
  return held;
}

// A level marker of the store's index deleted, and the stores opened over
// the damage still held, in the tenure the next commands join, while the
// next open writes the marker again: the open read again after the rewrite
// finds the checkpoints, and nothing is moved aside. A group the open's own
// lookups never read (and the head's group, when the head's record sits in
// the one bucket file every level shares) reads the same without its marker,
// and is written again all the same: the next commit into it would
// otherwise lay its records out at another level than its bucket files.
TEST(CheckpointEngine, ALevelMarkerWrittenAgainIsReadByTheStoresOpenedBefore) {
  enum class Group { head, another, current_record };
  const std::pair<Group, const char*> cases[] = {
      {Group::head, "the head's group"},
      {Group::another, "a group the open does not read"},
      {Group::current_record, "the current record's group"},
  };
  for (const auto& [group, name] : cases) {
    SCOPED_TRACE(name);
    test_support::TempDir dir;
    VornEngine eng(dir.path());
    const std::string id = project_id("/scenes/marker.blend");
    ASSERT_OK(eng.ensure_repo(id, "/scenes/marker.blend", std::nullopt));
    (void)commit(eng, id, "scene one", CheckpointKind::turn, "one");
    const auto head = commit(eng, id, "scene two", CheckpointKind::turn, "two");
    ASSERT_OK(VornEngine::flush_vorn_runtime());
    const fs::path dot = eng.vorn_dir(id);
    const fs::path immutable = dot / "immutable" / "index";
    fs::path marker;
    switch (group) {
      case Group::head: marker = immutable / head.id.substr(0, 2) / "level"; break;
      case Group::another:
        for (const auto& entry : fs::directory_iterator(immutable))
          if (entry.path().filename() != head.id.substr(0, 2) && fs::exists(entry.path() / "level"))
            marker = entry.path() / "level";
        break;
      case Group::current_record: {
        const auto record = vorn_revision::store::record_files::current_record_file(dot);
        ASSERT_TRUE(record);
        marker = record->parent_path() / "level";
        break;
      }
    }
    ASSERT_FALSE(marker.empty()) << "two checkpoints fill more than one group of " << immutable;
    const std::string bytes = read_bytes(marker);
    ASSERT_EQ(bytes.size(), 16u) << marker;
    fs::remove(marker);
    {
      const HeldStores held = open_stores(dot);
      ASSERT_TRUE(held.immutable && held.mutable_store);
      ASSERT_OK(eng.ensure_repo(id, "/scenes/marker.blend", std::nullopt));
      EXPECT_EQ(read_bytes(marker), bytes) << marker << " of the head " << head.id;
      EXPECT_FALSE(fs::exists(paths::quarantine_dir(dir.path())));
      auto latest = eng.latest_revision(id);
      ASSERT_OK(latest);
      ASSERT_TRUE(latest->has_value());
      EXPECT_EQ((*latest)->id, head.id);
      auto listed = eng.history_checkpoints(id);
      ASSERT_OK(listed);
      EXPECT_EQ(listed->size(), 2u);
    }
    ASSERT_OK(VornEngine::flush_vorn_runtime());
  }
}

// A record file is judged as the store's own reader judges it: what the
// reader sets aside (an empty file, one shorter than its header, a count
// its records do not hold) is refused; a header with no records, and one
// whole record in key order, read.
TEST(CheckpointEngine, ARecordFileIsRefusedWhereTheStoresReaderRefusesIt) {
  const auto le = [](std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  std::string header_only;
  for (std::uint32_t word : {3u, 0u, 0u, 0u}) le(header_only, word);
  std::string lone;
  for (std::uint32_t word : {3u, 0u, 1u, 0u, 0u}) le(lone, word);
  std::string entry(80, '\x11');
  entry[16] = '\x2a';  // the key's first byte: the group
  lone += entry;
  std::string miscounted = lone;
  miscounted[8] = 2;
  const struct {
    const char* name;
    std::string bytes;
    std::optional<bool> refused;  // none: it reads as the store writes it
  } rows[] = {
      {"empty", "", true},
      {"shorter than its header", std::string(10, '\0'), true},
      {"a header alone", header_only, std::nullopt},
      {"one record", lone, std::nullopt},
      {"a count its records do not hold", miscounted, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto damage = record_layout_damage(row.bytes, 0x2a, 0, 1);
    ASSERT_EQ(damage.has_value(), row.refused.has_value()) << (damage ? damage->why : "");
    if (damage) {
      EXPECT_EQ(damage->refused, *row.refused) << damage->why;
    }
  }
}

}  // namespace
}  // namespace app_lib::core::checkpoints::vorn::engine
