/*
 * Tests the repository commands at two levels. The RepositoryCommands tests run the blocking forms
 * on folders under a temporary directory, with the global path pointed there too, and compare
 * result codes, files and the events caught by a callback. The GcBody tests call `gc_local`
 * directly over a ScriptedStore, which answers as prepared and records the calls it gets, so the
 * order of steps and the choice among failures can be seen. The flush test uses the same store to
 * put one failure among the process-wide flush outcomes and sees it reported once.
 */
#include "vorn/src/repository/repository.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/env_override.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_context.h"

namespace {

namespace fs = std::filesystem;
namespace event = vorn_revision::event;
namespace leaf = vorn_base::error;
using vorn::repository::VornRepositoryCreateArgs;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;
using vorn_revision::repository::context::ContextPaths;
using vorn_revision::repository::context::RepositoryContext;
using vorn_storage::immutable_store::StoreError;
using vorn_storage::local::store_lock::StoreGuard;

// Gathers what a command reports. The callback captures `this`, so the object has to outlive the
// command; the tests declare it before the blocking call and read its fields without the lock once
// that call has returned.
struct RepositoryEvents {
  std::mutex mu;
  std::vector<std::string> created;  // "<id> <name>"
  // Starts at 0, the success code, so a 0 here does not prove that a Complete event arrived.
  int32_t completed_code = 0;
  std::string completed_message;

  vorn::call::Callback callback() {
    return [this](const event::VornEvent& e) {
      std::lock_guard lock(mu);
      // The id is written first as 32 hexadecimal digits, which lets the creation test cut it off
      // with `substr(0, 32)` whatever name follows.
      if (auto p = e.get_if<133>())
        created.push_back(vorn_base::types::Context{p->f0.bytes}.to_string() + " " + p->f1.to_string());
      if (auto done = e.get_if<event::VornEventIndex::Complete>()) {
        completed_code = done->detail.code;
        completed_message = done->detail.message.to_string();
      }
    };
  }
};

// `offline` sets both flags together. A test that needs just one of them passes false and sets
// that flag itself.
VornGlobalArgs global_at(const fs::path& path, bool offline = true) {
  VornGlobalArgs global;
  global.repository_path = VornString::from_path(path);
  global.local_only = offline;
  global.offline = offline;
  return global;
}

class RepositoryCommands : public ::testing::Test {
 protected:
  fs::path folder(const std::string& name) {
    fs::create_directories(root_ / name);
    return root_ / name;
  }
  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // that returns a path. A failed creation is reported, and the calling test goes on.
  fs::path created(const std::string& name) {
    const fs::path tree = folder(name);
    EXPECT_EQ(vorn::repository::create_blocking(global_at(tree), {}, std::nullopt), 0);
    return tree;
  }
  // Must be declared before `global_`, whose initializer uses it. Members are destroyed in
  // reverse, so the override goes before the folder it points to.
  test_support::TempDir root_;
  test_support::EnvOverride global_{"VORN_GLOBAL_PATH", (root_ / "global").string()};
};

// Just the first id is kept. The others are empty, all zeros, not hexadecimal, and two digits
// short (30 of 32); each must still give a successful creation under some other id.
TEST_F(RepositoryCommands, CreateTakesAValidIdAndLetsTheLayerChooseOtherwise) {
  const std::string given = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string id;
    bool kept;
  };
  const Case cases[] = {
      {given, true}, {"", false}, {std::string(32, '0'), false}, {"not-hex", false}, {given.substr(0, 30), false}};
  // Numbers the folders, so that no case meets the ".vorn" made by the one before.
  int n = 0;
  for (const Case& c : cases) {
    const fs::path tree = folder("create-" + std::to_string(n++));
    VornRepositoryCreateArgs args;
    args.id = VornString::from_bytes(c.id);
    RepositoryEvents seen;
    EXPECT_EQ(vorn::repository::create_blocking(global_at(tree), std::move(args), seen.callback()), 0) << c.id;
    EXPECT_TRUE(fs::is_directory(tree / ".vorn")) << c.id;
    // An ASSERT, because the next line indexes the first element.
    ASSERT_EQ(seen.created.size(), 1u) << c.id;
    const std::string id = seen.created[0].substr(0, 32);
    if (c.kept) {
      EXPECT_EQ(id, given);
    } else {
      // A chosen id is not known in advance, so the test can only rule out the given one and the
      // all-zero one.
      EXPECT_NE(id, given) << c.id;
      EXPECT_NE(id, std::string(32, '0')) << c.id;
    }
  }
}

