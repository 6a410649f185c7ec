/*
 * Checks the repository parser and chooser on plain values, the recovery against a fake Blender
 * run as a real child process, and the telemetry through a transport that keeps what is sent.
 * Recovery cases write the fake's configuration beside its executable, start the recovery on the
 * shared runtime and inspect the report it returns. Those that reach the settle pause replace the
 * clock with a manual one, which has to be in place before the recovery is spawned because its
 * deadline is read from the clock at the start.
 */
#include "src/core/blender/installer_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/async/time.h"
#include "src/core/blender/installer_archive.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::blender::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Seven blocks go in and five entries come out: bad-name is not an accepted module name, and
// no_source has neither a source nor a url.
TEST(RepoList, ParsesBlocks) {
  const std::string out =
      "user_default:\n"
      "    name: \"User Default\"\n"
      "    directory: \"/cfg/4.2/extensions/user_default\"\n"
      "    source: \"USER\"\n"
      "blender_org:\n"
      "    name: \"extensions.blender.org\"\n"
      "    directory: \"/cfg/4.2/extensions/blender_org\"\n"
      "    url: \"https://extensions.blender.org/api/v1/extensions/\"\n"
      "system:\n"
      "    directory: /usr/share/blender/extensions/system\n"
      "    source: \"SYSTEM\"\n"
      "bad-name:\n"
      "    directory: \"/x\"\n"
      "    source: \"USER\"\n"
      "no_source:\n"
      "    directory: \"/y\"\n"
      "quoted:\n"
      "    name: \"My Repo\"\n"
      "    directory: \"/with blanks/r\"\n"
      "    source: \"USER\"\n"
      "lead:\n"
      "    directory: \"/lead\n"
      "    source: \"USER\"\n";
  auto entries = parse_repo_list(out);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], (RepoEntry{"user_default", "User Default", "/cfg/4.2/extensions/user_default", false, false}));
  EXPECT_EQ(entries[1].module, "blender_org");
  EXPECT_TRUE(entries[1].remote);
  // This block has no name and an unquoted directory, and both are accepted.
  EXPECT_TRUE(entries[2].system);
  EXPECT_EQ(entries[3], (RepoEntry{"quoted", "My Repo", "/with blanks/r", false, false}));
  // The value opens with a quote but does not end with one, so the quote stays part of the path.
  EXPECT_EQ(entries[4].directory, fs::path("\"/lead"));
  // A line that does not end in a colon opens no block, so the result is empty rather than an
  // error.
  EXPECT_TRUE(parse_repo_list("nothing here\n").empty());
}

// Any white space that opens a line makes it a property line, not only blanks and tabs.
TEST(RepoList, APropertyLineMayOpenWithAnyWhiteSpace) {
  // The first block is indented with a form feed and the second with a no-break space, which is
  // two bytes long. Neither gives a name, so the names stay empty.
  const std::string out =
      "feed:\n"
      "\f directory: \"/feed\"\n"
      "\f source: \"USER\"\n"
      "nbsp:\n"
      "\u00A0directory: \"/nbsp\"\n"
      "\u00A0source: \"USER\"\n";
  auto entries = parse_repo_list(out);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (RepoEntry{"feed", "", "/feed", false, false}));
  EXPECT_EQ(entries[1], (RepoEntry{"nbsp", "", "/nbsp", false, false}));
}

