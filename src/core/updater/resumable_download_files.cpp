// Events, errors, the partial files and the signature check of the update download.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sodium.h>

#include <charconv>
#include <fstream>

#include <fmt/format.h>

#include "platform/facts/child_process.h"
#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "src/core/log.h"
#include "src/core/strict_json.h"
#include "src/core/updater/hmac_client.h"
#include "src/core/updater/resumable_download.h"
#include "src/core/utf8.h"

namespace app_lib::core::updater::resumable_download {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kDownloadFilesLog = "app_lib::core::updater::resumable_download";
// The first 40 characters of the version and the first 16 hex digits of the URL hash make up a
// partial's base name. PartialPaths::make builds names with these two limits and partial_name
// tests names against them, so files written under older values may stop being recognised once
// either number changes.
constexpr std::size_t kStemChars = 40;
constexpr std::size_t kHashChars = 16;

// An unknown size is written as an explicit null rather than left out, so "total" is present in
// each object that uses this helper.
ordered_json opt_number(std::optional<std::uint64_t> v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// Recognises the names that PartialPaths::make and write_meta produce, and is the filter that
// decides what cleanup_stale_partials may delete. Loosening it widens what gets deleted. An empty
// stem passes, which matches what make yields for an empty version.
bool partial_name(std::string_view name) {
  std::string_view rest = name;
  bool suffixed = false;
  for (std::string_view suffix : {".part", ".json.tmp", ".json"}) {
    if (rest.ends_with(suffix)) {
      rest.remove_suffix(suffix.size());
      suffixed = true;
      break;
    }
  }
  if (!suffixed) return false;
  // The split is at the last dash because a version may hold dashes itself:
  // "2.3.0-beta_7-0123456789abcdef" gives the stem "2.3.0-beta_7" and the 16-digit hash. The hash
  // holds only hex digits, so the last dash is the separator.
  auto dash = rest.rfind('-');
  if (dash == std::string_view::npos) return false;
  std::string_view stem = rest.substr(0, dash);
  std::string_view hash = rest.substr(dash + 1);
  if (stem.size() > kStemChars || hash.size() != kHashChars) return false;
  for (char c : stem) {
    // A stem character must be one that file_name_char leaves alone. The underscore passes too,
    // since it maps to itself.
    if (file_name_char(c) != c) return false;
  }
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// --- Events -------------------------------------------------------------------------------

std::string_view wait_reason_text(WaitReason r) {
  // These strings end up in the "reason" field of to_wire, so changing one changes the wire
  // format. The return after the switch covers only a value outside the enumerators.
  switch (r) {
    case WaitReason::Network: return "network";
    case WaitReason::Server: return "server";
    case WaitReason::Local: return "local";
  }
  return "network";
}

std::string_view restart_reason_text(RestartReason r) {
  switch (r) {
    case RestartReason::ValidatorChanged: return "validator_changed";
    case RestartReason::FullBodyReturned: return "full_body_returned";
    case RestartReason::RangeMismatch: return "range_mismatch";
    case RestartReason::RangeNotSatisfiable: return "range_not_satisfiable";
  }
  return "range_mismatch";
}

using Event = UpdateDownloadEvent;
// The factories fill the event by position: kind, downloaded, total, attempt, wait reason.
// Reordering the fields of the struct would silently swap numbers of like type.
Event Event::started(std::uint64_t d, std::optional<std::uint64_t> t) { return {Kind::Started, d, t}; }
Event Event::progress(std::uint64_t d, std::optional<std::uint64_t> t) { return {Kind::Progress, d, t}; }
Event Event::waiting(std::uint32_t a, std::uint64_t d, std::optional<std::uint64_t> t, WaitReason r) {
  return {Kind::Waiting, d, t, a, r};
}
Event Event::resuming(std::uint32_t a, std::uint64_t d, std::optional<std::uint64_t> t) {
  return {Kind::Resuming, d, t, a};
}
Event Event::restarted(RestartReason r) {
  // The restart reason is set by name because it is not among the leading fields the other
  // factories fill; the byte counts stay at their defaults and are not sent for this kind.
  Event e{Kind::Restarted};
  e.restart_reason = r;
  return e;
}
Event Event::finished() { return {Kind::Finished}; }

std::string Event::to_wire() const {
  // ordered_json keeps insertion order, so the order of the assignments below is the order on the
  // wire, with "event" first and "data" added last.
  ordered_json out = ordered_json::object();
  ordered_json data = ordered_json::object();
  switch (kind) {
    case Kind::Started:
    case Kind::Progress:
      out["event"] = kind == Kind::Started ? "Started" : "Progress";
      data["downloaded"] = downloaded;
      data["total"] = opt_number(total);
      break;
    case Kind::Waiting:
      out["event"] = "Waiting";
      data["attempt"] = attempt;
      data["downloaded"] = downloaded;
      data["total"] = opt_number(total);
      data["reason"] = wait_reason_text(wait_reason);
      break;
    case Kind::Resuming:
      out["event"] = "Resuming";
      data["attempt"] = attempt;
      data["downloaded"] = downloaded;
      data["total"] = opt_number(total);
      break;
    case Kind::Restarted:
      out["event"] = "Restarted";
      data["reason"] = restart_reason_text(restart_reason);
      break;
    // Finished returns early so that its message has no "data" key at all, rather than an empty
    // object.
    case Kind::Finished: out["event"] = "Finished"; return out.dump();
  }
  out["data"] = std::move(data);
  return out.dump();
}

// Only the sending half of the channel is kept. Receivers are made on demand by attach through
// subscribe, and the stored value starts as nullopt, meaning no outcome yet.
InFlight::InFlight() : outcome(platform::async::watch<std::optional<Outcome>>(std::nullopt).first) {}

// Registers a listener under a key and returns a receiver for the final outcome. The snapshot goes
// to the new sink before it joins the list, so it comes ahead of any event published later. A null
// sink is accepted: that caller gets only the outcome. No lock is taken here.
OutcomeReceiver InFlight::attach(std::string key, EventSink sink) {
  log::info(kDownloadFilesLog, "{} attached to the running download", "[updater-download]");
  if (last_event && sink) sink(*last_event);
  // One listener per key: a page that attaches again under "main" replaces its old sink instead of
  // getting each event twice. Receivers handed out earlier are not touched by this.
  std::erase_if(listeners, [&](const auto& l) { return l.first == key; });
  listeners.emplace_back(std::move(key), std::move(sink));
  return outcome.subscribe();
}

void InFlight::publish(const UpdateDownloadEvent& event) {
  // A page that joins later is shown where the download stands, not how it got there.
  using Kind = UpdateDownloadEvent::Kind;
  switch (event.kind) {
    case Kind::Started:
    // Started is stored as Progress, so a late joiner is never told that a download is just
    // beginning.
    case Kind::Progress: last_event = UpdateDownloadEvent::progress(event.downloaded, event.total); break;
    case Kind::Waiting:
    case Kind::Finished: last_event = event; break;
    // Resuming leaves the snapshot as it was; if it is the first event, a late joiner is replayed
    // nothing.
    case Kind::Resuming: break;
    // After a restart the earlier byte count and total no longer hold, so the snapshot goes back
    // to zero bytes of an unknown total.
    case Kind::Restarted: last_event = UpdateDownloadEvent::progress(0, std::nullopt); break;
  }
  for (auto& [key, sink] : listeners) {
    if (sink) sink(event);
  }
}

// Ends the download: takes the record out of the slot, stores the result in its channel and then
// destroys the record, all under the slot's mutex. The slot is emptied before the result is sent,
// so a woken caller that then locks the slot finds it free for a new download.
void DownloadOwner::release(Outcome result) {
  // Set before the slot is looked at, so the destructor stays quiet even when there was no record
  // to release. Otherwise it could end a record that a later owner has put in the same slot.
  released_ = true;
  std::optional<InFlight> taken;
  {
    std::lock_guard lock(slot_->mu);
    if (!slot_->in_flight) return;
    taken = std::move(slot_->in_flight);
    // Moving from an optional leaves it engaged with a moved-from value, so the reset is what
    // makes has_value() false.
    slot_->in_flight.reset();
    taken->outcome.send(std::move(result));
    // Dropping the record closes the channel; the value is already stored, so
    // a receiver woken by the close still finds it.
    taken.reset();
  }
}

DownloadOwner::~DownloadOwner() {
  // An owner that goes away without a result, for instance through an early return or an
  // exception, still gives every waiter an error instead of leaving them waiting.
  if (!released_) release(std::unexpected(std::string(kStoppedUnexpectedly)));
}

boost::asio::awaitable<Outcome> wait_for_outcome(OutcomeReceiver receiver) {
  // The predicate skips the initial nullopt. If the wait ends without a value, the caller gets the
  // same text that an abandoned owner sends.
  auto got = co_await receiver.wait_for([](const std::optional<Outcome>& v) { return v.has_value(); });
  if (!got) co_return std::unexpected(std::string(kStoppedUnexpectedly));
  co_return std::move(**got);
}

// --- Policy and errors ----------------------------------------------------------------------

DownloadPolicy default_policy() {
  DownloadPolicy p;
  std::string cap = platform::facts::env_or("QUORREL_UPDATE_MAX_BYTES", "");
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(cap.data(), cap.data() + cap.size(), v);
  // The override counts only if the whole string is a positive decimal number that fits 64 bits.
  // "1048576" is taken; "10MB" stops at the "M", "0" fails the last test, and an overflowing
  // number sets ec. In those cases the default limit stays, without an error.
  if (!cap.empty() && ec == std::errc() && ptr == cap.data() + cap.size() && v > 0) p.max_bytes = v;
  return p;
}

std::string_view DownloadError::class_text() const {
  switch (kind) {
    case Kind::GaveUp: return "gave_up";
    case Kind::HttpStatus: return "http_status";
    case Kind::TooManyRestarts: return "too_many_restarts";
    case Kind::Io: return "io";
    case Kind::Client: return "client";
    case Kind::TooLarge: return "too_large";
  }
  return "io";
}

std::string DownloadError::message() const {
  // The numeric fields change meaning with the kind. For GaveUp, count is the retries, seconds the
  // time without a connection and bytes the amount kept; for TooLarge, seconds carries the allowed
  // number of bytes and bytes the actual size.
  switch (kind) {
    case Kind::GaveUp:
      return fmt::format(
          "update download gave up after {} retries without a connection for {}s (error_class={}); {} bytes are kept "
          "to resume",
          count, seconds, text, bytes);
    case Kind::HttpStatus: return fmt::format("update download request failed with HTTP status {}", status);
    case Kind::TooManyRestarts:
      return fmt::format("update download restarted {} times because the file kept changing on the server", count);
    case Kind::Io: return "update download could not use the local partial file: " + text;
    case Kind::Client: return "update download could not build its HTTP client: " + text;
    case Kind::TooLarge:
      return fmt::format("update download is larger than the {} bytes allowed ({} bytes)", seconds, bytes);
  }
  return text;
}

std::string_view FinalizeError::class_text() const {
  switch (kind) {
    case Kind::SizeMismatch: return "size_mismatch";
    case Kind::SignatureRejected: return "signature_rejected";
    case Kind::Read: return "io";
  }
  return "io";
}

std::string FinalizeError::message() const {
  switch (kind) {
    case Kind::SizeMismatch:
      return fmt::format("update download size mismatch: expected {} bytes, got {}", expected, got);
    case Kind::SignatureRejected: return "update signature verification failed: " + text;
    case Kind::Read: return "update download could not read the finished file: " + text;
  }
  return text;
}

// --- Partial files --------------------------------------------------------------------------

char file_name_char(char c) {
  // Path separators are not in the kept set, so a version string cannot add a directory level to
  // the file name.
  const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  return keep ? c : '_';
}

// Derives the same paths from the same version and URL each time, which lets a later run find its
// partial again. The hash covers the URL alone, so two URLs for one version get separate files.
PartialPaths PartialPaths::make(const fs::path& dir, std::string_view version, std::string_view url) {
  // The stem is cut by characters, not bytes: a multi-byte character becomes one "_".
  std::string stem;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < version.size() && chars < kStemChars; ++chars) {
    unsigned char c = static_cast<unsigned char>(version[i]);
    // The length comes from the UTF-8 lead byte: 0xC3 shifted right by 5 is 6, so two bytes are
    // skipped for one "_". A stray continuation byte counts as one and also becomes "_". A
    // sequence cut short at the end moves i past the size, which just ends the loop.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    stem.push_back(len == 1 ? file_name_char(version[i]) : '_');
    i += len;
  }
  PartialPaths p;
  p.dir = dir;
  p.base = stem + "-" + hmac_client::sha256_hex(url).substr(0, kHashChars);
  p.part = dir / (p.base + ".part");
  p.meta = dir / (p.base + ".json");
  return p;
}

std::string PartialMeta::to_json_text() const {
  ordered_json out = ordered_json::object();
  out["url"] = url;
  out["total"] = opt_number(total);
  out["etag"] = etag ? ordered_json(*etag) : ordered_json(nullptr);
  out["last_modified"] = last_modified ? ordered_json(*last_modified) : ordered_json(nullptr);
  return out.dump();
}

// Strict about what it needs, lenient about the rest: the URL must be a string, while the other
// three may be missing or null. A present field of the wrong type rejects the whole record, so
// there is no half-filled result.
std::optional<PartialMeta> PartialMeta::from_json_text(std::string_view text) {
  auto doc = strict_json::parse(text, {"url", "total", "etag", "last_modified"});
  if (!doc || !doc->is_object()) return std::nullopt;
  auto url = doc->find("url");
  if (url == doc->end() || !url->is_string()) return std::nullopt;
  PartialMeta m;
  m.url = url->get<std::string>();
  if (auto t = doc->find("total"); t != doc->end() && !t->is_null()) {
    // Negative and fractional totals are refused here rather than converted into some other
    // unsigned number.
    if (!t->is_number_unsigned()) return std::nullopt;
    m.total = t->get<std::uint64_t>();
  }
  for (auto [key, field] : {std::pair{"etag", &m.etag}, std::pair{"last_modified", &m.last_modified}}) {
    if (auto v = doc->find(key); v != doc->end() && !v->is_null()) {
      if (!v->is_string()) return std::nullopt;
      *field = v->get<std::string>();
    }
  }
  return m;
}

std::optional<PartialMeta> read_meta(const fs::path& meta) {
  // A handful of fields; anything this large is not ours.
  auto text = platform::facts::read_small_file(meta, 64u << 10);
  if (!text) return std::nullopt;
  return PartialMeta::from_json_text(*text);
}

// Writes to a temporary file and renames it over the record. Both are in the same directory, so
// the rename replaces the old record in one step and a reader sees either the old text or the new.
// A temporary left by a failure is truncated by the next write or removed by
// cleanup_stale_partials.
std::expected<void, DownloadError> write_meta(const PartialPaths& paths, const PartialMeta& meta) {
  const std::string text = meta.to_json_text();
  const fs::path tmp = paths.dir / (paths.base + ".json.tmp");
  auto io_failure = [](int err) {
    return std::unexpected(
        DownloadError{.kind = DownloadError::Kind::Io, .text = std::generic_category().message(err)});
  };
  {
    // With O_NONBLOCK, opening a FIFO of this name that has no reader fails at once instead of
    // hanging.
    platform::facts::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!fd.valid()) return io_failure(errno);
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return io_failure(errno);
      // A write may take fewer bytes than asked; the loop goes on with what remains.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closed by hand because close can report a write error that the destructor would swallow. The
    // release comes first, so the descriptor is not closed twice.
    if (::close(fd.release()) != 0) return io_failure(errno);
  }
  std::error_code ec;
  fs::rename(tmp, paths.meta, ec);
  if (ec) return std::unexpected(DownloadError{.kind = DownloadError::Kind::Io, .text = ec.message()});
  return {};
}

std::uint64_t part_len(const fs::path& part) {
  std::error_code ec;
  auto n = fs::file_size(part, ec);
  // Any error counts as zero bytes, so a missing file and an empty one look the same.
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// Best effort: a file that is already gone is no error, and other failures are dropped.
void discard_partial(const PartialPaths& paths) {
  std::error_code ec;
  fs::remove(paths.part, ec);
  fs::remove(paths.meta, ec);
}

// Deletes leftovers of other downloads and is careful about where: the directory must carry the
// expected name and must not be a symlink. A path with a trailing slash has an empty filename and
// is left alone as well.
void cleanup_stale_partials(const fs::path& dir, const PartialPaths* keep) {
  if (dir.filename() != "updater-downloads") return;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // Compared as written, not resolved, so keep must have been made from the same spelling of
    // dir. Its ".json.tmp" is not spared, so the sweep should not overlap a write_meta for that
    // download.
    if (keep && (p == keep->part || p == keep->meta)) continue;
    if (!partial_name(p.filename().string())) continue;
    std::error_code sec;
    // symlink_status does not follow links, so a link or directory with a matching name stays.
    if (!fs::is_regular_file(fs::symlink_status(p, sec))) continue;
    std::error_code rec;
    if (fs::remove(p, rec)) ++removed;
  }
  if (removed > 0) log::info(kDownloadFilesLog, "{} removed {} stale partial file(s)", "[updater-download]", removed);
}

// --- Signature ------------------------------------------------------------------------------

std::expected<std::string, std::string> base64_to_string(std::string_view text) {
  if (sodium_init() < 0) return std::unexpected("the crypto library could not start");
  // Three bytes for each four characters, plus three for a rest: 56 characters get 45 bytes of
  // room. The string is cut to the real length afterwards.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // No characters are ignored, so a newline in the text stops decoding. Because an end pointer is
  // passed, libsodium leaves unread input to the caller, and the comparison with the end of the
  // text is what rejects it.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected("invalid base64 text");
  }
  out.resize(len);
  // A key or signature file is text.
  if (!utf8::valid(out)) return std::unexpected("signature or key is not valid UTF-8");
  return out;
}

