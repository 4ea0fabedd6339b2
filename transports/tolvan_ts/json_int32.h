#pragma once
// A JSON number read as a 32-bit signed integer, with no conversion that
// could be undefined for a value out of range.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace tolvan_ts {

// What becomes of a number with a fraction.
enum class Fraction {
  kCutOff,   // cut toward zero: 2.9 reads as 2
  kRefused,  // no integer: only whole values such as 200.0 or 1e3 read
};

// `number` as a 32-bit signed integer; nullopt when it is no number or its
// value does not fit.
std::optional<int32_t> json_to_int32(const nlohmann::json& number, Fraction fraction);

}  // namespace tolvan_ts
