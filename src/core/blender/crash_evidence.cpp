/*
 * Collects what Blender and macOS left on disk about a crash and folds it into one CrashEvidence.
 * collect() waits a moment, then looks for the newest Blender crash text, the newest crash report
 * and the newest jetsam report since shortly before the exit; each is read with a size cap, parsed
 * into a plain struct and merged by its add_ function. The order of the merges matters, because a
 * tag and the record kind keep the first value they get, so Blender's own file takes precedence. A
 * source that is absent or cannot be read or parsed adds nothing, and the others still count.
 */
#include "src/core/blender/crash_evidence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "platform/async/time.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log.h"
#include "src/core/logging/redact.h"
#include "src/core/runtime.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"

namespace app_lib::core::blender::crash_evidence {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Counted in UTF-8 characters, not bytes; see truncate().
constexpr std::size_t kSymbolChars = 80;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at runs of blanks and yields no empty words. The views point into the line, so they are
// valid only as long as the text behind it.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// An empty word is not a number; without that check all_of() would say yes to it.
bool all_digits(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

WallTime to_wall(const struct statx_timestamp& ts) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                 std::chrono::nanoseconds(ts.tv_nsec)));
}

// A regular file owned by this user, judged on the entry itself.
bool own_regular_file(const struct statx& sx) { return (sx.stx_mode & S_IFMT) == S_IFREG && sx.stx_uid == ::geteuid(); }

std::optional<std::string> text_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a non-negative integer counts. A negative number, a fraction such as 3.0 or a number in
// quotes gives nullopt and is never converted.
std::optional<std::uint64_t> unsigned_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Returns a JSON null instead of failing, so lookups can be nested, as in member(member(body,
// "a"), "b"). The null is static because a reference is returned; in the other case the reference
// points into the object, which must outlive it.
const json& member(const json& object, const char* key) {
  static auto& null_value = *platform::lifetime::keep_until_exit<const json>();
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// A missing value is written as an explicit null, so the key stays visible in the report.
ordered_json opt_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
ordered_json opt_number(const std::optional<std::uint64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

std::uint64_t pages_to_mb(std::uint64_t pages, std::uint64_t page_size) {
  // 128-bit product: a hostile page count must not wrap.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(pages) * page_size;
  // The shift divides by 1048576 and rounds down: 65536 pages of 16384 bytes are 1073741824 bytes,
  // which gives 1024.
  const unsigned __int128 mb = bytes >> 20;
  return mb > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(mb);
}

// The first variable that is set wins, even if it is empty.
std::string home_from_environment() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (v != nullptr) return v;
  }
  return {};
}

// Only the newest match is tried. If it cannot be read or parsed, the answer is nullopt and no
// older report takes its place.
std::optional<json> read_report(const std::vector<fs::path>& folders, WallTime since,
                                const std::function<bool(std::string_view)>& test) {
  auto path = newest_matching(folders, since, test);
  if (!path) return std::nullopt;
  auto text = read_capped(*path);
  if (!text) return std::nullopt;
  return ips_body(*text);
}

}  // namespace

// The first value for a key stays. This lets the add_ functions run one after another without a
// later source replacing what an earlier one found; extra() below does the opposite and
// overwrites.
void CrashEvidence::tag(const std::string& key, ordered_json value) {
  if (!tags.contains(key)) tags[key] = std::move(value);
}

void CrashEvidence::top_frame(const std::vector<std::string>& frames) {
  if (!frames.empty()) tag("crash_top_frame", frames.front());
}

void CrashEvidence::extra(const std::string& key, ordered_json value) { extras[key] = std::move(value); }

Places Places::system() {
  Places p;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec || temp.empty()) temp = "/tmp";
  p.crash_text_folders.push_back(temp);
  // Avoids searching the same folder twice. Paths are compared as written, so "/tmp" and "/tmp/"
  // have to be ruled out separately.
  if (fs::path("/tmp") != temp && fs::path("/tmp/") != temp) p.crash_text_folders.push_back("/tmp");
  if (const char* home = std::getenv("HOME")) {
    p.report_folders.push_back(fs::path(home) / "Library/Logs/DiagnosticReports");
  }
  p.report_folders.push_back("/Library/Logs/DiagnosticReports");
  p.home = home_from_environment();
  return p;
}

