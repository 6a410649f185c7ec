// Path filters: the ignore rules of a working tree and its view, in one rule
// syntax.
//
// Rules are lines; the last matching line decides. "!" re-includes, "#" starts
// a comment, "\!" a literal "!"; a leading "/" anchors a rule at the root, a
// trailing "/" limits it to directories; a rule without "/" (or starting with
// "**/" followed by one component) matches a name at any depth. Patterns and
// paths are compared in lower case, so every rule matches without regard to
// letter case; globs are those of filter/glob.h.
//
// Evaluation goes one component at a time as walks descend: a child's
// decision is one `step` from its parent's state. `RuleIndex` tells whether a
// later inclusion can still apply below an excluded directory, so excluded
// subtrees are skipped whole; `AncestorMemo` remembers the states of
// directories for standalone decisions.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/filter/glob.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::filter {

VORN_ERROR_SET(FilterError, vorn_base::error::InvalidArguments);

using util::path::RelativePath;
using util::path::RelativePathBuf;

inline constexpr uint32_t kNoLimit = UINT32_MAX;

// One rule, in file order; its index is its line number in the instance.
struct FilterLine {
  std::string pattern;  // lower case, no leading or trailing "/"
  uint32_t min_depth = 0;
  uint8_t mode = 0;  // 0 exclusion, 1 inclusion
  bool dir_only = false;
  bool floating = false;                   // matched against the last component at any depth
  bool literal = false;                    // compared for equality, not as a glob
  std::shared_ptr<const glob::Glob> glob;  // none for literal lines
};

struct Component {
  std::string text;
  bool wildcard = false;
  std::shared_ptr<const glob::Glob> glob;  // wildcard components only
};

struct RuleChild;

// Line ends are line index + 1, so "end > line" means a rule at or after the line.
struct RuleNode {
  std::vector<RuleChild> children;  // literal components sorted by text, then wildcards in insertion order
  uint32_t literal_count = 0;
  uint32_t reach_end = 0;
  uint32_t reach_depth = 0;
  uint32_t complex_end = 0;
  uint32_t complex_depth = 0;

  RuleNode& child(std::string_view text, bool wildcard, uint32_t end, uint32_t max);
  // Index of the literal child named `name`, if any.
  std::optional<size_t> text(std::string_view name) const;
  bool reaches(std::string_view rest, uint32_t line, uint32_t depth) const;
};

struct RuleChild {
  Component component;
  RuleNode node;
};

// Which rules can still match below a directory, without looking at the lines.
struct RuleIndex {
  RuleNode root;
  uint32_t first_complex_end = 0;
  uint32_t first_complex_depth = 0;

  void insert(std::string_view pattern, bool brace, uint32_t line, uint32_t max);
  void insert_form(std::string_view form, uint32_t line, uint32_t max);
  // Whether a rule at or after `line` can match a path deeper than `depth` inside `path`.
  bool below(std::string_view path, uint32_t line, uint32_t depth) const;
};

// Candidate lines by literal leading components, for filters of 1000 lines or more.
struct PrefixEdge {
  uint32_t name_start = 0;
  uint32_t name_end = 0;
  uint32_t child = 0;
};
struct PrefixNode {
  std::vector<PrefixEdge> edges;  // sorted by name
  std::vector<uint32_t> lines;    // ascending
};
struct LinePrefixes {
  std::vector<PrefixNode> nodes{PrefixNode{}};
  std::string names;

  std::optional<uint32_t> edge(uint32_t node, std::string_view name) const;
  void index_line(const FilterLine& line, uint32_t index);
};

// The decision for one instance at one path.
struct State {
  uint32_t line = 0;  // the line that last changed the decision
  bool excluded = false;
  bool operator==(const State&) const = default;
};

struct FilterStates {
  uint32_t ignore_line = 0;
  bool ignore_excluded = false;
  uint32_t view_line = 0;
  bool view_excluded = false;

  State ignore() const noexcept { return {ignore_line, ignore_excluded}; }
  State view() const noexcept { return {view_line, view_excluded}; }
  bool operator==(const FilterStates&) const = default;
};

struct Ancestor {
  uint32_t depth = 0;
  FilterStates states;
};

// Flags of an evaluation.
namespace FilterMode {
inline constexpr uint8_t Ignore = 1;   // apply the ignore rules
inline constexpr uint8_t View = 2;     // apply the view
inline constexpr uint8_t Tracked = 8;  // the path is tracked: the ignore rules never exclude it
}  // namespace FilterMode

// Why a path is excluded.
namespace ExcludeReason {
inline constexpr uint8_t Ignored = 0;
inline constexpr uint8_t View = 1;
inline constexpr uint8_t NotExcluded = 2;
}  // namespace ExcludeReason

