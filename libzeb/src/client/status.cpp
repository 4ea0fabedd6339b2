#include <zeb/zeb.h>

namespace zeb {

const char* status_to_str(int status) {
  switch (status) {
    case 200:
      return "Success";
    case 400:
      return "Bad request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Reference not found on remote";
    case 413:
      return "Payload too large";
    case 501:
      return "Not implemented";
    case -1:
      return "Node reference not found in registry";
    case -2:
      return "Transport not found";
    case -3:
      return "Unsupported method for transport";
    case -4:
      return "Connection failed";
    case -5:
      return "Remote error";
    case -6:
      return "Unable to deliver";
    case -7:
      return "Can't subscribe";
    case -8:
      return "Duplicate subscription";
    case -9:
      return "Invalid option";
    case -10:
      return "Connection error";
    case -11:
      return "Internal error";
    case -12:
      return "Timed out";
    case -13:
      return "General transport error";
    case -14:
      return "Memory allocation error";
    case -15:
      return "Null client handle";
    case -16:
      return "Null registry handle";
    case -17:
      return "Encountered registry error";
    case -18:
      return "Invalid Response";
    default:
      return "Unknown status code";
  }
}

}  // namespace zeb
