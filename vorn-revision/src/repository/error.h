// The error set of repository opening, contexts and metadata: every shared
// kind of the revision layer plus `Internal`, in the set's declared order.
#pragma once

#include "vorn-base/src/error.h"
#include "vorn-error-set/src/set.h"

namespace vorn_revision::repository::error {

namespace leaf = vorn_base::error;

// InvalidPath and AddressNotFound are among the kinds that code here creates or tests by type, so
// removing a kind breaks its users at compile time. `Internal` is not listed, yet
// RepositoryError::internal and internal_with_context are available for failures that fit no
// listed kind.
VORN_ERROR_SET(RepositoryError, leaf::RepositoryAlreadyExists, leaf::RepositoryNotFound, leaf::NodeNotFound,
               leaf::LinkNotFound, leaf::NotFound, leaf::FileNotFound, leaf::RevisionNotFound, leaf::BranchNotFound,
               leaf::BranchAlreadyExists, leaf::WriteRequired, leaf::Oversized, leaf::InvalidPath,
               leaf::InvalidNodeHierarchy, leaf::InvalidArguments, leaf::AddressNotFound, leaf::PayloadNotFound,
               leaf::AlreadyLinked, leaf::LayerNotFound, leaf::Disconnected, leaf::SlowDown, leaf::NotAuthorized,
               leaf::NotAuthenticated, leaf::Maintenance, leaf::NoRemote, leaf::NotSupported, leaf::SharedStoreNotFound,
               leaf::Conflict, leaf::NothingStaged, leaf::BranchAdvanced, leaf::LinkPathNotFound, leaf::NotALink,
               leaf::NotALayer, leaf::LockNotFound, leaf::LockNotOwned, leaf::TokenNotFound, leaf::IdenticalMetadata,
               leaf::LocalModifications, leaf::DeleteCurrent, leaf::DeleteDefault, leaf::DeleteProtected,
               leaf::Divergent, leaf::MaxHistorySearchDepth, leaf::NotConnected, leaf::MissingIdentity);

// The 44 counts exactly the leaf kinds listed above, without `Internal`. Adding or dropping a kind
// stops the build until this number is changed too.
static_assert(RepositoryError::kind_count == 44);

}  // namespace vorn_revision::repository::error
