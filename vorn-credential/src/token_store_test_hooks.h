// Test seams of the token store: the keychain behind the store key, and the
// process-wide caches.
#pragma once

#include <functional>
#include <memory>

namespace platform::keychain {
class Backend;
}

namespace vorn_credential::token_store::test_hooks {

// Replaces the keychain (null: back to the Secret Service or the private file).
void set_keychain_backend(std::shared_ptr<platform::keychain::Backend> backend);
// Replaces the Secret Service probe (empty: the real one) and forgets its
// outcome; the probe answers null when no Secret Service answers.
using SecretServiceProbe = std::function<std::shared_ptr<platform::keychain::Backend>()>;
void set_secret_service_probe(SecretServiceProbe probe);
// Forgets every cached key and map, as a new process would start.
void reset_caches();

}  // namespace vorn_credential::token_store::test_hooks
