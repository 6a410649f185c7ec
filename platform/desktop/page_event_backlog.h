#pragma once
// Page events that no page has taken yet, kept within a bound so that a
// window nobody looks at (no display, a page that never loaded, a blocked
// main loop) cannot grow without end: past the bound the oldest goes, and
// every drop is counted. A window's first drop, and its total when the
// window goes, are told through the notice the application sets (its log);
// the notice is called with no lock held, since logging emits events again.
//
//   detail::PageEventBacklog<Event> events(kUntakenPageEventsPerName);
//   bool first_drop = events.push(name, std::move(event));   // under the owner's lock
//   if (first_drop) tell_dropped_page_events({label, bound, 1});
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace platform::desktop {

// Of each event name, at most this many events wait for a page.
inline constexpr std::size_t kUntakenPageEventsPerName = 1000;

// What a window dropped: `dropped` is 1 at its first drop, and the total
// when the window goes.
struct DroppedPageEvents {
  std::string window;
  std::size_t bound = 0;
  std::size_t dropped = 0;
  bool window_closed = false;
};
using DroppedPageEventsNotice = std::function<void(const DroppedPageEvents&)>;

// Set once at start-up, before any window exists; none drops silently.
void set_dropped_page_events_notice(DroppedPageEventsNotice notice);
void tell_dropped_page_events(const DroppedPageEvents& dropped);

namespace detail {

// Items in arrival order, at most `bound_per_name` of each name: one name
// that floods (the log's) pushes out its own oldest items only, so a rare
// event is never lost to it. Not locked: the owner holds its own lock.
template <class T>
class PageEventBacklog {
 public:
  explicit PageEventBacklog(std::size_t bound_per_name) : bound_(bound_per_name) {}

  // Adds the item; true when this is the first drop.
  bool push(const std::string& name, T item) {
    items_.push_back(std::move(item));
    auto& of_name = by_name_[name];
    of_name.push_back(std::prev(items_.end()));
    if (of_name.size() <= bound_) return false;
    items_.erase(of_name.front());
    of_name.pop_front();
    return ++dropped_ == 1;
  }
  // Adds an item that is never dropped (an answer the page waits for), in
  // its place among the events.
  void push_kept(T item) { items_.push_back(std::move(item)); }
  // Everything, oldest first, emptying the backlog.
  std::vector<T> take_all() {
    std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    by_name_.clear();
    return out;
  }
  const std::list<T>& items() const { return items_; }
  std::size_t bound() const { return bound_; }
  std::size_t dropped() const { return dropped_; }

 private:
  std::size_t bound_;
  std::list<T> items_;
  std::map<std::string, std::deque<typename std::list<T>::iterator>, std::less<>> by_name_;
  std::size_t dropped_ = 0;
};

}  // namespace detail
}  // namespace platform::desktop
