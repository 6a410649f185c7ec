/*
 * Decides from raw bytes whether a content still holds conflict markers and whether it can be
 * treated as text. Both questions open the source once and ask the handle for its length before
 * reading. The conflict scan then walks the content window by window, cutting it at line feeds and
 * classifying each line through scan_line, until a line settles the answer or the content ends.
 * UTF-16 text leaves that loop after the first window and is decoded whole instead. The
 * diffability test takes one bounded prefix and judges it in memory.
 */
#include "vorn-revision/src/infer/infer.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "vorn-io/src/buffer.h"
#include "vorn-revision/src/infer/sniff.h"
#include "vorn-revision/src/util/encoding.h"

namespace vorn_revision::infer {

namespace {

using vorn_base::io_error::IoError;
using vorn_base::types::Bytes;
using vorn_storage::content::ContentHandle;
using vorn_storage::content::ContentSource;
using vorn_storage::content::WindowRead;

// The trailing space belongs to the match, so a bare "<<<<<<<" line does not count. The "======="
// separator is absent, so it never makes a content conflicted by itself.
constexpr std::array<std::string_view, 3> kMarkerPrefixes{"||||||| ", "<<<<<<< ", ">>>>>>> "};
// Types the sniffer may name without ending the diffability test; content of these types must
// still pass the UTF-8 check.
constexpr std::array<std::string_view, 3> kTextTypes{"text/html", "text/xml", "text/x-shellscript"};

bool valid_utf8(std::span<const uint8_t> bytes) { return !util::encoding::utf8_error(bytes).has_value(); }

// Borrows the handle across a suspension, so the caller must keep it alive until the await
// finishes. Content without a file behind it gives Unsupported, which both callers pass on as
// their error.
boost::asio::awaitable<std::expected<uint64_t, IoError>> length_of(const ContentHandle& handle) {
  const auto* file = handle.file();
  if (!file)
    co_return std::unexpected(
        IoError::custom(vorn_base::io_error::ErrorKind::Unsupported, "virtual content has no length to read"));
  auto op = file->metadata();
  auto status = co_await std::move(op);
  if (!status) co_return std::unexpected(status.error());
  co_return static_cast<uint64_t>(status->st_size);
}

// Takes the handle by value so the coroutine frame holds its own while the read is suspended.
boost::asio::awaitable<std::expected<Bytes, IoError>> read_at(ContentHandle handle, uint64_t position, size_t length) {
  WindowRead window{
      .buffer = vorn_io::buffer::uninit_buffer(length), .start = 0, .length = length, .position = position};
  auto op = handle.read_window(std::move(window));
  auto filled = co_await std::move(op);
  if (!filled) co_return std::unexpected(filled.error());
  co_return std::move(filled->buffer).freeze();
}

// The UTF-16 path: decoded whole, every line examined.
boost::asio::awaitable<std::expected<bool, IoError>> conflicted_as_decoded(ContentHandle handle, Bytes first,
                                                                           uint64_t length) {
  // When the first window already covers the content, it is decoded without another read.
  // Otherwise the whole content is read again, since decoding needs it in one piece.
  if (length <= first.size())
    co_return infer_is_conflicted_by_str(util::encoding::decode_text_for_display(first.span()));
  auto op = handle.read_all(static_cast<size_t>(length));
  auto all = co_await std::move(op);
  if (!all) co_return std::unexpected(all.error());
  co_return infer_is_conflicted_by_str(util::encoding::decode_text_for_display(all->span()));
}

}  // namespace

bool infer_is_conflicted_by_line(std::span<const uint8_t> line) {
  const std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
  return std::ranges::any_of(kMarkerPrefixes, [&](std::string_view prefix) { return text.starts_with(prefix); });
}

bool infer_is_conflicted_by_str(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t feed = text.find('\n', start);
    const size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::string_view line = text.substr(start, end - start);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (infer_is_conflicted_by_line({reinterpret_cast<const uint8_t*>(line.data()), line.size()})) return true;
    if (feed == std::string_view::npos) break;
    // Text that ends in a feed leaves start equal to the size, so no empty last line is examined.
    start = feed + 1;
  }
  return false;
}

ScannedLine scan_line(std::span<const uint8_t> line) {
  if (!line.empty() && line.back() == '\r') line = line.first(line.size() - 1);
  // Validity is checked before the marker, so a line such as "<<<<<<< caf\xe9" is NotUtf8 and not
  // Marker.
  if (!valid_utf8(line)) return ScannedLine::NotUtf8;
  return infer_is_conflicted_by_line(line) ? ScannedLine::Marker : ScannedLine::Ordinary;
}

