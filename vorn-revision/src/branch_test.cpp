/*
 * Checks branch keys, head moves, creation, name lookup and resolution by comparing each answer
 * with the records left behind in an in-memory key/value store. Most tests start from a pair of
 * contexts over the same stores, one with a write token and one without, so what a refused write
 * left behind can be read through the other. Storage failures come from a wrapper that denies
 * chosen keys, and remote answers come from a fake revision server. Plain coroutines run under
 * `block_on`; code that depends on the command's flags, arguments or events runs under
 * `run_command` or `run_command_with`. Steps within a test build on the records of earlier ones,
 * so their order matters.
 */
#include "vorn-revision/src/branch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tests/fakes/fake_revision_remote.h"
#include "vorn-base/src/result_code.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/errors.h"

#include "vorn-revision/src/store/handles.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_revision::branch {
namespace {

using repository::context::RemoteState;
using repository::context::RepositoryContext;
using testing::block_on;

// Both contexts share their stores and repository id and differ only in the write token. A refusal
// through `read_only` can therefore be checked by reading the same key through `writable`.
struct Repo {
  SharedContext writable;
  SharedContext read_only;
};

// Opens one mutable store and wraps it in two contexts. The lambda builds a new context for each,
// because each is moved into a shared pointer of its own, and only the first is given a token.
Repo make_repo() {
  auto immutable = testing::memory_immutable_store();
  auto opened = block_on(vorn_storage::local::mutable_store::create_claimed(
      std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
  std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store = opened->first;
  vorn_base::types::Partition id;
  id.bytes.fill(3);
  auto make = [&] {
    return RepositoryContext::new_with_state(std::nullopt, immutable, mutable_store, id, {}, RemoteState::no_remote(),
                                             nullptr, nullptr);
  };
  auto writable = make().with_write_token(repository::write_token::RepositoryWriteToken::without_guard());
  return {std::make_shared<const RepositoryContext>(std::move(writable)),
          std::make_shared<const RepositoryContext>(make())};
}

// Fills the whole hash with one byte, so different arguments give different hashes. Pass a nonzero
// byte when a record is meant to exist: an all-zero hash reads back as an absent record.
Hash hash_of(uint8_t fill) {
  Hash h;
  h.bytes.fill(fill);
  return h;
}

// Fills an id with one byte, which makes its text predictable: 0xab gives the digits "ab" sixteen
// times, and the resolve table relies on that for its upper-case and lower-case rows.
Context context_of(uint8_t fill) {
  Context c;
  c.bytes.fill(fill);
  return c;
}

// Two rules for letter case meet here: the fallback id is derived from the name as written, while
// the name key folds case first. "Main" and "main" thus share one name record but have different
// fallback ids.
TEST(BranchKeys, FallbackIdAndNameKeys) {
  // The literal pins the derivation. Branches can be found by a head stored under their fallback
  // id alone, so a changed result would lose them.
  EXPECT_EQ(fallback_id("main").to_string(), "e726318bbc3fd75ac8733a7e030cc35b");
  EXPECT_NE(fallback_id("Main"), fallback_id("main"));
  EXPECT_EQ(mutable_name_key("Main"), mutable_name_key("main"));
  EXPECT_EQ(mutable_name_key("main").key_type, 2u);
  // The two spellings differ in the second byte of their first letter, 0x84 against 0xA4, which
  // folding only A to Z would leave different.
  EXPECT_EQ(mutable_name_key("\xC3\x84RGER"), mutable_name_key("\xC3\xA4rger"));  // full Unicode lower-casing
  vorn_base::types::Partition repo;
  // The key type goes to the store together with the hash on every load and store, so these
  // numbers belong to the record's address and must stay the same for stored records to be found.
  EXPECT_EQ(mutable_key("branch-metadata", repo, Context::zero()).key_type, 1u);
  EXPECT_EQ(mutable_key("branch-head", repo, Context::zero()).key_type, 3u);
  EXPECT_EQ(mutable_key("branch-head-status", repo, Context::zero()).key_type, 0u);
  // The repository id is part of a record key.
  vorn_base::types::Partition other;
  other.bytes.fill(1);
  EXPECT_NE(mutable_key("branch-head", repo, Context::zero()), mutable_key("branch-head", other, Context::zero()));
}

// The rows sit on both sides of two limits. Length is accepted up to 1000 and refused at 1001, and
// the empty name is refused. Exactly 32 hex digits in either case are refused, since name lookup
// takes such text as an id; 31 digits, or 32 characters with a "g" among them, are ordinary names.
// Thirty-two zeros are the one exception and pass.
TEST(BranchNames, Validity) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"main", true},
      {"", false},
      {std::string(1000, 'x'), true},
      {std::string(1001, 'x'), false},
      {"0123456789abcdef0123456789abcdef", false},
      {"0123456789ABCDEF0123456789ABCDEF", false},
      {"0123456789abcDEF0123456789AbCdEf", false},
      {std::string(32, '0'), true},
      {"0123456789abcdef0123456789abcdeg", true},
      {"0123456789abcdef0123456789abcde", true},
  };
  // Cutting the name to 40 characters keeps a failure message readable for the rows of 1000
  // characters and more.
  for (const auto& c : cases) EXPECT_EQ(is_valid_name(c.name), c.valid) << c.name.substr(0, 40);
}

