/*
 * Validates, repairs, decodes, encodes, counts and trims UTF-8 text held in byte strings.
 * sequence_length decides what is well-formed; validation, repair and trimming build on it.
 * Decoding with next() does not validate, so callers that hold raw bytes check or repair them
 * first. Case mapping and letter tests are left to ICU.
 */
#include "src/core/utf8.h"

#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace app_lib::core::utf8 {

namespace {

// Length of the well-formed sequence at `p`, or the length of its maximal
// ill-formed prefix as a negative number (at least -1).
int sequence_length(std::string_view s, std::size_t p) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(p);
  if (c < 0x80) return 1;
  int need;
  // Limits for the second byte, narrowed for four lead bytes: E0 and F0 would otherwise allow
  // overlong forms, ED surrogates, and F4 values above U+10FFFF. Later bytes use the full 80 to
  // BF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // Text that ends too early reports the bytes present: E2 82 at the end gives -2.
    if (p + i >= s.size()) return -i;
    unsigned char d = b(p + i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (d < l || d > h) return -i;
  }
  return need + 1;
}

// Where the run of well-formed text that starts at `p` ends. ASCII goes
// eight bytes at a time: streamed answers are mostly ASCII, and a byte at a
// time was the largest cost of relaying one.
std::size_t well_formed_end(std::string_view s, std::size_t p) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (p < s.size()) {
    while (p + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + p, sizeof word);
      // The mask is the same in each byte, so byte order does not matter. A hit leaves the
      // position alone, and the check below goes on one character at a time.
      if (word & kHighBits) break;
      p += 8;
    }
    // The eight-byte steps can land exactly on the end, where sequence_length would read past the
    // text.
    if (p == s.size()) break;
    int n = sequence_length(s, p);
    if (n < 0) break;
    p += static_cast<std::size_t>(n);
  }
  return p;
}

}  // namespace

// Copies well-formed runs whole and puts one U+FFFD in place of each ill-formed prefix. "a", E2,
// 82, "b" becomes "a", U+FFFD, "b", as the two bytes form one cut-off sequence.
std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t p = 0;
  while (p < bytes.size()) {
    const std::size_t end = well_formed_end(bytes, p);
    out.append(bytes.data() + p, end - p);
    p = end;
    if (p < bytes.size()) {
      out.append("\xEF\xBF\xBD");
      // The length is at least 1 here, so the loop always moves on.
      p += static_cast<std::size_t>(-sequence_length(bytes, p));
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy(path.native()); }

bool valid(std::string_view bytes) { return well_formed_end(bytes, 0) == bytes.size(); }

// Needs pos inside the text and moves it past the character read. E2 82 AC gives 2 << 12 | 2 << 6
// | 2C, which is U+20AC.
char32_t next(std::string_view t, std::size_t& pos) {
  const auto b = [&](std::size_t i) -> char32_t { return static_cast<unsigned char>(t[i]); };
  char32_t c = b(pos);
  if (c < 0x80) {
    pos += 1;
    return c;
  }
  if (c < 0xE0 && pos + 1 < t.size()) {
    char32_t r = ((c & 0x1F) << 6) | (b(pos + 1) & 0x3F);
    pos += 2;
    return r;
  }
  if (c < 0xF0 && pos + 2 < t.size()) {
    char32_t r = ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    pos += 3;
    return r;
  }
  if (pos + 3 < t.size()) {
    char32_t r = ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) | (b(pos + 3) & 0x3F);
    pos += 4;
    return r;
  }
  pos = t.size();  // truncated: only reachable with invalid input
  return 0xFFFD;
}

// The reverse of next(): U+20AC falls in the three-byte branch and gives E2 82 AC.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx; counting the others counts one per character of
  // valid text.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Walks back until n bytes that start a character have been passed. Zero gives the end of the
// text, and more characters than there are gives 0.
std::size_t offset_of_last_chars(std::string_view text, std::size_t n) {
  std::size_t pos = text.size();
  while (n > 0 && pos > 0) {
    --pos;
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) --n;
  }
  return pos;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // The run of typographic spaces; the zero-width space U+200B lies just outside it.
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Only a well-formed sequence counts as white space: bytes that merely decode
// to one (a lead byte over ASCII) stay, so raw text never loses them.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const int n = sequence_length(text, begin);
    // next() moves this copy, while begin advances by the length already checked.
    std::size_t p = begin;
    if (n < 0 || !is_white_space(next(text, p))) break;
    begin += static_cast<std::size_t>(n);
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over at most three continuation bytes to find where the last character starts.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    // The sequence must fill the bytes up to end exactly; a stray continuation byte after a space
    // therefore stops the trimming.
    if (sequence_length(text, start) != static_cast<int>(end - start) || !is_white_space(next(text, p))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
  std::string out;
  // The root locale keeps the result independent of the user's language; under Turkish rules "I"
  // would become a dotless i. The output can differ in byte length from the input.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool is_letter_or_digit(char32_t c) { return u_isalnum(static_cast<UChar32>(c)) != 0; }

}  // namespace app_lib::core::utf8
