/*
 * Drives the two checks against real repositories in temporary folders and compares the answer
 * text and the emitted events with exact expectations. A test body is a coroutine that builds a
 * State by hand, anchors it and runs the check; the fixture opens the repository around it, turns
 * chosen events into short lines, and flushes before returning. The repository outlives a single
 * run, so a test can write in one run, alter files on disk, and check in the next. The remote test
 * uses a fake remote instead, and the last test repeats a name clash in a child process to observe
 * its standard input and output.
 */
#include "vorn-revision/src/repository/verify.h"

#include <fcntl.h>
#include <unistd.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/fake_revision_remote.h"
#include "tests/support/env_override.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/repository/create.h"
#include "vorn-revision/src/repository/open.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::repository::verify {
namespace {

namespace stdfs = std::filesystem;
using context::SharedContext;
using node::NodeFlags;
using state::SharedState;
using state::State;
using vorn_base::types::Hash;

using Body = std::function<boost::asio::awaitable<std::string>(SharedContext)>;

// Fragment and remote lines carry the error text in brackets, so "fragment [] matches 1" means a
// check that reported no error. Events other than these four kinds are not recorded.
struct VerifyOutcome {
  std::string result;               // what the body answered
  std::vector<std::string> events;  // "begin 0", "end <hash>", "fragment <error>", "remote <message>"
};

// A node as staging would write it; its name hash is the hash of `hashed_as`.
boost::asio::awaitable<uint32_t> add(SharedContext context, SharedState state, uint32_t parent, std::string name,
                                     uint16_t flags, std::string hashed_as = "") {
  node::Node n;
  n.flags = flags;
  // Passing a different `hashed_as` plants a name hash that disagrees with the stored name; left
  // empty, the hash is the correct one.
  n.name_hash = vorn_storage::hash::hash_string(hashed_as.empty() ? name : hashed_as);
  auto adding = state->node_add(context, name, n, parent);
  auto added = co_await std::move(adding);
  // A failed add is folded into NO_NODE instead of an error text, so a body that depends on a
  // particular id has to compare it itself.
  co_return added ? *added : node::NO_NODE;
}

// Replaces the whole flags field instead of adding bits, so the node ends with exactly `flags`.
// Answers empty text on success, which callers test with `empty()`.
boost::asio::awaitable<std::string> set_flags(SharedContext context, SharedState state, uint32_t id, uint16_t flags) {
  auto updating = state->node_update(context, id, [flags](node::Node& n) { n.flags = flags; });
  auto updated = co_await std::move(updating);
  co_return updated ? "" : updated.error().to_string();
}

// Writes the State and anchors it as the current (or staged) one.
boost::asio::awaitable<std::string> anchor(SharedContext context, SharedState state, bool staged) {
  // The State has to be written first, because the anchor stores the hash that serializing
  // returns. The answer is empty on success; otherwise its prefix tells whether writing or
  // anchoring failed.
  auto writing = state->serialize(context);
  auto written = co_await std::move(writing);
  if (!written) co_return "serialize: " + written.error().to_string();
  if (staged) {
    auto storing = instance::store_staged_anchor(context, *written);
    auto stored = co_await std::move(storing);
    if (!stored) co_return "anchor: " + stored.error().to_string();
  } else {
    auto storing = instance::store_current_anchor(context, *written);
    auto stored = co_await std::move(storing);
    if (!stored) co_return "anchor: " + stored.error().to_string();
  }
  co_return "";
}

// Turns the outcome into text so that a body can return it directly or join it with further
// findings. The path argument stays unset.
boost::asio::awaitable<std::string> run_verify(SharedContext context, bool heal) {
  auto checking = verify(context, std::nullopt, heal);
  auto checked = co_await std::move(checking);
  co_return checked ? "ok" : checked.error().to_string();
}

class Verify : public ::testing::Test {
 public:
  // The members are initialized before this body runs, so VORN_GLOBAL_PATH already points into the
  // temporary folder when the repository is created.
  Verify() {
    tree = root / "tree";
    stdfs::create_directories(tree);
    interface::VornGlobalArgs args;
    args.offline = true;
    auto created = testing::run_command_with(
        std::move(args), create::create_with_metadata(tree, create::CreateOptions{}, std::nullopt, "probe"));
    EXPECT_TRUE(created) << created.error().to_string();
  }

