/*
 * Publishes the revisions behind a branch head that are held only here, so that the remote can be
 * pointed at that head. It walks back through both parents of each revision until it meets ones
 * already published, then gathers the records that the unpublished ones name: trees, metadata,
 * node blocks and file contents. Those go out first and the State records after them, and this
 * order must be kept, or the remote could name a revision whose records it lacks. One set of node
 * blocks seen is shared by the whole walk, so a block that several revisions have in common is
 * handled once.
 */
#include "vorn-revision/src/branch/publish.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <vector>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/immutable_publish.h"
#include "vorn-revision/src/node/block.h"
#include "vorn-revision/src/state/state.h"

namespace vorn_revision::branch {

namespace {

using vorn_base::log::Level;
using vorn_base::types::Address;
using vorn_error_set::ext::forward_error_any;

template <class E>
BranchError publish_error(E&& error, std::string_view context,
                          std::source_location at = std::source_location::current()) {
  // The default for `at` is evaluated at the call, so the error carries the location of the
  // failing step and not of this helper.
  return forward_error_any<BranchError>(std::forward<E>(error), context, at);
}

// Revision, tree and block records are addressed under the zero context; only file contents keep
// the context of their own address.
Address at_zero(const Hash& hash) { return Address{hash, Context::zero()}; }

// A zero hash stands for a record the revision does not have, so there is nothing to send.
void push_nonzero(std::vector<Address>& out, const Hash& hash) {
  if (!hash.is_zero()) out.push_back(at_zero(hash));
}

using immutable::Held;

boost::asio::awaitable<std::expected<Held, BranchError>> held(SharedContext repository, Address address) {
  auto asking = immutable::held(repository, address);
  auto holding = co_await std::move(asking);
  if (!holding)
    co_return std::unexpected(publish_error(std::move(holding).error(), "Failed to look up a fragment to publish"));
  co_return *holding;
}

// The revisions of the line behind `head` that are held here only; every
// revision looked at goes to `reached`.
BranchResult<std::vector<state::SharedState>> unpublished_revisions(SharedContext repository, Hash head,
                                                                    std::vector<Hash>& reached) {
  std::vector<state::SharedState> line;
  std::vector<Hash> pending{head};
  std::set<Hash> seen;
  while (!pending.empty()) {
    const Hash at = pending.back();
    pending.pop_back();
    // Lines that split and merge again reach a common ancestor twice; `seen` keeps it from being
    // listed or loaded again. The zero hash is a missing parent.
    if (at.is_zero() || !seen.insert(at).second) continue;
    reached.push_back(at);
    auto asking = held(repository, at_zero(at));
    auto holding = co_await std::move(asking);
    if (!holding) co_return std::unexpected(std::move(holding).error());
    // Neither loaded nor followed: the walk ends on this line, though the revision stays in
    // `reached`.
    if (*holding == Held::Elsewhere) continue;
    // A published revision ends its line, except the head, whose parents are still looked at. With
    // head 9 published, 8 held here only and 7 published, the line is just 8, while `reached` has
    // 9, 8 and 7.
    if (*holding == Held::Published && at != head) continue;
    auto loading = state::State::deserialize(repository, at);
    auto loaded = co_await std::move(loading);
    if (!loaded)
      co_return std::unexpected(publish_error(std::move(loaded).error(), "Failed to load a revision to publish"));
    if (*holding == Held::HereOnly) line.push_back(*loaded);
    const auto [first, second] = (*loaded)->parents();
    // The list is used as a stack, so pushing the second parent first makes the first parent the
    // next one visited.
    pending.push_back(second);
    pending.push_back(first);
  }
  co_return line;
}

// Everything one revision names but its State record. Node blocks the
// remote holds, or that an earlier revision of the walk covered, are not
// read: a published block's files were published with it.
BranchResult<void> collect_records(SharedContext repository, state::SharedState revision, std::set<Hash>& blocks_seen,
                                   std::vector<Address>& out) {
  const state::StateData header = revision->header();
  for (const Hash& hash : {header.tree_hash, header.metadata_hash, header.link_list_hash, header.link_merge_hash})
    push_nonzero(out, hash);
  auto reading = revision->tree(repository);
  auto tree = co_await std::move(reading);
  if (!tree)
    co_return std::unexpected(publish_error(std::move(tree).error(), "Failed to read a revision tree to publish"));
  for (const Hash& hash :
       {tree->node_block_list_hash, tree->name_table_hash, tree->file_metadata_list_hash, tree->delta_block_hash})
    push_nonzero(out, hash);

  auto metadata_listing =
      revision->file_metadata_addresses(repository, tree->file_metadata_list_hash, tree->block_count);
  auto metadata_list = co_await std::move(metadata_listing);
  if (!metadata_list) {
    co_return std::unexpected(
        publish_error(std::move(metadata_list).error(), "Failed to read file metadata blocks to publish"));
  }
  // The list is a plain run of hashes; the bound stops before an incomplete last entry, so a
  // subspan never reaches past the end.
  for (size_t at = 0; at + Hash::SIZE <= metadata_list->size(); at += Hash::SIZE)
    push_nonzero(out, Hash::from_bytes(metadata_list->span().subspan(at, Hash::SIZE)));

  auto block_listing = revision->node_block_addresses(repository, tree->node_block_list_hash, tree->block_count);
  auto block_list = co_await std::move(block_listing);
  if (!block_list)
    co_return std::unexpected(publish_error(std::move(block_list).error(), "Failed to read node blocks to publish"));
  // The index counts zero and repeated entries too, because `revision->block` below looks the
  // block up by its position in this list.
  for (uint32_t index = 0; (index + 1) * Hash::SIZE <= block_list->size(); ++index) {
    const Hash entry = Hash::from_bytes(block_list->span().subspan(index * Hash::SIZE, Hash::SIZE));
    if (entry.is_zero() || !blocks_seen.insert(entry).second) continue;
    // The block is listed whatever the lookup says; the answer only decides whether its contents
    // are read as well.
    out.push_back(at_zero(entry));
    auto asking = held(repository, at_zero(entry));
    auto holding = co_await std::move(asking);
    if (!holding) co_return std::unexpected(std::move(holding).error());
    if (*holding != Held::HereOnly) continue;
    auto loading = revision->block(index, repository);
    auto block = co_await std::move(loading);
    if (!block)
      co_return std::unexpected(publish_error(std::move(block).error(), "Failed to read a node block to publish"));
    auto reader = (*block)->reader();
    push_nonzero(out, reader.data().names_hash);
    for (uint32_t slot = 0; slot < node::NODE_BLOCK_SLOTS; ++slot) {
      if (!reader.is_node_in_use(slot)) continue;
      const node::Node& n = reader.node(slot);
      // Only live files have contents to send: directories, discarded nodes and files with a zero
      // hash are passed over.
      if (!n.is_file() || (n.flags & node::NodeFlags::Discarded) != 0 || n.address.hash.is_zero()) continue;
      out.push_back(n.address);
    }
  }
  co_return std::expected<void, BranchError>{};
}

}  // namespace

BranchResult<PublishedLine> publish_line(SharedContext repository, Hash head) {
  PublishedLine done;
  // `done.reached` is filled during the walk, so the caller gets the revisions looked at even when
  // there is nothing to publish.
  auto walking = unpublished_revisions(repository, head, done.reached);
  auto line = co_await std::move(walking);
  if (!line) co_return std::unexpected(std::move(line).error());
  if (line->empty()) co_return done;
  done.revisions = line->size();
  VORN_LOG(Level::Info, kLogTarget, "Publishing {} revisions held here only before the remote head moves to {}",
           line->size(), head.to_string());

  // Kept outside the loop so that a block read for one revision is not read again for the next.
  std::set<Hash> blocks_seen;
  std::vector<Address> records;
  std::vector<Address> states;
  for (const state::SharedState& revision : *line) {
    states.push_back(at_zero(revision->revision()));
    auto collecting = collect_records(repository, revision, blocks_seen, records);
    auto collected = co_await std::move(collecting);
    if (!collected) co_return std::unexpected(std::move(collected).error());
  }
  // The State records last: a revision the remote can name has its records there.
  const std::array<std::vector<Address>*, 2> batches{&records, &states};
  // The batches run one after the other, each awaited to its end. If the records fail, the
  // function returns before any State record is sent.
  for (std::vector<Address>* batch : batches) {
    auto publishing = immutable::publish(repository, std::move(*batch));
    auto published = co_await std::move(publishing);
    if (!published)
      co_return std::unexpected(publish_error(std::move(published).error(), "Failed to publish revisions"));
    // Adds up what was uploaded over both batches, State records included.
    done.fragments += published->uploaded;
  }
  co_return done;
}

}  // namespace vorn_revision::branch
