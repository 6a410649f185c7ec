/*
 * Runs a download task: checks the headers, asks each host for a size, fetches the items in
 * parallel and verifies each finished file. One shared context carries the cancellation token, the
 * limits, the event sink and the progress tracker, so progress events speak for the whole task. A
 * body is streamed to a temporary file beside its target, and rename gives it the final name once
 * its checks pass. Blocking file work goes to the runtime's blocking pool. Expected failures
 * travel as text in std::expected, and a cancel aborts the transfer, so that the receiving
 * coroutine can remove its own files.
 */
#include "src/core/downloads/helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/facts/facts.h"
#include "platform/json/json_text.h"
#include "platform/text/ascii.h"
#include "src/core/filesystem/helpers.h"
#include "src/core/log.h"
#include "src/core/utf8.h"
#include "src/vesk_utils/crypto.h"

namespace app_lib::core::downloads::helpers {

namespace {

namespace fs = std::filesystem;
namespace http = core::http;
namespace pa = platform::async;
using filesystem::helpers::os_error_text;
using models::DownloadItem;

template <class T>
using Task = boost::asio::awaitable<T>;

// Accepts the characters HTTP allows in a token, so "X-Token" passes while a space or a colon
// fails. The argument is unsigned because std::isalnum is undefined for negative values.
bool is_tchar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Refuses control characters other than tab. CR and LF are among them, so a value cannot end its
// line and begin another header. Bytes from 0x80 up and the empty value pass.
bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c != 0x7f) || c == '\t';
  });
}

// Gives the number with its standard reason, for example "404 Not Found".
std::string status_text(long status) {
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

// The URL in the parser's normal form for the log, the text itself when it
// does not parse.
std::string shown_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return url;
  // The parse result only views the text of url, so it is copied into an owning object before
  // normalize changes it.
  boost::urls::url u(*parsed);
  u.normalize();
  return std::string(u.buffer());
}

// A proxy URL as logs may show it: without user name and password.
std::string redacted(const boost::urls::url_view& proxy) {
  boost::urls::url u(proxy);
  u.remove_userinfo();
  return std::string(u.buffer());
}

// The "Error: " prefix added here matters beyond display: receive_file uses it to tell a system
// error from a refusal by the disk reserve.
std::string fs_error(int err) { return err_to_string(os_error_text(err)); }

// Removes the folder when it is empty; errors are of no interest.
void remove_if_empty(const fs::path& folder) {
  // rmdir itself refuses a folder that still has entries, so files of other downloads in the same
  // folder stay. The path is empty when a file name has no parent.
  if (!folder.empty()) ::rmdir(folder.c_str());
}

// Runs `job` on the blocking pool; a job that never ran answers the join's text.
Task<std::expected<void, std::string>> run_blocking(pa::Handle runtime,
                                                    std::function<std::expected<void, std::string>()> job) {
  auto handle = runtime.spawn_blocking(std::move(job));
  auto joined = co_await handle.join();
  // There are two layers of failure: the outer one means the job did not run to its end, the inner
  // one is the job's own answer and is passed on unchanged.
  if (!joined) co_return std::unexpected(err_to_string(joined.error().message));
  co_return std::move(*joined);
}