TEST(BranchRecords, ZeroReadsAsAbsentAndReadOnlyWritesNothing) {
  auto repo = make_repo();
  auto id = context_of(9);
  ASSERT_TRUE(block_on(mutable_store(repo.writable, "branch-last-sync", id, hash_of(1))));
  EXPECT_EQ(*block_on(mutable_load(repo.writable, "branch-last-sync", id)), hash_of(1));
  // Storing zero is how a record is cleared: the write succeeds, and the next load reports the
  // branch as not found instead of returning a zero hash.
  ASSERT_TRUE(block_on(mutable_store(repo.writable, "branch-last-sync", id, Hash::zero())));
  auto absent = block_on(mutable_load(repo.writable, "branch-last-sync", id));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().to_string(), "branch not found: " + id.to_string());

  auto refused = block_on(mutable_store(repo.read_only, "branch-last-sync", id, hash_of(2)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<leaf::WriteRequired>());
  // The expected head is zero, which matches a branch without a head. The swap itself would have
  // gone through, so the refusal can only come from the missing token.
  auto head = block_on(store_latest(repo.read_only, id, Hash::zero(), hash_of(2), false));
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().is<leaf::WriteRequired>());
  // Read through the writable context, which shares the store, so anything the two refused calls
  // had written would show. The last-sync record was cleared above and has to be still absent.
  EXPECT_FALSE(block_on(mutable_load(repo.writable, "branch-head", id)));
  EXPECT_FALSE(block_on(mutable_load(repo.writable, "branch-last-sync", id)));
}

// The flag belongs to the execution context of the running command, so it is set inside the
// coroutine and before the store call. Run this with `run_command`, which provides that context.
BranchResult<void> suppressed_store(SharedContext context, Context branch) {
  runtime::execution_context()->suppress_branch_store.store(true);
  co_return co_await mutable_store(context, "branch-last-sync", branch, hash_of(4));
}

// A command that suppresses branch records succeeds without writing one;
// outside such a command the same write lands.
TEST(BranchRecords, SuppressedCommandSkipsTheWrite) {
  auto repo = make_repo();
  auto id = context_of(7);
  ASSERT_TRUE(testing::run_command(suppressed_store(repo.writable, id)));
  EXPECT_FALSE(block_on(mutable_load(repo.writable, "branch-last-sync", id)));
  ASSERT_TRUE(block_on(mutable_store(repo.writable, "branch-last-sync", id, hash_of(4))));
  EXPECT_EQ(*block_on(mutable_load(repo.writable, "branch-last-sync", id)), hash_of(4));
}

// Walks one head from zero through 1, 2 and 3, then stores 3 over itself, then tries a move from
// the outdated head 2. Head, status and history are read back after the repeat and again after the
// failed move, because the three records have different rules.
TEST(BranchHead, CompareAndSwapStatusAndHistory) {
  auto repo = make_repo();
  auto id = context_of(4);
  // Commit-like moves set the status to the new head; a sync clears it.
  ASSERT_TRUE(block_on(store_latest(repo.writable, id, Hash::zero(), hash_of(1), false)));
  // A branch counts as divergent while its status record holds a head. The move with `synced`
  // false wrote one; the later move with `synced` true clears it, and the answer turns false.
  EXPECT_TRUE(*block_on(load_latest_divergent(repo.writable, id)));
  ASSERT_TRUE(block_on(store_latest(repo.writable, id, hash_of(1), hash_of(2), false)));
  ASSERT_TRUE(block_on(store_latest(repo.writable, id, hash_of(2), hash_of(3), true)));
  EXPECT_FALSE(*block_on(load_latest_divergent(repo.writable, id)));
  // Storing the head again adds no history entry.
  ASSERT_TRUE(block_on(store_latest(repo.writable, id, hash_of(3), hash_of(3), false)));
  // The repeated store is not a no-op: the sync had cleared the status, and storing head 3 again
  // with `synced` false sets it to 3. Only the history is left as it was, newest entry first.
  EXPECT_EQ(*block_on(mutable_load(repo.writable, "branch-head-status", id)), hash_of(3));
  EXPECT_EQ(block_on(load_latest_history(repo.writable, id, 10)),
            (std::vector<Hash>{hash_of(3), hash_of(2), hash_of(1)}));

  // A writer that read an old head loses and writes nothing.
  auto stale = block_on(store_latest(repo.writable, id, hash_of(2), hash_of(7), false));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is<leaf::BranchAdvanced>());
  EXPECT_EQ(stale.error().to_string(), "Branch has been advanced by another instance, sync and re-stage to commit");
  EXPECT_EQ(*block_on(load_latest(repo.writable, id)), hash_of(3));
  EXPECT_EQ(*block_on(mutable_load(repo.writable, "branch-head-status", id)), hash_of(3));
  EXPECT_EQ(block_on(load_latest_history(repo.writable, id, 10)).size(), 3u);
}

