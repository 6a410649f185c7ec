/*
 * Turns a charset label into an encoding and decodes bytes of that encoding to UTF-8. The lookup
 * trims and lowercases the label, finds it by binary search in a sorted constant table and returns
 * a copy of the entry's encoding: its own name and the ICU converter to open. The decoder first
 * branches on the name for the three encodings it handles itself, and hands the rest to ICU with a
 * callback that writes U+FFFD for bad input. All tables are constants, so calls share no changing
 * state.
 */
#include "platform/text/web_encoding.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include "platform/text/ascii.h"

namespace platform::text {

namespace {

// In each of these pairs the first text is the name reported to callers and compared in decode(),
// the second the name ICU opens. UTF-8 takes the ICU path as well, so malformed bytes are replaced
// instead of being copied through.
constexpr WebEncoding kUtf8{"UTF-8", "UTF-8"};
constexpr WebEncoding kIbm866{"IBM866", "ibm-866"};
constexpr WebEncoding kIso2{"ISO-8859-2", "ISO-8859-2"};
constexpr WebEncoding kIso3{"ISO-8859-3", "ISO-8859-3"};
constexpr WebEncoding kIso4{"ISO-8859-4", "ISO-8859-4"};
constexpr WebEncoding kIso5{"ISO-8859-5", "ISO-8859-5"};
constexpr WebEncoding kIso6{"ISO-8859-6", "ISO-8859-6"};
constexpr WebEncoding kIso7{"ISO-8859-7", "ISO-8859-7"};
constexpr WebEncoding kIso8{"ISO-8859-8", "ISO-8859-8"};
// The logical-order Hebrew label decodes exactly as the visual one.
constexpr WebEncoding kIso8I{"ISO-8859-8-I", "ISO-8859-8"};
constexpr WebEncoding kIso10{"ISO-8859-10", "ISO-8859-10"};
constexpr WebEncoding kIso13{"ISO-8859-13", "ISO-8859-13"};
constexpr WebEncoding kIso14{"ISO-8859-14", "ISO-8859-14"};
constexpr WebEncoding kIso15{"ISO-8859-15", "ISO-8859-15"};
// ICU as packaged here has no table for this one; it is decoded below.
constexpr WebEncoding kIso16{"ISO-8859-16", ""};
constexpr WebEncoding kKoi8R{"KOI8-R", "KOI8-R"};
constexpr WebEncoding kKoi8U{"KOI8-U", "KOI8-U"};
constexpr WebEncoding kMac{"macintosh", "macintosh"};
// Also the target of "tis-620" and the iso-8859-11 labels, so Thai text under any of these names
// is read with one table.
constexpr WebEncoding kWin874{"windows-874", "windows-874"};
constexpr WebEncoding kWin1250{"windows-1250", "windows-1250"};
constexpr WebEncoding kWin1251{"windows-1251", "windows-1251"};
// Latin-1 and ASCII labels lead here too. The difference shows in 80..9F: byte 80 becomes the euro
// sign, where strict ISO-8859-1 would give a control character.
constexpr WebEncoding kWin1252{"windows-1252", "windows-1252"};
constexpr WebEncoding kWin1253{"windows-1253", "windows-1253"};
// Stands in for ISO-8859-9 in the same way: "latin5", "l5" and "iso-8859-9" all resolve to it.
constexpr WebEncoding kWin1254{"windows-1254", "windows-1254"};
constexpr WebEncoding kWin1255{"windows-1255", "windows-1255"};
constexpr WebEncoding kWin1256{"windows-1256", "windows-1256"};
constexpr WebEncoding kWin1257{"windows-1257", "windows-1257"};
constexpr WebEncoding kWin1258{"windows-1258", "windows-1258"};
constexpr WebEncoding kMacCyrillic{"x-mac-cyrillic", "x-mac-cyrillic"};
// GBK text is read with the GB18030 decoder, its superset.
constexpr WebEncoding kGbk{"GBK", "GB18030"};
constexpr WebEncoding kGb18030{"gb18030", "GB18030"};
// The converter is wider than the name: it adds the Hong Kong characters, which pages labelled
// plain Big5 also use.
constexpr WebEncoding kBig5{"Big5", "Big5-HKSCS"};
constexpr WebEncoding kEucJp{"EUC-JP", "EUC-JP"};
// A stateful encoding: escape sequences switch the character set for the bytes that follow. Text
// must be decoded from its start in one piece, since a slice from the middle would be read in the
// wrong set.
constexpr WebEncoding kIso2022Jp{"ISO-2022-JP", "ISO-2022-JP"};
// Microsoft's variant of Shift_JIS, with its extra vendor characters. Changing the converter to a
// plain Shift_JIS table would turn those characters into U+FFFD or map some symbols differently.
constexpr WebEncoding kShiftJis{"Shift_JIS", "windows-31j"};
// Windows code page 949 contains EUC-KR and adds the remaining Hangul syllables, so text in either
// form decodes.
constexpr WebEncoding kEucKr{"EUC-KR", "windows-949"};
// Encodings that smuggle ASCII-looking escapes; their text is never decoded.
constexpr WebEncoding kReplacement{"replacement", ""};
// Both UTF-16 entries name their byte order. ICU's plain "UTF-16" converter would look for a
// byte-order mark and consume it, which the contract of decode() leaves to the caller. A label
// without an order, such as "utf-16" or "ucs-2", means little-endian.
constexpr WebEncoding kUtf16Be{"UTF-16BE", "UTF-16BE"};
constexpr WebEncoding kUtf16Le{"UTF-16LE", "UTF-16LE"};
constexpr WebEncoding kUserDefined{"x-user-defined", ""};

// Sorted by label for the binary search below.
constexpr std::pair<std::string_view, const WebEncoding*> kLabels[] = {
    {"866", &kIbm866},
    {"ansi_x3.4-1968", &kWin1252},
    {"arabic", &kIso6},
    {"ascii", &kWin1252},
    {"asmo-708", &kIso6},
    {"big5", &kBig5},
    {"big5-hkscs", &kBig5},
    {"chinese", &kGbk},
    {"cn-big5", &kBig5},
    {"cp1250", &kWin1250},
    {"cp1251", &kWin1251},
    {"cp1252", &kWin1252},
    {"cp1253", &kWin1253},
    {"cp1254", &kWin1254},
    {"cp1255", &kWin1255},
    {"cp1256", &kWin1256},
    {"cp1257", &kWin1257},
    {"cp1258", &kWin1258},
    {"cp819", &kWin1252},
    {"cp866", &kIbm866},
    {"csbig5", &kBig5},
    {"cseuckr", &kEucKr},
    {"cseucpkdfmtjapanese", &kEucJp},
    {"csgb2312", &kGbk},
    {"csibm866", &kIbm866},
    {"csiso2022jp", &kIso2022Jp},
    {"csiso2022kr", &kReplacement},
    {"csiso58gb231280", &kGbk},
    {"csiso88596e", &kIso6},
    {"csiso88596i", &kIso6},
    {"csiso88598e", &kIso8},
    {"csiso88598i", &kIso8I},
    {"csisolatin1", &kWin1252},
    {"csisolatin2", &kIso2},
    {"csisolatin3", &kIso3},
    {"csisolatin4", &kIso4},
    {"csisolatin5", &kWin1254},
    {"csisolatin6", &kIso10},
    {"csisolatin9", &kIso15},
    {"csisolatinarabic", &kIso6},
    {"csisolatincyrillic", &kIso5},
    {"csisolatingreek", &kIso7},
    {"csisolatinhebrew", &kIso8},
    {"cskoi8r", &kKoi8R},
    {"csksc56011987", &kEucKr},
    {"csmacintosh", &kMac},
    {"csshiftjis", &kShiftJis},
    {"csunicode", &kUtf16Le},
    {"cyrillic", &kIso5},
    {"dos-874", &kWin874},
    {"ecma-114", &kIso6},
    {"ecma-118", &kIso7},
    {"elot_928", &kIso7},
    {"euc-jp", &kEucJp},
    {"euc-kr", &kEucKr},
    {"gb18030", &kGb18030},
    {"gb2312", &kGbk},
    {"gb_2312", &kGbk},
    {"gb_2312-80", &kGbk},
    {"gbk", &kGbk},
    {"greek", &kIso7},
    {"greek8", &kIso7},
    {"hebrew", &kIso8},
    {"hz-gb-2312", &kReplacement},
    {"ibm819", &kWin1252},
    {"ibm866", &kIbm866},
    {"iso-10646-ucs-2", &kUtf16Le},
    {"iso-2022-cn", &kReplacement},
    {"iso-2022-cn-ext", &kReplacement},
    {"iso-2022-jp", &kIso2022Jp},
    {"iso-2022-kr", &kReplacement},
    {"iso-8859-1", &kWin1252},
    {"iso-8859-10", &kIso10},
    {"iso-8859-11", &kWin874},
    {"iso-8859-13", &kIso13},
    {"iso-8859-14", &kIso14},
    {"iso-8859-15", &kIso15},
    {"iso-8859-16", &kIso16},
    {"iso-8859-2", &kIso2},
    {"iso-8859-3", &kIso3},
    {"iso-8859-4", &kIso4},
    {"iso-8859-5", &kIso5},
    {"iso-8859-6", &kIso6},
    {"iso-8859-6-e", &kIso6},
    {"iso-8859-6-i", &kIso6},
    {"iso-8859-7", &kIso7},
    {"iso-8859-8", &kIso8},
    {"iso-8859-8-e", &kIso8},
    {"iso-8859-8-i", &kIso8I},
    {"iso-8859-9", &kWin1254},
    {"iso-ir-100", &kWin1252},
    {"iso-ir-101", &kIso2},
    {"iso-ir-109", &kIso3},
    {"iso-ir-110", &kIso4},
    {"iso-ir-126", &kIso7},
    {"iso-ir-127", &kIso6},
    {"iso-ir-138", &kIso8},
    {"iso-ir-144", &kIso5},
    {"iso-ir-148", &kWin1254},
    {"iso-ir-149", &kEucKr},
    {"iso-ir-157", &kIso10},
    {"iso-ir-58", &kGbk},
    {"iso8859-1", &kWin1252},
    {"iso8859-10", &kIso10},
    {"iso8859-11", &kWin874},
    {"iso8859-13", &kIso13},
    {"iso8859-14", &kIso14},
    {"iso8859-15", &kIso15},
    {"iso8859-2", &kIso2},
    {"iso8859-3", &kIso3},
    {"iso8859-4", &kIso4},
    {"iso8859-5", &kIso5},
    {"iso8859-6", &kIso6},
    {"iso8859-7", &kIso7},
    {"iso8859-8", &kIso8},
    {"iso8859-9", &kWin1254},
    {"iso88591", &kWin1252},
    {"iso885910", &kIso10},
    {"iso885911", &kWin874},
    {"iso885913", &kIso13},
    {"iso885914", &kIso14},
    {"iso885915", &kIso15},
    {"iso88592", &kIso2},
    {"iso88593", &kIso3},
    {"iso88594", &kIso4},
    {"iso88595", &kIso5},
    {"iso88596", &kIso6},
    {"iso88597", &kIso7},
    {"iso88598", &kIso8},
    {"iso88599", &kWin1254},
    {"iso_8859-1", &kWin1252},
    {"iso_8859-15", &kIso15},
    {"iso_8859-1:1987", &kWin1252},
    {"iso_8859-2", &kIso2},
    {"iso_8859-2:1987", &kIso2},
    {"iso_8859-3", &kIso3},
    {"iso_8859-3:1988", &kIso3},
    {"iso_8859-4", &kIso4},
    {"iso_8859-4:1988", &kIso4},
    {"iso_8859-5", &kIso5},
    {"iso_8859-5:1988", &kIso5},
    {"iso_8859-6", &kIso6},
    {"iso_8859-6:1987", &kIso6},
    {"iso_8859-7", &kIso7},
    {"iso_8859-7:1987", &kIso7},
    {"iso_8859-8", &kIso8},
    {"iso_8859-8:1988", &kIso8},
    {"iso_8859-9", &kWin1254},
    {"iso_8859-9:1989", &kWin1254},
    {"koi", &kKoi8R},
    {"koi8", &kKoi8R},
    {"koi8-r", &kKoi8R},
    {"koi8-ru", &kKoi8U},
    {"koi8-u", &kKoi8U},
    {"koi8_r", &kKoi8R},
    {"korean", &kEucKr},
    {"ks_c_5601-1987", &kEucKr},
    {"ks_c_5601-1989", &kEucKr},
    {"ksc5601", &kEucKr},
    {"ksc_5601", &kEucKr},
    {"l1", &kWin1252},
    {"l2", &kIso2},
    {"l3", &kIso3},
    {"l4", &kIso4},
    {"l5", &kWin1254},
    {"l6", &kIso10},
    {"l9", &kIso15},
    {"latin1", &kWin1252},
    {"latin2", &kIso2},
    {"latin3", &kIso3},
    {"latin4", &kIso4},
    {"latin5", &kWin1254},
    {"latin6", &kIso10},
    {"logical", &kIso8I},
    {"mac", &kMac},
    {"macintosh", &kMac},
    {"ms932", &kShiftJis},
    {"ms_kanji", &kShiftJis},
    {"replacement", &kReplacement},
    {"shift-jis", &kShiftJis},
    {"shift_jis", &kShiftJis},
    {"sjis", &kShiftJis},
    {"sun_eu_greek", &kIso7},
    {"tis-620", &kWin874},
    {"ucs-2", &kUtf16Le},
    {"unicode", &kUtf16Le},
    {"unicode-1-1-utf-8", &kUtf8},
    {"unicode11utf8", &kUtf8},
    {"unicode20utf8", &kUtf8},
    {"unicodefeff", &kUtf16Le},
    {"unicodefffe", &kUtf16Be},
    {"us-ascii", &kWin1252},
    {"utf-16", &kUtf16Le},
    {"utf-16be", &kUtf16Be},
    {"utf-16le", &kUtf16Le},
    {"utf-8", &kUtf8},
    {"utf8", &kUtf8},
    {"visual", &kIso8},
    {"windows-1250", &kWin1250},
    {"windows-1251", &kWin1251},
    {"windows-1252", &kWin1252},
    {"windows-1253", &kWin1253},
    {"windows-1254", &kWin1254},
    {"windows-1255", &kWin1255},
    {"windows-1256", &kWin1256},
    {"windows-1257", &kWin1257},
    {"windows-1258", &kWin1258},
    {"windows-31j", &kShiftJis},
    {"windows-874", &kWin874},
    {"windows-949", &kEucKr},
    {"x-cp1250", &kWin1250},
    {"x-cp1251", &kWin1251},
    {"x-cp1252", &kWin1252},
    {"x-cp1253", &kWin1253},
    {"x-cp1254", &kWin1254},
    {"x-cp1255", &kWin1255},
    {"x-cp1256", &kWin1256},
    {"x-cp1257", &kWin1257},
    {"x-cp1258", &kWin1258},
    {"x-euc-jp", &kEucJp},
    {"x-gbk", &kGbk},
    {"x-mac-cyrillic", &kMacCyrillic},
    {"x-mac-roman", &kMac},
    {"x-mac-ukrainian", &kMacCyrillic},
    {"x-sjis", &kShiftJis},
    {"x-unicode20utf8", &kUtf8},
    {"x-user-defined", &kUserDefined},
    {"x-x-big5", &kBig5},
};

// Runs at compile time over neighbouring labels. Order is by byte value, so '-' comes before
// digits, digits before '_', and '_' before lowercase letters: "iso-8859-1", then "iso8859-1",
// then "iso_8859-1". New labels must be lowercase, because the lookup lowercases its key before
// comparing.
constexpr bool sorted() {
  for (std::size_t i = 1; i < std::size(kLabels); ++i) {
    // Strictly less, so a label entered twice fails the build as well as one out of place.
    if (!(kLabels[i - 1].first < kLabels[i].first)) return false;
  }
  return true;
}
static_assert(sorted(), "labels must stay sorted for the lookup");

// ICU substitutes U+001A for unmapped bytes of some single-byte tables; text
// readers expect U+FFFD for every byte that does not decode.
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* status) {
  // Unassigned, illegal and irregular input come first in ICU's enum. The reasons after them
  // announce a reset, close or clone of the converter, where there is no bad input to replace and
  // nothing may be written.
  if (reason > UCNV_IRREGULAR) return;
  *status = U_ZERO_ERROR;
  // The status arrives holding the error that led here; clearing it above lets ICU go on with the
  // bytes after the bad sequence. One replacement is written per call, however many bytes that
  // sequence had.
  const UChar fffd = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &fffd, 1, 0, status);
}