// Owns one descriptor, with -1 for none. Code that closes early swaps in -1 first, or the
// destructor would close a number that may by then belong to another file.
struct OutFile {
  int fd = -1;
  ~OutFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because write may take less than it was given: if 4 of 10 bytes are taken, the next round
// offers the remaining 6. An interrupted call is repeated; after any other error the bytes already
// written stay in the file.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fs_error(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The figures are the tracker's totals over the task's files, not those of the file that triggered
// the event.
Task<void> emit_progress(const DownloadCtx& ctx) {
  auto [transferred, total] = co_await ctx.tracker->get_total_progress();
  ctx.emit(ctx.event_name,
           platform::desktop::JsonText{platform::json::text(models::download_event(transferred, total))});
}

// The cancelled download's own files go; the folder too when that empties it.
void discard_cancelled(const DownloadedFile& file) {
  ::unlink(file.temp_path.c_str());
  ::unlink(file.url_path.c_str());
  // Comes after both unlinks, since the folder can only go once these two files are out of it.
  remove_if_empty(file.save_path.parent_path());
}

// Takes its arguments by value so that the coroutine owns them; it is spawned and outlives the
// loop round that made it.
Task<std::expected<DownloadedFile, std::string>> logged_download(std::shared_ptr<const DownloadCtx> ctx,
                                                                 DownloadItem item, fs::path save_path,
                                                                 std::string file_id, std::uint64_t probed,
                                                                 std::string data_folder) {
  log::debug(kLogTarget, "Downloading {} into Vesk data folder {}", item.url, data_folder);
  auto done =
      co_await download_single_file(std::move(ctx), std::move(item), std::move(save_path), std::move(file_id), probed);
  co_return done;
}

// Ends the transfer once the token is cancelled, then waits for the download
// to see it; never ends first.
Task<void> abort_when_cancelled(pa::CancellationToken token, std::shared_ptr<http::PulledTransfer> transfer) {
  co_await token.cancelled();
  transfer->abort();
  // Nobody else holds this token, so waiting on it parks the coroutine. If it returned here, it
  // could win the race in download_single_file, and the receipt would be dropped before removing
  // its files.
  pa::CancellationToken never;
  co_await never.cancelled();
}

// The temporary files of downloads under way, for the exit to remove.
struct LiveTemporaries {
  std::mutex mu;
  // A multiset, because two downloads may name the same path; each guard adds one entry and takes
  // one away.
  std::multiset<fs::path> paths;  // protected by mu
};
LiveTemporaries& live_temporaries() {
  static LiveTemporaries* live = new LiveTemporaries;  // never destroyed: guards may outlive statics
  return *live;
}

// Removes the temporary file unless the download handed it on; runs on every
// end of the task, a dropped one too, where no failure path did. One unlink,
// done in place: a runtime that is stopping runs no more jobs. While armed,
// the exit removes the file too, should the task never end.
class TempGuard {
 public:
  // Registers the path before the file exists, which leaves no gap in which the exit could miss
  // it. Unlinking a name that is not there merely fails, and that result is ignored.
  explicit TempGuard(fs::path temp_path) : temp_path_(std::move(temp_path)) {
    auto& live = live_temporaries();
    std::lock_guard lock(live.mu);
    live.paths.insert(temp_path_);
  }
  ~TempGuard() {
    disarm();
    // The file's descriptor closes with its last user (a write may still be
    // on the pool); the name goes now.
    if (armed_) ::unlink(temp_path_.c_str());
  }
  // A copy would deregister and unlink the same path a second time.
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  // The file is handed on, or a failure path has removed it.
  void hand_on() {
    disarm();
    // From here the destructor leaves the file alone; otherwise it would delete a finished
    // download before verify_and_place could read it.
    armed_ = false;
  }

 private:
  // Takes the path off the shared list once, however often it is called, as hand_on and the
  // destructor both do. Erasing by iterator removes a single entry, where erasing by value would
  // also drop those of other guards on the same path.
  void disarm() {
    if (!registered_) return;
    registered_ = false;
    auto& live = live_temporaries();
    std::lock_guard lock(live.mu);
    if (auto it = live.paths.find(temp_path_); it != live.paths.end()) live.paths.erase(it);
  }
  fs::path temp_path_;
  // True while the destructor still has to unlink the file.
  bool armed_ = true;
  // True while this guard's entry is in the shared list.
  bool registered_ = true;
};

// Keeps "not announced" apart from an announced zero. "1024" gives 1024, while a missing header,
// "1024 bytes", or a number too large for 64 bits gives nothing.
std::optional<std::uint64_t> length_of(const http::Response& head) {
  auto length = head.header("content-length");
  if (!length) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  if (ec != std::errc() || end != length->data() + length->size()) return std::nullopt;
  return n;
}

// Writes one piece unless that would leave the file system below `reserve`
// bytes free; answers the reserve's text then.
std::expected<void, std::string> write_within_reserve(int fd, std::string_view bytes, std::uint64_t reserve) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) == 0) {
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // The first test keeps the subtraction from wrapping below zero. With a reserve of 100 and 150
    // bytes free, a piece of 50 is written and one of 51 refused. When the file system cannot be
    // queried, the write goes ahead unchecked.
    if (free_bytes < reserve || free_bytes - reserve < bytes.size())
      return std::unexpected(
          fmt::format("Download stopped: the data folder's disk would have less than {} bytes free", reserve));
  }
  return write_all(fd, bytes);
}

// The cancelled download's own files go; the folder too when that empties it.
Task<std::expected<DownloadedFile, std::string>> cancelled(const DownloadCtx& ctx, std::shared_ptr<OutFile> out,
                                                           DownloadedFile file) {
  // The job holds copies, so it does not depend on this coroutine's frame. A null out means the
  // cancel came before the temporary file was opened.
  auto discard = run_blocking(ctx.runtime, [out, file]() -> std::expected<void, std::string> {
    if (out) ::close(std::exchange(out->fd, -1));
    discard_cancelled(file);
    return {};
  });
  auto discarded = co_await std::move(discard);
  (void)discarded;  // a file left behind is not worth another failure
  log::info(kLogTarget, "Download cancelled: {}", file.url);
  co_return std::unexpected(std::string("Download cancelled"));
}

