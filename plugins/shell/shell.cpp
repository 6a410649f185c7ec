/*
 * Runs programs and opens links for web pages, after checking the program or link against a
 * configured scope. A run request becomes a child specification in prepare_call; start then gives
 * the child two reader threads and a waiter that feed a one-slot event stream. The execute command
 * gathers that stream into one answer, while spawn puts the child in a table shared by the
 * handlers and lets forward pass its events to the page. stdin_write and kill find children
 * through that table, and the exit handler ends those still in it. Links take a separate path:
 * setup compiles one pattern, which open tests before starting an opener.
 */
#include "plugins/shell/shell.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <latch>
#include <mutex>
#include <thread>

// Must stand before pcre2.h is included: the header uses it to map the generic pcre2_ names to the
// 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "platform/desktop/process.h"
#include "platform/facts/child_environment.h"
#include "platform/facts/child_process.h"
#include "platform/facts/crash_groups.h"
#include "platform/json/strict_json.h"
#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/web_encoding.h"

namespace plugins::shell {

namespace {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
namespace facts = platform::facts;
using nlohmann::json;

constexpr std::size_t kReadBuffer = 8192;
// Pause between two attempts to hand the same event to a page whose channel did not take it.
constexpr std::chrono::milliseconds kRetryDelivery{15};
constexpr std::string_view kArgsVariant = "data did not match any variant of untagged enum ShellAllowedArgs";
// The names that preserveEnv may carry over when the environment is cleared; another name in that
// option is passed over without an error.
constexpr const char* kAllowList[] = {"PATH", "PATHEXT", "SYSTEMROOT", "COMSPEC", "TEMP",
                                      "TMP",  "TMPDIR",  "LANG",       "LC_ALL"};

// The number is kept beside the text, so ENOENT reads "No such file or directory (os error 2)".
std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Returns null and fills error on failure; on success error is left untouched. The deleter given
// to the shared pointer frees the pattern with its last copy, so scope entries can be copied
// freely while sharing one compiled pattern.
std::shared_ptr<void> compile(const std::string& source, std::string& error) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  // DOLLAR_ENDONLY makes $ match at the very end alone; without it "^abc$" would also accept "abc"
  // followed by a line feed. UCP lets \w and \d follow Unicode properties instead of ASCII.
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &code, &offset, nullptr);
  if (re == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof buf);
    error = fmt::format("invalid regex {}: {}", source, reinterpret_cast<const char*>(buf));
    return nullptr;
  }
  return std::shared_ptr<void>(re, [](void* p) { pcre2_code_free(static_cast<pcre2_code*>(p)); });
}

// Searches anywhere in the value, so a pattern has to bring its own anchors: "a" matches "cat".
// The code must not be null.
bool matches(const std::shared_ptr<void>& code, const std::string& value) {
  auto* re = static_cast<pcre2_code*>(code.get());
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(value.data()), value.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  // Negative results cover errors as well as a plain mismatch, for example a value that is not
  // valid UTF-8 or a match limit reached. Callers therefore refuse in those cases too.
  return rc >= 0;
}

// ---------------------------------------------------------------------------
// Output encoding.

struct Encoding {
  // named below has a meaning only when kind is named; a missing label leaves strict_utf8.
  enum class Kind { strict_utf8, raw, named } kind = Kind::strict_utf8;
  platform::text::WebEncoding named{};
};

std::expected<Encoding, std::string> resolve_encoding(const std::optional<std::string>& label) {
  if (!label) return Encoding{};
  // Compared exactly and before the label lookup, so "raw" is taken here and "RAW" goes on to the
  // lookup.
  if (*label == "raw") return Encoding{.kind = Encoding::Kind::raw, .named = {}};
  auto found = platform::text::encoding_for_label(*label);
  if (!found) return std::unexpected(fmt::format("unknown encoding {}", *label));
  return Encoding{.kind = Encoding::Kind::named, .named = *found};
}

// Returns the error text for the first sequence that fails, or nothing. The index is where that
// sequence starts: the bytes 'a' 0xFF report index 1.
std::optional<std::string> utf8_error(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The sequence length comes from the lead byte's top bits: 110 gives 2, 1110 gives 3, 11110
    // gives 4. A stray continuation byte such as 0x80 gives 0, which counts as a failure.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test comes before the continuation bytes are read, so a sequence cut off by the
    // end of the text fails without reading past it.
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n > 1) {
      icu::UnicodeString probe = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data() + i, static_cast<int32_t>(n)));
      ok = probe.length() > 0 && probe.char32At(0) != 0xFFFD;
    }
    if (!ok) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    i += n;
  }
  return std::nullopt;
}

// A Buffer: text or an array of bytes; the strict form's error text otherwise.
std::expected<json, std::string> to_buffer(std::string_view bytes, const Encoding& enc) {
  switch (enc.kind) {
    case Encoding::Kind::raw: {
      json arr = json::array();
      // Going through unsigned char puts 0xFF into the array as 255; a plain char could make it
      // -1.
      for (unsigned char c : bytes) arr.push_back(c);
      return arr;
    }
    case Encoding::Kind::strict_utf8: {
      if (auto e = utf8_error(bytes)) return std::unexpected(*e);
      return json(std::string(bytes));
    }
    case Encoding::Kind::named: {
      std::string_view rest = bytes;
      const std::string_view name = enc.named.name;
      // A byte order mark is dropped only when it belongs to the chosen encoding and stands at the
      // start of the bytes passed in. In a spawned child's output that means the start of one
      // event, not of the whole stream.
      if (name == "UTF-8" && rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
      if (name == "UTF-16LE" && rest.starts_with("\xFF\xFE")) rest.remove_prefix(2);
      if (name == "UTF-16BE" && rest.starts_with("\xFE\xFF")) rest.remove_prefix(2);
      return json(platform::text::decode(rest, enc.named));
    }
  }
  return json(nullptr);
}

// ---------------------------------------------------------------------------
// The child runner: three plain threads per child and an event stream with
// room for one event.

struct Event {
  // bytes carries output for Stdout and Stderr and the message for Error; code and signal are
  // filled for Terminated.
  enum class Kind { Stderr, Stdout, Error, Terminated } kind;
  std::string bytes;
  std::optional<int> code, signal;
};

// Hands events from several senders to one receiver. With room for a single event a slow receiver
// holds up the reader threads, the pipes fill, and the child itself blocks on writing, so output
// cannot pile up in memory.
class EventStream {
 public:
  // The count must equal the number of threads that will call sender_done; with one call too few,
  // recv would wait for ever after the last event.
  explicit EventStream(int senders) : senders_(senders) {}
  // Blocks while an event waits; false once the receiver is gone.
  bool send(Event e) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_ || receiver_gone_; });
    // Tested after the wait even when the slot is free, so nothing is stored that nobody will
    // fetch.
    if (receiver_gone_) return false;
    slot_ = std::move(e);
    // Senders and the receiver wait on the same condition variable. Waking just one thread could
    // pick another sender, which would go back to sleep while the receiver is never told.
    cv_.notify_all();
    return true;
  }
  // Called once by a sender after its last send. The notification lets a recv that waits on an
  // empty slot see that the count reached zero.
  void sender_done() {
    std::lock_guard lock(mu_);
    --senders_;
    cv_.notify_all();
  }
  // None when every sender is gone and nothing waits.
  std::optional<Event> recv() {
    std::unique_lock lock(mu_);
    // A filled slot satisfies the wait even when no sender is left, and is looked at first below,
    // so the last event is still delivered before the end is reported.
    cv_.wait(lock, [&] { return slot_ || senders_ == 0; });
    if (!slot_) return std::nullopt;
    auto e = std::move(slot_);
    // Moving out of an optional leaves it engaged. Without the reset the slot would still look
    // full and the senders would stay blocked.
    slot_.reset();
    cv_.notify_all();
    return e;
  }
  // Releases senders that are blocked on a full slot; their send then returns false, and so does
  // each later one.
  void close_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Event> slot_;   // guarded by mu_
  int senders_;                 // guarded by mu_
  bool receiver_gone_ = false;  // guarded by mu_
};

