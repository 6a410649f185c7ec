/*
 * Runs the store against real files in a temporary folder and checks both the results and what is
 * left on disk. Most cases place a hand-off, a pending record or a staging folder directly, call
 * publish, claim_send or settle with a fixed time, then look at the paths. Tables that reuse one
 * fixture wipe the root between cases, because files left by one case would change the next.
 */
#include "src/core/acquisition/receipt_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "tests/support/temp_dir.h"

namespace app_lib::core::acquisition::receipt_store {
namespace {

namespace fs = std::filesystem;
using F = PendingFailure;

// Passed in as the current time, so ages and windows can be tested to the second without waiting.
constexpr std::uint64_t kNow = 1'800'000'000;

// Creates missing parent folders, so the first file written also brings the root into being, and
// replaces an existing file.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Gives each test its own temporary folder. The root inside it does not exist until a test writes
// something, which the missing-root check relies on.
class ReceiptStore : public ::testing::Test {
 protected:
  // Leaving out the second file, with ever_installed set to false, gives a hand-off that must be
  // refused.
  void hand_off(std::string_view receipt, bool ever_installed = true) {
    if (ever_installed) write_file(root / "committed" / "ever_installed_v1", "");
    write_file(handoff_path(root), receipt);
  }
  // A pending record written as the store would, with its markers.
  void plant(const PendingRecord& record, int markers = 0) {
    write_file(pending_path(root) / "state.json", serialize(record));
    for (int n = 1; n <= markers; ++n) write_file(pending_path(root) / attempt_marker_name(n), "");
  }
  // The parse result is dereferenced unchecked, so only valid receipts may be passed in.
  PendingRecord record(std::string receipt, std::uint64_t consumed) {
    return PendingRecord{1, *OpaqueReceipt::parse(receipt), "1.4.2", consumed};
  }

