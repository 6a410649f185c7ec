/*
 * Tests a content prefix in three stages: a flat table of fixed signatures, then containers whose
 * kind lies deeper in the header, then the few text types recognised by how they open. The strict
 * binary tests run before the looser text ones, and the first stage to answer decides. Every
 * signature and container test goes through at, which checks the bounds, so a prefix that is too
 * short simply fails to match. Nothing is allocated or kept between calls.
 */
#include "vorn-revision/src/infer/sniff.h"
#include "platform/text/ascii.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace vorn_revision::infer::sniff {

namespace {

// A signature: `magic` at `offset`.
struct Magic {
  size_t offset;
  // May contain NUL bytes, so the table uses sv literals, which keep the full length; a plain C
  // string would end at the first NUL.
  std::string_view magic;
  // Views a string literal, so sniff_mime can return it without tying the result to the caller's
  // buffer.
  std::string_view mime;
};

using namespace std::string_view_literals;

// First match wins, so longer signatures sharing a start come first.
constexpr std::array kTable{
    // images
    Magic{0, "\x89PNG\r\n\x1a\n"sv, "image/png"sv},
    Magic{0, "\xff\xd8\xff"sv, "image/jpeg"sv},
    Magic{0, "GIF87a"sv, "image/gif"sv},
    Magic{0, "GIF89a"sv, "image/gif"sv},
    Magic{0, "II*\0"sv, "image/tiff"sv},
    Magic{0, "MM\0*"sv, "image/tiff"sv},
    Magic{0, "8BPS"sv, "image/vnd.adobe.photoshop"sv},
    Magic{0, "\x76\x2f\x31\x01"sv, "image/x-exr"sv},
    Magic{0, "\0\0\1\0"sv, "image/vnd.microsoft.icon"sv},
    Magic{0, "\xff\x0a"sv, "image/jxl"sv},
    Magic{0, "\0\0\0\x0cJXL \r\n\x87\n"sv, "image/jxl"sv},
    Magic{0, "qoif"sv, "image/qoi"sv},
    Magic{0, "DDS "sv, "image/vnd-ms.dds"sv},
    Magic{0, "\xabKTX 11\xbb\r\n\x1a\n"sv, "image/ktx"sv},
    Magic{0, "\xabKTX 20\xbb\r\n\x1a\n"sv, "image/ktx2"sv},
    // audio
    Magic{0, "ID3"sv, "audio/mpeg"sv},
    Magic{0, "fLaC"sv, "audio/x-flac"sv},
    Magic{0, "OggS"sv, "audio/ogg"sv},
    Magic{0, "MThd"sv, "audio/midi"sv},
    Magic{0, "#!AMR"sv, "audio/amr"sv},
    // video
    Magic{0, "\x1a\x45\xdf\xa3"sv, "video/x-matroska"sv},
    Magic{0, "FLV\x01"sv, "video/x-flv"sv},
    // archives
    Magic{0, "PK\x03\x04"sv, "application/zip"sv},
    Magic{0, "PK\x05\x06"sv, "application/zip"sv},
    Magic{0, "PK\x07\x08"sv, "application/zip"sv},
    Magic{0, "\x1f\x8b"sv, "application/gzip"sv},
    Magic{0, "BZh"sv, "application/x-bzip2"sv},
    Magic{0,
          "\xfd"
          "7zXZ\0"sv,
          "application/x-xz"sv},
    Magic{0, "7z\xbc\xaf\x27\x1c"sv, "application/x-7z-compressed"sv},
    Magic{0, "Rar!\x1a\x07"sv, "application/vnd.rar"sv},
    Magic{0, "\x28\xb5\x2f\xfd"sv, "application/zstd"sv},
    Magic{0, "\x04\x22\x4d\x18"sv, "application/x-lz4"sv},
    Magic{257, "ustar"sv, "application/x-tar"sv},
    Magic{0, "MSCF\0\0\0\0"sv, "application/vnd.ms-cab-compressed"sv},
    Magic{0, "!<arch>\n"sv, "application/x-archive"sv},
    // documents and databases
    Magic{0, "%PDF-"sv, "application/pdf"sv},
    Magic{0, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv, "application/x-ole-storage"sv},
    Magic{0, "SQLite format 3\0"sv, "application/vnd.sqlite3"sv},
    // fonts
    Magic{0, "wOFF"sv, "font/woff"sv},
    Magic{0, "wOF2"sv, "font/woff2"sv},
    Magic{0, "\0\1\0\0\0"sv, "font/ttf"sv},
    Magic{0, "OTTO"sv, "font/otf"sv},
    // executables
    Magic{0,
          "\x7f"
          "ELF"sv,
          "application/x-executable"sv},
    Magic{0, "\xfe\xed\xfa\xce"sv, "application/x-mach-binary"sv},
    Magic{0, "\xfe\xed\xfa\xcf"sv, "application/x-mach-binary"sv},
    Magic{0, "\xce\xfa\xed\xfe"sv, "application/x-mach-binary"sv},
    Magic{0, "\xcf\xfa\xed\xfe"sv, "application/x-mach-binary"sv},
    Magic{0, "\xca\xfe\xba\xbe"sv, "application/x-mach-binary"sv},
    Magic{0, "\0asm"sv, "application/wasm"sv},
    Magic{0, "dex\n"sv, "application/vnd.android.dex"sv},
    // scenes and models
    Magic{0, "BLENDER"sv, "application/x-blender"sv},
    Magic{0, "Kaydara FBX Binary  \0"sv, "application/vnd.autodesk.fbx"sv},
    Magic{0, "glTF"sv, "model/gltf-binary"sv},
    Magic{0, "#usda"sv, "model/vnd.usda"sv},
    Magic{0, "PXR-USDC"sv, "model/vnd.usd"sv},
};

// Compares by subtraction because offset + magic.size() could wrap when the offset comes from the
// content, as the PE offset does. The tar entry shows the bound: 5 bytes at 257 need a prefix of
// at least 262 bytes.
bool at(std::span<const uint8_t> p, size_t offset, std::string_view magic) {
  if (p.size() < offset || p.size() - offset < magic.size()) return false;
  // The cast matters where char is signed: '\x89' would be -119 there and never equal the byte
  // 137.
  return std::equal(magic.begin(), magic.end(), p.begin() + offset,
                    [](char m, uint8_t b) { return static_cast<uint8_t>(m) == b; });
}

// RIFF and ISO-media containers name their kind after the first tag.
std::optional<std::string_view> container(std::span<const uint8_t> p) {
  // An unknown RIFF kind falls through to the tests below instead of being named from the outer
  // tag alone.
  if (at(p, 0, "RIFF")) {
    if (at(p, 8, "WEBP")) return "image/webp";
    if (at(p, 8, "WAVE")) return "audio/x-wav";
    if (at(p, 8, "AVI ")) return "video/x-msvideo";
  }
  if (at(p, 0, "FORM") && (at(p, 8, "AIFF") || at(p, 8, "AIFC"))) return "audio/x-aiff";
  // The first four bytes are the box size, so the tag sits at 4 and the brand at 8. A brand not
  // listed here is still named video/mp4.
  if (at(p, 4, "ftyp")) {
    if (at(p, 8, "avif") || at(p, 8, "avis")) return "image/avif";
    if (at(p, 8, "heic") || at(p, 8, "heix") || at(p, 8, "mif1") || at(p, 8, "msf1")) return "image/heif";
    if (at(p, 8, "qt  ")) return "video/quicktime";
    if (at(p, 8, "M4A ")) return "audio/mp4";
    // Three letters on purpose: the fourth varies, so "3gp4" and "3gp5" both match.
    if (at(p, 8, "3gp")) return "video/3gpp";
    return "video/mp4";
  }
  // A DOS header names where its PE header lies; "MZ" alone is too common a
  // start for text.
  if (at(p, 0, "MZ") && p.size() >= 0x40) {
    // Little-endian: bytes f8 00 00 00 give 248, so the prefix must reach 252 bytes for the PE tag
    // to be seen. The top byte is widened before its shift, which would otherwise run into the
    // sign bit of int.
    const size_t pe = p[0x3c] | (p[0x3d] << 8) | (p[0x3e] << 16) | (static_cast<size_t>(p[0x3f]) << 24);
    if (at(p, pe, std::string_view("PE\0\0", 4))) return "application/vnd.microsoft.portable-executable";
  }
  // A Windows bitmap: "BM", then its two reserved words, which are zero.
  if (at(p, 0, "BM") && p.size() >= 14 && p[6] == 0 && p[7] == 0 && p[8] == 0 && p[9] == 0) return "image/bmp";
  return std::nullopt;
}

// Needs from <= p.size(), or the subtraction wraps. text_type keeps to this: it skips the byte
// order mark only after matching it, and its whitespace loop stops at the end.
bool starts_with_ci(std::span<const uint8_t> p, size_t from, std::string_view word) {
  if (p.size() - from < word.size()) return false;
  const std::string_view text(reinterpret_cast<const char*>(p.data()) + from, word.size());
  return platform::text::eq_ignore_ascii_case(text, word);
}

std::optional<std::string_view> text_type(std::span<const uint8_t> p) {
  // Tested before the skipping below, so a script line counts only at the very first byte.
  if (at(p, 0, "#!")) return "text/x-shellscript";
  size_t i = 0;
  if (at(p, 0, "\xef\xbb\xbf")) i = 3;
  while (i < p.size() && (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n')) ++i;
  // Comes before the HTML tags, so a page that opens with an XML declaration is named text/xml.
  if (starts_with_ci(p, i, "<?xml")) return "text/xml";
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<!--"}) {
    if (starts_with_ci(p, i, tag)) return "text/html";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> sniff_mime(std::span<const uint8_t> prefix) {
  for (const Magic& m : kTable) {
    if (at(prefix, m.offset, m.magic)) return m.mime;
  }
  if (auto kind = container(prefix)) return kind;
  return text_type(prefix);
}

}  // namespace vorn_revision::infer::sniff
