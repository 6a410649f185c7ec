/*
 * Tests the document readers, the charset guess, the type dispatch and the plugin command against
 * small fixtures, most of them built in the test itself. The reader tests write bytes into a
 * temporary folder, parse them and compare the exact text or the error kind and message. Only the
 * concurrency test starts an application: it runs headless and sends calls through the command,
 * with an admission callback that holds each parse until the test releases it. The workbook comes
 * from the test data folder, because its binary format is not written inline.
 */
#include "plugins/rag/rag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include "platform/desktop/acl.h"
#include "platform/desktop/headless.h"
#include "tests/support/temp_dir.h"

namespace plugins::rag {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so every test has its own folder and file
// names need to be unique only within one test.
class Rag : public testing::Test {
 protected:
  // Creates or overwrites the named file. Binary mode and the string's own length keep CR, LF and
  // NUL bytes as given, which the CSV and encoding cases depend on.
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir / name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are flushed
    // before a reader gets the path.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  test_support::TempDir dir;
};

// A one-page PDF; poppler rebuilds the missing cross-reference table.
std::string pdf_with(const std::string& content) {
  // With no cross-reference table there are no byte offsets to maintain, so content of any length
  // fits; only /Length follows its size. Empty content gives a valid page without text, which the
  // image-only case uses.
  return "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
         "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
         "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 100]/Contents 4 0 R"
         "/Resources<</Font<</F1 5 0 R>>>>>>endobj\n"
         "4 0 obj<</Length " +
         std::to_string(content.size()) + ">>stream\n" + content +
         "\nendstream endobj\n"
         "5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
}

TEST_F(Rag, ReadersReadTheOpenedFileNotThePathAgain) {
  // The command hands the readers the file its admission check opened: a
  // file put in the path's place later is not what is read.
  const fs::path opened = write("opened.txt", "from the descriptor");
  // The two files hold different text, so the result shows which one was read.
  const fs::path other = write("other.txt", "from the path");
  platform::facts::UniqueFd fd(::open(opened.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // Removing the name leaves the open descriptor readable, so from here the first text can be
  // reached through the descriptor alone.
  fs::remove(opened);
  // One descriptor serves three parses in a row. A reader that went on from the current offset
  // would find the end of the file on the second pass. The CSV reader ends its record with a
  // newline, hence the different expectation.
  for (const char* type : {"txt", "", "csv"}) {
    auto got = parse_document(Document(other, fd.get()), type);
    ASSERT_TRUE(got) << type << ": " << got.error().message;
    EXPECT_EQ(*got, type == std::string("csv") ? "from the descriptor\n" : "from the descriptor") << type;
  }
  // A workbook's format still follows the name it was admitted under.
  platform::facts::UniqueFd book(::open(QUORREL_RAG_TESTDATA "/two_sheets.xlsb", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(book.valid());
  // No file named.xlsb exists in the folder; the path only lends its extension. The declared type
  // xlsx selects the workbook reader, and .xlsb then selects the format.
  auto sheets = parse_document(Document(dir / "named.xlsb", book.get()), "xlsx");
  ASSERT_TRUE(sheets) << sheets.error().message;
  EXPECT_TRUE(sheets->starts_with("# Sheet: Data\n1\tx")) << *sheets;
}

TEST_F(Rag, CsvRecordsJoinWithCommaSpace) {
  // Fields are unquoted and then joined without new quotes: the first case's second field becomes
  // b, "c" and its comma looks like a separator in the output. Each record ends in LF whatever
  // ended it in the input, so a\rb,c,d gives the two lines "a" and "b, c, d".
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"quoted comma and doubled quote", "a,\"b, \"\"c\"\"\"\r\n1,2\n", "a, b, \"c\"\n1, 2\n"},
      {"ragged rows and a lone CR", "a\rb,c,d\n", "a\nb, c, d\n"},
      {"line break inside quotes", "\"x\ny\",z", "x\ny, z\n"},
      {"a quote inside an unquoted field is text", "ab\"c,d\ne\"f\"g,h\n", "ab\"c, d\ne\"f\"g, h\n"},
      {"text after a closing quote joins the field", "\"ab\"cd,e\n", "abcd, e\n"},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) {
    auto got = parse_csv(write("t.csv", c.in));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // 0xFF can't occur in UTF-8. The CSV reader fails the whole file here, while decode_text_auto
  // would put U+FFFD in its place.
  auto bad = parse_csv(write("bad.csv", "ok,\xFF\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RagErrorKind::ParseError);
}

TEST(RagText, EncodingsAreDetected) {
  // The explicit length of 6 is needed because the UTF-16 text holds NUL bytes, at which a plain
  // literal would be cut off.
  EXPECT_EQ(decode_text_auto(std::string("\xFF\xFEh\0i\0", 6)), "hi");
  EXPECT_EQ(decode_text_auto(std::string("\xFE\xFF\0h\0i", 6)), "hi");
  EXPECT_EQ(decode_text_auto("\xEF\xBB\xBFhi"), "hi");
  // Byte 0x80 is the euro sign in windows-1252 but a control character in ISO-8859-1, so this
  // tells the two apart.
  EXPECT_EQ(decode_text_auto("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(decode_text_auto("plain\r\n"), "plain\r\n");
}

// Unlabelled legacy text is decoded as the detector guesses it; valid UTF-8
// and the Japanese mail encoding are recognised before any guess.
TEST(RagText, UnlabelledEncodingsAreGuessed) {
  const std::string french = "Ceci est un texte avec des accents: \xC3\xA9 \xC3\xA0 \xC3\xBC \xC3\xB6. ";
  struct Case {
    const char* name;
    // Some literals are split in mid-text because a hex escape takes in every hex digit after it:
    // \x83 followed by the letter e has to end its literal first.
    std::string bytes;
    std::string encoding;
    std::string text;
  } cases[] = {
      {"Shift_JIS",
       "\x93\xFA\x96{\x8C\xEA\x82\xCC\x83"
       "e\x83L\x83X\x83g\x82\xC5\x82\xB7\x81"
       "B\x82\xB1\x82\xEA\x82\xCD\x8E\x8E\x8C"
       "\xB1\x82\xCC\x95\xB6\x8F\xCD\x82\xC9\x82\xC8\x82\xE8\x82\xDC\x82\xB7\x81"
       "B",
       "Shift_JIS",
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88\xE3\x81\xA7"
       "\xE3\x81\x99\xE3\x80\x82\xE3\x81\x93\xE3\x82\x8C\xE3\x81\xAF\xE8\xA9\xA6\xE9\xA8\x93\xE3\x81\xAE\xE6\x96\x87"
       "\xE7\xAB\xA0\xE3\x81\xAB\xE3\x81\xAA\xE3\x82\x8A\xE3\x81\xBE\xE3\x81\x99\xE3\x80\x82"},
      {"windows-1251",
       "\xCF\xF0\xE8\xE2\xE5\xF2, \xEA\xE0\xEA \xE4\xE5\xEB\xE0? \xDD\xF2\xEE \xF2\xE5\xF1\xF2\xEE\xE2\xFB\xE9 \xF2\xE5"
       "\xEA\xF1\xF2 \xED\xE0 \xF0\xF3\xF1\xF1\xEA\xEE\xEC \xFF\xE7\xFB\xEA\xE5.",
       "windows-1251",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBA\xD0\xB0\xD0\xBA \xD0\xB4\xD0\xB5\xD0\xBB\xD0\xB0? "
       "\xD0\xAD\xD1\x82\xD0\xBE \xD1\x82\xD0\xB5\xD1\x81\xD1\x82\xD0\xBE\xD0\xB2\xD1\x8B\xD0\xB9 \xD1\x82\xD0\xB5\xD0"
       "\xBA\xD1\x81\xD1\x82 \xD0\xBD\xD0\xB0 \xD1\x80\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xBE\xD0\xBC \xD1\x8F\xD0\xB7"
       "\xD1\x8B\xD0\xBA\xD0\xB5."},
      {"ISO-2022-JP", "\x1B$B$3$NJ8>O$OF|K\\8l$G$9\x1B(B", "ISO-2022-JP",
       "\xE3\x81\x93\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\xE3\x81\xAF\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7"
       "\xE3\x81\x99"},
      // Another escape sequence: not the Japanese encoding, plain ASCII text.
      {"ASCII with a terminal escape", "\x1B[1mbold\x1B[0m", "UTF-8", "\x1B[1mbold\x1B[0m"},
      {"Latin-1 label reads as windows-1252", "Le caf\xE9 est d\xE9j\xE0 pr\xEAt, tr\xE8s tr\xE8s chaud.",
       "windows-1252", "Le caf\xC3\xA9 est d\xC3\xA9j\xC3\xA0 pr\xC3\xAAt, tr\xC3\xA8s tr\xC3\xA8s chaud."},
      // Mostly UTF-8 with one stray byte: the UTF-8 reading with one U+FFFD.
      {"stray byte in UTF-8", french + french + "\xFF" + french, "UTF-8", french + french + "\xEF\xBF\xBD" + french},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guess_encoding(c.bytes), c.encoding) << c.name;
    EXPECT_EQ(decode_text_auto(c.bytes), c.text) << c.name;
  }
}

TEST_F(Rag, TypeDispatchAndSniffing) {
  const auto png = write("p.bin", std::string("\x89PNG\r\n\x1A\n", 8) + "rest");
  const auto xml = write("x.xml", "<?xml version=\"1.0\"?><a/>");
  const auto txt = write("t.json", "{\"a\":1}");
  // The name has no extension, so only the declared type, given with a leading dot, can lead to
  // the PDF reader.
  const auto pdf = write("d", pdf_with("BT /F1 12 Tf 10 50 Td (Hello PDF) Tj ET"));
  const auto blank = write("b.pdf", pdf_with(""));
  // Another program's files at the names: read as no file at once, never waited on or read as empty.
  const fs::path fifo = dir / "fifo.txt";
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never ends,
  // so a reader that took either as a plain file would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = dir / "zero.txt";
  fs::create_symlink("/dev/zero", device);
  const RagError not_a_file{RagErrorKind::IoError, "Operation not supported (os error 95)"};
  struct Case {
    const char* name;
    fs::path path;
    std::string type;
    // Holds either the expected text or the expected error; the loop below picks its checks by
    // which one is set.
    std::expected<std::string, RagError> want;
  } cases[] = {
      {"png without a type", png, "", std::unexpected(RagError{RagErrorKind::UnsupportedFileType, "image/png"})},
      {"png declared png", png, "png", std::unexpected(RagError{RagErrorKind::UnsupportedFileType, "image/png"})},
      {"xml as xml is text", xml, "xml", std::string("<?xml version=\"1.0\"?><a/>")},
      {"xml as text/xml", xml, "text/xml", std::unexpected(RagError{RagErrorKind::UnsupportedFileType, "text/xml"})},
      {"json sniffs as nothing", txt, "application/json", std::string("{\"a\":1}")},
      {"doc needs no file", dir / "none.doc", "DOC",
       std::unexpected(RagError{RagErrorKind::ParseError, std::string(kLegacyDoc)})},
      {"missing text file", dir / "none.txt", "txt",
       std::unexpected(RagError{RagErrorKind::IoError, "No such file or directory (os error 2)"})},
      {"missing CSV file: its metadata is an I/O error as in every reader", dir / "none.csv", "csv",
       std::unexpected(RagError{RagErrorKind::IoError, "No such file or directory (os error 2)"})},
      {"a FIFO as text", fifo, "txt", std::unexpected(not_a_file)},
      {"a FIFO as CSV, whose reader tells every failure as a parse error", fifo, "csv",
       std::unexpected(RagError{RagErrorKind::ParseError, not_a_file.message})},
      {"a FIFO of no type", fifo, "", std::unexpected(not_a_file)},
      {"a link to a device as text", device, "txt", std::unexpected(not_a_file)},
      {"image-only pdf", blank, "PDF",
       std::unexpected(RagError{
           RagErrorKind::ParseError,
           "PDF appears to be image-based or scanned. OCR is not supported yet. Please use a text-based PDF."})},
  };
  for (const auto& c : cases) {
    auto got = parse_document(c.path, c.type);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << ": " << *got;
      EXPECT_EQ(got.error().kind, c.want.error().kind) << c.name;
      EXPECT_EQ(got.error().message, c.want.error().message) << c.name;
    }
  }
  auto text = parse_document(pdf, ".pdf");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_NE(text->find("Hello PDF"), std::string::npos) << *text;
}

TEST_F(Rag, SizeCapsHoldBeforeReading) {
  const auto big = dir / "big.pdf";
  std::ofstream(big) << "%PDF";
  // Extends the four bytes to one byte over the cap, 20,971,521, without writing the data. The
  // content is no complete PDF, so the size message shows that the cap was applied before parsing.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kTwentyMiB + 1)), 0);
  auto got = parse_document(big, "pdf");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "File too large (max 20MB)");
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kFiftyMiB + 1)), 0);
  // The same .pdf file declared as txt gets the 50 MiB cap: the declared type picks the limit, not
  // the extension.
  auto text = parse_document(big, "txt");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "File too large (max 50MB)");
}

// Each parse holds a whole document in memory: never more than two run at
// once, and the others wait for a slot rather than fail. The admission runs
// inside the slot, so the callback here sees how many parses are under way.
TEST(RagPlugin, AtMostTwoParsesRunAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0, admitted = 0;
  bool open_gate = false;
  RagOptions options{.admit = [&](std::string_view) -> std::expected<AdmittedFile, std::string> {
                       std::unique_lock lock(mu);
                       // Counted on entry under the lock, so most keeps the highest number of
                       // parses ever inside together.
                       most = std::max(most, ++inside);
                       ++admitted;
                       cv.notify_all();
                       // Waiting releases the mutex, which lets a second parse enter and be
                       // counted while the first is held here.
                       cv.wait(lock, [&] { return open_gate; });
                       --inside;
                       return std::unexpected(std::string("refused"));
                     },
                     .log = {}};
  namespace desktop = platform::desktop;
  desktop::PermissionTableData acl;
  acl.allowed["plugin:rag|parse_document"] = {desktop::AccessEntry{.local = true, .windows = {"main"}}};
  desktop::Context ctx;
  ctx.config.identifier = "com.example.rag";
  ctx.config.windows = {desktop::WindowConfig{}};
  ctx.acl = desktop::PermissionTable::compile(acl).value();
  desktop::Builder builder;
  // The callback refers to the locals above, so they are declared before the runner and outlive
  // it.
  builder.plugin(make_rag_plugin(std::move(options)));
  auto runner = desktop::headless::Runner::start(std::move(builder), std::move(ctx)).value();
  auto page = desktop::headless::page(runner->app(), "main").value();
  std::vector<std::future<desktop::InvokeResponse>> calls;
  // Four calls are two more than the slots, so two have to queue.
  for (int i = 0; i < 4; ++i) {
    calls.push_back(page.invoke_async("plugin:rag|parse_document", {{"filePath", "/x.txt"}, {"fileType", "txt"}},
                                      {.headers = {}, .raw = {}, .timeout = std::chrono::seconds(60)}));
  }
  {
    std::unique_lock lock(mu);
    // Waits for the state itself instead of sleeping; the 30 seconds stay below the 60 second
    // timeout of the calls.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside == 2; }));
    // The gate stays open, so the two queued calls pass through without stopping once slots are
    // free.
    open_gate = true;
    cv.notify_all();
  }
  for (auto& call : calls) {
    auto answer = call.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(std::get<nlohmann::json>(answer.body), nlohmann::json({{"IoError", "refused"}}));
  }
  std::lock_guard lock(mu);
  // Every call reached the admission, so none was turned away for want of a slot.
  EXPECT_EQ(admitted, 4);
  EXPECT_EQ(most, 2);
}

TEST(RagWire, ErrorObjects) {
  EXPECT_EQ(to_json(RagError{RagErrorKind::IoError, "x"}), nlohmann::json({{"IoError", "x"}}));
  EXPECT_EQ(to_json(RagError{RagErrorKind::UnsupportedFileType, "image/png"}),
            nlohmann::json({{"UnsupportedFileType", "image/png"}}));
}

}  // namespace
}  // namespace plugins::rag
