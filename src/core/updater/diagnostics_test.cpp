/*
 * Pins down the updater's diagnostics by exact results: the JSON text of the store, path and
 * version classification, stage and failure names, and the reports and log lines that install
 * events cause. The pure functions are driven mostly by tables of input and expected answer, with
 * the row's name or input printed on failure. The store tests point HOME and XDG_DATA_HOME into a
 * temporary folder before touching the file, since the store's path follows the environment. The
 * install tests then record an event, read the file back from disk and look into the shared
 * ReportRecorder, which has to be emptied before each of them.
 */
#include "src/core/updater/diagnostics.h"

#include <gtest/gtest.h>

#include <fstream>

#include "src/core/rarur_process/registry.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::updater::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::EnvOverride;
using test_support::TempDir;

// Opens in binary mode so that no newline translation can hide a difference in the bytes written.
std::string stored_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fills the required fields and leaves update_url and the failure fields empty, so the expected
// text shows both real values and nulls. The fraction ".5" is a form timestamp_text would not
// produce (it gives 3, 6 or 9 digits), so the round trip also shows that stored times are kept as
// text and not reformatted.
PendingUpdateAttempt sample_attempt() {
  PendingUpdateAttempt a;
  a.attempt_id = "0b6f4c3e-7a1d-4f7e-9c55-2d1e0f3a4b5c";
  a.target_version = "2.3.0";
  a.current_version = "2.2.14";
  a.started_at = "2026-12-16T10:00:00+00:00";
  a.stage = "install_attempt_started";
  a.stage_updated_at = "2026-12-16T10:00:00.5+00:00";
  a.exe_at_attempt = {"other_absolute", "quorrel", "0123456789ab", "<quorrel:0123456789ab>"};
  // Positional, in member order: installed, running, connected, the two counts, then the
  // unsupported and multiple flags. Reordering the struct's members would silently shift these
  // values.
  a.blender = BlenderAttemptSnapshot{{"4.1"}, {}, std::nullopt, 1, 0, true, false};
  a.total_bytes = 100;
  return a;
}

TEST(DiagnosticStoreFile, ExactBytes) {
  // The literal stops right at the closing brace, because the file form has no final newline. Key
  // order matters too, as the comparison is on text.
  const std::string expected = R"({
  "lastAttempt": {
    "attemptId": "0b6f4c3e-7a1d-4f7e-9c55-2d1e0f3a4b5c",
    "targetVersion": "2.3.0",
    "currentVersion": "2.2.14",
    "forceUpdate": false,
    "startedAt": "2026-12-16T10:00:00+00:00",
    "stage": "install_attempt_started",
    "stageUpdatedAt": "2026-12-16T10:00:00.5+00:00",
    "updateUrl": null,
    "exeAtAttempt": {
      "kind": "other_absolute",
      "basename": "quorrel",
      "hash12": "0123456789ab",
      "redacted": "<quorrel:0123456789ab>"
    },
    "blender": {
      "installed": [
        "4.1"
      ],
      "running": [],
      "connected": null,
      "installedCount": 1,
      "runningCount": 0,
      "hasUnsupportedInstalled": true,
      "hasMultipleInstalledVersions": false
    },
    "totalBytes": 100,
    "downloadedBytes": null,
    "failureKind": null,
    "failureHash12": null,
    "mismatchReportedAt": null,
    "mismatchReportedCurrentVersion": null,
    "launchChecks": 0
  }
})";
  EXPECT_EQ(store_text(DiagnosticStore{sample_attempt()}), expected);
  EXPECT_EQ(store_text(DiagnosticStore{}), "{\n  \"lastAttempt\": null\n}");
  // What is written reads back whole.
  auto back = parse_store(expected);
  ASSERT_TRUE(back.last_attempt);
  // The records declare no operator==, so writing the parsed store again and comparing the text
  // stands in for a field-by-field check.
  EXPECT_EQ(store_text(back), expected);
}

