#pragma once
// What the platform layers have to say that no caller is there to answer (a
// handler that threw on a runtime thread, a restart that failed, a library
// that would not load): said through the application's log once the
// application has handed its writer over, so that nothing of ours writes to
// standard output or standard error beside the log's own writer, which never
// waits. A blocking write to a pipe nobody reads would hold the thread that
// made it for good. Before a writer is handed over (early start-up, a program
// without a log) the line goes to standard error.
//
//   platform::facts::set_diagnostic_writer(&to_log);   // once, by the application
//   platform::facts::diagnostic(DiagnosticLevel::warn, "platform::desktop", "deep-link: registration failed: ...");
//   platform::facts::fatal_diagnostic("platform::async", "a strand outlived its context");  // never returns
//
// The writer is a plain function behind an atomic pointer: no state of this
// module is destroyed at exit while threads still say things.
#include <string_view>

namespace platform::facts {

enum class DiagnosticLevel { error, warn, info };

using DiagnosticWriter = void (*)(DiagnosticLevel level, std::string_view target, std::string_view message);

// Replaces the writer; null goes back to standard error.
void set_diagnostic_writer(DiagnosticWriter writer);

void diagnostic(DiagnosticLevel level, std::string_view target, std::string_view message);

// A fault of the program itself: said as an error (the log's writer takes an
// error's line before it returns, within its bound), then the process aborts,
// and the crash handler writes what the log still holds.
[[noreturn]] void fatal_diagnostic(std::string_view target, std::string_view message);

}  // namespace platform::facts
