// The revision library's log in the whole application: a store file that a
// snapshot finds damaged is told by the library's own warning in the log
// file, with the library's target and level; the library's detail records
// stay out of it, whatever the writer keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/file_text.h"
#include "tests/support/media_probe.h"
#include "tests/support/preferred_port.h"
#include "tests/support/probe_steps.h"
#include "tests/support/temp_dir.h"

namespace {
namespace library_log_process {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::probe_steps::edit;
using test_support::probe_steps::project_id_of;
using test_support::probe_steps::snapshot;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) { return test_support::file_text(p); }

// Walks the whole tree under root and keeps the regular files whose bare file name matches in
// full, so a pattern has to cover the name from start to end. The order of the result is whatever
// the directory walk gives, and a root that does not exist makes the iterator throw, which fails
// the test.
std::vector<fs::path> files_below(const fs::path& root, const std::regex& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && std::regex_match(e.path().filename().string(), name)) out.push_back(e.path());
  return out;
}

// The largest index file of the project's immutable store.
fs::path largest_bucket(const fs::path& home, const std::string& id) {
  // The id is looked for between slashes, so a project whose id merely begins or ends with this
  // one is not picked up.
  std::vector<fs::path> buckets;
  for (const auto& p : files_below(home / "data", std::regex("index_[0-9a-f]{2}")))
    if (p.string().find("/" + id + "/") != std::string::npos && p.string().find("/immutable/") != std::string::npos)
      buckets.push_back(p);
  // Largest first. The comparison reads sizes from disk each time, so the order is only sound
  // while nothing writes to the store, which holds here because the helper runs between two
  // finished probe processes.
  std::sort(buckets.begin(), buckets.end(),
            [](const fs::path& a, const fs::path& b) { return fs::file_size(a) > fs::file_size(b); });
  // An empty path stands for no match; the caller asserts on it before it resizes anything.
  return buckets.empty() ? fs::path() : buckets.front();
}

// One run of the test below: the maximum level handed to the probe and whether the library's
// command detail is expected in the log file.
struct Row {
  std::string name;
  std::string log_max_level;  // empty: the writer's own maximum, Debug
  bool detail_written;
};

