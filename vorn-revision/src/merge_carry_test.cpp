/*
 * Exercises the carry over in-memory stores, from storing through loading to taking, and then the
 * blob format by itself. The store tests build a new context each, so no carry leaks from one to
 * the next. The decoding test needs no context: it encodes a good blob, changes single bytes and
 * checks which changes are refused.
 */
#include "vorn-revision/src/merge_carry.h"

#include <gtest/gtest.h>

#include "vorn-revision/src/store/handles.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_revision::merge_carry {
namespace {

using repository::context::RemoteState;
using repository::context::RepositoryContext;
using testing::block_on;

Hash carry_hash(uint8_t fill) {
  Hash h;
  h.bytes.fill(fill);
  return h;
}

std::vector<RelativePath> paths_of(std::initializer_list<const char*> texts) {
  std::vector<RelativePath> out;
  for (const char* t : texts) out.push_back(RelativePath::from_str(t));
  return out;
}

// Turns paths back into plain strings, so that expectations can be written as string lists.
std::vector<std::string> texts_of(const std::vector<RelativePath>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.emplace_back(p.as_str());
  return out;
}

// The mutable store is opened on top of the same immutable store that the context gets, and the
// token is added last because store and remove refuse to change the key without one.
SharedContext writable_context() {
  auto immutable = testing::memory_immutable_store();
  auto opened = block_on(vorn_storage::local::mutable_store::create_claimed(
      std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
  vorn_base::types::Partition id;
  id.bytes.fill(4);
  auto made = RepositoryContext::new_with_state(std::nullopt, immutable, opened->first, id, {},
                                                RemoteState::no_remote(), nullptr, nullptr)
                  .with_write_token(repository::write_token::RepositoryWriteToken::without_guard());
  return std::make_shared<const RepositoryContext>(std::move(made));
}

TEST(MergeCarry, RoundTripAndTakeInEitherOrder) {
  auto context = writable_context();
  ASSERT_TRUE(block_on(store(context, paths_of({"a.txt", "dir/b.bin"}), carry_hash(1), carry_hash(2))));
  auto loaded = block_on(load(context));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(texts_of(loaded->paths), (std::vector<std::string>{"a.txt", "dir/b.bin"}));
  EXPECT_EQ(loaded->first_parent, carry_hash(1));
  // The parents are passed in the reverse of the stored order, and the match must still succeed.
  auto taken = block_on(take_matching(context, carry_hash(2), carry_hash(1)));
  ASSERT_TRUE(taken);
  // The outer check covers the error case, this one that a list was returned at all.
  ASSERT_TRUE(*taken);
  EXPECT_EQ(texts_of(**taken), (std::vector<std::string>{"a.txt", "dir/b.bin"}));
  // Taking must have cleared the key, so a second load finds nothing.
  EXPECT_FALSE(block_on(load(context)));
}

TEST(MergeCarry, NonMatchingParentsDropTheCarry) {
  auto context = writable_context();
  ASSERT_TRUE(block_on(store(context, paths_of({"a"}), carry_hash(1), carry_hash(2))));
  // One parent in common is not enough, yet the call itself succeeds with an empty result.
  auto taken = block_on(take_matching(context, carry_hash(1), carry_hash(3)));
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
  // Looks at the key directly, because load also returns nothing for an unreadable blob and would
  // not prove that the key was cleared.
  auto key = carry_key();
  auto value =
      block_on(store::handles::ReadHandle(context->mutable_store).load(context->repository_id, key.hash, key.key_type));
  EXPECT_TRUE(!value || value->is_zero());  // a stored zero reads as absent
  EXPECT_FALSE(block_on(load(context)));
}

TEST(MergeCarry, ReadOnlyContextCannotStore) {
  auto writable = writable_context();
  // Shares the stores and the repository id with the writable context, so the absent token is the
  // difference that makes store fail.
  auto read_only = std::make_shared<const RepositoryContext>(
      RepositoryContext::new_with_state(std::nullopt, writable->immutable_store, writable->mutable_store,
                                        writable->repository_id, {}, RemoteState::no_remote(), nullptr, nullptr));
  auto stored = block_on(store(read_only, paths_of({"a"}), carry_hash(1), carry_hash(2)));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().to_string(), "Write token required to store merge carry");
}

TEST(MergeCarryBlob, Decoding) {
  const auto empty = encode({}, carry_hash(1), carry_hash(2));
  EXPECT_EQ(empty.size(), kHeaderSize);
  auto decoded = decode(empty);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->paths.empty());

  // The middle entry leaves the repository and is skipped, while the one after it must still be
  // read.
  auto blob = encode(paths_of({"ok", "../escape", "also/ok"}), carry_hash(1), carry_hash(2));
  auto skipped = decode(blob);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(texts_of(skipped->paths), (std::vector<std::string>{"ok", "also/ok"}));

  auto promised = encode(paths_of({"a"}), carry_hash(1), carry_hash(2));
  // Byte 72 is the low byte of the count. After the single entry the position is 80 + 4 + 1 = 85,
  // the blob's full size, so the second length has no bytes to come from.
  promised[72] = 2;  // one more entry than the blob holds
  EXPECT_FALSE(decode(promised));
  auto bad_text = encode(paths_of({"ab"}), carry_hash(1), carry_hash(2));
  // Skips the entry's four length bytes to hit its first text byte; 0xFF occurs nowhere in valid
  // UTF-8.
  bad_text[kHeaderSize + 4] = 0xFF;
  EXPECT_FALSE(decode(bad_text));
  auto bad_version = empty;
  bad_version[4] = 2;
  EXPECT_FALSE(decode(bad_version));
  // Magic and version are intact in these 79 bytes, so the refusal comes from the length check
  // alone.
  EXPECT_FALSE(decode(std::span<const uint8_t>(empty.data(), 79)));
}

}  // namespace
}  // namespace vorn_revision::merge_carry