  // Static, so that the child process test can use it without a fixture, which would create a
  // repository of its own. The parameters are taken by value because a coroutine keeps them in its
  // frame, while references could dangle once it is suspended.
  static boost::asio::awaitable<std::string> opened(stdfs::path tree, bool write, Body body) {
    std::optional<write_token::RepositoryWriteToken> token;
    // The token is acquired before opening and handed over to it. A read-only run passes an empty
    // optional, which is how the tests reach the case where a repaired State is not stored.
    if (write) {
      auto acquiring = write_token::RepositoryWriteToken::acquire(tree);
      token = co_await std::move(acquiring);
    }
    auto opening =
        open::load_and_connect_with_token(std::move(token), tree, write ? open::Access::Write : open::Access::Read);
    auto context = co_await std::move(opening);
    if (!context) co_return "open: " + context.error().to_string();
    // A coroutine made from a lambda reaches its captures through the closure object, which lives
    // inside `body`. Since `body` is held in this frame until the end, the captures stay valid
    // while the coroutine runs.
    auto running = body(*context);
    std::string answer = co_await std::move(running);
    // Flushes before the next run opens the repository again or a test searches its files on disk.
    // The flush result is dropped, so the body's answer is returned in either case.
    auto flushing = (*context)->flush(true);
    (void)co_await std::move(flushing);
    co_return answer;
  }

  VerifyOutcome run(Body body, bool write = true) {
    // Shared ownership keeps the list alive for as long as the dispatcher's handler holds it, even
    // past this call. The mutex covers events delivered from another thread.
    auto events = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    auto dispatcher = relay::EventDispatcher::make([events](const event::VornEvent& e) {
      std::string line;
      if (auto p = e.get_if<146>()) line = "begin " + std::to_string(p->f0);
      if (auto p = e.get_if<147>()) line = "end " + p->f0.to_string();
      if (auto p = e.get_if<148>()) line = "fragment [" + p->f8.to_string() + "] matches " + std::to_string(p->f6);
      if (auto p = e.get_if<150>()) line = "remote [" + p->f4.to_string() + "]";
      // An event of any other kind leaves the line empty and is dropped, so tests can compare the
      // complete list without naming unrelated events.
      if (line.empty()) return;
      std::lock_guard lock(events->first);
      events->second.push_back(std::move(line));
    });
    interface::VornGlobalArgs args;
    args.offline = true;
    // With this flag a fragment is checked in the local store and answers with event 148; without
    // it the remote would be asked and event 150 would follow.
    args.local_only = true;
    VerifyOutcome out;
    out.result =
        testing::run_command_with(std::move(args), opened(tree, write, std::move(body)), std::move(dispatcher));
    std::lock_guard lock(events->first);
    out.events = events->second;
    return out;
  }

