/*
 * Checks compression and expansion of fragments against the zstd and LZ4 libraries themselves.
 * Seeded generators make text-like bytes, noise and mixtures of noise and zeros, so a failing case
 * comes back the same on a rerun. Round trips go through one shared helper, while table-driven
 * tests pin down refusals by kind and exact text, and the expansion failures run through both
 * decompress and decompress_into_slice. The zstd level is read once per process, so other levels
 * are tested by starting this same binary again with a changed environment. The last test has
 * threads compete for the context pools.
 */
#include "vorn-storage/src/compress.h"

#include <unistd.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <zstd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/subprocess.h"
#include "vorn-base/src/env.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/test_util.h"

// Must stay at global scope: inside the unnamed namespace below, the same declaration would name a
// different variable with no definition.
extern char** environ;

namespace {

namespace leaf = vorn_base::error;
using namespace vorn_storage::compress;

// The largest content size that is accepted; the tables below use one byte more to provoke
// "fragment has invalid sizes".
constexpr uint32_t kCompressLimit = vorn_base::types::FRAGMENT_SIZE_THRESHOLD;

// Builds the header shape that compress accepts: no flag bits and equal sizes. The refusal table
// shows that other flags or differing sizes are turned away.
Fragment plain_fragment(uint32_t size) { return Fragment{.flags = 0, .size_payload = size, .size_content = size}; }

// Text-like bytes: compress well with either codec.
std::vector<uint8_t> compressible(size_t n, uint32_t seed = 1) {
  static const std::string words[] = {"vertex ", "normal ", "uv ", "face ", "0.25 ", "1.0 ", "-3.5 ", "\n"};
  // The output sequence of mt19937 is fixed by the C++ standard, and no library distribution is
  // applied to it, so a seed gives the same bytes on each platform.
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    // The 8 must equal the number of entries in words; a larger modulus would index past the
    // array.
    const auto& w = words[rng() % 8];
    for (char c : w) {
      // Cuts the last word short, so the result has exactly n bytes; n = 0 gives an empty vector.
      if (out.size() == n) break;
      out.push_back(static_cast<uint8_t>(c));
    }
  }
  return out;
}

// Keeps the low byte of each generator output. Neither codec can shrink such data usefully, and it
// is no valid compressed input either, so it serves both as refused plaintext and as garbage
// payload.
std::vector<uint8_t> noise_bytes(size_t n, uint32_t seed = 2) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// `random` unpredictable bytes followed by zeros: the knob that moves the
// compressed length across the pay-off limit.
std::vector<uint8_t> partly_random(size_t n, size_t random, uint32_t seed) {
  auto out = noise_bytes(n, seed);
  for (size_t i = random; i < n; ++i) out[i] = 0;
  return out;
}

// Copies into a vector so that gtest can compare the buffer with the input and print both on a
// mismatch.
std::vector<uint8_t> to_vector(const Bytes& b) { return {b.begin(), b.end()}; }

// Compresses once, then expands through both entry points and demands the original header and
// bytes. The ASSERT macros leave this helper alone, so a caller's loop goes on to its next size
// after a failure; the label tells which case it was.
void expect_round_trip(const std::vector<uint8_t>& data, CompressionMode mode, const std::string& label) {
  Fragment f = plain_fragment(static_cast<uint32_t>(data.size()));
  auto packed = compress(f, data, mode);
  ASSERT_TRUE(packed) << label << ": " << packed.error().to_string();
  const auto& [header, payload] = *packed;
  // NotSpecified has to come out marked as zstd, the same as an explicit Zstd.
  uint32_t flag = mode == CompressionMode::Lz4 ? Fragment::FLAG_LZ4 : Fragment::FLAG_ZSTD;
  EXPECT_EQ(header.flags, flag) << label;
  EXPECT_EQ(header.size_content, data.size()) << label;
  EXPECT_EQ(header.size_payload, payload.size()) << label;
  // Integer arithmetic, as in the pay-off test: for 300 bytes the limit is 28500 / 100 = 285, so
  // the payload may have at most 284.
  EXPECT_LT(payload.size(), data.size() * 95 / 100) << label;

  auto expanded = decompress(header, payload.span());
  ASSERT_TRUE(expanded) << label << ": " << expanded.error().to_string();
  EXPECT_EQ(expanded->first, f) << label;
  EXPECT_EQ(to_vector(expanded->second), data) << label;

  // The destination is 7 bytes longer than the content and filled with 0xee. The last byte is
  // checked afterwards, so output that runs to the end of the buffer instead of stopping at
  // size_content shows up.
  std::vector<uint8_t> into(data.size() + 7, 0xee);
  auto into_header = decompress_into_slice(header, payload.span(), into);
  ASSERT_TRUE(into_header) << label << ": " << into_header.error().to_string();
  EXPECT_EQ(*into_header, f) << label;
  EXPECT_TRUE(std::equal(data.begin(), data.end(), into.begin())) << label;
  EXPECT_EQ(into.back(), 0xee) << label;
}

