// A small process the library's cross-process tests run: it takes locks,
// writes files atomically (and can be killed between the steps of a write),
// starts the runtimes and the I/O driver under the environment it was given,
// and exercises the allocator switch. It prints what it observed on standard
// output; standard error stays the library's.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mimalloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "vorn-base/src/allocator.h"
#include "vorn-base/src/allocator/tracking.h"
#include "vorn-base/src/fs/lock.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/runtime/budget.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/driver.h"
#include "vorn-io/src/pool.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/file/info.h"
#include "vorn-revision/src/file/obliterate.h"
#include "vorn-revision/src/file/stage.h"
#include "vorn-revision/src/file/write.h"
#include "vorn-revision/src/global.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/nametable.h"
#include "vorn-revision/src/node/block.h"
#include "vorn-revision/src/node/file_metadata.h"
#include "vorn-revision/src/repository/config.h"
#include "vorn-revision/src/repository/create.h"
#include "vorn-revision/src/repository/dot_dir.h"
#include "vorn-revision/src/repository/open.h"
#include "vorn-revision/src/revision.h"
#include "vorn-revision/src/revision/history.h"
#include "vorn-revision/src/revision/info.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/shared_store.h"
#include "vorn-revision/src/shared_store/registry.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-revision/src/util/config.h"
#include "vorn-revision/src/util/config/layer.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/local/immutable_store.h"
#include "vorn-storage/src/local/mutable_store/store.h"
#include "vorn-storage/src/store_access.h"
#include "vorn-storage/src/write.h"
#include "vorn/src/file/file.h"
#include "vorn/src/repository/repository.h"
#include "vorn/src/revision/revision.h"

