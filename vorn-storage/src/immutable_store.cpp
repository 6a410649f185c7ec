/*
 * Supplies the default behaviour a store inherits and the checks on fragment headers and payloads.
 * Most defaults answer at once without touching anything; get_into instead builds on the store's
 * own get and checks what it returned. The checks nest: refuse_put runs refuse_inconsistency,
 * which starts with validate_fragment_size, and the first failure is returned. Sizes above a limit
 * give Oversized, while headers that contradict themselves or their buffer give an internal error.
 */
#include "vorn-storage/src/immutable_store.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace vorn_storage::immutable_store {

using vorn_base::types::FRAGMENT_SIZE_THRESHOLD;

namespace {

// Any flag bit within this byte means the payload cannot be taken as the plain content.
constexpr uint32_t kLowFlagByte = 0xff;

std::unexpected<StoreError> size_exceeds_content(const Fragment& fragment) {
  return std::unexpected(StoreError::internal(
      fmt::format("fragment size_payload {} exceeds size_content {}", fragment.size_payload, fragment.size_content)));
}

}  // namespace

ImmutableStore::~ImmutableStore() = default;

std::shared_ptr<StoreLock> ImmutableStore::store_lock() const { return nullptr; }

StoreMatch ImmutableStore::read_scope() const noexcept {
  return isolates_partitions() ? StoreMatch::MatchFull : StoreMatch::MatchHash;
}

StoreMatch ImmutableStore::query_scope() const noexcept {
  return isolates_partitions() ? StoreMatch::MatchPartition : StoreMatch::MatchHash;
}

StoreResult<std::pair<Fragment, std::optional<Bytes>>> ImmutableStore::get_into(Handle self, Partition partition,
                                                                                Address address,
                                                                                std::span<uint8_t> destination) {
  // The handle is a by-value parameter, so the coroutine frame keeps the store alive across the
  // await.
  auto op = self->get(self, partition, address);
  auto got = co_await std::move(op);
  if (!got) co_return std::unexpected(std::move(got).error());
  // A get that succeeds with a header but no payload becomes an error here, since there is nothing
  // to copy or expand.
  if (!got->payload) co_return std::unexpected(StoreError(leaf::PayloadNotFound{address.hash}));
  Fragment fragment = got->fragment;
  Bytes payload = std::move(*got->payload);
  // The length is checked before the header's sizes are relied on, and before anything is written
  // to the destination.
  if (auto ok = validate_fragment_payload(fragment, payload.size()); !ok)
    co_return std::unexpected(std::move(ok).error());
  // A flagged payload, say 100 bytes standing for 400, goes back to the caller with the
  // destination untouched. Its capacity is not checked on this path.
  if (!payload_is_content(fragment)) co_return std::pair(fragment, std::optional<Bytes>(std::move(payload)));
  if (auto ok = validate_buffer_capacity(payload.size(), destination.size()); !ok)
    co_return std::unexpected(std::move(ok).error());
  // memcpy must not be given null pointers even for zero bytes, and an empty payload or
  // destination may have one.
  if (!payload.empty()) std::memcpy(destination.data(), payload.data(), payload.size());
  // The empty optional tells the caller that the content is in the first size_payload bytes of the
  // destination.
  co_return std::pair(fragment, std::optional<Bytes>());
}

boost::asio::awaitable<bool> ImmutableStore::is_available(Handle, std::chrono::nanoseconds) { co_return true; }

StoreResult<void> ImmutableStore::load_index(Handle) { co_return std::expected<void, StoreError>(); }

StoreResult<void> ImmutableStore::obliterate_entry(Handle, Partition, Address, std::shared_ptr<ObliterationCounts>) {
  // Refuses instead of reporting success, so a caller cannot take the entry for removed.
  co_return std::unexpected(StoreError(vorn_base::error::NotSupported{"obliterating one entry of this store"}));
}

StoreResult<uint64_t> ImmutableStore::compact_freed(Handle) { co_return uint64_t{0}; }

boost::asio::awaitable<void> ImmutableStore::stop_gc(Handle, bool) { co_return; }

// No value means that the count is unknown, which differs from a count of zero.
boost::asio::awaitable<std::optional<uint64_t>> ImmutableStore::fragment_count(Handle) { co_return std::nullopt; }

// ---------------------------------------------------------------------------

