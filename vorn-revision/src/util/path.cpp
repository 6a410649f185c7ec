/*
 * Holds repository paths as a pair of strings, the text as spelled and its lowercase form, and
 * turns user input into such paths and back into absolute ones. A RelativePathBuf is the growing
 * form; freezing it moves both strings into shared data, and a RelativePath is a pair of offset
 * ranges into that data, so shortening a path at either end moves offsets and copies no text. The
 * two ranges move together but by their own amounts, because lowercasing can change the byte
 * length. Input from outside passes through cleaning and component checks, while from_str and
 * new_from_clean_parts take their text unchecked. The free functions at the top work on plain
 * text, and the path types build on them.
 */
#include "vorn-revision/src/util/path.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <system_error>

#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/allocator.h"
#include "vorn-base/src/text.h"
#include "vorn-revision/src/repository.h"
#include "vorn-revision/src/runtime.h"

namespace vorn_revision::util::path {

namespace leaf = vorn_base::error;
using vorn_error_set::traced::fail;

// ---------------------------------------------------------------------------
// Text-level functions

void push_lowercase(std::string& dst, std::string_view piece) {
  // Maps ASCII in one pass and notes whether any byte is 0x80 or above. If so, the output is
  // rolled back to its old length and the whole piece goes through ICU, since a character may
  // change its size: the three-byte Kelvin sign becomes the one-byte "k". The piece must not view
  // dst itself, because reserving can move that buffer.
  const size_t before = dst.size();
  dst.reserve(before + piece.size());
  bool wide = false;
  for (char c : piece) {
    const auto b = static_cast<unsigned char>(c);
    wide |= b >= 0x80;
    dst.push_back((b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : c);
  }
  if (!wide) return;
  dst.resize(before);
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&dst);
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) {
    // Only an allocation failure gets here; keep the ASCII mapping.
    dst.resize(before);
    for (char c : piece) {
      const auto b = static_cast<unsigned char>(c);
      dst.push_back((b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : c);
    }
  }
}

std::string to_lowercase(std::string_view text) {
  std::string out;
  push_lowercase(out, text);
  return out;
}

// Counts separators, not names: "" has depth 1 and "a//b" has depth 3.
size_t path_depth(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '/')) + 1; }

