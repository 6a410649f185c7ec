#pragma once
// The operating-system keychain as the application uses it: one entry per
// (service, account) holding a short binary secret.
//
//   auto backend = platform::keychain::default_backend(app_data_dir);
//   platform::keychain::Entry entry(backend, "quorrel", "vault-master-key");
//   auto secret = entry.get_secret();  // Error::Kind::no_entry on first start
//
// default_backend uses the Secret Service (libsecret) when one answers on the
// session bus; otherwise a file readable only by the user, in a 0700 folder
// under the application's own data folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::keychain {

using Secret = std::vector<std::uint8_t>;

struct Error {
  enum class Kind {
    no_entry,  // nothing stored under the service and account
    refused,   // the user or the keyring refused access (locked, prompt dismissed)
    platform,  // any other failure of the keyring or the file system
  };
  Kind kind = Kind::platform;
  std::string message;

  const std::string& to_string() const { return message; }
};

class Backend {
 public:
  virtual ~Backend() = default;
  [[nodiscard]] virtual std::expected<Secret, Error> get(std::string_view service, std::string_view account) = 0;
  [[nodiscard]] virtual std::expected<void, Error> set(std::string_view service, std::string_view account,
                                                       const Secret& secret) = 0;
  // "secret-service", "file" or "memory": for logs and diagnostics.
  virtual std::string_view name() const = 0;
};

class Entry {
 public:
  Entry(std::shared_ptr<Backend> backend, std::string service, std::string account)
      : backend_(std::move(backend)), service_(std::move(service)), account_(std::move(account)) {}

  std::expected<Secret, Error> get_secret() const { return backend_->get(service_, account_); }
  std::expected<void, Error> set_secret(const Secret& secret) const {
    return backend_->set(service_, account_, secret);
  }

 private:
  std::shared_ptr<Backend> backend_;
  std::string service_;
  std::string account_;
};

// Secret Service when reachable, else the file store in `app_data_dir`/"keychain".
std::shared_ptr<Backend> default_backend(const std::filesystem::path& app_data_dir);

// The Secret Service on the session bus; null when none answers.
std::shared_ptr<Backend> secret_service_backend();

// One file per entry (mode 0600) in `folder` (mode 0700, created when missing).
std::shared_ptr<Backend> file_backend(std::filesystem::path folder);
// The file in which the file store of `folder` keeps that entry.
std::filesystem::path file_backend_path(const std::filesystem::path& folder, std::string_view service,
                                        std::string_view account);

}  // namespace platform::keychain
