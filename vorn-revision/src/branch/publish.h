// Before the server's branch head moves to a revision, the server must hold
// what that revision leads to: revisions committed while this copy was
// offline (or with remote writes off) are held here only, and a later
// commit writes only what it changes itself. `publish_line` finds those
// revisions and puts their records and the content they reference on the
// server.
//
//   auto published = co_await branch::publish_line(context, new_head);
//   if (!published) ... the remote head must not move ...
#pragma once

#include <cstdint>
#include <vector>

#include "vorn-revision/src/branch.h"

namespace vorn_revision::branch {

struct PublishedLine {
  uint64_t revisions = 0;  // revisions found held here only
  uint64_t fragments = 0;  // fragments uploaded for them
  // Every revision the walk reached, `head` and the ones it stopped at
  // included: all of them lie in `head`'s history.
  std::vector<Hash> reached;
};

// Walks back from `head` through the parents of every revision whose State
// record this store holds without the remote's mark (`head`'s parents are
// always looked at: a revision just committed is published itself while
// what it carries over may not be), stopping at revisions the remote holds
// or this store does not. Of each revision found: its State record, block
// tree, metadata, link list, delta block, node and file-metadata blocks
// with their name tables, and the content of its files, each uploaded only
// when not yet published; the State records go last. Linked repositories
// publish their own revisions. Any upload the remote refuses fails the call.
BranchResult<PublishedLine> publish_line(SharedContext repository, Hash head);

}  // namespace vorn_revision::branch