TEST(Compress, RoundTripsAcrossSizesAndCodecs) {
  for (CompressionMode mode : {CompressionMode::Zstd, CompressionMode::NotSpecified, CompressionMode::Lz4}) {
    // zstd picks its parameters by source size, with steps at 16 KiB and 128 KiB. The neighbouring
    // sizes 16384/16385 and 131072/131073 land on both sides of those steps, and kCompressLimit is
    // the largest fragment allowed.
    for (size_t n : {300u, 1000u, 16'384u, 16'385u, 131'072u, 131'073u, 200'000u, kCompressLimit}) {
      expect_round_trip(compressible(n, static_cast<uint32_t>(n)), mode,
                        "mode " + std::to_string(static_cast<uint32_t>(mode)) + " size " + std::to_string(n));
    }
  }
}

TEST(Compress, OnlyTheFirstSizePayloadBytesAreRead) {
  auto data = compressible(5000);
  auto longer = data;
  // Adds 4000 bytes of 0x55 behind the 5000 the header declares. If they were compressed too, the
  // expanded data could not equal the original 5000 bytes.
  longer.resize(9000, 0x55);
  auto packed = compress(plain_fragment(5000), longer, CompressionMode::Zstd);
  ASSERT_TRUE(packed);
  auto expanded = decompress(packed->first, packed->second.span());
  ASSERT_TRUE(expanded);
  EXPECT_EQ(to_vector(expanded->second), data);
}

// The codec's own length for the data, at the level in force.
size_t raw_length(const std::vector<uint8_t>& data, CompressionMode mode) {
  // The call has to yield the same length as compress does, because the pay-off test compares the
  // two sizes for equality.
  if (mode == CompressionMode::Lz4) {
    std::vector<char> out(LZ4_compressBound(static_cast<int>(data.size())));
    return static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char*>(data.data()), out.data(),
                                                    static_cast<int>(data.size()), static_cast<int>(out.size())));
  }
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
  // Uses the level in force rather than a fixed one, so the expected length stays right when the
  // environment sets another level.
  return ZSTD_compress(out.data(), out.size(), data.data(), data.size(), zstd_compression_level());
}

TEST(Compress, PaysOnlyStrictlyBelowNinetyFivePercent) {
  // 100 bytes: at most 94; 20 bytes: at most 18; 1 byte: never.
  int compressed_seen = 0;
  int refused_seen = 0;
  for (CompressionMode mode : {CompressionMode::Zstd, CompressionMode::Lz4}) {
    for (size_t n : {1u, 20u, 100u}) {
      // Mirrors the integer limit of compress: 100 gives 95, 20 gives 1900 / 100 = 19, and 1 gives
      // 95 / 100 = 0, which no length can be below.
      uint32_t limit = static_cast<uint32_t>(n) * 95 / 100;
      // Sweeps from all zeros to all noise, so the raw length climbs from well under the limit to
      // above it for the larger sizes, and values close to the limit are likely to be met.
      for (size_t random = 0; random <= n; ++random) {
        auto data = partly_random(n, random, static_cast<uint32_t>(random * 31 + n));
        size_t raw = raw_length(data, mode);
        auto r = compress(plain_fragment(static_cast<uint32_t>(n)), data, mode);
        std::string label =
            "n " + std::to_string(n) + " random " + std::to_string(random) + " raw " + std::to_string(raw);
        // The codec's own result decides which outcome is expected. A raw length equal to the
        // limit belongs to the refused side.
        if (raw < limit) {
          ASSERT_TRUE(r) << label << ": " << r.error().to_string();
          EXPECT_EQ(r->second.size(), raw) << label;
          ++compressed_seen;
        } else {
          ASSERT_FALSE(r) << label;
          EXPECT_TRUE(r.error().is<leaf::InefficientCompression>()) << label;
          ++refused_seen;
        }
      }
    }
  }
  // Without these two counts the sweep could pass while taking one branch every time.
  EXPECT_GT(compressed_seen, 0);
  EXPECT_GT(refused_seen, 0);
  // Incompressible data at the full fragment size is refused too.
  auto r = compress(plain_fragment(kCompressLimit), noise_bytes(kCompressLimit), CompressionMode::Zstd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<leaf::InefficientCompression>());
}

