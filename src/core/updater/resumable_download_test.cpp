/*
 * Runs whole updater downloads against a fake release server and checks the result, the emitted
 * events, the requests that arrived and what stays on disk. The fixture publishes a 200,000-byte
 * archive and makes real key pairs, so signing needs the minisign program on the PATH. A test
 * queues scripted answers before the call; they are used up in order, and then the server serves
 * the archive normally. Events pile up in the fixture as wire text, while reports and log lines go
 * to a shared recorder that must be cleared before they are counted.
 */
#include "src/core/updater/resumable_download.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "platform/async/time.h"
#include "src/core/runtime.h"
#include "tests/fakes/fake_release_storage.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::updater::resumable_download {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Binary mode keeps every byte as it is on disk. A file that cannot be opened reads as an empty
// string, so a missing key or signature shows up later as a failed check.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string b64(std::string_view s) {
  // The encoded length counts the closing NUL: three input bytes need 5, four characters and the
  // NUL.
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops the NUL that sodium wrote; left in, it would become part of the key or signature text.
  out.resize(out.size() - 1);
  return out;
}

// Keys and signatures come from the minisign tool itself.
struct Signer {
  explicit Signer(const fs::path& dir) : dir(dir) {
    // -W makes a key without a password, so neither this command nor the later signing stops at a
    // prompt; -f lets it replace existing key files. The folder stands in single quotes, so its
    // path must not hold one.
    const std::string cmd = "cd '" + dir.string() + "' && minisign -G -W -p key.pub -s key.sec -f >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string pubkey() const { return b64(read(dir / "key.pub")); }
  // Returns the whole .minisig text, comment lines included, in base64. Each call reuses the same
  // file names in the folder, so the signature is handed back as text rather than as a path.
  std::string sign(const std::string& bytes) const {
    // The stream is a temporary, closed at the end of this statement; minisign would otherwise
    // risk reading a file not yet flushed.
    std::ofstream(dir / "archive", std::ios::binary) << bytes;
    const std::string cmd = "cd '" + dir.string() + "' && minisign -S -s key.sec -m archive >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return b64(read(dir / "archive.minisig"));
  }
  fs::path dir;
};

class Download : public testing::Test {
 protected:
  Download() : signer(keys.path()), other(other_keys.path()) {
    // The letters repeat every 23 bytes, so bytes joined at a wrong offset nearly always differ
    // from the archive. Byte 70,000, for instance, is 'a' + 11 = 'l'.
    for (std::size_t i = 0; i < 200'000; ++i) archive.push_back(static_cast<char>('a' + i % 23));
    // The quotes are part of an HTTP entity tag, so they are stored here and expected again in
    // If-Range.
    storage.set_archive(archive, "\"v1\"", "Tue, 01 Dec 2026 10:00:00 GMT");
    // Real waits of seconds are cut to 1 and 2 ms, so tests with failed attempts still end
    // quickly.
    policy.initial_backoff = std::chrono::milliseconds(1);
    policy.max_backoff = std::chrono::milliseconds(2);
    // A test lasts far less than an hour, so progress events due by elapsed time do not make the
    // event list depend on the machine's speed.
    policy.progress_interval = std::chrono::hours(1);
  }

  // Performs one download with the fixture's key, folder and policy. The outer result tells
  // whether the task itself ran, the inner one is the download's and is what the test gets. EXPECT
  // is used because gtest's ASSERT macros cannot stand in a function that returns a value.
  std::expected<std::string, std::string> run(std::string signature) {
    UpdateRequest req{
        .headers = {}, .version = "2.3.0", .url = storage.archive_url(), .signature = std::move(signature)};
    // Capturing this by pointer works because block_on returns after the download has ended. run()
    // does not clear the events, so a test with several runs clears them itself when it searches
    // them per case.
    auto sink = [this](const UpdateDownloadEvent& e) {
      events.push_back(e.to_wire());
      if (on_event) on_event(events.back());
    };
    auto r = async_runtime().block_on(download_verified_update(req, signer.pubkey(), dir(), policy, sink));
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  // The fixture does not create this folder: a download makes it when needed, and tests that plant
  // files there create it first.
  fs::path dir() const { return cache / "updater-downloads"; }
  // Counts the direct entries. The error_code form makes a folder that does not exist count as 0
  // instead of throwing.
  std::size_t files_left() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  // The folders must stay declared before the signers: members are built in this order, and each
  // Signer writes its keys into its folder while being constructed.
  TempDir keys, other_keys, cache;
  Signer signer, other;
  fakes::FakeReleaseStorage storage;
  std::string archive;
  DownloadPolicy policy;
  std::vector<std::string> events;
  std::function<void(const std::string&)> on_event;  // called after each event is kept
};

TEST_F(Download, FreshDownloadVerifiesAndLeavesNothingBehind) {
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  auto r = run(signer.sign(archive));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, archive);
  // Guards the index size() - 2 below, and three is the least that holds a separate start,
  // progress and finish.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), R"({"event":"Started","data":{"downloaded":0,"total":200000}})");
  EXPECT_EQ(events[events.size() - 2], R"({"event":"Progress","data":{"downloaded":200000,"total":200000}})");
  EXPECT_EQ(events.back(), R"({"event":"Finished"})");
  // Neither the partial file nor the record beside it may outlive a verified download.
  EXPECT_EQ(files_left(), 0u);
  // No attempt failed: the completion line names no failure class.
  EXPECT_EQ(rec.log_count("[updater-download] complete version=2.3.0 bytes=200000 retries=0 resumes=0 restarts=0 "
                          "resumed_from_disk=0 first_resume_from=unknown last_error_class=none "),
            1u);
}

// Header names have no case: the update record's own "accept" is the only one.
TEST_F(Download, TheRecordsAcceptHeaderInAnyCaseIsSentAlone) {
  // Built by hand because run() sends no headers of its own.
  UpdateRequest req{.headers = {{"aCCept", "application/x-quorrel-archive"}},
                    .version = "2.3.0",
                    .url = storage.archive_url(),
                    .signature = signer.sign(archive)};
  auto r = async_runtime().block_on(
      download_verified_update(req, signer.pubkey(), dir(), policy, [](const UpdateDownloadEvent&) {}));
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error();
  auto seen = storage.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Looked up in lower case although the record spells it "aCCept".
  EXPECT_EQ(seen[0].headers["accept"], "application/x-quorrel-archive");
}

TEST_F(Download, DroppedConnectionResumesWithRangeAndIfRange) {
  // Only the first answer is cut, after 70,000 bytes; the second request finds an empty queue and
  // gets a normal answer.
  storage.queue_archive({.drop_after = 70'000});
  auto r = run(signer.sign(archive));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, archive);
  auto seen = storage.requests();
  ASSERT_EQ(seen.size(), 2u);
  // An HTTP range includes its last byte, so the end is 200,000 - 1 = 199,999, and the start
  // equals the count of bytes already kept.
  EXPECT_EQ(seen[1].headers["range"], "bytes=70000-199999");
  // With If-Range the server sends the rest only if the file is still the one with this tag;
  // otherwise it sends the full body.
  EXPECT_EQ(seen[1].headers["if-range"], "\"v1\"");
  EXPECT_NE(std::find(events.begin(), events.end(),
                      R"({"event":"Resuming","data":{"attempt":2,"downloaded":70000,"total":200000}})"),
            events.end());
}

TEST_F(Download, KeptCompleteFileIsConfirmedWithItsLastByte) {
  // A first call that ends with the whole file on disk but is cut before finalize
  // is simulated by writing the pair by hand.
  auto paths = PartialPaths::make(dir(), "2.3.0", storage.archive_url());
  // The pair is written before any download has run, so the folder has to be made here.
  fs::create_directories(dir());
  std::ofstream(paths.part, std::ios::binary) << archive;
  ASSERT_TRUE(write_meta(paths, {storage.archive_url(), archive.size(), "\"v1\"", std::nullopt}));
  auto r = run(signer.sign(archive));
  ASSERT_TRUE(r) << r.error();
  auto seen = storage.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Nothing is missing, yet a range cannot be empty, so the last byte, 200,000 - 1, is asked for
  // again to learn whether the server's file is still the same.
  EXPECT_EQ(seen[0].headers["range"], "bytes=199999-199999");
  // Bytes found on disk make even the first request a resume, hence attempt 1. Started follows
  // once the server has answered, already at the full count.
  EXPECT_EQ(events.front(), R"({"event":"Resuming","data":{"attempt":1,"downloaded":200000,"total":200000}})");
  EXPECT_EQ(events[1], R"({"event":"Started","data":{"downloaded":200000,"total":200000}})");
}

// A stored validator that no header may carry (a hand-edited record) is left
// out of If-Range; the resume request still goes, and the server's answer
// decides whether the kept bytes stay.
TEST_F(Download, AValidatorNoHeaderCanCarryIsLeftOutOfTheResume) {
  // Without time allowed for waiting, a resume that could never be sent would end the download
  // after a few tries instead of holding the test up.
  policy.give_up_after = std::chrono::milliseconds(0);
  auto paths = PartialPaths::make(dir(), "2.3.0", storage.archive_url());
  fs::create_directories(dir());
  std::ofstream(paths.part, std::ios::binary) << archive.substr(0, 50'000);
  // The explicit length of 5 keeps the NUL inside the text; without it the string would end at
  // "Tue". The entity tag is left empty, so this is the one validator the record offers.
  ASSERT_TRUE(write_meta(paths, {storage.archive_url(), archive.size(), std::nullopt, std::string("Tue\0x", 5)}));
  auto r = run(signer.sign(archive));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, archive);
  auto seen = storage.requests();
  ASSERT_FALSE(seen.empty());
  // The 50,000 bytes written by hand are still used, although nothing can be sent to tie them to a
  // version of the file.
  EXPECT_EQ(seen[0].headers["range"], "bytes=50000-199999");
  EXPECT_EQ(seen[0].headers.count("if-range"), 0u);
}

// The download ends with the reason the record beside the partial file could
// not be written: a folder where the temporary record or the record goes.
TEST_F(Download, ARecordThatCannotBeWrittenEndsTheDownloadWithTheSystemsReason) {
  const auto paths = PartialPaths::make(dir(), "2.3.0", storage.archive_url());
  // The record is first written under a temporary name and then put in its final place, so each of
  // the two paths gets its turn at being blocked.
  const fs::path in_the_way[] = {paths.dir / (paths.base + ".json.tmp"), paths.meta};
  for (const fs::path& folder : in_the_way) {
    SCOPED_TRACE(folder.filename().string());
    // Clears what the previous case left, so that one folder at a time is in the way.
    fs::remove_all(dir());
    // The inner folder makes the blocking one non-empty, so it cannot simply be removed or
    // replaced by a rename.
    fs::create_directories(folder / "kept");
    auto r = run(signer.sign(archive));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "update download could not use the local partial file: Is a directory");
  }
}

TEST_F(Download, ChangedFileGoesBackToByteZero) {
  storage.queue_archive({.drop_after = 50'000});
  // A full body in answer to a range request must not be appended: 50,000 kept bytes plus 200,000
  // would give a file of 250,000.
  storage.queue_archive({.ignore_range = true});
  auto r = run(signer.sign(archive));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, archive);
  EXPECT_NE(std::find(events.begin(), events.end(), R"({"event":"Restarted","data":{"reason":"full_body_returned"}})"),
            events.end());
}

TEST_F(Download, StatusOutsideTheRetriedOnesEndsAtOnce) {
  // One 404 is enough to prove there is no retry: a second request would get the normal archive
  // and the run would succeed.
  storage.queue_archive({.status = 404});
  auto r = run(signer.sign(archive));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update download request failed with HTTP status 404");
}

TEST_F(Download, ServerErrorsWaitThenSucceed) {
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  storage.queue_archive({.status = 503});
  storage.queue_archive({.status = 429});
  auto r = run(signer.sign(archive));
  ASSERT_TRUE(r) << r.error();
  // The size is still null because a failed answer has not told it.
  EXPECT_EQ(events[0], R"({"event":"Waiting","data":{"attempt":1,"downloaded":0,"total":null,"reason":"server"}})");
  // Two failed attempts give retries=2, and the class is that of the later one, the 429. With no
  // bytes kept, neither counts as a resume or a restart.
  EXPECT_EQ(rec.log_count(" retries=2 resumes=0 restarts=0 resumed_from_disk=0 first_resume_from=unknown "
                          "last_error_class=http_throttled "),
            1u);
}

TEST_F(Download, TamperedOrForeignSignatureIsRejectedAndDiscarded) {
  struct Case {
    const char* name;
    std::string signature;
  };
  std::string tampered = archive;
  // Flips the lowest bit of byte 10, turning 'k' into 'j'. The server still serves the untouched
  // archive; it is the signature that belongs to other bytes.
  tampered[10] ^= 1;
  // The second signature is genuine for these bytes but made with a key that run() does not pass;
  // the third fails before any signature can be read from it.
  const Case cases[] = {{"tampered", signer.sign(tampered)}, {"other key", other.sign(archive)}, {"not base64", "@@@"}};
  for (const auto& c : cases) {
    auto r = run(c.signature);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with("update signature verification failed: ")) << c.name << ": " << r.error();
    // A rejected file has to go, or the next call would find it complete and resume from it.
    EXPECT_EQ(files_left(), 0u) << c.name;
  }
}

// The whole file arrived, then went before it could be read back (another
// program of this user removed it): the failure is reported like a rejected
// archive, with the system's reason, and the next call starts at byte 0.
TEST_F(Download, AFinishedFileThatCannotBeReadBackIsReportedWithItsReason) {
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  // The sink is called during the download, so this removes the partial file after the last byte
  // is counted and before the file is read back for verification.
  on_event = [this](const std::string& wire) {
    // Earlier events must not trigger the removal, so the full wire text with 200,000 bytes done
    // is compared.
    if (wire != R"({"event":"Progress","data":{"downloaded":200000,"total":200000}})") return;
    for (const auto& entry : fs::directory_iterator(dir())) {
      if (entry.path().extension() == ".part") fs::remove(entry.path());
    }
  };
  auto r = run(signer.sign(archive));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update download could not read the finished file: No such file or directory");
  // Finished would tell the listener that the update is ready, so it must not follow a failed
  // read.
  EXPECT_NE(events.back(), R"({"event":"Finished"})");
  EXPECT_EQ(files_left(), 0u);
  ASSERT_EQ(rec.count("updater", "download_verification_failed"), 1u);
  for (const auto& report : rec.reports()) {
    // The recorder may hold other reports of the same run; the detail is checked on this kind
    // alone.
    if (!report.message.ends_with("download_verification_failed")) continue;
    EXPECT_EQ(report.extra.value("detail", ""), r.error());
  }
  EXPECT_EQ(rec.log_count("[updater-download] rejected version=2.3.0 class=io resumes=0 restarts=0; partial discarded"),
            1u);
}

TEST_F(Download, ArchiveAboveTheCapEndsWithoutKeepingBytes) {
  // The archive is 200 times this cap, and the error has to name both numbers.
  policy.max_bytes = 1000;
  auto r = run(signer.sign(archive));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update download is larger than the 1000 bytes allowed (200000 bytes)");
  EXPECT_EQ(files_left(), 0u);
}

// Restarts from byte 0 for each way the server can disown the kept bytes; the
// one after the allowed five ends the download.
TEST_F(Download, RestartReasonsAndTheRestartLimit) {
  struct Case {
    const char* name;
    std::vector<fakes::ArchiveScript> scripts;
    const char* restarted;
  };
  // Each case first loses the connection after 1,000 bytes, so that the next request is a resume
  // the second script can refuse: once with a range starting at 5 instead of 1000, once with
  // status 416. The request after the restart is answered normally.
  const Case cases[] = {
      {"forged range", {{.drop_after = 1000}, {.content_range = "bytes 5-199999/200000"}}, "range_mismatch"},
      {"416", {{.drop_after = 1000}, {.status = 416}}, "range_not_satisfiable"},
  };
  for (const auto& c : cases) {
    // Without this, a Restarted event from the case before could satisfy the search.
    events.clear();
    for (const auto& script : c.scripts) storage.queue_archive(script);
    auto r = run(signer.sign(archive));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, archive) << c.name;
    const std::string wanted = std::string(R"({"event":"Restarted","data":{"reason":")") + c.restarted + R"("}})";
    EXPECT_NE(std::find(events.begin(), events.end(), wanted), events.end()) << c.name;
  }

  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  storage.queue_archive({.drop_after = 1000});
  // Each of these answers ignores the range, which forces a restart, and then drops after 1,000
  // bytes, which leaves something to resume and so sets up the next restart. With the first drop
  // that makes six restarts, one more than allowed.
  for (int i = 0; i < 6; ++i) storage.queue_archive({.ignore_range = true, .drop_after = 1000});
  UpdateRequest req{.headers = {}, .version = "2.3.0", .url = storage.archive_url(), .signature = signer.sign(archive)};
  // Calls the download directly without a sink, as this part looks at reports and not at events.
  auto r = async_runtime().block_on(download_verified_update(req, signer.pubkey(), dir(), policy, nullptr));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), "update download restarted 6 times because the file kept changing on the server");
  // Every restart is reported, the sixth too, with the count it brought.
  std::vector<std::string> counts;
  for (const auto& report : rec.reports()) {
    if (report.message.ends_with("resumable_download_fallback")) counts.push_back(report.extra.value("restarts", ""));
  }
  // The recorder keeps the reports in order, so the list also proves that the count rises by one
  // each time.
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  ASSERT_EQ(rec.count("updater", "resumable_download_failed"), 1u);
  for (const auto& report : rec.reports()) {
    if (report.message.ends_with("resumable_download_failed")) {
      EXPECT_EQ(report.extra.value("restarts", ""), "6");
      EXPECT_EQ(report.tags.at("failure_class"), "too_many_restarts") << report.tags.at("failure_class");
    }
  }
}