class FilterInstance {
 public:
  FilterInstance() = default;
  FilterInstance(FilterInstance&&) noexcept = default;
  FilterInstance& operator=(FilterInstance&&) noexcept = default;
  FilterInstance clone() const;

  const std::vector<FilterLine>& lines() const noexcept { return lines_; }
  bool empty() const noexcept { return lines_.empty(); }
  const RuleIndex& inclusions() const noexcept { return inclusions_; }
  const RuleIndex& exclusions() const noexcept { return exclusions_; }

  // (pattern, floating, dir_only) of one rule's text.
  static std::tuple<std::string, bool, bool> compile(std::string_view rule);

  // Appends one exclusion (rule text without "!").
  [[nodiscard]] std::expected<void, FilterError> add_exclusion(std::string_view rule);
  // Appends an inclusion of exactly this path and of its whole subtree.
  void add_path_inclusion(const RelativePath& path);

  // The rules applied to one path (lower-case text, its last component, its
  // component count) given its parent directory's state.
  State step(State state, std::string_view path, std::string_view name, bool is_dir, uint32_t depth) const;
  // Excluded, and no inclusion at or after the excluding line can match anything below.
  bool settles_subtree(State state, std::string_view dir, uint32_t depth) const;
  bool excludes_step(State state, std::string_view path, std::string_view name, bool is_dir, uint32_t depth,
                     bool want_subtree) const;
  // Holds any non-floating inclusion.
  bool reincludes() const;

 private:
  friend std::expected<FilterInstance, FilterError> parse_filter(std::span<const uint8_t>,
                                                                 const std::filesystem::path&);
  void add_inclusion(std::string pattern, bool floating, bool dir_only);
  void push_line(FilterLine line);

  std::vector<FilterLine> lines_;
  RuleIndex inclusions_;
  RuleIndex exclusions_;
  std::unique_ptr<LinePrefixes> prefixes_;
};

// The rule file's bytes (UTF-8, or UTF-16 by mark or by detection); `file`
// only names it in messages.
[[nodiscard]] std::expected<FilterInstance, FilterError> parse_filter(std::span<const uint8_t> bytes,
                                                                      const std::filesystem::path& file);
// A missing file (or a directory of that name) gives an empty instance; any
// other read failure is an error.
boost::asio::awaitable<std::expected<FilterInstance, FilterError>> load_filter(std::filesystem::path file);

// A path as walks hand it over.
template <class P>
concept WalkPath = requires(const P& p) {
  { p.as_str() } -> std::convertible_to<std::string_view>;
  { p.as_lowercase_str() } -> std::convertible_to<std::string_view>;
  { p.to_path() } -> std::same_as<RelativePath>;
};

// Memoised states of directories, keyed by the 64-bit digest of their text.
class AncestorMemo {
 public:
  static constexpr size_t kShards = 32;
  std::optional<Ancestor> find(uint64_t key) const;
  void insert(uint64_t key, const Ancestor& value);
  // Empties every shard when the generation changed.
  void check_generation(uint64_t generation);
  size_t size() const;

 private:
  struct DigestHash {
    size_t operator()(uint64_t digest) const noexcept { return static_cast<size_t>(digest); }
  };
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<uint64_t, Ancestor, DigestHash> map;
  };
  Shard& shard(uint64_t key) const { return shards_[key >> 59]; }
  mutable std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> generation_{0};
};

class Filter {
 public:
  Filter() = default;
  Filter(FilterInstance ignore, FilterInstance view) : ignore(std::move(ignore)), view(std::move(view)) {}
  static std::shared_ptr<Filter> make_default() { return std::make_shared<Filter>(); }
  // A copy of the ignore rules with another view and a fresh memo.
  std::shared_ptr<Filter> with_view(FilterInstance view) const;

  FilterInstance ignore;
  FilterInstance view;

  // States of a directory (lower-case text), memoised.
  Ancestor ancestor(std::string_view dir) const;

  template <WalkPath P>
  FilterStates exclusion_states(const P& path) const {
    if (ignore.empty() && view.empty()) return {};
    return ancestor(path.as_lowercase_str()).states;
  }
  template <WalkPath P>
  FilterStates parent_exclusion_states(const P& path) const {
    if (ignore.empty() && view.empty()) return {};
    return ancestor(parent_of_lower(path.as_lowercase_str())).states;
  }

