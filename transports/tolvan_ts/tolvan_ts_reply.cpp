#include "tolvan_ts_reply.h"

#include <vantrel/util/json_depth.h>
#include <zeb/log_helpers.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "json_int32.h"

namespace tolvan_ts {

namespace {

using json = nlohmann::json;

std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

zeb::Status map_reply(void* log, const std::string& reply) {
  // Refused before it is parsed: writing a deep value out (for the lines
  // below) recurses once per level.
  if (vtr::json_nesting_depth(reply, vtr::kMaxOutsideJsonDepth) > vtr::kMaxOutsideJsonDepth) {
    zeb::log_error(log,
                   "TOLVAN TIMESERIES: Response of %zu bytes nested deeper than %zu levels. "
                   "Not read",
                   reply.size(), vtr::kMaxOutsideJsonDepth);
    return zeb::kInvalidResponse;
  }
  json parsed;
  try {
    parsed = json::parse(reply);
  } catch (const json::exception& error) {
    zeb::log_error(log, "TOLVAN TIMESERIES: Unable to parse message into JSON: %s", reply.c_str());
    zeb::log_error(log, "\tException: %s", error.what());
    return zeb::kRemoteError;
  }
  const auto member = parsed.is_object() ? parsed.find("statusCode") : parsed.end();
  if (!parsed.is_object() || member == parsed.end()) {
    zeb::log_error(log, "TOLVAN TIMESERIES: Unable to find statusCode in response: %s",
                   compact(parsed).c_str());
    return zeb::kInvalidResponse;
  }
  // A fraction such as 202.5 is no code of the service, and taking its
  // whole part would read it as a success.
  const std::optional<int32_t> code = json_to_int32(*member, Fraction::kRefused);
  if (!code) {
    zeb::log_error(log, "TOLVAN TIMESERIES: statusCode is not a valid code in response: %s",
                   compact(parsed).c_str());
    return zeb::kInvalidResponse;
  }
  switch (*code) {
    case 202:
      return zeb::kOk;
    case 400:
      return zeb::kBadRequest;
    case 401:
      return zeb::kUnauthorized;
    case 413:
      return zeb::kPayloadTooLarge;
    case 503:
      return zeb::kRemoteError;
    default:
      zeb::log_debug(log, "TOLVAN TIMESERIES: Unknown return code: %d", *code);
      return zeb::kInvalidResponse;
  }
}

}  // namespace tolvan_ts
