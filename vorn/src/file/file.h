// The file commands. `stage` records the working tree's current content of
// the given paths in the staged state (a writing call); its events are the
// path count, progress every 500 ms, the final counts and one staged-state
// event per stored state.
//
//   VornFileStageArgs args;
//   args.paths = VornArray<VornString>::from_vec({VornString::from_bytes(root)});
//   args.scan = 1;
//   int32_t code = vorn::file::stage_blocking(std::move(global), std::move(args), on_event);
//
// `info` reports what a revision records about each path (a reading call):
// one file-info event per path that is tracked or present on disk, each
// followed by that file's metadata events; paths run concurrently, so
// different paths' events interleave.
//
// `write` copies stored content out: the content at `address`, else the
// file at `path` as `revision` has it. A destination inside the working tree
// makes it a writing call; an export outside runs as a reading call and does
// not wait for a writing command. Its event is the written path.
//
// `obliterate` removes content for good (a writing call): the address, else
// the content of the file at `path`, whose working file is then removed and
// its deletion staged. Its event carries the address and the counters.
//
// `obliterate_unreached` removes the content of whole revisions for good (a
// writing call, run in this process only): the fragments below the
// `victims`' files that no `staying` revision, nor the instance's current or
// staged revision, reaches; each on its own, lists after their children, one
// event per fragment removed; then the store compacts the pack files that
// freed (event 228 with the bytes that left the disk). A staying revision
// that cannot be read in full fails the call before anything is removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorn/src/call/call.h"

namespace vorn::file {

using call::Callback;
using vorn_revision::interface::VornArray;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;

struct VornFileStageArgs {
  // The command's variant index in the service request.
  static constexpr uint8_t kServiceVariant = 39;
  VornArray<VornString> paths;  // user paths, handed to the staging engine unchanged
  uint32_t case_change = 0;     // 1 keep, 2 rename, anything else: a case-only difference is an error
  uint8_t scan = 0;             // non-zero: true
  void debug(std::string& out) const;
};

struct VornFileInfoArgs {
  // The command's variant index in the service request.
  static constexpr uint8_t kServiceVariant = 29;
  VornArray<VornString> paths;
  VornString revision;  // empty: the instance's current revision
  uint8_t local = 0;
  uint8_t filtered = 0;
  void debug(std::string& out) const;
};

struct VornFileWriteArgs {
  // The command's variant index in the service request.
  static constexpr uint8_t kServiceVariant = 46;
  VornString address;   // not empty: write the content at this address
  VornString path;      // else this path ...
  VornString revision;  // ... as it is in this revision (empty: staged, else current)
  VornString output;    // the destination; relative to the process's current directory
  void debug(std::string& out) const;
};

struct VornFileObliterateArgs {
  // The command's variant index in the service request.
  static constexpr uint8_t kServiceVariant = 47;
  VornString address;  // not empty: obliterate this content address
  VornString path;     // else the file at this path
  void debug(std::string& out) const;
};

struct VornFileObliterateUnreachedArgs {
  VornArray<VornString> victims;  // revision hashes, as text
  VornArray<VornString> staying;  // revision hashes, as text
  void debug(std::string& out) const;
};

boost::asio::awaitable<int32_t> stage(VornGlobalArgs global, VornFileStageArgs args, Callback callback);
int32_t stage_blocking(VornGlobalArgs global, VornFileStageArgs args, Callback callback);

boost::asio::awaitable<int32_t> info(VornGlobalArgs global, VornFileInfoArgs args, Callback callback);
int32_t info_blocking(VornGlobalArgs global, VornFileInfoArgs args, Callback callback);

boost::asio::awaitable<int32_t> write(VornGlobalArgs global, VornFileWriteArgs args, Callback callback);
int32_t write_blocking(VornGlobalArgs global, VornFileWriteArgs args, Callback callback);

boost::asio::awaitable<int32_t> obliterate(VornGlobalArgs global, VornFileObliterateArgs args, Callback callback);
int32_t obliterate_blocking(VornGlobalArgs global, VornFileObliterateArgs args, Callback callback);

boost::asio::awaitable<int32_t> obliterate_unreached(VornGlobalArgs global, VornFileObliterateUnreachedArgs args,
                                                     Callback callback);
int32_t obliterate_unreached_blocking(VornGlobalArgs global, VornFileObliterateUnreachedArgs args, Callback callback);

// The call kind of a write: reading (no write token) only when the
// repository path resolves against the process's current directory and the
// output lies outside its working tree.
call::CallKind write_call_kind(const VornGlobalArgs& global, const VornFileWriteArgs& args);

}  // namespace vorn::file
