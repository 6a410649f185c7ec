#include "src/core/logging/redact.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pwd.h>
#include <unistd.h>
#include <pcre2.h>

#include <nlohmann/json.hpp>

#include "platform/facts/signals.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_text.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/logging/test_hooks.h"
#include "src/core/utf8.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace app_lib::core::logging::redact {
namespace {

// ---------------------------------------------------------------------------
// Pattern syntax. The rules are written in the Perl-like syntax below and
// translated to PCRE2 before compiling:
//   \s, \S      Unicode White_Space (PCRE2's UCP \s lacks U+0085, so we add it)
//   \b          Unicode word boundary (word = Alphabetic, marks, decimal digits,
//               connector punctuation, joiners), spelled out with look-around
//   (?-u:\b)    ASCII-only word boundary, immune to (?i)
// `$` is the end of the whole text (PCRE2_DOLLAR_ENDONLY) and `.` excludes only
// the line feed (PCRE2_NEWLINE_LF).
constexpr std::string_view kUnicodeWord = R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}])";
constexpr std::string_view kAsciiWord = R"((?-i:[A-Za-z0-9_]))";

std::string boundary(std::string_view w) {
  std::string b = "(?:(?<=";
  b += w;
  b += ")(?!";
  b += w;
  b += ")|(?<!";
  b += w;
  b += ")(?=";
  b += w;
  b += "))";
  return b;
}

std::string translate(std::string_view src) {
  // The compiled rules are built lazily, possibly by a thread that logs while
  // the process exits; everything they are built from is kept alive to the end.
  static const std::string& unicode_b = *new std::string(boundary(kUnicodeWord));
  static const std::string& ascii_b = *new std::string(boundary(kAsciiWord));
  constexpr std::string_view ascii_b_src = "(?-u:\\b)";
  std::string out;
  out.reserve(src.size() * 2);
  bool in_class = false;
  for (std::size_t i = 0; i < src.size();) {
    if (!in_class && src.substr(i).starts_with(ascii_b_src)) {
      out += ascii_b;
      i += ascii_b_src.size();
      continue;
    }
    char c = src[i];
    if (c == '\\' && i + 1 < src.size()) {
      char n = src[i + 1];
      if (n == 's') {
        out += in_class ? "\\s\\x{85}" : "[\\s\\x{85}]";
      } else if (n == 'S' && !in_class) {
        out += "[^\\s\\x{85}]";
      } else if (n == 'b' && !in_class) {
        out += unicode_b;
      } else {
        out += c;
        out += n;
      }
      i += 2;
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      ++i;
      if (i < src.size() && src[i] == '^') out += src[i++];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
    ++i;
  }
  return out;
}

// ---------------------------------------------------------------------------
// PCRE2 wrapper.
constexpr std::uint32_t kMatchLimit = 2'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr std::size_t kJitStackMax = 4 * 1024 * 1024;

struct Code {
  pcre2_code* code = nullptr;
  bool jit = false;
  ~Code() {
    if (code) pcre2_code_free(code);
  }
};

std::unique_ptr<Code> compile(std::string_view source) {
  std::string translated = translate(source);
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NO_UTF_CHECK, &err, &off, cctx);
  pcre2_compile_context_free(cctx);
  if (!code) return nullptr;
  auto c = std::make_unique<Code>();
  c->code = code;
  c->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  return c;
}

std::unique_ptr<Code> compile_or_die(std::string_view source, const char* what) {
  auto c = compile(source);
  if (!c) {
    (void)platform::facts::write_line_before_log(STDERR_FILENO, what, std::chrono::seconds(2));
    std::abort();
  }
  return c;
}