namespace {

namespace fs = std::filesystem;
using vorn_base::testing::run_async;
using namespace std::chrono_literals;

// Writes text and newline in one call and keeps nothing in a stdio buffer, so a line that was
// printed is already with the reader even if the process then dies by SIGKILL.
void say(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

// --- stored trees ----------------------------------------------------------------

namespace tree {

namespace node = vorn_revision::node;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_revision::testing::block_on;

// Holds the claim on the store directory for as long as the command works with the store. The
// branch commands below do the opposite and give their claims up right after opening.
struct Opened {
  vorn_revision::repository::context::SharedContext context;
  std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> store;
  std::optional<vorn_storage::immutable_store::StoreGuard> claim;
};

// Prints the error itself and returns an empty optional, so callers just leave with status 1.
std::optional<Opened> open_store(const std::string& dir) {
  auto opened = block_on(vorn_storage::local::immutable_store::LocalImmutableStore::create_claimed(
      fs::path(dir), vorn_storage::local::immutable_store::ImmutableStoreOptions{}, true));
  if (!opened) {
    say("error " + opened.error().to_string());
    return std::nullopt;
  }
  Opened o;
  o.store = opened->first;
  // The claim has to be moved out of the result: left in the local pair, it would end when this
  // function returns.
  o.claim = std::move(opened->second);
  o.context = vorn_revision::testing::memory_context(o.store);
  return o;
}

// Takes a slot, stores the name in the block's name area and puts the node at the head of its
// parent's child chain. The returned slot number is the parent argument for nodes below it. Adding
// Docs (slot 1) and later run.sh (slot 4) to the root leaves root.child = 4, with Docs reached
// through the siblings.
uint32_t add(node::NodeBlock& block, uint32_t parent, std::string_view name, uint16_t flags, Address content,
             uint64_t size) {
  auto w = block.writer();
  const uint32_t id = *w.take_slot();
  node::Node& n = w.node(id);
  auto stored = w.node_name_store(name, 0, 0);
  n.name_offset = stored->first;
  n.name_length = stored->second;
  n.name_hash = vorn_storage::hash::hash_string(name);
  n.flags = flags;
  n.parent = parent;
  n.size = size;
  n.address = content;
  n.sibling = w.node(parent).child;  // newest first: the chain order differs from the name order
  // Must follow the line above: once child is overwritten, the old head of the chain is lost, and
  // with it the nodes added earlier.
  w.node(parent).child = id;
  return id;
}

// Hashes the directories of a one-block tree with the commit's rehash: the
// tree is copied into a fresh State, its directories staged as a commit
// leaves them, and each directory's digest, size and flags are written back.
bool rehash(node::NodeBlock& block, const vorn_revision::repository::context::SharedContext& context) {
  auto state = vorn_revision::state::State::new_empty();
  // Maps a slot in the block to the node's id in the State, because the State numbers its nodes on
  // its own. The root is 0 in both, which starts the map.
  std::map<uint32_t, uint32_t> in_state{{0, 0}};
  // Directories whose children are still to be copied. A directory is pushed after its own id is
  // in the map, so its children find their parent there, in whatever order the stack is emptied.
  std::vector<uint32_t> pending{0};
  while (!pending.empty()) {
    const uint32_t parent = pending.back();
    pending.pop_back();
    for (uint32_t id = block.node(parent).child; node::names_node(id); id = block.node(id).sibling) {
      std::vector<uint8_t> bytes;
      auto n = block.node_and_name_bytes(id, bytes);
      if (!n) return false;
      node::Node shape = *n;
      // The flag goes on a copy. The block's own directories get their flags at the end, from the
      // rehashed State.
      if (shape.is_directory()) shape.flags |= node::NodeFlags::Staged;
      node::Node fresh;
      fresh.flags = shape.flags;
      fresh.name_hash = shape.name_hash;
      auto added = block_on(state->node_add(context, std::string(bytes.begin(), bytes.end()), fresh, in_state[parent]));
      if (!added) return false;
      auto copied = block_on(state->node_update(context, *added, [&shape](node::Node& m) {
        m.flags = shape.flags;
        m.mode = shape.mode;
        m.address = shape.address;
        m.size = shape.size;
        // A link's child value is carried over as data. For other nodes child is a tree link in
        // the block's numbering and would point to the wrong node in the State, so it is left to
        // what node_add set up.
        if (shape.is_link()) m.child = shape.child;
      }));
      if (!copied) return false;
      in_state[id] = *added;
      if (shape.is_directory()) pending.push_back(id);
    }
  }
  // Starts at the root and must run after the whole tree has been copied, since a directory's
  // digest depends on what lies below it.
  if (!block_on(vorn_revision::commit::rehash_directory(context, state, 0))) return false;
  auto w = block.writer();
  // The map includes the root, so its digest is written back too. Files are skipped, as their
  // addresses came from the block in the first place. Just the hash part of the address is
  // replaced; its context stays.
  for (const auto& [id, mapped] : in_state) {
    auto hashed = block_on(state->node(context, mapped));
    if (!hashed) return false;
    if (!hashed->is_directory()) continue;
    node::Node& n = w.node(id);
    n.address.hash = hashed->address.hash;
    n.size = hashed->size;
    n.flags = hashed->flags;
  }
  w.mark_modified();
  return true;
}

// Lists the names in slot order, not in chain or name order, and starts at 1 because slot 0 is the
// nameless root. The tree made by write gives "Docs,A.txt,a.txt,run.sh,". Both processes print
// this line, so a test can compare what was written with what was loaded.
std::string names_of(const node::NodeBlock& block) {
  std::string out;
  auto r = block.reader();
  for (uint32_t slot = 1; slot < r.data().slots_used; ++slot) {
    auto area = r.names();
    const auto& n = r.node(slot);
    out += std::string(reinterpret_cast<const char*>(area.data()) + n.name_offset, n.name_length) + ",";
  }
  return out;
}

// Writes a small tree (its block, one file's metadata blob and file-metadata
// block) into the store directory and prints what a reader needs.
int write(const std::string& dir) {
  auto o = open_store(dir);
  if (!o) return 1;
  const auto options = vorn_revision::immutable::write_options_from_repository(*o->context);
  // One five-byte blob serves as the content of the three files below, which is why each of them
  // is added with size 5.
  auto content = block_on(vorn_revision::immutable::write(
      o->context, Context::zero(), Bytes::copy_from(std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}), options));
  if (!content) return say("error " + content.error().to_string()), 1;
  node::NodeBlock block = node::NodeBlock::new_zeroed();
  // Slot 0 is counted as used before the first add, which reserves it for the root; the first node
  // then gets slot 1.
  block.writer().data().slots_used = 1;
  // The order of these calls fixes the slots: Docs 1, A.txt 2, a.txt 3, run.sh 4. The reading
  // process relies on run.sh being 4, so a node added before it needs a change there as well.
  // A.txt and a.txt differ in case alone and must remain two nodes.
  const uint32_t docs = add(block, 0, "Docs", 0, Address{}, 0);
  add(block, docs, "A.txt", node::NodeFlags::File, *content, 5);
  add(block, docs, "a.txt", node::NodeFlags::File, *content, 5);
  const uint32_t tool = add(block, 0, "run.sh", node::NodeFlags::File, *content, 5);
  block.writer().node(tool).mode = 1;
  // Has to come before the block is written, because the digests are part of the block: both the
  // stored bytes and the root-hash line printed below depend on it.
  if (!rehash(block, o->context)) return say("error rehash"), 1;
  vorn_revision::metadata::Metadata m;
  (void)m.set_string("message", "first tree");
  (void)m.set_u64("timestamp", 1765843200);
  (void)m.set_bool("protect", true);
  auto meta = block_on(vorn_revision::metadata::Metadata::serialize(m, o->context));
  if (!meta) return say("error " + meta.error().to_string()), 1;
  auto files = node::NodeFileMetadataBlock::new_zeroed();
  // File metadata is kept in a block of its own under the same slot number as the node, so
  // run.sh's metadata sits at the slot returned by add.
  files.writer().node(tool).metadata = *meta;
  auto files_address = block_on(files.write(o->context));
  auto block_address = block_on(block.write(o->context));
  if (!files_address || !block_address) return say("error writing blocks"), 1;
  // The addresses are printed after the flush has succeeded, so a process that is handed them can
  // expect the data in the store directory.
  if (!block_on(o->store->flush(o->store, true))) return say("error flush"), 1;
  say("block " + block_address->to_string());
  say("file-metadata " + files_address->to_string());
  say("root-hash " + block.node(0).address.hash.to_string());
  say("root-size " + std::to_string(block.node(0).size));
  say("names " + names_of(block));
  return 0;
}

// Reads what `write` printed back, and hashes the loaded tree again.
int read(const std::string& dir, const std::string& block_text, const std::string& files_text) {
  auto o = open_store(dir);
  if (!o) return 1;
  auto block_address = Address::parse(block_text);
  auto files_address = Address::parse(files_text);
  if (!block_address || !files_address) return say("error address"), 1;
  // The name table starts out with the zero hash and is shared with the block. The names are read
  // by deserialize_nametable in a step of their own, which must come before names_of and rehash,
  // as both need the name bytes.
  auto names = std::make_shared<vorn_revision::nametable::NameTableSlot>(Hash::zero());
  auto block = block_on(node::NodeBlock::load(o->context, *block_address, names));
  if (!block) return say("error " + block.error().to_string()), 1;
  if (!block_on(block->deserialize_nametable(o->context))) return say("error names"), 1;
  auto files = block_on(node::NodeFileMetadataBlock::load(o->context, *files_address));
  if (!files) return say("error " + files.error().to_string()), 1;
  // The slot that run.sh received in write, where it is the fourth node added after the root.
  const uint32_t tool = 4;
  auto meta = block_on(vorn_revision::metadata::Metadata::deserialize(files->node(tool).metadata, o->context));
  if (!meta) return say("error " + meta.error().to_string()), 1;
  say("root-hash " + block->node(0).address.hash.to_string());
  say("root-size " + std::to_string(block->node(0).size));
  say("names " + names_of(*block));
  // A missing message prints "?" and a missing timestamp 0, so a lost field shows up as a wrong
  // line in the output and not as a failed command.
  say("message " + meta->get_string("message").value_or("?"));
  say("timestamp " + std::to_string(meta->get_timestamp().value_or(0)));
  // Runs after the stored root-hash has been printed, because it overwrites the digests in the
  // loaded block. Equal "root-hash" and "rehash" lines mean that this process computes the same
  // digest the writing process stored.
  if (!rehash(*block, o->context)) return say("error rehash"), 1;
  say("rehash " + block->node(0).address.hash.to_string());
  return 0;
}

}  // namespace tree

// --- branches: heads moved by several processes over one store directory ---------

namespace branches {

using vorn_base::types::Hash;
using vorn_revision::testing::block_on;
namespace branch = vorn_revision::branch;

// Holds no claim on the directories, in contrast to the tree commands' type of the same name, so
// an open repository here does not keep other processes out.
struct Opened {
  vorn_revision::repository::context::SharedContext context;
};

// Opens the immutable store first, because the mutable one is created on top of it. On failure the
// error is already printed and the optional is empty.
std::optional<Opened> open_repository(const std::string& dir) {
  auto immutable = block_on(vorn_storage::local::immutable_store::LocalImmutableStore::create_claimed(
      fs::path(dir) / "immutable", vorn_storage::local::immutable_store::ImmutableStoreOptions{}, true));
  if (!immutable) return say("error " + immutable.error().to_string()), std::nullopt;
  auto mutable_store = block_on(vorn_storage::local::mutable_store::create_claimed(
      fs::path(dir) / "mutable", immutable->first, vorn_storage::local::mutable_store::MutableStoreOptions{}));
  if (!mutable_store) return say("error " + mutable_store.error().to_string()), std::nullopt;
  // The opening claims end here: every later access takes the directory lock
  // for itself, so another process can move the head in between.
  immutable->second.reset();
  mutable_store->second.reset();
  // The same fixed id in each process: two probes on one directory have to mean the same
  // repository, or they would not see each other's branches.
  vorn_base::types::Partition repository_id;
  repository_id.bytes.fill(0x42);
  using vorn_revision::repository::context::RepositoryContext;
  // The context is put together by hand, not loaded from a repository's configuration. It has no
  // remote, and its write token is made without acquiring one, so several probes can be busy on
  // the directory at the same time.
  auto context =
      RepositoryContext::new_with_state(std::nullopt, immutable->first, mutable_store->first, repository_id, {},
                                        vorn_revision::repository::context::RemoteState::no_remote(), nullptr, nullptr)
          .with_write_token(vorn_revision::repository::write_token::RepositoryWriteToken::without_guard());
  return Opened{std::make_shared<const RepositoryContext>(std::move(context))};
}

// Flushes after failures too, then passes the command's own status on. A failed flush replaces it:
// a refused move that would exit 3 exits 1 if its flush fails.
int finish(const Opened& o, int code) {
  auto flushed = block_on(o.context->flush(true));
  if (!flushed) return say("error " + flushed.error().to_string()), 1;
  return code;
}

// The branch id is derived from the name. move and line derive it the same way, so a test can
// address the branch by name in another process without passing the printed id along.
int create(const std::string& dir, const std::string& name) {
  auto o = open_repository(dir);
  if (!o) return 1;
  auto id = block_on(branch::create(o->context, name, branch::fallback_id(name), {}, "", "probe", 1, false, false));
  if (!id) return say("error " + id.error().to_string()), finish(*o, 1);
  say("id " + id->to_string());
  return finish(*o, 0);
}

// Hands the library the head the caller expects along with the new one, so a test can offer an
// outdated expectation. Status 3 is a move the store refused, 2 a hash that does not parse, and 1
// a repository that could not be opened or flushed.
int move(const std::string& dir, const std::string& name, const std::string& expected, const std::string& next) {
  auto o = open_repository(dir);
  if (!o) return 1;
  auto from = Hash::parse(expected);
  auto to = Hash::parse(next);
  if (!from || !to) return say("error bad hash"), 2;
  auto moved = block_on(branch::store_latest(o->context, branch::fallback_id(name), *from, *to, false));
  if (!moved) {
    say("error " + moved.error().to_string());
    return finish(*o, 3);
  }
  say("stored");
  return finish(*o, 0);
}

// Writes `count` revisions on top of the branch's head, numbered on from it,
// and moves the head to the newest.
int line(const std::string& dir, const std::string& name, const std::string& count_text) {
  auto o = open_repository(dir);
  if (!o) return 1;
  const auto id = branch::fallback_id(name);
  auto head = block_on(branch::load_latest(o->context, id));
  if (!head) return say("error " + head.error().to_string()), finish(*o, 1);
  // Numbering goes on from the head's revision. A zero head means a branch without revisions:
  // there is no State to load, and counting starts from 0. With a head at 5 and a count of 3 the
  // new revisions are 6, 7 and 8; on an empty branch they are 1, 2 and 3.
  uint64_t number = 0;
  if (!head->is_zero()) {
    auto top = block_on(vorn_revision::state::State::deserialize(o->context, *head));
    if (!top) return say("error " + top.error().to_string()), finish(*o, 1);
    number = (*top)->revision_number();
  }
  // A revision's hash is known once it has been serialized, so the chain is written oldest first,
  // and each hash becomes the parent of the next State.
  Hash parent = *head;
  for (uint64_t i = 0, count = std::stoull(count_text); i < count; ++i) {
    auto state = vorn_revision::state::State::new_empty();
    state->set_revision_number(++number);
    state->set_parent_self(parent);
    auto written = block_on(state->serialize(o->context));
    if (!written) return say("error " + written.error().to_string()), finish(*o, 1);
    parent = *written;
  }
  // The head moves once, from the value read at the start to the newest revision, so the ones in
  // between are reachable through parents but are not heads themselves. A refused move exits 3, as
  // in move.
  auto moved = block_on(branch::store_latest(o->context, id, *head, parent, false));
  if (!moved) return say("error " + moved.error().to_string()), finish(*o, 3);
  say("head " + parent.to_string());
  return finish(*o, 0);
}

int resolve(const std::string& dir, const std::string& specifier) {
  auto o = open_repository(dir);
  if (!o) return 1;
  auto resolved = block_on(vorn_revision::revision::resolve(o->context, specifier, 0));
  if (!resolved) return say("error " + resolved.error().to_string()), 1;
  say("revision " + resolved->to_string());
  // The history is that of "main", at most 100 entries, whatever specifier was resolved. Nothing
  // was written, so this command ends without the flush the other branch commands do.
  auto history = block_on(branch::load_latest_history(o->context, branch::fallback_id("main"), 100));
  say("history " + std::to_string(history.size()));
  return 0;
}

}  // namespace branches

// Goes to standard error, so that a test reading standard output does not take it for an
// observation. Besides main, the repository commands return it for a flag they do not know.
int usage() {
  std::fputs("usage: vorn_probe <command> ...\n", stderr);
  return 2;
}

// --- creating and opening repositories ----------------------------------------------------

namespace repos {

namespace create = vorn_revision::repository::create;
namespace open = vorn_revision::repository::open;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;

// Runs the body as a library command with these global arguments; the
// repository-created events it sends are printed as "created <id> <name> <path>".
template <class T>
T run_command(VornGlobalArgs args, boost::asio::awaitable<T> body) {
  // Events of other kinds are dropped here without a trace.
  auto dispatcher = vorn_revision::relay::EventDispatcher::make([](const vorn_revision::event::VornEvent& e) {
    if (auto p = e.get_if<133>()) {
      say("created " + vorn_base::types::Context{p->f0.bytes}.to_string() + " " + p->f1.to_string() + " " +
          p->f2.to_string());
    }
  });
  auto context = vorn_revision::runtime::ExecutionContext::new_client(std::move(args), std::move(dispatcher));
  // Completes the dispatcher once the body has ended, while the command's context is still the
  // current one. It reports success whatever the body returned, since the body has already printed
  // its own error. The inner coroutine is a parameter and not a capture, so it lives in this
  // coroutine's frame and not in the lambda object.
  auto finishing = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<T> {
    T result = co_await std::move(inner);
    co_await vorn_revision::runtime::execution_context()->dispatcher.complete(
        vorn_revision::event::VornErrorDetail::success());
    co_return result;
  };
  // Makes the context current for as long as the wrapped body runs; execution_context() in the
  // wrapper above depends on it.
  auto scoped = vorn_base::runtime::VORN_CONTEXT.scope(std::shared_ptr<const vorn_base::runtime::ContextValue>(context),
                                                       finishing(std::move(body)));
  return std::move(*vorn_base::runtime::core_runtime().block_on(std::move(scoped)));
}

// repo-create <tree> <url text> [--offline] [--force] [--dry-run] [--memory] [--razu] [--identity=X] [--id=HEX]
// Runs the create command through the command API; prints its
// repository-created events, then "ok" or "error <text>".
int create_repo(int argc, char** argv) {
  VornGlobalArgs global;
  global.repository_path = VornString::from_bytes(argv[2]);
  vorn::repository::VornRepositoryCreateArgs args;
  args.repository_url = VornString::from_bytes(argv[3]);
  for (int i = 4; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--offline")
      global.offline = true;
    else if (flag == "--force")
      global.force = true;
    else if (flag == "--dry-run")
      global.dry_run = true;
    else if (flag == "--memory")
      global.memory_stores = true;
    else if (flag == "--razu")
      args.vfs = vorn::repository::VornVfsType::Razu;
    else if (flag.starts_with("--identity="))
      global.identity = VornString::from_bytes(flag.substr(11));
    else if (flag.starts_with("--id=")) {
      // Checked before the command starts, so a malformed id ends with status 2 and its own text
      // and is not mistaken for an error of the create command.
      if (!vorn_base::types::Context::parse(flag.substr(5))) return say("error bad id"), 2;
      args.id = VornString::from_bytes(flag.substr(5));
    } else {
      return usage();
    }
  }
  // Shared between this function and the callback, so that a copy of the callback still writes to
  // the string that is read after the command returns.
  auto message = std::make_shared<std::string>();
  vorn::call::Callback callback = [message](const vorn_revision::event::VornEvent& e) {
    if (auto p = e.get_if<133>()) {
      say("created " + vorn_base::types::Context{p->f0.bytes}.to_string() + " " + p->f1.to_string() + " " +
          p->f2.to_string());
    }
    // The completion event carries the error text, while the blocking call returns a bare number.
    // The text is kept here and printed if that number is not 0.
    if (auto done = e.get_if<vorn_revision::event::VornEventIndex::Complete>())
      *message = done->detail.message.to_string();
  };
  const int32_t code = vorn::repository::create_blocking(std::move(global), std::move(args), callback);
  if (code != 0) return say("error " + *message), 1;
  say("ok");
  return 0;
}

// repo-open <tree> <access 0|1|2> [--dry-run] [hold <marker> | check <marker>]
// With "hold": keeps the repository open until "<marker>.release" appears,
// writes the marker, then lets the repository go and prints "released".
// With "check": announces its process id in "<marker>.waiter" before opening
// and prints whether the marker existed once the open returned.
int open_repo(int argc, char** argv) {
  const fs::path tree = argv[2];
  const auto access = static_cast<open::Access>(std::atoi(argv[3]));
  VornGlobalArgs args;
  std::optional<fs::path> hold_marker;
  std::optional<fs::path> check_marker;
  for (int i = 4; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--dry-run")
      args.dry_run = true;
    else if (flag == "hold" && i + 1 < argc)
      hold_marker = argv[++i];
    else if (flag == "check" && i + 1 < argc)
      check_marker = argv[++i];
    else
      return usage();
  }
  if (check_marker) {
    const fs::path waiter = check_marker->string() + ".waiter";
    // Written under a second name and then renamed: whoever sees the ".waiter" file can read a
    // complete process id from it. It must happen before the open, because the open may block for
    // as long as another process holds the repository.
    std::ofstream(waiter.string() + ".part") << ::getpid() << '\n';
    fs::rename(waiter.string() + ".part", waiter);
  }
  using Shared = vorn_revision::repository::context::SharedContext;
  // The values are parameters, not captures, so the coroutine frame owns its copies across the
  // suspensions below.
  auto body = [](fs::path tree, open::Access access,
                 std::optional<fs::path> check_marker) -> boost::asio::awaitable<Shared> {
    // Stays empty unless write access was asked for. The other access values open the repository
    // without a token.
    std::optional<vorn_revision::repository::write_token::RepositoryWriteToken> token;
    if (access == open::Access::Write) {
      auto acquiring = vorn_revision::repository::write_token::RepositoryWriteToken::acquire(tree);
      token = co_await std::move(acquiring);
    }
    // For write access this line comes after the token has been acquired, so seeing "opening"
    // means that the wait for another writer is already over.
    say("opening");
    auto opening = open::load_and_connect_with_token(std::move(token), tree, access);
    auto opened = co_await std::move(opening);
    if (!opened) {
      say("error " + opened.error().to_string());
      co_return nullptr;
    }
    std::string line = "opened id=" + (*opened)->repository_id.to_string() +
                       " instance=" + vorn_revision::instance::InstanceId{(*opened)->instance_id}.to_string();
    // Looked at once the open has returned. A holder creates the marker before it lets the
    // repository go, so "marker=1" means this open waited for the holder, and "marker=0" that it
    // got in earlier.
    if (check_marker) line += std::string(" marker=") + (fs::exists(*check_marker) ? "1" : "0");
    auto anchor = vorn_revision::instance::load_current_anchor(*opened);
    auto current = co_await std::move(anchor);
    line += current ? " branch=" + current->second.to_string() : " branch=none";
    say(line);
    co_return *opened;
  };
  // The context is returned out of the coroutine so that the repository stays open after the
  // runtime has finished with it; the hold below depends on that.
  Shared opened = run_command(std::move(args), body(tree, access, check_marker));
  if (!opened) return 1;
  if (hold_marker) {
    // Tells the test, in one rename, that the repository is open and by whom;
    // then waits for "<marker>.release" before writing the marker and letting go.
    const fs::path held = hold_marker->string() + ".held";
    std::ofstream(held.string() + ".part") << ::getpid() << '\n';
    fs::rename(held.string() + ".part", held);
    say("holding");
    const fs::path release = hold_marker->string() + ".release";
    // Gives up after 120 seconds with status 3. The marker is then not written, although the
    // repository is let go when the function returns.
    if (!vorn_base::testing::eventually([&] { return fs::exists(release); }, std::chrono::seconds(120))) return 3;
    // The marker must be on disk before the context is reset. In the other order a waiting process
    // could get in and find no marker, and a correct wait would look like a missing one.
    std::ofstream(*hold_marker) << "released\n";
    opened.reset();
    say("released");
  }
  return 0;
}

}  // namespace repos

// --- the stage command ------------------------------------------------------------

namespace staging {

namespace open = vorn_revision::repository::open;
namespace file_stage = vorn_revision::file::stage;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::state::SharedContext;
using vorn_revision::state::SharedState;
using vorn_revision::state::State;
using Hash = vorn_base::types::Hash;

// Nine counters in field order, separated by commas and without names. The output of the command
// API further down uses this text too, so a change of format affects the tests of both.
std::string counts_text(const vorn_revision::event::VornFileStageCountData& d) {
  return std::to_string(d.f0) + "," + std::to_string(d.f1) + "," + std::to_string(d.f2) + "," + std::to_string(d.f3) +
         "," + std::to_string(d.f4) + "," + std::to_string(d.f5) + "," + std::to_string(d.f6) + "," +
         std::to_string(d.f7) + "," + std::to_string(d.f8);
}

// Prints the stage command's events, one line each.
void print_event(const vorn_revision::event::VornEvent& e) {
  namespace idx = vorn_revision::event::VornEventIndex;
  // An event holds one variant, so at most one of these tests succeeds and an event gives one line
  // or none. Kinds not listed here are silently dropped.
  if (auto p = e.get_if<idx::FileStageBegin>()) say("begin " + std::to_string(p->f0));
  if (auto p = e.get_if<idx::FileStageProgress>()) say("progress " + counts_text(*p));
  if (auto p = e.get_if<idx::FileStageCounts>()) say("counts " + counts_text(*p));
  if (auto p = e.get_if<idx::FileStageRevision>()) {
    say("revision " + vorn_base::types::Context{p->f0.bytes}.to_string() + " " + p->f1.to_string());
  }
  if (auto p = e.get_if<idx::FileStagePath>()) {
    say(std::string("file ") +
        std::string(
            vorn_revision::change::as_string_short(static_cast<vorn_revision::change::FileAction>(p->f2.value))) +
        " " + p->f1.to_string());
  }
  if (auto p = e.get_if<vorn_revision::event::VornEventIndex::PathIgnore>()) say("ignored " + p->f0.to_string());
}

// Works like the function of the same name for repositories, but with the stage command's printer.
// The anchors and commit-state commands run through it as well, to have an execution context.
template <class T>
T run_command(VornGlobalArgs args, boost::asio::awaitable<T> body) {
  auto dispatcher = vorn_revision::relay::EventDispatcher::make(print_event);
  auto context = vorn_revision::runtime::ExecutionContext::new_client(std::move(args), std::move(dispatcher));
  auto finishing = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<T> {
    T result = co_await std::move(inner);
    co_await vorn_revision::runtime::execution_context()->dispatcher.complete(
        vorn_revision::event::VornErrorDetail::success());
    co_return result;
  };
  auto scoped = vorn_base::runtime::VORN_CONTEXT.scope(std::shared_ptr<const vorn_base::runtime::ContextValue>(context),
                                                       finishing(std::move(body)));
  return std::move(*vorn_base::runtime::core_runtime().block_on(std::move(scoped)));
}

// Acquires the token before it opens, so it suspends while another writer is at work. A null
// context means that the error has been printed.
boost::asio::awaitable<SharedContext> open_for_writing(fs::path tree) {
  auto acquiring = vorn_revision::repository::write_token::RepositoryWriteToken::acquire(tree);
  auto token = co_await std::move(acquiring);
  auto opening = open::load_and_connect_with_token(std::move(token), tree, open::Access::Write);
  auto opened = co_await std::move(opening);
  if (!opened) {
    say("error " + opened.error().to_string());
    co_return nullptr;
  }
  co_return *opened;
}

// Takes the context by value, so the repository stays open until the flush has ended. A failed
// flush turns the given status into 1.
boost::asio::awaitable<int> flush_and(SharedContext context, int code) {
  auto flushing = context->flush(true);
  auto flushed = co_await std::move(flushing);
  if (!flushed) {
    say("error " + flushed.error().to_string());
    co_return 1;
  }
  co_return code;
}

// The command as the command API will call it: opened with the write token,
// under the command's execution context.
boost::asio::awaitable<int> stage_body(fs::path tree, file_stage::VornFileStageArgs args) {
  auto opening = open_for_writing(tree);
  SharedContext context = co_await std::move(opening);
  if (!context) co_return 1;
  auto staging = file_stage::run_file_stage(context, std::move(args));
  auto staged = co_await std::move(staging);
  if (!staged) {
    // A failed stage is flushed as well, and exits with 3 to set it apart from a repository that
    // could not be opened, which exits with 1.
    say("error " + staged.error().to_string());
    auto flushing = flush_and(context, 3);
    co_return co_await std::move(flushing);
  }
  say("result " + staged->to_string());
  auto flushing = flush_and(context, 0);
  co_return co_await std::move(flushing);
}

// stage <tree> [--dry-run] [--force] [--scan] [--case=N] [--checkpoint] [paths...]
int stage(int argc, char** argv) {
  const fs::path tree = argv[2];
  VornGlobalArgs global;
  file_stage::VornFileStageArgs args;
  bool checkpoint = false;
  // An argument that is not one of the listed flags is taken as a path, including a mistyped flag.
  // The 7 further down is the length of "--case=".
  for (int i = 3; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--dry-run")
      global.dry_run = true;
    else if (a == "--force")
      global.force = true;
    else if (a == "--scan")
      args.scan = true;
    else if (a.starts_with("--case="))
      args.case_change = static_cast<uint32_t>(std::atoi(argv[i] + 7));
    else if (a == "--checkpoint")
      checkpoint = true;
    else
      args.paths.emplace_back(a);
  }
  // Replaces the stage arguments as a whole, so paths, --scan and --case given along with
  // --checkpoint are lost, while --dry-run and --force, kept in the global arguments, still count.
  // The result is printed so a test can see what a checkpoint stages.
  if (checkpoint) {
    args = file_stage::checkpoint_stage_args(fs::absolute(tree));
    say("args " + args.paths.front() + " case=" + std::to_string(args.case_change) +
        " scan=" + (args.scan ? "true" : "false"));
  }
  return run_command(std::move(global), stage_body(tree, std::move(args)));
}

// The anchors as stored: "anchor-current <hash>", "anchor-staged <hash|none>",
// then "node <path> <flags hex|none>" in the staged (else current) State.
boost::asio::awaitable<int> anchors_body(fs::path tree, std::vector<std::string> paths) {
  // Opens for reading and without a token, so it does not have to acquire the write token just to
  // look.
  auto opening = open::load_and_connect_with_token(std::nullopt, tree, open::Access::Read);
  auto opened = co_await std::move(opening);
  if (!opened) {
    say("error " + opened.error().to_string());
    co_return 1;
  }
  SharedContext context = *opened;
  auto current_reading = vorn_revision::instance::load_current_anchor(context);
  auto current = co_await std::move(current_reading);
  // A missing current anchor is not an error: its two lines are left out and the command goes on.
  if (current) {
    say("anchor-current " + current->first.to_string());
    auto heading = vorn_revision::branch::load_latest(context, current->second);
    auto head = co_await std::move(heading);
    say("head " + (head ? head->to_string() : std::string("none")));
  }
  auto reading = vorn_revision::instance::load_staged_revision(context);
  auto staged = co_await std::move(reading);
  if (!staged) {
    say("error " + staged.error().to_string());
    co_return 1;
  }
  // The outer value says whether reading worked, the inner one whether something is staged, so
  // "none" is a normal answer here and a failed read has already returned.
  say(std::string("anchor-staged ") + (*staged ? (*staged)->to_string() : "none"));
  auto loading = State::deserialize_current_and_staged(context);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    say("error " + loaded.error().to_string());
    co_return 1;
  }
  // The tuple holds the current State first and the staged one second. The staged one wins if
  // there is one, as it shows the tree the way the next commit would see it.
  SharedState state = std::get<1>(*loaded) ? std::get<1>(*loaded) : std::get<0>(*loaded);
  for (const auto& p : paths) {
    auto finding = state->find_node_link(context, p);
    auto found = co_await std::move(finding);
    if (!found || found->node == vorn_revision::node::NO_NODE) {
      say("node " + p + " none");
      continue;
    }
    auto record_reading = state->node(context, found->node);
    auto record = co_await std::move(record_reading);
    char text[16];
    // Flags of 18 print as "0x12", while 0 prints as a plain "0", since the format adds the prefix
    // to non-zero values. A node that was found but cannot be read shows as 0xffff.
    std::snprintf(text, sizeof text, "%#x", record ? record->flags : 0xffff);
    say("node " + p + " " + text);
  }
  co_return 0;
}

// The tree on disk becomes the committed current State (revision 1), nothing staged.
boost::asio::awaitable<int> commit_state_body(fs::path tree) {
  auto opening = open_for_writing(tree);
  SharedContext context = co_await std::move(opening);
  if (!context) co_return 1;
  SharedState state = State::new_empty();
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
    // Leaves out the repository's own directory. The recursion has to be switched off before
    // moving on, or the iterator would still go down into it and list its contents.
    if (it->path().filename() == ".vorn") {
      it.disable_recursion_pending();
      continue;
    }
    paths.push_back(it->path());
  }
  // Sorting puts a directory before what it contains, as "a" comes before "a/b". The loop below
  // relies on this: it looks up the parent's id, which exists once the parent has been added.
  std::sort(paths.begin(), paths.end());
  // The tree itself stands for the root node, 0. The key is the path as given, so it must be
  // without a trailing slash: for "repo/x" the parent is "repo", which does not equal "repo/", and
  // the lookup would throw.
  std::map<fs::path, uint32_t> ids{{tree, 0}};
  for (const auto& p : paths) {
    const std::string name = p.filename().string();
    vorn_revision::node::Node n;
    n.name_hash = vorn_storage::hash::hash_string(name);
    const bool dir = fs::is_directory(p);
    if (!dir) {
      n.flags = vorn_revision::node::NodeFlags::File;
      // The content is stored before the node is added, because the node needs the resulting
      // address. Directories skip this and keep an empty address and size.
      auto writing = vorn_storage::write::write_from_file(
          vorn_storage::write::WriteOptions{}, vorn_storage::content::ContentSource::file(p),
          vorn_storage::store_access::store_access(context->immutable_store), {}, context->repository_id, nullptr, {});
      auto written = co_await std::move(writing);
      if (!written) {
        say("error writing " + p.string());
        co_return 1;
      }
      n.address = written->address;
      n.size = fs::file_size(p);
    }
    auto adding = state->node_add(context, name, n, ids.at(p.parent_path()));
    auto added = co_await std::move(adding);
    if (!added) {
      say("error " + added.error().to_string());
      co_return 1;
    }
    if (dir) ids[p] = *added;
  }
  state->set_revision_number(1);
  auto serializing = state->serialize(context);
  auto serialized = co_await std::move(serializing);
  if (!serialized) {
    say("error " + serialized.error().to_string());
    co_return 1;
  }
  // Done after the State has been serialized, so the anchor points to something that exists.
  // Removing the staged anchor completes the change: one left from earlier would still be
  // preferred by whoever reads the staged State first.
  auto anchoring = vorn_revision::instance::store_current_anchor(context, *serialized);
  auto anchored = co_await std::move(anchoring);
  auto unstaging = vorn_revision::instance::delete_staged_anchor(context);
  auto unstaged = co_await std::move(unstaging);
  if (!anchored || !unstaged) {
    say("error anchors");
    co_return 1;
  }
  say("committed " + serialized->to_string());
  auto flushing = flush_and(context, 0);
  co_return co_await std::move(flushing);
}

}  // namespace staging

