/*
 * Keeps secrets in a map keyed by service and account, holding one mutex through each operation so
 * that threads may share a backend. Reads and writes made through the Backend interface consult a
 * configured error first and leave the map alone when there is one. The direct accessors go past
 * those errors, so a test can arrange and inspect entries while failures are switched on.
 */
#include "platform/keychain/memory.h"

namespace platform::keychain {

std::expected<Secret, Error> MemoryBackend::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  if (read_error_) return std::unexpected(*read_error_);
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end())
    return std::unexpected(Error{Error::Kind::no_entry, "No matching entry found in secure storage"});
  return it->second;
}

std::expected<void, Error> MemoryBackend::set(std::string_view service, std::string_view account,
                                              const Secret& secret) {
  std::lock_guard lock(mu_);
  if (write_error_) return std::unexpected(*write_error_);
  entries_[{std::string(service), std::string(account)}] = secret;
  // Counts the sets that stored something: a configured failure returns earlier, and put() leaves
  // the count alone.
  ++writes_;
  return {};
}

void MemoryBackend::put(std::string_view service, std::string_view account, Secret secret) {
  std::lock_guard lock(mu_);
  entries_[{std::string(service), std::string(account)}] = std::move(secret);
}

std::optional<Secret> MemoryBackend::peek(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryBackend::fail_reads(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  read_error_ = std::move(error);
}

void MemoryBackend::fail_writes(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  write_error_ = std::move(error);
}

int MemoryBackend::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

}  // namespace platform::keychain
