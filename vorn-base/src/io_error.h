// Platform I/O errors: a kind plus either the operating system's error number
// (from a failed system call, passed up unchanged) or a fixed message (errors
// the library makes itself). Every file operation of the library answers one
// of these; wrapping into an error set is the caller's business.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn_base::io_error {

enum class ErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  FileTooLarge,
  ResourceBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

std::string_view kind_name(ErrorKind kind) noexcept;
// The kind an errno value stands for; Uncategorized for the rest.
ErrorKind kind_of_errno(int code) noexcept;

class [[nodiscard]] IoError {
 public:
  // An error of a failed system call.
  static IoError from_raw_os_error(int code) noexcept { return IoError(code); }
  // The calling thread's errno.
  static IoError last_os_error() noexcept;
  // An error the library makes itself.
  static IoError custom(ErrorKind kind, std::string message);
  // A general I/O error without a system code.
  static IoError other(std::string message) { return custom(ErrorKind::Other, std::move(message)); }

  ErrorKind kind() const noexcept { return kind_; }
  std::optional<int> raw_os_error() const noexcept { return message_ ? std::nullopt : std::optional<int>(code_); }
  // The fixed message of a custom error; empty for an operating-system error.
  std::string_view message() const noexcept { return message_ ? std::string_view(*message_) : std::string_view(); }

  // "No such file or directory (os error 2)", or the custom message.
  void display(std::string& out) const;
  std::string to_string() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" } or
  // Custom { kind: InvalidInput, error: "…" }
  void debug(std::string& out) const;

 private:
  explicit IoError(int code) noexcept : kind_(kind_of_errno(code)), code_(code) {}
  IoError(ErrorKind kind, std::shared_ptr<const std::string> message) noexcept
      : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_ = ErrorKind::Other;
  int code_ = 0;
  std::shared_ptr<const std::string> message_;
};

}  // namespace vorn_base::io_error
