/*
 * Works out where an installation's diagnostic files lie and reads the tails of log files.
 * diagnostic_log_paths ties the lookups together: it starts with three fixed rows, then adds what
 * two searches below the coding-agent folder find. The rollout search walks dated folders newest
 * first and keeps one best candidate by creation time, while the thread map search ranks files by
 * two numbers in their names. A folder or creation time that cannot be read yields no candidate
 * instead of an error. The creation-time reader, which tests may replace, is process-wide state
 * behind a mutex.
 */
#include "src/core/logging/diagnostic_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <system_error>

#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/logging/test_hooks.h"
#include "src/core/utf8.h"

namespace app_lib::core::logging {
namespace fs = std::filesystem;

namespace {

// Names the folder in which the Blender extension's log is looked up, so it has to match the
// folder that the extension writes to.
constexpr std::string_view kAppName = "Quorrel";

std::string file_name_text(const fs::path& p) { return utf8::path_text(p.filename()); }

// symlink_status looks at the entry itself, so a link to a folder does not count as a folder and
// is passed over.
bool is_dir_entry(const fs::directory_entry& e) {
  std::error_code ec;
  auto st = e.symlink_status(ec);
  return !ec && fs::is_directory(st);
}

bool is_regular_entry(const fs::directory_entry& e) {
  std::error_code ec;
  auto st = e.symlink_status(ec);
  return !ec && fs::is_regular_file(st);
}

// Lists a folder, skipping entries that cannot be read; nothing when the
// folder itself cannot be listed.
std::optional<std::vector<fs::directory_entry>> list(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

// Field order matters: the defaulted comparison goes by sec first and nsec second, so {5, 900}
// comes before {6, 0}.
struct BirthTime {
  std::int64_t sec;
  std::uint32_t nsec;
  auto operator<=>(const BirthTime&) const = default;
};

// Held just while the reader is copied or replaced, not while it runs.
std::mutex g_creation_time_mu;
// guarded by g_creation_time_mu; tests
test_hooks::CreationTimeReader& creation_time_reader_slot() {
  static auto& value = *platform::lifetime::keep_until_exit<test_hooks::CreationTimeReader>();
  return value;
}

// The reader is copied under the lock and called after its release, so a reader that itself
// installs another one does not deadlock.
std::optional<BirthTime> birth_time(const fs::path& p) {
  test_hooks::CreationTimeReader reader;
  {
    std::lock_guard lock(g_creation_time_mu);
    reader = creation_time_reader_slot();
  }
  if (reader) {
    auto t = reader(p);
    if (!t) return std::nullopt;
    const auto since_epoch = t->time_since_epoch();
    // Rounding down keeps the nanosecond part from going negative before the epoch: -0.5 s becomes
    // sec -1 and nsec 500000000. Truncation would give sec 0 and a negative rest, which the
    // unsigned field cannot hold.
    const auto sec = std::chrono::floor<std::chrono::seconds>(since_epoch);
    return BirthTime{sec.count(), static_cast<std::uint32_t>(
                                      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - sec).count())};
  }
  struct statx stx {};
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0) return std::nullopt;
  // statx can succeed without supplying a birth time, as on a file system that keeps none; the
  // mask tells whether the field was filled.
  if (!(stx.stx_mask & STATX_BTIME)) return std::nullopt;
  return BirthTime{stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec};
}

struct Best {
  fs::path path;
  BirthTime created;
};

// A candidate without a creation time is dropped. On equal times the greater path wins, so the
// result does not depend on the order in which the folders list their entries.
void consider(std::optional<Best>& best, const fs::path& candidate) {
  auto t = birth_time(candidate);
  if (!t) return;
  if (!best || *t > best->created || (*t == best->created && best->path < candidate)) best = Best{candidate, *t};
}

// Examines the day folders of one coding-agent home, newest first, stopping
// after the second one that holds rollout records.
void search_sessions(const fs::path& sessions, std::optional<Best>& best) {
  // Counts day folders within this one sessions folder, across months and years. With records on
  // days 03, 02 and 01, the search ends after 02, and 01 is not opened even if it holds a later
  // file.
  int days_with_records = 0;
  for (const auto& y : newest_directories(sessions)) {
    for (const auto& m : newest_directories(y)) {
      for (const auto& d : newest_directories(m)) {
        auto entries = list(d);
        if (!entries) continue;
        bool had_records = false;
        for (const auto& e : *entries) {
          if (!is_regular_entry(e)) continue;
          std::string name = file_name_text(e.path());
          if (!name.starts_with("rollout-") || !name.ends_with(".jsonl")) continue;
          // Set before the creation time is read, so a day whose records have no readable time
          // still uses up one of the two places.
          had_records = true;
          consider(best, e.path());
        }
        if (had_records && ++days_with_records == 2) return;
      }
    }
  }
}

// The whole text must be digits that fit 64 bits: "12a" leaves a rest, "-1" is no unsigned number,
// and a too large value reports an error. Leading zeros are accepted.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

struct ThreadMapOrder {
  std::uint64_t x;
  std::uint64_t y;
};

// Accepts names such as "thread-map.v3.json.corrupt-7-10", which gives x = 7 and y = 10. The
// version is checked for form but plays no part in the order.
std::optional<ThreadMapOrder> parse_thread_map_name(std::string_view name) {
  constexpr std::string_view marker = ".corrupt-";
  std::size_t at = name.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view before = name.substr(0, at);
  std::string_view after = name.substr(at + marker.size());
  constexpr std::string_view head = "thread-map.";
  constexpr std::string_view tail = ".json";
  // The length test stops head and tail from sharing a dot: "thread-map.json" passes both other
  // tests with 15 characters, but 11 + 5 are needed, and the subtraction below would wrap.
  if (!before.starts_with(head) || !before.ends_with(tail) || before.size() < head.size() + tail.size()) {
    return std::nullopt;
  }
  std::string_view version = before.substr(head.size(), before.size() - head.size() - tail.size());
  if (version.size() < 2 || version[0] != 'v') return std::nullopt;
  if (!std::all_of(version.begin() + 1, version.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Splits at the first dash. A further dash lands in the second number and makes it fail to
  // parse.
  std::size_t dash = after.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  ThreadMapOrder o{};
  if (!parse_u64(after.substr(0, dash), o.x) || !parse_u64(after.substr(dash + 1), o.y)) return std::nullopt;
  return o;
}

}  // namespace

void test_hooks::set_creation_time_reader(CreationTimeReader reader) {
  std::lock_guard lock(g_creation_time_mu);
  creation_time_reader_slot() = std::move(reader);
}

std::string version_log_stem(std::string_view version) {
  return version.empty() ? std::string("app") : "app-" + std::string(version);
}

// An error while checking counts as "does not exist", so the lookup moves on and still returns a
// path.
fs::path app_log_path(const fs::path& logs_dir, std::string_view version) {
  fs::path versioned = logs_dir / (version_log_stem(version) + ".log");
  std::error_code ec;
  if (fs::exists(versioned, ec)) return versioned;
  fs::path legacy = logs_dir / "app.log";
  if (fs::exists(legacy, ec)) return legacy;
  return versioned;
}

// diagnostic_log_paths picks these names by position, so their order must stay in step with its
// rows.
std::vector<std::string> diagnostic_log_object_names(std::string_view stem) {
  std::string s(stem);
  return {s + ".log", s + ".openai-sdk.log", s + ".blender-extension.log"};
}

std::vector<std::string> storage_log_object_keys(std::string_view email, const std::vector<std::string>& names) {
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const auto& n : names) {
    std::string k(kStorageLogBucket);
    k += '/';
    k += email;
    k += '/';
    k += n;
    keys.push_back(std::move(k));
  }
  return keys;
}

std::optional<TailRead> read_tail_with_truncation(const fs::path& path, std::uint64_t limit) {
  // A FIFO or a device at the name has no tail: reading one could wait for ever.
  auto opened = platform::facts::open_regular_file(path);
  if (!opened) return std::nullopt;
  const int fd = opened->fd.get();
  const std::uint64_t size = opened->size;
  // With size 6 and limit 3 reading starts at byte 3. Comparing first keeps the unsigned
  // subtraction from wrapping when the file is shorter than the limit.
  std::uint64_t start = size > limit ? size - limit : 0;
  if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return std::nullopt;
  std::string buf;
  buf.reserve(size - start);
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal may interrupt the read before any data arrives; that is no failure, so it is
      // tried again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  TailRead r;
  // The cut goes by bytes and can split a character, which leaves invalid UTF-8 at the front even
  // when the file itself is valid.
  r.text = utf8::valid(buf) ? std::move(buf) : utf8::lossy(buf);
  r.truncated = size > limit;
  return r;
}

std::optional<std::string> read_tail(const fs::path& path, std::uint64_t limit) {
  auto r = read_tail_with_truncation(path, limit);
  if (!r) return std::nullopt;
  return std::move(r->text);
}

std::vector<fs::path> newest_directories(const fs::path& dir) {
  std::vector<fs::path> out;
  auto entries = list(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (is_dir_entry(e)) out.push_back(e.path());
  }
  // Names compare as text, which matches date order just while they have equal width: "10"
  // precedes "02", but "9" would precede "10".
  std::stable_sort(out.begin(), out.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().native() > b.filename().native(); });
  return out;
}

