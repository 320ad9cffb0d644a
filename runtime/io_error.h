#pragma once

#include <string>
#include <system_error>

namespace runtime {

// The kinds that callers branch on. Only an error's message is ever shown to a user.
enum class ErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  UnexpectedEof,
  Uncategorized,
  Other,
};

struct IoError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;

  // An operating-system error: "<system text> (os error N)".
  static IoError os(int errnum);
  // An error code from a library call; system-category codes are read as OS errors.
  static IoError from(const std::error_code& ec);
  static IoError other(ErrorKind kind, std::string message);

  bool operator==(const IoError&) const = default;
};

// The system's own text for an error number, as strerror gives it.
std::string os_error_text(int errnum);

ErrorKind kind_of_errno(int errnum);

}  // namespace runtime