// From the answer's head to the flushed temporary file.
Task<std::expected<DownloadedFile, std::string>> receive_file(std::shared_ptr<const DownloadCtx> ctx, DownloadItem item,
                                                              DownloadedFile file, std::string file_id,
                                                              std::uint64_t probed_size,
                                                              std::shared_ptr<http::PulledTransfer> transfer) {
  auto head = co_await transfer->head();
  // Asked before the head's error, because a cancel aborts the transfer and makes the head fail;
  // the other order would report the cancel as a network error.
  if (ctx->token.is_cancelled()) co_return co_await cancelled(*ctx, nullptr, std::move(file));
  if (!head) co_return std::unexpected(err_to_string(head.error().message));
  if (head->status < 200 || head->status > 299) {
    std::string text;
    // Collects the host's explanation up to the bound. The text stops at the limit, so the
    // subtraction below cannot wrap. A read error merely ends the text, and the status is still
    // reported.
    for (;;) {
      auto chunk = co_await transfer->next_chunk();
      if (!chunk || chunk->empty()) break;
      // Of a piece that crosses the bound only its part within it is kept.
      text.append(*chunk, 0, std::min(chunk->size(), kErrorBodyLimit - text.size()));
      if (text.size() >= kErrorBodyLimit) {
        transfer->abort();
        break;
      }
    }
    // A cancel during the loop above looks like an ordinary end of the body, so the token is asked
    // again.
    if (ctx->token.is_cancelled()) co_return co_await cancelled(*ctx, nullptr, std::move(file));
    co_return std::unexpected(fmt::format("Failed to download: HTTP status {}, {}", status_text(head->status), text));
  }
  const std::optional<std::uint64_t> announced = length_of(*head);
  // A probed size of 0 means unknown and added nothing to the task's total, so the length is added
  // now. With probes of 500 and 0 the total starts at 500, and an announced 200 raises it to 700.
  // Adding it after a successful probe would count the file twice.
  if (probed_size == 0 && announced) ctx->tracker->add_to_total(*announced);
  // A host that sends more than the item declares, or more than it announced
  // itself, or with neither more than any file may hold, is stopped at the
  // first byte too many instead of filling the disk.
  std::uint64_t most = ctx->limits.ceiling;
  std::string over_text = fmt::format("Download exceeded the limit of {} bytes for a file of unknown size", most);
  // An announced length replaces the ceiling even when it is larger; the ceiling is for files of
  // unknown size.
  if (announced) {
    most = *announced;
    over_text = fmt::format("Download exceeded its announced length of {} bytes", *announced);
  }
  // The smaller of the two known sizes wins. Announced 300 and declared 200 gives 200; announced
  // 300 and declared 400 stays at 300. Without an announcement the declared size applies, whatever
  // the ceiling is.
  if (item.size && (!announced || *item.size <= most)) {
    most = *item.size;
    over_text = fmt::format("Download exceeded its expected size of {} bytes", *item.size);
  }

  // Each pool job shares ownership, so the descriptor stays open until a running write is done,
  // even if this coroutine is dropped meanwhile.
  auto out = std::make_shared<OutFile>();
  auto create = run_blocking(ctx->runtime, [out, path = file.temp_path]() -> std::expected<void, std::string> {
    // O_TRUNC discards what an earlier attempt left. O_NONBLOCK lets the open fail at once,
    // instead of holding a pool thread, when the path is a FIFO without a reader.
    out->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (out->fd < 0) return std::unexpected(fs_error(errno));
    return {};
  });
  auto created = co_await std::move(create);
  if (!created) co_return std::unexpected(created.error());

  // A transfer that fails leaves no partial file behind to fill the disk.
  auto failed = [&](std::string text) -> Task<std::expected<DownloadedFile, std::string>> {
    // This lambda is a coroutine that refers to locals of receive_file, so it must be awaited
    // where it is called and not stored or spawned.
    transfer->abort();
    auto discard = run_blocking(ctx->runtime, [out, temp = file.temp_path]() -> std::expected<void, std::string> {
      // The swap to -1 keeps the OutFile destructor from closing again. The descriptor may already
      // be -1 when the failure came from close itself.
      if (out->fd >= 0) ::close(std::exchange(out->fd, -1));
      ::unlink(temp.c_str());
      return {};
    });
    auto discarded = co_await std::move(discard);
    (void)discarded;  // the failure in hand is the one to report
    co_return std::unexpected(std::move(text));
  };
  const std::uint64_t reserve = ctx->limits.free_reserve;
  // Stays at or below most, because a piece is checked before it is counted; the subtraction in
  // that check relies on this.
  std::uint64_t written = 0;
  std::uint64_t since_event = 0;
  for (;;) {
    auto chunk = co_await transfer->next_chunk();
    // An empty piece marks the end of the body. It is looked at before the token, so a file
    // received in full is kept here even if a cancel has just come; verification asks the token
    // again.
    if (chunk && chunk->empty()) break;
    // The piece in hand (or the read error the cancel caused) is dropped.
    if (ctx->token.is_cancelled()) {
      transfer->abort();
      co_return co_await cancelled(*ctx, out, std::move(file));
    }
    if (!chunk) co_return co_await failed(err_to_string(chunk.error().message));
    // Read now because the piece is moved into the write job below.
    const std::size_t size = chunk->size();
    // With a bound of 100 and 90 bytes written, a piece of 10 fits exactly and one of 11 is
    // refused whole. Subtracting avoids the overflow that adding size to written could cause.
    if (size > most - written) {
      log::warn(kLogTarget, "Download stopped: {} sent more than {} bytes", item.url, most);
      co_return co_await failed(over_text);
    }
    auto store = run_blocking(ctx->runtime, [out, reserve, bytes = std::move(*chunk)]() {
      return write_within_reserve(out->fd, bytes, reserve);
    });
    // The next piece is requested only after this one is stored, which keeps the bytes in order
    // and the memory in use small.
    auto stored = co_await std::move(store);
    if (!stored) {
      // System errors carry the prefix from fs_error; the reserve's text does not, and only that
      // case gets this warning.
      if (!stored.error().starts_with("Error: "))
        log::warn(kLogTarget, "Download stopped: {} would leave less than {} bytes free", item.url, reserve);
      co_return co_await failed(stored.error());
    }
    written += size;
    since_event += size;
    // Events are spaced by bytes rather than sent for each piece. The tracker receives the file's
    // running count, not the increase since the last event.
    if (since_event >= kEventEvery) {
      co_await ctx->tracker->update_progress(file_id, written);
      co_await emit_progress(*ctx);
      since_event = 0;
    }
  }
  auto close = run_blocking(ctx->runtime, [out]() -> std::expected<void, std::string> {
    int fd = std::exchange(out->fd, -1);
    // Some file systems report a failed write only at close, so its result counts. After EINTR
    // Linux has already released the descriptor, and closing again could hit another file.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(fs_error(errno));
    return {};
  });
  auto closed = co_await std::move(close);
  if (!closed) co_return co_await failed(closed.error());
  // Reports the bytes since the last spaced event; a file smaller than that spacing gets its only
  // update here.
  co_await ctx->tracker->update_progress(file_id, written);
  co_await emit_progress(*ctx);
  co_return file;
}