std::optional<fs::path> newest_rollout_path(const fs::path& rarur_dir) {
  auto homes = list(rarur_dir);
  if (!homes) return std::nullopt;
  // Shared by the searches of all homes, so the winner is the newest across them, while the limit
  // of two days applies to each sessions folder separately.
  std::optional<Best> best;
  for (const auto& a : *homes) {
    if (!is_dir_entry(a)) continue;
    auto inner = list(a.path());
    if (!inner) continue;
    for (const auto& b : *inner) {
      if (!is_dir_entry(b)) continue;
      search_sessions(b.path() / "sessions", best);
    }
  }
  if (!best) return std::nullopt;
  return best->path;
}

std::optional<fs::path> newest_quarantined_thread_map_path(const fs::path& rarur_dir) {
  auto entries = list(rarur_dir);
  if (!entries) return std::nullopt;
  std::optional<std::pair<ThreadMapOrder, fs::path>> best;
  for (const auto& e : *entries) {
    if (!is_regular_entry(e)) continue;
    auto order = parse_thread_map_name(file_name_text(e.path()));
    if (!order) continue;
    // Orders by x, then y, then path; the path settles equal numbers, for instance in files that
    // differ in version alone.
    auto key = [](const ThreadMapOrder& o, const fs::path& p) { return std::tie(o.x, o.y, p); };
    if (!best || key(best->first, best->second) < key(*order, e.path())) best.emplace(*order, e.path());
  }
  if (!best) return std::nullopt;
  return best->second;
}