  // Must stay declared before `global`, whose initializer builds its path from `root`; members are
  // initialized in declaration order.
  test_support::TempDir root;
  test_support::EnvOverride global{"VORN_GLOBAL_PATH", (root / "global").string()};
  stdfs::path tree;
};

// The text of an all-zero hash, 64 hexadecimal digits, which the end event shows when the check
// stored no new staged State.
const std::string kZero(64, '0');

TEST_F(Verify, LeftoverMarksInACommittedTreeAreReportedWithTheirPath) {
  struct Case {
    uint16_t flags;
    bool staged;
    std::string want;
  };
  // The first two rows anchor the marked tree as the current State, where a leftover mark is an
  // error. The last row anchors the same tree as staged, where the Staged mark is legitimate. The
  // hexadecimal number in each text is the node's whole flags value.
  const std::vector<Case> cases = {
      {NodeFlags::Staged, false, "Repository verification failed: Block 0 node 5 has staged flag: dir/f 0x10)"},
      {NodeFlags::StagedDelete, false, "Repository verification failed: Block 0 node 5 has deleted flag: dir/f 0x90)"},
      {NodeFlags::Staged, true, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto out = run([c](SharedContext context) -> boost::asio::awaitable<std::string> {
      auto state = State::new_empty();
      // Three files take ids 1 to 3, so "dir" becomes 4 and "f" becomes 5, the id written in the
      // expected texts. The nesting also makes the reported path "dir/f" instead of a bare name.
      for (const char* name : {"a", "b", "c"}) co_await add(context, state, 0, name, NodeFlags::File);
      const uint32_t dir = co_await add(context, state, 0, "dir", 0);
      const uint32_t f = co_await add(context, state, dir, "f", 0);
      // Stops early with a clear text if ids are handed out differently or an add failed, instead
      // of a puzzling mismatch in the message below.
      if (f != 5) co_return "unexpected node id " + std::to_string(f);
      auto flagged = co_await set_flags(context, state, f, c.flags);
      if (!flagged.empty()) co_return flagged;
      auto anchored = co_await anchor(context, state, c.staged);
      if (!anchored.empty()) co_return anchored;
      co_return co_await run_verify(context, false);
    });
    EXPECT_EQ(out.result, c.want);
    if (c.want == "ok") {
      EXPECT_EQ(out.events, (std::vector<std::string>{"begin 0", "end " + kZero}));
    } else {
      // A failed verification leaves the begin event without a matching end event.
      EXPECT_EQ(out.events, std::vector<std::string>{"begin 0"});
    }
  }
}

TEST_F(Verify, AWrongNameHashShowsBothHashes) {
  auto out = run([](SharedContext context) -> boost::asio::awaitable<std::string> {
    auto state = State::new_empty();
    co_await add(context, state, 0, "Right.txt", NodeFlags::File, "wrong.txt");
    auto anchored = co_await anchor(context, state, false);
    if (!anchored.empty()) co_return anchored;
    co_return co_await run_verify(context, false);
  });
  // The first number is the hash computed from the name, the second the one stored in the node.
  // Both are computed here with the same function, so the expectation holds no fixed hash values.
  const std::string want = fmt::format(
      "Repository verification failed: Block 0 node 1 has invalid name hash for name: Right.txt hash is {:x} found "
      "{:x}",
      vorn_storage::hash::hash_string("Right.txt"), vorn_storage::hash::hash_string("wrong.txt"));
  EXPECT_EQ(out.result, want);
}

TEST_F(Verify, ANameThatCannotBeReadFailsAsSuch) {
  auto out = run([](SharedContext context) -> boost::asio::awaitable<std::string> {
    auto state = State::new_empty();
    const uint32_t id = co_await add(context, state, 0, "Right.txt", NodeFlags::File);
    // The record names bytes past the end of its block's names.
    auto updating = state->node_update(context, id, [](node::Node& n) { n.name_offset = 4000; });
    auto updated = co_await std::move(updating);
    if (!updated) co_return updated.error().to_string();
    auto anchored = co_await anchor(context, state, false);
    if (!anchored.empty()) co_return anchored;
    auto checking = verify(context, std::nullopt, false);
    auto checked = co_await std::move(checking);
    // The debug text is joined on because the added context, "Failed to get node name", is looked
    // for separately from the plain error text.
    co_return checked ? "ok" : checked.error().to_string() + " | " + checked.error().debug_string();
  });
  // `rfind` with position 0 can match only at the start, so this is a prefix test. Length 9 is
  // that of "Right.txt"; the table size that follows is left open.
  EXPECT_EQ(out.result.rfind("invalid arguments: node name offset 4000 + length 9 exceeds name table size ", 0), 0u)
      << out.result;
  EXPECT_NE(out.result.find("Failed to get node name"), std::string::npos) << out.result;
  EXPECT_EQ(out.events, std::vector<std::string>{"begin 0"});
}

// Builds two files with the same name in one folder, staged, and answers the check's result
// followed by the flags of the lower and the higher id.
boost::asio::awaitable<std::string> twins(SharedContext context, bool heal) {
  auto state = State::new_empty();
  const uint32_t d = co_await add(context, state, 0, "docs", 0);
  const uint32_t first = co_await add(context, state, d, "report.txt", NodeFlags::File);
  const uint32_t second = co_await add(context, state, d, "report.txt", NodeFlags::File);
  auto anchored = co_await anchor(context, state, true);
  if (!anchored.empty()) co_return anchored;
  auto result = co_await run_verify(context, heal);
  // Reads the State back through the anchors, because healing stores a new State; the `state`
  // object built above would not show what was stored.
  auto loading = State::deserialize_current_and_staged(context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return "reload: " + loaded.error().to_string();
  auto staged = std::get<1>(*loaded);
  auto a = co_await staged->node(context, first);
  auto b = co_await staged->node(context, second);
  // 0xffff stands for a node that could not be read, so such a failure shows up in the comparison
  // instead of dereferencing an empty result.
  co_return fmt::format("{} {:#x} {:#x}", result, a ? a->flags : 0xffff, b ? b->flags : 0xffff);
}

TEST_F(Verify, IdenticalTwinsAreHealedIntoANewStagedState) {
  auto healed = run([](SharedContext context) { return twins(context, true); });
  // The lower id keeps its plain File flag, 0x1. The value 0x99 contains that same bit and the
  // 0x90 that a StagedDelete mark shows in the leftover marks test.
  EXPECT_EQ(healed.result, "ok 0x1 0x99");  // the higher id's deletion is staged
  ASSERT_EQ(healed.events.size(), 2u);
  EXPECT_EQ(healed.events[0], "begin 0");
  EXPECT_NE(healed.events[1], "end " + kZero);
  // The end event names the staged State now stored.
  auto stored = run([](SharedContext context) -> boost::asio::awaitable<std::string> {
    auto loading = instance::load_staged_revision(context);
    auto loaded = co_await std::move(loading);
    co_return loaded&&* loaded ? "end " + (*loaded)->to_string() : "none";
  });
  EXPECT_EQ(stored.result, healed.events[1]);

  // Opened without the write token, nothing is stored and the end event carries zeros.
  auto setup = run([](SharedContext context) -> boost::asio::awaitable<std::string> {
    auto state = State::new_empty();
    co_await add(context, state, 0, "same", NodeFlags::File);
    co_await add(context, state, 0, "same", NodeFlags::File);
    co_return co_await anchor(context, state, true);
  });
  ASSERT_EQ(setup.result, "");
  // Healing is requested here as well; only the missing write token differs from the first run.
  auto read_only = run([](SharedContext context) { return run_verify(context, true); }, false);
  EXPECT_EQ(read_only.result, "ok");
  EXPECT_EQ(read_only.events, (std::vector<std::string>{"begin 0", "end " + kZero}));
}

TEST_F(Verify, ACaseClashFailsAndLeavesTheStateUnchanged) {
  vorn_base::testing::LogCapture logs;
  auto out = run([](SharedContext context) -> boost::asio::awaitable<std::string> {
    // Ids follow the order of adding: "Readme.md" is 1, "README.md" 2, and the two "same" files 3
    // and 4. The log texts expected below depend on this order.
    auto state = State::new_empty();
    co_await add(context, state, 0, "Readme.md", NodeFlags::File);
    co_await add(context, state, 0, "README.md", NodeFlags::File);
    co_await add(context, state, 0, "same", NodeFlags::File);
    co_await add(context, state, 0, "same", NodeFlags::File);
    auto anchored = co_await anchor(context, state, true);
    if (!anchored.empty()) co_return anchored;
    auto result = co_await run_verify(context, true);
    auto loading = instance::load_staged_revision(context);
    auto loaded = co_await std::move(loading);
    // Compares the anchor on record with the revision written before the check. The mergeable
    // twins must not lead to a new staged State when the clash makes the whole check fail; an
    // anchor that cannot be loaded also counts as changed.
    co_return result + (loaded && *loaded && **loaded == state->revision() ? " unchanged" : " changed");
  });
  const auto context_at = out.result.find("Nodes have same name with only case variations");
  const auto clash_at = out.result.find("Name case clash");
  ASSERT_NE(context_at, std::string::npos) << out.result;
  ASSERT_NE(clash_at, std::string::npos) << out.result;
  // The outer context has to come before the cause in the error text.
  EXPECT_LT(context_at, clash_at) << out.result;
  EXPECT_NE(out.result.find(" unchanged"), std::string::npos) << out.result;
  EXPECT_EQ(out.events, std::vector<std::string>{"begin 0"});
  // The twins ahead of the clash in the folder's chain are settled first.
  std::vector<std::string> listed;
  for (const auto& r : logs.records())
    if (r.level == vorn_base::log::Level::Error && r.target == "vorn_revision::state" &&
        (r.message.starts_with("Node differ only by case:") || r.message.starts_with("Multiple nodes")))
      listed.push_back(r.message);
  // The higher id is listed first in both messages. For the twins, option 2 is node 3, so the
  // lower id is kept, just as in the healing test.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "Multiple nodes have identical name, unifying by selecting option 2:\n1) same (node 4)\n2) "
                        "same (node 3)",
                        "Node differ only by case:\n1) README.md (node 2)\n2) Readme.md (node 1)"}));
}