// Takes the first id found among the items, else the folder that holds the first item:
// "models/foo/a.bin" gives "foo". A bare "a.bin" or an empty list gives "unknown".
std::string model_id_of(const std::vector<DownloadItem>& items) {
  for (const auto& item : items) {
    if (item.model_id) return *item.model_id;
  }
  if (!items.empty()) {
    auto folder = fs::path(items.front().save_path).parent_path().filename();
    if (!folder.empty()) return utf8::path_text(folder);
  }
  return "unknown";
}

}  // namespace

std::string err_to_string(std::string_view error) { return fmt::format("Error: {}", error); }

// Holds the lock throughout, so no guard can change the list during the walk. The entries stay,
// and a guard that ends later finds its file gone, which does no harm. Files already handed on for
// verification are not listed.
void remove_unfinished_temporaries() {
  auto& live = live_temporaries();
  std::lock_guard lock(live.mu);
  for (const auto& path : live.paths) ::unlink(path.c_str());
}

DownloadLimits default_limits() {
  DownloadLimits limits;
  // The whole text must be a decimal number that fits 64 bits. Unset, empty, "-1" and "10k" all
  // give nothing, which leaves the built-in limit in place.
  auto number = [](const char* name) -> std::optional<std::uint64_t> {
    const std::string text = platform::facts::env_or(name, "");
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
  };
  // Zero is ignored here, since it would stop a download of unknown size at its first byte. The
  // reserve below does accept zero and then only asks that the piece fit.
  if (auto v = number("QUORREL_DOWNLOAD_MAX_BYTES"); v && *v > 0) limits.ceiling = *v;
  if (auto v = number("QUORREL_DOWNLOAD_FREE_RESERVE_BYTES")) limits.free_reserve = *v;
  // Values out of range are ignored, not clamped: 86399 is taken, while 86400 leaves the default.
  if (auto v = number("QUORREL_DOWNLOAD_IDLE_SECONDS"); v && *v > 0 && *v < 86'400)
    limits.idle = std::chrono::seconds(*v);
  return limits;
}

// One bad name or value refuses the whole set, so no request goes out with part of the headers.
std::expected<HeaderMap, std::string> header_map(const std::map<std::string, std::string>& headers) {
  HeaderMap out;
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(c); }))
      return std::unexpected(std::string("invalid HTTP header name"));
    if (!valid_header_value(value)) return std::unexpected(std::string("failed to parse header value"));
    out.push_back({name, value});
  }
  return out;
}

