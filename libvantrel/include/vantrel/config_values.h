#pragma once
// Readers of single configuration values shared by the host and every block:
// JSON numbers as unsigned 64-bit values under explicit rules, and logger
// levels by number or by name.
//
// Header code: compiled into every block plug-in.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include <vantrel/util/log_helpers.h>

namespace vtr {

namespace config_text {

// Compact JSON for log lines and error texts. Invalid UTF-8 in a value is
// replaced, never thrown.
inline std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A JSON number as a whole number: integers as they are, floating values
// truncated (saturating at the 64-bit range, so no conversion is undefined).
inline long long truncated(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<long long>();
  if (value.is_number_unsigned()) return static_cast<long long>(value.get<unsigned long long>());
  const double number = value.get<double>();
  if (std::isnan(number)) return 0;
  if (number >= 9223372036854775807.0) return LLONG_MAX;
  if (number <= -9223372036854775808.0) return LLONG_MIN;
  return static_cast<long long>(number);
}

inline const nlohmann::json* find_member(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace config_text

// How read_unsigned takes a floating value: with a fraction, and at or past
// 2^64. A negative number, NaN or a value that is no number is always refused.
struct UnsignedRules {
  enum class Fraction { kTruncated, kRefused };
  enum class BeyondRange { kSaturated, kRefused };
  Fraction fraction;
  BeyondRange beyond_range;
};

// Sizes and periods: 1000.9 reads as 1000, 1e300 as 2^64 - 1.
inline constexpr UnsignedRules kTruncateAndSaturate{UnsignedRules::Fraction::kTruncated,
                                                    UnsignedRules::BeyondRange::kSaturated};
// Counts that must be given exactly: 1000.5 and 1e300 are refused.
inline constexpr UnsignedRules kWholeNumbersOnly{UnsignedRules::Fraction::kRefused,
                                                 UnsignedRules::BeyondRange::kRefused};

// A JSON number >= 0 as a 64-bit unsigned value under `rules`; nothing for
// any value the rules refuse. No conversion is undefined.
inline std::optional<uint64_t> read_unsigned(const nlohmann::json& value, UnsignedRules rules) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    if (number < 0) return std::nullopt;
    return static_cast<uint64_t>(number);
  }
  if (!value.is_number_float()) return std::nullopt;
  const double number = value.get<double>();
  if (!(number >= 0.0)) return std::nullopt;  // negative or NaN
  if (rules.fraction == UnsignedRules::Fraction::kRefused && std::floor(number) != number) {
    return std::nullopt;
  }
  // 2^64 is the first value that does not fit.
  if (number >= 18446744073709551616.0) {
    if (rules.beyond_range == UnsignedRules::BeyondRange::kRefused) return std::nullopt;
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(number);
}

// One word of a logger level, compared without regard to case.
struct LevelName {
  const char* word;
  int level;
};
using LevelNames = std::array<LevelName, 5>;

// The words of a block's "log_level".
inline constexpr LevelNames kBlockLevelNames = {{{"debug", vtlog::kLevelDebug},
                                                 {"info", vtlog::kLevelInfo},
                                                 {"warn", vtlog::kLevelWarn},
                                                 {"err", vtlog::kLevelError},
                                                 {"critical", vtlog::kLevelCritical}}};
// The words of the host's own level on its command line.
inline constexpr LevelNames kHostLevelNames = {{{"debug", vtlog::kLevelDebug},
                                                {"info", vtlog::kLevelInfo},
                                                {"warn", vtlog::kLevelWarn},
                                                {"error", vtlog::kLevelError},
                                                {"critical", vtlog::kLevelCritical}}};

// The level `name` stands for among `names`, in any case; off for any other
// word.
inline int log_level_named(std::string name, const LevelNames& names) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const LevelName& candidate : names) {
    if (name == candidate.word) return candidate.level;
  }
  return vtlog::kLevelOff;
}

// The level of a block's "log_level": absent off, a number as it stands
// (truncated), a text by kBlockLevelNames; any other type throws
// std::invalid_argument.
inline int read_log_level(const nlohmann::json& config) {
  const nlohmann::json* value = config_text::find_member(config, "log_level");
  if (value == nullptr) return vtlog::kLevelOff;
  if (value->is_number()) return static_cast<int>(config_text::truncated(*value));
  if (value->is_string()) return log_level_named(value->get<std::string>(), kBlockLevelNames);
  throw std::invalid_argument("log_level must be an int or a string");
}

}  // namespace vtr