TEST(DiagnosticStoreFile, ReadingAcceptsOnlyTheRecord) {
  const json good = json::parse(store_text(DiagnosticStore{sample_attempt()}));
  // Returns the good record with one key removed, working on a copy so that rows don't affect each
  // other. For "/lastAttempt/blender/connected" the parent is "/lastAttempt/blender" and the
  // erased key is "connected". A wrong parent throws in at(), but a misspelt last key erases
  // nothing and would leave the record whole.
  auto without = [&](const std::string& pointer) {
    json j = good;
    j.at(json::json_pointer(pointer).parent_pointer()).erase(json::json_pointer(pointer).back());
    return j.dump();
  };
  struct Case {
    const char* name;
    std::string text;
    bool has_attempt;
  };
  // The rows separate required keys from optional ones: a missing launchChecks or stage rejects
  // the attempt, while a missing updateUrl or connected reads as absent. One bad field drops the
  // whole attempt, not just that field, and a repeated key or text after the object is refused as
  // well.
  const Case cases[] = {
      {"whole record", good.dump(), true},
      {"unknown keys skipped",
       [&] {
         json j = good;
         j["extra"] = 1;
         j["lastAttempt"]["new"] = {1};
         return j.dump();
       }(),
       true},
      {"no launchChecks", without("/lastAttempt/launchChecks"), false},
      {"no stage", without("/lastAttempt/stage"), false},
      {"blender without connected", without("/lastAttempt/blender/connected"), true},
      {"exe without optional parts",
       [&] {
         json j = good;
         for (auto k : {"basename", "hash12", "redacted"}) j["lastAttempt"]["exeAtAttempt"].erase(k);
         return j.dump();
       }(),
       true},
      {"no updateUrl", without("/lastAttempt/updateUrl"), true},
      {"lastAttempt null", R"({"lastAttempt":null})", false},
      {"lastAttempt empty object", R"({"lastAttempt":{}})", false},
      {"empty object", "{}", false},
      {"wrong type",
       [&] {
         json j = good;
         j["lastAttempt"]["forceUpdate"] = "no";
         return j.dump();
       }(),
       false},
      {"launchChecks above u32",
       [&] {
         json j = good;
         // 4294967296 is 2^32, one more than launch_checks can hold; a plain narrowing would turn
         // it into 0 instead of rejecting the record.
         j["lastAttempt"]["launchChecks"] = 4294967296ull;
         return j.dump();
       }(),
       false},
      {"negative bytes",
       [&] {
         json j = good;
         // The byte counts are unsigned 64-bit, so converting -1 unchecked would give
         // 18446744073709551615.
         j["lastAttempt"]["totalBytes"] = -1;
         return j.dump();
       }(),
       false},
      {"duplicate key", R"({"lastAttempt":null,"lastAttempt":null})", false},
      {"trailing text", good.dump() + " x", false},
      {"not json", "{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_store(c.text).last_attempt.has_value(), c.has_attempt) << c.name;
  }
  // A key that is missing ends up the same as an explicit null: the Blender snapshot survives and
  // its connected value is empty.
  auto loose = parse_store(without("/lastAttempt/blender/connected"));
  EXPECT_FALSE(loose.last_attempt->blender->connected);
}

TEST(DiagnosticStoreFile, WriteCreatesTheFolderAndReplacesTheFile) {
  TempDir home;
  EnvOverride env;
  // Neither "deep" nor "data" is created here, so the write succeeds only if it makes the missing
  // parent folders itself.
  env.set("HOME", home.path().string()).set("XDG_DATA_HOME", (home / "deep" / "data").string());
  // No file yet: reading gives a store without an attempt, not an error.
  EXPECT_FALSE(read_store().last_attempt);
  ASSERT_TRUE(write_store(DiagnosticStore{sample_attempt()}));
  const std::string text = stored_bytes(store_path());
  EXPECT_EQ(store_path().filename(), "updater-diagnostics.json");
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(read_store().last_attempt->attempt_id, sample_attempt().attempt_id);
  // The temporary stream truncates the file and closes it at the end of the statement, so the next
  // read sees a record cut off in the middle, which counts as no attempt.
  std::ofstream(store_path()) << "{\"lastAtt";
  EXPECT_FALSE(read_store().last_attempt);
}

TEST(Timestamp, ShortestExactFraction) {
  using namespace std::chrono;
  // Whole seconds, so the fraction in each check below comes from the added duration alone. 120ms
  // prints as ".120", not ".12", because digits come in groups of three; 1us needs six and 5ns
  // nine. The 5ns sum converts implicitly only where system_clock ticks in nanoseconds.
  const auto base = sys_days{2026y / December / 16} + 9h + 8min + 7s;
  EXPECT_EQ(timestamp_text(base), "2026-12-16T09:08:07+00:00");
  EXPECT_EQ(timestamp_text(base + 120ms), "2026-12-16T09:08:07.120+00:00");
  EXPECT_EQ(timestamp_text(base + 1us), "2026-12-16T09:08:07.000001+00:00");
  EXPECT_EQ(timestamp_text(base + 5ns), "2026-12-16T09:08:07.000000005+00:00");
}

TEST(PathSnapshotTest, KindsBasenamesAndRedaction) {
  EnvOverride env;
  // These variables feed the folder table, so values from the machine running the test would
  // change kinds and placeholders. They are cleared first and set again one by one below.
  for (const char* variable : {"ProgramW6432", "ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA", "APPDATA", "TEMP",
                               "TMP", "WINDIR", "USERPROFILE"}) {
    env.set(variable, std::nullopt);
  }
  auto users = path_snapshot(fs::path("/Users/ann/Applications/App.app/Contents/MacOS/app"));
  EXPECT_EQ(users.kind, "user_applications");
  EXPECT_EQ(users.basename, "app");
  EXPECT_EQ(users.hash12,
            rarur_process::registry::diagnostic_hash("/Users/ann/Applications/App.app/Contents/MacOS/app"));
  // With no known folder to substitute, the redacted form is the basename and the hash, which
  // leaves out the user name in the path.
  EXPECT_EQ(users.redacted, "<app:" + *users.hash12 + ">");
  EXPECT_EQ(path_snapshot(fs::path("rel/quorrel")).kind, "relative_or_command");

  // Every row of the folder table counts once its variable is set: the folder
  // becomes its placeholder, and a relative path takes the row's kind.
  env.set("USERPROFILE", "/Users/ann").set("APPDATA", "Rel");
  // "/Users/Ann" still matches the variable's "/Users/ann", so folders are compared without regard
  // to case. The rest of the path is printed with backslashes even though it came with slashes.
  auto profiled = path_snapshot(fs::path("/Users/Ann/Applications/App.app/Contents/MacOS/app"));
  EXPECT_EQ(profiled.kind, "user_applications");
  EXPECT_EQ(profiled.redacted, "%USERPROFILE%\\Applications\\App.app\\Contents\\MacOS\\app");
  // A bare name lies under no folder, so it keeps the general kind although APPDATA is set;
  // "rel/quorrel" below matches "Rel" and takes that row's kind.
  EXPECT_EQ(path_snapshot(fs::path("quorrel")).kind, "relative_or_command");
  auto roaming = path_snapshot(fs::path("rel/quorrel"));
  EXPECT_EQ(roaming.kind, "roaming_appdata");
  EXPECT_EQ(roaming.redacted, "%APPDATA%\\quorrel");
  env.set("USERPROFILE", std::nullopt).set("APPDATA", std::nullopt);
  // A path ending in ".." names no file, so there is no basename to report.
  EXPECT_FALSE(path_snapshot(fs::path("/opt/x/..")).basename);
  EXPECT_EQ(path_snapshot(std::nullopt).kind, "unknown");
  EXPECT_FALSE(path_snapshot(std::nullopt).hash12);

  env.set("TMP", "/tmp");
  auto temp = path_snapshot(fs::path("/tmp/x/app"));
  // For an absolute path the matching folder changes the redacted text but not the kind. TMP
  // shares the %TEMP% placeholder.
  EXPECT_EQ(temp.kind, "other_absolute");
  EXPECT_EQ(temp.redacted, "%TEMP%\\x\\app");
}

TEST(BundleLocation, FixedOrderOfTests) {
  // Several paths fit more than one class, so the order of the tests decides. The translocated app
  // also lies under /private/var/folders but must not become "temp", and /Users/ann/Applications
  // must be tried before the general home case. "/Applications (old)" shows that the folder name
  // has to end at a slash.
  const std::pair<const char*, const char*> cases[] = {
      {"/private/var/folders/ab/T/AppTranslocation/X/App.app", "app_translocation"},
      {"/Applications/Quorrel.app/Contents/MacOS/Quorrel", "applications"},
      {"/Applications (old)/Quorrel.app", "other_absolute"},
      {"/Volumes/Disk/Quorrel.app", "external_volume"},
      {"/Users/ann/Applications/Q.app", "user_applications"},
      {"/Users/ann/Q.app", "user_home"},
      {"/private/var/folders/ab/Q.app", "temp"},
      {"/var/folders/ab/Q.app", "temp"},
      {"/opt/quorrel/quorrel", "other_absolute"},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(macos_bundle_location(path), kind) << path;
}

TEST(Versions, PartsAndPrecedence) {
  // Digit groups are collected wherever they stand, so the beta number becomes the fourth part. By
  // parts alone {2, 3, 0, 4} would rank above the release's {2, 3, 0, 0}, the opposite of the
  // precedence checked below.
  EXPECT_EQ(parse_version_parts("2.3.0-beta.4"), (std::array<std::uint32_t, 4>{2, 3, 0, 4}));
  EXPECT_EQ(parse_version_parts("1.2.3.4.5"), (std::array<std::uint32_t, 4>{1, 2, 3, 4}));
  // A group too large for 32 bits becomes 0 but still takes its position, so the 1 stays second.
  EXPECT_EQ(parse_version_parts("v99999999999.1"), (std::array<std::uint32_t, 4>{0, 1, 0, 0}));
  EXPECT_EQ(parse_version_parts(""), (std::array<std::uint32_t, 4>{}));
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // "2.2.9" against "2.2.15" needs a numeric comparison, as plain text order would put 15 before
  // 9. Text without a version ranks below a real one, and equal versions are not less in either
  // direction.
  const Case cases[] = {
      {"2.2.9", "2.2.15", true},
      {"2.2.15", "2.2.9", false},
      // A pre-release ranks below its release, as the update check ranks them.
      {"2.3.0-beta.4", "2.3.0", true},
      {"2.3.0", "2.3.0-beta.4", false},
      {"", "0.0.1", true},
      {"no digits", "4.2", true},
      {"2.3.0", "2.3.0", false},
      {"4.1", "4.2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(version_less_than(c.a, c.b), c.less) << c.a << " < " << c.b;
  EXPECT_EQ(diagnose_machine_state("2.3.0", "2.3.0"), "target_version_reached");
  EXPECT_EQ(diagnose_machine_state("2.4.0", "2.3.0"), "target_version_reached");
  // The pre-release ranks below its release, so running beta.4 does not count as having reached
  // 2.3.0.
  EXPECT_EQ(diagnose_machine_state("2.3.0-beta.4", "2.3.0"), "target_not_registered_after_attempt");
  // Entries are trimmed, empty ones dropped, and the first occurrence keeps its place without
  // sorting, hence 4.3 before 4.2. Duplicates are judged by text, so "4.2" and "4.2.0" both stay.
  EXPECT_EQ(dedupe_versions({" 4.1 ", "4.1", "", "4.3", "4.2", "4.2.0", " 4.2"}),
            (std::vector<std::string>{"4.1", "4.3", "4.2", "4.2.0"}));
}

TEST(Stages, NormalisationAndFailureKinds) {
  // Letters are lowered, and spaces and dots between words become underscores. Underscores at the
  // ends go while inner runs stay, so "__a__b__" gives "a__b". A name of nothing but punctuation
  // comes out empty, hyphens survive, and the result is cut at 64 characters.
  EXPECT_EQ(normalize_stage("Download Failed!"), "download_failed");
  EXPECT_EQ(normalize_stage("verify.signature"), "verify_signature");
  EXPECT_EQ(normalize_stage("!!!"), "");
  EXPECT_EQ(normalize_stage("__a__b__"), "a__b");
  EXPECT_EQ(normalize_stage("Über-stage"), "ber-stage");
  EXPECT_EQ(normalize_stage(std::string(80, 'x')), std::string(64, 'x'));
  // Texts are already in lower case, as failure_kind expects. The signature row also contains
  // "download" and "failed", so it holds only while the signature test comes before the download
  // one.
  const std::pair<const char*, const char*> kinds[] = {
      {"user cancelled the request", "authorization_or_user_cancelled"},
      {"access denied", "authorization_or_user_cancelled"},
      {"permission problem", "authorization_or_user_cancelled"},
      {"signature check of the download failed", "signature_verification_failed"},
      {"network down", "download_failed"},
      {"request timed out", "download_failed"},
      {"download broke", "download_failed"},
      {"msi exited with 1603", "installer_failed"},
      {"install broke", "installer_failed"},
      {"something else", "unknown"},
  };
  for (const auto& [text, kind] : kinds) EXPECT_EQ(failure_kind(text), kind) << text;
}

TEST(UrlSnapshot, HostTailAndKind) {
  // The query is left out of the snapshot. The tail keeps the case of the URL, while the artifact
  // kind is lowered and taken after the last dot, so "App.TAR.GZ" gives "gz" and not "tar.gz".
  auto s = url_snapshot("https://releases.example.com/releases/1.2/App.TAR.GZ?sig=1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->host, "releases.example.com");
  EXPECT_EQ(s->path_tail, "App.TAR.GZ");
  EXPECT_EQ(s->artifact_kind, "gz");
  auto dir = url_snapshot("https://h.test/a/dir/");
  // A trailing slash does not make the tail empty; the last named segment is used.
  EXPECT_EQ(dir->path_tail, "dir");
  EXPECT_FALSE(dir->artifact_kind);
  // A final dot gives a kind that is present but empty, unlike "dir" above, which has no dot and
  // so no kind at all.
  EXPECT_EQ(url_snapshot("https://h.test/a/x.")->artifact_kind, "");
  EXPECT_FALSE(url_snapshot("https://h.test")->path_tail);
  EXPECT_FALSE(url_snapshot("not a url"));
  EXPECT_FALSE(url_snapshot(std::nullopt));
}

// Gives each test its own data folder and an emptied recorder, since ReportRecorder::get() hands
// out a shared object that would still hold earlier tests' reports. Members are destroyed in
// reverse order, so env goes before home.
class InstallReports : public testing::Test {
 protected:
  InstallReports() {
    env.set("HOME", home.path().string()).set("XDG_DATA_HOME", home.path().string());
    fakes::ReportRecorder::get().clear();
  }
  // Reads the file anew on each call, so tests see what reached the disk. It dereferences without
  // a check and may be called only after a record was written.
  PendingUpdateAttempt stored() { return *read_store().last_attempt; }
  TempDir home;
  EnvOverride env;
};

TEST_F(InstallReports, StageWithoutAnAttemptStartsOne) {
  // With no stored attempt, the stage report creates one, taking app_version as the current
  // version and leaving out what a stage cannot know, such as the URL and Blender.
  ASSERT_TRUE(record_updater_install_stage(
      {.stage = "Download Failed!", .target_version = "2.3.0", .downloaded_bytes = 5, .error = "Network unreachable"},
      "2.2.14"));
  auto a = stored();
  EXPECT_EQ(a.stage, "download_failed");
  EXPECT_EQ(a.current_version, "2.2.14");
  EXPECT_EQ(a.target_version, "2.3.0");
  EXPECT_FALSE(a.force_update);
  EXPECT_FALSE(a.update_url);
  EXPECT_FALSE(a.blender);
  EXPECT_EQ(a.downloaded_bytes, 5u);
  EXPECT_FALSE(a.total_bytes);
  EXPECT_EQ(a.failure_kind, "download_failed");
  // The hash covers the error exactly as given, capital letter included, whereas the failure kind
  // is found from its lower-cased form.
  EXPECT_EQ(a.failure_hash12, rarur_process::registry::diagnostic_hash("Network unreachable"));
  auto& rec = fakes::ReportRecorder::get();
  ASSERT_EQ(rec.count("updater", "download_or_install_failed"), 1u);
  for (const auto& r : rec.reports()) {
    // The recorder may hold other reports; the count asserted above makes sure that one is there
    // to be checked.
    if (!r.message.ends_with("download_or_install_failed")) continue;
    EXPECT_EQ(r.tags.at("diagnostic_schema"), "windows_updater_install_v1");
    EXPECT_EQ(r.tags.at("platform"), "linux");
    EXPECT_EQ(r.tags.at("last_stage"), "download_failed");
    // 2.2.14 is below the target 2.3.0, so the guess is that the install did not take effect.
    EXPECT_EQ(r.tags.at("diagnosis_guess"), "target_not_registered_after_attempt");
    // Extras travel as JSON texts.
    EXPECT_EQ(json::parse(r.extra["attempt"].get<std::string>())["attemptId"], a.attempt_id);
    EXPECT_EQ(r.extra["registry_candidates"], "[]");
  }
  // Values that were not given are logged as "unknown" and keep their place in the line, as
  // total_bytes does here.
  EXPECT_EQ(rec.log_count("event=install_stage attempt_id=" + a.attempt_id +
                          " stage=download_failed current_version=2.2.14 target_version=2.3.0 downloaded_bytes=5 "
                          "total_bytes=unknown failure_kind=download_failed failure_hash12=" +
                          *a.failure_hash12),
            1u);
}

TEST_F(InstallReports, LaterStagesKeepWhatTheyDoNotGive) {
  ASSERT_TRUE(record_updater_install_stage(
      {.stage = "downloading", .target_version = "2.3.0", .total_bytes = 9, .error = "Signature bad"}, "2.2.14"));
  const auto first = stored();
  // The blank target and the different app_version must both be ignored, because an attempt
  // already exists. Bytes and failure details are left out, so the earlier ones stay, although the
  // new stage itself reports no error.
  ASSERT_TRUE(record_updater_install_stage({.stage = "verify.signature", .target_version = "  "}, "9.9.9"));
  auto a = stored();
  EXPECT_EQ(a.attempt_id, first.attempt_id);
  EXPECT_EQ(a.target_version, "2.3.0");
  EXPECT_EQ(a.current_version, "2.2.14");
  EXPECT_EQ(a.stage, "verify_signature");
  EXPECT_EQ(a.total_bytes, 9u);
  EXPECT_EQ(a.failure_kind, "signature_verification_failed");
  EXPECT_EQ(a.failure_hash12, first.failure_hash12);
  // The first stage carried an error, yet nothing was reported: an error text alone does not cause
  // the failure report when the stage is "downloading".
  EXPECT_EQ(fakes::ReportRecorder::get().count("updater", "download_or_install_failed"), 0u);
}

TEST_F(InstallReports, AttemptReplacesTheRecordAndAnswersTheSummary) {
  // Leaves an older record behind, so the checks below would notice any of its values carried over
  // into the new attempt.
  ASSERT_TRUE(record_updater_install_stage({.stage = "old", .target_version = "1.0.0"}, "0.9.0"));
  // Without a current version the app_version argument is used. Here it equals the target, which
  // is why the summary answers "target_version_reached" even though the install has only started.
  auto r = record_updater_install_attempt({.target_version = "2.3.0",
                                           .current_version = std::nullopt,
                                           .update_url = "https://h.test/releases/App.tar.gz",
                                           .force_update = true,
                                           .blender_installed = std::vector<std::string>{" 4.1 ", "4.1", "", "4.3"},
                                           .blender_running = std::nullopt,
                                           .blender_connected = true},
                                          "2.3.0");
  ASSERT_TRUE(r) << r.error();
  auto a = stored();
  EXPECT_EQ(a.stage, "install_attempt_started");
  EXPECT_EQ(a.current_version, "2.3.0");
  EXPECT_TRUE(a.force_update);
  EXPECT_EQ(a.update_url->path_tail, "App.tar.gz");
  EXPECT_EQ(a.update_url->artifact_kind, "gz");
  ASSERT_TRUE(a.blender);
  EXPECT_EQ(a.blender->installed, (std::vector<std::string>{"4.1", "4.3"}));
  // Counts are taken after trimming and removing duplicates: four entries were given, two versions
  // remain.
  EXPECT_EQ(a.blender->installed_count, 2u);
  EXPECT_TRUE(a.blender->has_unsupported_installed);
  EXPECT_TRUE(a.blender->has_multiple_installed_versions);
  EXPECT_EQ(a.blender->connected, true);
  EXPECT_EQ(a.launch_checks, 0u);

  std::vector<std::string> keys;
  // The answer is an ordered_json, so iteration follows insertion order and this checks the order
  // of the keys as well as their names.
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"attemptId", "targetVersion", "currentVersion", "forceUpdate", "exe",
                                            "registryCandidateCount", "diagnosisGuess"}));
  EXPECT_EQ((*r)["attemptId"], a.attempt_id);
  EXPECT_EQ((*r)["registryCandidateCount"], 0);
  EXPECT_EQ((*r)["diagnosisGuess"], "target_version_reached");
  EXPECT_EQ((*r)["exe"]["kind"], a.exe_at_attempt.kind);
  EXPECT_EQ(fakes::ReportRecorder::get().count("updater", "install_attempt_started"), 1u);

  // Without Blender arguments there is no snapshot; only "connected" makes an empty one.
  ASSERT_TRUE(record_updater_install_attempt({.target_version = "2.3.0", .current_version = "", .force_update = false},
                                             "2.2.0"));
  EXPECT_FALSE(stored().blender);
  // An empty current version counts as given and is stored as it is; app_version fills in only for
  // an absent one.
  EXPECT_EQ(stored().current_version, "");
  EXPECT_FALSE(stored().update_url);
  // Still one: the second attempt, unforced and without Blender data, was stored but added no
  // report of its own.
  EXPECT_EQ(fakes::ReportRecorder::get().count("updater", "install_attempt_started"), 1u);
  ASSERT_TRUE(record_updater_install_attempt(
      {.target_version = "2.3.0", .update_url = "not a url", .force_update = false, .blender_connected = false},
      "2.2.0"));
  ASSERT_TRUE(stored().blender);
  EXPECT_EQ(stored().blender->installed_count, 0u);
  EXPECT_EQ(stored().blender->connected, false);
  // A URL that cannot be parsed is left out of the record and does not make the attempt fail.
  EXPECT_FALSE(stored().update_url);
}

TEST_F(InstallReports, AStoreThatCannotBeWrittenIsTheCommandsError) {
  // The data folder's place is taken by a file.
  std::ofstream(home / "blocker") << "x";
  // A folder cannot be created beneath a regular file, so writing the store fails whatever rights
  // the test runs with.
  env.set("XDG_DATA_HOME", (home / "blocker").string());
  auto r = record_updater_install_stage({.stage = "x", .target_version = "1"}, "1");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // Both entry points must pass the write failure on to the caller instead of answering as if the
  // attempt had been kept.
  EXPECT_FALSE(record_updater_install_attempt({.target_version = "1"}, "1"));
}

TEST(LaunchProvenance, ClassesOfTheExecutablesPlace) {
  LaunchPathRoots roots;
  roots.applications = {"/opt/Applications"};
  roots.user_profile = {"/home/ann"};
  // The first temp root lies inside the user profile on purpose: "/home/ann/tmp/x/quorrel" fits
  // both, and "temp" has to win.
  roots.temp = {"/home/ann/tmp", "/tmp"};
  struct Case {
    const char* exe;
    const char* kind;
    const char* name_class;
  };
  // Roots match whole path components, so "/opt/ApplicationsOld" is not under "/opt/Applications".
  // A folder merely called Applications gives no class by itself, as the row under /home/ann
  // shows. The file name is compared with its case, which makes "Quorrel" noncanonical.
  const Case cases[] = {
      {"/opt/Applications/Quorrel/quorrel", "applications", "canonical"},
      {"/opt/ApplicationsOld/quorrel", "other", "canonical"},
      {"/home/ann/Applications/quorrel", "user_profile", "canonical"},
      {"/home/ann/tmp/x/quorrel", "temp", "canonical"},
      {"/usr/bin/Quorrel", "other", "noncanonical"},
  };
  for (const auto& c : cases) {
    auto p = compute_launch_provenance(fs::path(c.exe), roots);
    EXPECT_EQ(p.exe_kind, c.kind) << c.exe;
    EXPECT_EQ(p.exe_name_class, c.name_class) << c.exe;
    EXPECT_EQ(p.install_registration, "not_applicable");
  }
  auto unknown = compute_launch_provenance(std::nullopt, roots);
  EXPECT_EQ(unknown.exe_kind, "unknown");
  EXPECT_EQ(unknown.exe_name_class, "unknown");

  EnvOverride env;
  // HOME is set but empty, which must add no root: an empty path is a prefix of any other and
  // could claim every executable for the user profile. TEMP and TMP are unset to keep the
  // machine's own folders out.
  env.set("HOME", "").set("QUORREL_APPLICATIONS_DIR", "/opt/apps").set("TEMP", std::nullopt).set("TMP", std::nullopt);
  auto from_env = LaunchPathRoots::from_environment();
  EXPECT_TRUE(from_env.user_profile.empty());
  EXPECT_EQ(from_env.applications, std::vector<fs::path>{"/opt/apps"});
  // With no profile root left, a path under /home falls through to "other".
  EXPECT_EQ(compute_launch_provenance(fs::path("/home/ann/quorrel"), from_env).exe_kind, "other");
}

}  // namespace
}  // namespace app_lib::core::updater::diagnostics
