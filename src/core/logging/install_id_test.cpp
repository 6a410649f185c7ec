/*
 * Runs ensure_install_id_in against real store files in temporary directories, covering first
 * creation, reuse within a run and across runs, replacement of unusable values and the errors of
 * opening and saving. A StoreCollection plays one run of the application, so a second collection
 * on the same path has to find the value in the file.
 */
#include "src/core/logging/install_id.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>

#include "platform/desktop/plugins/store.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::logging::install_id {
namespace {
namespace fs = std::filesystem;
using platform::desktop::plugins::Store;
using platform::desktop::plugins::StoreCollection;

nlohmann::json file_json(const fs::path& p) {
  std::ifstream in(p);
  return nlohmann::json::parse(in);
}

TEST(InstallId, CreatedOnceAndStableAcrossStarts) {
  test_support::TempDir tmp;
  auto path = tmp / "store.json";
  std::string first;
  {
    StoreCollection stores;  // one run of the application
    auto id = ensure_install_id_in(stores.open(path));
    ASSERT_TRUE(id.has_value()) << id.error();
    first = *id;
    // A UUID in text form has 36 characters, and the one at index 14 is its version digit.
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(first[14], '4');
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(file_json(path)["install_id"], first);
    // Set back an hour, so a rewrite shows whatever the file times' resolution.
    const auto mtime = fs::last_write_time(path) - std::chrono::hours(1);
    fs::last_write_time(path, mtime);
    EXPECT_EQ(ensure_install_id_in(stores.open(path)), first);
    EXPECT_EQ(fs::last_write_time(path), mtime);  // not rewritten
  }
  StoreCollection next_run;
  // The first collection is gone by now, so an equal value must have come from the file.
  EXPECT_EQ(ensure_install_id_in(next_run.open(path)), first);
}

// The neighbouring key "other" has to survive the rewrite. The last case shows that any non-empty
// string is kept exactly, spaces included.
TEST(InstallId, UnusableValuesAreReplacedOthersKept) {
  const nlohmann::json replaced[] = {"", 42, nullptr, nlohmann::json::object()};
  for (const auto& v : replaced) {
    test_support::TempDir tmp;
    std::ofstream(tmp / "store.json") << nlohmann::json{{"install_id", v}, {"other", 1}}.dump();
    auto id = ensure_install_id_in(Store::load(tmp / "store.json"));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), 36u) << v.dump();
    EXPECT_EQ(file_json(tmp / "store.json")["other"], 1);
  }
  test_support::TempDir tmp;
  std::ofstream(tmp / "store.json") << R"({"install_id":"  not a uuid "})";
  EXPECT_EQ(ensure_install_id_in(Store::load(tmp / "store.json")), "  not a uuid ");
}

TEST(InstallId, OpenAndSaveErrorsAreReturned) {
  EXPECT_EQ(ensure_install_id_in(std::unexpected(std::string("cannot open"))).error(), "cannot open");
  test_support::TempDir tmp;
  auto store = Store::load(tmp / "store.json");
  ASSERT_TRUE(store.has_value());
  // A non-empty directory under the temporary file's name makes the save fail while the store
  // itself stays usable.
  fs::create_directories(tmp / "store.json.tmp" / "x");  // the save's temporary file cannot be made
  auto id = ensure_install_id_in(store);
  ASSERT_FALSE(id.has_value());
  EXPECT_FALSE(id.error().empty());
  // The value stays in the shared instance, so the next call in this run finds it.
  fs::remove_all(tmp / "store.json.tmp");
  auto again = ensure_install_id_in(store);
  ASSERT_TRUE(again.has_value());
  // The second call succeeds from memory without saving, so there is still no file on disk.
  EXPECT_FALSE(fs::exists(tmp / "store.json"));
}

}  // namespace
}  // namespace app_lib::core::logging::install_id