TEST_F(Verify, AFragmentIsCheckedInTheLocalStore) {
  // Bytes no compressor shrinks, so that they lie on disk as written.
  std::string payload(4096, '\0');
  // The seed is fixed, so each test run writes the same bytes. Each step takes the top 8 bits of a
  // 64-bit product that wraps around, which is well defined for unsigned numbers.
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  for (auto& c : payload) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(seed >> 56);
  }
  const std::string marker = payload.substr(1000, 64);
  Hash hash;
  // Capturing by reference is fine here because `run` returns only after the command has finished;
  // `hash` is filled for the checks that follow.
  auto written = run([&](SharedContext context) -> boost::asio::awaitable<std::string> {
    auto writing = immutable::write(context, vorn_base::types::Context::zero(),
                                    vorn_base::types::Bytes::copy_from(std::span<const uint8_t>(
                                        reinterpret_cast<const uint8_t*>(payload.data()), payload.size())),
                                    immutable::write_options_from_repository(*context));
    auto done = co_await std::move(writing);
    if (!done) co_return done.error().to_string();
    hash = done->hash;
    co_return "";
  });
  ASSERT_EQ(written.result, "");
  auto check = [&](std::string hash_text) {
    return run([hash_text](SharedContext context) -> boost::asio::awaitable<std::string> {
      auto checking = verify_fragment(context, VerifyFragmentArgs{.hash = hash_text});
      auto checked = co_await std::move(checking);
      co_return checked ? "ok" : checked.error().to_string();
    });
  };
  // Empty text and text that is not hexadecimal are both refused as addresses, and here the call
  // itself fails.
  EXPECT_EQ(check("").result, "Invalid address");
  EXPECT_EQ(check("zz").result, "Invalid address");
  auto sound = check(hash.to_string());
  EXPECT_EQ(sound.result, "ok");
  // No context is given, which means the zero context, the same one the content was written with.
  EXPECT_EQ(sound.events, std::vector<std::string>{"fragment [] matches 1"});

  // Damage the stored payload where it lies on disk.
  bool damaged = false;
  for (const auto& entry : stdfs::recursive_directory_iterator(tree / ".vorn")) {
    if (!entry.is_regular_file()) continue;
    std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    const size_t at = bytes.find(marker);
    if (at == std::string::npos) continue;
    // The iterators read through the stream buffer and do not set the stream's end-of-file state,
    // so the stream can still write. The seek is also needed because a file stream must be
    // repositioned between reading and writing.
    file.seekp(static_cast<std::streamoff>(at));
    file.write("Q", 1);
    damaged = true;
  }
  ASSERT_TRUE(damaged) << "the payload was not found on disk";
  auto corrupt = check(hash.to_string());
  // Damage is a finding, not a failure of the call: the result stays "ok" and only the event's
  // error text tells of it.
  EXPECT_EQ(corrupt.result, "ok");
  ASSERT_EQ(corrupt.events.size(), 1u);
  EXPECT_EQ(corrupt.events[0].find("fragment []"), std::string::npos) << corrupt.events[0];
}

