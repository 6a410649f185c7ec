/*
 * Raises leaf errors and Internals, moves them between sets, and checks the kind, text and trace
 * that arrive. Wide and Reordered hold the same three leaves in different orders, Narrow holds one
 * of them and Bare none, so the conversions meet both reordering and missing kinds. Trace sizes
 * are checked exactly, because each hop should add one location and a plain conversion none.
 * Static assertions cover size, variant indexes and which strict forwards compile.
 */
#include "vorn-error-set/src/set.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "vorn-error-set/src/ext.h"

namespace {

using vorn_error_set::ext::forward;
using vorn_error_set::ext::forward_any;
using vorn_error_set::ext::forward_with;
using vorn_error_set::ext::internal_with;
using vorn_error_set::ext::map_matched_err;
using vorn_error_set::internal::Internal;
using vorn_error_set::location::Location;
using vorn_error_set::set::TracedBox;
using vorn_error_set::traced::fail;
using vorn_error_set::traced::Traced;

// A leaf kind supplies a static name, which the set's debug form prints as the variant, and
// display and debug methods that append to the given string.
struct Alpha {
  static constexpr std::string_view name = "Alpha";
  void display(std::string& out) const { out += "alpha happened"; }
  void debug(std::string& out) const { out += name; }
};
// Carries a payload, so tests can tell that the value itself survived a move between sets and not
// just its type.
struct Beta {
  static constexpr std::string_view name = "Beta";
  std::string what;
  void display(std::string& out) const { out += "beta: " + what; }
  void debug(std::string& out) const { out += "Beta { what: \"" + what + "\" }"; }
};
struct Gamma {
  static constexpr std::string_view name = "Gamma";
  void display(std::string& out) const { out += "gamma"; }
  void debug(std::string& out) const { out += name; }
};

// List order decides the variant index: Alpha is 0 in Wide but 2 in Reordered, while Beta is 1 in
// both.
VORN_ERROR_SET(Wide, Alpha, Beta, Gamma);
VORN_ERROR_SET(Reordered, Gamma, Beta, Alpha);
VORN_ERROR_SET(Narrow, Alpha);
// With no leaves, Internal is the one variant and visit takes its separate empty-list branch.
VORN_ERROR_SET(Bare);

static_assert(sizeof(Wide) == sizeof(void*), "a set is one pointer, so results stay small");
// Room for the set's pointer plus the expected's has-value flag, padded to pointer alignment.
static_assert(sizeof(std::expected<void, Wide>) <= 2 * sizeof(void*));
// Wide counts Alpha 0, Beta 1, Gamma 2, then Internal 3; Bare has no leaves, so its Internal is 0.
static_assert(Wide::index_of<Beta> == 1 && Wide::index_of<Internal> == 3 && Bare::internal_index == 0);

// Turns "does this call compile" into a bool. A refusal shows up as false as long as forward
// rejects through its constraints; a static_assert inside its body would stop the build instead.
template <class F, class E>
concept CanForward = requires(std::expected<int, E> r) {
  forward<F>(std::move(r), "x");
};
static_assert(CanForward<Wide, Narrow>);
static_assert(CanForward<Reordered, Wide>);
static_assert(CanForward<Wide, Wide>);
static_assert(!CanForward<Narrow, Wide>, "a strict forward that could lose a kind is refused at build time");
static_assert(vorn_error_set::internal::SupportsInternalError<Wide>);

std::string last_context(const vorn_error_set::traced::Trace& trace) {
  const auto& loc = trace.locations.back();
  return loc.context ? *loc.context : std::string("<none>");
}

std::expected<int, Wide> fails_with_beta(int& line) {
  // Names the line of the return statement, so the two must stay adjacent.
  line = __LINE__ + 1;
  return fail(Beta{"x"});
}

TEST(ErrorSet, ConstructionStartsTheTraceAtTheCaller) {
  Wide direct(Alpha{});
  const uint32_t direct_line = __LINE__ - 1;  // the line above
  ASSERT_EQ(direct.trace().locations.size(), 1u);
  EXPECT_EQ(direct.trace().locations[0].line, direct_line);
  EXPECT_STREQ(direct.trace().locations[0].file, __FILE__);
  EXPECT_FALSE(direct.trace().locations[0].context);
  EXPECT_FALSE(direct.trace().overflow);
  EXPECT_EQ(direct.index(), Wide::index_of<Alpha>);
  EXPECT_EQ(direct.to_string(), "alpha happened");

  int line = 0;
  auto r = fails_with_beta(line);
  ASSERT_FALSE(r);
  // One entry shows that converting the traced Beta into Wide moved its trace over without adding
  // a location.
  ASSERT_EQ(r.error().trace().locations.size(), 1u);
  EXPECT_EQ(r.error().trace().locations[0].line, static_cast<uint32_t>(line));
  ASSERT_TRUE(r.error().is<Beta>());
  EXPECT_EQ(r.error().get_if<Beta>()->what, "x");
  EXPECT_EQ(r.error().get_if<Alpha>(), nullptr);

  Wide from_internal(Internal::msg("boom"));
  const uint32_t internal_line = __LINE__ - 1;  // the line above
  EXPECT_TRUE(from_internal.is_internal());
  EXPECT_EQ(from_internal.trace().locations[0].line, internal_line);
  EXPECT_EQ(from_internal.to_string(), "boom");
}

TEST(ErrorSet, StrictForwardKeepsEveryKindAndAddsOneLocation) {
  // Every leaf kind of the source arrives as the same kind, whatever the target's order.
  for (size_t kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    std::expected<int, Wide> source = kind == 0   ? std::expected<int, Wide>(fail(Alpha{}))
                                      : kind == 1 ? std::expected<int, Wide>(fail(Beta{"b"}))
                                                  : std::expected<int, Wide>(fail(Gamma{}));
    // Taken before the forward, which moves the error out of source.
    std::string text = source.error().to_string();
    auto moved = forward<Reordered>(std::move(source), "while forwarding");
    ASSERT_FALSE(moved);
    const Reordered& e = moved.error();
    EXPECT_FALSE(e.is_internal());
    EXPECT_EQ(e.to_string(), text);
    // One location from fail, without context, and one from forward, which carries the text.
    ASSERT_EQ(e.trace().locations.size(), 2u);
    EXPECT_FALSE(e.trace().locations[0].context);
    EXPECT_EQ(last_context(e.trace()), "while forwarding");
  }
  // The loop compares texts; these two calls check the arriving type for the leaves whose index
  // differs between the sets.
  auto alpha = forward<Reordered>(std::expected<int, Wide>(fail(Alpha{})), "a");
  EXPECT_TRUE(alpha.error().is<Alpha>());
  auto gamma = forward<Reordered>(std::expected<int, Wide>(fail(Gamma{})), "g");
  EXPECT_TRUE(gamma.error().is<Gamma>());
}

TEST(ErrorSet, ForwardAnyOfAMissingKindBecomesInternalForGood) {
  auto narrow = forward_any<Narrow>(std::expected<void, Wide>(fail(Beta{"x"})), "loading config");
  ASSERT_FALSE(narrow);
  // Narrow has no Beta, so the Beta becomes the object held by a new Internal. The display puts
  // the newest context, "loading config", before the held text "beta: x".
  ASSERT_TRUE(narrow.error().is_internal());
  EXPECT_EQ(narrow.error().to_string(), "loading config: beta: x");
  std::string debug;
  narrow.error().get_if<Internal>()->debug(debug);
  EXPECT_EQ(debug, "Internal { source: Beta { what: \"x\" } }");

  // Back into a set that holds Beta: it stays Internal.
  auto wide = forward<Wide>(std::move(narrow), "second hop");
  ASSERT_FALSE(wide);
  EXPECT_TRUE(wide.error().is_internal());
  // Display stops at the newest context, so "second hop" replaces "loading config" rather than
  // being chained to it. Both remain on the trace, which makes three locations with the one from
  // fail.
  EXPECT_EQ(wide.error().to_string(), "second hop: beta: x");
  EXPECT_EQ(wide.error().trace().locations.size(), 3u);
}

TEST(ErrorSet, ForwardingAnInternalSharesTheHeldObject) {
  Wide first = Wide::internal("disk on fire");
  // This shared pointer keeps the held object alive across the move, so the identity check below
  // compares live pointers. Wrapping the Internal in another one would give a different pointer.
  auto held = first.get_if<Internal>()->shared();
  auto r = forward_any<Narrow>(std::expected<int, Wide>(std::unexpected(std::move(first))), "outer");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_internal());
  EXPECT_EQ(r.error().get_if<Internal>()->shared(), held);
  EXPECT_EQ(r.error().trace().locations.size(), 2u);
  EXPECT_EQ(r.error().to_string(), "outer: disk on fire");
}

