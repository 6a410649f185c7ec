/*
 * Compresses fragment payloads with LZ4 or zstd and expands them again, reporting failures as
 * error values. `compress` checks the header, runs the codec into a worst-case buffer and keeps
 * the result when it is under 95% of the input, with the header rewritten to match. `decompress`
 * and `decompress_into_slice` check the sizes first and share `expand`, which picks the codec from
 * the header flags. Both zstd directions borrow contexts from pools in one process-wide `Shared`,
 * created on first use with a level read once from the environment.
 */
#include "vorn-storage/src/compress.h"

#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <boost/lockfree/queue.hpp>
#include <fmt/format.h>

#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/env.h"
#include "vorn-base/src/log.h"

namespace vorn_storage::compress {

using vorn_base::types::BytesMut;
using vorn_base::types::FRAGMENT_SIZE_THRESHOLD;
namespace leaf = vorn_base::error;
namespace log = vorn_base::log;

namespace {

constexpr std::string_view kCompressLogTarget = "vorn_storage::compress";
// Stands in when the variable is unset, malformed or outside 1 to 22.
constexpr int32_t kDefaultLevel = 6;
// Both the capacity of the queue and the limit on admitted contexts, so the queue has a place for
// each admitted one.
constexpr uint32_t kPoolSize = 32;
// What a plain header keeps after expansion: every compression bit is cleared.
constexpr uint32_t kPlainFlagsMask = 0x3F0301;

// ---------------------------------------------------------------------------
// Context pools

// A zstd context initialised in place inside a workspace of 8-byte words;
// valid as long as the workspace lives.
template <class Ctx>
struct Pooled {
  // Words of 8 bytes give the alignment zstd demands of a static workspace. The context lies
  // inside it, so freeing the workspace is all the cleanup it needs.
  std::unique_ptr<uint64_t[]> workspace;
  Ctx* ctx = nullptr;
  // Set once at creation: whether this context may return to the queue or is deleted after use.
  bool admitted = false;
};

// Keeps up to kPoolSize contexts for reuse without a lock. More callers than that still get a
// context, but the extra ones are deleted on return: with 40 in use at once from an empty pool, 32
// are admitted and 8 are temporary.
template <class Ctx>
class ContextPool {
 public:
  using Item = Pooled<Ctx>;
  using Init = Ctx* (*)(void* workspace, size_t size);

  ContextPool(size_t workspace_size, Init init) : workspace_size_(workspace_size), init_(init) {}

  // A pooled context, or a fresh one; null when none can be had.
  Item* take() {
    Item* item = nullptr;
    if (queue_.pop(item)) return item;
    // Rounds up to whole words, so the workspace is never smaller than asked: 20 bytes become 3
    // words, or 24 bytes.
    size_t words = (workspace_size_ + sizeof(uint64_t) - 1) / sizeof(uint64_t);
    // Allocation failure gives null instead of an exception, and the unique_ptr frees a half-built
    // item on the early returns below.
    auto fresh = std::unique_ptr<Item>(new (std::nothrow) Item());
    if (!fresh) return nullptr;
    fresh->workspace.reset(new (std::nothrow) uint64_t[words]);
    if (!fresh->workspace) return nullptr;
    fresh->ctx = init_(fresh->workspace.get(), words * sizeof(uint64_t));
    if (fresh->ctx == nullptr) return nullptr;
    // Comes after the context is ready, because the count never falls and a failed creation would
    // use up a place for good.
    fresh->admitted = admit();
    // The caller now owns the item and must hand it to `give_back`.
    return fresh.release();
  }

  void give_back(Item* item) {
    if (item->admitted && queue_.bounded_push(item)) return;
    delete item;
  }

