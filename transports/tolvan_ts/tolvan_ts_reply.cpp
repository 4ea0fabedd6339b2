#include "tolvan_ts_reply.h"

#include <zeb/log_helpers.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace tolvan_ts {

namespace {

using json = nlohmann::json;

constexpr zeb::Status kSuccess = 200;
constexpr zeb::Status kBadRequest = 400;
constexpr zeb::Status kUnauthorized = 401;
constexpr zeb::Status kTooLarge = 413;
constexpr zeb::Status kServiceUnavailable = -5;
constexpr zeb::Status kInvalidReply = -18;

std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The code as a 32-bit signed integer. A floating value counts only when it
// is whole (200.0, 1e3): a fraction such as 202.5 is no code of the service,
// and taking its whole part would read it as a success.
std::optional<int32_t> code_of(const json& code) {
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (code.is_number_unsigned()) {
    const uint64_t value = code.get<uint64_t>();
    if (value > static_cast<uint64_t>(kMax)) return std::nullopt;
    return static_cast<int32_t>(value);
  }
  if (code.is_number_integer()) {
    const int64_t value = code.get<int64_t>();
    if (value < kMin || value > kMax) return std::nullopt;
    return static_cast<int32_t>(value);
  }
  if (code.is_number_float()) {
    const double value = code.get<double>();
    if (!(value >= static_cast<double>(kMin) && value <= static_cast<double>(kMax)) ||
        std::trunc(value) != value) {
      return std::nullopt;
    }
    return static_cast<int32_t>(value);
  }
  return std::nullopt;
}

}  // namespace

zeb::Status map_reply(void* log, const std::string& reply) {
  json parsed;
  try {
    parsed = json::parse(reply);
  } catch (const json::exception& error) {
    zeb::log_error(log, "TOLVAN TIMESERIES: Unable to parse message into JSON: %s", reply.c_str());
    zeb::log_error(log, "\tException: %s", error.what());
    return kServiceUnavailable;
  }
  const auto member = parsed.is_object() ? parsed.find("statusCode") : parsed.end();
  if (!parsed.is_object() || member == parsed.end()) {
    zeb::log_error(log, "TOLVAN TIMESERIES: Unable to find statusCode in response: %s",
                   compact(parsed).c_str());
    return kInvalidReply;
  }
  const std::optional<int32_t> code = code_of(*member);
  if (!code) {
    zeb::log_error(log, "TOLVAN TIMESERIES: statusCode is not a valid code in response: %s",
                   compact(parsed).c_str());
    return kInvalidReply;
  }
  switch (*code) {
    case 202:
      return kSuccess;
    case 400:
      return kBadRequest;
    case 401:
      return kUnauthorized;
    case 413:
      return kTooLarge;
    case 503:
      return kServiceUnavailable;
    default:
      zeb::log_debug(log, "TOLVAN TIMESERIES: Unknown return code: %d", *code);
      return kInvalidReply;
  }
}

}  // namespace tolvan_ts
