// Test helpers for merges: a working tree with a repository context over
// in-memory stores, States holding a few text files, and the change records
// a three-way diff would produce between them.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-revision/src/change/change.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-storage/src/local/mutable_store/store.h"
#include "vorn-storage/src/store_access.h"
#include "vorn-storage/src/write.h"

namespace vorn_revision::merge::test_support {

namespace stdfs = std::filesystem;
using change::FileAction;
using change::NodeChange;
using change::NodeChangeState;
using node::NodeFlags;
using state::SharedContext;
using state::SharedState;
using state::State;
using util::path::RelativePath;

inline std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// path -> content; a missing path is a file the version does not hold.
using Files = std::map<std::string, std::string>;

struct Version {
  SharedState state;
  std::map<std::string, uint32_t> ids;  // every file and directory by path
};

class MergeRepository {
 public:
  explicit MergeRepository(bool write_token = true) {
    stdfs::create_directories(tree / ".vorn");
    immutable = vorn_revision::testing::memory_immutable_store();
    auto opened = state::test_support::block_on(vorn_storage::local::mutable_store::LocalMutableStore::new_claimed(
        std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
    mutable_store = opened->first;
    partition.bytes.fill(3);
    auto made = repository::context::RepositoryContext::new_with_state(
        repository::context::ContextPaths{tree.path(), tree / ".vorn"}, immutable, mutable_store, partition, {},
        repository::context::RemoteState::no_remote(), nullptr,
        repository::context::RepositoryContext::default_filesystem(tree.path()));
    if (write_token) {
      made = std::move(made).with_write_token(repository::write_token::RepositoryWriteToken::without_guard());
    }
    context = std::make_shared<const repository::context::RepositoryContext>(std::move(made));
  }

  // A stored State with the files; every file of one path keeps its identity
  // across versions (its address context), as one file's revisions do. A
  // file named in `same_file_as` takes the identity of that other path (a
  // moved file).
  Version version(const Files& files, const std::map<std::string, std::string>& same_file_as = {}) {
    Version out{State::new_empty(), {{"", 0}}};
    auto ensure_dir = [&](const std::string& path, auto& self) -> uint32_t {
      if (auto found = out.ids.find(path); found != out.ids.end()) return found->second;
      const stdfs::path p(path);
      const uint32_t parent = self(p.parent_path().string(), self);
      return out.ids[path] = state::test_support::add(out.state, context, parent, p.filename().string(), 0);
    };
    for (const auto& [path, content] : files) {
      const stdfs::path p(path);
      const uint32_t parent = ensure_dir(p.parent_path().string(), ensure_dir);
      const uint32_t id = state::test_support::add(out.state, context, parent, p.filename().string(), NodeFlags::File);
      out.ids[path] = id;
      auto identity = same_file_as.find(path);
      const auto address = store(identity == same_file_as.end() ? path : identity->second, content);
      state::test_support::rewrite_node(out.state, context, id, [&](node::Node& n) {
        n.address = address;
        n.size = content.size();
      });
    }
    auto reloaded = state::test_support::reloaded(out.state, context);
    out.state = reloaded;
    return out;
  }

  // One side of a change: the node at `path` in the version, or no node.
  NodeChangeState side(const Version& v, const std::string& path) const {
    auto found = v.ids.find(path);
    if (found == v.ids.end()) return NodeChangeState::invalid(context, v.state, RelativePath::from_str(path));
    auto record = state::test_support::block_on(v.state->node(context, found->second));
    EXPECT_TRUE(record);
    NodeChangeState s{.mapping = {context, v.state, RelativePath::from_str(path), found->second},
                      .flags = record->flags,
                      .address = record->address,
                      .mode = record->mode};
    return s;
  }

  // A Move of the node at `from_path` to the node at `to_path`.
  NodeChange move(const Version& from, const std::string& from_path, const Version& to,
                  const std::string& to_path) const {
    NodeChange c;
    c.from = side(from, from_path);
    c.to = side(to, to_path);
    c.action = FileAction::Move;
    c.flags = c.from.differs_from(c.to) ? change::Flags::Modify : change::Flags::None;
    return c;
  }

  // The change of one path from `from` to `to`: Add, Delete or Keep.
  NodeChange change(const Version& from, const Version& to, const std::string& path) const {
    NodeChange c;
    c.from = side(from, path);
    c.to = side(to, path);
    c.action = !c.from.has_node() ? FileAction::Add : !c.to.has_node() ? FileAction::Delete : FileAction::Keep;
    c.flags = c.from.differs_from(c.to) ? change::Flags::Modify : change::Flags::None;
    return c;
  }

  ::test_support::TempDir tree;
  std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable;
  std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store;
  vorn_base::types::Partition partition;
  SharedContext context;

 private:
  vorn_base::types::Address store(const std::string& path, const std::string& content) {
    const stdfs::path scratch = blobs / "blob";
    write_text(scratch, content);
    vorn_base::types::Context id;
    id.bytes.fill(static_cast<uint8_t>(std::hash<std::string>{}(path) | 0x80));
    auto written = vorn_revision::testing::run_command(vorn_storage::write::write_from_file(
        vorn_storage::write::WriteOptions{}, vorn_storage::content::ContentSource::file(scratch),
        vorn_storage::store_access::store_access(immutable), id, partition, nullptr, {}));
    EXPECT_TRUE(written);
    return written->address;
  }

  ::test_support::TempDir blobs;
};

}  // namespace vorn_revision::merge::test_support