// The shared child handle: pid, the pidfd that holds it, and whether the
// waiter has reaped it.
struct ChildHandle {
  // Shared by the waiter thread and by whoever wants to signal the child. Signalling holds mu from
  // the check of reaped through the system call.
  std::uint32_t pid = 0;
  facts::UniqueFd pidfd;
  std::mutex mu;
  bool reaped = false;  // guarded by mu
};

// The writes to one child's standard input, in call order, on at most one
// thread at a time that lives while writes wait. A child that does not read
// blocks that thread only: never the delivering thread, the child table or a
// kill, and a page that keeps writing adds to the queue, not to the threads.
class StdinWriter {
 public:
  // Returns without waiting for the write; the resolver is answered later by the draining thread.
  // Adding to the queue and testing running happen under one lock, so the entry is seen either by
  // the thread already draining or by the one started here.
  void write(const std::shared_ptr<facts::UniqueFd>& fd, std::string bytes, desktop::Resolver resolver) {
    std::lock_guard lock(state_->mu);
    state_->queue.push_back(Pending{fd, std::move(bytes), std::move(resolver)});
    if (state_->running) return;
    state_->running = true;
    // The thread gets its own reference to the state, so queued writes are finished even when the
    // writer is destroyed together with its child entry.
    std::thread(run, state_).detach();
  }

 private:
  // Holds its own reference to the descriptor, which keeps that object alive until the write is
  // done, even if the child has left the table by then.
  struct Pending {
    std::shared_ptr<facts::UniqueFd> fd;
    std::string bytes;
    desktop::Resolver resolver;
  };
  struct State {
    std::mutex mu;
    std::deque<Pending> queue;  // guarded by mu
    bool running = false;       // guarded by mu: a thread drains the queue
  };
  static void run(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mu);
    while (!state->queue.empty()) {
      Pending next = std::move(state->queue.front());
      state->queue.pop_front();
      // The lock is off during the write and the answer, so a child that does not read cannot
      // block callers of write.
      lock.unlock();
      // A child that is gone, or has closed its input, fails the write
      // instead of ending the application.
      auto written = facts::write_all(next.fd->get(), next.bytes);
      if (written) {
        next.resolver.resolve(nullptr);
      } else {
        next.resolver.reject(os_text(written.error()));
      }
      lock.lock();
    }
    // Cleared under the same lock that just found the queue empty. If the lock were released in
    // between, a write could be queued, see a running thread, start none, and wait until a later
    // write came along.
    state->running = false;
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The table and the forwarding thread both hold references, so kill can take the entry out of the
// table while events are still being passed on.
struct CommandChild {
  std::shared_ptr<ChildHandle> handle;
  std::shared_ptr<facts::UniqueFd> stdin_fd;
  StdinWriter writer;
};

// How a child's output is read: in raw chunks, or in lines cut as bytes or
// as UTF-8 text; and who hears, once per child, that a line was too long.
struct OutputMode {
  // When raw is set, cut has no effect: chunks go out as they were read.
  bool raw = false;
  LineCut cut = LineCut::bytes;
};
struct LongLineWarning {
  std::function<void(std::string_view message)> warn;
  std::uint32_t pid = 0;
  // Both reader threads share this flag, so a child with overlong lines on stdout and stderr still
  // gives one warning.
  std::atomic<bool> given{false};
};

// Body of a reader thread, run once for stdout and once for stderr. It sends what it reads, then
// signs off from the stream, and last counts down the latch that the waiter needs before it
// reports the end.
void read_pipe(facts::UniqueFd fd, OutputMode mode, Event::Kind kind, const std::shared_ptr<EventStream>& stream,
               const std::shared_ptr<std::latch>& readers_done, const std::shared_ptr<LongLineWarning>& long_line) {
  const bool raw = mode.raw;
  char buf[kReadBuffer];
  LineSplitter lines(mode.cut);
  auto warn_once = [&] {
    // The exchange comes last on purpose: the flag is used up only when a line was really cut and
    // there is someone to tell.
    if (!lines.cut_a_line() || !long_line->warn || long_line->given.exchange(true)) return;
    long_line->warn(fmt::format("child {} wrote a line longer than {} bytes: it is delivered as several lines",
                                long_line->pid, kMaxLineBytes));
  };
  // Once a send reports the receiver gone, sending stops but reading goes on to the end of the
  // pipe. Otherwise a child that keeps writing would block on a full pipe, or be hit by SIGPIPE
  // once this end closed.
  bool receiver = true;
  auto emit = [&](std::string bytes) {
    if (receiver) receiver = stream->send(Event{kind, std::move(bytes), {}, {}});
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal interrupted the read before data arrived; this is no error and the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (receiver) stream->send(Event{Event::Kind::Error, os_text(errno), {}, {}});
      break;
    }
    // End of file comes when the last write end is closed. A process started by the child that
    // inherited the pipe can thus keep this loop running after the child itself has exited.
    if (n == 0) break;
    if (raw) {
      emit(std::string(buf, static_cast<std::size_t>(n)));
      continue;
    }
    // One read may complete several lines or none; an unfinished line stays in the splitter for
    // the next read.
    for (auto& l : lines.feed(std::string_view(buf, static_cast<std::size_t>(n)))) emit(std::move(l));
    warn_once();
  }
  // Delivers a last line without a terminator, also after a read error. In raw mode the splitter
  // was never fed and gives nothing.
  if (auto rest = lines.finish()) emit(std::move(*rest));
  stream->sender_done();
  readers_done->count_down();
}