// Without the local-only flag the fragment is asked of the remote, in a
// storage session named by the command, and its answer is the event.
TEST(VerifyRemote, AFragmentIsAskedOfTheRemoteInTheCommandsSession) {
  struct Row {
    std::optional<quorrel_fakes::ProtocolFailure> failure;
    std::string result;
    std::string event;
  };
  // Unlike a damaged fragment in the local store, a failure from the remote shows up in both
  // places, the call's result and the event.
  const std::vector<Row> rows = {
      {std::nullopt, "ok", "remote []"},
      {quorrel_fakes::ProtocolFailure::NotFound, "Repository verification failed: Fragment not found",
       "remote [Fragment not found]"},
  };
  for (const auto& row : rows) {
    auto remote = std::make_shared<quorrel_fakes::FakeRevisionRemote>();
    vorn_base::types::Partition id;
    id.bytes.fill(7);
    auto connected = testing::run_command(
        remote->connect(protocol::ConnectRequest{.remote_url = "vorns://fake/r", .partition = id}));
    auto context = testing::memory_context(nullptr, context::RemoteState::from_result(std::move(connected)));
    // Set after connecting, so that the failure meets the session call of the check and not the
    // connection itself.
    if (row.failure) remote->fail_next_session_calls(*row.failure);
    auto events = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    auto dispatcher = relay::EventDispatcher::make([events](const event::VornEvent& e) {
      if (auto p = e.get_if<150>()) {
        std::lock_guard lock(events->first);
        events->second.push_back("remote [" + p->f4.to_string() + "]");
      }
    });
    interface::VornGlobalArgs args;
    args.command_id = interface::VornString::from_bytes("verify-9");
    const std::string answer = testing::run_command_with(
        std::move(args),
        [](SharedContext c) -> boost::asio::awaitable<std::string> {
          // Sixty-four hexadecimal digits make a well-formed address; the fake's answer decides
          // the outcome, so no such content has to be stored.
          auto checking = verify_fragment(c, VerifyFragmentArgs{.hash = std::string(64, 'a')});
          auto checked = co_await std::move(checking);
          co_return checked ? "ok" : checked.error().to_string();
        }(context),
        std::move(dispatcher));
    EXPECT_EQ(answer, row.result);
    std::lock_guard lock(events->first);
    EXPECT_EQ(events->second, std::vector<std::string>{row.event});
    // Exactly one session is opened, named after the command id, and this holds for the failing
    // row too.
    EXPECT_EQ(remote->session_names(), std::vector<std::string>{"verify-9"}) << row.result;
  }
}

