#include "platform/desktop/gtk_calls.h"

#include <dlfcn.h>

#include <string>

#include "platform/facts/diagnostics.h"
#include "platform/lifetime/keep_until_exit.h"

namespace platform::desktop::detail {

namespace {

Result<GtkCalls> load_failed() {
  const char* reason = dlerror();
  return fail(ErrorCode::backend_failed,
              std::string("failed to load WebKitGTK: ") + (reason ? reason : "no reason given"));
}

}  // namespace

Result<GtkCalls> load_gtk_calls(const char* library) {
  // RTLD_GLOBAL, as when the program linked them: GtkBuilder finds a type it has
  // not registered yet by looking its get_type function up among the program's
  // symbols. RTLD_NOW, so that a library short of a function of its own fails
  // here rather than at its first call.
  void* handle = dlopen(library, RTLD_NOW | RTLD_GLOBAL);
  if (!handle) return load_failed();
  // Never closed: GTK's types, threads and exit handlers outlive any caller.
  GtkCalls calls;
#define DESKTOP_GTK_CALL_LOOKUP(name)                                        \
  calls.name = reinterpret_cast<decltype(calls.name)>(dlsym(handle, #name)); \
  if (!calls.name) return load_failed();
  DESKTOP_GTK_CALLS(DESKTOP_GTK_CALL_LOOKUP)
#undef DESKTOP_GTK_CALL_LOOKUP
  return calls;
}

const Result<GtkCalls>& loaded_gtk_calls() {
  static auto& loaded = *platform::lifetime::keep_until_exit<const Result<GtkCalls>>([] {
    auto calls = load_gtk_calls(kWebkitLibrary);
    if (!calls) facts::diagnostic(facts::DiagnosticLevel::warn, "platform::desktop", "gtk: " + calls.error().message);
    return calls;
  }());
  return loaded;
}

const GtkCalls& gtk_calls() { return *loaded_gtk_calls(); }

}  // namespace platform::desktop::detail
