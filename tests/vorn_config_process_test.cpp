// The revision library's configuration files seen from outside: each case
// runs the vorn_probe helper, or the application, as a separate process under
// its own VORN_GLOBAL_PATH.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/media_probe.h"
#include "tests/support/preferred_port.h"
#include "tests/support/probe_steps.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test_support::ChildEnd;
using test_support::ProcessOptions;

using test_support::ProcessResult;
using test_support::run_process;

const std::string kConfigProbe = QUORREL_VORN_PROBE_PATH;

// Runs the probe with the parent's environment minus its VORN_ variables, and with global_root as
// the global directory. The caller checks the result; expect says how the child has to end.
ProcessResult run_config_probe(const std::vector<std::string>& args, const fs::path& global_root,
                               const ChildEnd& expect = ChildEnd::exits_with(0)) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // rfind with position 0 is a prefix test. Dropping each inherited VORN_ variable keeps the
    // developer's own settings from changing the files these tests compare byte for byte.
    if (eq == std::string::npos || kv.rfind("VORN_", 0) == 0) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Must come after the loop, which filters this name out as well.
  env["VORN_GLOBAL_PATH"] = global_root.string();
  std::vector<std::string> argv{kConfigProbe};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.env = std::move(env);
  opts.timeout = 60s;
  opts.expect = expect;
  return run_process(argv, opts);
}

std::string read_config_file(const fs::path& p) { return test_support::file_text(p); }