// Reads at most the first kReadCap bytes of a regular file that belongs to this user. O_NONBLOCK
// keeps the open from hanging on a named pipe, which has no size and may have no writer.
std::optional<std::string> read_capped(const fs::path& path) {
  // O_NOFOLLOW: a link planted in a shared folder is never followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The check is made on the open descriptor, so it speaks of the very file that is read next,
  // even if the name has meanwhile been given to another one.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  bytes.resize(kReadCap);
  std::size_t got = 0;
  bool failed = false;
  // read() may return fewer bytes than asked for, so it is repeated until the end of the file or
  // the cap. An interrupted call is tried again; any other error throws away what was read so far.
  while (got < kReadCap) {
    const ssize_t n = ::read(fd, bytes.data() + got, kReadCap - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  bytes.resize(got);
  // The file may hold bytes that are not UTF-8, and the cap can cut a character in half; the
  // callers need valid text for the JSON they build.
  return utf8::lossy(bytes);
}

// Moves one whole character at a time: after the first byte it skips the bytes of the form
// 10xxxxxx that continue it. A name of 100 two-byte letters is cut to 80 letters, or 160 bytes,
// and never in the middle of one.
std::string truncate(std::string_view text) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < kSymbolChars) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

std::optional<WallTime> creation_time(const fs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return std::nullopt;
  }
  // Not every file system records a birth time, so the mask is checked before the field is used,
  // and the modification time stands in for it.
  if (sx.stx_mask & STATX_BTIME) return to_wall(sx.stx_btime);
  if (sx.stx_mask & STATX_MTIME) return to_wall(sx.stx_mtime);
  return std::nullopt;
}

// Looks only at the direct entries of each folder. Folders that cannot be opened and files that
// vanish between listing and statx() are skipped. Links are judged as links, so they fail the test
// for a regular file.
std::optional<fs::path> newest_matching(const std::vector<fs::path>& folders, WallTime since,
                                        const std::function<bool(std::string_view)>& name_test) {
  std::optional<std::pair<WallTime, fs::path>> best;
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      const std::string name = p.filename().native();
      if (!utf8::valid(name) || !name_test(name)) continue;
      struct statx sx {};
      if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) continue;
      if (!own_regular_file(sx)) continue;
      std::optional<WallTime> created;
      if (sx.stx_mask & STATX_BTIME) {
        created = to_wall(sx.stx_btime);
      } else if (sx.stx_mask & STATX_MTIME) {
        created = to_wall(sx.stx_mtime);
      }
      // A file created exactly at `since` still counts. On equal times the entry seen later wins,
      // which also favours folders further down the list.
      if (!created || *created < since) continue;
      if (!best || *created >= best->first) best = std::pair{*created, p};
    }
  }
  if (!best) return std::nullopt;
  return best->second;
}

// Turns one backtrace line into "module symbol". For "3 Blender 0x00000001 WM_main + 52" the
// leading index is dropped, Blender becomes the module, the address and the plus sign are skipped,
// and the number 52 ends the symbol, leaving "Blender WM_main". A word with a slash or backslash
// ends it too, so source paths stay out of the result.
std::optional<std::string> native_frame(std::string_view line) {
  auto w = words(line);
  std::size_t i = 0;
  if (i < w.size() && all_digits(w[i])) ++i;
  if (i >= w.size()) return std::nullopt;
  const std::string_view module = w[i++];
  std::vector<std::string_view> taken;
  for (; i < w.size(); ++i) {
    std::string_view word = w[i];
    std::string_view bare = word;
    while (!bare.empty() && bare.front() == ':') bare.remove_prefix(1);
    if (word == "+" || word == ":" || bare.starts_with("0x")) continue;
    if (all_digits(word) || word.find('/') != std::string_view::npos || word.find('\\') != std::string_view::npos)
      break;
    taken.push_back(word);
  }
  // A line that starts with a bare address names no module, and a line without a symbol says
  // nothing useful; neither becomes a frame.
  if (module.starts_with("0x") || taken.empty()) return std::nullopt;
  std::string joined;
  for (auto t : taken) {
    if (!joined.empty()) joined += ' ';
    joined += t;
  }
  return std::string(module) + " " + truncate(joined);
}

