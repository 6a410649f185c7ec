/*
 * Runs the installer end to end against small archives built on the fly in a temporary folder. The
 * fixture lays out a resource folder with one agent and one ordinary package, pins the agent by
 * the digest of the bytes just written, and routes crash reports into memory. Tests add or damage
 * files, run the installer, then look at the disk, the registry, the command's answer and the
 * reports. The published list and flag belong to the process, so the fixture resets them before
 * and after each test.
 */
#include "src/core/setup/web_extensions.h"

#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "src/core/extensions/commands.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tgz_builder.h"

namespace app_lib::core::setup::web_extensions {
namespace {

namespace fs = std::filesystem;
namespace integrity = extensions::integrity;
using json = nlohmann::json;
using test_support::TgzBuilder;

// Bare hex without the "sha256:" prefix, as the anchor takes it; tests that compare a stored
// fingerprint put the prefix in front.
std::string digest_hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

// Creates missing parent folders, so tests can place files under the extensions folder before any
// run has made it.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A missing file reads as an empty string. Checks that a file is absent therefore use fs::exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stands in for the network. The mutex is needed because reports can arrive from other threads
// while a test reads them; events() hands out parsed copies, so the result is used without the
// lock.
class KeepingTransport : public logging::sentry::Transport {
 public:
  void send(std::string envelope) override {
    std::lock_guard lock(mu);
    sent.push_back(std::move(envelope));
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  // The extension install's own reports. Work an earlier case of this
  // process left running (the upload a started application began) may
  // report into the same client meanwhile, under an area of its own.
  std::vector<json> events() {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const auto& s : sent) {
      json event = fakes::parse_envelope(s)->event();
      // An event without tags, or without an area, gets an empty string here and is filtered out.
      const std::string area = event.contains("tags") ? event["tags"].value("area", std::string()) : std::string();
      if (area.starts_with("desktop_extension_")) out.push_back(std::move(event));
    }
    return out;
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

// Shared setting of the cases below. Its helpers derive their paths from one temporary folder, so
// the cases do not meet on disk, though they do share the process-wide list and flag.
class InstallRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("QUORREL_SENTRY_DSN", "https://0123456789abcdef0123456789abcdef@127.0.0.1/7");
    // Reporting may still be on from an earlier test (the shared recorder's).
    logging::sentry_init::shutdown_sentry(std::chrono::milliseconds(100));
    logging::sentry_init::init_sentry("inst-1", logging::sentry_init::SentryInitOptions{.transport = transport});
    unpublish();
    // The digest is taken from the same bytes that go to disk, so a change to this archive needs
    // no constant updated. The manifest name has to stay the agent's own name for the proof to
    // succeed.
    const std::string agent =
        TgzBuilder()
            .dir("package/")
            .file("package/package.json",
                  R"({"name":"@quorrel/rarur-agent","version":"0.0.1","productName":"Rarur","main":"dist/index.js"})")
            .file("package/dist/index.js", "agent\n")
            .bytes();
    write_file(pre() / "quorrel-rarur-agent-0.0.1.tgz", agent);
    anchor.digest = digest_hex(agent);
    // Besides two ordinary files this archive holds a path climbing out with "..", a link to /tmp
    // and a file placed through that link. The link itself is extracted; the file behind it is
    // what crosses_link refuses. The manifest has no productName, so the registry entry shows an
    // empty string.
    write_file(pre() / "viewer.tgz",
               TgzBuilder()
                   .dir("package/")
                   .file("package/package.json",
                         R"({"name":"@acme/viewer","version":"1.2.0","description":"Views","main":"lib/main.js"})")
                   .file("package/lib/main.js", "viewer\n")
                   .file("package/../../escaped.js", "no")
                   .symlink("package/out", "/tmp")
                   .file("package/out/through.js", "no")
                   .bytes());
  }
  void TearDown() override {
    unpublish();
    logging::sentry_init::shutdown_sentry(std::chrono::milliseconds(100));
  }
  // The published list is the process's: an earlier case of the program (or
  // an application it started) may have left one, whose agent folder is gone.
  static void unpublish() {
    auto& active = integrity::active_extensions();
    std::unique_lock lock(active.mu);
    active.list.reset();
    integrity::rarur_url_allowed().store(false);
  }