TEST(BranchHead, RacingWritersOneWins) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto repo = make_repo();
  auto id = context_of(5);
  // Ten rounds with `round` at 1, 3, up to 19 use the fill bytes 1 to 20 once each. No writer ever
  // offers the current head or the zero hash, so a win is always a real move.
  for (uint8_t round = 1; round <= 20; round += 2) {
    // In the first round the branch has neither head nor metadata, so the load fails and zero
    // stands in as the expected head. Both writers get the same value, which is what makes them
    // compete.
    Hash expected = block_on(load_latest(repo.writable, id)).value_or(Hash::zero());
    auto results = block_on([&]() -> boost::asio::awaitable<std::pair<bool, bool>> {
      // Failures come back as values and not as exceptions, so `&&` waits for both writers and
      // does not cancel one when the other loses.
      auto [a, b] = co_await (store_latest(repo.writable, id, expected, hash_of(round), false) &&
                              store_latest(repo.writable, id, expected, hash_of(round + 1), false));
      EXPECT_TRUE(a || a.error().is<leaf::BranchAdvanced>());
      EXPECT_TRUE(b || b.error().is<leaf::BranchAdvanced>());
      co_return std::pair<bool, bool>{a.has_value(), b.has_value()};
    }());
    // With one flag per writer, unequal flags mean one success and one failure. Two successes
    // would be a lost update, two failures a head that nobody moved.
    ASSERT_NE(results.first, results.second) << "exactly one writer wins";
    Hash winner = results.first ? hash_of(round) : hash_of(round + 1);
    EXPECT_EQ(*block_on(load_latest(repo.writable, id)), winner);
    // A limit of 1 returns the newest entry only, so this also shows that the losing writer did
    // not add its revision after the winner's.
    EXPECT_EQ(block_on(load_latest_history(repo.writable, id, 1)).front(), winner);
  }
}

TEST(BranchHead, LoadLatestOfBranchWithoutHead) {
  auto repo = make_repo();
  auto id = context_of(6);
  // Without head and metadata the branch does not exist. Once metadata is stored, the same missing
  // head reads as zero, a branch without revisions. The zero id also answers zero, with no record
  // behind it.
  EXPECT_TRUE(block_on(load_latest(repo.writable, id)).error().is<leaf::BranchNotFound>());
  ASSERT_TRUE(block_on(mutable_store(repo.writable, "branch-metadata", id, hash_of(8))));
  EXPECT_EQ(*block_on(load_latest(repo.writable, id)), Hash::zero());
  EXPECT_EQ(*block_on(load_latest(repo.writable, Context::zero())), Hash::zero());
}

// Delegates to a real key/value store, but reading (or also writing) the
// chosen keys fails the way an unreadable bucket file does.
class UnreadableKeysStore final : public vorn_storage::mutable_store::MutableStore {
 public:
  template <class T>
  using R = vorn_storage::mutable_store::StoreResult<T>;
  using KeyType = vorn_base::types::KeyType;
  using Partition = vorn_base::types::Partition;
  using StoreError = vorn_storage::immutable_store::StoreError;
  explicit UnreadableKeysStore(std::shared_ptr<MutableStore> inner) : inner_(std::move(inner)) {}
  // Adds the key to the denied ones for the rest of this store's life. Writes are denied as well
  // as reads, so a test must store the records it needs before calling this. Matching is by hash
  // alone, without partition or key type.
  void refuse(store::keys::KeyRecord key) { refused_.push_back(key.hash); }
  // Forwarded calls that take a handle get `inner_` in its place, because the handle passed in
  // stands for this wrapper and not for the store that does the work.
  R<std::optional<vorn_storage::immutable_store::StoreGuard>> hold_for_command(Handle) override {
    return inner_->hold_for_command(inner_);
  }
  std::optional<vorn_storage::immutable_store::StoreGuard> try_join_claim() override {
    return inner_->try_join_claim();
  }
  R<Hash> load(Handle, Partition p, Hash key, KeyType type) override {
    if (refused(key)) return denied<Hash>();
    return inner_->load(inner_, p, key, type);
  }
  R<void> store(Handle, Partition p, Hash key, Hash value, KeyType type) override {
    if (refused(key)) return denied<void>();
    return inner_->store(inner_, p, key, value, type);
  }
  // The check comes before the forwarding, so a denied swap reaches the real store in no form and
  // the old value stays in place.
  R<Hash> compare_and_swap(Handle, Partition p, Hash key, Hash expected, Hash value, KeyType type) override {
    if (refused(key)) return denied<Hash>();
    return inner_->compare_and_swap(inner_, p, key, expected, value, type);
  }
  // Listing is passed through unfiltered: a denied key still turns up here, and only direct access
  // to it fails.
  R<vorn_storage::store_types::KeyValueStream> list(Handle, Partition p, KeyType type) override {
    return inner_->list(inner_, p, type);
  }
  R<void> flush(Handle, bool sync) override { return inner_->flush(inner_, sync); }

 private:
  bool refused(const Hash& key) const { return std::find(refused_.begin(), refused_.end(), key) != refused_.end(); }
  // Works for any result type, as the coroutine only ever returns the error. EACCES matters
  // because its system text, "Permission denied", is what the tests look for to tell this failure
  // from a missing record.
  template <class T>
  static R<T> denied() {
    co_return std::unexpected(StoreError::internal_with_context(vorn_base::io_error::IoError::from_raw_os_error(EACCES),
                                                                "opening mutable store bucket file"));
  }
  std::shared_ptr<MutableStore> inner_;
  std::vector<Hash> refused_;
};

// Keeps the wrapper under its own type, since `refuse` is not part of the store interface that the
// context sees. Both members lead to the same object, so a key refused later takes effect in the
// existing context.
struct UnreadableRepo {
  std::shared_ptr<UnreadableKeysStore> store;
  SharedContext context;
};