 private:
  // Raises the admitted count when it is below the pool size; it never falls.
  bool admit() {
    uint32_t n = admitted_.load(std::memory_order_relaxed);
    while (n < kPoolSize) {
      // A failed exchange reloads n, so the limit is tested again against the current count.
      // Relaxed order is enough because the counter guards no other data; items pass between
      // threads through the queue.
      if (admitted_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  size_t workspace_size_;
  Init init_;
  // Holds plain pointers because the lock-free queue needs trivially copyable elements. The fixed
  // capacity means a push allocates nothing.
  boost::lockfree::queue<Item*, boost::lockfree::capacity<kPoolSize>> queue_;
  std::atomic<uint32_t> admitted_{0};
};

using CompressPool = ContextPool<ZSTD_CCtx>;
using DecompressPool = ContextPool<ZSTD_DCtx>;

// The largest context any fragment needs at this level: zstd picks its
// parameters by source size in these three steps up to the fragment limit.
size_t compression_workspace_size(int32_t level) {
  // A static context cannot grow later, so the workspace must fit the most demanding of the three
  // parameter sets, which need not be the one for the largest source.
  size_t largest = 0;
  for (unsigned long long source_size : {16'384ull, 131'072ull, 262'144ull}) {
    ZSTD_compressionParameters params = ZSTD_getCParams(level, source_size, 0);
    largest = std::max(largest, ZSTD_estimateCCtxSize_usingCParams(params));
  }
  return largest;
}

ZSTD_CCtx* init_cctx(void* workspace, size_t size) { return ZSTD_initStaticCCtx(workspace, size); }
ZSTD_DCtx* init_dctx(void* workspace, size_t size) { return ZSTD_initStaticDCtx(workspace, size); }

// Made once, by whichever thread needs it first, and kept until the process
// ends (never destroyed, so no exit-time teardown races a late caller).
struct Shared {
  // The compression workspaces are sized for this level, so `compress` must pass this same level
  // to zstd.
  int32_t level;
  CompressPool cpool;
  DecompressPool dpool;
  std::once_flag failure_logged;

  explicit Shared(int32_t lvl)
      : level(lvl), cpool(compression_workspace_size(lvl), init_cctx), dpool(ZSTD_estimateDCtxSize(), init_dctx) {}
};

Shared& shared() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for it.
  static Shared* const state = platform::lifetime::keep_until_exit<Shared>(zstd_compression_level());
  return *state;
}

// Takes a context and always gives it back, whatever happens in between.
template <class Pool>
class Borrowed {
 public:
  explicit Borrowed(Pool& pool) : pool_(pool), item_(pool.take()) {}
  ~Borrowed() {
    // An empty borrow has nothing to return.
    if (item_) pool_.give_back(item_);
  }
  // A copy would give the same context back twice, and two threads could then use it at once.
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

  // Must be tested before `ctx()`, which dereferences the item.
  explicit operator bool() const noexcept { return item_ != nullptr; }
  auto* ctx() const noexcept { return item_->ctx; }

 private:
  Pool& pool_;
  typename Pool::Item* item_;
};

// ---------------------------------------------------------------------------

std::unexpected<CompressFragmentError> zstd_compress_failed(const std::string& detail) {
  // Warns about the first failure in the process and stays silent on later ones; the caller gets
  // the same general error each time, without the detail.
  std::call_once(shared().failure_logged,
                 [&] { VORN_LOG(log::Level::Warn, kCompressLogTarget, "zstd compression failed: {}", detail); });
  return std::unexpected(CompressFragmentError::internal("zstd compression failed"));
}

// The compressed pair, when it came in strictly under the limit.
std::expected<FragmentWithPayload, CompressFragmentError> use_if_below(const Fragment& fragment, BytesMut out,
                                                                       size_t compressed, uint32_t limit,
                                                                       uint32_t flag) {
  // Zero is how the LZ4 path reports failure. For a payload of 1,000 bytes the limit is 950, so
  // 949 is accepted and 950 is refused.
  if (compressed == 0 || compressed >= limit)
    return std::unexpected(CompressFragmentError(leaf::InefficientCompression{}));
  // The codec wrote through the raw pointer, so the buffer has to be told how many bytes are
  // filled.
  out.set_len(compressed);
  Fragment header = fragment;
  header.flags |= flag;
  // `compress` has already required both sizes to be equal, so this is the uncompressed length.
  header.size_content = fragment.size_payload;
  header.size_payload = static_cast<uint32_t>(compressed);
  return FragmentWithPayload(header, std::move(out).freeze());
}

std::unexpected<FragmentError> invalid_sizes() {
  return std::unexpected(FragmentError::internal("fragment has invalid sizes"));
}

std::unexpected<FragmentError> unknown_algorithm() {
  return std::unexpected(FragmentError(
      leaf::NotSupported{"encountered a fragment with an unknown compression algorithm; update the client"}));
}

std::unexpected<FragmentError> ebrel_refused() {
  return std::unexpected(FragmentError(
      leaf::NotSupported{"encountered an Ebrel compressed fragment but this client was built without Ebrel support"}));
}

std::unexpected<FragmentError> invalid_data(std::string_view codec, const std::string& result) {
  VORN_LOG(log::Level::Detail, kCompressLogTarget, "{} decompress failed: {}", codec, result);
  return std::unexpected(FragmentError::internal("invalid compressed data"));
}

// Expands `payload` into `out` (room for `capacity` bytes, at least
// size_content of them); checks every size first.
std::expected<void, FragmentError> expand(const Fragment& fragment, std::span<const uint8_t> payload, uint8_t* out,
                                          size_t capacity) {
  const auto* src = payload.data();
  // Callers have checked that the payload holds at least this many bytes; what lies beyond them is
  // ignored.
  const uint32_t n = fragment.size_payload;
  const uint64_t want = fragment.size_content;
  if (fragment.flags & Fragment::FLAG_LZ4) {
    int got = LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(out), static_cast<int>(n),
                                  static_cast<int>(std::min<size_t>(capacity, INT32_MAX)));
    // A negative result means malformed input. A length other than the one declared is refused
    // too, even if decoding itself succeeded.
    if (got < 0 || static_cast<uint64_t>(got) != want) return invalid_data("LZ4", std::to_string(got));
    return {};
  }
  if (fragment.flags & Fragment::FLAG_EBREL) return ebrel_refused();
  if (fragment.flags & Fragment::FLAG_ZSTD) {
    Borrowed<DecompressPool> dctx(shared().dpool);
    if (!dctx) return std::unexpected(FragmentError::internal("failed to allocate zstd context"));
    // Passing the declared size as the room stops zstd from writing past it, however much the data
    // would expand to.
    size_t got = ZSTD_decompressDCtx(dctx.ctx(), out, static_cast<size_t>(want), src, n);
    if (ZSTD_isError(got) || got != want) return invalid_data("Zstd", std::to_string(got));
    return {};
  }
  // Also reached by a fragment that is not compressed, so callers must not pass plain fragments
  // here.
  return unknown_algorithm();
}

// Describes the expanded payload: both sizes become the content size. The cast to 32 bits relies
// on the callers' check against FRAGMENT_SIZE_THRESHOLD.
Fragment plain_header(const Fragment& fragment) {
  Fragment plain;
  plain.flags = fragment.flags & kPlainFlagsMask;
  plain.size_payload = static_cast<uint32_t>(fragment.size_content);
  plain.size_content = fragment.size_content;
  return plain;
}

}  // namespace

// ---------------------------------------------------------------------------

int32_t compression_level_from(std::optional<std::string_view> value) noexcept {
  if (!value || value->empty()) return kDefaultLevel;
  std::string_view digits = *value;
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept a leading plus.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars would accept a minus, so without this test "+-5" would be read as a number.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return kDefaultLevel;
  int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The whole text must be digits: "7x" and "7 " fall back to the default, as does a number too
  // large for 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultLevel;
  int64_t level = negative ? -magnitude : magnitude;
  if (level < INT32_MIN || level > INT32_MAX) return kDefaultLevel;
  // "+19" gives 19, while "0", "-3" and "23" give the default instead of the nearest valid level.
  if (level < 1 || level > 22) return kDefaultLevel;
  return static_cast<int32_t>(level);
}

int32_t zstd_compression_level() {
  // Read once per process, so later changes to the variable have no effect.
  static const int32_t level = [] {
    auto value = vorn_base::env::process_var("VORN_COMPRESSION_LEVEL");
    return compression_level_from(value ? std::optional<std::string_view>(*value) : std::nullopt);
  }();
  return level;
}

std::expected<FragmentWithPayload, CompressFragmentError> compress(const Fragment& fragment,
                                                                   std::span<const uint8_t> payload,
                                                                   CompressionMode mode) {
  if (mode == CompressionMode::Ebrel) {
    return std::unexpected(
        CompressFragmentError(leaf::NotSupported{"Ebrel compression requested but this mode is being deprecated"}));
  }
  if (fragment.size_content > FRAGMENT_SIZE_THRESHOLD) {
    return std::unexpected(CompressFragmentError::internal("fragment has invalid sizes"));
  }
  // The input must be plain and not a list, with equal sizes, because the rewritten header has no
  // place for an earlier compression.
  if ((fragment.flags & (Fragment::COMPRESSION_MASK | Fragment::FLAG_LIST)) ||
      fragment.size_payload != fragment.size_content) {
    return std::unexpected(CompressFragmentError::internal("fragment incompatible with compression"));
  }
  if (payload.size() < fragment.size_payload) {
    return std::unexpected(CompressFragmentError::internal("fragment has invalid sizes"));
  }
  // Comes after the header checks, so an invalid fragment is reported as such even in this mode.
  if (mode == CompressionMode::NoCompression) {
    return std::unexpected(CompressFragmentError::internal("fragment compression disabled"));
  }

  const uint32_t n = fragment.size_payload;
  // Division rounds down: 10 bytes give a limit of 9, so 8 is the largest result kept. One byte
  // gives 0, which nothing can be under.
  const uint32_t limit = n * 95u / 100u;

  if (mode == CompressionMode::Lz4) {
    // Room for the worst case lets incompressible data finish, so that it is refused for its size
    // and not for lack of space.
    int bound = LZ4_compressBound(static_cast<int>(n));
    BytesMut out = BytesMut::with_capacity(static_cast<size_t>(bound));
    int got = LZ4_compress_default(reinterpret_cast<const char*>(payload.data()), reinterpret_cast<char*>(out.data()),
                                   static_cast<int>(n), bound);
    return use_if_below(fragment, std::move(out), got > 0 ? static_cast<size_t>(got) : 0, limit, Fragment::FLAG_LZ4);
  }

  // NotSpecified and Zstd.
  Shared& state = shared();
  size_t bound = ZSTD_compressBound(n);
  BytesMut out = BytesMut::with_capacity(bound);
  size_t got = 0;
  {
    // The inner scope returns the context to the pool as soon as zstd is done with it.
    Borrowed<CompressPool> cctx(state.cpool);
    if (!cctx) return zstd_compress_failed("no context");
    got = ZSTD_compressCCtx(cctx.ctx(), out.data(), bound, payload.data(), n, state.level);
  }
  // Must precede the size test: zstd encodes errors as very large sizes, which would pass for poor
  // compression.
  if (ZSTD_isError(got)) return zstd_compress_failed(ZSTD_getErrorName(got));
  return use_if_below(fragment, std::move(out), got, limit, Fragment::FLAG_ZSTD);
}

std::expected<FragmentWithPayload, FragmentError> decompress(const Fragment& fragment,
                                                             std::span<const uint8_t> payload) {
  // Checked before the allocation, so a header cannot ask for a buffer above the threshold.
  if (fragment.size_content > FRAGMENT_SIZE_THRESHOLD || payload.size() < fragment.size_payload) return invalid_sizes();
  const size_t size = static_cast<size_t>(fragment.size_content);
  BytesMut out = BytesMut::with_capacity(size);
  if (auto ok = expand(fragment, payload, out.data(), size); !ok) return std::unexpected(std::move(ok).error());
  // `expand` succeeds only when exactly this many bytes were produced, so the length covers no
  // unwritten memory.
  out.set_len(size);
  return FragmentWithPayload(plain_header(fragment), std::move(out).freeze());
}

std::expected<Fragment, FragmentError> decompress_into_slice(const Fragment& fragment, std::span<const uint8_t> payload,
                                                             std::span<uint8_t> destination) {
  // The result goes straight into the caller's memory, so a failure in `expand` can leave the
  // destination partly overwritten.
  if (fragment.size_content > FRAGMENT_SIZE_THRESHOLD || payload.size() < fragment.size_payload ||
      destination.size() < fragment.size_content) {
    return invalid_sizes();
  }
  // LZ4 may use the whole destination; zstd gets exactly size_content.
  size_t capacity =
      (fragment.flags & Fragment::FLAG_LZ4) ? destination.size() : static_cast<size_t>(fragment.size_content);
  if (auto ok = expand(fragment, payload, destination.data(), capacity); !ok)
    return std::unexpected(std::move(ok).error());
  // Just the header is returned; the payload is the first size_content bytes of the destination.
  return plain_header(fragment);
}

}  // namespace vorn_storage::compress
