/*
 * Turns a tree of fragments back into content, in a caller's memory or in a file. The memory side
 * recurses from deliver_root_into_buffer through read_defragment and read_defragment_subread, each
 * child filling its own slice. The file side, defragment_pipeline, runs three tasks joined by
 * bounded queues: a walk that emits leaves in content order, a fetcher that makes pieces of them
 * in any order, and a writer that batches pieces and checks their coverage. List offsets are
 * absolute, while ranges given by callers count from the list's first entry. A stage whose
 * consumer has gone ends quietly, leaving the report to the stage that failed.
 */
#include "vorn-storage/src/defragment.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "platform/async/join_set.h"
#include "platform/async/time.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/runtime/budget.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-io/src/buffer.h"
#include "vorn-io/src/driver.h"
#include "vorn-io/src/pool.h"
#include "vorn-io/src/psync.h"
#include "vorn-storage/src/compress.h"
#include "vorn-storage/src/concurrency.h"
#include "vorn-storage/src/fragment_engine.h"
#include "vorn-storage/src/hash.h"

namespace vorn_storage::defragment {

namespace {

constexpr std::string_view kDefragmentLogTarget = "vorn_storage::read";

using Status = std::expected<void, StorageError>;
using vorn_base::types::Bytes;
using vorn_base::types::Fragment;

// Every inconsistency found in a tree is reported as Internal, never as a caller's bad argument.
StorageError fail(std::string message) { return StorageError::internal(std::move(message)); }

bool is_list(const Fragment& header) noexcept { return (header.flags & Fragment::FLAG_LIST) != 0; }

// The single way fragments are loaded in this code. It takes its arguments by value, so it can be
// spawned as a task that outlives the caller's frame.
boost::asio::awaitable<std::expected<FragmentWithPayload, StorageError>> load(ReadArgs args, Address address) {
  auto op = read::load_fragment(args.options, args.store, address, args.partition, args.session);
  auto op_done = co_await std::move(op);
  co_return std::move(op_done);
}

// For children that finish in any order and are collected from the set. The body must own what it
// uses, because it runs on the shared runtime beside its parent.
template <class T>
void spawn_into(platform::async::JoinSet<T>& set, boost::asio::awaitable<T> body) {
  auto task = vorn_base::runtime::spawned_task(std::move(body));
  set.spawn(vorn_base::runtime::runtime(), std::move(task).into_awaitable());
}

// For tasks whose result is wanted at a known point: the callers here keep the handle and join it,
// so a failure in the task is not lost.
template <class T>
platform::async::JoinHandle<T> spawn_detached(boost::asio::awaitable<T> body) {
  auto task = vorn_base::runtime::spawned_task(std::move(body));
  return vorn_base::runtime::runtime().spawn(std::move(task).into_awaitable());
}

}  // namespace

// Copies the references out instead of casting the payload, which need not be aligned for them. A
// tail shorter than one reference is ignored, and a payload below one reference gives an empty
// vector, so callers check for empty before they touch the first entry.
std::vector<FragmentReference> list_entries(std::span<const uint8_t> payload) {
  std::vector<FragmentReference> out(payload.size() / FragmentReference::SIZE);
  if (!out.empty()) std::memcpy(out.data(), payload.data(), out.size() * FragmentReference::SIZE);
  return out;
}

// An entry stores only where it starts. Its end is the start of the next entry, or window_end for
// the last one, so a bad offset in one entry shows up as a window that runs backwards or is empty
// in its neighbour. The index must be within the list. With entries at 0, 100 and 250 and a window
// end of 300, the windows are 0..100, 100..250 and 250..300.
std::expected<EntryWindow, StorageError> entry_window(std::span<const FragmentReference> entries, size_t index,
                                                      uint64_t window_end) {
  const FragmentReference& entry = entries[index];
  if (entry.hash.is_zero()) {
    return std::unexpected(
        fail(fmt::format("fragment list entry {} at content offset {} has a zero hash", index, entry.offset_content)));
  }
  const uint64_t start = entry.offset_content;
  const uint64_t end = index + 1 < entries.size() ? entries[index + 1].offset_content : window_end;
  if (end < start)
    return std::unexpected(fail("fragment list offset_content is not strictly increasing inside content window"));
  if (end == start) return std::unexpected(fail("fragment list chunk has zero size"));
  return EntryWindow{start, end};
}

// Gives the entries that overlap start..end as a half-open index pair, or no pair when none does.
// Entries at 0, 100 and 250 ending at 300, asked for 120..260, give {1, 3}. The range must be in
// the same absolute offsets as the entries.
std::expected<std::optional<std::pair<size_t, size_t>>, StorageError> wanted_entries(
    std::span<const FragmentReference> entries, uint64_t window_end, uint64_t start, uint64_t end) {
  std::optional<size_t> first;
  size_t last = 0;
  // The loop does not stop after the last match: every entry is checked, so a list with a broken
  // entry is refused even when the range does not touch it.
  for (size_t i = 0; i < entries.size(); ++i) {
    auto window = entry_window(entries, i, window_end);
    if (!window) return std::unexpected(std::move(window).error());
    // A strict comparison, so a range that merely touches an entry's edge, or an empty range,
    // selects nothing.
    if (std::max(window->first, start) < std::min(window->second, end)) {
      if (!first) first = i;
      last = i + 1;
    }
  }
  if (!first) return std::optional<std::pair<size_t, size_t>>();
  return std::optional<std::pair<size_t, size_t>>(std::pair<size_t, size_t>{*first, last});
}

// Checks that a loaded sublist fills exactly the stretch its parent's list gave it: same start,
// and a size that ends where the next parent entry begins. Without this a sublist could leave a
// hole or run into its sibling, and each level would still look consistent on its own.
std::expected<void, StorageError> sublist_coverage(const FragmentReference& parent,
                                                   std::span<const FragmentReference> sublist, uint64_t sublist_size,
                                                   EntryWindow window) {
  if (parent.hash.is_zero()) {
    return std::unexpected(fail(fmt::format("fragment list entry at content offset {} has a zero hash", window.first)));
  }
  // Also guarantees that the window does not run backwards, which the subtraction in the last
  // message relies on.
  if (parent.offset_content != window.first || window.second < window.first) {
    return std::unexpected(fail(fmt::format("fragment list entry at content offset {} is given the window {}..{}",
                                            parent.offset_content, window.first, window.second)));
  }
  if (sublist.empty())
    return std::unexpected(fail(fmt::format("fragment sublist at offset {} is empty", window.first)));
  if (sublist_size == 0) {
    return std::unexpected(fail(fmt::format("fragment sublist at offset {} expands to zero bytes", window.first)));
  }
  if (sublist[0].offset_content != parent.offset_content) {
    return std::unexpected(fail(fmt::format("fragment sublist starts at {} but its parent entry places it at {}",
                                            sublist[0].offset_content, parent.offset_content)));
  }
  // Compared by subtraction so that the sum below cannot wrap and match the window's end by
  // accident.
  if (parent.offset_content > std::numeric_limits<uint64_t>::max() - sublist_size) {
    return std::unexpected(fail("fragment sublist offset + content size overflows u64"));
  }
  if (parent.offset_content + sublist_size != window.second) {
    return std::unexpected(
        fail(fmt::format("fragment sublist at content offset {} expands to {} bytes but its parent's list gives it {}",
                         window.first, sublist_size, window.second - window.first)));
  }
  return {};
}

// --- walk --------------------------------------------------------------------------------

namespace {

// What every level of one walk shares. It is passed by shared pointer and holds the sending end of
// the leaf queue, so the queue ends for its reader once the walk has finished and the last level
// lets go of it.
struct WalkState {
  ReadArgs args;
  Context context;
  LeafSender sender;
  uint64_t start = 0;  // absolute range
  uint64_t end = 0;
};

// Emits the leaves of one list in content order, cut to the walk's range. The sizes come from the
// list alone; no leaf is loaded here, so whoever loads one must compare it with leaf_size.
boost::asio::awaitable<Status> walk_leaf_level(std::shared_ptr<WalkState> walk, std::vector<FragmentReference> entries,
                                               uint64_t first_offset, uint64_t total) {
  if (first_offset > std::numeric_limits<uint64_t>::max() - total) {
    co_return std::unexpected(fail("fragment list base_offset + total_content_size overflows u64"));
  }
  // The end of the last entry's window; the check above keeps it from wrapping.
  const uint64_t window_end = first_offset + total;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto window = entry_window(entries, i, window_end);
    if (!window) co_return std::unexpected(std::move(window).error());
    const auto s_x = *window;
    const auto s = s_x.first;
    const auto x = s_x.second;
    // Tested before the range is looked at, so an oversized entry fails the walk even if none of
    // its bytes are wanted.
    if (x - s > vorn_base::types::FRAGMENT_SIZE_THRESHOLD) {
      co_return std::unexpected(fail(fmt::format("fragment list chunk size {} exceeds FRAGMENT_SIZE_THRESHOLD {}",
                                                 x - s, vorn_base::types::FRAGMENT_SIZE_THRESHOLD)));
    }
    const uint64_t lo = std::max(s, walk->start);
    const uint64_t hi = std::min(x, walk->end);
    if (lo >= hi) continue;
    // The window is relative to the leaf and the destination to the start of the range. For a leaf
    // at 100..250 and a range of 120..260, lo is 120 and hi is 250, which gives window 20..150,
    // destination 0 and leaf size 150.
    LeafReference leaf{entries[i].hash, lo - s, hi - s, walk->context, lo - walk->start, x - s};
    auto send = walk->sender.send(leaf);
    auto sent = co_await std::move(send);
    // The receiver has gone. That is not this walk's failure, so it stops with success and the
    // receiver's side reports why.
    if (!sent) co_return Status{};
  }
  co_return Status{};
}

boost::asio::awaitable<Status> walk_fragment_level(std::shared_ptr<WalkState> walk,
                                                   std::vector<FragmentReference> entries, uint64_t total,
                                                   uint32_t depth);

// Walks a list whose entries are themselves lists. The pair first and last is the half-open run of
// wanted entries, and peeked is the already loaded fragment of entries[first]. Only the first
// sublist is examined for what lies below it; its siblings are walked the same way. If a sibling
// turns out to be deeper, its supposed leaves are lists, and the tasks that load them refuse them.
boost::asio::awaitable<Status> walk_intermediate_level(std::shared_ptr<WalkState> walk,
                                                       std::vector<FragmentReference> entries, uint64_t window_end,
                                                       size_t first, size_t last, FragmentWithPayload peeked,
                                                       uint32_t depth) {
  // This level's sublists are one deeper; those whose children are leaves are
  // walked from here, with no level of their own to check their depth.
  if (depth + 1 > MAX_WALK_DEPTH) {
    co_return std::unexpected(fail(fmt::format("fragment tree recursion depth exceeded {}", MAX_WALK_DEPTH)));
  }
  bool leaves_below = false;
  Status result;
  // The first wanted sublist was loaded by the peek.
  {
    FragmentWithPayload& c = peeked;
    if (c.second.size() < c.first.size_payload) co_return std::unexpected(fail("insufficient buffer"));
    // Limited to the payload size in the header, so bytes that follow the payload in the buffer
    // are not taken for entries.
    std::vector<FragmentReference> child = list_entries(c.second.span().first(c.first.size_payload));
    auto window = entry_window(entries, first, window_end);
    if (!window) co_return std::unexpected(std::move(window).error());
    auto covered = sublist_coverage(entries[first], child, c.first.size_content, *window);
    if (!covered) co_return std::unexpected(std::move(covered).error());
    auto wanted = wanted_entries(child, window->second, walk->start, walk->end);
    if (!wanted) co_return std::unexpected(std::move(wanted).error());
    // The parent entry was chosen because it overlaps the range, and the coverage check has
    // passed, so at least one child must overlap it as well. The check also protects the index
    // taken from the pair next.
    if (!*wanted) {
      co_return std::unexpected(fail(fmt::format(
          "fragment sublist at content offset {} holds none of the range it was entered for", window->first)));
    }
    // Loads one grandchild for its list flag alone. The leaves themselves are loaded later from
    // the references that the walk sends.
    auto grand_op = load(walk->args, Address{child[(*wanted)->first].hash, walk->context});
    auto grand = co_await std::move(grand_op);
    if (!grand) co_return std::unexpected(std::move(grand).error());
    if (!is_list(grand->first)) {
      leaves_below = true;
      // Read before the vector is moved in the call below, where the order of the arguments is not
      // fixed.
      const uint64_t base = child[0].offset_content;
      auto op = walk_leaf_level(walk, std::move(child), base, c.first.size_content);
      result = co_await std::move(op);
    } else {
      auto op = walk_fragment_level(walk, std::move(child), c.first.size_content, depth + 1);
      result = co_await std::move(op);
    }
  }
  // Either the first sublist failed or it was the only one wanted; no load has been launched yet,
  // so nothing needs joining.
  if (!result || first + 1 == last) co_return result;

  // The other sublists load ahead, at most 8 waiting, and are walked in order.
  std::deque<std::pair<size_t, platform::async::JoinHandle<std::expected<FragmentWithPayload, StorageError>>>> ahead;
  size_t next = first + 1;
  // Tops the queue up to 8 loads in order of entry. It launches nothing once the receiver has
  // gone, and the loop below then runs out by itself.
  auto launch_more = [&] {
    while (next < last && ahead.size() < 8) {
      if (walk->sender.is_closed()) return;
      ahead.emplace_back(next, spawn_detached(load(walk->args, Address{entries[next].hash, walk->context})));
      ++next;
    }
  };
  launch_more();
  // Loads overlap, but their results are taken from the front, so leaves still go out in content
  // order. After a failure nothing new is launched, yet the loop keeps joining what is in flight,
  // so no load task outlives this level.
  while (!ahead.empty()) {
    auto index_handle = std::move(ahead.front());
    auto index = std::move(index_handle.first);
    auto handle = std::move(index_handle.second);
    ahead.pop_front();
    auto joined = co_await handle.join();
    if (result) launch_more();
    if (!result) continue;
    if (!joined) {
      result = std::unexpected(StorageError::internal_with_context(std::move(joined).error(), "load task join"));
      continue;
    }
    if (!*joined) {
      result = std::unexpected(std::move(*joined).error());
      continue;
    }
    FragmentWithPayload& s = **joined;
    if (s.second.size() < s.first.size_payload) {
      result = std::unexpected(fail("insufficient buffer"));
      continue;
    }
    std::vector<FragmentReference> sub = list_entries(s.second.span().first(s.first.size_payload));
    auto window = entry_window(entries, index, window_end);
    if (!window) {
      result = std::unexpected(std::move(window).error());
      continue;
    }
    auto covered = sublist_coverage(entries[index], sub, s.first.size_content, *window);
    if (!covered) {
      result = std::unexpected(std::move(covered).error());
      continue;
    }
    if (leaves_below) {
      const uint64_t base = sub[0].offset_content;
      auto op = walk_leaf_level(walk, std::move(sub), base, s.first.size_content);
      result = co_await std::move(op);
    } else {
      auto op = walk_fragment_level(walk, std::move(sub), s.first.size_content, depth + 1);
      result = co_await std::move(op);
    }
  }
  co_return result;
}

// Walks one list whose kind of children is not yet known. It loads the first wanted child to find
// out: a leaf means that the whole list is leaves, a list sends the walk one level down with that
// child handed on, so it is not loaded twice.
boost::asio::awaitable<Status> walk_fragment_level(std::shared_ptr<WalkState> walk,
                                                   std::vector<FragmentReference> entries, uint64_t total,
                                                   uint32_t depth) {
  // Checked before any load, so a walk that nobody listens to costs no more fetches.
  if (walk->sender.is_closed()) co_return Status{};
  if (depth > MAX_WALK_DEPTH) {
    co_return std::unexpected(fail(fmt::format("fragment tree recursion depth exceeded {}", MAX_WALK_DEPTH)));
  }
  // Must come before the first entry is read below.
  if (entries.empty()) {
    co_return std::unexpected(fail(fmt::format("fragment list is empty, claiming {} bytes of content", total)));
  }
  const uint64_t base = entries[0].offset_content;
  if (base > std::numeric_limits<uint64_t>::max() - total) {
    co_return std::unexpected(fail("fragment list base_offset + total_content_size overflows u64"));
  }
  const uint64_t window_end = base + total;
  auto wanted = wanted_entries(entries, window_end, walk->start, walk->end);
  if (!wanted) co_return std::unexpected(std::move(wanted).error());
  // Nothing in the range, for example because it is empty, is a success with no leaves sent. The
  // writer's coverage check notices if bytes were expected.
  if (!*wanted) co_return Status{};
  const auto first_last = **wanted;
  const auto first = first_last.first;
  const auto last = first_last.second;
  auto peek_op = load(walk->args, Address{entries[first].hash, walk->context});
  auto peeked = co_await std::move(peek_op);
  if (!peeked) co_return std::unexpected(std::move(peeked).error());
  if (!is_list(peeked->first)) {
    auto op = walk_leaf_level(walk, std::move(entries), base, total);
    auto op_done = co_await std::move(op);
    co_return std::move(op_done);
  }
  auto op = walk_intermediate_level(walk, std::move(entries), window_end, first, last, std::move(*peeked), depth);
  auto op_done = co_await std::move(op);
  co_return std::move(op_done);
}

}  // namespace