UnreadableRepo make_unreadable_repo() {
  auto immutable = testing::memory_immutable_store();
  auto opened = block_on(vorn_storage::local::mutable_store::create_claimed(
      std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
  auto store = std::make_shared<UnreadableKeysStore>(opened->first);
  vorn_base::types::Partition id;
  id.bytes.fill(3);
  auto made = RepositoryContext::new_with_state(std::nullopt, immutable, store, id, {}, RemoteState::no_remote(),
                                                nullptr, nullptr)
                  .with_write_token(repository::write_token::RepositoryWriteToken::without_guard());
  return {store, std::make_shared<const RepositoryContext>(std::move(made))};
}

// A record that cannot be read is never taken for an absent one: an absent
// head reads as a branch without revisions.
TEST(BranchHead, AnUnreadableRecordIsAnErrorNotAnAbsentHead) {
  // `load_latest` can need two records: the head, and the metadata that tells an empty branch from
  // an unknown one. Each round makes one of them unreadable, and either way the failure has to
  // come through as itself.
  for (const std::string record : {"branch-head", "branch-metadata"}) {
    SCOPED_TRACE(record);
    auto repo = make_unreadable_repo();
    auto id = context_of(6);
    if (record == "branch-metadata") {
      // Nothing is stored in this round. The head is truly absent, so the lookup goes on to the
      // metadata and meets the denial there.
      repo.store->refuse(mutable_key(record, repo.context->repository_id, id));
    } else {
      // The head must exist before its key is refused, because the refusal would block this write
      // too.
      ASSERT_TRUE(block_on(mutable_store(repo.context, "branch-metadata", id, hash_of(8))));
      ASSERT_TRUE(block_on(store_latest(repo.context, id, Hash::zero(), hash_of(1), false)));
      repo.store->refuse(mutable_key(record, repo.context->repository_id, id));
    }
    auto head = block_on(load_latest(repo.context, id));
    ASSERT_FALSE(head) << head->to_string();
    EXPECT_FALSE(head.error().is<leaf::BranchNotFound>()) << head.error().to_string();
    EXPECT_NE(head.error().to_string().find("Permission denied"), std::string::npos) << head.error().to_string();
  }
}

// Once the head has moved, a head history record that cannot be written
// does not report the move as failed; a head that cannot be swapped fails
// and stays where it was.
TEST(BranchHead, TheMoveIsReportedAsItLanded) {
  auto repo = make_unreadable_repo();
  auto id = context_of(4);
  ASSERT_TRUE(block_on(store_latest(repo.context, id, Hash::zero(), hash_of(1), false)));
  // The first move has already written a history, so the next one meets a history record that
  // exists but can be neither read nor written.
  repo.store->refuse(mutable_key("branch-head-history", repo.context->repository_id, id));
  auto moved = block_on(store_latest(repo.context, id, hash_of(1), hash_of(2), false));
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(*block_on(load_latest(repo.context, id)), hash_of(2));

  // Refusing the head key also stops the test from reading the head, so the value 2 is checked
  // just before this line. After the failed move the status record is the witness: it still holds
  // 2 and not 3, which shows that the head is swapped before the status is touched.
  repo.store->refuse(mutable_key("branch-head", repo.context->repository_id, id));
  auto refused = block_on(store_latest(repo.context, id, hash_of(2), hash_of(3), false));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("Permission denied"), std::string::npos) << refused.error().to_string();
  EXPECT_EQ(*block_on(mutable_load(repo.context, "branch-head-status", id)), hash_of(2)) << "nothing else moved";
}

TEST(BranchMetadata, StackDecoding) {
  // One stack entry takes 48 bytes, a 32-byte revision followed by a 16-byte branch id. Byte 32
  // therefore starts the first entry's branch and byte 48 the second entry's revision. 100 bytes
  // hold two entries, and the 4 left over are ignored.
  std::vector<uint8_t> raw(100, 0);
  raw[0] = 1;
  raw[32] = 2;
  raw[48] = 3;
  auto points = stack_from_bytes(raw);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].revision.bytes[0], 1);
  EXPECT_EQ(points[0].branch.bytes[0], 2);
  EXPECT_EQ(points[1].revision.bytes[0], 3);

  // Metadata with a parent but no stack still gives one point, whose revision is zero because none
  // was recorded. A zero parent counts as no parent and gives an empty stack.
  Metadata parent_only;
  ASSERT_TRUE(parent_only.set_context("parent", context_of(4)));
  ASSERT_EQ(stack(parent_only).size(), 1u);
  EXPECT_TRUE(stack(parent_only)[0].revision.is_zero());
  Metadata zero_parent;
  ASSERT_TRUE(zero_parent.set_context("parent", Context::zero()));
  EXPECT_TRUE(stack(zero_parent).empty());

  Metadata full;
  ASSERT_TRUE(metadata_populate(full, context_of(1), "main", "", "me", 5, {}));
  // The return value says whether anything was changed. Complete metadata gives false, so a caller
  // can tell that there is nothing new to store.
  EXPECT_FALSE(*patch_missing_metadata_fields(full, "c", "x", 9));
  // Four bytes of binary cannot be read as a 64-bit number, so the field is present but unusable.
  // It is treated as missing and replaced with 9, while the readable creator keeps its value.
  ASSERT_TRUE(full.set_binary("created", std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(*patch_missing_metadata_fields(full, "c", "x", 9));
  EXPECT_EQ(*full.get_u64("created"), 9u);
  EXPECT_EQ(*full.get_string("creator"), "me");
}

TEST(BranchCreate, Table) {
  auto repo = make_repo();
  auto main_id = fallback_id("main");
  BranchPoint start{main_id, hash_of(1)};
  ASSERT_EQ(*block_on(create(repo.writable, "main", main_id, {}, "", "me", 1, false, false)), main_id);
  ASSERT_TRUE(block_on(store_latest(repo.writable, main_id, Hash::zero(), hash_of(1), false)));
  EXPECT_EQ(*block_on(load_name_to_id(repo.writable, "MAIN")), main_id);
  EXPECT_EQ(*name(*block_on(metadata(repo.writable, main_id))), "main");

  // Stored directly under its id, so that a row below can name a parent whose metadata marks it as
  // personal. Such a parent is refused, while a parent with no metadata at all is accepted.
  Metadata personal;
  ASSERT_TRUE(metadata_populate(personal, context_of(0x70), "mine", "personal", "me", 1, {}));
  ASSERT_TRUE(block_on(metadata_store(repo.writable, context_of(0x70), std::move(personal))));

  // The rows share one repository and run in order. Each successful row leaves its records behind,
  // so a new row needs a name and an id that no other row uses, unless the clash is what it tests.
  struct Case {
    std::string label;
    std::string name;
    Context id;
    std::vector<BranchPoint> stack;
    bool with_links;
    std::string error;  // empty: success
  } cases[] = {
      {"invalid name", "", context_of(0x11), {}, false, "Invalid name"},
      {"name taken", "main", context_of(0x12), {}, false, "Branch main already exists, use switch instead"},
      {"name taken in other case",
       "Main",
       context_of(0x13),
       {},
       false,
       "Branch Main already exists, use switch instead"},
      {"same id, same name", "main", main_id, {}, false, "Branch main already exists, use switch instead"},
      {"zero parent", "f1", context_of(0x14), {{Context::zero(), hash_of(1)}}, false, "Invalid parent"},
      {"itself as parent", "f2", context_of(0x15), {{context_of(0x15), hash_of(1)}}, false, "Invalid parent"},
      {"personal parent", "f3", context_of(0x16), {{context_of(0x70), hash_of(1)}}, false, "Invalid parent"},
      {"unknown parent passes", "f4", context_of(0x17), {{context_of(0x71), hash_of(2)}}, false, ""},
      {"child of main", "feature", context_of(0x18), {start}, false, ""},
      // No working state to read links from: the linked step is left out.
      {"linked step without a working state", "f5", context_of(0x19), {start}, true, ""},
      {"linked step, no start", "f6", context_of(0x1a), {}, true, ""},
  };
  for (auto& c : cases) {
    auto created = block_on(create(repo.writable, c.name, c.id, c.stack, "", "me", 2, false, c.with_links));
    if (c.error.empty()) {
      ASSERT_TRUE(created) << c.label << ": " << created.error().to_string();
      EXPECT_EQ(*created, c.id);
      // A new branch starts at the revision of its first stack entry. With an empty stack no start
      // is given, and the load answers zero because the metadata exists.
      Hash want = c.stack.empty() ? Hash::zero() : c.stack.front().revision;
      EXPECT_EQ(*block_on(load_latest(repo.writable, c.id)), want) << c.label;
    } else {
      ASSERT_FALSE(created) << c.label;
      EXPECT_EQ(created.error().to_string(), c.error) << c.label;
      // A refused creation must leave no metadata under its id. The row that reuses the id of
      // "main" is exempt, since that branch was created before the loop.
      EXPECT_FALSE(block_on(exist_local(repo.writable, c.id)) && c.id != main_id) << c.label << " wrote metadata";
    }
  }
  auto feature = block_on(metadata(repo.writable, context_of(0x18)));
  ASSERT_TRUE(feature);
  // The stack is stored as it was passed, and the branch of its first entry is recorded as the
  // parent as well, so both are checked.
  EXPECT_EQ(stack(*feature), std::vector<BranchPoint>{start});
  EXPECT_EQ(*feature->get_context("parent"), main_id);

  // skip_store checks but writes nothing.
  ASSERT_TRUE(block_on(create(repo.writable, "dry", context_of(0x20), {start}, "", "me", 3, true, false)));
  EXPECT_FALSE(block_on(exist_local(repo.writable, context_of(0x20))));
  // A read-only repository refuses before writing.
  auto refused = block_on(create(repo.read_only, "ro", context_of(0x21), {}, "", "me", 3, false, false));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<leaf::WriteRequired>());
  EXPECT_FALSE(block_on(exist_local(repo.writable, context_of(0x21))));
}

