/*
 * Turns a glob into an anchored PCRE2 regex and matches whole paths against it. Compiling
 * translates the pattern in one left-to-right pass, recursing into brace alternatives, and also
 * keeps the literal text before the first and after the last special character. Matching tests
 * those two strings first and runs the regex only on texts that pass both. A compiled glob is only
 * read while matching; the scratch memory PCRE2 writes to belongs to the calling thread.
 */
#include "vorn-revision/src/filter/glob.h"

// Must be defined before pcre2.h is included: it makes the generic pcre2_ names mean the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "vorn-revision/src/util/encoding.h"

#include <optional>
#include <span>
#include <vector>

namespace vorn_revision::filter::glob {

namespace {

// Letters, digits and "_" stay bare because a backslash would give some of them a meaning, as in
// "\d". Bytes from 0x80 up stay bare too, so multi-byte UTF-8 sequences remain whole.
void literal(std::string& out, char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x80 && !((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_'))
    out += '\\';
  out += c;
}

// The index of the "]" closing the class that opens at `open`, or none.
std::optional<size_t> class_end(std::string_view p, size_t open) {
  size_t i = open + 1;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a leading "]" is a member
  for (; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] == ']') return i;
  }
  return std::nullopt;
}

// The index of the "}" matching the "{" at `open`, or none.
std::optional<size_t> brace_end(std::string_view p, size_t open) {
  int depth = 0;
  for (size_t i = open; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      // Commas and braces inside a class are plain members, so the class is skipped whole. A "["
      // that never closes counts as an ordinary character.
      if (auto e = class_end(p, i)) i = *e;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return i;
    }
  }
  return std::nullopt;
}

// The alternatives of a brace group's content, split at its top-level commas.
std::vector<std::string_view> alternatives(std::string_view content) {
  // "a,{b,c}" gives "a" and "{b,c}"; the inner group is split when translate recurses. The result
  // holds at least one entry, possibly empty: "{,x}" matches nothing or "x".
  std::vector<std::string_view> out;
  size_t start = 0;
  int depth = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      if (auto e = class_end(content, i)) i = *e;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(content.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(content.substr(start));
  return out;
}

void translate(std::string_view p, bool at_boundary, std::string& out);

void translate_class(std::string_view body, std::string& out) {
  out += '[';
  size_t i = 0;
  if (i < body.size() && (body[i] == '!' || body[i] == '^')) {
    out += '^';
    ++i;
  }
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\\' && i + 1 < body.size()) {
      // "-" is a range operator only between other characters; as the first or last member it is
      // escaped and stands for itself.
      literal(out, body[++i]);
    } else if (c == '-' && i > 0 && i + 1 < body.size()) {
      out += '-';
    } else {
      literal(out, c);
    }
  }
  out += ']';
}

// `at_boundary`: the text starts where a component starts.
void translate(std::string_view p, bool at_boundary, std::string& out) {
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    const bool starts_component = i == 0 ? at_boundary : p[i - 1] == '/';
    // "**" spans components only when it is a whole component. In "a**b" it falls through to the
    // "*" case, where the run of stars acts as one and stops at "/".
    if (c == '*' && i + 1 < p.size() && p[i + 1] == '*' && starts_component && (i + 2 == p.size() || p[i + 2] == '/')) {
      if (i + 2 == p.size()) {
        out += ".*";  // "**" alone, or "x/**": everything from here on
        ++i;
      } else {
        out += "(?:.*/)?";  // "**/": any number of whole components
        i += 2;
      }
      continue;
    }
    switch (c) {
      case '*':
        while (i + 1 < p.size() && p[i + 1] == '*') ++i;
        out += "[^/]*";
        break;
      case '?': out += "[^/]"; break;
      case '[':
        if (auto e = class_end(p, i)) {
          translate_class(p.substr(i + 1, *e - i - 1), out);
          i = *e;
        } else {
          literal(out, c);
        }
        break;
      case '{':
        if (auto e = brace_end(p, i)) {
          out += "(?:";
          bool first = true;
          for (auto alt : alternatives(p.substr(i + 1, *e - i - 1))) {
            if (!first) out += '|';
            first = false;
            // An alternative starts a component only if its group does: "**" spans components in
            // "{**,a}" but not in "x{**,a}".
            translate(alt, starts_component, out);
          }
          out += ')';
          i = *e;
        } else {
          literal(out, c);
        }
        break;
      case '\\':
        if (i + 1 < p.size()) {
          literal(out, p[++i]);
        } else {
          literal(out, c);
        }
        break;
      default: literal(out, c);
    }
  }
}

// One block per thread saves an allocation per match and keeps concurrent matches apart. A single
// offset pair is enough, since only the return code is used.
pcre2_match_data* thread_match_data() {
  thread_local struct Holder {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  } holder;
  return holder.data;
}

}  // namespace

std::string to_regex(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() * 2 + 8);
  translate(pattern, true, out);
  return out;
}

// Never returns null. A pattern PCRE2 rejects, such as "[z-a]", yields a glob without code, which
// matches nothing.
std::shared_ptr<const Glob> Glob::compile(std::string_view pattern) {
  const std::string regex = to_regex(pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(regex.data()), regex.size(),
                    PCRE2_UTF | PCRE2_DOTALL | PCRE2_ANCHORED | PCRE2_ENDANCHORED, &error, &offset, nullptr);
  // The result can be ignored: without JIT code, pcre2_match falls back to the interpreter.
  if (code) (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto glob = std::shared_ptr<Glob>(new Glob(std::string(pattern), code));
  constexpr std::string_view kSpecial = "*?[]{}\\";
  const size_t first = pattern.find_first_of(kSpecial);
  if (first == std::string_view::npos) {
    glob->prefix_ = pattern;
  } else {
    glob->prefix_ = pattern.substr(0, first);
    const size_t last = pattern.find_last_of(kSpecial);
    std::string_view suffix = pattern.substr(last + 1);
    // "**/" may stand for no component at all, taking its "/" along.
    if (suffix.starts_with('/') && last >= 1 && pattern[last] == '*' && pattern[last - 1] == '*')
      suffix.remove_prefix(1);
    glob->suffix_ = suffix;
  }
  return glob;
}

Glob::~Glob() {
  if (code_) pcre2_code_free(static_cast<pcre2_code*>(code_));
}

bool Glob::matches(std::string_view text) const {
  if (!code_) return false;
  // The two may overlap ("a/**/b" against "a/b"), so only each is tested.
  // Their outer bytes first: most texts differ there, and those two reads
  // cost less than the comparisons.
  if (text.size() < prefix_.size() || text.size() < suffix_.size()) return false;
  // The emptiness checks also guard front() and back(): after the size test, a non-empty prefix or
  // suffix implies a non-empty text.
  if (!prefix_.empty() && text.front() != prefix_.front()) return false;
  if (!suffix_.empty() && text.back() != suffix_.back()) return false;
  if (!text.starts_with(prefix_) || !text.ends_with(suffix_)) return false;
  auto run = [&](std::string_view subject) {
    return pcre2_match(static_cast<const pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                       subject.size(), 0, 0, thread_match_data(), nullptr);
  };
  const int rc = run(text);
  // These error codes are negative and count downwards, so ERR1 is the upper bound.
  if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
    // A name that is not UTF-8: its invalid bytes read as U+FFFD.
    const std::string lossy = util::encoding::lossy_utf8(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return run(lossy) >= 0;
  }
  // Any negative code, an exceeded match limit included, counts as no match.
  return rc >= 0;
}

}  // namespace vorn_revision::filter::glob
