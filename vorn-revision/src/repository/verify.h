// Repository verification: the local content store, the anchored States and
// the node tree of the State that would be committed next (the staged one
// when there is one), then twin names; a repaired State becomes the new
// staged State when the repository was opened with its write token. One
// content address can be checked on its own, locally or at the remote.
//
//   auto checked = co_await verify(context, std::nullopt, /*heal=*/true);   // events 146, then 147
//   auto fragment = co_await verify_fragment(context, {hash, ctx, false});  // event 148 or 150
//
// The tree is checked one task per directory while a permit of a
// process-wide pool can be taken without waiting, otherwise in place; the
// first error wins and every started task is awaited.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/repository/error.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::repository::verify {

inline constexpr size_t VERIFY_TASK_PERMITS = 1000;

template <class T>
using VerifyResult = boost::asio::awaitable<std::expected<T, error::RepositoryError>>;

VerifyResult<void> verify(context::SharedContext context, std::optional<util::path::RelativePath> path, bool heal);

struct VerifyFragmentArgs {
  std::string hash;     // hexadecimal
  std::string context;  // hexadecimal; empty: the zero context
  bool heal = false;
};

// In the local store the check covers the content's whole tree: every
// fragment under a fragment list is read and hashed, each once, and the
// event's error text tells the first fragment that is missing or damaged,
// with the file that holds or should hold it.
VerifyResult<void> verify_fragment(context::SharedContext context, VerifyFragmentArgs args);

// Fragments that the checks of one run found intact. While a run is open, a
// fragment check skips the fragments of its tree that an earlier check of
// the run found intact, so that contents sharing most of their fragments
// (the versions of one file) cost one read of each. A fragment found damaged
// is never remembered: every check reads it again. One run at a time in a
// process: a run opened while another is open shares the first one's record.
class FragmentCheckRun {
 public:
  FragmentCheckRun();
  ~FragmentCheckRun();
  FragmentCheckRun(const FragmentCheckRun&) = delete;
  FragmentCheckRun& operator=(const FragmentCheckRun&) = delete;

 private:
  bool opened_ = false;  // this object opened the run and closes it
};

}  // namespace vorn_revision::repository::verify