  // Must match what pre_install_path appends to the resource folder given in options().
  fs::path pre() const { return tmp / "res" / "resources" / "pre-install"; }
  // Not created by SetUp, so a first run also covers the creation of the folder.
  fs::path ext() const { return tmp / "data" / "extensions"; }
  // The lock is given up after 200 ms with a look every 10 ms, which keeps the contended case
  // short.
  RunOptions options(bool clean) const {
    return RunOptions{.extensions = ext(),
                      .resource_dir = tmp / "res",
                      .clean = clean,
                      .anchor = anchor,
                      .lock = {.timeout = std::chrono::milliseconds(200), .poll = std::chrono::milliseconds(10)}};
  }
  // Parsing throws on empty text, so a missing registry fails the test instead of passing as an
  // empty list.
  json registry() const { return json::parse(read_file(ext() / "extensions.json")); }
  // Asks through the command and not from the list directly. The command may check the agent's
  // files and withdraw it, so calling this can change the published state.
  json answer() const { return extensions::commands::active_extensions_answer(tmp / "res", ext(), anchor); }
  std::vector<json> events() { return transport->events(); }

  test_support::EnvOverride env;
  test_support::TempDir tmp;
  integrity::TrustAnchor anchor;
  // Shared with the reporting client, so the test can still read what was sent through it.
  std::shared_ptr<KeepingTransport> transport = std::make_shared<KeepingTransport>();
};

TEST_F(InstallRun, FirstStartInstallsEverythingAndPublishesTheAgentFirst) {
  // Nothing has been published yet, and an absent list is answered as an empty array.
  EXPECT_EQ(answer(), json::array());
  auto r = install_extensions(options(false));
  ASSERT_TRUE(r) << r.error().text();
  const std::string agent = (ext() / "@quorrel/rarur-agent").string();
  const std::string viewer = (ext() / "@acme/viewer").string();
  const json expected = json::array({{{"active", true},
                                      {"description", ""},
                                      {"name", "@quorrel/rarur-agent"},
                                      {"origin", agent},
                                      {"productName", "Rarur"},
                                      {"url", agent + "/dist/index.js"},
                                      {"version", "0.0.1"}},
                                     {{"active", true},
                                      {"description", "Views"},
                                      {"name", "@acme/viewer"},
                                      {"origin", viewer},
                                      {"productName", ""},
                                      {"url", viewer + "/lib/main.js"},
                                      {"version", "1.2.0"}}});
  EXPECT_EQ(registry(), expected);
  // Compares the bytes too: the file is indented by two spaces and has no line end after the last
  // bracket.
  EXPECT_EQ(read_file(ext() / "extensions.json"), expected.dump(2));
  EXPECT_EQ(read_file(ext() / "@acme/viewer/lib/main.js"), "viewer\n");
  EXPECT_EQ(read_file(ext() / "@acme/viewer/.tgz_fingerprint"),
            "sha256:" + digest_hex(read_file(pre() / "viewer.tgz")));
  // Neither the climbing entry nor the one through the link was written.
  EXPECT_FALSE(fs::exists(tmp / "data" / "escaped.js"));
  EXPECT_FALSE(fs::exists(tmp / "escaped.js"));
  EXPECT_FALSE(fs::exists("/tmp/through.js"));
  EXPECT_TRUE(integrity::rarur_url_allowed().load());

  json listed = answer();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "@quorrel/rarur-agent");
  // The answer is not the registry entry as stored: "origin" is left out of it.
  EXPECT_FALSE(listed[0].contains("origin"));
  EXPECT_EQ(listed[0]["url"], agent + "/dist/index.js");
  // A run that succeeds sends no report of its own.
  EXPECT_EQ(events(), std::vector<json>{});
}

TEST_F(InstallRun, UnchangedPackagesAreKeptUnlessClean) {
  ASSERT_TRUE(install_extensions(options(false)));
  // The edit leaves the archive, its fingerprint and the existence of the entry file as they were,
  // so the second run has no reason to extract again.
  write_file(ext() / "@acme/viewer/lib/main.js", "kept\n");
  ASSERT_TRUE(install_extensions(options(false)));
  EXPECT_EQ(read_file(ext() / "@acme/viewer/lib/main.js"), "kept\n");
  // A fingerprint with a line end no longer matches.
  write_file(ext() / "@acme/viewer/.tgz_fingerprint", read_file(ext() / "@acme/viewer/.tgz_fingerprint") + "\n");
  ASSERT_TRUE(install_extensions(options(false)));
  EXPECT_EQ(read_file(ext() / "@acme/viewer/lib/main.js"), "viewer\n");
  // The fingerprint is valid again after the last run, so only the clean flag can bring the
  // original text back.
  write_file(ext() / "@acme/viewer/lib/main.js", "kept\n");
  ASSERT_TRUE(install_extensions(options(true)));
  EXPECT_EQ(read_file(ext() / "@acme/viewer/lib/main.js"), "viewer\n");
}

TEST_F(InstallRun, SkipsWhatIsNotAPackageAndReplacesABadRegistry) {
  // The manifest is a good one, so only the upper-case extension keeps this package out.
  write_file(pre() / "upper.TGZ", TgzBuilder().file("package/package.json", R"({"name":"upper"})").bytes());
  write_file(pre() / "legacy.tgz",
             TgzBuilder().file("package/package.json", R"({"name":"@quorrel/claude-agent"})").bytes());
  write_file(pre() / "nameless.tgz", TgzBuilder().file("package/package.json", R"({"version":"1"})").bytes());
  write_file(pre() / "broken.tgz", "not gzip");
  // Joined to the extensions folder, "../../x" would be x in the temporary root, which is the path
  // checked below.
  write_file(pre() / "climb.tgz", TgzBuilder().file("package/package.json", R"({"name":"../../x"})").bytes());
  // Second spellings of the extensions folder and of the agent's own folder.
  const char* odd_names[] = {"", ".", "./", "./@quorrel/rarur-agent", "@quorrel//rarur-agent", "@quorrel/rarur-agent/"};
  for (std::size_t i = 0; i < std::size(odd_names); ++i) {
    // Each archive carries an entry file with other content, so an accepted name would show:
    // either as "impostor" in the agent's folder or as a "dist" folder directly under extensions.
    write_file(pre() / fmt::format("odd{}.tgz", i),
               TgzBuilder()
                   .file("package/package.json", json{{"name", odd_names[i]}}.dump())
                   .file("package/dist/index.js", "impostor\n")
                   .bytes());
  }
  // Broken JSON makes the run set the file aside before it writes a new registry.
  write_file(ext() / "extensions.json", "{not json");
  auto r = install_extensions(options(false));
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> names;
  for (const auto& e : registry()) names.push_back(e["name"]);
  // The agent and the viewer are the only packages left. With a single package beside the agent,
  // the order does not depend on how the folder is listed.
  EXPECT_EQ(names, (std::vector<std::string>{"@quorrel/rarur-agent", "@acme/viewer"}));
  EXPECT_FALSE(fs::exists(ext() / "upper"));
  EXPECT_FALSE(fs::exists(tmp / "x"));
  EXPECT_EQ(read_file(ext() / "@quorrel/rarur-agent/dist/index.js"), "agent\n");
  EXPECT_FALSE(fs::exists(ext() / "dist"));
  // What stood there is kept beside the new registry.
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(ext())) {
    if (e.path().filename().string().starts_with("extensions.json.corrupt.")) aside.push_back(read_file(e.path()));
  }
  EXPECT_EQ(aside, std::vector<std::string>{"{not json"});
}

