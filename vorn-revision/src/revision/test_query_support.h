// Test helpers for the query commands: a repository with a working tree
// path, real key/value records and a write token, revisions built State by
// State, and the events a command sent, in order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/file/stage.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_revision::testing {

// Everything a command sent, in order, each event copied out by its tag.
struct SentEvents {
  // Held by take, clear and sent, so events may arrive on another thread while a test asks for the
  // tags. Reading the vectors directly bypasses it, so do that after the command has finished.
  std::mutex mu;
  // Gets one entry per event, including kinds that have no vector below. The other vectors keep
  // the order within their own kind, so order across kinds can be checked here alone.
  std::vector<uint32_t> tags;
  std::vector<event::VornRevisionHistoryEntryEventData> entries;
  std::vector<event::VornEvent166Data> begins;
  std::vector<event::VornMetadataEventData> metadata;
  std::vector<event::VornRevisionInfoEventData> infos;
  std::vector<event::VornRevisionInfoDeltaEventData> deltas;
  std::vector<event::VornFileInfoEventData> file_infos;
  std::vector<event::VornFileObliterateEventData> obliterations;
  std::vector<std::string> written;

  // An event holds a single alternative, so at most one of the get_if tests matches. A new kind
  // needs its vector, a line here and a line in clear.
  void take(const event::VornEvent& e) {
    std::lock_guard lock(mu);
    tags.push_back(e.index());
    if (auto p = e.get_if<167>()) entries.push_back(*p);
    if (auto p = e.get_if<166>()) begins.push_back(*p);
    if (auto p = e.get_if<3>()) metadata.push_back(*p);
    if (auto p = e.get_if<162>()) infos.push_back(*p);
    if (auto p = e.get_if<163>()) deltas.push_back(*p);
    if (auto p = e.get_if<80>()) file_infos.push_back(*p);
    if (auto p = e.get_if<85>()) obliterations.push_back(*p);
    if (auto p = e.get_if<84>()) written.emplace_back(p->f0.to_string());
  }
  void clear() {
    std::lock_guard lock(mu);
    tags.clear();
    entries.clear();
    begins.clear();
    metadata.clear();
    infos.clear();
    deltas.clear();
    file_infos.clear();
    obliterations.clear();
    written.clear();
  }
  // The tags a command sent itself: no completion, stream end or log event.
  std::vector<uint32_t> sent() {
    std::lock_guard lock(mu);
    std::vector<uint32_t> out;
    for (uint32_t t : tags)
      if (t != event::VornEventIndex::Complete && t != event::VornEventIndex::StreamEnd &&
          t != event::VornEventIndex::Log)
        out.push_back(t);
    return out;
  }
};

