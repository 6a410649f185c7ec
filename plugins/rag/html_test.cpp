/*
 * Checks how a web page becomes plain text: headings, lists, quotes and table rows, wrapping at 80
 * columns, and refusal when a page nests too deeply or time runs out. Most tests build markup in
 * memory and pass it to html_text with a deadline, which yields the text or an error. The last
 * test goes through files with parse_document and parse_html, so it also covers character sets and
 * the choice of reader by type.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "plugins/rag/rag.h"
#include "tests/support/temp_dir.h"

namespace plugins::rag {
namespace {

namespace fs = std::filesystem;

// An hour ahead leaves ample time on a slow machine; the 60 is just the number a timeout message
// would quote.
Deadline far() { return Deadline{std::chrono::steady_clock::now() + std::chrono::hours(1), 60}; }

// Measures bytes between newlines, not display columns: "ab\nabcd" gives 4. A last line without a
// newline counts too, and empty text gives 0.
std::size_t longest_line(const std::string& text) {
  std::size_t longest = 0, start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  return longest;
}

TEST(HtmlText, PagesComeOutAsPlainText) {
  struct Case {
    const char* name;
    std::string html;
    std::string want;
  } cases[] = {
      {"paragraphs, collapsed whitespace, inline tags",
       "<html><head><title>T</title><style>p{}</style></head><body>\n"
       "<p>One  <b>bold</b>\n word</p><p>Two<script>var x = 1;</script></p></body></html>",
       "One bold word\n\nTwo\n"},
      {"no space added between inline tags", "<p>foo<i>bar</i> baz</p>", "foobar baz\n"},
      {"headings and a line break", "<h1>Title</h1><h3>Sub</h3>a<br>b", "# Title\n\n### Sub\n\na\nb\n"},
      {"nested lists", "<ul><li>a<ol start=\"3\"><li>x</li><li>y</li></ol></li><li>b</li></ul>",
       "* a\n  3. x\n  4. y\n* b\n"},
      {"quote", "<blockquote><p>said</p></blockquote><p>after</p>", "> said\n\nafter\n"},
      {"table rows", "<table><tr><th>k</th><th>v</th></tr><tr><td>a</td><td>1</td></tr></table>", "k | v\na | 1\n"},
      {"preformatted keeps spaces and lines", "<pre>  x = 1\n  y  = 2</pre>", "  x = 1\n  y  = 2\n"},
      {"image alt, entities, non-breaking space", "<p><img src=a.png alt=\"a cat\"> &lt;ok&gt;&nbsp;&amp;</p>",
       "[a cat] <ok> &\n"},
      {"broken markup still reads", "<div><p>open <b>never closed<p>next", "open never closed\n\nnext\n"},
      {"empty page", "", ""},
  };
  for (const auto& c : cases) {
    auto got = html_text(c.html, far());
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(HtmlText, LinesWrapAtEightyColumns) {
  std::string words;
  for (int i = 0; i < 200; ++i) words += "word" + std::to_string(i) + " ";
  auto got = html_text("<p>" + words + "</p><p>" + std::string(200, 'x') + "</p>", far());
  ASSERT_TRUE(got) << got.error().message;
  // The 200 letters offer no place to break, so they are cut at the full width and the longest
  // line is exactly 80.
  EXPECT_EQ(longest_line(*got), 80u);
  // Nothing is lost to wrapping: the words come back in order.
  std::string joined = *got;
  std::replace(joined.begin(), joined.end(), '\n', ' ');
  EXPECT_NE(joined.find("word0 word1 word2"), std::string::npos);
  EXPECT_NE(joined.find("word198 word199"), std::string::npos);

  // Wide characters take two columns: 100 of them make lines of 40.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xE6\xBC\xA2";  // U+6F22
  auto cjk = html_text("<p>" + wide + "</p>", far());
  ASSERT_TRUE(cjk);
  EXPECT_EQ(cjk->substr(0, cjk->find('\n')).size(), 40u * 3);
}

TEST(HtmlText, DeepNestingNeitherOverflowsNorWidensLines) {
  std::string html;
  // No tag is closed, so the text sits under 2000 quotes and 2000 lists. Marks and indent for
  // every level would exceed 80 columns by themselves.
  for (int i = 0; i < 2000; ++i) html += "<blockquote><ul><li>";
  html += "deep";
  for (int i = 0; i < 2000; ++i) html += "<p>more text</p>";
  auto got = html_text(html, far());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_NE(got->find("deep"), std::string::npos);
  EXPECT_LE(longest_line(*got), 80u);
}

// The tree builder's time grows with the square of the nesting, out of the
// deadline's reach: such a page is refused before it is parsed.
TEST(HtmlText, PagesNestedBeyondReasonAreRefused) {
  std::string html;
  for (int i = 0; i < 200000; ++i) html += "<div>";
  auto got = html_text(html, far());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "Document parsing failed unexpectedly: Failed to convert to HTML: the page nests its elements too deeply");
  // As many elements that close, or close themselves, are an ordinary page.
  std::string flat;
  // Each round ends at the depth where it began, since the closing div ends what is still open
  // inside it. The 80,000 elements therefore add up to little depth.
  for (int i = 0; i < 20000; ++i) flat += "<div><p>x<br><li>y</div>";
  EXPECT_TRUE(html_text(flat, far()));
}

TEST(HtmlText, APassedDeadlineEndsTheRendering) {
  std::string html;
  for (int i = 0; i < 10000; ++i) html += "<p>x</p>";
  // The deadline is the present moment, so it has been reached when the renderer looks at the
  // clock.
  auto got = html_text(html, Deadline{std::chrono::steady_clock::now(), 7});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Document parsing timed out after 7s");
}

TEST(HtmlText, PagesAreReadThroughTheTextReader) {
  test_support::TempDir dir;
  // A windows-1252 page without a charset label; the sniffed type reaches it too.
  fs::path page = dir.path() / "page.bin";
  std::ofstream(page, std::ios::binary)
      << "<!DOCTYPE html><html><body><p>Le caf\xE9 est d\xE9j\xE0 pr\xEAt, tr\xE8s tr\xE8s "
         "chaud.</p></body></html>";
  // The empty type leaves the reader to be found from the content, as the extension says nothing
  // of HTML.
  for (const char* type : {"html", "HTM", "text/html", ""}) {
    auto got = parse_document(page, type);
    ASSERT_TRUE(got) << type << ": " << got.error().message;
    EXPECT_EQ(*got, "Le caf\xC3\xA9 est d\xC3\xA9j\xC3\xA0 pr\xC3\xAAt, tr\xC3\xA8s tr\xC3\xA8s chaud.\n") << type;
  }
  auto missing = parse_html(dir.path() / "none.html");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RagErrorKind::IoError);
}

}  // namespace
}  // namespace plugins::rag
