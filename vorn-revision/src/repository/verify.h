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

VerifyResult<void> verify_fragment(context::SharedContext context, VerifyFragmentArgs args);

}  // namespace vorn_revision::repository::verify
