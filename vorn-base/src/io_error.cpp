/*
 * Builds I/O errors and renders them as text for users or for debugging. An error is in one of two
 * states, told apart by whether `message_` is set: with a message it is custom and has no system
 * code, without one it stands for the errno value in `code_`. The kind of a system error is
 * derived from its number on construction, while a custom error is given its kind by the caller.
 * Both renderers append to the caller's string and leave what is already there.
 */
#include "vorn-base/src/io_error.h"

#include <cerrno>
#include <cstring>

#include "vorn-error-set/src/location.h"

namespace vorn_base::io_error {

// The names appear in the debug text. With no default label, compilers can warn when a new kind is
// not handled here; the return after the switch covers values outside the enum.
std::string_view kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::ConnectionRefused: return "ConnectionRefused";
    case ErrorKind::ConnectionReset: return "ConnectionReset";
    case ErrorKind::BrokenPipe: return "BrokenPipe";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::NotADirectory: return "NotADirectory";
    case ErrorKind::IsADirectory: return "IsADirectory";
    case ErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case ErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case ErrorKind::StaleNetworkFileHandle: return "StaleNetworkFileHandle";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::StorageFull: return "StorageFull";
    case ErrorKind::NotSeekable: return "NotSeekable";
    case ErrorKind::FileTooLarge: return "FileTooLarge";
    case ErrorKind::ResourceBusy: return "ResourceBusy";
    case ErrorKind::Deadlock: return "Deadlock";
    case ErrorKind::CrossesDevices: return "CrossesDevices";
    case ErrorKind::TooManyLinks: return "TooManyLinks";
    case ErrorKind::InvalidFilename: return "InvalidFilename";
    case ErrorKind::ArgumentListTooLong: return "ArgumentListTooLong";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::Other: return "Other";
    case ErrorKind::Uncategorized: return "Uncategorized";
  }
  return "Uncategorized";
}

// Several codes can share a kind: EACCES and EPERM both give PermissionDenied, ENOSPC and EDQUOT
// both StorageFull. The number therefore stays in the error beside the kind. No code maps to
// InvalidData, WriteZero, UnexpectedEof or Other, which arise only through custom.
ErrorKind kind_of_errno(int code) noexcept {
  switch (code) {
    case E2BIG: return ErrorKind::ArgumentListTooLong;
    // These give the same result as the default, as does ELOOP below.
    case EADDRINUSE:
    case EADDRNOTAVAIL: return ErrorKind::Uncategorized;
    case EBUSY: return ErrorKind::ResourceBusy;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case EDEADLK: return ErrorKind::Deadlock;
    case EDQUOT: return ErrorKind::StorageFull;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EFBIG: return ErrorKind::FileTooLarge;
    case EINTR: return ErrorKind::Interrupted;
    case EINVAL: return ErrorKind::InvalidInput;
    case EISDIR: return ErrorKind::IsADirectory;
    case ELOOP: return ErrorKind::Uncategorized;
    case ENOENT: return ErrorKind::NotFound;
    case ENOMEM: return ErrorKind::OutOfMemory;
    case ENOSPC: return ErrorKind::StorageFull;
    case ENOSYS: return ErrorKind::Unsupported;
    case EMLINK: return ErrorKind::TooManyLinks;
    case ENAMETOOLONG: return ErrorKind::InvalidFilename;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
    case ESPIPE: return ErrorKind::NotSeekable;
    case ESTALE: return ErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case ETXTBSY: return ErrorKind::ResourceBusy;
    case EXDEV: return ErrorKind::CrossesDevices;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EAGAIN: return ErrorKind::WouldBlock;  // EWOULDBLOCK is the same code here
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    default: return ErrorKind::Uncategorized;
  }
}

// Call it straight after the failed system call: another library call in between, even a close,
// may overwrite errno.
IoError IoError::last_os_error() noexcept { return IoError(errno); }

// The message is shared and constant, so copies of the error do not copy the text. The pointer is
// set even for an empty string, so such an error still counts as custom.
IoError IoError::custom(ErrorKind kind, std::string message) {
  return IoError(kind, std::make_shared<const std::string>(std::move(message)));
}

namespace {
std::string os_message(int code) {
  // A local buffer keeps this usable from several threads at once. The text is copied into the
  // returned string before the buffer goes out of scope.
  char buf[256];
  // GNU strerror_r: the text may or may not be written into buf.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return text ? std::string(text) : std::string("Unknown error");
}
}  // namespace

void IoError::display(std::string& out) const {
  // A custom message is shown bare, without its kind or a number.
  if (message_) {
    out += *message_;
    return;
  }
  out += os_message(code_);
  out += " (os error ";
  out += std::to_string(code_);
  out += ')';
}

std::string IoError::to_string() const {
  std::string out;
  display(out);
  return out;
}

// Shows the kind, which display leaves out. For EACCES on Linux the result is Os { code: 13, kind:
// PermissionDenied, message: "Permission denied" }; the message is escaped as a quoted string.
void IoError::debug(std::string& out) const {
  if (message_) {
    out += "Custom { kind: ";
    out += kind_name(kind_);
    out += ", error: ";
    vorn_error_set::location::append_debug_str(out, *message_);
    out += " }";
    return;
  }
  out += "Os { code: ";
  out += std::to_string(code_);
  out += ", kind: ";
  out += kind_name(kind_);
  out += ", message: ";
  vorn_error_set::location::append_debug_str(out, os_message(code_));
  out += " }";
}

}  // namespace vorn_base::io_error