// The refusal must leave no ".vorn" behind. The second half shows that `local_only` is enough with
// `offline` still false.
TEST_F(RepositoryCommands, CreateWithoutUrlNeedsLocalOrOffline) {
  RepositoryEvents seen;
  const fs::path online = folder("online");
  EXPECT_EQ(vorn::repository::create_blocking(global_at(online, /*offline=*/false), {}, seen.callback()), 3);
  EXPECT_EQ(seen.completed_message,
            "invalid arguments: a repository URL is required, pass --offline to create a local repository named after "
            "the current directory");
  EXPECT_FALSE(fs::exists(online / ".vorn"));

  VornGlobalArgs local_only = global_at(folder("local"), false);
  local_only.local_only = true;
  EXPECT_EQ(vorn::repository::create_blocking(std::move(local_only), {}, std::nullopt), 0);
  EXPECT_TRUE(fs::is_directory(root_ / "local" / ".vorn"));
}

// The user's global configuration matters to a creation only when it leaves
// the shared-store choice to it: a broken one fails just that creation.
TEST_F(RepositoryCommands, CreateReadsTheGlobalConfigOnlyForAnInheritedSharedStoreChoice) {
  using vorn::repository::VornSharedStoreMode;
  // `make` is a plain function pointer; the lambdas below convert to it because they capture
  // nothing.
  struct Broken {
    const char* name;
    void (*make)(const fs::path& file);
  };
  // The first form is a file with an unclosed array. The second puts a non-empty directory where
  // the file is expected, so opening it as a file cannot give a configuration.
  const Broken brokens[] = {
      {"not toml", [](const fs::path& file) { std::ofstream(file) << "use_shared_store_automatically = [\n"; }},
      {"a folder", [](const fs::path& file) { fs::create_directories(file / "inside"); }},
  };
  struct Mode {
    const char* name;
    VornSharedStoreMode mode;
    bool created;
    bool shared;
  };
  // `created` tells whether the command must succeed despite the broken file, and `shared` whether
  // the new repository's own configuration must name a shared store. Inherit is the one mode that
  // has to read the broken file.
  const Mode modes[] = {
      {"disabled", VornSharedStoreMode::Disabled, true, false},
      {"enabled", VornSharedStoreMode::Enabled, true, true},
      {"inherit", VornSharedStoreMode::Inherit, false, false},
  };
  int n = 0;
  for (const Broken& broken : brokens) {
    const fs::path global_file = root_ / "global" / "config" / "config.toml";
    // The earlier form may have left a file or a non-empty directory at this path; `remove_all`
    // clears either and accepts a missing one.
    fs::remove_all(global_file);
    fs::create_directories(global_file.parent_path());
    broken.make(global_file);
    for (const Mode& m : modes) {
      SCOPED_TRACE(std::string(broken.name) + ", " + m.name);
      const fs::path tree = folder("broken-global-" + std::to_string(n++));
      VornRepositoryCreateArgs args;
      args.repository_url = VornString::from_bytes("vorns://host:41337/team/repo");
      args.use_shared_store = m.mode;
      // The path is given in each mode, so the disabled case also shows that a path alone does not
      // switch the shared store on.
      args.shared_store_path = VornString::from_path(root_ / "shared");
      RepositoryEvents seen;
      const int32_t code = vorn::repository::create_blocking(global_at(tree), std::move(args), seen.callback());
      if (m.created) {
        EXPECT_EQ(code, 0) << seen.completed_message;
        std::ifstream in(tree / ".vorn" / "config.toml");
        const std::string config((std::istreambuf_iterator<char>(in)), {});
        // Compares found with expected, so the section must be there for Enabled and must be
        // missing for Disabled.
        EXPECT_EQ(config.find("[shared_store_to_use]\nuse_shared_store = true\n") != std::string::npos, m.shared)
            << config;
      } else {
        EXPECT_NE(code, 0);
        // Checking the step's name shows that the creation failed on the global configuration and
        // not for another reason.
        EXPECT_NE(seen.completed_message.find("loading global config"), std::string::npos) << seen.completed_message;
        EXPECT_FALSE(fs::exists(tree / ".vorn"));
      }
    }
  }
}

