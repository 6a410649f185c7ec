#pragma once
// The perfect-hash index of the embedded asset table (hash, displace and
// compress). A keyed hash of the key gives three 32-bit values: the first
// picks a displacement pair, which with the other two gives the key's slot.
// Lookup is one hash, one slot and one key comparison; nothing allocates.
//
//   auto layout = phf::build(keys).value();               // at build time
//   std::uint32_t slot = phf::slot(key, layout.seed, layout.displacements, keys.size());
//
// Header-only: the table generator runs before the application library exists.
#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::asset_table::phf {

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

struct Hashes {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

inline Hashes hash(std::string_view key, std::uint64_t seed) {
  const XXH128_hash_t h = XXH3_128bits_withSeed(key.data(), key.size(), seed);
  return Hashes{static_cast<std::uint32_t>(h.high64 >> 32), static_cast<std::uint32_t>(h.high64),
                static_cast<std::uint32_t>(h.low64)};
}

inline std::uint32_t displaced(const Hashes& h, Displacement d, std::uint32_t slots) {
  // Wrapping 32-bit arithmetic, the same at build time and at run time.
  return (d.d2 + h.f1 * d.d1 + h.f2) % slots;
}

inline std::uint32_t slot(std::string_view key, std::uint64_t seed, std::span<const Displacement> displacements,
                          std::uint32_t slots) {
  const Hashes h = hash(key, seed);
  return displaced(h, displacements[h.g % displacements.size()], slots);
}

struct Layout {
  std::uint64_t seed = 0;
  std::vector<Displacement> displacements;
  std::vector<std::uint32_t> key_at_slot;  // slot -> index into the keys given to build
};

// Keys per displacement pair, on average.
inline constexpr std::size_t kKeysPerPair = 5;

// Fails only for an empty or duplicated key set, or when no seed of a bounded
// number works (practically never).
inline std::expected<Layout, std::string> build(std::span<const std::string_view> keys,
                                                std::uint64_t first_seed = 0x5155'4f52'5245'4c00ULL) {
  const auto n = static_cast<std::uint32_t>(keys.size());
  if (n == 0) return std::unexpected(std::string("no keys"));
  {
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      return std::unexpected(std::string("duplicate key"));
    }
  }
  const std::size_t pairs = (keys.size() + kKeysPerPair - 1) / kKeysPerPair;
  for (std::uint64_t attempt = 0; attempt < 64; ++attempt) {
    Layout layout;
    layout.seed = first_seed + attempt;
    std::vector<Hashes> hashes;
    hashes.reserve(n);
    for (auto k : keys) hashes.push_back(hash(k, layout.seed));
    std::vector<std::vector<std::uint32_t>> buckets(pairs);
    for (std::uint32_t i = 0; i < n; ++i) buckets[hashes[i].g % pairs].push_back(i);
    std::vector<std::size_t> order(pairs);
    for (std::size_t b = 0; b < pairs; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    layout.displacements.assign(pairs, Displacement{});
    std::vector<std::optional<std::uint32_t>> taken(n);
    // Generation marks make a failed try cheap to forget.
    std::vector<std::uint64_t> tried(n, 0);
    std::uint64_t generation = 0;
    bool ok = true;
    for (std::size_t b : order) {
      const auto& bucket = buckets[b];
      if (bucket.empty()) continue;
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          ++generation;
          const Displacement d{d1, d2};
          bool fits = true;
          for (std::uint32_t i : bucket) {
            const std::uint32_t s = displaced(hashes[i], d, n);
            if (taken[s] || tried[s] == generation) {
              fits = false;
              break;
            }
            tried[s] = generation;
          }
          if (!fits) continue;
          for (std::uint32_t i : bucket) taken[displaced(hashes[i], d, n)] = i;
          layout.displacements[b] = d;
          placed = true;
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    layout.key_at_slot.resize(n);
    for (std::uint32_t s = 0; s < n; ++s) layout.key_at_slot[s] = *taken[s];
    return layout;
  }
  return std::unexpected(std::string("no seed gave a perfect hash"));
}

}  // namespace app_lib::asset_table::phf