// The entry to the walk. The root has to be a list: its payload is read as references without a
// look at its flag. The range counts from the start of the root's content, while entries carry
// absolute offsets, so both ends are moved by the first entry's offset. If that is 1000, a range
// of 0..50 is walked as 1000..1050.
boost::asio::awaitable<Status> walk_fragment_tree(ReadArgs args, Context context, FragmentWithPayload root,
                                                  uint64_t start, uint64_t end, LeafSender sender) {
  const Fragment header = root.first;
  if (root.second.size() < header.size_payload) co_return std::unexpected(fail("insufficient buffer"));
  std::vector<FragmentReference> entries = list_entries(root.second.span().first(header.size_payload));
  if (entries.empty()) {
    co_return std::unexpected(
        fail(fmt::format("fragment list is empty, claiming {} bytes of content", header.size_content)));
  }
  const uint64_t base = entries[0].offset_content;
  if (start > std::numeric_limits<uint64_t>::max() - base || end > std::numeric_limits<uint64_t>::max() - base) {
    co_return std::unexpected(fail("content range offset overflow"));
  }
  auto walk =
      std::make_shared<WalkState>(WalkState{std::move(args), context, std::move(sender), base + start, base + end});
  // The root is depth 0, and each level of lists below it adds one.
  auto op = walk_fragment_level(walk, std::move(entries), header.size_content, 0);
  auto op_done = co_await std::move(op);
  co_return std::move(op_done);
}