bool no_proxy_entry_matches(std::string_view host, std::string_view entry) {
  if (entry == "*") return true;
  // Host names are the same in any letter case, so both sides are folded.
  const std::string folded_host = platform::text::to_ascii_lower(host);
  // Needs a name of its own because rest below is a view into it.
  const std::string folded_entry = platform::text::to_ascii_lower(entry);
  if (entry.starts_with("*.")) {
    // "*." alone would match every host; it is refused as a pattern instead.
    std::string_view rest = std::string_view(folded_entry).substr(2);
    return !rest.empty() && folded_host.ends_with(rest);
  }
  return !entry.empty() && folded_host == folded_entry;
}

// The size probe and the download both build their requests here, so they share headers, proxy and
// certificate setting.
http::Request ItemClient::request(std::string method, std::string url) const {
  http::Request req{.method = std::move(method), .url = std::move(url), .headers = headers};
  // Saved byte for byte, so the announced length and the digest are the file's.
  req.accept_encoding = false;
  // A download may run as long as data keeps coming; a peer that stops
  // sending, or never answers, ends at the idle or headers limit.
  req.timeouts = timeouts;
  req.follow_redirects = true;
  req.proxy = proxy;
  req.verify_tls = verify_tls;
  return req;
}

// Without a proxy configuration the client connects directly. A host matched by no_proxy returns
// before the proxy's URL, credentials and patterns are checked, so mistakes in those surface only
// for hosts that would use the proxy.
std::expected<ItemClient, std::string> get_client_for_item(const boost::asio::any_io_executor& executor,
                                                           const DownloadItem& item, const HeaderMap& headers) {
  ItemClient out{.client = http::Client::create(executor), .headers = headers};
  if (!item.proxy) return out;
  const models::ProxyConfig& proxy = *item.proxy;
  if (proxy.ignore_ssl.value_or(false)) {
    // Set before the no_proxy test, so it also holds for a host that bypasses the proxy.
    out.verify_tls = false;
    log::info(kLogTarget, "SSL certificate verification disabled for URL {}", item.url);
  }
  if (proxy.no_proxy && !proxy.no_proxy->empty()) {
    auto target = boost::urls::parse_uri(item.url);
    // A URL that does not parse, or has no host, matches no entry and goes on to the proxy.
    // host_address gives an IPv6 address without its brackets, so entries must omit them too.
    if (target && target->has_authority() && !target->host_address().empty()) {
      const std::string host = target->host_address();
      for (const auto& entry : *proxy.no_proxy) {
        if (no_proxy_entry_matches(host, entry)) {
          log::info(kLogTarget, "Bypassing proxy for URL {}", item.url);
          return out;
        }
      }
    }
  }
  auto proxy_url = boost::urls::parse_uri(proxy.url);
  if (!proxy_url)
    return std::unexpected(fmt::format("Invalid proxy URL '{}': {}", proxy.url, proxy_url.error().message()));
  const std::string scheme(proxy_url->scheme());
  if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks5")
    return std::unexpected(fmt::format("Unsupported proxy scheme: {}", scheme));
  // A user name and a password are accepted together or not at all.
  if (proxy.username && !proxy.password) return std::unexpected(std::string("Username provided without password"));
  if (proxy.password && !proxy.username) return std::unexpected(std::string("Password provided without username"));
  if (proxy.no_proxy) {
    for (const auto& entry : *proxy.no_proxy) {
      if (entry.empty()) return std::unexpected(std::string("Empty no_proxy entry"));
      if (entry == "*.") return std::unexpected(fmt::format("Invalid wildcard pattern: {}", entry));
    }
  }
  out.proxy = http::RequestProxy{.url = proxy.url};
  if (proxy.username && proxy.password) {
    out.proxy->username = proxy.username;
    out.proxy->password = proxy.password;
  }
  // The configured URL may itself contain credentials, hence the redacted form.
  log::info(kLogTarget, "Using proxy {} for URL {}", redacted(*proxy_url), item.url);
  return out;
}

