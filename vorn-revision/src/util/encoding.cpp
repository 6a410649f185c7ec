/*
 * Turns bytes into UTF-8 text either strictly, with an error message, or for display, with
 * replacement characters. One scanner finds the first bad UTF-8 sequence: utf8_error puts its
 * result into words, and lossy_utf8 restarts it after each bad part. decode_units serves both
 * styles for UTF-16 through its strict flag. Among the decoders only decode_text_for_display
 * splits off a mark; the strict ones treat a leading mark as ordinary text.
 */
#include "vorn-revision/src/util/encoding.h"

#include <fmt/format.h>

namespace vorn_revision::util::encoding {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Where the bytes stop being UTF-8: the index, and the length of the invalid
// sequence (none when the input ends inside a sequence).
struct Utf8Stop {
  size_t index;
  std::optional<size_t> length;
};

bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }

// Unicode's maximal-subpart rule, as the standard validators apply it.
std::optional<Utf8Stop> first_invalid(std::span<const uint8_t> s, size_t from) {
  size_t i = from;
  const size_t n = s.size();
  while (i < n) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so they keep
    // width 0, as do stray continuation bytes.
    if (b >= 0xC2 && b <= 0xDF)
      width = 2;
    else if (b >= 0xE0 && b <= 0xEF)
      width = 3;
    else if (b >= 0xF0 && b <= 0xF4)
      width = 4;
    if (width == 0) return Utf8Stop{i, 1};
    if (i + 1 >= n) return Utf8Stop{i, std::nullopt};
    const uint8_t c = s[i + 1];
    bool second_ok = is_cont(c);
    if (width == 3) {
      // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise
      // allow overlong forms, ED the surrogates and F4 values above U+10FFFF.
      if (b == 0xE0)
        second_ok = c >= 0xA0 && c <= 0xBF;
      else if (b == 0xED)
        second_ok = c >= 0x80 && c <= 0x9F;
    } else if (width == 4) {
      if (b == 0xF0)
        second_ok = c >= 0x90 && c <= 0xBF;
      else if (b == 0xF4)
        second_ok = c >= 0x80 && c <= 0x8F;
    }
    // The second byte is not counted as bad, since it may start a sequence itself: in E2 41 the
    // "A" survives.
    if (!second_ok) return Utf8Stop{i, 1};
    for (size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Stop{i, std::nullopt};
      // The k bytes before this one fitted, so they form one invalid part: F0 9F 98 41 gives
      // length 3.
      if (!is_cont(s[i + k])) return Utf8Stop{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the 16-bit units; an unpaired surrogate either stops (strict: its
// value is returned) or becomes U+FFFD.
std::optional<uint16_t> decode_units(std::span<const uint8_t> bytes, bool big_endian, bool strict, std::string& out) {
  // An odd last byte is left out. decode_utf16 refuses such input beforehand, so only display
  // decoding arrives here with one.
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t k) -> uint16_t {
    uint8_t a = bytes[2 * k], b = bytes[2 * k + 1];
    return big_endian ? static_cast<uint16_t>(a << 8 | b) : static_cast<uint16_t>(b << 8 | a);
  };
  out.reserve(units);
  for (size_t k = 0; k < units; ++k) {
    const uint16_t u = unit(k);
    if (u < 0xD800 || u > 0xDFFF) {
      append_utf8(out, u);
      continue;
    }
    if (u <= 0xDBFF && k + 1 < units) {
      const uint16_t low = unit(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x3D << 10 | 0x200 = 0xF600, plus 0x10000 is U+1F600.
        append_utf8(out, 0x10000 + ((static_cast<uint32_t>(u - 0xD800) << 10) | (low - 0xDC00)));
        ++k;
        continue;
      }
    }
    // Only this one unit is used up, so the unit after a lone high surrogate is still decoded by
    // itself.
    if (strict) return u;
    out += kReplacement;
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::optional<Bom>, std::span<const uint8_t>> split_bom(std::span<const uint8_t> bytes) {
  auto starts = [&](std::initializer_list<uint8_t> mark) {
    return bytes.size() >= mark.size() && std::equal(mark.begin(), mark.end(), bytes.begin());
  };
  // FF FE also begins a four-byte mark, so testing the two-byte marks first would hide UTF-32
  // little-endian.
  if (starts({0xFF, 0xFE, 0x00, 0x00}) || starts({0x00, 0x00, 0xFE, 0xFF})) return {Bom::Utf32, bytes.subspan(4)};
  if (starts({0xFF, 0xFE})) return {Bom::Utf16Le, bytes.subspan(2)};
  if (starts({0xFE, 0xFF})) return {Bom::Utf16Be, bytes.subspan(2)};
  if (starts({0xEF, 0xBB, 0xBF})) return {Bom::Utf8, bytes.subspan(3)};
  return {std::nullopt, bytes};
}

bool is_utf16_bom(std::span<const uint8_t> bytes) {
  auto bom = split_bom(bytes).first;
  return bom == Bom::Utf16Le || bom == Bom::Utf16Be;
}

std::optional<std::string> utf8_error(std::span<const uint8_t> bytes) {
  auto stop = first_invalid(bytes, 0);
  if (!stop) return std::nullopt;
  if (stop->length) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *stop->length, stop->index);
  return fmt::format("incomplete utf-8 byte sequence from index {}", stop->index);
}

std::string lossy_utf8(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t at = 0;
  while (at < bytes.size()) {
    auto stop = first_invalid(bytes, at);
    const size_t good_end = stop ? stop->index : bytes.size();
    // For 61 FF 62 this appends "a", then one replacement, and restarts at index 2 for "b". A stop
    // with a length is at least one byte long, so the loop advances.
    out.append(reinterpret_cast<const char*>(bytes.data() + at), good_end - at);
    if (!stop) break;
    out += kReplacement;
    if (!stop->length) break;
    at = stop->index + *stop->length;
  }
  return out;
}

std::string decode_text_for_display(std::span<const uint8_t> bytes) {
  auto [bom, rest] = split_bom(bytes);
  if (bom == Bom::Utf8) return lossy_utf8(rest);
  if (bom == Bom::Utf16Le || bom == Bom::Utf16Be) {
    std::string out;
    decode_units(rest, bom == Bom::Utf16Be, false, out);
    return out;
  }
  // A UTF-32 mark ends up here too, so the whole input is passed, mark included.
  return lossy_utf8(bytes);
}

std::expected<std::string_view, std::string> decode_utf8(std::span<const uint8_t> bytes) {
  if (auto why = utf8_error(bytes)) return std::unexpected("not valid UTF-8: " + *why);
  // The view points into the caller's bytes and is valid only while they live.
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::expected<std::string, std::string> decode_utf16(std::span<const uint8_t> bytes, bool big_endian) {
  const char* label = big_endian ? "BE" : "LE";
  if (bytes.size() % 2 != 0) return std::unexpected(fmt::format("UTF-16 {} ends mid code unit", label));
  std::string out;
  if (auto unpaired = decode_units(bytes, big_endian, true, out))
    return std::unexpected(fmt::format("not valid UTF-16 {}: unpaired surrogate found: {:x}", label, *unpaired));
  return out;
}

std::string refuse_utf32() { return "UTF-32 is not a supported encoding"; }

}  // namespace vorn_revision::util::encoding
