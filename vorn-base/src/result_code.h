// The number a command reports for a failure, fixed per leaf kind so that
// every error set answers the same code for the same kind, whatever its
// variant order. `Internal` (and any kind without a code) is -1.
//
//   int32_t code = vorn_base::error::result_code(branch_error);   // BranchNotFound: 87
#pragma once

#include <cstdint>

#include "vorn-base/src/error.h"

namespace vorn_base::error {

// The fallback for a kind that has no specialization below. A new code belongs in this header
// beside the others: a specialization must be declared before the first use that would instantiate
// this template for the same kind, and all translation units must see it.
template <class Leaf>
inline constexpr int32_t kResultCode = -1;

// Each number is part of what callers of a command see, so an existing one must keep its value.
// Nothing checks for duplicates: two kinds given the same number would compile, and a caller could
// no longer tell them apart.
template <>
inline constexpr int32_t kResultCode<InvalidArguments> = 3;
template <>
inline constexpr int32_t kResultCode<InvalidPath> = 4;
template <>
inline constexpr int32_t kResultCode<InvalidAddress> = 5;
template <>
inline constexpr int32_t kResultCode<NotALink> = 6;
template <>
inline constexpr int32_t kResultCode<NotALayer> = 7;
template <>
inline constexpr int32_t kResultCode<InvalidNodeHierarchy> = 8;
template <>
inline constexpr int32_t kResultCode<NotSupported> = 9;
// The numbers may have gaps, here from 9 to 16, because the lookup goes by type and does no
// arithmetic on them.
template <>
inline constexpr int32_t kResultCode<NotAuthenticated> = 16;
template <>
inline constexpr int32_t kResultCode<NotAuthorized> = 17;
template <>
inline constexpr int32_t kResultCode<TokenNotFound> = 18;
template <>
inline constexpr int32_t kResultCode<WriteRequired> = 19;
template <>
inline constexpr int32_t kResultCode<Disconnected> = 28;
template <>
inline constexpr int32_t kResultCode<NotConnected> = 29;
template <>
inline constexpr int32_t kResultCode<Maintenance> = 30;
template <>
inline constexpr int32_t kResultCode<SlowDown> = 31;
template <>
inline constexpr int32_t kResultCode<ServiceUnavailable> = 32;
template <>
inline constexpr int32_t kResultCode<NothingStaged> = 40;
template <>
inline constexpr int32_t kResultCode<BranchAdvanced> = 41;
template <>
inline constexpr int32_t kResultCode<Divergent> = 42;
template <>
inline constexpr int32_t kResultCode<Conflict> = 43;
template <>
inline constexpr int32_t kResultCode<LocalModifications> = 44;
template <>
inline constexpr int32_t kResultCode<LockNotOwned> = 45;
template <>
inline constexpr int32_t kResultCode<IdenticalMetadata> = 46;
template <>
inline constexpr int32_t kResultCode<DeleteProtected> = 47;
template <>
inline constexpr int32_t kResultCode<DeleteCurrent> = 48;
template <>
inline constexpr int32_t kResultCode<DeleteDefault> = 49;
template <>
inline constexpr int32_t kResultCode<AlreadyLinked> = 56;
template <>
inline constexpr int32_t kResultCode<BranchAlreadyExists> = 57;
template <>
inline constexpr int32_t kResultCode<RepositoryAlreadyExists> = 58;
template <>
inline constexpr int32_t kResultCode<NotFound> = 79;
template <>
inline constexpr int32_t kResultCode<AddressNotFound> = 80;
template <>
inline constexpr int32_t kResultCode<PayloadNotFound> = 81;
template <>
inline constexpr int32_t kResultCode<FileNotFound> = 82;
template <>
inline constexpr int32_t kResultCode<NodeNotFound> = 83;
template <>
inline constexpr int32_t kResultCode<LinkNotFound> = 84;
template <>
inline constexpr int32_t kResultCode<LinkPathNotFound> = 85;
template <>
inline constexpr int32_t kResultCode<LayerNotFound> = 86;
template <>
inline constexpr int32_t kResultCode<BranchNotFound> = 87;
template <>
inline constexpr int32_t kResultCode<RevisionNotFound> = 88;
template <>
inline constexpr int32_t kResultCode<RepositoryNotFound> = 89;
template <>
inline constexpr int32_t kResultCode<SharedStoreNotFound> = 90;
template <>
inline constexpr int32_t kResultCode<LockNotFound> = 91;
// 111 stands before 110 here; the order of the specializations has no effect on the lookup.
template <>
inline constexpr int32_t kResultCode<NoRemote> = 111;
template <>
inline constexpr int32_t kResultCode<MissingIdentity> = 110;
template <>
inline constexpr int32_t kResultCode<Oversized> = 118;
template <>
inline constexpr int32_t kResultCode<MaxHistorySearchDepth> = 119;

namespace detail {
// The second parameter is unnamed because it serves only to deduce `Leaves`. The fold over `||`
// tests the kinds from left to right and stops at the first match. With the list <WriteRequired,
// BranchNotFound> and an error holding BranchNotFound, the first test gives false; the second sets
// `code` to 87, and the comma expression turns that into true, which ends the fold.
template <class Set, class... Leaves>
int32_t result_code_among(const Set& error, vorn_error_set::set::TypeList<Leaves...>) {
  // Stays -1 when no kind in the list matches, which includes an empty list, as a fold over `||`
  // is then simply false. A kind that matches but has no specialization assigns the same -1.
  int32_t code = -1;
  (void)((error.template is<Leaves>() ? (code = kResultCode<Leaves>, true) : false) || ...);
  return code;
}
}  // namespace detail

// The code of the kind the set value holds, by kind, never by variant position.
template <vorn_error_set::set::ErrorSetType Set>
int32_t result_code(const Set& error) {
  // `Kinds` has to be a `TypeList`, or the leaves cannot be deduced from the empty object passed
  // here.
  return detail::result_code_among(error, typename Set::Kinds{});
}

}  // namespace vorn_base::error
