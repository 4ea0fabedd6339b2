/*
 * Translates a status number into a fixed English text through one switch. Numbers without a case,
 * such as 0 or the registry loading result 1001, get a general text, so the result is never null.
 */
#include <zeb/zeb.h>

namespace zeb {

// The texts are string literals: they stay valid for the whole run and must not be freed or
// altered. A new status needs a case here and a row in the table of status_test.cpp, or it reads
// as unknown.
const char* status_to_str(int status) {
  switch (status) {
    case kOk:
      return "Success";
    case kBadRequest:
      return "Bad request";
    case kUnauthorized:
      return "Unauthorized";
    case kNotFound:
      return "Reference not found on remote";
    case kPayloadTooLarge:
      return "Payload too large";
    case kNotImplemented:
      return "Not implemented";
    case kNodeRefNotFound:
      return "Node reference not found in registry";
    case kTransportNotFound:
      return "Transport not found";
    case kUnsupportedMethod:
      return "Unsupported method for transport";
    case kConnectionFailed:
      return "Connection failed";
    case kRemoteError:
      return "Remote error";
    case kUnableToDeliver:
      return "Unable to deliver";
    case kCannotSubscribe:
      return "Can't subscribe";
    case kDuplicateSubscription:
      return "Duplicate subscription";
    case kInvalidOption:
      return "Invalid option";
    case kConnectionError:
      return "Connection error";
    case kInternalError:
      return "Internal error";
    case kTimedOut:
      return "Timed out";
    case kTransportError:
      return "General transport error";
    case kAllocationError:
      return "Memory allocation error";
    case kNullClientHandle:
      return "Null client handle";
    case kNullRegistryHandle:
      return "Null registry handle";
    case kRegistryError:
      return "Encountered registry error";
    case kInvalidResponse:
      return "Invalid Response";
    default:
      return "Unknown status code";
  }
}

}  // namespace zeb