// Goes through the text line by line and remembers which section the last "#" heading opened.
// Frames and the exception code are taken only from the native backtrace, and "File " lines are
// counted only in the Python one.
CrashFileFacts parse_crash_text(std::string_view text) {
  enum class Section { none, native, python } section = Section::none;
  CrashFileFacts f;
  std::vector<std::string> frames;
  std::size_t pos = 0;
  // After the last line pos is set to size + 1, which ends the loop; with "<=" a last line without
  // a newline is still handled.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.starts_with("#")) {
      std::string_view rest = trim(line.substr(1));
      if (rest.starts_with("Blender ")) {
        std::string_view v = rest.substr(8);
        // "# Blender 4.2.1, Commit date" gives "4.2.1". Without a comma find() returns npos and
        // the whole rest is kept.
        v = v.substr(0, v.find(','));
        f.blender_version = std::string(trim(v));
        section = Section::none;
      } else if (rest == "backtrace") {
        section = Section::native;
      } else if (rest == "Python backtrace") {
        section = Section::python;
      } else {
        section = Section::none;
      }
      continue;
    }
    // Tested before the sections, so logged operators are counted wherever they stand in the file.
    if (line.ends_with("# Operator")) {
      ++f.operators;
      continue;
    }
    if (section == Section::python) {
      if (line.starts_with("File ")) ++f.python_frames;
    } else if (section == Section::native) {
      if (line.starts_with("Threads")) {
        // What follows is about other threads, whose frames must not be mixed with those of the
        // crash.
        section = Section::none;
      } else if (line.starts_with("ExceptionCode")) {
        std::string_view rest = line.substr(std::string_view("ExceptionCode").size());
        while (!rest.empty() && (blank(rest.front()) || rest.front() == ':')) rest.remove_prefix(1);
        f.signal = std::string(trim(rest));
      } else if (line.find("0x") != std::string_view::npos && line.find(" : ") == std::string_view::npos) {
        if (auto frame = native_frame(line)) frames.push_back(std::move(*frame));
      }
    }
  }
  // The backtrace is taken inside the signal handler, so its first frames describe the handler,
  // not the crash. The search runs from the end to find the last handler frame: with
  // sig_handle_crash at 1 and _sigtramp at 2, the list starts at 3. If neither name occurs, it
  // starts at 0.
  std::size_t first = 0;
  for (std::size_t i = frames.size(); i-- > 0;) {
    if (frames[i].find("_sigtramp") != std::string::npos || frames[i].find("sig_handle_crash") != std::string::npos) {
      first = i + 1;
      break;
    }
  }
  for (std::size_t i = first; i < frames.size() && f.frames.size() < kMostFrames; ++i) f.frames.push_back(frames[i]);
  return f;
}

// The file is two JSON documents: a header on the first line and the report itself after it. Text
// without a newline has no report.
std::optional<json> ips_body(std::string_view text) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  auto body = strict_json::parse(text.substr(nl + 1));
  if (!body) return std::nullopt;
  return std::move(*body);
}

IpsCrash parse_ips_crash(const json& body) {
  IpsCrash c;
  std::vector<std::string> images;
  if (const json& used = member(body, "usedImages"); used.is_array()) {
    // A nameless image still gets an entry, because frames refer to images by position and a gap
    // would shift all that follow.
    for (const auto& image : used) images.push_back(text_member(image, "name").value_or("?"));
  }
  // Without a faultingThread the first thread is taken. The index comes from the file, so it is
  // checked against the list before use, as imageIndex is below.
  const std::uint64_t n = unsigned_member(body, "faultingThread").value_or(0);
  if (const json& threads = member(body, "threads"); threads.is_array() && n < threads.size()) {
    if (const json& frames = member(threads[n], "frames"); frames.is_array()) {
      for (std::size_t i = 0; i < frames.size() && i < kMostFrames; ++i) {
        const json& frame = frames[i];
        auto index = unsigned_member(frame, "imageIndex");
        std::string image = index && *index < images.size() ? images[*index] : "?";
        c.frames.push_back(image + " " + truncate(text_member(frame, "symbol").value_or("?")));
      }
    }
  }
  const json& exception = member(body, "exception");
  c.exception_type = text_member(exception, "type");
  c.signal = text_member(exception, "signal");
  c.termination = text_member(member(body, "termination"), "indicator");
  return c;
}

std::optional<Jetsam> parse_jetsam(const json& body) {
  const std::uint64_t page_size = unsigned_member(member(body, "memoryStatus"), "pageSize").value_or(16384);
  const json& processes = member(body, "processes");
  // Without a process list there is nothing to judge, so the whole report is dropped rather than
  // returned half empty.
  if (!processes.is_array()) return std::nullopt;
  Jetsam j;
  j.largest_process = text_member(body, "largestProcess");
  j.blender_largest = j.largest_process == "Blender";
  const json* blender = nullptr;
  for (const auto& p : processes) {
    // The first entry named Blender is used. The pointer refers into the body, which outlives this
    // function's use of it.
    if (!blender && text_member(p, "name") == "Blender") blender = &p;
    // The mere presence of "reason" marks a process as killed, whatever its value.
    if (p.is_object() && p.contains("reason")) ++j.processes_killed;
  }
  if (blender) {
    if (auto r = unsigned_member(*blender, "rpages")) j.blender_resident_mb = pages_to_mb(*r, page_size);
    if (auto m = unsigned_member(*blender, "lifetimeMax")) j.blender_lifetime_max_mb = pages_to_mb(*m, page_size);
    j.blender_reason = text_member(*blender, "reason");
  }
  return j;
}

