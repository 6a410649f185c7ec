/*
 * Keeps a list of paths across a merge by packing them with the two parents into a blob and
 * pointing one mutable key at it. Storing writes the blob first and the key second, so the key is
 * not moved to a blob whose write failed. Loading follows the key to the blob and decodes it, and
 * clearing overwrites the key with the zero hash, which loading treats as no carry. Taking
 * combines the two: it loads, clears, and only then decides by the parents whether the caller gets
 * the paths. Changing the key needs the context's write token, while loading does not.
 */
#include "vorn-revision/src/merge_carry.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-base/src/text.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/store/handles.h"

namespace vorn_revision::merge_carry {

namespace {

using vorn_base::log::Level;
using vorn_error_set::ext::forward_error_any;

// Writes the low byte first whatever the host's byte order, so kMagic 0x4254444D lands as 4D 44 54
// 42, the text "MDTB". The caller must have sized `out` to hold at + 4 bytes.
void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Reads without a bounds check, so decode compares the remaining length before each call.
uint32_t get_u32(std::span<const uint8_t> in, size_t at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(in[at + i]) << (8 * i);
  return value;
}

}  // namespace

store::keys::KeyRecord carry_key() { return store::keys::carry_key(); }

// Sums the exact size first and then fills by offset, so both loops must count an entry the same
// way. For "a.txt" and "dir/b.bin" that is 80 + (4 + 5) + (4 + 9) = 102 bytes. The header offsets
// 8, 40 and 72 leave 32 bytes for each parent hash.
std::vector<uint8_t> encode(const std::vector<RelativePath>& paths, const Hash& first, const Hash& second) {
  size_t size = kHeaderSize;
  for (const auto& path : paths) size += 4 + path.as_str().size();
  std::vector<uint8_t> out(size);
  put_u32(out, 0, kMagic);
  put_u32(out, 4, kVersion);
  std::memcpy(out.data() + 8, first.bytes.data(), Hash::SIZE);
  std::memcpy(out.data() + 40, second.bytes.data(), Hash::SIZE);
  put_u32(out, 72, static_cast<uint32_t>(paths.size()));
  put_u32(out, 76, 0);
  size_t at = kHeaderSize;
  for (const auto& path : paths) {
    const std::string_view text = path.as_str();
    put_u32(out, at, static_cast<uint32_t>(text.size()));
    // An empty path may have no storage at all, which memcpy may not be handed.
    if (!text.empty()) std::memcpy(out.data() + at + 4, text.data(), text.size());
    at += 4 + text.size();
  }
  return out;
}

std::optional<MergeCarry> decode(std::span<const uint8_t> blob) {
  if (blob.size() < kHeaderSize || get_u32(blob, 0) != kMagic || get_u32(blob, 4) != kVersion) return std::nullopt;
  MergeCarry carry;
  std::memcpy(carry.first_parent.bytes.data(), blob.data() + 8, Hash::SIZE);
  std::memcpy(carry.second_parent.bytes.data(), blob.data() + 40, Hash::SIZE);
  const uint32_t count = get_u32(blob, 72);
  size_t at = kHeaderSize;
  // The count comes from the blob and is not used to reserve memory; a count that is too high ends
  // at the first length check that finds no bytes left.
  for (uint32_t i = 0; i < count; ++i) {
    if (blob.size() - at < 4) return std::nullopt;
    const uint32_t length = get_u32(blob, at);
    at += 4;
    // `at` never passes the end, so the subtraction cannot wrap, and comparing the remainder
    // avoids an overflow that at + length could have.
    if (blob.size() - at < length) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(blob.data() + at), length);
    at += length;
    if (!vorn_base::text::is_valid_utf8(text)) return std::nullopt;
    auto path = RelativePath::new_from_initial_path(text);
    // `at` already stands behind this entry, so skipping it leaves the following entries readable.
    if (!path) continue;
    carry.paths.push_back(std::move(*path));
  }
  return carry;
}

