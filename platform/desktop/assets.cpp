/*
 * Turns a request URL into a table key, looks it up with fallbacks and builds the response from
 * what it finds. serve_asset drives the rest: percent_decode_lossy decodes the path, tell_miss
 * reports failed lookups, content_type_for picks the type, and keys ending in ".html" also go
 * through nonce replacement and render_csp. Other entries leave as the view the provider gave, so
 * its storage has to outlive the response, while HTML is edited in a copy the response owns. The
 * miss notice is process-wide state behind one mutex.
 */
#include "platform/desktop/assets.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/ascii.h"

namespace platform::desktop {

namespace {

std::vector<std::uint8_t> to_bytes(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// Borrows v's storage; the span dangles once v is destroyed or reallocates.
std::span<const std::uint8_t> view(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

std::mutex& miss_notice_mu() {
  static std::mutex mu;
  return mu;
}
AssetMissNotice& miss_notice() {
  static auto& n = *platform::lifetime::keep_until_exit<AssetMissNotice>();  // under miss_notice_mu()
  return n;
}

void tell_miss(std::string_view missing, std::string_view fallback) {
  // The notice is copied under the lock and called after its release, so a callback may itself
  // call set_asset_miss_notice without deadlocking, and a slow one does not hold up other threads.
  AssetMissNotice n;
  {
    std::lock_guard lock(miss_notice_mu());
    n = miss_notice();
  }
  // Calling an empty std::function throws, so an unset notice is skipped.
  if (n) n(missing, fallback);
}

std::uint64_t random_nonce() {
  // Each thread seeds its own engine on first use, so drawing a nonce needs no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

// Adds source to the named directive unless it is already listed; a directive that is absent is
// appended at the end of csp with this one source.
void add_source(std::vector<CspDirective>& csp, std::string_view directive, const std::string& source) {
  auto it = std::find_if(csp.begin(), csp.end(), [&](const CspDirective& d) { return d.name == directive; });
  if (it == csp.end()) {
    csp.push_back(CspDirective{std::string(directive), {source}});
    return;
  }
  if (std::find(it->sources.begin(), it->sources.end(), source) == it->sources.end()) it->sources.push_back(source);
}

// Replaces every placeholder with one fresh nonce; answers the nonce when the
// document held the placeholder.
std::optional<std::uint64_t> replace_placeholder(std::string& doc, std::string_view placeholder) {
  // Without a placeholder no nonce is drawn, and the caller leaves the policy as it was.
  if (doc.find(placeholder) == std::string::npos) return std::nullopt;
  std::uint64_t nonce = random_nonce();
  std::string text = std::to_string(nonce);
  std::size_t pos = 0;
  while ((pos = doc.find(placeholder, pos)) != std::string::npos) {
    doc.replace(pos, placeholder.size(), text);
    // Resumes the search behind the inserted digits, so replaced text is not scanned again.
    pos += text.size();
  }
  return nonce;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop reads the continuation bytes, so a sequence cut off at the end of s is
  // not read past it.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF and surrogates. C0 80, for example, yields cp =
  // 0, which fits in one byte and so is not valid as two.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

std::string percent_decode(std::string_view in) {
  std::string raw;
  raw.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the input: in "%41" at i = 0, i + 2 is 2 and the size is 3, so
    // it decodes to "A", while "%4" is copied as it stands.
    if (in[i] == '%' && i + 2 < in.size()) {
      int h = hex(in[i + 1]), l = hex(in[i + 2]);
      if (h >= 0 && l >= 0) {
        raw.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    raw.push_back(in[i]);
  }
  return raw;
}

std::string percent_decode_lossy(std::string_view in) {
  const std::string raw = percent_decode(in);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    // Validation runs on the decoded bytes, because one character may be spread over several
    // escapes, as in "%C3%A9".
    std::size_t n = utf8_len(raw, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Steps over a single byte only, so decoding picks up again at the next valid sequence; the
      // truncated "%E2%82" gives two replacement characters.
      ++i;
    } else {
      out.append(raw, i, n);
      i += n;
    }
  }
  return out;
}

std::string render_csp(const std::vector<CspDirective>& csp) {
  std::string out;
  for (const auto& d : csp) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::string content_type_for(std::string_view key) {
  // Takes what follows the last dot, so "/whats-new/2.2.15.mp4" gives "mp4". A key without a dot
  // gives an empty extension, which matches no row and ends as application/octet-stream.
  auto dot = key.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : std::string(key.substr(dot + 1));
  platform::text::make_ascii_lower(ext);
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
      {"map", "application/json"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

void set_asset_miss_notice(AssetMissNotice notice) {
  std::lock_guard lock(miss_notice_mu());
  miss_notice() = std::move(notice);
}

AssetResponse serve_asset(const AssetProvider& assets, const std::vector<CspDirective>& csp, std::string_view url) {
  // 1. The path: no query or fragment, no origin, one trailing "/" less.
  std::string_view path = url;
  // Cut before decoding, so an escaped "%3F" stays part of the path, and before the origin check,
  // so a "://" inside a query is not taken for an origin.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.starts_with(kAppOrigin)) {
    path.remove_prefix(kAppOrigin.size());
  } else if (auto s = path.find("://"); s != std::string_view::npos) {
    auto after = path.substr(s + 3);
    auto slash = after.find('/');
    path = slash == std::string_view::npos ? std::string_view{} : after.substr(slash);
  }
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode_lossy(path);
  // A bare origin or a lone "/" is empty by now and names the entry document. The next steps drop
  // one leading slash and put one back, so "about" and "/about" give the same key.
  std::string rel = decoded.empty() ? std::string("index.html") : decoded;
  if (rel.starts_with('/')) rel.erase(0, 1);
  std::string key = "/" + rel;

  // 2. The entry, with its fallbacks.
  std::string found = key;
  auto bytes = assets.get(found);
  // The loop tests the previous lookup first, so a hit stops it before any notice is sent. For
  // "/docs" it tries "/docs.html", "/docs/index.html" and then "/index.html".
  for (const std::string& next : {key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (bytes) break;
    tell_miss(found, next);
    found = next;
    bytes = assets.get(found);
  }
  AssetResponse r;
  // Reached only when "/index.html" is absent too; the response then has no key, headers or body.
  if (!bytes) {
    r.status = 404;
    r.content_type = "text/plain";
    return r;
  }
  r.key = found;
  r.content_type = content_type_for(found);
  r.headers.emplace_back("Content-Type", r.content_type);
  // Other entries pass through unedited, without a copy and without a policy header.
  if (!found.ends_with(".html")) {
    r.body = *bytes;
    return r;
  }

  // 3. An HTML document runs under the policy with its nonces and hashes.
  std::string doc(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Nonces and hashes go into a copy made for this request, so they do not pile up in the caller's
  // policy.
  std::vector<CspDirective> policy = csp;
  // The nonce is added before the hashes, which fixes the source order in the header; add_source
  // drops hashes the configuration already lists.
  if (auto n = replace_placeholder(doc, kScriptNoncePlaceholder))
    add_source(policy, "script-src", fmt::format("'nonce-{}'", *n));
  for (const auto& h : assets.csp_hashes(found)) add_source(policy, "script-src", h);
  if (auto n = replace_placeholder(doc, kStyleNoncePlaceholder))
    add_source(policy, "style-src", fmt::format("'nonce-{}'", *n));
  for (const auto& h : assets.style_hashes(found)) add_source(policy, "style-src", h);
  // With no directives at all the header is left out rather than sent empty.
  if (!policy.empty()) r.headers.emplace_back("Content-Security-Policy", render_csp(policy));
  r.owned = to_bytes(doc);
  return r;
}

// ---------------------------------------------------------------------------

MemoryAssets& MemoryAssets::add(std::string key, std::string content) {
  entries_.emplace_back(std::move(key), to_bytes(content));
  return *this;
}

MemoryAssets& MemoryAssets::hashes(std::string key, std::vector<std::string> hashes) {
  hashes_.emplace_back(std::move(key), std::move(hashes));
  return *this;
}

std::optional<std::span<const std::uint8_t>> MemoryAssets::get(std::string_view key) const {
  // Linear search in insertion order: when a key was added twice, the first entry answers. The
  // view points into entries_.
  for (const auto& [k, v] : entries_) {
    if (k == key) return view(v);
  }
  return std::nullopt;
}

std::vector<std::string> MemoryAssets::csp_hashes(std::string_view key) const {
  // As in get, the first list stored for a key wins; a second hashes() call for it is not merged
  // in.
  for (const auto& [k, v] : hashes_) {
    if (k == key) return v;
  }
  return {};
}

void MemoryAssets::for_each(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn) const {
  for (const auto& [k, v] : entries_) fn(k, view(v));
}

const AssetProvider& builtin_assets() {
  // The table is built once, on the first call, and shared by later callers as const.
  static auto& assets = *platform::lifetime::keep_until_exit<const MemoryAssets>([] {
    MemoryAssets a;
    a.add("/index.html",
          "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Quorrel</title>\n"
          "<style>body{font-family:sans-serif;display:flex;align-items:center;justify-content:center;"
          "height:100vh;margin:0;background:#16161a;color:#e8e8ee}</style></head>\n"
          "<body><main><h1>Quorrel</h1><p>The application is running.</p></main></body></html>\n");
    return a;
  }());
  return assets;
}

}  // namespace platform::desktop