  // The step a walk takes for each child: its states and why it is excluded.
  template <WalkPath P>
  std::pair<FilterStates, uint8_t> child_exclude_reason(const FilterStates& parent, const P& path, bool is_dir,
                                                        uint8_t mode) const {
    return child_exclude_reason_text(parent, path.as_lowercase_str(), is_dir, mode);
  }
  template <WalkPath P>
  std::pair<FilterStates, bool> child_excludes_tree(const FilterStates& parent, const P& path, bool is_dir,
                                                    uint8_t mode) const {
    auto [states, reason] = child_exclude_reason(parent, path, is_dir, mode);
    return {states, reason != ExcludeReason::NotExcluded};
  }
  // As child_excludes_tree; an excluded path is reported to the caller.
  template <WalkPath P>
  std::pair<FilterStates, bool> child_emit_excludes(const FilterStates& parent, const P& path, bool is_dir,
                                                    uint8_t mode) const {
    auto [states, reason] = child_exclude_reason(parent, path, is_dir, mode);
    return {states, emit(path.as_str(), reason)};
  }
  template <WalkPath P>
  std::pair<FilterStates, bool> child_excludes_tree_unless_forced(bool forced, const FilterStates& parent,
                                                                  const P& path, bool is_dir, uint8_t mode) const {
    if (forced) return {FilterStates{}, false};
    return child_excludes_tree(parent, path, is_dir, mode);
  }
  template <WalkPath P>
  std::pair<FilterStates, bool> child_emit_excludes_unless_forced(bool forced, const FilterStates& parent,
                                                                  const P& path, bool is_dir, uint8_t mode) const {
    if (forced) return {FilterStates{}, false};
    return child_emit_excludes(parent, path, is_dir, mode);
  }

  // A standalone decision for one path, with the memo for its parent.
  template <WalkPath P>
  uint8_t exclude_reason(const P& path, bool is_dir, uint8_t mode, bool want_subtree) const {
    return exclude_reason_text(path.as_lowercase_str(), is_dir, mode, want_subtree);
  }
  // What the view alone removes (realize).
  template <WalkPath P>
  bool excludes(const P& path, bool is_dir) const {
    return exclude_reason(path, is_dir, FilterMode::View, false) != ExcludeReason::NotExcluded;
  }
  template <WalkPath P>
  bool excludes_tree(const P& path, bool is_dir, uint8_t mode) const {
    return exclude_reason(path, is_dir, mode, true) != ExcludeReason::NotExcluded;
  }
  template <WalkPath P>
  bool emit_excludes(const P& path, bool is_dir, uint8_t mode) const {
    return emit(path.as_str(), exclude_reason(path, is_dir, mode, true));
  }
  template <WalkPath P>
  bool excludes_any_kind(const FilterStates& parent, const P& path, uint8_t mode) const {
    if (descends(parent, parent_of_lower(path.as_lowercase_str()), mode)) return false;
    return child_excludes_tree(parent, path, true, mode).second;
  }
  template <WalkPath P>
  bool emit_excludes_any_kind(const FilterStates& parent, const P& path, uint8_t mode) const {
    if (descends(parent, parent_of_lower(path.as_lowercase_str()), mode)) return false;
    return child_emit_excludes(parent, path, true, mode).second;
  }

  // Whether a walk must enter the directory (lower-case text).
  bool descends(const FilterStates& states, std::string_view dir, uint8_t mode) const;
  uint8_t descend_reason(const FilterStates& states, std::string_view dir, uint32_t depth, uint8_t mode) const;

  // Reports an excluded path to the running command (reason 2: nothing sent).
  static bool emit(std::string_view path, uint8_t reason);

  const AncestorMemo& memo() const noexcept { return memo_; }

 private:
  static std::string_view parent_of_lower(std::string_view lower) {
    size_t slash = lower.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : lower.substr(0, slash);
  }
  std::pair<FilterStates, uint8_t> child_exclude_reason_text(const FilterStates& parent, std::string_view lower,
                                                             bool is_dir, uint8_t mode) const;
  uint8_t exclude_reason_text(std::string_view lower, bool is_dir, uint8_t mode, bool want_subtree) const;

  mutable AncestorMemo memo_;
};

// Number of "/" plus one.
uint32_t component_count(std::string_view text);
// (prefix, name, depth) for every component of the text, top down.
std::vector<std::tuple<std::string_view, std::string_view, uint32_t>> path_prefixes(std::string_view text);

// Compilation helpers (exposed for tests).
bool is_globstar(std::string_view component);
bool is_literal(std::string_view pattern);
uint8_t component_kind(std::string_view component, bool brackets_hold_separator);
std::string escaped_subtree(std::string_view pattern);
std::optional<std::pair<size_t, size_t>> first_brace_group(std::string_view pattern);
bool bracket_holds_separator(std::string_view pattern);
std::pair<uint32_t, uint32_t> depth_range(std::string_view pattern, bool floating, bool brace);

}  // namespace vorn_revision::filter
