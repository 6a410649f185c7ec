/*
 * Decides which paths are left out, from ordered exclusion rules and "!" inclusions that undo
 * them. parse_filter decodes rule text and appends compiled lowercase patterns to a
 * FilterInstance, where position is precedence. step carries a State, the deciding line and its
 * verdict, from a directory to its child, so evaluation runs from the root down. LinePrefixes
 * narrows the lines step tries, and RuleIndex tells whether an inclusion may still match below an
 * excluded directory or its subtree can be skipped. Filter runs an ignore and a view instance side
 * by side and memoizes parent states.
 */
#include "vorn-revision/src/filter.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <mutex>

#include "vorn-base/src/log.h"
#include "vorn-base/src/text.h"
#include "vorn-io/src/driver.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/util/encoding.h"

namespace vorn_revision::filter {

namespace leaf = vorn_base::error;
using vorn_error_set::traced::fail;

namespace {

// From this many lines on, step tries just the lines filed under the path's leading components
// instead of scanning the whole list.
constexpr uint32_t kPrefixIndexThreshold = 1000;
// Leading literal components of a pattern that are indexed. Deeper ones are left to the match
// itself, so a larger value changes speed, not results.
constexpr size_t kPrefixDepth = 7;
// Bounds pending plus finished forms before another is added, so 64 fit: six two-way groups still
// expand, a seventh makes the pattern go in unexpanded.
constexpr size_t kMaxBraceForms = 63;

// "/"-separated components; "" gives one empty component.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// An even run of backslashes is made of escaped backslashes. An odd one leaves the last free to
// escape what follows, which after splitting at "/" is the separator itself.
bool ends_with_unpaired_backslash(std::string_view c) {
  size_t n = 0;
  while (n < c.size() && c[c.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// A component tested as it reads without a trailing backslash when another
// component follows (a backslash escaping the separator).
std::pair<std::string_view, bool> without_separator_escape(std::string_view c, bool more_follow) {
  if (more_follow && !c.empty() && c.back() == '\\') return {c.substr(0, c.size() - 1), true};
  return {c, false};
}

// Limits in the index only grow, so a node shared by several rules answers for the widest of them.
void raise(uint32_t& value, uint32_t to) { value = std::max(value, to); }

// Literal lines carry a null glob, so code that matches a line must test its literal flag before
// touching the glob.
std::shared_ptr<const glob::Glob> glob_unless_literal(const std::string& pattern, bool literal) {
  return literal ? nullptr : glob::Glob::compile(pattern);
}

// Splits a brace group's content at its top-level commas.
std::vector<std::string_view> brace_alternatives(std::string_view content) {
  std::vector<std::string_view> out;
  size_t start = 0;
  int depth = 0;
  bool in_class = false;
  for (size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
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

}  // namespace

// ---------------------------------------------------------------------------
// Compilation helpers

bool is_globstar(std::string_view c) {
  return c.size() >= 2 && std::all_of(c.begin(), c.end(), [](char ch) { return ch == '*'; });
}

// A brace is not in this set. "{a,b}" by itself is therefore compared as plain text, and braces
// mean alternatives only in a pattern that also holds one of these characters.
bool is_literal(std::string_view p) { return p.find_first_of("*?[]\\") == std::string_view::npos; }

// Returns 0 for plain text, 1 for a wildcard that can be matched against a single component, and 2
// when the component may span separators or holds a brace, so that the index cannot walk past it.
uint8_t component_kind(std::string_view c, bool brackets_hold_separator) {
  if (is_globstar(c) || c.find('{') != std::string_view::npos ||
      (brackets_hold_separator && c.find('[') != std::string_view::npos) || ends_with_unpaired_backslash(c))
    return 2;
  if (c.find_first_of("*?[]\\") != std::string_view::npos) return 1;
  return 0;
}

std::string escaped_subtree(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 8);
  for (char c : p) {
    if (std::string_view("*,?[\\]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  out += "/**";
  return out;
}

// Gives the positions of the opening brace and its partner: "a{b,{c,d}}e" yields 1 and 9. Escaped
// characters and classes are passed over, and a group that is not closed yields nothing.
std::optional<std::pair<size_t, size_t>> first_brace_group(std::string_view p) {
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      continue;
    }
    if (c != '{') continue;
    int depth = 0;
    bool inner_class = false;
    for (size_t j = i; j < p.size(); ++j) {
      const char d = p[j];
      if (d == '\\') {
        ++j;
      } else if (inner_class) {
        if (d == ']') inner_class = false;
      } else if (d == '[') {
        inner_class = true;
      } else if (d == '{') {
        ++depth;
      } else if (d == '}' && --depth == 0) {
        return std::pair{i, j};
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Looks from the first "[" to the last "]", so "a[x]/b[y]" also counts although neither class
// holds a slash. Callers then use wider limits, which costs speed but loses no match.
bool bracket_holds_separator(std::string_view p) {
  size_t open = p.find('[');
  if (open == std::string_view::npos) return false;
  size_t close = p.rfind(']');
  if (close == std::string_view::npos || close < open) return false;
  return p.substr(open, close - open).find('/') != std::string_view::npos;
}

// Bounds the number of components a matching path can have. Both ends must err on the wide side:
// step skips lines above the minimum depth, and the index prunes directories by the maximum.
std::pair<uint32_t, uint32_t> depth_range(std::string_view p, bool floating, bool brace) {
  if (floating) return {1, kNoLimit};
  auto parts = split(p);
  const auto count = static_cast<uint32_t>(parts.size());
  bool globstar = false;
  uint32_t after = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "**") {
      globstar = true;
      if (i + 1 < parts.size()) ++after;
    }
  }
  uint32_t min;
  if (bracket_holds_separator(p)) {
    min = 1;
  } else {
    min = std::max<uint32_t>(count - after, 1);
    // A slash inside a group belongs to one alternative only. "{a/b,c}*" splits into two parts yet
    // can match at depth 1, so the counted minimum would skip a real match.
    if (brace && count - after >= 2) {
      std::string_view rest = p;
      while (auto group = first_brace_group(rest)) {
        if (rest.substr(group->first, group->second - group->first).find('/') != std::string_view::npos) {
          min = 1;
          break;
        }
        rest = rest.substr(group->second + 1);
      }
    }
  }
  return {min, globstar ? kNoLimit : count};
}

uint32_t component_count(std::string_view text) {
  return static_cast<uint32_t>(std::count(text.begin(), text.end(), '/')) + 1;
}

// Lists each leading path with its last component and depth, outermost first: "a/b" gives ("a",
// "a", 1) and ("a/b", "b", 2). The views point into `text`, which must outlive them.
std::vector<std::tuple<std::string_view, std::string_view, uint32_t>> path_prefixes(std::string_view text) {
  std::vector<std::tuple<std::string_view, std::string_view, uint32_t>> out;
  size_t start = 0;
  uint32_t depth = 0;
  for (size_t slash = text.find('/'); slash != std::string_view::npos; slash = text.find('/', slash + 1)) {
    ++depth;
    // A leading slash has no path before it, so no entry is made, but it still counts towards the
    // depth.
    if (slash > 0) out.emplace_back(text.substr(0, slash), text.substr(start, slash - start), depth);
    start = slash + 1;
  }
  out.emplace_back(text, text.substr(start), depth + 1);
  return out;
}

// ---------------------------------------------------------------------------
// Rule index

RuleNode& RuleNode::child(std::string_view name, bool wildcard, uint32_t end, uint32_t max) {
  raise(reach_end, end);
  raise(reach_depth, max);
  if (wildcard) {
    for (size_t i = children.size(); i-- > literal_count;)
      if (children[i].component.text == name) return children[i].node;
    children.push_back(RuleChild{Component{std::string(name), true, glob::Glob::compile(name)}, RuleNode{}});
    return children.back().node;
  }
  if (auto at = text(name)) return children[*at].node;
  auto begin = children.begin();
  // The search and the insertion stay within the literal part. Wildcards behind it shift by one,
  // which is why literal_count has to grow along with the vector.
  auto pos = std::lower_bound(begin, begin + literal_count, name,
                              [](const RuleChild& c, std::string_view n) { return c.component.text < n; });
  auto inserted = children.insert(pos, RuleChild{Component{std::string(name), false, nullptr}, RuleNode{}});
  ++literal_count;
  return inserted->node;
}

// Finds a literal child and leaves wildcards out. Small nodes are scanned, larger ones searched by
// halves, which relies on the sorted order that child keeps.
std::optional<size_t> RuleNode::text(std::string_view name) const {
  if (children.size() > 16) {
    auto begin = children.begin();
    auto pos = std::lower_bound(begin, begin + literal_count, name,
                                [](const RuleChild& c, std::string_view n) { return c.component.text < n; });
    if (pos != begin + literal_count && pos->component.text == name) return static_cast<size_t>(pos - begin);
    return std::nullopt;
  }
  for (size_t i = 0; i < literal_count; ++i)
    if (children[i].component.text == name) return i;
  return std::nullopt;
}

bool RuleNode::reaches(std::string_view rest, uint32_t line, uint32_t depth) const {
  const RuleNode* node = this;
  while (!rest.empty()) {
    // A rule that stopped at this node has a remainder the index cannot follow, so it is taken as
    // able to match anywhere below.
    if (line < node->complex_end && depth < node->complex_depth) return true;
    size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Several wildcards can fit the same component, and each leads to its own node, so they are
    // tried recursively before the single literal child.
    for (size_t i = node->children.size(); i-- > node->literal_count;) {
      const auto& child = node->children[i];
      if ((child.component.text == "*" || child.component.glob->matches(component)) &&
          child.node.reaches(rest, line, depth))
        return true;
    }
    auto at = node->text(component);
    if (!at) return false;
    node = &node->children[*at].node;
  }
  return (line < node->reach_end && depth < node->reach_depth) ||
         (line < node->complex_end && depth < node->complex_depth);
}

// Files one brace-free or unexpandable pattern component by component. At the first complex
// component the rest is dropped and the node is marked, which widens the answer instead of losing
// the rule.
void RuleIndex::insert_form(std::string_view form, uint32_t line, uint32_t max) {
  // Limits are stored one past the line, so that 0 can mean no rule and a plain `line < end`
  // serves as the test.
  const uint32_t end = line + 1;
  const bool brackets = bracket_holds_separator(form);
  RuleNode* node = &root;
  bool first = true;
  for (auto component : split(form)) {
    const uint8_t kind = component_kind(component, brackets);
    if (kind == 2) {
      if (first) {
        raise(first_complex_end, end);
        raise(first_complex_depth, max);
      }
      raise(node->complex_end, end);
      raise(node->complex_depth, max);
      return;
    }
    node = &node->child(component, kind == 1, end, max);
    first = false;
  }
}

void RuleIndex::insert(std::string_view pattern, bool brace, uint32_t line, uint32_t max) {
  if (!brace || !first_brace_group(pattern)) {
    insert_form(pattern, line, max);
    return;
  }
  // Expands one group at a time until forms without groups remain: "{a,b/c}*" ends up as "a*" and
  // "b/c*".
  std::vector<std::string> stack{std::string(pattern)};
  size_t inserted = 0;
  while (!stack.empty()) {
    std::string form = std::move(stack.back());
    stack.pop_back();
    auto group = first_brace_group(form);
    if (!group) {
      // Each form brings its own depth, here 1 for "a*" and 2 for "b/c*", which prunes more
      // closely than the limit of the whole pattern.
      insert_form(form, line, depth_range(form, false, false).second);
      ++inserted;
      continue;
    }
    std::string_view view = form;
    std::string_view prefix = view.substr(0, group->first);
    std::string_view suffix = view.substr(group->second + 1);
    for (auto alternative : brace_alternatives(view.substr(group->first + 1, group->second - group->first - 1))) {
      // Forms already filed stay in the index. They do no harm, as they can only widen limits that
      // the unexpanded pattern covers too.
      if (stack.size() + inserted > kMaxBraceForms) {
        // Too many forms: the pattern stands for itself, unexpanded.
        insert_form(pattern, line, max);
        return;
      }
      std::string expanded;
      expanded.reserve(prefix.size() + alternative.size() + suffix.size());
      expanded.append(prefix).append(alternative).append(suffix);
      stack.push_back(std::move(expanded));
    }
  }
}

bool RuleIndex::below(std::string_view path, uint32_t line, uint32_t depth) const {
  // A rule whose first component is complex never passes through child and so leaves the root's
  // reach untouched. Without this test it would be overlooked when no other rule is present.
  if (line < first_complex_end && depth < first_complex_depth) return true;
  if (line < root.reach_end && depth < root.reach_depth) return root.reaches(path, line, depth);
  return false;
}

// ---------------------------------------------------------------------------
// Line prefixes

std::optional<uint32_t> LinePrefixes::edge(uint32_t node, std::string_view name) const {
  const auto& edges = nodes[node].edges;
  auto pos = std::lower_bound(edges.begin(), edges.end(), name, [this](const PrefixEdge& e, std::string_view n) {
    return std::string_view(names).substr(e.name_start, e.name_end - e.name_start) < n;
  });
  if (pos == edges.end()) return std::nullopt;
  if (std::string_view(names).substr(pos->name_start, pos->name_end - pos->name_start) != name) return std::nullopt;
  return pos->child;
}

void LinePrefixes::index_line(const FilterLine& line, uint32_t index) {
  uint32_t node = 0;
  // A floating line can match at any depth, so it stays at the root, whose list is consulted for
  // each path.
  if (!line.floating) {
    size_t walked = 0;
    for (auto component : split(line.pattern)) {
      if (walked == kPrefixDepth || component_kind(component, false) != 0) break;
      ++walked;
      if (auto next = edge(node, component)) {
        node = *next;
        continue;
      }
      const auto start = static_cast<uint32_t>(names.size());
      names.append(component);
      const auto child = static_cast<uint32_t>(nodes.size());
      nodes.emplace_back();
      // This reference has to be taken after the new node is added, since growing `nodes` may move
      // its elements.
      auto& edges = nodes[node].edges;
      auto pos =
          std::lower_bound(edges.begin(), edges.end(), component, [this](const PrefixEdge& e, std::string_view n) {
            return std::string_view(names).substr(e.name_start, e.name_end - e.name_start) < n;
          });
      edges.insert(pos, PrefixEdge{start, static_cast<uint32_t>(names.size()), child});
      node = child;
    }
  }
  nodes[node].lines.push_back(index);
}

// ---------------------------------------------------------------------------
// Instances

FilterInstance FilterInstance::clone() const {
  FilterInstance copy;
  copy.lines_ = lines_;
  copy.inclusions_ = inclusions_;
  copy.exclusions_ = exclusions_;
  if (prefixes_) copy.prefixes_ = std::make_unique<LinePrefixes>(*prefixes_);
  return copy;
}

// Turns rule text into a lowercase pattern, whether it floats (is matched against the name alone)
// and whether it is limited to directories. "build/" gives "build", floating, directories only.
// "/build" is anchored by its slash and does not float.
std::tuple<std::string, bool, bool> FilterInstance::compile(std::string_view rule) {
  const bool anchored = rule.starts_with('/');
  const bool dir_only = rule.ends_with('/');
  std::string text = util::path::to_lowercase(trim_slashes(rule));

  if (text.find("***") != std::string::npos || text.find("**\\/") != std::string::npos) {
    auto parts = split(text);
    std::string normal;
    normal.reserve(text.size() + 4);
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) normal += '/';
      auto [tested, escaped] = without_separator_escape(parts[i], i + 1 < parts.size());
      if (is_globstar(tested)) {
        normal += escaped ? "*/**" : "**";
      } else {
        normal.append(parts[i]);
      }
    }
    text = std::move(normal);
  }

  if (text.starts_with("**/")) {
    std::string_view rest = std::string_view(text).substr(3);
    if (!rest.empty() && rest.find('/') == std::string_view::npos) {
      const bool floating = rest != "**";
      return {std::string(rest), floating, dir_only};
    }
  }
  const bool floating = !anchored && text != "**" && text.find('/') == std::string::npos;
  return {std::move(text), floating, dir_only};
}

// Every line has to be added through here, so that the prefix index stays in step with the list.
// It is built once, when the thousandth line arrives, and extended line by line after that.
void FilterInstance::push_line(FilterLine line) {
  lines_.push_back(std::move(line));
  const auto count = static_cast<uint32_t>(lines_.size());
  if (prefixes_) {
    prefixes_->index_line(lines_.back(), count - 1);
  } else if (count >= kPrefixIndexThreshold) {
    prefixes_ = std::make_unique<LinePrefixes>();
    for (uint32_t i = 0; i < count; ++i) prefixes_->index_line(lines_[i], i);
  }
}

std::expected<void, FilterError> FilterInstance::add_exclusion(std::string_view rule) {
  auto [pattern, floating, dir_only] = compile(rule);
  const bool literal = is_literal(pattern);
  const bool brace = !floating && !literal && pattern.find('{') != std::string::npos;
  auto [min, max] = depth_range(pattern, floating, brace);
  // The index needs the position the line is about to get, so this is read before push_line.
  const auto line = static_cast<uint32_t>(lines_.size());
  if (floating) {
    // A floating exclusion can match under any directory, so it has no place in the tree and
    // widens the index as a whole.
    raise(exclusions_.first_complex_end, line + 1);
    raise(exclusions_.first_complex_depth, max);
  } else {
    exclusions_.insert(pattern, brace, line, max);
  }
  // The matcher is built while the pattern still holds its text; the next statement moves it away.
  auto matcher = glob_unless_literal(pattern, literal);
  push_line(FilterLine{std::move(pattern), min, 0, dir_only, floating, literal, std::move(matcher)});
  return {};
}

// Adds the inclusion and, for a pattern that does not float or end in "*", a second line for all
// that lies below. Without it, after "**" and "!/a", the file "a/x" would be excluded again by
// "**", as nothing later would match it.
void FilterInstance::add_inclusion(std::string pattern, bool floating, bool dir_only) {
  const bool literal = is_literal(pattern);
  const auto line = static_cast<uint32_t>(lines_.size());
  // Not entered in the inclusion index: step ignores floating inclusions below an excluded parent,
  // so they give no reason to walk into one.
  if (floating) {
    auto matcher = glob_unless_literal(pattern, literal);
    auto [min, max] = depth_range(pattern, true, false);
    (void)max;
    push_line(FilterLine{std::move(pattern), min, 1, dir_only, true, literal, std::move(matcher)});
    return;
  }
  const bool brace = !literal && pattern.find('{') != std::string::npos;
  std::optional<std::string> subtree;
  if (!pattern.ends_with('*')) {
    // A literal pattern with a brace was compared as text, but its subtree line is a glob, where
    // the brace would gain a meaning. Escaping keeps it plain.
    subtree = (literal && pattern.find('{') != std::string::npos) ? escaped_subtree(pattern) : pattern + "/**";
  }
  auto [min, max] = depth_range(pattern, false, brace);
  inclusions_.insert(pattern, brace, line, max);
  auto matcher = glob_unless_literal(pattern, literal);
  push_line(FilterLine{std::move(pattern), min, 1, dir_only, false, literal, std::move(matcher)});
  if (subtree) {
    auto [sub_min, sub_max] = depth_range(*subtree, false, brace);
    // The subtree line is pushed right after the pattern's own, hence the index one higher. It
    // applies to files as well, even if the rule itself was for directories only.
    inclusions_.insert(*subtree, brace, line + 1, sub_max);
    auto sub_matcher = glob::Glob::compile(*subtree);
    push_line(FilterLine{std::move(*subtree), sub_min, 1, false, false, false, std::move(sub_matcher)});
  }
}

// Includes one exact path and its subtree. Characters such as "*" in the path are plain text here,
// so components go into the index as literals without being classified.
void FilterInstance::add_path_inclusion(const RelativePath& path) {
  const std::string lower(path.as_lowercase_str());
  const uint32_t n = component_count(lower);
  const auto b = static_cast<uint32_t>(lines_.size());
  RuleNode* node = &inclusions_.root;
  // Two lines are added, at b and b + 1, so the limit one past the last is b + 2. The depth is
  // open because the second line covers the whole subtree.
  for (auto component : split(lower)) node = &node->child(component, false, b + 2, kNoLimit);
  raise(node->complex_end, b + 2);
  node->complex_depth = kNoLimit;
  std::string subtree = escaped_subtree(lower);
  auto sub_matcher = glob::Glob::compile(subtree);
  push_line(FilterLine{lower, n, 1, false, false, true, nullptr});
  push_line(FilterLine{std::move(subtree), n + 1, 1, false, false, false, std::move(sub_matcher)});
}

State FilterInstance::step(State state, std::string_view path, std::string_view name, bool is_dir,
                           uint32_t depth) const {
  // Below an excluded directory, inclusions ahead of the excluding line have already been
  // overruled and must not revive anything. A path that is not excluded has to face all lines
  // again.
  const uint32_t start = state.excluded ? state.line : 0;
  State running = state;
  auto visit = [&](uint32_t index) {
    const FilterLine& line = lines_[index];
    if ((line.mode == 1) != running.excluded) return;
    if (line.dir_only && !is_dir) return;
    // Tests the parent's state, not the running one. A name-only inclusion can undo an exclusion
    // made in this same step but cannot reach into a directory that is already excluded.
    if (line.floating && line.mode == 1 && state.excluded) return;
    // Rejects a line too deep for this path before the costlier match is run.
    if (depth < line.min_depth) return;
    std::string_view subject = line.floating ? name : path;
    const bool hit = line.literal ? subject == line.pattern : line.glob->matches(subject);
    if (hit) running = State{index, line.mode == 0};
  };

  if (!prefixes_) {
    for (auto i = start; i < lines_.size(); ++i) visit(i);
    return running;
  }
  // The union of the candidate lists along the path, in ascending order.
  std::array<const std::vector<uint32_t>*, kPrefixDepth + 1> lists{};
  std::array<size_t, kPrefixDepth + 1> at{};
  size_t used = 0;
  uint32_t node = 0;
  lists[used++] = &prefixes_->nodes[0].lines;
  std::string_view rest = path;
  while (used < lists.size() && !rest.empty()) {
    size_t slash = rest.find('/');
    auto next = prefixes_->edge(node, rest.substr(0, slash));
    // No indexed pattern continues with this component, so deeper nodes cannot hold candidates.
    // The lists gathered so far are complete.
    if (!next) break;
    node = *next;
    lists[used++] = &prefixes_->nodes[node].lines;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  // Each list is entered at the first index not below `start`, the same starting point the plain
  // scan uses.
  for (size_t k = 0; k < used; ++k)
    at[k] = static_cast<size_t>(std::lower_bound(lists[k]->begin(), lists[k]->end(), start) - lists[k]->begin());
  // Merges the lists by repeatedly taking the smallest index. Order matters because each visit
  // depends on the verdict left by earlier lines; going list by list would let a low line override
  // a later one.
  for (;;) {
    uint32_t best = UINT32_MAX;
    size_t from = used;
    for (size_t k = 0; k < used; ++k) {
      if (at[k] < lists[k]->size() && (*lists[k])[at[k]] < best) {
        best = (*lists[k])[at[k]];
        from = k;
      }
    }
    if (from == used) break;
    ++at[from];
    visit(best);
  }
  return running;
}

// An excluded directory can be skipped as a whole only when no inclusion after the excluding line
// could match beneath it. With "/a" and "!/a/b", "a" is excluded but not settled.
bool FilterInstance::settles_subtree(State state, std::string_view dir, uint32_t depth) const {
  return state.excluded && !inclusions_.below(dir, state.line, depth);
}

bool FilterInstance::excludes_step(State state, std::string_view path, std::string_view name, bool is_dir,
                                   uint32_t depth, bool want_subtree) const {
  State next = step(state, path, name, is_dir, depth);
  return want_subtree ? settles_subtree(next, path, depth) : next.excluded;
}

bool FilterInstance::reincludes() const { return inclusions_.below("", 0, 0); }

// ---------------------------------------------------------------------------
// Parsing

namespace {

enum class Decoding { Utf8, Utf16Le, Utf16Be, Utf32 };

// Text without a mark: UTF-32 or UTF-16 when zero bytes say so.
Decoding detect(std::span<const uint8_t> bytes) {
  if (bytes.size() >= 4) {
    const size_t groups = bytes.size() / 4;
    size_t high_zero = 0, low_zero = 0;
    for (size_t g = 0; g < groups; ++g) {
      const uint8_t* q = bytes.data() + 4 * g;
      high_zero += q[2] == 0 && q[3] == 0;
      low_zero += q[0] == 0 && q[1] == 0;
    }
    const size_t larger = std::max(high_zero, low_zero), smaller = std::min(high_zero, low_zero);
    if (2 * larger >= groups && larger > 4 * smaller) return Decoding::Utf32;
  }
  const size_t pairs = bytes.size() / 2;
  // Asks for more whole pairs than leftover bytes, so a lone pair followed by a stray byte is too
  // little evidence.
  if (pairs > bytes.size() % 2) {
    size_t even = 0, odd = 0;
    for (size_t k = 0; k < pairs; ++k) {
      even += bytes[2 * k] == 0;
      odd += bytes[2 * k + 1] == 0;
    }
    const size_t larger = std::max(even, odd), smaller = std::min(even, odd);
    if (2 * larger >= pairs && larger > 4 * smaller) return even > odd ? Decoding::Utf16Be : Decoding::Utf16Le;
  }
  return Decoding::Utf8;
}

// A byte-order mark settles the encoding and the zero counts are consulted only without one.
// UTF-32 is recognized just to be refused with a clear message.
std::expected<std::string, std::string> decode_rules(std::span<const uint8_t> bytes) {
  using util::encoding::Bom;
  auto [bom, rest] = util::encoding::split_bom(bytes);
  Decoding how;
  if (bom == Bom::Utf8)
    how = Decoding::Utf8;
  else if (bom == Bom::Utf16Le)
    how = Decoding::Utf16Le;
  else if (bom == Bom::Utf16Be)
    how = Decoding::Utf16Be;
  else if (bom == Bom::Utf32)
    how = Decoding::Utf32;
  else
    how = detect(rest);
  switch (how) {
    case Decoding::Utf32: return std::unexpected(util::encoding::refuse_utf32());
    case Decoding::Utf16Le:
    case Decoding::Utf16Be: return util::encoding::decode_utf16(rest, how == Decoding::Utf16Be);
    case Decoding::Utf8: break;
  }
  auto text = util::encoding::decode_utf8(rest);
  if (!text) return std::unexpected(std::move(text).error());
  return std::string(*text);
}

}  // namespace

// Reads one rule per line into an instance, in file order. Blank lines and those starting with "#"
// are skipped, and the first unusable rule fails the whole file, so no partial filter is returned.
std::expected<FilterInstance, FilterError> parse_filter(std::span<const uint8_t> bytes,
                                                        const std::filesystem::path& file) {
  auto text = decode_rules(bytes);
  if (!text) return fail(leaf::InvalidArguments{fmt::format("{}: {}", file.native(), text.error())});
  if (size_t nul = text->find('\0'); nul != std::string::npos) {
    return fail(leaf::InvalidArguments{fmt::format(
        "{}: NUL at byte {} of the decoded text: no rule can hold one, and UTF-16 or UTF-32 needs a byte-order "
        "mark to be decoded as such",
        file.native(), nul)});
  }

  FilterInstance instance;
  bool any_inclusion = false, any_exclusion = false;
  const std::string_view all = *text;
  for (size_t pos = 0;;) {
    const size_t nl = all.find('\n', pos);
    std::string_view raw = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Accepts Windows line ends; the trim that follows handles the remaining white space.
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string_view line = vorn_base::text::trim_white_space(raw);
    if (!line.empty() && line.front() != '#') {
      const bool inclusion = line.front() == '!';
      if (inclusion) line.remove_prefix(1);
      // A backslash keeps a leading "!" as text: "\!foo" excludes a file named "!foo". As this
      // comes after the inclusion mark is removed, "!\!foo" includes that file.
      if (line.starts_with("\\!")) line.remove_prefix(1);
      if (inclusion) {
        any_inclusion = true;
        // A leading "**" would send every walk through the whole tree.
        auto parts = split(trim_slashes(line));
        const std::string_view first = without_separator_escape(parts[0], parts.size() > 1).first;
        auto [pattern, floating, dir_only] = FilterInstance::compile(line);
        if (is_globstar(first) && !floating) {
          return std::unexpected(FilterError::internal(
              "filter inclusions cannot start with a ** component as that will force traversal of the entire "
              "revision tree"));
        }
        instance.add_inclusion(std::move(pattern), floating, dir_only);
      } else {
        any_exclusion = true;
        (void)instance.add_exclusion(line);
      }
    }
    // Checked after the line is handled, so a last rule without a newline still counts.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (any_inclusion && !any_exclusion)
    VORN_LOG(vorn_base::log::Level::Warn, "vorn_revision::filter",
             "Filter only has inclusions but no exclusions, this will not have any effect - did you forget to exclude "
             "all?");
  return instance;
}

boost::asio::awaitable<std::expected<FilterInstance, FilterError>> load_filter(std::filesystem::path file) {
  auto bytes = co_await vorn_io::driver::IoDriver::global().read_file_bytes(file);
  if (!bytes) {
    // Only an absent rule file means "no rules": rules that exist but cannot
    // be read would otherwise silently stop excluding what the user excluded.
    const auto kind = bytes.error().kind();
    if (kind == vorn_base::io_error::ErrorKind::NotFound || kind == vorn_base::io_error::ErrorKind::IsADirectory) {
      co_return FilterInstance();
    }
    co_return std::unexpected(FilterError::internal_with_context(bytes.error(), "reading " + file.string()));
  }
  co_return parse_filter(bytes->span(), file);
}

// ---------------------------------------------------------------------------
// Memo and filter

std::optional<Ancestor> AncestorMemo::find(uint64_t key) const {
  Shard& s = shard(key);
  std::shared_lock lock(s.lock);
  auto it = s.map.find(key);
  if (it == s.map.end()) return std::nullopt;
  return it->second;
}

// Two threads may work out the same directory at once. Both arrive at the same states, so
// overwriting is harmless.
void AncestorMemo::insert(uint64_t key, const Ancestor& value) {
  Shard& s = shard(key);
  std::unique_lock lock(s.lock);
  s.map.insert_or_assign(key, value);
}

// Empties all shards once the rule counts differ from those the entries were made with, because
// added lines can change any stored verdict.
void AncestorMemo::check_generation(uint64_t generation) {
  if (generation_.load(std::memory_order_acquire) == generation) return;
  generation_.store(generation, std::memory_order_release);
  for (auto& s : shards_) {
    std::unique_lock lock(s.lock);
    s.map.clear();
  }
}

size_t AncestorMemo::size() const {
  size_t n = 0;
  for (auto& s : shards_) {
    std::shared_lock lock(s.lock);
    n += s.map.size();
  }
  return n;
}

// This filter stays as it is; its ignore rules are cloned so that the new one owns its own set.
std::shared_ptr<Filter> Filter::with_view(FilterInstance new_view) const {
  return std::make_shared<Filter>(ignore.clone(), std::move(new_view));
}

// Walks from the root to `dir`, stepping both instances through each parent as a directory, and
// keeps the result for siblings that ask next. `dir` must be lowercase.
Ancestor Filter::ancestor(std::string_view dir) const {
  if (dir.empty()) return Ancestor{};
  // Packs both line counts into one number, ignore in the upper half: 3 and 5 lines give 3 * 2^32
  // + 5, so growth in either one is noticed.
  memo_.check_generation(static_cast<uint64_t>(ignore.lines().size()) << 32 | view.lines().size());
  const uint64_t key = XXH3_64bits(dir.data(), dir.size());
  if (auto hit = memo_.find(key)) return *hit;
  State ignore_state, view_state;
  uint32_t depth = 0;
  for (const auto& [prefix, name, d] : path_prefixes(dir)) {
    ignore_state = ignore.step(ignore_state, prefix, name, true, d);
    view_state = view.step(view_state, prefix, name, true, d);
    depth = d;
  }
  Ancestor result{depth, FilterStates{ignore_state.line, ignore_state.excluded, view_state.line, view_state.excluded}};
  memo_.insert(key, result);
  return result;
}

// Gives a reason only when the whole subtree is settled. Ignore is asked first, so it is the
// reason reported when both instances apply.
uint8_t Filter::descend_reason(const FilterStates& states, std::string_view dir, uint32_t depth, uint8_t mode) const {
  if ((mode & FilterMode::Ignore) && ignore.settles_subtree(states.ignore(), dir, depth)) return ExcludeReason::Ignored;
  if (mode & FilterMode::View)
    return view.settles_subtree(states.view(), dir, depth) ? ExcludeReason::View : ExcludeReason::NotExcluded;
  return ExcludeReason::NotExcluded;
}

// Tells whether a walk has to enter `dir`. Being excluded is not enough to stay out, since an
// inclusion may match further down.
bool Filter::descends(const FilterStates& states, std::string_view dir, uint8_t mode) const {
  // Ignore rules have no say over tracked paths, so that part of the mode is dropped and the view
  // alone decides.
  if (mode & FilterMode::Tracked) mode &= static_cast<uint8_t>(~FilterMode::Ignore);
  if (dir.empty() || dir == ".") return true;
  const bool excluded =
      ((mode & FilterMode::Ignore) && states.ignore_excluded) || ((mode & FilterMode::View) && states.view_excluded);
  if (!excluded) return true;
  return descend_reason(states, dir, component_count(dir), mode) == ExcludeReason::NotExcluded;
}

// The step for walks that go down the tree: the caller hands in the parent's states and passes the
// returned ones on to the children, which spares the memo lookup. A directory gets a reason only
// if nothing below it can be included again.
std::pair<FilterStates, uint8_t> Filter::child_exclude_reason_text(const FilterStates& parent, std::string_view lower,
                                                                   bool is_dir, uint8_t mode) const {
  const bool use_ignore = (mode & FilterMode::Ignore) && !ignore.empty();
  const bool use_view = (mode & FilterMode::View) && !view.empty();
  if ((!use_ignore && !use_view) || lower.empty() || lower == ".") return {parent, ExcludeReason::NotExcluded};
  const std::string_view name = util::path::name_impl(lower);
  const uint32_t depth = component_count(lower);
  FilterStates next = parent;
  // The ignore state advances even in tracked mode, where it does not affect the reason, so the
  // states passed down remain right for later calls with another mode.
  if (use_ignore) {
    State s = ignore.step(parent.ignore(), lower, name, is_dir, depth);
    next.ignore_line = s.line;
    next.ignore_excluded = s.excluded;
  }
  if (use_view) {
    State s = view.step(parent.view(), lower, name, is_dir, depth);
    next.view_line = s.line;
    next.view_excluded = s.excluded;
  }
  const bool tracked = mode & FilterMode::Tracked;
  uint8_t reason;
  if (is_dir) {
    reason = descend_reason(next, lower, depth, tracked ? static_cast<uint8_t>(mode & ~FilterMode::Ignore) : mode);
  } else if ((mode & FilterMode::Ignore) && !tracked && next.ignore_excluded) {
    reason = ExcludeReason::Ignored;
  } else if ((mode & FilterMode::View) && next.view_excluded) {
    reason = ExcludeReason::View;
  } else {
    reason = ExcludeReason::NotExcluded;
  }
  return {next, reason};
}

// Answers for a single path without a walk: the parent's states come from ancestor, then one more
// step is taken. With "/a" and "!/a/b", "a/c" finds its parent excluded but not settled, no
// inclusion hits, and it is still reported as excluded.
uint8_t Filter::exclude_reason_text(std::string_view lower, bool is_dir, uint8_t mode, bool want_subtree) const {
  const uint8_t passed = mode;
  if (mode & FilterMode::Tracked) mode &= static_cast<uint8_t>(~FilterMode::Ignore);
  const bool use_ignore = (mode & FilterMode::Ignore) && !ignore.empty();
  const bool use_view = (mode & FilterMode::View) && !view.empty();
  if (!use_ignore && !use_view) return ExcludeReason::NotExcluded;
  if (lower.empty() || lower == ".") return ExcludeReason::NotExcluded;
  const std::string_view parent = parent_of_lower(lower);
  const std::string_view name = util::path::name_impl(lower);
  const Ancestor a = ancestor(parent);
  // A settled parent decides for everything below it, so the path's own name need not be matched.
  if (uint8_t r = descend_reason(a.states, parent, a.depth, mode); r != ExcludeReason::NotExcluded) return r;
  // For a file there is nothing below to ask about, so the request for a subtree answer applies to
  // directories alone.
  const bool subtree = want_subtree && is_dir;
  if ((mode & FilterMode::Ignore) && ignore.excludes_step(a.states.ignore(), lower, name, is_dir, a.depth + 1, subtree))
    return ExcludeReason::Ignored;
  if ((passed & FilterMode::View) && view.excludes_step(a.states.view(), lower, name, is_dir, a.depth + 1, subtree))
    return ExcludeReason::View;
  return ExcludeReason::NotExcluded;
}

// Returns whether the path was excluded, so a caller can report and branch in one expression.
// Paths that are kept send no event.
bool Filter::emit(std::string_view path, uint8_t reason) {
  if (reason == ExcludeReason::NotExcluded) return false;
  event::VornEvent::make<event::VornEventIndex::PathExcluded>(
      event::VornEvent102Data{reason, interface::VornString::from_bytes(path)})
      .send();
  return true;
}

}  // namespace vorn_revision::filter
