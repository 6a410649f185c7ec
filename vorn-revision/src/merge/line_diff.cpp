#include "vorn-revision/src/merge/line_diff.h"

#include <limits>
#include <utility>

namespace vorn_revision::merge::line_diff {

namespace {

// One diff: which base lines are deleted and which side lines inserted.
// The k-th unchanged base line matches the k-th unchanged side line.
class Differ {
 public:
  Differ(std::span<const uint32_t> a, std::span<const uint32_t> b)
      : a_(a),
        b_(b),
        deleted_(a.size(), false),
        inserted_(b.size(), false),
        offset_(static_cast<ptrdiff_t>(b.size()) + 1),
        forward_(a.size() + b.size() + 3),
        backward_(a.size() + b.size() + 3) {}

  void run() { compare(0, static_cast<ptrdiff_t>(a_.size()), 0, static_cast<ptrdiff_t>(b_.size())); }
  std::vector<bool>& deleted() { return deleted_; }
  std::vector<bool>& inserted() { return inserted_; }

 private:
  ptrdiff_t& fd(ptrdiff_t diagonal) { return forward_[static_cast<size_t>(diagonal + offset_)]; }
  ptrdiff_t& bd(ptrdiff_t diagonal) { return backward_[static_cast<size_t>(diagonal + offset_)]; }
  bool same(ptrdiff_t x, ptrdiff_t y) const { return a_[static_cast<size_t>(x)] == b_[static_cast<size_t>(y)]; }

  // Recursion depth is logarithmic in the edit distance at worst in practice;
  // each level halves the edit script.
  void compare(ptrdiff_t xoff, ptrdiff_t xlim, ptrdiff_t yoff, ptrdiff_t ylim) {
    while (xoff < xlim && yoff < ylim && same(xoff, yoff)) ++xoff, ++yoff;
    while (xlim > xoff && ylim > yoff && same(xlim - 1, ylim - 1)) --xlim, --ylim;
    if (xoff == xlim) {
      for (ptrdiff_t y = yoff; y < ylim; ++y) inserted_[static_cast<size_t>(y)] = true;
      return;
    }
    if (yoff == ylim) {
      for (ptrdiff_t x = xoff; x < xlim; ++x) deleted_[static_cast<size_t>(x)] = true;
      return;
    }
    const auto [xmid, ymid] = middle_snake(xoff, xlim, yoff, ylim);
    compare(xoff, xmid, yoff, ymid);
    compare(xmid, xlim, ymid, ylim);
  }

  // Where a shortest edit script of the box crosses its middle diagonal band:
  // forward and backward searches on diagonals k = x - y until they overlap.
  std::pair<ptrdiff_t, ptrdiff_t> middle_snake(ptrdiff_t xoff, ptrdiff_t xlim, ptrdiff_t yoff, ptrdiff_t ylim) {
    constexpr ptrdiff_t kFar = std::numeric_limits<ptrdiff_t>::max();
    const ptrdiff_t dmin = xoff - ylim, dmax = xlim - yoff;
    const ptrdiff_t fmid = xoff - yoff, bmid = xlim - ylim;
    const bool odd = ((fmid - bmid) & 1) != 0;
    ptrdiff_t fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    fd(fmid) = xoff;
    bd(bmid) = xlim;
    for (;;) {
      if (fmin > dmin)
        fd(--fmin - 1) = -1;
      else
        ++fmin;
      if (fmax < dmax)
        fd(++fmax + 1) = -1;
      else
        --fmax;
      for (ptrdiff_t d = fmax; d >= fmin; d -= 2) {
        const ptrdiff_t lo = fd(d - 1), hi = fd(d + 1);
        ptrdiff_t x = lo >= hi ? lo + 1 : hi;
        ptrdiff_t y = x - d;
        while (x < xlim && y < ylim && same(x, y)) ++x, ++y;
        fd(d) = x;
        if (odd && bmin <= d && d <= bmax && bd(d) <= x) return {x, y};
      }
      if (bmin > dmin)
        bd(--bmin - 1) = kFar;
      else
        ++bmin;
      if (bmax < dmax)
        bd(++bmax + 1) = kFar;
      else
        --bmax;
      for (ptrdiff_t d = bmax; d >= bmin; d -= 2) {
        const ptrdiff_t lo = bd(d - 1), hi = bd(d + 1);
        ptrdiff_t x = lo < hi ? lo : hi - 1;
        ptrdiff_t y = x - d;
        while (x > xoff && y > yoff && same(x - 1, y - 1)) --x, --y;
        bd(d) = x;
        if (!odd && fmin <= d && d <= fmax && x <= fd(d)) return {x, y};
      }
    }
  }

  std::span<const uint32_t> a_, b_;
  std::vector<bool> deleted_, inserted_;
  const ptrdiff_t offset_;
  std::vector<ptrdiff_t> forward_, backward_;
};

// Slides each run of changed lines up as far as identical neighbours allow
// (joining the run before it), then down likewise. Swapping a changed line
// with an equal unchanged one keeps the sequence of unchanged lines, so the
// pairing with the other sequence stays valid.
void compact(std::span<const uint32_t> lines, std::vector<bool>& changed) {
  const size_t n = lines.size();
  size_t i = 0;
  while (i < n) {
    if (!changed[i]) {
      ++i;
      continue;
    }
    size_t start = i, end = i;
    while (end < n && changed[end]) ++end;
    while (start > 0 && !changed[start - 1] && lines[start - 1] == lines[end - 1]) {
      changed[--start] = true;
      changed[--end] = false;
      while (start > 0 && changed[start - 1]) --start;
    }
    while (end < n && !changed[end] && lines[start] == lines[end]) {
      changed[start++] = false;
      changed[end++] = true;
      while (end < n && changed[end]) ++end;
    }
    i = end;
  }
}

}  // namespace

std::vector<DiffRange> diff_lines(std::span<const uint32_t> base, std::span<const uint32_t> side) {
  Differ differ(base, side);
  differ.run();
  std::vector<bool>& deleted = differ.deleted();
  std::vector<bool>& inserted = differ.inserted();
  compact(base, deleted);
  compact(side, inserted);

  std::vector<DiffRange> ranges;
  size_t i = 0, j = 0;
  const size_t n = base.size(), m = side.size();
  while (i < n || j < m) {
    if (i < n && deleted[i]) {
      const size_t start = i;
      while (i < n && deleted[i]) ++i;
      ranges.push_back({.kind = DiffRange::Kind::Delete, .base_start = start, .base_len = i - start, .side_start = j});
    } else if (j < m && inserted[j]) {
      const size_t start = j;
      while (j < m && inserted[j]) ++j;
      ranges.push_back({.kind = DiffRange::Kind::Insert, .base_start = i, .side_start = start, .side_len = j - start});
    } else {
      const size_t bi = i, sj = j;
      while (i < n && j < m && !deleted[i] && !inserted[j]) ++i, ++j;
      ranges.push_back(
          {.kind = DiffRange::Kind::Equal, .base_start = bi, .base_len = i - bi, .side_start = sj, .side_len = i - bi});
    }
  }
  return ranges;
}

}  // namespace vorn_revision::merge::line_diff