// Whether another open file description holds the flock.
bool lock_is_held(const fs::path& p) {
  // Opened without O_CREAT, so a lock file that does not exist reports false and is not created by
  // the check. flock locks belong to the open file description, so this new one competes with the
  // holder's.
  int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes the call return at once instead of waiting for the holder. If the lock was free,
  // this call now has it, and the close below gives it up again.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Two processes add an entry to the same registry. Gate files steer them: the probe leaves
// ".trying" and ".locked" marks beside its gate's name, and the test creates the gate itself to
// let that process save. The overlap is therefore forced, not left to timing.
TEST(VornConfigProcess, ASecondRegistryWriterWaitsAndKeepsTheFirstOnesEntry) {
  test_support::TempDir root;
  const std::string gate_a = (root / "gate-a").string();
  const std::string gate_b = (root / "gate-b").string();
  const fs::path registry = root / "data" / "stores" / "registry.toml";
  // Polls for up to 60 seconds, since the marks come from another process and there is nothing to
  // join on.
  auto wait_for = [](const std::string& file) {
    EXPECT_TRUE(test_support::eventually([&] { return fs::exists(file); }, 60s)) << file;
  };
  std::ofstream(gate_b) << "";  // the second one saves as soon as it may
  ProcessResult first, second;
  // run_process returns only when its child has ended, so each child needs a thread of its own to
  // overlap with the other. first and second are written by these threads and may be read only
  // after the joins.
  std::thread a([&] { first = run_config_probe({"registry-add", "vorns://a/r", "/stores/a", gate_a}, root.path()); });
  wait_for(gate_a + ".locked");
  // The first process holds the registry's lock until its gate opens; the
  // second asks for the lock meanwhile.
  ASSERT_TRUE(lock_is_held(fs::path(registry.string() + ".lock")));
  std::thread b([&] { second = run_config_probe({"registry-add", "vorns://b/r", "/stores/b", gate_b}, root.path()); });
  wait_for(gate_b + ".trying");
  // The second process has announced its attempt, and its gate has been open from the start, so
  // only the first one's lock can be keeping it back.
  EXPECT_FALSE(fs::exists(gate_b + ".locked"));
  // Lets the first process save and release the lock, which in turn frees the second.
  std::ofstream(gate_a) << "";
  a.join();
  b.join();
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(first.out, "loaded 0\nsaved\n");
  EXPECT_EQ(second.out, "loaded 1\nsaved\n");  // it read the first one's saved result
  // Both entries survive in the order they were saved. Had the second process loaded the registry
  // before waiting for the lock, its save would have dropped the first entry.
  EXPECT_EQ(read_config_file(registry),
            "[[entries]]\nremote_url = \"vorns://a/r\"\npath = \"/stores/a\"\n"
            "\n"
            "[[entries]]\nremote_url = \"vorns://b/r\"\npath = \"/stores/b\"\n");
}

// The probe kills itself at a named step of a save, and the file is then read from outside. The
// rename is the turning point: a kill before it must leave the complete old text, a kill after it
// the complete new one, and never a mixture.
TEST(VornConfigProcess, AWriterKilledDuringASaveLeavesTheOldFileOrTheNewOne) {
  const std::string old_text =
      "identity = \"old\"\n\n[store]\nmax_capacity = 2000000\neviction_delay = 30\nmax_size = 10737418240\n"
      "compaction_delay = 50\n\n[file]\ndirect_write = false\nflush_write = false\n\n[vfs]\nvfs_type = \"None\"\n";
  std::string new_text = old_text;
  // The first "old" in the text is the identity value, so the two versions differ in that one
  // word.
  new_text.replace(new_text.find("old"), 3, "new");
  struct Case {
    std::string step;
    std::string expected;
  } cases[] = {
      {"mid-write", old_text},    {"file-sync", old_text}, {"before-rename", old_text},
      {"after-rename", new_text}, {"dir-sync", new_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // A new directory for each case, so no file from an earlier kill can affect the next.
    test_support::TempDir root;
    const fs::path file = root / "config.toml";
    // SIGKILL cannot be caught, so no handler or destructor in the child gets to tidy up the file.
    ProcessResult r =
        run_config_probe({"config-kill", file.string(), c.step}, root.path(), ChildEnd::killed_by(SIGKILL));
    EXPECT_EQ(r.term_signal, SIGKILL) << r.out << r.err;
    EXPECT_EQ(read_config_file(file), c.expected);
  }
}

// A single probe run goes through the configuration files; the test then compares what is on disk
// with the exact text expected, so a change in key order, spacing or defaults shows up here.
TEST(VornConfigProcess, EveryConfigurationFileIsCreatedReadLockedAndRewritten) {
  test_support::TempDir root;
  const fs::path tree = root / "tree";
  const fs::path global = root / "global";
  ProcessResult r = run_config_probe({"config-tour", tree.string(), "vorns://host:41337/team/repo"}, global);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("tour complete"), std::string::npos) << r.out;

  // The folder name is the remote address without its scheme, with ':' and '/' turned into '_':
  // "host:41337/team/repo" becomes "host_41337_team_repo".
  const fs::path store_dir = global / "data" / "shared_store" / "host_41337_team_repo";
  EXPECT_EQ(read_config_file(tree / ".vorn" / "config.toml"),
            "remote_url = \"vorns://host:41337/team/repo\"\nidentity = \"probe\"\n\n"
            "[shared_store_to_use]\nuse_shared_store = true\n\n"
            "[store]\nmax_capacity = 2000000\neviction_delay = 30\nmax_size = 10737418240\ncompaction_delay = 50\n\n"
            "[file]\ndirect_write = false\nflush_write = false\n\n[vfs]\nvfs_type = \"None\"\n");
  // Only the beginning of this file is compared; rfind returns 0 when the text starts with it.
  EXPECT_EQ(read_config_file(tree / ".vorn" / "layer.toml").rfind("[[layers]]\ntarget_path = \"lib\"\n", 0), 0u);
  EXPECT_EQ(read_config_file(store_dir / "shared_store" / "shared_store.toml"),
            "remote_url = \"vorns://host:41337/team/repo\"\n\n[store_config]\nmax_capacity = 2000000\n"
            "eviction_delay = 30\nmax_size = 10737418240\ncompaction_delay = 50\n");
  // The address is a quoted key because TOML does not allow ':' or '/' in a bare one. The path
  // must be the very folder the registry entry below names.
  EXPECT_EQ(read_config_file(global / "config" / "config.toml"),
            "use_shared_store_automatically = true\n\n[default_shared_stores.\"host:41337/team/repo\"]\n"
            "path_to_store = \"" +
                store_dir.string() + "\"\n");
  EXPECT_EQ(read_config_file(global / "data" / "stores" / "registry.toml"),
            "[[entries]]\nremote_url = \"vorns://host:41337/team/repo\"\npath = \"" + store_dir.string() + "\"\n");
  // Both locked files were changed under their locks; no save left a temporary file behind.
  EXPECT_TRUE(fs::exists(global / "config" / "config.toml.lock"));
  EXPECT_TRUE(fs::exists(global / "data" / "stores" / "registry.toml.lock"));
  // Walks the working tree and the global directory alike, as both lie under root.
  for (const auto& entry : fs::recursive_directory_iterator(root.path()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

// The user's own Vorn global configuration is broken: the checkpoint store
// names its own shared-store choice, so it never reads that file, and a new
// project still takes snapshots of a scene of megabytes and restores one
// byte for byte.
TEST(GlobalVornConfigProcess, ABrokenGlobalConfigDoesNotStopANewCheckpointProject) {
  using test_support::probe_steps::edit;
  using test_support::probe_steps::invocation;
  using test_support::probe_steps::project_id_of;
  using test_support::probe_steps::read_all;
  using test_support::probe_steps::saving;
  using test_support::probe_steps::snapshot;
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*make)(const fs::path& file);
  };
  // The first text leaves an array and a table header unclosed, so it cannot be parsed; the second
  // puts a non-empty folder where the file belongs, so it cannot be read as a file.
  const Case cases[] = {
      {"not toml",
       [](const fs::path& file) { std::ofstream(file) << "use_shared_store_automatically = [\n[service\n"; }},
      {"a folder", [](const fs::path& file) { fs::create_directories(file / "inside"); }},
  };
  std::string scene = "SHED\n";
  // Adds lines until the text reaches 3 MiB. The unsigned product wraps in a defined way, so each
  // run builds the same varied text: i = 0 gives "plank 0 = 0" and i = 1 gives "plank 1 = 2135".
  for (int i = 0; scene.size() < (3u << 20); ++i) scene += fmt::format("plank {} = {}\n", i, (i * 2654435761u) % 9973);
  scene += "END";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
    ASSERT_TRUE(holder.taken());
    test_support::TempDir home;
    const fs::path blend = home / "scenes" / "shed.blend";
    fs::create_directories(blend.parent_path());
    fakes::FakeBlenderExtension::Options options;
    options.scene_path = blend.string();
    options.process_id = 791;
    options.unsaved_edits = true;
    fakes::FakeBlenderExtension ext(options);
    ext.set_scene(scene);
    const std::string id = project_id_of(blend.string());
    const fs::path global_file = home / "vorn-global" / "config" / "config.toml";
    // Only the parent is made here; the case itself decides what stands at the file's own path. An
    // ofstream would not create missing folders.
    fs::create_directories(global_file.parent_path());
    c.make(global_file);

    // The positions matter, as the checks below look answers up by index. Step 1 saves its
    // checkpoint id as c1 and step 4 refers to it as "$c1". The roof edit in between gives the
    // restore something to undo.
    const json steps = json::array({
        edit("walls = 1"),                                                                // 0
        saving(snapshot("walls"), "c1", "/checkpoint/id"),                                // 1
        edit("roof = 1"),                                                                 // 2
        snapshot("roof"),                                                                 // 3
        invocation("checkpoints_restore", {{"projectId", id}, {"checkpointId", "$c1"}}),  // 4
        invocation("checkpoints_history", {{"projectId", id}}),                           // 5
    });
    // Points the application at the directory that holds the broken file.
    const auto env =
        test_support::extension_probe_env(home, ext.port(), {{"VORN_GLOBAL_PATH", (home / "vorn-global").string()}});
    const auto probe = test_support::run_probe(home, steps, env, {.timeout = 300s});
    ASSERT_EQ(probe.process.exit_code, 0) << probe.diagnostics();
    auto answers = probe.tagged();
    ASSERT_EQ(answers.size(), steps.size()) << probe.diagnostics();
    // Steps 0 and 2 are edits, so only the other four are checked for "ok".
    for (int i : {1, 3, 4, 5}) ASSERT_TRUE(answers.at(i)["ok"]) << i << ": " << answers.at(i);
    EXPECT_EQ(answers.at(4)["body"]["restored"]["id"], answers.at(1)["body"]["checkpoint"]["id"]);
    EXPECT_EQ(answers.at(4)["body"]["health"]["ok"], true) << answers.at(4);
    // The two snapshots are the minimum; further history entries are allowed.
    EXPECT_GE(answers.at(5)["body"].size(), 2u) << answers.at(5);
    // The first edit is there and the roof edit is gone. Comparing inside EXPECT_TRUE keeps a
    // failure from printing megabytes of scene text.
    EXPECT_TRUE(read_all(blend) == scene + "\nwalls = 1") << "the restored scene differs";
    // The folder in which a shared store appears in the configuration tour above; its absence
    // shows the project did not fall back on one.
    EXPECT_FALSE(fs::exists(home / "vorn-global" / "data" / "shared_store")) << "no shared store was made";
  }
}

}  // namespace
