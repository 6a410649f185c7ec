/*
 * Checks how revision text becomes a revision and a branch, and how stored metadata bytes become
 * fields. The first tests parse specifiers without a repository, the next resolves them against
 * branches in a local store, and the decoding tests build metadata blobs byte by byte to reach
 * damaged input. The last test uses the QueryRepository fixture, since deciding which branch a
 * revision belongs to needs real revision records with parents and metadata.
 */
#include "vorn-revision/src/revision.h"

#include <gtest/gtest.h>

#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/revision/test_query_support.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_revision::revision {
namespace {

namespace leaf = vorn_base::error;
using testing::block_on;

// 64 hex digits, the full length of a 32-byte hash; the tests cut or extend it to reach the
// neighbouring lengths.
const std::string kHash = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A nonzero fill gives a hash that is distinct from Hash::zero() and easy to recognise, without a
// revision behind it.
Hash filled_hash(uint8_t fill) {
  Hash h;
  h.bytes.fill(fill);
  return h;
}

Context context_of(uint8_t fill) {
  Context c;
  c.bytes.fill(fill);
  return c;
}

// Pins where one form of specifier ends and the next begins. 18446744073709551615 is the largest
// 64-bit number and parses, while one more is not found. 64 digits of '1' are a signature and not
// an overflowing number, and a 65th hex digit makes the text a partial signature. After "~",
// nothing means 1 and "+4" means 4, but "-1" is refused.
TEST(RevisionSpecifier, Table) {
  const Hash h = *Hash::parse(kHash);
  struct Case {
    std::string text;
    // Empty when the text must be refused, in which case error holds the exact message. A bare
    // HEAD parses to an empty branch name, whereas a bare hash parses to no branch at all.
    std::optional<Specifier> parsed;
    std::string error;
  } cases[] = {
      {kHash, Specifier{std::nullopt, Signature{h}, std::nullopt}, ""},
      {"00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff~3", Specifier{std::nullopt, Signature{h}, 3},
       ""},
      {"HEAD", Specifier{"", Latest{}, std::nullopt}, ""},
      {"latest", Specifier{"", Latest{}, std::nullopt}, ""},
      {"main@HEAD", Specifier{"main", Latest{}, std::nullopt}, ""},
      {"main@5", Specifier{"main", Number{5}, std::nullopt}, ""},
      {"main@007", Specifier{"main", Number{7}, std::nullopt}, ""},
      {"@5", Specifier{"", Number{5}, std::nullopt}, ""},
      {"HEAD~2", Specifier{"", Latest{}, 2}, ""},
      {"LATEST~", Specifier{"", Latest{}, 1}, ""},
      {"main@HEAD~+4", Specifier{"main", Latest{}, 4}, ""},
      {"main@HEAD~0", Specifier{"main", Latest{}, 0}, ""},
      {"main@" + kHash, Specifier{"main", Signature{h}, std::nullopt}, ""},
      {"a@b@HEAD", std::nullopt, "revision not found: a@b@HEAD"},
      {"main@18446744073709551615", Specifier{"main", Number{18446744073709551615ull}, std::nullopt}, ""},
      {"main@18446744073709551616", std::nullopt, "revision not found: main@18446744073709551616"},
      {"main@" + std::string(64, '1'), Specifier{"main", Signature{*Hash::parse(std::string(64, '1'))}, std::nullopt},
       ""},
      {"abc123", std::nullopt,
       "Operation not supported: partial revision hash signature \"abc123\" - give the whole 64 character signature, "
       "a revision number, or <branch>@<revision number>"},
      {"main@" + kHash + "0", std::nullopt,
       "Operation not supported: partial revision hash signature \"" + kHash +
           "0\" - give the whole 64 character signature, a revision number, or <branch>@<revision number>"},
      {"main", std::nullopt, "revision not found: main"},
      {"", std::nullopt, "revision not found: "},
      {"main@", std::nullopt, "revision not found: main@"},
      {"HEAD~x", std::nullopt, "revision not found: HEAD~x"},
      {"HEAD~-1", std::nullopt, "revision not found: HEAD~-1"},
      {"HEAD~99999999999999999999", std::nullopt, "revision not found: HEAD~99999999999999999999"},
      {"main@-5", std::nullopt, "revision not found: main@-5"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_specifier(c.text);
    if (c.parsed) {
      // ASSERT guards the dereference on the next line; it also ends the whole table at the first
      // text that fails to parse.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().to_string();
      EXPECT_EQ(*parsed, *c.parsed) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().to_string(), c.error) << c.text;
    }
  }
}

// The lines show how far parsing got. A bad offset as in "HEAD~x" stops before the signature line,
// "main~1" logs the signature and then fails on it, and a full hash logs no branch line. For a
// bare HEAD the branch name is empty, which leaves two spaces in a row in the expected text.
TEST(RevisionSpecifier, TheDebugLinesNameTheSignatureBeforeItsTargetIsRead) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"main@5~2", {"Resolving signature main@5, offset Some(2)", "Resolving branch main signature main@5"}},
      {"HEAD", {"Resolving signature HEAD, offset None", "Resolving branch  signature HEAD"}},
      {"main~1", {"Resolving signature main, offset Some(1)", "Malformed revision specifier \"main\""}},
      {kHash + "~", {"Resolving signature " + kHash + ", offset Some(1)"}},
      {"HEAD~x", {"Malformed revision offset \"x\": invalid digit found in string"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Created anew for each case and before the parse, so the records belong to this text alone.
    // Detail is the level requested so that these lines are captured.
    vorn_base::testing::LogCapture logs(vorn_base::log::Level::Detail);
    (void)parse_specifier(c.text);
    std::vector<std::string> lines;
    for (const auto& r : logs.records()) {
      // Other log targets may write during the capture; the expected lists cover this one.
      if (r.target == "vorn_revision::revision") lines.push_back(r.message);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(RevisionSpecifier, QuotedText) {
  // Quote, backslash and newline are each escaped, and the result is wrapped in quotes: the 6
  // input characters become 11.
  EXPECT_EQ(quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_TRUE(is_hash_signature(kHash));
  EXPECT_FALSE(is_hash_signature(kHash.substr(1)));
  // The "g" brings the length back to 64, so this fails on the digit check, while the line above
  // fails on length with 63.
  EXPECT_FALSE(is_hash_signature(kHash.substr(1) + "g"));
}

TEST(RevisionResolve, AgainstLocalBranches) {
  auto immutable = testing::memory_immutable_store();
  // The context below has no paths and no remote, so whatever resolves in this test comes from the
  // local stores.
  auto opened = block_on(vorn_storage::local::mutable_store::create_claimed(
      std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
  vorn_base::types::Partition repo_id;
  repo_id.bytes.fill(2);
  auto context = std::make_shared<const repository::context::RepositoryContext>(
      repository::context::RepositoryContext::new_with_state(std::nullopt, immutable, opened->first, repo_id, {},
                                                             repository::context::RemoteState::no_remote(), nullptr,
                                                             nullptr)
          .with_write_token(repository::write_token::RepositoryWriteToken::without_guard()));
  auto main_id = branch::fallback_id("main");
  ASSERT_TRUE(block_on(branch::create(context, "main", main_id, {}, "", "me", 1, false, false)));
  // This branch exists but gets no latest revision, which is what makes "empty@HEAD" fail below,
  // unlike "nowhere@HEAD", whose branch does not exist.
  ASSERT_TRUE(block_on(branch::create(context, "empty", branch::fallback_id("empty"), {}, "", "me", 1, false, false)));
  // The previous latest comes before the new one, and a branch without revisions passes zero.
  ASSERT_TRUE(block_on(branch::store_latest(context, main_id, Hash::zero(), filled_hash(5), false)));

  auto head = block_on(resolve_revision(context, "main@HEAD", 0));
  ASSERT_TRUE(head) << head.error().to_string();
  // No revision was stored under this hash, so resolving HEAD without an offset reads the branch
  // latest and not the revision itself.
  EXPECT_EQ(head->revision, filled_hash(5));
  ASSERT_TRUE(head->branch);
  EXPECT_EQ(head->branch->id, main_id);
  EXPECT_FALSE(head->branch->metadata.is_zero());

  auto direct = block_on(resolve_revision(context, kHash, 0));
  ASSERT_TRUE(direct);
  // A bare hash names no branch, so the result carries none, in contrast to the HEAD case above.
  EXPECT_FALSE(direct->branch);
  auto pinned = block_on(resolve(context, "Main@" + kHash, 2));
  ASSERT_TRUE(pinned);
  // The hash comes back as written although nothing is stored under it.
  EXPECT_EQ(*pinned, *Hash::parse(kHash));

  struct Case {
    std::string text;
    // The same "main@HEAD" that resolves with 0 fails with 1, so the location decides and there is
    // no fallback to the local latest.
    uint32_t location;
    std::string error;
  } failures[] = {
      {"nowhere@HEAD", 0, "revision not found: nowhere@HEAD"},
      {"empty@HEAD", 0, "revision not found: empty@HEAD"},
      {"main@HEAD", 1, "revision not found: main@HEAD"},  // remote only, and no remote
      {std::string(64, '0'), 0, "revision not found: " + std::string(64, '0')},
  };
  for (const auto& c : failures) {
    auto r = block_on(resolve_revision(context, c.text, c.location));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

// One stored entry: key length, value length, type (little-endian u32s), key, value.
void put_entry(std::vector<uint8_t>& blob, std::string_view key, std::string_view value, uint32_t type) {
  auto u32 = [&](uint64_t v) {
    // Low byte first: 7 becomes 07 00 00 00. With three such fields, the entry "message" with
    // value "ok" takes 12 + 7 + 2 = 21 bytes.
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u32(key.size());
  u32(value.size());
  u32(type);
  blob.insert(blob.end(), key.begin(), key.end());
  blob.insert(blob.end(), value.begin(), value.end());
}

RevisionMetadata decode(const std::vector<std::pair<std::string, std::string>>& entries, uint32_t type = 6,
                        std::string_view tail = "") {
  // Eight header bytes come before the first entry. The type applies to all entries of the call,
  // and tail is appended raw, so it can hold an entry that is cut short.
  std::vector<uint8_t> blob = {0x61, 0x74, 0x65, 0x6d, 1, 0, 0, 0};
  for (const auto& [k, v] : entries) put_entry(blob, k, v, type);
  blob.insert(blob.end(), tail.begin(), tail.end());
  return RevisionMetadata::from_metadata(metadata::Metadata::from_checked(std::move(blob)));
}

std::string bytes_of(uint64_t v, size_t n) {
  std::string out;
  // Writes the low n bytes of v, lowest first. n may be at most 8, since a shift by 64 or more is
  // undefined. bytes_of(5, 8) makes a usable timestamp, while 7 or 4 bytes give one of the wrong
  // length.
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

TEST(RevisionMetadataDecoding, KnownEntriesAndTheirDefaults) {
  // A branch entry takes exactly 16 bytes and a hash entry 32; the distinct fill bytes would
  // expose a mix-up of the two hash fields.
  const std::string branch(16, '\x07');
  const std::string picked(32, '\x11');
  const std::string reverted(32, '\x22');
  RevisionMetadata full = decode({{"message", "Fix the lamp"},
                                  {"timestamp", bytes_of(1'760'000'000'123, 8)},
                                  {"branch", branch},
                                  {"created-by", "ana"},
                                  {"committed-by", "bo"},
                                  {"reviewed-by", "cy"},
                                  {"merged-by", "di"},
                                  {"p4-changelist", "1234"},
                                  {"cherry-picked-from", picked},
                                  {"reverted-from", reverted},
                                  {"change-request", "cr-9"},
                                  {"other", "ignored"}});
  EXPECT_EQ(full.message, "Fix the lamp");
  EXPECT_EQ(full.timestamp, 1'760'000'000'123u);
  EXPECT_EQ(full.branch, Context::from_bytes(std::span(reinterpret_cast<const uint8_t*>(branch.data()), 16)));
  EXPECT_EQ(full.created_by, "ana");
  EXPECT_EQ(full.committed_by, "bo");
  EXPECT_EQ(full.reviewed_by, "cy");
  EXPECT_EQ(full.merged_by, "di");
  EXPECT_EQ(full.p4_changelist, "1234");
  EXPECT_EQ(full.cherry_picked_from, Hash::from_bytes(std::span(reinterpret_cast<const uint8_t*>(picked.data()), 32)));
  EXPECT_EQ(full.reverted_from, Hash::from_bytes(std::span(reinterpret_cast<const uint8_t*>(reverted.data()), 32)));
  EXPECT_EQ(full.change_request, "cr-9");

  // A blob with a header and no entries decodes to the defaults, and so does a Metadata without
  // any content.
  EXPECT_EQ(decode({}), RevisionMetadata{});
  EXPECT_EQ(RevisionMetadata::from_metadata(metadata::Metadata{}), RevisionMetadata{});
}

// A damaged entry costs its own value and no more, except that a cut entry also ends the reading,
// since the start of the next one can't be found.
TEST(RevisionMetadataDecoding, DefectsAreSkippedNeverFatal) {
  const std::string bad_utf8 = "\xff\xfe";
  struct Case {
    const char* name;
    RevisionMetadata got;
    RevisionMetadata want;
  };
  RevisionMetadata message_binary;
  // The message is the exception among the text fields: invalid UTF-8 gives this placeholder,
  // while a field such as created_by stays unset.
  message_binary.message = "<binary>";
  RevisionMetadata first_kept;
  // The good entries come first and the damaged duplicates after them. A duplicate replaces the
  // earlier value only if it is usable itself, so "bo" and 5 must survive.
  first_kept.committed_by = "bo";
  first_kept.timestamp = 5;
  // Expected both for a repeated message and for the type 0 case, which is why that case also uses
  // the text "second".
  RevisionMetadata last_wins;
  last_wins.message = "second";
  RevisionMetadata before_cut;
  // Shared by two endings. In one, the lengths ask for 5 + 9 = 14 bytes and 4 remain; in the
  // other, 11 bytes remain, one short of the three length and type fields. Both must keep the
  // entry read before them.
  before_cut.message = "kept";
  const Case cases[] = {
      {"wrong lengths leave defaults",
       decode(
           {{"timestamp", bytes_of(5, 7)}, {"branch", std::string(15, 'b')}, {"reverted-from", std::string(31, 'r')}}),
       {}},
      {"message that is not UTF-8", decode({{"message", bad_utf8}}), message_binary},
      {"key that is not UTF-8 matches nothing", decode({{bad_utf8, "x"}}), {}},
      {"optional text that is not UTF-8 is skipped", decode({{"created-by", bad_utf8}}), {}},
      {"an unusable later entry keeps the earlier value",
       decode({{"committed-by", "bo"},
               {"committed-by", bad_utf8},
               {"timestamp", bytes_of(5, 8)},
               {"timestamp", bytes_of(6, 4)}}),
       first_kept},
      {"the last usable entry wins", decode({{"message", "first"}, {"message", "second"}}), last_wins},
      {"an unknown type is skipped", decode({{"message", "x"}}, 7), {}},
      {"type 0 is known", decode({{"message", "second"}}, 0), last_wins},
      {"a truncated entry ends decoding",
       decode({{"message", "kept"}}, 6, std::string("\x05\0\0\0\x09\0\0\0\x06\0\0\0mess", 16)), before_cut},
      {"fewer than 12 bytes left", decode({{"message", "kept"}}, 6, std::string(11, '\0')), before_cut},
  };
  // EXPECT_EQ keeps going after a mismatch, so one run reports all failing cases by name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // Lengths near the u32 limit must not wrap the bounds check.
  std::vector<uint8_t> blob = {0x61, 0x74, 0x65, 0x6d, 1, 0, 0, 0};
  put_entry(blob, "message", "ok", 6);
  // The key length is 4294967295 and the value length 2, with two bytes of data after the fields.
  // Added in 32 bits they would wrap to 1 and seem to fit; the true sum, 4294967297, does not, so
  // decoding stops and keeps "ok".
  for (uint8_t b : {0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0x06, 0, 0, 0}) blob.push_back(b);
  blob.insert(blob.end(), {'a', 'b'});
  EXPECT_EQ(RevisionMetadata::from_metadata(metadata::Metadata::from_checked(std::move(blob))).message, "ok");
}

}  // namespace
}  // namespace vorn_revision::revision

namespace vorn_revision::revision {
namespace {

// Adds nothing to the fixture; it gives the suite a name of its own.
class ResolvedBranch : public testing::QueryRepository {};

// The setup is a small history: main holds first, and child starts at first and adds on_child.
// first records main yet is also the starting point of child, so the record alone cannot tell
// which branch was meant.
TEST_F(ResolvedBranch, StartOfABranchThenRecordedBranchThenNamedBranch) {
  const Context main_id = branch::fallback_id("main");
  const Context child = branch::fallback_id("child");
  const Hash first = revision(1, Hash::zero(), commit_metadata(1, main_id));
  ASSERT_TRUE(block_on(branch::create(context, "main", main_id, {}, "", "me", 1, false, false)));
  ASSERT_TRUE(block_on(branch::store_latest(context, main_id, Hash::zero(), first, false)));
  // "child" grows from main's first revision, which records main.
  const std::vector<vorn_base::types::BranchPoint> stack{{main_id, first}};
  ASSERT_TRUE(block_on(branch::create(context, "child", child, stack, "", "me", 2, false, false)));
  const Hash on_child = revision(2, first, commit_metadata(2, child));
  // A new branch starts at its branch point.
  ASSERT_EQ(*block_on(branch::load_latest(context, child)), first);
  // The previous latest given here is first, the value just checked, not zero as for main.
  ASSERT_TRUE(block_on(branch::store_latest(context, child, first, on_child, false)));
  metadata::Metadata unnamed;
  ASSERT_TRUE(unnamed.set_string("message", "no branch entry"));
  // Has metadata but no branch in it, so the answer has to come from the name given, or be zero.
  const Hash no_entry = revision(3, Hash::zero(), unnamed);
  // Lets a reference carry the metadata address beside the id; the table expects the same answer
  // with it and with zero.
  const Hash child_meta = *block_on(branch::metadata_hash(context, child));

  struct Case {
    const char* name;
    ResolvedRevision resolved;
    Context expected;
  } cases[] = {
      {"first revision of child, by id", {first, BranchReference{child, Hash::zero()}}, child},
      {"first revision of child, by metadata address", {first, BranchReference{child, child_meta}}, child},
      {"main's own revision", {first, BranchReference{main_id, Hash::zero()}}, main_id},
      {"recorded branch wins over the named one", {on_child, BranchReference{main_id, Hash::zero()}}, child},
      {"full hash", {first, std::nullopt}, main_id},
      {"no branch entry, no name", {no_entry, std::nullopt}, Context::zero()},
      {"no branch entry, named", {no_entry, BranchReference{main_id, Hash::zero()}}, main_id},
      {"unreadable revision", {filled_hash(0x77), std::nullopt}, Context::zero()},
  };
  for (const auto& c : cases) {
    // The order of precedence shows in the results. Reached through child, first gives child
    // although it records main; on_child gives child although main is named. The name decides when
    // nothing is recorded, and without either the answer is a zero id, also when the revision
    // cannot be read.
    auto got = block_on(resolved_branch(context, c.resolved));
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
  // A named branch nobody describes cannot say where it starts.
  auto unknown = block_on(resolved_branch(context, {first, BranchReference{context_of(0x42), Hash::zero()}}));
  // Unlike the unreadable revision in the table, which gives zero, an unknown branch is an error,
  // even though first records a branch of its own.
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<leaf::BranchNotFound>()) << unknown.error().to_string();

  // The pair revision history starts from.
  auto head = block_on(resolve_in_branch(context, "child@HEAD", 0));
  ASSERT_TRUE(head) << head.error().to_string();
  // The revision and its branch come back together, child being both the branch named and the
  // branch recorded.
  EXPECT_EQ(*head, (std::pair<Hash, Context>{on_child, child}));
  // The offset steps from on_child to its parent, first. A full hash names no branch, so the
  // branch is the one first records, main, although the walk began on child.
  auto direct = block_on(resolve_in_branch(context, on_child.to_string() + "~1", 0));
  ASSERT_TRUE(direct) << direct.error().to_string();
  EXPECT_EQ(*direct, (std::pair<Hash, Context>{first, main_id}));
}

}  // namespace
}  // namespace vorn_revision::revision