// --- the commit command ----------------------------------------------------------------

namespace committing = vorn_revision::commit;

// Prints the four kinds of commit event a test reads and drops the rest. The count line holds ten
// numbers in field order.
void print_commit_event(const vorn_revision::event::VornEvent& e) {
  if (e.get_if<158>()) say("commit-begin");
  if (auto p = e.get_if<160>()) {
    say("commit-count " + std::to_string(p->f0) + "," + std::to_string(p->f1) + "," + std::to_string(p->f2) + "," +
        std::to_string(p->f3) + "," + std::to_string(p->f4) + "," + std::to_string(p->f5) + "," +
        std::to_string(p->f6) + "," + std::to_string(p->f7) + "," + std::to_string(p->f8) + "," +
        std::to_string(p->f9));
  }
  if (auto p = e.get_if<161>()) {
    say("committed " + p->f2.to_string() + " number=" + std::to_string(p->f3) + " parent=" + p->f4.to_string());
  }
  if (auto p = e.get_if<231>()) {
    say("commit-stats added=" + std::to_string(p->f0) + " modified=" + std::to_string(p->f1) +
        " deleted=" + std::to_string(p->f2));
  }
}

boost::asio::awaitable<int> commit_body(fs::path tree, committing::CommitOptions options) {
  auto acquiring = vorn_revision::repository::write_token::RepositoryWriteToken::acquire(tree);
  auto token = co_await std::move(acquiring);
  // The token is passed as a copy, since the commit below needs it again; the stage command, which
  // has no further use for it, moves it instead.
  auto opening = staging::open::load_and_connect_with_token(token, tree, staging::open::Access::Write);
  auto opened = co_await std::move(opening);
  if (!opened) {
    say("error " + opened.error().to_string());
    co_return 1;
  }
  staging::SharedContext context = *opened;
  auto running = committing::commit_boxed(context, token, std::move(options));
  auto ran = co_await std::move(running);
  if (!ran) {
    say("error " + ran.error().to_string());
    // Prints the numeric result code next to the text, because the process status is 3 for
    // whatever reason the commit failed.
    say("code " + std::to_string(committing::result_code(ran.error())));
    auto flushing = staging::flush_and(context, 3);
    co_return co_await std::move(flushing);
  }
  say("result " + ran->to_string());
  auto flushing = staging::flush_and(context, 0);
  co_return co_await std::move(flushing);
}