// The test itself holds the repository's write token while a gc runs in a second thread and a
// dry-run verification in this one. The verification must return; the gc must not until the token
// is dropped.
TEST_F(RepositoryCommands, WritesTakeTurnsAndReadsDoNotWait) {
  const fs::path tree = created("turns");
  auto acquired = vorn_base::runtime::core_runtime().block_on(
      vorn_revision::repository::write_token::RepositoryWriteToken::acquire(tree));
  ASSERT_TRUE(acquired);
  // Kept in an optional so that `reset` can give the token up in the middle of the test.
  std::optional<vorn_revision::repository::write_token::RepositoryWriteToken> token = std::move(*acquired);

  // Starts at 1000 because 0 is the success code: a start value of 0 could not be told from a gc
  // that had already returned.
  std::atomic<int32_t> write_code{1000};
  std::thread writer([&] { write_code = vorn::repository::gc_blocking(global_at(tree), {}, std::nullopt); });
  // A dry-run verification only reads: it ends while the token is held elsewhere.
  VornGlobalArgs dry = global_at(tree);
  dry.dry_run = true;
  vorn::repository::VornRepositoryVerifyStateArgs heal;
  // Asks for healing on purpose: the dry run must still be treated as a read, or this call would
  // wait for the token held above.
  heal.heal = true;
  EXPECT_EQ(vorn::repository::verify_state_blocking(std::move(dry), std::move(heal), std::nullopt), 0);
  EXPECT_EQ(write_code.load(), 1000) << "gc ran while another writer held the repository";
  // Has to come before the join. The writer waits for this token, so joining first would never
  // return.
  token.reset();
  writer.join();
  EXPECT_EQ(write_code.load(), 0);
}

// "elsewhere" is a sibling of the tree under `root_`, so it cannot be expressed as a path inside
// it. The refusal shows both in the code and in the message.
TEST_F(RepositoryCommands, VerifyStateRefusesAPathOutsideTheTree) {
  const fs::path tree = created("outside");
  vorn::repository::VornRepositoryVerifyStateArgs args;
  args.path = VornString::from_path(root_ / "elsewhere");
  RepositoryEvents seen;
  EXPECT_EQ(vorn::repository::verify_state_blocking(global_at(tree), std::move(args), seen.callback()), 4);
  EXPECT_NE(seen.completed_message.find("invalid path"), std::string::npos) << seen.completed_message;
}

TEST_F(RepositoryCommands, VerifyFragmentRefusesAnInvalidAddress) {
  const fs::path tree = created("fragment");
  struct Case {
    std::string hash;
    std::string context;
  };
  // One field is wrong at a time: a malformed hash with an empty context, then a hash of 64
  // hexadecimal digits with a malformed context. Both must end in the same code and message.
  for (const Case& c : {Case{"xyz", ""}, Case{std::string(64, 'a'), "not-a-context"}}) {
    vorn::repository::VornRepositoryVerifyFragmentArgs args;
    args.hash = VornString::from_bytes(c.hash);
    args.context = VornString::from_bytes(c.context);
    RepositoryEvents seen;
    EXPECT_EQ(vorn::repository::verify_fragment_blocking(global_at(tree), std::move(args), seen.callback()), -1)
        << c.hash;
    EXPECT_EQ(seen.completed_message, "Invalid address") << c.hash;
  }
}

// --- gc and flush over a scripted store ---------------------------------------------------

class ScriptedStore final : public vorn_storage::immutable_store::ImmutableStore {
 public:
  template <class T>
  using R = vorn_storage::immutable_store::StoreResult<T>;
  using Address = vorn_base::types::Address;
  using Partition = vorn_base::types::Partition;

