#pragma once
// Test seam of the retained-process bindings' slot, which is set at most once
// per process (rarur_process/slots_test_hooks.h empties it between cases).
namespace app_lib::core::server::agent_messages_retained::test_hooks {

// Empties the slot: the relay consults no bindings until the next install.
void uninstall_retained_bindings();

}  // namespace app_lib::core::server::agent_messages_retained::test_hooks