std::expected<void, StoreError> validate_fragment_size(const Fragment& fragment) {
  if (fragment.size_payload > FRAGMENT_SIZE_THRESHOLD) {
    return std::unexpected(
        StoreError(leaf::Oversized{fmt::format("fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {}",
                                               fragment.size_payload, FRAGMENT_SIZE_THRESHOLD)}));
  }
  // A list's payload holds references to other fragments, so the content it describes may be
  // larger than one fragment. Its payload is still bound by the check above.
  if (!(fragment.flags & Fragment::FLAG_LIST) && fragment.size_content > FRAGMENT_SIZE_THRESHOLD) {
    return std::unexpected(
        StoreError(leaf::Oversized{fmt::format("unfragmented size_content {} exceeds FRAGMENT_SIZE_THRESHOLD {}",
                                               fragment.size_content, FRAGMENT_SIZE_THRESHOLD)}));
  }
  return {};
}

std::expected<void, StoreError> validate_fragment_payload(const Fragment& fragment, size_t buffer_len) {
  if (auto ok = validate_fragment_size(fragment); !ok) return ok;
  // The match is exact: a longer buffer is refused just like a truncated one.
  if (buffer_len != fragment.size_payload) {
    return std::unexpected(StoreError::internal(fmt::format(
        "fragment payload length mismatch: buffer {} vs size_payload {}", buffer_len, fragment.size_payload)));
  }
  return {};
}

std::expected<void, StoreError> validate_plain_payload_size(const Fragment& fragment) {
  // Headers with a low flag bit pass unexamined, since their two sizes may rightly differ.
  if ((fragment.flags & kLowFlagByte) == 0 && fragment.size_payload != fragment.size_content) {
    return std::unexpected(StoreError::internal(
        fmt::format("uncompressed unfragmented fragment has mismatching size_payload {} and size_content {}",
                    fragment.size_payload, fragment.size_content)));
  }
  return {};
}

std::expected<void, StoreError> validate_buffer_capacity(size_t content_len, size_t destination_len) {
  // An exact fit passes: 4096 bytes go into a 4096 byte destination.
  if (content_len > destination_len) {
    return std::unexpected(StoreError(leaf::Oversized{
        fmt::format("content of {} bytes exceeds the {} byte destination buffer", content_len, destination_len)}));
  }
  return {};
}

bool payload_is_content(const Fragment& fragment) noexcept {
  // Tests the same two conditions as validate_plain_payload_size but reports no error. Unflagged
  // sizes of 100 and 120 give false here and a failure there.
  return (fragment.flags & kLowFlagByte) == 0 && fragment.size_payload == fragment.size_content;
}

std::expected<void, StoreError> refuse_inconsistency(const Fragment& fragment) {
  if (auto ok = validate_fragment_size(fragment); !ok) return ok;

  // Only the offending bits are kept, so the message shows those and not the whole flag word.
  if (uint32_t managed = fragment.flags & Fragment::SERVER_MANAGED_MASK) {
    return std::unexpected(StoreError::internal(
        fmt::format("fragment flags contain server-managed bits not permitted on ingress: {:#x}", managed)));
  }
  const uint32_t compression = fragment.flags & Fragment::COMPRESSION_MASK;
  // One bit names one compression method, so a count of 0 or 1 is accepted and 2 or more is
  // ambiguous.
  if (std::popcount(compression) > 1) {
    return std::unexpected(
        StoreError::internal(fmt::format("fragment has multiple compression flags set: {:#x}", compression)));
  }
  if (compression != 0 && (fragment.flags & Fragment::FLAG_LIST)) {
    return std::unexpected(StoreError::internal("fragment flags cannot combine compressed and fragmented"));
  }
  // Empty fragments stop here, which refuse_put relies on for lists.
  if (fragment.size_payload == 0) return std::unexpected(StoreError::internal("fragment size_payload must be > 0"));
  if (fragment.size_payload > fragment.size_content) return size_exceeds_content(fragment);
  // Sizes of 100 and 400 pass the comparison above, but without any low flag bit nothing explains
  // the difference, so they fail here.
  if (compression == 0) return validate_plain_payload_size(fragment);
  return {};
}

std::expected<void, StoreError> refuse_put(const Fragment& fragment, bool check_payload, size_t payload_len) {
  if (auto ok = refuse_inconsistency(fragment); !ok) return ok;
  // A size of zero was refused above, so a remainder of zero means at least one whole reference.
  if ((fragment.flags & Fragment::FLAG_LIST) &&
      fragment.size_payload % vorn_base::types::FragmentReference::SIZE != 0) {
    return std::unexpected(StoreError::internal(
        fmt::format("fragment list of {} bytes is not a whole number of references", fragment.size_payload)));
  }
  // When check_payload is false, payload_len is ignored and only the header has been judged.
  if (check_payload) return validate_fragment_payload(fragment, payload_len);
  return {};
}

}  // namespace vorn_storage::immutable_store
