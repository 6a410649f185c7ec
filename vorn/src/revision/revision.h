// The revision commands. `commit` turns the staged state into a new revision
// of the current branch (a writing call); its events are the commit layer's,
// among them one commit-revision event per revision written, the
// repository's own last.
//
//   VornRevisionCommitArgs args;
//   args.message = VornString::from_bytes("Light the scene");
//   int32_t code = vorn::revision::commit_blocking(std::move(global), std::move(args), on_event);
//
// `history` reports revisions newest first (a reading call): one
// history-entry event per revision, each followed by its metadata events.
// `info` reports one revision (a reading call): its info event and metadata
// events, and with `delta` or `metadata` one event per changed path.
// `sync` moves the working tree and the current anchor to a revision (a
// writing call): by default the branch's latest; its events are the chosen
// target, the files and progress of the realize, and the revision reached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorn/src/call/call.h"

namespace vorn::revision {

using call::Callback;
using call::SharedRepository;
using vorn_revision::interface::VornArray;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;

struct VornRevisionCommitArgs {
  // The command's variant index in the service request.
  static constexpr uint8_t kServiceVariant = 87;
  VornString message;  // may be empty
  VornString link;     // not empty: commit only the link at this path
  VornArray<VornString> link_paths;
  VornArray<VornString> link_messages;  // the message of the link path at the same index
  VornString layer;                     // not empty: commit only this layer
  VornArray<VornString> layer_paths;
  VornArray<VornString> layer_messages;
  void debug(std::string& out) const;
};

struct VornRevisionHistoryArgs {
  // The command's variant index in the service request.
  static constexpr uint8_t kServiceVariant = 91;
  VornString revision;  // empty: the current revision
  VornString branch;    // empty: none; never together with `revision`
  uint64_t date = 0;    // oldest timestamp to report; 0: no limit
  uint32_t length = 0;  // 0: 100
  uint8_t only_branch = 0;
  void debug(std::string& out) const;
};

struct VornRevisionInfoArgs {
  // The command's variant index in the service request.
  static constexpr uint8_t kServiceVariant = 88;
  VornString revision;  // empty: the current revision
  uint8_t delta = 0;
  uint8_t metadata = 0;
  void debug(std::string& out) const;
};

struct VornRevisionSyncArgs {
  // The command's variant index in the service request.
  static constexpr uint8_t kServiceVariant = 111;
  VornString revision;  // empty: the branch's latest, local or remote
  uint8_t forward_changes = 0;
  uint8_t reset = 0;
  VornArray<VornString> root_files;
  VornArray<VornString> dependency_tags;
  uint8_t dependency_recursive = 0;
  uint32_t dependency_depth_limit = 0;
  VornString view;  // empty: keep the view
  void debug(std::string& out) const;
};

boost::asio::awaitable<int32_t> commit(VornGlobalArgs global, VornRevisionCommitArgs args, Callback callback);
int32_t commit_blocking(VornGlobalArgs global, VornRevisionCommitArgs args, Callback callback);

boost::asio::awaitable<int32_t> history(VornGlobalArgs global, VornRevisionHistoryArgs args, Callback callback);
int32_t history_blocking(VornGlobalArgs global, VornRevisionHistoryArgs args, Callback callback);

boost::asio::awaitable<int32_t> info(VornGlobalArgs global, VornRevisionInfoArgs args, Callback callback);
int32_t info_blocking(VornGlobalArgs global, VornRevisionInfoArgs args, Callback callback);

boost::asio::awaitable<int32_t> sync(VornGlobalArgs global, VornRevisionSyncArgs args, Callback callback);
int32_t sync_blocking(VornGlobalArgs global, VornRevisionSyncArgs args, Callback callback);

// The repository a commit works on: without `local_only` and `offline` its
// content writes also go to the remote, so the local-writes mark is cleared;
// otherwise the repository is the one given.
SharedRepository commit_repository(SharedRepository repository, const VornGlobalArgs& global);

}  // namespace vorn::revision