// A content larger than one fragment: the check reads every leaf under its
// list, names the damaged one with its pack file, and within a run reads an
// intact leaf shared by two contents once.
TEST_F(Verify, EveryFragmentUnderAListIsChecked) {
  // Equal size and seed give equal bytes, so the parts can be repeated or kept distinct by the
  // seed alone.
  auto noise = [](size_t size, uint64_t seed) {
    std::string out(size, '\0');
    for (auto& c : out) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      c = static_cast<char>(seed >> 56);
    }
    return out;
  };
  // Both contents begin with the same 1,048,576 bytes and end with 524,288 bytes of their own, so
  // they have leaves in common but different root hashes.
  const std::string shared = noise(1 << 20, 7);
  const std::string first = shared + noise(1 << 19, 8);
  const std::string second = shared + noise(1 << 19, 9);
  std::vector<Hash> roots;
  auto written = run([&](SharedContext context) -> boost::asio::awaitable<std::string> {
    for (const std::string* content : {&first, &second}) {
      auto writing = immutable::write(context, vorn_base::types::Context::zero(),
                                      vorn_base::types::Bytes::copy_from(std::span<const uint8_t>(
                                          reinterpret_cast<const uint8_t*>(content->data()), content->size())),
                                      immutable::write_options_from_repository(*context));
      auto done = co_await std::move(writing);
      if (!done) co_return done.error().to_string();
      roots.push_back(done->hash);
    }
    co_return "";
  });
  ASSERT_EQ(written.result, "");
  ASSERT_EQ(roots.size(), 2u);
  auto check_both = [&] {
    return run([&](SharedContext context) -> boost::asio::awaitable<std::string> {
      // One run spans both checks, so the second can skip what the first found intact. It ends
      // with the body, and the next call of `check_both` starts with an empty record; otherwise
      // the damage done in between could be skipped over.
      const FragmentCheckRun run;
      std::string answers;
      for (const Hash& root : roots) {
        auto checking = verify_fragment(context, VerifyFragmentArgs{.hash = root.to_string()});
        auto checked = co_await std::move(checking);
        answers += checked ? "ok " : checked.error().to_string() + " ";
      }
      co_return answers;
    });
  };
  {
    // The capture is confined to this block, so the messages counted are those of the first,
    // undamaged pass.
    vorn_base::testing::LogCapture logs;
    auto sound = check_both();
    EXPECT_EQ(sound.result, "ok ok ");
    EXPECT_EQ(sound.events, (std::vector<std::string>{"fragment [] matches 1", "fragment [] matches 1"}));
    std::vector<std::string> counts;
    // Cuts out the text from " under " up to the first comma, leaving the numbers of each message.
    for (const auto& r : logs.records())
      if (r.target == "vorn_revision::repository::verify" && r.message.starts_with("Checked "))
        counts.push_back(r.message.substr(0, r.message.find(" under ")) + r.message.substr(r.message.find(", ")));
    ASSERT_EQ(counts.size(), 2u);
    // The second content's shared leaves were read by the first check.
    EXPECT_EQ(counts[1].find(", 0 found intact"), std::string::npos) << counts[1];
  }

  // Damage a leaf of the shared part where it lies in its pack file.
  const std::string marker = shared.substr(600000, 64);
  stdfs::path pack;
  for (const auto& entry : stdfs::recursive_directory_iterator(tree / ".vorn")) {
    // Only files directly inside a folder named "pack" are considered, since the expected error
    // names the pack file.
    if (!entry.is_regular_file() || entry.path().parent_path().filename() != "pack") continue;
    std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    const size_t at = bytes.find(marker);
    if (at == std::string::npos) continue;
    file.seekp(static_cast<std::streamoff>(at));
    // XOR with a value other than zero changes the byte whatever it was, so the leaf can no longer
    // match its hash.
    file.put(static_cast<char>(bytes[at] ^ 0x5a));
    pack = entry.path();
  }
  ASSERT_FALSE(pack.empty()) << "the leaf was not found on disk";
  auto damaged = check_both();
  EXPECT_EQ(damaged.result, "ok ok ");
  ASSERT_EQ(damaged.events.size(), 2u);
  // A damaged fragment is never taken as checked: both contents name it.
  for (const std::string& event : damaged.events) {
    // The first "fragment [" is added by `run`; the second "fragment " begins the error text
    // itself, which names the damaged fragment.
    EXPECT_TRUE(event.starts_with("fragment [fragment ")) << event;
    EXPECT_NE(event.find(": hash mismatch: expected "), std::string::npos) << event;
    EXPECT_NE(event.find("(pack file " + pack.string() + ")]"), std::string::npos) << event;
  }
}

