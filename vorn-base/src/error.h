// The shared leaf errors every error set of the library is made of: one small
// value type per failure kind, each with its fixed message. A module that
// reports a missing branch raises the shared `BranchNotFound`, so the outermost
// caller recognises the kind whichever module it came from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"

namespace vorn_base::error {

namespace detail {
// Name { field: "…" }
void debug_text_record(std::string& out, std::string_view name, std::string_view field, const std::string& value);
}  // namespace detail

#define VORN_UNIT_LEAF(Name)                            \
  struct Name {                                         \
    static constexpr std::string_view name = #Name;     \
    void display(std::string& out) const;               \
    void debug(std::string& out) const { out += name; } \
    bool operator==(const Name&) const = default;       \
  }

#define VORN_TEXT_LEAF(Name, field)                                                             \
  struct Name {                                                                                 \
    static constexpr std::string_view name = #Name;                                             \
    std::string field;                                                                          \
    void display(std::string& out) const;                                                       \
    void debug(std::string& out) const { detail::debug_text_record(out, name, #field, field); } \
    bool operator==(const Name&) const = default;                                               \
  }

VORN_UNIT_LEAF(NodeNotFound);
VORN_UNIT_LEAF(LinkNotFound);
VORN_UNIT_LEAF(NotFound);
VORN_TEXT_LEAF(RevisionNotFound, revision);
VORN_UNIT_LEAF(WriteRequired);
VORN_TEXT_LEAF(Oversized, context);
VORN_TEXT_LEAF(InvalidArguments, reason);
VORN_TEXT_LEAF(InvalidPath, path);

struct InvalidNodeHierarchy {
  static constexpr std::string_view name = "InvalidNodeHierarchy";
  uint32_t node = 0;
  uint32_t expected_parent = 0;  // the parent the node was reached from
  uint32_t actual_parent = 0;    // the parent the node names
  // Names the actual parent first.
  void display(std::string& out) const;
  void debug(std::string& out) const;
  bool operator==(const InvalidNodeHierarchy&) const = default;
};

struct AddressNotFound {
  static constexpr std::string_view name = "AddressNotFound";
  types::Address address;
  // 64 lower-case digits of the hash, "-", 32 of the context.
  static std::string format_address(const types::Address& address);
  void display(std::string& out) const;
  void debug(std::string& out) const;
  bool operator==(const AddressNotFound&) const = default;
};

VORN_UNIT_LEAF(Disconnected);
VORN_UNIT_LEAF(Maintenance);
VORN_UNIT_LEAF(NoRemote);
VORN_UNIT_LEAF(NotAuthenticated);
VORN_UNIT_LEAF(NotAuthorized);
VORN_TEXT_LEAF(NotConnected, reason);
VORN_TEXT_LEAF(NotSupported, operation);

struct PayloadNotFound {
  static constexpr std::string_view name = "PayloadNotFound";
  types::Hash hash;
  void display(std::string& out) const;
  void debug(std::string& out) const;
  bool operator==(const PayloadNotFound&) const = default;
};

VORN_UNIT_LEAF(SlowDown);
VORN_UNIT_LEAF(AlreadyLinked);
VORN_UNIT_LEAF(BranchAdvanced);
VORN_TEXT_LEAF(BranchAlreadyExists, branch);
VORN_TEXT_LEAF(BranchNotFound, branch);
VORN_TEXT_LEAF(Conflict, path);
VORN_TEXT_LEAF(DeleteCurrent, branch);
VORN_TEXT_LEAF(DeleteDefault, branch);
VORN_TEXT_LEAF(DeleteProtected, branch);
VORN_UNIT_LEAF(Divergent);
VORN_TEXT_LEAF(FileNotFound, resource);
VORN_UNIT_LEAF(IdenticalMetadata);
VORN_UNIT_LEAF(LayerNotFound);
VORN_TEXT_LEAF(LinkPathNotFound, path);
VORN_UNIT_LEAF(LocalModifications);
VORN_UNIT_LEAF(LockNotFound);
VORN_UNIT_LEAF(LockNotOwned);
VORN_UNIT_LEAF(MaxHistorySearchDepth);
VORN_TEXT_LEAF(NotALayer, path);
VORN_TEXT_LEAF(NotALink, path);
VORN_UNIT_LEAF(NothingStaged);
VORN_TEXT_LEAF(RepositoryAlreadyExists, path);
VORN_TEXT_LEAF(RepositoryNotFound, repository);
VORN_TEXT_LEAF(SharedStoreNotFound, path);
VORN_UNIT_LEAF(TokenNotFound);
VORN_UNIT_LEAF(MissingIdentity);

// Held only by the obliterate and file-write sets of the revision layer.
VORN_TEXT_LEAF(InvalidAddress, address);
// Held only by the set of calls to the out-of-process service.
VORN_TEXT_LEAF(ServiceUnavailable, reason);
// Fragment compression's signal that compressing did not pay; shown to nobody.
VORN_UNIT_LEAF(InefficientCompression);

#undef VORN_UNIT_LEAF
#undef VORN_TEXT_LEAF

// The kinds of the revision layer's union set, in its variant order; most
// module sets of the revision layer hold exactly these.
using RevisionKinds = vorn_error_set::set::TypeList<
    NodeNotFound, LinkNotFound, NotFound, RevisionNotFound, WriteRequired, Oversized, InvalidArguments, InvalidPath,
    InvalidNodeHierarchy, AddressNotFound, Disconnected, Maintenance, NoRemote, NotAuthenticated, NotAuthorized,
    NotConnected, NotSupported, PayloadNotFound, SlowDown, AlreadyLinked, BranchAdvanced, BranchAlreadyExists,
    BranchNotFound, Conflict, DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, FileNotFound, IdenticalMetadata,
    LayerNotFound, LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer,
    NotALink, NothingStaged, RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,
    MissingIdentity>;

}  // namespace vorn_base::error
