/*
 * Checks how locations collect in a trace and survive the handover from one error to the next.
 * Locations are stamped with consecutive line numbers, so the first and last line left in a trace
 * tell which pushes were dropped. Such traces are then copied, moved into chained errors and
 * rendered, and the expected strings pin the display and debug formats. The last test covers
 * Internal, which holds errors of different kinds behind one type and shares the held object
 * between copies.
 */
#include "vorn-error-set/src/traced.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "vorn-error-set/src/internal.h"

namespace {

using vorn_error_set::internal::Internal;
using vorn_error_set::internal::StringError;
using vorn_error_set::location::Location;
using vorn_error_set::traced::chain_err;
using vorn_error_set::traced::chain_err_from;
using vorn_error_set::traced::Trace;
using vorn_error_set::traced::Traced;

struct Missing {
  static constexpr std::string_view name = "Missing";
  void display(std::string& out) const { out += "Not found"; }
  void debug(std::string& out) const { out += name; }
};

// The line number serves as the identity of the location; the context stays unset, so it displays
// as "f.cpp:4:1" for n = 4.
Location numbered(uint32_t n) {
  Location loc;
  loc.file = "f.cpp";
  loc.line = n;
  loc.column = 1;
  return loc;
}

std::string entry_lines(uint32_t first, uint32_t last) {
  std::string out;
  for (uint32_t n = first; n <= last; ++n) out += "  at f.cpp:" + std::to_string(n) + ":1\n";
  return out;
}

TEST(Trace, KeepsTheSixteenNewestLocations) {
  // The first kept line is pushes - 16 + 1 once the trace is full: 40 pushes keep 25 to 40.
  // Exactly 16 pushes fill the trace without setting overflow.
  struct Case {
    uint32_t pushes;
    uint32_t first_kept;
    bool overflow;
  } cases[] = {{0, 1, false}, {1, 1, false}, {16, 1, false}, {17, 2, true}, {40, 25, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pushes);
    Trace t = Trace::make();
    for (uint32_t n = 1; n <= c.pushes; ++n) t.push(numbered(n));
    EXPECT_EQ(t.overflow, c.overflow);
    ASSERT_EQ(t.locations.size(), std::min<uint32_t>(c.pushes, 16));
    if (c.pushes > 0) {
      EXPECT_EQ(t.locations.front().line, c.first_kept);
      EXPECT_EQ(t.locations.back().line, c.pushes);
    }
    std::string expected = c.overflow ? "  ... (earlier entries truncated)\n" : "";
    if (c.pushes > 0) expected += entry_lines(c.first_kept, c.pushes);
    EXPECT_EQ(t.to_string(), expected);
  }
  EXPECT_EQ(std::string_view("  ... (earlier entries truncated)\n").size(), 34u);
}

TEST(Trace, NewTraceHasRoomForEight) {
  Trace t = Trace::make();
  EXPECT_GE(t.locations.capacity(), 8u);
  EXPECT_TRUE(t.locations.empty());
  EXPECT_FALSE(t.overflow);
}

TEST(Trace, CloneIsIndependent) {
  Trace a = Trace::make();
  a.push(Location::with_context("shared"));
  Trace b = a.clone();
  b.push(numbered(2));
  EXPECT_EQ(a.locations.size(), 1u);
  EXPECT_EQ(b.locations.size(), 2u);
  // A clone has its own vector, but the context text behind each location is shared, so both
  // entries point to the same string.
  EXPECT_EQ(a.locations[0].context.get(), b.locations[0].context.get());
}

TEST(Trace, DebugForm) {
  Trace t = Trace::make();
  EXPECT_EQ(
      [&] {
        std::string s;
        t.debug(s);
        return s;
      }(),
      "Trace { locations: [], overflow: false }");
  t.push(numbered(4));
  t.push(numbered(5));
  std::string s;
  Traced<Missing>(Missing{}, t.clone()).debug(s);
  EXPECT_EQ(s,
            "Traced { inner: Missing, trace: Trace { locations: [Location { file: \"f.cpp\", line: 4, column: 1, "
            "context: None }, Location { file: \"f.cpp\", line: 5, column: 1, context: None }], overflow: false } }");
}

TEST(Traced, ChainErrKeepsTheWholeTraceAndAddsOne) {
  Trace full = Trace::make();
  for (uint32_t n = 1; n <= 17; ++n) full.push(numbered(n));
  Traced<Missing> source(Missing{}, std::move(full));
  auto chained = chain_err<Missing>(std::move(source), "reading head");
  EXPECT_TRUE(chained.trace.overflow);
  ASSERT_EQ(chained.trace.locations.size(), 16u);
  EXPECT_EQ(chained.trace.locations.front().line, 3u);
  ASSERT_TRUE(chained.trace.locations.back().context);
  EXPECT_EQ(*chained.trace.locations.back().context, "reading head");

  // The constructor records this line as the first location and the chaining call adds the second.
  // Passing an rvalue Traced selects the overload that moves the trace.
  Traced<Missing> small(Missing{});
  auto copied = chain_err_from(StringError{"as text"}, std::move(small), "converted");
  EXPECT_EQ(copied.trace.locations.size(), 2u);
  EXPECT_EQ(copied.inner.text, "as text");
}

TEST(Internal, DisplaysTheHeldObjectUnchanged) {
  Internal m = Internal::msg("plain message");
  EXPECT_EQ(m.to_string(), "plain message");
  std::string debug;
  m.debug(debug);
  EXPECT_EQ(debug, "Internal { source: StringError(\"plain message\") }");
  ASSERT_NE(m.source(), nullptr);
  EXPECT_EQ(m.source(), m.cause());

  Internal leaf = Internal::from(Missing{});
  EXPECT_EQ(leaf.to_string(), "Not found");

  // A std::error_code has no display or debug members, so its text comes from the system message
  // plus the numeric code, 2 for ENOENT.
  Internal io = Internal::from(std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(io.to_string(), "No such file or directory (os error 2)");
  debug.clear();
  io.debug(debug);
  EXPECT_EQ(debug, "Internal { source: Os { code: 2, message: \"No such file or directory\" } }");

  Internal copy = m;  // shares the held object
  EXPECT_EQ(&copy.held(), &m.held());
}

}  // namespace
