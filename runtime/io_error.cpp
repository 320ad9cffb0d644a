/*
 * Turns errno values and std::error_code objects into IoError values: a kind to branch on and a
 * message to show. IoError::os joins the results of kind_of_errno and os_error_text, and from
 * sends system and generic codes down the same path. The functions keep no state between calls.
 */
#include "runtime/io_error.h"

#include <cerrno>
#include <cstring>

namespace runtime {

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r: returns a pointer that may or may not be into buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  // The return copies the text into a std::string while buffer still exists, which matters when
  // text points into it.
  return text;
}

ErrorKind kind_of_errno(int errnum) {
  switch (errnum) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ENOTCONN: return ErrorKind::NotConnected;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EAGAIN: return ErrorKind::WouldBlock;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    default: return ErrorKind::Uncategorized;
  }
}

IoError IoError::os(int errnum) {
  return IoError{kind_of_errno(errnum),
                 os_error_text(errnum) + " (os error " + std::to_string(errnum) + ")"};
}

IoError IoError::from(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os(ec.value());
  }
  // Numbers of other categories are not errno values, so running them through the switch could
  // pick an unrelated kind.
  return IoError{ErrorKind::Uncategorized, ec.message()};
}

IoError IoError::other(ErrorKind kind, std::string message) {
  return IoError{kind, std::move(message)};
}

}  // namespace runtime