TEST(ErrorSet, InternalDisplaysTheNewestContext) {
  // Message only, no context anywhere: the message alone.
  Wide plain = Wide::internal(std::string("plain message"));
  EXPECT_EQ(plain.to_string(), "plain message");
  ASSERT_EQ(plain.trace().locations.size(), 1u);
  EXPECT_FALSE(plain.trace().locations[0].context);

  // The newest location with a context wins, an empty one included.
  Wide e = Wide::internal("m");
  e.push_trace(Location::with_context("older"));
  // Pushes a location without context; the backward search in display skips it and finds "older".
  e.push_trace(Location::caller());
  EXPECT_EQ(e.to_string(), "older: m");
  // An empty context is still a non-null pointer, so it ends the search and leaves just the ": "
  // separator before the message.
  e.push_trace(Location::with_context(""));
  e.push_trace(Location::caller());
  EXPECT_EQ(e.to_string(), ": m");
}

TEST(ErrorSet, InternalWithContextHoldsTheErrorWhole) {
  Wide io = Wide::internal_with_context(std::error_code(ENOENT, std::system_category()), "Failed to read info");
  EXPECT_EQ(io.to_string(), "Failed to read info: No such file or directory (os error 2)");
  // A std::error_code brings no trace of its own, so the call location and the context share a
  // single entry.
  ASSERT_EQ(io.trace().locations.size(), 1u);
  EXPECT_EQ(last_context(io.trace()), "Failed to read info");
  ASSERT_NE(io.source(), nullptr);
  // The source's text has no prefix, because the context lives on the set's trace and not in the
  // held error.
  EXPECT_EQ(io.source()->to_string(), "No such file or directory (os error 2)");

  // A set value keeps its own trace inside itself.
  Narrow inner(Alpha{});
  inner.push_trace(Location::with_context("deep"));
  Wide outer = Wide::internal_with_context(std::move(inner), "wrapped");
  // "deep" doesn't appear: display searches the outer trace, which starts anew with one entry,
  // while the inner trace stays within the held Narrow.
  EXPECT_EQ(outer.to_string(), "wrapped: alpha happened");
  EXPECT_EQ(outer.trace().locations.size(), 1u);
}