// Each case states the expected module, or none, and the label that goes with it. The order cases
// list the expected winner last or tie the names, so taking the wrong end of the sort would show.
TEST(RepoList, ChoosesARepository) {
  auto local = [](std::string module, std::string name) {
    return RepoEntry{module, name, "/r/" + module, false, false};
  };
  struct Case {
    const char* name;
    std::vector<RepoEntry> entries;
    std::optional<std::string> module;
    std::string label;
  } cases[] = {
      {"stock first", {local("a", "A"), local("user_default", "User Default")}, "user_default", "user_default"},
      {"remote stock is no candidate",
       {RepoEntry{"user_default", "User Default", "/u", true, false}, local("other", "Other")},
       "other",
       "other_local"},
      {"lower-case name order", {local("z", "Zeta"), local("a", "alpha")}, "a", "other_local"},
      {"equal names keep order", {local("first", "Same"), local("second", "same")}, "first", "other_local"},
      {"system only", {RepoEntry{"system", "", "/s", false, true}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto choice = choose_install_repo(c.entries);
    // Asserted before the value is read; a case that expects no choice ends at the next line.
    ASSERT_EQ(choice.has_value(), c.module.has_value()) << c.name;
    if (!choice) continue;
    EXPECT_EQ(choice->module, *c.module) << c.name;
    EXPECT_EQ(choice->label, c.label) << c.name;
  }
}

// Real fake-Blender children under the manual clock: each step waits for a
// gate file, so the clock moves only while a step is provably in flight.
TEST(Recovery, OneSecondLeftBeforeTheRetryExhaustsTheBudget) {
  test_support::TempDir home;
  test_support::EnvOverride env("XDG_CONFIG_HOME", (home / "config").string());
  // The fake is copied into the test's own folder, so the configuration written next to it belongs
  // to this test alone.
  const fs::path exe = home / "b" / "blender";
  fs::create_directories(exe.parent_path());
  fs::copy_file(QUORREL_FAKE_BLENDER_PATH, exe);
  fs::permissions(exe, fs::perms::owner_all);
  const fs::path gate = home / "gate";
  // The one listed repository has a url and is therefore remote, so there is no candidate and the
  // recovery has to go through repo-add and a second listing.
  nlohmann::json config = {{"version_line", "Blender 4.2.0"},
                           {"gate", gate.string()},
                           {"repos", {{{"module", "blender_org"}, {"name", "Online"}, {"url", "https://x"}}}}};
  std::ofstream(exe.parent_path() / "fake_blender.json") << config.dump();

  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  // Read before the recovery starts and with the clock standing still, so it equals the start of
  // the 150 s budget and all later deadlines can be given as offsets from it.
  const auto t0 = clock.now();
  RecoveryArgs args;
  args.executable = exe;
  // This archive is never created; the budget ends before the retry could use it.
  args.archive_path = home / "none.zip";
  args.shipped_version = "0.2.23";
  args.blender_version = std::pair{4u, 2u};
  args.extensions_root = home / "config/blender/4.2/extensions";
  auto job = async_runtime().spawn(recover_missing_install(std::move(args)));

  // Each wait is for the recovery's own deadline: a task of an earlier case
  // of the program may sleep on the clock too, with an earlier one.
  auto hold_step = [&](std::chrono::milliseconds step_deadline, std::chrono::milliseconds advance) {
    // The order matters: the deadline shows that the step is waiting, the clock then moves while
    // it runs, and the gate opens last. With the gate opened first, the step could finish before
    // the time was spent, and the next deadline would be counted from an earlier moment.
    ASSERT_TRUE(clock.wait_for_deadline(t0 + step_deadline, t0 + step_deadline, 60s).has_value());
    clock.advance(advance);
    std::ofstream(gate) << "1";
  };
  // Each step's deadline lies 60 s after its start. The first starts at 0 and ends at 59 s, the
  // second is due at 119 s and ends at 89.5 s, and the third is due at 149.5 s and ends at 149 s.
  hold_step(60s, 59s);           // repo-list
  hold_step(119s, 30500ms);      // repo-add
  hold_step(149500ms, 59500ms);  // repo-list again: 1 s of budget left
  // The pause would be 3 s, which is 152 s on this clock, but it is cut to the 1 s that remains
  // and so ends at 150 s exactly.
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 150s, t0 + 150s, 60s).has_value()) << "the settle pause";
  clock.advance(1s);
  auto report = async_runtime().block_on(job.join());
  ASSERT_TRUE(report && *report);
  const RecoveryReport& r = **report;
  // The pause used up the rest, so the retry has no time left. The stage and the chosen module are
  // still reported because they are set before that step.
  EXPECT_EQ(r.stage, "retry_install");
  EXPECT_EQ(r.choice, "created_default");
  EXPECT_EQ(r.chosen_module, "user_default");
  ASSERT_TRUE(std::holds_alternative<RecoveryFailure>(r.result));
  EXPECT_EQ(std::get<RecoveryFailure>(r.result).text(), "recovery budget of 150s exhausted");
  // The modules come from the second listing, which replaces the first in the report.
  EXPECT_EQ(r.repo_modules, (std::vector<std::string>{"blender_org", "user_default"}));
}