// Starts the child and its three detached threads, which share the stream and the handle and need
// nothing from the caller to stay alive. The caller must call recv until it returns nothing, or
// call close_receiver; otherwise the senders stay blocked on the single slot.
std::expected<std::pair<std::shared_ptr<EventStream>, std::shared_ptr<CommandChild>>, std::string> start(
    const facts::ChildSpec& spec, OutputMode mode, std::function<void(std::string_view)> warn = {}) {
  auto started = facts::start_child(spec);
  if (!started) return std::unexpected(started.error());
  auto handle = std::make_shared<ChildHandle>();
  handle->pid = started->pid;
  handle->pidfd = std::move(started->pidfd);
  // A crash or a quit from the terminal skips the exit steps that end the
  // group; the crash pass ends it instead.
  const std::optional<int> crash_slot = facts::crash_groups::hold(static_cast<pid_t>(handle->pid), handle->pidfd.get());
  // Three senders are the two readers and the waiter; the latch below counts the two readers
  // alone, since the waiter is the one that waits on it.
  auto stream = std::make_shared<EventStream>(3);
  auto readers_done = std::make_shared<std::latch>(2);
  auto long_line = std::make_shared<LongLineWarning>();
  long_line->warn = std::move(warn);
  long_line->pid = started->pid;
  std::thread(read_pipe, std::move(started->stdout_fd), mode, Event::Kind::Stdout, stream, readers_done, long_line)
      .detach();
  std::thread(read_pipe, std::move(started->stderr_fd), mode, Event::Kind::Stderr, stream, readers_done, long_line)
      .detach();
  // The waiter marks the child as reaped as soon as its exit is known, and only then waits for the
  // readers. A later kill thus finds the flag set even while output is still being delivered.
  std::thread([handle, stream, readers_done, crash_slot] {
    facts::ChildExit exit = facts::wait_child(handle->pidfd.get());
    {
      std::lock_guard lock(handle->mu);
      handle->reaped = true;
    }
    facts::crash_groups::release(crash_slot);
    // Every output event is in the stream before the end.
    readers_done->wait();
    // Having neither a code nor a signal means the wait itself failed; that ends the stream with
    // an Error in place of Terminated.
    if (exit.code || exit.signal) {
      stream->send(Event{Event::Kind::Terminated, {}, exit.code, exit.signal});
    } else {
      stream->send(Event{Event::Kind::Error, os_text(exit.error), {}, {}});
    }
    // Comes after the final send, so the receiver gets the end event first and the end of the
    // stream next.
    stream->sender_done();
  }).detach();
  auto child = std::make_shared<CommandChild>();
  child->handle = handle;
  child->stdin_fd = std::make_shared<facts::UniqueFd>(std::move(started->stdin_fd));
  return std::make_pair(stream, child);
}

