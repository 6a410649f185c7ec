/*
 * Checks the immutable store's size and flag rules, its result types, and the two helpers that ask
 * a store a question. The rule checks run from one table of headers, each with its expected
 * outcome and full error text, so both the verdict and the order of the checks are pinned. The
 * helpers query_one and claim_for_task run against FakeStore, whose fields a test sets to choose a
 * hit, a miss, a missing guard or a failure. Coroutines are driven to their end by run_async, so
 * each test reads as plain sequential code.
 */
#include "vorn-storage/src/immutable_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-base/src/test_util.h"

namespace {

namespace leaf = vorn_base::error;
using namespace vorn_storage::immutable_store;
using vorn_base::testing::run_async;

// The table's texts spell this out as 262144, so a change of the threshold makes those expected
// strings fail too.
constexpr uint32_t kStoreLimit = vorn_base::types::FRAGMENT_SIZE_THRESHOLD;

// Sets just the three fields that the checks under test are given; a case is fully described by
// its flags and two sizes.
Fragment fragment_header(uint32_t flags, uint32_t size_payload, uint64_t size_content) {
  return Fragment{.flags = flags, .size_payload = size_payload, .size_content = size_content};
}

// Selects the assertions for a case: success, an error holding the Oversized leaf, or an internal
// error.
enum class CheckKind { Ok, Oversized, Internal };

// One row of the table. The check is a plain function pointer taking a header alone, so a check
// with more parameters needs a wrapper. For Ok rows the text is not compared.
struct CheckCase {
  const char* name;
  std::expected<void, StoreError> (*run)(const Fragment&);
  Fragment fragment;
  CheckKind kind;
  std::string text;  // the whole display text
};

// Fixes the two extra arguments of refuse_put so that it fits CheckCase::run. The buffer length is
// 80: a header with size_payload 80 agrees with it, while 81 gives "buffer 80 vs size_payload 81".
std::expected<void, StoreError> put_with_payload_80(const Fragment& f) { return refuse_put(f, true, 80); }
// Without a payload the length comparison must not happen: a header of 81 passes here although the
// length argument is 0.
std::expected<void, StoreError> put_without_payload(const Fragment& f) { return refuse_put(f, false, 0); }

TEST(StoreChecks, TextsAndOutcomes) {
  // Several rows break two rules at once to fix which one answers. Flags 0x100 with a payload of
  // 262145 must report Oversized, so size comes before flags. The pair 0x2 and 0x8 gives 0xa in
  // the text. Sizes 10 and 11 pass with flag 0x8 but fail with 0x100000, which shows that the high
  // bit does not lift the rule that plain sizes are equal.
  const CheckCase cases[] = {
      // validate_fragment_size
      {"payload at the limit", validate_fragment_size, fragment_header(0, kStoreLimit, kStoreLimit), CheckKind::Ok, ""},
      {"payload above the limit", validate_fragment_size, fragment_header(0, kStoreLimit + 1, kStoreLimit + 1),
       CheckKind::Oversized, "Oversized: fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
      {"unlisted content above the limit", validate_fragment_size, fragment_header(0x8, 100, kStoreLimit + 1),
       CheckKind::Oversized, "Oversized: unfragmented size_content 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
      {"listed content above the limit", validate_fragment_size, fragment_header(0x1, 80, 10'000'000), CheckKind::Ok,
       ""},
      // validate_plain_payload_size
      {"plain sizes differ", validate_plain_payload_size, fragment_header(0, 10, 11), CheckKind::Internal,
       "uncompressed unfragmented fragment has mismatching size_payload 10 and size_content 11"},
      {"compressed sizes differ", validate_plain_payload_size, fragment_header(0x8, 10, 11), CheckKind::Ok, ""},
      {"high flag does not count as compressed", validate_plain_payload_size, fragment_header(0x100000, 10, 11),
       CheckKind::Internal, "uncompressed unfragmented fragment has mismatching size_payload 10 and size_content 11"},
      // refuse_inconsistency, step by step
      {"server-managed 0x100", refuse_inconsistency, fragment_header(0x100, 10, 10), CheckKind::Internal,
       "fragment flags contain server-managed bits not permitted on ingress: 0x100"},
      {"server-managed 0x200000 with zstd", refuse_inconsistency, fragment_header(0x200008, 10, 20),
       CheckKind::Internal, "fragment flags contain server-managed bits not permitted on ingress: 0x200000"},
      {"size before flags", refuse_inconsistency, fragment_header(0x100, kStoreLimit + 1, kStoreLimit + 1),
       CheckKind::Oversized, "Oversized: fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
      {"two compression bits", refuse_inconsistency, fragment_header(0x2 | 0x8, 10, 20), CheckKind::Internal,
       "fragment has multiple compression flags set: 0xa"},
      {"compressed and listed", refuse_inconsistency, fragment_header(0x1 | 0x8, 40, 100), CheckKind::Internal,
       "fragment flags cannot combine compressed and fragmented"},
      {"compressed empty", refuse_inconsistency, fragment_header(0x8, 0, 10), CheckKind::Internal,
       "fragment size_payload must be > 0"},
      {"compressed grows", refuse_inconsistency, fragment_header(0x8, 100, 99), CheckKind::Internal,
       "fragment size_payload 100 exceeds size_content 99"},
      {"compressed up to the limit", refuse_inconsistency, fragment_header(0x2, 100, kStoreLimit), CheckKind::Ok, ""},
      {"plain empty", refuse_inconsistency, fragment_header(0, 0, 0), CheckKind::Internal,
       "fragment size_payload must be > 0"},
      {"plain grows", refuse_inconsistency, fragment_header(0, 12, 11), CheckKind::Internal,
       "fragment size_payload 12 exceeds size_content 11"},
      {"plain shrinks", refuse_inconsistency, fragment_header(0, 10, 11), CheckKind::Internal,
       "uncompressed unfragmented fragment has mismatching size_payload 10 and size_content 11"},
      {"plain exact", refuse_inconsistency, fragment_header(0, 11, 11), CheckKind::Ok, ""},
      {"list with any larger content", refuse_inconsistency, fragment_header(0x1, 80, 5'000'000), CheckKind::Ok, ""},
      {"list content below its payload", refuse_inconsistency, fragment_header(0x1, 80, 79), CheckKind::Internal,
       "fragment size_payload 80 exceeds size_content 79"},
      // refuse_put
      {"list of two references", put_with_payload_80, fragment_header(0x1, 80, 1000), CheckKind::Ok, ""},
      {"list of 81 bytes", put_without_payload, fragment_header(0x1, 81, 1000), CheckKind::Internal,
       "fragment list of 81 bytes is not a whole number of references"},
      {"payload length mismatch", put_with_payload_80, fragment_header(0, 81, 81), CheckKind::Internal,
       "fragment payload length mismatch: buffer 80 vs size_payload 81"},
      {"payload not checked", put_without_payload, fragment_header(0, 81, 81), CheckKind::Ok, ""},
      {"put runs the ingress check first", put_with_payload_80, fragment_header(0x200, 80, 80), CheckKind::Internal,
       "fragment flags contain server-managed bits not permitted on ingress: 0x200"},
  };
  // The case name is streamed into the assertions, since the failing line number is the same for
  // all rows.
  for (const auto& c : cases) {
    auto r = c.run(c.fragment);
    switch (c.kind) {
      // The continue belongs to the loop, not the switch: a successful result has no error, so the
      // text and trace checks below must be skipped.
      case CheckKind::Ok: EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().to_string()); continue;
      case CheckKind::Oversized:
        // ASSERT leaves the whole test, so error() is never read from a result that holds a value.
        // The rows after it do not run in that case.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_TRUE(r.error().is<leaf::Oversized>()) << c.name;
        break;
      case CheckKind::Internal:
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_TRUE(r.error().is_internal()) << c.name;
        break;
    }
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    // The trace starts at the check, inside the store module.
    EXPECT_NE(std::string(r.error().trace().locations.front().file).find("immutable_store.cpp"), std::string::npos)
        << c.name;
  }
}

TEST(StoreChecks, BufferCapacityAndPayloadIsContent) {
  // The limit is inclusive: 10 bytes fit a 10 byte buffer, 11 do not.
  EXPECT_TRUE(validate_buffer_capacity(10, 10));
  auto r = validate_buffer_capacity(11, 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<leaf::Oversized>());
  EXPECT_EQ(r.error().to_string(), "Oversized: content of 11 bytes exceeds the 10 byte destination buffer");

  // Equal sizes are not enough. Flags 0x8 and 0x1 give false even with matching sizes, while
  // 0x100000 does not matter, and sizes 10 and 11 give false without any flag.
  EXPECT_TRUE(payload_is_content(fragment_header(0, 10, 10)));
  EXPECT_TRUE(payload_is_content(fragment_header(0x100000, 10, 10)));
  EXPECT_FALSE(payload_is_content(fragment_header(0x8, 10, 10)));
  EXPECT_FALSE(payload_is_content(fragment_header(0x1, 40, 40)));
  EXPECT_FALSE(payload_is_content(fragment_header(0, 10, 11)));
}

TEST(StoreGetDataTest, IntoPayloadNeedsAPayload) {
  StoreGetData with;
  with.fragment = fragment_header(0, 3, 3);
  with.payload = Bytes::copy_from(std::vector<uint8_t>{1, 2, 3});
  // The extra fragment differs in header and length, one byte against three, so returning it in
  // place of the main one would fail both checks below.
  with.extra =
      vorn_base::types::FragmentWithPayload(fragment_header(0, 1, 1), Bytes::copy_from(std::vector<uint8_t>{9}));
  with.matched = StoreMatch::MatchFull;
  // into_payload is called on an rvalue and the object is not read afterwards; the pair holds the
  // header and its bytes.
  auto pair = std::move(with).into_payload();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, fragment_header(0, 3, 3));
  EXPECT_EQ(pair->second.size(), 3u);

  // A full match with no payload is a contradiction, and it has to come back as an internal error,
  // not as an empty buffer.
  StoreGetData without;
  without.matched = StoreMatch::MatchFull;
  auto r = std::move(without).into_payload();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_internal());
  EXPECT_EQ(r.error().to_string(), "store reported a match but served no payload");
}

TEST(StoreMatchTest, OrderAndNames) {
  // Code may compare matches with <, so the enumerators must stay in this rising order.
  EXPECT_LT(StoreMatch::MatchNone, StoreMatch::MatchHash);
  EXPECT_LT(StoreMatch::MatchHash, StoreMatch::MatchPartition);
  EXPECT_LT(StoreMatch::MatchPartition, StoreMatch::MatchFull);
  EXPECT_EQ(vorn_storage::store_types::match_name(StoreMatch::MatchPartition), "MatchPartition");
  StoreMatchResult none;
  EXPECT_FALSE(none.is_stored_locally());
  // Being stored locally does not need a full match: a mere hash match with payload_local set is
  // enough.
  StoreMatchResult local{.matched = StoreMatch::MatchHash, .payload_local = true};
  EXPECT_TRUE(local.is_stored_locally());
}

// query_one and claim_for_task need only a store's `query` and `hold_for_task`.
struct FakeGuard {
  // Tells guards apart: tests pass in id 1, while the fake store hands out id 7.
  int id = 0;
};

// Answers from the list in held and counts what it was asked. The shared_ptr parameters are copied
// into the coroutine frame, so the store outlives a call that is still running.
struct FakeStore {
  std::vector<std::pair<Address, StoreMatchResult>> held;
  bool fail_query = false;
  bool fail_hold = false;
  bool give_guard = true;
  int hold_calls = 0;
  size_t asked = 0;

