/*
 * Decides whether a page in a given window may call a command, and collects the scope values the
 * call runs with. compile() checks the patterns and builds the lookup maps once, so resolve()
 * meets only patterns that passed. resolve() looks at the denied entries first, then gathers
 * scopes from the allowed entries that fit both the page's origin and the caller's labels. Labels
 * are compared with glob_match; remote pages go through UrlPattern, which cuts pattern and URL
 * with the same split_url and compares them part by part.
 */
#include "platform/desktop/acl.h"

#include <fmt/format.h>

#include "platform/text/ascii.h"

namespace platform::desktop {

std::string not_allowed_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }
std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

// ---------------------------------------------------------------------------
// Glob

namespace {

// Matches one class starting at p[0] == '['; returns the index past ']' or
// npos when the class is not closed.
std::size_t class_end(std::string_view p, std::size_t i) {
  // Must agree with class_matches on where a class ends. For "[]a]" the first ']' is a member and
  // the result is 4; "[]" alone has no closing bracket left and gives npos.
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '!') ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a leading ']' is literal
  while (j < p.size() && p[j] != ']') ++j;
  return j < p.size() ? j + 1 : std::string_view::npos;
}

bool class_matches(std::string_view cls, char c) {
  // cls is "[...]" whole.
  std::size_t i = 1;
  bool negate = false;
  if (i < cls.size() && cls[i] == '!') {
    negate = true;
    ++i;
  }
  bool hit = false;
  // Index of the closing ']', which is not a member.
  std::size_t end = cls.size() - 1;
  bool first = true;
  while (i < end) {
    char lo = cls[i];
    if (lo == ']' && !first) break;
    first = false;
    // A range needs a character after the '-' inside the class. In "[a-c]" end is 4 and 1 + 2 < 4
    // holds; in "[a-]" end is 3, so 'a' and '-' are taken as two literals. A reversed range such
    // as "c-a" matches nothing.
    if (i + 2 < end && cls[i + 1] == '-') {
      if (c >= lo && c <= cls[i + 2]) hit = true;
      i += 3;
    } else {
      if (c == lo) hit = true;
      ++i;
    }
  }
  // Negation flips the result: for "[!a]" and 'a', hit and negate are both true, so the answer is
  // false.
  return hit != negate;
}

}  // namespace

bool glob_valid(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '[') {
      auto e = class_end(pattern, i);
      if (e == std::string_view::npos) return false;
      // The loop's ++i then lands just past the ']', so a '[' inside a class does not open another
      // one.
      i = e - 1;
    }
  }
  return true;
}

bool glob_match(std::string_view p, std::string_view t) {
  // Iterative matcher with one backtrack point for the last "*".
  std::size_t pi = 0, ti = 0;
  // On a mismatch the last "*" takes one character more and matching resumes behind it. With "*ab"
  // on "aab", 'b' fails against the second 'a', star_t becomes 1, and "ab" then fits. Remembering
  // only the last star is enough, since a longer run for an earlier one could not help.
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        star_p = pi++;
        star_t = ti;
        continue;
      }
      if (pc == '?') {
        ++pi;
        ++ti;
        continue;
      }
      if (pc == '[') {
        auto e = class_end(p, pi);
        if (e != std::string_view::npos) {
          if (class_matches(p.substr(pi, e - pi), t[ti])) {
            pi = e;
            ++ti;
            continue;
          }
        } else if (t[ti] == '[') {
          // An unclosed '[' stands for itself. Patterns in a compiled table do not get here,
          // because compile() refuses them through glob_valid.
          ++pi;
          ++ti;
          continue;
        }
      } else if (pc == t[ti]) {
        ++pi;
        ++ti;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p + 1;
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The text is used up, so the pattern may have had nothing but stars left; this lets "*" match
  // an empty text.
  return pi == p.size();
}

// ---------------------------------------------------------------------------
// URL patterns