// A download that fails before any answer came has no status: the report's
// tag says "none" and the log line "unknown".
TEST_F(Download, AFailureBeforeAnyAnswerHasNoStatus) {
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  // A regular file under the folder's name makes creating the folder fail, so the download ends
  // before a request is sent.
  std::ofstream(dir()) << "a file where the downloads folder goes";
  auto r = run(signer.sign(archive));
  ASSERT_FALSE(r);
  ASSERT_EQ(rec.count("updater", "resumable_download_failed"), 1u);
  for (const auto& report : rec.reports()) {
    if (!report.message.ends_with("resumable_download_failed")) continue;
    EXPECT_EQ(report.tags.at("http_status"), "none");
    EXPECT_EQ(report.tags.at("resume_supported"), "untested");
    // The bucket "0%" arrives as "0", since the percent sign is dropped from tag values.
    EXPECT_EQ(report.tags.at("bytes_done_bucket"), "0");
    EXPECT_EQ(report.extra.value("detail", ""), r.error());
  }
  EXPECT_EQ(rec.log_count("[updater-download] failed version=2.3.0 "), 1u);
  EXPECT_EQ(rec.log_count(" downloaded=0 http_status=unknown resume_supported=untested: "), 1u);
}

// How far a download got, as the reports tell it, and the status before any answer.
TEST(DownloadTelemetry, BucketsAndStatusOfTheReportTags) {
  struct Row {
    std::optional<std::uint64_t> total;
    std::uint64_t downloaded;
    const char* bucket;
  };
  // 300 of 1,000 is 30%, hence 25-49%. One byte already leaves the 0% bucket, 999 stays below
  // 100%, and more than the total still counts as 100%. A total of 0 is treated like an unknown
  // one. The last row would overflow 64 bits if the count were simply multiplied by 100.
  const Row rows[] = {
      {1000, 300, "25-49%"},
      {1000, 1, "1-24%"},
      {1000, 1000, "100%"},
      {1000, 2000, "100%"},
      {1000, 500, "50-74%"},
      {1000, 999, "75-99%"},
      {1000, 0, "0%"},
      {std::nullopt, 0, "0%"},
      {std::nullopt, 500, "unknown_total"},
      {0, 500, "unknown_total"},
      {UINT64_MAX, UINT64_MAX - 1, "75-99%"},
  };
  for (const Row& row : rows) {
    DownloadMetrics m;
    m.total = row.total;
    auto fields = telemetry("2.3.0", "connect", m, row.downloaded);
    EXPECT_EQ(fields.tags.at("bytes_done_bucket"), row.bucket)
        << row.downloaded << " of " << (row.total ? std::to_string(*row.total) : "unknown");
    EXPECT_EQ(fields.tags.at("http_status"), "none");
    EXPECT_EQ(fields.extras.at("downloaded_bytes"), row.downloaded);
    // An unknown total is sent as JSON null, so it cannot be mistaken for an empty file.
    EXPECT_EQ(fields.extras.at("total_bytes"), row.total ? nlohmann::json(*row.total) : nlohmann::json(nullptr));
  }
  DownloadMetrics answered;
  answered.http_status = 206;
  answered.resume_supported = "yes";
  answered.restarts = 2;
  auto fields = telemetry("2.3.0", "resume_fallback", answered, 0);
  EXPECT_EQ(fields.tags.at("http_status"), "206");
  EXPECT_EQ(fields.tags.at("resume_supported"), "yes");
  EXPECT_EQ(fields.tags.at("target_version"), "2.3.0");
  EXPECT_EQ(fields.tags.at("failure_class"), "resume_fallback");
  EXPECT_EQ(fields.extras.at("restarts"), 2);
}