  StoreResult<void> query(std::shared_ptr<FakeStore>, Partition, std::span<const Address> addresses,
                          std::span<StoreMatchResult> results) {
    // Recorded before the failure check, so a failing query also leaves its address count behind.
    asked = addresses.size();
    if (fail_query) co_return std::unexpected(StoreError(leaf::Disconnected{}));
    // A missing address leaves its result slot untouched, so a miss is whatever the caller put
    // there. The results span must be at least as long as addresses. If an address is held twice,
    // the later entry wins.
    for (size_t i = 0; i < addresses.size(); ++i) {
      for (const auto& [a, r] : held)
        if (a == addresses[i]) results[i] = r;
    }
    co_return std::expected<void, StoreError>();
  }

  StoreResult<std::optional<FakeGuard>> hold_for_task(std::shared_ptr<FakeStore>) {
    // Counted ahead of both early returns, so failed and empty answers are included in hold_calls.
    ++hold_calls;
    if (fail_hold) co_return std::unexpected(StoreError::internal("lock failed"));
    if (!give_guard) co_return std::optional<FakeGuard>();
    co_return std::optional<FakeGuard>(FakeGuard{7});
  }
};

// Fills just the hash, so two addresses are equal exactly when their fill bytes are.
Address store_address(uint8_t fill) {
  Address a;
  a.hash.bytes.fill(fill);
  return a;
}

TEST(QueryOne, AnswersOneAddressAndPassesFailuresThrough) {
  auto store = std::make_shared<FakeStore>();
  Partition p;
  p.bytes.fill(3);
  StoreMatchResult found{.matched = StoreMatch::MatchFull, .partition = p, .payload_local = true};
  store->held.emplace_back(store_address(1), found);

  auto hit = run_async(query_one(store, p, store_address(1)));
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, found);
  EXPECT_EQ(store->asked, 1u);