// Length in bytes of the first n components without the slash after them. For "a/bc/d" and n = 2
// the sum is 2 + 3 = 5, less one gives 4, which is "a/bc". An n beyond the depth gives the whole
// length. Zero has to leave early, or the final subtraction would wrap around.
size_t component_prefix_len(std::string_view text, size_t n) {
  if (n == 0) return 0;
  size_t total = 0;
  size_t taken = 0;
  size_t pos = 0;
  while (taken < n) {
    size_t slash = text.find('/', pos);
    size_t len = (slash == std::string_view::npos ? text.size() : slash) - pos;
    total += len + 1;
    ++taken;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return total - 1;
}

namespace {

// Splits like a "/"-separated iterator: "" gives one empty component.
class Components {
 public:
  explicit Components(std::string_view text) noexcept : text_(text) {}
  std::optional<std::string_view> next() noexcept {
    // The flag is needed because a position at the end of the text is ambiguous: "a/" still owes
    // an empty last component after "a". The parts are views, so the text has to outlive them.
    if (done_) return std::nullopt;
    size_t slash = text_.find('/', pos_);
    if (slash == std::string_view::npos) {
      done_ = true;
      return text_.substr(pos_);
    }
    std::string_view c = text_.substr(pos_, slash - pos_);
    pos_ = slash + 1;
    return c;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace

// Whole components count, not bytes: "a/bc" and "a/b" share 1. Two empty texts also share 1, as
// each yields one empty component.
size_t shared_component_depth(std::string_view a, std::string_view b) {
  Components ca(a), cb(b);
  size_t n = 0;
  for (;;) {
    auto x = ca.next();
    auto y = cb.next();
    if (!x || !y || *x != *y) return n;
    ++n;
  }
}

std::strong_ordering compare_subtree_order(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;
    // Ranks the slash below every other byte, so a folder is directly followed by its contents. In
    // plain byte order "a-b" would fall between "a" and "a/b", because "-" sorts before "/". The +
    // 1 keeps a zero byte distinct from the slash.
    auto key = [](char c) -> unsigned { return c == '/' ? 0u : static_cast<unsigned char>(c) + 1u; };
    return key(a[i]) <=> key(b[i]);
  }
  return a.size() <=> b.size();
}

void collapse_separators(std::string& s) {
  if (s.find("//") == std::string::npos) return;
  size_t out = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Compares with the last byte written, not the last one read, so a run of any length shrinks
    // to one slash. Writing in place works because out never gets ahead of i.
    if (s[i] == '/' && out > 0 && s[out - 1] == '/') continue;
    s[out++] = s[i];
  }
  s.resize(out);
}

bool contains_directory_step_up(std::string_view text) {
  // Quick way out for ordinary paths. Two dots inside a name, as in "a..b", pass this line and are
  // then cleared by the comparison of whole components.
  if (text.find("..") == std::string_view::npos) return false;
  Components c(text);
  while (auto part = c.next())
    if (*part == "..") return true;
  return false;
}

// Looks at the second byte alone, so "1:" counts as a drive just as "C:" does.
bool starts_with_drive(std::string_view text) { return text.size() >= 2 && text[1] == ':'; }

// Windows drops dots and spaces at the end of a name, so such a name could open a different file
// there. "." and ".." are refused by the same rule. The test for an empty name has to come before
// back(), which needs at least one byte.
bool refuses_ends(std::string_view name) {
  if (starts_with_drive(name)) return true;
  if (name.empty()) return false;
  const char last = name.back();
  return last == ' ' || last == '.' || last == ':';
}

// Carries one bit from byte to byte: "a$b" passes, while "a:$b" is refused at the dollar sign. The
// bit is updated on each call, so the bytes of a name must be fed in order, and a new name needs a
// new scan.
bool NameScan::refuses(unsigned char byte) noexcept {
  const bool refused = byte == '/' || byte == '\\' || (byte == '$' && after_colon);
  after_colon = byte == ':';
  return refused;
}

// Takes a single name, so a slash is a reason to refuse here. leaves_its_root splits the text
// first and applies the same rules to each part.
bool resolves_elsewhere(std::string_view name) {
  NameScan scan;
  for (char c : name)
    if (scan.refuses(static_cast<unsigned char>(c))) return true;
  return refuses_ends(name);
}

bool leaves_its_root(std::string_view text) {
  // Checked separately because splitting "/a" gives an empty first part, which the end rules
  // accept.
  if (!text.empty() && text.front() == '/') return true;
  Components c(text);
  while (auto part = c.next()) {
    NameScan scan;
    for (char ch : *part)
      if (scan.refuses(static_cast<unsigned char>(ch))) return true;
    if (refuses_ends(*part) || repository::is_reserved_node_name(*part)) return true;
  }
  return false;
}

void trim_leading(std::string& s, std::string_view prefix) {
  // An empty prefix matches at any position without advancing, so the loop below would not end.
  // Repeated prefixes go together: "././a" without "./" is "a".
  if (prefix.empty()) return;
  size_t cut = 0;
  while (std::string_view(s).substr(cut).starts_with(prefix)) cut += prefix.size();
  if (cut) s.erase(0, cut);
}

// Goes through the text once and does not look again at what it has put together: "a/././b" with
// "/./" turned into "/" yields "a/./b". A caller that wants none left has to repeat the call. The
// searched text must not be empty, or the position would stop advancing.
void replace_present(std::string& s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (at != std::string::npos) {
    out.append(s, pos, at - pos);
    out += to;
    pos = at + from.size();
    at = s.find(from, pos);
  }
  out.append(s, pos);
  s = std::move(out);
}

// Paths keep 32-bit offsets. A longer text is reported as fatal ahead of the cast, which would
// drop the high bits and leave views that end in the wrong place.
uint32_t offset(size_t length) {
  if (length > UINT32_MAX) vorn_base::allocator::fatal("a path shorter than 4 GiB");
  return static_cast<uint32_t>(length);
}

std::string_view name_impl(std::string_view text) {
  size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// The byte after the prefix has to be a slash, so "a/b" covers "a/b/c" but not "a/bc". An empty
// path covers just another empty one here, so a caller that means the root has to test for it
// first.
bool covers_impl(std::string_view path, std::string_view other) {
  if (path == other) return true;
  if (path.empty()) return false;
  return other.size() > path.size() && other[path.size()] == '/' && other.starts_with(path);
}

// Works in both directions, and unlike covers_impl it lets an empty path overlap with everything.
// Different texts of equal length cannot overlap, which the size comparison settles before the
// byte is read.
bool overlaps_impl(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a == b) return true;
  std::string_view shorter = a.size() < b.size() ? a : b;
  std::string_view longer = a.size() < b.size() ? b : a;
  return longer.size() > shorter.size() && longer[shorter.size()] == '/' && longer.starts_with(shorter);
}

void clean_in_place(std::string& s) {
  // Both device prefixes have to go while they still have their backslashes. After the conversion
  // below they would read "//?/" and "//./" and no longer match.
  replace_present(s, "\\\\?\\", "");
  replace_present(s, "\\\\.\\", "");
  std::replace(s.begin(), s.end(), '\\', '/');
  collapse_separators(s);
  while (s.find("/./") != std::string::npos) replace_present(s, "/./", "/");
  if (s.starts_with("./")) trim_leading(s, "./");
  while (s.ends_with("/.")) s.resize(s.size() - 2);
  // Without ".." the text is finished, and a slash at its end stays. The rebuild below skips empty
  // components, so there a slash at the end is lost.
  if (s.find("..") == std::string::npos) return;

  const bool absolute = !s.empty() && s.front() == '/';
  // The entries are views into s, which therefore must stay untouched until the joined text is
  // complete.
  std::vector<std::string_view> stack;
  stack.reserve(path_depth(s));
  Components c(s);
  while (auto part = c.next()) {
    if (part->empty()) continue;
    if (*part == "..") {
      // A step up cancels the last real component. With none left to cancel it is kept:
      // "a/../../b" becomes "../b".
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else {
        stack.push_back(*part);
      }
    } else {
      stack.push_back(*part);
    }
  }
  std::string joined;
  joined.reserve(s.size());
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i) joined += '/';
    joined += stack[i];
  }
  // The leading slash produced an empty component that the loop skipped, so it is put back here.
  // "/a/../../b" arrives as "../b", loses the step up and becomes "/b".
  if (absolute) {
    trim_leading(joined, "../");
    joined.insert(joined.begin(), '/');
  }
  s = std::move(joined);
}

