// Obliteration: stored content removed for good. A delete only records a
// new revision; obliterating an address removes its payload (and the
// fragments only it uses) from the repository's immutable store and asks the
// remote to do the same, so no revision that refers to it reads in full
// afterwards. Before anything is removed an impact check logs which
// branches lose content; it only warns.
//
//   auto address = file::obliterate::parse_address(text);            // InvalidAddress when it does not parse
//   auto done = co_await file::obliterate::obliterate_address(context, *address);   // event 85
//   auto gone = co_await file::obliterate::obliterate_file(context, "old/scene.blend", token);
//
// Both run inside a writing command that holds the repository's write
// token for the whole call. `obliterate_file` also removes the working file
// and stages its deletion, so the next commit records the file as gone.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/repository/write_token.h"

namespace vorn_revision::file::obliterate {

namespace leaf = vorn_base::error;

// The declaration order is the order a forwarded error is tested in; result
// codes follow the kind (`result_code`), never this position.
VORN_ERROR_SET(ObliterateError, leaf::InvalidArguments, leaf::InvalidPath, leaf::InvalidAddress, leaf::FileNotFound,
               leaf::AddressNotFound, leaf::AlreadyLinked, leaf::BranchAdvanced, leaf::BranchAlreadyExists,
               leaf::BranchNotFound, leaf::Conflict, leaf::DeleteCurrent, leaf::DeleteDefault, leaf::DeleteProtected,
               leaf::Disconnected, leaf::Divergent, leaf::IdenticalMetadata, leaf::InvalidNodeHierarchy,
               leaf::LayerNotFound, leaf::LinkNotFound, leaf::LinkPathNotFound, leaf::LocalModifications,
               leaf::LockNotFound, leaf::LockNotOwned, leaf::Maintenance, leaf::MaxHistorySearchDepth,
               leaf::NodeNotFound, leaf::NoRemote, leaf::NotALayer, leaf::NotALink, leaf::NotAuthenticated,
               leaf::NotAuthorized, leaf::NotConnected, leaf::NotFound, leaf::NothingStaged, leaf::NotSupported,
               leaf::Oversized, leaf::PayloadNotFound, leaf::RepositoryAlreadyExists, leaf::RepositoryNotFound,
               leaf::RevisionNotFound, leaf::SharedStoreNotFound, leaf::SlowDown, leaf::TokenNotFound,
               leaf::WriteRequired, leaf::MissingIdentity);
static_assert(ObliterateError::kind_count == 45);

template <class T>
using ObliterateResult = boost::asio::awaitable<std::expected<T, ObliterateError>>;

inline constexpr std::string_view kLogTarget = "vorn_revision::file::obliterate";
// The variant of `VornEvent` that reports one obliterated address.
inline constexpr uint32_t kObliterateEvent = 85;

// The text form of an address ("<hash>" or "<hash>-<context>"); InvalidAddress with the text otherwise.
std::expected<vorn_base::types::Address, ObliterateError> parse_address(std::string_view text);

// Runs the impact check (30 s at most, warnings only), then removes the
// address from the local store and from a reachable remote, and sends one
// event with the store's counters (both 0 in a dry run, which removes nothing).
ObliterateResult<void> obliterate_address(repository::context::SharedContext context,
                                          vorn_base::types::Address address);

// `user_path`: absolute, or relative to the command's working directory; the
// file of the staged state (else the current one). A directory or link
// fails with InvalidPath, and so does a directory standing at the path in
// the working tree, before any store changes.
ObliterateResult<void> obliterate_file(repository::context::SharedContext context, std::string user_path,
                                       repository::write_token::RepositoryWriteToken write_token);

// The command's number for a failure, by kind (InvalidAddress 5); -1 for Internal.
int32_t result_code(const ObliterateError& error);

}  // namespace vorn_revision::file::obliterate