  // Must stay above root, whose initializer uses it: members are initialized in the order of
  // declaration.
  test_support::TempDir tmp;
  fs::path root = tmp / "acquisition";
};

// The sample has 17 bytes, two more than a multiple of three, so padded base64 would end in "=".
// The expected text has 23 characters and no padding.
TEST(Receipt, EncodedFormIsUrlSafeWithoutPadding) {
  auto r = OpaqueReceipt::parse("campaign=spring?>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->encoded(), "Y2FtcGFpZ249c3ByaW5nPz4");
  ASSERT_TRUE(OpaqueReceipt::from_encoded(r->encoded()));
  EXPECT_EQ(OpaqueReceipt::from_encoded(r->encoded())->text(), "campaign=spring?>");
  // The messages show which check refused the text. "YR" carries the bits of "a" plus a leftover
  // bit that is not zero, so it would be a second spelling of "YQ". The literal with \xb9 is split
  // because a hex escape would otherwise swallow the "c3" after it.
  const std::pair<std::string, std::string> bad[] = {
      {"", "invalid encoded receipt length"},
      {std::string(1367, 'A'), "invalid encoded receipt length"},
      {"YQ==", "invalid encoded receipt"},
      {"Y2FtcGFpZ249c3ByaW5nPz4+", "invalid encoded receipt"},
      {"a/b+", "invalid encoded receipt"},
      {"YR", "invalid encoded receipt"},        // trailing bits set
      {"_w", "invalid encoded receipt bytes"},  // 0xff
      {"CQ", "invalid decoded receipt"},        // a tab
      // Bytes libsodium reads as "_": the text would not be the receipt's
      // own encoding, "Y2FtcGFpZ24_c3ByaW5nPzE".
      {"Y2FtcGFpZ24\xb9"
       "c3ByaW5nPzE",
       "invalid encoded receipt"},
      {"UEM\x80", "invalid encoded receipt"},
  };
  for (const auto& [in, message] : bad) {
    auto d = OpaqueReceipt::from_encoded(in);
    ASSERT_FALSE(d) << in;
    EXPECT_EQ(d.error(), message) << in;
  }
  EXPECT_TRUE(OpaqueReceipt::is_valid(std::string(1024, 'r')));
  EXPECT_FALSE(OpaqueReceipt::is_valid(std::string(1025, 'r')));
}

// "999.999.999" is the longest version allowed at 11 characters. "1000.0.0" is shorter than that
// and fails on the size of its first part, and "1.2.3 " fails on the space.
TEST(Receipt, ArtifactVersionRules) {
  for (const char* ok : {"1.2.3", "10.0.0", "0.0.1", "999.999.999"}) EXPECT_TRUE(valid_artifact_version(ok)) << ok;
  for (const char* bad : {"01.2.3", "1.2", "1.2.3.4", "1000.0.0", "1.2.x", "", "1..2", "1.2.3 "}) {
    EXPECT_FALSE(valid_artifact_version(bad)) << bad;
  }
}

TEST(Receipt, RecordsParseAsObjectOrArrayAndNothingElse) {
  const PendingRecord r{1, *OpaqueReceipt::parse("abc"), "1.2.3", 42};
  EXPECT_EQ(
      serialize(r),
      R"({"schema_version":1,"receipt":"YWJj","original_artifact_version":"1.2.3","consumed_at_unix_seconds":42})");
  // The comparison also fails if parsing returned nothing, so no separate check is needed.
  EXPECT_EQ(parse_record(serialize(r)), r);
  EXPECT_EQ(parse_record(R"([1,"YWJj","1.2.3",42])"), r);
  // Each text breaks one rule: extra member, repeated member, other schema, zero time, padded
  // receipt, two-part version, missing value, and text after the end.
  for (
      const char* bad : {
          R"({"schema_version":1,"receipt":"YWJj","original_artifact_version":"1.2.3","consumed_at_unix_seconds":42,"x":1})",
          R"({"schema_version":1,"receipt":"YWJj","receipt":"YWJj","original_artifact_version":"1.2.3","consumed_at_unix_seconds":42})",
          R"({"schema_version":2,"receipt":"YWJj","original_artifact_version":"1.2.3","consumed_at_unix_seconds":42})",
          R"({"schema_version":1,"receipt":"YWJj","original_artifact_version":"1.2.3","consumed_at_unix_seconds":0})",
          R"({"schema_version":1,"receipt":"YWI=","original_artifact_version":"1.2.3","consumed_at_unix_seconds":42})",
          R"({"schema_version":1,"receipt":"YWJj","original_artifact_version":"1.2","consumed_at_unix_seconds":42})",
          R"([1,"YWJj","1.2.3"])",
          R"([1,"YWJj","1.2.3",42] x)",
      }) {
    EXPECT_FALSE(parse_record(bad)) << bad;
  }
}

TEST_F(ReceiptStore, AHandOffIsPublishedOnceAndRemoved) {
  hand_off("utm=abc");
  auto p = publish(root, "1.4.2", kNow);
  EXPECT_TRUE(p.failures.empty());
  ASSERT_TRUE(p.record);
  EXPECT_EQ(p.record->receipt.text(), "utm=abc");
  EXPECT_EQ(p.record->original_artifact_version, "1.4.2");
  EXPECT_EQ(p.record->consumed_at_unix_seconds, kNow);
  EXPECT_FALSE(fs::exists(handoff_path(root)));
  // Staging is gone because the folder itself was renamed to the pending path.
  EXPECT_FALSE(fs::exists(staging_path(root)));
  // A later hand-off is dropped unread while the record is pending.
  hand_off("utm=later");
  // The newer version and time passed here do not matter: the stored record is returned and the
  // new file is removed without becoming a receipt.
  auto again = publish(root, "1.4.3", kNow + 10);
  ASSERT_TRUE(again.record);
  EXPECT_EQ(again.record->receipt.text(), "utm=abc");
  EXPECT_FALSE(fs::exists(handoff_path(root)));
}

// The first four cases fail while the hand-off is read, the last one on the version before staging
// is created. None may leave a pending folder.
TEST_F(ReceiptStore, BadHandOffsPublishNothing) {
  struct Case {
    const char* name;
    std::string receipt;
    bool ever_installed;
    std::string version;
    F code;
  };
  const Case cases[] = {
      {"1,025 bytes", std::string(1025, 'r'), true, "1.0.0", F::installer_handoff_invalid},
      {"empty", "", true, "1.0.0", F::installer_handoff_invalid},
      {"tab", "a\tb", true, "1.0.0", F::installer_handoff_invalid},
      {"never installed", "ok", false, "1.0.0", F::installer_handoff_invalid},
      {"own version invalid", "ok", true, "1.0", F::artifact_version_invalid},
  };
  for (const auto& c : cases) {
    // The refused hand-off of the previous case is still there and would mix with this one.
    fs::remove_all(root);
    hand_off(c.receipt, c.ever_installed);
    auto p = publish(root, c.version, kNow);
    EXPECT_FALSE(p.record) << c.name;
    EXPECT_EQ(p.failures, std::vector<F>{c.code}) << c.name;
    EXPECT_FALSE(fs::exists(pending_path(root))) << c.name;
  }
  fs::remove_all(root);
  EXPECT_TRUE(publish(root, "1.0.0", kNow).failures.empty()) << "no root: nothing to do";
}

// Separates bad contents from unknown names. Files with known names are deleted whatever they
// hold, but "initial-attempt-09" is not a name of the store, so that folder is kept whole,
// state.json included.
TEST_F(ReceiptStore, CorruptPendingStateIsEmptiedThroughTheKnownNamesOnly) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool emptied;
  };
  const Case cases[] = {
      {"extra member",
       [&] {
         write_file(
             pending_path(root) / "state.json",
             R"({"schema_version":1,"receipt":"YWJj","original_artifact_version":"1.2.3","consumed_at_unix_seconds":42,"x":1})");
       },
       true},
      {"2,049 bytes", [&] { write_file(pending_path(root) / "state.json", std::string(2049, ' ')); }, true},
      {"marker 09",
       [&] {
         plant(record("abc", kNow));
         write_file(pending_path(root) / "initial-attempt-09", "");
       },
       false},
      {"marker of size 1",
       [&] {
         plant(record("abc", kNow));
         write_file(pending_path(root) / attempt_marker_name(1), "x");
       },
       true},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    c.plant();
    EXPECT_EQ(load_pending(root).error(), F::pending_state_corrupt) << c.name;
    auto p = publish(root, "1.4.2", kNow);
    EXPECT_FALSE(p.record) << c.name;
    // The code is the same whether or not the folder could be emptied, so only the check on the
    // path tells the two outcomes apart.
    EXPECT_EQ(p.failures, std::vector<F>{F::pending_state_corrupt}) << c.name;
    EXPECT_EQ(fs::exists(pending_path(root)), !c.emptied) << c.name;
  }
  // A pending folder that is a link: corrupt, and nothing behind it is deleted.
  fs::remove_all(root);
  fs::create_directories(root);
  write_file(tmp / "elsewhere" / "state.json", serialize(record("abc", kNow)));
  fs::create_directory_symlink(tmp / "elsewhere", pending_path(root));
  EXPECT_EQ(load_pending(root).error(), F::pending_state_corrupt);
  // The link is neither a regular file nor a directory to lstat, so cleanup refuses it before
  // listing or deleting anything.
  EXPECT_EQ(cleanup_known_path(root, CleanupTarget::Pending).error(), F::pending_state_corrupt);
  EXPECT_TRUE(fs::exists(tmp / "elsewhere" / "state.json"));
}

TEST_F(ReceiptStore, ARecordExpiresAtThirtyDays) {
  // The last second before the limit and the limit itself: 2,591,999 keeps the record, 2,592,000
  // deletes it. Both must pass without a failure code.
  for (const std::uint64_t age : {2'591'999ull, 2'592'000ull}) {
    fs::remove_all(root);
    plant(record("abc", kNow - age));
    auto p = publish(root, "1.4.2", kNow);
    EXPECT_TRUE(p.failures.empty()) << age;
    EXPECT_EQ(p.record.has_value(), age < 2'592'000) << age;
    EXPECT_EQ(fs::exists(pending_path(root)), age < 2'592'000) << age;
  }
}

TEST_F(ReceiptStore, EarlySendsClaimMarkersAndLaterOnlyTheFirstSendOfARun) {
  const auto r = record("abc", kNow);
  plant(r);
  for (int n = 1; n <= 8; ++n) {
    // Passing false shows that the first-send flag has no influence inside the window; a free
    // marker alone decides.
    auto claimed = claim_send(root, r, kNow + 899, false);
    ASSERT_TRUE(claimed);
    EXPECT_TRUE(*claimed) << n;
    EXPECT_TRUE(fs::exists(pending_path(root) / attempt_marker_name(n)));
  }
  EXPECT_EQ(claim_send(root, r, kNow + 899, true), false) << "all eight attempts used";
  // One second later the markers no longer count: all eight are used, yet the first send of a run
  // is allowed.
  EXPECT_EQ(claim_send(root, r, kNow + 900, true), true);
  EXPECT_EQ(claim_send(root, r, kNow + 900, false), false);
  // state.json and eight markers make nine names, the most that the reader accepts.
  EXPECT_TRUE(load_pending(root)) << "nine entries are still a valid record";
}

TEST_F(ReceiptStore, FinalAnswersClearTheRecordAndOthersKeepIt) {
  struct Case {
    int status;
    std::optional<std::string> header;
    ServiceAnswer answer;
  };
  const Case cases[] = {
      {204, "accepted", ServiceAnswer::final},          {204, "already-bound", ServiceAnswer::final},
      {204, "discard", ServiceAnswer::final},           {204, "retry", ServiceAnswer::retry},
      {204, "Accepted", ServiceAnswer::unrecognised},   {200, "accepted", ServiceAnswer::unrecognised},
      {204, std::nullopt, ServiceAnswer::unrecognised},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    // With two markers the clearing has to remove three files before the folder itself can go.
    plant(record("abc", kNow), 2);
    hand_off("late");
    EXPECT_EQ(classify_answer(c.status, c.header), c.answer) << c.header.value_or("none");
    ASSERT_TRUE(settle(root, c.answer));
    const bool cleared = c.answer == ServiceAnswer::final;
    EXPECT_EQ(fs::exists(pending_path(root)), !cleared);
    // A hand-off that arrived late shares the fate of the record: deleted after a final answer,
    // otherwise kept.
    EXPECT_EQ(fs::exists(handoff_path(root)), !cleared);
  }
}

// The hand-off is needed in both halves, since publish returns before it looks at staging when
// none is waiting.
TEST_F(ReceiptStore, AnInterruptedStagingWithTheSameReceiptIsReused) {
  hand_off("utm=abc");
  write_file(staging_path(root) / "state.json", serialize(record("utm=abc", kNow - 5)));
  auto p = publish(root, "1.4.2", kNow);
  ASSERT_TRUE(p.record);
  // The older time proves that the staged file was taken as it was; a rewritten record would carry
  // kNow.
  EXPECT_EQ(p.record->consumed_at_unix_seconds, kNow - 5);
  // Another receipt in staging is replaced.
  fs::remove_all(root);
  hand_off("utm=new");
  write_file(staging_path(root) / "state.json", serialize(record("utm=old", kNow - 5)));
  auto q = publish(root, "1.4.2", kNow);
  ASSERT_TRUE(q.record);
  EXPECT_EQ(q.record->receipt.text(), "utm=new");
  // Here the time is the current one, because the staged record was deleted and a new one written.
  EXPECT_EQ(q.record->consumed_at_unix_seconds, kNow);
}

}  // namespace
}  // namespace app_lib::core::acquisition::receipt_store
