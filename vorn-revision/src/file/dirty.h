// Dirty marking: what the working tree holds at some paths, recorded in the
// staged State as Dirty marks without reading any content. A tracked file
// that exists gets DirtyModify; a path the staged State lacks gets a new node
// with DirtyAdd (missing parents too); a tracked path that is gone gets
// DirtyDelete with its subtree; a DirtyAdd whose path is gone again is
// removed; a directory is walked entry by entry.
//
//   auto staged = co_await dirty_relative_paths_in_operation(paths, op, context);     // commit
//   auto hash = co_await dirty_relative_paths_in_masked(paths, op, context, base, staged, nullptr);
//
// Everything runs in the caller's task, one path and one entry after
// another. Only "not found" means absent: a lookup, block read or status
// read that fails otherwise is returned, so a passing read error never adds
// a second node of one name or marks a tracked file as new. A path inside a
// linked repository is marked in that repository's own staged State (opened
// once per link and walk); when the walk ends, every linked State it changed
// is written, innermost first, and its link re-pinned with a Dirty mark.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/types.h"
#include "vorn-revision/src/errors.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::file::dirty {

namespace leaf = vorn_base::error;
using util::path::RelativePath;

struct [[nodiscard]] DirtyError : vorn_error_set::set::ErrorSetOf<DirtyError, leaf::RevisionKinds> {
  using ErrorSet::ErrorSet;
};

template <class T>
using DirtyResult = boost::asio::awaitable<std::expected<T, DirtyError>>;

struct DirtyStats {
  std::atomic<uint64_t> modified{0};
  std::atomic<uint64_t> added{0};
  std::atomic<uint64_t> deleted{0};
  uint64_t total() const noexcept { return modified.load() + added.load() + deleted.load(); }
};

// Marks the paths across the main repository and its layers, stores what
// changed (layer records, then the staged anchor; neither in a dry run) and
// answers the main repository's staged record hash.
DirtyResult<vorn_base::types::Hash> dirty_relative_paths_in_operation(
    std::vector<RelativePath> paths, fs::filesystem_provider::SharedOperation operation, state::SharedContext context);

// Marks one repository's staged State; the hash of the resulting record
// (the staged State's own revision when nothing moved). Stores no anchor.
// `mask`: layer mount paths the walk leaves alone.
DirtyResult<vorn_base::types::Hash> dirty_relative_paths_in_masked(std::vector<RelativePath> paths,
                                                                   fs::filesystem_provider::SharedOperation operation,
                                                                   state::SharedContext context,
                                                                   state::SharedState base, state::SharedState staged,
                                                                   std::shared_ptr<const std::vector<std::string>> mask,
                                                                   std::shared_ptr<DirtyStats> stats = nullptr);

}  // namespace vorn_revision::file::dirty