// --- into a buffer ----------------------------------------------------------------------

namespace {

// The whole child placed straight into the slice; false when it was not.
boost::asio::awaitable<std::expected<bool, StorageError>> place_whole_leaf(ReadArgs args, Address child,
                                                                           CallerBuffer slice, uint32_t depth) {
  using Result = std::expected<bool, StorageError>;
  std::optional<FragmentWithPayload> stored;    // as stored, possibly compressed
  std::optional<FragmentWithPayload> expanded;  // content form
  // Taken before the store is asked, so that a store landing after the
  // store's answer is noticed.
  const auto snapshot = read::landed_before_probe(child, args.options);
  if (args.options.use_local_store) {
    auto op = args.store->get_into(args.partition, child, slice.span());
    auto got = co_await std::move(op);
    // An answer without a payload means the bytes are already in the slice, and the child counts
    // as placed only if its size is exactly the slice's. Otherwise the payload is kept as stored
    // and handled below. The two not-found errors are no failure here; they lead on to the load.
    if (got) {
      if (!got->second) co_return got->first.size_content == slice.size();
      stored.emplace(got->first, std::move(*got->second));
    } else if (!got.error().is<vorn_base::error::AddressNotFound>() &&
               !got.error().is<vorn_base::error::PayloadNotFound>()) {
      StorageError e = vorn_error_set::ext::forward_error<StorageError>(std::move(got).error(),
                                                                        "reading the content into the caller's buffer");
      if (e.is<vorn_base::error::Oversized>()) co_return false;
      co_return std::unexpected(std::move(e));
    }
  }
  // The local store has not supplied the child, so this load skips it, unless the child has landed
  // there since the snapshot was taken. Without that check, a store finishing between the two
  // steps would be missed.
  if (!stored) {
    ReadArgs fresh = args;
    fresh.options.use_local_store = false;
    auto since = read::stored_since(snapshot, args.partition, child);
    const bool since_yes = co_await std::move(since);
    if (since_yes) fresh.options.use_local_store = true;
    // With neither a session nor the local store there is nowhere left to load from here, so the
    // caller's own load gets to give the answer.
    if (!fresh.session && !fresh.options.use_local_store) co_return false;
    auto op = load(fresh, child);
    auto loaded = co_await std::move(op);
    if (!loaded) {
      // Only a size refusal leaves the child to the load-and-copy step; any
      // other failure of this load is the child's, and is not fetched again.
      if (loaded.error().is<vorn_base::error::Oversized>()) co_return false;
      co_return std::unexpected(std::move(loaded).error());
    }
    expanded = std::move(*loaded);
  }
  if (stored && !read::check_payload_sizes(stored->first, stored->second.size())) co_return false;
  // Exactly one of the two is set at this point: the fragment as stored, or its content form from
  // the load.
  const Fragment& header = stored ? stored->first : expanded->first;
  // Only a child that fills the slice exactly is placed whole.
  if (header.size_content != slice.size()) co_return false;
  auto max = read::check_max_content_size(header, args.options.max_content_size);
  if (!max) {
    if (max.error().is<vorn_base::error::Oversized>()) co_return false;
    co_return std::unexpected(std::move(max).error());
  }
  if (stored) {
    // Compression is dealt with before the list flag, so a compressed payload is expanded right
    // into the slice. A failed decompression is logged and answered with false, and the caller's
    // load then writes over whatever was left in the slice.
    if ((stored->first.flags & Fragment::COMPRESSION_MASK) != 0) {
      auto region = read::destination(slice.span(), stored->first.size_content);
      if (!region) co_return std::unexpected(std::move(region).error());
      auto into = compress::decompress_into_slice(stored->first, stored->second.span(), *region);
      if (!into) {
        VORN_LOG(vorn_base::log::Level::Detail, kDefragmentLogTarget,
                 "Fragment {} failed decompression into caller buffer: {:?}", child.hash.to_string(),
                 into.error().debug_string());
        co_return false;
      }
      co_return stored->first.size_content == slice.size();
    }
    if (is_list(stored->first)) {
      auto plain = read::expand_payload(stored->first, stored->second);
      if (!plain) {
        VORN_LOG(vorn_base::log::Level::Detail, kDefragmentLogTarget, "Fragment {} failed to open as a list: {:?}",
                 child.hash.to_string(), plain.error().debug_string());
        co_return false;
      }
      expanded = std::move(*plain);
    } else {
      auto copied = read::copy_into_buffer(stored->second.span(), slice.span());
      if (!copied) co_return std::unexpected(std::move(copied).error());
      co_return *copied == slice.size();
    }
  }
  // Read before the fragment is moved into the call below.
  const uint64_t content = expanded->first.size_content;
  auto op = deliver_root_into_buffer(std::nullopt, std::move(*expanded), slice.alias(), std::move(args), child, depth);
  auto delivered = co_await std::move(op);
  if (!delivered) co_return std::unexpected(std::move(delivered).error());
  co_return Result(content == slice.size());
}

}  // namespace