// The fake Blender under a temporary configuration root, with the shipped
// archive to install.
struct RecoveryBench {
  // Declared first because the members below are built from it. Destruction runs the other way
  // round, so the environment variable is restored before the folder is removed.
  test_support::TempDir home;
  test_support::EnvOverride env{"XDG_CONFIG_HOME", (home / "config").string()};
  fs::path exe = home / "b" / "blender";
  fs::path root = home / "config/blender/4.2/extensions";

  RecoveryBench() {
    fs::create_directories(exe.parent_path());
    fs::copy_file(QUORREL_FAKE_BLENDER_PATH, exe);
    fs::permissions(exe, fs::perms::owner_all);
  }
  // Has to be called before the recovery is started, as the fake needs its configuration from its
  // first run on.
  void starts_with_repos(nlohmann::json repos) const {
    nlohmann::json config = {{"version_line", "Blender 4.2.0"}, {"repos", std::move(repos)}};
    std::ofstream(exe.parent_path() / "fake_blender.json") << config.dump();
  }
  // Without the root, the recovery cannot fall back to a module's folder. staged stays null in
  // both forms, so no further install from an original archive is tried.
  RecoveryArgs args(bool with_root = true) const {
    RecoveryArgs a;
    a.executable = exe;
    a.archive_path = fs::path(QUORREL_RESOURCE_BUILD_DIR) / std::string(kArchiveResource);
    a.shipped_version = "0.2.23";
    a.blender_version = std::pair{4u, 2u};
    if (with_root) a.extensions_root = root;
    return a;
  }
};

// Runs a recovery that gets as far as the retried install: the settle pause is
// passed on the manual clock.
RecoveryReport recover_past_the_settle_pause(RecoveryArgs args) {
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  // The listing takes no time on the manual clock and the budget is far from spent, so the pause
  // is the full 3 s and ends at exactly this point.
  const auto settled = clock.now() + kSettlePause;
  auto job = async_runtime().spawn(recover_missing_install(std::move(args)));
  EXPECT_TRUE(clock.wait_for_deadline(settled, settled, 60s).has_value()) << "the settle pause";
  clock.advance(kSettlePause);
  auto report = async_runtime().block_on(job.join());
  EXPECT_TRUE(report && *report);
  // ASSERT macros need a function that returns void, so a failed run is noted with EXPECT and an
  // empty report is returned. That report holds a RecoveryFailure, so reading it in the caller is
  // well defined.
  return report && *report ? **report : RecoveryReport{};
}

TEST(Recovery, ARepoAddThatListsNothingNewEndsTheRecovery) {
  // The only "user_default" is the installation's own: no candidate, and the
  // one Blender adds has a module the first listing already held.
  RecoveryBench bench;
  // A SYSTEM source makes the entry unusable for an install, yet its module name still counts as
  // listed before. The new local user_default is therefore passed over, and the recovery ends with
  // repo_add_failed.
  bench.starts_with_repos({{{"module", "user_default"}, {"name", "Bundled"}, {"source", "SYSTEM"}}});
  // No manual clock is needed, because the recovery ends before it gets to the settle pause.
  auto job = async_runtime().spawn(recover_missing_install(bench.args()));
  auto report = async_runtime().block_on(job.join());
  ASSERT_TRUE(report && *report);
  const RecoveryReport& r = **report;
  ASSERT_TRUE(std::holds_alternative<RecoveryFailure>(r.result));
  const auto& failure = std::get<RecoveryFailure>(r.result);
  EXPECT_EQ(failure.kind, RecoveryFailure::Kind::repo_add_failed);
  EXPECT_EQ(failure.text(), "repo-add failed: no new local repository was listed after repo-add");
  EXPECT_EQ(r.choice, "created_default");
  // The name appears twice: once for the system repository and once for the one just added.
  EXPECT_EQ(r.repo_modules, (std::vector<std::string>{"user_default", "user_default"}));
  EXPECT_EQ(r.chosen_module, std::nullopt);
  EXPECT_EQ(r.signature, CliSignature::other) << "the install was not retried";
  // The file holds one line for each run of the fake, so three line ends mean that no install step
  // was started.
  std::ifstream runs(bench.exe.parent_path() / "extension-runs.jsonl");
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(runs), {}, '\n'), 3) << "repo-list, repo-add, repo-list";
}