// The case check in a process whose standard input is open and never
// written: it neither waits for an answer nor prints anything.
constexpr const char* kTreeVar = "VORN_VERIFY_CHILD_TREE";

// The DISABLED_ prefix keeps it out of ordinary test runs; the parent test enables it by flag and
// passes the tree in the environment variable.
TEST(VerifyChild, DISABLED_Run) {
  const char* tree = std::getenv(kTreeVar);
  ASSERT_NE(tree, nullptr) << "runs only as the child of VerifyProcess";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // With the write end still open, a read from standard input would block instead of seeing end of
  // file, so a prompt would hang the child. `dup2` returns the new descriptor, hence the
  // comparison with 0.
  ASSERT_EQ(::dup2(fds[0], 0), 0);  // the write end stays open and silent
  interface::VornGlobalArgs args;
  args.offline = true;
  auto result = testing::run_command_with(
      std::move(args), Verify::opened(tree, true, [](SharedContext context) -> boost::asio::awaitable<std::string> {
        auto state = State::new_empty();
        co_await add(context, state, 0, "Readme.md", NodeFlags::File);
        co_await add(context, state, 0, "README.md", NodeFlags::File);
        auto anchored = co_await anchor(context, state, true);
        if (!anchored.empty()) co_return anchored;
        co_return co_await run_verify(context, true);
      }));
  // The answer goes to a file beside the tree because the parent inspects the child's standard
  // output, which must stay free of such text.
  std::ofstream(stdfs::path(tree).parent_path() / "child.report") << result;
}