// One rejected compress call. payload_len is the number of bytes really passed, independent of the
// header's size_payload; not_supported tells the NotSupported leaf from an internal error.
struct Refusal {
  const char* name;
  Fragment fragment;
  size_t payload_len;
  CompressionMode mode;
  bool not_supported;
  std::string text;
};

TEST(Compress, RefusalsInOrder) {
  // Several rows break more than one rule, and the expected text shows which check wins. The Ebrel
  // row also has a flag set and too much content, yet reports the mode; the list header row asks
  // for NoCompression, yet reports the incompatible header.
  const Refusal cases[] = {
      {"Ebrel before any header check", Fragment{.flags = 0x8, .size_payload = 1, .size_content = kCompressLimit + 1},
       0, CompressionMode::Ebrel, true,
       "Operation not supported: Ebrel compression requested but this mode is being deprecated"},
      {"content above the limit", Fragment{.flags = 0, .size_payload = 1, .size_content = kCompressLimit + 1}, 1,
       CompressionMode::Zstd, false, "fragment has invalid sizes"},
      {"already compressed", Fragment{.flags = 0x2, .size_payload = 10, .size_content = 20}, 10, CompressionMode::Zstd,
       false, "fragment incompatible with compression"},
      {"list header, compression disabled", Fragment{.flags = 0x1, .size_payload = 80, .size_content = 80}, 80,
       CompressionMode::NoCompression, false, "fragment incompatible with compression"},
      {"sizes differ", Fragment{.flags = 0, .size_payload = 10, .size_content = 11}, 10, CompressionMode::Lz4, false,
       "fragment incompatible with compression"},
      {"payload shorter than size_payload", plain_fragment(100), 99, CompressionMode::Zstd, false,
       "fragment has invalid sizes"},
      {"compression disabled", plain_fragment(100), 100, CompressionMode::NoCompression, false,
       "fragment compression disabled"},
  };
  for (const auto& c : cases) {
    auto data = compressible(c.payload_len);
    auto r = compress(c.fragment, data, c.mode);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().is<leaf::NotSupported>(), c.not_supported) << c.name;
    // The refusals in this table are either NotSupported or internal, so each row must match
    // exactly one of the two.
    EXPECT_EQ(r.error().is_internal(), !c.not_supported) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
}

// A zstd frame of `data`, made directly with the codec.
std::vector<uint8_t> zstd_frame(const std::vector<uint8_t>& data) {
  // Compresses at a fixed level 3, independent of the level in force and of compress itself, so
  // the expansion tests do not rest on the code that packs fragments.
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// A raw LZ4 block does not record its expanded length, so the reader depends on size_content from
// the header.
std::vector<uint8_t> lz4_block(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(LZ4_compressBound(static_cast<int>(data.size())));
  out.resize(static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                                      reinterpret_cast<char*>(out.data()),
                                                      static_cast<int>(data.size()), static_cast<int>(out.size()))));
  return out;
}

// One rejected expansion. destination_len applies to decompress_into_slice, since decompress makes
// its own buffer.
struct ExpandFailure {
  const char* name;
  Fragment fragment;
  std::vector<uint8_t> payload;
  size_t destination_len;
  bool not_supported;
  std::string text;
};