// Fills the destination with start..end of one child. The quick path is tried only from offset 0,
// since it places whole children; when it answers false, the slice may hold partial bytes, and the
// ordinary load below overwrites them. A child that proves to be a list goes back to
// read_defragment with the same depth, because the parent has already added one for this level.
boost::asio::awaitable<Status> read_defragment_subread(ReadArgs args, Address child, uint64_t start, uint64_t end,
                                                       CallerBuffer destination, uint32_t depth) {
  if (start == 0) {
    auto op = place_whole_leaf(args, child, destination.alias(), depth);
    auto placed = co_await std::move(op);
    if (!placed) co_return std::unexpected(std::move(placed).error());
    if (*placed) co_return Status{};
  }
  auto op = load(args, child);
  auto loaded = co_await std::move(op);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  if (is_list(loaded->first)) {
    auto nested =
        read_defragment(std::move(args), child, std::move(*loaded), start, end, std::move(destination), depth);
    auto nested_done = co_await std::move(nested);
    co_return std::move(nested_done);
  }
  const Bytes& payload = loaded->second;
  // The payload's real size is compared with the range the parent's list implied, so a leaf
  // shorter than its entry is an error and not a read past its end.
  if (start > end || end > payload.size()) {
    co_return std::unexpected(
        fail(fmt::format("unexpected size: buffer {} vs range {}..{}", payload.size(), start, end)));
  }
  if (end - start > destination.size()) {
    co_return std::unexpected(
        fail(fmt::format("unexpected size: target {} vs range {}", destination.size(), end - start)));
  }
  if (end > start) std::memcpy(destination.data(), payload.data() + start, end - start);
  co_return Status{};
}

// Fills the destination from a list by cutting it into slices, one for each wanted entry, and
// reading them all at once. The slices do not overlap, so the children need no lock between them.
// Depth bounds the recursion through read_defragment_subread and place_whole_leaf, which would
// otherwise follow lists that lead to lists without end.
boost::asio::awaitable<Status> read_defragment(ReadArgs args, Address list_address, FragmentWithPayload list,
                                               uint64_t start, uint64_t end, CallerBuffer destination, uint32_t depth) {
  if (depth > MAX_DEFRAGMENT_DEPTH) co_return std::unexpected(fail("defragment recursion depth exceeded"));
  const Fragment header = list.first;
  if (list.second.size() < header.size_payload) co_return std::unexpected(fail("insufficient buffer"));
  // Makes sure that there is at least one entry, as the first one is read next.
  if (list.second.size() < FragmentReference::SIZE) {
    co_return std::unexpected(
        fail(fmt::format("Defragmenting malformed fragment list, size {} is too small", list.second.size())));
  }
  std::vector<FragmentReference> entries = list_entries(list.second.span());
  // The payload is let go before the children load, so a deep tree does not keep every list's
  // bytes in memory while it waits.
  list.second = Bytes();
  const uint64_t base = entries[0].offset_content;
  if (start > std::numeric_limits<uint64_t>::max() - base) co_return std::unexpected(fail("fragment offset overflow"));
  const uint64_t a = base + start;
  // A range that runs backwards counts as empty, which then selects no entry and succeeds.
  uint64_t span = end > start ? end - start : 0;
  if (span > destination.size()) span = destination.size();
  if (header.size_content > std::numeric_limits<uint64_t>::max() - base) {
    co_return std::unexpected(fail("fragment list content window overflows"));
  }
  const uint64_t list_end = header.size_content + base;
  const uint64_t b = a + span;
  auto wanted = wanted_entries(entries, list_end, a, b);
  if (!wanted) co_return std::unexpected(std::move(wanted).error());
  uint64_t remaining = span;
  platform::async::JoinSet<Status> children;
  std::optional<StorageError> first_error;
  // Two kinds of failure arrive in one value: the outer error says that the task did not finish,
  // the inner status is what the task returned. The first one seen is kept and later ones are
  // dropped.
  auto collect = [&](std::expected<Status, platform::async::JoinError> done) {
    if (!done) {
      if (!first_error)
        first_error.emplace(StorageError::internal_with_context(std::move(done).error(), "task failure"));
    } else if (!*done && !first_error) {
      first_error.emplace(std::move(*done).error());
    }
  };
  if (*wanted) {
    const auto first_last = **wanted;
    const auto first = first_last.first;
    const auto last = first_last.second;
    // Goes from the last entry to the first because slices are split off the destination's tail.
    // Entries at 0, 100 and 250 ending at 300, range 120..260, destination 140 bytes: entry 250
    // takes n = 10 from s = 0 as the last 10 bytes, leaving 130; entry 100 then takes n = 130 from
    // s = 20, leaving 0.
    for (size_t i = last; i > first && remaining > 0 && !first_error; --i) {
      const FragmentReference& entry = entries[i - 1];
      const uint64_t o = entry.offset_content;
      if (a + remaining < o) break;
      const uint64_t n = std::min(a + remaining - o, remaining);
      const uint64_t s = a > o ? a - o : 0;
      remaining -= n;
      CallerBuffer slice = destination.split_off(destination.size() - n);
      spawn_into(children, read_defragment_subread(args, Address{entry.hash, list_address.context}, s, s + n,
                                                   std::move(slice), depth + 1));
      // Collects children that are already done without waiting, so that an early failure stops
      // further spawning.
      for (;;) {
        auto done = children.try_join_next();
        if (!done) break;
        collect(std::move(*done));
      }
    }
  }
  // Neighbouring entries leave no gaps, so bytes remain only when no entry was wanted, for
  // instance because the range starts at or past the list's end. A range that begins inside the
  // last entry and runs beyond it is refused by the child's own size check.
  if (remaining > 0 && !first_error) {
    first_error.emplace(
        fail(fmt::format("Defragmenting malformed fragment list, {} bytes of the range are in no entry", remaining)));
  }
  // Every child is awaited even after an error. The children write into memory that belongs to the
  // caller, so returning while one is still running would let it write after the caller has taken
  // that memory back.
  for (;;) {
    auto done = co_await children.join_next();
    if (!done) break;
    collect(std::move(*done));
  }
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return Status{};
}

// Delivers a root that is already loaded, whether leaf or list. An empty range is finished before
// the destination is looked at. A leaf is cut and copied at once; a list first has its range
// checked against the room in the destination, then goes to read_defragment.
boost::asio::awaitable<Status> deliver_root_into_buffer(std::optional<Range> range, FragmentWithPayload root,
                                                        CallerBuffer destination, ReadArgs args, Address address,
                                                        uint32_t depth) {
  const auto s_e = read::effective_range(range, root.first.size_content);
  const auto s = s_e.first;
  const auto e = s_e.second;
  if (s == e) co_return Status{};
  if (!is_list(root.first)) {
    auto cut = read::cut_content(root.second, s, e);
    if (!cut) co_return std::unexpected(std::move(cut).error());
    auto copied = read::copy_into_buffer(cut->span(), destination.span());
    if (!copied) co_return std::unexpected(std::move(copied).error());
    co_return Status{};
  }
  auto fits = immutable_store::validate_buffer_capacity(e - s, destination.size());
  if (!fits) {
    co_return std::unexpected(vorn_error_set::ext::forward_error<StorageError>(
        std::move(fits).error(), "writing content into the caller's memory"));
  }
  auto op = read_defragment(std::move(args), address, std::move(root), s, e, std::move(destination), depth);
  auto op_done = co_await std::move(op);
  co_return std::move(op_done);
}

// --- into a file ----------------------------------------------------------------------------

void LeafIndex::add(const Hash& hash, uint64_t offset, uint64_t size) {
  // The first size seen for a hash is the one kept, and a place with another size is left out, so
  // all offsets under a hash stand for the same number of bytes.
  Places& places = places_[hash];
  if (places.offsets.empty()) places.size = size;
  if (places.size == size) places.offsets.push_back(offset);
}

