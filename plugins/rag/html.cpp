// HTML pages as plain text: gumbo builds the tree the way browsers do, and a
// small renderer of our own lays its text out in lines of at most 80 columns.
//
// The style is plain: headings get "#" marks, list items "* " or "N. ",
// quotes "> ", table cells " | " between them, images their alt text in
// brackets; scripts, styles and the head are left out. Whitespace collapses
// as a browser shows it, except inside <pre>.
#include "plugins/rag/rag.h"
#include "plugins/rag/reading.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace plugins::rag {

namespace {

using namespace detail;

// A prefix as wide as this at most: deeply nested lists and quotes would
// otherwise repeat thousands of columns on every line.
constexpr std::size_t kMaxPrefixColumns = 40;
// Narrower than this, a line would hold hardly a word; deep nesting keeps it.
constexpr std::size_t kMinTextColumns = 20;
// The deadline is looked at after this many nodes.
constexpr std::size_t kNodesBetweenChecks = 4096;

std::size_t columns_of(UChar32 c) {
  if (c < 0x20) return 0;
  const auto category = u_charType(c);
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) return 0;
  const auto width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  return (width == U_EA_WIDE || width == U_EA_FULLWIDTH) ? 2 : 1;
}

// Lines of text within a width, under a stack of line prefixes.
class Layout {
 public:
  explicit Layout(std::size_t width) : width_(width) {}

  // Running text: whitespace separates words and collapses.
  void text(std::string_view t) {
    std::size_t i = 0;
    while (i < t.size()) {
      if (is_html_space(t[i])) {
        space_ = true;
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < t.size() && !is_html_space(t[j])) ++j;
      word(t.substr(i, j - i));
      i = j;
    }
  }

  // Preformatted text: line breaks and spaces stay, nothing wraps.
  void preformatted(std::string_view t) {
    for (char c : t) {
      if (c == '\r') continue;
      if (c == '\n') {
        line_break();
        continue;
      }
      begin_content();
      line_ += c;
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column_;
    }
  }

  // A forced break (<br>): ends the line even when it is empty.
  void line_break() {
    if (!open_) start_line();
    end_line();
    space_ = false;
  }

  // A block boundary: the next content starts on a new line, after
  // `blank_lines` empty lines when there was content before.
  void block(int blank_lines) {
    if (open_) end_line();
    want_blank_ = std::max(want_blank_, blank_lines);
    space_ = false;
  }

  void push_prefix(std::string first, std::string rest) { prefixes_.push_back({std::move(first), std::move(rest)}); }
  void pop_prefix() {
    if (!prefixes_.empty()) prefixes_.pop_back();
    used_ = std::min(used_, prefixes_.size());
  }

  // A whole line of a character across the text width (<hr>).
  void rule() {
    block(0);
    begin_content();
    line_.append(text_width(), '-');
    block(0);
  }

  std::string finish() {
    if (open_) end_line();
    return std::move(out_);
  }

 private:
  struct Prefix {
    std::string first, rest;
  };

  static bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

  std::size_t text_width() const { return std::max(kMinTextColumns, width_ - std::min(width_, prefix_columns_)); }

  void start_line() {
    if (!out_.empty()) {
      for (int i = 0; i < want_blank_; ++i) out_ += '\n';
    }
    want_blank_ = 0;
    // Only the innermost prefixes fit; the walk stops there, so a page
    // nested thousands deep costs no more per line than a flat one.
    std::string prefix;
    for (std::size_t i = prefixes_.size(); i-- > 0 && prefix.size() < kMaxPrefixColumns;) {
      prefix.insert(0, i < used_ ? prefixes_[i].rest : prefixes_[i].first);
    }
    used_ = prefixes_.size();
    // Prefixes are ASCII, so cutting bytes cuts columns.
    if (prefix.size() > kMaxPrefixColumns) prefix.erase(0, prefix.size() - kMaxPrefixColumns);
    prefix_columns_ = prefix.size();
    line_ = std::move(prefix);
    column_ = 0;
    open_ = true;
    space_ = false;
  }

  void end_line() {
    while (!line_.empty() && line_.back() == ' ') line_.pop_back();
    out_ += line_;
    out_ += '\n';
    line_.clear();
    open_ = false;
  }

  void begin_content() {
    if (!open_) start_line();
  }

