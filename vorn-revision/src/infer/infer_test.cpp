/*
 * Checks the conflict and diffability tests, mostly through tables of named inputs with an
 * expected answer. The coroutines are driven to completion by run_async on files written into a
 * temporary directory, while the functions that take a line, string or slice are called directly
 * on literals. Several inputs are sized from the window and prefix constants so that a marker or
 * character falls exactly on a boundary. A last test covers the sniffer on which the diffability
 * answer depends.
 */
#include "vorn-revision/src/infer/infer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/infer/sniff.h"

namespace {

namespace stdfs = std::filesystem;
using namespace vorn_revision::infer;
using vorn_base::testing::run_async;
using vorn_storage::content::ContentSource;

// The span borrows the string's bytes, so a temporary argument is good only until the end of the
// full expression that uses it.
std::span<const uint8_t> bytes_of_text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

stdfs::path write(const test_support::TempDir& dir, const std::string& name, const std::string& content) {
  const stdfs::path p = dir / name;
  // Binary mode keeps "\r\n" and zero bytes as given. The unnamed stream closes at the end of the
  // statement, so the content is on file before the path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

// "a\xe2\x82\xacb" etc., as UTF-16 LE with its mark.
std::string utf16le(std::string_view ascii) {
  std::string out = "\xff\xfe";
  // Each character becomes its own byte followed by a zero high byte, so 'a' is 61 00. That holds
  // for ASCII input only.
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(InferConflicted, FilesTable) {
  // With its feed each filler line is 100 bytes, so the loop below stops at 65,600 bytes, past the
  // 65,532 wanted.
  const std::string filler_line(99, 'x');
  std::string big_prefix;
  while (big_prefix.size() < kConflictScanWindow - 4) big_prefix += filler_line + "\n";
  big_prefix.resize(kConflictScanWindow - 4);
  // The cut at 65,532 falls inside a filler line. Ending it with a feed puts the marker at a line
  // start, with "<<<<" in the first window and "<<< ours" in the second.
  big_prefix.back() = '\n';
  // Lines of 11 characters stop at 40,007, which is 80,014 bytes in UTF-16. The marker therefore
  // lies beyond the first window and the content has to be read again whole.
  std::string long_utf16_body;
  while (long_utf16_body.size() < 40'000) long_utf16_body += "plain line\n";

  // Contents with zero bytes need std::string with an explicit length, as in the UTF-32 case with
  // its 12. The two invalid UTF-8 cases show that order matters: the scan ends at whichever comes
  // first, the marker or the bad line.
  struct Case {
    const char* name;
    std::string content;
    bool conflicted;
  } cases[] = {
      {"first line is a marker", "<<<<<<< ours\nmine\n", true},
      {"only a separator", "a\n=======\nb\n", false},
      {"marker without its space", "<<<<<<<\nx\n", false},
      {"indented marker", " <<<<<<< ours\n", false},
      {"base marker with CRLF", "x\r\n||||||| original\r\ny\r\n", true},
      {"theirs marker as last line without feed", "x\n>>>>>>> theirs", true},
      {"marker across the 64 KiB window", big_prefix + "<<<<<<< ours\n", true},
      {"invalid UTF-8 before the marker", "a\xff\n<<<<<<< ours\n", false},
      {"invalid UTF-8 after the marker", "<<<<<<< ours\n\xff\xfe\n", true},
      {"empty", "", false},
      {"UTF-16 LE with a marker, short", utf16le("x\n<<<<<<< ours\ny\n"), true},
      // 2 bytes per character: the file passes the first window.
      {"UTF-16 LE with a marker past 64 KiB", utf16le(long_utf16_body + ">>>>>>> theirs\n"), true},
      {"UTF-16 LE without markers", utf16le("a\nb\n"), false},
      // A UTF-32 text is decoded as UTF-8, so its markers stay hidden.
      {"UTF-32 LE with a marker", std::string("\xff\xfe\0\0<\0\0\0\n\0\0\0", 12), false},
  };
  test_support::TempDir dir;
  // Numbers the files so that each case gets its own path in the shared directory.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write(dir, "f" + std::to_string(n++), c.content);
    auto result = run_async(infer_is_conflicted(ContentSource::file(path)));
    ASSERT_OK(result);
    EXPECT_EQ(*result, c.conflicted);
  }
}

TEST(InferConflicted, AMissingFileIsNotConflictedAndNoError) {
  test_support::TempDir dir;
  // The failed open must come back as the value false and not as an error, unlike in
  // infer_is_diffable.
  auto result = run_async(infer_is_conflicted(ContentSource::file(dir / "absent")));
  ASSERT_OK(result);
  EXPECT_FALSE(*result);
}

TEST(InferConflicted, ByStrAndLine) {
  EXPECT_TRUE(infer_is_conflicted_by_str("a\n||||||| original\r\n"));
  EXPECT_TRUE(infer_is_conflicted_by_str(">>>>>>> theirs"));
  EXPECT_FALSE(infer_is_conflicted_by_str("a <<<<<<< b\n"));
  EXPECT_FALSE(infer_is_conflicted_by_str(""));
  EXPECT_TRUE(infer_is_conflicted_by_line(bytes_of_text(">>>>>>> x")));
  EXPECT_FALSE(infer_is_conflicted_by_line(bytes_of_text("\t<<<<<<< x")));
  EXPECT_EQ(scan_line(bytes_of_text("<<<<<<< ours\r")), ScannedLine::Marker);
  // C3 opens a two-byte character that never ends. scan_line has no allowance for a cut character,
  // while infer_is_diffable_by_slice does.
  EXPECT_EQ(scan_line(bytes_of_text("ab\xc3")), ScannedLine::NotUtf8);
  EXPECT_EQ(scan_line(bytes_of_text("plain")), ScannedLine::Ordinary);
}

TEST(InferDiffable, SliceTable) {
  // The first three strings are each exactly kSniffPrefix bytes long and end inside a character,
  // as a read stopped at the limit could.
  std::string prefix_cut_1(kSniffPrefix - 1, 'a');
  prefix_cut_1 += "\xe2";  // one byte into a three-byte character
  std::string prefix_cut_2(kSniffPrefix - 2, 'a');
  prefix_cut_2 += "\xe2\x82";
  // Dropping two bytes still leaves F0 at the end, so none of the three tries is valid.
  std::string prefix_cut_3(kSniffPrefix - 3, 'a');
  prefix_cut_3 += "\xf0\x9f\x98";  // three bytes into a four-byte character
  // The PDF, zip and blend inputs are valid UTF-8, so only the sniffed type can refuse them. In
  // the first Latin-1 case E9 lies too far from the end to be cut away; in the second, cut 2
  // leaves "caf". Literals are joined at run time where a hex escape would otherwise take the next
  // letter as a digit, as in "\xc1" before "ascii".
  struct Case {
    const char* name;
    std::string prefix;
    bool diffable;
  } cases[] = {
      {"plain text", "hello\nworld\n", true},
      {"empty", "", false},
      {"refused tag", std::string("\x9e\x2a\x83\xc1") + "ascii text", false},
      {"refused tag reversed", std::string("\xc1\x83\x2a\x9e") + "ascii text", false},
      {"png", std::string("\x89PNG\r\n\x1a\n") + "rest", false},
      {"blend file, valid UTF-8 after the tag", "BLENDER-v300RENDH", false},
      {"zip", std::string("PK\x03\x04") + "abc", false},
      {"pdf is UTF-8 yet not text", "%PDF-1.7\n", false},
      {"html", "<!DOCTYPE html>\n<html></html>\n", true},
      {"xml", "<?xml version=\"1.0\"?>\n<a/>\n", true},
      {"shell script", "#!/bin/sh\necho hi\n", true},
      {"Latin-1 text", "caf\xe9 au lait\n", false},
      // Two bytes short of the end the cut allowance reaches it.
      {"a Latin-1 byte just before the end", "caf\xe9\n", true},
      {"prefix ending one byte into a character", prefix_cut_1, true},
      {"prefix ending two bytes into a character", prefix_cut_2, true},
      {"prefix ending three bytes into a four-byte character", prefix_cut_3, false},
      {"a lone continuation byte at the end of a short text", "a\x82", true},
      {"text starting BM that is no bitmap", "BMW cars\n", true},
      {"text starting MZ that is no executable", std::string("MZ ") + std::string(100, 'z'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(infer_is_diffable_by_slice(bytes_of_text(c.prefix)), c.diffable);
  }
}

TEST(InferDiffable, ReadsOnlyTheSniffPrefixAndReportsOpenFailures) {
  test_support::TempDir dir;
  // Valid text for 4,096 bytes, then bytes that are not text.
  std::string content(kSniffPrefix, 'a');
  content += "\xff\xfe\x00";
  auto result = run_async(infer_is_diffable(ContentSource::file(write(dir, "late", content))));
  ASSERT_OK(result);
  EXPECT_TRUE(*result);

  // An empty file opens and reads without error, so the refusal arrives as a value.
  auto empty = run_async(infer_is_diffable(ContentSource::file(write(dir, "empty", ""))));
  ASSERT_OK(empty);
  EXPECT_FALSE(*empty);

  // The limit exceeds the length here, so the smaller of the two, 3, sets the size of the read.
  auto buffer = run_async(infer_into_buffer(ContentSource::file(write(dir, "short", "abc")), kSniffPrefix));
  ASSERT_OK(buffer);
  EXPECT_EQ(buffer->size(), 3u);

  // A missing file has no prefix to judge, and the open error passes through infer_into_buffer to
  // the caller.
  auto missing = run_async(infer_is_diffable(ContentSource::file(dir / "absent")));
  EXPECT_FALSE(missing.has_value());
}

TEST(InferSniff, NamesContainersAndLeavesTextUnnamed) {
  const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
  EXPECT_EQ(vorn_revision::infer::sniff::sniff_mime(bytes_of_text(webp)), "image/webp");
  // The literal is split because 'f' is a hex digit and would be read as part of "\x18". The
  // explicit 12 keeps the leading zero bytes, at which a plain C string would end.
  const std::string mp4 = std::string(
      "\0\0\0\x18"
      "ftypisom",
      12);
  EXPECT_EQ(vorn_revision::infer::sniff::sniff_mime(bytes_of_text(mp4)), "video/mp4");
  std::string pe(0x80, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  // In a PE file the field at 0x3c holds the offset of the "PE\0\0" signature, so 0x40 must match
  // the position written on the next line.
  pe[0x3c] = 0x40;
  pe.replace(0x40, 4, std::string("PE\0\0", 4));
  EXPECT_EQ(vorn_revision::infer::sniff::sniff_mime(bytes_of_text(pe)),
            "application/vnd.microsoft.portable-executable");
  // No name is the normal result for plain text, and it sends the diffability test on to its UTF-8
  // check.
  EXPECT_FALSE(vorn_revision::infer::sniff::sniff_mime(bytes_of_text("just words\n")).has_value());
}

}  // namespace
