// Path globs of the filter rules, matched by PCRE2: "*" any run of characters
// but "/", "?" one character but "/", "[...]" classes with ranges and "!" or
// "^" negation, "{a,b}" alternatives (nestable), a backslash escaping the next
// character, and "**" as a whole component matching any number of components
// ("**/x" also matches "x"; "x/**" matches everything below x, not x itself).
// A "**" inside a component acts as "*". An unclosed "[" or "{" is an
// ordinary character.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vorn_revision::filter::glob {

class Glob {
 public:
  static std::shared_ptr<const Glob> compile(std::string_view pattern);
  ~Glob();
  Glob(const Glob&) = delete;
  Glob& operator=(const Glob&) = delete;

  // The whole text must match. In a text that is not valid UTF-8 each
  // invalid sequence reads as one U+FFFD.
  bool matches(std::string_view text) const;
  const std::string& pattern() const noexcept { return pattern_; }

 private:
  Glob(std::string pattern, void* code) noexcept : pattern_(std::move(pattern)), code_(code) {}
  std::string pattern_;
  // Literal text every match starts and ends with: most texts fail these
  // checks, which cost far less than running the expression.
  std::string prefix_;
  std::string suffix_;
  void* code_;  // pcre2_code_8; null when the pattern could not be compiled (never matches)
};

// The regular expression a glob stands for (exposed for tests).
std::string to_regex(std::string_view pattern);

}  // namespace vorn_revision::filter::glob
