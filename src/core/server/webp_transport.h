#pragma once
// The image transport of the relay: PNG data URLs inside relayed Responses
// payloads (an HTTP body or a WebSocket text frame) become pixel-identical
// lossless WebP data URLs when the AI service has advertised that it accepts
// them and the chat has not refused one. The payload is patched in place at the
// byte ranges of its image URLs, never re-serialised.
//
//   if (webp_transport::webp_enabled_for(turn, chat, api_base, body)) {
//     auto rewritten = co_await webp_transport::rewrite_bytes_off_thread(body_ptr, turn);
//     if (rewritten) send(rewritten->first);   // none: send the body as it came
//   }
//
// Process-wide state (all created on first use, never written to disk): the
// result cache, the pixel budget, the refusal memory, the turn pins, the
// capability table and the skip-log memory, each behind its own mutex. No lock
// is held while an image is converted; the decision takes the pin lock before
// the capability lock and holds no other pair. A failure while a table's lock is
// held marks that table unusable (the way a poisoned lock behaves): it then
// takes its documented fallback for the rest of the process.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace app_lib::core::server::webp_transport {

inline constexpr std::string_view kLogTarget = "app_lib::core::server::webp_transport";
inline constexpr std::string_view kPngPrefix = "data:image/png;base64,";
inline constexpr std::string_view kWebpPrefix = "data:image/webp;base64,";

// ---- Scanning -------------------------------------------------------------

// Inside of one image_url string token: [start, end) byte offsets, quotes left out.
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The image URL ranges of "input_image" parts of a Responses request, in
// document order; none when the text does not read as a request.
std::optional<std::vector<ByteRange>> image_url_ranges(std::string_view text);

// ---- Conversion of one image ---------------------------------------------

// Why an image stays PNG; the numbers are its one-byte wire value.
enum class Kept : std::uint8_t {
  not_png = 0,
  escaped = 1,
  bit16 = 2,
  apng = 3,
  color_profile = 4,
  too_many_pixels = 5,
  decode_failed = 6,
  encode_failed = 7,
  verify_mismatch = 8,
  verify_undecodable = 9,
  not_smaller = 10,
  provider_rejected = 11,
  exif_orientation = 12,
  odd_chunk = 13,
  too_large_for_webp = 14,
  trns = 15,
};
std::string_view as_str(Kept kept);

// A WebP data URL shared by the cache and every payload that uses it.
using WebpText = std::shared_ptr<const std::string>;
using Encoded = std::variant<WebpText, Kept>;

// "lossless-webp-v1-m1-q25-exact-libwebp-<encoder version in hex>", built once.
const std::string& transport_version();

// The WebP form of one PNG data URL (as written between the quotes), or why it
// stays. Never throws.
Encoded encode_one(std::string_view data_url);

// Whether a tEXt, iTXt or zTXt chunk may carry orientation metadata.
bool text_chunk_may_orient(std::string_view chunk_type, std::string_view data);
// The Orientation values of an eXIf chunk's first directory; none when the
// TIFF header or the directory cannot be read.
std::optional<std::vector<std::uint16_t>> exif_ifd0(std::string_view data);
// True when the chunk reads and says nothing but "upright" (no value, or one 1).
bool exif_upright(std::string_view data);

// Pixels held against the process-wide budget of 16,777,216 while an image is
// decoded, encoded and verified. Acquiring waits until the pixels fit.
class PixelBudget {
 public:
  static constexpr std::uint64_t kBudget = 16'777'216;
  static PixelBudget acquire(std::uint64_t pixels);
  PixelBudget(PixelBudget&& o) noexcept : pixels_(std::exchange(o.pixels_, 0)) {}
  PixelBudget& operator=(PixelBudget&&) = delete;
  ~PixelBudget();
  // Pixels counted in flight right now (tests and diagnostics).
  static std::uint64_t in_flight();

 private:
  explicit PixelBudget(std::uint64_t pixels) : pixels_(pixels) {}
  std::uint64_t pixels_;  // 0: nothing counted (moved from, or counted while unusable)
};

// ---- Result cache and parallel encoding ------------------------------------

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the transport version, one zero byte and the URL text as written.
Digest image_digest(std::string_view data_url);

// Conversion results by image digest, bounded by the bytes charged for them and
// evicting the least recently used. Not synchronised: the process-wide one is
// reached through with_cache.
class Cache {
 public:
  static constexpr std::uint64_t kDefaultBound = 201'326'592;  // 192 MiB
  explicit Cache(std::uint64_t bound = kDefaultBound) : bound_(bound) {}

  // A hit counts as a use.
  std::optional<Encoded> lookup(const Digest& digest);
  void store(std::span<const std::pair<Digest, Encoded>> results);

  static std::uint64_t charged_size(const Encoded& result);
  std::uint64_t bytes() const { return bytes_; }
  std::size_t size() const { return entries_.size(); }
  bool contains(const Digest& digest) const { return entries_.contains(digest); }

 private:
  struct Entry {
    Encoded result;
    std::uint64_t size = 0;
    std::uint64_t tick = 0;
  };
  std::uint64_t bound_;
  std::map<Digest, Entry> entries_;
  std::map<std::uint64_t, Digest> order_;  // tick -> digest; smallest is least recently used
  std::uint64_t tick_ = 0;
  std::uint64_t bytes_ = 0;
};

// Runs `f(Cache&)` under the process cache's lock; false when the cache is
// unusable (then nothing ran). A failure inside `f` makes it unusable.
bool with_cache(const std::function<void(Cache&)>& f);

// How many processors the platform reports; none when it cannot tell.
using ParallelismFn = std::function<std::optional<std::size_t>()>;
std::optional<std::size_t> available_parallelism();