// A failed download and a restart from byte 0 each send their report, and the
// log line gives the status as the report does not.
TEST_F(Download, AFailureAndARestartAreReportedWithTheirTags) {
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  // The kept 60,000 of 200,000 bytes are 30%, which puts the restart report in the 25-49 bucket.
  storage.queue_archive({.drop_after = 60'000});
  // The answer claims to start at byte 5 although 60,000 was asked for, so its body cannot be
  // joined to the kept bytes.
  storage.queue_archive({.content_range = "bytes 5-199999/200000"});
  auto restarted = run(signer.sign(archive));
  ASSERT_TRUE(restarted) << restarted.error();
  ASSERT_EQ(rec.count("updater", "resumable_download_fallback"), 1u);
  for (const auto& report : rec.reports()) {
    if (!report.message.ends_with("resumable_download_fallback")) continue;
    EXPECT_EQ(report.extra.value("detail", ""), "update download went back to byte 0: range_mismatch");
    EXPECT_EQ(report.tags.at("fallback_reason"), "range_mismatch");
    EXPECT_EQ(report.tags.at("failure_class"), "resume_fallback");
    // A tag value keeps only letters, digits, '-' and '_': "25-49%" is sent as "25-49".
    EXPECT_EQ(report.tags.at("bytes_done_bucket"), "25-49");
  }

  // The second half counts its own reports and lines. The first run succeeded and kept nothing, so
  // this one starts from 0 bytes.
  rec.clear();
  storage.queue_archive({.status = 404});
  auto failed = run(signer.sign(archive));
  ASSERT_FALSE(failed);
  ASSERT_EQ(rec.count("updater", "resumable_download_failed"), 1u);
  for (const auto& report : rec.reports()) {
    if (!report.message.ends_with("resumable_download_failed")) continue;
    EXPECT_EQ(report.tags.at("http_status"), "404");
    EXPECT_EQ(report.tags.at("bytes_done_bucket"), "0");
    EXPECT_EQ(report.extra.value("detail", ""), failed.error());
  }
  // The line is matched in two pieces because the failure class between them is not fixed by this
  // test.
  EXPECT_EQ(rec.log_count("[updater-download] failed version=2.3.0 class="), 1u);
  EXPECT_EQ(rec.log_count("downloaded=0 http_status=404 "), 1u);
}

// The waits between failed attempts double from 1 s to 15 s; the download
// gives up once 600 s were spent waiting without progress and at least five
// attempts failed since the last progress.
TEST_F(Download, BackOffDoublesToItsCeilingThenGivesUp) {
  // Puts the real waiting times back in place of the fixture's milliseconds; the manual clock
  // makes them pass at once.
  policy = DownloadPolicy{};
  policy.progress_interval = std::chrono::hours(1);
  // Must be more than the 44 failures needed to give up, or the server would run out of errors and
  // serve the archive.
  for (int i = 0; i < 60; ++i) storage.queue_archive({.status = 503});
  platform::async::ManualClock clock;
  // Set before the task is spawned, so that its first sleep already lands on the manual clock.
  platform::async::ClockOverride use_clock(clock);
  UpdateRequest req{.headers = {}, .version = "2.3.0", .url = storage.archive_url(), .signature = signer.sign(archive)};
  auto task = async_runtime().spawn(download_verified_update(req, signer.pubkey(), dir(), policy, nullptr));
  std::vector<long> waits;
  // The bound keeps a download that never gives up from looping for ever.
  for (int i = 0; i < 100; ++i) {
    // A request's stall limit sleeps on this clock too while the request is
    // out; only the back-off that follows its 503 is moved through.
    ASSERT_TRUE(test_support::eventually([&] {
      // The task runs on the runtime's own threads, so the test polls until it has either ended or
      // gone to sleep for something other than the stall limit.
      auto next = clock.next_deadline();
      return task.is_finished() || (next && *next - clock.now() != policy.stall_timeout);
    }));
    if (task.is_finished()) break;
    auto wait = *clock.next_deadline() - clock.now();
    waits.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    // Advancing by exactly the remaining time ends this wait without eating into the next one.
    clock.advance(wait);
  }
  auto r = async_runtime().block_on(task.join());
  // Three layers are opened in turn: the block_on call, the joined task and the download's own
  // result.
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  ASSERT_FALSE(**r);
  // The fifth wait would be 16 s and is held at 15. The first four add up to 15 s and the other 39
  // to 585 s, together the 600 s limit, so the 44th failure ends the download after 43 waits.
  std::vector<long> expected = {1, 2, 4, 8};
  expected.resize(43, 15);
  EXPECT_EQ(waits, expected);
  EXPECT_EQ((*r)->error(),
            "update download gave up after 44 retries without a connection for 600s (error_class=http_5xx); 0 bytes "
            "are kept to resume");
}

TEST(MinisignVerify, BadKeyTextIsReported) {
  // A blank and '!' lie outside the base64 alphabet, so decoding fails before there is a key to
  // parse.
  auto r = base64_to_string("not base64!");
  ASSERT_FALSE(r);
}

}  // namespace
}  // namespace app_lib::core::updater::resumable_download