// Per-thread matching resources: one match data block large enough for every
// rule, a match context with the limits and a JIT stack.
struct Matcher {
  pcre2_match_data* md = pcre2_match_data_create(16, nullptr);
  pcre2_match_context* mc = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(64 * 1024, kJitStackMax, nullptr);
  Matcher() {
    pcre2_set_match_limit(mc, kMatchLimit);
    pcre2_set_depth_limit(mc, kDepthLimit);
    if (stack) pcre2_jit_stack_assign(mc, nullptr, stack);
  }
  ~Matcher() {
    pcre2_match_data_free(md);
    pcre2_match_context_free(mc);
    if (stack) pcre2_jit_stack_free(stack);
  }
};

Matcher& matcher() {
  thread_local Matcher m;
  return m;
}

enum class Outcome { Match, NoMatch, Limit };

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool set = false;
};

struct Found {
  Outcome outcome = Outcome::NoMatch;
  std::array<Span, 8> groups{};  // 0 = whole match
};

// Searches text[0, subject_end) from `start`; the look-behind sees everything
// before `start`.
Found search(const Code& code, std::string_view text, std::size_t subject_end, std::size_t start,
             std::uint32_t options = 0) {
  Matcher& m = matcher();
  int rc = pcre2_match(code.code, reinterpret_cast<PCRE2_SPTR>(text.data()), subject_end, start,
                       PCRE2_NO_UTF_CHECK | options, m.md, m.mc);
  Found f;
  if (rc == PCRE2_ERROR_NOMATCH) return f;
  if (rc < 0) {
    // Limits, out of memory or anything else: the caller must not trust the text.
    f.outcome = Outcome::Limit;
    return f;
  }
  f.outcome = Outcome::Match;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
  std::uint32_t pairs = pcre2_get_ovector_count(m.md);
  for (std::uint32_t i = 0; i < pairs && i < f.groups.size(); ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    f.groups[i] = Span{ov[2 * i], ov[2 * i + 1], true};
  }
  return f;
}

std::string_view group(std::string_view text, const Found& f, std::size_t i) {
  const Span& s = f.groups[i];
  return s.set ? text.substr(s.begin, s.end - s.begin) : std::string_view{};
}

