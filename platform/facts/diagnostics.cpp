#include "platform/facts/diagnostics.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace platform::facts {

namespace {

std::atomic<DiagnosticWriter> g_writer{nullptr};

// Without a log: one write of the whole line, as stdio's unbuffered standard
// error would make it, so lines of two threads never mix.
void to_standard_error(std::string_view target, std::string_view message) {
  std::string line;
  line.reserve(target.size() + message.size() + 3);
  line.append(target).append(": ").append(message).append("\n");
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void set_diagnostic_writer(DiagnosticWriter writer) { g_writer.store(writer, std::memory_order_release); }

void diagnostic(DiagnosticLevel level, std::string_view target, std::string_view message) {
  if (DiagnosticWriter w = g_writer.load(std::memory_order_acquire)) {
    w(level, target, message);
    return;
  }
  to_standard_error(target, message);
}

void fatal_diagnostic(std::string_view target, std::string_view message) {
  diagnostic(DiagnosticLevel::error, target, message);
  std::abort();
}

}  // namespace platform::facts
