/*
 * Pins down which fields and flag bits move when one entry takes over another's payload, and the
 * exact debug text. Expected values are whole ImmutableData records compared with the defaulted
 * operator==, so a change to a field that should have stayed put fails a test just as a missing
 * copy does.
 */
#include "vorn-storage/src/local/immutable_store/entry.h"

#include <gtest/gtest.h>

namespace {

using namespace vorn_storage::local::immutable_store;

TEST(ImmutableEntry, SharingAPayloadKeepsTheEntrysOwnBitsSizeAndStamp) {
  struct Case {
    const char* name;
    ImmutableData target;
    ImmutableData source;
    ImmutableData expected;
  };
  // Worked flags for the first case: the target's 0xD0008 keeps 0xC0000 under ENTRY_OWN_BITS and
  // loses 0x8 and 0x10000, which are payload bits. The source's 0x320002 gives 0x220002 under
  // PAYLOAD_BITS, and pack_file 3 adds 0x100000, making 0x3E0002. In the last case the source has
  // pack_file 1 but lacks FLAG_LOCAL_PAYLOAD, and the result still carries the flag.
  const Case cases[] = {
      {"payload and its bits come over, own bits stay",
       {.flags = FLAG_COPIED | 0x80000 | 0x8 | 0x10000,
        .size_payload = 1,
        .size_content = 99,
        .pack_offset = 7,
        .pack_file = 0,
        .last_access = 5},
       {.flags = FLAG_LOCAL_PAYLOAD | 0x2 | 0x200000 | 0x20000,
        .size_payload = 40,
        .size_content = 500,
        .pack_offset = 128,
        .pack_file = 3,
        .last_access = 77},
       {.flags = FLAG_COPIED | 0x80000 | FLAG_LOCAL_PAYLOAD | 0x2 | 0x200000 | 0x20000,
        .size_payload = 40,
        .size_content = 99,
        .pack_offset = 128,
        .pack_file = 3,
        .last_access = 5}},
      {"a source without payload clears the local-payload flag",
       {.flags = FLAG_LOCAL_PAYLOAD | 0x8,
        .size_payload = 10,
        .size_content = 10,
        .pack_offset = 4,
        .pack_file = 2,
        .last_access = 1},
       {.flags = 0x8, .size_payload = 12, .size_content = 10, .pack_offset = 0, .pack_file = 0, .last_access = 0},
       {.flags = 0x8, .size_payload = 12, .size_content = 10, .pack_offset = 0, .pack_file = 0, .last_access = 1}},
      {"bits outside both masks are dropped",
       {.flags = 0x400 | 0x800000,
        .size_payload = 0,
        .size_content = 1,
        .pack_offset = 0,
        .pack_file = 0,
        .last_access = 0},
       {.flags = 0x1000 | 0x1000000 | FLAG_TOMBSTONE,
        .size_payload = 3,
        .size_content = 1,
        .pack_offset = 9,
        .pack_file = 1,
        .last_access = 0},
       {.flags = FLAG_LOCAL_PAYLOAD | FLAG_TOMBSTONE,
        .size_payload = 3,
        .size_content = 1,
        .pack_offset = 9,
        .pack_file = 1,
        .last_access = 0}},
  };
  for (const Case& c : cases) {
    // Work on a copy, since the table is const and the call changes the entry in place.
    ImmutableData t = c.target;
    t.assign_deduplicated_payload(c.source);
    EXPECT_EQ(t, c.expected) << c.name << ": " << t.debug_string();
  }
}

TEST(ImmutableEntry, MergeFromACopySourceTakesTheContentSizeAndMayMarkCopied) {
  ImmutableData source{.flags = FLAG_LOCAL_PAYLOAD | 0x8,
                       .size_payload = 30,
                       .size_content = 300,
                       .pack_offset = 64,
                       .pack_file = 1,
                       .last_access = 9};
  // Starts from an all-zero entry, so last_access staying 0 while the source has 9 shows that the
  // stamp is not merged.
  ImmutableData plain;
  plain.merge_from_copy_source(source, false);
  EXPECT_EQ(plain, (ImmutableData{.flags = FLAG_LOCAL_PAYLOAD | 0x8,
                                  .size_payload = 30,
                                  .size_content = 300,
                                  .pack_offset = 64,
                                  .pack_file = 1,
                                  .last_access = 0}));
  ImmutableData marked;
  marked.merge_from_copy_source(source, true);
  // The source does not carry FLAG_COPIED, so the bit can only come from `mark_copied`.
  EXPECT_EQ(marked.flags, FLAG_LOCAL_PAYLOAD | 0x8 | FLAG_COPIED);
}

TEST(ImmutableEntry, DebugForm) {
  // Six distinct values make a swapped pair of fields show up in the text.
  ImmutableData d{.flags = 1, .size_payload = 2, .size_content = 3, .pack_offset = 4, .pack_file = 5, .last_access = 6};
  EXPECT_EQ(
      d.debug_string(),
      "ImmutableData { flags: 1, size_payload: 2, size_content: 3, pack_offset: 4, pack_file: 5, last_access: 6 }");
}

}  // namespace