std::string clean(std::string s) {
  clean_in_place(s);
  return s;
}

// ---------------------------------------------------------------------------
// Absolute paths

std::expected<std::filesystem::path, PathError> make_absolute_from(std::string_view text,
                                                                   std::optional<std::string_view> base) {
  std::string cleaned = clean(std::string(text));
  if (!cleaned.empty() && cleaned.front() == '/') return std::filesystem::path(std::move(cleaned));
  // The base is joined as given, and the result may still hold step-ups: "/w/a" with "../x" gives
  // "/w/a/../x". absolute_clean cleans once more after this for that reason.
  if (base) return std::filesystem::path(*base) / cleaned;
  // This overload reports failure through the code instead of throwing, so a current directory
  // that cannot be read becomes an ordinary error value.
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(PathError::internal_with_context(ec, "reading the current directory"));
  return cwd / cleaned;
}

std::expected<std::filesystem::path, PathError> make_absolute(std::string_view text) {
  // A working directory set in the execution context takes precedence over that of the process.
  // Without a context, or with none set in it, the process directory is used.
  auto context = runtime::try_execution_context();
  if (context) {
    auto dir = context->global_args.working_directory.as_optional_str();
    if (dir) return make_absolute_from(text, dir);
  }
  return make_absolute_from(text, std::nullopt);
}

