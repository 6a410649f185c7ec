#include "platform/facts/glib_messages.h"

#include <fcntl.h>
#include <unistd.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/facts/diagnostics.h"
#include "platform/facts/diagnostics_test_support.h"

namespace platform::facts {
namespace {
namespace glib_messages_test {

using diagnostics_test_support::g_said;
using diagnostics_test_support::remember;
using diagnostics_test_support::Said;

// What reached a standard stream while `fd` was a pipe of ours.
class StreamCatch {
 public:
  explicit StreamCatch(int fd) : fd_(fd), saved_(::dup(fd)) {
    EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
    ::dup2(pipe_[1], fd_);
  }
  ~StreamCatch() {
    ::dup2(saved_, fd_);
    ::close(saved_);
    for (int fd : pipe_) ::close(fd);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_, saved_;
  int pipe_[2]{-1, -1};
};

// GLib's messages of every kind, a library's and its own print functions,
// reach the diagnostics writer (and so the log) with their level and domain;
// nothing of them is written to standard output or error, where a full pipe
// would hold the thread. Debug messages only where G_MESSAGES_DEBUG asks.
TEST(GlibMessages, EveryKindGoesToTheDiagnosticsAndNoneToAStandardStream) {
  g_said.clear();
  set_diagnostic_writer(&remember);
  ::setenv("G_MESSAGES_DEBUG", "Asked", 1);
  route_glib_messages();
  route_glib_messages();  // a second call changes nothing (GLib would abort)
  std::string out, err;
  {
    StreamCatch catch_out(STDOUT_FILENO);
    StreamCatch catch_err(STDERR_FILENO);
    g_log("Lib", G_LOG_LEVEL_WARNING, "a warning %d", 1);
    g_log("Lib", G_LOG_LEVEL_CRITICAL, "a critical");
    g_log("Lib", G_LOG_LEVEL_MESSAGE, "a message");
    g_log("Lib", G_LOG_LEVEL_DEBUG, "a debug nobody asked for");
    g_log("Asked", G_LOG_LEVEL_DEBUG, "a debug asked for");
    g_print("printed\n");
    g_printerr("printed to error\n");
    out = catch_out.text();
    err = catch_err.text();
  }
  set_diagnostic_writer(nullptr);
  ::unsetenv("G_MESSAGES_DEBUG");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  const std::vector<Said> want = {
      {DiagnosticLevel::warn, "platform::glib", "[glib] Lib: a warning 1"},
      {DiagnosticLevel::error, "platform::glib", "[glib] Lib: a critical"},
      {DiagnosticLevel::info, "platform::glib", "[glib] Lib: a message"},
      {DiagnosticLevel::info, "platform::glib", "[glib] Asked: a debug asked for"},
      {DiagnosticLevel::info, "platform::glib", "[glib] printed"},
      {DiagnosticLevel::warn, "platform::glib", "[glib] printed to error"},
  };
  EXPECT_EQ(g_said, want);
}

}  // namespace glib_messages_test
}  // namespace
}  // namespace platform::facts