std::vector<DiagnosticFile> diagnostic_log_paths(const fs::path& data_dir, std::string_view version) {
  std::string stem = version_log_stem(version);
  fs::path logs = data_dir / "logs";
  auto names = diagnostic_log_object_names(stem);
  // The Blender extension writes its log into the per-user log folder of the
  // application (the XDG state folder here). Without a home folder that folder
  // would lie in the shared temporary folder, where any account may put a file.
  fs::path blender_log = platform::facts::known_log_dir(kAppName).value_or(logs) / "blender-extension.log";
  // These rows are added without asking whether the files exist, so a caller must expect paths
  // with nothing there. The name keeps the given version even when the path is the legacy log.
  std::vector<DiagnosticFile> files{
      {names[0], app_log_path(logs, version), DiagnosticFileKind::AppLog},
      {names[1], logs / "openai-sdk.log", DiagnosticFileKind::ComponentLog},
      {names[2], blender_log, DiagnosticFileKind::ComponentLog},
  };
  fs::path rarur = data_dir / std::string(kRarurAppServerDir);
  std::string v(version);
  if (auto rollout = newest_rollout_path(rarur)) {
    files.push_back({v + ".rarur-rollout.jsonl", *rollout, DiagnosticFileKind::RarurRollout});
  }
  if (auto map = newest_quarantined_thread_map_path(rarur)) {
    files.push_back({v + ".thread-map-corrupt.json", *map, DiagnosticFileKind::CorruptThreadMap});
  }
  return files;
}

}  // namespace app_lib::core::logging