std::expected<std::string, PathError> absolute_clean(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!vorn_base::text::is_valid_utf8(native)) return fail(leaf::InvalidPath{vorn_base::text::lossy_utf8(native)});
  std::string absolute;
  if (!native.empty() && native.front() == '/') {
    absolute = native;
  } else {
    auto made = make_absolute(native);
    if (!made) return std::unexpected(std::move(made).error());
    absolute = std::move(*made).native();
  }
  // Checked a second time because the directory put in front of a relative path comes from
  // elsewhere and may hold bytes that are not UTF-8.
  if (!vorn_base::text::is_valid_utf8(absolute)) return fail(leaf::InvalidPath{vorn_base::text::lossy_utf8(absolute)});
  clean_in_place(absolute);
  return absolute;
}

// ---------------------------------------------------------------------------
// RelativePathBuf

RelativePathBuf::RelativePathBuf() {
  text_.reserve(256);
  lower_.reserve(256);
}

RelativePathBuf RelativePathBuf::with_capacity(size_t n) {
  std::string text, lower;
  text.reserve(n);
  lower.reserve(n);
  return RelativePathBuf(std::move(text), std::move(lower));
}

namespace {

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// Walks the components of the cleaned root and strips each from the front of the cleaned path.
// With root "/w/Repo", the path "/w/Repo/src/a" shrinks to "Repo/src/a" and then to "src/a". A
// relative path is first completed from the working directory. The comparison is on text alone, so
// links are not resolved.
std::expected<RelativePathBuf, PathError> RelativePathBuf::relative_to_root(const std::filesystem::path& root,
                                                                            const std::filesystem::path& path) {
  // An empty path or "." stands for the root itself, whatever the working directory is.
  if (path.empty() || path.native() == ".") return with_capacity(0);
  auto cleaned_path = absolute_clean(path);
  if (!cleaned_path) return std::unexpected(std::move(cleaned_path).error());
  auto cleaned_root = absolute_clean(root);
  if (!cleaned_root) return std::unexpected(std::move(cleaned_root).error());

  std::string_view rest = *cleaned_path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);

  std::string root_lower, head_lower;
  Components root_parts(*cleaned_root);
  while (auto root_part = root_parts.next()) {
    if (root_part->empty()) continue;
    size_t slash = rest.find('/');
    std::string_view head = rest.substr(0, slash);
    std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    root_lower.clear();
    push_lowercase(root_lower, *root_part);
    head_lower.clear();
    push_lowercase(head_lower, head);
    // The lowercase forms are compared first to tell two errors apart: a path that lies elsewhere,
    // and one that strays by letter case alone and gets the longer message. A path shorter than
    // the root ends here too, since its head has become empty.
    if (head_lower != root_lower) return fail(leaf::InvalidPath{std::move(*cleaned_path)});
    if (head != *root_part) {
      // On this system that is another folder than the repository's.
      return fail(leaf::InvalidPath{*cleaned_path + " (differs only by letter case from the repository root " +
                                    *cleaned_root + ")"});
    }
    rest = tail;
  }
  rest = trim_slashes(rest);
  if (rest.empty() || rest == ".") return with_capacity(0);
  RelativePathBuf buf = with_capacity(rest.size());
  buf.push(rest);
  return buf;
}

// The separator goes into both strings, which keeps their components paired. The name may hold
// several components, as it does when relative_to_root pushes a whole remainder. An empty name
// changes nothing.
void RelativePathBuf::push(std::string_view name) {
  if (name.empty()) return;
  if (!text_.empty() && text_.back() != '/') {
    text_ += '/';
    lower_ += '/';
  }
  text_ += name;
  push_lowercase(lower_, name);
}

