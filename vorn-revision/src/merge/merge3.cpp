/*
 * Merges two edited texts against their common base line by line, and wraps that merge in
 * coroutines that read three inputs and may write the result. Lines become numbers, each side is
 * diffed against the base, and both diffs are walked together into regions. A region first marked
 * as a conflict is compared again before it is printed, so markers appear just where the two sides
 * really differ. The file form and the operation form share this text merge and differ in where
 * the bytes come from and go.
 */
#include "vorn-revision/src/merge/merge3.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/async/runtime.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-io/src/driver.h"
#include "vorn-revision/src/merge/line_diff.h"

namespace vorn_revision::merge {

namespace {

namespace pa = platform::async;
using fs::filesystem_provider::FsError;
using line_diff::DiffRange;
using vorn_base::io_error::ErrorKind;
using vorn_base::io_error::IoError;
using vorn_base::types::Bytes;

// A run of lines, as start index and count, in one text's line vector. The default stands for a
// text with nothing in the region; comparing or printing it reads no element.
struct Span {
  size_t start = 0;
  size_t len = 0;
};

// The three texts as lines, with one identity table for all of them.
struct Lines {
  // Views into the texts given to the constructor, so those texts must outlive this object. The id
  // vectors run parallel to these, which lets one Span address both.
  std::vector<std::string_view> base, ours, theirs;
  std::vector<uint32_t> base_ids, ours_ids, theirs_ids;

  // With base a b c, ours a X c and theirs a Y c, one letter to a line, the ids are 0 1 2, 0 3 2
  // and 0 4 2: equal ids mean equal bytes across all three texts.
  Lines(std::string_view b, std::string_view o, std::string_view t) {
    std::unordered_map<std::string_view, uint32_t> ids;
    number(b, base, base_ids, ids);
    number(o, ours, ours_ids, ids);
    number(t, theirs, theirs_ids, ids);
  }

  static void number(std::string_view text, std::vector<std::string_view>& lines, std::vector<uint32_t>& numbers,
                     std::unordered_map<std::string_view, uint32_t>& ids) {
    size_t start = 0;
    while (start < text.size()) {
      const size_t feed = text.find('\n', start);
      // The feed stays in the line, so a last line "b" without one gets another number than "b\n"
      // and counts as changed.
      const size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
      const std::string_view line = text.substr(start, end - start);
      // The size is taken before the insertion, so a new line gets the next unused number; for a
      // known line the earlier entry is returned.
      const auto [it, added] = ids.try_emplace(line, static_cast<uint32_t>(ids.size()));
      lines.push_back(line);
      numbers.push_back(it->second);
      start = end;
    }
  }
};

// BothSame is assigned only by reclassify, and Conflict is provisional until reclassify has run.
enum class RegionKind : uint8_t { Stable, OursChange, TheirsChange, BothSame, Conflict };

struct Region {
  RegionKind kind;
  Span base, ours, theirs;
};

// Pending spans of the group being gathered; absent spans are nullopt.
struct Pending {
  // base stays absent while the group holds insertions alone. A side that alone deletes lines may
  // stay absent too, and close then turns it into an empty span.
  std::optional<Span> base, ours, theirs;

  static void add(std::optional<Span>& pending, Span span) {
    // An empty span has only a position, so the first span with lines replaces it: {1, 0} followed
    // by {1, 2} gives {1, 2}.
    if (!pending || pending->len == 0) {
      pending = span;
    } else if (span.len != 0) {
      pending->len += span.len;  // always directly after
    }
  }