// Does not report failure: a timeout, an error, a status outside 200 to 299 or an unusable length
// all give 0, meaning unknown. The download then goes ahead and receive_file learns the length
// from the GET answer.
Task<std::uint64_t> get_file_size(ItemClient client, std::string url) {
  auto transfer = client.client->open(client.request("HEAD", url), http::BodyLimit::kept(0));
  auto probe = pa::with_timeout(kProbeLimit, transfer->head());
  auto answered = co_await std::move(probe);
  if (!answered) {
    // The timeout ends only the wait, so the request itself is ended here.
    transfer->abort();
    log::warn(kLogTarget, "HEAD {} timed out after {}s; proceeding without known size", url, kProbeLimit.count());
    co_return 0;
  }
  // The outer layer was the timeout; this one is the transfer's own error.
  if (!*answered) {
    log::warn(kLogTarget, "HEAD {} failed ({}); proceeding without known size", url, (*answered).error().message);
    co_return 0;
  }
  const http::Response& head = **answered;
  if (head.status < 200 || head.status > 299) {
    log::warn(kLogTarget, "HEAD {} returned HTTP {}; proceeding without known size", url, status_text(head.status));
    co_return 0;
  }
  auto length = head.header("content-length");
  std::uint64_t size = 0;
  if (length) {
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), size);
    // from_chars stores the digits it did read, so "12x" would leave 12 behind without this reset.
    if (ec != std::errc() || end != length->data() + length->size()) size = 0;
  }
  co_return size;
}

// Appends to the full name instead of replacing the extension, so "a.bin" and "a.dat" get
// different temporary files. Staying in the target's folder keeps the later rename within one file
// system.
fs::path temp_path_of(const fs::path& save_path) { return fs::path(save_path.native() + ".tmp"); }
fs::path url_path_of(const fs::path& save_path) { return fs::path(save_path.native() + ".url"); }

// Writes the URL file, sets up the client, then races the receipt against the cancellation
// watcher. A success means the temporary file is complete and closed, but not yet verified or
// renamed.
Task<std::expected<DownloadedFile, std::string>> download_single_file(std::shared_ptr<const DownloadCtx> ctx,
                                                                      DownloadItem item, fs::path save_path,
                                                                      std::string file_id, std::uint64_t probed_size) {
  DownloadedFile file{.save_path = save_path,
                      .temp_path = temp_path_of(save_path),
                      .url_path = url_path_of(save_path),
                      .url = item.url};
  auto prepare = run_blocking(ctx->runtime, [file]() -> std::expected<void, std::string> {
    std::error_code ec;
    // The folder must exist before the URL file can be opened in it. The error_code overloads keep
    // file system exceptions out of the job.
    if (auto parent = file.save_path.parent_path(); !parent.empty() && !fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) return std::unexpected(err_to_string(os_error_text(ec.value())));
    }
    OutFile out{::open(file.url_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644)};
    if (out.fd < 0) return std::unexpected(fs_error(errno));
    return write_all(out.fd, file.url);
  });
  auto ready = co_await std::move(prepare);
  if (!ready) co_return std::unexpected(ready.error());
  log::info(kLogTarget, "Started downloading: {}", shown_url(item.url));

  auto client = get_client_for_item(ctx->runtime.executor(), item, ctx->headers);
  if (!client) co_return std::unexpected(err_to_string(client.error()));
  // The task's limits are set on the client before request copies them into the GET.
  client->timeouts.headers = ctx->limits.headers;
  client->timeouts.idle = ctx->limits.idle;
  log::info(kLogTarget, "Downloading from original URL: {}", item.url);
  // Written to the part file as it comes, under the bound below.
  std::shared_ptr<http::PulledTransfer> transfer =
      client->client->open(client->request("GET", item.url), http::BodyLimit::passed_through());
  // A cancel ends the transfer itself, so that it is seen at once: while the
  // request waits for its answer as much as between two pieces of the body.
  TempGuard guard(file.temp_path);
  // The file description is moved away here, so the guard had to take its path beforehand. The
  // transfer is shared, because the watcher must be able to abort it while the receipt reads from
  // it.
  auto receiving = receive_file(ctx, std::move(item), std::move(file), std::move(file_id), probed_size, transfer);
  auto watching = abort_when_cancelled(ctx->token, transfer);
  // On a cancel the watcher aborts the transfer, the pending read in receive_file returns, and
  // that coroutine cleans up and wins the race with the cancelled text.
  auto raced = co_await pa::race(std::move(receiving), std::move(watching));
  // Every answer of the receipt saw to the file itself.
  guard.hand_on();
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::unexpected(std::string("Download cancelled"));
}