// Blender prints a folder name that is not UTF-8 with U+FFFD in it; that text
// names no folder, and the folder of the module under the extensions root is
// verified instead, only then.
TEST(Recovery, AListedFolderWithAReplacementCharacterFallsBackToTheModulesFolder) {
  // The two cases without a fallback each lack one condition: the first of them has no replacement
  // character in the path, the other has no extensions root to look under.
  struct Case {
    const char* name;
    std::string listed;  // under the extensions root
    bool with_root;
    bool fallback;
  };
  for (const Case& c : {Case{"replacement_character", "user_def\xEF\xBF\xBDult", true, true},
                        Case{"plain_missing_folder", "elsewhere", true, false},
                        Case{"no_extensions_root", "user_def\xEF\xBF\xBDult", false, false}}) {
    SCOPED_TRACE(c.name);
    RecoveryBench bench;
    // The fake reports listed_directory but installs into the module's real folder, so the printed
    // path and the place of the files differ in every case.
    bench.starts_with_repos({{{"module", "user_default"},
                              {"name", "User Default"},
                              {"source", "USER"},
                              {"listed_directory", (bench.root / c.listed).string()}}});
    RecoveryReport r = recover_past_the_settle_pause(bench.args(c.with_root));
    EXPECT_EQ(r.stage, "verify");
    // The report keeps the path as Blender printed it, even when another folder was verified.
    EXPECT_EQ(r.chosen_directory, bench.root / c.listed);
    EXPECT_EQ(r.directory_fallback, c.fallback);
    ASSERT_TRUE(fs::exists(bench.root / "user_default/quorrel_addon")) << "Blender installed into its real folder";
    if (c.fallback) {
      ASSERT_TRUE(std::holds_alternative<InstallTarget>(r.result));
      EXPECT_EQ(std::get<InstallTarget>(r.result).module, "user_default");
      // The target names the folder where the extension was found, not the listed one, so a caller
      // that stores it gets a path that exists.
      EXPECT_EQ(std::get<InstallTarget>(r.result).directory, bench.root / "user_default");
    } else {
      ASSERT_TRUE(std::holds_alternative<RecoveryFailure>(r.result));
      // The files are on disk in these cases too, but the listed path does not lead to them, so
      // verification fails.
      EXPECT_EQ(std::get<RecoveryFailure>(r.result).kind, RecoveryFailure::Kind::still_missing);
      EXPECT_TRUE(std::get<RecoveryFailure>(r.result).text().starts_with("still missing after retry: "));
    }
  }
}

// Covers a folder that does not exist and one that shows both leftovers and can be written to.
TEST(Recovery, DirectoryProbe) {
  test_support::TempDir dir;
  EXPECT_EQ(probe_repo_directory(dir / "missing").writable, std::nullopt);
  fs::create_directories(dir / ".quorrel_addon.~temp~1");
  // An empty plain file will do, since the probe asks only whether an entry with this name exists.
  std::ofstream(dir / "quorrel_addon@") << "";
  auto probe = probe_repo_directory(dir.path());
  EXPECT_TRUE(probe.temp_present);
  EXPECT_TRUE(probe.relocated_present);
  EXPECT_EQ(probe.writable, true);
  // Two entries, the ones made above, which shows that the write probe removed its own file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2) << "the probe file is gone";
}

// Stands in for the network: envelopes are kept in memory in the order they were sent and parsed
// when the test asks for them. The mutex lets sending and reading happen on different threads.
class KeptEnvelopes final : public logging::sentry::Transport {
 public:
  void send(std::string envelope) override {
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(envelope));
  }
  // Nothing is queued here, so there is nothing to wait for.
  bool flush(std::chrono::milliseconds) override { return true; }
  std::vector<nlohmann::json> events() {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& e : sent_) out.push_back(fakes::parse_envelope(e)->event());
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
};