// Each string is cut at its own last slash, because the positions can differ once lowercasing has
// changed a length. A single component leaves the empty path, which is the root.
void RelativePathBuf::pop() {
  size_t t = text_.rfind('/');
  size_t l = lower_.rfind('/');
  if (t == std::string::npos || l == std::string::npos) {
    text_.clear();
    lower_.clear();
    return;
  }
  text_.resize(t);
  lower_.resize(l);
}

RelativePath RelativePathBuf::freeze() && {
  // Both lengths are read before the strings are moved away below.
  const uint32_t end = offset(text_.size());
  const uint32_t lower_end = offset(lower_.size());
  auto data = std::make_shared<RelativePathData>(RelativePathData{std::move(text_), std::move(lower_)});
  return RelativePath(std::move(data), 0, end, 0, lower_end);
}

RelativePath RelativePathBuf::push_and_freeze(std::string_view name) && {
  push(name);
  return std::move(*this).freeze();
}

// Freezes a copy, so the buffer can go on growing, at the price of copying both strings on each
// call.
RelativePath RelativePathBuf::to_path() const { return RelativePathBuf(text_, lower_).freeze(); }

// ---------------------------------------------------------------------------
// RelativePath

namespace {

// One empty block shared by default-constructed paths, which spares them an allocation of their
// own. into_buf recognises it by its pointer and leaves its strings alone.
const std::shared_ptr<RelativePathData>& empty_path_data() {
  static auto& data = *platform::lifetime::keep_until_exit<const std::shared_ptr<RelativePathData>>(
      std::make_shared<RelativePathData>());
  return data;
}

}  // namespace

RelativePath::RelativePath() noexcept : data_(empty_path_data()) {}

// Takes the text exactly as given, without cleaning or refusing anything. Text from a user belongs
// in new_from_initial_path or new_from_user_path.
RelativePath RelativePath::from_str(std::string_view text) {
  RelativePathBuf buf = RelativePathBuf::with_capacity(text.size());
  buf.text_.assign(text);
  push_lowercase(buf.lower_, text);
  return std::move(buf).freeze();
}

std::expected<RelativePath, PathError> RelativePath::new_from_initial_path(std::string_view input) {
  std::string text(trim_slashes(input));
  // Tested after the outer slashes are gone, so "/C:/x" is caught as well as "C:/x".
  if (starts_with_drive(text)) return fail(leaf::InvalidPath{std::move(text)});
  if (text.find('\\') != std::string::npos || text.find("//") != std::string::npos) {
    std::replace(text.begin(), text.end(), '\\', '/');
    collapse_separators(text);
    // A backslash at either end has just become a separator there.
    text = std::string(trim_slashes(text));
  }
  trim_leading(text, "./");
  // Has to follow the conversion of backslashes: "a\..\b" shows its step up once it reads
  // "a/../b". Step-ups are refused here, not resolved.
  if (contains_directory_step_up(text)) return fail(leaf::InvalidPath{std::move(text)});
  RelativePathBuf buf = RelativePathBuf::with_capacity(text.size());
  if (!text.empty() && text != ".") buf.push(text);
  return std::move(buf).freeze();
}

// Drops at most one slash on each side of the joint, so "a/" and "/b" give "a/b". An empty side
// adds nothing, not even a separator. Nothing else is checked.
RelativePath RelativePath::new_from_clean_parts(std::string_view base, std::string_view rest) {
  if (base.ends_with('/')) base.remove_suffix(1);
  if (rest.starts_with('/')) rest.remove_prefix(1);
  RelativePathBuf buf = RelativePathBuf::with_capacity(base.size() + rest.size() + 1);
  buf.push(base);
  buf.push(rest);
  return std::move(buf).freeze();
}

std::expected<RelativePath, PathError> RelativePath::new_from_user_path(const std::filesystem::path& root,
                                                                        const std::filesystem::path& path) {
  auto buf = RelativePathBuf::relative_to_root(root, path);
  if (!buf) return std::unexpected(std::move(buf).error());
  Components parts(buf->as_str());
  while (auto part = parts.next()) {
    // relative_to_root proves that the path lies under the root. This adds the rules for single
    // names, and one bad component refuses the whole path.
    if (repository::is_reserved_node_name(*part) || resolves_elsewhere(*part))
      return fail(leaf::InvalidPath{std::string(buf->as_str())});
  }
  return std::move(*buf).freeze();
}

