/*
 * Separates the questions a page may ask about the system from the place the answers come from.
 * OsPlugin holds a shared, read-only OsInfo and turns its values into command results;
 * SystemOsInfo is the live source, and a test can pass fixed values instead. Nothing is cached
 * here, so each question runs the source's method again.
 */
#pragma once
// The operating-system information plugin ("os"), answered from
// platform/facts and the running kernel.
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/plugin.h"

namespace platform::desktop::plugins {

class OsInfo {
 public:
  virtual ~OsInfo() = default;
  virtual std::string platform() const = 0;               // "linux"
  virtual std::string arch() const = 0;                   // "x86_64"
  virtual std::string family() const = 0;                 // "unix"
  virtual std::string os_type() const = 0;                // "linux"
  virtual std::string version() const = 0;                // kernel release
  // Empty when the source knows no language; the page then receives null.
  virtual std::optional<std::string> locale() const = 0;  // BCP 47, "en-US"
  virtual std::string exe_extension() const = 0;          // ""
  virtual std::string hostname() const = 0;
};

class SystemOsInfo final : public OsInfo {
 public:
  std::string platform() const override;
  std::string arch() const override;
  std::string family() const override;
  std::string os_type() const override;
  // Gives empty text when uname fails.
  std::string version() const override;
  std::optional<std::string> locale() const override;
  std::string exe_extension() const override;
  std::string hostname() const override;
  // "en_US.UTF-8" -> "en-US"; "C" and "POSIX" have no locale.
  static std::optional<std::string> bcp47(std::string_view posix_locale);
};

class OsPlugin final : public Plugin {
 public:
  explicit OsPlugin(std::shared_ptr<const OsInfo> info);
  std::string name() const override { return "os"; }
  bool invoke(Invoke& inv) override;
  // The reference is good only while something still holds the source. info_ must not be null, as
  // neither this nor the commands test it.
  const OsInfo& info() const { return *info_; }

 private:
  std::shared_ptr<const OsInfo> info_;
  CommandTable commands_;
};

std::shared_ptr<OsPlugin> make_os_plugin(std::shared_ptr<const OsInfo> info = nullptr);

}  // namespace platform::desktop::plugins
