// WebKitGTK loaded at run time: this machine's library has every function the
// window backend calls, a library that is missing or lacks them is an error
// value, and a start that makes no window never maps any of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/core.h"
#include "platform/desktop/gtk_calls.h"
#include "tests/support/env_override.h"
#include "tests/support/expected.h"

namespace desktop = platform::desktop;
using desktop::detail::GtkCalls;
using test_support::EnvOverride;

namespace {

// The first mapping of a library that WebKitGTK brings, if the process has one.
std::optional<std::string> mapped_webkit_library() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    for (std::string_view lib : {"libwebkit2gtk-", "libjavascriptcoregtk-", "libgtk-3", "libgdk-3", "libsoup-3"}) {
      if (line.find(lib) != std::string::npos) return line;
    }
  }
  return std::nullopt;
}

desktop::Context one_window() {
  desktop::Context c;
  c.config.product_name = "Test";
  c.config.identifier = "com.example.test";
  c.config.windows = {desktop::WindowConfig{.label = "main"}};
  return c;
}

TEST(DesktopGtkCalls, ThisMachinesWebkitHasEveryFunctionAndStaysMapped) {
  auto calls = desktop::detail::load_gtk_calls(desktop::detail::kWebkitLibrary);
  ASSERT_OK(calls);
  std::vector<std::string> unset;
#define DESKTOP_GTK_CALL_UNSET(name) \
  if (!calls->name) unset.emplace_back(#name);
  DESKTOP_GTK_CALLS(DESKTOP_GTK_CALL_UNSET)
#undef DESKTOP_GTK_CALL_UNSET
  EXPECT_THAT(unset, testing::IsEmpty());

  // Each entry is the function of its name: the type functions answer their
  // own types (they need no display).
  struct TypeCase {
    GType (*get_type)();
    const char* name;
  };
  for (const TypeCase& c :
       {TypeCase{calls->gtk_window_get_type, "GtkWindow"}, TypeCase{calls->gtk_dialog_get_type, "GtkDialog"},
        TypeCase{calls->gtk_container_get_type, "GtkContainer"},
        TypeCase{calls->gtk_file_chooser_get_type, "GtkFileChooser"},
        TypeCase{calls->webkit_web_view_get_type, "WebKitWebView"}}) {
    EXPECT_STREQ(g_type_name(c.get_type()), c.name);
  }
  EXPECT_TRUE(g_type_is_a(calls->webkit_web_view_get_type(), calls->gtk_container_get_type()));

  EXPECT_TRUE(mapped_webkit_library()) << "the loaded library is not in /proc/self/maps";
}

struct MissingCase {
  const char* name;
  const char* library;
  const char* reason;  // part of dlerror's text
  friend void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }
};

class DesktopGtkCallsMissing : public testing::TestWithParam<MissingCase> {};

TEST_P(DesktopGtkCallsMissing, IsAnErrorWithTheLoadersReason) {
  const auto& c = GetParam();
  auto calls = desktop::detail::load_gtk_calls(c.library);
  ASSERT_FALSE(calls);
  EXPECT_EQ(calls.error().code, desktop::ErrorCode::backend_failed);
  EXPECT_THAT(calls.error().message, testing::StartsWith("failed to load WebKitGTK: "));
  EXPECT_THAT(calls.error().message, testing::HasSubstr(c.reason));
}

INSTANTIATE_TEST_SUITE_P(Table, DesktopGtkCallsMissing,
                         testing::Values(MissingCase{"no_such_library", "libquorrel-no-such-library.so.0",
                                                     "libquorrel-no-such-library.so.0: cannot open shared object file"},
                                         // A library that loads but has none of the functions: the first one is named.
                                         MissingCase{"library_without_them", "libc.so.6",
                                                     "undefined symbol: gdk_pixbuf_new_from_data"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HeadlessCase {
  const char* name;
  desktop::BackendKind backend;
  std::optional<std::string> display;
  friend void PrintTo(const HeadlessCase& c, std::ostream* os) { *os << c.name; }
};

// Each case runs in a fresh process of its own (the "threadsafe" style runs the
// test program again for the statement), since another test of this program
// may have loaded WebKit already.
class DesktopHeadlessStartDeathTest : public testing::TestWithParam<HeadlessCase> {};

TEST_P(DesktopHeadlessStartDeathTest, MapsNoneOfWebkit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the AddressSanitizer build links WebKitGTK at start (platform/CMakeLists.txt)";
#endif
  const auto& c = GetParam();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EnvOverride env;
        env.set("DISPLAY", c.display).set("WAYLAND_DISPLAY", std::nullopt);
        desktop::detail::AppCore core(one_window(), desktop::detail::BuildOptions{.backend = c.backend});
        auto started = core.start();
        if (!started) {
          std::fprintf(stderr, "start failed: %s\n", started.error().message.c_str());
          std::_Exit(2);
        }
        if (core.backend().name() != "headless") {
          std::fprintf(stderr, "backend: %s\n", std::string(core.backend().name()).c_str());
          std::_Exit(3);
        }
        if (auto mapped = mapped_webkit_library()) {
          std::fprintf(stderr, "mapped: %s\n", mapped->c_str());
          std::_Exit(4);
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Table, DesktopHeadlessStartDeathTest,
                         testing::Values(HeadlessCase{"automatic_without_display", desktop::BackendKind::automatic,
                                                      std::nullopt},
                                         // Asked for even though a display is there.
                                         HeadlessCase{"headless_with_display", desktop::BackendKind::headless, ":0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The starts that load WebKitGTK but find no display keep their outcome.
struct NoDisplayCase {
  const char* name;
  desktop::BackendKind backend;
  std::optional<std::string> display;
  std::optional<std::string> error;  // nullopt: starts headless
  friend void PrintTo(const NoDisplayCase& c, std::ostream* os) { *os << c.name; }
};

class DesktopGtkStartWithoutDisplay : public testing::TestWithParam<NoDisplayCase> {};

TEST_P(DesktopGtkStartWithoutDisplay, KeepsTheFallback) {
  const auto& c = GetParam();
  // X11 only: GDK would otherwise try a Wayland compositor's default socket.
  EnvOverride env;
  env.set("GDK_BACKEND", "x11").set("DISPLAY", c.display).set("WAYLAND_DISPLAY", std::nullopt);
  desktop::detail::AppCore core(one_window(), desktop::detail::BuildOptions{.backend = c.backend});
  auto started = core.start();
  if (c.error) {
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, desktop::ErrorCode::backend_failed);
    EXPECT_EQ(started.error().message, *c.error);
  } else {
    ASSERT_OK(started);
    EXPECT_EQ(core.backend().name(), "headless");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DesktopGtkStartWithoutDisplay,
                         testing::Values(NoDisplayCase{"gtk_asked_for", desktop::BackendKind::gtk, std::nullopt,
                                                       "failed to initialize GTK: no display could be opened"},
                                         // A display named that no server answers.
                                         NoDisplayCase{"automatic_with_a_dead_display", desktop::BackendKind::automatic,
                                                       ":4242", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