// The parameters are taken by value so that they live in the coroutine frame across the
// suspensions; `paths` and both parents are still used by the log line after the last one.
boost::asio::awaitable<std::expected<void, UnhandledError>> store(SharedContext context,
                                                                  std::vector<RelativePath> paths, Hash first_parent,
                                                                  Hash second_parent) {
  auto blob = encode(paths, first_parent, second_parent);
  auto options = immutable::write_options_from_repository(*context);
  options.fixed_chunk_size = 262144;
  options.keep_local = true;
  auto writing =
      immutable::write(context, vorn_base::types::Context::zero(), vorn_base::types::Bytes::copy_from(blob), options);
  auto written = co_await std::move(writing);
  if (!written)
    co_return std::unexpected(
        forward_error_any<UnhandledError>(std::move(written).error(), "Failed to write merge dirty-tracking blob"));
  // Here the blob has been written but no key names it yet; without the token the old carry, if
  // there is one, stays in force.
  if (!context->write_token)
    co_return std::unexpected(UnhandledError::internal("Write token required to store merge carry"));
  auto key = carry_key();
  auto storing = store::handles::WriteHandle(context->mutable_store)
                     .store(context->repository_id, key.hash, written->hash, key.key_type);
  auto stored = co_await std::move(storing);
  if (!stored)
    co_return std::unexpected(
        forward_error_any<UnhandledError>(std::move(stored).error(), "Failed to store merge dirty-tracking key"));
  VORN_LOG(Level::Detail, kLogTarget, "Stored merge dirty-tracking carry: {} paths, parents {} / {}", paths.size(),
           first_parent.to_string(), second_parent.to_string());
  co_return std::expected<void, UnhandledError>{};
}

// A failed key lookup, a zero hash, an unreadable blob and a blob that decode refuses all give
// nullopt, so a caller cannot tell them apart.
boost::asio::awaitable<std::optional<MergeCarry>> load(SharedContext context) {
  auto key = carry_key();
  auto loading =
      store::handles::ReadHandle(context->mutable_store).load(context->repository_id, key.hash, key.key_type);
  auto loaded = co_await std::move(loading);
  if (!loaded || loaded->is_zero()) co_return std::nullopt;
  vorn_base::types::Address address;
  address.hash = *loaded;
  auto reading = immutable::read(context, address, immutable::read_options_from_repository(*context));
  auto blob = co_await std::move(reading);
  if (!blob) {
    VORN_LOG(Level::Detail, kLogTarget, "Merge dirty-tracking blob {} not readable, ignoring", loaded->to_string());
    co_return std::nullopt;
  }
  co_return decode(blob->span());
}

// Replaces the key's value with the zero hash and leaves the blob in the immutable store alone. It
// does not look for an existing carry first, so clearing twice is harmless to the key's meaning.
boost::asio::awaitable<std::expected<void, UnhandledError>> remove(SharedContext context) {
  if (!context->write_token)
    co_return std::unexpected(UnhandledError::internal("Write token required to delete merge carry"));
  auto key = carry_key();
  auto storing = store::handles::WriteHandle(context->mutable_store)
                     .store(context->repository_id, key.hash, Hash::zero(), key.key_type);
  auto stored = co_await std::move(storing);
  if (!stored)
    co_return std::unexpected(
        forward_error_any<UnhandledError>(std::move(stored).error(), "Failed to clear merge dirty-tracking key"));
  co_return std::expected<void, UnhandledError>{};
}

boost::asio::awaitable<std::expected<std::optional<std::vector<RelativePath>>, UnhandledError>> take_matching(
    SharedContext context, Hash first_parent, Hash second_parent) {
  using Result = std::expected<std::optional<std::vector<RelativePath>>, UnhandledError>;
  auto loading = load(context);
  auto carry = co_await std::move(loading);
  // Without a carry the function ends before remove, so this path needs no write token.
  if (!carry) co_return Result(std::nullopt);
  auto removing = remove(context);
  auto removed = co_await std::move(removing);
  // A failed removal is returned as an error and the paths are withheld, so they are not handed
  // out while the key still names them.
  if (!removed) co_return std::unexpected(std::move(removed).error());
  // The order of the parents does not count: a carry for (1, 2) matches a commit with (2, 1), but
  // not one with (1, 3).
  const bool matches = (carry->first_parent == first_parent && carry->second_parent == second_parent) ||
                       (carry->first_parent == second_parent && carry->second_parent == first_parent);
  if (matches) co_return Result(std::move(carry->paths));
  VORN_LOG(Level::Detail, kLogTarget,
           "Merge dirty-tracking carry parents {} / {} do not match commit parents {} / {} — discarding",
           carry->first_parent.to_string(), carry->second_parent.to_string(), first_parent.to_string(),
           second_parent.to_string());
  co_return Result(std::nullopt);
}

}  // namespace vorn_revision::merge_carry