// The creation's line shows the stack as a list, one entry after another.
TEST(BranchCreate, TheCreationLineShowsTheStackAsAList) {
  auto repo = make_repo();
  auto main_id = fallback_id("main");
  ASSERT_TRUE(block_on(create(repo.writable, "main", main_id, {}, "", "me", 1, false, false)));
  const std::vector<BranchPoint> stack{{main_id, hash_of(1)}, {context_of(0x71), hash_of(2)}};
  // Capture starts after "main" was created, so that creation is not recorded, and at the lowest
  // level, so the check does not depend on the level the line is logged at.
  vorn_base::testing::LogCapture logs(vorn_base::log::Level::Trace);
  ASSERT_TRUE(block_on(create(repo.writable, "feature", context_of(0x50), stack, "", "me", 2, false, false)));
  // The revision at the end is that of the first stack entry, here 1, and not that of the last.
  const std::string want = "with stack [" + stack[0].debug_string() + ", " + stack[1].debug_string() +
                           "] at signature " + hash_of(1).to_string();
  std::vector<std::string> told;
  for (const auto& r : logs.records())
    if (r.message.starts_with("Creating branch feature ")) told.push_back(r.message);
  // Has to stop the test when no line matched, because the next check reads the first element.
  ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
  EXPECT_TRUE(told[0].ends_with(want)) << told[0];
}