// Threads and chunk size for n pending images: threads 0 means the calling
// thread converts them one after the other.
struct EncodePlan {
  std::size_t threads = 0;
  std::size_t chunk = 0;
  friend bool operator==(const EncodePlan&, const EncodePlan&) = default;
};
EncodePlan plan_encode(std::size_t pending, std::optional<std::size_t> parallelism);

struct EncodeAllOptions {
  ParallelismFn parallelism = available_parallelism;
  std::function<Encoded(std::string_view)> encode = encode_one;
};

// Converts every pending (digest, URL) pair, in scoped threads when that pays,
// and answers the results in the same order. Throws when a worker failed
// outside the per-image guard or could not be started.
std::vector<std::pair<Digest, Encoded>> encode_all(std::span<const std::pair<Digest, std::string_view>> pending,
                                                   const EncodeAllOptions& options = {});

// ---- Rewrite planning and splicing ------------------------------------------

struct Replacement {
  ByteRange range;
  WebpText text;
};

// One image the rewrite replaced, as its digest log line shows it.
struct SwappedImage {
  std::string png_sha16;   // first 16 hex digits of the SHA-256 of the replaced PNG data URL
  std::string webp_sha16;  // the same of the WebP data URL put in its place
  std::uint64_t webp_base64_bytes = 0;
};

struct RewriteStats {
  std::uint64_t images = 0;
  std::uint64_t swapped = 0;
  std::uint64_t encoded = 0;
  std::map<std::string, std::uint64_t> kept;  // by Kept name
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  unsigned __int128 encode_ms = 0;
  std::vector<Digest> digests;               // of every replaced range, payload order
  std::vector<SwappedImage> swapped_images;  // payload order

  // "images=.. swapped=.. encoded=.. kept=[name:n,..] bytes_before=.. bytes_after=.. encode_ms=.."
  std::string log_fields() const;
};

struct Plan {
  std::vector<Replacement> replacements;
  RewriteStats stats;
};
Plan plan_rewrite(std::string_view text, const EncodeAllOptions& options = {});

std::size_t spliced_len(std::size_t len, std::span<const Replacement> replacements);
// Throws std::logic_error for a range out of order or beyond the input.
std::string splice(std::string_view bytes, std::span<const Replacement> replacements);
std::string splice_in_place(std::string text, std::span<const Replacement> replacements);
// The bytes as text after a UTF-8 check; throws std::runtime_error when invalid.
std::string spliced_text(std::string bytes);

using SharedBytes = std::shared_ptr<const std::string>;

// The body with its images swapped and the statistics; none when the task
// failed or nothing was swapped (the body then goes as the agent sent it).
boost::asio::awaitable<std::optional<std::pair<SharedBytes, RewriteStats>>> rewrite_bytes_off_thread(
    SharedBytes body, std::optional<std::string> turn_id);
// The frame text (unchanged when nothing was swapped) and the statistics; none
// only when the task failed.
boost::asio::awaitable<std::optional<std::pair<std::string, RewriteStats>>> rewrite_string_off_thread(
    std::string text, std::optional<std::string> turn_id);

// ---- Decision and refusal memory ------------------------------------------------

enum class WebpOff : std::uint8_t { capability_off, switch_off, chat_refused, chat_suspended };
std::string_view as_str(WebpOff off);

// Enabled, or why not.
struct Decision {
  std::optional<WebpOff> off;
  bool enabled() const { return !off; }
  friend bool operator==(const Decision&, const Decision&) = default;
};

inline constexpr std::string_view kSwitchEnv = "QUORREL_RELAY_LOSSLESS_WEBP";
inline constexpr std::size_t kMaxPins = 4096;
inline constexpr std::size_t kMaxRefusedChats = 1024;
inline constexpr std::size_t kMaxRefusedDigests = 4096;
inline constexpr std::size_t kMaxSuspendedChats = 1024;
inline constexpr std::size_t kMaxSkipLog = 1024;

Decision webp_decision(const std::optional<std::string>& turn_id, const std::optional<std::string>& chat,
                       std::string_view api_base);
bool webp_enabled(const std::optional<std::string>& turn_id, const std::optional<std::string>& chat,
                  std::string_view api_base);
bool webp_enabled_for(const std::optional<std::string>& turn_id, const std::optional<std::string>& chat,
                      std::string_view api_base, std::string_view payload);
void observe_api_capability(std::string_view api_base, std::uint16_t status, std::optional<std::string_view> header);

void record_provider_rejection(const std::optional<std::string>& chat, std::span<const Digest> digests,
                               std::string_view transport);
void record_png_also_refused(const std::optional<std::string>& chat, std::string_view transport);
void record_refusal_unproven(const std::optional<std::string>& chat, bool original_over_ceiling, std::uint16_t status);
// The WebSocket leg's mark of a refused rewritten request: the chat stays in
// PNG form until the retry settles it.
void suspend_chat(const std::string& chat, std::span<const Digest> digests);
void settle_suspension(const std::string& chat, bool png_retry_succeeded);
// Whether this image digest was refused by the provider before.
bool digest_refused(const Digest& digest);
// Those of `digests` refused before, read under one hold of the memory's lock
// so one plan sees one state of it; all of them when the memory is unusable.
std::set<Digest> refused_digests(std::span<const Digest> digests);

// "none", or the first 12 hex digits of the key's SHA-256.
std::string chat_hash(const std::optional<std::string>& chat);

enum class FrameVerdict : std::uint8_t { completed, image_refused };
std::optional<FrameVerdict> api_frame_verdict(std::string_view frame);
bool error_message_refuses_image(std::string_view raw_error);
bool is_png_retry(const std::string& chat, std::string_view frame);

}  // namespace app_lib::core::server::webp_transport
