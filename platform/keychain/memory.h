#pragma once
// An in-memory keychain for tests: holds entries in a map and can be told to
// answer every read or write with a given failure.
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/keychain/keychain.h"

namespace platform::keychain {

class MemoryBackend final : public Backend {
 public:
  [[nodiscard]] std::expected<Secret, Error> get(std::string_view service, std::string_view account) override;
  [[nodiscard]] std::expected<void, Error> set(std::string_view service, std::string_view account,
                                               const Secret& secret) override;
  std::string_view name() const override { return "memory"; }

  // Stores a secret directly (any length).
  void put(std::string_view service, std::string_view account, Secret secret);
  std::optional<Secret> peek(std::string_view service, std::string_view account) const;
  void fail_reads(std::optional<Error> error);
  void fail_writes(std::optional<Error> error);
  int writes() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Secret> entries_;
  std::optional<Error> read_error_;
  std::optional<Error> write_error_;
  int writes_ = 0;
};

}  // namespace platform::keychain
