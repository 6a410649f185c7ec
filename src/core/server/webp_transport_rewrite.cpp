// Planning a payload's rewrite and splicing the WebP texts into it.
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>
#include <sodium.h>

#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/report_memory.h"
#include "src/core/runtime.h"
#include "src/core/server/webp_transport.h"
#include "src/core/server/webp_transport_internal.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::webp_transport {

namespace {

// Short fingerprint for the stats: the first 8 bytes of the SHA-256 as 16 hex digits. The zero
// padding keeps the width fixed, so a byte of 10 prints as "0a".
std::string sha16(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string out;
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

namespace asio = boost::asio;

// One flag per report code, set once that code has been captured. decode_failed and encode_failed
// share the last flag, so whichever comes first silences the other's capture. The registered
// callback clears all three, after which each can report again.
std::atomic<bool> g_report_verify{false};
std::atomic<bool> g_report_undecodable{false};
std::atomic<bool> g_report_other{false};
[[maybe_unused]] const bool kWebpTransportRewriteReportsForgettable = report_memory::on_forget([] {
  g_report_verify = false;
  g_report_undecodable = false;
  g_report_other = false;
});

// Writes a log warning for each failure passed in, but captures an event only the first time per
// flag. Only a verification mismatch or an undecodable result counts as an error; decode and
// encode failures are captured as warnings, and the remaining reasons are ordinary outcomes that
// return without a trace.
void report_failure(Kept kept) {
  const char* code = nullptr;
  std::atomic<bool>* flag = nullptr;
  bool error = false;
  switch (kept) {
    case Kept::verify_mismatch: code = "webp_verify_mismatch", flag = &g_report_verify, error = true; break;
    case Kept::verify_undecodable: code = "webp_verify_undecodable", flag = &g_report_undecodable, error = true; break;
    case Kept::decode_failed:
    case Kept::encode_failed: code = "webp_transport_failure", flag = &g_report_other; break;
    default: return;
  }
  log::warn(kLogTarget, "[agent-messages] webp_transport_kept reason={}", as_str(kept));
  // exchange sets the flag and returns its old value in one atomic step, so of two threads failing
  // together only one goes on to capture.
  if (flag->exchange(true)) return;
  const std::string detail = fmt::format("reason={}", as_str(kept));
  if (error) {
    logging::sentry_init::capture_handled_error("agent_proxy", code, detail);
  } else {
    logging::sentry_init::capture_handled_warning("agent_proxy", code, detail);
  }
}

struct DigestHash {
  std::size_t operator()(const Digest& d) const noexcept {
    // The digest's leading bytes serve as the hash directly. This needs a Digest of at least
    // sizeof(std::size_t) bytes, and memcpy reads them without any alignment demand.
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// One image URL range as the plan sees it.
struct Entry {
  ByteRange range;
  std::optional<Kept> kept;  // set: stays for this reason without looking further
  // Filled only when kept is empty; otherwise it stays all zero and must not be used as a lookup
  // key.
  Digest digest{};
};

// The blocking part shared by both payload kinds; `text` views `payload`.
template <class Payload>
std::pair<Payload, RewriteStats> rewrite_blocking(Payload& payload, std::optional<std::string_view> text,
                                                  Payload (*apply)(Payload, std::span<const Replacement>)) {
  // No text means the payload must not be planned; it goes back unchanged with zeroed stats.
  if (!text) return {std::move(payload), RewriteStats{}};
  Plan plan;
  try {
    plan = plan_rewrite(*text);
  } catch (...) {
    // A planning failure never costs the request: it goes on as it came.
    return {std::move(payload), RewriteStats{}};
  }
  if (plan.replacements.empty()) return {std::move(payload), std::move(plan.stats)};
  // The payload may be moved only now, since text viewed it during planning and may dangle from
  // here on. The plan survives the move because its ranges are offsets, not pointers. A throw from
  // apply is not caught here, unlike one from planning.
  Payload spliced = apply(std::move(payload), plan.replacements);
  return {std::move(spliced), std::move(plan.stats)};
}

// The body is shared and const, so the result has to be a new string; other holders keep seeing
// the old bytes.
SharedBytes splice_shared(SharedBytes body, std::span<const Replacement> replacements) {
  return std::make_shared<const std::string>(splice(*body, replacements));
}

// Sole ownership of the string allows its buffer to be edited in place.
std::string splice_owned(std::string text, std::span<const Replacement> replacements) {
  return splice_in_place(std::move(text), replacements);
}

// Stays silent for payloads without images, which includes those whose planning failed, because
// they carry default stats.
void log_rewrite(std::string_view transport, const std::optional<std::string>& turn_id, const RewriteStats& stats) {
  if (stats.images == 0) return;
  log::info(kLogTarget, "[agent-messages] webp_transport transport={} turn_id={} capability=advertised {}", transport,
            turn_id ? *turn_id : "-", stats.log_fields());
}

template <class Payload>
asio::awaitable<std::optional<std::pair<Payload, RewriteStats>>> rewrite_off_thread(
    Payload payload, Payload (*apply)(Payload, std::span<const Replacement>), std::string_view transport,
    std::optional<std::string> turn_id) {
  // The payload moves into the job, so hashing, encoding and splicing run on a blocking thread
  // while the coroutine is suspended. transport is only a view and is read after the wait, so it
  // must outlive the suspension; the callers below pass literals.
  auto job = async_runtime().spawn_blocking(
      [payload = std::move(payload), apply]() mutable -> std::pair<Payload, RewriteStats> {
        // The view is made inside the job, after the payload has reached its final place. Taken
        // earlier, it could dangle, because moving a short string relocates its characters.
        std::optional<std::string_view> text;
        if constexpr (std::is_same_v<Payload, SharedBytes>) {
          // A body that is not UTF-8 is not planned at all.
          if (payload && utf8::valid(*payload)) text = std::string_view(*payload);
        } else {
          // No UTF-8 check happens here for a string; spliced_text checks the result if anything
          // is replaced.
          text = std::string_view(payload);
        }
        return rewrite_blocking<Payload>(payload, text, apply);
      });
  auto joined = co_await job.join();
  if (!joined) co_return std::nullopt;
  log_rewrite(transport, turn_id, joined->second);
  co_return std::move(*joined);
}

}  // namespace

// Renders the counters as one line of key=value fields, with the kept reasons joined by commas, as
// in kept=[not_png:2,trns:1].
std::string RewriteStats::log_fields() const {
  std::string kept_text;
  for (const auto& [name, count] : kept) {
    if (!kept_text.empty()) kept_text.push_back(',');
    kept_text += fmt::format("{}:{}", name, count);
  }
  // fmt has no 128-bit formatting on every platform we build for; the count is
  // whole milliseconds and fits 64 bits for any real rewrite.
  std::string ms;
  unsigned __int128 v = encode_ms;
  // Digits come out lowest first, so each goes to the front: 407 grows as "7", "07", "407". The
  // do-while form makes zero print as "0" instead of nothing.
  do {
    ms.insert(ms.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return fmt::format("images={} swapped={} encoded={} kept=[{}] bytes_before={} bytes_after={} encode_ms={}", images,
                     swapped, encoded, kept_text, bytes_before, bytes_after, ms);
}

// Works in passes: classify each image range, drop refused digests, consult the cache, encode what
// is left, then walk the ranges again to build replacements and counts. Decisions are kept per
// digest, so an image repeated in the text is encoded once but replaced at each place it occurs.
Plan plan_rewrite(std::string_view text, const EncodeAllOptions& options) {
  Plan plan;
  // Both sizes start equal, so the early returns below report an unchanged payload.
  plan.stats.bytes_before = plan.stats.bytes_after = text.size();
  // A cheap substring search spares payloads without a PNG data URL the JSON scan. The image count
  // then stays 0, even if the text holds images of other kinds.
  if (text.find(kPngPrefix) == std::string_view::npos) return plan;
  auto ranges = image_url_ranges(text);
  if (!ranges) return plan;
  const auto started = std::chrono::steady_clock::now();
  plan.stats.images = ranges->size();

  std::vector<Entry> entries;
  entries.reserve(ranges->size());
  for (const ByteRange& range : *ranges) {
    std::string_view url = text.substr(range.start, range.end - range.start);
    Entry entry{.range = range};
    // A backslash means the raw JSON text differs from the URL it stands for, as in
    // "data:image\/png", so its bytes can be neither hashed nor decoded as they stand. This test
    // comes before the prefix test, so such a URL counts as escaped whatever its type.
    if (url.find('\\') != std::string_view::npos) {
      entry.kept = Kept::escaped;
    } else if (url.starts_with(kPngPrefix)) {
      entry.digest = image_digest(url);
    } else {
      entry.kept = Kept::not_png;
    }
    entries.push_back(entry);
  }

  std::vector<Digest> candidates;
  for (const Entry& e : entries) {
    if (!e.kept) candidates.push_back(e.digest);
  }
  const std::set<Digest> refused = refused_digests(candidates);

  std::unordered_map<Digest, Encoded, DigestHash> decided;
  std::vector<std::pair<Digest, std::string_view>> pending;
  std::set<Digest> pending_set;
  // Sorts each distinct digest into decided or pending. With three copies of one uncached image,
  // the first becomes pending and the other two are skipped. The pending views point into text,
  // which must stay alive until encoding is done.
  auto look_up = [&](Cache* cache) {
    for (const Entry& e : entries) {
      if (e.kept || decided.contains(e.digest) || pending_set.contains(e.digest)) continue;
      // Refusal is tested before the cache, so a WebP text stored earlier is not used for an image
      // that has since been refused.
      if (refused.contains(e.digest)) {
        decided.emplace(e.digest, Kept::provider_rejected);
        continue;
      }
      if (cache) {
        if (auto hit = cache->lookup(e.digest)) {
          decided.emplace(e.digest, std::move(*hit));
          continue;
        }
      }
      pending.emplace_back(e.digest, text.substr(e.range.start, e.range.end - e.range.start));
      pending_set.insert(e.digest);
    }
  };
  if (!with_cache([&](Cache& cache) { look_up(&cache); })) {
    // The cache is out of use: start over without it.
    decided.clear();
    pending.clear();
    pending_set.clear();
    look_up(nullptr);
  }

  // Counts distinct images handed to the encoder, including those that end up kept.
  plan.stats.encoded = pending.size();
  if (!pending.empty()) {
    auto results = encode_all(pending, options);
    // Has to run before the loop below, which moves the results out. A false return is ignored
    // because the results are still at hand for this payload.
    with_cache([&](Cache& cache) { cache.store(results); });
    for (auto& [digest, result] : results) {
      // Only fresh results are reported, so a failure found in the cache is not logged again. The
      // pointer looks into result and must be used before the move on the next line.
      if (const Kept* kept = std::get_if<Kept>(&result)) report_failure(*kept);
      decided.insert_or_assign(digest, std::move(result));
    }
  }

  // Walking the entries in text order yields replacements in ascending order, which both splice
  // functions require.
  for (const Entry& e : entries) {
    if (e.kept) {
      ++plan.stats.kept[std::string(as_str(*e.kept))];
      continue;
    }
    // Relies on encode_all returning a result for each pending digest; if one were missing, at()
    // would throw and rewrite_blocking would send the payload on unchanged.
    const Encoded& result = decided.at(e.digest);
    if (const WebpText* webp = std::get_if<WebpText>(&result)) {
      ++plan.stats.swapped;
      plan.stats.digests.push_back(e.digest);
      const std::string_view png = text.substr(e.range.start, e.range.end - e.range.start);
      const std::string_view replacement = **webp;
      // Counts only the base64 part: for "data:image/webp;base64,AAAA" the comma is at 22 and the
      // size is 27, giving 27 - 22 - 1 = 4.
      const auto comma = replacement.find(',');
      plan.stats.swapped_images.push_back(SwappedImage{
          .png_sha16 = sha16(png),
          .webp_sha16 = sha16(replacement),
          .webp_base64_bytes = comma == std::string_view::npos ? replacement.size() : replacement.size() - comma - 1});
      plan.replacements.push_back({e.range, *webp});
    } else {
      ++plan.stats.kept[std::string(as_str(std::get<Kept>(result)))];
    }
  }

  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  // Whole seconds and the remaining nanoseconds are converted apart: 2.5 s gives 2000 + 500 =
  // 2500, and fractions of a millisecond are cut off. The clock started after the scan, so the
  // figure also covers hashing and cache lookups.
  plan.stats.encode_ms = static_cast<unsigned __int128>(secs.count()) * 1000 + nanos.count() / 1'000'000;
  if (!plan.replacements.empty()) plan.stats.bytes_after = spliced_len(text.size(), plan.replacements);
  return plan;
}

std::size_t spliced_len(std::size_t len, std::span<const Replacement> replacements) {
  std::size_t out = len;
  for (const auto& r : replacements) {
    std::size_t removed = r.range.end >= r.range.start ? r.range.end - r.range.start : 0;
    // Adding before subtracting keeps the unsigned sum from dipping below zero for ranges inside
    // the text: 100 bytes with 40 replaced by 25 gives 125, then 85.
    out = out + r.text->size() - removed;
  }
  return out;
}

// Copies the gaps and the new texts in turn, with p marking the end of the last replaced range.
// For "abcdef" with [1,3) as "X" and [3,5) as "Y" the result is "aXYf": touching ranges are
// allowed, overlapping or unsorted ones throw.
std::string splice(std::string_view bytes, std::span<const Replacement> replacements) {
  std::string out;
  out.reserve(spliced_len(bytes.size(), replacements));
  std::size_t p = 0;
  for (const auto& r : replacements) {
    if (r.range.start < p || r.range.start > bytes.size() || r.range.end < r.range.start ||
        r.range.end > bytes.size()) {
      throw std::logic_error("replacement out of order");
    }
    out.append(bytes.substr(p, r.range.start - p));
    out.append(*r.text);
    p = r.range.end;
  }
  out.append(bytes.substr(p));
  return out;
}

std::string splice_in_place(std::string text, std::span<const Replacement> replacements) {
  for (const auto& r : replacements) {
    // Editing in place works only if no replacement is longer than its range, since the write
    // position could otherwise overtake unread bytes. One longer text sends the whole job to the
    // copying splice.
    if (r.range.end < r.range.start || r.text->size() > r.range.end - r.range.start) {
      return spliced_text(splice(text, replacements));
    }
  }
  std::size_t w = 0;
  std::size_t r = 0;
  char* buf = text.data();
  for (const auto& rep : replacements) {
    // Besides enforcing order, this keeps the unsigned start - r below from wrapping to a huge
    // length.
    if (rep.range.start < r || rep.range.end > text.size()) throw std::logic_error("replacement out of order");
    // Source and target lie in the same buffer and may overlap, hence memmove. For "abcdef" with
    // [1,4) as "X", "a" stays, "X" lands at 1, "ef" moves to 2, and the size becomes 6 - (4 - 2) =
    // 4.
    std::memmove(buf + w, buf + r, rep.range.start - r);
    w += rep.range.start - r;
    std::memcpy(buf + w, rep.text->data(), rep.text->size());
    w += rep.text->size();
    r = rep.range.end;
  }
  // The tail must move before the resize, which would otherwise cut it off.
  std::memmove(buf + w, buf + r, text.size() - r);
  text.resize(text.size() - (r - w));
  return spliced_text(std::move(text));
}

// Both exits of splice_in_place pass through here, so it throws instead of returning invalid
// UTF-8; splice itself makes no such check.
std::string spliced_text(std::string bytes) {
  if (!utf8::valid(bytes)) throw std::runtime_error("spliced payload is not UTF-8");
  return bytes;
}

asio::awaitable<std::optional<std::pair<SharedBytes, RewriteStats>>> rewrite_bytes_off_thread(
    SharedBytes body, std::optional<std::string> turn_id) {
  auto run = rewrite_off_thread<SharedBytes>(std::move(body), splice_shared, "http", std::move(turn_id));
  auto result = co_await std::move(run);
  // Nothing swapped is reported as no result, so the caller goes on with its own handle to the
  // body. The log line has been written by then.
  if (!result || result->second.swapped == 0) co_return std::nullopt;
  co_return result;
}

// Unlike the shared-bytes variant, this hands the text back even when nothing was swapped, because
// the string was moved in and the caller may have no other copy.
asio::awaitable<std::optional<std::pair<std::string, RewriteStats>>> rewrite_string_off_thread(
    std::string text, std::optional<std::string> turn_id) {
  auto run = rewrite_off_thread<std::string>(std::move(text), splice_owned, "websocket", std::move(turn_id));
  co_return co_await std::move(run);
}

}  // namespace app_lib::core::server::webp_transport