  // The gc and flush operations answer from the fields below, which a test fills before the run;
  // `get`, `put`, `query` and the like refuse. The mutex guards the recorded calls and the queue
  // of compaction answers while a command runs.
  std::mutex mu;
  std::vector<std::string> calls;                                               // guarded by mu
  std::vector<std::expected<std::optional<uint64_t>, StoreError>> compactions;  // answered in order
  // These three errors are moved out when they are answered, so a prepared failure is good for one
  // call.
  std::optional<StoreError> evict_failure;
  std::optional<StoreError> index_failure;
  std::optional<StoreError> flush_failure;

  void record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  // A coroutine template that fits any result type, so an override can return it directly. A
  // command that strays into an operation outside the script gets an error rather than a made-up
  // success.
  template <class T>
  static R<T> refuse() {
    co_return std::unexpected(StoreError(leaf::NotSupported{"scripted store"}));
  }

  const std::type_info& type_id() const noexcept override { return typeid(ScriptedStore); }
  bool is_local_store() const noexcept override { return true; }
  // There are no files to guard, so the hold and claim operations answer with an empty optional,
  // which is a success without a guard.
  R<std::optional<StoreGuard>> hold_for_command(Handle) override { co_return std::nullopt; }
  std::optional<StoreGuard> try_join_claim() override { return std::nullopt; }
  R<std::optional<StoreGuard>> hold_for_task(Handle) override { co_return std::nullopt; }
  bool isolates_partitions() const noexcept override { return true; }
  R<vorn_storage::immutable_store::StoreGetData> get(Handle, Partition, Address) override {
    return refuse<vorn_storage::immutable_store::StoreGetData>();
  }
  R<void> query(Handle, Partition, std::span<const Address>,
                std::span<vorn_storage::store_types::StoreMatchResult>) override {
    return refuse<void>();
  }
  R<vorn_storage::immutable_store::StoreGetData> get_metadata(Handle, Partition, Address) override {
    return refuse<vorn_storage::immutable_store::StoreGetData>();
  }
  R<void> put(Handle, Partition, Address, vorn_base::types::Fragment, std::optional<vorn_base::types::Bytes>,
              bool) override {
    return refuse<void>();
  }
  R<void> obliterate(Handle, Partition, Address,
                     std::shared_ptr<vorn_storage::immutable_store::ObliterationCounts>) override {
    return refuse<void>();
  }
  R<uint64_t> evict(Handle, uint64_t capacity, bool,
                    std::shared_ptr<vorn_storage::immutable_store::GcEventSink>) override {
    // Recorded before the failure is looked at, so a failing eviction shows up among the calls as
    // well.
    record("evict " + std::to_string(capacity));
    if (evict_failure) co_return std::unexpected(std::move(*evict_failure));
    co_return uint64_t{0};
  }
  R<std::optional<uint64_t>> compact(Handle, uint64_t max_size, std::optional<uint64_t> at, bool,
                                     std::shared_ptr<vorn_storage::immutable_store::GcEventSink>) override {
    // `record` takes and releases the mutex itself. It has to be called before the lock below,
    // since locking a std::mutex twice in one thread is undefined.
    record("compact " + std::to_string(max_size) + " at " + (at ? std::to_string(*at) : "start"));
    std::lock_guard lock(mu);
    // An exhausted queue means finished, so a store without prepared answers ends the compaction
    // loop after one step.
    if (compactions.empty()) co_return std::optional<uint64_t>();
    auto next = std::move(compactions.front());
    compactions.erase(compactions.begin());
    co_return next;
  }
  boost::asio::awaitable<std::optional<uint64_t>> compact_resume_at(Handle) override {
    record("resume_at");
    // A position other than the start, so the first recorded compaction shows whether gc passed
    // the resume position on.
    co_return std::optional<uint64_t>(3);
  }
  R<void> load_index(Handle) override {
    record("load_index");
    if (index_failure) co_return std::unexpected(std::move(*index_failure));
    co_return std::expected<void, StoreError>{};
  }
  size_t max_query_batch() const noexcept override { return 1; }
  R<void> flush(Handle, bool) override {
    if (flush_failure) co_return std::unexpected(std::move(*flush_failure));
    co_return std::expected<void, StoreError>{};
  }
  R<void> verify(Handle, bool) override { return refuse<void>(); }
  R<void> copy(Handle, Partition, Address, Partition, vorn_base::types::Context, bool, bool) override {
    return refuse<void>();
  }
};

