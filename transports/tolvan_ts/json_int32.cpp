/*
 * Checks a JSON number's range in its stored type before narrowing it, so the cast never sees a
 * value that does not fit.
 */
#include "json_int32.h"

#include <cmath>
#include <limits>

namespace tolvan_ts {

std::optional<int32_t> json_to_int32(const nlohmann::json& number, Fraction fraction) {
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // Must come first: is_number_integer() also holds for unsigned values, and 18446744073709551615
  // read as int64_t would pass as -1.
  if (number.is_number_unsigned()) {
    const uint64_t value = number.get<uint64_t>();
    if (value > static_cast<uint64_t>(kMax)) return std::nullopt;
    return static_cast<int32_t>(value);
  }
  if (number.is_number_integer()) {
    const int64_t value = number.get<int64_t>();
    if (value < kMin || value > kMax) return std::nullopt;
    return static_cast<int32_t>(value);
  }
  if (!number.is_number_float()) return std::nullopt;
  const double value = number.get<double>();
  const double whole = std::trunc(value);
  if (fraction == Fraction::kRefused && whole != value) return std::nullopt;
  // Written as a negation so that NaN, which fails both comparisons, is refused.
  if (!(whole >= static_cast<double>(kMin) && whole <= static_cast<double>(kMax))) {
    return std::nullopt;
  }
  return static_cast<int32_t>(whole);
}

}  // namespace tolvan_ts