TEST(Decompress, FailuresAndTheirTexts) {
  auto data = compressible(1000);
  auto z = zstd_frame(data);
  auto l = lz4_block(data);
  auto zu = static_cast<uint32_t>(z.size());
  auto lu = static_cast<uint32_t>(l.size());
  auto garbage = noise_bytes(64);
  // Each destination_len equals size_content, so a short destination is never the reason for a
  // failure here. The data expands to 1000 bytes, and sizes of 1001 and 999 show that a mismatch
  // of one byte in either direction is an error.
  const ExpandFailure cases[] = {
      {"no compression flag", Fragment{.flags = 0x1, .size_payload = zu, .size_content = 1000}, z, 1000, true,
       "Operation not supported: encountered a fragment with an unknown compression algorithm; update the client"},
      {"Ebrel", Fragment{.flags = 0x4, .size_payload = zu, .size_content = 1000}, z, 1000, true,
       "Operation not supported: encountered an Ebrel compressed fragment but this client was built without Ebrel "
       "support"},
      {"content above the limit", Fragment{.flags = 0x8, .size_payload = zu, .size_content = kCompressLimit + 1}, z,
       kCompressLimit + 1, false, "fragment has invalid sizes"},
      {"payload shorter than size_payload", Fragment{.flags = 0x8, .size_payload = zu + 1, .size_content = 1000}, z,
       1000, false, "fragment has invalid sizes"},
      {"zstd one byte short of size_content", Fragment{.flags = 0x8, .size_payload = zu, .size_content = 1001}, z, 1001,
       false, "invalid compressed data"},
      {"zstd expands beyond size_content", Fragment{.flags = 0x8, .size_payload = zu, .size_content = 999}, z, 999,
       false, "invalid compressed data"},
      {"zstd garbage", Fragment{.flags = 0x8, .size_payload = 64, .size_content = 1000}, garbage, 1000, false,
       "invalid compressed data"},
      {"LZ4 wrong length", Fragment{.flags = 0x2, .size_payload = lu, .size_content = 999}, l, 999, false,
       "invalid compressed data"},
      {"LZ4 garbage", Fragment{.flags = 0x2, .size_payload = 64, .size_content = 1000}, garbage, 1000, false,
       "invalid compressed data"},
  };
  for (const auto& c : cases) {
    auto r = decompress(c.fragment, c.payload);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().is<leaf::NotSupported>(), c.not_supported) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;

    // The second entry point must fail with the same text as the first for the same input.
    std::vector<uint8_t> dest(c.destination_len);
    auto s = decompress_into_slice(c.fragment, c.payload, dest);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().to_string(), c.text) << c.name;
  }

  // A valid frame with one byte too little room: 999 for a size_content of 1000. This can happen
  // only with a buffer supplied by the caller, so it stands outside the table.
  std::vector<uint8_t> short_dest(999);
  auto s = decompress_into_slice(Fragment{.flags = 0x8, .size_payload = zu, .size_content = 1000}, z, short_dest);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "fragment has invalid sizes");
}

TEST(Decompress, CodecFailuresAreLoggedAtDetailLevel) {
  namespace log = vorn_base::log;
  auto garbage = noise_bytes(64);
  // Records the filter before the test changes it and puts it back on every way out, including the
  // early return of a failed ASSERT.
  struct Restore {
    log::Level before = log::filter();
    ~Restore() { log::set_filter(before); }
  } restore;
  vorn_base::testing::LogCapture capture;

  log::set_filter(log::Level::Info);
  EXPECT_FALSE(decompress(Fragment{.flags = 0x8, .size_payload = 64, .size_content = 1000}, garbage));
  EXPECT_TRUE(capture.records().empty()) << "nothing is formatted above the filter";

  log::set_filter(log::Level::Detail);
  // One zstd failure and one LZ4 failure, in this order; the record checks below rely on it.
  EXPECT_FALSE(decompress(Fragment{.flags = 0x8, .size_payload = 64, .size_content = 1000}, garbage));
  EXPECT_FALSE(decompress(Fragment{.flags = 0x2, .size_payload = 64, .size_content = 1000}, garbage));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Detail);
  EXPECT_EQ(records[0].target, "vorn_storage::compress");
  EXPECT_TRUE(records[0].message.starts_with("Zstd decompress failed: ")) << records[0].message;
  // zstd's error codes are huge unsigned values; LZ4 reports a negative one.
  EXPECT_GT(std::stoull(records[0].message.substr(24)), 1000u);
  EXPECT_TRUE(records[1].message.starts_with("LZ4 decompress failed: -")) << records[1].message;
}

TEST(Decompress, FlagsOfThePlainHeader) {
  auto data = compressible(1000);
  auto l = lz4_block(data);
  auto z = zstd_frame(data);
  // LZ4 is tested first: a header with both bits expands as LZ4.
  auto both = decompress(
      Fragment{.flags = 0x2 | 0x8, .size_payload = static_cast<uint32_t>(l.size()), .size_content = 1000}, l);
  ASSERT_TRUE(both) << both.error().to_string();
  EXPECT_EQ(to_vector(both->second), data);
  EXPECT_EQ(both->first.flags, 0u);

  // Bit 0x200 lies inside the mask 0x3F0301 and survives, while the zstd bit 0x8 is removed: 0x208
  // becomes 0x200. Both sizes become the content size.
  auto managed =
      decompress(Fragment{.flags = 0x208, .size_payload = static_cast<uint32_t>(z.size()), .size_content = 1000}, z);
  ASSERT_TRUE(managed) << managed.error().to_string();
  EXPECT_EQ(managed->first, (Fragment{.flags = 0x200, .size_payload = 1000, .size_content = 1000}));

  // Bits outside 0x3F0301 are dropped with the compression bits.
  auto high = decompress(
      Fragment{.flags = 0x1000008, .size_payload = static_cast<uint32_t>(z.size()), .size_content = 1000}, z);
  ASSERT_TRUE(high);
  EXPECT_EQ(high->first.flags, 0u);
}