// A new branch that starts at a revision is reported to the command, with
// `skip_store` too; one without a start revision, and a restored id, are not.
TEST(BranchCreate, ANewBranchWithAHeadIsReported) {
  auto repo = make_repo();
  auto main_id = fallback_id("main");
  ASSERT_TRUE(block_on(create(repo.writable, "main", main_id, {}, "", "me", 1, false, false)));
  ASSERT_TRUE(block_on(store_latest(repo.writable, main_id, Hash::zero(), hash_of(1), false)));
  const BranchPoint start{main_id, hash_of(1)};
  struct Case {
    std::string label;
    std::string name;
    Context id;
    std::vector<BranchPoint> stack;
    bool skip_store;
    std::vector<std::string> reported;  // "<name> <head> <moved>"
  } cases[] = {
      {"child of main", "feature", context_of(0x40), {start}, false, {"feature " + hash_of(1).to_string() + " 0"}},
      {"checked, not stored", "dry", context_of(0x41), {start}, true, {"dry " + hash_of(1).to_string() + " 0"}},
      {"no start revision", "empty", context_of(0x42), {}, false, {}},
      {"known id restored", "again", context_of(0x40), {start}, false, {}},
  };
  // The name of the restored case no longer resolves, so its id is restored.
  for (auto& c : cases) {
    if (c.label == "known id restored") {
      // The first row created id 0x40 as "feature". Clearing that name leaves the metadata without
      // a name that leads to it, and only then does creating the same id again restore it instead
      // of failing as already existing. This row must stay behind the first one.
      auto key = mutable_name_key("feature");
      ASSERT_TRUE(block_on(store::handles::WriteHandle(repo.writable->mutable_store)
                               .store(repo.writable->repository_id, key.hash, Hash::zero(), key.key_type)));
    }
    // The list and its mutex are held by shared pointers captured by value, so they live as long
    // as the dispatcher does, and the lock covers events delivered from another thread.
    auto seen = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    auto dispatcher = relay::EventDispatcher::make([seen, mu](const event::VornEvent& e) {
      // Other kinds of event give null here and are ignored, so the list holds branch creations
      // only.
      if (auto p = e.get_if<kBranchCreateEvent>()) {
        std::lock_guard lock(*mu);
        seen->push_back(std::string(p->f0.as_bytes()) + " " + p->f1.to_string() + " " + std::to_string(p->f2));
      }
    });
    auto created = testing::run_command_with(
        interface::VornGlobalArgs{},
        create(repo.writable, c.name, c.id, c.stack, "", "me", 2, c.skip_store, /*with_links=*/false),
        std::move(dispatcher));
    ASSERT_TRUE(created) << c.label << ": " << created.error().to_string();
    std::lock_guard lock(*mu);
    EXPECT_EQ(*seen, c.reported) << c.label;
  }
  EXPECT_FALSE(block_on(exist_local(repo.writable, context_of(0x41)))) << "skip_store wrote records";
}

TEST(BranchCreate, RestoreDeletedBranch) {
  auto repo = make_repo();
  auto id = context_of(0x30);
  ASSERT_TRUE(block_on(create(repo.writable, "topic", id, {}, "", "me", 1, false, false)));
  // Deleting by name: the name no longer maps to the id.
  auto key = mutable_name_key("topic");
  ASSERT_TRUE(block_on(store::handles::WriteHandle(repo.writable->mutable_store)
                           .store(repo.writable->repository_id, key.hash, Hash::zero(), key.key_type)));
  // A branch counts as deleted when the name in its metadata no longer maps to its id. The
  // metadata itself stays, and that is what makes restoring possible.
  EXPECT_TRUE(block_on(check_local_deleted(repo.writable, *block_on(metadata_hash(repo.writable, id)), std::nullopt,
                                           Context::zero(), id)));
  // Restored under a new name: "name" rewritten, the id keeps its records.
  ASSERT_EQ(*block_on(create(repo.writable, "renamed", id, {}, "", "me", 2, false, false)), id);
  EXPECT_EQ(*block_on(load_name_to_id(repo.writable, "renamed")), id);
  EXPECT_EQ(*name(*block_on(metadata(repo.writable, id))), "renamed");
  // The id is in use under "renamed" now.
  auto again = block_on(create(repo.writable, "third", id, {}, "", "me", 3, false, false));
  ASSERT_FALSE(again);
  // The message gives the name the id is now stored under, "renamed", and not the requested
  // "third".
  EXPECT_EQ(again.error().to_string(), "Branch renamed already exists, use switch instead");
}

TEST(BranchNames, LoadNameToId) {
  auto repo = make_repo();
  // A hex id is taken as it is, with no record.
  EXPECT_EQ(block_on(load_name_to_id(repo.writable, "0102030405060708090a0b0c0d0e0f10"))->bytes.front(), 1);
  auto missing = block_on(load_name_to_id(repo.writable, "nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "branch not found: nowhere");
  // A head under the fallback id is found and the name recorded.
  ASSERT_TRUE(block_on(store_latest(repo.writable, fallback_id("legacy"), Hash::zero(), hash_of(1), false)));
  // Only a head exists at this point, with no metadata and no name record. The local lookup on the
  // next line has to come second, as it checks what this call recorded.
  EXPECT_EQ(*block_on(load_name_to_id(repo.writable, "legacy")), fallback_id("legacy"));
  EXPECT_EQ(*block_on(load_name_to_id_local(repo.writable, "legacy")), fallback_id("legacy"));
}

}  // namespace
}  // namespace vorn_revision::branch