TEST(ErrorSet, BoxesRoundTripAndRefuseWhatTheSetLacks) {
  TracedBox box = TracedBox::from_traced(Traced<Gamma>(Gamma{}));
  auto narrow = Narrow::try_from_inner(std::move(box));
  ASSERT_FALSE(narrow);  // the box comes back untouched
  EXPECT_TRUE(narrow.error().holds<Gamma>());
  EXPECT_EQ(narrow.error().trace().locations.size(), 1u);
  // The refused box comes back in the error slot, so it can be moved on and offered to another
  // set.
  auto wide = Wide::try_from_inner(std::move(narrow.error()));
  ASSERT_TRUE(wide);
  EXPECT_TRUE(wide->is<Gamma>());

  // An Internal is refused even by the set that made it, because try_from_inner matches leaf types
  // alone; wrap_internal is the way in for such a box.
  TracedBox internal_box = Wide::internal("x").extract_inner();
  EXPECT_FALSE(Wide::try_from_inner(std::move(internal_box)));
}

TEST(ErrorSet, ContextMakersRunOnlyOnError) {
  int calls = 0;
  auto make = [&] {
    ++calls;
    return std::string("made");
  };
  auto ok = forward_with<Wide>(std::expected<int, Narrow>(7), make);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto ok_internal = internal_with(std::expected<int, std::error_code>(8), make);
  ASSERT_TRUE(ok_internal);
  EXPECT_EQ(*ok_internal, 8);
  EXPECT_EQ(calls, 0);

  auto bad = forward_with<Wide>(std::expected<int, Narrow>(fail(Alpha{})), make);
  ASSERT_FALSE(bad);
  EXPECT_EQ(last_context(bad.error().trace()), "made");
  auto bad_internal = internal_with(
      std::expected<int, std::error_code>(std::unexpected(std::make_error_code(std::errc::timed_out))), make);
  ASSERT_FALSE(bad_internal);
  // One call for each of the two failing results; the two successes before them left the count at
  // 0.
  EXPECT_EQ(calls, 2);
}