  void word(std::string_view w) {
    std::size_t cols = 0;
    for (std::size_t i = 0; i < w.size();) {
      UChar32 c;
      U8_NEXT(w.data(), i, w.size(), c);
      cols += c < 0 ? 1 : columns_of(c);
    }
    if (open_ && column_ > 0) {
      if (column_ + (space_ ? 1 : 0) + cols > text_width()) {
        end_line();
      } else if (space_) {
        line_ += ' ';
        ++column_;
      }
    }
    space_ = false;
    begin_content();
    // A word wider than the line is cut where the line ends.
    for (std::size_t i = 0; i < w.size();) {
      const std::size_t from = i;
      UChar32 c;
      U8_NEXT(w.data(), i, w.size(), c);
      const std::size_t cw = c < 0 ? 1 : columns_of(c);
      if (column_ > 0 && column_ + cw > text_width()) {
        end_line();
        start_line();
      }
      if (c == 0xA0) {
        line_ += ' ';
      } else {
        line_.append(w.substr(from, i - from));
      }
      column_ += cw;
    }
  }

  std::size_t width_;
  std::string out_, line_;
  std::vector<Prefix> prefixes_;
  std::size_t used_ = 0;  // prefixes below this have shown their first form
  std::size_t prefix_columns_ = 0, column_ = 0;
  bool open_ = false, space_ = false;
  int want_blank_ = 0;
};

bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_TR: return true;
    default: return false;
  }
}

bool is_skipped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_SELECT: return true;
    default: return false;
  }
}

int heading_level(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

std::string_view attribute(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a ? std::string_view(a->value) : std::string_view();
}

class Renderer {
 public:
  Renderer(std::size_t width, const Deadline& deadline) : layout_(width), deadline_(deadline) {}

  // Walks the tree without recursion: a page may nest elements thousands deep.
  std::expected<std::string, RagError> render(const GumboNode* root) {
    struct Frame {
      const GumboNode* node;
      unsigned int next;
    };
    std::vector<Frame> stack;
    std::size_t visited = 0;
    if (enter(root)) stack.push_back({root, 0});
    while (!stack.empty()) {
      if (++visited % kNodesBetweenChecks == 0 && deadline_.passed()) return std::unexpected(deadline_.error());
      Frame& top = stack.back();
      const GumboVector& children =
          top.node->type == GUMBO_NODE_DOCUMENT ? top.node->v.document.children : top.node->v.element.children;
      if (top.next >= children.length) {
        leave(top.node);
        stack.pop_back();
        continue;
      }
      const auto* child = static_cast<const GumboNode*>(children.data[top.next++]);
      if (enter(child)) stack.push_back({child, 0});
    }
    return layout_.finish();
  }

 private:
  struct List {
    bool ordered;
    long long next;
  };

  // True when the node's children are to be walked.
  bool enter(const GumboNode* node) {
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        if (pre_ > 0) {
          layout_.preformatted(node->v.text.text);
        } else {
          layout_.text(node->v.text.text);
        }
        return false;
      case GUMBO_NODE_COMMENT: return false;
      case GUMBO_NODE_DOCUMENT:
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: break;
    }
    if (node->type == GUMBO_NODE_DOCUMENT) return true;
    if (node->type == GUMBO_NODE_TEMPLATE) return false;
    const GumboElement& e = node->v.element;
    const GumboTag tag = e.tag;
    if (is_skipped(tag)) return false;
    if (int level = heading_level(tag)) {
      layout_.block(1);
      layout_.text(std::string(static_cast<std::size_t>(level), '#'));
      layout_.text(" ");
      return true;
    }
    switch (tag) {
      case GUMBO_TAG_BR: layout_.line_break(); return false;
      case GUMBO_TAG_HR: layout_.rule(); return false;
      case GUMBO_TAG_IMG: {
        std::string_view alt = attribute(e, "alt");
        if (!alt.empty()) {
          layout_.text("[");
          layout_.text(alt);
          layout_.text("]");
        }
        return false;
      }
      case GUMBO_TAG_P: layout_.block(1); return true;
      case GUMBO_TAG_PRE:
        layout_.block(1);
        ++pre_;
        return true;
      case GUMBO_TAG_BLOCKQUOTE:
        layout_.block(1);
        layout_.push_prefix("> ", "> ");
        return true;
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL: {
        layout_.block(lists_.empty() ? 1 : 0);
        long long start = 1;
        std::string_view s = attribute(e, "start");
        if (tag == GUMBO_TAG_OL && !s.empty()) {
          long long v = 0;
          auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
          if (ec == std::errc() && v > -1'000'000'000 && v < 1'000'000'000) start = v;
        }
        lists_.push_back({tag == GUMBO_TAG_OL, start});
        return true;
      }
      case GUMBO_TAG_LI: {
        layout_.block(0);
        std::string marker = "* ";
        if (!lists_.empty() && lists_.back().ordered) marker = fmt::format("{}. ", lists_.back().next++);
        layout_.push_prefix(marker, std::string(marker.size(), ' '));
        return true;
      }
      case GUMBO_TAG_DD:
        layout_.block(0);
        layout_.push_prefix("  ", "  ");
        return true;
      case GUMBO_TAG_TABLE:
        layout_.block(1);
        cells_.push_back(0);
        return true;
      case GUMBO_TAG_TR:
        layout_.block(0);
        if (!cells_.empty()) cells_.back() = 0;
        return true;
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        if (!cells_.empty() && cells_.back()++ > 0) layout_.text(" | ");
        return true;
      default: break;
    }
    if (is_block(tag)) layout_.block(0);
    return true;
  }

  void leave(const GumboNode* node) {
    if (node->type != GUMBO_NODE_ELEMENT) return;
    const GumboTag tag = node->v.element.tag;
    if (heading_level(tag)) {
      layout_.block(1);
      return;
    }
    switch (tag) {
      case GUMBO_TAG_P: layout_.block(1); return;
      case GUMBO_TAG_PRE:
        --pre_;
        layout_.block(1);
        return;
      case GUMBO_TAG_BLOCKQUOTE:
        layout_.block(0);
        layout_.pop_prefix();
        layout_.block(1);
        return;
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
        lists_.pop_back();
        layout_.block(lists_.empty() ? 1 : 0);
        return;
      case GUMBO_TAG_LI:
      case GUMBO_TAG_DD:
        layout_.block(0);
        layout_.pop_prefix();
        return;
      case GUMBO_TAG_TABLE:
        cells_.pop_back();
        layout_.block(1);
        return;
      default: break;
    }
    if (is_block(tag)) layout_.block(0);
  }

  Layout layout_;
  const Deadline& deadline_;
  int pre_ = 0;
  std::vector<List> lists_;
  std::vector<int> cells_;
};