namespace {

// The second line of a minisign file (the first is its untrusted comment),
// or the only line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text and live only as long as it does. "a\r\nb\n" gives "a" and "b": a
  // final newline adds no empty line, and empty text gives no lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Same decoding as base64_to_string without the UTF-8 test, since keys and signatures are raw
// bytes.
std::expected<std::string, std::string> decode_b64_bin(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected("invalid base64 text");
  }
  out.resize(len);
  return out;
}

}  // namespace

// Checks data against a minisign key and signature, cheapest tests first: formats, key id, the
// signature over the data, then the one over the trusted comment. Success needs all of them.
std::expected<void, std::string> minisign_verify(std::string_view public_key_file, std::string_view signature_file,
                                                 std::string_view data) {
  if (sodium_init() < 0) return std::unexpected("the crypto library could not start");
  // Public key: "Ed" + 8-byte key id + 32-byte key, base64, on the line after
  // the comment (or alone).
  auto key_lines = lines_of(public_key_file);
  std::string_view key_line;
  if (key_lines.size() >= 2 && key_lines[0].starts_with("untrusted comment:")) {
    key_line = key_lines[1];
  } else if (!key_lines.empty()) {
    key_line = key_lines[0];
  }
  auto key = decode_b64_bin(key_line);
  if (!key) return std::unexpected("invalid public key: " + key.error());
  // 2 + 8 + 32 is 42 bytes. An empty key file leaves key_line empty, decodes to nothing and is
  // refused here.
  if (key->size() != 42 || key->substr(0, 2) != "Ed") return std::unexpected("invalid public key: unsupported format");

  auto sig_lines = lines_of(signature_file);
  if (sig_lines.size() < 4 || !sig_lines[0].starts_with("untrusted comment:") ||
      !sig_lines[2].starts_with("trusted comment: ")) {
    return std::unexpected("invalid signature: not a minisign signature file");
  }
  auto sig = decode_b64_bin(sig_lines[1]);
  if (!sig) return std::unexpected("invalid signature: " + sig.error());
  // 2 algorithm bytes, 8 of key id and 64 of signature make 74; the fixed offsets below rely on
  // this check.
  if (sig->size() != 74) return std::unexpected("invalid signature: unexpected length");
  const std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return std::unexpected("invalid signature: unsupported algorithm");
  // Comparing key ids gives a clearer error for a wrong key; the proof is the signature check
  // further down.
  if (sig->substr(2, 8) != key->substr(2, 8)) {
    return std::unexpected("the signature was made with a different key");
  }
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  std::string signed_bytes;
  if (alg == "ED") {
    // Prehashed: the signature covers the BLAKE2b-512 digest of the file.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    signed_bytes.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  } else {
    // "Ed" signs the file's own bytes, so this branch copies the whole download in memory.
    signed_bytes.assign(data);
  }
  if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                                  signed_bytes.size(), pk) != 0) {
    return std::unexpected("signature verification failed");
  }
  // The trusted comment is signed together with the signature bytes.
  auto global = decode_b64_bin(sig_lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return std::unexpected("invalid signature: bad global signature");
  std::string comment(sig_lines[2].substr(std::string_view("trusted comment: ").size()));
  // The signed message is the 64 signature bytes followed by the comment without its "trusted
  // comment: " prefix and without a line ending.
  std::string global_msg = sig->substr(10, 64) + comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                                  pk) != 0) {
    return std::unexpected("the trusted comment does not verify");
  }
  return {};
}

}  // namespace app_lib::core::updater::resumable_download