TEST_F(InstallRun, AFingerprintNameTheArchiveMadeALinkIsNeverWrittenThrough) {
  const fs::path outside = tmp / "outside.txt";
  write_file(outside, "mine\n");
  // The link is an acceptable entry in itself, so extraction succeeds and the failure comes from
  // write_fingerprint, whose open refuses a link at that name.
  write_file(pre() / "linked.tgz", TgzBuilder()
                                       .dir("package/")
                                       .file("package/package.json", R"({"name":"linked"})")
                                       .file("package/index.js", "linked\n")
                                       .symlink("package/.tgz_fingerprint", outside.string())
                                       .bytes());
  auto r = install_extensions(options(false));
  ASSERT_FALSE(r);
  // The system's own text comes back, as this failure is one of file handling and not of the
  // agent's proof.
  EXPECT_FALSE(r.error().is_integrity());
  EXPECT_EQ(r.error().text(), std::error_code(ELOOP, std::generic_category()).message());
  EXPECT_EQ(read_file(outside), "mine\n");
  // The viewer may or may not be on disk by now, depending on listing order; either way nothing
  // has been published.
  EXPECT_EQ(answer(), json::array());
}

TEST_F(InstallRun, ASecondArchiveNamingTheAgentWithholdsEverything) {
  // The first run publishes a list, so the empty answer after the second one shows that it was
  // withdrawn.
  ASSERT_TRUE(install_extensions(options(false)));
  write_file(pre() / "impostor.tgz",
             TgzBuilder().file("package/package.json", R"({"name":"@quorrel/rarur-agent"})").bytes());
  auto r = install_extensions(options(false));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_integrity());
  // Both counts are 0 because the duplicate is found by name, with only a reason put into the
  // error.
  EXPECT_EQ(r.error().text(),
            "Rarur extension withheld: integrity_reason=duplicate_path expected_entries=0 observed_entries=0");
  EXPECT_EQ(answer(), json::array());
  EXPECT_FALSE(integrity::rarur_url_allowed().load());
  // The registry lost the agent's entry in step 4 and nothing was published.
  for (const auto& e : registry()) EXPECT_NE(e["name"], "@quorrel/rarur-agent");
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  // The stage is the one trust_root_failure sets for failures during the scan of the folder.
  EXPECT_EQ(sent[0]["tags"]["trust_root_stage"], "bundled_extension_scan");
  EXPECT_EQ(sent[0]["tags"]["reason"], "duplicate_path");
}