// Checks size before digest: the size takes one stat call, while the digest reads the whole file.
// An item that declares neither passes unchecked.
std::expected<void, std::string> validate_downloaded_file(const DownloadItem& item, const fs::path& path,
                                                          const pa::CancellationToken& token) {
  if (!item.sha256 && !item.size) {
    log::debug(kLogTarget, "No validation data provided for {}, skipping validation", item.url);
    return {};
  }
  if (item.size) {
    log::info(kLogTarget, "Starting size verification for {}", item.url);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      const std::string error = os_error_text(errno);
      log::error(kLogTarget, "Failed to get file metadata for {}: {}", utf8::path_text(path), error);
      return std::unexpected(fmt::format("Failed to verify file size: {}", error));
    }
    const auto length = static_cast<std::uint64_t>(st.st_size);
    if (length != *item.size) {
      log::error(kLogTarget, "Size verification failed for {}. Expected: {} bytes, Actual: {} bytes", item.url,
                 *item.size, length);
      return std::unexpected(
          fmt::format("Size verification failed. Expected {} bytes but got {} bytes.", *item.size, length));
    }
    log::info(kLogTarget, "Size verification successful for {} ({} bytes)", item.url, length);
  }
  // Asked before the long read begins; the digest computation is given the token as well.
  if (token.is_cancelled()) {
    log::info(kLogTarget, "Validation cancelled for {}", item.url);
    return std::unexpected(std::string("Validation cancelled"));
  }
  if (!item.sha256) {
    log::info(kLogTarget, "All validations passed for {}", item.url);
    return {};
  }
  log::info(kLogTarget, "Starting Hash verification for {}", item.url);
  auto digest = vesk_utils::crypto::compute_file_sha256_with_cancellation(path, token);
  if (!digest) {
    log::error(kLogTarget, "Failed to compute SHA256 for {}: {}", utf8::path_text(path), digest.error());
    return std::unexpected(fmt::format("Failed to verify file integrity: {}", digest.error()));
  }
  if (*digest != *item.sha256) {
    log::error(kLogTarget, "Hash verification failed for {}. Expected: {}, Computed: {}", item.url, *item.sha256,
               *digest);
    return std::unexpected(
        std::string("Hash verification failed. The downloaded file is corrupted or has been tampered with."));
  }
  log::info(kLogTarget, "Hash verification successful for {}", item.url);
  log::info(kLogTarget, "All validations passed for {}", item.url);
  return {};
}

// Locked because verifications on several pool threads add to the same list.
void PlacedFiles::add(fs::path path) {
  std::lock_guard lock(mu_);
  paths_.push_back(std::move(path));
}

// Returns a copy, so the caller can walk it while other files are still being added.
std::vector<fs::path> PlacedFiles::list() const {
  std::lock_guard lock(mu_);
  return paths_;
}

// Runs on a pool thread, as it blocks on disk. The final name appears only after the checks pass,
// so an unverified download is not seen under save_path.
std::expected<void, std::string> verify_and_place(const DownloadItem& item, const DownloadedFile& file,
                                                  const pa::CancellationToken& token, PlacedFiles& placed) {
  auto checked = validate_downloaded_file(item, file.temp_path, token);
  if (!checked) {
    ::unlink(file.temp_path.c_str());
    ::unlink(file.url_path.c_str());
    // A failed check and a cancel both come this way; the folder goes only if the two unlinks
    // emptied it.
    remove_if_empty(file.save_path.parent_path());
    return checked;
  }
  // Replaces an existing file of that name in one step, so readers see either the old content or
  // the new.
  if (::rename(file.temp_path.c_str(), file.save_path.c_str()) != 0) return std::unexpected(fs_error(errno));
  // Recorded straight after the rename, before the next step can fail, so the list includes this
  // file even when an error is returned below.
  placed.add(file.save_path);
  if (::unlink(file.url_path.c_str()) != 0) return std::unexpected(fs_error(errno));
  log::info(kLogTarget, "Finished downloading: {}", shown_url(file.url));
  return {};
}

