#pragma once
// Removes private data from text before it leaves the machine. Three independent
// rule families, each caller picks what it runs:
//   - credential rules: secrets become fixed tokens such as "[REDACTED:jwt]";
//   - the e-mail rule: addresses become "[REDACTED:email]";
//   - home-path rules: the user-name part of home folders becomes "[home]".
// `redact` = credentials then e-mail. Crash-report text additionally goes through
// `scrub_home_paths`; the log tails uploaded (to storage and as installation
// snapshots) do not, so home paths stay in them.
//
// Matching runs on PCRE2 (UTF + Unicode properties, JIT). Every search has a
// match limit: when one is hit the remaining text is searched line by line, and
// a line that still hits the limit is replaced whole by kLimitLineToken, so a
// pathological input costs bounded time and never passes through unredacted.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::core::logging::redact {

inline constexpr std::string_view kEmailToken = "[REDACTED:email]";
inline constexpr std::string_view kHomeToken = "[home]";
inline constexpr std::string_view kLimitLineToken = "[REDACTED:line]";

inline constexpr std::string_view kUrlUserInfoToken = "[REDACTED:userinfo]";
inline constexpr std::string_view kUrlQueryToken = "[REDACTED:query]";

// Every URL with a scheme ("https://user:pw@host/p?k=v") loses its user-info
// and its query, each replaced by its token ("https://[REDACTED:userinfo]@host/p?[REDACTED:query]");
// the fragment and text without a scheme ("/v1/x?k=v") stay as they are.
std::string redact_url_secrets(std::string_view text);

// Credential rules, then the e-mail rule.
std::string redact(std::string_view text);
std::string redact_credentials_only(std::string_view text);

class LocalHome;
// The local home rule (when installed), then the generic home-path rules.
std::string scrub_home_paths(std::string_view text);
// The same with an explicit local rule (or none) instead of the process-wide one.
std::string scrub_home_paths_with(std::string_view text, const LocalHome* local);

struct Utf8Tail {
  std::string_view tail;
  bool cut = false;
};
// The longest suffix of at most `limit` bytes that starts on a character boundary.
Utf8Tail utf8_tail(std::string_view text, std::size_t limit);
// When `cut`: what follows the first line feed, or empty when there is none.
std::string_view drop_cut_first_line(std::string_view text, bool cut);
// Of a text cut out of a longer one (`cut`), the part that carries nothing of
// a secret whose start the cut took: what follows the first line feed (the
// first white space when there is none), and further on what follows a
// key-value secret or a private-key block whose key or BEGIN marker lay
// before the cut; empty when nothing is left. Uncut text is kept whole.
std::string_view secret_safe_start(std::string_view text, bool cut);
// `redact` of the tail of at most `limit` bytes, from its secret-safe start
// when the tail is cut (or the text already was: `truncated`), never longer
// than `limit`; absent for an empty input.
std::optional<std::string> redacted_utf8_tail(std::string_view text, std::size_t limit, bool truncated = false);
// JSON-lines tail with the credential rules applied inside string values.
std::optional<std::string> redacted_credentials_jsonl_tail(std::string_view text, std::size_t limit, bool truncated);
// Replaces every string value (never an object key) by edit(string).
void edit_json_strings(nlohmann::json& value, const std::function<std::string(std::string_view)>& edit);

// The current user's own home folder, matched in literal and percent-encoded
// forms with any separator, case-insensitively.
class LocalHome {
 public:
  // Reads HOME, else the account database; absent when no rule can be built.
  static std::optional<LocalHome> from_environment();
  // Builds the rule for a given home folder text.
  static std::optional<LocalHome> from_home(std::string_view home);

  const std::string& pattern_text() const { return pattern_text_; }
  // Applies the local pass to text (used by scrub_home_paths).
  std::string apply(std::string_view text) const;

  struct Compiled;

 private:
  std::string pattern_text_;
  std::shared_ptr<const Compiled> compiled_;
};

// Stores the process-wide local rule; the first value wins. Returns whether
// this call stored it.
bool install_local_home(LocalHome home);
bool local_home_installed();

// Pattern fragment that matches one path segment literally or percent-encoded.
std::string literal_or_encoded(std::string_view segment);

// Trimmed of Unicode white space and lower-cased, one of the shared profile
// names ("public", "default", "default user", "all users", "shared", "system").
bool is_shared_profile(std::string_view name);

// The home-path patterns in the syntax they are written in (test support: the
// translation to the engine's syntax is checked against these).
std::string_view home_rule_source(std::size_t index);

}  // namespace app_lib::core::logging::redact