std::expected<int, Wide> read_number(std::expected<int, std::error_code> raw) {
  auto v = vorn_error_set::ext::internal(std::move(raw), "Failed reading number");
  // The set's implicit constructor takes a traced value by rvalue, so v must be moved before
  // error() is read.
  if (!v) return std::unexpected(std::move(v).error());
  return *v;
}

TEST(ErrorSet, WrappedForeignErrorEntersTheSetWithItsTrace) {
  auto r = read_number(std::unexpected(std::error_code(EACCES, std::system_category())));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_internal());
  EXPECT_EQ(r.error().to_string(), "Failed reading number: Permission denied (os error 13)");
  // The single entry comes from wrapping the error code; entering Wide adds none.
  EXPECT_EQ(r.error().trace().locations.size(), 1u);
  EXPECT_EQ(*read_number(5), 5);
}

TEST(ErrorSet, MapMatchedErrMapsLeavesAndPassesInternalsThrough) {
  int calls = 0;
  auto map = [&](Wide&& e) -> Narrow {
    ++calls;
    // The context is already on the trace when the mapper runs, so a mapper that forwards the
    // error keeps it.
    EXPECT_EQ(last_context(e.trace()), "looking up");
    // Builds a new error with a new trace. "looking up" stays behind on the old one, which is why
    // the text checked below is "no such beta q" with no prefix.
    if (const Beta* b = e.get_if<Beta>()) return Narrow::internal("no such beta " + b->what);
    return vorn_error_set::ext::forward_error_any<Narrow>(std::move(e), "mapped");
  };
  auto beta = map_matched_err<Narrow>(std::expected<int, Wide>(fail(Beta{"q"})), "looking up", map);
  ASSERT_FALSE(beta);
  EXPECT_EQ(beta.error().to_string(), "no such beta q");
  EXPECT_EQ(calls, 1);

  auto internal =
      map_matched_err<Narrow>(std::expected<int, Wide>(std::unexpected(Wide::internal("raw"))), "looking up", map);
  ASSERT_FALSE(internal);
  // Still 1: the Internal went past the mapper, yet gained the "looking up" location, its second
  // after the one from Wide::internal.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(internal.error().to_string(), "looking up: raw");
  EXPECT_EQ(internal.error().trace().locations.size(), 2u);

  auto ok = map_matched_err<Narrow>(std::expected<int, Wide>(3), "looking up", map);
  EXPECT_EQ(*ok, 3);
  EXPECT_EQ(calls, 1);
}

TEST(ErrorSet, VisitReachesTheHeldValue) {
  auto name_of = [](const Wide& e) {
    // The return statements in visit deduce one type, so the callable must return the same type
    // for each variant; here that is std::string. The name is static and is read through the
    // argument's type.
    return e.visit([](const auto& v) { return std::string(std::remove_cvref_t<decltype(v)>::name); });
  };
  EXPECT_EQ(name_of(Wide(Alpha{})), "Alpha");
  EXPECT_EQ(name_of(Wide(Gamma{})), "Gamma");
  EXPECT_EQ(name_of(Wide::internal("x")), "Internal");
  // A callable that accepts just Internal compiles here, since Bare has no leaf to pass to it.
  EXPECT_EQ(Bare::internal("only").visit([](const Internal& i) { return i.to_string(); }), "only");
}

TEST(ErrorSet, DebugFormNamesTheVariant) {
  Wide e(Beta{"x"});
  // File, line and column are read back from the trace, as the column depends on the compiler and
  // the layout of the statement above.
  const auto& loc = e.trace().locations[0];
  std::string expected = "Beta(Traced { inner: Beta { what: \"x\" }, trace: Trace { locations: [Location { file: \"" +
                         std::string(loc.file) + "\", line: " + std::to_string(loc.line) +
                         ", column: " + std::to_string(loc.column) + ", context: None }], overflow: false } })";
  EXPECT_EQ(e.debug_string(), expected);

  Bare b = Bare::internal("m");
  // Compares up to the start of the trace, whose location is not spelled out here.
  EXPECT_TRUE(
      b.debug_string().starts_with("Internal(Traced { inner: Internal { source: StringError(\"m\") }, trace: "));
}

}  // namespace
