/*
 * Checks the command frame both through whole blocking commands and through its helper functions.
 * For whole commands, Seen records the events a callback receives, and the test compares them with
 * the returned code. The fixture gives each test a temporary root and points VORN_GLOBAL_PATH into
 * it. The last test sends a body that returns an error through the frame without a repository.
 */
#include "vorn/src/call/call.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/env_override.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/repository/error.h"
#include "vorn/src/call/test_hooks.h"
#include "vorn/src/repository/repository.h"

namespace {

namespace fs = std::filesystem;
namespace event = vorn_revision::event;
using vorn::call::VornErrorDetail;
using vorn_revision::interface::VornArray;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;

// What one command's callback saw, in order.
struct Seen {
  // The callback may run on a runtime thread, apart from the test's own.
  std::mutex mu;
  std::vector<uint32_t> kinds;
  // Stays 0 when no completion event arrives, so expecting another code also proves that the event
  // came.
  int32_t completed_code = 0;
  std::string completed_message;

  // The callback captures this, so a Seen must outlive its command. The blocking calls return
  // after the closing event, which lets a local one serve.
  vorn::call::Callback callback() {
    return [this](const event::VornEvent& e) {
      std::lock_guard lock(mu);
      kinds.push_back(e.index());
      if (auto done = e.get_if<event::VornEventIndex::Complete>()) {
        completed_code = done->detail.code;
        completed_message = done->detail.message.to_string();
      }
    };
  }
  // The last n event indexes, or all of them when fewer arrived.
  std::vector<uint32_t> tail(size_t n) {
    std::lock_guard lock(mu);
    if (kinds.size() < n) return kinds;
    return std::vector<uint32_t>(kinds.end() - static_cast<long>(n), kinds.end());
  }
};

// working_directory stays unset, so a relative path would resolve against the test process's
// current directory.
VornGlobalArgs at(const fs::path& path) {
  VornGlobalArgs global;
  global.repository_path = VornString::from_path(path);
  global.local_only = true;
  global.offline = true;
  return global;
}

VornArray<VornString> strings(std::vector<std::string> items) {
  std::vector<VornString> out;
  for (auto& s : items) out.push_back(VornString::from_bytes(s));
  return VornArray<VornString>::from_vec(std::move(out));
}

class CommandFrame : public ::testing::Test {
 protected:
  test_support::TempDir root_;
  // Declared after root_, which its initializer reads. Members are destroyed in reverse, so the
  // override ends before the directory it names is removed.
  test_support::EnvOverride global_{"VORN_GLOBAL_PATH", (root_ / "global").string()};
};

// Covers both kinds because the dot-directory check comes before the point where write and read
// calls part, and both must end there alike.
TEST_F(CommandFrame, AFolderWithoutDotDirectoryIsNotFoundForReadAndWriteCalls) {
  const fs::path folder = root_ / "plain";
  fs::create_directories(folder);
  struct Case {
    const char* name;
    bool write;
  };
  for (const Case c : {Case{"gc (write)", true}, Case{"verify_fragment (read)", false}}) {
    Seen seen;
    int32_t code = 0;
    if (c.write) {
      code = vorn::repository::gc_blocking(at(folder), {}, seen.callback());
    } else {
      vorn::repository::VornRepositoryVerifyFragmentArgs args;
      args.hash = VornString::from_bytes("00");
      code = vorn::repository::verify_fragment_blocking(at(folder), std::move(args), seen.callback());
    }
    EXPECT_EQ(code, 89) << c.name;
    EXPECT_EQ(seen.completed_code, 89) << c.name;
    EXPECT_EQ(seen.completed_message, "Repository not found: " + folder.string()) << c.name;
    // Only the tail is compared, since other events may precede the completion.
    EXPECT_EQ(seen.tail(2), (std::vector<uint32_t>{event::VornEventIndex::Complete, event::VornEventIndex::StreamEnd}))
        << c.name;
  }
}

TEST_F(CommandFrame, AFailedDotDirectoryLookupAnswersFourWithOnlyTheClosingEvent) {
  // The hook is a plain function pointer, so the lambda cannot capture; it returns the root's text
  // as the error.
  vorn::call::testing::set_dot_dir_lookup(
      [](const fs::path& root) -> std::expected<fs::path, std::string> { return std::unexpected(root.string()); });
  Seen seen;
  const int32_t code = vorn::repository::gc_blocking(at(root_.path()), {}, seen.callback());
  // Restored before the expectations, as the hook is process-wide and would otherwise reach later
  // tests.
  vorn::call::testing::set_dot_dir_lookup(nullptr);
  EXPECT_EQ(code, 4);
  // Compares the whole list, not its tail, so a completion event ahead of the closing one fails
  // the test.
  EXPECT_EQ(seen.kinds, std::vector<uint32_t>{event::VornEventIndex::StreamEnd});
}

TEST_F(CommandFrame, TheRepositoryPathIsMadeAbsoluteAndWrittenBack) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string path;
    std::string working_directory;
    std::string expected;
  };
  // The last two rows show that an absolute path ignores the working directory, and that ".." may
  // climb out of it: "/work/base" with "../repo" gives "/work/repo".
  const Case cases[] = {
      {"", "", cwd},
      {".", "", cwd},
      {"sub/repo", "/work/base", "/work/base/sub/repo"},
      {"sub/./repo/", "", cwd + "/sub/repo"},
      {"/abs/x/../y", "/work/base", "/abs/y"},
      {"../repo", "/work/base", "/work/repo"},
  };
  for (const Case& c : cases) {
    VornGlobalArgs global;
    global.repository_path = VornString::from_bytes(c.path);
    global.working_directory = VornString::from_bytes(c.working_directory);
    const fs::path resolved = vorn::call::resolve_repository_path(global);
    EXPECT_EQ(resolved.string(), c.expected) << "'" << c.path << "' in '" << c.working_directory << "'";
    // The text written back must equal the returned path, as the context carries the former and
    // the frame opens the latter.
    EXPECT_EQ(global.repository_path.to_string(), c.expected) << c.path;
  }
}