  // Ends the group and clears it for the next one. With nothing pending it adds no region, as
  // between two stable pieces in a row.
  void close(std::vector<Region>& regions) {
    if (base) {
      // With base lines in the group, every change is recorded as a conflict, even when one side
      // left them alone. A lone edit of b to X gives base b, ours X, theirs b, which reclassify
      // turns into OursChange.
      if (ours || theirs) {
        regions.push_back({RegionKind::Conflict, *base, ours.value_or(Span{}), theirs.value_or(Span{})});
      }
    } else if (ours && theirs) {
      regions.push_back({RegionKind::Conflict, Span{}, *ours, *theirs});
    } else if (ours) {
      regions.push_back({RegionKind::OursChange, Span{}, *ours, Span{}});
    } else if (theirs) {
      regions.push_back({RegionKind::TheirsChange, Span{}, Span{}, *theirs});
    }
    base.reset();
    ours.reset();
    theirs.reset();
  }
};

// One side's ranges, consumed from the front.
class Cursor {
 public:
  explicit Cursor(std::vector<DiffRange> ranges) : ranges_(std::move(ranges)) {}
  bool done() const { return at_ == ranges_.size(); }
  DiffRange& current() { return ranges_[at_]; }
  void next() { ++at_; }
  // Cuts n base lines (and, for an equal range, n side lines) off the front.
  void cut(size_t n) {
    // n must not exceed base_len, or the unsigned length wraps. Cutting 1 from an equal range of 3
    // base lines at 0 leaves base_start 1 and base_len 2, with the side moved along by 1; a delete
    // has no side lines to move.
    DiffRange& r = ranges_[at_];
    r.base_start += n;
    r.base_len -= n;
    if (r.kind == DiffRange::Kind::Equal) {
      r.side_start += n;
      r.side_len -= n;
    }
    if (r.base_len == 0) next();
  }

