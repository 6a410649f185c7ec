// The files of an immutable store on disk other than its bucket files, as a
// crash, a damaged disk or another process may leave them: "info", "epoch",
// the level marker and pending level marker of a group, the ".new" buckets
// of a fan-out commit, the pack files. A valid store is written once per
// process; each input copies it, damages one file (or adds one where a
// crash could have left it) and opens the copy, reads every payload back,
// verifies and heals the store, writes and flushes again. The valid store is
// written by the first input, not before the fuzzing engine's fork server
// starts: writing it runs the runtime's threads, which a fork leaves behind.
//
// Input: byte 0 picks the file, byte 1 the damage (0 the rest of the input
// becomes the whole file, 1 the rest damages it, 2 the file is removed).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_file.h"
#include "vorn-base/src/runtime.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/local/immutable_store.h"

namespace {

namespace immutable = vorn_storage::local::immutable_store;
namespace fs = std::filesystem;

template <class T>
T run(boost::asio::awaitable<T> body) {
  auto r = vorn_base::runtime::core_runtime().block_on(std::move(body));
  if (!r) std::abort();
  return std::move(*r);
}

immutable::ImmutableStoreOptions options() {
  immutable::ImmutableStoreOptions o;
  o.flush_delay_secs = 3600;  // every flush here is explicit
  o.fan_out_capacity = 2;     // a few payloads already fan a group out
  return o;
}

std::vector<uint8_t> payload(uint32_t seed, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return bytes;
}

struct Stored {
  immutable::Address address;
  size_t size;
};

// Payloads spread over a few groups, enough in one group to fan it out, so
// level markers and several bucket files exist.
const std::vector<Stored>& stored() {
  static std::vector<Stored> all;
  return all;
}

const fs::path& template_root() {
  static const fs::path root = [] {
    fs::path r = quorrel_fuzz::scratch_folder() / "template";
    fs::create_directories(r);
    auto opened = run(immutable::LocalImmutableStore::create_claimed(r, options(), false));
    if (!opened) std::abort();
    auto store = opened->first;
    opened->second.reset();
    auto& all = const_cast<std::vector<Stored>&>(stored());
    // Four payloads of one group (it fans out) and two of others; the rest
    // of the index stays empty, so each input opens a small store.
    std::map<uint8_t, int> per_group;
    uint8_t first_group = 0;
    for (uint32_t i = 0; all.size() < 6; ++i) {
      auto bytes = payload(i, 1 + (i * 977) % 3000);
      immutable::Address a{vorn_storage::hash::hash_slice(bytes), {}};
      const uint8_t group = a.hash.bytes[0];
      if (i == 0) first_group = group;
      const int want = group == first_group ? 4 : 1;
      auto seen = per_group.find(group);
      if (seen == per_group.end() && per_group.size() >= 3) continue;
      if (seen != per_group.end() && seen->second >= want) continue;
      ++per_group[group];
      const auto n = static_cast<uint32_t>(bytes.size());
      const immutable::Fragment h{0, n, n};
      if (!run(store->put(store, immutable::Partition{}, a, h, immutable::Bytes::copy_from(bytes), false)))
        std::abort();
      all.push_back({a, bytes.size()});
    }
    if (!run(store->flush(store, false))) std::abort();
    return r;
  }();
  return root;
}

// Every file a damage may hit: those the store wrote outside the group
// folders (not its lock), every file of two groups (the one with the most
// files, fanned out, and one other), and what an interrupted fan-out commit
// leaves in them.
const std::vector<fs::path>& targets() {
  static const std::vector<fs::path> all = [] {
    std::vector<fs::path> files;
    std::map<fs::path, std::vector<fs::path>> groups;
    for (const auto& e : fs::recursive_directory_iterator(template_root())) {
      if (!e.is_regular_file()) continue;
      auto rel = fs::relative(e.path(), template_root());
      if (rel.filename() == "lock") continue;
      auto parts = std::distance(rel.begin(), rel.end());
      if (parts < 4) {
        files.push_back(rel);
        continue;
      }
      auto group = *std::next(rel.begin(), 2);
      groups[group].push_back(rel);
    }
    if (groups.empty()) std::abort();
    auto widest = groups.begin();
    for (auto g = groups.begin(); g != groups.end(); ++g) {
      if (g->second.size() > widest->second.size()) widest = g;
    }
    for (auto g : {groups.begin(), widest}) {
      for (const auto& rel : g->second) {
        files.push_back(rel);
        if (rel.filename() == "level") files.push_back(rel.parent_path() / "level.pending");
        if (rel.filename() == "index_00") files.push_back(rel.parent_path() / "index_01.new");
      }
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
  }();
  return all;
}

std::vector<uint8_t> read_store_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorrel_fuzz::Input in(data, size);
  const auto& files = targets();
  const fs::path file = files[in.byte() % files.size()];
  const int how = in.byte() % 3;

  // A fresh folder per input: a store of an earlier input may still be
  // closing its files.
  static int runs = 0;
  const fs::path root = quorrel_fuzz::scratch_folder() / ("store" + std::to_string(runs++));
  fs::copy(template_root(), root, fs::copy_options::recursive);
  const fs::path target = root / file;
  if (how == 0) {
    auto rest = in.rest();
    write_all(target, {rest.begin(), rest.end()});
  } else if (how == 1) {
    auto bytes = read_store_file(target);
    quorrel_fuzz::damage(in, bytes);
    write_all(target, bytes);
  } else {
    fs::remove(target);
  }

  auto opened = run(immutable::LocalImmutableStore::create_claimed(root, options(), false));
  if (!opened) return 0;
  auto store = opened->first;
  opened->second.reset();
  for (const auto& s : stored()) {
    std::vector<uint8_t> out(s.size);
    (void)run(store->get_into(store, immutable::Partition{}, s.address, std::span<uint8_t>(out)));
  }
  (void)run(store->verify(store, true));
  auto extra = payload(99, 3000);
  immutable::Address a{vorn_storage::hash::hash_slice(extra), {}};
  const auto n = static_cast<uint32_t>(extra.size());
  const immutable::Fragment h{0, n, n};
  if (run(store->put(store, immutable::Partition{}, a, h, immutable::Bytes::copy_from(extra), false))) {
    (void)run(store->flush(store, false));
  }
  return 0;
}