// What one install report carries about the installation, the retried step's
// time and the chosen folder.
TEST(InstallTelemetry, TheReportCarriesTheInstallationHashTheStepTimeAndTheFolderProbe) {
  // One row pairs the input of a report with the tag and extras expected from it. A null
  // expectation means that the key must be absent, not that it holds null.
  struct Case {
    const char* name;
    std::optional<std::string> install_id;
    TelemetryLevel level;
    std::string code;
    std::optional<std::chrono::nanoseconds> step;
    std::optional<DirectoryProbe> probe;
    nlohmann::json id_hash;  // null: no tag
    // Extras arrive as text: numbers and booleans in their JSON form.
    nlohmann::json duration;  // null: no extra
    nlohmann::json writable;  // null: no extra
  };
  // The durations show the rounding: 1,500,999,999 ns is cut to 1500 ms, not rounded up to 1501,
  // and 0 ns is still sent as 0 because a measured zero differs from no measurement.
  const Case cases[] = {
      {"first_attempt", "test-install", TelemetryLevel::warning, "install_verify_missing_first_attempt", std::nullopt,
       std::nullopt, "8ac61a0ecf40", nullptr, nullptr},
      {"writable_folder", "test-install", TelemetryLevel::error, "install_verify_missing", 1500ms,
       DirectoryProbe{true, false, true}, "8ac61a0ecf40", "1500", "true"},
      {"read_only_folder", std::nullopt, TelemetryLevel::error, "install_verify_missing", 1'500'999'999ns,
       DirectoryProbe{false, true, false}, nullptr, "1500", "false"},
      {"no_folder", std::nullopt, TelemetryLevel::error, "install_verify_missing", 0ns, DirectoryProbe{}, nullptr, "0",
       "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::EnvOverride dsn("QUORREL_SENTRY_DSN", "http://public@127.0.0.1:9/1");
    logging::sentry_init::shutdown_sentry(0ms);
    // Shared with the logging code as its transport, and kept here so that the envelopes can still
    // be read after the shutdown.
    auto kept = std::make_shared<KeptEnvelopes>();
    logging::sentry_init::init_sentry(c.install_id, {.transport = kept});
    InstallTelemetryContext context;
    context.blender_version = std::pair{4u, 2u};
    // A step time stands for a retried install, so it also selects the verify stage and attempt 2;
    // without one the context describes a first attempt.
    context.install_stage = c.step ? "verify" : "install_file";
    context.repo_choice = "user_default";
    context.attempt = c.step ? 2 : 1;
    context.install_source = "override";
    context.step_duration = c.step;
    context.directory_probe = c.probe;
    capture_install_telemetry(c.level, c.code, context);
    logging::sentry_init::shutdown_sentry(0ms);

    auto events = kept->events();
    // Exactly one event for each call; the shutdown in every round keeps the cases apart.
    ASSERT_EQ(events.size(), 1u);
    const nlohmann::json& e = events[0];
    // An event with no extras has no "extra" member.
    const nlohmann::json extra = e.value("extra", nlohmann::json::object());
    EXPECT_EQ(e["level"], c.level == TelemetryLevel::warning ? "warning" : "error");
    EXPECT_EQ(e["message"], std::string(c.level == TelemetryLevel::warning ? "handled warning: " : "handled error: ") +
                                "blender_extension_install." + c.code);
    // Tag values are tag-safe text: the version's point becomes "_".
    EXPECT_EQ(e["tags"]["attempt"], c.step ? "2" : "1");
    EXPECT_EQ(e["tags"]["blender_version"], "4_2");
    EXPECT_EQ(e["tags"]["blender_install_source"], "override");
    // Reading with a null default turns a missing tag into null, so one comparison covers both the
    // expected hash and its expected absence. The hash is twelve digits, from the first six bytes
    // of the digest.
    EXPECT_EQ(e["tags"].value("install_id_hash", nlohmann::json()), c.id_hash);
    EXPECT_EQ(extra.value("cli_duration_ms", nlohmann::json()), c.duration);
    EXPECT_EQ(extra.value("repo_dir_writable", nlohmann::json()), c.writable);
    EXPECT_FALSE(extra.contains("detail")) << "no output, no detail";
    if (c.probe) {
      EXPECT_EQ(extra.value("temp_dir_present", nlohmann::json()), c.probe->temp_present ? "true" : "false");
      EXPECT_EQ(extra.value("relocated_dir_present", nlohmann::json()), c.probe->relocated_present ? "true" : "false");
    } else {
      // Without a probe the folder extras are left out altogether, rather than sent as false.
      EXPECT_FALSE(extra.contains("temp_dir_present"));
    }
  }
}

}  // namespace
}  // namespace app_lib::core::blender::installer
