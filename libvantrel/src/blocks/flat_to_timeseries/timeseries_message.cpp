/*
 * Builds the pieces of an outgoing message and classifies the timestamp of an incoming one.
 * read_timestamp goes by the JSON number type and passes floats to from_float, so a value is
 * converted only once it is known to fit a signed 64-bit integer. Tags from make_tag belong in the
 * "body" array of make_empty_message.
 */
#include "timeseries_message.h"

#include <chrono>
#include <cstdint>
#include <limits>

namespace flat_to_timeseries {

using nlohmann::json;

json make_empty_message() { return json{{"messageId", kMessageId}, {"body", json::array()}}; }

json make_tag(const std::string& name, std::int64_t timestamp_ms, const json& measure, int quality,
              const json& attributes) {
  json datapoint = json::array();
  datapoint.push_back(timestamp_ms);
  datapoint.push_back(measure);
  datapoint.push_back(quality);
  // Filled by push_back because json{datapoint} can be taken as a copy of datapoint instead of an
  // array around it.
  json datapoints = json::array();
  datapoints.push_back(std::move(datapoint));
  return json{{"name", name}, {"datapoints", std::move(datapoints)}, {"attributes", attributes}};
}

namespace {

constexpr FlatTimestamp kMissing{TimestampKind::kMissing, 0};

FlatTimestamp usable(std::int64_t milliseconds) { return {TimestampKind::kUsable, milliseconds}; }

FlatTimestamp from_float(double value) {
  // 2^63 is exactly representable; anything at or beyond either end (and
  // NaN, for which both tests fail) cannot be converted.
  constexpr double kLimit = 9223372036854775808.0;
  // The upper test is strict because -2^63 fits and 2^63 does not; -1.5 gives -1, and 1e19 gives
  // kMissing.
  if (value >= -kLimit && value < kLimit) return usable(static_cast<std::int64_t>(value));
  return kMissing;
}

}  // namespace

FlatTimestamp read_timestamp(const json& message) {
  auto found = message.find("timestamp");
  if (found == message.end()) return kMissing;
  const json& value = *found;
  // Must precede is_number_integer, which is also true for unsigned values; 9223372036854775808
  // would otherwise come out negative.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return kMissing;
    }
    return usable(static_cast<std::int64_t>(number));
  }
  if (value.is_number_integer()) return usable(value.get<std::int64_t>());
  if (value.is_number_float()) return from_float(value.get<double>());
  return {TimestampKind::kNotANumber, 0};
}

std::int64_t now_milliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace flat_to_timeseries