 private:
  std::vector<DiffRange> ranges_;
  size_t at_ = 0;
};

// The combined walk of both diffs, grouped into regions as it goes.
std::vector<Region> regions_of(const Lines& lines) {
  Cursor ours(line_diff::diff_lines(lines.base_ids, lines.ours_ids));
  Cursor theirs(line_diff::diff_lines(lines.base_ids, lines.theirs_ids));
  std::vector<Region> regions;
  Pending pending;
  using K = DiffRange::Kind;
  while (!ours.done() || !theirs.done()) {
    // Insertions use up no base lines, so they are taken first; after that both cursors stand on
    // ranges that start at the same base line.
    if (!ours.done() && ours.current().kind == K::Insert) {
      Pending::add(pending.ours, {ours.current().side_start, ours.current().side_len});
      ours.next();
      continue;
    }
    if (!theirs.done() && theirs.current().kind == K::Insert) {
      Pending::add(pending.theirs, {theirs.current().side_start, theirs.current().side_len});
      theirs.next();
      continue;
    }
    // Both diffs cover the whole base, so neither can run out here alone.
    DiffRange& o = ours.current();
    DiffRange& t = theirs.current();
    // The shorter range sets the size, so that each piece has one state per side. An equal range
    // of 2 lines against a delete of 1 is handled as 1 line, and the other line stays at the front
    // of its cursor.
    const size_t n = std::min(o.base_len, t.base_len);
    const Span base{o.base_start, n};
    const bool ours_equal = o.kind == K::Equal, theirs_equal = t.kind == K::Equal;
    if (ours_equal && theirs_equal) {
      // Only base lines kept by both sides end a group. If ours edits b and theirs edits the next
      // line c, the result is one conflict with base b c, ours X c and theirs b Y.
      pending.close(regions);
      regions.push_back({RegionKind::Stable, base, {o.side_start, n}, {t.side_start, n}});
    } else if (ours_equal) {
      Pending::add(pending.base, base);
      // Lines that ours kept go into its span as well, so that a conflict shows each side whole
      // and reclassify can compare it with the base.
      Pending::add(pending.ours, {o.side_start, n});
    } else if (theirs_equal) {
      Pending::add(pending.base, base);
      Pending::add(pending.theirs, {t.side_start, n});
    } else {
      Pending::add(pending.base, base);
      // Both sides deleted these lines. If neither puts anything in their place, the region ends
      // as BothSame and prints nothing.
      Pending::add(pending.ours, {o.side_start, 0});
      Pending::add(pending.theirs, {t.side_start, 0});
    }
    ours.cut(n);
    theirs.cut(n);
  }
  pending.close(regions);
  return regions;
}

bool same_lines(const std::vector<uint32_t>& a, Span sa, const std::vector<uint32_t>& b, Span sb) {
  // The lengths are compared first, since std::equal reads as many elements from b as from a.
  return sa.len == sb.len &&
         std::equal(a.begin() + static_cast<ptrdiff_t>(sa.start), a.begin() + static_cast<ptrdiff_t>(sa.start + sa.len),
                    b.begin() + static_cast<ptrdiff_t>(sb.start));
}

void reclassify(const Lines& lines, Region& r) {
  if (r.kind != RegionKind::Conflict) return;
  // A side equal to the base has changed nothing, so the other side's lines are taken. What passes
  // none of the three tests stays a conflict.
  if (same_lines(lines.ours_ids, r.ours, lines.theirs_ids, r.theirs)) {
    r.kind = RegionKind::BothSame;
  } else if (same_lines(lines.base_ids, r.base, lines.ours_ids, r.ours)) {
    r.kind = RegionKind::TheirsChange;
  } else if (same_lines(lines.base_ids, r.base, lines.theirs_ids, r.theirs)) {
    r.kind = RegionKind::OursChange;
  }
}

void append_lines(std::string& out, const std::vector<std::string_view>& lines, Span span) {
  for (size_t i = span.start; i < span.start + span.len; ++i) out.append(lines[i]);
}

void append_marker(std::string& out, char c, const std::optional<std::string_view> label) {
  // The marker has to start its own line: after a last line "X" without a feed, the output goes on
  // with a feed and then the marker. Empty output gets no feed in front.
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out.append(7, c);
  if (label) {
    out.push_back(' ');
    out.append(*label);
  }
  out.push_back('\n');
}

// For a task that gave no read result at all; a failed read travels separately, in the inner
// expected.
IoError task_failure(const pa::JoinError& error) {
  return IoError::custom(ErrorKind::Other, "merge side read task failed: " + error.message);
}

// The path is taken by value, so the coroutine frame owns it while the spawned task runs.
boost::asio::awaitable<std::expected<Bytes, IoError>> read_path(std::filesystem::path path) {
  auto op = vorn_io::driver::IoDriver::global().read_file_bytes(std::move(path));
  auto bytes = co_await std::move(op);
  co_return bytes;
}

boost::asio::awaitable<std::expected<Bytes, vorn_storage::error::StorageError>> read_source(
    vorn_storage::content::ContentSource source) {
  auto op = source.read_all();
  auto bytes = co_await std::move(op);
  co_return bytes;
}

}  // namespace

Merge3Text merge3_text(std::string_view base, std::string_view ours, std::string_view theirs,
                       const Merge3Labels& labels) {
  const Lines lines(base, ours, theirs);
  std::vector<Region> regions = regions_of(lines);
  // Labels go into the marker lines as they are written: replacing marker
  // texts afterwards would also rewrite content lines that contain them.
  const std::string_view base_label = labels.base ? std::string_view(*labels.base) : "original";
  const std::string_view ours_label = labels.ours ? std::string_view(*labels.ours) : "ours";
  const std::string_view theirs_label = labels.theirs ? std::string_view(*labels.theirs) : "theirs";
  Merge3Text out;
  out.text.reserve(std::max({base.size(), ours.size(), theirs.size()}));
  for (Region& r : regions) {
    reclassify(lines, r);
    switch (r.kind) {
      // All three texts have the same bytes here, so the base can stand for them.
      case RegionKind::Stable: append_lines(out.text, lines.base, r.base); break;
      case RegionKind::OursChange:
      case RegionKind::BothSame: append_lines(out.text, lines.ours, r.ours); break;
      case RegionKind::TheirsChange: append_lines(out.text, lines.theirs, r.theirs); break;
      case RegionKind::Conflict:
        append_marker(out.text, '<', ours_label);
        append_lines(out.text, lines.ours, r.ours);
        append_marker(out.text, '|', base_label);
        append_lines(out.text, lines.base, r.base);
        append_marker(out.text, '=', std::nullopt);
        append_lines(out.text, lines.theirs, r.theirs);
        append_marker(out.text, '>', theirs_label);
        out.conflicted = true;
        break;
    }
  }
  return out;
}

Merge3Outcome merge3_text_outcome(std::span<const uint8_t> base, std::span<const uint8_t> ours,
                                  std::span<const uint8_t> theirs, WriteTarget target) {
  auto view = [](std::span<const uint8_t> b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  // The merge runs in full for either target, because the conflicted flag comes from it.
  Merge3Text merged = merge3_text(view(base), view(ours), view(theirs));
  Merge3Outcome outcome{.conflicted = merged.conflicted};
  if (target == WriteTarget::Present) outcome.text = std::move(merged.text);
  return outcome;
}

boost::asio::awaitable<std::expected<bool, IoError>> merge3_text_by_pathbuf(std::filesystem::path base,
                                                                            std::filesystem::path mine,
                                                                            std::filesystem::path theirs,
                                                                            std::filesystem::path output,
                                                                            WriteTarget target) {
  const auto runtime = vorn_base::runtime::core_runtime();
  // All three tasks are spawned before the first join, so the reads can overlap.
  auto base_task = runtime.spawn(read_path(std::move(base)), pa::Locals::current());
  auto mine_task = runtime.spawn(read_path(std::move(mine)), pa::Locals::current());
  auto theirs_task = runtime.spawn(read_path(std::move(theirs)), pa::Locals::current());
  std::array<std::expected<Bytes, IoError>, 3> sides;
  std::array<pa::JoinHandle<std::expected<Bytes, IoError>>*, 3> tasks{&base_task, &mine_task, &theirs_task};
  // Every read is joined before the first failure is answered: a read left
  // running would outlive this call, and could outlive the I/O driver.
  std::array<std::expected<std::expected<Bytes, IoError>, pa::JoinError>, 3> joined;
  for (size_t i = 0; i < 3; ++i) {
    auto joining = tasks[i]->join();
    joined[i] = co_await std::move(joining);
  }
  // Failures are answered in the order base, mine, theirs, whichever read ended first. The outer
  // expected tells whether the task finished, the inner one whether the read succeeded.
  for (size_t i = 0; i < 3; ++i) {
    if (!joined[i]) co_return std::unexpected(task_failure(joined[i].error()));
    if (!*joined[i]) co_return std::unexpected(std::move(*joined[i]).error());
    sides[i] = std::move(*joined[i]);
  }
  Merge3Outcome outcome = merge3_text_outcome(sides[0]->span(), sides[1]->span(), sides[2]->span(), target);
  if (outcome.text) {
    auto text = std::move(*outcome.text);
    const Bytes bytes = Bytes::copy_from({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    auto op = vorn_io::driver::IoDriver::global().write_file_bytes(std::move(output), bytes, /*sync=*/false);
    auto written = co_await std::move(op);
    if (!written) co_return std::unexpected(std::move(written).error());
  }
  co_return outcome.conflicted;
}

// Flattens the two layers of a joined read into one, with the same context text for both kinds of
// failure. The default of `at` is evaluated at the call, so the error is given the caller's
// location.
std::expected<Bytes, FsError> merge_side(SideRead read, std::source_location at) {
  constexpr std::string_view kContext = "Failed to read a side of the merge";
  if (!read) {
    return std::unexpected(FsError::internal_with_context(task_failure(read.error()), kContext, at));
  }
  if (!*read) {
    return std::unexpected(vorn_error_set::ext::forward_error_any<FsError>(std::move(*read).error(), kContext, at));
  }
  return std::move(**read);
}

// The operation is neither begun nor finalized here; that stays with the caller.
boost::asio::awaitable<std::expected<bool, FsError>> merge3_text_in_operation(
    fs::filesystem_provider::SharedOperation operation, util::path::RelativePath path,
    vorn_storage::content::ContentSource base, vorn_storage::content::ContentSource mine,
    vorn_storage::content::ContentSource theirs, WriteTarget target) {
  const auto runtime = vorn_base::runtime::core_runtime();
  auto base_task = runtime.spawn(read_source(std::move(base)), pa::Locals::current());
  auto mine_task = runtime.spawn(read_source(std::move(mine)), pa::Locals::current());
  auto theirs_task = runtime.spawn(read_source(std::move(theirs)), pa::Locals::current());
  using Task = pa::JoinHandle<std::expected<Bytes, vorn_storage::error::StorageError>>;
  std::array<Task*, 3> tasks{&base_task, &mine_task, &theirs_task};
  std::array<Bytes, 3> sides;
  // As above: every read ends before this call does.
  std::array<SideRead, 3> joined;
  for (size_t i = 0; i < 3; ++i) {
    auto joining = tasks[i]->join();
    joined[i] = co_await std::move(joining);
  }
  for (size_t i = 0; i < 3; ++i) {
    auto side = merge_side(std::move(joined[i]));
    if (!side) co_return std::unexpected(std::move(side).error());
    sides[i] = std::move(*side);
  }
  Merge3Outcome outcome = merge3_text_outcome(sides[0].span(), sides[1].span(), sides[2].span(), target);
  if (outcome.text) {
    const std::string& text = *outcome.text;
    auto bytes = Bytes::copy_from({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    auto op = operation->write_file(std::move(path), std::move(bytes));
    auto written = co_await std::move(op);
    // A failed write is passed on as it came from the operation, without the context text that
    // failed reads get.
    if (!written) co_return std::unexpected(std::move(written).error());
  }
  co_return outcome.conflicted;
}

}  // namespace vorn_revision::merge