std::optional<uint64_t> LeafIndex::find(const Hash& hash, uint64_t size, uint64_t offset) const {
  const auto found = places_.find(hash);
  if (found == places_.end() || found->second.size != size) return std::nullopt;
  // The offsets must be in ascending order for the search. index_leaves provides that by adding
  // leaves in the order in which the walk sends them.
  const std::vector<uint64_t>& offsets = found->second.offsets;
  if (std::binary_search(offsets.begin(), offsets.end(), offset)) return offset;
  // A place at the same offset is preferred above, which keeps unchanged stretches in line so that
  // write_runs can join them into one copy. Otherwise the first place serves; the list is never
  // empty, because add puts an offset into every entry it creates.
  return offsets.front();
}

// Records where each leaf lies in the content by walking the whole tree without loading any leaf's
// bytes for the index.
boost::asio::awaitable<std::expected<LeafIndex, StorageError>> index_leaves(ReadArgs args, Context context,
                                                                            FragmentWithPayload root) {
  const uint64_t size = root.first.size_content;
  auto queue = platform::async::channel<LeafReference>(LEAF_QUEUE_CAPACITY);
  auto receiver = std::move(queue.second);
  auto walk =
      spawn_detached(walk_fragment_tree(std::move(args), context, std::move(root), 0, size, std::move(queue.first)));
  LeafIndex index;
  // The queue is emptied before the walk is joined. The queue is bounded, so joining first could
  // leave the walk waiting for room and this coroutine waiting for the walk.
  for (;;) {
    auto receiving = receiver.recv();
    std::optional<LeafReference> leaf = co_await std::move(receiving);
    if (!leaf) break;
    if (leaf->window_start == 0 && leaf->window_end == leaf->leaf_size)
      index.add(leaf->hash, leaf->dest_offset, leaf->leaf_size);
  }
  // The queue also ends when the walk fails, so its result decides whether the index is complete;
  // a partial one is not returned.
  auto walked = co_await walk.join();
  if (!walked)
    co_return std::unexpected(StorageError::internal_with_context(std::move(walked).error(), "task failure"));
  if (!*walked) co_return std::unexpected(std::move(*walked).error());
  co_return index;
}

boost::asio::awaitable<std::expected<IoFile, IoError>> open_file_write(std::filesystem::path path, uint64_t length) {
  auto op = vorn_io::driver::IoDriver::global().open(path, vorn_io::file::OpenOptions{.write = true, .create = true});
  auto opened = co_await std::move(op);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  // A holder with a destructor keeps the driver's hand-over from looking unused.
  auto sizing = opened->set_len(length, std::shared_ptr<void>());
  auto sized = co_await std::move(sizing);
  if (!sized) co_return std::unexpected(std::move(sized).error());
  // With its blocks placed first, the file's writes and write-back skip the
  // file system's block-by-block reservation and placement, which on ext4 is
  // a large share of the time of copying a large file in the page cache.
  auto reserving = vorn_io::pool::SyscallPool::global().submit(
      [file = opened->clone(), length] { return vorn_io::psync::reserve_blocks(file.fd(), length); });
  (void)co_await std::move(reserving).wait();
  // The result of the reservation is dropped: it only speeds up later writes, and the file already
  // has its length.
  co_return std::move(*opened);
}