// A child that is already gone counts as success, whether the flag shows it or the system answers
// ESRCH. The signal goes to the child process itself, while the exit handler signals its whole
// group.
std::expected<void, std::string> kill_child(CommandChild& child) {
  std::lock_guard lock(child.handle->mu);
  if (child.handle->reaped) return {};
  // Through the pidfd: a recycled pid can never be hit.
  if (::syscall(SYS_pidfd_send_signal, child.handle->pidfd.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return std::unexpected(os_text(errno));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Command options and environment.

struct CommandOptions {
  bool sidecar = false;
  std::optional<std::string> cwd;
  bool clear_env = false;
  std::vector<std::string> preserve_env;
  // Three states matter: an empty map when the page gave no env, a filled map, and no value when
  // the page wrote null. child_environment treats the last one differently from the first.
  std::optional<std::map<std::string, std::string>> env = std::map<std::string, std::string>{};
  std::optional<std::string> encoding;
};

// Reads the page's options and reports the first wrong type it meets. null is accepted for cwd,
// env and encoding but is an error for sidecar, clearEnv and preserveEnv. Keys it does not know
// are ignored in the object form.
std::expected<CommandOptions, std::string> read_options(const json& written) {
  // The options may also come as an array of their six values in field order.
  constexpr std::array<const char*, 6> kFields = {"sidecar", "cwd", "clearEnv", "preserveEnv", "env", "encoding"};
  json as_object;
  if (written.is_array()) {
    // The array form needs six elements, no fewer; a position without a value is written as null
    // where that option accepts it.
    if (written.size() != kFields.size())
      return std::unexpected(
          fmt::format("invalid length {}, expected struct CommandOptions with 6 elements", written.size()));
    as_object = json::object();
    for (std::size_t i = 0; i < kFields.size(); ++i) as_object[kFields[i]] = written[i];
  }
  // Both branches are lvalues, so j refers to one of them without a copy; as_object is declared
  // outside the if so that it lives as long as j.
  const json& j = written.is_array() ? as_object : written;
  if (!j.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct CommandOptions", j.type_name()));
  CommandOptions o;
  auto wrong = [](const char* key, const json& v, const char* want) {
    return std::unexpected(fmt::format("invalid type: {} for \"{}\", expected {}", v.type_name(), key, want));
  };
  if (auto it = j.find("sidecar"); it != j.end()) {
    if (!it->is_boolean()) return wrong("sidecar", *it, "a boolean");
    o.sidecar = it->get<bool>();
  }
  if (auto it = j.find("cwd"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return wrong("cwd", *it, "a string");
    o.cwd = it->get<std::string>();
  }
  if (auto it = j.find("clearEnv"); it != j.end()) {
    if (!it->is_boolean()) return wrong("clearEnv", *it, "a boolean");
    o.clear_env = it->get<bool>();
  }
  if (auto it = j.find("preserveEnv"); it != j.end()) {
    if (!it->is_array()) return wrong("preserveEnv", *it, "a sequence");
    for (const auto& v : *it) {
      if (!v.is_string()) return wrong("preserveEnv", v, "a string");
      o.preserve_env.push_back(v.get<std::string>());
    }
  }
  if (auto it = j.find("env"); it != j.end()) {
    // Only a written null removes the map; a missing key leaves the empty default in place.
    if (it->is_null()) {
      o.env.reset();
    } else {
      if (!it->is_object()) return wrong("env", *it, "a map");
      for (auto e = it->begin(); e != it->end(); ++e) {
        if (!e.value().is_string()) return wrong("env", e.value(), "a string");
        (*o.env)[e.key()] = e.value().get<std::string>();
      }
    }
  }
  if (auto it = j.find("encoding"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return wrong("encoding", *it, "a string");
    o.encoding = it->get<std::string>();
  }
  return o;
}

// Builds the child's environment as NAME=value entries, sorted by name and with one entry for each
// name. The base is either the inherited variables or, with clearEnv, the listed ones named in
// preserveEnv; the page's own values are laid over it.
std::vector<std::string> child_environment(const CommandOptions& o) {
  std::map<std::string, std::string> env;
  if (!o.clear_env) {
    // env written as null without clearEnv gives an empty list, not the inherited variables.
    if (!o.env) return {};
    for (const std::string& kv : facts::inherited_environment()) {
      const auto eq = kv.find('=');
      env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
  } else {
    for (const auto& name : o.preserve_env) {
      bool listed = std::find(std::begin(kAllowList), std::end(kAllowList), name) != std::end(kAllowList);
      // A name has to pass two tests: it is in kAllowList and it is set in this process. A
      // preserved name that is not set is left out instead of being passed as empty.
      if (const char* v = std::getenv(name.c_str()); listed && v) env[name] = v;
    }
  }
  if (o.env) {
    // Assignment comes last, so a value from the page replaces an inherited or preserved one of
    // the same name.
    for (const auto& [k, v] : *o.env) env[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// ---------------------------------------------------------------------------
// The plugin.

struct Shell {
  // One instance is shared by the command handlers, the forwarding threads and the exit handler.
  // Neither of its two locks is held while a child is signalled or written to.
  std::mutex mu;
  // Keyed by pid. The system can reuse a number while an old entry is still here, so code that
  // removes an entry for a certain child also compares the pointer.
  std::map<std::uint32_t, std::shared_ptr<CommandChild>> children;  // guarded by mu
  // Scope entries converted so far, by their value and written text: each
  // entry of the permission table is converted and its validators compiled
  // once, not on every call. A conversion that failed is not kept.
  std::mutex converted_mu;
  std::map<std::string, ScopeEntry, std::less<>> converted;  // guarded by converted_mu
};

// Returns a copy of the cached entry, converting it first if needed. base_dirs is not part of the
// key, so a directory resolved at the first conversion stays in use for the life of the plugin.
std::expected<ScopeEntry, std::string> convert_once(Shell& shell, const json& value, std::string_view written,
                                                    const BaseDirectories& base_dirs) {
  // replace keeps dump from throwing on text that is not valid UTF-8.
  std::string key = value.dump(-1, ' ', false, json::error_handler_t::replace);
  // JSON text writes a NUL as an escape, so the first NUL byte in the key marks where the value
  // ends and the written text begins. Two different pairs cannot run together into the same key.
  key += '\0';
  key += written;
  {
    std::lock_guard lock(shell.converted_mu);
    if (auto it = shell.converted.find(key); it != shell.converted.end()) return it->second;
  }
  // Done without the lock, so pattern compilation does not hold up other calls. Two threads may
  // convert the same entry at once; try_emplace keeps the first result and both return that one.
  auto entry = convert_entry(value, base_dirs, written);
  if (!entry) return entry;
  std::lock_guard lock(shell.converted_mu);
  return shell.converted.try_emplace(std::move(key), std::move(*entry)).first->second;
}

struct PreparedCall {
  facts::ChildSpec spec;
  Encoding encoding;
};

// Turns a request into a child specification or an error. The error string is itself JSON text,
// which is why each message here is wrapped in json(...).dump(), and both callers parse it back
// before they reject. A new error path has to do the same, or that parse throws.
std::expected<PreparedCall, std::string> prepare_call(const desktop::Invoke& inv, const ShellOptions& options,
                                                      const std::shared_ptr<Shell>& shell) {
  auto program = desktop::arg<std::string>(inv, "program");
  if (!program) return std::unexpected(json(program.error()).dump());
  auto args_value = desktop::arg<json>(inv, "args");
  if (!args_value) return std::unexpected(json(args_value.error()).dump());
  auto args = read_execute_args(*args_value);
  if (!args) return std::unexpected(json(desktop::detail::invalid_args(inv, "args", args.error())).dump());
  auto options_value = desktop::arg<json>(inv, "options");
  if (!options_value) return std::unexpected(json(options_value.error()).dump());
  // The parsed arguments keep only the last of two equal keys; the page's
  // own text tells whether an option was given twice.
  if (inv.message_text) {
    auto written = platform::json::strict_json::parse(
        *inv.message_text, {"payload.options.sidecar", "payload.options.cwd", "payload.options.clearEnv",
                            "payload.options.preserveEnv", "payload.options.env", "payload.options.encoding"});
    if (!written) {
      return std::unexpected(json(desktop::detail::invalid_args(inv, "options", written.error())).dump());
    }
  }
  auto opts = read_options(*options_value);
  if (!opts) return std::unexpected(json(desktop::detail::invalid_args(inv, "options", opts.error())).dump());

  // Without a lookup function in the options nothing is resolved, and a program written with a
  // leading $ keeps its text as it stands.
  const BaseDirectories base_dirs = [&](std::string_view variable) -> std::optional<fs::path> {
    if (!options.base_directory) return std::nullopt;
    return options.base_directory(inv.app(), variable);
  };
  std::vector<ScopeEntry> allow, deny;
  auto convert_all = [&](const std::vector<json>& from, const std::vector<std::string>& texts,
                         std::vector<ScopeEntry>& to) -> std::expected<void, std::string> {
    // The text at index i belongs to the value at index i. Where the texts are fewer, an empty one
    // is passed, and convert_entry then skips the check for keys written twice.
    for (std::size_t i = 0; i < from.size(); ++i) {
      const auto& v = from[i];
      auto e = convert_once(*shell, v, i < texts.size() ? std::string_view(texts[i]) : std::string_view(), base_dirs);
      if (!e) return std::unexpected(fmt::format("error deserializing scope: {}", e.error()));
      to.push_back(std::move(*e));
    }
    return {};
  };
  const auto& a = inv.access;
  // The command's own entries go in before the global ones, and prepare takes the first entry
  // whose name fits. An own entry therefore wins over a global one with the same name.
  for (auto [values, texts] : {std::pair{&a.allow, &a.allow_text}, std::pair{&a.global_allow, &a.global_allow_text}}) {
    auto ok = convert_all(*values, *texts, allow);
    if (!ok) return std::unexpected(json(ok.error()).dump());
  }
  // A deny entry that cannot be converted fails the whole call; skipping it would silently allow
  // what it was written to forbid.
  for (auto [values, texts] : {std::pair{&a.deny, &a.deny_text}, std::pair{&a.global_deny, &a.global_deny_text}}) {
    auto ok = convert_all(*values, *texts, deny);
    if (!ok) return std::unexpected(json(ok.error()).dump());
  }
  // The page gets this one text for whatever reason prepare gives; the detailed reason is dropped.
  const std::string refused = fmt::format("program not allowed on the configured shell scope: {}", *program);
  if (opts->sidecar) {
    // The application lists no external binaries.
    return std::unexpected(
        json(fmt::format("sidecar not configured under `bundle > externalBin`: {}", *program)).dump());
  }
  auto prepared = prepare(allow, deny, *program, *args);
  if (!prepared) return std::unexpected(json(refused).dump());
  // Written for every command, sidecar or not.
  if (options.debug) {
    const std::string name = prepared->program.string();
    // The name is added only if utf8_error finds nothing wrong with it, since a path may hold
    // arbitrary bytes.
    options.debug(utf8_error(name) ? std::string("Creating sidecar ") : "Creating sidecar " + name);
  }
  if (auto pid = pkill_target(*program, prepared->args)) {
    bool ours = false;
    {
      std::lock_guard lock(shell->mu);
      // The cast loses nothing, because pkill_target returns no value above 0xFFFFFFFF.
      ours = shell->children.contains(static_cast<std::uint32_t>(*pid));
    }
    // Asked after the table lock is released, and only if the table does not know the pid. Without
    // this callback a pid outside the table is refused.
    if (!ours && options.is_own_process) ours = options.is_own_process(inv.app(), *pid);
    if (!ours) {
      if (options.warn)
        options.warn(fmt::format("pkill refused for pid {}: not a process this application started", *pid));
      return std::unexpected(json(refused).dump());
    }
  }
  PreparedCall call;
  // Has to come before the program lookup, which searches the PATH of the child's environment and
  // not that of this process.
  call.spec.env = child_environment(*opts);
  call.spec.program = search_path(prepared->program, call.spec.env);
  call.spec.args = std::move(prepared->args);
  if (opts->cwd) call.spec.cwd = *opts->cwd;
  auto enc = resolve_encoding(opts->encoding);
  // Checked last, so an unknown encoding is reported only for a program that the scope allows.
  if (!enc) return std::unexpected(json(enc.error()).dump());
  call.encoding = *enc;
  return call;
}

json terminated_payload(const Event& e) {
  // code and signal are both present in the result, as null where there is no value, so the page
  // finds the same two keys each time.
  return json{{"code", e.code ? json(*e.code) : json(nullptr)}, {"signal", e.signal ? json(*e.signal) : json(nullptr)}};
}

// The only receiver of a spawned child's stream, on its own thread. An event is delivered, or the
// page is found gone, before the next one is fetched, so the order of events holds.
void forward(std::shared_ptr<EventStream> stream, std::shared_ptr<Shell> shell, std::uint32_t pid,
             std::shared_ptr<CommandChild> child, desktop::Channel channel, Encoding enc) {
  while (auto e = stream->recv()) {
    json message;
    switch (e->kind) {
      case Event::Kind::Terminated: {
        std::lock_guard lock(shell->mu);
        // After kill the entry may be missing, or the number may already belong to a newer child.
        // The pointer comparison keeps this thread from removing that other child. Removal comes
        // before the message is sent, so a page that hears of the end no longer finds this child.
        if (auto it = shell->children.find(pid); it != shell->children.end() && it->second == child)
          shell->children.erase(it);
        message = json{{"event", "Terminated"}, {"payload", terminated_payload(*e)}};
        break;
      }
      case Event::Kind::Error: message = json{{"event", "Error"}, {"payload", e->bytes}}; break;
      case Event::Kind::Stdout:
      case Event::Kind::Stderr: {
        // Output that does not fit the strict encoding turns into an Error event, and forwarding
        // carries on with the next one.
        auto buffer = to_buffer(e->bytes, enc);
        message = buffer ? json{{"event", e->kind == Event::Kind::Stdout ? "Stdout" : "Stderr"}, {"payload", *buffer}}
                         : json{{"event", "Error"}, {"payload", buffer.error()}};
        break;
      }
    }
    bool delivered = false;
    for (;;) {
      auto sent = channel.send(message);
      if (sent) {
        delivered = true;
        break;
      }
      // A missing window is the only failure that ends the attempts; others are retried with the
      // same message and no limit. Meanwhile the slot stays full and the child is slowed down.
      if (sent.error().code == desktop::ErrorCode::window_not_found) break;
      std::this_thread::sleep_for(kRetryDelivery);
    }
    // The readers go on by themselves after this. The table entry stays unless the undelivered
    // message was Terminated, so the exit handler can still reach the child.
    if (!delivered) {
      // The page is gone: the child's output is still drained to its end.
      stream->close_receiver();
      return;
    }
  }
}

// The program "with" names here, and the arguments before the link.
std::optional<std::vector<std::string>> opener_for(const std::string& with) {
  static auto& kPrograms =
      *platform::lifetime::keep_until_exit<const std::map<std::string, std::vector<std::string>, std::less<>>>(
          std::map<std::string, std::vector<std::string>, std::less<>>{
              {"open", {"open"}},
              {"start", {"start"}},
              {"xdg-open", {"xdg-open"}},
              {"gio", {"gio", "open"}},
              {"gnome-open", {"gnome-open"}},
              {"kde-open", {"kde-open"}},
              {"wslview", {"wslview"}},
              {"firefox", {"firefox"}},
              {"chrome", {"google-chrome"}},
              {"google chrome", {"google-chrome"}},
              {"chromium", {"chromium"}},
              {"safari", {"safari"}},
          });
  // The name is compared in lower case, so "Google Chrome" gives google-chrome. For "GIO" the
  // result is gio followed by open, and open_command then appends the link.
  std::string lower = with;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = kPrograms.find(lower);
  if (it == kPrograms.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Returns the lines this read completes, with their terminators, and keeps the rest in line_.
// "a\rb\nc" gives "a\rb\n" and keeps "c", since the line feed wins; "50%\r" with no line feed is
// cut at the carriage return. A "\r" at the end of one read and "\n" at the start of the next give
// two lines.
std::vector<std::string> LineSplitter::feed(std::string_view read) {
  std::vector<std::string> out;
  // Line feed first over all buffered data, then a lone carriage return.
  while (!read.empty()) {
    // Searching the new bytes is enough: what line_ already holds contains neither terminator, or
    // it would have been cut before.
    auto lf = read.find('\n');
    auto cut = lf != std::string_view::npos ? lf : read.find('\r');
    if (cut == std::string_view::npos) break;
    line_ += read.substr(0, cut + 1);
    read.remove_prefix(cut + 1);
    cut_long(out);
    out.push_back(std::exchange(line_, std::string()));
  }
  line_ += read;
  // The unfinished rest is cut as well, so between reads the buffer does not exceed kMaxLineBytes
  // however long the line grows.
  cut_long(out);
  return out;
}

// Moves pieces from the front of line_ into out until the rest fits. No byte is dropped or added,
// so the pieces joined together give the line again. The rest is never empty here, because the
// loop runs only while more than the maximum is held.
void LineSplitter::cut_long(std::vector<std::string>& out) {
  while (line_.size() > kMaxLineBytes) {
    std::size_t at = kMaxLineBytes;
    if (cut_ == LineCut::utf8_text) {
      // Back to the lead byte of a character that would be split; bytes that
      // are not UTF-8 anyway are cut where they stand.
      for (std::size_t back = 0; back < 4; ++back) {
        if ((static_cast<unsigned char>(line_[kMaxLineBytes - back]) & 0xC0) != 0x80) {
          at = kMaxLineBytes - back;
          break;
        }
      }
    }
    out.push_back(line_.substr(0, at));
    line_.erase(0, at);
    cut_a_line_ = true;
  }
}

// To be called once the input has ended; it empties the buffer, so a second call returns nothing.
std::optional<std::string> LineSplitter::finish() {
  if (line_.empty()) return std::nullopt;
  return std::exchange(line_, std::string());
}

std::string_view default_open_pattern() { return R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)"; }

// Has three outcomes: a pattern, no value when opening is switched off, or an error. A missing
// setting, null and true all give the default pattern; false gives no value.
std::expected<std::optional<std::string>, std::string> open_pattern_from_config(const json& config,
                                                                                std::string_view plugins_text) {
  constexpr std::string_view kVariant = "data did not match any variant of untagged enum ShellAllowlistOpen";
  auto from_value = [&](const json& open) -> std::expected<std::optional<std::string>, std::string> {
    if (open.is_null() || (open.is_boolean() && open.get<bool>())) return std::string(default_open_pattern());
    if (open.is_boolean()) return std::optional<std::string>{};
    if (open.is_string()) return "^" + open.get<std::string>() + "$";
    return std::unexpected(std::string(kVariant));
  };
  if (config.is_null()) return std::string(default_open_pattern());
  if (config.is_array()) {
    if (config.size() > 1)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", config.size()));
    // The array form holds at most the one "open" value; an empty array means the default.
    return config.empty() ? std::string(default_open_pattern()) : from_value(config[0]);
  }
  if (!config.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct Config", config.type_name()));
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (it.key() != "open") return std::unexpected(fmt::format("unknown field `{}`, expected `open`", it.key()));
  }
  // The parsed settings kept only the last of two "open" keys.
  if (!plugins_text.empty()) {
    auto written = platform::json::strict_json::parse(plugins_text, {"shell.open"});
    if (!written) return std::unexpected(written.error());
  }
  auto open = config.find("open");
  return open == config.end() ? std::string(default_open_pattern()) : from_value(*open);
}

// No pattern gives a scope without code, and open_command reads that as opening switched off.
std::expected<OpenScope, std::string> make_open_scope(const std::optional<std::string>& pattern) {
  OpenScope scope;
  if (!pattern) return scope;
  std::string error;
  scope.code = compile(*pattern, error);
  if (!scope.code) return std::unexpected(error);
  scope.pattern = *pattern;
  return scope;
}

std::expected<std::vector<std::string>, std::string> open_command(const std::string& path,
                                                                  const std::optional<std::string>& with) {
  // Compiled on the first call and then kept until exit. The result is dereferenced unchecked,
  // which relies on the default pattern compiling; a change to that pattern has to keep this true.
  static auto& scope =
      *platform::lifetime::keep_until_exit<const OpenScope>(*make_open_scope(std::string(default_open_pattern())));
  return open_command(scope, path, with);
}

// Returns the argument list for the opener, with the link as the last element. The link is checked
// before the opener's name, so a refused link gives the same error whatever "with" says.
std::expected<std::vector<std::string>, std::string> open_command(const OpenScope& scope, const std::string& path,
                                                                  const std::optional<std::string>& with) {
  // With opening switched off nothing can pass: a word character cannot
  // stand before the start of the text.
  const std::string_view pattern = scope.code ? std::string_view(scope.pattern) : R"(\w^)";
  // The opener would read a leading "-" as an option of its own, whatever
  // pattern the configuration allows.
  if (!scope.code || !matches(scope.code, path) || path.starts_with('-')) {
    return std::unexpected(
        fmt::format("Scoped command argument at position 0 was found, but failed regex validation {}", pattern));
  }
  std::vector<std::string> argv{"xdg-open"};
  if (with) {
    auto program = opener_for(*with);
    if (!program) return std::unexpected(fmt::format("unknown program {}", *with));
    argv = *program;
  }
  // One argument, never read by a shell.
  argv.push_back(path);
  return argv;
}

// Keeps three cases apart that prepare treats differently: no arguments for null, one string, or a
// list. An empty list stays a list and does not become the null case.
std::expected<ExecuteArgs, std::string> read_execute_args(const json& value) {
  constexpr std::string_view kVariant = "data did not match any variant of untagged enum ExecuteArgs";
  if (value.is_null()) return ExecuteArgs{};
  if (value.is_string()) return ExecuteArgs{value.get<std::string>()};
  if (!value.is_array()) return std::unexpected(std::string(kVariant));
  std::vector<std::string> out;
  for (const auto& v : value) {
    if (!v.is_string()) return std::unexpected(std::string(kVariant));
    out.push_back(v.get<std::string>());
  }
  return ExecuteArgs{std::move(out)};
}

// Turns one permission entry, object or array, into a ScopeEntry with its validators compiled. The
// written text serves just to find keys given twice; with an empty text those checks are left out.
std::expected<ScopeEntry, std::string> convert_entry(const json& given, const BaseDirectories& base_dirs,
                                                     std::string_view written) {
  // The parsed value kept only the last of two equal keys; the written text
  // tells. A validator object with a key given twice fits no form of "args".
  if (!written.empty() && given.is_object()) {
    // A repeated top-level key returns the parser's own message, while a repeated key inside a
    // validator gives the general text for args.
    if (auto once = platform::json::strict_json::parse(written, {"name", "cmd", "args", "sidecar"}); !once)
      return std::unexpected(once.error());
    if (!platform::json::strict_json::parse(written, {"args.*.validator", "args.*.raw"}))
      return std::unexpected(std::string(kArgsVariant));
  }
  if (!written.empty() && given.is_array() &&
      !platform::json::strict_json::parse(written, {"*.*.validator", "*.*.raw"})) {
    return std::unexpected(std::string(kArgsVariant));
  }
  // An entry may also be written as an array: name, cmd, then optionally
  // args and sidecar.
  json as_object;
  if (given.is_array()) {
    // name and cmd are required in the array form even for a sidecar, where cmd may then be null;
    // args and sidecar may be left off the end.
    if (given.size() < 2)
      return std::unexpected(fmt::format("invalid length {}, expected struct EntryRaw with 4 elements", given.size()));
    if (given.size() > 4)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", given.size()));
    constexpr std::array<const char*, 4> kKeys = {"name", "cmd", "args", "sidecar"};
    as_object = json::object();
    for (std::size_t i = 0; i < given.size(); ++i) as_object[kKeys[i]] = given[i];
  }
  const json& value = given.is_array() ? as_object : given;
  if (!value.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct EntryRaw", value.type_name()));
  ScopeEntry e;
  auto name = value.find("name");
  if (name == value.end()) return std::unexpected("missing field `name`");
  if (!name->is_string()) return std::unexpected("invalid type for `name`, expected a string");
  e.name = name->get<std::string>();
  // Read before cmd, because only a sidecar entry may leave the command out.
  if (auto s = value.find("sidecar"); s != value.end()) {
    if (!s->is_boolean()) return std::unexpected("invalid type for `sidecar`, expected a boolean");
    e.sidecar = s->get<bool>();
  }
  auto cmd = value.find("cmd");
  if (cmd == value.end() || cmd->is_null()) {
    if (!e.sidecar) return std::unexpected("The shell scope `command` value is required.");
  } else {
    if (!cmd->is_string()) return std::unexpected("invalid type for `cmd`, expected a string");
    std::string text = cmd->get<std::string>();
    e.program = text;
    // With "$DATA/bin/tool" this is "$DATA", passed to the lookup with its dollar sign. Without a
    // slash it is the whole text. If the lookup finds nothing, the program stays as written.
    const std::string_view first = std::string_view(text).substr(0, text.find('/'));
    if (first.starts_with('$')) {
      if (auto dir = base_dirs ? base_dirs(first) : std::nullopt) {
        fs::path rest;
        for (const auto& part : fs::path(text.substr(first.size()))) {
          // The remaining text "/bin/tool" splits into "/", "bin" and "tool". The root has to go,
          // since joining an absolute path would replace the base directory; ".." is dropped, so
          // "$DATA/../x" becomes x inside the base directory.
          if (part != ".." && part != "/") rest /= part;
        }
        e.program = rest.empty() ? *dir : *dir / rest;
      }
    }
  }
  auto args = value.find("args");
  // Missing or false gives an empty rule list, so no page argument reaches the program; true below
  // removes the rules and lets the page's arguments through unchanged.
  if (args == value.end() || (args->is_boolean() && !args->get<bool>())) {
    e.args = std::vector<ScopeEntry::Arg>{};
  } else if (args->is_boolean()) {
    e.args.reset();
  } else if (args->is_array()) {
    std::vector<ScopeEntry::Arg> list;
    for (const auto& a : *args) {
      if (a.is_string()) {
        list.push_back(ScopeEntry::Arg{a.get<std::string>(), {}, nullptr});
        continue;
      }
      // contains has to be tested first: reading a missing key from a constant json object is
      // undefined.
      if (!a.is_object() || !a.contains("validator") || !a["validator"].is_string())
        return std::unexpected(std::string(kArgsVariant));
      bool raw = false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        if (it.key() == "raw") {
          if (!it.value().is_boolean()) return std::unexpected(std::string(kArgsVariant));
          raw = it.value().get<bool>();
        } else if (it.key() != "validator") {
          return std::unexpected(std::string(kArgsVariant));
        }
      }
      std::string source = a["validator"].get<std::string>();
      // The stored source is the wrapped form, so the refusal messages show "^\d+$" for a
      // validator written as "\d+".
      if (!raw) source = "^" + source + "$";
      std::string error;
      // Compiling during conversion makes a bad pattern fail the call before the program is
      // started.
      auto code = compile(source, error);
      if (!code) return std::unexpected(error);
      list.push_back(ScopeEntry::Arg{std::nullopt, source, code});
    }
    e.args = std::move(list);
  } else {
    return std::unexpected(std::string(kArgsVariant));
  }
  return e;
}

// Decides whether the named command may run and builds its final argument list. The name is the
// scope entry's name, not a path; the program that runs comes from the entry.
std::expected<Prepared, std::string> prepare(const std::vector<ScopeEntry>& allow, const std::vector<ScopeEntry>& deny,
                                             const std::string& program, const ExecuteArgs& args) {
  const std::string not_found = fmt::format("Scoped command {} not found", program);
  // Deny goes first and looks at the name alone, whatever the arguments. A denied command gives
  // the same text as one that does not exist.
  for (const auto& d : deny) {
    if (d.name == program) return std::unexpected(not_found);
  }
  const ScopeEntry* entry = nullptr;
  // The first entry with the name decides. If its rules refuse the arguments, a later entry of the
  // same name is not tried.
  for (const auto& a : allow) {
    if (a.name == program) {
      entry = &a;
      break;
    }
  }
  if (entry == nullptr) return std::unexpected(not_found);
  if (entry->sidecar) return std::unexpected("The scoped command was called with the improper sidecar flag set");
  Prepared out{.program = entry->program, .args = {}};
  const auto* list = args ? std::get_if<std::vector<std::string>>(&*args) : nullptr;
  const auto* one = args ? std::get_if<std::string>(&*args) : nullptr;
  // Without rules the page's arguments go through unchanged; a single string becomes one argument
  // and is not split at spaces.
  if (!entry->args) {
    if (list) out.args = *list;
    if (one) out.args = {*one};
    return out;
  }
  const auto& rule = *entry->args;
  // The rules drive the loop, so the result has one argument for each rule. With the rules fixed
  // "-n" and "^\d+$", the list ["x", "5"] gives ["-n", "5"]: the page's value at a fixed position
  // is replaced, and values beyond the last rule are not passed on.
  if (list) {
    for (std::size_t i = 0; i < rule.size(); ++i) {
      if (rule[i].fixed) {
        out.args.push_back(*rule[i].fixed);
        continue;
      }
      if (i >= list->size()) {
        return std::unexpected(
            fmt::format("Scoped command argument at position {} must match regex validation {} but it was not found", i,
                        rule[i].validator));
      }
      if (!matches(rule[i].code, (*list)[i])) {
        return std::unexpected(fmt::format(
            "Scoped command argument at position {} was found, but failed regex validation {}", i, rule[i].validator));
      }
      out.args.push_back((*list)[i]);
    }
    return out;
  }
  // Without a list, the command runs only if no rule needs a value from the page. An empty rule
  // list counts as all fixed, so such a command runs without arguments. A non-empty string is
  // refused as soon as there are rules.
  bool all_fixed = std::all_of(rule.begin(), rule.end(), [](const auto& a) { return a.fixed.has_value(); });
  if (all_fixed && (!args || (one && one->empty()))) {
    for (const auto& a : rule) out.args.push_back(*a.fixed);
    return out;
  }
  return std::unexpected(fmt::format("Scoped command {} received arguments in an unexpected format", program));
}

// Recognises a shell call that kills the children of a process and returns that pid; no value
// means it is some other command. The caller then refuses pids that do not belong to this
// application.
std::optional<std::uint64_t> pkill_target(const std::string& program, const std::vector<std::string>& args) {
  if (program != "sh" || args.size() != 2 || args[0] != "-c" || !args[1].starts_with("pkill -P ")) return std::nullopt;
  std::uint64_t pid = 0;
  // 9 is the length of "pkill -P ", so reading starts at the first digit; without a digit the
  // result is 0.
  for (char c : std::string_view(args[1]).substr(9)) {
    if (c < '0' || c > '9') break;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    // More digits than any pid has: nothing of ours.
    if (pid > 0xFFFFFFFFULL) return std::uint64_t{0};
  }
  return pid;
}

// Looks a bare name up in the PATH of the environment given, which need not be that of this
// process. A name with a slash is returned unchanged, and so is one that is not found or has no
// PATH to search.
fs::path search_path(const fs::path& program, const std::vector<std::string>& env) {
  if (program.native().find('/') != std::string::npos || program.empty()) return program;
  for (const auto& kv : env) {
    if (!kv.starts_with("PATH=")) continue;
    std::string_view dirs = std::string_view(kv).substr(5);
    while (true) {
      auto colon = dirs.find(':');
      fs::path dir(dirs.substr(0, colon));
      // Empty parts are skipped, so "/a::/b" searches /a and /b and not the current directory.
      if (!dir.empty()) {
        fs::path candidate = dir / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      }
      // Without a further colon this was the last directory; the test follows the lookup so that
      // directory is still searched.
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return program;
}

// Clicks on web, mail and telephone links meant for a new window go to the
// desktop's opener instead of a window of the application.
constexpr std::string_view kOpenLinksScript = R"JS(
(function () {
  function onClick(e) {
    var node = e.target;
    while (node && !(node.tagName && node.tagName.toLowerCase() === 'a')) node = node.parentElement;
    if (!node) return;
    var href = node.href;
    if (!href || node.target !== '_blank') return;
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    window.__QUORREL_IPC__.invoke('plugin:shell|open', { path: href });
    e.preventDefault();
  }
  function install() {
    if (document.body) document.body.addEventListener('click', onClick);
  }
  if (document.readyState === 'complete' || document.readyState === 'interactive') {
    install();
  } else {
    window.addEventListener('DOMContentLoaded', install, true);
  }
})();
)JS";

// The handlers capture shared pointers to one Shell and one open scope, so this state lives as
// long as a handler or a thread still uses it.
std::shared_ptr<desktop::Plugin> make_shell_plugin(ShellOptions options) {
  auto shell = std::make_shared<Shell>();
  desktop::CommandTable table;
  // Runs a program to its end and answers once with its whole output. The child is not put in the
  // table, so kill and stdin_write do not find it.
  table.deferred("execute", [options, shell](desktop::Invoke inv) {
    auto call = prepare_call(inv, options, shell);
    if (!call) return inv.resolver.reject(json::parse(call.error()));
    // The run blocks until the program ends: a thread of its own.
    std::thread([call = std::move(*call), resolver = inv.resolver] {
      // Raw chunks are collected and decoded together at the end. A character split between two
      // reads is whole again by then, and no line cutting applies.
      auto started = start(call.spec, OutputMode{.raw = true});
      if (!started) return resolver.reject(started.error());
      // Standard input closed at once: the program reads end of file.
      started->second->stdin_fd->reset();
      std::string out, err;
      // The waiter ends every stream with Terminated or the wait's error.
      std::optional<Event> end;
      while (auto e = started->first->recv()) {
        if (e->kind == Event::Kind::Stdout)
          out += e->bytes;
        else if (e->kind == Event::Kind::Stderr)
          err += e->bytes;
        else
          end = std::move(*e);
      }
      if (!end) return resolver.reject(os_text(ECHILD));
      if (end->kind != Event::Kind::Terminated) return resolver.reject(end->bytes);
      // Output that fails the strict encoding rejects the call even if the program itself ended
      // well.
      auto so = to_buffer(out, call.encoding);
      if (!so) return resolver.reject(so.error());
      auto se = to_buffer(err, call.encoding);
      if (!se) return resolver.reject(se.error());
      // The page reads code, signal, stdout, stderr in this order.
      nlohmann::ordered_json r = nlohmann::ordered_json::object();
      r["code"] = end->code ? nlohmann::ordered_json(*end->code) : nlohmann::ordered_json(nullptr);
      r["signal"] = end->signal ? nlohmann::ordered_json(*end->signal) : nlohmann::ordered_json(nullptr);
      constexpr auto kReplace = json::error_handler_t::replace;
      // Dumping and parsing again turns the value into the ordered type. Invalid bytes are
      // replaced on the way, because dump would otherwise throw on this detached thread and end
      // the process.
      r["stdout"] = nlohmann::ordered_json::parse(so->dump(-1, ' ', false, kReplace));
      r["stderr"] = nlohmann::ordered_json::parse(se->dump(-1, ' ', false, kReplace));
      resolver.resolve_text(desktop::JsonText{r.dump()});
    }).detach();
  });
  // Starts a program and returns its pid at once; output and the end follow on the channel.
  table.sync("spawn", [options, shell](desktop::Invoke& inv) -> desktop::CommandResult {
    // Every argument is read, in the order the command lists them, before
    // the scope is asked: a malformed channel is an argument error even for
    // a program the scope refuses.
    if (auto program = desktop::arg<std::string>(inv, "program"); !program)
      return std::unexpected(json(program.error()));
    if (auto args = desktop::arg<json>(inv, "args"); !args) {
      return std::unexpected(json(args.error()));
    } else if (auto read = read_execute_args(*args); !read) {
      return std::unexpected(json(desktop::detail::invalid_args(inv, "args", read.error())));
    }
    auto channel = desktop::channel_arg(inv, "onEvent");
    if (!channel) return std::unexpected(json(channel.error()));
    auto call = prepare_call(inv, options, shell);
    if (!call) return std::unexpected(json::parse(call.error()));
    const Encoding& enc = call->encoding;
    // For UTF-8 output an overlong line is cut between characters. Cutting inside one would make
    // both pieces fail the strict check, or decode to replacement characters.
    const bool text =
        enc.kind == Encoding::Kind::strict_utf8 || (enc.kind == Encoding::Kind::named && enc.named.name == "UTF-8");
    auto started =
        start(call->spec,
              OutputMode{.raw = enc.kind == Encoding::Kind::raw, .cut = text ? LineCut::utf8_text : LineCut::bytes},
              options.warn);
    if (!started) return std::unexpected(json(started.error()));
    auto [stream, child] = std::move(*started);
    const std::uint32_t pid = child->handle->pid;
    {
      std::lock_guard lock(shell->mu);
      // Assignment replaces an old entry under a reused pid; the old child's forwarding thread
      // then sees another pointer and leaves this one alone.
      shell->children[pid] = child;
    }
    // Started after the table entry exists. In the other order a very short program could end
    // first, its removal would find nothing, and a dead entry would be added afterwards.
    std::thread(forward, stream, shell, pid, child, *channel, call->encoding).detach();
    return json(pid);
  });
  table.deferred("stdin_write", [shell](desktop::Invoke inv) {
    auto pid = desktop::arg<std::uint32_t>(inv, "pid");
    if (!pid) return inv.resolver.reject(pid.error());
    auto buffer = desktop::arg<json>(inv, "buffer");
    if (!buffer) return inv.resolver.reject(buffer.error());
    std::string bytes;
    if (buffer->is_string()) {
      bytes = buffer->get<std::string>();
    } else if (buffer->is_array() && std::all_of(buffer->begin(), buffer->end(), [](const json& b) {
                 // The array form takes whole numbers from 0 to 255; -1, 256 or 1.5 refuses the
                 // whole buffer. An empty array passes and gives an empty write.
                 return b.is_number_unsigned() && b.get<std::uint64_t>() <= 255;
               })) {
      for (const auto& b : *buffer) bytes.push_back(static_cast<char>(b.get<std::uint64_t>()));
    } else {
      return inv.resolver.reject(
          desktop::detail::invalid_args(inv, "buffer", "data did not match any variant of untagged enum Buffer"));
    }
    std::shared_ptr<CommandChild> child;
    {
      std::lock_guard lock(shell->mu);
      if (auto it = shell->children.find(*pid); it != shell->children.end()) child = it->second;
    }
    // A pid that is not in the table, such as that of a child that has ended, is answered with
    // null and not with an error.
    if (!child) return inv.resolver.resolve(nullptr);
    child->writer.write(child->stdin_fd, std::move(bytes), inv.resolver);
  });
  // Takes the entry out of the table first and signals after the lock is released. The entry is
  // gone even if the signal fails, and a second kill for the same pid returns null. Forwarding
  // continues, so the page still hears of the end.
  table.sync("kill", [shell](desktop::Invoke& inv) -> desktop::CommandResult {
    auto pid = desktop::arg<std::uint32_t>(inv, "pid");
    if (!pid) return std::unexpected(json(pid.error()));
    std::shared_ptr<CommandChild> child;
    {
      std::lock_guard lock(shell->mu);
      if (auto it = shell->children.find(*pid); it != shell->children.end()) {
        child = std::move(it->second);
        shell->children.erase(it);
      }
    }
    if (!child) return json(nullptr);
    auto killed = kill_child(*child);
    if (!killed) return std::unexpected(json(killed.error()));
    return json(nullptr);
  });
  // Empty until setup fills it, which means that opening is switched off up to then.
  auto open_scope = std::make_shared<OpenScope>();
  table.deferred("open", [options, open_scope](desktop::Invoke inv) {
    auto path = desktop::arg<std::string>(inv, "path");
    if (!path) return inv.resolver.reject(path.error());
    auto with = desktop::arg<std::optional<std::string>>(inv, "with");
    if (!with) return inv.resolver.reject(with.error());
    // Checked here as well as in open_command, so an unknown opener is reported as a wrong
    // argument before the link is tested.
    if (*with && !opener_for(**with)) {
      return inv.resolver.reject(desktop::detail::invalid_args(inv, "with", fmt::format("unknown program {}", **with)));
    }
    if (!open_scope->code && options.scope_warn) {
      options.scope_warn(
          "open() command called but the plugin configuration denies calls from JavaScript; set `plugins > shell > "
          "open` in the configuration file to true or to a validation pattern");
    }
    auto argv = open_command(*open_scope, *path, *with);
    if (!argv) return inv.resolver.reject(argv.error());
    auto started = desktop::detail::spawn_in_own_session(*argv);
    if (!started) return inv.resolver.reject(fmt::format("Scoped shell IO error: {}", started.error()));
    inv.resolver.resolve(nullptr);
  });
  return desktop::PluginBuilder("shell")
      .setup([open_scope](const desktop::AppHandle& app, const json& config) -> std::expected<void, std::string> {
        // A wrong "open" setting or a pattern that does not compile fails the setup, so the
        // mistake shows at start and not at the first click.
        auto pattern = open_pattern_from_config(config, app.config().plugins_text);
        if (!pattern) return std::unexpected(pattern.error());
        auto scope = make_open_scope(*pattern);
        if (!scope) return std::unexpected(scope.error());
        *open_scope = std::move(*scope);
        return {};
      })
      .page_script(std::string(kOpenLinksScript))
      .commands(std::move(table))
      .on_event([shell](const desktop::AppHandle&, const desktop::RunEvent& event) {
        if (event.kind != desktop::RunEventKind::exit) return;
        // The table is swapped out under the lock and worked through without it, so the lock is
        // not held while the children's own locks are taken.
        std::map<std::uint32_t, std::shared_ptr<CommandChild>> taken;
        {
          std::lock_guard lock(shell->mu);
          taken.swap(shell->children);
        }
        // The whole group: an agent's own tools must not outlive the app.
        for (auto& [pid, child] : taken) {
          std::lock_guard lock(child->handle->mu);
          // A negative number makes kill address the process group with that id, which works
          // because the child leads its own group. A reaped child is skipped: its number may
          // belong to something else by now.
          if (!child->handle->reaped) ::kill(-static_cast<pid_t>(pid), SIGKILL);
        }
      })
      .build();
}

}  // namespace plugins::shell
