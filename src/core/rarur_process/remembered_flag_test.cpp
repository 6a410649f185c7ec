/*
 * Checks the override words, the record format and the writer thread, the last with real files in
 * a temporary folder and a telemetry double that records reports. Since load waits for the ops
 * queued before it, a load after send shows the thread's result without any sleeping.
 */
#include "src/core/rarur_process/remembered_flag.h"

#include <gtest/gtest.h>

#include <fstream>

#include "src/core/rarur_process/registry_test_support.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::rarur_process::remembered_flag {
namespace {

TEST(RetainFlagOverride, ReadsTheEnvironmentsWords) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<bool>>> cases = {
      {" Yes ", true},
      {"\voff\f", false},
      {"1", true},
      {"ON", true},
      {"0", false},
      {"no", false},
      {"2", std::nullopt},
      {"enabled", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(retain_flag_override(value), expected) << value.value_or("-");
}

TEST(RememberedFlagRecord, HashesTheAccountAndReadsStrictly) {
  EXPECT_EQ(account_hash("abc").size(), 64u);
  EXPECT_EQ(account_hash("abc"), account_hash("abc"));
  EXPECT_EQ(account_hash("abc").find("abc"), std::string::npos);
  const Record r{1, "h", true};
  EXPECT_EQ(parse_record(serialize_record(r)), r);
  EXPECT_EQ(parse_record(R"({"keepAlive":true,"account":"h","version":1})"), r);
  EXPECT_EQ(parse_record(R"([1,"h",true])"), r);
  EXPECT_EQ(parse_record(R"({"version":1,"account":"h","keepAlive":true,"x":0})"), r);
  // Each text breaks one rule: another version, characters after the object, a missing member, an
  // account that is not a string, a repeated account.
  for (std::string_view bad :
       {R"({"version":2,"account":"h","keepAlive":true})", R"({"version":1,"account":"h","keepAlive":true} x)",
        R"({"version":1,"account":"h"})", R"({"version":1,"account":1,"keepAlive":true})",
        R"({"version":1,"account":"h","keepAlive":true,"account":"h"})"}) {
    EXPECT_FALSE(parse_record(bad)) << bad;
  }
}

class RememberedFlagWriter : public ::testing::Test {
 protected:
  std::optional<Record> flushed_load() { return flag.load(); }
  test_support::TempDir dir;
  std::shared_ptr<registry::testing::RecordingTelemetry> telemetry =
      std::make_shared<registry::testing::RecordingTelemetry>();
  // Declared last because members are initialised in order and this one uses dir and telemetry.
  RememberedFlag flag{dir / std::string(kFileName), telemetry};
};

TEST_F(RememberedFlagWriter, ARepeatedValueIsWrittenOnce) {
  const Record r{1, account_hash("alice"), true};
  flag.send(Op::set(r));
  EXPECT_EQ(flushed_load(), r);
  // With the file removed behind the writer's back, a second write would show: the load would
  // return the record again. A missing file is not a reported failure, so the telemetry stays
  // empty.
  std::filesystem::remove(dir / std::string(kFileName));
  flag.send(Op::set(r));  // the writer knows the file holds it: skipped
  EXPECT_FALSE(flushed_load());
  EXPECT_TRUE(telemetry->taken().empty());
}

TEST_F(RememberedFlagWriter, ForgetRetiresTheFileAndACorruptFileIsReportedOnce) {
  flag.send(Op::set(Record{1, "h", false}));
  flag.send(Op::forget());
  EXPECT_FALSE(flushed_load());
  EXPECT_FALSE(std::filesystem::exists(dir / "rarur-keep-alive.json.old"));
  // Valid JSON, but version 2 makes parse_record refuse it. Both loads below fail in this way, and
  // only the first adds a report.
  std::ofstream(dir / std::string(kFileName)) << R"({"version":2,"account":"h","keepAlive":true})";
  EXPECT_FALSE(flushed_load());
  EXPECT_FALSE(flushed_load());
  auto reports = telemetry->taken();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].second, "op=read kind=corrupt");
}

TEST_F(RememberedFlagWriter, AFailedWriteLeavesNoOldValueBehind) {
  flag.send(Op::set(Record{1, "h", true}));
  ASSERT_TRUE(flushed_load());
  // The temporary file's name is taken by a folder: the rename cannot happen.
  std::filesystem::create_directories(dir / "rarur-keep-alive.json.tmp" / "x");
  // A folder cannot be opened for writing, so write_record returns before its rename. The thread
  // then removes the file that still holds true, and the load finds nothing instead of the
  // outdated value.
  flag.send(Op::set(Record{1, "h", false}));
  EXPECT_FALSE(flushed_load());
  EXPECT_FALSE(std::filesystem::exists(dir / std::string(kFileName)));
  auto reports = telemetry->taken();
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports[0].second.starts_with("op=write kind=")) << reports[0].second;
}

}  // namespace
}  // namespace app_lib::core::rarur_process::remembered_flag