namespace {

// Loads one leaf and passes the wanted part to the writer. The permits go along inside the piece,
// so the memory budget stays charged until the bytes are written; if the load fails, they are
// given back as this task ends.
boost::asio::awaitable<Status> leaf_task(ReadArgs args, PieceSender pieces, LeafReference leaf,
                                         std::optional<platform::async::Permit> permits) {
  auto op = load(args, leaf.address());
  auto loaded = co_await std::move(op);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  if (is_list(loaded->first)) {
    co_return std::unexpected(fail("expected leaf fragment but peer returned an intermediate fragment list"));
  }
  // The size expected comes from the parent's list. Checking it here also keeps the slice below
  // within the payload.
  if (loaded->second.size() != leaf.leaf_size) {
    co_return std::unexpected(fail(fmt::format("leaf fragment content size {} does not match expected {}",
                                               loaded->second.size(), leaf.leaf_size)));
  }
  Piece piece{leaf.dest_offset, loaded->second.slice(leaf.window_start, leaf.window_end), std::move(permits)};
  auto send = pieces.send(std::move(piece));
  auto sent = co_await std::move(send);
  (void)sent;  // a writer that has gone takes nothing; the permits come back with the piece
  co_return Status{};
}

// A leaf the old file held where it lies there, read and hashed on an I/O
// thread; none when it no longer holds it. The file's size and time tell
// only that it was probably not written to since: one rewritten in place
// can show both again, so only the leaf's own hash makes its bytes count.
std::optional<Bytes> read_old_leaf(const IoFile& old, uint64_t place, uint64_t size, const Hash& leaf_hash) {
  vorn_io::buffer::BytesMut buffer = vorn_io::buffer::uninit_buffer(size);
  if (!vorn_io::psync::fill_at(old.fd(), buffer.span(), place, "the old file ended before the leaf")) return {};
  if (hash::hash_slice(buffer.span()) != leaf_hash) return {};
  return std::move(buffer).freeze();
}

// A leaf from the old file where it still holds it, else from the store.
boost::asio::awaitable<Status> old_leaf_task(ReadArgs args, PieceSender pieces, LeafReference leaf, IoFile old,
                                             uint64_t place, std::optional<platform::async::Permit> permits) {
  auto reading =
      vorn_io::pool::SyscallPool::global().submit([old, place, size = leaf.leaf_size, leaf_hash = leaf.hash] {
        return read_old_leaf(old, place, size, leaf_hash);
      });
  // The read and the hash run in one job on the pool, so a coroutine thread is held up by neither.
  auto waiting = std::move(reading).wait();
  std::optional<Bytes> held = co_await std::move(waiting);
  if (!held) {
    VORN_LOG(vorn_base::log::Level::Debug, kDefragmentLogTarget,
             "the old file no longer holds leaf {} at {}; loading it", leaf.hash.to_string(), place);
    // The same permits move on to the load, so the leaf is charged once although it is read twice.
    auto loading = leaf_task(std::move(args), std::move(pieces), leaf, std::move(permits));
    co_return co_await std::move(loading);
  }
  Piece piece{leaf.dest_offset, held->slice(leaf.window_start, leaf.window_end), std::move(permits)};
  auto send = pieces.send(std::move(piece));
  auto sent = co_await std::move(send);
  (void)sent;  // as in leaf_task
  co_return Status{};
}

// Takes leaves in order and turns each into a piece by the cheapest way open to it: a copy order
// for the writer, a read from the old file, or a load. Loads finish in any order, which is fine
// because every piece carries its own offset.
boost::asio::awaitable<Status> fetch_unordered(ReadArgs args, platform::async::Receiver<LeafReference> leaves,
                                               PieceSender pieces, std::optional<KnownFile> old) {
  platform::async::JoinSet<Status> tasks;
  std::optional<StorageError> first_error;
  auto collect = [&](std::expected<Status, platform::async::JoinError> done) {
    if (!done) {
      if (!first_error)
        first_error.emplace(StorageError::internal_with_context(std::move(done).error(), "task failure"));
    } else if (!*done && !first_error) {
      first_error.emplace(std::move(*done).error());
    }
  };
  for (;;) {
    if (pieces.is_closed()) break;
    auto receiving = leaves.recv();
    std::optional<LeafReference> leaf = co_await std::move(receiving);
    if (!leaf) break;
    std::optional<uint64_t> place;
    // Looks first for the leaf at the same offset in the old file. When the range starts inside a
    // leaf, the subtraction wraps around to a huge number that matches no place, and find gives
    // the leaf's first recorded place instead.
    if (old) place = old->leaves->find(leaf->hash, leaf->leaf_size, leaf->dest_offset - leaf->window_start);
    // A whole leaf is copied by the writer, which hashes the bytes it moves
    // unless the file is known to be unchanged; only part of one is read and
    // hashed here first.
    if (place && leaf->window_start == 0 && leaf->window_end == leaf->leaf_size) {
      Piece piece{.offset = leaf->dest_offset, .copy_from = *place, .copy_length = leaf->leaf_size};
      // The attached reference tells the writer to hash the bytes and which leaf to ask for if
      // they differ. Without it the piece may be merged with its neighbours into one long copy. A
      // copy piece carries no bytes, so it takes no memory permits.
      if (!old->unread) piece.checked = *leaf;
      auto sending = pieces.send(std::move(piece));
      auto sent = co_await std::move(sending);
      if (!sent) break;
      continue;
    }
    // Waiting here, before the task is spawned, bounds both the bytes held and the number of
    // tasks: when the budget is spent, no further leaf is taken from the queue.
    auto reserve = concurrency::acquire_fragment_memory_permit(leaf->leaf_size);
    std::optional<platform::async::Permit> permits = co_await std::move(reserve);
    // The wait can be long, so the writer is checked again before a load is started for it.
    if (pieces.is_closed()) break;
    if (place) {
      spawn_into(tasks, old_leaf_task(args, pieces, *leaf, old->file, *place, std::move(permits)));
    } else {
      spawn_into(tasks, leaf_task(args, pieces, *leaf, std::move(permits)));
    }
    // Finished tasks are taken out as the loop goes, so the set does not grow with the length of
    // the file and an error ends the loop early.
    for (;;) {
      auto done = tasks.try_join_next();
      if (!done) break;
      collect(std::move(*done));
    }
    if (first_error) break;
  }
  // Tasks still running are awaited on every way out of the loop, so none is loading for a
  // pipeline that has already reported its result.
  for (;;) {
    auto done = co_await tasks.join_next();
    if (!done) break;
    collect(std::move(*done));
  }
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return Status{};
}

// The whole of `iov` at `start`, short writes continued.
std::expected<void, IoError> write_all_at(int fd, std::vector<iovec> iov, uint64_t start) {
  uint64_t done = 0;
  size_t first = 0;
  while (first < iov.size()) {
    // The segment count must not exceed what one call accepts; write_runs keeps its runs within
    // that limit.
    const ssize_t n = vorn_io::psync::sys().pwritev(fd, iov.data() + first, static_cast<int>(iov.size() - first),
                                                    static_cast<off_t>(start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_os_error());
    // Without this a call that makes no progress would be repeated for ever.
    if (n == 0)
      return std::unexpected(IoError::custom(vorn_base::io_error::ErrorKind::WriteZero, "file refused further writes"));
    done += static_cast<uint64_t>(n);
    // Moves past what was written. With two segments of 4096 and 5000 bytes written, the first is
    // used up, the second starts 904 bytes further on with 3192 left, and the next call writes at
    // start + 5000.
    for (size_t left = static_cast<size_t>(n); left > 0 && first < iov.size();) {
      const size_t take = std::min(left, iov[first].iov_len);
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + take;
      iov[first].iov_len -= take;
      left -= take;
      if (iov[first].iov_len == 0) ++first;
    }
  }
  return {};
}

// A checked copy: the leaf read from the old file into this thread's buffer
// and written from it only when those very bytes hash to the leaf, so that
// a file rewritten in place (its size and time put back) never lends its new
// bytes. A leaf the old file no longer holds goes to `unwritten`.
std::expected<void, IoError> copy_checked(int fd, int old_fd, const Piece& piece,
                                          std::vector<LeafReference>& unwritten) {
  thread_local std::vector<uint8_t> buffer;
  // The buffer belongs to the thread and only grows, so checked copies that follow each other on
  // one thread do not allocate each time. The span limits the work to this leaf even when the
  // buffer is larger.
  if (buffer.size() < piece.copy_length) buffer.resize(piece.copy_length);
  const std::span<uint8_t> bytes(buffer.data(), piece.copy_length);
  if (!vorn_io::psync::fill_at(old_fd, bytes, *piece.copy_from, "the old file ended before the leaf") ||
      hash::hash_slice(bytes) != piece.checked->hash) {
    unwritten.push_back(*piece.checked);
    return {};
  }
  return write_all_at(fd, {iovec{bytes.data(), bytes.size()}}, piece.offset);
}

// Every byte of the pieces at their offsets, each run of adjacent pieces in
// one pwritev (or one copy from the old file, `by` the kernel or through a
// buffer, when the run lies in one piece there too, or a checked copy of one
// leaf), with short writes continued; runs on an I/O thread.
std::expected<void, IoError> write_runs(int fd, int old_fd, const std::vector<Piece>& batch, vorn_io::psync::CopyBy by,
                                        std::vector<LeafReference>& unwritten) {
  size_t at = 0;
  while (at < batch.size()) {
    // Has to be tested first, because a checked piece also has copy_from set and would otherwise
    // be copied without its hash being compared.
    if (batch[at].checked) {
      if (auto copied = copy_checked(fd, old_fd, batch[at], unwritten); !copied) return copied;
      ++at;
      continue;
    }
    if (batch[at].copy_from) {
      const uint64_t start = batch[at].offset;
      const uint64_t from = *batch[at].copy_from;
      uint64_t length = 0;
      // A run goes on only while both sides are adjacent. Offset 0 from 100 with 50 bytes and
      // offset 50 from 150 with 30 become one copy of 80 bytes; a next piece at offset 80 from 500
      // starts a new one.
      while (at < batch.size() && batch[at].copy_from && !batch[at].checked && batch[at].offset == start + length &&
             *batch[at].copy_from == from + length) {
        length += batch[at].copy_length;
        ++at;
      }
      if (auto copied = vorn_io::psync::copy_range(old_fd, from, fd, start, length, by); !copied) return copied;
      continue;
    }
    std::vector<iovec> iov;
    const uint64_t start = batch[at].offset;
    uint64_t end = start;
    while (at < batch.size() && !batch[at].copy_from && batch[at].offset == end &&
           iov.size() < vorn_io::psync::kMaxIoSegments) {
      const auto bytes = batch[at].bytes.span();
      // Empty segments are left out: a call with nothing but an empty one left would return 0,
      // which write_all_at takes for a refused write. The cast is there because iovec has no const
      // form; pwritev only reads the bytes.
      if (!bytes.empty()) iov.push_back(iovec{const_cast<uint8_t*>(bytes.data()), bytes.size()});
      end += bytes.size();
      ++at;
    }
    if (auto wrote = write_all_at(fd, std::move(iov), start); !wrote) return wrote;
  }
  return {};
}

// The first `n` bytes of a piece (without its permits), and the piece
// left with the rest.
Piece take_front(Piece& piece, uint64_t n) {
  // The position in the old file is copied to the front before the rest is moved on by n, so the
  // two halves stay adjacent in both files. The caller must keep n within the piece and must not
  // pass a checked one, whose hash covers the whole leaf.
  Piece front{.offset = piece.offset};
  if (piece.copy_from) {
    front.copy_from = piece.copy_from;
    front.copy_length = n;
    *piece.copy_from += n;
    piece.copy_length -= n;
  } else {
    front.bytes = piece.bytes.slice(0, n);
    piece.bytes = piece.bytes.slice(n, piece.bytes.size());
  }
  piece.offset += n;
  return front;
}

// A batch in order of offset, cut into at most `parts` runs of about equal
// bytes, none under WRITE_PART_BYTES (but the only one).
std::vector<std::vector<Piece>> cut_into_parts(std::vector<Piece> batch, size_t parts) {
  uint64_t total = 0;
  for (const Piece& piece : batch) total += piece.size();
  // At least one part even for an empty batch, which also keeps the division below from dividing
  // by zero.
  parts = std::clamp<uint64_t>(total / WRITE_PART_BYTES, 1, std::max<size_t>(parts, 1));
  // Rounded up, so the parts together have room for everything: 10 units over 3 parts give a share
  // of 4, and one piece of 10 is cut into 4, 4 and 2.
  const uint64_t share = (total + parts - 1) / parts;
  std::vector<std::vector<Piece>> out(1);
  uint64_t in_part = 0;
  for (Piece& piece : batch) {
    // A checked piece goes whole into the current part or, if that part would pass its share,
    // starts the next one. A part can therefore end up larger than its share.
    if (piece.checked) {
      // Hashed whole, so never cut.
      if (out.size() < parts && in_part > 0 && in_part + piece.size() > share) {
        out.emplace_back();
        in_part = 0;
      }
      in_part += piece.size();
      out.back().push_back(std::move(piece));
      continue;
    }
    // Fills the current part up to its share and opens another, repeatedly when one piece spans
    // several parts. The last part allowed takes all that is left, whatever its size.
    while (out.size() < parts && in_part + piece.size() > share) {
      // A checked piece may already have pushed the part past its share; then there is no room,
      // and the subtraction must not wrap.
      const uint64_t room = in_part < share ? share - in_part : 0;
      if (room > 0) out.back().push_back(take_front(piece, room));
      out.emplace_back();
      in_part = 0;
    }
    in_part += piece.size();
    if (piece.size() > 0) out.back().push_back(std::move(piece));
  }
  return out;
}

// One batch of pieces written on the I/O pool, in parts at once: writes to
// one file take turns only while each one's pages are filled, and the rest
// of a write (finding the source pages, placing the new ones) goes on beside
// the others. Each job keeps its bytes until its calls are done; the memory
// permits come back here once every part is written.
boost::asio::awaitable<std::expected<void, IoError>> write_batch(IoFile file, std::optional<IoFile> old,
                                                                 std::vector<Piece> batch, size_t parts,
                                                                 std::vector<LeafReference>& unwritten) {
  // Pieces arrive in the order in which loads finish. Sorting brings neighbours together, which is
  // what lets write_runs join them into runs.
  std::sort(batch.begin(), batch.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
  // The permits are taken off before the pieces are cut, since one piece may end up in several
  // parts and its budget may only be given back when all of them are written.
  std::vector<platform::async::Permit> permits;
  for (Piece& piece : batch) {
    if (piece.permits) permits.push_back(std::move(*piece.permits));
    piece.permits.reset();
  }
  using PartWrite = vorn_io::pool::SyscallTask<std::expected<void, IoError>>;
  std::vector<PartWrite> writing;
  std::vector<std::vector<Piece>> cut = cut_into_parts(std::move(batch), parts);
  // Copies from the old file in three or more parts at once go through a
  // buffer, so that they do not queue for the file's lock (CopyBy). Little
  // block sharing is given up: a copy starts at a chunk's cut, seldom on a
  // block boundary, where the kernel would copy the bytes as well.
  const auto by = cut.size() >= 3 ? vorn_io::psync::CopyBy::buffer : vorn_io::psync::CopyBy::kernel;
  std::vector<std::shared_ptr<std::vector<LeafReference>>> missed;
  for (std::vector<Piece>& part : cut) {
    auto pieces = std::make_shared<std::vector<Piece>>(std::move(part));
    // Each job gets its own list of missed leaves, so the threads share none; the lists are joined
    // below after every job has finished.
    auto left = missed.emplace_back(std::make_shared<std::vector<LeafReference>>());
    writing.push_back(vorn_io::pool::SyscallPool::global().submit(
        [file, old, pieces, by, left]() { return write_runs(file.fd(), old ? old->fd() : -1, *pieces, by, *left); }));
  }
  std::expected<void, IoError> written;
  // Waits for all parts even when one has failed, and keeps the first error in order of parts.
  // Nothing is then still writing to the file when the caller goes on.
  for (PartWrite& part : writing) {
    auto waiting = std::move(part).wait();
    auto done = co_await std::move(waiting);
    if (!done && written) written = std::move(done);
  }
  permits.clear();
  for (const auto& left : missed) unwritten.insert(unwritten.end(), left->begin(), left->end());
  co_return written;
}

// The write-back start of one written batch, on the I/O pool. Starting it
// costs the caller as much as copying the batch in (the kernel maps and
// submits every page), so it runs beside the next batch's write instead of
// after it.
using WriteBackStart = vorn_io::pool::SyscallTask<std::expected<void, IoError>>;

// The job owns its file handle, so the descriptor stays open until the call has been made, however
// soon the caller finishes.
WriteBackStart start_batch_write_back(IoFile file, uint64_t start, uint64_t length) {
  return vorn_io::pool::SyscallPool::global().submit(
      [file = std::move(file), start, length] { return vorn_io::psync::start_write_back(file.fd(), start, length); });
}

// No earlier start, as for the first batch, counts as success.
boost::asio::awaitable<std::expected<void, IoError>> settle_write_back(std::optional<WriteBackStart> start) {
  if (!start) co_return std::expected<void, IoError>{};
  auto waiting = std::move(*start).wait();
  co_return co_await std::move(waiting);
}

// From the first byte of a batch to its last.
std::pair<uint64_t, uint64_t> batch_span(const std::vector<Piece>& batch) {
  uint64_t start = std::numeric_limits<uint64_t>::max();
  uint64_t end = 0;
  for (const Piece& piece : batch) {
    start = std::min(start, piece.offset);
    end = std::max(end, piece.offset + piece.size());
  }
  // An empty batch leaves start at the maximum and end at 0; taking the smaller one turns that
  // into 0..0 and not a range that runs backwards.
  return {std::min(start, end), end};
}

// Bytes of [0, total) that the ranges cover.
uint64_t covered_bytes(std::vector<std::pair<uint64_t, uint64_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  uint64_t covered = 0;
  uint64_t reach = 0;
  for (const auto& [s, e] : ranges) {
    const uint64_t from = std::max(s, reach);
    if (e > from) {
      covered += e - from;
      reach = e;
    }
  }
  return covered;
}

}  // namespace

// Consumes pieces until their queue ends, then checks that they cover the file without a hole.
// Each turn waits for one piece, adds whatever else has already arrived up to the batch limit, and
// writes the batch. Leaves whose checked copy found other bytes are handed over through unwritten,
// or are an error when the caller gave no list for them.
boost::asio::awaitable<Status> write_to_file(IoFile file, uint64_t total, PieceReceiver pieces,
                                             std::optional<IoFile> old, WriteBack write_back,
                                             std::shared_ptr<std::vector<LeafReference>> unwritten,
                                             std::shared_ptr<write_watch::Prefix> progress) {
  std::vector<LeafReference> missed;
  // One batch at a time, each written in parts at once; what arrives while
  // a batch is being written goes out together in the next.
  const size_t parts = std::min<size_t>(vorn_base::runtime::budget::available_parallelism().value_or(1), WRITE_PARTS);
  std::optional<StorageError> first_error;
  std::vector<std::pair<uint64_t, uint64_t>> written;
  std::vector<Piece> batch;
  size_t batch_bytes = 0;
  // The write-back start of the batch before, made while this one is written.
  std::optional<WriteBackStart> starting;
  // False when the piece is refused; the error is kept.
  auto take = [&](Piece piece) {
    const uint64_t n = piece.size();
    // Refused here so that write_runs never gets a copy to make with the descriptor -1 that stands
    // for no old file.
    if (piece.copy_from && !old) {
      first_error.emplace(fail("a piece to copy arrived without the file to copy it from"));
      return false;
    }
    if (piece.offset > std::numeric_limits<uint64_t>::max() - n) {
      first_error.emplace(fail("file write offset + data length overflows usize"));
      return false;
    }
    if (piece.offset + n > total) {
      first_error.emplace(fail(fmt::format("file write out of bounds: offset {} + {} > {}", piece.offset, n, total)));
      return false;
    }
    written.emplace_back(piece.offset, piece.offset + n);
    batch_bytes += n;
    batch.push_back(std::move(piece));
    return true;
  };
  for (;;) {
    auto receiving = pieces.recv();
    std::optional<Piece> piece = co_await std::move(receiving);
    if (!piece) break;
    if (!take(std::move(*piece))) break;
    // The limit is tested before each further piece, so a batch can pass it by at most the last
    // piece taken.
    while (batch_bytes < WRITE_BATCH_BYTES) {
      auto more = pieces.try_recv();
      if (!more) break;
      if (!take(std::move(*more))) break;
    }
    // A refused piece ends the write without writing the pieces gathered beside it, as the file
    // cannot be completed any more.
    if (first_error) break;
    // The span and the stretches are taken now because the batch is moved into the write below.
    const auto [span_start, span_end] = batch_span(batch);
    // A checked copy whose leaf the old file no longer held leaves its
    // stretch unwritten until the leaf is loaded: it is not told as written.
    std::vector<std::pair<uint64_t, uint64_t>> stretches;
    if (progress)
      for (const Piece& p : batch) stretches.emplace_back(p.offset, p.offset + p.size());
    // Marks where this batch's misses begin, so that the search below does not go through those of
    // earlier batches.
    const size_t missed_before = missed.size();
    auto writing = write_batch(file.clone(), old, std::exchange(batch, {}), parts, missed);
    auto done = co_await std::move(writing);
    batch_bytes = 0;
    if (!done) {
      first_error.emplace(StorageError::internal_with_context(std::move(done).error(), "write to file"));
      break;
    }
    if (progress) {
      for (const auto& [from, to] : stretches) {
        // Comparing starts is enough to recognise a missed piece: a checked piece holds one whole
        // leaf and is never cut, so its offset is the leaf's destination.
        const bool hole = std::any_of(missed.begin() + static_cast<std::ptrdiff_t>(missed_before), missed.end(),
                                      [from = from](const LeafReference& leaf) { return leaf.dest_offset == from; });
        if (!hole) progress->add(from, to);
      }
    }
    if (!missed.empty() && !unwritten) {
      first_error.emplace(fail(fmt::format("the old file no longer holds leaf {} at content offset {}",
                                           missed.front().hash.to_string(), missed.front().dest_offset)));
      break;
    }
    // The earlier batch's start is settled before a new one is made, so at most one is under way
    // and a failed one is noticed no later than the next batch.
    if (write_back == WriteBack::AsWritten) {
      auto settling = settle_write_back(std::exchange(starting, std::nullopt));
      if (auto settled = co_await std::move(settling); !settled) {
        first_error.emplace(StorageError::internal_with_context(std::move(settled).error(), "write to file"));
        break;
      }
      starting.emplace(start_batch_write_back(file.clone(), span_start, span_end - span_start));
    }
  }
  // Senders waiting for room in the queue are let go by this and find it closed. After an error
  // here, the fetcher, and through it the walk, would otherwise wait for a reader that never
  // comes.
  pieces.close();
  {
    // Every start is made before the file is handed back, so a flush or a
    // rename after it never finds a batch the disk has not been given.
    auto settling = settle_write_back(std::exchange(starting, std::nullopt));
    if (auto settled = co_await std::move(settling); !settled && !first_error)
      first_error.emplace(StorageError::internal_with_context(std::move(settled).error(), "write to file"));
  }
  if (!first_error) {
    // Positions, not byte counts: overlapping pieces must not hide a hole.
    const uint64_t covered = covered_bytes(std::move(written));
    if (covered != total)
      first_error.emplace(fail(fmt::format("defragmented content covers {} of {} bytes", covered, total)));
  }
  if (first_error) co_return std::unexpected(std::move(*first_error));
  if (unwritten) unwritten->insert(unwritten->end(), missed.begin(), missed.end());
  co_return Status{};
}

namespace {

// The leaves whose checked copies the old file no longer held, loaded from
// the store and written where they belong; seldom any.
boost::asio::awaitable<Status> write_loaded_leaves(ReadArgs args, IoFile file, std::vector<LeafReference> leaves,
                                                   WriteBack write_back,
                                                   std::shared_ptr<write_watch::Prefix> progress) {
  for (const LeafReference& leaf : leaves) {
    VORN_LOG(vorn_base::log::Level::Debug, kDefragmentLogTarget,
             "the old file no longer holds leaf {} at content offset {}; loading it", leaf.hash.to_string(),
             leaf.dest_offset);
    auto op = load(args, leaf.address());
    auto loaded = co_await std::move(op);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    if (is_list(loaded->first))
      co_return std::unexpected(fail("expected leaf fragment but peer returned an intermediate fragment list"));
    if (loaded->second.size() != leaf.leaf_size)
      co_return std::unexpected(fail(fmt::format("leaf fragment content size {} does not match expected {}",
                                                 loaded->second.size(), leaf.leaf_size)));
    // The job owns the bytes until the write is done. The start of the write-back follows in the
    // same job, and only after the write has succeeded.
    auto writing =
        vorn_io::pool::SyscallPool::global().submit([file, bytes = std::move(loaded->second), offset = leaf.dest_offset,
                                                     write_back]() -> std::expected<void, IoError> {
          const auto span = bytes.span();
          auto wrote = write_all_at(file.fd(), {iovec{const_cast<uint8_t*>(span.data()), span.size()}}, offset);
          if (!wrote || write_back != WriteBack::AsWritten) return wrote;
          return vorn_io::psync::start_write_back(file.fd(), offset, span.size());
        });
    auto waiting = std::move(writing).wait();
    if (auto wrote = co_await std::move(waiting); !wrote)
      co_return std::unexpected(StorageError::internal_with_context(std::move(wrote).error(), "write to file"));
    // Reported only now, which fills the stretch that write_to_file left out of the progress.
    if (progress) progress->add(leaf.dest_offset, leaf.dest_offset + leaf.leaf_size);
  }
  co_return Status{};
}

}  // namespace

// Sets up the walk, the fetcher and the writer, waits for all three, and afterwards loads the
// leaves that the old file no longer held. The two bounded queues make a slow writer slow the
// fetcher down, and the fetcher the walk.
boost::asio::awaitable<Status> defragment_pipeline(ReadArgs args, Context context, FragmentWithPayload root,
                                                   Range range, DefragmentSink sink) {
  auto leaf_queue = platform::async::channel<LeafReference>(LEAF_QUEUE_CAPACITY);
  auto leaf_tx = std::move(leaf_queue.first);
  auto leaf_rx = std::move(leaf_queue.second);
  auto piece_queue = platform::async::channel<Piece>(PIECE_QUEUE_CAPACITY);
  auto piece_tx = std::move(piece_queue.first);
  auto piece_rx = std::move(piece_queue.second);
  auto walk =
      spawn_detached(walk_fragment_tree(args, context, std::move(root), range.first, range.second, std::move(leaf_tx)));
  // The writer needs its own handle on the old file, taken before sink.old is moved to the
  // fetcher. The new file is cloned for the same reason: the writer receives the original, and the
  // leaves loaded last still need a handle.
  std::optional<IoFile> old_file;
  if (sink.old) old_file.emplace(sink.old->file.clone());
  IoFile file = sink.file.clone();
  auto unwritten = std::make_shared<std::vector<LeafReference>>();
  auto fetch = spawn_detached(fetch_unordered(args, std::move(leaf_rx), std::move(piece_tx), std::move(sink.old)));
  auto write = spawn_detached(write_to_file(std::move(sink.file), sink.total, std::move(piece_rx), std::move(old_file),
                                            sink.write_back, unwritten, sink.progress));
  // All three are joined before any result is judged, so no task is using the file when an error
  // is returned.
  auto walked = co_await walk.join();
  auto fetched = co_await fetch.join();
  auto wrote = co_await write.join();
  auto joined = [](std::expected<Status, platform::async::JoinError> outcome) -> Status {
    if (!outcome)
      return std::unexpected(StorageError::internal_with_context(std::move(outcome).error(), "task failure"));
    return std::move(*outcome);
  };
  // Results are judged from the source downwards. If the walk or the fetcher fails, the writer's
  // queue ends early and it reports missing coverage, which is only a consequence. If the writer
  // fails, the other two find their consumer gone and end with success, so its error comes
  // through.
  Status w = joined(std::move(walked));
  if (!w) co_return w;
  Status f = joined(std::move(fetched));
  if (!f) co_return f;
  Status written = joined(std::move(wrote));
  if (!written || unwritten->empty()) co_return written;
  auto loading =
      write_loaded_leaves(std::move(args), std::move(file), std::move(*unwritten), sink.write_back, sink.progress);
  co_return co_await std::move(loading);
}

}  // namespace vorn_storage::defragment
