#pragma once
// Words a user can act on for the socket error of a failed connect, shared
// by the transports' connection-failure lines.

#include <cerrno>

namespace zeb {

// The reason for `error_number`, or null for an error with no words of its own.
inline const char* connect_error_reason(int error_number) {
  switch (error_number) {
    case ECONNREFUSED:
      return "connection refused";
    case EHOSTUNREACH:
      return "host unreachable";
    case ENETUNREACH:
      return "network unreachable";
    case ETIMEDOUT:
      return "timed out";
    default:
      return nullptr;
  }
}

}  // namespace zeb