// The tree builder's time grows with the number of open elements at each
// start tag, so a page of a million unclosed <div>s takes hours in one call
// the deadline cannot interrupt. This estimates that sum from the tags alone
// (elements that close themselves or are closed by their next sibling do not
// count) before the parse starts.
constexpr std::uint64_t kMaxNestingWork = 400'000'000;

bool leaves_no_open_element(std::string_view name) {
  static constexpr std::array<std::string_view, 34> kNames = {
      "area",  "base",  "br",     "col", "embed", "hr", "img", "input",  "link",     "meta", "source", "track",
      "wbr",   "param", "keygen", "p",   "li",    "dt", "dd",  "option", "optgroup", "tr",   "td",     "th",
      "thead", "tbody", "tfoot",  "rb",  "rt",    "rp", "rtc", "html",   "head",     "body"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

bool nests_too_deeply(std::string_view html) {
  std::uint64_t depth = 0, work = 0;
  std::string name;
  for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    std::size_t j = i + 1;
    const bool closing = j < html.size() && html[j] == '/';
    if (closing) ++j;
    name.clear();
    while (j < html.size() && std::isalnum(static_cast<unsigned char>(html[j])) && name.size() < 16) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[j++])));
    }
    if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0])) || leaves_no_open_element(name)) continue;
    if (closing) {
      if (depth > 0) --depth;
    } else {
      work += ++depth;
      if (work > kMaxNestingWork) return true;
    }
  }
  return false;
}

struct GumboOutputFree {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

}  // namespace

std::expected<std::string, RagError> html_text(std::string_view html, const Deadline& deadline) {
  if (nests_too_deeply(html)) {
    return std::unexpected(parse_error(
        "Document parsing failed unexpectedly: Failed to convert to HTML: the page nests its elements too deeply"));
  }
  GumboOptions options = kGumboDefaultOptions;
  // Parse errors are of no use here, and a hostile page holds millions.
  options.max_errors = 0;
  std::unique_ptr<GumboOutput, GumboOutputFree> output(gumbo_parse_with_options(&options, html.data(), html.size()));
  if (!output) {
    return std::unexpected(
        parse_error("Document parsing failed unexpectedly: Failed to convert to HTML: the page could not be parsed"));
  }
  if (deadline.passed()) return std::unexpected(deadline.error());
  return Renderer(kHtmlColumns, deadline).render(output->document);
}

std::expected<std::string, RagError> parse_html(const Document& doc, const Deadline& deadline) {
  auto text = read_text_auto(doc);
  if (!text) return std::unexpected(text.error());
  return html_text(*text, deadline);
}

}  // namespace plugins::rag