namespace vorn_revision::branch {
namespace {

// These numbers are what a caller of the command sees, so each kind must keep its own. An internal
// error has no kind and gives -1. The last check goes through a different error type, which
// `result_code` accepts as well.
TEST(BranchErrors, ResultCodesByKind) {
  using vorn_base::error::result_code;
  EXPECT_EQ(result_code(BranchError(leaf::BranchAdvanced{})), 41);
  EXPECT_EQ(result_code(BranchError(leaf::BranchNotFound{"main"})), 87);
  EXPECT_EQ(result_code(BranchError(leaf::MissingIdentity{})), 110);
  EXPECT_EQ(result_code(BranchError::internal("Invalid parent")), -1);
  EXPECT_EQ(result_code(vorn_revision::errors::StateErrors(leaf::RevisionNotFound{"HEAD"})), 88);
}

}  // namespace
}  // namespace vorn_revision::branch

namespace vorn_revision::branch {
namespace {

using quorrel_fakes::FakeRevisionRemote;
using quorrel_fakes::ProtocolFailure;

// One set of stores seen through three contexts: a writable one to set the
// records up, and two read-only ones that resolve, without a remote and
// with the fake revision server. Read-only, so no lookup can leave a cached
// record behind for the next one.
struct ResolveRepo {
  // Kept here so that a test can add branches, cause failures and count queries after the contexts
  // have been connected to the server.
  std::shared_ptr<FakeRevisionRemote> fake = std::make_shared<FakeRevisionRemote>();
  SharedContext writable;
  SharedContext no_remote;
  SharedContext with_remote;
};

// The three contexts share both stores and the repository id, so whatever is stored through
// `writable` is a local record for the other two. They differ in their remote, and only `writable`
// has a token.
ResolveRepo make_resolve_repo() {
  ResolveRepo repo;
  auto immutable = testing::memory_immutable_store();
  auto opened = block_on(vorn_storage::local::mutable_store::create_claimed(
      std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
  std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store = opened->first;
  vorn_base::types::Partition id;
  id.bytes.fill(3);
  auto make = [&](RemoteState remote) {
    return RepositoryContext::new_with_state(std::nullopt, immutable, mutable_store, id, {}, std::move(remote), nullptr,
                                             nullptr);
  };
  auto connection = block_on(repo.fake->connect(protocol::ConnectRequest{}));
  repository::context::Connected connected{*connection};
  repo.writable = std::make_shared<const RepositoryContext>(
      make(RemoteState::no_remote()).with_write_token(repository::write_token::RepositoryWriteToken::without_guard()));
  repo.no_remote = std::make_shared<const RepositoryContext>(make(RemoteState::no_remote()));
  repo.with_remote = std::make_shared<const RepositoryContext>(make(RemoteState(std::move(connected))));
  return repo;
}

// `resolve` takes the mode from the command's arguments and not from parameters, so the two flags
// are set there and the call runs as a command. The order is remote first, then local, as in
// `resolve_mode`.
std::expected<BranchStatus, BranchError> resolve_in_command(SharedContext repository, std::string text,
                                                            bool remote_only, bool local_only) {
  interface::VornGlobalArgs args;
  args.search_remote = remote_only;
  args.local_only = local_only;
  return testing::run_command_with(std::move(args), resolve(std::move(repository), std::move(text)));
}

// Remote is tested first, so it wins when both flags are set; with neither, the default mode is
// chosen.
TEST(BranchResolve, ModeTable) {
  EXPECT_EQ(resolve_mode(true, true), ResolveMode::Remote);
  EXPECT_EQ(resolve_mode(true, false), ResolveMode::Remote);
  EXPECT_EQ(resolve_mode(false, true), ResolveMode::Local);
  EXPECT_EQ(resolve_mode(false, false), ResolveMode::Default);
}

TEST(BranchResolve, ModesAgainstLocalRecordsTheFakeServerAndNoRemote) {
  auto repo = make_resolve_repo();
  const Context main_id = fallback_id("main");
  const Context keep = context_of(0x4b);
  const Context gone = context_of(0x47);
  const Context remote_only = context_of(0x52);
  const Context stranger = context_of(0xab);
  ASSERT_TRUE(block_on(create(repo.writable, "main", main_id, {}, "", "me", 1, false, false)));
  ASSERT_TRUE(block_on(create(repo.writable, "keep", keep, {}, "", "me", 1, false, false)));
  ASSERT_TRUE(block_on(create(repo.writable, "gone", gone, {}, "", "me", 1, false, false)));
  ASSERT_TRUE(block_on(store_latest(repo.writable, main_id, Hash::zero(), hash_of(1), false)));
  // "gone" now names another branch, which has no records of its own.
  ASSERT_TRUE(block_on(store_name_to_id(repo.writable, "gone", context_of(0x99))));
  const Hash main_meta = *block_on(mutable_load(repo.writable, "branch-metadata", main_id));
  const Hash keep_meta = *block_on(mutable_load(repo.writable, "branch-metadata", keep));
  const Hash gone_meta = *block_on(mutable_load(repo.writable, "branch-metadata", gone));
  // The server's "main" is ahead of the local one.
  repo.fake->hold_branch("main", {main_id, hash_of(3), hash_of(0x33), false});
  // The last field marks the branch as deleted on the server. Remote mode passes the mark on; the
  // default mode, which takes only the metadata from the server, reports the same branch as not
  // deleted.
  repo.fake->hold_branch("remote-only", {remote_only, hash_of(2), hash_of(0x22), true});

  const BranchStatus local_main{true, false, main_id, hash_of(1), main_meta};
  // In default mode a well-formed id that nobody knows is still an answer, with both flags false
  // and both hashes zero. Local mode reports the same id as not found.
  const BranchStatus unknown{false, false, stranger, Hash::zero(), Hash::zero()};
  enum Mode { D, R, L, RL };
  struct Case {
    Mode mode;
    bool remote;
    std::string text;
    std::optional<BranchStatus> status;  // else the error text
    std::string error;
    bool remote_untouched;
  } cases[] = {
      {D, false, "main", local_main, "", true},
      {D, true, "main", local_main, "", true},  // local records first
      {R, true, "main", BranchStatus{false, false, main_id, hash_of(3), hash_of(0x33)}, "", false},
      {R, false, "main", std::nullopt, "branch not found: main", true},
      {RL, false, "main", std::nullopt, "branch not found: main", true},  // remote wins over local
      {L, true, "main", local_main, "", true},
      {L, true, "remote-only", std::nullopt, "branch not found: remote-only", true},
      // Metadata only the server knows still counts as local, head read locally.
      {D, true, "remote-only", BranchStatus{true, false, remote_only, Hash::zero(), hash_of(0x22)}, "", false},
      {D, false, "remote-only", std::nullopt, "branch not found: remote-only", true},
      {D, false, stranger.to_string(), unknown, "", true},
      {D, true, stranger.to_string(), unknown, "", false},
      {D, false, std::string(32, '0'), BranchStatus{false, false, Context::zero(), Hash::zero(), Hash::zero()}, "",
       true},
      {D, true, remote_only.to_string(), BranchStatus{true, false, remote_only, Hash::zero(), hash_of(0x22)}, "",
       false},
      {R, true, "52525252525252525252525252525252", BranchStatus{false, true, remote_only, hash_of(2), hash_of(0x22)},
       "", false},
      {R, true, "nowhere", std::nullopt, "branch not found: nowhere", false},
      // An id nobody has: the metadata record's miss names the lower-case digits.
      {L, false, "ABABABABABABABABABABABABABABABAB", std::nullopt, "branch not found: abababababababababababababababab",
       true},
      {L, false, "keep", BranchStatus{true, false, keep, Hash::zero(), keep_meta}, "", true},
      {L, false, keep.to_string(), BranchStatus{true, false, keep, Hash::zero(), keep_meta}, "", true},
      {L, false, gone.to_string(), BranchStatus{true, true, gone, Hash::zero(), gone_meta}, "", true},
      {L, false, "gone", std::nullopt, "branch not found: " + context_of(0x99).to_string(), true},
  };
  for (const auto& c : cases) {
    // The mode doubles as an index into the letters, so the combined mode `RL`, number 3, appears
    // as "X" in a failure message.
    const std::string label = std::string("mode ") + "DRLX"[c.mode] + (c.remote ? " fake " : " none ") + c.text;
    // The counter runs on across rows, so each row compares with its own starting value. Rows
    // marked untouched must add no query; for the others the count is not checked.
    const int queries_before = repo.fake->branch_queries();
    auto got = resolve_in_command(c.remote ? repo.with_remote : repo.no_remote, c.text, c.mode == R || c.mode == RL,
                                  c.mode == L || c.mode == RL);
    if (c.status) {
      ASSERT_TRUE(got) << label << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.status) << label;
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_TRUE(got.error().is<leaf::BranchNotFound>()) << label;
      EXPECT_EQ(got.error().to_string(), c.error) << label;
    }
    if (c.remote_untouched) {
      EXPECT_EQ(repo.fake->branch_queries(), queries_before) << label;
    }
  }
  // Nothing was cached by any lookup.
  EXPECT_FALSE(block_on(load_name_to_id_local(repo.writable, "remote-only")));
}

TEST(BranchResolve, RemoteFailuresKeepTheirMeaning) {
  auto repo = make_resolve_repo();
  repo.fake->hold_branch("main", {fallback_id("main"), hash_of(3), hash_of(0x33), false});
  // A broken query is a broken lookup, not a kind of its own.
  repo.fake->fail_next_branch_queries(ProtocolFailure::Disconnected);
  // `resolve` turns the lost connection into an internal error, whereas `load_remote`, called
  // directly below, keeps Disconnected as its kind. Code that wants to react to a lost connection
  // can tell it only at the lower level.
  auto broken = resolve_in_command(repo.with_remote, "main", true, false);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is_internal()) << broken.error().to_string();
  // The query that fails alone: load_remote reports Disconnected itself.
  repo.fake->fail_next_branch_queries(ProtocolFailure::Disconnected);
  auto loaded = block_on(
      load_remote(*block_on(repo.with_remote->remote()), repo.with_remote->repository_id, fallback_id("main")));
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is<leaf::Disconnected>());
  // A revision service that cannot be reached passes its kind on, in the
  // remote mode and in the default mode's remote step.
  repo.fake->refuse_revision_service(ProtocolFailure::NotAuthorized);
  // This test stores no local "main", so the default mode cannot answer from local records and has
  // to reach the server too.
  for (bool remote_only : {true, false}) {
    auto refused = resolve_in_command(repo.with_remote, "main", remote_only, false);
    ASSERT_FALSE(refused) << remote_only;
    EXPECT_TRUE(refused.error().is<leaf::NotAuthorized>()) << remote_only << ": " << refused.error().to_string();
  }
  repo.fake->refuse_revision_service(std::nullopt);
  // Asked through the same context after the refusal was lifted, so an earlier failure must not
  // stick to the connection. The head 3 is the one held on the server.
  auto answered = resolve_in_command(repo.with_remote, "main", true, false);
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_EQ(answered->latest, hash_of(3));
}

}  // namespace
}  // namespace vorn_revision::branch