// The upper half of ISO-8859-16 (A0..FF); below it the bytes are themselves.
constexpr char16_t kIso16High[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD,
    0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB,
    0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9,
    0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,
    0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107,
    0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

// Goes through a UnicodeString so that ICU does the UTF-8 encoding, from one to four bytes for a
// code point. The text is appended, so callers can build their output one byte of input at a time.
void append_utf8(std::string& out, char32_t c) { icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(out); }

}  // namespace

std::optional<WebEncoding> encoding_for_label(std::string_view label) {
  // The five ASCII white space characters that may surround a label. Space inside one is kept, so
  // "utf 8" matches nothing.
  constexpr std::string_view kSpace = "\t\n\f\r ";
  const auto first = label.find_first_not_of(kSpace);
  // An empty or blank label ends here. Going on would use npos as a start position, and substr()
  // would throw.
  if (first == std::string_view::npos) return std::nullopt;
  // For " UTF-16LE " first is 1 and the last kept position is 8, so 8 - 1 + 1 = 8 characters
  // remain and the key is "utf-16le".
  const std::string key = to_ascii_lower(label.substr(first, label.find_last_not_of(kSpace) - first + 1));
  const auto* at = std::lower_bound(std::begin(kLabels), std::end(kLabels), std::string_view(key),
                                    [](const auto& entry, std::string_view k) { return entry.first < k; });
  // The search yields the first label not less than the key, which need not be equal: "utf-7"
  // lands on "utf-8". A key past the last label lands on the end, which must be tested before it
  // is read.
  if (at == std::end(kLabels) || at->first != key) return std::nullopt;
  // Returned by value. The views inside the copy point at string literals, so it stays valid after
  // the label's text is gone.
  return *at->second;
}