TEST(VerifyProcess, ACaseClashNeitherBlocksNorPrints) {
  test_support::TempDir root;
  // Both variables are set in this process before the child is started, which is how the child
  // learns the global folder and the tree.
  test_support::EnvOverride env;
  env.set("VORN_GLOBAL_PATH", (root / "global").string());
  const stdfs::path tree = root / "tree";
  stdfs::create_directories(tree);
  {
    interface::VornGlobalArgs args;
    args.offline = true;
    auto created = testing::run_command_with(
        std::move(args), create::create_with_metadata(tree, create::CreateOptions{}, std::nullopt, "probe"));
    ASSERT_TRUE(created) << created.error().to_string();
  }
  env.set(kTreeVar, tree.string());
  // On Linux this path leads to the running test binary, so the child is the same program limited
  // by the filter to one test.
  auto child = test_support::run_process({"/proc/self/exe", "--gtest_filter=VerifyChild.DISABLED_Run",
                                          "--gtest_also_run_disabled_tests", "--gtest_brief=1"});
  // A child waiting for an answer on its silent standard input would show up as a timeout here.
  ASSERT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  EXPECT_EQ(child.out.find("Select which name"), std::string::npos) << child.out;
  EXPECT_EQ(child.out.find("Node differ"), std::string::npos) << child.out;
  std::ifstream report(root / "child.report");
  const std::string text((std::istreambuf_iterator<char>(report)), {});
  // Shows that the child really reached the clash; the checks for missing output would also pass
  // for a child that failed earlier.
  EXPECT_NE(text.find("Name case clash"), std::string::npos) << text;
}

}  // namespace
}  // namespace vorn_revision::repository::verify