  auto miss = run_async(query_one(store, p, store_address(2)));
  ASSERT_TRUE(miss);
  EXPECT_EQ(*miss, StoreMatchResult{});  // MatchNone, zero partition and context, no flags

  // The address asked for next is one that was found above, so the error can come from the failing
  // query alone.
  store->fail_query = true;
  auto failed = run_async(query_one(store, p, store_address(1)));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<leaf::Disconnected>());
}

TEST(ClaimForTask, KeepsAHeldGuardOrTakesTheTaskHold) {
  auto store = std::make_shared<FakeStore>();
  auto kept = run_async(claim_for_task(store, std::optional<FakeGuard>(FakeGuard{1})));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, 1);
  EXPECT_EQ(store->hold_calls, 0) << "a held guard never calls the store";

  auto taken = run_async(claim_for_task(store, std::optional<FakeGuard>()));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, 7);

  // An empty answer from the store is turned into a failure, because the caller was promised a
  // guard.
  store->give_guard = false;
  EXPECT_FALSE(run_async(claim_for_task(store, std::optional<FakeGuard>())));
  store->fail_hold = true;
  EXPECT_FALSE(run_async(claim_for_task(store, std::optional<FakeGuard>())));
  // Three calls: the one that gave id 7, the empty one and the failing one. The call with a held
  // guard added none.
  EXPECT_EQ(store->hold_calls, 3);
}

}  // namespace