std::size_t next_char(std::string_view text, std::size_t pos) {
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

// Emits the replacement of one match into `out` and says where copying and
// searching go on.
struct Step {
  std::size_t resume_copy;
  std::size_t resume_search;
};
using Replacer = std::function<Step(std::string_view text, const Found& f, std::string& out)>;

// Replaces every non-overlapping match, left to right. Returns nothing when
// the text is unchanged (no match and no limit hit).
std::optional<std::string> replace_all(const Code& code, std::string_view text, const Replacer& replace) {
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  std::size_t pos = 0;
  // Whole-text mode.
  while (pos <= text.size()) {
    Found f = search(code, text, text.size(), pos);
    if (f.outcome == Outcome::NoMatch) {
      if (!changed) return std::nullopt;
      out.append(text.substr(copied));
      return out;
    }
    if (f.outcome == Outcome::Limit) break;
    if (!changed) {
      out.reserve(text.size());
      changed = true;
    }
    const Span& m = f.groups[0];
    out.append(text.substr(copied, m.begin - copied));
    Step s = replace(text, f, out);
    copied = s.resume_copy;
    pos = s.resume_search;
    if (m.begin == m.end && pos <= m.end) {
      // An empty match: step over one character so the search moves on.
      std::size_t n = next_char(text, m.end);
      out.append(text.substr(copied, n - copied));
      copied = pos = n;
    }
    if (pos > text.size()) {
      out.append(text.substr(std::min(copied, text.size())));
      return out;
    }
  }
  if (pos > text.size()) return out;
  // A limit was hit: go on line by line from where the search stood. Each
  // line is its own subject (the look-behind still sees what precedes it, and
  // the search starts at the line feed before it, which a rule may take as its
  // leading delimiter); a line that hits the limit again is replaced whole.
  if (!changed) out.reserve(text.size());
  out.append(text.substr(copied, pos - copied));
  std::size_t segment = pos;
  std::size_t line_start = pos;
  while (true) {
    std::size_t nl = text.find('\n', line_start);
    std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
    std::string line_out;
    std::size_t lcopied = segment;
    std::size_t lpos = segment;
    bool limited = false;
    while (lpos <= line_end) {
      Found f = search(code, text, line_end, lpos);
      if (f.outcome == Outcome::NoMatch) break;
      if (f.outcome == Outcome::Limit) {
        limited = true;
        break;
      }
      const Span& m = f.groups[0];
      line_out.append(text.substr(lcopied, m.begin - lcopied));
      Step s = replace(text, f, line_out);
      lcopied = std::min(s.resume_copy, line_end);
      lpos = s.resume_search;
      if (m.begin == m.end && lpos <= m.end) {
        std::size_t n = next_char(text, m.end);
        if (n > line_end) break;
        line_out.append(text.substr(lcopied, n - lcopied));
        lcopied = lpos = n;
      }
    }
    if (limited) {
      out.append(text.substr(segment, line_start - segment));
      out.append(kLimitLineToken);
    } else {
      out.append(line_out);
      out.append(text.substr(lcopied, line_end - lcopied));
    }
    if (nl == std::string_view::npos) break;
    segment = nl;
    line_start = nl + 1;
  }
  return out;
}

Replacer literal(std::string token) {
  return [token = std::move(token)](std::string_view, const Found& f, std::string& out) {
    out.append(token);
    return Step{f.groups[0].end, f.groups[0].end};
  };
}

// ---------------------------------------------------------------------------
// Rule tables.
struct Rule {
  std::unique_ptr<Code> code;
  Replacer replace;
};

// A private-key block runs from the BEGIN marker to the nearest END marker.
// Searched as two markers: when the leftmost BEGIN has no END after it, no
// later BEGIN has one either, so the scan stays linear where a lazy `.*?`
// between markers would rescan the tail once per BEGIN.
constexpr std::string_view kPemBegin = "-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----";
constexpr std::string_view kPemEnd = "-----END [A-Z0-9 ]*PRIVATE KEY-----";
constexpr std::string_view kPemToken = "[REDACTED:private-key]";

// A rule whose match may hold white space (a line feed too) between its key
// and the secret, and the shortest text of that key, for the tails below.
struct KeyValueRule {
  const Code* code;
  std::string_view key;
};

struct CredentialRules {
  std::unique_ptr<Code> pem_begin;
  std::unique_ptr<Code> pem_end;
  std::vector<Rule> rules;  // rows after the private-key block
  std::vector<KeyValueRule> key_values;
};

const CredentialRules& credential_rules() {
  static const CredentialRules& rules = *new CredentialRules([] {
    const char* what = "valid redaction regex";
    CredentialRules r;
    r.pem_begin = compile_or_die(kPemBegin, what);
    r.pem_end = compile_or_die(kPemEnd, what);
    struct Row {
      std::string_view pattern;
      std::string_view token;
      std::array<std::string_view, 2> keys = {};
    };
    const Row table[] = {
        {R"((?i)authorization:\s*bearer\s+\S+)", "[REDACTED:bearer]", {"authorization: bearer "}},
        {R"(\beyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)", "[REDACTED:jwt]"},
        {R"(\bsk_live_[A-Za-z0-9]+)", "[REDACTED:stripe-secret-live]"},
        {R"(\bsk_test_[A-Za-z0-9]+)", "[REDACTED:stripe-secret-test]"},
        {R"(\brk_live_[A-Za-z0-9]+)", "[REDACTED:stripe-restricted-live]"},
        {R"(\brk_test_[A-Za-z0-9]+)", "[REDACTED:stripe-restricted-test]"},
        {R"(\bwhsec_[A-Za-z0-9]+)", "[REDACTED:stripe-webhook]"},
        {R"(\bsb_secret_[A-Za-z0-9_-]+)", "[REDACTED:supabase-service]"},
        {R"(\bsk-ant-[A-Za-z0-9_-]+)", "[REDACTED:anthropic]"},
        {R"(\bsk-proj-[A-Za-z0-9_-]+)", "[REDACTED:openai-project]"},
        {R"(\bsk-[A-Za-z0-9_-]+)", "[REDACTED:openai-legacy]"},
        {R"(\bgh[pousr]_[A-Za-z0-9]+)", "[REDACTED:github]"},
        {R"(\bAKIA[A-Z0-9]{12,})", "[REDACTED:aws-access]"},
        {R"((?i)aws_secret_access_key\s*=\s*[^\s"']+)", "[REDACTED:aws-secret]", {"aws_secret_access_key="}},
        {R"((?i)password\s*[:=]\s*[^\s,"'}]+)", "[REDACTED:password]", {"password:", "password="}},
    };
    r.rules.reserve(std::size(table));
    for (const Row& row : table) {
      r.rules.push_back(Rule{compile_or_die(row.pattern, what), literal(std::string(row.token))});
      for (std::string_view key : row.keys) {
        if (!key.empty()) r.key_values.push_back(KeyValueRule{r.rules.back().code.get(), key});
      }
    }
    return r;
  }());
  return rules;
}

constexpr std::string_view kEmailPattern =
    R"((?-u:\b)(?:[A-Za-z0-9._+-]|%[0-9A-Fa-f]{2}){1,64}(?:@|%40)[A-Za-z0-9.-]+\.[A-Za-z]{2,}(?-u:\b))";

const Rule& email_rule() {
  static const Rule& rule =
      *new Rule{compile_or_die(kEmailPattern, "valid redaction regex"), literal(std::string(kEmailToken))};
  return rule;
}

// Applies the private-key rule; nothing when unchanged.
std::optional<std::string> replace_private_keys(const CredentialRules& r, std::string_view text) {
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    Found b = search(*r.pem_begin, text, text.size(), pos);
    if (b.outcome == Outcome::NoMatch) break;
    Found e;
    if (b.outcome == Outcome::Match) e = search(*r.pem_end, text, text.size(), b.groups[0].end);
    if (b.outcome == Outcome::Limit || e.outcome == Outcome::Limit) {
      // Cannot tell where the block ends: drop everything from here.
      out.append(text.substr(copied, pos - copied));
      out.append(kPemToken);
      return out;
    }
    if (e.outcome == Outcome::NoMatch) break;
    out.append(text.substr(copied, b.groups[0].begin - copied));
    out.append(kPemToken);
    changed = true;
    copied = pos = e.groups[0].end;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// Runs one rule over `current`, replacing it when anything matched.
void apply_rule(const Code& code, const Replacer& replace, std::string& current) {
  if (auto next = replace_all(code, current, replace)) current = std::move(*next);
}

std::string valid_copy(std::string_view text) { return utf8::valid(text) ? std::string(text) : utf8::lossy(text); }

std::string run_credentials(std::string text) {
  const CredentialRules& r = credential_rules();
  if (auto next = replace_private_keys(r, text)) text = std::move(*next);
  for (const Rule& rule : r.rules) apply_rule(*rule.code, rule.replace, text);
  return text;
}

// ---------------------------------------------------------------------------
// Home paths.
constexpr std::string_view kPunct =
    R"(!-/:-@\[-`{-~\x{A1}-\x{A9}\x{AB}-\x{B4}\x{B6}-\x{B9}\x{BB}-\x{BF}\x{2010}-\x{2027}\x{2030}-\x{205E}\x{3001}-\x{3004}\x{3008}-\x{3020}\x{3030}\x{FF01}-\x{FF0F}\x{FF1A}-\x{FF20}\x{FF3B}-\x{FF40}\x{FF5B}-\x{FF65})";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

const std::array<std::string, 7>& home_sources() {
  static const std::array<std::string, 7>& sources = *new std::array<std::string, 7>([] {
    const std::string closer_p = cat({R"('(?:[\s)", kPunct, R"(]|$))"});
    const std::string apos = cat({R"('[^\s)", kPunct, R"(])"});
    const std::string win = cat(
        {R"((?i)()(?-u:\b)[a-z]:(?:\\+|/)users(?:\\+|/)(?:([^\\/:*?"<>|\s;=]+(?:[ \x{A0}\x{3000}][^\\/:*?"<>|\s;=]+)*)(\\+|/|"|)",
         closer_p, R"()|([^\\/:*?"<>|\s,;=()]+)))"});
    const std::string unix_name = cat({R"([^/\s"'<>:,;=]+(?:)", apos, R"([^/\s"'<>:,;=]*)*)"});
    const std::string unix_rule =
        cat({R"((^|[^A-Za-z0-9._~%-])/(?:Users|home)/(?:()", unix_name, R"((?:[ \x{A0}\x{3000}])", unix_name,
             R"()+)(/|"|)", closer_p, R"()|([^/\s"'<>:,;=(){}]+(?:)", apos, R"([^/\s"'<>:,;=(){}]*)*)))"});
    return std::array<std::string, 7>{
        R"((?i)(^|[\\/"'\s:=;,\[\]])([^\\/"'\s:=;,\[\]]+)((?:\\+|/)AppData(?:\\+|/)(?:Roaming|LocalLow|Local)(?-u:\b)))",
        R"((^|[/"'\s:=;,\[\]])([^/"'\s:=;,\[\]]+)(/Library/(?:Application Support|Caches|Logs|Preferences)(?-u:\b)))",
        win,
        R"((?i)(?-u:\b)[a-z]%3A(?:%5C|%2F)users(?:%5C|%2F)(.+?)(%5C|%2F|["'\s]|$))",
        unix_rule,
        unix_rule,
        R"((?i)%2F(?:users|home)%2F(.+?)(%2F|["'\s]|$))",
    };
  }());
  return sources;
}