namespace {

// Parts are stored without their separators, except that pathname keeps its leading '/'.
struct UrlParts {
  std::string protocol, hostname, port, pathname, search, hash;
};

// With `pattern` false the result is normalised for comparison (default port dropped, empty path
// made "/"); with true the parts stay as written, apart from lower-casing protocol and host, so
// that parse() can tell an empty part.
std::optional<UrlParts> split_url(std::string_view url, bool pattern) {
  UrlParts u;
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  u.protocol = std::string(url.substr(0, colon));
  platform::text::make_ascii_lower(u.protocol);
  std::string_view rest = url.substr(colon + 3);
  std::size_t host_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, host_end);
  rest = host_end == std::string_view::npos ? std::string_view{} : rest.substr(host_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // Colons inside the brackets belong to the address: "[::1]:80" gives host "[::1]" and port "80".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (after.starts_with(":")) u.port = std::string(after.substr(1));
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    u.port = std::string(authority.substr(c + 1));
  }
  u.hostname = std::string(host);
  platform::text::make_ascii_lower(u.hostname);
  if (!pattern && u.hostname.empty()) return std::nullopt;
  std::size_t q = rest.find('?'), h = rest.find('#');
  // npos is the largest size_t, so the minimum is the separator that comes first, or npos for the
  // whole rest when there is none.
  std::size_t path_end = std::min(q, h);
  u.pathname = std::string(rest.substr(0, path_end));
  // A '?' behind the '#' is part of the hash: "/a#b?c" has no search and the hash "b?c".
  if (q != std::string_view::npos && (h == std::string_view::npos || q < h)) {
    u.search = std::string(rest.substr(q + 1, h == std::string_view::npos ? std::string_view::npos : h - q - 1));
  }
  if (h != std::string_view::npos) u.hash = std::string(rest.substr(h + 1));
  if (!pattern) {
    // The default port counts as no port.
    if ((u.protocol == "http" && u.port == "80") || (u.protocol == "https" && u.port == "443")) u.port.clear();
    if (u.pathname.empty()) u.pathname.push_back('/');
  }
  return u;
}

// A component pattern: "*" matches any run; everything else literally.
bool component_match(std::string_view pattern, std::string_view value) {
  // The scheme of glob_match with "*" as the only special character, so '?' and '[' are literal
  // here. An empty pattern matches only an empty value; an empty port in a pattern relies on that.
  std::size_t pi = 0, ti = 0, star_p = std::string_view::npos, star_t = 0;
  while (ti < value.size()) {
    if (pi < pattern.size() && pattern[pi] == '*') {
      star_p = pi++;
      star_t = ti;
    } else if (pi < pattern.size() && pattern[pi] == value[ti]) {
      ++pi;
      ++ti;
    } else if (star_p != std::string_view::npos) {
      pi = star_p + 1;
      ti = ++star_t;
    } else {
      return false;
    }
  }
  while (pi < pattern.size() && pattern[pi] == '*') ++pi;
  return pi == pattern.size();
}

}  // namespace

std::optional<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  auto parts = split_url(pattern, true);
  if (!parts || parts->hostname.empty()) return std::nullopt;
  UrlPattern p;
  p.protocol_ = parts->protocol;
  p.hostname_ = parts->hostname;
  p.port_ = parts->port;
  p.pathname_ = parts->pathname.empty() ? "*" : parts->pathname;
  p.search_ = parts->search.empty() ? "*" : parts->search;
  p.hash_ = parts->hash.empty() ? "*" : parts->hash;
  return p;
}

bool UrlPattern::matches(std::string_view url) const {
  auto u = split_url(url, false);
  // A URL that cannot be split matches no pattern, not even one made of stars.
  if (!u) return false;
  return component_match(protocol_, u->protocol) && component_match(hostname_, u->hostname) &&
         component_match(port_, u->port) && component_match(pathname_, u->pathname) &&
         component_match(search_, u->search) && component_match(hash_, u->hash);
}

// ---------------------------------------------------------------------------
// Permission table

struct PermissionTable::Compiled {
  struct Entry {
    AccessEntry source;
    // Set by compile() for each entry that is not local, empty for local ones.
    std::optional<UrlPattern> remote;
  };
  std::map<std::string, std::vector<Entry>, std::less<>> allowed;
  std::map<std::string, std::vector<Entry>, std::less<>> denied;
  std::map<std::uint64_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues, std::less<>> global_scopes;
};

