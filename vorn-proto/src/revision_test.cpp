/*
 * Pins down how the revision and repository messages look on the wire and how their answers are
 * read back. The request tests serialize what a builder returns and compare either hex or the raw
 * field dump, so field numbers and presence are checked without relying on the generated
 * accessors. The answer tests go the other way, from hand-made bytes to plain results. Fills such
 * as 0x41 make ids readable in the dump, here as a run of the letter A.
 */
#include "vorn-proto/src/revision.h"

#include <gtest/gtest.h>

#include "vorn-proto/src/strict.h"
#include "vorn-proto/src/test_wire.h"

namespace vorn_proto::revision {
namespace {

namespace core = vorn_base::types;
using test_wire::decode_raw;
using test_wire::hex;
using test_wire::span;
using test_wire::unhex;

// 0x12 is the tag of field 2 with a length-delimited value (2 << 3 | 2) and 00 its length. Were
// the empty name dropped, the message would be zero bytes and no longer say that a lookup by name
// was meant.
TEST(RevisionRequests, ByNameWithEmptyNameCarriesFieldTwo) {
  const std::string branch = branch_get_request(ByName{""}).SerializeAsString();
  EXPECT_EQ(hex(branch), "1200");
  EXPECT_EQ(decode_raw(branch), "2: \"\"\n");
  const std::string repository = repository_get_request(ByName{""}).SerializeAsString();
  EXPECT_EQ(hex(repository), "1200");
  EXPECT_EQ(decode_raw(repository), "2: \"\"\n");
}

TEST(RevisionRequests, ByIdCarriesOnlyFieldOne) {
  core::Context id;
  id.bytes.fill(0x41);
  EXPECT_EQ(decode_raw(branch_get_request(ById{id}).SerializeAsString()), "1: \"" + std::string(16, 'A') + "\"\n");
}

// Two empty strings go in, but the dump holds field 3 and skips from there to field 5, so only one
// of them may be written.
TEST(RevisionRequests, EmptyCreatorIsSentEmptyCategoryIsNot) {
  core::Context id;
  id.bytes.fill(0x41);
  core::BranchPoint point;
  point.branch.bytes.fill(0x42);
  point.revision.bytes.fill(0x43);
  const std::string bytes = branch_create_request(id, "dev", "", "", {point}).SerializeAsString();
  EXPECT_EQ(decode_raw(bytes), "1: \"" + std::string(16, 'A') + "\"\n2: \"dev\"\n3: \"\"\n5 {\n  1: \"" +
                                   std::string(16, 'B') + "\"\n  2: \"" + std::string(32, 'C') + "\"\n}\n");

  const std::string repo = repository_create_request(core::Partition{}, "r", "", id, "main", "").SerializeAsString();
  const std::string raw = decode_raw(repo);
  EXPECT_EQ(raw.find("3: "), std::string::npos) << raw;
  EXPECT_NE(raw.find("6: \"\"\n"), std::string::npos) << raw;
}

// Number 0 leaves a nested message with the branch id alone, while a signature travels as field 2
// instead of field 1.
TEST(RevisionRequests, RevisionNumberZeroIsLeftOut) {
  core::Context branch;
  branch.bytes.fill(0x41);
  const std::string bytes = revision_list_request(RevisionAt{branch, 0}).SerializeAsString();
  EXPECT_EQ(decode_raw(bytes), "1 {\n  1: \"" + std::string(16, 'A') + "\"\n}\n");
  core::Hash signature;
  signature.bytes.fill(0x53);
  EXPECT_EQ(decode_raw(revision_list_request(signature).SerializeAsString()), "2: \"" + std::string(32, 'S') + "\"\n");
}

TEST(RevisionRequests, ListingRequestsAreEmpty) {
  EXPECT_EQ(branch_list_request().SerializeAsString(), "");
  EXPECT_EQ(repository_list_request().SerializeAsString(), "");
}

TEST(RevisionRequests, PushKeepsTheFlagsInOrder) {
  const auto request = branch_push_request(core::Context{}, core::Hash{}, /*flag_a=*/false, /*flag_b=*/true);
  // 0x20 is field 4 as a varint and 01 its value, so flag_b must be the last field written.
  EXPECT_EQ(hex(request.SerializeAsString().substr(request.SerializeAsString().size() - 2)), "2001");
}

TEST(RevisionAnswers, PresentEmptySignatureDiffersFromAbsent) {
  // field 2 present and empty; field 3 absent; one item numbered 7.
  const std::string bytes = unhex("0a 02 08 07 12 00");
  auto decoded = strict::decode<vorn::revision::v1::RevisionListResponse>(span(bytes));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  const RevisionListing listing = revision_listing(*decoded);
  // A present but empty field becomes a set optional holding the zero hash, so callers must test
  // the optional, not the hash.
  EXPECT_EQ(listing.signature_forward, std::optional<core::Hash>(core::Hash::zero()));
  EXPECT_EQ(listing.signature_backward, std::nullopt);
  ASSERT_EQ(listing.items.size(), 1u);
  EXPECT_EQ(listing.items[0].number, 7);
}

TEST(RevisionAnswers, MetadataSetIsDoneOnlyForTheHashAsked) {
  core::Hash asked, other;
  asked.bytes.fill(1);
  other.bytes.fill(2);
  EXPECT_EQ(metadata_set(std::string(32, '\x01'), asked), (MetadataSet{.done = true, .held = asked}));
  EXPECT_EQ(metadata_set(std::string(32, '\x02'), asked), (MetadataSet{.done = false, .held = other}));
  // An empty answer reads as the zero hash, which differs from the one asked for, so it counts as
  // not done.
  EXPECT_EQ(metadata_set("", asked), (MetadataSet{.done = false, .held = core::Hash::zero()}));
}

}  // namespace
}  // namespace vorn_proto::revision
