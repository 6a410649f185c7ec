// The files of an immutable store on disk other than its bucket files, as a
// crash, a damaged disk or another process may leave them: "info", "epoch",
// the level marker and pending level marker of a group, the ".new" buckets
// of a fan-out commit, the pack files. A valid store is written once, before
// the fuzzing engine's fork server starts, and kept in memory; each input
// writes it out, damages one file (or adds one where a crash could have left
// it) and opens the copy, reads every payload back, verifies and heals each
// payload's entries, writes and flushes again.
//
// Input: byte 0 picks the file, byte 1 the damage (0 the rest of the input
// becomes the whole file, 1 the rest damages it, 2 the file is removed).
//
// State across inputs, and why it stays: the library's runtimes (threads) and
// its table of open store directories live for the whole process; every input
// has a folder of its own, so neither carries one input's store into the
// next. The delayed flush each change schedules sleeps for an hour and then
// finds its store gone. The last-access clock is fixed, so the stamps written
// do not depend on when an input runs.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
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
  std::vector<uint8_t> bytes;
};

struct StoreFile {
  fs::path relative;
  std::vector<uint8_t> bytes;
};

// The valid store: what it holds and its files.
struct Template {
  std::vector<Stored> payloads;
  std::vector<StoreFile> files;
  std::vector<fs::path> targets;
};

Template& store_template() {
  static Template t;
  return t;
}

// Four payloads of one group (it fans out) and two of others; the rest of the
// index stays empty, so each input opens a small store.
std::vector<Stored> chosen_payloads() {
  std::vector<Stored> all;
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
    all.push_back({a, std::move(bytes)});
  }
  return all;
}

void put_payload(const immutable::LocalImmutableStore::Shared& store, const Stored& s) {
  const auto n = static_cast<uint32_t>(s.bytes.size());
  const immutable::Fragment h{0, n, n};
  if (!run(store->put(store, immutable::Partition{}, s.address, h, immutable::Bytes::copy_from(s.bytes), false)))
    std::abort();
}

// Writes the valid store below `root`. Runs in a child process: the store
// starts the library's runtime threads, which the fork server must not have.
void write_template_store(const fs::path& root, const std::vector<Stored>& payloads) {
  auto opened = run(immutable::LocalImmutableStore::create_claimed(root, options(), false));
  if (!opened) std::abort();
  auto store = opened->first;
  opened->second.reset();
  for (const auto& s : payloads) put_payload(store, s);
  if (!run(store->flush(store, false))) std::abort();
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

// Every file a damage may hit: those the store wrote outside the group
// folders (not its lock), every file of two groups (the one with the most
// files, fanned out, and one other), and what an interrupted fan-out commit
// leaves in them.
std::vector<fs::path> damage_targets(const std::vector<StoreFile>& written) {
  std::vector<fs::path> files;
  std::map<fs::path, std::vector<fs::path>> groups;
  for (const auto& f : written) {
    const auto& rel = f.relative;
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
}

uint64_t fixed_last_access() { return 1'700'000'000; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Two threads per pool instead of one per processor: fewer threads to
  // start in each forked process and fewer orders in which their work can
  // interleave.
  ::setenv("VORN_MAX_THREADS", "8", 0);
  immutable::set_last_access_clock(fixed_last_access);

  Template& t = store_template();
  t.payloads = chosen_payloads();
  std::string pattern = (fs::temp_directory_path() / "quorrel-fuzz-template-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path root(pattern);
  const pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) {
    write_template_store(root, t.payloads);
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) found.push_back(fs::relative(e.path(), root));
  }
  // In name order, so each input writes the files in the same order.
  std::sort(found.begin(), found.end());
  for (auto& rel : found) t.files.push_back({rel, read_store_file(root / rel)});
  fs::remove_all(root);
  t.targets = damage_targets(t.files);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Template& t = store_template();
  quorrel_fuzz::Input in(data, size);
  const fs::path file = t.targets[in.byte() % t.targets.size()];
  const int how = in.byte() % 3;

  // A fresh folder per input; the one before goes now, after its store has
  // closed its files.
  static int runs = 0;
  static fs::path previous;
  if (!previous.empty()) {
    std::error_code ec;
    fs::remove_all(previous, ec);
  }
  const fs::path root = quorrel_fuzz::scratch_folder() / ("store" + std::to_string(runs++));
  previous = root;
  for (const auto& f : t.files) {
    fs::create_directories((root / f.relative).parent_path());
    write_all(root / f.relative, f.bytes);
  }
  const fs::path target = root / file;
  if (how == 0) {
    auto rest = in.rest();
    fs::create_directories(target.parent_path());
    write_all(target, {rest.begin(), rest.end()});
  } else if (how == 1) {
    auto bytes = read_store_file(target);
    quorrel_fuzz::damage(in, bytes);
    write_all(target, bytes);
  } else {
    fs::remove(target);
  }

  {
    auto opened = run(immutable::LocalImmutableStore::create_claimed(root, options(), false));
    if (!opened) return 0;
    auto store = opened->first;
    // The opening's claim is kept for the whole input, as a command keeps
    // its own: each operation joins it instead of starting a tenure of the
    // lock and reloading the whole index from disk.
    auto claim = std::move(opened->second);
    for (const auto& s : t.payloads) {
      std::vector<uint8_t> out(s.bytes.size());
      (void)run(store->get_into(store, immutable::Partition{}, s.address, std::span<uint8_t>(out)));
    }
    // Each payload's entries are verified and healed, not the whole store:
    // a whole-store check makes a pack folder and file in each of the 253
    // groups that hold nothing, which took most of every input, and reads
    // none of the files a damage hits.
    for (const auto& s : t.payloads) {
      (void)run(store->verify_fragment(s.address, immutable::Partition{}, immutable::StoreMatch::MatchHash, true));
    }
    auto extra = payload(99, 3000);
    immutable::Address a{vorn_storage::hash::hash_slice(extra), {}};
    const auto n = static_cast<uint32_t>(extra.size());
    const immutable::Fragment h{0, n, n};
    if (run(store->put(store, immutable::Partition{}, a, h, immutable::Bytes::copy_from(extra), false))) {
      (void)run(store->flush(store, false));
    }
  }
  // What the store left running in the background (settling its pack
  // files) ends before the next input.
  if (!vorn_base::runtime::core_runtime().block_on(vorn_base::runtime::runtime_flush_guarded())) std::abort();
  return 0;
}