// The view points into the shared data, so it stays valid while some path holds that data. Moving
// the offsets does not disturb views handed out earlier.
std::string_view RelativePath::as_str() const noexcept {
  if (start_ >= end_) return {};
  return std::string_view(data_->text).substr(start_, end_ - start_);
}

std::string_view RelativePath::as_lowercase_str() const noexcept {
  if (lower_start_ >= lower_end_) return {};
  return std::string_view(data_->lower).substr(lower_start_, lower_end_ - lower_start_);
}

std::string_view RelativePath::name() const noexcept { return name_impl(as_str()); }

// Gives no value for a single component, where parent_path gives the root instead.
std::optional<std::string_view> RelativePath::parent() const noexcept {
  std::string_view text = as_str();
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return text.substr(0, slash);
}

// The copy shares the data and differs in its end offsets alone.
RelativePath RelativePath::parent_path() const {
  RelativePath p = *this;
  p.pop();
  return p;
}

void RelativePath::pop() noexcept {
  if (is_root()) return;
  size_t t = as_str().rfind('/');
  // The positions count from the start of each view, hence the addition of start_ and lower_start_
  // below. They are searched separately because the two texts may differ in length.
  size_t l = as_lowercase_str().rfind('/');
  if (t == std::string_view::npos || l == std::string_view::npos) {
    end_ = start_;
    lower_end_ = lower_start_;
    return;
  }
  end_ = start_ + static_cast<uint32_t>(t);
  lower_end_ = lower_start_ + static_cast<uint32_t>(l);
}

void RelativePath::pop_name() noexcept { pop(); }

// Takes the first component off and returns it: "a/b/c" gives "a" and leaves "b/c". The returned
// view remains readable because the bytes are not touched.
std::string_view RelativePath::pop_root() noexcept {
  std::string_view text = as_str();
  if (text.empty()) return {};
  std::string_view lower = as_lowercase_str();
  size_t t = text.find('/');
  size_t l = lower.find('/');
  if (t == std::string_view::npos || l == std::string_view::npos) {
    start_ = end_;
    lower_start_ = lower_end_;
    return text;
  }
  start_ += static_cast<uint32_t>(t) + 1;
  lower_start_ += static_cast<uint32_t>(l) + 1;
  return text.substr(0, t);
}

void RelativePath::pop_root_repeat(size_t n) noexcept {
  // Stopping at the root lets n exceed the depth.
  for (size_t i = 0; i < n && !is_root(); ++i) pop_root();
}

std::optional<std::string_view> RelativePath::below(const RelativePath& ancestor) const noexcept {
  std::string_view text = as_str();
  // No value means the path is not below the ancestor, while an empty view means they are the same
  // path. Below the root, the rest is the whole text.
  if (ancestor.is_root()) return text;
  if (!ancestor.covers(*this)) return std::nullopt;
  std::string_view rest = text.substr(ancestor.as_str().size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return rest;
}

// A single component has an empty folder part. Both halves view the shared lowercase text and last
// as long as it does.
std::pair<std::string_view, std::string_view> RelativePath::split_lowercase() const noexcept {
  std::string_view lower = as_lowercase_str();
  size_t slash = lower.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), lower};
  return {lower.substr(0, slash), lower.substr(slash + 1)};
}

std::expected<std::filesystem::path, PathError> RelativePath::to_absolute_path(
    const std::filesystem::path& root) const {
  // Must come before the join: std::filesystem drops the left side when the right one is absolute,
  // so an unchecked "/x" would replace the root entirely.
  if (leaves_its_root(as_str())) return fail(leaf::InvalidPath{to_string()});
  // Joining an empty path would add a slash at the end of the root.
  if (is_root()) return root;
  return root / std::filesystem::path(std::string(as_str()));
}