TEST(CompressionLevel, ParsesTheEnvironmentValue) {
  // Out-of-range values fall back to 6 instead of being clamped: 23 does not give 22, nor 0 give
  // 1. Leading zeros are fine, but a second sign, blanks or a trailing character spoil the whole
  // value, and 99999999999 does not fit an int32_t.
  const std::pair<std::optional<std::string_view>, int32_t> cases[] = {
      {std::nullopt, 6}, {"", 6},   {"22", 22}, {"1", 1},   {"23", 6},  {"0", 6},
      {"-3", 6},         {" 7", 6}, {"7 ", 6},  {"abc", 6}, {"+7", 7},  {"++7", 6},
      {"+-7", 6},        {"-", 6},  {"+", 6},   {"0x5", 6}, {"007", 7}, {"99999999999", 6},
  };
  for (const auto& [value, level] : cases) {
    EXPECT_EQ(compression_level_from(value), level) << (value ? std::string(*value) : "<unset>");
  }
  // Compares with whatever the environment holds now, so the check also works in the child
  // processes, which run with levels of their own.
  auto env = vorn_base::env::process_var("VORN_COMPRESSION_LEVEL");
  EXPECT_EQ(zstd_compression_level(),
            compression_level_from(env ? std::optional<std::string_view>(*env) : std::nullopt));
}

// Runs in this process at whatever level the environment gives; the test
// below runs it again in child processes at other levels.
TEST(CompressAtLevel, RoundTrips) {
  for (size_t n : {100u, 16'384u, 131'072u, 200'000u, kCompressLimit}) {
    expect_round_trip(compressible(n, 5), CompressionMode::Zstd,
                      "level " + std::to_string(zstd_compression_level()) + " size " + std::to_string(n));
  }
}

TEST(CompressAtLevel, OtherLevelsInChildProcesses) {
  // Skips whenever the variable is already set, whoever set it. The filter given to the children
  // leaves this test out as well, so they start no further processes.
  if (std::getenv("VORN_COMPRESSION_LEVEL")) GTEST_SKIP() << "running as a child";
  std::map<std::string, std::string> base;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Splits at the first equals sign, so a value that contains another one stays whole.
    auto eq = kv.find('=');
    if (eq != std::string::npos) base[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* level : {"1", "3", "19", "22"}) {
    auto env = base;
    env["VORN_COMPRESSION_LEVEL"] = level;
    test_support::ProcessOptions options;
    options.env = env;
    options.timeout = std::chrono::seconds(120);
    // On Linux, /proc/self/exe is the running binary, so the child needs no path.
    // CompressionLevel.* runs along to confirm that the child really picked up the level.
    auto r = test_support::run_process(
        {"/proc/self/exe", "--gtest_filter=CompressAtLevel.RoundTrips:CompressionLevel.*", "--gtest_brief=1"}, options);
    EXPECT_EQ(r.exit_code, 0) << "level " << level << "\n" << r.out << r.err;
  }
}

TEST(Compress, ManyThreadsShareThePools) {
  // More threads than pooled contexts, so some contexts are made and freed
  // outside the pool.
  constexpr int kThreads = 40;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes its own
    // element of failures, which is read after the joins, so no lock is needed.
    threads.emplace_back([t, &failures] {
      // Lengths run from 20000 bytes for thread 0 to 59000 for thread 39, and the seeds differ
      // too, so bytes mixed up between threads would not compare equal.
      auto data = compressible(20'000 + static_cast<size_t>(t) * 1000, static_cast<uint32_t>(t));
      for (int i = 0; i < 10; ++i) {
        auto packed = compress(plain_fragment(static_cast<uint32_t>(data.size())), data, CompressionMode::Zstd);
        if (!packed) {
          ++failures[t];
          continue;
        }
        auto back = decompress(packed->first, packed->second.span());
        if (!back || to_vector(back->second) != data) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