// Each row takes two probe processes over one home: the first builds the store, the test halves an
// index file while no probe runs, and the second has to come across the damage while it takes its
// snapshot.
TEST(LibraryLogProcess, AStoreWarningIsInTheLogFileAndDetailStaysOut) {
  const std::vector<Row> rows = {
      {"writer keeps Debug", "", false},
      {"writer keeps Info and above", "info", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
    ASSERT_TRUE(holder.taken());
    // A fresh home per row keeps the rows' stores and logs apart; the single log file asserted
    // further down depends on it.
    test_support::TempDir home;
    const fs::path blend = home / "scenes" / "shed.blend";
    fs::create_directories(blend.parent_path());
    fakes::FakeBlenderExtension::Options options;
    options.scene_path = blend.string();
    options.process_id = 793;
    fakes::FakeBlenderExtension ext(options);
    // Larger than one stored fragment, so the index holds several entries.
    std::string scene = "SHED\n";
    // The unsigned product wraps at 32 bits, and the odd multiplier gives a different number for
    // each i: 1 gives 9e3779b1, 2 gives 3c6ef362. The lines therefore don't repeat. Each is 28
    // bytes, so after the 5-byte head the loop stops at 37449 lines, 1048577 bytes.
    for (int i = 0; scene.size() < (1 << 20); ++i) scene += fmt::format("# line {:08x} of the shed\n", i * 2654435761u);
    ext.set_scene(scene);
    const std::string id = project_id_of(blend.string());
    const auto env = test_support::extension_probe_env(home, ext.port());
    const test_support::ProbeOptions probe{.name = "first", .log_max_level = row.log_max_level};

    const auto first = test_support::run_probe(home, json::array({edit("walls = 1"), snapshot("walls")}), env, probe);
    ASSERT_EQ(first.process.exit_code, 0) << first.diagnostics();
    ASSERT_TRUE(first.tagged()[1]["ok"]) << first.diagnostics();
    const fs::path bucket = largest_bucket(home.path(), id);
    ASSERT_FALSE(bucket.empty());
    fs::resize_file(bucket, fs::file_size(bucket) / 2);

    // The copy keeps the row's log level, so both processes log under the same maximum.
    auto later = probe;
    later.name = "second";
    const auto second = test_support::run_probe(home, json::array({edit("roof = 1"), snapshot("roof")}), env, later);
    ASSERT_EQ(second.process.exit_code, 0) << second.diagnostics();

    // Matches app.log as well as app-something.log. Requiring exactly one file means logs[0] holds
    // the output of both runs.
    const auto logs = files_below(home / "data", std::regex(R"(app(-.*)?\.log)"));
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = read_text(logs[0]);
    // The text stops after "as" because the name the file is moved to is not checked here.
    const std::string warned = fmt::format(
        "[vorn_storage::local::immutable_store][WARN] Set aside corrupt immutable bucket {} as ", bucket.string());
    EXPECT_NE(log.find(warned), std::string::npos) << log;
    // Compares presence with the row's flag. With false, the record must be missing even in the
    // row whose writer keeps Debug.
    EXPECT_EQ(log.find("[vorn::util][DEBUG] Executing command: ") != std::string::npos, row.detail_written) << log;
    // Each snapshot's stored tree tells how many node blocks it wrote.
    EXPECT_TRUE(
        std::regex_search(log, std::regex(R"(\[vorn_revision::state\]\[INFO\] Serializing [1-9][0-9]* dirty blocks)")))
        << log;
  }
}

// The largest pack file of the project's immutable store.
fs::path largest_pack(const fs::path& home, const std::string& id) {
  // Pack files are recognised by their parent directory's name, which files_below can't test since
  // it sees only file names.
  std::vector<fs::path> packs;
  for (const auto& e : fs::recursive_directory_iterator(home / "data")) {
    const fs::path& p = e.path();
    if (e.is_regular_file() && p.parent_path().filename() == "pack" &&
        p.string().find("/" + id + "/") != std::string::npos && p.string().find("/immutable/") != std::string::npos)
      packs.push_back(p);
  }
  std::sort(packs.begin(), packs.end(),
            [](const fs::path& a, const fs::path& b) { return fs::file_size(a) > fs::file_size(b); });
  return packs.empty() ? fs::path() : packs.front();
}

// A pack file cut short, as a crash mid-append leaves it: the entries that
// point past its end lose their locations, which the library tells as an
// error, and the next snapshot stores their content again.
TEST(LibraryLogProcess, PayloadsLostToACutPackAreToldAsAnError) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "barn.blend";
  fs::create_directories(blend.parent_path());
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 794;
  fakes::FakeBlenderExtension ext(options);
  std::string scene = "BARN\n";
  for (int i = 0; scene.size() < (1 << 20); ++i) scene += fmt::format("# line {:08x} of the barn\n", i * 2654435761u);
  ext.set_scene(scene);
  const std::string id = project_id_of(blend.string());
  const auto env = test_support::extension_probe_env(home, ext.port());
  const test_support::ProbeOptions probe{.name = "first"};

  const auto first = test_support::run_probe(home, json::array({edit("walls = 1"), snapshot("walls")}), env, probe);
  ASSERT_EQ(first.process.exit_code, 0) << first.diagnostics();
  ASSERT_TRUE(first.tagged()[1]["ok"]) << first.diagnostics();
  const fs::path pack = largest_pack(home.path(), id);
  ASSERT_FALSE(pack.empty());
  // The index files stay whole, so their entries still point into the lost half: in a pack cut
  // from 1000 bytes to 500, an entry at offset 700 now lies past the end.
  fs::resize_file(pack, fs::file_size(pack) / 2);

  auto later = probe;
  later.name = "second";
  const auto second = test_support::run_probe(home, json::array({edit("roof = 1"), snapshot("roof")}), env, later);
  ASSERT_EQ(second.process.exit_code, 0) << second.diagnostics();
  EXPECT_TRUE(second.tagged()[1]["ok"]) << second.diagnostics();

  const auto logs = files_below(home / "data", std::regex(R"(app(-.*)?\.log)"));
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = read_text(logs[0]);
  // The leading [1-9] demands at least one cleared location, while group and bucket may be any
  // number because they depend on where the content landed.
  const std::regex cleared(R"(\[vorn_storage::local::immutable_store\]\[ERROR\] Cleared [1-9][0-9]* payload locations )"
                           R"(past the end of their packfile in group [0-9]+ bucket [0-9]+, as left by a crash)");
  EXPECT_TRUE(std::regex_search(log, cleared)) << log;
}

}  // namespace library_log_process
}  // namespace