boost::asio::awaitable<std::expected<bool, IoError>> infer_is_conflicted(ContentSource source) {
  auto open_op = source.open_once();
  auto opened = co_await std::move(open_op);
  if (!opened) co_return false;
  ContentHandle handle = std::move(*opened);
  auto length_op = length_of(handle);
  auto length = co_await std::move(length_op);
  if (!length) co_return std::unexpected(length.error());

  const uint64_t total = *length;
  uint64_t position = 0;
  // Holds the start of a line whose feed has not been seen yet. It can grow to the length of the
  // longest line that crosses a window's end.
  std::vector<uint8_t> carry;
  bool first = true;
  // The "first" condition lets empty content through once with a zero-length read, so a failure of
  // that read is still reported.
  while (position < total || first) {
    // The minimum is taken in 64 bits before narrowing. A total of 70,000 gives windows of 65,536
    // and 4,464 bytes.
    const size_t size = static_cast<size_t>(std::min<uint64_t>(total - position, kConflictScanWindow));
    auto read_op = read_at(handle, position, size);
    auto window = co_await std::move(read_op);
    if (!window) co_return std::unexpected(window.error());
    position += size;
    if (first) {
      first = false;
      // Two bytes decide, so a UTF-32 mark (FF FE 00 00) takes this path too
      // and its text is then decoded as UTF-8, finding no markers.
      if (window->size() >= 2 &&
          (((*window)[0] == 0xFF && (*window)[1] == 0xFE) || ((*window)[0] == 0xFE && (*window)[1] == 0xFF))) {
        // The line scan would stop at once here and answer false, because 0xFF and 0xFE never
        // occur in UTF-8.
        auto decoded_op = conflicted_as_decoded(handle, std::move(*window), total);
        auto decoded = co_await std::move(decoded_op);
        co_return decoded;
      }
    }
    std::span<const uint8_t> rest(window->data(), window->size());
    while (!rest.empty()) {
      const auto feed = std::ranges::find(rest, uint8_t{'\n'});
      if (feed == rest.end()) {
        // Keeping the tail lets a marker or a multi-byte character split between two windows be
        // judged whole: "<<<<" here and "<<< ours" in the next window form one line.
        carry.insert(carry.end(), rest.begin(), rest.end());
        break;
      }
      const size_t n = static_cast<size_t>(feed - rest.begin());
      ScannedLine scanned;
      // A line that lies wholly inside the window is scanned in place; only a line begun earlier
      // has to be joined in carry first.
      if (carry.empty()) {
        scanned = scan_line(rest.first(n));
      } else {
        carry.insert(carry.end(), rest.begin(), feed);
        scanned = scan_line(carry);
        // Without this the next line would be appended to the finished one and its marker would no
        // longer stand at a line start.
        carry.clear();
      }
      if (scanned == ScannedLine::Marker) co_return true;
      if (scanned == ScannedLine::NotUtf8) co_return false;
      rest = rest.subspan(n + 1);
    }
    if (total == 0) break;
  }
  // A last line without a feed is still in carry and has not been scanned. NotUtf8 and Ordinary
  // both give false here.
  co_return !carry.empty() && scan_line(carry) == ScannedLine::Marker;
}

boost::asio::awaitable<std::expected<Bytes, IoError>> infer_into_buffer(ContentSource source, size_t limit) {
  auto open_op = source.open_once();
  auto opened = co_await std::move(open_op);
  if (!opened) co_return std::unexpected(opened.error());
  ContentHandle handle = std::move(*opened);
  auto length_op = length_of(handle);
  auto length = co_await std::move(length_op);
  if (!length) co_return std::unexpected(length.error());
  // The minimum is taken before narrowing, so a length beyond size_t cannot wrap: 10,000 bytes
  // with a limit of 4,096 reads 4,096.
  auto read_op = handle.read_all(static_cast<size_t>(std::min<uint64_t>(*length, limit)));
  auto prefix = co_await std::move(read_op);
  co_return prefix;
}

bool infer_is_diffable_by_slice(std::span<const uint8_t> prefix) {
  if (prefix.size() >= 4) {
    const std::array<uint8_t, 4> head{prefix[0], prefix[1], prefix[2], prefix[3]};
    if (head == std::array<uint8_t, 4>{0x9E, 0x2A, 0x83, 0xC1} ||
        head == std::array<uint8_t, 4>{0xC1, 0x83, 0x2A, 0x9E})
      return false;
  }
  // A named type outside the list refuses even valid UTF-8, such as a PDF header. With no type
  // named, the UTF-8 check alone decides.
  if (auto type = sniff::sniff_mime(prefix); type && std::ranges::find(kTextTypes, *type) == kTextTypes.end()) {
    return false;
  }
  // Dropping zero, one or two end bytes forgives a character split by the prefix limit: E2 82 at
  // the end passes at cut 2. Three bytes of a four-byte character still fail. The bound by size
  // keeps the loop from reaching an empty slice, which would count as valid, so a lone E2 is
  // refused and an empty prefix gets no try at all.
  const size_t tries = std::min<size_t>(3, prefix.size());
  for (size_t cut = 0; cut < tries; ++cut) {
    if (valid_utf8(prefix.first(prefix.size() - cut))) return true;
  }
  return false;
}

boost::asio::awaitable<std::expected<bool, IoError>> infer_is_diffable(ContentSource source) {
  auto op = infer_into_buffer(std::move(source), kSniffPrefix);
  auto prefix = co_await std::move(op);
  if (!prefix) co_return std::unexpected(prefix.error());
  co_return infer_is_diffable_by_slice(prefix->span());
}

}  // namespace vorn_revision::infer
