#pragma once
// Test seams of the diagnostics uploads: the process-wide state that lives
// for the whole run in the application is put back to its start for the next
// test. And the creation (birth) times that the diagnostic log set's rollout
// search orders by: no file system lets a test set a birth time, so a test
// answers them here instead.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace app_lib::core::logging::test_hooks {

// Forgets the last upload instant and every remembered successful upload.
void reset_storage_upload_state();
// Drops the stored e-mail link coordinator handle (its task then ends as
// with a closed channel), so that the next start stores a new one; true when
// there was one.
bool reset_link_email_coordinator();
// Forgets the instant of the last gate connectivity probe.
void reset_gate_probe();
// Forgets the installed home folder, so that the next crash-reporting start
// installs its own.
void forget_local_home();

// A path's creation time; none when it cannot be read.
using CreationTimeReader =
    std::function<std::optional<std::chrono::system_clock::time_point>(const std::filesystem::path&)>;
// Empty: the file system's birth times.
void set_creation_time_reader(CreationTimeReader reader);

}  // namespace app_lib::core::logging::test_hooks