// commit <tree> [--dry-run] [--force] [--stats=N] [--layer=PATH] [message]
int commit(int argc, char** argv) {
  const fs::path tree = argv[2];
  vorn_revision::interface::VornGlobalArgs global;
  committing::CommitOptions options;
  // The message is the last argument that is not a known flag: with two of them, the first is
  // lost. Both --stats= and --layer= are 8 characters long, hence the two offsets of 8.
  for (int i = 3; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--dry-run")
      global.dry_run = true;
    else if (a == "--force")
      global.force = true;
    else if (a.starts_with("--stats="))
      global.progress_level = static_cast<uint32_t>(std::atoi(argv[i] + 8));
    else if (a.starts_with("--layer="))
      options.layer = std::string(a.substr(8));
    else
      options.message = std::string(a);
  }
  auto dispatcher = vorn_revision::relay::EventDispatcher::make(print_commit_event);
  auto context = vorn_revision::runtime::ExecutionContext::new_client(std::move(global), std::move(dispatcher));
  auto finishing = [](boost::asio::awaitable<int> inner) -> boost::asio::awaitable<int> {
    int result = co_await std::move(inner);
    co_await vorn_revision::runtime::execution_context()->dispatcher.complete(
        vorn_revision::event::VornErrorDetail::success());
    co_return result;
  };
  auto scoped = vorn_base::runtime::VORN_CONTEXT.scope(std::shared_ptr<const vorn_base::runtime::ContextValue>(context),
                                                       finishing(commit_body(tree, std::move(options))));
  return *vorn_base::runtime::core_runtime().block_on(std::move(scoped));
}

