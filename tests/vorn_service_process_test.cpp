// The command API's service road in child processes: with VORN_USE_SERVICE
// set, vorn_probe's commands travel to a fake Vorn service that the first
// command starts (fake_vorn_service in relay mode, which runs them through
// the command API in its own process). The codes and events must equal
// those of the same commands run in process, and a socket folder that is not
// the user's alone is refused with 32.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_text.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ProcessOptions;
using test_support::run_process;

const std::string kServiceProbe = QUORREL_VORN_PROBE_PATH;
const std::string kFakeService = QUORREL_FAKE_VORN_SERVICE_PATH;

struct ServiceOutcome {
  std::string code;
  std::vector<std::string> kinds;  // the first word of every event line
  std::vector<std::string> lines;
  std::string out;

  std::string committed_hash() const {
    for (const auto& l : lines)
      if (l.starts_with("committed ")) return l.substr(10, l.find(' ', 10) - 10);
    return "none";
  }
};

class VornServiceProcess : public ::testing::Test {
 protected:
  VornServiceProcess() {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) base_env_[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    base_env_.erase("VORN_USE_SERVICE");
    base_env_["VORN_GLOBAL_PATH"] = (root_ / "global").string();
    stdfs::create_directories(root_ / "runtime");
  }
  ~VornServiceProcess() override {
    // The service outlives its clients by design; this one started here goes now.
    std::ifstream pid_file(root_ / "service.pid");
    long pid = 0;
    if (pid_file >> pid && pid > 0) ::kill(pid_t(pid), SIGTERM);
  }

  std::map<std::string, std::string> service_env() const {
    auto env = base_env_;
    env["VORN_USE_SERVICE"] = "1";
    env["VORN_SERVICE_EXECUTABLE"] = kFakeService;
    env["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
    env["FAKE_VORN_SERVICE_PID"] = (root_ / "service.pid").string();
    env["FAKE_VORN_SERVICE_IDLE_SECONDS"] = "60";
    return env;
  }

  ServiceOutcome cmd(const std::map<std::string, std::string>& env, std::vector<std::string> args) {
    args.insert(args.begin(), {kServiceProbe, "cmd"});
    ProcessOptions opts;
    opts.env = env;
    opts.timeout = 120s;
    auto r = run_process(args, opts);
    ServiceOutcome run;
    run.out = r.out + r.err;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      run.lines.push_back(line);
      if (line.starts_with("code ")) {
        run.code = line.substr(5);
      } else if (line == "event 104" || line == "event 159" || line == "event 180") {
        // A stage's progress reports, a commit's count reports and a sync's
        // progress reports come on a timer: how many depends on the
        // machine's speed.
        continue;
      } else if (!line.starts_with("flushed ")) {
        run.kinds.push_back(line.substr(0, line.find(' ')));
      }
    }
    return run;
  }

  void write(const stdfs::path& tree, const std::string& path, const std::string& text) {
    stdfs::create_directories((tree / path).parent_path());
    std::ofstream(tree / path, std::ios::binary) << text;
  }

  // create, stage, commit, sync back to the first revision.
  std::vector<ServiceOutcome> checkpoint_steps(const std::map<std::string, std::string>& env, const stdfs::path& tree) {
    std::vector<ServiceOutcome> runs;
    stdfs::create_directories(tree);
    runs.push_back(cmd(env, {"repository::create", tree.string(), "--offline", "--local"}));
    write(tree, "scene/a.blend", "first version");
    runs.push_back(cmd(env, {"file::stage", tree.string(), "--offline", "--local", "scan", tree.string()}));
    runs.push_back(cmd(env, {"revision::commit", tree.string(), "--offline", "--local", "message=first"}));
    const std::string first = runs.back().committed_hash();
    write(tree, "scene/a.blend", "second version");
    runs.push_back(cmd(env, {"file::stage", tree.string(), "--offline", "--local", "scan", tree.string()}));
    runs.push_back(cmd(env, {"revision::commit", tree.string(), "--offline", "--local", "message=second"}));
    runs.push_back(cmd(env, {"revision::sync", tree.string(), "--offline", "--local", "revision=" + first}));
    return runs;
  }

  test_support::TempDir root_;
  std::map<std::string, std::string> base_env_;
};

TEST_F(VornServiceProcess, CheckpointStepsThroughTheServiceEqualTheInProcessRun) {
  const auto local = checkpoint_steps(base_env_, root_ / "local");
  const auto served = checkpoint_steps(service_env(), root_ / "served");
  ASSERT_EQ(local.size(), served.size());
  for (size_t i = 0; i < local.size(); ++i) {
    EXPECT_EQ(served[i].code, local[i].code) << "step " << i << "\n"
                                             << served[i].out << "\n--- in process\n"
                                             << local[i].out;
    EXPECT_EQ(served[i].kinds, local[i].kinds) << "step " << i << "\n" << served[i].out;
  }
  for (const auto& run : served) EXPECT_EQ(run.code, "0") << run.out;
  // The served repository's working tree went back to the first version.
  std::string text = test_support::file_text(root_ / "served" / "scene/a.blend");
  EXPECT_EQ(text, "first version");
  EXPECT_TRUE(stdfs::exists(root_ / "service.pid"));
}

TEST_F(VornServiceProcess, AFolderOpenToOthersIsRefused) {
  const auto env = service_env();
  const stdfs::path tree = root_ / "tree";
  stdfs::create_directories(tree);
  auto created = cmd(env, {"repository::create", tree.string(), "--offline", "--local"});
  ASSERT_EQ(created.code, "0") << created.out;
  const stdfs::path folder = root_ / "runtime" / ("vorn-" + std::to_string(::getuid()));
  ASSERT_TRUE(stdfs::is_directory(folder));
  ::chmod(folder.c_str(), 0755);
  auto refused = cmd(env, {"repository::flush", tree.string()});
  EXPECT_EQ(refused.code, "32") << refused.out;
  EXPECT_NE(refused.out.find("refusing the service socket folder"), std::string::npos) << refused.out;
}

}  // namespace