std::string decode(std::string_view bytes, const WebEncoding& encoding) {
  std::string out;
  // Compared by name because callers hold copies, whose addresses say nothing. The converter field
  // can't tell the cases apart either: it is empty for three encodings.
  if (encoding.name == kReplacement.name) {
    // Anything at all decodes as one replacement character.
    if (!bytes.empty()) out = "\xEF\xBF\xBD";
    return out;
  }
  if (encoding.name == kUserDefined.name) {
    // ASCII as itself; every byte above it maps into a private-use row.
    for (unsigned char b : bytes) append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{0xF780U + b - 0x80U});
    return out;
  }
  if (encoding.name == kIso16.name) {
    // Bytes below A0 equal their code points. Above, A4 reads index 4 of the table and gives
    // U+20AC, the euro sign; FF reads index 95, the last entry.
    for (unsigned char b : bytes) append_utf8(out, b < 0xA0 ? char32_t{b} : char32_t{kIso16High[b - 0xA0]});
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // The view need not end in a NUL, so a temporary string supplies one; it lives until ucnv_open()
  // has returned. The unique_ptr closes the converter on each way out.
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(std::string(encoding.converter).c_str(), &status),
                                                          &ucnv_close);
  if (U_FAILURE(status) || !conv) {
    // With no converter to open, the bytes are read as UTF-8. ICU replaces ill-formed sequences on
    // the way in, so the result is valid UTF-8 even when the bytes were in another encoding.
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
    return out;
  }
  // Must be set before the conversion below, which consults the callback at each sequence it can't
  // decode.
  ucnv_setToUCallBack(conv.get(), replace_with_fffd, nullptr, nullptr, nullptr, &status);
  // Converts all the bytes to UTF-16 in one step, so a character cut off at the end counts as
  // malformed: the UTF-16LE bytes 68 00 69 give "h" and one U+FFFD.
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), conv.get(), status);
  text.toUTF8String(out);
  return out;
}

}  // namespace platform::text