// No command adds a link, so a linked repository is built here: the files
// under <tree>/<mount> become a working State of the linked repository
// (staged as added), and a link node pinning it is staged at <mount>.
boost::asio::awaitable<int> link_add_body(fs::path tree, std::string mount, vorn_base::types::Partition linked_id) {
  namespace state = vorn_revision::state;
  namespace node = vorn_revision::node;
  auto acquiring = vorn_revision::repository::write_token::RepositoryWriteToken::acquire(tree);
  auto token = co_await std::move(acquiring);
  auto opening = staging::open::load_and_connect_with_token(token, tree, staging::open::Access::Write);
  auto opened = co_await std::move(opening);
  if (!opened) {
    say("error " + opened.error().to_string());
    co_return 1;
  }
  staging::SharedContext context = *opened;
  // The linked repository is reached through a context derived from the parent's. What is written
  // through it belongs to the linked id, so the linked files below use this one and the parent
  // State uses the original.
  auto deriving = context->to_link_context(linked_id);
  staging::SharedContext linked = co_await std::move(deriving);
  auto work = state::State::new_empty();
  // Takes regular files directly under the mount and ignores subdirectories. The nodes get a name
  // and flags but no content address or size. A failure in this half returns 2, one in the
  // parent's half 3, which tells a test where it stopped.
  for (const auto& entry : fs::directory_iterator(tree / mount)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    node::Node file;
    file.flags = node::NodeFlags::File;
    file.name_hash = vorn_storage::hash::hash_string(name);
    auto adding = work->node_add(linked, name, file, 0);
    auto added = co_await std::move(adding);
    if (!added) co_return 2;
    auto marking = work->node_mark(linked, *added, node::NodeFlags::StagedAdd, false);
    auto marked = co_await std::move(marking);
    if (!marked) co_return 2;
  }
  // Serializing gives the hash that the link will pin, so the linked State has to be complete,
  // with its files marked as added, before this point.
  auto pinning = work->serialize(linked);
  auto pin = co_await std::move(pinning);
  if (!pin) co_return 2;

  auto loading = state::State::deserialize_current_and_staged(context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return 3;
  auto [current, staged, anchor_branch] = std::move(*loaded);
  state::SharedState parent = staged ? staged : current;
  // A State built from the current one has to name that revision as its parent. One that was
  // already staged is extended as it is.
  if (!staged) parent->reparent_onto(current->revision());
  node::Node link;
  link.flags = node::NodeFlags::Link;
  link.name_hash = vorn_storage::hash::hash_string(mount);
  // The link's address has two parts: the context holds the 16 bytes of the linked repository's
  // id, and the hash set next holds the pinned State. Together they say which repository is
  // mounted and at which revision.
  std::memcpy(link.address.context.bytes.data(), linked_id.bytes.data(), 16);
  link.address.hash = *pin;
  auto linking = parent->node_add(context, mount, link, 0);
  auto linked_node = co_await std::move(linking);
  if (!linked_node) co_return 3;
  // Comes after node_add because the link's record refers to the node by its id.
  auto registering = parent->link_add(context, linked_id, vorn_base::types::Partition{}, *pin, *linked_node, 0);
  auto registered = co_await std::move(registering);
  if (!registered) co_return 3;
  auto marking = parent->node_mark(context, *linked_node, node::NodeFlags::StagedAdd, false);
  auto marked = co_await std::move(marking);
  if (!marked) co_return 3;
  auto writing = parent->serialize(context);
  auto written = co_await std::move(writing);
  if (!written) co_return 3;
  // The last change to the repository's state: until the anchor is stored, a failure above leaves
  // the previously staged State in force.
  auto anchoring = vorn_revision::instance::store_staged_anchor(context, *written);
  auto anchored = co_await std::move(anchoring);
  if (!anchored) co_return 3;
  say("linked " + pin->to_string());
  auto flushing = staging::flush_and(context, 0);
  co_return co_await std::move(flushing);
}

// link-add <tree> <mount> <32 hex digits of the linked repository>
int link_add(char** argv) {
  // The 32 hex digits are parsed as a Context, and its 16 bytes are then copied into a Partition.
  // Text that does not parse exits with 64 before a repository is touched.
  auto parsed = vorn_base::types::Context::parse(argv[4]);
  if (!parsed) return 64;
  vorn_base::types::Partition id;
  std::memcpy(id.bytes.data(), parsed->bytes.data(), 16);
  // The dispatcher gets no handler, so this command shows no library events and just prints its
  // own "linked" line.
  auto context = vorn_revision::runtime::ExecutionContext::new_client(
      vorn_revision::interface::VornGlobalArgs{}, vorn_revision::relay::EventDispatcher::make(std::nullopt));
  auto scoped = vorn_base::runtime::VORN_CONTEXT.scope(std::shared_ptr<const vorn_base::runtime::ContextValue>(context),
                                                       link_add_body(argv[2], argv[3], id));
  return *vorn_base::runtime::core_runtime().block_on(std::move(scoped));
}

// --- commands through the command API ------------------------------------------------------

namespace api {

using vorn_revision::interface::VornArray;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;

// One line per event: its variant and the fields a test reads.
void print_event(const vorn_revision::event::VornEvent& e) {
  namespace idx = vorn_revision::event::VornEventIndex;
  // A single chain, so an event prints exactly one line. The final branch prints the number of a
  // kind it does not know, which lets a test notice an event it did not expect and check the full
  // order.
  if (auto p = e.get_if<idx::Complete>()) {
    say("complete " + std::to_string(p->detail.code) + " " + p->detail.message.to_string());
  } else if (e.get_if<idx::StreamEnd>()) {
    say("closed");
  } else if (auto p = e.get_if<133>()) {
    say("created " + vorn_base::types::Context{p->f0.bytes}.to_string() + " " + p->f1.to_string() + " " +
        p->f2.to_string());
  } else if (auto p = e.get_if<idx::FileStageBegin>()) {
    say("stage-begin " + std::to_string(p->f0));
  } else if (auto p = e.get_if<idx::FileStageCounts>()) {
    say("stage-counts " + staging::counts_text(*p));
  } else if (auto p = e.get_if<idx::FileStageRevision>()) {
    say("staged " + vorn_base::types::Context{p->f0.bytes}.to_string() + " " + p->f1.to_string());
  } else if (auto p = e.get_if<161>()) {
    say("committed " + p->f2.to_string() + " number=" + std::to_string(p->f3));
  } else if (auto p = e.get_if<167>()) {
    say("entry " + p->f0.to_string() + " number=" + std::to_string(p->f1));
  } else if (auto p = e.get_if<162>()) {
    say("info " + p->f1.to_string() + " number=" + std::to_string(p->f2));
  } else if (auto p = e.get_if<163>()) {
    say("delta " + p->f0.to_string() + " action=" + std::to_string(p->f2.value));
  } else if (auto p = e.get_if<3>()) {
    say("metadata " + p->key.to_string());
  } else if (auto p = e.get_if<84>()) {
    say("written " + p->f0.to_string());
  } else if (auto p = e.get_if<178>()) {
    say("sync-target " + p->f6.to_string() + " number=" + std::to_string(p->f7));
  } else if (auto p = e.get_if<181>()) {
    std::string merged;
    // The suffix appears if at least one of the two numbers is not zero. One merged file without
    // conflicts adds " merge=1 conflict=0"; a plain sync adds nothing, and its line stays short.
    if (p->f3 != 0 || p->f4 != 0) merged = " merge=" + std::to_string(p->f3) + " conflict=" + std::to_string(p->f4);
    say("synced " + p->f1.to_string() + " number=" + std::to_string(p->f2) + merged);
  } else if (auto p = e.get_if<44>()) {
    say("merge-start " + p->f1.to_string() + " number=" + std::to_string(p->f2));
  } else if (auto p = e.get_if<45>()) {
    say("merge-end " + p->f1.to_string() + " conflict=" + std::to_string(p->f2));
  } else if (auto p = e.get_if<29>()) {
    say("merge-conflict " + p->f0.to_string());
  } else if (auto p = e.get_if<80>()) {
    // The event carries hash and context as separate fields. They are joined here to give the
    // address in the textual form that file::write and file::obliterate take as address=.
    const vorn_base::types::Address address{p->f2, vorn_base::types::Context{p->f1.bytes}};
    say("file-info " + p->f0.to_string() + " " + address.to_string() + " untracked=" + std::to_string(p->f7));
  } else if (auto p = e.get_if<85>()) {
    say("obliterated " + p->f0.to_string() + " removed=" + std::to_string(p->f1));
  } else {
    say("event " + std::to_string(e.index()));
  }
}

// Keeps the order of the items; an empty vector gives an empty array, which is what a command gets
// for a list that was not on the command line.
VornArray<VornString> strings(const std::vector<std::string>& items) {
  std::vector<VornString> out;
  for (const auto& s : items) out.push_back(VornString::from_bytes(s));
  return VornArray<VornString>::from_vec(std::move(out));
}

// cmd <command> <repository path> [--offline] [--local] [--remote] [--dry-run] [--force] [key=value | word ...]
//   repository::create   url= id= description= vfs=N shared=N shared-path=
//   repository::flush, repository::gc
//   repository::verify_state    path= heal
//   repository::verify_fragment hash= context= heal
//   file::stage          scan case=N <paths...>
//   revision::commit     message= link= layer= link-path= link-message= layer-path= layer-message=
//   revision::history    revision= branch= date=N length=N only-branch
//   revision::info       revision= delta metadata
//   file::info           revision= local filtered <paths...>
//   file::write          address= path= revision= output=
//   file::obliterate     address= path=
//   revision::sync       revision= view= root-file= tag= depth=N recursive reset forward
// Prints each event, then "code <result>", then "flushed <result>" of the
// repository flush that follows every other command. Log lines go to
// standard error.
int run(int argc, char** argv) {
  const std::string command = argv[2];
  // The library's log lines go to standard error, where a failing test shows them.
  vorn_base::log::set_filter(vorn_base::log::Level::Detail);
  vorn_base::log::set_sink(std::make_shared<const vorn_base::log::Sink>(
      [](vorn_base::log::Level, std::string_view target, std::string_view message) {
        std::string line = "log " + std::string(target) + ": " + std::string(message) + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
      }));
  VornGlobalArgs global;
  global.repository_path = VornString::from_bytes(argv[3]);
  std::map<std::string, std::vector<std::string>> values;
  std::vector<std::string> words;
  for (int i = 4; i < argc; ++i) {
    const std::string_view a = argv[i];
    // After the flags, an argument with "=" is stored under its key unless it starts with "/", so
    // an absolute path may contain that character but a relative one may not. What is left counts
    // as a word. A repeated key collects its values in the order given.
    if (a == "--offline")
      global.offline = true;
    else if (a == "--local")
      global.local_only = true;
    else if (a == "--remote")
      global.search_remote = true;
    else if (a == "--dry-run")
      global.dry_run = true;
    else if (a == "--force")
      global.force = true;
    else if (const size_t eq = a.find('='); eq != std::string_view::npos && !a.starts_with("/"))
      values[std::string(a.substr(0, eq))].emplace_back(a.substr(eq + 1));
    else
      words.emplace_back(a);
  }
  // Gives the last value of a key, or an empty string if it is absent. Numbers read through it
  // therefore become 0 when they are not given: an absent vfs= is the enumeration's value 0.
  auto text = [&](const std::string& key) { return values.count(key) ? values[key].back() : std::string(); };
  auto has = [&](const std::string& word) { return std::find(words.begin(), words.end(), word) != words.end(); };
  vorn::call::Callback callback = print_event;
  int32_t code = 0;
  if (command == "repository::create") {
    vorn::repository::VornRepositoryCreateArgs args;
    args.repository_url = VornString::from_bytes(text("url"));
    args.id = VornString::from_bytes(text("id"));
    args.description = VornString::from_bytes(text("description"));
    args.vfs = static_cast<vorn::repository::VornVfsType>(std::atoi(text("vfs").c_str()));
    args.use_shared_store = static_cast<vorn::repository::VornSharedStoreMode>(std::atoi(text("shared").c_str()));
    args.shared_store_path = VornString::from_bytes(text("shared-path"));
    code = vorn::repository::create_blocking(std::move(global), std::move(args), callback);
  } else if (command == "repository::flush") {
    code = vorn::repository::flush_blocking(std::move(global), {}, callback);
  } else if (command == "repository::gc") {
    code = vorn::repository::gc_blocking(std::move(global), {}, callback);
  } else if (command == "repository::verify_state") {
    vorn::repository::VornRepositoryVerifyStateArgs args;
    args.path = VornString::from_bytes(text("path"));
    args.heal = has("heal");
    code = vorn::repository::verify_state_blocking(std::move(global), std::move(args), callback);
  } else if (command == "repository::verify_fragment") {
    vorn::repository::VornRepositoryVerifyFragmentArgs args;
    args.hash = VornString::from_bytes(text("hash"));
    args.context = VornString::from_bytes(text("context"));
    args.heal = has("heal");
    code = vorn::repository::verify_fragment_blocking(std::move(global), std::move(args), callback);
  } else if (command == "file::stage") {
    vorn::file::VornFileStageArgs args;
    std::vector<std::string> paths;
    // The word "scan" is taken as the switch wherever it stands, and the remaining words are the
    // paths in their order. A file of that name has to be given another way, such as by its
    // absolute path.
    for (const auto& w : words) {
      if (w == "scan")
        args.scan = 1;
      else
        paths.push_back(w);
    }
    args.paths = strings(paths);
    args.case_change = static_cast<uint32_t>(std::atoi(text("case").c_str()));
    code = vorn::file::stage_blocking(std::move(global), std::move(args), callback);
  } else if (command == "revision::commit") {
    vorn::revision::VornRevisionCommitArgs args;
    args.message = VornString::from_bytes(text("message"));
    args.link = VornString::from_bytes(text("link"));
    args.layer = VornString::from_bytes(text("layer"));
    // These fields take every value of a repeated key, not just the last one. An absent key yields
    // an empty list. The order within each list is that of the command line.
    args.link_paths = strings(values["link-path"]);
    args.link_messages = strings(values["link-message"]);
    args.layer_paths = strings(values["layer-path"]);
    args.layer_messages = strings(values["layer-message"]);
    code = vorn::revision::commit_blocking(std::move(global), std::move(args), callback);
  } else if (command == "revision::history") {
    vorn::revision::VornRevisionHistoryArgs args;
    args.revision = VornString::from_bytes(text("revision"));
    args.branch = VornString::from_bytes(text("branch"));
    args.date = std::strtoull(text("date").c_str(), nullptr, 10);
    args.length = static_cast<uint32_t>(std::strtoul(text("length").c_str(), nullptr, 10));
    args.only_branch = has("only-branch");
    code = vorn::revision::history_blocking(std::move(global), std::move(args), callback);
  } else if (command == "revision::info") {
    vorn::revision::VornRevisionInfoArgs args;
    args.revision = VornString::from_bytes(text("revision"));
    args.delta = has("delta");
    args.metadata = has("metadata");
    code = vorn::revision::info_blocking(std::move(global), std::move(args), callback);
  } else if (command == "file::info") {
    vorn::file::VornFileInfoArgs args;
    std::vector<std::string> paths;
    // The two switches may stand anywhere among the paths and are filtered out of them here.
    for (const auto& w : words) {
      if (w == "local")
        args.local = 1;
      else if (w == "filtered")
        args.filtered = 1;
      else
        paths.push_back(w);
    }
    args.paths = strings(paths);
    args.revision = VornString::from_bytes(text("revision"));
    code = vorn::file::info_blocking(std::move(global), std::move(args), callback);
  } else if (command == "file::write") {
    vorn::file::VornFileWriteArgs args;
    args.address = VornString::from_bytes(text("address"));
    args.path = VornString::from_bytes(text("path"));
    args.revision = VornString::from_bytes(text("revision"));
    args.output = VornString::from_bytes(text("output"));
    code = vorn::file::write_blocking(std::move(global), std::move(args), callback);
  } else if (command == "file::obliterate") {
    vorn::file::VornFileObliterateArgs args;
    args.address = VornString::from_bytes(text("address"));
    args.path = VornString::from_bytes(text("path"));
    code = vorn::file::obliterate_blocking(std::move(global), std::move(args), callback);
  } else if (command == "revision::sync") {
    vorn::revision::VornRevisionSyncArgs args;
    args.revision = VornString::from_bytes(text("revision"));
    args.view = VornString::from_bytes(text("view"));
    args.root_files = strings(values["root-file"]);
    args.dependency_tags = strings(values["tag"]);
    args.dependency_depth_limit = static_cast<uint32_t>(std::strtoul(text("depth").c_str(), nullptr, 10));
    args.dependency_recursive = has("recursive");
    args.reset = has("reset");
    args.forward_changes = has("forward");
    code = vorn::revision::sync_blocking(std::move(global), std::move(args), callback);
  } else {
    // Leaves with status 2 without a "code" line and without the flush, as no command has run.
    say("unknown command " + command);
    return 2;
  }
  // The result is reported in this line and nowhere else: the process exits 0 for a command that
  // failed as well, so a test has to read it.
  say("code " + std::to_string(code));
  // The stores are flushed in the background after each command; a process
  // that ends right after must wait for that flush, as the application does.
  if (command != "repository::flush")
    say("flushed " + std::to_string(vorn::repository::flush_blocking(VornGlobalArgs{}, {}, std::nullopt)));
  return 0;
}

}  // namespace api

// --- the query and file commands ----------------------------------------------------

namespace queries {

namespace event = vorn_revision::event;
using staging::SharedContext;

// Unlike the printer of the command API, this one ignores kinds it does not know, and it prints
// more of a file-info event, such as whether the file is modified or missing.
void print_event(const event::VornEvent& e) {
  if (auto p = e.get_if<166>()) say("history-begin " + vorn_base::types::Context{p->f1.bytes}.to_string());
  if (auto p = e.get_if<167>()) say("entry " + p->f0.to_string() + " number=" + std::to_string(p->f1));
  if (auto p = e.get_if<162>()) say("info " + p->f1.to_string() + " number=" + std::to_string(p->f2));
  if (auto p = e.get_if<163>()) say("delta " + p->f0.to_string() + " action=" + std::to_string(p->f2.value));
  if (auto p = e.get_if<3>()) say("metadata " + p->key.to_string());
  if (auto p = e.get_if<84>()) say("written " + p->f0.to_string());
  if (auto p = e.get_if<80>()) {
    say("file-info " + p->f0.to_string() + " file=" + std::to_string(p->f3) + " modified=" + std::to_string(p->f5) +
        " missing=" + std::to_string(p->f6) + " untracked=" + std::to_string(p->f7) +
        " size=" + std::to_string(p->f10) + " local=" + std::to_string(p->f11));
  }
  if (auto p = e.get_if<85>()) say("obliterated " + p->f0.to_string() + " removed=" + std::to_string(p->f1));
}

// Opens the repository with its write token, runs the command and reports
// its result as "code N" (0 on success) with "error <text>" on failure.
template <class Run>
boost::asio::awaitable<int> body(fs::path tree, Run run) {
  // The token serves twice, for opening and as an argument of the command, so it is copied and not
  // moved. Queries that do not need it ignore it but still wait for it here.
  auto acquiring = vorn_revision::repository::write_token::RepositoryWriteToken::acquire(tree);
  auto token = co_await std::move(acquiring);
  auto opening = staging::open::load_and_connect_with_token(token, tree, staging::open::Access::Write);
  auto opened = co_await std::move(opening);
  if (!opened) {
    say("error " + opened.error().to_string());
    co_return 1;
  }
  auto running = run(*opened, token);
  const int32_t code = co_await std::move(running);
  say("code " + std::to_string(code));
  // The process status is just 0 or 3; the command's exact result is in the "code" line above. The
  // flush follows a failed command too.
  auto flushing = staging::flush_and(*opened, code == 0 ? 0 : 3);
  co_return co_await std::move(flushing);
}

// Prints the error and chooses the status. The callers work out the code with a conditional of
// their own, because error() must not be called on a result that holds a value.
template <class E>
int32_t reported(const std::expected<void, E>& result, int32_t code) {
  if (!result) say("error " + result.error().to_string());
  return result ? 0 : code;
}

// Just the length comes from the command line; the other options are fixed empty or zero values.
boost::asio::awaitable<int32_t> history(SharedContext context, uint32_t length) {
  namespace h = vorn_revision::revision::history;
  auto listing = h::history(context, h::HistoryOptions::from_interface("", "", 0, length, 0));
  auto listed = co_await std::move(listing);
  co_return reported(listed, listed ? 0 : h::result_code(listed.error()));
}

boost::asio::awaitable<int32_t> revision_info(SharedContext context, std::string specifier) {
  namespace ri = vorn_revision::revision::info;
  auto asking = ri::info(context, specifier, /*delta=*/true, /*metadata=*/false);
  auto asked = co_await std::move(asking);
  co_return reported(asked, asked ? 0 : ri::result_code(asked.error()));
}

boost::asio::awaitable<int32_t> file_write(SharedContext context, std::string path, std::string output,
                                           std::string specifier,
                                           vorn_revision::repository::write_token::RepositoryWriteToken token) {
  namespace w = vorn_revision::file::write;
  // Passes a pointer to the token. It stays valid because the token is a parameter of this
  // coroutine and lives in its frame until the write has been awaited.
  auto writing = w::write_file(context, std::move(path), std::move(output), std::move(specifier), &token);
  auto written = co_await std::move(writing);
  co_return reported(written, written ? 0 : w::result_code(written.error()));
}

// The paths are turned into relative ones before the call, with both the local and the filtered
// switch on, so the lines describe what is on disk.
boost::asio::awaitable<int32_t> file_info(SharedContext context, std::vector<std::string> paths) {
  namespace fi = vorn_revision::file::info;
  std::vector<vorn_revision::util::path::RelativePath> relative;
  for (const auto& p : paths) relative.push_back(vorn_revision::util::path::RelativePath::from_str(p));
  auto asking = fi::info(context, std::move(relative), std::nullopt, /*local=*/true, /*filtered=*/true);
  auto asked = co_await std::move(asking);
  co_return reported(asked, asked ? 0 : fi::result_code(asked.error()));
}

boost::asio::awaitable<int32_t> obliterate(SharedContext context, std::string path,
                                           vorn_revision::repository::write_token::RepositoryWriteToken token) {
  namespace ob = vorn_revision::file::obliterate;
  auto removing = ob::obliterate_file(context, std::move(path), std::move(token));
  auto removed = co_await std::move(removing);
  co_return reported(removed, removed ? 0 : ob::result_code(removed.error()));
}

int run(fs::path tree,
        std::function<boost::asio::awaitable<int32_t>(SharedContext,
                                                      vorn_revision::repository::write_token::RepositoryWriteToken)>
            command) {
  vorn_revision::interface::VornGlobalArgs args;
  args.working_directory = vorn_revision::interface::VornString::from_bytes(tree.string());
  auto dispatcher = vorn_revision::relay::EventDispatcher::make(print_event);
  auto context = vorn_revision::runtime::ExecutionContext::new_client(std::move(args), std::move(dispatcher));
  auto finishing = [](boost::asio::awaitable<int> inner) -> boost::asio::awaitable<int> {
    int result = co_await std::move(inner);
    co_await vorn_revision::runtime::execution_context()->dispatcher.complete(event::VornErrorDetail::success());
    co_return result;
  };
  // The command moves into the body's frame. The strings its lambda captured therefore live until
  // the coroutine ends, even though the caller's lambda was a temporary.
  auto scoped = vorn_base::runtime::VORN_CONTEXT.scope(std::shared_ptr<const vorn_base::runtime::ContextValue>(context),
                                                       finishing(body(tree, std::move(command))));
  return *vorn_base::runtime::core_runtime().block_on(std::move(scoped));
}

}  // namespace queries

// --- locks -------------------------------------------------------------------------

int lock_try(const fs::path& path) {
  // Two layers: the result tells whether the attempt worked, the optional inside whether the lock
  // was free. "held-elsewhere" is a normal answer with status 0. A lock that was acquired is let
  // go when the function returns.
  auto r = run_async(vorn_base::fs::lock::try_acquire_exact_path(path));
  if (!r) {
    say("error " + r.error().to_string());
    return 1;
  }
  say(r->has_value() ? "acquired" : "held-elsewhere");
  return 0;
}

int lock_wait(const fs::path& path) {
  // Taken before the first attempt, so the time printed at the end covers the whole wait,
  // including the writing of the file.
  const auto start = std::chrono::steady_clock::now();
  // Tells the holder, in one rename, that this process found the lock held
  // and waits for it, so that the holder lets go only then.
  auto tried = run_async(vorn_base::fs::lock::try_acquire_exact_path(path));
  if (!tried) {
    say("error " + tried.error().to_string());
    return 1;
  }
  // No ".waiting" file is created on this path. A test that expects a wait sees from this line
  // that the lock was free.
  if (tried->has_value()) {
    say("acquired at once");
    return 0;
  }
  say("held-elsewhere");
  const fs::path waiting = path.string() + ".waiting";
  std::ofstream(waiting.string() + ".part") << ::getpid() << '\n';
  fs::rename(waiting.string() + ".part", waiting);
  // The file above has to appear before this call, which blocks: a holder that waits for the file
  // before letting go would otherwise never see it, and both processes would stand still.
  auto r = run_async(vorn_base::fs::lock::acquire_exact_path(path));
  if (!r) {
    say("error " + r.error().to_string());
    return 1;
  }
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  say("acquired after " + std::to_string(waited.count()) + " ms");
  return 0;
}

int lock_hold(const fs::path& path, int ms) {
  // The lock lives in this local for the rest of the function, so it is held through the sleep and
  // let go on return.
  auto r = run_async(vorn_base::fs::lock::acquire_exact_path(path));
  if (!r) return 1;
  say("locked");
  // Tells a waiting test, in one rename, that the lock is held and by whom.
  const fs::path held = path.string() + ".held";
  std::ofstream(held.string() + ".part") << ::getpid() << '\n';
  fs::rename(held.string() + ".part", held);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return 0;
}

// --- atomic writes --------------------------------------------------------------------

// 256 KiB of one letter in 64 segments; a reader must find all of one letter.
vorn_io::buffer::BufferList content(char letter) {
  // 64 buffers of 4096 bytes make 262144 bytes. The whole content is one letter, so a single byte
  // of the other letter in the result is enough to reveal a mixture of two writes.
  vorn_io::buffer::BufferList list;
  std::vector<uint8_t> part(4096, static_cast<uint8_t>(letter));
  for (int i = 0; i < 64; ++i) list.buffers.push_back(vorn_io::buffer::Bytes::copy_from(part));
  return list;
}

// Writes to "bucket.tmp" in the same directory, and the driver puts it in place as "bucket". The
// callers need no more than success or failure, so the error text is dropped.
bool write_once(const fs::path& dir, char letter) {
  auto r = run_async(vorn_io::driver::IoDriver::global().write_file_segments_atomic(
      content(letter), vorn_io::buffer::NoHolder{}, dir / "bucket.tmp", dir / "bucket",
      vorn_io::file::OpenOptions{.write = true, .create = true, .truncate = true}, true));
  return r.has_value();
}

// Runs until the test kills it or a write fails. The letters alternate, so a reader at any moment
// must find a full file of A or a full file of B.
int atomic_loop(const fs::path& dir) {
  for (long round = 0;; ++round) {
    if (!write_once(dir, round % 2 == 0 ? 'A' : 'B')) return 1;
  }
}

// Dies by SIGKILL at the named step of one write of 'B' over a file of 'A'.
int atomic_kill(const fs::path& dir, std::string_view step) {
  // Written before the hooks below are set up, so the old content is complete and the kill can hit
  // just the second write.
  if (!write_once(dir, 'A')) return 1;
  // Static, so the hooks can read it without a capture and it outlasts this call. The view points
  // into the process's arguments, which live as long as the process.
  static std::string_view kill_at;
  kill_at = step;
  // Atomic because the hooks may be called on another thread than this one.
  static std::atomic<int> writes{0};
  vorn_io::testing::FaultHooks hooks;
  // The known steps are "opened", "mid-write", "file-sync", "dir-sync", "before-rename" and
  // "after-rename". Another name matches nothing, and the process prints "survived".
  auto die_if = [](std::string_view s) {
    if (kill_at == s) ::kill(::getpid(), SIGKILL);
  };
  hooks.open = [die_if](const char* p, int f, mode_t m) {
    int fd = vorn_io::testing::FaultHooks::real().open(p, f, m);
    // Checked after the real open, so at this step the temporary file already exists, empty.
    // Opening a directory does not count, as it belongs to the later sync of the directory.
    if (!(f & O_DIRECTORY)) die_if("opened");
    return fd;
  };
  hooks.pwritev = [die_if](int fd, const iovec* v, int n, off_t o) {
    // Half of the first segment only, then die: a partly written temporary file.
    if (writes.fetch_add(1) == 0) {
      // A 4096-byte segment is cut to 2048. If another step was asked for, the short count is
      // returned, and the driver has to write the remainder with further calls, so this path is
      // exercised on each run of the command.
      iovec half{v[0].iov_base, v[0].iov_len / 2};
      ssize_t w = vorn_io::testing::FaultHooks::real().pwritev(fd, &half, 1, o);
      die_if("mid-write");
      return w;
    }
    return vorn_io::testing::FaultHooks::real().pwritev(fd, v, n, o);
  };
  hooks.fsync = [die_if](int fd) {
    // The same call syncs the file and its directory, and the descriptor's type tells them apart.
    // The process dies before the real sync, so the data may not have been forced out yet.
    struct ::stat st {};
    ::fstat(fd, &st);
    die_if(S_ISDIR(st.st_mode) ? "dir-sync" : "file-sync");
    return vorn_io::testing::FaultHooks::real().fsync(fd);
  };
  hooks.rename = [die_if](const char* a, const char* b) {
    // Before the rename a reader must still find the old file, after it the new one; the two steps
    // catch both sides of the moment when the content changes.
    die_if("before-rename");
    int rc = vorn_io::testing::FaultHooks::real().rename(a, b);
    die_if("after-rename");
    return rc;
  };
  write_once(dir, 'B');
  // Reached when the named step did not occur, so a test that expects a kill can tell that its
  // step was missed.
  say("survived");
  return 0;
}

// --- configuration files ------------------------------------------------------------------

namespace config = vorn_revision::util::config;
namespace repo_config = vorn_revision::repository::config;
using vorn_revision::shared_store::registry::SharedStoreRegistry;

// Registers a directory in the shared-store registry. Creates "<gate>.trying"
// before it asks for the registry's lock; once it holds the lock, creates
// "<gate>.locked" and waits for "<gate>" itself before it saves.
int registry_add(const std::string& remote, const fs::path& dir, const std::string& gate) {
  std::ofstream(gate + ".trying") << "";
  auto locked = run_async(SharedStoreRegistry::load_locked());
  if (!locked) {
    say("error " + locked.error().to_string());
    return 1;
  }
  // The number of entries before this process adds its own. A process that had to wait for the
  // lock sees here whether the previous one's entry was saved.
  say("loaded " + std::to_string(locked->first.entries.size()));
  // Tells the test that the lock is held. The wait that follows has no time limit, so the test can
  // start a second process and watch it block before it creates the gate file.
  std::ofstream(gate + ".locked") << "";
  while (!fs::exists(gate)) std::this_thread::sleep_for(1ms);
  locked->first.register_store(remote, dir);
  // The lock is moved into the save, so it is held from the load onwards. Letting it go earlier
  // would let another process load the same entries, and the later save would drop the earlier
  // one's.
  auto saved = run_async(locked->first.save(std::move(locked->second)));
  if (!saved) {
    say("error " + saved.error().to_string());
    return 1;
  }
  say("saved");
  return 0;
}

// Two records differ in their identity alone, so after a kill the identity in the file tells which
// of the two saves a reader sees.
repo_config::RepositoryConfig offline_record(std::string identity) {
  return repo_config::RepositoryConfig{
      .identity = std::move(identity),
      .store = repo_config::StoreConfig::default_section(),
      .file = repo_config::FileConfig{.direct_write = false, .flush_write = false},
      .vfs = repo_config::VfsConfig{},
  };
}

// Saves an "old" record, then a "new" one, dying by SIGKILL at the named step
// of the second save.
int config_kill(const fs::path& file, std::string_view step) {
  // The first save runs without hooks and has to finish, so that there is a complete old record
  // for the second one to replace.
  if (!run_async(repo_config::save_config(file, offline_record("old")))) return 1;
  static std::string_view kill_at;
  kill_at = step;
  auto die_if = [](std::string_view s) {
    if (kill_at == s) ::kill(::getpid(), SIGKILL);
  };
  vorn_io::testing::FaultHooks hooks;
  hooks.pwrite = [die_if](int fd, const void* b, size_t n, off_t o) {
    // Cuts the write for this one step and passes it on whole for the others, unlike the
    // atomic-kill hook, which shortens the first write in each case.
    if (kill_at != "mid-write") return vorn_io::testing::FaultHooks::real().pwrite(fd, b, n, o);
    ssize_t w = vorn_io::testing::FaultHooks::real().pwrite(fd, b, n / 2, o);  // half, then die
    die_if("mid-write");
    return w;
  };
  hooks.fdatasync = [die_if](int fd) {
    // In this save the file is synced with fdatasync and the directory with fsync, so the two
    // hooks can name their steps without looking at the descriptor.
    die_if("file-sync");
    return vorn_io::testing::FaultHooks::real().fdatasync(fd);
  };
  hooks.rename = [die_if](const char* a, const char* b) {
    die_if("before-rename");
    int rc = vorn_io::testing::FaultHooks::real().rename(a, b);
    die_if("after-rename");
    return rc;
  };
  hooks.fsync = [die_if](int fd) {
    die_if("dir-sync");
    return vorn_io::testing::FaultHooks::real().fsync(fd);
  };
  auto saved = run_async(repo_config::save_config(file, offline_record("new")));
  say(saved ? "survived" : "error " + saved.error().to_string());
  return 0;
}

// Prints one line for a step and returns whether it worked, for use with "ok &=". It takes any
// result type that converts to bool and has an error with a text.
template <class R>
bool report(std::string_view what, const R& result) {
  if (result) {
    say(std::string("ok ") + std::string(what));
    return true;
  }
  say(std::string("error ") + std::string(what) + ": " + result.error().to_string());
  return false;
}

// Creates, reads, locks and rewrites each of the library's five
// configuration files: the repository's and the layer file in `tree`'s dot
// directory, the global configuration, a shared store's and the registry
// under VORN_GLOBAL_PATH.
int config_tour(const fs::path& tree, const std::string& remote) {
  // Gathers the outcome of the whole tour. "&=" does not skip its right side, so later steps still
  // run after a failure, and one run shows what else is broken.
  bool ok = true;
  const fs::path dot = *vorn_revision::repository::dot_dir::get_dot_vorn_path(tree);
  fs::create_directories(dot);
  auto record = offline_record("probe");
  record.remote_url = remote;
  record.shared_store_to_use = repo_config::SharedStoreToUseConfig{.use_shared_store = true};
  ok &= report("config.toml save", run_async(repo_config::save_config(dot / "config.toml", record)));
  auto read_back = run_async(repo_config::load_repository_config_from_dot_dir(dot));
  // The comparison is behind "&&", so the value is read after the load is known to have worked. A
  // record that loads but differs prints "ok" for the step, yet the tour ends as failed.
  ok &= report("config.toml load", read_back) && *read_back == record;

  config::layer::LayerConfig layers;
  layers.layers.push_back(config::layer::Layer{.target_path = "lib", .source_path = "src"});
  ok &= report("layer.toml save", run_async(config::layer::save_layer_config(layers, dot / "layer.toml")));
  auto layers_back = run_async(config::load<config::layer::LayerConfig>(dot / "layer.toml"));
  ok &= report("layer.toml load", layers_back) && *layers_back == layers;

  auto dir = run_async(vorn_revision::shared_store::resolve_shared_store_dir(std::nullopt, remote));
  ok &= report("shared store dir", dir);
  // Ends the tour early, since the steps below need the directory. The failed global lock further
  // down does the same, for want of a configuration to change.
  if (!dir) return 1;
  ok &= report("shared store create",
               run_async(vorn_revision::shared_store::create_shared_store_at(remote, *dir, *dir / "shared_store")));
  auto global = run_async(vorn_revision::global::GlobalConfig::load_locked());
  ok &= report("global config lock", global);
  if (!global) return 1;
  (void)global->first.set_default_path_for_remote_url(remote, *dir);
  global->first.use_shared_store_automatically = true;
  // The lock obtained with the configuration is handed to the save, so the change is made and
  // written under one lock.
  ok &= report("global config save", run_async(global->first.save(std::move(global->second))));
  auto store = run_async(vorn_revision::shared_store::get_shared_store_path_for_repo(record));
  // Must lead back to the very path the store was created at a few lines up, found this time from
  // the remote in the repository's record.
  ok &= report("shared store lookup", store) && *store == *dir / "shared_store";
  auto registry = run_async(SharedStoreRegistry::load());
  // Exactly one entry is expected, so VORN_GLOBAL_PATH has to name a fresh directory: another
  // store registered there earlier makes the tour fail.
  ok &= report("registry load", registry) && registry->entries.size() == 1;
  auto filter = run_async(vorn_revision::repository::dot_dir::load_filter(tree));
  ok &= report("filter", filter);
  say(ok ? "tour complete" : "tour failed");
  return ok ? 0 : 1;
}

// --- runtimes and the driver ---------------------------------------------------------------

size_t threads_named(std::string_view prefix) {
  // Counts the process's threads by the names the kernel reports under /proc. Linux keeps at most
  // 15 characters of a thread name, so a prefix has to be shorter than that; the two used here
  // have 10 and 9. A thread that ends while the list is read gives an empty name and is not
  // counted.
  size_t n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

int runtime_report() {
  // Set before the runtimes are first asked for, so that messages from their start are printed as
  // well.
  vorn_base::log::set_sink(std::make_shared<const vorn_base::log::Sink>(
      [](vorn_base::log::Level, std::string_view target, std::string_view message) {
        say("log " + std::string(target) + ": " + std::string(message));
      }));
  // Asked for twice on purpose of the count below: a second call that started a second set of
  // workers would show as a doubled core_workers.
  vorn_base::runtime::core_runtime();
  vorn_base::runtime::core_runtime();
  vorn_base::runtime::net_runtime();
  // Workers name themselves as they start: wait (within reason) until the
  // runtimes have the threads their budget gives them.
  const auto shares = vorn_base::runtime::budget::thread_budget();
  // 500 rounds of 10 ms make a limit of about 5 seconds. Running out of time is not an error: the
  // line below prints the threads that are there, and the test judges the number.
  for (int i = 0; i < 500; ++i) {
    if (threads_named("vorn-core-") >= shares[0] && threads_named("vorn-net-") >= shares[2]) break;
    std::this_thread::sleep_for(10ms);
  }
  say("core_workers=" + std::to_string(threads_named("vorn-core-")) +
      " net_workers=" + std::to_string(threads_named("vorn-net-")) +
      " pool_max=" + std::to_string(vorn_io::pool::SyscallPool::global().max_threads()));
  return 0;
}

int io_env() {
  // What the settings' warnings say reaches the library's log, printed in order.
  vorn_base::log::set_sink(std::make_shared<const vorn_base::log::Sink>(
      [](vorn_base::log::Level, std::string_view target, std::string_view message) {
        say("log " + std::string(target) + ": " + std::string(message));
      }));
  auto& io = vorn_io::driver::IoDriver::global();
  // A real request, so the line shows that the driver works with the settings and not just that it
  // started. A failed one prints "failed" but still exits 0.
  auto r = run_async(io.stat("/"));
  say("pool_max=" + std::to_string(vorn_io::pool::SyscallPool::global().max_threads()) + (r ? " ok" : " failed"));
  return 0;
}

// --- allocator ----------------------------------------------------------------------------

int alloc_select() {
  using namespace vorn_base::allocator;
  // Goes through the global operator new, so the address shows which allocator serves ordinary C++
  // allocations. It has to be examined before the delete.
  auto* p = new int(5);
  // Compares addresses: the default allocator is the system's one if both are the same object.
  const bool system = &default_allocator() == static_cast<Allocator*>(&STANDARD_ALLOCATOR);
  say(std::string(system ? "system" : "kit") + " new_in_kit=" + (mi_is_in_heap_region(p) ? "1" : "0") +
      " tracking=" + ((TRACKING_ALLOCATIONS & kTrackingFlag) ? "1" : "0") +
      " stats=" + ((TRACKING_ALLOCATIONS & kStatisticsFlag) ? "1" : "0"));
  delete p;
  return 0;
}

int alloc_stats() {
  using namespace vorn_base::allocator;
  // The counters are copied into locals before any text is built, because the strings in say
  // allocate too and would disturb the numbers. With one block of 100 bytes between the readings,
  // "back=1" means that its release took off exactly what its allocation added.
  const uint64_t before = LIVE_BYTES.load();
  void* p = GLOBAL_ALLOCATOR.allocate(100, 8);
  const uint64_t during = LIVE_BYTES.load();
  const uint64_t peak = PEAK_BYTES.load();
  GLOBAL_ALLOCATOR.release(p, 100, 8);
  const uint64_t after = LIVE_BYTES.load();
  say("delta=" + std::to_string(during - before) + " back=" + std::to_string(after == before ? 1 : 0) +
      " peak_ok=" + std::to_string(peak >= during ? 1 : 0));
  say(memory_summary());
  return 0;
}

// Kept out of line so that the reallocation is called from a frame of its own and its recorded
// stack differs from that of the first allocation.
[[gnu::noinline]] void* grow(void* p) {
  return vorn_base::allocator::GLOBAL_ALLOCATOR.reallocate(p, 123457, 16, 223457);
}

int alloc_track() {
  using namespace vorn_base::allocator;
  void* p = GLOBAL_ALLOCATOR.allocate(123457, 16);
  void* q = grow(p);
  // A failed reallocation leaves the old block in place, so q is still valid and is released next,
  // with its size of 223457 and not the one that was refused.
  void* failed = GLOBAL_ALLOCATOR.reallocate(q, 223457, 16, static_cast<size_t>(1) << 62);  // cannot be served
  GLOBAL_ALLOCATOR.release(q, 223457, 16);
  // Prints the addresses as plain numbers after the blocks are gone; a test uses them to find the
  // records in the dump.
  say("p=" + std::to_string(reinterpret_cast<uintptr_t>(p)) + " q=" + std::to_string(reinterpret_cast<uintptr_t>(q)) +
      " failed=" + std::to_string(failed == nullptr ? 1 : 0));
  // The dump thread writes on its own: wait until it has written the release of q.
  // An earlier block may have had q's address too, so only a release after q's
  // own allocation counts.
  auto released = [q] {
    std::ifstream in("allocations.dmp", std::ios::binary);
    // Records have a fixed size of four words plus the stack slots. A last record that is just
    // partly written makes the read fail, the loop ends, and the next attempt reads the file again
    // from its beginning.
    uint64_t rec[4 + tracking::kStackSlots];  // time, address, size, slot count, stack
    bool allocated = false;
    while (in.read(reinterpret_cast<char*>(rec), sizeof rec)) {
      if (rec[1] != reinterpret_cast<uintptr_t>(q)) continue;
      if (rec[2] == 223457) allocated = true;
      // A size with all bits set marks a release. For the sequence "q 223457, q released" the
      // function returns true; a release of the same address before the 223457 record is passed
      // over.
      if (allocated && rec[2] == ~uint64_t{0}) return true;
    }
    return false;
  };
  // Keeps the process alive until the record is in the file, since ending earlier could cut the
  // dump short. Giving up exits with 1.
  if (!vorn_base::testing::eventually(released)) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view cmd = argv[1];
  // argc counts the program and the command, so 3 means one argument. A command with a wrong
  // number of arguments matches no line and ends in the usage text, which is why the functions can
  // read argv without checking it.
  if (cmd == "lock-try" && argc == 3) return lock_try(argv[2]);
  if (cmd == "lock-wait" && argc == 3) return lock_wait(argv[2]);
  if (cmd == "lock-hold" && argc == 4) return lock_hold(argv[2], std::atoi(argv[3]));
  if (cmd == "atomic-loop" && argc == 3) return atomic_loop(argv[2]);
  if (cmd == "atomic-kill" && argc == 4) return atomic_kill(argv[2], argv[3]);
  if (cmd == "registry-add" && argc == 5) return registry_add(argv[2], argv[3], argv[4]);
  if (cmd == "config-kill" && argc == 4) return config_kill(argv[2], argv[3]);
  if (cmd == "config-tour" && argc == 4) return config_tour(argv[2], argv[3]);
  if (cmd == "tree-write" && argc == 3) return tree::write(argv[2]);
  if (cmd == "tree-read" && argc == 5) return tree::read(argv[2], argv[3], argv[4]);
  if (cmd == "branch-create" && argc == 4) return branches::create(argv[2], argv[3]);
  if (cmd == "branch-move" && argc == 6) return branches::move(argv[2], argv[3], argv[4], argv[5]);
  if (cmd == "branch-line" && argc == 5) return branches::line(argv[2], argv[3], argv[4]);
  if (cmd == "revision-resolve" && argc == 4) return branches::resolve(argv[2], argv[3]);
  if (cmd == "repo-create" && argc >= 4) return repos::create_repo(argc, argv);
  if (cmd == "repo-open" && argc >= 4) return repos::open_repo(argc, argv);
  if (cmd == "stage" && argc >= 3) return staging::stage(argc, argv);
  // Paths begin at argv[3]. With none given the vector is empty, and just the anchors are printed.
  if (cmd == "stage-anchors" && argc >= 3) {
    return staging::run_command(vorn_revision::interface::VornGlobalArgs{},
                                staging::anchors_body(argv[2], std::vector<std::string>(argv + 3, argv + argc)));
  }
  if (cmd == "commit-state" && argc == 3)
    return staging::run_command(vorn_revision::interface::VornGlobalArgs{}, staging::commit_state_body(argv[2]));
  if (cmd == "commit" && argc >= 3) return commit(argc, argv);
  if (cmd == "link-add" && argc == 5) return link_add(argv);
  if (cmd == "cmd" && argc >= 4) return api::run(argc, argv);

  // history <tree> <length> | revision-info <tree> <spec> | file-write <tree> <path> <output> <spec>
  // | file-info <tree> <path>... | obliterate <tree> <path>
  using Token = vorn_revision::repository::write_token::RepositoryWriteToken;
  using Shared = queries::SharedContext;
  if (cmd == "history" && argc == 4) {
    const auto length = static_cast<uint32_t>(std::atoi(argv[3]));
    // The lambda is no coroutine: it calls one and passes its values by copy, so nothing in the
    // running query refers back to the lambda. The token is unused here, as listing writes
    // nothing.
    return queries::run(argv[2], [length](Shared c, Token) { return queries::history(std::move(c), length); });
  }
  if (cmd == "revision-info" && argc == 4) {
    std::string spec = argv[3];
    return queries::run(argv[2], [spec](Shared c, Token) { return queries::revision_info(std::move(c), spec); });
  }
  if (cmd == "file-write" && argc == 6) {
    std::string path = argv[3], output = argv[4], spec = argv[5];
    // Takes the token, unlike the plain queries, because writing out a file needs it; obliterate
    // below does the same.
    return queries::run(argv[2], [path, output, spec](Shared c, Token t) {
      return queries::file_write(std::move(c), path, output, spec, std::move(t));
    });
  }
  if (cmd == "file-info" && argc >= 4) {
    std::vector<std::string> paths(argv + 3, argv + argc);
    return queries::run(argv[2], [paths](Shared c, Token) { return queries::file_info(std::move(c), paths); });
  }
  if (cmd == "obliterate" && argc == 4) {
    std::string path = argv[3];
    return queries::run(argv[2],
                        [path](Shared c, Token t) { return queries::obliterate(std::move(c), path, std::move(t)); });
  }
  // The commands from here on take no arguments and do not check for extra ones.
  if (cmd == "runtime") return runtime_report();
  if (cmd == "io-env") return io_env();
  if (cmd == "alloc-select") return alloc_select();
  if (cmd == "alloc-stats") return alloc_stats();
  if (cmd == "alloc-track") return alloc_track();
  return usage();
}