TEST_F(CommandFrame, AnEmptyCommandIdGetsAFreshUuidAndAGivenOneStays) {
  auto first = vorn::call::setup_execution(VornGlobalArgs{}, std::nullopt);
  auto second = vorn::call::setup_execution(VornGlobalArgs{}, std::nullopt);
  const std::string a = first->global_args.command_id.to_string();
  const std::string b = second->global_args.command_id.to_string();
  EXPECT_EQ(a.size(), 36u);
  // The groups of a UUID have 8, 4, 4, 4 and 12 digits, so index 14 (8 + 1 + 4 + 1) starts the
  // third group, whose first digit is the version.
  EXPECT_EQ(a[14], '4') << a;  // version 4
  EXPECT_NE(a, b);
  // The dispatcher has to carry the generated id, not the empty one passed in.
  EXPECT_EQ(first->dispatcher.command_id(), a);
  VornGlobalArgs named;
  named.command_id = VornString::from_bytes("checkpoint-17");
  EXPECT_EQ(vorn::call::setup_execution(std::move(named), std::nullopt)->global_args.command_id.to_string(),
            "checkpoint-17");
}

TEST_F(CommandFrame, PathMessagesMismatchRepeatsAndInvalidPaths) {
  vorn_base::testing::LogCapture logs;
  // Opened wide so that the warning reaches the capture whatever filter was set before.
  vorn_base::log::set_filter(vorn_base::log::Level::Trace);
  auto uneven = vorn::call::path_messages("link", strings({"a", "b"}), strings({"one"}));
  ASSERT_OK(uneven);
  EXPECT_TRUE(uneven->empty());
  bool logged = false;
  // Searched rather than taken by position, since other code may log at this level too.
  for (const auto& r : logs.records()) {
    if (r.message == "link_paths length (2) does not match link_messages length (1), ignoring per-link messages") {
      logged = r.level == vorn_base::log::Level::Warn && r.target == "vorn::util";
    }
  }
  EXPECT_TRUE(logged);

  // Both spellings normalize to "x/y", so one entry remains, with the later message.
  auto repeated = vorn::call::path_messages("layer", strings({"./x/y", "x/y"}), strings({"first", "second"}));
  ASSERT_OK(repeated);
  EXPECT_EQ(*repeated, (std::map<std::string, std::string>{{"x/y", "second"}}));

  // The valid first entry does not rescue the call: the second climbs out of the repository and
  // the whole result is an error.
  auto invalid = vorn::call::path_messages("link", strings({"ok", "../outside"}), strings({"m", "n"}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(vorn_base::error::result_code(invalid.error()), 4);
}

TEST_F(CommandFrame, ConvertUserPathsStopsAtTheFirstInvalidEntry) {
  const fs::path tree = root_ / "tree";
  auto none = vorn::call::convert_user_paths(tree, VornArray<VornString>());
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // The tree is never created on disk, so conversion has to work without the entries existing.
  auto converted = vorn::call::convert_user_paths(tree, strings({(tree / "a/b").string(), (tree / "c/./d").string()}));
  ASSERT_OK(converted);
  ASSERT_EQ(converted->size(), 2u);
  EXPECT_EQ((*converted)[0].as_str(), "a/b");
  EXPECT_EQ((*converted)[1].as_str(), "c/d");
  // The second entry lies outside the root and the third in the dot directory. The call stops at
  // the first bad one, so only the failure is checked, not which entry caused it.
  EXPECT_FALSE(vorn::call::convert_user_paths(
      tree, strings({(tree / "a").string(), "/elsewhere/x", (tree / ".vorn/config.toml").string()})));
}

// An internal error has no kind with a code of its own, so its detail carries -1.
boost::asio::awaitable<VornErrorDetail> failing_internally(vorn::repository::VornRepositoryFlushArgs) {
  co_return vorn::call::detail_of(vorn_revision::repository::error::RepositoryError::internal("broken on purpose"));
}

// Matches the Command signature, so run_blocking can take it as a function pointer.
boost::asio::awaitable<int32_t> internal_command(VornGlobalArgs global, vorn::repository::VornRepositoryFlushArgs args,
                                                 vorn::call::Callback callback) {
  auto running = vorn::call::no_repository_call<vorn::repository::VornRepositoryFlushArgs>(
      "test::internal", std::move(global), args, std::move(callback), failing_internally);
  co_return co_await std::move(running);
}

// The body returns its error instead of throwing, so -1 arrives through a regular completion event
// with the message, followed by the closing event.
TEST_F(CommandFrame, AnErrorWithoutAKindAnswersMinusOne) {
  Seen seen;
  const int32_t code = vorn::call::run_blocking<vorn::repository::VornRepositoryFlushArgs>(
      internal_command, VornGlobalArgs{}, {}, seen.callback());
  EXPECT_EQ(code, -1);
  EXPECT_EQ(seen.completed_code, -1);
  EXPECT_EQ(seen.completed_message, "broken on purpose");
  EXPECT_EQ(seen.tail(2), (std::vector<uint32_t>{event::VornEventIndex::Complete, event::VornEventIndex::StreamEnd}));
}

}  // namespace