// Checks and probes come first, then the downloads are spawned, then each is joined and handed to
// verification. The first error met in item order becomes the task's answer.
Task<std::expected<void, std::string>> download_files_internal(SetEnv env, std::vector<DownloadItem> items,
                                                               std::map<std::string, std::string> headers,
                                                               std::string task_id, pa::CancellationToken token,
                                                               std::shared_ptr<PlacedFiles> placed) {
  log::info(kLogTarget, "Start download task: {}", task_id);
  auto header_list = header_map(headers);
  if (!header_list) co_return std::unexpected(err_to_string(header_list.error()));
  // Without certificate checks only the digest proves the bytes, so such an
  // item must carry one; refused before any request.
  for (const auto& item : items) {
    if (item.proxy && item.proxy->ignore_ssl.value_or(false) && !item.sha256)
      co_return std::unexpected(err_to_string("ignore_ssl requires a sha256 digest"));
  }

  std::map<std::string, std::uint64_t> sizes;
  for (const auto& item : items) {
    auto client = get_client_for_item(env.runtime.executor(), item, *header_list);
    if (!client) co_return std::unexpected(err_to_string(client.error()));
    // Probes run one after another, so several unresponsive hosts add their timeouts together
    // before the first download starts.
    auto probe = get_file_size(std::move(*client), item.url);
    auto size = co_await std::move(probe);
    sizes.insert_or_assign(item.url, size);
  }
  std::uint64_t total = 0;
  for (const auto& [url, size] : sizes) total += size;
  log::info(kLogTarget, "Total download size: {}", total);

  // The downloads share this one context through a pointer to const, and with it the tracker that
  // adds up their progress.
  auto ctx = std::make_shared<DownloadCtx>(DownloadCtx{.emit = env.emit,
                                                       .headers = *header_list,
                                                       .event_name = models::download_event_name(task_id),
                                                       .token = token,
                                                       .tracker = std::make_shared<models::ProgressTracker>(total),
                                                       .runtime = env.runtime,
                                                       .limits = env.limits});
  const std::string folder_text = utf8::path_text(env.data_folder);
  std::vector<pa::JoinHandle<std::expected<DownloadedFile, std::string>>> downloads;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::expected<filesystem::helpers::ScopedPath, std::string> resolved = std::unexpected(std::string());
    // run_blocking carries no value, so the path comes back through resolved. That gives two
    // errors to test: the job did not run, or the path was refused.
    auto resolve = run_blocking(env.runtime, [&resolved, &env, &items, i]() -> std::expected<void, std::string> {
      resolved = filesystem::helpers::resolve_path_within_vesk_data_folder(env.data_folder, items[i].save_path);
      return {};
    });
    auto resolving = co_await std::move(resolve);
    if (!resolving) co_return std::unexpected(resolving.error());
    // The save path must resolve within the data folder before anything is written for this item;
    // items earlier in the list may already be downloading.
    if (!resolved) co_return std::unexpected(resolved.error());
    auto it = sizes.find(items[i].url);
    const std::uint64_t probed = it == sizes.end() ? 0 : it->second;
    // The id is made from the task id and the item's index, so items that share a URL still report
    // their progress separately.
    auto body = logged_download(ctx, items[i], resolved->path, models::file_id(task_id, i), probed, folder_text);
    downloads.push_back(env.runtime.spawn(std::move(body)));
  }

  std::vector<pa::JoinHandle<std::expected<void, std::string>>> verifications;
  // Joins in list order, which keeps downloads[i] paired with items[i]. Verification of an early
  // file can begin while later ones are still being received.
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    auto joined = co_await downloads[i].join();
    if (!joined) co_return std::unexpected(fmt::format("Task join error: {}", joined.error().message));
    if (!*joined) co_return std::unexpected(joined->error());
    // Captures copies and the shared list, so the job does not refer to this coroutine's locals.
    auto job = [item = items[i], file = **joined, token, placed] {
      return verify_and_place(item, file, token, *placed);
    };
    verifications.push_back(env.runtime.spawn_blocking(std::move(job)));
  }

  const std::string model_id = model_id_of(items);
  const bool checks = std::any_of(items.begin(), items.end(), [](const auto& i) { return i.sha256 || i.size; });
  // Sent once all downloads are in, and only if some item declares a size or digest. Verification
  // jobs are already on the pool by then, so some may have finished.
  if (!items.empty() && checks) {
    env.emit(models::kValidationEvent,
             platform::desktop::JsonText{platform::json::text(models::validation_event(model_id))});
    log::info(kLogTarget, "Starting validation for model: {}", model_id);
  }
  for (auto& verification : verifications) {
    auto joined = co_await verification.join();
    if (!joined) co_return std::unexpected(fmt::format("Validation task join error: {}", joined.error().message));
    if (!*joined) co_return std::unexpected(joined->error());
  }
  co_await emit_progress(*ctx);
  co_return std::expected<void, std::string>{};
}

}  // namespace app_lib::core::downloads::helpers
