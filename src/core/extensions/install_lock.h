#pragma once
// The advisory lock that orders extension install runs, across processes and
// within one (each run opens the lock file itself, so flock excludes a second
// run of the same process too):
//
//   auto lock = install_lock::acquire(extensions_folder / ".extensions-install.lock");
//   if (lock.waited) ...;   // another run has just installed
//
// Lock problems never stop a run: they are logged and reported, and the run
// goes on unlocked. The lock is released when the `Held` value is dropped.
#include <chrono>
#include <filesystem>

#include "src/core/extensions/integrity.h"

namespace app_lib::core::extensions::install_lock {

struct Options {
  std::chrono::milliseconds timeout{30'000};  // give up and run unlocked after this
  std::chrono::milliseconds poll{50};         // pause between tries
};

struct Held {
  integrity::Fd fd;     // empty when the run goes on unlocked
  bool waited = false;  // granted after at least one wait (false when unlocked)
};

Held acquire(const std::filesystem::path& lock_file, const Options& options = {});

}  // namespace app_lib::core::extensions::install_lock