// Holds copies of what a run left behind: the result, the store calls in order and the captured
// maintenance messages in order.
struct GcRun {
  int32_t code = 0;
  std::string message;
  std::vector<std::string> calls;
  std::vector<std::string> maintenance_lines;
};

class GcBody : public ::testing::Test {
 protected:
  // Runs `gc_local` as a command over the given store, with `config_text` as the repository's
  // "config.toml". No repository is created on disk beyond that one file, and there is no remote.
  GcRun run(const std::string& config_text, bool dry_run, std::shared_ptr<ScriptedStore> store) {
    const fs::path dot = root_ / "tree" / ".vorn";
    fs::create_directories(dot);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before gc reads it.
    std::ofstream(dot / "config.toml") << config_text;
    auto repository = std::make_shared<const RepositoryContext>(RepositoryContext::new_with_state(
        ContextPaths{root_ / "tree", dot}, store, std::make_shared<vorn_revision::testing::NullMutableStore>(),
        vorn_base::types::Partition{}, {}, vorn_revision::repository::context::RemoteState::no_remote(), nullptr,
        nullptr));
    // Capture and filter are in place before the command runs. The filter is opened to Trace
    // because most of the expected lines are logged at Detail.
    vorn_base::testing::LogCapture logs;
    vorn_base::log::set_filter(vorn_base::log::Level::Trace);
    VornGlobalArgs global;
    global.dry_run = dry_run;
    // The body starts suspended and runs inside `run_command_with`, which is how it finds an
    // execution context carrying `dry_run`.
    auto detail = vorn_revision::testing::run_command_with(std::move(global),
                                                           vorn::repository::gc_local(repository, {}, std::nullopt));
    GcRun out{detail.code, detail.message.to_string(), store->calls, {}};
    // Keeps the messages gc itself words this way and drops whatever else was logged during the
    // run.
    for (const auto& r : logs.records())
      if (r.message.starts_with("Store ") || r.message.starts_with("Garbage"))
        out.maintenance_lines.push_back(r.message);
    return out;
  }
  test_support::TempDir root_;
};

// Two different numbers, so the recorded calls tell which limit reached which step: "evict 10" and
// "compact 1000".
constexpr const char* kBothLimits = "[store]\nmax_capacity = 10\nmax_size = 1000\n";

// Three ways to have nothing to do: limits set but a dry run, no store section, and limits of
// zero. The list of calls must be empty, so not even the index load or the resume position may be
// asked for.
TEST_F(GcBody, DryRunAndAMissingStoreSectionTouchNothing) {
  struct Case {
    const char* name;
    const char* config;
    bool dry_run;
  };
  for (const Case& c : {Case{"dry run", kBothLimits, true}, Case{"no store section", "", false},
                        Case{"zero limits", "[store]\nmax_capacity = 0\nmax_size = 0\n", false}}) {
    auto store = std::make_shared<ScriptedStore>();
    GcRun r = run(c.config, c.dry_run, store);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.message;
    EXPECT_TRUE(r.calls.empty()) << c.name;
  }
}

// The store resumes at 3 and then answers 5, 9 and none. Each answer must come back as the next
// position, giving compactions at 3, 5 and 9; the empty third answer ends the loop.
TEST_F(GcBody, CompactionFollowsItsPositionsUntilFinished) {
  auto store = std::make_shared<ScriptedStore>();
  store->compactions.push_back(std::optional<uint64_t>(5));
  store->compactions.push_back(std::optional<uint64_t>(9));
  store->compactions.push_back(std::optional<uint64_t>());
  GcRun r = run(kBothLimits, false, store);
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.calls, (std::vector<std::string>{"load_index", "evict 10", "resume_at", "compact 1000 at 3",
                                               "compact 1000 at 5", "compact 1000 at 9"}));
  EXPECT_EQ(r.maintenance_lines,
            (std::vector<std::string>{"Store evictor done", "Store compactor completed a step, now at 5",
                                      "Store compactor completed a step, now at 9", "Store compactor finished",
                                      "Store compactor done"}));
}

