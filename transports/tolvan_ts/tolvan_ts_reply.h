#pragma once
// The service's answer to an upload: one JSON object whose number member
// "statusCode" says what became of the upload.

#include <zeb/zeb.h>

#include <string>

namespace tolvan_ts {

// The status that `reply` (the text of the answer) gives:
//   "statusCode" 202 -> 200, 400 -> 400, 401 -> 401, 413 -> 413, 503 -> -5;
//   any other code -> -18 (debug line);
//   not JSON -> -5; no "statusCode", not a number, not a whole number
//   (202.5), or out of the 32-bit range -> -18 (error lines). A whole
//   floating value is its integer: 202.0 -> 200, 200.0 -> -18.
//   Nested deeper than vtr::kMaxOutsideJsonDepth -> -18 (error line), before
//   it is parsed.
zeb::Status map_reply(void* log, const std::string& reply);

}  // namespace tolvan_ts