TEST_F(InstallRun, AnotherHolderOfTheLockIsWaitedOutThenTheRunGoesOnUnlocked) {
  fs::create_directories(ext());
  // flock excludes a second open of the same file even within one process.
  integrity::Fd held(::open((ext() / ".extensions-install.lock").c_str(), O_WRONLY | O_CREAT, 0666));
  // Held for the whole run, so the installer can get on only by reaching its timeout.
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  auto r = install_extensions(options(false));
  ASSERT_TRUE(r) << r.error().text();
  auto sent = events();
  // The timeout is reported but does not fail the run, and this report is the only one.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["tags"]["area"], "desktop_extension_install");
  EXPECT_EQ(sent[0]["tags"]["failure"], "install_lock_timed_out");
}

TEST_F(InstallRun, AMissingTrustRootWithholdsWithoutInstalling) {
  // The viewer's archive stays in place. That its folder is absent afterwards shows that the trust
  // root is checked before other packages are touched.
  fs::remove(pre() / "quorrel-rarur-agent-0.0.1.tgz");
  auto r = install_extensions(options(false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Rarur extension withheld: integrity_reason=missing_bundle expected_entries=0 observed_entries=0");
  EXPECT_FALSE(fs::exists(ext() / "@acme"));
  // Without a resource folder the run fails in pre_install_path, before an archive is looked for.
  auto none = install_extensions(RunOptions{.extensions = ext(), .resource_dir = std::nullopt, .anchor = anchor});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_integrity());
}

TEST_F(InstallRun, AChangedAgentFileIsLeftOutOfTheAnswerFromThenOn) {
  ASSERT_TRUE(install_extensions(options(false)));
  const fs::path index = ext() / "@quorrel/rarur-agent/dist/index.js";
  // Same length as the original, six bytes, so a comparison of sizes alone would not notice the
  // change.
  write_file(index, "agenT\n");
  json listed = answer();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "@acme/viewer");
  EXPECT_FALSE(integrity::rarur_url_allowed().load());
  // Put right again, it stays out until the next run: no second check.
  write_file(index, "agent\n");
  EXPECT_EQ(answer().size(), 1u);
  auto sent = events();
  // One report for two answers: once withdrawn, the agent is not checked again.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["tags"]["failure"], "verify_before_return");
  EXPECT_EQ(sent[0]["tags"]["reason"], "modified_file");
  EXPECT_EQ(sent[0]["tags"]["marker_state"], "current");
  // The file has its right content by now, so the new run proves the agent and lists it again.
  ASSERT_TRUE(install_extensions(options(false)));
  EXPECT_EQ(answer().size(), 2u);
}

TEST_F(InstallRun, ActiveFallsBackToTheHiddenMemberThenNull) {
  {
    auto& active = integrity::active_extensions();
    std::unique_lock lock(active.mu);
    // Put in directly, without a run. "a" has only the underscored member, whose false has to come
    // through as false and not as null; "b" has neither spelling and gets null, like the other
    // members it lacks.
    active.list = std::vector<json>{{{"name", "a"}, {"_active", false}}, {{"name", "b"}, {"url", "u"}}};
  }
  EXPECT_EQ(answer(), json::parse(R"([
    {"active":false,"description":null,"name":"a","productName":null,"url":null,"version":null},
    {"active":null,"description":null,"name":"b","productName":null,"url":"u","version":null}])"));
}

}  // namespace
}  // namespace app_lib::core::setup::web_extensions