PermissionTable::PermissionTable(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
// Defined here because destroying the unique_ptr needs the complete Compiled type, which the
// header only declares.
PermissionTable::~PermissionTable() = default;

Result<std::shared_ptr<PermissionTable>> PermissionTable::compile(PermissionTableData data) {
  auto c = std::make_unique<Compiled>();
  // Shared by both lists. The first bad pattern ends the compile with its error, and the
  // half-filled table is dropped.
  auto convert = [](const auto& from, auto& to) -> Result<void> {
    for (const auto& [name, entries] : from) {
      auto& out = to[name];
      for (const auto& e : entries) {
        Compiled::Entry ce{e, std::nullopt};
        if (!e.local) {
          ce.remote = UrlPattern::parse(e.remote_url_pattern);
          if (!ce.remote)
            return fail(ErrorCode::invalid_args, fmt::format("invalid URL pattern `{}`", e.remote_url_pattern));
        }
        for (const auto& w : e.windows) {
          if (!glob_valid(w)) return fail(ErrorCode::invalid_args, fmt::format("invalid window pattern `{}`", w));
        }
        for (const auto& w : e.webviews) {
          if (!glob_valid(w)) return fail(ErrorCode::invalid_args, fmt::format("invalid webview pattern `{}`", w));
        }
        out.push_back(std::move(ce));
      }
    }
    return {};
  };
  if (auto r = convert(data.allowed, c->allowed); !r) return std::unexpected(r.error());
  if (auto r = convert(data.denied, c->denied); !r) return std::unexpected(r.error());
  c->command_scopes = std::move(data.command_scopes);
  c->global_scopes = std::move(data.global_scopes);
  return std::make_shared<PermissionTable>(std::move(c));
}

namespace {

// Keeps the texts aligned with their values: `count` more, empty where none was written.
void append_texts(std::vector<std::string>& to, const std::vector<std::string>& written, std::size_t count) {
  // For two values and one text "x" this adds "x" and "". Without the filler, the texts of the
  // next matching entry would move up to the wrong values.
  for (std::size_t i = 0; i < count; ++i) to.push_back(i < written.size() ? written[i] : std::string());
}

bool context_matches(const PermissionTable::Compiled::Entry& e, const Origin& origin) {
  // The two kinds do not overlap: a local entry does not admit a remote page, and a remote pattern
  // is not tried on a local one.
  if (e.source.local) return origin.is_local();
  return !origin.is_local() && e.remote && e.remote->matches(origin.url);
}

bool labels_match(const AccessEntry& e, std::string_view window, std::string_view webview) {
  // One match in either list is enough. An entry with both lists empty matches no caller.
  for (const auto& p : e.webviews) {
    if (glob_match(p, webview)) return true;
  }
  for (const auto& p : e.windows) {
    if (glob_match(p, window)) return true;
  }
  return false;
}

}  // namespace

std::optional<ResolvedAccess> PermissionTable::resolve(std::string_view command, std::string_view window_label,
                                                       std::string_view webview_label, const Origin& origin) const {
  if (auto d = compiled_->denied.find(command); d != compiled_->denied.end()) {
    for (const auto& e : d->second) {
      // One denied entry that fits the page's origin refuses the call; window and webview patterns
      // are not consulted here.
      if (context_matches(e, origin)) return std::nullopt;
    }
  }
  auto a = compiled_->allowed.find(command);
  if (a == compiled_->allowed.end()) return std::nullopt;
  ResolvedAccess out;
  bool any = false;
  for (const auto& e : a->second) {
    if (!context_matches(e, origin) || !labels_match(e.source, window_label, webview_label)) continue;
    // Set before the scope lookup: an entry without a scope_id still admits the call, it just adds
    // no values.
    any = true;
    if (e.source.scope_id) {
      if (auto s = compiled_->command_scopes.find(*e.source.scope_id); s != compiled_->command_scopes.end()) {
        // Scopes add up over the matching entries in table order; duplicates are kept.
        out.allow.insert(out.allow.end(), s->second.allow.begin(), s->second.allow.end());
        out.deny.insert(out.deny.end(), s->second.deny.begin(), s->second.deny.end());
        append_texts(out.allow_text, s->second.allow_text, s->second.allow.size());
        append_texts(out.deny_text, s->second.deny_text, s->second.deny.size());
      }
    }
  }
  if (!any) return std::nullopt;
  // "plugin:<name>|cmd": the plugin-wide scope of <name>.
  std::string_view c = command;
  if (c.starts_with("plugin:")) {
    c.remove_prefix(7);
    // For "plugin:opener|open_url" this is "opener". Without a '|', find gives npos and the whole
    // rest is the name.
    auto plugin = c.substr(0, c.find('|'));
    if (auto g = compiled_->global_scopes.find(plugin); g != compiled_->global_scopes.end()) {
      out.global_allow = g->second.allow;
      out.global_deny = g->second.deny;
      append_texts(out.global_allow_text, g->second.allow_text, g->second.allow.size());
      append_texts(out.global_deny_text, g->second.deny_text, g->second.deny.size());
    }
  }
  return out;
}

}  // namespace platform::desktop