void add_crash_text(CrashEvidence& e, std::string_view text, std::string_view home) {
  const CrashFileFacts f = parse_crash_text(text);
  if (!e.record_kind) e.record_kind = "blender_crash_file";
  if (f.blender_version) e.tag("crash_blender_version", *f.blender_version);
  if (f.signal) e.tag("crash_signal", *f.signal);
  e.top_frame(f.frames);
  e.extra("crash_frames", f.frames);
  e.extra("crash_python_frames", f.python_frames);
  e.extra("crash_operators_logged", f.operators);
  // Only the redacted end of the text is logged; the byte count in the message is that of the text
  // as read.
  std::string tail = logging::redact::redacted_utf8_tail(text, kLoggedTail).value_or("");
  // A very short home such as "/" would match all over the text, so it is not replaced. Otherwise
  // "/home/u/a.blend" becomes "~/a.blend", and the search goes on behind the tilde.
  if (home.size() > 3) {
    for (std::size_t at = tail.find(home); at != std::string::npos; at = tail.find(home, at + 1)) {
      tail.replace(at, home.size(), "~");
    }
  }
  log::warn(kLogTarget, "[blender-crash] crash file follows ({} bytes):\n{}", text.size(), tail);
}

void add_ips_crash(CrashEvidence& e, const IpsCrash& c) {
  if (!e.record_kind) e.record_kind = "macos_crash_report";
  // Has no effect when the crash text already supplied a signal.
  if (c.signal) e.tag("crash_signal", *c.signal);
  if (c.exception_type) e.tag("macos_exception_type", *c.exception_type);
  e.top_frame(c.frames);
  e.extra("macos_termination", opt_text(c.termination));
  e.extra("macos_crash_frames", c.frames);
}

void add_jetsam(CrashEvidence& e, const Jetsam& j) {
  // A jetsam report may be about other processes, so it becomes the record kind only if it gives a
  // reason for Blender itself and no crash file was found. The tags and extras are added either
  // way.
  if (j.blender_reason && !e.record_kind) e.record_kind = "macos_jetsam";
  e.tag("jetsam_seen", true);
  e.tag("jetsam_blender_largest", j.blender_largest);
  ordered_json object = ordered_json::object();
  object["largest_process"] = opt_text(j.largest_process);
  object["blender_largest"] = j.blender_largest;
  object["blender_resident_mb"] = opt_number(j.blender_resident_mb);
  object["blender_lifetime_max_mb"] = opt_number(j.blender_lifetime_max_mb);
  object["blender_killed_reason"] = opt_text(j.blender_reason);
  object["processes_killed"] = j.processes_killed;
  e.extra("jetsam", std::move(object));
}

CrashEvidence collect(WallTime exit_time, const Places& places) {
  // Blender and the system write their files a moment after the process is gone.
  // A wait cut short (the runtime stopping) only means looking earlier.
  (void)async_runtime().block_on(platform::async::sleep(kEvidenceWait));
  // Starts a little before the exit, since a crash file can be older than the moment the exit was
  // noticed. The test keeps an exit time close to the epoch from becoming negative.
  const WallTime since = exit_time.time_since_epoch() >= kWindowBefore ? exit_time - kWindowBefore : exit_time;
  CrashEvidence e;
  if (auto path = newest_matching(places.crash_text_folders, since,
                                  [](std::string_view n) { return n.ends_with(".crash.txt"); })) {
    if (auto text = read_capped(*path)) add_crash_text(e, *text, places.home);
  }
  if (auto body = read_report(places.report_folders, since,
                              [](std::string_view n) { return n.starts_with("Blender") && n.ends_with(".ips"); })) {
    add_ips_crash(e, parse_ips_crash(*body));
  }
  if (auto body =
          read_report(places.report_folders, since, [](std::string_view n) { return n.starts_with("JetsamEvent"); })) {
    if (auto jetsam = parse_jetsam(*body)) add_jetsam(e, *jetsam);
  }
  // Has to come last: the tag keeps its first value, so setting it earlier would fix "none" before
  // the sources had been read.
  e.tag("crash_record", e.record_kind.value_or("none"));
  return e;
}

}  // namespace app_lib::core::blender::crash_evidence
