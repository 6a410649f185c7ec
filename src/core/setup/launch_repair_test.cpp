/*
 * Runs the post-update repair against three fake command-line tools written as shell scripts, and
 * checks which of them ran, in what order, and which warnings were reported. The scripts append to
 * one shared log and `defaults` keeps what it is fed, so a test sees the repair purely through the
 * files it leaves and through the process-wide report recorder. The recorder keeps its contents
 * between tests, so a test that counts reports or lines clears it first. The version rules and the
 * chat history probe are tested here too, the probe against a temporary data folder.
 */
#include "src/core/setup/launch_repair.h"

#include <sys/stat.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <fstream>

#include "tests/fakes/report_recorder.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::setup::launch_repair {
namespace {

namespace fs = std::filesystem;

// A file that does not exist reads as an empty string. The tests rely on this: calls() is "" when
// no tool ever ran.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the script is flushed and closed before chmod. Running a file that
// is still open for writing can fail with "text file busy".
void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

// `tilesize` stands for the settings the repair has no business with; a test looks for it after
// the rewrite.
std::string dock_xml(const std::string& persistent, const std::string& recent) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>persistent-apps</key><array>" +
         persistent +
         "</array>"
         "<key>recent-apps</key><array>" +
         recent +
         "</array>"
         "<key>tilesize</key><integer>48</integer></dict></plist>\n";
}

// The identifier sits two levels down, in `tile-data`, which is where the rewrite has to look for
// it.
std::string tile(const std::string& bundle_id) {
  return "<dict><key>tile-data</key><dict><key>bundle-identifier</key><string>" + bundle_id + "</string></dict></dict>";
}

// The same domain as a binary property list.
std::string to_binary(const std::string& xml) {
  // Binary lists contain zero bytes, so the result is built from pointer and length and never
  // treated as a C string. The buffer belongs to the plist library and goes back through its own
  // free function.
  plist_t p = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &p);
  char* bin = nullptr;
  std::uint32_t len = 0;
  plist_to_bin(p, &bin, &len);
  std::string out(bin, len);
  plist_to_bin_free(bin);
  plist_free(p);
  return out;
}

// Marks the oversized export. It is compared with `exported` and never printed by the fake tool.
constexpr std::string_view kEndless = "endless";

// Three fake tools that write one line per run to calls.log; `defaults export`
// prints export.plist, `defaults import` keeps its input in imported.plist.
class FakeTools {
 public:
  // Exit status of each script. `export_` and `import` both belong to `defaults`, which picks one
  // by its first argument.
  struct Exits {
    int lsregister = 0, export_ = 0, import = 0, killall = 0;
  };
  // `exported` of kEndless: an export that prints 32 MiB, far past what is read of one.
  FakeTools(const std::string& exported, Exits exits, bool lsregister_missing = false) {
    // Written in binary mode so that a binary property list reaches the repair byte for byte.
    std::ofstream(dir / "export.plist", std::ios::binary) << exported;
    // 33554432 is 32 * 1024 * 1024 zero bytes, made by `head` when the script runs, so no file of
    // that size is needed.
    const std::string print_export =
        exported == kEndless ? std::string("head -c 33554432 /dev/zero") : "cat " + (dir / "export.plist").string();
    // All scripts append to this one file, so the order of its lines is the order of the runs.
    const std::string log = (dir / "calls.log").string();
    // Without the script, tools() still names its path. That is how a configured tool that cannot
    // be started differs from a setting that is absent.
    if (!lsregister_missing) {
      write_script(dir / "lsregister",
                   "echo \"lsregister $*\" >> " + log + "\nexit " + std::to_string(exits.lsregister) + "\n");
    }
    // The export branch leaves with its own status after printing, so a failing export still
    // delivers a complete property list. The repair must therefore go by the status, not by the
    // output. Any other call falls through to `cat`, which reads standard input to its end.
    write_script(dir / "defaults", "echo \"defaults $*\" >> " + log + "\nif [ \"$1\" = export ]; then " + print_export +
                                       "; exit " + std::to_string(exits.export_) + "; fi\ncat > " +
                                       (dir / "imported.plist").string() + "\nexit " + std::to_string(exits.import) +
                                       "\n");
    write_script(dir / "killall", "echo \"killall $*\" >> " + log + "\nexit " + std::to_string(exits.killall) + "\n");
  }
  Tools tools() const { return Tools{dir / "lsregister", dir / "defaults", dir / "killall"}; }
  std::string calls() const { return read_all(dir / "calls.log"); }
  std::string imported() const { return read_all(dir / "imported.plist"); }