std::expected<const std::filesystem::path*, PathError> RelativePath::to_absolute_path_cached(
    const std::filesystem::path& root, std::optional<std::filesystem::path>& slot) const {
  // The slot remembers neither root nor path, so a caller has to keep one slot for one pair of
  // them. A failure leaves it empty and the next call tries again. The returned pointer is good
  // until the slot changes.
  if (!slot) {
    auto made = to_absolute_path(root);
    if (!made) return std::unexpected(std::move(made).error());
    slot = std::move(*made);
  }
  return &*slot;
}

RelativePathBuf RelativePath::to_buf_with_capacity() const {
  std::string_view text = as_str(), lower = as_lowercase_str();
  // Sized by the longer of the two strings, as either can be, with spare room for names pushed
  // later.
  RelativePathBuf buf = RelativePathBuf::with_capacity(std::max(text.size(), lower.size()) + 65);
  buf.text_.assign(text);
  buf.lower_.assign(lower);
  return buf;
}

// Takes the strings over without copying if this path spans all of the data and is its sole owner.
// After a pop, or while another path shares the data, it copies the visible part.
RelativePathBuf RelativePath::into_buf() && {
  const bool whole =
      start_ == 0 && end_ == data_->text.size() && lower_start_ == 0 && lower_end_ == data_->lower.size();
  if (whole && data_.use_count() == 1 && data_ != empty_path_data()) {
    RelativePathBuf buf(std::move(data_->text), std::move(data_->lower));
    // The old block has just lost its strings, so the path is pointed at the empty one and its
    // offsets cleared. It reads as the root from here on.
    data_ = empty_path_data();
    start_ = end_ = lower_start_ = lower_end_ = 0;
    return buf;
  }
  return RelativePathBuf(std::string(as_str()), std::string(as_lowercase_str()));
}

RelativePathBuf RelativePath::push_into_buf(std::string_view name) const {
  std::string_view text = as_str(), lower = as_lowercase_str();
  if (name.empty()) return RelativePathBuf(std::string(text), std::string(lower));
  // The root has no text in front, so a separator there would make the result begin with a slash.
  const size_t sep = is_root() ? 0 : 1;
  std::string new_text, new_lower;
  new_text.reserve(text.size() + sep + name.size());
  new_text.append(text);
  if (sep) new_text += '/';
  new_text.append(name);
  new_lower.reserve(lower.size() + sep + name.size());
  new_lower.append(lower);
  if (sep) new_lower += '/';
  push_lowercase(new_lower, name);
  return RelativePathBuf(std::move(new_text), std::move(new_lower));
}

// Adds to the last name without a separator: "a/b" and ".tmp" give "a/b.tmp". push_into_buf is the
// one that starts a new component.
RelativePathBuf RelativePath::append_into_buf(std::string_view suffix) const {
  std::string_view text = as_str(), lower = as_lowercase_str();
  std::string new_text, new_lower;
  new_text.reserve(text.size() + suffix.size());
  new_text.append(text).append(suffix);
  new_lower.reserve(lower.size() + suffix.size());
  new_lower.append(lower);
  push_lowercase(new_lower, suffix);
  return RelativePathBuf(std::move(new_text), std::move(new_lower));
}

namespace {

bool subtree_less(const RelativePath& a, const RelativePath& b) {
  auto by_lower = compare_subtree_order(a.as_lowercase_str(), b.as_lowercase_str());
  // The lowercase form decides first, which puts different spellings of a folder next to each
  // other. The real text then breaks ties, so the order does not depend on the input.
  if (by_lower != 0) return by_lower < 0;
  return compare_subtree_order(a.as_str(), b.as_str()) < 0;
}

}  // namespace