Step keep_shared_profile(std::string_view text, const Found& f, std::string& out) {
  const Span& m = f.groups[0];
  if (is_shared_profile(group(text, f, 2))) {
    out.append(text.substr(m.begin, m.end - m.begin));
  } else {
    out.append(group(text, f, 1));
    out.append(kHomeToken);
    out.append(group(text, f, 3));
  }
  return Step{m.end, m.end};
}

Step profile_with_closer(std::string_view text, const Found& f, std::string& out) {
  const Span& m = f.groups[0];
  std::string_view name = f.groups[2].set ? group(text, f, 2) : group(text, f, 4);
  if (is_shared_profile(name)) {
    out.append(text.substr(m.begin, m.end - m.begin));
  } else {
    out.append(group(text, f, 1));
    out.append(kHomeToken);
    out.append(group(text, f, 3));
  }
  return Step{m.end, m.end};
}

Step percent_encoded(std::string_view text, const Found& f, std::string& out) {
  out.append(kHomeToken);
  out.append(group(text, f, 2));
  return Step{f.groups[0].end, f.groups[0].end};
}

const std::vector<Rule>& home_rules() {
  static const std::vector<Rule>& rules = *new std::vector<Rule>([] {
    const auto& src = home_sources();
    const Replacer fns[7] = {keep_shared_profile, keep_shared_profile, profile_with_closer, percent_encoded,
                             profile_with_closer, profile_with_closer, percent_encoded};
    std::vector<Rule> r;
    for (std::size_t i = 0; i < src.size(); ++i) r.push_back(Rule{compile_or_die(src[i], "valid home regex"), fns[i]});
    return r;
  }());
  return rules;
}