// The helpers share one store, context and event record within a test. GoogleTest builds a fresh
// fixture object for each test, so revisions, anchors and the anchored_ flag do not carry over.
class QueryRepository : public ::testing::Test {
 public:
  QueryRepository() {
    namespace stdfs = std::filesystem;
    stdfs::create_directories(dir / ".vorn");
    immutable = memory_immutable_store();
    auto opened = block_on(vorn_storage::local::mutable_store::LocalMutableStore::new_claimed(
        std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
    // Fixed fill bytes keep the partition and instance ids nonzero and the same from run to run.
    vorn_base::types::Partition partition;
    partition.bytes.fill(3);
    std::array<uint8_t, 16> instance{};
    instance.fill(5);
    using repository::context::ContextPaths;
    using repository::context::RepositoryContext;
    context = std::make_shared<const RepositoryContext>(
        RepositoryContext::new_with_state(ContextPaths{dir.path(), dir / ".vorn"}, immutable, opened->first, partition,
                                          instance, repository::context::RemoteState::no_remote(), nullptr,
                                          RepositoryContext::default_filesystem(dir.path()))
            .with_write_token(repository::write_token::RepositoryWriteToken::without_guard()));
  }

  // Runs a command body and returns its result while its events are recorded in events. Records
  // add up over calls, so a test that looks at one command calls events.clear() first. The
  // callback captures this, so the fixture must outlive the dispatcher.
  template <class T>
  T run(boost::asio::awaitable<T> body, interface::VornGlobalArgs args = {}) {
    return run_command_with(std::move(args), std::move(body),
                            relay::EventDispatcher::make([this](const event::VornEvent& e) { events.take(e); }));
  }

  vorn_base::types::Hash store_metadata(const metadata::Metadata& m) {
    auto written = block_on(metadata::Metadata::serialize(m, context));
    EXPECT_TRUE(written) << written.error().to_string();
    return *written;
  }

  // A revision record: number, parents and metadata (none when absent).
  vorn_base::types::Hash revision(uint64_t number, vorn_base::types::Hash parent,
                                  const std::optional<metadata::Metadata>& meta,
                                  vorn_base::types::Hash other = vorn_base::types::Hash::zero()) {
    auto state = state::State::new_empty();
    state->set_revision_number(number);
    state->set_parent_self(parent);
    state->set_parent_other(other);
    // Without meta the state keeps the metadata hash that new_empty gave it.
    if (meta) state->set_metadata_hash(store_metadata(*meta));
    auto written = block_on(state->serialize(context));
    EXPECT_TRUE(written) << written.error().to_string();
    return *written;
  }

  // The timestamp also goes into the message: commit_metadata(2, b) says "revision 2", so
  // different timestamps give different metadata.
  static metadata::Metadata commit_metadata(uint64_t timestamp, vorn_base::types::Context branch) {
    metadata::Metadata m;
    EXPECT_TRUE(m.set_u64("timestamp", timestamp));
    EXPECT_TRUE(m.set_branch(branch));
    EXPECT_TRUE(m.set_string("message", "revision " + std::to_string(timestamp)));
    return m;
  }

  void set_current(vorn_base::types::Hash revision, vorn_base::types::Context branch) {
    EXPECT_TRUE(block_on(instance::store_current_anchor_branch(context, branch)));
    EXPECT_TRUE(block_on(instance::store_current_anchor(context, revision)));
  }

  void write_text(const std::string& relative, std::string_view text) {
    const auto path = dir / relative;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is flushed before a
    // following stage_all reads the tree.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read_text(const std::filesystem::path& path) {
    // Binary mode keeps line endings as they are. A file that cannot be opened gives an empty
    // string, just as an empty file does.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Stages the whole working tree as a checkpoint does.
  void stage_all() {
    auto staged = run(file::stage::run_file_stage(context, file::stage::checkpoint_stage_args(dir.path())));
    // ASSERT_TRUE returns without a value, so stage_all has to be void. It leaves this function
    // only; the caller carries on.
    ASSERT_TRUE(staged) << staged.error().to_string();
  }
  // Stages and commits the whole working tree on `branch`; the new revision.
  vorn_base::types::Hash commit_all(vorn_base::types::Context branch) {
    // The first call anchors the instance at the zero revision of branch, replacing what an
    // earlier set_current stored. Later calls skip this and do not look at branch, so they build
    // on the anchor as it then stands.
    if (!anchored_) {
      set_current(vorn_base::types::Hash::zero(), branch);
      anchored_ = true;
    }
    stage_all();
    commit::CommitOptions options;
    options.message = "checkpoint";
    auto committed = run(commit::commit_boxed(context, repository::write_token::RepositoryWriteToken::without_guard(),
                                              std::move(options)));
    EXPECT_TRUE(committed) << committed.error().to_string();
    // Zero stands for a failed commit; the EXPECT above has already marked the test as failed.
    return committed ? *committed : vorn_base::types::Hash::zero();
  }

  bool anchored_ = false;
  // Declared ahead of the stores and the context, so it is destroyed after them and the directory
  // outlasts them.
  test_support::TempDir dir;
  std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable;
  repository::context::SharedContext context;
  SentEvents events;
};

}  // namespace vorn_revision::testing