// Reduces the list to paths that cover the rest: "a/b", "a" and "a-b" sort as "a", "a/b", "a-b"
// and leave "a" and "a-b". Subtree order puts contents right behind their folder, so comparing
// with the last kept path is enough for this. A root in the list gives an empty result, the same
// as an empty input.
std::expected<std::vector<RelativePath>, PathError> RelativePath::dedup_to_supersets(std::vector<RelativePath> paths) {
  for (const auto& p : paths)
    if (p.is_root()) return std::vector<RelativePath>();
  std::sort(paths.begin(), paths.end(), subtree_less);

  std::vector<RelativePath> result;
  result.reserve(paths.size());
  for (auto& p : paths) {
    if (result.empty()) {
      result.push_back(std::move(p));
      continue;
    }
    const RelativePath& kept = result.back();
    Components p_text(p.as_str()), k_text(kept.as_str()), k_lower(kept.as_lowercase_str()),
        p_lower(p.as_lowercase_str());
    bool spelled_apart = false;
    // Walks on while the lowercase components agree and notes any that are spelled differently.
    // "Src/a" and "src/b" agree on "src" but not on its spelling, so they are refused although
    // neither covers the other.
    for (;;) {
      auto pt = p_text.next();
      auto kt = k_text.next();
      auto kl = k_lower.next();
      auto pl = p_lower.next();
      if (!pt || !kt || !kl || !pl || *kl != *pl) break;
      spelled_apart |= *pt != *kt;
    }
    if (spelled_apart) {
      // Two spellings of one folder are two folders here; keeping either
      // one's spelling would act on the wrong one.
      return fail(leaf::InvalidPath{p.to_string() + " and " + kept.to_string() +
                                    " name folders that differ only by letter case"});
    }
    if (!kept.covers(p)) result.push_back(std::move(p));
  }
  std::sort(result.begin(), result.end(), subtree_less);
  return result;
}

// ---------------------------------------------------------------------------
// Path sets

ExpandPathAncestors expand_path_ancestors(std::vector<RelativePath> paths) {
  // Brings paths with common ancestors together, since next() remembers just the last path it
  // returned when it decides what to leave out.
  std::stable_sort(paths.begin(), paths.end(),
                   [](const RelativePath& a, const RelativePath& b) { return a.as_str() < b.as_str(); });
  return ExpandPathAncestors(std::move(paths));
}

// Takes the inputs from the back, moving one component at a time from remainder_ to built_. For
// "a/b" and "a/c" it returns "a", "a/c" and "a/b". An empty remainder means the next input is due,
// so a root among the inputs yields nothing.
std::optional<RelativePath> ExpandPathAncestors::next() {
  for (;;) {
    if (remainder_.is_root()) {
      if (taken_ == inputs_.size()) return std::nullopt;
      remainder_ = inputs_[inputs_.size() - 1 - taken_];
      ++taken_;
      built_ = RelativePathBuf::with_capacity(remainder_.as_str().size());
      continue;
    }
    built_.push(remainder_.pop_root());
    // Skips a prefix that equals the last returned path or is an ancestor of it. After "a/c", the
    // "a" of "a/b" is dropped this way. The size test lets longer paths through, and also the very
    // first one, when last_ is still empty and overlaps with everything.
    if (overlaps_impl(last_.as_str(), built_.as_str()) && last_.as_str().size() >= built_.as_str().size()) continue;
    last_ = RelativePathBuf::with_capacity(built_.as_str().size());
    last_.push(built_.as_str());
    return built_.to_path();
  }
}

interface::VornString vorn_string(const RelativePath& path) {
  return interface::VornString::from_bytes(path.as_str());
}

std::optional<RelativePath> repository_relative_path(const std::filesystem::path& root,
                                                     const std::filesystem::path& path) {
  auto p = RelativePath::new_from_user_path(root, path);
  // Every failure turns into no value, so a caller cannot tell a path outside the root from a
  // refused name or an unreadable working directory.
  if (!p) return std::nullopt;
  return std::move(*p);
}

bool is_path_inside_repository(const std::filesystem::path& root, const std::filesystem::path& path) {
  // Skips the name rules of new_from_user_path, so a reserved name under the root still counts as
  // inside, as does the root itself. An error on the way reads as outside.
  return RelativePathBuf::relative_to_root(root, path).has_value();
}

}  // namespace vorn_revision::util::path
