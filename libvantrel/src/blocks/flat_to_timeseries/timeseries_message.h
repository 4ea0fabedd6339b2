#pragma once
// The parts of the time-series message format that FLATTOTIMESERIES writes,
// and how it reads the timestamp of a flat message.
//
//   {"body":[{"attributes":<attributes>,
//             "datapoints":[[<timestamp ms>,<measure>,<quality>]],
//             "name":<attribute name>}, ...],
//    "messageId":"weft-line"}

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace flat_to_timeseries {

inline constexpr const char* kMessageId = "weft-line";

// {"messageId": "weft-line", "body": []}
nlohmann::json make_empty_message();

// One tag holding one datapoint [timestamp, measure, quality].
nlohmann::json make_tag(const std::string& name, std::int64_t timestamp_ms,
                        const nlohmann::json& measure, int quality,
                        const nlohmann::json& attributes);

// What the "timestamp" member of a flat message holds.
enum class TimestampKind {
  kUsable,      // a JSON number within the signed 64-bit range (floats truncated)
  kMissing,     // no "timestamp", or a number outside the signed 64-bit range
  kNotANumber,  // anything else, booleans included: the message is unusable
};

struct FlatTimestamp {
  TimestampKind kind;
  std::int64_t milliseconds;  // valid for kUsable
};

FlatTimestamp read_timestamp(const nlohmann::json& message);

// Milliseconds since the Unix epoch, now.
std::int64_t now_milliseconds();

}  // namespace flat_to_timeseries