TEST_F(GcBody, FailuresAreReportedAfterEveryStepRanButAnIndexLoadStaysAWarning) {
  struct Case {
    const char* name;
    bool index_fails;
    bool evict_fails;
    bool compact_fails;
    int32_t code;
  };
  // Eviction and compaction fail with different errors, so the code tells whose failure was
  // answered: 31 for eviction, 79 for compaction, and 31 again when both fail. A failed index load
  // alone must leave 0.
  const Case cases[] = {
      {"index load", true, false, false, 0},
      {"eviction", false, true, false, 31},
      {"compaction", false, false, true, 79},
      {"both: eviction first", false, true, true, 31},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<ScriptedStore>();
    if (c.index_fails) store->index_failure = StoreError(leaf::Maintenance{});
    if (c.evict_fails) store->evict_failure = StoreError(leaf::SlowDown{});
    // Without this entry the queue is empty and compaction finishes at its first step.
    if (c.compact_fails) store->compactions.push_back(std::unexpected(StoreError(leaf::NotFound{})));
    GcRun r = run(kBothLimits, false, store);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.message;
    // Compaction still ran to its end after a failed index load or eviction.
    ASSERT_FALSE(r.maintenance_lines.empty()) << c.name;
    // This line closes the compaction loop after success and failure alike, so finding it last
    // shows that the loop was reached and left.
    EXPECT_EQ(r.maintenance_lines.back(), "Store compactor done") << c.name;
    if (c.index_fails) {
      EXPECT_TRUE(r.maintenance_lines.front().starts_with("Garbage collection could not load the whole store index: "))
          << c.name;
    }
    if (c.compact_fails) {
      EXPECT_NE(std::find_if(r.maintenance_lines.begin(), r.maintenance_lines.end(),
                             [](const std::string& l) { return l.starts_with("Store compactor failed: "); }),
                r.maintenance_lines.end())
          << c.name;
    }
  }
}

TEST_F(RepositoryCommands, FlushReportsAFailedBackgroundFlushOnce) {
  // Whatever earlier commands of this process left behind is settled first.
  // An earlier test's background flush may have failed once its folder was
  // gone; that failure is reported by one of these calls, and a flush still
  // running when a call starts is judged by the next.
  int32_t settled = -1;
  // Starting at -1 makes the loop run at least once; it stops at the first 0 and gives up after
  // three calls.
  for (int call = 0; call < 3 && settled != 0; ++call) settled = vorn::repository::flush_blocking({}, {}, std::nullopt);
  // An ASSERT, because a failure left over from before could be mistaken for the one this test
  // plants.
  ASSERT_EQ(settled, 0);
  auto store = std::make_shared<ScriptedStore>();
  store->flush_failure = StoreError(leaf::SlowDown{});
  // Built without paths, since a flush needs nothing but the store.
  auto repository = std::make_shared<const RepositoryContext>(RepositoryContext::new_with_state(
      std::nullopt, store, std::make_shared<vorn_revision::testing::NullMutableStore>(), vorn_base::types::Partition{},
      {}, vorn_revision::repository::context::RemoteState::no_remote(), nullptr, nullptr));
  auto weak = vorn::call::post_command_cleanup(std::move(repository));
  // A later command whose flush succeeds does not hide the earlier failure.
  auto good = std::make_shared<const RepositoryContext>(RepositoryContext::new_with_state(
      std::nullopt, std::make_shared<ScriptedStore>(), std::make_shared<vorn_revision::testing::NullMutableStore>(),
      vorn_base::types::Partition{}, {}, vorn_revision::repository::context::RemoteState::no_remote(), nullptr,
      nullptr));
  auto good_weak = vorn::call::post_command_cleanup(std::move(good));
  RepositoryEvents seen;
  // 31 is the code of the planted SlowDown, the same one the eviction case above expects. The
  // successful flush registered after it must not replace it.
  EXPECT_EQ(vorn::repository::flush_blocking({}, {}, seen.callback()), 31);
  EXPECT_EQ(seen.completed_code, 31);
  EXPECT_FALSE(seen.completed_message.empty());
  // The failed outcome was taken by the call before, so nothing is left to report.
  EXPECT_EQ(vorn::repository::flush_blocking({}, {}, std::nullopt), 0);
}

}  // namespace