  test_support::TempDir dir;
};

// Expected log lines, exactly as the scripts' `echo` writes them: tool name, arguments joined by
// spaces, newline. A row concatenates them in the order the tools must run.
constexpr const char* kRegister = "lsregister -f /Applications/Quorrel.app\n";
constexpr const char* kExport = "defaults export com.apple.dock -\n";
constexpr const char* kImport = "defaults import com.apple.dock -\n";
constexpr const char* kKillall = "killall Dock\n";

struct RepairCase {
  const char* name;
  std::string exported;
  // Rows name just the status that fails; the others stay 0.
  FakeTools::Exits exits;
  bool lsregister_missing;
  std::string calls;
  std::vector<std::string> captured;  // codes of area "desktop_dock_refresh", in order
  // An empty string skips the check; the rows where registration fails use it.
  const char* info_line;              // a line that must have been logged; may be empty
};

TEST(PostUpdateRepair, RunsTheToolsInOrderAndReportsEachFailure) {
  auto& recorder = fakes::ReportRecorder::get();
  // One tile to rewrite beside one that must not count as legacy, and no recent applications.
  const std::string legacy = dock_xml(tile("com.quorrelapp.app") + tile("org.blender"), "");
  // The rows fix how far a failure reaches. If `lsregister` cannot start or fails, nothing after
  // it runs. Once it has succeeded, `killall` runs whatever happens to the export, the parse or
  // the import. The import itself depends on a change: a legacy tile or a non-empty recent list
  // leads to it, while the legacy identifier as a bare string, or as a `tile-data` that is not a
  // dictionary, does not.
  const RepairCase cases[] = {
      {"legacy tile rewritten",
       legacy,
       {},
       false,
       std::string(kRegister) + kExport + kImport + kKillall,
       {},
       "INFO [launch-services] rewrote stale legacy Dock tiles (com.quorrelapp.app -> com.quorrel.app)"},
      {"binary domain",
       to_binary(legacy),
       {},
       false,
       std::string(kRegister) + kExport + kImport + kKillall,
       {},
       "rewrote stale legacy Dock tiles"},
      {"only recent apps",
       dock_xml(tile("org.blender"), tile("org.blender")),
       {},
       false,
       std::string(kRegister) + kExport + kImport + kKillall,
       {},
       "rewrote stale legacy Dock tiles"},
      {"wrong-shaped elements skipped",
       dock_xml("<string>com.quorrelapp.app</string><dict><key>tile-data</key><string>com.quorrelapp.app</string>"
                "</dict>" +
                    tile("org.blender"),
                ""),
       {},
       false,
       std::string(kRegister) + kExport + kKillall,
       {},
       "INFO [launch-services] no legacy Dock tiles to rewrite"},
      {"top level not a dictionary",
       "<plist version=\"1.0\"><array/></plist>",
       {},
       false,
       std::string(kRegister) + kExport + kKillall,
       {},
       "no legacy Dock tiles to rewrite"},
      {"lsregister missing", legacy, {}, true, "", {"lsregister_spawn_failed"}, ""},
      {"lsregister fails", legacy, {.lsregister = 3}, false, kRegister, {"lsregister_failed"}, ""},
      {"Dock restarted after a failed export",
       legacy,
       {.export_ = 1},
       false,
       std::string(kRegister) + kExport + kKillall,
       {"defaults_export_failed"},
       "INFO [launch-services] restarted Dock after app update"},
      {"an export far past what is read of it",
       std::string(kEndless),
       {},
       false,
       std::string(kRegister) + kExport + kKillall,
       {"dock_plist_parse_failed"},
       "restarted Dock after app update"},
      {"unreadable export",
       "not a plist",
       {},
       false,
       std::string(kRegister) + kExport + kKillall,
       {"dock_plist_parse_failed"},
       "restarted Dock after app update"},
      {"import fails",
       legacy,
       {.import = 2},
       false,
       std::string(kRegister) + kExport + kImport + kKillall,
       {"defaults_import_failed"},
       "restarted Dock after app update"},
      {"killall fails",
       legacy,
       {.killall = 1},
       false,
       std::string(kRegister) + kExport + kImport + kKillall,
       {"killall_dock_failed"},
       "rewrote stale legacy Dock tiles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.clear();
    // A new instance per row starts with an empty log, so calls from an earlier row cannot leak
    // in.
    FakeTools fake(c.exported, c.exits, c.lsregister_missing);
    run_post_update_repair(fake.tools());
    EXPECT_EQ(fake.calls(), c.calls);
    std::vector<std::string> captured;
    for (const auto& r : recorder.reports()) {
      // The code is whatever follows the area and its dot: a message ending in
      // "desktop_dock_refresh.lsregister_failed" yields "lsregister_failed". Reports of other
      // areas are skipped.
      auto dot = r.message.rfind("desktop_dock_refresh.");
      if (dot == std::string::npos) continue;
      EXPECT_EQ(r.level, "warning");
      captured.push_back(r.message.substr(dot + std::string("desktop_dock_refresh.").size()));
    }
    // Compares whole vectors, so an extra, missing or reordered report fails the row.
    EXPECT_EQ(captured, c.captured);
    if (*c.info_line) {
      EXPECT_EQ(recorder.log_count(c.info_line), 1u);
    }
    // Ties log and reports together: one warning line for each report, and none in a row without
    // failures.
    EXPECT_EQ(recorder.log_count("WARN [launch-services] "), c.captured.size());
  }
}

TEST(PostUpdateRepair, ImportedDomainCarriesTheCurrentIdentifierAndNoRecentApps) {
  // The bare string after the tile is not a valid tile. It must survive the rewrite, which is why
  // two elements are expected below.
  FakeTools fake(dock_xml(tile("com.quorrelapp.app") + "<string>x</string>", tile("com.quorrelapp.app")), {});
  run_post_update_repair(fake.tools());
  const std::string imported = fake.imported();
  plist_t p = nullptr;
  plist_from_xml(imported.data(), static_cast<std::uint32_t>(imported.size()), &p);
  ASSERT_NE(p, nullptr) << imported;
  // plist_get_string_val hands out an allocated copy that the caller frees. Starting from null
  // makes the comparison fail cleanly if no string is delivered.
  char* id = nullptr;
  plist_get_string_val(
      plist_dict_get_item(
          plist_dict_get_item(plist_array_get_item(plist_dict_get_item(p, "persistent-apps"), 0), "tile-data"),
          "bundle-identifier"),
      &id);
  EXPECT_STREQ(id, "com.quorrel.app");
  std::free(id);
  EXPECT_EQ(plist_array_get_size(plist_dict_get_item(p, "recent-apps")), 0u);
  EXPECT_EQ(plist_array_get_size(plist_dict_get_item(p, "persistent-apps")), 2u);
  EXPECT_NE(plist_dict_get_item(p, "tilesize"), nullptr);  // the rest of the domain is kept
  plist_free(p);
  // Tabs after a line break show that the import was fed an XML list and not a binary one.
  EXPECT_NE(imported.find("\n\t<key>"), std::string::npos) << "tab indentation";
}

TEST(PostUpdateRepair, WithoutToolsNothingRunsAndOneLineSaysSo) {
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  FakeTools fake(dock_xml(tile("com.quorrelapp.app"), ""), {});
  // The second set lacks just `defaults`, yet `lsregister` must not run either: the repair needs
  // all three tools before it starts the first.
  for (Tools tools : {Tools{}, Tools{fake.dir / "lsregister", std::nullopt, fake.dir / "killall"}}) {
    run_post_update_repair(tools);
  }
  EXPECT_EQ(fake.calls(), "");
  // One line for each of the two runs.
  EXPECT_EQ(recorder.log_count("INFO [launch-services] "), 2u);
  // An unset tool is a normal state here, so it must not be reported like one that failed to
  // start.
  EXPECT_EQ(recorder.count("desktop_dock_refresh", "lsregister_spawn_failed"), 0u);
}

TEST(LaunchVersion, WhichVersionChangesRepairAndProbe) {
  struct Case {
    const char* previous;
    const char* running;
    bool repair;
    bool probe;
  };
  // The two answers differ in one row: with the running version unknown there is nothing to repair
  // for, but the history is still worth checking.
  const Case cases[] = {
      {"", "2.2.15", false, false},        // first start
      {"2.2.15", "2.2.15", false, false},  // unchanged
      {"2.2.14", "2.2.15", true, true},    // update
      {"2.2.15", "", false, true},         // running version unknown
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_due(c.previous, c.running), c.repair) << c.previous << " -> " << c.running;
    EXPECT_EQ(probe_due(c.previous, c.running), c.probe) << c.previous << " -> " << c.running;
  }
}

