#pragma once
// Test seams of the diagnostics uploads: the process-wide state that lives
// for the whole run in the application is put back to its start for the next
// test.
namespace app_lib::core::logging::test_hooks {

// Forgets the last upload instant and every remembered successful upload.
void reset_storage_upload_state();
// Drops the stored e-mail link coordinator handle (its task then ends as
// with a closed channel), so that the next start stores a new one.
void reset_link_email_coordinator();
// Forgets the instant of the last gate connectivity probe.
void reset_gate_probe();

}  // namespace app_lib::core::logging::test_hooks