std::atomic<const LocalHome*> g_local_home{nullptr};

}  // namespace

struct LocalHome::Compiled {
  std::unique_ptr<Code> code;
};

std::string_view home_rule_source(std::size_t index) { return home_sources().at(index); }

// ---------------------------------------------------------------------------
std::string redact(std::string_view text) {
  std::string out = run_credentials(valid_copy(text));
  const Rule& e = email_rule();
  apply_rule(*e.code, e.replace, out);
  return out;
}

std::string redact_credentials_only(std::string_view text) { return run_credentials(valid_copy(text)); }

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where a URL written in running text, a JSON string or a debug quote ends.
bool ends_url(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || std::string_view("\"'<>`\\{}|^").find(c) != std::string_view::npos;
}

}  // namespace

std::string redact_url_secrets(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  for (;;) {
    const std::size_t sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    search = sep + 3;
    // The scheme: a letter, then letters, digits, "+", "-" or ".", not glued
    // to a word before it.
    std::size_t scheme = sep;
    while (scheme > copied && is_scheme_char(text[scheme - 1])) --scheme;
    while (scheme < sep &&
           !((text[scheme] >= 'a' && text[scheme] <= 'z') || (text[scheme] >= 'A' && text[scheme] <= 'Z')))
      ++scheme;
    if (scheme == sep) continue;
    std::size_t end = search;
    while (end < text.size() && !ends_url(text[end])) ++end;
    const std::string_view rest = text.substr(search, end - search);
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::size_t at = rest.substr(0, authority_end).rfind('@');
    const std::size_t fragment = std::min(rest.find('#'), rest.size());
    const std::size_t query = rest.substr(0, fragment).find('?');
    const bool has_query = query != std::string_view::npos && query + 1 < fragment;
    if (at == std::string_view::npos && !has_query) {
      search = end;
      continue;
    }
    out.append(text.substr(copied, search - copied));
    if (at != std::string_view::npos) {
      out.append(kUrlUserInfoToken);
      out.append(rest.substr(at, (has_query ? query + 1 : rest.size()) - at));
    } else {
      out.append(rest.substr(0, query + 1));
    }
    if (has_query) {
      out.append(kUrlQueryToken);
      out.append(rest.substr(fragment));
    }
    copied = search = end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string scrub_home_paths(std::string_view text) {
  return scrub_home_paths_with(text, g_local_home.load(std::memory_order_acquire));
}

std::string scrub_home_paths_with(std::string_view text, const LocalHome* local) {
  std::string out = valid_copy(text);
  if (local) out = local->apply(out);
  for (const Rule& rule : home_rules()) apply_rule(*rule.code, rule.replace, out);
  return out;
}

std::optional<LocalHome> LocalHome::from_environment() {
  std::string home;
  const char* env = std::getenv("HOME");
  if (env && *env) {
    home = env;
  } else {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !result->pw_dir) {
      return std::nullopt;
    }
    home = result->pw_dir;
  }
  return from_home(utf8::lossy(home));
}

std::optional<LocalHome> LocalHome::from_home(std::string_view home) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= home.size(); ++i) {
    if (i == home.size() || home[i] == '/' || home[i] == '\\') {
      if (i > start) pieces.push_back(home.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.size() < 2) return std::nullopt;
  std::string_view parent = pieces[pieces.size() - 2];
  std::string_view last = pieces.back();
  if (parent.ends_with(':')) return std::nullopt;
  std::size_t chars = 0;
  for (unsigned char c : last) chars += (c & 0xC0) != 0x80;
  if (chars < 2) return std::nullopt;
  constexpr std::string_view sep = R"((?:\\+|/|%5C|%2F))";
  std::string pattern = R"((?i)(^|[^\\])(?:[a-z](?::|%3A))?)";
  pattern += sep;
  pattern += literal_or_encoded(parent);
  pattern += sep;
  pattern += literal_or_encoded(last);
  pattern += R"((\.*(?:[^A-Za-z0-9._~\-]|$)))";
  auto code = compile(pattern);
  if (!code) return std::nullopt;
  LocalHome h;
  h.pattern_text_ = std::move(pattern);
  auto compiled = std::make_shared<Compiled>();
  compiled->code = std::move(code);
  h.compiled_ = std::move(compiled);
  return h;
}

std::string LocalHome::apply(std::string_view text) const {
  // Group 2 (the dots and the character after the name) is kept and searched again.
  auto r = replace_all(*compiled_->code, text, [](std::string_view t, const Found& f, std::string& out) {
    out.append(group(t, f, 1));
    out.append(kHomeToken);
    const Span& g2 = f.groups[2];
    std::size_t next = g2.begin < g2.end ? g2.begin : f.groups[0].end;
    return Step{g2.begin, next};
  });
  return r ? std::move(*r) : std::string(text);
}

bool install_local_home(LocalHome home) {
  // Leaked on purpose: readers may hold the pointer until the process ends.
  auto* fresh = platform::lifetime::keep_until_exit<LocalHome>(std::move(home));
  const LocalHome* expected = nullptr;
  if (g_local_home.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

bool local_home_installed() { return g_local_home.load(std::memory_order_acquire) != nullptr; }

std::string literal_or_encoded(std::string_view segment) {
  constexpr std::string_view meta = "#$&()*+-.?[\\]^{|}~";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < segment.size();) {
    std::size_t len = 1;
    auto b = static_cast<unsigned char>(segment[i]);
    if (b >= 0x80) {
      while (i + len < segment.size() && (static_cast<unsigned char>(segment[i + len]) & 0xC0) == 0x80) ++len;
    }
    std::string_view ch = segment.substr(i, len);
    std::string lit;
    if (len == 1 && meta.find(ch[0]) != std::string_view::npos) lit += '\\';
    lit += ch;
    std::string enc;
    for (unsigned char c : ch) {
      bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == '~';
      if (unreserved) {
        enc += static_cast<char>(c);
      } else {
        enc += '%';
        enc += hex[c >> 4];
        enc += hex[c & 0xF];
      }
    }
    if (enc == ch) {
      out += lit;
    } else {
      out += "(?:";
      out += lit;
      out += '|';
      out += enc;
      out += ')';
    }
    i += len;
  }
  return out;
}

bool is_shared_profile(std::string_view name) {
  std::string lower(utf8::trim(name));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::string_view shared[] = {"public", "default", "default user", "all users", "shared", "system"};
  for (auto s : shared) {
    if (lower == s) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Tails.
Utf8Tail utf8_tail(std::string_view text, std::size_t limit) {
  std::size_t start = text.size() > limit ? text.size() - limit : 0;
  while (start != 0 && start != text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return Utf8Tail{text.substr(start), start != 0};
}

std::string_view drop_cut_first_line(std::string_view text, bool cut) {
  if (!cut) return text;
  std::size_t nl = text.find('\n');
  return nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
}

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Where the third run of bytes that are not ASCII white space ends: a
// key-value secret whose start a cut took ends by then (what is left of its
// key, then the value), as every Unicode white space the rules see splits a
// run here too or lies inside one.
std::size_t third_word_end(std::string_view text) {
  std::size_t pos = 0;
  for (int word = 0; word < 3; ++word) {
    while (pos < text.size() && ascii_space(text[pos])) ++pos;
    while (pos < text.size() && !ascii_space(text[pos])) ++pos;
  }
  return pos;
}

// How much of `text` belongs to a key-value secret (bearer header, AWS
// secret, password) whose key began before the text: each beginning of each
// key is put in front and the rule tried there.
std::size_t past_split_key_value(std::string_view text) {
  const std::string_view head = text.substr(0, third_word_end(text));
  std::size_t past = 0;
  std::string subject;
  for (const KeyValueRule& rule : credential_rules().key_values) {
    for (std::size_t n = 1; n <= rule.key.size(); ++n) {
      subject.assign(rule.key.substr(0, n));
      subject.append(head);
      Found f = search(*rule.code, subject, subject.size(), 0, PCRE2_ANCHORED);
      if (f.outcome == Outcome::Limit) return text.size();
      if (f.outcome == Outcome::Match && f.groups[0].end > n) past = std::max(past, f.groups[0].end - n);
    }
  }
  return past;
}

// How much of `text` belongs to a private-key block whose BEGIN marker was
// cut off: through its END marker when no BEGIN comes before that.
std::size_t past_headless_private_key(std::string_view text) {
  const CredentialRules& r = credential_rules();
  Found end = search(*r.pem_end, text, text.size(), 0);
  if (end.outcome == Outcome::Limit) return text.size();
  if (end.outcome == Outcome::NoMatch) return 0;
  Found begin = search(*r.pem_begin, text, end.groups[0].begin, 0);
  if (begin.outcome == Outcome::Limit) return text.size();
  return begin.outcome == Outcome::Match ? 0 : end.groups[0].end;
}

}  // namespace

std::string_view secret_safe_start(std::string_view text, bool cut) {
  if (!cut) return text;
  std::size_t start = text.find('\n');
  if (start == std::string_view::npos) {
    start = text.find_first_of(" \t\r\v\f");
    if (start == std::string_view::npos) return {};
  }
  start = std::max(start + 1, past_split_key_value(text));
  if (start >= text.size()) return {};
  start += past_headless_private_key(text.substr(start));
  return start >= text.size() ? std::string_view{} : text.substr(start);
}

std::optional<std::string> redacted_utf8_tail(std::string_view text, std::size_t limit, bool truncated) {
  if (text.empty()) return std::nullopt;
  const Utf8Tail t = utf8_tail(text, limit);
  std::string r = redact(secret_safe_start(t.tail, t.cut || truncated));
  // Cutting text already redacted can split a token, never uncover a secret.
  if (r.size() > limit) r = std::string(utf8_tail(r, limit).tail);
  return r;
}

std::optional<std::string> redacted_credentials_jsonl_tail(std::string_view text, std::size_t limit, bool truncated) {
  if (text.empty()) return std::nullopt;
  Utf8Tail t = utf8_tail(text, limit);
  std::string_view rest = t.tail;
  if (truncated || t.cut) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    rest = rest.substr(nl + 1);
  }
  if (rest.empty()) return std::nullopt;
  std::string joined;
  std::size_t pos = 0;
  bool first = true;
  while (pos < rest.size()) {
    std::size_t nl = rest.find('\n', pos);
    std::string_view line = rest.substr(pos, (nl == std::string_view::npos ? rest.size() : nl) - pos);
    pos = nl == std::string_view::npos ? rest.size() : nl + 1;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) joined.push_back('\n');
    first = false;
    nlohmann::json value = platform::json::parse_or_discarded(line);
    if (value.is_discarded()) {
      joined += redact_credentials_only(line);
    } else {
      edit_json_strings(value, [](std::string_view s) { return redact_credentials_only(s); });
      joined += platform::json::text(value);
    }
  }
  if (rest.ends_with('\n') && !joined.empty()) joined.push_back('\n');
  if (joined.empty()) return std::nullopt;
  Utf8Tail jt = utf8_tail(joined, limit);
  std::string_view final_text = jt.tail;
  if (jt.cut) {
    std::size_t nl = final_text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    final_text = final_text.substr(nl + 1);
  }
  if (final_text.empty()) return std::nullopt;
  return std::string(final_text);
}

void edit_json_strings(nlohmann::json& value, const std::function<std::string(std::string_view)>& edit) {
  if (value.is_string()) {
    value = edit(value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value) edit_json_strings(element, edit);
  }
}

}  // namespace app_lib::core::logging::redact

namespace app_lib::core::logging::test_hooks {

// The home it held stays allocated: a reader may still hold it.
void forget_local_home() { redact::g_local_home.store(nullptr, std::memory_order_release); }

}  // namespace app_lib::core::logging::test_hooks