TEST(ChatHistoryProbe, CountsThreadFoldersAndReportsAnEmptyHistory) {
  auto& recorder = fakes::ReportRecorder::get();
  test_support::TempDir data;
  // Neither entry is a thread: the folder has no "thread.json", and the stray file lies directly
  // in `threads`. The count must stay 0 although the folder is not empty.
  fs::create_directories(data / "threads" / "no-json");
  std::ofstream(data / "threads" / "stray.json") << "{}";

  recorder.clear();
  probe_chat_history(data.path(), "2.2.14", "2.2.15");
  EXPECT_EQ(recorder.log_count("WARN post-upgrade history probe: 0 threads after 2.2.14 -> 2.2.15 (data_folder=" +
                               data.path().string() + ", threads_dir_exists=true)"),
            1u);
  ASSERT_EQ(recorder.count("chat_history", "empty_after_upgrade"), 1u);
  for (const auto& r : recorder.reports()) {
    if (!r.message.ends_with("chat_history.empty_after_upgrade")) continue;
    EXPECT_EQ(r.level, "warning");
    // Takes a string without its JSON quotes and prints other values as JSON, so the boolean true
    // can be compared as "true" whichever way it was stored.
    auto text = [&](const char* key) {
      if (!r.extra.contains(key)) return std::string("<absent>");
      return r.extra[key].is_string() ? r.extra[key].get<std::string>() : r.extra[key].dump();
    };
    EXPECT_EQ(text("prev_version"), "2.2.14");
    EXPECT_EQ(text("new_version"), "2.2.15");
    EXPECT_EQ(text("threads_dir_exists"), "true");
  }

  // `threads` now holds two folders and a file, of which one counts.
  fs::create_directories(data / "threads" / "t1");
  std::ofstream(data / "threads" / "t1" / "thread.json") << "{}";
  // Drops the warning of the first probe, which would otherwise be counted again below.
  recorder.clear();
  probe_chat_history(data.path(), "2.2.14", "2.2.15");
  EXPECT_EQ(recorder.log_count("INFO post-upgrade history probe: 1 thread(s) preserved across 2.2.14 -> 2.2.15"), 1u);
  EXPECT_EQ(recorder.count("chat_history", "empty_after_upgrade"), 0u);

  // With no `threads` folder at all, the result must differ from an existing folder without
  // threads.
  test_support::TempDir empty;
  EXPECT_EQ(count_threads(empty.path()).threads_dir_exists, false);
}

}  // namespace
}  // namespace app_lib::core::setup::launch_repair
